/*
 * Owns and grows a Buffer's block, and holds the byte-by-byte slow paths that the inline BitWords
 * forms hand over to near the end of the bytes. Every block comes from m_allocator and goes back
 * to it. Resize is the only growth step; the Writer reaches it through EnsureRoom, adding at least
 * kMinimumGrowthBytes. A failed bit read leaves the position where it was, and a write fails only
 * when growing fails. Byte runs first round the position up to a byte boundary.
 */
#include "framework/Buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Brannock
{
    namespace
    {
        constexpr uint64_t LowBitsMask(uint32_t bits)
        {
            // The branch is needed because a shift by 64 is undefined. For example, 3 gives 0b111
            // and 64 gives all ones.
            return bits >= 64 ? ~0ull : (1ull << bits) - 1;
        }
    }

    Buffer::Buffer(size_t size)
    {
        m_data = static_cast<uint8_t*>(m_allocator->Allocate(size));
        // When the allocation fails, the Buffer is left empty instead of claiming `size` bytes it
        // does not have.
        m_size = m_data ? size : 0;
    }

    Buffer::Buffer(const void* bytes, size_t size)
    {
        CopyFrom(bytes, size);
    }

    Buffer::Buffer(const Buffer& other)
        : AllocatorCompatible()
    {
        CopyFrom(other.m_data, other.m_size);
    }

    Buffer::Buffer(Buffer&& other) noexcept
    {
        m_allocator = other.m_allocator;
        m_data = std::exchange(other.m_data, nullptr);
        // The source keeps its allocator pointer but no block, so its destructor frees nothing.
        m_size = std::exchange(other.m_size, 0);
    }

    Buffer& Buffer::operator=(const Buffer& other)
    {
        if (this == &other)
            return *this;
        // Build the copy first: `other` may live inside our own block's owner.
        Buffer copy(other);
        // If the copy's allocation failed, this Buffer ends up empty.
        if (m_data)
            m_allocator->Free(m_data);
        m_allocator = copy.m_allocator;
        m_data = std::exchange(copy.m_data, nullptr);
        m_size = std::exchange(copy.m_size, 0);
        return *this;
    }

    void Buffer::Swap(Buffer& other) noexcept
    {
        std::swap(m_allocator, other.m_allocator);
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
    }

    bool Buffer::Resize(size_t newSize)
    {
        auto* block = static_cast<uint8_t*>(m_allocator->Allocate(newSize));
        if (block == nullptr)
            return false;
        if (m_data)
        {
            // Only the shorter size is copied: shrinking drops the tail, and growing leaves the
            // new bytes uninitialised.
            std::memcpy(block, m_data, std::min(m_size, newSize));
            m_allocator->Free(m_data);
        }
        m_data = block;
        m_size = newSize;
        return true;
    }

    void Buffer::CopyFrom(const void* bytes, size_t size)
    {
        m_data = static_cast<uint8_t*>(m_allocator->Allocate(size));
        if (m_data == nullptr)
        {
            m_size = 0;
            return;
        }
        m_size = size;
        if (size != 0)
            std::memcpy(m_data, bytes, size);
    }

    bool Buffer::Reader::ReadBitsNearEnd(uint64_t& value, uint32_t bits)
    {
        // Zeroed first so that every failure path yields 0.
        value = 0;
        const uint32_t offset = static_cast<uint32_t>(m_position % 8);
        const size_t first = GetByteIndex();
        // Example: offset 5 and 10 bits give need (5+10+7)/8 = 2 bytes. The head takes bits 5 to 7
        // of byte 0 (3 bits). Byte 1 then lands shifted by 3, got becomes 11, and the final mask
        // keeps 10 bits.
        const size_t need = (offset + bits + 7) / 8;
        if (first + need > m_buffer->GetSize())
            return false;

        const uint8_t* bytes = m_buffer->GetData() + first;
        uint64_t result = 0;
        uint32_t got = 0;
        if (offset != 0)
        {
            const uint32_t head = std::min(bits, 8 - offset);
            result = (uint64_t(bytes[0]) >> offset) & LowBitsMask(head);
            got = head;
            ++bytes;
        }
        while (got < bits)
        {
            result |= uint64_t(*bytes++) << got;
            got += 8;
        }
        value = result & LowBitsMask(bits);
        m_position += bits;
        return true;
    }

    bool Buffer::Reader::ReadBytes(void* destination, size_t count)
    {
        // The rounding happens before the check, so a failed read still ends on the boundary; for
        // example, 13 becomes 16.
        m_position = (m_position + 7) / 8 * 8;
        const size_t first = GetByteIndex();
        // Testing first > size first keeps `size - first` from wrapping.
        if (first > m_buffer->GetSize() || count > m_buffer->GetSize() - first)
            return false;
        if (count != 0)
            std::memcpy(destination, m_buffer->GetData() + first, count);
        m_position += 8 * static_cast<uint64_t>(count);
        return true;
    }

    bool Buffer::Writer::EnsureRoom(size_t firstByte, size_t bytesNeeded)
    {
        const size_t size = m_buffer->GetSize();
        if (firstByte + bytesNeeded <= size)
            return true;
        // The second term covers a position already past the end. Example: size 100, firstByte 98
        // and 9 bytes give max(2148, 107) = 2148.
        const size_t grown = std::max(size + std::max(bytesNeeded, kMinimumGrowthBytes), firstByte + bytesNeeded);
        return m_buffer->Resize(grown);
    }

    bool Buffer::Writer::WriteBitsNearEnd(uint64_t value, uint32_t bits)
    {
        const uint32_t offset = static_cast<uint32_t>(m_position % 8);
        const size_t first = GetByteIndex();
        const size_t need = (offset + bits + 7) / 8;
        if (!EnsureRoom(first, need))
            return false;

        uint8_t* bytes = m_buffer->GetData() + first;
        uint64_t rest = value & LowBitsMask(bits);
        uint32_t left = bits;
        if (offset != 0)
        {
            const uint32_t head = std::min(bits, 8 - offset);
            // Stream bits below the offset are kept; everything above them is replaced.
            const uint8_t kept = bytes[0] & uint8_t(LowBitsMask(offset));
            bytes[0] = uint8_t(kept | ((rest & LowBitsMask(head)) << offset));
            rest = head >= 64 ? 0 : rest >> head;
            left -= head;
            ++bytes;
        }
        while (left >= 8)
        {
            *bytes++ = uint8_t(rest);
            rest >>= 8;
            left -= 8;
        }
        if (left != 0)
            *bytes = uint8_t(rest & LowBitsMask(left));
        m_position += bits;
        return true;
    }

    bool Buffer::Writer::WriteBytes(const void* source, size_t count)
    {
        // Only the position moves; the unused bits of the last partial byte stay as they were.
        m_position = (m_position + 7) / 8 * 8;
        const size_t first = GetByteIndex();
        if (!EnsureRoom(first, count))
            return false;
        if (count != 0)
            std::memcpy(m_buffer->GetData() + first, source, count);
        m_position += 8 * static_cast<uint64_t>(count);
        return true;
    }
}
