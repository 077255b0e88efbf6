// How the real server executable ends when an operator interrupts it or a mod
// calls os.exit: the loop ends, the mods get shutdown, every log line reaches
// the files, and only a second interrupt cuts that short.

#include "ModServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

using namespace ScriptTesting;

namespace
{
    // A mod that prints once on shutdown. The line in its log shows that shutdown handlers ran
    // before the process ended.
    constexpr const char* kShutdownProbe =
        "registerForEvent('shutdown', function() print('shutdown ran') end)\n";

    // The server's own log file, as opposed to the per-logger files under logs.
    std::string ServerLog(const ModServer& server)
    {
        return ReadFile(server.process.LogFile());
    }

    struct StopSignalCase
    {
        // Used as the suffix of each instantiated test's name.
        const char* name;
        int signal;
    };

    class InterruptedServer : public testing::TestWithParam<StopSignalCase>
    {
    };

    TEST_P(InterruptedServer, StopsAsStopDoesWithEveryLineWritten)
    {
        ModServer server;
        server.WriteMod("probe", kShutdownProbe);
        ASSERT_TRUE(server.Start()) << server.process.Console();
        auto player = server.Join();
        // Waits until the join is logged, so the log lines checked below exist before the signal
        // arrives.
        ASSERT_TRUE(server.ConsoleShows("FarlinkServer", "info", "1/4 player(s) online"));

        server.process.Signal(GetParam().signal);
        // Uses WaitForExit's default timeout; no value means the process had not ended by then.
        const std::optional<int> code = server.process.WaitForExit();
        ASSERT_TRUE(code.has_value()) << server.process.Console();
        EXPECT_EQ(*code, 0) << server.process.Console();
        const std::string log = ServerLog(server);
        // Each line from startup up to the interrupt notice must reach the file, so nothing logged
        // before the exit is lost.
        for (const char* line : {"Server started on port", "Connection received", "Authentication Request received",
                                 "1/4 player(s) online", "Interrupted: the server stops"})
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        EXPECT_NE(server.ScriptLog("probe").find("[info] shutdown ran"), std::string::npos)
            << server.process.Console();
    }

    // Runs the test once for SIGINT and once for SIGTERM; the lambda names each instance after its
    // case, for example .../SIGINT.
    INSTANTIATE_TEST_SUITE_P(Table, InterruptedServer,
                             testing::Values(StopSignalCase{"SIGINT", SIGINT}, StopSignalCase{"SIGTERM", SIGTERM}),
                             [](const testing::TestParamInfo<StopSignalCase>& info) { return info.param.name; });

    // When the loop is stuck in a handler, the first interrupt cannot finish a clean stop, but a
    // second one ends the process at once.
    TEST(InterruptedTwice, EndsAtOnceWithTheLinesSoFarWritten)
    {
        ModServer server;
        // The loop never gets back from this handler.
        server.WriteMod("spinner", "registerForEvent('update', function()\n"
                                   "  print('spinning')\n"
                                   "  while true do end\n"
                                   "end)\n");
        ASSERT_TRUE(server.Start()) << server.process.Console();
        // Waits until the handler has started, so both signals arrive while the loop is inside it.
        ASSERT_TRUE(server.ConsoleShows("Script:spinner", "info", "spinning"));

        server.process.Signal(SIGINT);
        EXPECT_FALSE(server.process.WaitForExit(std::chrono::milliseconds(300)).has_value())
            << "the first interrupt asks for a clean stop";
        server.process.Signal(SIGINT);
        const std::optional<int> code = server.process.WaitForExit(std::chrono::seconds(3));
        ASSERT_TRUE(code.has_value()) << "the second interrupt ends the process at once";
        // 128 + SIGINT, which is 130 where SIGINT is 2.
        EXPECT_EQ(*code, 128 + SIGINT);
        // The lines logged before the second interrupt, and the spinner's own output, must still
        // reach the files.
        EXPECT_NE(ServerLog(server).find("Server started on port"), std::string::npos) << ServerLog(server);
        EXPECT_NE(ServerLog(server).find("Interrupted again"), std::string::npos) << ServerLog(server);
        EXPECT_NE(server.ScriptLog("spinner").find("[info] spinning"), std::string::npos);
    }

    TEST(ModExit, EndsTheProcessWithItsCodeAfterTheShutdownHandlers)
    {
        ModServer server;
        // On its second update the mod calls os.exit(7). The print after it must never run, and
        // the mod's own shutdown handler still runs afterwards.
        server.WriteMod("quitter", "local ticks = 0\n"
                                   "registerForEvent('update', function()\n"
                                   "  ticks = ticks + 1\n"
                                   "  if ticks == 2 then\n"
                                   "    os.exit(7)\n"
                                   "    print('after os.exit')\n"
                                   "  end\n"
                                   "end)\n" +
                                       std::string(kShutdownProbe));
        // A second mod shows that every mod's shutdown handler runs, not only the one that called
        // os.exit.
        server.WriteMod("probe", kShutdownProbe);
        ASSERT_TRUE(server.Start()) << server.process.Console();

        const std::optional<int> code = server.process.WaitForExit();
        ASSERT_TRUE(code.has_value()) << server.process.Console();
        EXPECT_EQ(*code, 7) << server.process.Console();
        const std::string quitter = server.ScriptLog("quitter");
        EXPECT_NE(quitter.find("[info] os.exit(7) stops the server"), std::string::npos) << quitter;
        EXPECT_EQ(quitter.find("after os.exit"), std::string::npos) << quitter;
        // The stop notice for os.exit(7) comes before the mod's shutdown output.
        EXPECT_LT(quitter.find("os.exit(7)"), quitter.find("shutdown ran")) << quitter;
        EXPECT_NE(server.ScriptLog("probe").find("shutdown ran"), std::string::npos);
        // Stopping through os.exit is not logged as a warning or error.
        EXPECT_TRUE(ModServer::Problems(quitter).empty()) << quitter;
    }
}
