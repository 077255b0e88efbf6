#include "client/TaskQueue.h"

#include "support/CountingAllocator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using Farlink::TaskQueue;

    TEST(TaskQueueTest, DrainRunsTasksInOrderIncludingThoseAddedMeanwhile)
    {
        TaskQueue queue;
        std::string ran;
        queue.Add([&] { ran += 'A'; });
        queue.Add([&] {
            ran += 'B';
            queue.Add([&] { ran += 'D'; });
        });
        queue.Add([&] { ran += 'C'; });
        EXPECT_EQ(queue.Drain(), 4u);
        EXPECT_EQ(ran, "ABCD");
        EXPECT_EQ(queue.Drain(), 0u);
    }

    TEST(TaskQueueTest, ThrowingTaskEndsTheDrainAndLeavesTheRestQueued)
    {
        TaskQueue queue;
        int ran = 0;
        queue.Add([&] { ++ran; });
        queue.Add([] { throw std::runtime_error("task failed"); });
        queue.Add([&] { ++ran; });
        EXPECT_THROW(queue.Drain(), std::runtime_error);
        EXPECT_EQ(ran, 1);
        // The lock was not held by the throw: adding still works.
        queue.Add([&] { ++ran; });
        EXPECT_EQ(queue.Drain(), 2u);
        EXPECT_EQ(ran, 3);
    }

    TEST(TaskQueueTest, PopTakesTheFrontTaskOrLeavesTheCallersObjectAlone)
    {
        TaskQueue queue;
        int mark = 0;
        TaskQueue::Task task = [&] { mark = 7; };
        EXPECT_FALSE(queue.Pop(task));
        ASSERT_TRUE(task);
        task();
        EXPECT_EQ(mark, 7);

        queue.Add([&] { mark = 1; });
        queue.Add([&] { mark = 2; });
        ASSERT_TRUE(queue.Pop(task));
        task();
        EXPECT_EQ(mark, 1);
        EXPECT_EQ(queue.Drain(), 1u);
        EXPECT_EQ(mark, 2);
    }

    // A task whose captured state adds a task when it is destroyed: the drain
    // must not destroy a finished task while it holds the queue's lock.
    TEST(TaskQueueTest, FinishedTaskIsDestroyedOutsideTheLock)
    {
        struct AddsWhenDestroyed
        {
            TaskQueue* queue;
            int* ran;
            AddsWhenDestroyed(TaskQueue* q, int* r) : queue(q), ran(r) {}
            AddsWhenDestroyed(const AddsWhenDestroyed& other) : queue(other.queue), ran(other.ran) {}
            ~AddsWhenDestroyed()
            {
                if (queue != nullptr && *ran == 1)
                    queue->Add([r = ran] { ++*r; });
            }
        };
        // Left behind on purpose when the drain deadlocks, so the stuck thread
        // touches nothing that is gone.
        auto* queue = new TaskQueue;
        auto* ran = new int(0);
        {
            AddsWhenDestroyed state(queue, ran);
            queue->Add([state] { ++*state.ran; });
            state.queue = nullptr;
        }
        queue->Add([] {});
        auto finished = std::make_shared<std::promise<void>>();
        std::future<void> done = finished->get_future();
        std::thread([queue, finished] {
            queue->Drain();
            finished->set_value();
        }).detach();
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the drain deadlocked";
        EXPECT_EQ(*ran, 2);
        delete queue;
        delete ran;
    }

    TEST(TaskQueueTest, StorageComesFromTheAllocatorCurrentAtConstruction)
    {
        Brannock::Testing::CountingAllocator counting;
        {
            Brannock::ScopedAllocator current(counting);
            TaskQueue queue;
            Brannock::ScopedAllocator other(*Brannock::Allocator::GetDefault());
            queue.Add([] {});
            EXPECT_GT(counting.allocations, 0u);
            queue.Drain();
        }
        EXPECT_EQ(counting.LiveBlocks(), 0u);
    }

    TEST(TaskQueueTest, TasksAddedFromOtherThreadsAllRunOnTheDrainingThread)
    {
        TaskQueue queue;
        constexpr int kThreads = 4;
        constexpr int kTasksEach = 250;
        std::vector<std::thread::id> ranOn;
        std::vector<std::thread> adders;
        for (int t = 0; t < kThreads; ++t)
            adders.emplace_back([&] {
                for (int i = 0; i < kTasksEach; ++i)
                    queue.Add([&] { ranOn.push_back(std::this_thread::get_id()); });
            });
        size_t ran = 0;
        while (ran < size_t{kThreads * kTasksEach})
            ran += queue.Drain();
        for (std::thread& adder : adders)
            adder.join();
        EXPECT_EQ(ran, size_t{kThreads * kTasksEach});
        for (const std::thread::id& id : ranOn)
            ASSERT_EQ(id, std::this_thread::get_id());
    }
}
