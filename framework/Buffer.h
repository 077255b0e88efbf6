#pragma once

#include "framework/Allocator.h"
#include "framework/BitWords.h"

#include <cstddef>
#include <cstdint>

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
        // Inline: every received payload is read through a ViewBuffer, whose
        // destruction should cost nothing.
        virtual ~Buffer()
        {
            if (m_data)
                m_allocator->Free(m_data);
        }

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
        ViewBuffer(const void* bytes, size_t size)
        {
            m_data = static_cast<uint8_t*>(const_cast<void*>(bytes));
            m_size = size;
        }
        ~ViewBuffer() override
        {
            m_data = nullptr;
            m_size = 0;
        }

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

        // For streams that move the position themselves (over BitWords)
        // and hand back to the cursor where they need its checks.
        Buffer& GetBuffer() const { return *m_buffer; }
        void SetBitPosition(uint64_t position) { m_position = position; }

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

    inline bool Buffer::Reader::ReadBits(uint64_t& value, uint32_t bits)
    {
        return BitWords::TryRead(m_buffer->GetData(), m_buffer->GetSize(), m_position, value, bits) ||
               ReadBitsNearEnd(value, bits);
    }

    inline bool Buffer::Writer::WriteBits(uint64_t value, uint32_t bits)
    {
        return BitWords::TryWrite(m_buffer->GetData(), m_buffer->GetSize(), m_position, value, bits) ||
               WriteBitsNearEnd(value, bits);
    }
}
