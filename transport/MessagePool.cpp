#include "transport/MessagePool.h"

#include <new>

namespace FarlinkTransport::Enet
{
    PooledMessage* MessagePool::Take()
    {
        PooledMessage* message = nullptr;
        {
            std::lock_guard lock(m_mutex);
            message = m_free;
            if (message != nullptr)
            {
                m_free = message->next;
                --m_kept;
            }
        }
        if (message == nullptr)
            return new (std::nothrow) PooledMessage{};
        *message = PooledMessage{};
        return message;
    }

    void MessagePool::Give(PooledMessage* message)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_kept < kKeptRecords)
            {
                message->next = m_free;
                m_free = message;
                ++m_kept;
                return;
            }
        }
        delete message;
    }

    namespace
    {
        MessagePool*& SharedPool()
        {
            static auto* pool = new MessagePool();
            return pool;
        }
    }

    MessagePool& MessagePool::Shared()
    {
        return *SharedPool();
    }

    void MessagePool::ReleaseShared()
    {
        MessagePool*& pool = SharedPool();
        if (pool == nullptr)
            return;
        while (pool->m_free != nullptr)
        {
            PooledMessage* next = pool->m_free->next;
            delete pool->m_free;
            pool->m_free = next;
        }
        delete pool;
        pool = nullptr;
    }
}
