#pragma once

#include "framework/TimeSource.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace Brannock::Testing
{
    // A clock that moves only when the test moves it. One thread moves it;
    // any thread may read it. Reads and moves are plain loads and stores, so
    // that a benchmark that drives it measures only the code under test.
    class ManualTime final : public TimeSource
    {
    public:
        // Starts well away from 0, like the steady clock of a running machine.
        static constexpr int64_t kDefaultStartNs = 1'000'000'000'000;

        explicit ManualTime(int64_t startNs = kDefaultStartNs) : m_nowNs(startNs) {}

        int64_t NowNs() const override { return m_nowNs.load(std::memory_order_relaxed); }
        void Set(int64_t nowNs) { m_nowNs.store(nowNs, std::memory_order_relaxed); }
        void Advance(std::chrono::nanoseconds step) { Set(NowNs() + step.count()); }

    private:
        std::atomic<int64_t> m_nowNs;
    };
}
