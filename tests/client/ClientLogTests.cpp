// The client library's log in the game's folder when its disk fails: the game
// must go on, whatever happens to Kestrel/logs.
#include "client/ClientPaths.h"
#include "server/Log.h"
#include "server/ServerProcess.h"
#include "server/TempDir.h"

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Farlink.log 100 bytes short of its 5 MiB, and then `logs` replaced by a
// regular file, which stops root too: a long line makes the file rotate, the
// rotation closes it and cannot make its new one, and the short lines after
// it would fit the file that is no longer open. They are dropped and
// counted; once the folder is back, the count comes first in the new file.
TEST(ClientLog, RotationThatCannotMakeItsFileDropsAndCountsLinesAndTheGameGoesOn)
{
    ServerTesting::TempDir temp;
    const fs::path executable = temp.Path() / "Phoenix" / "Binaries" / "Win64" / "Game.exe";
    fs::create_directories(executable.parent_path());
    fs::create_directories(temp.Path() / "Phoenix" / "Content" / "Paks");
    const ClientPaths paths(executable);
    const fs::path logs = paths.GetHostDir() / "logs";
    const fs::path saved = paths.GetHostDir() / "logs.saved";
    fs::create_directory(logs);
    const size_t fillerBytes = Log::kMaxFileBytes - 100;
    std::ofstream(logs / "Farlink.log", std::ios::binary) << std::string(fillerBytes - 1, '.') << '\n';

    Log log(paths);
    fs::rename(logs, saved);
    std::ofstream(logs) << "in the way";
    spdlog::warn("a long line, {}", std::string(100, '-'));
    spdlog::warn("short");
    spdlog::warn("short");
    constexpr int kWhileGone = 3;

    fs::remove(logs);
    fs::create_directory(logs);
    // A line every 50 ms until one reaches the new file, a second after the
    // rotation failed at the earliest.
    const fs::path file = logs / "Farlink.log";
    int after = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ServerTesting::ReadFile(file).find("could not be written") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
    {
        spdlog::warn("after the folder came back {}", after++);
        std::this_thread::sleep_for(50ms);
    }
    const std::string text = ServerTesting::ReadFile(file);
    std::smatch report;
    ASSERT_TRUE(std::regex_search(text, report,
                                  std::regex("^\\[[^\\n]*\\] \\[warning\\] (\\d+) line\\(s\\) could not be written to "
                                             "this log and were lost\\n[^\\n]*\\[warning\\] after the folder came back "
                                             "(\\d+)\\n$")))
        << text;
    // Every line before the one written was lost, and counted.
    const int written = std::stoi(report[2]);
    EXPECT_EQ(std::stoi(report[1]), kWhileGone + written);
    EXPECT_EQ(written, after - 1);
    EXPECT_EQ(fs::file_size(saved / "Farlink.log"), fillerBytes) << "nothing reached the old file";
}
