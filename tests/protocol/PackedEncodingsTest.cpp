/*
 * Tests how a position packs into a 64-bit word, how two angles pack into 32 bits, and how the
 * Movement record carries both on the wire. Case tables pair a sent value with what comes back.
 * Coordinates are compared bit for bit, so the sign of zero counts. Fixed words and byte strings
 * pin the layout, and cut-short buffers show which fields read as zero. The layout these tests
 * bear out: sign bits of x, y and z at bits 0 to 2, and 20-bit magnitudes from bits 3, 23 and 43.
 */
#include "protocol/Movement.h"
#include "protocol/PackedEncodings.h"
#include "WireTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Brannock::Testing
{
    namespace
    {
        constexpr float kInfinity = std::numeric_limits<float>::infinity();
        constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

        // sent goes into PackPosition on one axis; received is the float UnpackPosition must give
        // back for it.
        struct CoordinateCase
        {
            float sent;
            float received;
        };

        // The received value is compared bit for bit, so -0.0 differs from 0.0.
        const CoordinateCase kCoordinateCases[] = {
            {1.5f, 1.0f},
            {-2.7f, -2.0f},
            {0.0f, 0.0f},
            {-0.5f, 0.0f},
            {-1.0f, -1.0f},
            {1048575.0f, 1048575.0f},
            {1048576.0f, 0.0f},
            {1048577.9f, 1.0f},
            {-1048576.0f, -0.0f},
            {-1048577.0f, -1.0f},
            {3.0e9f, -0.0f},
            {2147483648.0f, -0.0f},
            {-2147483648.0f, -0.0f},
            {kInfinity, -0.0f},
            {-kInfinity, -0.0f},
            {kNaN, -0.0f},
        };
    }

    // Coordinates truncate toward zero and keep 20 bits of magnitude, so 1048577.9 truncates to
    // 1048577, which wraps to 1. The sign is set only for a negative integer part: -0.5 returns
    // +0.0, while -1048576 wraps to a zero magnitude with the sign set and returns -0.0. Values
    // past the 32-bit range, infinities and NaN all come back as -0.0.
    TEST(PackedPosition, EachCoordinateFollowsTheTruncationAndWrapRules)
    {
        for (const CoordinateCase& c : kCoordinateCases)
        {
            // Every axis in turn, the others carrying a marker, so that a
            // shifted field or a stray sign bit shows.
            for (int axis = 0; axis < 3; ++axis)
            {
                // Distinct, non-zero markers with mixed signs, so a neighbour overwritten or given
                // the wrong sign fails.
                float sent[3] = {7.0f, -9.0f, 11.0f};
                float expected[3] = {7.0f, -9.0f, 11.0f};
                sent[axis] = c.sent;
                expected[axis] = c.received;
                // Zeroed, so an axis the unpack skipped reads 0 and fails against its marker.
                float received[3] = {};
                Serialization::UnpackPosition(Serialization::PackPosition(sent[0], sent[1], sent[2]),
                    received[0], received[1], received[2]);
                for (int i = 0; i < 3; ++i)
                    EXPECT_EQ(BitsOf(expected[i]), BitsOf(received[i]))
                        << "sent " << c.sent << " on axis " << axis << ", coordinate " << i << " read " << received[i];
            }
        }
    }

    TEST(PackedPosition, LayoutOfSignsAndMagnitudes)
    {
        // Worked: x 1.5 gives magnitude 1 at bit 3 (0x8); y -2.7 gives the sign at bit 1 (0x2) and
        // magnitude 2 at bit 23 (0x1000000); z adds nothing; together 0x100000A.
        EXPECT_EQ(0x000000000100000Aull, Serialization::PackPosition(1.5f, -2.7f, 0.0f));
        // The largest magnitude on every axis fills all three 20-bit fields and the three sign
        // bits, bits 0 to 62.
        EXPECT_EQ((0xFFFFFull << 3) | (0xFFFFFull << 23) | (0xFFFFFull << 43) | 0x7,
            Serialization::PackPosition(-1048575.0f, -1048575.0f, -1048575.0f));
        // All three truncate to zero, and bit 63 stays clear.
        EXPECT_EQ(0u, Serialization::PackPosition(-0.0f, 0.25f, -0.99f) >> 63);

        float x = 1, y = 1, z = 1;
        // Only bit 63 set: reading ignores it, and every axis becomes positive zero, replacing the
        // 1s.
        Serialization::UnpackPosition(1ull << 63, x, y, z);
        EXPECT_EQ(BitsOf(0.0f), BitsOf(x));
        EXPECT_EQ(BitsOf(0.0f), BitsOf(y));
        EXPECT_EQ(BitsOf(0.0f), BitsOf(z));
    }

    TEST(MovementRecord, PacksPositionAndKeepsSpeedAndYawBitForBit)
    {
        const Movement sent{1.5f, -2.7f, 0.0f, 12.25f, 90.5f};
        const Bytes bytes = Written([&](Buffer::Writer& writer) { sent.Serialize(writer); });
        // Eight bytes of packed position, low byte first, then speed and yaw as raw
        // single-precision bits: 12.25 is 0x41440000 and 90.5 is 0x42B50000.
        EXPECT_EQ(FromHex("0A 00 00 01 00 00 00 00 00 00 44 41 00 00 B5 42"), bytes);

        ViewBuffer view(bytes.data(), bytes.size());
        Buffer::Reader reader(view);
        Movement received;
        received.Deserialize(reader);
        // The position comes back truncated; speed and yaw come back exact.
        ExpectSameMovement(Movement{1.0f, -2.0f, 0.0f, 12.25f, 90.5f}, received);
    }

    TEST(MovementRecord, RawFloatsSurviveEveryPattern)
    {
        // Patterns include two NaNs, infinity, negative zero, the smallest subnormal and 1.0; the
        // complement goes into yaw so the two fields differ.
        for (const uint32_t pattern : {0x7FC00001u, 0xFFFFFFFFu, 0x7F800000u, 0x80000000u, 0x00000001u, 0x3F800000u})
        {
            Movement sent;
            sent.speed = std::bit_cast<float>(pattern);
            sent.yaw = std::bit_cast<float>(~pattern);
            // After a 3-bit field, so nothing is byte-aligned.
            const Bytes bytes = Written([&](Buffer::Writer& writer) {
                writer.WriteBits(0b101, 3);
                sent.Serialize(writer);
            });
            // Three bits plus 16 bytes is 131 bits, rounded up to 17 bytes.
            EXPECT_EQ(17u, bytes.size());
            ViewBuffer view(bytes.data(), bytes.size());
            Buffer::Reader reader(view);
            uint64_t marker = 0;
            reader.ReadBits(marker, 3);
            Movement received;
            received.Deserialize(reader);
            // Bit equality even for NaNs shows the floats travel as bits, with no arithmetic on
            // the way.
            EXPECT_EQ(pattern, BitsOf(received.speed));
            EXPECT_EQ(~pattern, BitsOf(received.yaw));
        }
    }

    TEST(MovementRecord, TruncatedPayloadReadsMissingFieldsAsZero)
    {
        const Bytes whole = FromHex(kExampleMovementHex);
        const struct
        {
            size_t length;
            Movement expected;
        } cuts[] = {
            // The position does not fit and leaves the reader where it was,
            // so speed takes the first four bytes.
            {7, Movement{0.0f, 0.0f, 0.0f, std::bit_cast<float>(0x19000322u), 0.0f}},
            {11, Movement{100.0f, -50.0f, 10.0f, 0.0f, 0.0f}},
            {14, Movement{100.0f, -50.0f, 10.0f, 300.0f, 0.0f}},
        };
        // With 11 bytes the 8-byte position fits but speed's four do not; with 14, speed fits and
        // yaw's four do not. A field that does not fit reads as zero, not as the preset value.
        for (const auto& cut : cuts)
        {
            ViewBuffer view(whole.data(), cut.length);
            Buffer::Reader reader(view);
            // Preset to non-zero values, so a field left unwritten would show.
            Movement received{1, 2, 3, 4, 5};
            received.Deserialize(reader);
            SCOPED_TRACE(cut.length);
            ExpectSameMovement(cut.expected, received);
        }
    }

    namespace
    {
        // packed is the 16-bit unit count an angle becomes; received is what that count unpacks
        // to.
        struct AngleCase
        {
            float sent;
            uint32_t packed;
            float received;
        };

        const AngleCase kAngleCases[] = {
            {3.1415927f, 0x7FFF, 3.1415448f},
            {-1.5707964f, 0xBFFF, 4.7123652f},
            {-0.00000001f, 65535, 6.2831855f},
            {6.2831855f, 0, 0.0f},
            {7.0f, 7476, 0.7167635f},
            {0.0f, 0, 0.0f},
            {-0.0f, 0, 0.0f},
            {kNaN, 0, 0.0f},
            {kInfinity, 0, 0.0f},
            {-kInfinity, 0, 0.0f},
        };
    }

    // An angle wraps by 2π and scales by 65535/(2π), truncated. 7.0 wraps to about 0.7168, times
    // about 10430.2 is 7476.6, so it packs as 7476; 7476 units of 2π/65535 unpack to 0.7167635.
    // -1e-8 wraps to just under 2π, which single precision rounds to 2π itself, giving 65535. NaN
    // and the infinities pack to 0.
    TEST(PackedAngles, EachAngleWrapsAndScalesInSinglePrecision)
    {
        for (const AngleCase& c : kAngleCases)
        {
            // First in the low half, then in the high half.
            EXPECT_EQ(c.packed, Serialization::PackAngles(c.sent, 0.0f)) << c.sent;
            // The second angle takes the high half.
            EXPECT_EQ(c.packed << 16, Serialization::PackAngles(0.0f, c.sent)) << c.sent;
            float a = -1, b = -1;
            // Both halves carry the same count, so each output is checked against the same value.
            Serialization::UnpackAngles(c.packed | (c.packed << 16), a, b);
            EXPECT_FLOAT_EQ(c.received, a) << c.sent;
            EXPECT_FLOAT_EQ(c.received, b) << c.sent;
        }
    }

    TEST(PackedAngles, PairOnTheWire)
    {
        const Bytes bytes = Written([](Buffer::Writer& writer) {
            Serialization::WritePackedAngles(writer, 3.1415927f, -1.5707964f);
        });
        // The pair goes out as one 32-bit word, low byte first, with the first angle in the low
        // half: 0x7FFF then 0xBFFF.
        EXPECT_EQ(FromHex("FF 7F FF BF"), bytes);

        ViewBuffer view(bytes.data(), bytes.size());
        Buffer::Reader reader(view);
        float a = 0, b = 0;
        Serialization::ReadPackedAngles(reader, a, b);
        EXPECT_FLOAT_EQ(3.1415448f, a);
        // -π/2 comes back in its wrapped form, near 3π/2.
        EXPECT_FLOAT_EQ(4.7123652f, b);

        float top = 0;
        // Both outputs alias one float; the all-ones word is 65535 units in each half, which is
        // exactly the float 2π.
        Serialization::UnpackAngles(0xFFFFFFFFu, top, top);
        EXPECT_EQ(BitsOf(6.2831855f), BitsOf(top));
    }
}
