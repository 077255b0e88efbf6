#include "server/Log.h"

#include "server/Paths.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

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
}
