/*
 * Tests TaskQueue, which takes callables from any thread. Drain runs them in order on the calling
 * thread, including tasks added while it runs, and returns how many ran. Pop moves out only the
 * front task. The tests check ordering, what a throwing task leaves behind, that storage stays
 * with the allocator current at construction, and that tasks added from several threads all run on
 * the draining thread.
 */
#include "client/TaskQueue.h"

#include "support/CountingAllocator.h"

#include <gtest/gtest.h>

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
        // D, added by B during the drain, runs in the same drain after C, so four tasks run.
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
        // Two tasks run, C and the newly added one, so the throwing task was removed and is not
        // run again.
        EXPECT_EQ(queue.Drain(), 2u);
        EXPECT_EQ(ran, 3);
    }

    TEST(TaskQueueTest, PopTakesTheFrontTaskOrLeavesTheCallersObjectAlone)
    {
        TaskQueue queue;
        int mark = 0;
        TaskQueue::Task task = [&] { mark = 7; };
        // On an empty queue, Pop returns false and leaves the caller's task untouched and still
        // callable.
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

    TEST(TaskQueueTest, StorageComesFromTheAllocatorCurrentAtConstruction)
    {
        Brannock::Testing::CountingAllocator counting;
        {
            Brannock::ScopedAllocator current(counting);
            TaskQueue queue;
            // Switching the current allocator after construction must not move the queue's storage
            // away from the counting allocator.
            Brannock::ScopedAllocator other(*Brannock::Allocator::GetDefault());
            queue.Add([] {});
            EXPECT_GT(counting.allocations, 0u);
            queue.Drain();
        }
        // Every block taken from the counting allocator is returned once the queue is destroyed.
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
        // Draining repeats until all 1000 tasks have run, while the adders may still be adding.
        // ranOn is written only by tasks running on this thread.
        while (ran < size_t{kThreads * kTasksEach})
            ran += queue.Drain();
        for (std::thread& adder : adders)
            adder.join();
        EXPECT_EQ(ran, size_t{kThreads * kTasksEach});
        for (const std::thread::id& id : ranOn)
            ASSERT_EQ(id, std::this_thread::get_id());
    }
}
