#pragma once

#include "framework/Allocator.h"

#include <cstdint>

namespace Brannock
{
    // Bump allocator over one block taken from the default allocator. Free does
    // nothing; Reset gives back everything handed out in one step. Once its
    // bytes are used, Allocate returns null until Reset. Single-threaded.
    class ScratchAllocator final : public Allocator
    {
    public:
        // Bytes of the per-thread scratch allocator of the send paths.
        static constexpr size_t kThreadScratchBytes = 262144;

        explicit ScratchAllocator(size_t capacity);
        ~ScratchAllocator() override;

        ScratchAllocator(const ScratchAllocator&) = delete;
        ScratchAllocator& operator=(const ScratchAllocator&) = delete;

        void* Allocate(size_t size) override;
        void Free(void*) override {}
        // The bytes left, whatever the block.
        size_t Size(void*) override { return m_bytesLeft; }

        void Reset();

        // The calling thread's scratch allocator of kThreadScratchBytes, created
        // on the thread's first call and destroyed when the thread ends.
        static ScratchAllocator& ForThisThread();

    private:
        size_t m_bytesLeft;
        size_t m_capacity;
        uint8_t* m_cursor;
        uint8_t* m_base;
    };
}
