/*
 * Checks three pieces and how they combine. Buffer is an owning byte block that records its
 * allocator. ViewBuffer reads caller-owned bytes in place. The Writer and Reader cursors move over
 * either one bit at a time. Fields are packed least significant bit first, byte runs start at the
 * next byte boundary, and the Writer grows its Buffer as needed. Failures show up as return
 * values: a refused growth leaves the Buffer unchanged, and a read past the end yields zero.
 */
#include "framework/Buffer.h"
#include "support/CountingAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

using namespace Brannock;
using Brannock::Testing::CountingAllocator;

namespace
{
    std::vector<uint8_t> Bytes(const Buffer& buffer, size_t count)
    {
        // Copies the first count bytes for comparison; count must not exceed the buffer's size.
        return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + count);
    }
}

TEST(Buffer, CopiesTakeTheCurrentAllocatorAndMovesKeepTheirs)
{
    const uint8_t bytes[] = {1, 2, 3, 4};
    CountingAllocator sourceHeap, copyHeap;

    std::optional<Buffer> source;
    {
        ScopedAllocator guard(sourceHeap);
        source.emplace(bytes, sizeof(bytes));
    }
    {
        ScopedAllocator guard(copyHeap);
        // A copy takes the allocator current at the copy, not the source's.
        Buffer copy(*source);
        EXPECT_EQ(copy.GetAllocator(), &copyHeap);
        EXPECT_EQ(Bytes(copy, 4), Bytes(*source, 4));

        // A move keeps the source's allocator and leaves the source with null data and size 0.
        Buffer moved(std::move(*source));
        EXPECT_EQ(moved.GetAllocator(), &sourceHeap);
        EXPECT_EQ(source->GetData(), nullptr);
        EXPECT_EQ(source->GetSize(), 0u);

        Buffer assigned;
        // Copy assignment, like copy construction, uses the current allocator.
        assigned = moved;
        EXPECT_EQ(assigned.GetAllocator(), &copyHeap);
        // Self-assignment must keep the contents intact.
        assigned = assigned;
        EXPECT_EQ(Bytes(assigned, 4), Bytes(moved, 4));
    }
    source.reset();
    // Every block has been released, each to the heap that gave it.
    EXPECT_EQ(sourceHeap.LiveBlocks(), 0u);
    EXPECT_EQ(copyHeap.LiveBlocks(), 0u);
    EXPECT_EQ(sourceHeap.foreignFrees + copyHeap.foreignFrees, 0u);
}

TEST(Buffer, FailedAllocationsLeaveItEmptyOrUnchanged)
{
    CountingAllocator heap;
    ScopedAllocator guard(heap);
    Buffer buffer(8);
    ASSERT_EQ(buffer.GetSize(), 8u);
    std::memset(buffer.GetData(), 0xAB, 8);

    heap.Refuse(true);
    // A refused grow returns false and keeps the old size and bytes.
    EXPECT_FALSE(buffer.Resize(64));
    EXPECT_EQ(buffer.GetSize(), 8u);
    EXPECT_EQ(buffer[7], 0xAB);
    Buffer refused(16);
    // A refused construction leaves an empty Buffer with null data.
    EXPECT_EQ(refused.GetSize(), 0u);
    EXPECT_EQ(refused.GetData(), nullptr);
    heap.Refuse(false);

    // Shrinking keeps the leading bytes.
    ASSERT_TRUE(buffer.Resize(3));
    EXPECT_EQ(buffer.GetSize(), 3u);
    EXPECT_EQ(Bytes(buffer, 3), (std::vector<uint8_t>{0xAB, 0xAB, 0xAB}));
}

TEST(ViewBuffer, ReadsInPlaceAndFreesNothing)
{
    CountingAllocator heap;
    ScopedAllocator guard(heap);
    // Two bytes in received order; read least significant first they form 0x1234.
    std::array<uint8_t, 2> received = {0x34, 0x12};
    {
        ViewBuffer view(received.data(), received.size());
        EXPECT_EQ(view.GetData(), received.data());
        Buffer::Reader reader(view);
        uint64_t value = 0;
        EXPECT_TRUE(reader.ReadBits(value, 16));
        EXPECT_EQ(value, 0x1234u);
    }
    // The view freed nothing and left the caller's bytes as they were.
    EXPECT_EQ(heap.frees, 0u);
    EXPECT_EQ(received[0], 0x34);
}

TEST(BitStream, FieldsArePackedLeastSignificantBitFirst)
{
    Buffer buffer;
    Buffer::Writer writer(buffer);
    EXPECT_TRUE(writer.WriteBits(1, 1));
    EXPECT_TRUE(writer.WriteBits(5, 3));
    // Four bits so far, and GetBytePosition counts a partly filled byte as used.
    EXPECT_EQ(writer.GetBytePosition(), 1u);
    EXPECT_TRUE(writer.WriteBits(0xABCD, 16));
    EXPECT_EQ(writer.GetBitPosition(), 20u);
    EXPECT_EQ(writer.GetBytePosition(), 3u);
    // Bit 0 holds 1 and bits 1–3 hold 5, so the low nibble is 0xB; 0xABCD follows from bit 4, so
    // 0xABCDB spread over bytes gives DB BC 0A.
    EXPECT_EQ(Bytes(buffer, 3), (std::vector<uint8_t>{0xDB, 0xBC, 0x0A}));

    Buffer::Reader reader(buffer);
    uint64_t a, b, c;
    ASSERT_TRUE(reader.ReadBits(a, 1));
    ASSERT_TRUE(reader.ReadBits(b, 3));
    ASSERT_TRUE(reader.ReadBits(c, 16));
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 5u);
    EXPECT_EQ(c, 0xABCDu);
}

