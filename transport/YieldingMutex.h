// The transport's one lock, fair to the application's threads.

#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace FarlinkTransport::Enet
{
    // The library's lock. The service thread gives way to the application's
    // threads: under a flood it would otherwise take the lock back at once
    // after each of its waits and leave the application's calls waiting.
    class YieldingMutex
    {
    public:
        void lock()
        {
            m_waiting.fetch_add(1);
            m_mutex.lock();
            m_waiting.fetch_sub(1);
        }
        void unlock() { m_mutex.unlock(); }
        bool try_lock() { return m_mutex.try_lock(); }

        // Service thread, holding the lock: lets the threads waiting for it
        // go first, up to a bound so that steady calls cannot starve it.
        void GiveWay(std::unique_lock<YieldingMutex>& held)
        {
            if (m_waiting.load() == 0)
                return;
            held.unlock();
            for (int i = 0; i < kMaximumYields && m_waiting.load() > 0; ++i)
                std::this_thread::yield();
            held.lock();
        }

    private:
        static constexpr int kMaximumYields = 64;
        std::mutex m_mutex;
        std::atomic<int> m_waiting{0};
    };
}
