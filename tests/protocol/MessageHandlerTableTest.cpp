// The receive path both programs run: the factory builds the message, then the
// handler of its opcode gets the owning pointer.

#include "protocol/ClientMessageFactory.h"
#include "protocol/MessageHandlerTable.h"
#include "protocol/ServerMessageFactory.h"
#include "WireTestSupport.h"
#include "support/CountingAllocator.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace Brannock::Testing
{
    namespace
    {
        // Records every call: the slot that ran, the context it was given and
        // the message as it re-encodes. The join request's handler takes the
        // message over, as the server's takes the gear; the others leave it to
        // be released by the table.
        struct ClientRecorder
        {
            struct Call
            {
                uint8_t slot;
                int context;
                Bytes reencoded;
            };

            ClientRecorder()
            {
                ClientMessageTypes::Visit([this](auto tag) {
                    using T = typename decltype(tag)::Type;
                    table[T::Opcode] = [this](UniquePtr<ClientMessage>& message, int context) {
                        calls.push_back({T::Opcode, context, Encode(static_cast<T&>(*message))});
                        if constexpr (std::is_same_v<T, AuthenticationRequest>)
                            taken = std::move(message);
                    };
                });
            }

            bool Dispatch(const Bytes& bytes, int context)
            {
                return table.Dispatch(bytes.data(), static_cast<uint32_t>(bytes.size()), context);
            }

            MessageHandlerTable<ClientMessageFactory, int> table;
            std::vector<Call> calls;
            UniquePtr<ClientMessage> taken;
        };

        AuthenticationRequest Joiner()
        {
            AuthenticationRequest request;
            request.version = String("385f9dd");
            request.movement = Movement{5.0f, -6.0f, 7.0f, 8.5f, -9.25f};
            request.house = 3;
            for (int i = 0; i < 3; ++i)
                request.gear.push_back(GearItem{String("gear_identifier_long_enough_to_allocate"),
                                                String("variation_long_enough_to_allocate"), true,
                                                static_cast<uint8_t>(i), 1, 2});
            return request;
        }

        CharacterMoveRequest Move(uint64_t tick)
        {
            CharacterMoveRequest move;
            move.movement = Movement{-1.0f, 2.0f, -3.0f, 4.0f, 5.0f};
            move.tick = tick;
            return move;
        }
    }

    TEST(MessageHandlerTable, EachOpcodeReachesItsOwnHandlerBuiltWithTheContext)
    {
        ClientRecorder recorder;
        SendChatMessageRequest chat;
        chat.message = String("hello");
        const std::vector<Bytes> sent = {Encode(Move(1ull << 40)), Encode(Joiner()), Encode(chat)};
        for (size_t i = 0; i < sent.size(); ++i)
            EXPECT_TRUE(recorder.Dispatch(sent[i], static_cast<int>(i)));
        ASSERT_EQ(3u, recorder.calls.size());
        const uint8_t opcodes[] = {CharacterMoveRequest::Opcode, AuthenticationRequest::Opcode,
                                   SendChatMessageRequest::Opcode};
        for (size_t i = 0; i < sent.size(); ++i)
        {
            EXPECT_EQ(opcodes[i], recorder.calls[i].slot);
            EXPECT_EQ(static_cast<int>(i), recorder.calls[i].context);
            EXPECT_EQ(sent[i], recorder.calls[i].reencoded);
        }
        // What the handler took over is the message it was handed, whole.
        ASSERT_TRUE(recorder.taken);
        EXPECT_EQ(3u, static_cast<AuthenticationRequest&>(*recorder.taken).gear.size());

        // The server's messages reach the slots of their opcodes, whatever the
        // order of the type list.
        MessageHandlerTable<ServerMessageFactory> client;
        std::vector<std::pair<uint8_t, Bytes>> received;
        ServerMessageTypes::Visit([&](auto tag) {
            using T = typename decltype(tag)::Type;
            client[T::Opcode] = [&received](UniquePtr<ServerMessage>& message) {
                received.emplace_back(T::Opcode, Encode(static_cast<T&>(*message)));
            };
        });
        ServerMessageTypes::Visit([&](auto tag) {
            using T = typename decltype(tag)::Type;
            const Bytes bytes = Encode(T());
            EXPECT_TRUE(client.Dispatch(bytes.data(), static_cast<uint32_t>(bytes.size())));
            ASSERT_FALSE(received.empty());
            EXPECT_EQ(T::Opcode, received.back().first);
            EXPECT_EQ(bytes, received.back().second);
        });
        EXPECT_EQ(ServerMessageTypes::kCount, received.size());
    }

    TEST(MessageHandlerTable, UnknownOpcodesAndMalformedPayloadsReachNoHandlerAndEmptyOnesAreOpcodeZero)
    {
        ClientRecorder recorder;
        for (const uint8_t opcode : {3, 4, 0x80, 0xFF})
            EXPECT_FALSE(recorder.Dispatch(Bytes{opcode, 0, 0}, 0)) << int(opcode);
        // A join request whose first String claims far more than follows.
        EXPECT_FALSE(recorder.Dispatch(Bytes{AuthenticationRequest::Opcode, 0xFF, 0xFF, 0x03, 'x'}, 0));
        EXPECT_TRUE(recorder.calls.empty());
        EXPECT_TRUE(recorder.Dispatch(Bytes{}, 7));
        ASSERT_EQ(1u, recorder.calls.size());
        EXPECT_EQ(AuthenticationRequest::Opcode, recorder.calls[0].slot);
        EXPECT_EQ(Encode(AuthenticationRequest()), recorder.calls[0].reencoded);
    }

    // Whether the handler leaves the message, takes it over or throws, every
    // block goes back to the allocator that built it.
    TEST(MessageHandlerTable, MessagesGoBackToTheirAllocatorWhateverTheHandlerDoes)
    {
        const Bytes join = Encode(Joiner());
        const Bytes move = Encode(Move(77));
        CountingAllocator counting;
        {
            ClientRecorder recorder;
            recorder.table[CharacterMoveRequest::Opcode] = [](UniquePtr<ClientMessage>&, int) {
                throw std::runtime_error("handler failed");
            };
            ScopedAllocator scope(counting);
            ASSERT_TRUE(recorder.Dispatch(join, 0));
            EXPECT_GT(counting.LiveBlocks(), 0u); // taken over, still alive
            EXPECT_THROW(recorder.Dispatch(move, 0), std::runtime_error);
            recorder.taken.reset();
            EXPECT_EQ(0u, counting.LiveBlocks());

            // No memory for one of the join request's Strings: nothing reaches
            // a handler and nothing stays behind.
            LimitedAllocator limited(counting, 1);
            ScopedAllocator refusing(limited);
            EXPECT_FALSE(recorder.Dispatch(join, 0));
            EXPECT_EQ(1u, recorder.calls.size());
        }
        EXPECT_EQ(0u, counting.LiveBlocks());
        EXPECT_EQ(0u, counting.foreignFrees);
    }
}
