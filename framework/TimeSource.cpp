/*
 * Supplies the real TimeSource: one SteadyTimeSource, built on the first Steady() call, reading
 * std::chrono::steady_clock in nanoseconds.
 */
#include "framework/TimeSource.h"

#include <chrono>

namespace Brannock
{
    namespace
    {
        class SteadyTimeSource final : public TimeSource
        {
        public:
            int64_t NowNs() const override
            {
                return std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                    .count();
            }
        };
    }

    const TimeSource& TimeSource::Steady()
    {
        // Function-local static, so construction is thread-safe and happens once; it lives until
        // exit.
        static const SteadyTimeSource steady;
        return steady;
    }
}
