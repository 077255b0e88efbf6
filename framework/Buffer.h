#pragma once

#include "framework/Allocator.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Brannock
{
    // An owning run of bytes. Its block comes from the allocator current when the
    // Buffer was built and goes back to it. A failed allocation leaves the Buffer
    // empty (or unchanged, for Resize); nothing throws.
    class Buffer : public AllocatorCompatible
    {
    public:
        class BitCursor;
        class Reader;
        class Writer;

        Buffer() = default;
        // `size` uninitialised bytes.
        explicit Buffer(size_t size);
        // A copy of `size` bytes at `bytes`.
        Buffer(const void* bytes, size_t size);
        // Copies take the allocator current now, not the source's.
        Buffer(const Buffer& other);
        // Moves keep the source's allocator; the source is left empty.
        Buffer(Buffer&& other) noexcept;
        Buffer& operator=(const Buffer& other);
        virtual ~Buffer();

        void Swap(Buffer& other) noexcept;

        uint8_t* GetData() { return m_data; }
        const uint8_t* GetData() const { return m_data; }
        size_t GetSize() const { return m_size; }

        // No bounds check.
        uint8_t& operator[](size_t index) { return m_data[index]; }
        uint8_t operator[](size_t index) const { return m_data[index]; }

        // Reallocates to `newSize` bytes from the Buffer's own allocator, keeping
        // the leading bytes; bytes past the old size are uninitialised. Returns
        // false and leaves the Buffer unchanged when the allocation fails.
        bool Resize(size_t newSize);

    protected:
        uint8_t* m_data = nullptr;
        size_t m_size = 0;

    private:
        void CopyFrom(const void* bytes, size_t size);
    };

    // A Buffer over memory it does not own (received bytes, read in place).
    // Never resized, assigned to or written; destroying it frees nothing.
    class ViewBuffer final : public Buffer
    {
    public:
        ViewBuffer(const void* bytes, size_t size);
        ~ViewBuffer() override;

        ViewBuffer(const ViewBuffer&) = delete;
        ViewBuffer& operator=(const ViewBuffer&) = delete;
    };

    // Bit position over a Buffer, shared by Reader and Writer. Bit k of the
    // stream is bit (k mod 8), least significant first, of byte (k div 8).
    // The cursor does not own the Buffer and must not outlive it.
    class Buffer::BitCursor
    {
    public:
        explicit BitCursor(Buffer& buffer) : m_position(0), m_buffer(&buffer) {}

        void Reset() { m_position = 0; }
        bool IsAtEnd() const { return m_position >= 8 * static_cast<uint64_t>(m_buffer->GetSize()); }
        void Advance(size_t bytes) { m_position += 8 * static_cast<uint64_t>(bytes); }
        void Rewind(size_t bytes)
        {
            if (8 * static_cast<uint64_t>(bytes) <= m_position)
                m_position -= 8 * static_cast<uint64_t>(bytes);
        }

        // The number of bytes the stream covers (bits rounded up): the payload
        // length of what was written.
        size_t GetBytePosition() const { return static_cast<size_t>((m_position + 7) / 8); }
        size_t GetByteIndex() const { return static_cast<size_t>(m_position / 8); }
        uint64_t GetBitPosition() const { return m_position; }
        uint8_t* GetCurrentData() const { return m_buffer->GetData() + GetByteIndex(); }

    protected:
        uint64_t m_position;
        Buffer* m_buffer;
    };

    // Reads bit fields and byte runs. A read that does not fit returns false,
    // yields 0 (or leaves the destination untouched) and never reads outside
    // the Buffer.
    class Buffer::Reader : public Buffer::BitCursor
    {
    public:
        explicit Reader(Buffer& buffer) : BitCursor(buffer) {}

        // Reads `bits` (0 to 64) bits into `value`; on failure `value` is 0 and
        // the position stays.
        bool ReadBits(uint64_t& value, uint32_t bits);

        // Moves to the next byte boundary (even when the read then fails) and
        // copies `count` bytes out.
        bool ReadBytes(void* destination, size_t count);

        // The next 64 bits without moving, when the Buffer holds them (the
        // bits past the Buffer's end would make it false). For decoders that
        // take several fields from one load; SkipBits then moves past what
        // they used.
        bool PeekWord(uint64_t& word) const;
        void SkipBits(uint32_t bits) { m_position += bits; }

    private:
        // Byte by byte, for the last bytes of the Buffer.
        bool ReadBitsNearEnd(uint64_t& value, uint32_t bits);
    };

    // Appends bit fields and byte runs, growing the Buffer by at least 2048
    // bytes at a time. Fails only when the Buffer cannot grow; then nothing is
    // written.
    class Buffer::Writer : public Buffer::BitCursor
    {
    public:
        static constexpr size_t kMinimumGrowthBytes = 2048;

        explicit Writer(Buffer& buffer) : BitCursor(buffer) {}

        // Writes the low `bits` (0 to 64) bits of `value`. Bits of the last
        // byte above the new position are cleared.
        bool WriteBits(uint64_t value, uint32_t bits);

        // Moves to the next byte boundary (even when the write then fails) and
        // copies `count` bytes in.
        bool WriteBytes(const void* source, size_t count);

    private:
        // Byte by byte, growing the Buffer when the field does not fit.
        bool WriteBitsNearEnd(uint64_t value, uint32_t bits);
        bool EnsureRoom(size_t firstByte, size_t bytesNeeded);
    };

    // Every message field goes through these two, so the common case (the
    // field lies at least nine bytes before the end of the Buffer) is inline:
    // one unaligned 64-bit load or store and the byte it may spill into. The
    // stream's byte order is the machine's on every target we build for.
    static_assert(std::endian::native == std::endian::little, "the bit stream is stored little-endian");

    inline bool Buffer::Reader::ReadBits(uint64_t& value, uint32_t bits)
    {
        const size_t first = static_cast<size_t>(m_position >> 3);
        const uint32_t offset = static_cast<uint32_t>(m_position & 7);
        const size_t size = m_buffer->GetSize();
        if (first + 8 > size || (offset + bits > 64 && first + 9 > size))
            return ReadBitsNearEnd(value, bits);
        const uint8_t* bytes = m_buffer->GetData() + first;
        uint64_t word;
        std::memcpy(&word, bytes, sizeof(word));
        word >>= offset;
        if (offset + bits > 64)
            word |= uint64_t(bytes[8]) << (64 - offset);
        value = bits >= 64 ? word : word & ((uint64_t(1) << bits) - 1);
        m_position += bits;
        return true;
    }

    inline bool Buffer::Reader::PeekWord(uint64_t& word) const
    {
        const size_t first = static_cast<size_t>(m_position >> 3);
        const uint32_t offset = static_cast<uint32_t>(m_position & 7);
        if (first + 9 > m_buffer->GetSize())
            return false;
        const uint8_t* bytes = m_buffer->GetData() + first;
        std::memcpy(&word, bytes, sizeof(word));
        word >>= offset;
        if (offset != 0)
            word |= uint64_t(bytes[8]) << (64 - offset);
        return true;
    }

    inline bool Buffer::Writer::WriteBits(uint64_t value, uint32_t bits)
    {
        const size_t first = static_cast<size_t>(m_position >> 3);
        const uint32_t offset = static_cast<uint32_t>(m_position & 7);
        if (first + 9 > m_buffer->GetSize())
            return WriteBitsNearEnd(value, bits);
        uint8_t* bytes = m_buffer->GetData() + first;
        const uint64_t field = bits >= 64 ? value : value & ((uint64_t(1) << bits) - 1);
        // Keeps the bits below the position and clears everything above the
        // field, as the byte-by-byte form does (bytes past the field are past
        // the position, so clearing them changes nothing written). Only the
        // first byte is read back: a wider load of what the previous field
        // has just stored would wait for that store to land.
        const uint64_t word = (bytes[0] & ((uint64_t(1) << offset) - 1)) | (field << offset);
        std::memcpy(bytes, &word, sizeof(word));
        bytes[8] = offset == 0 ? 0 : static_cast<uint8_t>(field >> (64 - offset));
        m_position += bits;
        return true;
    }
}
