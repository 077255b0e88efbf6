/*
 * Hands out memory by advancing a cursor through one block taken from the default allocator at
 * construction. Reset moves the cursor and byte count back to the block's start, and the
 * destructor gives the block back.
 */
#include "framework/ScratchAllocator.h"

#include "framework/BumpAllocation.h"

namespace Brannock
{
    ScratchAllocator::ScratchAllocator(size_t capacity)
        : m_bytesLeft(capacity)
        , m_capacity(capacity)
        , m_cursor(static_cast<uint8_t*>(Allocator::GetDefault()->Allocate(capacity)))
        , m_base(m_cursor)
    {
        // With no block, no bytes are counted as left.
        if (m_base == nullptr)
            m_bytesLeft = 0;
    }

    ScratchAllocator::~ScratchAllocator()
    {
        Allocator::GetDefault()->Free(m_base);
    }

    void* ScratchAllocator::Allocate(size_t size)
    {
        return details::BumpAllocate(m_cursor, m_bytesLeft, size);
    }

    void ScratchAllocator::Reset()
    {
        m_bytesLeft = m_capacity;
        m_cursor = m_base;
    }

    ScratchAllocator& ScratchAllocator::ForThisThread()
    {
        thread_local ScratchAllocator t_scratch(kThreadScratchBytes);
        return t_scratch;
    }
}
