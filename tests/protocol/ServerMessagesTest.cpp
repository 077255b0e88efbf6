/*
 * Checks the wire format of the server's messages. Each message is encoded and compared with
 * hand-written bytes whose first byte is the opcode, then decoded through ServerMessageFactory and
 * compared field by field. Fields whose bytes run out read as zero or empty. VarInts carry 7 bits
 * per byte, with the high bit marking that more follow. Bit-level fields such as flags run
 * straight into the next field without byte alignment. Further checks write with a Writer into a
 * Buffer that has room, one that must grow, and one that already holds bytes.
 */
#include "protocol/ServerMessageFactory.h"
#include "protocol/ServerMessages.h"
#include "WireTestSupport.h"
#include "support/WorldUpdateChecks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>

namespace Brannock::Testing
{
    namespace
    {
        template <class T>
        UniquePtr<T> Receive(const Bytes& bytes)
        {
            // Decodes through the server factory as T; callers assert a non-null result before
            // reading fields.
            return DecodeAs<T, ServerMessageFactory>(bytes);
        }

        // On the wire: 01 61 (the String "a"), 00 (empty String), 01 for true, then 02, 00, 00.
        GearItem ExampleGear() { return GearItem{String("a"), String(), true, 2, 0, 0}; }

        // position and angles are fixed arrays on the message, filled by copying the three and two
        // values given.
        CharacterSpawnRequest Spawn(uint32_t numberA, std::array<float, 3> position, std::array<float, 2> angles,
                                    uint32_t numberB, bool flagA, bool flagB)
        {
            CharacterSpawnRequest spawn;
            spawn.numberA = numberA;
            std::copy(position.begin(), position.end(), spawn.position);
            std::copy(angles.begin(), angles.end(), spawn.angles);
            spawn.numberB = numberB;
            spawn.flagA = flagA;
            spawn.flagB = flagB;
            return spawn;
        }

        // tick 123356 is 0x1E1DC, which encodes as the VarInt DC C3 07: the low seven bits 0x5C
        // plus the continuation bit give DC, then 963's low bits 0x43 give C3, and the remaining 7
        // ends it.
        NotifyPlayerJoined ExampleJoin()
        {
            NotifyPlayerJoined joined;
            joined.id = 3;
            joined.movement = ExampleMovement();
            joined.tick = 123356;
            joined.house = 2;
            joined.gender = 1;
            joined.gear.push_back(ExampleGear());
            return joined;
        }

    }

    TEST(NotifyPlayerLeftWire, WorkedExampleWithKindByte)
    {
        NotifyPlayerLeft left;
        left.id = 5;
        const Bytes datagram = Written([&](Buffer::Writer& writer) {
            // The zero kind byte comes before the message in the datagram; Receive gets only the
            // bytes after it.
            writer.WriteBits(0, 8);
            left.Serialize(writer);
        });
        // 04 is the opcode, 05 the id, and 00 the length of the empty text.
        EXPECT_EQ(FromHex("00 04 05 00"), datagram);

        auto received = Receive<NotifyPlayerLeft>(Bytes(datagram.begin() + 1, datagram.end()));
        ASSERT_TRUE(received);
        EXPECT_EQ(5u, received->id);
        EXPECT_TRUE(received->text.empty());
    }

    TEST(NotifyPlayerLeftWire, LargestIdTakesFiveGroups)
    {
        NotifyPlayerLeft left;
        // 32 bits need five 7-bit groups: four FF, then 0F carrying the top four bits.
        left.id = std::numeric_limits<uint32_t>::max();
        left.text = String("bye");
        const Bytes bytes = Encode(left);
        EXPECT_EQ(FromHex("04 FF FF FF FF 0F 03 62 79 65"), bytes);
        auto received = Receive<NotifyPlayerLeft>(bytes);
        ASSERT_TRUE(received);
        EXPECT_EQ(left.id, received->id);
        EXPECT_EQ(left.text, received->text);
    }

    TEST(NotifyPlayerLeftWire, TruncatedFieldsReadZeroOrEmpty)
    {
        // The text's length is missing: an empty text.
        auto received = Receive<NotifyPlayerLeft>(FromHex("04 05"));
        ASSERT_TRUE(received);
        EXPECT_EQ(5u, received->id);
        EXPECT_TRUE(received->text.empty());

        // A VarInt cut inside its groups keeps the groups that arrived.
        received = Receive<NotifyPlayerLeft>(FromHex("04 FF"));
        ASSERT_TRUE(received);
        EXPECT_EQ(0x7Fu, received->id);
        EXPECT_TRUE(received->text.empty());
    }

