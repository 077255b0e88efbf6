/*
 * Checks RepeatedLineLimiter against a manual clock. Each group of source and kind writes its
 * first kLinesPerWindow lines in full and only counts the rest, and the count is written once, as
 * a summary, when the group's window has closed or the source is forgotten. The tests reach a
 * summary in three ways: the next line after the window, Flush once the window is over, and Forget
 * at any time. Once the table holds kMaxGroups groups, lines from new sources are counted together
 * under "other sources".
 */
#include "server/RepeatedLineLimiter.h"

#include "server/CapturedLog.h"
#include "support/ManualTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fmt/format.h>

using namespace std::chrono_literals;

namespace
{
    // Two kinds, so that one source holds two groups that are counted apart.
    constexpr std::string_view kParse = "Couldn't parse packet";
    constexpr std::string_view kAuth = "already authenticated";

    size_t Count(const std::string& text, const std::string& what)
    {
        size_t count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++count;
        return count;
    }

    struct LimiterFixture : ::testing::Test
    {
        ServerTesting::CapturedLog log;
        Brannock::Testing::ManualTime time;
        // The first argument names a source in summaries, which is why they read "from connection
        // 5a".
        RepeatedLineLimiter limiter{[](uint64_t source) { return fmt::format("connection {:x}", source); }, nullptr,
                                    time};

        // The running number `n` makes every line's text different, yet all lines of one kind and
        // source fall into one group.
        void Line(uint64_t source, std::string_view kind, int n)
        {
            limiter.Log(spdlog::level::err, source, kind, "{} from {:x} #{}", kind, source, n);
        }
    };
}

TEST_F(LimiterFixture, FirstLinesInFullThenOneSummaryPerWindow)
{
    for (int i = 0; i < 1000; ++i)
        Line(0x5a, kParse, i);
    const std::string text = log.Text();
    EXPECT_NE(text.find("[error] Couldn't parse packet from 5a #0"), std::string::npos);
    // 1000 lines, and the count in full is kLinesPerWindow; the summary below states the other
    // 995.
    EXPECT_EQ(Count(text, "Couldn't parse packet from 5a #"), RepeatedLineLimiter::kLinesPerWindow);
    EXPECT_EQ(Count(text, "more like this"), 0u) << "the count waits for the window to close";

    // 11 s is past the 10 s after which a window counts as closed, so the next line first writes
    // the summary.
    time.Advance(11s);
    Line(0x5a, kParse, 1000);
    EXPECT_TRUE(log.Contains("[error] Couldn't parse packet... (995 more like this from connection 5a in the last 11 s)"))
        << log.Text();
    EXPECT_TRUE(log.Contains("Couldn't parse packet from 5a #1000")) << "a new window writes again";
}

TEST_F(LimiterFixture, GroupsAreCountedApartAndSummedUpOnFlushAndForget)
{
    for (int i = 0; i < 20; ++i)
    {
        Line(1, kParse, i);
        Line(1, kAuth, i);
        Line(2, kParse, i);
    }
    limiter.Forget(1);
    // Forget sums up at once, with no time advanced; the test expects the stated span to be 1 s
    // even then.
    EXPECT_TRUE(log.Contains("Couldn't parse packet... (15 more like this from connection 1 in the last 1 s)"));
    EXPECT_TRUE(log.Contains("already authenticated... (15 more like this from connection 1"));
    EXPECT_FALSE(log.Contains("from connection 2"));

    limiter.Flush();
    EXPECT_FALSE(log.Contains("from connection 2")) << "its window is still open";
    time.Advance(10s);
    limiter.Flush();
    EXPECT_TRUE(log.Contains("Couldn't parse packet... (15 more like this from connection 2 in the last 10 s)"));
}

TEST_F(LimiterFixture, AFullTableCountsNewSourcesTogether)
{
    // 500 sources more than the table holds, each writing one line.
    const uint64_t sources = RepeatedLineLimiter::kMaxGroups + 500;
    for (uint64_t source = 0; source < sources; ++source)
        Line(source, kParse, 0);
    EXPECT_EQ(Count(log.Text(), "Couldn't parse packet from "), RepeatedLineLimiter::kMaxGroups);
    time.Advance(10s);
    limiter.Flush();
    EXPECT_TRUE(log.Contains("... (500 more lines from other sources in the last 10 s)")) << log.Text();
    Line(sources, kParse, 0);
    EXPECT_TRUE(log.Contains(fmt::format("Couldn't parse packet from {:x} #0", sources)))
        << "closed windows made room again";
}
