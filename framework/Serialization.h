#pragma once

#include "framework/Buffer.h"
#include "framework/Containers.h"

#include <bit>
#include <cstdint>

// Field encodings every message is built from. Decoders never report errors:
// bits missing from a truncated payload read as zero, false or empty.
namespace Brannock::Serialization
{
    // Groups of 7 value bits, least significant first, each followed by a
    // continuation bit. Not byte-aligned.
    void WriteVarInt(Buffer::Writer& writer, uint64_t value);
    uint64_t ReadVarInt(Buffer::Reader& reader);

    // The continuation flags of eight groups.
    inline constexpr uint64_t kVarIntContinuationBits = 0x8080808080808080ull;

    // The general forms, group by group: more than eight groups, or near the
    // end of the Buffer.
    void WriteVarIntGroupwise(Buffer::Writer& writer, uint64_t value);
    uint64_t ReadVarIntGroupwise(Buffer::Reader& reader);

    // The value bits of the eight groups one 64-bit field holds.
    inline constexpr uint32_t kVarIntWordValueBits = 56;

    // The low 56 bits of `value` as eight 7-bit groups, one in the low bits
    // of each byte, continuation flags clear.
    BRANNOCK_ALWAYS_INLINE uint64_t SpreadVarIntGroups(uint64_t value)
    {
        uint64_t spread = value;
        spread = ((spread << 4) & 0x0FFFFFFF00000000ull) | (spread & 0x000000000FFFFFFFull);
        spread = ((spread << 2) & 0x3FFF00003FFF0000ull) | (spread & 0x00003FFF00003FFFull);
        spread = ((spread << 1) & 0x7F007F007F007F00ull) | (spread & 0x007F007F007F007Full);
        return spread;
    }

    // Up to eight groups (values below 2^56: every id, count and time the
    // protocol carries) are one field of 8 bits per group: the value's 7-bit
    // groups spread to the low bits of consecutive bytes, the continuation
    // flag in each top bit but the last.
    BRANNOCK_ALWAYS_INLINE uint64_t VarIntWord(uint64_t value, uint32_t& bits)
    {
        // Ids, counts and lengths mostly fit one group.
        if (value < 0x80)
        {
            bits = 8;
            return value;
        }
        const uint32_t groups = (64 - static_cast<uint32_t>(std::countl_zero(value)) + 6) / 7;
        bits = 8 * groups;
        return SpreadVarIntGroups(value) | (kVarIntContinuationBits & ((uint64_t(1) << (bits - 8)) - 1));
    }

    // The first eight groups of a value of 2^56 or more, every one continued.
    BRANNOCK_ALWAYS_INLINE uint64_t ContinuedVarIntWord(uint64_t value)
    {
        return SpreadVarIntGroups(value & ((uint64_t(1) << kVarIntWordValueBits) - 1)) | kVarIntContinuationBits;
    }

    // The reverse, from a 64-bit look at the stream: false when no group in
    // it ends the value.
    BRANNOCK_ALWAYS_INLINE bool VarIntFromWord(uint64_t word, uint64_t& value, uint32_t& bits)
    {
        // Ids, counts and lengths mostly fit one group; as a branch, the
        // length of such a value is predicted and the next field's read need
        // not wait for this one.
        if ((word & 0x80) == 0) [[likely]]
        {
            value = word & 0x7F;
            bits = 8;
            return true;
        }
        const uint64_t ends = ~word & kVarIntContinuationBits;
        if (ends == 0)
            return false;
        bits = static_cast<uint32_t>(std::countr_zero(ends)) + 1;
        uint64_t groups = (bits >= 64 ? word : word & ((uint64_t(1) << bits) - 1)) & ~kVarIntContinuationBits;
        groups = ((groups & 0x7F007F007F007F00ull) >> 1) | (groups & 0x007F007F007F007Full);
        groups = ((groups & 0x3FFF00003FFF0000ull) >> 2) | (groups & 0x00003FFF00003FFFull);
        value = ((groups & 0x0FFFFFFF00000000ull) >> 4) | (groups & 0x000000000FFFFFFFull);
        return true;
    }

    inline void WriteVarInt(Buffer::Writer& writer, uint64_t value)
    {
        if (value >> kVarIntWordValueBits != 0)
        {
            WriteVarIntGroupwise(writer, value);
            return;
        }
        uint32_t bits;
        const uint64_t word = VarIntWord(value, bits);
        writer.WriteBits(word, bits);
    }

    inline uint64_t ReadVarInt(Buffer::Reader& reader)
    {
        const Buffer& buffer = reader.GetBuffer();
        uint64_t word, value;
        uint32_t bits;
        if (!BitWords::TryPeek(buffer.GetData(), buffer.GetSize(), reader.GetBitPosition(), word) ||
            !VarIntFromWord(word, value, bits))
            return ReadVarIntGroupwise(reader);
        reader.SetBitPosition(reader.GetBitPosition() + bits);
        return value;
    }

    // Strings travel with the low 16 bits of their length.
    inline constexpr uint64_t kStringLengthMask = 0xFFFF;

    // A VarInt length (the size modulo 65536), then that many bytes from the
    // next byte boundary. A longer String travels cut to its length's low 16
    // bits, so the receiver stays in step.
    void WriteString(Buffer::Writer& writer, const String& value);
    // Built with the allocator current at the call.
    String ReadString(Buffer::Reader& reader);

    // One bit.
    void WriteBool(Buffer::Writer& writer, bool value);
    bool ReadBool(Buffer::Reader& reader);

    // IEEE-754 bytes, little-endian, from the next byte boundary.
    void WriteFloat(Buffer::Writer& writer, float value);
    float ReadFloat(Buffer::Reader& reader);
    void WriteDouble(Buffer::Writer& writer, double value);
    double ReadDouble(Buffer::Reader& reader);
}
