// The log file's own sink: rotation as spdlog's rotating sink does it, and a
// disk that fails (a folder replaced by a file, a rename refused, a full
// device) dropping and counting lines instead of taking the program down.
#include "server/RotatingFileSink.h"

#include "ServerProcess.h"
#include "TempDir.h"
#include "support/ManualTime.h"

#include <gtest/gtest.h>

#include <spdlog/logger.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{
    // A logger with the sink under test alone, its lines "[level] message",
    // collecting what reaches spdlog's error handler.
    class SinkFixture : public testing::Test
    {
    protected:
        void Make(size_t maxFileBytes, const fs::path& file)
        {
            sink = std::make_shared<RotatingFileSink>(file.string(), maxFileBytes, 3, time);
            sink->set_pattern("[%l] %v");
            logger = std::make_shared<spdlog::logger>("sink test", sink);
            logger->flush_on(spdlog::level::warn);
            logger->set_error_handler([this](const std::string& error) { errors.push_back(error); });
        }

        // A warning, which flushes the file as the programs' loggers do.
        void Line(const std::string& text) { logger->warn("{}", text); }

        std::string Read(const fs::path& file) const { return ServerTesting::ReadFile(file); }

        ServerTesting::TempDir temp;
        fs::path logs = temp.Path() / "logs";
        fs::path file = logs / "Test.log";
        Brannock::Testing::ManualTime time;
        std::shared_ptr<RotatingFileSink> sink;
        std::shared_ptr<spdlog::logger> logger;
        std::vector<std::string> errors;
    };

    TEST_F(SinkFixture, RotatesIntoNumberedFilesAndKeepsThree)
    {
        fs::create_directories(logs);
        std::ofstream(file) << "[info] from the last run\n";
        Make(100, file);
        EXPECT_EQ(RotatingFileSink::RotatedName(file.string(), 2), (logs / "Test.2.log").string());
        // 30 bytes a line: three fit a file of 100 bytes, a fourth does not.
        const auto text = [](int n) { return "line " + std::to_string(n) + std::string(12, '.'); };
        const auto lines = [&](int first) {
            std::string written;
            for (int n = first; n < first + 3; ++n)
                written += "[warning] " + text(n) + "\n";
            return written;
        };
        for (int n = 10; n < 30; ++n)
            Line(text(n));
        EXPECT_EQ(Read(file), lines(27));
        EXPECT_EQ(Read(logs / "Test.1.log"), lines(24));
        EXPECT_EQ(Read(logs / "Test.2.log"), lines(21));
        EXPECT_EQ(Read(logs / "Test.3.log"), lines(18));
        EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 4) << "no Test.4.log";
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(sink->LostLines(), 0u);
    }

    // The rotation closes the file and cannot make its new one: `logs` is a
    // regular file now (which stops root too). Lines are dropped and counted,
    // the file is not tried again within a second, and then the count comes
    // first in the new file.
    TEST_F(SinkFixture, RotationThatCannotOpenItsNewFileDropsAndCountsUntilItCan)
    {
        Make(60, file);
        Line("first line");
        const fs::path saved = temp.Path() / "logs.saved";
        fs::rename(logs, saved);
        std::ofstream(logs) << "in the way";

        Line("second line: makes the file rotate");
        Line("third line");
        ASSERT_EQ(errors.size(), 1u) << "the failure is reported once";
        EXPECT_NE(errors[0].find("Cannot write " + file.string()), std::string::npos) << errors[0];
        EXPECT_EQ(sink->LostLines(), 2u);

        fs::remove(logs);
        fs::create_directory(logs);
        time.Advance(999ms);
        Line("fourth line, still within the second");
        EXPECT_EQ(sink->LostLines(), 3u);
        EXPECT_FALSE(fs::exists(file)) << "tried again before a second was over";

        time.Advance(1ms);
        Line("fifth line");
        EXPECT_EQ(Read(file), "[warning] 3 line(s) could not be written to this log and were lost\n"
                              "[warning] fifth line\n");
        EXPECT_EQ(sink->LostLines(), 0u);
        EXPECT_EQ(Read(saved / "Test.log"), "[warning] first line\n") << "nothing else reached it";
        EXPECT_EQ(errors.size(), 1u);
    }

    // A rename that fails (the oldest file's next name is taken by a folder
    // that is not empty): the file is neither cut nor grown past its size,
    // and the rotation is tried again a second later.
    TEST_F(SinkFixture, RotationThatCannotRenameKeepsTheFileAndTriesAgain)
    {
        Make(60, file);
        Line("first line");
        std::ofstream(logs / "Test.2.log") << "older\n";
        fs::create_directories(logs / "Test.3.log" / "blocker");

        Line("second line: makes the file rotate");
        Line("third line");
        EXPECT_EQ(sink->LostLines(), 2u);
        EXPECT_EQ(Read(file), "[warning] first line\n");
        EXPECT_EQ(errors.size(), 1u);

        time.Advance(1s);
        Line("fourth line");
        EXPECT_EQ(sink->LostLines(), 3u) << "the folder is still in the way";
        EXPECT_EQ(Read(file), "[warning] first line\n");

        fs::remove_all(logs / "Test.3.log");
        time.Advance(1s);
        Line("fifth line");
        EXPECT_EQ(Read(logs / "Test.3.log"), "older\n");
        EXPECT_EQ(Read(logs / "Test.1.log"), "[warning] first line\n");
        EXPECT_EQ(Read(file), "[warning] 3 line(s) could not be written to this log and were lost\n"
                              "[warning] fifth line\n");
        EXPECT_EQ(errors.size(), 1u);
    }

    // A device that takes no byte, as a full disk does: lines in the write
    // buffer are lost with the flush, and each attempt a second later loses
    // its lines again; the program carries on, with one report.
    TEST_F(SinkFixture, FullDiskLosesLinesAndCountsThem)
    {
        if (!fs::exists("/dev/full"))
            GTEST_SKIP() << "no /dev/full";
        Make(1 << 20, "/dev/full");
        logger->info("buffered 1");
        logger->info("buffered 2");
        Line("a warning flushes");
        EXPECT_EQ(sink->LostLines(), 3u);
        Line("within the second");
        EXPECT_EQ(sink->LostLines(), 4u);
        time.Advance(1s);
        Line("tried again");
        EXPECT_EQ(sink->LostLines(), 5u) << "the count stays when its own line cannot be written";
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("No space left on device"), std::string::npos) << errors[0];
    }

    TEST_F(SinkFixture, FileThatCannotBeOpenedAtTheStartThrows)
    {
        std::ofstream(logs) << "in the way";
        EXPECT_THROW(Make(100, file), spdlog::spdlog_ex);
    }
}
