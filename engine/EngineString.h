#pragma once

#include "engine/EngineFunctions.h"
#include "engine/EngineTypes.h"

#include <cstddef>
#include <cstdint>

// Making, copying and releasing the engine's strings and arrays. All storage
// comes from the engine allocator; every string or array has one owner and is
// released exactly once. Host game thread only.
namespace Farlink
{
    inline constexpr std::int32_t kEngineCapacityLimit = 0x7FFFFFFF;

    // The capacity the engine allocator really provides for `wanted` elements
    // of elementBytes each; kEngineCapacityLimit when that falls below mustFit.
    std::int32_t RoundEngineCapacity(std::int32_t wanted, std::int32_t mustFit, std::size_t elementBytes);

    // A new engine string holding text and its terminator; empty (no storage)
    // for null or empty text, and when the engine allocator gives no storage.
    EngineString MakeEngineString(const char16_t* text);

    // A new engine string with the text of source (its first count - 1 units)
    // built by reserve and append, as the engine expects strings it is handed;
    // empty without storage when source holds at most a terminator.
    EngineString CopyEngineString(const EngineString& source);

    // Gives the storage back to the engine allocator. Count and capacity are
    // left as they are; the string is not used again.
    void ReleaseEngineString(EngineString* string);

    // A new array with count elements copied from source, its capacity rounded
    // by the engine allocator; empty without storage for count 0 (and when
    // the allocator gives no storage). source itself is left untouched.
    template <class T>
    EngineArray<T> CopyEngineArray(const EngineArray<T>& source);

    namespace details
    {
        void* ReallocArray(void* data, std::int32_t capacity, std::size_t elementBytes);
        EngineArray<std::uint8_t> CopyArrayBytes(const void* data, std::int32_t count, std::size_t elementBytes);
    }

    template <class T>
    void EngineArray<T>::Reserve(std::int32_t n, std::int32_t previousCapacity)
    {
        if (n != 0)
            n = RoundEngineCapacity(n, n, sizeof(T));
        if (n > previousCapacity)
        {
            if (data != nullptr || n != 0)
                data = static_cast<T*>(details::ReallocArray(data, n, sizeof(T)));
            capacity = n;
        }
        else
        {
            capacity = previousCapacity;
        }
    }

    template <class T>
    void EngineArray<T>::Release()
    {
        if (data != nullptr)
            EngineFree(data);
    }

    template <class T>
    EngineArray<T> CopyEngineArray(const EngineArray<T>& source)
    {
        EngineArray<std::uint8_t> bytes = details::CopyArrayBytes(source.data, source.count, sizeof(T));
        EngineArray<T> copy;
        copy.data = reinterpret_cast<T*>(bytes.data);
        copy.count = bytes.count;
        copy.capacity = bytes.capacity;
        return copy;
    }
}
