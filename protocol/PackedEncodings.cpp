/*
 * Out-of-line half of the two packings. Positions go through the inline PackPosition and
 * UnpackPosition as 64 raw bits. Angles are packed here as two 16-bit fractions of a full turn,
 * using fixed float constants so that every peer computes the same bits.
 */
#include "protocol/PackedEncodings.h"

#include <bit>
#include <cmath>

namespace Brannock::Serialization
{
    namespace
    {
        constexpr uint32_t kPositionBits = 64;

        constexpr uint32_t kAnglesBits = 32;
        constexpr uint32_t kAngleBits = 16;
        constexpr uint32_t kAngleMask = (1u << kAngleBits) - 1;
        // The exact single-precision constants peers use; any other rounding
        // changes the packed value.
        constexpr float kTwoPiRadians = std::bit_cast<float>(0x40C90FDBu);
        constexpr float kAngleUnitsPerRadian = std::bit_cast<float>(0x4622F8E0u);
        constexpr float kRadiansPerAngleUnit = std::bit_cast<float>(0x38C910A4u);
        static_assert(kTwoPiRadians == 6.2831855f);
        static_assert(kAngleUnitsPerRadian == 10430.21875f);
        static_assert(kRadiansPerAngleUnit == 9.5875264e-05f);

        // For -pi/2, fmod keeps the sign, adding 2 pi gives about 4.712389, and scaling gives
        // about 49151.3, which is truncated to 49151.
        uint32_t PackAngle(float angle)
        {
            float wrapped = std::fmod(angle, kTwoPiRadians);
            // The negated test also catches the NaN that fmod returns for a NaN or infinite angle;
            // adding 2 pi keeps it NaN for the check below.
            if (!(wrapped >= 0.0f))
                wrapped += kTwoPiRadians;
            const float scaled = wrapped * kAngleUnitsPerRadian;
            if (std::isnan(scaled))
                return 0;
            // The mask keeps the low 16 bits, so a scaled value of exactly 65536 wraps to 0.
            return static_cast<uint32_t>(static_cast<int64_t>(scaled)) & kAngleMask;
        }
    }

    void WritePackedPosition(Buffer::Writer& writer, float x, float y, float z)
    {
        writer.WriteBits(PackPosition(x, y, z), kPositionBits);
    }

    void ReadPackedPosition(Buffer::Reader& reader, float& x, float& y, float& z)
    {
        uint64_t packed = 0;
        reader.ReadBits(packed, kPositionBits);
        UnpackPosition(packed, x, y, z);
    }

    uint32_t PackAngles(float a, float b)
    {
        return PackAngle(a) | (PackAngle(b) << kAngleBits);
    }

    void UnpackAngles(uint32_t packed, float& a, float& b)
    {
        a = static_cast<float>(packed & kAngleMask) * kRadiansPerAngleUnit;
        // No mask is needed here: a 32-bit value shifted right by 16 leaves only 16 bits.
        b = static_cast<float>(packed >> kAngleBits) * kRadiansPerAngleUnit;
    }

    void WritePackedAngles(Buffer::Writer& writer, float a, float b)
    {
        writer.WriteBits(PackAngles(a, b), kAnglesBits);
    }

    void ReadPackedAngles(Buffer::Reader& reader, float& a, float& b)
    {
        uint64_t packed = 0;
        reader.ReadBits(packed, kAnglesBits);
        UnpackAngles(static_cast<uint32_t>(packed), a, b);
    }
}
