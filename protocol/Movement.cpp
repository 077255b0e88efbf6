#include "protocol/Movement.h"

#include "protocol/PackedEncodings.h"

#include <bit>
#include <cstdint>

namespace Brannock
{
    namespace
    {
        constexpr uint32_t kFloatBits = 32;

        float ReadRawFloat(Buffer::Reader& reader)
        {
            uint64_t bits = 0;
            reader.ReadBits(bits, kFloatBits);
            return std::bit_cast<float>(static_cast<uint32_t>(bits));
        }
    }

    void Movement::Serialize(Buffer::Writer& writer) const
    {
        Serialization::WritePackedPosition(writer, x, y, z);
        writer.WriteBits(std::bit_cast<uint32_t>(speed), kFloatBits);
        writer.WriteBits(std::bit_cast<uint32_t>(yaw), kFloatBits);
    }

    void Movement::Deserialize(Buffer::Reader& reader)
    {
        Serialization::ReadPackedPosition(reader, x, y, z);
        speed = ReadRawFloat(reader);
        yaw = ReadRawFloat(reader);
    }
}
