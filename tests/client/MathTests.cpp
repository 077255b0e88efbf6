/*
 * Checks Math::DeltaAngle against a table of degree and radian cases, each expecting the signed
 * shorter turn from `from` to `to`. It also checks that Math::Mod keeps the dividend's sign and
 * that Math::Min returns its second argument when the two compare equal.
 */
#include "client/Math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace
{
    using namespace Farlink;

    struct DeltaCase
    {
        float from, to;
        bool inRadians;
        float expected;
    };

    TEST(MathTest, DeltaAngleTurnsTheShorterWay)
    {
        const float pi = std::bit_cast<float>(0x40490FDBu);
        const DeltaCase cases[] = {
            {10, 20, false, 10},
            {20, 10, false, -10},
            {350, 10, false, 20},
            {10, 350, false, -20},
            // Exactly half a turn is shifted by a full turn.
            {0, 180, false, -180},
            {180, 0, false, 180},
            {-170, 170, false, -20},
            {0, 3.0f, true, 3.0f},
            {0.5f, 2 * pi - 0.5f, true, -1.0f},
            {0, pi, true, -pi},
        };
        // Each failure names its row by streaming its inputs and unit.
        for (const DeltaCase& c : cases)
            EXPECT_FLOAT_EQ(Math::DeltaAngle(c.from, c.to, c.inRadians), c.expected)
                << c.from << " to " << c.to << (c.inRadians ? " rad" : " deg");
    }

    TEST(MathTest, ModKeepsTheSignOfTheDividendAndMinPrefersTheSecondOnTies)
    {
        EXPECT_FLOAT_EQ(Math::Mod(370, 360), 10);
        EXPECT_FLOAT_EQ(Math::Mod(-10, 360), -10);
        EXPECT_FLOAT_EQ(Math::Mod(360, 360), 0);
        // -730 is -2 * 360 - 10, so the remainder keeps the minus sign: -10, not 350.
        EXPECT_FLOAT_EQ(Math::Mod(-730, 360), -10);
        EXPECT_FLOAT_EQ(Math::Min(0.5f, 1), 0.5f);
        EXPECT_FLOAT_EQ(Math::Min(2, 1), 1);
        // Equal values: the second is returned (visible with signed zeros).
        EXPECT_TRUE(std::signbit(Math::Min(0.0f, -0.0f)));
    }
}
