/*
 * Derives the hour, minute and second from the world's time of day in seconds, and packs the whole
 * world into the update message that players receive. Each getter truncates the seconds count
 * through Truncate, so a bad double never reaches an integer conversion. Each setter subtracts the
 * current field's share of the time and adds the new one, so the other fields and any fraction of
 * a second stay as they were.
 */
#include "server/World.h"

#include "server/PlayerRegistry.h"
#include "server/RunningServer.h"

#include <cmath>
#include <limits>

namespace
{
    constexpr double kSecondsPerHour = 3600.0;
    constexpr double kSecondsPerMinute = 60.0;
    // One hour per 3600 seconds, applied by multiplying rather than dividing.
    constexpr double kHoursPerSecond = 0.0002777777777777778;

    // Truncation toward zero. A value the integer cannot hold (NaN included)
    // gives the most negative one, as the x86 conversion does, instead of
    // undefined behaviour; mods can push the time that far.
    template <class Integer>
    Integer Truncate(double value)
    {
        // For int32_t this is 2147483648, so only values in [-2147483648, 2147483648) are
        // converted and every other value, infinities included, gives the minimum.
        constexpr double kLimit = -static_cast<double>(std::numeric_limits<Integer>::min());
        if (std::isnan(value) || value >= kLimit || value < -kLimit)
            return std::numeric_limits<Integer>::min();
        return static_cast<Integer>(value);
    }
}

int32_t World::GetHour() const
{
    // Example: time 45296.7 gives 12.58… hours, which truncates to 12.
    return Truncate<int32_t>(time * kHoursPerSecond);
}

int32_t World::GetMinute() const
{
    // Example: 45296 % 3600 is 2096, and 2096 / 60 gives minute 34. A negative time gives a
    // negative minute, because % keeps the sign of the dividend.
    return static_cast<int32_t>(Truncate<int64_t>(time) % 3600 / 60);
}

int32_t World::GetSecond() const
{
    // Example: 45296 % 60 gives second 56, so 45296.7 reads as 12:34:56.
    return static_cast<int32_t>(Truncate<int64_t>(time) % 60);
}

void World::SetHour(int32_t hour)
{
    // Example: from 12:34:56.7, SetHour(3) subtracts 43200 and adds 10800, which leaves 3:34:56.7.
    time = time - GetHour() * kSecondsPerHour + hour * kSecondsPerHour;
}

void World::SetMinute(int32_t minute)
{
    time = time - GetMinute() * kSecondsPerMinute + minute * kSecondsPerMinute;
}

void World::SetSecond(int32_t second)
{
    time = time - GetSecond() + second;
}

Brannock::NotifyWorldUpdate World::MakeUpdate() const
{
    Brannock::NotifyWorldUpdate update;
    // Each cast to uint8_t keeps the value modulo 256, so an hour of 300 goes out as 44.
    update.hour = static_cast<uint8_t>(GetHour());
    update.minute = static_cast<uint8_t>(GetMinute());
    update.second = static_cast<uint8_t>(GetSecond());
    update.day = static_cast<uint8_t>(day);
    update.month = static_cast<uint8_t>(month);
    update.year = static_cast<uint16_t>(year);
    update.weather = weather.c_str();
    update.season = static_cast<uint8_t>(season);
    return update;
}

void World::RpcSet() const
{
    if (g_FarlinkServer == nullptr)
        return;
    const Brannock::NotifyWorldUpdate update = MakeUpdate();
    g_FarlinkServer->GetPlayers().SendToAll(update);
}
