/*
 * Implements the default allocator over one of two heaps, chosen at compile time: the C runtime's
 * heap when BRANNOCK_SYSTEM_HEAP is set, mimalloc otherwise. Blocks from AllocateAligned go back
 * through FreeAligned, because on Windows they need a free of their own.
 */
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
#if defined(_WIN32)
    // The null check keeps null away from _msize, so a null block reports size 0.
    size_t MimallocAllocator::Size(void* block) { return block ? _msize(block) : 0; }

    // The Windows C runtime has no aligned_alloc; its aligned blocks have a free of their own.
    void* MimallocAllocator::AllocateAligned(size_t size, size_t alignment) { return _aligned_malloc(size, alignment); }
    void MimallocAllocator::FreeAligned(void* block) { _aligned_free(block); }
#else
    size_t MimallocAllocator::Size(void* block) { return block ? malloc_usable_size(block) : 0; }

    void* MimallocAllocator::AllocateAligned(size_t size, size_t alignment)
    {
        // aligned_alloc wants a size that is a multiple of the alignment.
        const size_t rounded = (size + alignment - 1) / alignment * alignment;
        // For size 100 and alignment 64 this asks for 128 bytes, while a size of 128 stays 128.
        return std::aligned_alloc(alignment, rounded);
    }
    void MimallocAllocator::FreeAligned(void* block) { std::free(block); }
#endif
#else
    void* MimallocAllocator::Allocate(size_t size) { return mi_malloc(size); }
    void MimallocAllocator::Free(void* block) { mi_free(block); }
    size_t MimallocAllocator::Size(void* block) { return block ? mi_usable_size(block) : 0; }

    void* MimallocAllocator::AllocateAligned(size_t size, size_t alignment)
    {
        return mi_malloc_aligned(size, alignment);
    }
    // mi_free also takes blocks from mi_malloc_aligned, so both kinds of block share one free.
    void MimallocAllocator::FreeAligned(void* block) { mi_free(block); }
#endif
}