    TEST(AuthenticationResponseWire, AsTheServerSendsIt)
    {
        // The opcode, head, text length and number, then one byte holding the three flags and the
        // start of tail, then the rest of tail.
        const Bytes bytes = FromHex("00 00 00 00 00 00");
        EXPECT_EQ(bytes, Encode(AuthenticationResponse()));
        EXPECT_TRUE(Receive<AuthenticationResponse>(bytes));
    }

    TEST(AuthenticationResponseWire, FlagsAndUnalignedTailRoundTrip)
    {
        AuthenticationResponse response;
        response.head = 0xFE;
        response.text = String("ok");
        // number uses all 32 bits and the flags alternate, so a swapped or dropped flag shows.
        response.info = AuthenticationResponseInfo{0xFFFFFFFFu, true, false, true};
        response.tail = 0x12345678;
        auto received = Receive<AuthenticationResponse>(Encode(response));
        ASSERT_TRUE(received);
        EXPECT_EQ(response.head, received->head);
        EXPECT_EQ(response.text, received->text);
        EXPECT_EQ(response.info.number, received->info.number);
        EXPECT_TRUE(received->info.flag1);
        EXPECT_FALSE(received->info.flag2);
        EXPECT_TRUE(received->info.flag3);
        EXPECT_EQ(response.tail, received->tail);
    }

    // Every field distinct and non-zero, so that two fields in each other's
    // place change the bytes: head 0x12, text "ok", number 341 (D5 02), the
    // flags 1 1 0 as the low three bits of a byte, and the tail 200 (C8 01)
    // from bit 3 on.
    TEST(AuthenticationResponseWire, DistinctFieldsInWireOrder)
    {
        // Worked bits: 0x43 is 01000011, with the flags 011 in the low three bits and the low five
        // bits of C8 above them. 0x0E holds C8's top three bits, 110, then the low five bits of
        // 01, and the last 00 holds the remaining three bits of 01.
        const Bytes bytes = FromHex("00 12 02 6F 6B D5 02 43 0E 00");
        AuthenticationResponse response;
        response.head = 0x12;
        response.text = String("ok");
        response.info = AuthenticationResponseInfo{341, true, true, false};
        response.tail = 200;
        EXPECT_EQ(bytes, Encode(response));

        auto received = Receive<AuthenticationResponse>(bytes);
        ASSERT_TRUE(received);
        EXPECT_EQ(0x12, received->head);
        EXPECT_EQ("ok", received->text);
        EXPECT_EQ(341u, received->info.number);
        EXPECT_TRUE(received->info.flag1);
        EXPECT_TRUE(received->info.flag2);
        EXPECT_FALSE(received->info.flag3);
        EXPECT_EQ(200u, received->tail);
    }

    TEST(NotifyCharacterMoveWire, WorkedExampleHasTickBeforeMovement)
    {
        NotifyCharacterMove move;
        move.id = 3;
        move.tick = 123456;
        move.movement = ExampleMovement();
        // 06 is the opcode, 03 the id and C0 C4 07 the tick 123456 as a VarInt, followed by the
        // 16-byte movement, 21 bytes in all.
        const Bytes bytes = FromHex(std::string("06 03 C0 C4 07 ") + kExampleMovementHex);
        ASSERT_EQ(21u, bytes.size());
        EXPECT_EQ(bytes, Encode(move));

        auto received = Receive<NotifyCharacterMove>(bytes);
        ASSERT_TRUE(received);
        EXPECT_EQ(3u, received->id);
        EXPECT_EQ(123456u, received->tick);
        ExpectSameMovement(ExampleMovement(), received->movement);
    }

    // The widest tick takes ten groups, the first eight of them written as
    // one 64-bit field; the bytes are the same whether the Buffer grows on the
    // way (a fresh one) or already has room for the whole message.
    TEST(NotifyCharacterMoveWire, WidestTickTakesTenGroupsWhateverTheBuffer)
    {
        NotifyCharacterMove move;
        move.id = 3;
        // 64 bits need ten 7-bit groups: nine FF and a final 01 for the top bit.
        move.tick = ~uint64_t(0);
        move.movement = ExampleMovement();
        const Bytes bytes = FromHex(std::string("06 03 FF FF FF FF FF FF FF FF FF 01 ") + kExampleMovementHex);
        EXPECT_EQ(bytes, Encode(move));

        // Has room for the whole message from the start; GetBytePosition marks how much was
        // written.
        Buffer roomy(4096);
        Buffer::Writer writer(roomy);
        move.Serialize(writer);
        EXPECT_EQ(bytes, Bytes(roomy.GetData(), roomy.GetData() + writer.GetBytePosition()));

        auto received = Receive<NotifyCharacterMove>(bytes);
        ASSERT_TRUE(received);
        EXPECT_EQ(~uint64_t(0), received->tick);
    }