TEST(BitStream, WriterGrowsByAtLeast2048BytesAndByWhatAWriteNeeds)
{
    Buffer buffer;
    Buffer::Writer writer(buffer);
    writer.WriteBits(1, 8);
    // The first write grows an empty buffer to 2048 bytes.
    EXPECT_EQ(buffer.GetSize(), 2048u);
    std::vector<uint8_t> big(3000, 0x5A);
    writer.WriteBytes(big.data(), big.size());
    // The 3000-byte run needs 3001 bytes, more than 2048, so the buffer grows by the run's length
    // to 5048.
    EXPECT_EQ(buffer.GetSize(), 2048u + 3000u);
    EXPECT_EQ(writer.GetBytePosition(), 1u + big.size());
}

// Every bit width at every starting offset reads back unchanged, and the
// bits past the end of the field stay clear.
TEST(BitStream, EveryWidthAtEveryOffsetRoundTrips)
{
    const uint64_t pattern = 0xF0E1D2C3B4A59687ull;
    for (uint32_t offset = 0; offset < 8; ++offset)
    {
        for (uint32_t bits = 0; bits <= 64; ++bits)
        {
            // Keeps only the low bits of the pattern below 64; 1ull << 64 would be undefined, so
            // width 64 takes the pattern whole.
            const uint64_t value = bits == 64 ? pattern : pattern & ((1ull << bits) - 1);
            Buffer buffer;
            Buffer::Writer writer(buffer);
            // Writes the low offset bits of 0x7F, a prefix of ones.
            writer.WriteBits(0x7F, offset);
            ASSERT_TRUE(writer.WriteBits(value, bits));
            ASSERT_EQ(writer.GetBitPosition(), offset + bits);
            const size_t used = writer.GetBytePosition();
            // At most 7 + 64 = 71 bits, which fits in 9 bytes.
            ASSERT_LE(used, 9u);
            if ((offset + bits) % 8 != 0)
            {
                // Bits above the field's end in its last byte must be zero.
                EXPECT_EQ(buffer[used - 1] >> ((offset + bits) % 8), 0) << offset << "/" << bits;
            }

            Buffer::Reader reader(buffer);
            uint64_t skipped = 0, readBack = 0;
            reader.ReadBits(skipped, offset);
            ASSERT_TRUE(reader.ReadBits(readBack, bits));
            EXPECT_EQ(readBack, value) << "offset " << offset << " bits " << bits;
            // The prefix reads back as ones over its width.
            EXPECT_EQ(skipped, 0x7Fu & ((1u << offset) - 1));
        }
    }
}

TEST(BitStream, SixtyFourBitsAtOffsetThreeTouchNineBytes)
{
    Buffer buffer;
    Buffer::Writer writer(buffer);
    writer.WriteBits(0b101, 3);
    writer.WriteBits(0x8000000000000001ull, 64);
    EXPECT_EQ(writer.GetBytePosition(), 9u);
    // 0b101 fills bits 0–2 and the value's bit 0 lands at bit 3, giving 0x0D; its bit 63 lands at
    // bit 66, bit 2 of byte 8, giving 0x04.
    EXPECT_EQ(buffer[0], 0x0D);
    EXPECT_EQ(buffer[8], 0x04);
}

TEST(BitStream, FailedReadsYieldZeroAndKeepOrAlignThePosition)
{
    const uint8_t one = 0xFF;
    ViewBuffer view(&one, 1);

    Buffer::Reader bits(view);
    uint64_t value = 0;
    bits.ReadBits(value, 4);
    value = 99;
    // Only 4 bits remain, so an 8-bit read fails, sets value to 0 and leaves the position at 4.
    EXPECT_FALSE(bits.ReadBits(value, 8));
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(bits.GetBitPosition(), 4u);
    // A zero-bit read succeeds without moving.
    EXPECT_TRUE(bits.ReadBits(value, 0));
    EXPECT_EQ(bits.GetBitPosition(), 4u);

    Buffer::Reader bytes(view);
    bytes.ReadBits(value, 3);
    uint8_t destination = 0x11;
    // A byte read after 3 bits first moves to the boundary at bit 8, then finds no byte left:
    // destination untouched, cursor at the end.
    EXPECT_FALSE(bytes.ReadBytes(&destination, 1));
    EXPECT_EQ(destination, 0x11);
    EXPECT_EQ(bytes.GetBitPosition(), 8u);
    EXPECT_TRUE(bytes.IsAtEnd());
}

