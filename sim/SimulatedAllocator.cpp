#include "sim/SimulatedAllocator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Farlink::Sim
{
    SimulatedAllocator::~SimulatedAllocator()
    {
        for (auto& [block, size] : m_blocks)
            std::free(block);
    }

    void* SimulatedAllocator::Realloc(void* pointer, std::uint64_t bytes)
    {
        m_lastRequest = bytes;
        if (pointer != nullptr && m_blocks.count(pointer) == 0)
        {
            ++m_badFrees;
            return nullptr;
        }
        if (bytes == 0)
        {
            Free(pointer);
            return nullptr;
        }
        if (m_failures > 0)
        {
            --m_failures;
            return nullptr;
        }
        void* block = std::malloc(bytes);
        if (block == nullptr)
            return nullptr;
        ++m_allocations;
        if (pointer != nullptr)
        {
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
        case Rounding::Sixteen:
            return (bytes + 15) / 16 * 16;
        case Rounding::Exact:
            return bytes;
        case Rounding::Half:
            return bytes / 2;
        }
        return bytes;
    }

    std::uint64_t SimulatedAllocator::BlockSize(const void* pointer) const
    {
        auto found = m_blocks.find(const_cast<void*>(pointer));
        return found != m_blocks.end() ? found->second : 0;
    }

    void SimulatedAllocator::ResetCounters()
    {
        m_rounding = Rounding::Sixteen;
        m_failures = 0;
        m_allocations = 0;
        m_frees = 0;
        m_badFrees = 0;
        m_lastRequest = 0;
    }
}
