#pragma once

#include "framework/Allocator.h"
#include "framework/BumpAllocation.h"

#include <cstdint>

namespace Brannock
{
    // Bump allocator with N bytes of inline storage, meant to live on the stack
    // for one short job. Free does nothing; everything goes when it does.
    // Single-threaded.
    template <size_t N>
    class StackAllocator final : public Allocator
    {
    public:
        StackAllocator() = default;
        StackAllocator(const StackAllocator&) = delete;
        StackAllocator& operator=(const StackAllocator&) = delete;

        void* Allocate(size_t size) override { return details::BumpAllocate(m_cursor, m_bytesLeft, size); }
        void Free(void*) override {}
        size_t Size(void*) override { return N; }

    private:
        size_t m_bytesLeft = N;
        uint8_t* m_cursor = m_storage;
        alignas(8) uint8_t m_storage[N];
    };
}
