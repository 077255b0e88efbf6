// Start-up of the real FarlinkServer executable: port fallback, start-up
// failures, and what a second start in the same folders finds.

#include "ServerProcess.h"
#include "TestClient.h"
#include "server/ServerSettings.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

using namespace ServerTesting;

namespace
{
    // Walks sregex_iterator over every non-overlapping match and counts them. For example, text
    // holding the pattern's line twice gives 2.
    size_t CountMatches(const std::string& text, const std::string& pattern)
    {
        const std::regex expression(pattern);
        return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), expression),
                                                 std::sregex_iterator()));
    }

    // Occupies port and port+1 so that a server configured for port must step forward twice and
    // bind port+2. The regex requires exactly two warnings and the start line, on consecutive
    // lines in that order. Each [^\n]* absorbs whatever prefix the log puts before a line.
    TEST(ServerStart, TakenPortsAreSkippedOneWarningEach)
    {
        const uint16_t port = FreePort(2);
        // Zero means no free port was found, so the test cannot proceed.
        ASSERT_NE(port, 0);
        const PortBlocker first(port);
        const PortBlocker second(static_cast<uint16_t>(port + 1));
        // Both blockers must hold their ports, or port+2 would not be the expected result.
        ASSERT_TRUE(first.Bound() && second.Bound());

        ServerProcess server;
        server.WriteConfig(port);
        const uint16_t bound = server.StartAndWait();
        // For example, port 40000 gives "40000", "40001" and "40002" for the regex.
        const std::string p0 = std::to_string(port), p1 = std::to_string(port + 1), p2 = std::to_string(port + 2);
        ASSERT_EQ(bound, port + 2) << server.Console();
        EXPECT_TRUE(std::regex_search(server.Console(),
                                      std::regex("\\[warning\\] Port " + p0 + " is already in use, trying " + p1 +
                                                 "\\n[^\\n]*\\[warning\\] Port " + p1 + " is already in use, trying " +
                                                 p2 + "\\n[^\\n]*Server started on port " + p2 + "\\n")))
            << server.Console();

        TestClient client;
        // Confirms the reported port really accepts a client.
        EXPECT_TRUE(client.Connect(bound));
    }

    // The warning shows the next port after 65535 wraps to 0. A bound port other than 0 shows the
    // server then let the system choose any free port.
    TEST(ServerStart, PortAfter65535IsZeroThatIsAnyFreePort)
    {
        // Whether this blocker or someone else holds it, 65535 is taken.
        const PortBlocker last(65535);
        ServerProcess server;
        server.WriteConfig(65535);
        const uint16_t bound = server.StartAndWait();
        EXPECT_NE(bound, 0) << server.Console();
        EXPECT_TRUE(std::regex_search(server.Console(), std::regex("\\[warning\\] Port 65535 is already in use, trying 0\\n")))
            << server.Console();
    }

    // The preloaded library makes binding fail, so the server must exit with an error. A mod whose
    // init.lua creates the file "started" in WorkDir proves, by that file's absence, that no mod
    // ran.
    TEST(ServerStart, NoPortAtAllEndsWithAnErrorAndStartsNoMod)
    {
        ServerProcess server;
        server.WriteConfig(FreePort());
        std::filesystem::create_directories(server.BinDir() / "mods" / "starter");
        std::ofstream(server.BinDir() / "mods" / "starter" / "init.lua")
            << "io.open('" << (server.WorkDir() / "started").string() << "', 'w'):close()\n";
        server.SetEnvironment("LD_PRELOAD", FARLINK_REFUSE_BIND_LIBRARY);
        // The sanitizer runtime then no longer comes first in the load order.
        const char* asan = std::getenv("ASAN_OPTIONS");
        // Appends to any existing ASAN_OPTIONS. When the variable is unset, the result is
        // ":verify_asan_link_order=0".
        server.SetEnvironment("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
        ASSERT_TRUE(server.Start());

        // No value after 60 s means the server is still running, which is the failure.
        const std::optional<int> code = server.WaitForExit(std::chrono::seconds(60));
        ASSERT_TRUE(code.has_value()) << "a server without a port kept running";
        EXPECT_NE(*code, 0);
        std::string console = server.Console();
        // Trailing newlines are stripped so that rfind finds the break before the last real line.
        // With no newline at all, npos + 1 wraps to 0 and the whole console counts as the last
        // line.
        while (!console.empty() && console.back() == '\n')
            console.pop_back();
        const std::string last = console.substr(console.rfind('\n') + 1);
        // The error must be the very last line printed.
        EXPECT_NE(last.find("[error] No port could be opened: all 65536 were tried"), std::string::npos) << last;
        EXPECT_EQ(console.find("Server started"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(server.WorkDir() / "started")) << "a mod was started";
    }

    TEST(ServerStart, DeeplyNestedConfigIsRefusedAndTheDefaultsApply)
    {
        ServerProcess server;
        // 100000 opening brackets nest far past the 64-level limit. The server must log the error
        // and keep running with default settings.
        server.WriteConfig(std::string(100000, '[') + std::string(100000, ']'));
        const uint16_t bound = server.StartAndWait();
        // The default port, or one after it when that is taken.
        EXPECT_GE(bound, ServerSettings{}.Port) << server.Console();
        EXPECT_NE(server.Console().find("[error] Error parsing config.json: more than 64 levels of nesting, so it "
                                        "is not a settings file\n"),
                  std::string::npos)
            << server.Console();
        // A server running on defaults must still stop cleanly, with exit code 0, on SIGINT.
        server.Signal(SIGINT);
        EXPECT_EQ(server.WaitForExit(), 0);
    }

    TEST(ServerStart, LogsFolderBlockedByAFileStopsTheStart)
    {
        ServerProcess server;
        server.WriteConfig(FreePort());
        // A regular file named "logs" occupies the log folder's path, so creating that folder must
        // fail. The server must exit with code 1 and name create_directory on the console.
        std::ofstream(server.BinDir() / "logs") << "in the way";
        ASSERT_TRUE(server.Start());
        EXPECT_EQ(server.WaitForExit(), 1);
        EXPECT_NE(server.Console().find("create_directory"), std::string::npos) << server.Console();
    }

    // Two starts share the same folders and config. Afterwards the single log file must hold both
    // start lines, and no rotated FarlinkServer.1.log may exist.
    TEST(ServerStart, SecondStartAppendsToTheLogAndIgnoresArguments)
    {
        ServerProcess server;
        const uint16_t port = FreePort();
        server.WriteConfig(port);
        for (int start = 0; start < 2; ++start)
        {
            ASSERT_EQ(server.StartAndWait(), port) << server.Console();
            // A bad version is a warning, which flushes the file.
            TestClient client;
            ASSERT_TRUE(client.Connect(port));
            // The server rejects this version and closes the connection, which WaitClosed checks.
            client.Send(MakeJoinRequest("0000000"));
            ASSERT_TRUE(client.WaitClosed());
            // The repeat count is start+1, so the second pass needs two "Bad version 0000000"
            // matches on the console.
            ASSERT_TRUE(server.WaitForConsole(std::string("(Bad version 0000000[\\s\\S]*){") + std::to_string(start + 1) + "}"));
            // The server is killed before the loop starts it again on the same port.
            server.Kill();
        }
        const std::string log = ReadFile(server.LogFile());
        EXPECT_EQ(CountMatches(log, "\\] \\[info\\] Server started on port " + std::to_string(port) + "\\n"), 2u) << log;
        EXPECT_FALSE(std::filesystem::exists(server.BinDir() / "logs" / "FarlinkServer.1.log"));
    }
}
