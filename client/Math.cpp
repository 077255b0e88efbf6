/*
 * Float helpers for angles: the shorter signed turn between two headings, a remainder keeping the
 * dividend's sign, and a minimum.
 */
#include "client/Math.h"

#include <cmath>

namespace Farlink::Math
{
    namespace
    {
        constexpr float kHalfTurnRadians = 3.14159274f; // bits 0x40490FDB
        constexpr float kHalfTurnDegrees = 180.0f;
    }

    float DeltaAngle(float from, float to, bool inRadians)
    {
        const float half = inRadians ? kHalfTurnRadians : kHalfTurnDegrees;
        if (std::fabs(from - to) < half)
            return to - from;
        const float full = half + half;
        // Past half a turn the raw difference is wrapped by a full turn: 350 to 10 degrees gives
        // (360 + 10) - 350 = 20.
        if (from >= to)
            return (full + to) - from;
        return to - (full + from);
    }

    float Mod(float a, float b)
    {
        return std::fmod(a, b);
    }

    float Min(float a, float b)
    {
        return a < b ? a : b;
    }
}
