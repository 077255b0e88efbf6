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
            Sixteen, // up to a multiple of 16 bytes, as a binned allocator would
            Exact,   // the request itself
            Half,    // half the request: a broken allocator the client must survive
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
        Rounding m_rounding = Rounding::Sixteen;
        int m_failures = 0;
        int m_allocations = 0;
        int m_frees = 0;
        int m_badFrees = 0;
        std::uint64_t m_lastRequest = 0;
    };
}
