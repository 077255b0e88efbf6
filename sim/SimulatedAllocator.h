#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace Farlink::Sim
{
    // The simulated engine's allocator. Every block is tracked so that tests
    // can prove each engine block the client takes is released exactly once:
    // a free of a block that is not live (a double free, a foreign pointer) is
    // counted, not performed. Game thread only.
    class SimulatedAllocator
    {
    public:
        // How QuantizeSize answers.
        enum class Rounding
        {
            // Up to the next bin, as a binned allocator does: bins 16 bytes
            // apart up to 128, then four to every doubling (160, 192, 224,
            // 256, 320, ...), so that the slack often holds whole elements
            // of 20 bytes and more.
            Binned,
            Exact, // the request itself
            Half,  // half the request: a broken allocator the client must survive
        };

        SimulatedAllocator() = default;
        ~SimulatedAllocator();
        SimulatedAllocator(const SimulatedAllocator&) = delete;
        SimulatedAllocator& operator=(const SimulatedAllocator&) = delete;

        // Null allocates; bytes 0 frees and gives null; otherwise resizes
        // keeping the contents. A pointer that is not live gives null (counted).
        void* Realloc(void* pointer, std::uint64_t bytes);
        // Null is ignored.
        void Free(void* pointer);
        std::uint64_t QuantizeSize(std::uint64_t bytes) const;
        // The bytes asked for when the block was made; 0 for a pointer not live.
        std::uint64_t BlockSize(const void* pointer) const;

        // The capacity the rounding gives for `wanted` elements of
        // elementBytes each: as many whole elements as the rounded size holds.
        std::int32_t RoundedCapacity(std::int32_t wanted, std::size_t elementBytes) const;
        // Whether `capacity` elements of elementBytes each is a capacity the
        // rounding gives (its rounded size holds no further whole element, or
        // it is the limit 0x7FFFFFFF that stands for a rounding below the
        // count) and, for a non-null `data`, a live block asked for exactly
        // that many bytes.
        bool HoldsRoundedCapacity(const void* data, std::int32_t capacity, std::size_t elementBytes) const;

        void SetRounding(Rounding rounding) { m_rounding = rounding; }
        // Makes the next `count` allocations fail (return null).
        void FailNextAllocations(int count) { m_failures = count; }

        std::size_t LiveBlocks() const { return m_blocks.size(); }
        bool IsLive(const void* pointer) const { return m_blocks.count(const_cast<void*>(pointer)) != 0; }
        int Allocations() const { return m_allocations; }
        int Frees() const { return m_frees; }
        int BadFrees() const { return m_badFrees; }
        // Live blocks and the bytes asked for each.
        const std::unordered_map<void*, std::uint64_t>& Blocks() const { return m_blocks; }
        std::uint64_t LastRequestBytes() const { return m_lastRequest; }

        // Drops the counters and rounding rule; live blocks are kept (and
        // still counted by LiveBlocks).
        void ResetCounters();

    private:
        std::unordered_map<void*, std::uint64_t> m_blocks;
        Rounding m_rounding = Rounding::Binned;
        int m_failures = 0;
        int m_allocations = 0;
        int m_frees = 0;
        int m_badFrees = 0;
        std::uint64_t m_lastRequest = 0;
    };
}
