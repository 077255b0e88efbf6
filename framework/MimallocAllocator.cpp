#include "framework/MimallocAllocator.h"

#if BRANNOCK_SYSTEM_HEAP
#include <cstdlib>
#include <malloc.h>
#else
#include <mimalloc.h>
#endif

namespace Brannock
{
#if BRANNOCK_SYSTEM_HEAP
    void* MimallocAllocator::Allocate(size_t size) { return std::malloc(size); }
    void MimallocAllocator::Free(void* block) { std::free(block); }
    size_t MimallocAllocator::Size(void* block) { return block ? malloc_usable_size(block) : 0; }

    void* MimallocAllocator::AllocateAligned(size_t size, size_t alignment)
    {
        // aligned_alloc wants a size that is a multiple of the alignment.
        const size_t rounded = (size + alignment - 1) / alignment * alignment;
        return std::aligned_alloc(alignment, rounded);
    }
    void MimallocAllocator::FreeAligned(void* block) { std::free(block); }
#else
    void* MimallocAllocator::Allocate(size_t size) { return mi_malloc(size); }
    void MimallocAllocator::Free(void* block) { mi_free(block); }
    size_t MimallocAllocator::Size(void* block) { return block ? mi_usable_size(block) : 0; }

    void* MimallocAllocator::AllocateAligned(size_t size, size_t alignment)
    {
        return mi_malloc_aligned(size, alignment);
    }
    void MimallocAllocator::FreeAligned(void* block) { mi_free(block); }
#endif
}
