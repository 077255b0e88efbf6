/*
 * Holds each thread's current allocator pointer and the default mimalloc allocator in static
 * storage. Allocator::Get falls back to that default while the pointer is null. ScopedAllocator
 * swaps the pointer for its own lifetime.
 */
#include "framework/Allocator.h"

#include "framework/MimallocAllocator.h"

namespace Brannock
{
    constinit thread_local Allocator* details::t_currentAllocator = nullptr;

    using details::t_currentAllocator;

    namespace
    {
        // Constant-initialised and never destroyed: a program's objects may
        // still free blocks through it during static destruction.
        union DefaultAllocatorStorage
        {
            constexpr DefaultAllocatorStorage() : allocator() {}
            // The empty user-written destructor never calls the member's destructor.
            ~DefaultAllocatorStorage() {}

            MimallocAllocator allocator;
        };

        constinit DefaultAllocatorStorage s_default;
    }

    Allocator* Allocator::GetDefault()
    {
        return &s_default.allocator;
    }

    void Allocator::Set(Allocator* allocator)
    {
        t_currentAllocator = allocator;
    }

    ScopedAllocator::ScopedAllocator(Allocator& allocator)
        : m_previous(t_currentAllocator)
    {
        t_currentAllocator = &allocator;
    }

    ScopedAllocator::~ScopedAllocator()
    {
        // Restores whatever was current before, including null, so the default allocator comes
        // back after the outermost guard ends.
        t_currentAllocator = m_previous;
    }
}
