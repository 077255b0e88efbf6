#pragma once

#include "framework/Containers.h"
#include "framework/StlAllocator.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>

#include <tsl/hopscotch_map.h>

namespace Brannock
{
    namespace details
    {
        inline constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ull;
        inline constexpr uint64_t kFnvPrime = 1099511628211ull;

        // 64-bit FNV-1a: each byte XORed in, then multiplied.
        inline uint64_t Fnv1a64(const void* data, size_t size)
        {
            const auto* bytes = static_cast<const uint8_t*>(data);
            uint64_t hash = kFnvOffsetBasis;
            for (size_t i = 0; i < size; ++i)
            {
                hash ^= bytes[i];
                hash *= kFnvPrime;
            }
            return hash;
        }
    }

    // Key hash of every framework map.
    template <class K>
    struct FnvHash;

    // 32-bit integers hash over their four bytes, least significant first.
    template <>
    struct FnvHash<uint32_t>
    {
        size_t operator()(uint32_t key) const noexcept
        {
            const uint8_t bytes[4] = {uint8_t(key), uint8_t(key >> 8), uint8_t(key >> 16), uint8_t(key >> 24)};
            return details::Fnv1a64(bytes, sizeof(bytes));
        }
    };

    // Strings hash over their characters up to the first NUL.
    template <>
    struct FnvHash<String>
    {
        size_t operator()(const String& key) const noexcept
        {
            return details::Fnv1a64(key.c_str(), std::strlen(key.c_str()));
        }
    };

    // The framework hash map: hopscotch hashing (neighbourhood 62, no stored
    // hashes, power-of-two buckets, maximum load factor 0.9), FNV-1a keys, and
    // storage from the allocator current at construction.
    template <class K, class V>
    using Map = tsl::hopscotch_map<K, V, FnvHash<K>, std::equal_to<K>, StlAllocator<std::pair<K, V>>>;
}
