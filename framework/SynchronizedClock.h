#pragma once

#include "framework/TimeSource.h"

#include <cstdint>

namespace Brannock
{
    // The server's clock as estimated here, in milliseconds. The first sample
    // sets it; later samples are blended in over one second so that it never
    // jumps. Single-threaded: it belongs to the thread that runs Client::Update.
    class SynchronizedClock
    {
    public:
        // `time` gives the local steady time and must outlive the clock.
        explicit SynchronizedClock(const TimeSource& time = TimeSource::Steady());

        // Once synchronised, a sample whose time (with half the ping) lies
        // further than this from the estimate is refused. No honest server's
        // clock moves like that between two samples: both clocks run at the
        // rate of real time, and a connection that stays silent for 10 s is
        // dropped, so the largest honest step is a few seconds of delay.
        static constexpr uint64_t kLargestStepMs = 60'000;

        enum class Sample
        {
            Taken,
            // Not newer than the last one taken (late or repeated): changes nothing.
            Stale,
            // Too large to count in nanoseconds, or too far from the estimate:
            // changes nothing, and says the server is broken or hostile.
            Refused,
        };

        // Takes a server time sample and the connection's ping.
        Sample Synchronize(uint64_t serverTimeMs, uint32_t pingMs);

        // Advances the estimate to the local time now.
        void Update();

        // Back to unsynchronised; the next sample is accepted whatever its time.
        void Reset();

        // The estimate in milliseconds; 0 while unsynchronised.
        uint64_t GetTick() const { return m_tickMs; }
        bool IsSynchronized() const { return m_tickMs != 0; }

    private:
        uint64_t m_lastServerTimeMs = 0;
        uint64_t m_tickMs = 0;
        int64_t m_baseNs = 0;
        int64_t m_correctionNs = 0;
        int64_t m_syncTimeNs = 0;
        const TimeSource* m_time;
    };
}
