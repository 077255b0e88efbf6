#pragma once

#include "framework/StlAllocator.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace Farlink
{
    // First-in, first-out queue of work deferred from connection callbacks to
    // the game tick. Any thread may Add; one thread drains. Tasks run without
    // the lock held, so a task may add further tasks. Storage comes from the
    // allocator current when the queue was built.
    class TaskQueue
    {
    public:
        using Task = std::function<void()>;

        TaskQueue() = default;
        TaskQueue(const TaskQueue&) = delete;
        TaskQueue& operator=(const TaskQueue&) = delete;

        // Appends a task (not empty). Throws std::bad_alloc when the queue
        // cannot grow; the queue is then unchanged.
        void Add(Task task);

        // Runs queued tasks in order until none is left, tasks added meanwhile
        // included; returns how many ran. A task that throws ends the drain
        // with its exception; the tasks behind it stay queued.
        std::size_t Drain();

        // Moves the front task into `task`; false (task untouched) when empty.
        bool Pop(Task& task);

    private:
        std::mutex m_lock;
        std::deque<Task, Brannock::StlAllocator<Task>> m_tasks;
    };
}
