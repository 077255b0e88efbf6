/*
 * Recycles message records through a free list under the pool's mutex, capped at kKeptRecords, and
 * falls back to the heap when the list is empty or full. Each record handed out adds a use to its
 * pool and each one given back drops it, so the pool is deleted only after Release and the return
 * of every record.
 */
#include "transport/MessagePool.h"

#include <new>

namespace FarlinkTransport::Enet
{
    MessagePool* MessagePool::Create()
    {
        return new (std::nothrow) MessagePool();
    }

    MessagePool::~MessagePool()
    {
        while (m_free != nullptr)
        {
            PooledMessage* next = m_free->next;
            delete m_free;
            m_free = next;
        }
    }

    void MessagePool::Release()
    {
        DropUse();
    }

    void MessagePool::DropUse()
    {
        // fetch_sub returns the count before the decrement, so 1 means this was the last use.
        if (m_uses.fetch_sub(1) == 1)
            delete this;
    }

    PooledMessage* MessagePool::Take(MessagePool* pool)
    {
        PooledMessage* message = nullptr;
        if (pool != nullptr)
        {
            std::lock_guard lock(pool->m_mutex);
            message = pool->m_free;
            if (message != nullptr)
            {
                pool->m_free = message->next;
                --pool->m_kept;
            }
        }
        if (message == nullptr)
            message = new (std::nothrow) PooledMessage{};
        if (message == nullptr)
            return nullptr;
        *message = PooledMessage{};
        message->pool = pool;
        if (pool != nullptr)
            pool->m_uses.fetch_add(1);
        return message;
    }

    void MessagePool::Give(PooledMessage* message)
    {
        MessagePool* pool = message->pool;
        if (pool == nullptr)
        {
            delete message;
            return;
        }
        bool kept = false;
        {
            std::lock_guard lock(pool->m_mutex);
            if (pool->m_kept < kKeptRecords)
            {
                message->next = pool->m_free;
                pool->m_free = message;
                ++pool->m_kept;
                kept = true;
            }
        }
        if (!kept)
            delete message;
        // Runs after the lock is released, because it may delete the pool and its mutex.
        pool->DropUse();
    }
}
