/*
 * Exercises both message factories as decoders. Every sample message must re-encode to its own
 * bytes, tolerate trailing bytes and cuts, and build the type its opcode names. Hostile payloads
 * whose lengths or counts outrun their bytes must build nothing while allocating only in
 * proportion to the payload. Allocation is watched through a CountingAllocator made current by
 * ScopedAllocator, which lets the ownership tests check two things: a built message frees through
 * the allocator current at decode, and a failed allocation at any step leaves an empty pointer and
 * no live blocks.
 */
#include "framework/Allocator.h"
#include "protocol/ClientMessageFactory.h"
#include "framework/Serialization.h"
#include "protocol/ServerMessageFactory.h"
#include "WireTestSupport.h"
#include "support/CountingAllocator.h"
#include "support/HostilePayloads.h"

#include <gtest/gtest.h>

#include <typeinfo>

namespace Brannock::Testing
{
    namespace
    {
        // The index goes into the id and the slot, so every entry of a list differs.
        GearItem LongGear(int i)
        {
            // Longer than any small-string buffer, so the Strings allocate.
            return GearItem{String("gear_identifier_long_enough_") + String(std::to_string(i).c_str()),
                String("variation_long_enough_to_allocate"), true, static_cast<uint8_t>(i), 1, 2};
        }

        // The three long gear entries bring six allocating Strings, which the ownership tests
        // count on.
        AuthenticationRequest SampleAuthentication()
        {
            AuthenticationRequest request;
            request.textA = String("a");
            request.version = String("385f9dd");
            request.textB = String("b");
            request.movement = Movement{5.0f, -6.0f, 7.0f, 8.5f, -9.25f};
            request.house = 3;
            request.gender = 1;
            for (int i = 0; i < 3; ++i)
                request.gear.push_back(LongGear(i));
            request.clientState = 99;
            return request;
        }

        // One sample per client message type, each with fields moved off their defaults.
        Vector<UniquePtr<ClientMessage>> ClientSamples()
        {
            Vector<UniquePtr<ClientMessage>> samples;
            samples.push_back(MakeUnique<AuthenticationRequest>(SampleAuthentication()));
            auto chat = MakeUnique<SendChatMessageRequest>();
            chat->message = String("chat");
            samples.push_back(std::move(chat));
            auto move = MakeUnique<CharacterMoveRequest>();
            move->movement = Movement{-1.0f, 2.0f, -3.0f, 4.0f, 5.0f};
            move->tick = 1ull << 40;
            samples.push_back(std::move(move));
            return samples;
        }

