#include "framework/Serialization.h"

namespace Brannock::Serialization
{
    namespace
    {
        constexpr uint32_t kVarIntGroupBits = 7;
        constexpr uint64_t kVarIntGroupMask = (1u << kVarIntGroupBits) - 1;
        constexpr uint64_t kStringLengthMask = 0xFFFF;
    }

    void WriteVarInt(Buffer::Writer& writer, uint64_t value)
    {
        do
        {
            writer.WriteBits(value & kVarIntGroupMask, kVarIntGroupBits);
            value >>= kVarIntGroupBits;
            writer.WriteBits(value != 0 ? 1 : 0, 1);
        } while (value != 0);
    }

    uint64_t ReadVarInt(Buffer::Reader& reader)
    {
        uint64_t result = 0;
        uint32_t shift = 0;
        uint64_t more = 0;
        do
        {
            uint64_t group = 0;
            reader.ReadBits(group, kVarIntGroupBits);
            result |= group << (shift % 64);
            shift += kVarIntGroupBits;
            reader.ReadBits(more, 1);
        } while (more == 1);
        return result;
    }

    void WriteString(Buffer::Writer& writer, const String& value)
    {
        const size_t length = value.size() & kStringLengthMask;
        WriteVarInt(writer, length);
        writer.WriteBytes(value.data(), length);
    }

    String ReadString(Buffer::Reader& reader)
    {
        String value;
        const size_t length = ReadVarInt(reader) & kStringLengthMask;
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
