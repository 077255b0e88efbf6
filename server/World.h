#pragma once

#include "protocol/ServerMessages.h"

#include <cstdint>
#include <string>

// The world state the server owns and hands to players: time of day, date,
// season and weather. Nothing advances it; mods change it and send it with
// RpcSet. No setter checks its value. Main thread only.
class World
{
public:
    static constexpr double kNoonSeconds = 43200.0;

    // Hour, minute and second are derived from the time of day in seconds on
    // every read; setting one rewrites the time and keeps any fraction of a
    // second. Values outside the clock's range are kept as given.
    int32_t GetHour() const;
    int32_t GetMinute() const;
    int32_t GetSecond() const;
    void SetHour(int32_t hour);
    void SetMinute(int32_t minute);
    void SetSecond(int32_t second);

    double GetTime() const { return time; }
    void SetTime(double seconds) { time = seconds; }

    int32_t GetDay() const { return day; }
    void SetDay(int32_t value) { day = value; }
    int32_t GetMonth() const { return month; }
    void SetMonth(int32_t value) { month = value; }
    int32_t GetYear() const { return year; }
    void SetYear(int32_t value) { year = value; }
    int32_t GetSeason() const { return season; }
    void SetSeason(int32_t value) { season = value; }

    std::string GetWeather() const { return weather; }
    void SetWeather(const std::string& name) { weather = name; }

    // The world as players receive it: each value narrowed to its field (8
    // bits, the year 16), the weather name up to its first zero byte. Its
    // Strings take the current allocator.
    Brannock::NotifyWorldUpdate MakeUpdate() const;

    // Sends this world's values to every player of the running server (the
    // server's own players, whichever World this is called on). Does nothing
    // when no server runs or no player is in; send failures are not reported.
    void RpcSet() const;

private:
    double time = kNoonSeconds;
    int32_t season = 4;
    int32_t day = 1;
    int32_t month = 7;
    int32_t year = 1890;
    std::string weather = "Summer_Overcast_Heavy_01";
};
