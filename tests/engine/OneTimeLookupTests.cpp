/*
 * Checks that an EngineLookup slot asks the host only once, and a PatternScanner fetches its image
 * only once, when eight threads race for the first use, and that every thread gets the same
 * answer. Race holds all threads on one flag and then releases them together. The counting
 * callbacks yield, so a second thread has time to get in if nothing holds it off.
 */
#include "engine/EngineCall.h"
#include "engine/HostCallbacks.h"
#include "engine/PatternScanner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Farlink;

namespace
{
    std::atomic<int> g_hostCalls{0};
    std::atomic<int> g_imageCalls{0};
    int g_object = 0;

    void* FARLINK_ENGINE_CALL CountingFind(std::uint64_t)
    {
        ++g_hostCalls;
        std::this_thread::yield();
        return &g_object;
    }

    const void* CountingImage()
    {
        ++g_imageCalls;
        std::this_thread::yield();
        // With no image every Find gives null, so a non-null result counts as wrong.
        return nullptr;
    }

    template <class Body>
    void Race(Body body)
    {
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                while (!go)
                    std::this_thread::yield();
                body();
            });
        go = true;
        for (std::thread& thread : threads)
            thread.join();
    }
}

// Cache slots and the image record are filled once even when threads race
// for the first use, and every thread sees the one answer.
TEST(OneTimeLookup, RacingThreadsAskOnce)
{
    SetHostCallbacks(&CountingFind, nullptr);
    static EngineLookup slot{0x5106'0000'0001ull};
    std::atomic<int> wrong{0};
    Race([&] {
        if (slot.Get() != &g_object)
            ++wrong;
    });
    EXPECT_EQ(g_hostCalls.load(), 1);
    EXPECT_EQ(wrong.load(), 0);
    // Clears the callbacks so CountingFind is not reached from later tests.
    SetHostCallbacks(nullptr, nullptr);

    PatternScanner scanner(&CountingImage);
    Race([&] {
        if (scanner.Find("48 8B") != nullptr)
            ++wrong;
    });
    EXPECT_EQ(g_imageCalls.load(), 1);
    EXPECT_EQ(wrong.load(), 0);
}
