#include "support/ManualTime.h"

#include "framework/SynchronizedClock.h"

#include <gtest/gtest.h>

using Brannock::Testing::ManualTime;

namespace
{
    class Clock : public ::testing::Test
    {
    protected:
        ManualTime time;
        Brannock::SynchronizedClock clock{time};

        uint64_t TickAfterMs(int64_t ms)
        {
            time.Advance(std::chrono::milliseconds(ms));
            clock.Update();
            return clock.GetTick();
        }
    };
}

TEST_F(Clock, FirstSampleSetsTheTickAndTheLocalClockRunsIt)
{
    EXPECT_FALSE(clock.IsSynchronized());
    clock.Synchronize(50'000, 40);
    EXPECT_EQ(clock.GetTick(), 50'020u);
    EXPECT_EQ(TickAfterMs(500), 50'520u);
}

TEST_F(Clock, LaterSampleIsBlendedInOverOneSecond)
{
    clock.Synchronize(10, 0);
    ASSERT_EQ(TickAfterMs(59'990), 60'000u);

    // 100 ms behind the estimate: a correction of -100,000,000 ns.
    clock.Synchronize(59'900, 0);
    EXPECT_EQ(clock.GetTick(), 60'000u) << "a sample does not move the estimate at once";
    EXPECT_EQ(TickAfterMs(500), 60'450u);
    EXPECT_EQ(TickAfterMs(500), 59'900u + 1'000u);
    EXPECT_EQ(TickAfterMs(2'000), 59'900u + 3'000u);
}

TEST_F(Clock, OddPingIsHalvedDownward)
{
    clock.Synchronize(1'000, 41);
    EXPECT_EQ(clock.GetTick(), 1'020u);
}

TEST_F(Clock, StaleSamplesAndTimeZeroChangeNothing)
{
    clock.Synchronize(0, 100);
    EXPECT_FALSE(clock.IsSynchronized());
    clock.Synchronize(5'000, 0);
    clock.Synchronize(5'000, 500);
    clock.Synchronize(4'000, 0);
    EXPECT_EQ(TickAfterMs(2'000), 7'000u);
}

TEST_F(Clock, ServerTimesTooLargeForNanosecondsAreIgnored)
{
    // Whatever 8 bytes a server sends; in nanoseconds they would overflow.
    clock.Synchronize(UINT64_MAX, 0);
    clock.Synchronize(110'630'660'963'565'568, 40);
    EXPECT_FALSE(clock.IsSynchronized());
    clock.Synchronize(5'000, 0);
    clock.Synchronize(UINT64_MAX / 1'000'000, 0);
    EXPECT_EQ(TickAfterMs(2'000), 7'000u);
    clock.Synchronize(6'000, 0);
    EXPECT_EQ(TickAfterMs(1'000), 6'000u + 1'000u) << "the refused sample did not become the last one";
}

TEST_F(Clock, ResetUnsynchronisesAndAcceptsAnyNextSample)
{
    clock.Synchronize(90'000, 0);
    clock.Reset();
    EXPECT_EQ(clock.GetTick(), 0u);
    EXPECT_FALSE(clock.IsSynchronized());
    clock.Update();
    EXPECT_EQ(clock.GetTick(), 0u);
    clock.Synchronize(1'000, 0);
    EXPECT_EQ(clock.GetTick(), 1'000u);
}

TEST_F(Clock, ASampleFarFromTheEstimateIsRefusedAndTheHonestOnesAfterItStillCount)
{
    using Sample = Brannock::SynchronizedClock::Sample;
    EXPECT_EQ(clock.Synchronize(2'300'000, 0), Sample::Taken);
    ASSERT_EQ(TickAfterMs(100'000), 2'400'000u);

    // Just under the largest time the clock can count, far ahead, far behind
    // (yet newer than the last sample taken).
    const uint64_t step = Brannock::SynchronizedClock::kLargestStepMs;
    EXPECT_EQ(clock.Synchronize(4'611'686'018'427, 0), Sample::Refused);
    EXPECT_EQ(clock.Synchronize(2'400'000 + step + 1, 0), Sample::Refused);
    EXPECT_EQ(clock.Synchronize(2'400'000 - step - 2, 2), Sample::Refused) << "with half the ping";
    EXPECT_EQ(clock.GetTick(), 2'400'000u);

    // At the bound, then an honest sample 100 ms behind: blended in as before.
    EXPECT_EQ(clock.Synchronize(2'400'000 - step, 0), Sample::Taken);
    // (The blend multiplies in single precision: a minute is off by a millisecond.)
    ASSERT_NEAR(static_cast<double>(TickAfterMs(10'000)), 2'400'000.0 - step + 10'000, 1);
    const uint64_t estimate = clock.GetTick();
    EXPECT_EQ(clock.Synchronize(estimate - 100, 0), Sample::Taken);
    EXPECT_EQ(TickAfterMs(500), estimate + 450);
    EXPECT_EQ(clock.Synchronize(estimate - 100, 0), Sample::Stale);

    // The first sample of a connection is taken whatever it says.
    clock.Reset();
    EXPECT_EQ(clock.Synchronize(4'611'686'018'427, 0), Sample::Taken);
}
