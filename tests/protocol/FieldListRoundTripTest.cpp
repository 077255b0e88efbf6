// Every message of both directions, filled with a distinct non-zero value in
// each field, written, built back through its direction's factory and
// written again: the two byte strings match exactly and the build read all
// of them. A field that one direction of the field list skipped, misread or
// narrowed wrongly comes back as a different byte string.

#include "WireTestSupport.h"

#include "protocol/ClientMessageFactory.h"
#include "protocol/ServerMessageFactory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace Brannock::Testing
{
    namespace
    {
        // Holds one message type's three closures. Each closure builds its own message from the
        // same fill, so a case keeps no message between calls and Cases() can be rebuilt whenever
        // it is needed.
        struct RoundTripCase
        {
            // Serves both as the trace label and as the parameterized test's name suffix.
            std::string name;
            // The filled message's bytes.
            std::function<Bytes()> sent;
            // Builds the message from `bytes`, says how many bytes the build
            // read, and writes the built message again.
            std::function<Bytes(const Bytes& bytes, size_t& bytesRead)> again;
            // Writes the filled message at `writer` by one of the Writes.
            std::function<void(Buffer::Writer& writer, int how)> write;
        };

        // The ways a message reaches the wire: its own Serialize, the base
        // class's (through the virtual field slot), and the opcode followed by
        // the field list walked field by field with every check.
        enum Writes : int
        {
            kOwnSerialize,
            kBaseSerialize,
            kCheckedFieldByField,
            // This is not a way of writing. It is the count that sizes the per-way arrays and
            // bounds the loop over them.
            kWriteCount
        };

        // Factory picks the direction whose Extract must rebuild T. The fill lambda sets the
        // fields and is copied into two of the three closures, so both make the same message.
        template <class Factory, class T>
        RoundTripCase Case(std::string name, std::function<void(T&)> fill)
        {
            return {std::move(name),
                    [fill] {
                        T message;
                        fill(message);
                        return Encode(message);
                    },
                    [](const Bytes& bytes, size_t& bytesRead) {
                        // Reads the encoded bytes in place through a view. The reader's byte
                        // position after Extract tells how far the build got.
                        ViewBuffer view(bytes.data(), bytes.size());
                        Buffer::Reader reader(view);
                        // Names the pointer type Extract returns through decltype, without calling
                        // it twice, so one template serves both factories and their different base
                        // classes.
                        UniquePtr<typename decltype(Factory::Extract(reader))::element_type> built =
                            Factory::Extract(reader);
                        bytesRead = reader.GetBytePosition();
                        // A failed build, or one of another type, gives empty bytes, which cannot
                        // equal the non-empty sent bytes. This check also makes sure the
                        // static_cast below only ever sees a real T.
                        if (!built || built->GetOpcode() != T::Opcode)
                            return Bytes();
                        return Encode(static_cast<const T&>(*built));
                    },
                    [fill](Buffer::Writer& writer, int how) {
                        T message;
                        fill(message);
                        if (how == kOwnSerialize)
                            message.Serialize(writer);
                        else if (how == kBaseSerialize)
                            static_cast<const details::Message&>(message).Serialize(writer);
                        else
                        {
                            // The reference way: the opcode in its kOpcodeBits, then the field
                            // list handed straight to a FieldWriter. The test below compares the
                            // other two ways against this one.
                            writer.WriteBits(T::Opcode, details::Message::kOpcodeBits);
                            details::FieldWriter stream(writer);
                            message.Fields(stream);
                        }
                    }};
        }

        // Every component is distinct and non-zero, and the last two have fractions, so a swapped,
        // dropped or truncated movement field changes the bytes.
        const Movement kPose{-48211.0f, 103554.0f, 912.0f, 377.25f, 271.5f};

        GearItem Gear(const char* id, uint8_t slot)
        {
            // Everything except id and slot is fixed and non-empty, so each of an entry's six
            // fields shows up in its bytes.
            return GearItem{String(id), String("Variation_02"), true, slot, 7, 9};
        }

        std::vector<RoundTripCase> Cases()
        {
            using C = ClientMessageFactory;
            using S = ServerMessageFactory;
            // Holds one case per message type in both directions. The suite's parameter is an
            // index into this vector, which is built afresh on every call.
            return {
                Case<C, AuthenticationRequest>("AuthenticationRequest",
                    [](AuthenticationRequest& m) {
                        m.textA = String("a");
                        m.version = String("385f9dd");
                        m.textB = String("a text longer than fifteen characters");
                        m.movement = kPose;
                        m.house = 2;
                        m.gender = 1;
                        m.gear = {Gear("Hat_Red", 3), Gear("Boots_Black", 4)};
                        m.clientState = 200;
                    }),
                Case<C, SendChatMessageRequest>("SendChatMessageRequest",
                    [](SendChatMessageRequest& m) { m.message = String("hello"); }),
                Case<C, CharacterMoveRequest>("CharacterMoveRequest",
                    [](CharacterMoveRequest& m) {
                        m.movement = kPose;
                        // All 64 bits are set, so the tick travels in its widest form.
                        m.tick = ~uint64_t(0);
                    }),
                Case<S, AuthenticationResponse>("AuthenticationResponse",
                    [](AuthenticationResponse& m) {
                        m.head = 250;
                        m.text = String("response");
                        // 300000 needs more than 16 bits, and the flags are mixed. A field
                        // narrowed too far, or two flags swapped, would change the bytes.
                        m.info = AuthenticationResponseInfo{300000, true, false, true};
                        // All 32 bits are set.
                        m.tail = 0xFFFFFFFF;
                    }),
                Case<S, CharacterSpawnRequest>("CharacterSpawnRequest",
                    [](CharacterSpawnRequest& m) {
                        m.numberA = 17;
                        m.position[0] = -5.0f;
                        m.position[1] = 1048575.0f;
                        m.position[2] = 3.0f;
                        Serialization::UnpackAngles(0xBFFF7FFF, m.angles[0], m.angles[1]);
                        // Only the top bit of 32 is set, so a field narrowed below 32 bits on
                        // either side would lose it.
                        m.numberB = 1u << 31;
                        m.flagA = true;
                        m.flagB = false;
                    }),
                Case<S, NotifyChatMessageBroadcast>("NotifyChatMessageBroadcast",
                    [](NotifyChatMessageBroadcast& m) {
                        m.textA = String("from");
                        m.textB = String("text");
                    }),
                Case<S, StringCacheUpdate>("StringCacheUpdate",
                    [](StringCacheUpdate& m) {
                        m.number = 65535;
                        // An empty String sits between two others, so a zero length must not knock
                        // the strings after it out of step.
                        m.strings = {String("one"), String(), String("three")};
                    }),
                Case<S, NotifyPlayerLeft>("NotifyPlayerLeft",
                    [](NotifyPlayerLeft& m) {
                        // All 32 bits are set.
                        m.id = 0xFFFFFFFF;
                        m.text = String("left");
                    }),
                Case<S, NotifyPlayerJoined>("NotifyPlayerJoined",
                    [](NotifyPlayerJoined& m) {
                        m.id = 3;
                        m.text = String("joined");
                        m.movement = kPose;
                        // The value needs more than 32 bits, so a tick cut to 32 bits on either
                        // side would come back different.
                        m.tick = 1734331200123;
                        m.house = 255;
                        m.gender = 1;
                        m.gear = {Gear("a", 2)};
                    }),
                Case<S, NotifyCharacterMove>("NotifyCharacterMove",
                    [](NotifyCharacterMove& m) {
                        m.id = 17;
                        m.tick = 1734331200123;
                        m.movement = kPose;
                    }),
                Case<S, NotifyWorldUpdate>("NotifyWorldUpdate",
                    [](NotifyWorldUpdate& m) {
                        m.hour = 23;
                        m.minute = 59;
                        m.second = 58;
                        m.day = 31;
                        m.month = 12;
                        // 65535 fills 16 bits.
                        m.year = 65535;
                        m.weather = String("Summer_Overcast_Heavy_01");
                        m.season = 4;
                    }),
            };
        }

        // Parameterized over the index into Cases().
        class FieldListRoundTrip : public ::testing::TestWithParam<size_t>
        {
        };

        TEST_P(FieldListRoundTrip, WritesBackTheSameBytesAfterReadingThemAll)
        {
            // Copies the case out, because the vector Cases() returns is a temporary.
            const RoundTripCase roundTrip = Cases()[GetParam()];
            SCOPED_TRACE(roundTrip.name);
            const Bytes sent = roundTrip.sent();
            size_t bytesRead = 0;
            // Equal bytes show that each field came back. bytesRead equal to the size shows the
            // build neither stopped early nor read past the message.
            const Bytes again = roundTrip.again(sent, bytesRead);
            EXPECT_EQ(again, sent);
            EXPECT_EQ(bytesRead, sent.size());
        }

        // Whatever room the Buffer has (none, too little, just enough, plenty)
        // and wherever in a byte the message starts, every way of writing it
        // gives the same bytes and grows the Buffer alike; bytes the writers
        // leave past the stream are not part of it.
        TEST_P(FieldListRoundTrip, WritesTheSameBytesWhateverRoomTheBufferHas)
        {
            const RoundTripCase roundTrip = Cases()[GetParam()];
            SCOPED_TRACE(roundTrip.name);
            // The aligned message size sets how far room has to go before it counts as plenty.
            const size_t messageBytes = roundTrip.sent().size();
            for (uint32_t leadBits = 0; leadBits < 8; ++leadBits)
            {
                // Runs from no room up to twice the message plus 64 bytes. This passes through
                // every point where a write has to grow the Buffer partway through a field.
                for (size_t room = 0; room <= 2 * messageBytes + 64; ++room)
                {
                    SCOPED_TRACE("lead bits " + std::to_string(leadBits) + ", room " + std::to_string(room));
                    Bytes written[kWriteCount];
                    size_t grownTo[kWriteCount] = {};
                    for (int how = 0; how < kWriteCount; ++how)
                    {
                        // The Buffer starts with room bytes; the writers grow it when they pass
                        // its end, and its final size is compared below.
                        Buffer buffer(room);
                        // Fills the room with a non-zero pattern. A writer that only ORs bits in,
                        // counting on fresh bytes being zero, then writes different bytes from one
                        // that clears them.
                        if (room != 0)
                            std::memset(buffer.GetData(), 0xA5, room);
                        Buffer::Writer writer(buffer);
                        // Puts leadBits bits before the message so it starts partway into a byte;
                        // with 0 nothing is written.
                        writer.WriteBits(0x55, leadBits);
                        roundTrip.write(writer, how);
                        // Only the bytes up to the writer's position count. Whatever the Buffer
                        // holds past it, pattern or growth, is ignored.
                        written[how] = Bytes(buffer.GetData(), buffer.GetData() + writer.GetBytePosition());
                        grownTo[how] = buffer.GetSize();
                    }
                    ASSERT_EQ(written[kOwnSerialize], written[kCheckedFieldByField]);
                    ASSERT_EQ(written[kBaseSerialize], written[kCheckedFieldByField]);
                    ASSERT_EQ(grownTo[kOwnSerialize], grownTo[kCheckedFieldByField]);
                    ASSERT_EQ(grownTo[kBaseSerialize], grownTo[kCheckedFieldByField]);
                    // Only a message that starts on a byte boundary can match sent, which has no
                    // lead bits.
                    if (leadBits == 0)
                    {
                        ASSERT_EQ(written[kOwnSerialize], roundTrip.sent());
                    }
                }
            }
        }

        // Runs over every index of Cases() and names each instance after its message type.
        INSTANTIATE_TEST_SUITE_P(EveryMessage, FieldListRoundTrip, ::testing::Range<size_t>(0, Cases().size()),
                                 [](const auto& info) { return Cases()[info.param].name; });
    }
}
