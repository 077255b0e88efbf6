#include "framework/SynchronizedClock.h"

#include <algorithm>
#include <cstdint>

namespace Brannock
{
    namespace
    {
        constexpr int64_t kNsPerMs = 1'000'000;
        // Server times beyond this (some 146 years of uptime) would overflow the
        // nanosecond arithmetic below; only a broken or hostile server sends them.
        constexpr uint64_t kLargestServerTimeMs = INT64_MAX / kNsPerMs / 2;
    }

    SynchronizedClock::SynchronizedClock(const TimeSource& time) : m_time(&time)
    {
        Reset();
    }

    void SynchronizedClock::Synchronize(uint64_t serverTimeMs, uint32_t pingMs)
    {
        if (serverTimeMs <= m_lastServerTimeMs || serverTimeMs > kLargestServerTimeMs)
            return;
        m_lastServerTimeMs = serverTimeMs;
        // Half the round trip is taken as the sample's delay.
        const int64_t targetNs = static_cast<int64_t>(serverTimeMs + pingMs / 2) * kNsPerMs;
        m_syncTimeNs = m_time->NowNs();
        if (IsSynchronized())
        {
            m_baseNs = static_cast<int64_t>(m_tickMs) * kNsPerMs;
            m_correctionNs = targetNs - m_baseNs;
        }
        else
        {
            m_correctionNs = 0;
            m_baseNs = targetNs;
            m_tickMs = static_cast<uint64_t>(targetNs / kNsPerMs);
        }
    }

    void SynchronizedClock::Update()
    {
        const int64_t elapsedNs = m_time->NowNs() - m_syncTimeNs;
        const float blend = static_cast<float>(std::min(1.0, static_cast<double>(elapsedNs) * 1e-9));
        if (!IsSynchronized())
            return;
        const auto blendedCorrectionNs = static_cast<int64_t>(static_cast<float>(m_correctionNs) * blend);
        m_tickMs = static_cast<uint64_t>((m_baseNs + elapsedNs + blendedCorrectionNs) / kNsPerMs);
    }

    void SynchronizedClock::Reset()
    {
        m_lastServerTimeMs = 0;
        m_tickMs = 0;
        m_correctionNs = 0;
        m_syncTimeNs = m_time->NowNs();
    }
}