        Vector<UniquePtr<ServerMessage>> ServerSamples()
        {
            Vector<UniquePtr<ServerMessage>> samples;
            auto response = MakeUnique<AuthenticationResponse>();
            response->head = 1;
            response->text = String("t");
            response->info = AuthenticationResponseInfo{9, true, true, false};
            response->tail = 70000;
            samples.push_back(std::move(response));
            auto spawn = MakeUnique<CharacterSpawnRequest>();
            spawn->numberA = 1;
            spawn->position[0] = -4.0f;
            spawn->position[2] = 9.0f;
            spawn->numberB = 2;
            spawn->flagB = true;
            samples.push_back(std::move(spawn));
            auto chat = MakeUnique<NotifyChatMessageBroadcast>();
            chat->textA = String("x");
            chat->textB = String("yz");
            samples.push_back(std::move(chat));
            auto cache = MakeUnique<StringCacheUpdate>();
            cache->number = 300;
            cache->strings.push_back(String("s1"));
            cache->strings.push_back(String("s2"));
            samples.push_back(std::move(cache));
            auto left = MakeUnique<NotifyPlayerLeft>();
            left->id = 77;
            samples.push_back(std::move(left));
            auto joined = MakeUnique<NotifyPlayerJoined>();
            joined->id = 4;
            joined->movement = Movement{1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
            joined->tick = 99999;
            joined->house = 5;
            joined->gender = 2;
            joined->gear.push_back(LongGear(0));
            joined->gear.push_back(LongGear(1));
            samples.push_back(std::move(joined));
            auto move = MakeUnique<NotifyCharacterMove>();
            move->id = 8;
            move->tick = 5;
            move->movement = Movement{-10.0f, 0.0f, 10.0f, 1.0f, 2.0f};
            samples.push_back(std::move(move));
            auto world = MakeUnique<NotifyWorldUpdate>();
            world->hour = 1;
            world->minute = 2;
            world->second = 3;
            world->day = 4;
            world->month = 5;
            world->year = 2024;
            world->weather = String("Rain");
            world->season = 2;
            samples.push_back(std::move(world));
            return samples;
        }

        // The messages made only of fixed-width fields.
        template <class Base>
        bool HasTextOrList(const Base& message)
        {
            // Returns false only for the three messages that have no String or list. Every cut of
            // those must build.
            return dynamic_cast<const CharacterMoveRequest*>(&message) == nullptr &&
                   dynamic_cast<const NotifyCharacterMove*>(&message) == nullptr &&
                   dynamic_cast<const CharacterSpawnRequest*>(&message) == nullptr;
        }

        // Every field of the samples survives the wire exactly, so the
        // decoded message re-encodes to the same bytes.
        template <class Factory, class Base>
        void ExpectRoundTrips(const Base& message)
        {
            SCOPED_TRACE(typeid(message).name());
            const Bytes bytes = Encode(message);
            auto decoded = Decode<Factory>(bytes);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(typeid(message), typeid(*decoded));
            EXPECT_EQ(message.GetOpcode(), decoded->GetOpcode());
            // Re-encoding the decoded message checks every field at once against the original
            // bytes.
            EXPECT_EQ(bytes, Encode(*decoded));

            // Bytes after the message, including ones with the high bit set, are left unread; they
            // must neither fail the decode nor change a field.
            auto withTrailer = Decode<Factory>(Concat(bytes, FromHex("FF 81 80 7F 00 12")));
            ASSERT_TRUE(withTrailer);
            EXPECT_EQ(bytes, Encode(*withTrailer));

            // A cut builds the message of that opcode, unless it leaves a
            // String or list shorter than its length or count claims; then
            // nothing is built. Messages without either always build.
            size_t built = 0;
            // Covers every proper prefix, from the opcode alone up to one byte short of the whole
            // message.
            for (size_t length = 1; length < bytes.size(); ++length)
            {
                auto cut = Decode<Factory>(Bytes(bytes.begin(), bytes.begin() + length));
                if (!cut)
                    continue;
                ++built;
                EXPECT_EQ(typeid(message), typeid(*cut));
            }
            if (!HasTextOrList(message))
            {
                // Every one of the size - 1 cuts built: for a 23-byte message, all 22 shorter
                // prefixes.
                EXPECT_EQ(built, bytes.size() - 1);
            }
        }

        // TypeList::Visit calls the lambda once per listed type, with a tag whose Type is that
        // type. Each type is therefore checked against its own opcode wherever it sits in the
        // list.
        template <class Factory, class TypeList>
        void ExpectEachSlotBuildsItsType()
        {
            TypeList::Visit([](auto tag) {
                using T = typename decltype(tag)::Type;
                // A lone opcode byte is enough: every field after it reads as zero.
                auto message = Decode<Factory>(Bytes{T::Opcode});
                ASSERT_TRUE(message);
                EXPECT_NE(nullptr, dynamic_cast<T*>(message.get())) << int(T::Opcode);
                EXPECT_EQ(T::Opcode, message->GetOpcode());
            });
        }
    }

    TEST(MessageFactory, EveryMessageRoundTripsIgnoresTrailingBytesAndSurvivesCuts)
    {
        for (const auto& sample : ClientSamples())
            ExpectRoundTrips<ClientMessageFactory>(*sample);
        for (const auto& sample : ServerSamples())
            ExpectRoundTrips<ServerMessageFactory>(*sample);
    }

    TEST(MessageFactory, SlotsFollowOpcodesNotListOrder)
    {
        ExpectEachSlotBuildsItsType<ClientMessageFactory, ClientMessageTypes>();
        ExpectEachSlotBuildsItsType<ServerMessageFactory, ServerMessageTypes>();
        // Checks two server opcodes by value, apart from the type lists.
        EXPECT_TRUE((DecodeAs<NotifyChatMessageBroadcast, ServerMessageFactory>(Bytes{2})));
        EXPECT_TRUE((DecodeAs<StringCacheUpdate, ServerMessageFactory>(Bytes{3})));
    }

