#pragma once

#include "framework/Allocator.h"

#include <cstddef>
#include <new>
#include <type_traits>

namespace Brannock
{
    // Standard-library allocator over a Brannock::Allocator: takes the thread's
    // current allocator when default-constructed, keeps it when copied or
    // rebound. Throws std::bad_alloc when the allocator returns null.
    template <class T>
    class StlAllocator
    {
    public:
        using value_type = T;
        // A container keeps the allocator it was built with when assigned to;
        // swapping exchanges allocators so that each block still goes back to
        // the allocator that handed it out.
        using propagate_on_container_move_assignment = std::false_type;
        using propagate_on_container_swap = std::true_type;
        using is_always_equal = std::false_type;

        StlAllocator() noexcept : m_allocator(Allocator::Get()) {}
        explicit StlAllocator(Allocator* allocator) noexcept : m_allocator(allocator) {}
        template <class U>
        StlAllocator(const StlAllocator<U>& other) noexcept : m_allocator(other.GetAllocator()) {}

        T* allocate(size_t count)
        {
            if (count > static_cast<size_t>(-1) / sizeof(T))
                throw std::bad_alloc();
            void* block = m_allocator->Allocate(count * sizeof(T));
            if (block == nullptr)
                throw std::bad_alloc();
            return static_cast<T*>(block);
        }

        void deallocate(T* block, size_t) noexcept { m_allocator->Free(block); }

        Allocator* GetAllocator() const noexcept { return m_allocator; }

        template <class U>
        bool operator==(const StlAllocator<U>& other) const noexcept { return m_allocator == other.GetAllocator(); }

    private:
        Allocator* m_allocator;
    };
}
