/*
 * Checks World's clock, its starting date and its update message. The time is held as seconds, and
 * hour, minute and second are read from it; each setter rewrites one of them, keeps the others and
 * keeps any fraction. Each clock case sets a start time, applies one change and checks the new
 * time and the three readings.
 */
#include "server/World.h"
#include "support/WorldUpdateChecks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace
{
    // One table row: the start time, the change made to the world, the time expected after it and
    // the hour, minute and second read from that time.
    struct ClockCase
    {
        std::string name;
        double startTime;
        std::function<void(World&)> change;
        double expectedTime;
        int32_t hour;
        int32_t minute;
        int32_t second;
    };

    class WorldClock : public testing::TestWithParam<ClockCase>
    {
    };

    TEST_P(WorldClock, DerivesAndRewritesTheTimeOfDay)
    {
        const ClockCase& c = GetParam();
        World world;
        world.SetTime(c.startTime);
        c.change(world);
        EXPECT_DOUBLE_EQ(world.GetTime(), c.expectedTime);
        EXPECT_EQ(world.GetHour(), c.hour);
        EXPECT_EQ(world.GetMinute(), c.minute);
        EXPECT_EQ(world.GetSecond(), c.second);
    }

    // Worked rows: SetMinute(90) at 43200 gives 12·3600 + 90·60 = 48600, which reads as 13:30. The
    // hour does not wrap, so SetHour(300) gives 1080000. At −3661 all three readings are −1, and
    // SetMinute(0) there gives −3600 − 1 = −3601.
    const ClockCase kClockCases[] = {
        {"Noon", 43200.0, [](World&) {}, 43200.0, 12, 0, 0},
        {"Minute90CarriesIntoTheHour", 43200.0, [](World& w) { w.SetMinute(90); }, 48600.0, 13, 30, 0},
        {"SecondMinusOneGoesBack", 43200.0, [](World& w) { w.SetSecond(-1); }, 43199.0, 11, 59, 59},
        {"Hour24", 43200.0, [](World& w) { w.SetHour(24); }, 86400.0, 24, 0, 0},
        {"Hour300", 43200.0, [](World& w) { w.SetHour(300); }, 1080000.0, 300, 0, 0},
        {"HalfSecondSurvivesSetSecond", 43200.5, [](World& w) { w.SetSecond(10); }, 43210.5, 12, 0, 10},
        {"HalfSecondSurvivesSetMinute", 43200.5, [](World& w) { w.SetMinute(1); }, 43260.5, 12, 1, 0},
        {"HalfSecondSurvivesSetHour", 43200.5, [](World& w) { w.SetHour(1); }, 3600.5, 1, 0, 0},
        {"NegativeTimeReadsNegative", -3661.0, [](World&) {}, -3661.0, -1, -1, -1},
        {"NegativeTimeSetMinute", -3661.0, [](World& w) { w.SetMinute(0); }, -3601.0, -1, 0, -1},
        // A time beyond the 32-bit hour reads as the most negative hour
        // instead of undefined behaviour.
        {"HugeTimeHasADefinedHour", 1e300, [](World&) {}, 1e300, INT32_MIN, -30, -8},
    };

    // Test names come from the name field, so every name must be unique and a valid identifier.
    INSTANTIATE_TEST_SUITE_P(Table, WorldClock, testing::ValuesIn(kClockCases),
                             [](const testing::TestParamInfo<ClockCase>& info) { return info.param.name; });

    TEST(World, StartsAtNoonOnTheFirstOfJuly1890)
    {
        const World world;
        EXPECT_EQ(world.GetDay(), 1);
        EXPECT_EQ(world.GetMonth(), 7);
        EXPECT_EQ(world.GetYear(), 1890);
        EXPECT_EQ(world.GetSeason(), 4);
        EXPECT_EQ(world.GetWeather(), "Summer_Overcast_Heavy_01");
        EXPECT_EQ(world.GetHour(), 12);
    }

    // The message narrows each field by wrapping: hour 300 − 256 = 44, year 70000 − 65536 = 4464,
    // day 257 → 1 and season −1 → 255. The weather is cut at its first NUL.
    TEST(World, UpdateMessageNarrowsEveryField)
    {
        World world;
        world.SetHour(300);
        world.SetYear(70000);
        world.SetDay(257);
        world.SetSeason(-1);
        world.SetWeather(std::string("Fog\0Rain", 8));
        Brannock::NotifyWorldUpdate expected = Brannock::Testing::StartingWorldUpdate();
        expected.hour = 44;
        expected.year = 4464;
        expected.day = 1;
        expected.season = 255;
        expected.weather = "Fog";
        Brannock::Testing::ExpectWorldUpdate(world.MakeUpdate(), expected);
        // Without a running server there is nobody to send to.
        world.RpcSet();
    }

    // The getters return what was set, even an out-of-range value or a weather string with an
    // embedded NUL (size 11).
    TEST(World, StoresDateValuesWithoutRangeChecks)
    {
        World world;
        world.SetYear(70000);
        world.SetDay(-5);
        world.SetMonth(300);
        world.SetSeason(-1);
        world.SetWeather(std::string("Rain\0Hidden", 11));
        EXPECT_EQ(world.GetYear(), 70000);
        EXPECT_EQ(world.GetDay(), -5);
        EXPECT_EQ(world.GetMonth(), 300);
        EXPECT_EQ(world.GetSeason(), -1);
        EXPECT_EQ(world.GetWeather().size(), 11u);
    }
}