    // A message written over bytes already there (a rewound Writer) leaves
    // the bytes after its own alone, whether the Buffer had room for the
    // whole message or the fields went one by one near its end.
    TEST(NotifyPlayerJoinedWire, WritingOverEarlierBytesKeepsThoseAfterTheMessage)
    {
        const Bytes expected = Encode(ExampleJoin());
        // 64 bytes has room for the whole message; three bytes more than the message puts its last
        // fields near the end of the Buffer.
        for (size_t size : {size_t(64), expected.size() + 3})
        {
            Buffer buffer(Bytes(size, 0xA5).data(), size);
            Buffer::Writer writer(buffer);
            // Two 0xFF bytes, then a rewind to the start, as the byte position matching the
            // message length afterwards shows. The message must replace those bits, not combine
            // with them.
            writer.WriteBits(0xFFFF, 16);
            writer.Rewind(2);
            ExampleJoin().Serialize(writer);
            ASSERT_EQ(expected.size(), writer.GetBytePosition());
            EXPECT_EQ(expected, Bytes(buffer.GetData(), buffer.GetData() + expected.size())) << size;
            // The 0xA5 fill after the message must be untouched.
            EXPECT_EQ(Bytes(size - expected.size(), 0xA5), Bytes(buffer.GetData() + expected.size(), buffer.GetData() + size))
                << size;
        }
    }

    TEST(NotifyPlayerJoinedWire, WorkedExampleHasMovementBeforeTick)
    {
        // 05 opcode, 03 id, 00 empty text, 16 bytes of movement, DC C3 07 tick, 02 house, 01
        // gender, 01 gear count, then the seven bytes of ExampleGear: 32 bytes in all.
        const Bytes bytes = FromHex(std::string("05 03 00 ") + kExampleMovementHex + " DC C3 07 02 01 01 01 61 00 01 02 00 00");
        ASSERT_EQ(32u, bytes.size());
        EXPECT_EQ(bytes, Encode(ExampleJoin()));

        auto received = Receive<NotifyPlayerJoined>(bytes);
        ASSERT_TRUE(received);
        EXPECT_EQ(3u, received->id);
        EXPECT_TRUE(received->text.empty());
        ExpectSameMovement(ExampleMovement(), received->movement);
        EXPECT_EQ(123356u, received->tick);
        EXPECT_EQ(2, received->house);
        EXPECT_EQ(1, received->gender);
        ASSERT_EQ(1u, received->gear.size());
        EXPECT_EQ(ExampleGear(), received->gear[0]);
    }

    TEST(NotifyWorldUpdateWire, WorldDefaults)
    {
        // 07 is the opcode, and 0x18 is the length, 24, of the string that follows; 1 + 8 + 24 + 1
        // makes 34 bytes.
        const Bytes bytes = Concat(Concat(FromHex("07 0C 00 00 01 07 62 07 18"), Bytes(
            reinterpret_cast<const uint8_t*>("Summer_Overcast_Heavy_01"),
            reinterpret_cast<const uint8_t*>("Summer_Overcast_Heavy_01") + 24)), FromHex("04"));
        ASSERT_EQ(34u, bytes.size());
        EXPECT_EQ(bytes, Encode(StartingWorldUpdate()));

        auto received = Receive<NotifyWorldUpdate>(bytes);
        ASSERT_TRUE(received);
        ExpectWorldUpdate(*received, StartingWorldUpdate());
    }

    TEST(NotifyWorldUpdateWire, RawFieldsKeepEveryBit)
    {
        NotifyWorldUpdate update;
        // The largest value in each field, including a second and season of 255, all come back
        // unchanged.
        update.hour = 23;
        update.minute = 59;
        update.second = 255;
        update.day = 31;
        update.month = 12;
        update.year = 65535;
        update.season = 255;
        auto received = Receive<NotifyWorldUpdate>(Encode(update));
        ASSERT_TRUE(received);
        ExpectWorldUpdate(*received, update);
    }

    TEST(CharacterSpawnRequestWire, NumbersExactPoseWithinPrecision)
    {
        // 12.9 and -700.2 truncate toward zero; 1048577 keeps only its 20 low magnitude bits and
        // arrives as 1.
        const CharacterSpawnRequest spawn = Spawn(0xDEADBEEF, {12.9f, -700.2f, 1048577.0f}, {1.0f, -3.0f}, 42, true, false);
        auto received = Receive<CharacterSpawnRequest>(Encode(spawn));
        ASSERT_TRUE(received);
        EXPECT_EQ(spawn.numberA, received->numberA);
        EXPECT_EQ(spawn.numberB, received->numberB);
        EXPECT_TRUE(received->flagA);
        EXPECT_FALSE(received->flagB);
        EXPECT_EQ(12.0f, received->position[0]);
        EXPECT_EQ(-700.0f, received->position[1]);
        EXPECT_EQ(1.0f, received->position[2]);
        // One unit of the angle pair is 2 pi / 65535.
        constexpr float kAngleStep = 9.6e-5f;
        EXPECT_NEAR(1.0f, received->angles[0], kAngleStep);
        // -3 wraps to 2π - 3 before packing.
        EXPECT_NEAR(6.2831855f - 3.0f, received->angles[1], kAngleStep);
    }

