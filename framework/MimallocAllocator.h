#pragma once

#include "framework/Allocator.h"

namespace Brannock
{
    // The process-wide default allocator, over mimalloc. Usable from any thread.
    // (Sanitizer builds route it through the system heap so that every block is
    // visible to AddressSanitizer.)
    class MimallocAllocator final : public Allocator
    {
    public:
        void* Allocate(size_t size) override;
        void Free(void* block) override;
        // mimalloc's usable size of the block; 0 for null.
        size_t Size(void* block) override;

        static void* AllocateAligned(size_t size, size_t alignment);
        static void FreeAligned(void* block);
    };
}