TEST(BitStream, BytesAfterBitsStartAtTheNextByte)
{
    Buffer buffer;
    Buffer::Writer writer(buffer);
    writer.WriteBits(0b111, 3);
    const uint8_t run[] = {0xAA, 0xBB};
    ASSERT_TRUE(writer.WriteBytes(run, 2));
    // The bits 111 give 0x07 and the byte run starts in byte 1.
    EXPECT_EQ(Bytes(buffer, 3), (std::vector<uint8_t>{0x07, 0xAA, 0xBB}));
    EXPECT_EQ(writer.GetBytePosition(), 3u);
}

TEST(BitStream, CursorMovesAndTheWriterFailsOnlyWhenItCannotGrow)
{
    CountingAllocator heap;
    ScopedAllocator guard(heap);
    Buffer buffer;
    Buffer::Writer writer(buffer);
    writer.WriteBits(0xAB, 8);
    // Advance and Rewind count whole bytes: 8 bits plus 2 bytes is bit 24.
    writer.Advance(2);
    EXPECT_EQ(writer.GetBitPosition(), 24u);
    // Rewinding 4 bytes from byte 3 would pass the start, so the position stays.
    writer.Rewind(4);
    EXPECT_EQ(writer.GetBitPosition(), 24u);
    writer.Rewind(2);
    EXPECT_EQ(writer.GetBitPosition(), 8u);
    // GetCurrentData points at the byte under the cursor.
    EXPECT_EQ(writer.GetCurrentData(), buffer.GetData() + 1);

    // Byte 4001 lies past the 2048-byte buffer, so the next write must grow it, and the heap
    // refuses.
    writer.Advance(4000);
    heap.Refuse(true);
    EXPECT_FALSE(writer.WriteBits(1, 1));
    // The failed write does not move the cursor.
    EXPECT_EQ(writer.GetBitPosition(), 8u + 8 * 4000u);
    writer.WriteBits(1, 3);
    EXPECT_FALSE(writer.WriteBytes("x", 1));
    // After the failed writes the cursor sits on a byte boundary and the buffer keeps its size.
    EXPECT_EQ(writer.GetBitPosition() % 8, 0u);
    EXPECT_EQ(buffer.GetSize(), 2048u);
}

// A write changes only the bytes its field touches: after a Rewind the
// stream written earlier survives past the new field's last byte.
TEST(BitStream, WritingAfterRewindKeepsTheBytesAfterTheField)
{
    Buffer example;
    Buffer::Writer writer(example);
    writer.WriteBits(0x44332211, 32);
    writer.Rewind(4);
    ASSERT_TRUE(writer.WriteBits(0xFF, 8));
    // 0x44332211 is stored lowest byte first; writing 8 bits at the start replaces only 0x11.
    EXPECT_EQ(Bytes(example, 4), (std::vector<uint8_t>{0xFF, 0x22, 0x33, 0x44}));

    // Every width at every offset, from the start (room for the word-wide
    // path) and near the end of the Buffer (byte by byte, growing it).
    constexpr size_t kSize = 32;
    const std::vector<uint8_t> earlier(kSize, 0xA5);
    // Starts at byte 0 and at byte 24, eight bytes before the end.
    for (size_t start : {size_t(0), kSize - 8})
    {
        for (uint32_t offset = 0; offset < 8; ++offset)
        {
            for (uint32_t bits = 0; bits <= 64; ++bits)
            {
                Buffer buffer(earlier.data(), kSize);
                Buffer::Writer rewound(buffer);
                rewound.Advance(start);
                rewound.WriteBits(0, offset);
                // Writes bits ones; max(bits, 1) keeps the shift below 64 when bits is 0, where
                // nothing is written anyway.
                ASSERT_TRUE(rewound.WriteBits(~0ull >> (64 - std::max(bits, 1u)), bits));
                // Bytes the prefix and field cover, rounded up: offset 3 with 64 bits touches 9.
                const size_t touched = (offset + bits + 7) / 8;
                for (size_t i = start + touched; i < kSize; ++i)
                {
                    ASSERT_EQ(buffer[i], 0xA5) << "start " << start << " offset " << offset << " bits " << bits
                                               << " byte " << i;
                }
            }
        }
    }
}

// Zero bits at the very end of a Buffer read nothing, whatever its size.
TEST(BitStream, ZeroBitsAtTheEndReadNothing)
{
    const std::vector<uint8_t> bytes(16, 0xFF);
    // Sizes below, at and above eight bytes, and sixteen.
    for (size_t size : {1, 7, 8, 9, 16})
    {
        ViewBuffer view(bytes.data(), size);
        Buffer::Reader reader(view);
        // Advance moves to the end, 8 * size bits in.
        reader.Advance(size);
        uint64_t value = 99;
        // A zero-bit read at the end succeeds and clears value.
        EXPECT_TRUE(reader.ReadBits(value, 0)) << size;
        EXPECT_EQ(value, 0u) << size;
        EXPECT_EQ(reader.GetBitPosition(), 8 * size);
    }
}
