/*
 * Tests the Serialization helpers built on Buffer's bit cursors: variable-length integers that may
 * start at any bit, strings written as a length followed by byte-aligned characters, and bools,
 * floats and doubles. Each case writes with a Writer and reads back with a Reader. Reads past the
 * end give zero values instead of failing.
 */
#include "framework/Serialization.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Brannock;

namespace
{
    std::vector<uint8_t> Written(const Buffer& buffer, const Buffer::Writer& writer)
    {
        // Bytes up to the writer's position, counting a partly filled last byte.
        return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + writer.GetBytePosition());
    }

    struct VarIntCase
    {
        uint64_t value;
        std::vector<uint8_t> bytes;
    };
}

TEST(VarInt, EncodesSevenBitGroupsLeastSignificantFirst)
{
    // 300 is 0b10_0101100: the low group 0x2C with the continuation bit gives 0xAC, then 2. 64
    // bits need ten 7-bit groups, the last holding a single bit.
    const VarIntCase cases[] = {
        {0, {0x00}},
        {5, {0x05}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const VarIntCase& c : cases)
    {
        Buffer buffer;
        Buffer::Writer writer(buffer);
        Serialization::WriteVarInt(writer, c.value);
        EXPECT_EQ(Written(buffer, writer), c.bytes) << c.value;
        Buffer::Reader reader(buffer);
        EXPECT_EQ(Serialization::ReadVarInt(reader), c.value);
        // The reader ends exactly where the writer did.
        EXPECT_EQ(reader.GetBitPosition(), writer.GetBitPosition());
    }
}

TEST(VarInt, IsNotByteAlignedAndStopsAtTheEndOfATruncatedStream)
{
    Buffer buffer;
    Buffer::Writer writer(buffer);
    writer.WriteBits(0b101, 3);
    Serialization::WriteVarInt(writer, 1);
    // At bit 3, varint 1 is one 8-bit group: 0b101 | 1 << 3 = 0x0D, and the group's top bit is in
    // byte 1.
    EXPECT_EQ(Written(buffer, writer), (std::vector<uint8_t>{0x0D, 0x00}));

    // Continuation set, then nothing: the groups read so far.
    const uint8_t truncated[] = {0xAC};
    ViewBuffer view(truncated, 1);
    Buffer::Reader reader(view);
    EXPECT_EQ(Serialization::ReadVarInt(reader), 0x2Cu);

    // An eleventh group wraps around to bit 6.
    std::vector<uint8_t> eleven(10, 0x80);
    eleven.push_back(0x01);
    ViewBuffer longView(eleven.data(), eleven.size());
    Buffer::Reader longReader(longView);
    // Ten continuation groups then 1: the eleventh group's shift of 70 lands at bit 6.
    EXPECT_EQ(Serialization::ReadVarInt(longReader), 1ull << 6);
}

TEST(String, LengthThenBytesFromTheNextByteBoundary)
{
    Buffer buffer;
    Buffer::Writer writer(buffer);
    Serialization::WriteString(writer, String("abc"));
    EXPECT_EQ(Written(buffer, writer), (std::vector<uint8_t>{0x03, 'a', 'b', 'c'}));

    Buffer shifted;
    Buffer::Writer shiftedWriter(shifted);
    Serialization::WriteBool(shiftedWriter, true);
    Serialization::WriteString(shiftedWriter, String("abc"));
    // The bool takes bit 0 and the length 3 takes bits 1–8, giving 0x07 and 0x00; the characters
    // start at byte 2.
    EXPECT_EQ(Written(shifted, shiftedWriter), (std::vector<uint8_t>{0x07, 0x00, 'a', 'b', 'c'}));
    Buffer::Reader reader(shifted);
    EXPECT_TRUE(Serialization::ReadBool(reader));
    EXPECT_EQ(Serialization::ReadString(reader), String("abc"));

    Buffer empty;
    Buffer::Writer emptyWriter(empty);
    Serialization::WriteString(emptyWriter, String());
    // An empty string is only a zero length.
    EXPECT_EQ(Written(empty, emptyWriter), (std::vector<uint8_t>{0x00}));
}

TEST(String, ShortPayloadGivesZeroCharactersAndLongStringsTravelCut)
{
    const uint8_t shortPayload[] = {0x04, 'x', 'y'};
    ViewBuffer view(shortPayload, sizeof(shortPayload));
    Buffer::Reader reader(view);
    const String read = Serialization::ReadString(reader);
    // Length 4 with 2 bytes left: the result is 4 NUL characters and the position stays after the
    // length byte.
    EXPECT_EQ(read, String(4, '\0'));
    EXPECT_EQ(reader.GetBitPosition(), 8u);

    const String huge(70000, 'q');
    Buffer buffer;
    Buffer::Writer writer(buffer);
    Serialization::WriteString(writer, huge);
    Serialization::WriteBool(writer, true);
    Buffer::Reader hugeReader(buffer);
    // 4464 is 70000 − 65536.
    EXPECT_EQ(Serialization::ReadString(hugeReader).size(), 4464u);
    // The receiver stays in step with what follows.
    EXPECT_TRUE(Serialization::ReadBool(hugeReader));
}

TEST(BoolAndFloats, RoundTripAndReadZeroPastTheEnd)
{
    Buffer buffer;
    Buffer::Writer writer(buffer);
    Serialization::WriteBool(writer, true);
    Serialization::WriteFloat(writer, 1.5f);
    Serialization::WriteDouble(writer, -2.25);
    // Floats and doubles start at the next byte, little-endian: 1.5f is 3FC00000 in bytes 1–4,
    // −2.25 is C002000000000000 in bytes 5–12.
    EXPECT_EQ(Written(buffer, writer),
              (std::vector<uint8_t>{0x01, 0x00, 0x00, 0xC0, 0x3F, 0, 0, 0, 0, 0, 0, 0x02, 0xC0}));

    Buffer::Reader reader(buffer);
    EXPECT_TRUE(Serialization::ReadBool(reader));
    EXPECT_EQ(Serialization::ReadFloat(reader), 1.5f);
    EXPECT_EQ(Serialization::ReadDouble(reader), -2.25);

    ViewBuffer nothing(nullptr, 0);
    Buffer::Reader atEnd(nothing);
    // With nothing to read: false and zeros.
    EXPECT_FALSE(Serialization::ReadBool(atEnd));
    EXPECT_EQ(Serialization::ReadFloat(atEnd), 0.0f);
    EXPECT_EQ(Serialization::ReadDouble(atEnd), 0.0);
}
