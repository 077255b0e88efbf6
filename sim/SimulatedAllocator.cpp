/*
 * Hands out heap blocks for the simulated engine and records each live block with the bytes asked
 * for, so frees and resizes of pointers it does not hold are counted and refused instead of
 * performed. Test hooks set the rounding rule and make the next allocations fail. QuantizeSize
 * applies the rounding; RoundedCapacity and HoldsRoundedCapacity turn it into element counts that
 * the game checks string and array capacities against.
 */
#include "sim/SimulatedAllocator.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace Farlink::Sim
{
    namespace
    {
        // The engine's largest capacity, its answer when the rounding falls
        // below what has to fit.
        constexpr std::int32_t kCapacityLimit = 0x7FFFFFFF;
    }

    SimulatedAllocator::~SimulatedAllocator()
    {
        // Blocks the client never released are freed here, when the allocator itself goes away.
        for (auto& [block, size] : m_blocks)
            std::free(block);
    }

    void* SimulatedAllocator::Realloc(void* pointer, std::uint64_t bytes)
    {
        // Recorded before any check, so a refused or failed request still shows its size.
        m_lastRequest = bytes;
        // A foreign or already freed pointer is refused and counted; nothing is freed or copied.
        if (pointer != nullptr && m_blocks.count(pointer) == 0)
        {
            ++m_badFrees;
            return nullptr;
        }
        // With a null pointer this frees nothing, since Free ignores null.
        if (bytes == 0)
        {
            Free(pointer);
            return nullptr;
        }
        // An injected failure leaves the old block live and unchanged, as a failed realloc does.
        if (m_failures > 0)
        {
            --m_failures;
            return nullptr;
        }
        // Every successful resize moves to a fresh block, so any pointer still held to the old one
        // becomes not live.
        void* block = std::malloc(bytes);
        if (block == nullptr)
            return nullptr;
        ++m_allocations;
        if (pointer != nullptr)
        {
            // Copies the smaller of the new size and the size first asked for; a resize counts as
            // an allocation but not as a free.
            std::memcpy(block, pointer, std::min(bytes, m_blocks[pointer]));
            m_blocks.erase(pointer);
            std::free(pointer);
        }
        m_blocks[block] = bytes;
        return block;
    }

    void SimulatedAllocator::Free(void* pointer)
    {
        if (pointer == nullptr)
            return;
        auto found = m_blocks.find(pointer);
        if (found == m_blocks.end())
        {
            ++m_badFrees;
            return;
        }
        m_blocks.erase(found);
        std::free(pointer);
        ++m_frees;
    }

    std::uint64_t SimulatedAllocator::QuantizeSize(std::uint64_t bytes) const
    {
        switch (m_rounding)
        {
        case Rounding::Binned:
        {
            if (bytes == 0)
                return 0;
            // E.g. 100 bytes: bit_floor(99) is 64, a quarter is 16, rounding to 112. 130 bytes:
            // bit_floor(129) is 128, step 32, giving 160. 257 bytes: step 64, giving 320. 1 byte:
            // step 16, giving 16.
            const std::uint64_t step = std::max<std::uint64_t>(16, std::bit_floor(bytes - 1) / 4);
            return (bytes + step - 1) / step * step;
        }
        case Rounding::Exact:
            return bytes;
        case Rounding::Half:
            return bytes / 2;
        }
        // Reached only for a value outside the enumerators.
        return bytes;
    }

    std::uint64_t SimulatedAllocator::BlockSize(const void* pointer) const
    {
        auto found = m_blocks.find(const_cast<void*>(pointer));
        return found != m_blocks.end() ? found->second : 0;
    }

    std::int32_t SimulatedAllocator::RoundedCapacity(std::int32_t wanted, std::size_t elementBytes) const
    {
        // The product is taken in 64 bits, so it cannot overflow 32 bits; e.g. 7 elements of 20
        // bytes are 140 bytes, binned to 160, so the capacity is 8.
        const std::uint64_t bytes = QuantizeSize(static_cast<std::uint64_t>(wanted) * elementBytes);
        return static_cast<std::int32_t>(std::min<std::uint64_t>(bytes / elementBytes, static_cast<std::uint64_t>(kCapacityLimit)));
    }

    bool SimulatedAllocator::HoldsRoundedCapacity(const void* data, std::int32_t capacity, std::size_t elementBytes) const
    {
        if (capacity < 0)
            return false;
        // A capacity holds only if rounding it gives itself: 8 elements of 20 bytes round to 8 and
        // pass, 7 round to 8 and fail.
        const std::int32_t rounded = RoundedCapacity(capacity, elementBytes);
        if (rounded != capacity && !(capacity == kCapacityLimit && rounded < capacity))
            return false;
        // The block must have been asked for exactly capacity times elementBytes bytes; a null
        // data pointer skips this part.
        return data == nullptr || BlockSize(data) == static_cast<std::uint64_t>(capacity) * elementBytes;
    }

    void SimulatedAllocator::ResetCounters()
    {
        // m_blocks is left alone, so blocks made before a reset can still be freed without being
        // counted as bad.
        m_rounding = Rounding::Binned;
        m_failures = 0;
        m_allocations = 0;
        m_frees = 0;
        m_badFrees = 0;
        m_lastRequest = 0;
    }
}
