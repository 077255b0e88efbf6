/*
 * Add and Pop each hold the one mutex; Drain calls Pop once per task, so the lock is released
 * while a task runs.
 */
#include "client/TaskQueue.h"

#include <utility>

namespace Farlink
{
    void TaskQueue::Add(Task task)
    {
        std::lock_guard lock(m_lock);
        m_tasks.push_back(std::move(task));
    }

    bool TaskQueue::Pop(Task& task)
    {
        std::lock_guard lock(m_lock);
        if (m_tasks.empty())
            return false;
        task = std::move(m_tasks.front());
        m_tasks.pop_front();
        return true;
    }

    std::size_t TaskQueue::Drain()
    {
        std::size_t count = 0;
        // One slot is reused: each Pop move-assigns the next task into it.
        Task task;
        while (Pop(task))
        {
            task();
            ++count;
        }
        return count;
    }
}
