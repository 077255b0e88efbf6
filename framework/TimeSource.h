#pragma once

#include <cstdint>

namespace Brannock
{
    // A monotonic clock in nanoseconds. The framework reads time only through
    // one of these so that tests can drive it; Steady() is the real one.
    class TimeSource
    {
    public:
        virtual ~TimeSource() = default;

        virtual int64_t NowNs() const = 0;

        // The standard steady clock; lives for the whole process, any thread.
        static const TimeSource& Steady();
    };
}
