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

    SynchronizedClock::Sample SynchronizedClock::Synchronize(uint64_t serverTimeMs, uint32_t pingMs)
    {
        if (serverTimeMs <= m_lastServerTimeMs)
            return Sample::Stale;
        if (serverTimeMs > kLargestServerTimeMs)
            return Sample::Refused;
        // Half the round trip is taken as the sample's delay.
        const uint64_t targetMs = serverTimeMs + pingMs / 2;
        // A refused sample does not become the last one, so the honest samples
        // after it still count.
        if (IsSynchronized() && std::max(targetMs, m_tickMs) - std::min(targetMs, m_tickMs) > kLargestStepMs)
            return Sample::Refused;
        m_lastServerTimeMs = serverTimeMs;
        const int64_t targetNs = static_cast<int64_t>(targetMs) * kNsPerMs;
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
        return Sample::Taken;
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
