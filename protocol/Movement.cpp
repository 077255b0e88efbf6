#include "protocol/Movement.h"

#include "protocol/PackedEncodings.h"

#include <bit>
#include <cstdint>

namespace Brannock
{
    namespace
    {
        constexpr uint32_t kFloatBits = 32;

        float LowFloat(uint64_t bits) { return std::bit_cast<float>(static_cast<uint32_t>(bits)); }
    }

    void Movement::Serialize(Buffer::Writer& writer) const
    {
        Serialization::WritePackedPosition(writer, x, y, z);
        // speed then yaw, least significant bit first: one field of 64 bits.
        const uint64_t floats = std::bit_cast<uint32_t>(speed) | uint64_t(std::bit_cast<uint32_t>(yaw)) << kFloatBits;
        writer.WriteBits(floats, 2 * kFloatBits);
    }

    void Movement::Deserialize(Buffer::Reader& reader)
    {
        Serialization::ReadPackedPosition(reader, x, y, z);
        uint64_t floats = 0;
        if (reader.ReadBits(floats, 2 * kFloatBits))
        {
            speed = LowFloat(floats);
            yaw = LowFloat(floats >> kFloatBits);
            return;
        }
        // Near the end speed may be there when yaw is not.
        reader.ReadBits(floats, kFloatBits);
        speed = LowFloat(floats);
        reader.ReadBits(floats, kFloatBits);
        yaw = LowFloat(floats);
    }
}
