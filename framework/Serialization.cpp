/*
 * Bit-level field codecs over Buffer streams: the group-by-group VarInt forms that handle what the
 * single-word paths in the header cannot, strings as a masked VarInt length plus raw bytes,
 * booleans as one bit, and floats and doubles as their raw bytes. Each reader follows the bit
 * layout of its writer.
 */
#include "framework/Serialization.h"

namespace Brannock::Serialization
{
    namespace
    {
        constexpr uint32_t kVarIntGroupBits = 7;
        constexpr uint64_t kVarIntGroupMask = (1u << kVarIntGroupBits) - 1;
    }

    void WriteVarIntGroupwise(Buffer::Writer& writer, uint64_t value)
    {
        // A group's 7 value bits and its continuation bit form one byte of the
        // stream, so up to eight groups go out in one 64-bit field: the same
        // bits as writing them one by one.
        do
        {
            uint64_t word = 0;
            uint32_t bits = 0;
            // One 64-bit field holds eight 8-bit groups. A value above 2^56 needs more than eight
            // groups, so the outer loop writes another word for the rest; a 64-bit value needs ten
            // groups at most.
            while (bits < 64)
            {
                const uint64_t group = value & kVarIntGroupMask;
                value >>= kVarIntGroupBits;
                // For 300: group 44 (0x2C) with the flag set gives 0xAC, then group 2 with no
                // flag; the result is word 0x02AC over 16 bits.
                word |= (group | (value != 0 ? 0x80 : 0)) << bits;
                bits += 8;
                if (value == 0)
                    break;
            }
            writer.WriteBits(word, bits);
        } while (value != 0);
    }

    uint64_t ReadVarIntGroupwise(Buffer::Reader& reader)
    {
        uint64_t result = 0;
        uint32_t shift = 0;
        uint64_t more = 0;
        do
        {
            uint64_t group = 0;
            if (reader.ReadBits(group, 8))
            {
                more = group >> kVarIntGroupBits;
                group &= kVarIntGroupMask;
            }
            else
            {
                // Near the end the value bits may fit where the flag does not.
                reader.ReadBits(group, kVarIntGroupBits);
                reader.ReadBits(more, 1);
            }
            // Shift reaches 63 at the tenth group and passes 64 after it. The modulo keeps the
            // shift below 64, where shifting a 64-bit value is undefined; high bits of the tenth
            // group shift out.
            result |= group << (shift % 64);
            shift += kVarIntGroupBits;
        } while (more == 1);
        return result;
    }

    void WriteString(Buffer::Writer& writer, const String& value)
    {
        // A 70000-byte string sends length 4464 and only its first 4464 bytes.
        const size_t length = value.size() & kStringLengthMask;
        WriteVarInt(writer, length);
        writer.WriteBytes(value.data(), length);
    }

    String ReadString(Buffer::Reader& reader)
    {
        String value;
        const size_t length = ReadVarInt(reader) & kStringLengthMask;
        // Sized first so that ReadBytes fills the string's own storage.
        value.resize(length, '\0');
        reader.ReadBytes(value.data(), length);
        return value;
    }

    void WriteBool(Buffer::Writer& writer, bool value)
    {
        writer.WriteBits(value ? 1 : 0, 1);
    }

    bool ReadBool(Buffer::Reader& reader)
    {
        uint64_t bit = 0;
        reader.ReadBits(bit, 1);
        return bit == 1;
    }

    void WriteFloat(Buffer::Writer& writer, float value)
    {
        writer.WriteBytes(&value, sizeof(value));
    }

    float ReadFloat(Buffer::Reader& reader)
    {
        float value = 0.0f;
        reader.ReadBytes(&value, sizeof(value));
        return value;
    }

    void WriteDouble(Buffer::Writer& writer, double value)
    {
        writer.WriteBytes(&value, sizeof(value));
    }

    double ReadDouble(Buffer::Reader& reader)
    {
        double value = 0.0;
        reader.ReadBytes(&value, sizeof(value));
        return value;
    }
}
