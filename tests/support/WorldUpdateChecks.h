#pragma once

#include "protocol/ServerMessages.h"

#include <gtest/gtest.h>

#include <string>

namespace Brannock::Testing
{
    // The world a new server starts with: noon on 1 July 1890, in the fourth
    // season, under "Summer_Overcast_Heavy_01".
    inline NotifyWorldUpdate StartingWorldUpdate()
    {
        NotifyWorldUpdate update;
        update.hour = 12;
        update.minute = 0;
        update.second = 0;
        update.day = 1;
        update.month = 7;
        update.year = 1890;
        update.weather = String("Summer_Overcast_Heavy_01");
        update.season = 4;
        return update;
    }

    // Every field of the message, named, so that a mismatch shows which.
    inline std::string WorldUpdateFields(const NotifyWorldUpdate& update)
    {
        return "hour " + std::to_string(update.hour) + ", minute " + std::to_string(update.minute) + ", second " +
               std::to_string(update.second) + ", day " + std::to_string(update.day) + ", month " +
               std::to_string(update.month) + ", year " + std::to_string(update.year) + ", weather \"" +
               std::string(update.weather.data(), update.weather.size()) + "\", season " +
               std::to_string(update.season);
    }

    inline void ExpectWorldUpdate(const NotifyWorldUpdate& actual, const NotifyWorldUpdate& expected)
    {
        EXPECT_EQ(WorldUpdateFields(actual), WorldUpdateFields(expected));
    }
}
