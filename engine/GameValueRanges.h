#pragma once

#include <cstdint>

// The ranges of the values the client hands to the game's time, season and
// name functions. Outside them the game's behaviour is undefined (a season
// indexes the game's own tables), so no value from the network reaches the
// game unchecked against them.
namespace Farlink::GameValueRanges
{
    // Time of day: hours 0-23, minutes and seconds 0-59.
    inline constexpr std::int32_t kHoursPerDay = 24;
    inline constexpr std::int32_t kMinutesPerHour = 60;
    inline constexpr std::int32_t kSecondsPerMinute = 60;
    // The game's seasons are numbered 0 to 4.
    inline constexpr std::uint8_t kLargestSeason = 4;
    // The longest text the engine makes a name of, in UTF-16 units.
    inline constexpr std::int32_t kLongestNameUnits = 1023;

    inline bool IsTimeOfDay(std::int32_t hour, std::int32_t minute, std::int32_t second)
    {
        return hour >= 0 && hour < kHoursPerDay && minute >= 0 && minute < kMinutesPerHour && second >= 0 &&
               second < kSecondsPerMinute;
    }

    inline bool IsSeason(std::uint8_t season)
    {
        return season <= kLargestSeason;
    }
}