    TEST(MessageFactory, UnknownOpcodesBuildNothing)
    {
        // Opcodes past the known ones, including high-bit values, each followed by zero bytes,
        // must build nothing.
        for (const uint8_t opcode : {3, 4, 8, 0x80, 0xFF})
            EXPECT_FALSE(Decode<ClientMessageFactory>(Bytes{opcode, 0, 0})) << int(opcode);
        for (const uint8_t opcode : {8, 9, 0x80, 0xFF})
            EXPECT_FALSE(Decode<ServerMessageFactory>(Bytes{opcode, 0, 0})) << int(opcode);
    }

    TEST(MessageFactory, EmptyPayloadBuildsOpcodeZeroWithEverythingZero)
    {
        // An empty payload still builds. The missing opcode reads as 0, which is the
        // authentication message in both directions, and every field reads as zero.
        auto request = DecodeAs<AuthenticationRequest, ClientMessageFactory>(Bytes{});
        ASSERT_TRUE(request);
        EXPECT_EQ(Encode(AuthenticationRequest()), Encode(*request));

        auto response = DecodeAs<AuthenticationResponse, ServerMessageFactory>(Bytes{});
        ASSERT_TRUE(response);
        EXPECT_EQ(Encode(AuthenticationResponse()), Encode(*response));
    }

    TEST(MessageFactory, GearCountWithoutEntriesBuildsNothing)
    {
        NotifyPlayerJoined joined;
        joined.id = 3;
        joined.tick = 1;
        joined.gear.push_back(LongGear(0));
        joined.gear.push_back(LongGear(1));
        Bytes bytes = Encode(joined);
        // Opcode, id, text, movement, tick, house, gender, count.
        bytes.resize(1 + 1 + 1 + 16 + 1 + 1 + 1 + 1);
        EXPECT_FALSE(Decode<ServerMessageFactory>(bytes));
    }

    // Decodes `bytes` through Factory and returns whether anything was built;
    // `allocated` gets the bytes the attempt took from the allocator.
    template <class Factory>
    bool BuildsWithin(const Bytes& bytes, size_t& allocated)
    {
        // The scope makes counting current only for this one decode, so only its allocations are
        // counted.
        CountingAllocator counting;
        ScopedAllocator scope(counting);
        const bool built = static_cast<bool>(Decode<Factory>(bytes));
        allocated = counting.allocatedBytes;
        return built;
    }

    TEST(MessageFactory, FieldsClaimingMoreThanThePayloadBuildNothing)
    {
        struct Case
        {
            const char* name;
            bool client;
            Bytes bytes;
        };
        const std::vector<uint8_t> datagram = GearBombDatagram("385f9dd");
        // The factory is given the datagram without its first byte.
        const Bytes bomb(datagram.begin() + 1, datagram.end());
        const Case cases[] = {
            {"gear bomb", true, bomb},
            {"version longer than the payload", true, FromHex("00 00 07 33 38 35")},
            {"chat text of 65535 missing bytes", true, FromHex("01 FF FF 03 61 62")},
            // 255 entries need at least 255 * 41 bits.
            {"gear count beyond the payload", false, Concat(FromHex("05 03 00"), Concat(Bytes(16 + 3, 0), FromHex("FF 01")))},
            {"65535 strings announced", false, FromHex("03 00 FF FF 03 00 00")},
            {"weather longer than the payload", false, FromHex("07 0C 00 00 01 07 62 07 18 53 75")},
        };
        for (const Case& each : cases)
        {
            SCOPED_TRACE(each.name);
            const Bytes& bytes = each.bytes;
            size_t allocated = 0;
            const bool built = each.client ? BuildsWithin<ClientMessageFactory>(bytes, allocated)
                                           : BuildsWithin<ServerMessageFactory>(bytes, allocated);
            // Each case announces more than its bytes hold. For example, the chat length FF FF 03
            // is a varint of 65535 with only two bytes after it.
            EXPECT_FALSE(built);
            // The message, and the list entries a count that the payload can
            // carry sets up before the fault: an empty String entry takes
            // one byte on the wire and sizeof(String) in memory.
            EXPECT_LE(allocated, 1024 + 40 * bytes.size());
        }
    }

