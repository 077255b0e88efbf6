#pragma once

#include "framework/Allocator.h"

#include <cstdlib>
#include <unordered_map>

namespace Brannock::Testing
{
    // Test allocator over the system heap that counts what it hands out and
    // what comes back, and can be told to refuse requests.
    class CountingAllocator final : public Allocator
    {
    public:
        ~CountingAllocator() override
        {
            for (auto& [block, size] : m_live)
                std::free(block);
        }

        void* Allocate(size_t size) override
        {
            if (m_refuse)
                return nullptr;
            void* block = std::malloc(size == 0 ? 1 : size);
            if (block)
            {
                m_live[block] = size;
                ++allocations;
                allocatedBytes += size;
            }
            return block;
        }

        void Free(void* block) override
        {
            if (block == nullptr)
                return;
            ++frees;
            if (m_live.erase(block) == 0)
                ++foreignFrees;
            else
                std::free(block);
        }

        size_t Size(void* block) override
        {
            auto it = m_live.find(block);
            return it == m_live.end() ? 0 : it->second;
        }

        void Refuse(bool refuse) { m_refuse = refuse; }
        size_t LiveBlocks() const { return m_live.size(); }
        bool Owns(void* block) const { return m_live.count(block) != 0; }

        size_t allocations = 0;
        // The sizes of every block handed out, added up.
        size_t allocatedBytes = 0;
        size_t frees = 0;
        // Frees of blocks this allocator never handed out (or freed twice).
        size_t foreignFrees = 0;

    private:
        std::unordered_map<void*, size_t> m_live;
        bool m_refuse = false;
    };
}
