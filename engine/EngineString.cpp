/*
 * Builds, copies and frees engine strings and arrays whose storage comes from the engine allocator
 * through EngineRealloc, EngineFree and EngineQuantizeSize. Every capacity passes through
 * RoundEngineCapacity so it matches what the allocator really hands out. Reserve and Grow keep
 * capacity and data in step, and ReallocArray turns a capacity counted in elements into a byte
 * size. The copy functions always build fresh storage and never modify their source.
 */
#include "engine/EngineString.h"

#include <algorithm>

namespace Farlink
{
    namespace
    {
        // Text returns this for empty strings, so callers get a terminated buffer even when data
        // is null.
        constexpr char16_t kEmptyText[1] = {0};
    }

    const char16_t* EngineString::Text() const
    {
        return count != 0 ? data : kEmptyText;
    }

    std::int32_t RoundEngineCapacity(std::int32_t wanted, std::int32_t mustFit, std::size_t elementBytes)
    {
        // Widens through uint32 before multiplying, so 0x7FFFFFFF units of 2 bytes do not overflow
        // int32. For example, 10 units of 2 bytes asks about 20 bytes. With the quantize entry
        // missing, 20 comes back and the capacity is 10.
        const std::uint64_t bytes = static_cast<std::uint64_t>(static_cast<std::uint32_t>(wanted)) * elementBytes;
        const auto quantized = static_cast<std::int32_t>(EngineQuantizeSize(bytes, 0) / elementBytes);
        return quantized < mustFit ? kEngineCapacityLimit : quantized;
    }

    void EngineString::Grow()
    {
        std::int64_t wanted;
        // Example: count 100 with existing storage gives 100 + 37 + 16 = 153 before rounding. A
        // string with no capacity gets count, but at least 4. The int64 arithmetic keeps large
        // counts from wrapping before the clamp.
        if (capacity != 0)
            wanted = std::int64_t{count} + (3 * std::int64_t{count}) / 8 + 16;
        else
            wanted = std::max<std::int32_t>(count, 4);
        wanted = std::min<std::int64_t>(wanted, kEngineCapacityLimit);
        // mustFit is count, so a rounding that comes back below count yields the capacity limit
        // rather than too little room.
        capacity = RoundEngineCapacity(static_cast<std::int32_t>(wanted), count, sizeof(char16_t));
        if (data != nullptr || capacity != 0)
            data = static_cast<char16_t*>(details::ReallocArray(data, capacity, sizeof(char16_t)));
    }

    void EngineString::Reserve(std::int32_t n)
    {
        if (n != 0)
            n = RoundEngineCapacity(n, n, sizeof(char16_t));
        // Nothing is reallocated when rounding lands on the current capacity; n 0 on a string with
        // no capacity also stops here.
        if (n == capacity)
            return;
        capacity = n;
        if (data != nullptr || n != 0)
            data = static_cast<char16_t*>(details::ReallocArray(data, n, sizeof(char16_t)));
    }

    EngineString MakeEngineString(const char16_t* text)
    {
        EngineString string;
        if (text == nullptr || text[0] == 0)
            return string;
        // Counts units including the terminator; for "ab" the loop stops at n = 3.
        std::int32_t n = 1;
        while (text[n - 1] != 0)
            ++n;
        string.Reserve(n);
        string.count += n;
        // Reserve(n) normally rounds to at least n, so Grow runs only if the rounded capacity
        // still falls short.
        if (string.count > string.capacity)
            string.Grow();
        // When the allocator gave nothing, no text was stored, so a default string replaces the
        // one whose count claims n units.
        if (string.data == nullptr)
            return EngineString{};
        CopyBytes(string.data, text, static_cast<std::size_t>(n) * sizeof(char16_t));
        return string;
    }

    EngineString CopyEngineString(const EngineString& source)
    {
        EngineString copy;
        // n is the text without its terminator, so source counts 0 and 1 both give an empty copy.
        const std::int32_t n = source.count > 0 ? source.count - 1 : 0;
        if (n <= 0)
            return copy;
        // The extra unit is room for the terminator that EngineAppendChars keeps. Setting count is
        // left to the append, so with that entry missing the copy has storage but count 0.
        copy.Reserve(n + 1);
        if (copy.data == nullptr)
            return EngineString{};
        EngineAppendChars(&copy, source.data, n);
        return copy;
    }

    void ReleaseEngineString(EngineString* string)
    {
        if (string->data != nullptr)
            EngineFree(string->data);
    }

    namespace details
    {
        void* ReallocArray(void* data, std::int32_t capacity, std::size_t elementBytes)
        {
            // Every allocation made through here passes alignment 0.
            return EngineRealloc(data, static_cast<std::uint64_t>(static_cast<std::uint32_t>(capacity)) * elementBytes, 0);
        }

        EngineArray<std::uint8_t> CopyArrayBytes(const void* data, std::int32_t count, std::size_t elementBytes)
        {
            EngineArray<std::uint8_t> copy;
            if (count <= 0 || data == nullptr)
                return copy;
            const std::int32_t capacity = RoundEngineCapacity(count, count, elementBytes);
            void* storage = ReallocArray(nullptr, capacity, elementBytes);
            if (storage == nullptr)
                return copy;
            CopyBytes(storage, data, static_cast<std::size_t>(count) * elementBytes);
            copy.data = static_cast<std::uint8_t*>(storage);
            // count and capacity are in elements of elementBytes, not bytes, so CopyEngineArray
            // can reinterpret this array without rescaling.
            copy.count = count;
            copy.capacity = capacity;
            return copy;
        }
    }
}
