#include "server/Log.h"

#include "server/Paths.h"
#include "server/RotatingFileSink.h"

#include "ServerProcess.h"
#include "TestClient.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace
{
    // Writes beside this test program, like the server does beside its own.
    TEST(Log, CreateLoggerHandsBackAnExistingLoggerUnchanged)
    {
        const Paths paths;
        Log log(paths);
        EXPECT_TRUE(std::filesystem::is_directory(paths.GetExeDir() / "logs"));
        ASSERT_NE(spdlog::get("FarlinkServer"), nullptr);
        ASSERT_NE(spdlog::get("Scripting"), nullptr);
        EXPECT_EQ(spdlog::default_logger(), spdlog::get("FarlinkServer"));
        EXPECT_EQ(spdlog::get("FarlinkServer")->sinks().size(), 2u);
        EXPECT_NE(spdlog::get("FarlinkServer")->sinks()[1], spdlog::get("Scripting")->sinks()[1])
            << "each logger has a console sink of its own";
        EXPECT_EQ(spdlog::get("Scripting")->flush_level(), spdlog::level::warn);

        std::ostringstream stream;
        auto console = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream);
        const auto first = log.CreateLogger("Script:mod", console, "%v");
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->sinks().size(), 2u);
        EXPECT_TRUE(std::filesystem::exists(paths.GetExeDir() / "logs" / "Script:mod.log"));

        const auto again = log.CreateLogger("Script:mod", nullptr, "other");
        EXPECT_EQ(again, first);
        EXPECT_EQ(again->sinks().size(), 2u);

        const auto fileOnly = log.CreateLogger("FileOnly", nullptr, "%v");
        EXPECT_EQ(fileOnly->sinks().size(), 1u);
    }

    // The server's log 60 bytes short of its 5 MiB, and then `logs` replaced
    // by a regular file, which stops root too: a connection's first line
    // makes the file rotate, the rotation closes it and cannot make its new
    // one, and its last line ("Connection ended 1", 58 bytes) would fit the
    // file that is no longer open. The server runs on and counts the lines;
    // once the folder is back, the count comes first in the new file.
    TEST(LogOnAFailingDisk, ServerRunsOnThroughARotationThatCannotMakeItsFile)
    {
        namespace fs = std::filesystem;
        using namespace std::chrono_literals;
        ServerTesting::ServerProcess server;
        const uint16_t port = ServerTesting::FreePort();
        server.WriteConfig(port);
        const fs::path logs = server.BinDir() / "logs";
        const fs::path file = logs / "FarlinkServer.log";
        const fs::path saved = server.BinDir() / "logs.saved";
        // A first start tells how much a start writes up to the server list's
        // error, which flushes the file; the second writes as much again.
        const auto startedAndFlushed = [&](int starts) {
            return server.StartAndWait() == port &&
                   server.WaitForConsole("(could not reach the server list[\\s\\S]*){" + std::to_string(starts) + "}");
        };
        ASSERT_TRUE(startedAndFlushed(1)) << server.Console();
        server.Kill();
        const uintmax_t startBytes = fs::file_size(file);
        constexpr size_t kRoomBytes = 60;
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            << std::string(Log::kMaxFileBytes - startBytes - kRoomBytes - 1, '.') << '\n';
        ASSERT_TRUE(startedAndFlushed(2)) << server.Console();
        ASSERT_EQ(fs::file_size(file), Log::kMaxFileBytes - kRoomBytes);

        fs::rename(logs, saved);
        std::ofstream(logs) << "in the way";
        {
            // Four lines: "Connection received 1" (61 bytes) rotates.
            ServerTesting::TestClient client;
            ASSERT_TRUE(client.Connect(port));
            client.Send(ServerTesting::MakeJoinRequest("0000000"));
            ASSERT_TRUE(client.WaitClosed());
        }
        ASSERT_TRUE(server.WaitForConsole("Connection ended 1\\n")) << server.Console();
        ASSERT_TRUE(server.WaitForConsole("LOG ERROR[^\\n]*Cannot write [^\\n]*FarlinkServer\\.log")) << server.Console();
        EXPECT_TRUE(server.IsRunning());

        fs::remove(logs);
        fs::create_directory(logs);
        // The file is tried again no sooner than a second after it failed.
        std::this_thread::sleep_for(std::chrono::nanoseconds(RotatingFileSink::kRetryPeriodNs) + 200ms);
        server.Signal(SIGINT);
        EXPECT_EQ(server.WaitForExit(), 0) << server.Console();

        const std::string text = ServerTesting::ReadFile(file);
        EXPECT_TRUE(std::regex_search(text, std::regex("^\\[[^\\n]*\\] \\[warning\\] 4 line\\(s\\) could not be written to "
                                                       "this log and were lost\\n[^\\n]*\\[info\\] Interrupted: the "
                                                       "server stops")))
            << text;
        EXPECT_EQ(fs::file_size(saved / "FarlinkServer.log"), Log::kMaxFileBytes - kRoomBytes) << "nothing reached it";
        EXPECT_FALSE(fs::exists(logs / "FarlinkServer.1.log"));
    }
}