    TEST(MessageFactory, HonestLargeMessagesDecodeAsBefore)
    {
        // A 70000-byte text travels as its first 4464 bytes.
        SendChatMessageRequest chat;
        chat.message = String(70000, 'x');
        // The 'y' sits at index 4463, the last byte kept, so the match shows the kept part is
        // exactly the text's first 4464 bytes.
        chat.message[4463] = 'y';
        auto readChat = DecodeAs<SendChatMessageRequest, ClientMessageFactory>(Encode(chat));
        ASSERT_TRUE(readChat);
        EXPECT_EQ(String(chat.message.data(), 4464), readChat->message);

        // 255 gear entries with real texts, as a join request and a join notice.
        AuthenticationRequest request = SampleAuthentication();
        NotifyPlayerJoined joined;
        for (int i = 0; i < 255; ++i)
            request.gear.push_back(LongGear(i));
        // The sample already held 3 entries, so the 258 are cut back to 255, the most a list
        // carries.
        request.gear.resize(255);
        joined.gear = request.gear;
        const Bytes requestBytes = Encode(request);
        auto readRequest = DecodeAs<AuthenticationRequest, ClientMessageFactory>(requestBytes);
        ASSERT_TRUE(readRequest);
        EXPECT_EQ(request.gear, readRequest->gear);
        // The whole message re-encodes the same, so the large list leaves the fields after it in
        // step.
        EXPECT_EQ(requestBytes, Encode(*readRequest));
        auto readJoined = DecodeAs<NotifyPlayerJoined, ServerMessageFactory>(Encode(joined));
        ASSERT_TRUE(readJoined);
        EXPECT_EQ(joined.gear, readJoined->gear);
    }

    TEST(MessageOwnership, BuiltFromAndFreedToTheAllocatorCurrentAtExtract)
    {
        const Bytes bytes = Encode(SampleAuthentication());
        CountingAllocator counting;
        UniquePtr<ClientMessage> message;
        {
            ScopedAllocator scope(counting);
            // Decoding inside the scope makes counting current. The scope ends before the message
            // is released, so the release cannot lean on whichever allocator happens to be
            // current.
            message = Decode<ClientMessageFactory>(bytes);
        }
        ASSERT_TRUE(message);
        EXPECT_EQ(&counting, message->GetAllocator());
        // The message block, the gear list and its long Strings.
        EXPECT_GE(counting.LiveBlocks(), 1u + 1u + 6u);
        // Released while another allocator is current.
        message.reset();
        // Releasing the message hands back every block counting gave out, and none is counted as a
        // foreign free.
        EXPECT_EQ(0u, counting.LiveBlocks());
        EXPECT_EQ(0u, counting.foreignFrees);
    }

    TEST(MessageOwnership, AllocationFailureAnywhereGivesAnEmptyPointerAndNoLeak)
    {
        const Bytes bytes = Encode(SampleAuthentication());
        size_t needed = 0;
        {
            CountingAllocator unlimited;
            ScopedAllocator scope(unlimited);
            ASSERT_TRUE(Decode<ClientMessageFactory>(bytes));
            // First learns how many allocations a full decode makes.
            needed = unlimited.allocations;
        }
        // Budget 0 fails the very first allocation and each larger budget fails a later one. Only
        // the full budget, needed, may build a message.
        for (size_t budget = 0; budget <= needed; ++budget)
        {
            CountingAllocator counting;
            LimitedAllocator limited(counting, budget);
            {
                ScopedAllocator scope(limited);
                auto message = Decode<ClientMessageFactory>(bytes);
                EXPECT_EQ(budget == needed, message != nullptr) << "budget " << budget;
            }
            // Checked after the message and the scope are gone: a decode that fails at any step
            // must give back everything it had allocated.
            EXPECT_EQ(0u, counting.LiveBlocks()) << "budget " << budget;
        }
    }
}
