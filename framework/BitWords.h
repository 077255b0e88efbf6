#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The common case of the bit stream (Buffer::Reader and Buffer::Writer, and
// the field streams of the messages): a field that lies at least nine bytes
// before the end of the bytes, moved with one unaligned 64-bit load or store
// and the one byte it may spill into. Every function answers false where the
// byte-by-byte forms of the cursors must take over; they then change nothing.
// The stream's byte order is the machine's on every target we build for.
// The fast paths are a handful of instructions each, and a message's field
// list is worth inlining whole; the slow paths stay out of line.
// BRANNOCK_FLATTEN inlines everything a function calls that can be inlined.
#if defined(__GNUC__) || defined(__clang__)
#define BRANNOCK_ALWAYS_INLINE inline __attribute__((always_inline))
#define BRANNOCK_NOINLINE __attribute__((noinline))
#define BRANNOCK_FLATTEN __attribute__((flatten))
#elif defined(_MSC_VER)
#define BRANNOCK_ALWAYS_INLINE __forceinline
#define BRANNOCK_NOINLINE __declspec(noinline)
#define BRANNOCK_FLATTEN
#else
#define BRANNOCK_ALWAYS_INLINE inline
#define BRANNOCK_NOINLINE
#define BRANNOCK_FLATTEN
#endif

namespace Brannock::BitWords
{
    static_assert(std::endian::native == std::endian::little, "the bit stream is stored little-endian");

    BRANNOCK_ALWAYS_INLINE uint64_t LowBits(uint64_t value, uint32_t bits)
    {
        return bits >= 64 ? value : value & ((uint64_t(1) << bits) - 1);
    }

    // Stores the low `count` (0 to 8) bytes of `word` at `out` and touches no
    // byte after them: what lies past a field may be stream written earlier
    // (a Writer that was rewound). Two overlapping stores of one width cover
    // every count without a loop and without reading the bytes back.
    BRANNOCK_ALWAYS_INLINE void StoreLowBytes(uint8_t* out, uint64_t word, uint32_t count)
    {
        if (count >= 4)
        {
            const uint32_t low = static_cast<uint32_t>(word);
            const uint32_t high = static_cast<uint32_t>(word >> (8 * (count - 4)));
            std::memcpy(out, &low, sizeof(low));
            std::memcpy(out + count - 4, &high, sizeof(high));
        }
        else if (count >= 2)
        {
            const uint16_t low = static_cast<uint16_t>(word);
            const uint16_t high = static_cast<uint16_t>(word >> (8 * (count - 2)));
            std::memcpy(out, &low, sizeof(low));
            std::memcpy(out + count - 2, &high, sizeof(high));
        }
        else if (count == 1)
        {
            out[0] = static_cast<uint8_t>(word);
        }
    }

    // Writes the low `bits` (0 to 64) bits of `value` at `position` and
    // advances it. Keeps the bits below the position, clears the bits of the
    // field's last byte above it and leaves every later byte as it was, as
    // the byte-by-byte form does.
    BRANNOCK_ALWAYS_INLINE bool TryWrite(uint8_t* data, size_t size, uint64_t& position, uint64_t value, uint32_t bits)
    {
        const size_t first = static_cast<size_t>(position >> 3);
        const uint32_t offset = static_cast<uint32_t>(position & 7);
        if (first + 9 > size)
            return false;
        uint8_t* bytes = data + first;
        const uint64_t field = LowBits(value, bits);
        // Only the first byte is read back: a wider load of what the previous
        // field has just stored would wait for that store to land.
        const uint64_t word = (bytes[0] & ((uint64_t(1) << offset) - 1)) | (field << offset);
        const uint32_t touched = (offset + bits + 7) >> 3;
        if (touched >= 8)
        {
            std::memcpy(bytes, &word, sizeof(word));
            if (touched == 9)
                bytes[8] = static_cast<uint8_t>(field >> (64 - offset));
        }
        else
        {
            StoreLowBytes(bytes, word, touched);
        }
        position += bits;
        return true;
    }

    // The 64 bits from `position` on, without moving.
    BRANNOCK_ALWAYS_INLINE bool TryPeek(const uint8_t* data, size_t size, uint64_t position, uint64_t& word)
    {
        const size_t first = static_cast<size_t>(position >> 3);
        const uint32_t offset = static_cast<uint32_t>(position & 7);
        if (first + 9 > size)
            return false;
        const uint8_t* bytes = data + first;
        std::memcpy(&word, bytes, sizeof(word));
        word >>= offset;
        if (offset != 0)
            word |= uint64_t(bytes[8]) << (64 - offset);
        return true;
    }

    // Reads `bits` (0 to 64) bits at `position` into `value` and advances it.
    // A field inside the last eight bytes is read from those eight.
    BRANNOCK_ALWAYS_INLINE bool TryRead(const uint8_t* data, size_t size, uint64_t& position, uint64_t& value, uint32_t bits)
    {
        const size_t first = static_cast<size_t>(position >> 3);
        const uint32_t offset = static_cast<uint32_t>(position & 7);
        if (first + 8 > size)
        {
            const size_t need = (offset + bits + 7) / 8;
            if (size < 8 || first + need > size)
                return false;
            uint64_t tail;
            std::memcpy(&tail, data + size - 8, sizeof(tail));
            // At the very end the shift is 64 and `bits` 0: the masked shift
            // keeps that defined, and LowBits of 0 bits is 0 either way.
            value = LowBits(tail >> ((8 * (first + 8 - size) + offset) & 63), bits);
            position += bits;
            return true;
        }
        uint64_t word;
        std::memcpy(&word, data + first, sizeof(word));
        word >>= offset;
        if (offset + bits > 64)
        {
            if (first + 9 > size)
                return false;
            word |= uint64_t(data[first + 8]) << (64 - offset);
        }
        value = LowBits(word, bits);
        position += bits;
        return true;
    }

    // Byte runs start at the next byte boundary.
    inline uint64_t AlignedUp(uint64_t position) { return (position + 7) & ~uint64_t(7); }
}