    // numberA 300 (AC 02); the position (5, -6, 7) packs to
    // 0x00003800_0300002A (sign bit of y, magnitudes from bits 3, 23 and 43);
    // the angles (pi, -pi/2) to 0xBFFF7FFF; numberB 5; flagA set, flagB clear.
    TEST(CharacterSpawnRequestWire, DistinctFieldsInWireOrder)
    {
        // 01 opcode, AC 02 for numberA 300, 2A 00 00 03 00 38 00 00 the position word low byte
        // first, FF 7F FF BF the angles, 05 numberB, and a last byte 01 with flagA in its lowest
        // bit.
        const Bytes bytes = FromHex("01 AC 02 2A 00 00 03 00 38 00 00 FF 7F FF BF 05 01");
        EXPECT_EQ(bytes, Encode(Spawn(300, {5.0f, -6.0f, 7.0f}, {3.1415927f, -1.5707964f}, 5, true, false)));

        auto received = Receive<CharacterSpawnRequest>(bytes);
        ASSERT_TRUE(received);
        EXPECT_EQ(300u, received->numberA);
        EXPECT_EQ(5.0f, received->position[0]);
        EXPECT_EQ(-6.0f, received->position[1]);
        EXPECT_EQ(7.0f, received->position[2]);
        // 0x7FFF and 0xBFFF units of 2 pi / 65535.
        EXPECT_EQ(32767.0f * 9.5875264e-05f, received->angles[0]);
        EXPECT_EQ(49151.0f * 9.5875264e-05f, received->angles[1]);
        EXPECT_EQ(5u, received->numberB);
        EXPECT_TRUE(received->flagA);
        EXPECT_FALSE(received->flagB);
    }

    TEST(StringCacheUpdateWire, ReadingResizesTheList)
    {
        StringCacheUpdate update;
        update.number = 65535;
        for (const char* text : {"one", "", "three"})
            update.strings.push_back(String(text));
        const Bytes bytes = Encode(update);
        // 03 opcode, FF FF the number 65535, 03 the count, then each String as its length followed
        // by its characters.
        EXPECT_EQ(FromHex("03 FF FF 03 03 03 6F 6E 65 00 05 74 68 72 65 65"), bytes);

        StringCacheUpdate received;
        // Five stale entries: reading must shrink the list to the three received, not overwrite in
        // place.
        for (int i = 0; i < 5; ++i)
            received.strings.push_back(String("stale"));
        // Starts after the opcode byte, since DeserializeFields reads only the fields.
        ViewBuffer view(bytes.data() + 1, bytes.size() - 1);
        Buffer::Reader reader(view);
        received.DeserializeFields(reader);
        EXPECT_EQ(65535, received.number);
        EXPECT_EQ(update.strings, received.strings);
    }

    TEST(StringCacheUpdateWire, LongListSendsItsFirst65535Strings)
    {
        StringCacheUpdate update;
        // kMaxStrings + 2 entries, most of them empty; "last" sits at the final index that fits.
        update.strings.resize(StringCacheUpdate::kMaxStrings + 2);
        update.strings.back() = String("dropped");
        update.strings[StringCacheUpdate::kMaxStrings - 1] = String("last");
        auto received = Receive<StringCacheUpdate>(Encode(update));
        ASSERT_TRUE(received);
        // Entries past kMaxStrings are not sent, so "dropped" never arrives.
        ASSERT_EQ(StringCacheUpdate::kMaxStrings, received->strings.size());
        EXPECT_EQ("last", received->strings.back());
    }

    TEST(NotifyChatMessageBroadcastWire, BothStringsInWireOrder)
    {
        // 02 opcode, then "hi" and "you", each preceded by its length.
        const Bytes bytes = FromHex("02 02 68 69 03 79 6F 75");
        NotifyChatMessageBroadcast golden;
        golden.textA = String("hi");
        golden.textB = String("you");
        EXPECT_EQ(bytes, Encode(golden));
        auto decoded = Receive<NotifyChatMessageBroadcast>(bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ("hi", decoded->textA);
        EXPECT_EQ("you", decoded->textB);


        NotifyChatMessageBroadcast chat;
        chat.textA = String("from");
        // 300 characters need a length wider than one byte.
        chat.textB = String(300, 'z');
        auto received = Receive<NotifyChatMessageBroadcast>(Encode(chat));
        ASSERT_TRUE(received);
        EXPECT_EQ(chat.textA, received->textA);
        EXPECT_EQ(chat.textB, received->textB);
    }
}
