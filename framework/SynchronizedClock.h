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

        // Takes a server time sample and the connection's ping. Samples not newer
        // than the last accepted one, or too large to count in nanoseconds,
        // change nothing.
        void Synchronize(uint64_t serverTimeMs, uint32_t pingMs);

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
