#include "framework/Allocator.h"

#include "framework/MimallocAllocator.h"

namespace Brannock
{
    constinit thread_local Allocator* details::t_currentAllocator = nullptr;

    using details::t_currentAllocator;

    Allocator* details::MakeDefaultAllocator()
    {
        return new MimallocAllocator();
    }

    void details::ReleaseDefaultAllocatorForUnload()
    {
        delete Allocator::GetDefault();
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
        t_currentAllocator = m_previous;
    }
}
