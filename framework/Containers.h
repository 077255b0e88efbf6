#pragma once

#include "framework/Allocator.h"
#include "framework/StlAllocator.h"

#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Brannock
{
    // The framework's string and vector: their storage comes from the allocator
    // current when they were built and goes back to it.
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

    template <class T>
    using Vector = std::vector<T, StlAllocator<T>>;

    namespace details
    {
        // Where an owned object's memory comes from: types that record their
        // allocator come from the current one, everything else from the default.
        template <class T>
        Allocator* OwningAllocatorFor()
        {
            if constexpr (std::is_base_of_v<AllocatorCompatible, T>)
                return Allocator::Get();
            else
                return Allocator::GetDefault();
        }

        // Destroys the object, then returns its memory to the allocator the
        // object recorded (read before the destructor runs), or to the default
        // allocator for types that record none.
        template <class T>
        struct UniqueDeleter
        {
            UniqueDeleter() noexcept = default;
            template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
            UniqueDeleter(const UniqueDeleter<U>&) noexcept {}

            void operator()(T* object) const noexcept
            {
                if (object == nullptr)
                    return;
                Allocator* allocator;
                if constexpr (std::is_base_of_v<AllocatorCompatible, T>)
                    allocator = static_cast<const AllocatorCompatible*>(object)->GetAllocator();
                else
                    allocator = Allocator::GetDefault();
                // The block starts at the most derived object.
                void* block;
                if constexpr (std::is_polymorphic_v<T>)
                    block = dynamic_cast<void*>(object);
                else
                    block = object;
                object->~T();
                allocator->Free(block);
            }
        };
    }

    template <class T>
    using UniquePtr = std::unique_ptr<T, details::UniqueDeleter<T>>;

    // Builds a T owned by a UniquePtr from the allocator its deleter will free
    // into; an empty pointer (and no object) when the allocation fails. What
    // the constructor throws passes through, with the block released.
    template <class T, class... Args>
    UniquePtr<T> MakeUnique(Args&&... args)
    {
        Allocator* allocator = details::OwningAllocatorFor<T>();
        void* block = allocator->Allocate(sizeof(T));
        if (block == nullptr)
            return UniquePtr<T>();
        try
        {
            return UniquePtr<T>(new (block) T(std::forward<Args>(args)...));
        }
        catch (...)
        {
            // A throwing constructor leaves no object; its block goes back.
            allocator->Free(block);
            throw;
        }
    }
}
