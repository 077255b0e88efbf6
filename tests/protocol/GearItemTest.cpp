/*
 * Tests a gear entry's wire form and the gear list built from it. An entry is its two Strings
 * followed by equipped, slot and two extra bytes; a list is a count followed by that many entries.
 * Reading a list resizes the destination to the count and overwrites every field of the entries it
 * reuses. A count the payload cannot carry throws MalformedPayload, and writing a list sends at
 * most 255 entries.
 */
#include "framework/Serialization.h"
#include "protocol/GearItem.h"
#include "WireTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace Brannock::Testing
{
    namespace
    {
        // extra1 and extra2 default to 0, so short calls give the plainest entry.
        GearItem Item(const char* id, const char* variation, bool equipped, uint8_t slot, uint8_t extra1 = 0, uint8_t extra2 = 0)
        {
            return GearItem{String(id), String(variation), equipped, slot, extra1, extra2};
        }

        // Takes the list by value, so a test can pass one that already holds entries and see how
        // reading replaces them.
        Vector<GearItem> ReadList(const Bytes& bytes, Vector<GearItem> list)
        {
            ViewBuffer view(bytes.data(), bytes.size());
            Buffer::Reader reader(view);
            Serialization::ReadGearList(reader, list);
            return list;
        }
    }

    TEST(GearItemRecord, WireFormAndReadBack)
    {
        const GearItem item = Item("a", "", true, 2);
        const Bytes bytes = Written([&](Buffer::Writer& writer) { item.Serialize(writer); });
        // The bytes are length 01 and the 'a', the empty variation 00, equipped 01, slot 02, then
        // the two zero extras: 7 bytes in all.
        EXPECT_EQ(FromHex("01 61 00 01 02 00 00"), bytes);

        const GearItem full = Item("helm_03", "red", false, 200, 0xAB, 0xCD);
        const Bytes fullBytes = Written([&](Buffer::Writer& writer) { full.Serialize(writer); });
        ViewBuffer view(fullBytes.data(), fullBytes.size());
        Buffer::Reader reader(view);
        GearItem received;
        received.Deserialize(reader);
        EXPECT_EQ(full, received);
        // The read ends exactly where the entry's bytes end, leaving nothing unread and reading
        // nothing extra.
        EXPECT_EQ(fullBytes.size(), reader.GetBytePosition());
    }

    TEST(GearItemRecord, EqualityLooksAtEveryField)
    {
        const GearItem base = Item("id", "var", true, 3, 4, 5);
        EXPECT_EQ(base, Item("id", "var", true, 3, 4, 5));
        // Each lambda changes one field of a copy. The embedded-zero id has length 3 against 2, so
        // equality must compare String lengths rather than stop at the zero.
        const std::function<void(GearItem&)> changes[] = {
            [](GearItem& g) { g.id = String("ie"); },
            [](GearItem& g) { g.id = String("id\0", 3); },
            [](GearItem& g) { g.variation.clear(); },
            [](GearItem& g) { g.equipped = false; },
            [](GearItem& g) { g.slot = 0; },
            [](GearItem& g) { g.extra1 = 0; },
            [](GearItem& g) { g.extra2 = 0; },
        };
        for (const auto& change : changes)
        {
            GearItem other = base;
            change(other);
            EXPECT_FALSE(base == other);
        }
    }

    TEST(GearList, CountThenEntriesAndResizeOnRead)
    {
        Vector<GearItem> sent;
        sent.push_back(Item("a", "", true, 2));
        sent.push_back(Item("bb", "x", false, 9, 1, 2));
        sent.push_back(Item("", "", false, 0));
        const Bytes bytes = Written([&](Buffer::Writer& writer) { Serialization::WriteGearList(writer, sent); });
        // The count 03 comes first, then the entries. The all-empty third entry takes the shortest
        // form, 6 bytes.
        EXPECT_EQ(FromHex("03 01 61 00 01 02 00 00 02 62 62 01 78 00 09 01 02 00 00 00 00 00 00"), bytes);

        // Starts from five stale entries, so reading must shrink the list to 3 and overwrite every
        // field of the entries it keeps. An empty start must grow instead.
        Vector<GearItem> five(5, Item("old", "old", true, 7, 7, 7));
        EXPECT_EQ(sent, ReadList(bytes, five));
        EXPECT_EQ(sent, ReadList(bytes, {}));
    }

    TEST(GearList, MissingEntriesMakeThePayloadMalformed)
    {
        // The count says 2 and only part of the first entry follows: the
        // count claims more than the payload holds.
        EXPECT_THROW(ReadList(FromHex("02 01 61"), {}), details::MalformedPayload);
        // Three entries fit the bytes after the count, but the first one's
        // String takes them all: the other two would be made up from nothing.
        EXPECT_THROW(ReadList(FromHex("03 0E 61 61 61 61 61 61 61 61 61 61 61 61 61 61 00 00 00 00 00"), {}),
                     details::MalformedPayload);
        // Two whole entries of the shortest kind (6 bytes each) are fine;
        // reused entries must not keep their old bytes.
        const Vector<GearItem> received =
            ReadList(FromHex("02 01 61 00 01 02 00 00 00 00 00 00 00 00"), Vector<GearItem>(4, Item("old", "old", true, 7, 7, 7)));
        ASSERT_EQ(2u, received.size());
        EXPECT_EQ(Item("a", "", true, 2), received[0]);
        // The second entry is all zero bytes, so it must equal a default GearItem and not keep the
        // old entry's texts or numbers.
        EXPECT_EQ(GearItem{}, received[1]);
    }

    TEST(GearList, LongListSendsItsFirst255Entries)
    {
        Vector<GearItem> sent;
        // 300 entries is more than the count can carry.
        for (int i = 0; i < 300; ++i)
            sent.push_back(Item(std::to_string(i).c_str(), "", i % 2 == 0, static_cast<uint8_t>(i)));
        const Bytes bytes = Written([&](Buffer::Writer& writer) {
            Serialization::WriteGearList(writer, sent);
            Serialization::WriteVarInt(writer, 77);
        });

        ViewBuffer view(bytes.data(), bytes.size());
        Buffer::Reader reader(view);
        Vector<GearItem> received;
        Serialization::ReadGearList(reader, received);
        // Only the first 255 arrive, in the order they were sent.
        ASSERT_EQ(255u, received.size());
        EXPECT_TRUE(std::equal(received.begin(), received.end(), sent.begin()));
        // The stream stays in step: the next field is where the count says.
        EXPECT_EQ(77u, Serialization::ReadVarInt(reader));
    }
}
