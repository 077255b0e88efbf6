/*
 * Checks the client messages' exact wire form. Each test encodes a filled request, compares it
 * with hand-written hex or a hand-built stream, and decodes it back through the client factory.
 * Together they pin down the field order, show that a cut-off tail reads as zero, and show that a
 * value wider on the wire than its field keeps only its low bits.
 */
#include "framework/Serialization.h"
#include "protocol/ClientMessageFactory.h"
#include "protocol/ClientMessages.h"
#include "WireTestSupport.h"

#include <gtest/gtest.h>

#include <limits>

namespace Brannock::Testing
{
    namespace
    {
        // Wraps DecodeAs for the client factory so each test names only the message type it
        // expects back.
        template <class T>
        UniquePtr<T> Receive(const Bytes& bytes)
        {
            return DecodeAs<T, ClientMessageFactory>(bytes);
        }

        // Sets only version, house and gender. Every other field keeps its default, which the
        // worked example's bytes show as zeros and empty lengths.
        AuthenticationRequest ExampleAuthentication()
        {
            AuthenticationRequest request;
            request.version = String("385f9dd");
            request.house = 2;
            request.gender = 1;
            return request;
        }
    }

    TEST(CharacterMoveRequestWire, WorkedExample)
    {
        CharacterMoveRequest request;
        request.movement = ExampleMovement();
        request.tick = 123456;
        // The bytes are opcode 2, the 16 movement bytes, then three bytes carrying tick 123456: 1
        // + 16 + 3 = 20.
        const Bytes bytes = FromHex(std::string("02 ") + kExampleMovementHex + " C0 C4 07");
        ASSERT_EQ(20u, bytes.size());
        EXPECT_EQ(bytes, Encode(request));

        auto received = Receive<CharacterMoveRequest>(bytes);
        ASSERT_TRUE(received);
        EXPECT_EQ(2, received->GetOpcode());
        ExpectSameMovement(ExampleMovement(), received->movement);
        EXPECT_EQ(123456u, received->tick);
    }

    TEST(CharacterMoveRequestWire, FullTickAndCutAfterMovement)
    {
        CharacterMoveRequest request;
        request.movement = ExampleMovement();
        // The largest 64-bit tick takes 10 bytes on the wire, where 123456 took 3.
        request.tick = std::numeric_limits<uint64_t>::max();
        const Bytes bytes = Encode(request);
        EXPECT_EQ(1u + 16u + 10u, bytes.size());
        auto received = Receive<CharacterMoveRequest>(bytes);
        ASSERT_TRUE(received);
        EXPECT_EQ(request.tick, received->tick);

        // Keeping only the opcode and the movement (17 bytes) still builds a message; the tick
        // that is not there reads as 0.
        auto cut = Receive<CharacterMoveRequest>(Bytes(bytes.begin(), bytes.begin() + 17));
        ASSERT_TRUE(cut);
        ExpectSameMovement(ExampleMovement(), cut->movement);
        EXPECT_EQ(0u, cut->tick);
    }

    TEST(AuthenticationRequestWire, WorkedExample)
    {
        // The bytes are opcode 00, empty textA, the version with its length 07, empty textB, 16
        // movement bytes, house 02, gender 01, gear count 00 and clientState 00, making 1 + 1 + 8
        // + 1 + 16 + 4 = 31 bytes.
        const Bytes bytes = FromHex("00 00 07 33 38 35 66 39 64 64 00 "
                                    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                                    "02 01 00 00");
        ASSERT_EQ(31u, bytes.size());
        EXPECT_EQ(bytes, Encode(ExampleAuthentication()));

        auto received = Receive<AuthenticationRequest>(bytes);
        ASSERT_TRUE(received);
        EXPECT_EQ("385f9dd", received->version);
        EXPECT_TRUE(received->textA.empty());
        EXPECT_TRUE(received->textB.empty());
        EXPECT_EQ(2, received->house);
        EXPECT_EQ(1, received->gender);
        EXPECT_TRUE(received->gear.empty());
        EXPECT_EQ(0u, received->clientState);
    }

    TEST(AuthenticationRequestWire, EveryFieldRoundTrips)
    {
        AuthenticationRequest request = ExampleAuthentication();
        request.textA = String("first");
        request.textB = String("third");
        request.movement = Movement{-1048575.0f, 0.0f, 123.0f, -3.5f, 359.75f};
        request.house = 255;
        request.gender = 0;
        request.clientState = 200;
        // The entries' bytes are built from the index, so a dropped, shifted or reordered entry
        // shows up in the comparison.
        for (int i = 0; i < 255; ++i)
            request.gear.push_back(GearItem{String("item"), String(std::to_string(i).c_str()), i % 3 == 0,
                static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)});

        auto received = Receive<AuthenticationRequest>(Encode(request));
        ASSERT_TRUE(received);
        EXPECT_EQ(request.textA, received->textA);
        EXPECT_EQ(request.version, received->version);
        EXPECT_EQ(request.textB, received->textB);
        ExpectSameMovement(request.movement, received->movement);
        EXPECT_EQ(request.house, received->house);
        EXPECT_EQ(request.gender, received->gender);
        EXPECT_EQ(request.gear, received->gear);
        EXPECT_EQ(request.clientState, received->clientState);
    }

    TEST(AuthenticationRequestWire, NarrowFieldsKeepTheirLowBits)
    {
        AuthenticationRequest request = ExampleAuthentication();
        // 300 does not fit the 8 bits that arrive: only its low byte, 300 - 256 = 44, comes back.
        request.clientState = 300;
        auto received = Receive<AuthenticationRequest>(Encode(request));
        ASSERT_TRUE(received);
        EXPECT_EQ(44u, received->clientState);

        // A peer that puts 258 in the house and 513 in the gear count.
        const Bytes handBuilt = Written([](Buffer::Writer& writer) {
            // The fields are written in the order Encode uses: opcode, textA, version, textB,
            // movement, house, gender, gear count, entries, clientState.
            writer.WriteBits(AuthenticationRequest::Opcode, 8);
            for (int i = 0; i < 3; ++i)
                Serialization::WriteString(writer, String());
            Movement().Serialize(writer);
            Serialization::WriteVarInt(writer, 258);
            Serialization::WriteVarInt(writer, 1);
            // 513 keeps only its low byte, a count of 1. So exactly one entry is read, and the 7
            // after it lands in clientState.
            Serialization::WriteVarInt(writer, 513);
            GearItem{String("a"), String(), true, 2, 0, 0}.Serialize(writer);
            Serialization::WriteVarInt(writer, 7);
        });
        received = Receive<AuthenticationRequest>(handBuilt);
        ASSERT_TRUE(received);
        // 258 narrows to 2 the same way.
        EXPECT_EQ(2, received->house);
        ASSERT_EQ(1u, received->gear.size());
        EXPECT_EQ(String("a"), received->gear[0].id);
        EXPECT_EQ(7u, received->clientState);
    }

    TEST(SendChatMessageRequestWire, StringRoundTrips)
    {
        SendChatMessageRequest request;
        request.message = String("hello there");
        const Bytes bytes = Encode(request);
        // The bytes are opcode 01, then the text's length 0B (11) and its 11 bytes.
        EXPECT_EQ(FromHex("01 0B 68 65 6C 6C 6F 20 74 68 65 72 65"), bytes);
        auto received = Receive<SendChatMessageRequest>(bytes);
        ASSERT_TRUE(received);
        EXPECT_EQ(request.message, received->message);
    }
}
