// The receive side shared by the server and the client: one decode into a
// reused message per type, then that type's handler.

#include "protocol/ClientMessages.h"
#include "protocol/MessagePipeline.h"
#include "protocol/ServerMessages.h"
#include "WireTestSupport.h"
#include "support/CountingAllocator.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace Brannock::Testing
{
    namespace
    {
        // Records every call: the handler's type, the context it was given
        // and the message as it re-encodes.
        struct Recorder
        {
            // One entry per handler call, kept in call order so a test can match the n-th dispatch
            // to the n-th entry.
            struct Call
            {
                // Taken from the Opcode of the overload that ran, so it shows which handler the
                // pipeline chose, not just which byte arrived.
                uint8_t opcode;
                int context;
                Bytes reencoded;
            };

            // Every message type except AuthenticationRequest lands here; for that type the
            // non-template overload below is an exact match and wins over this template.
            template <class Message>
            void Handle(Message& message, int context)
            {
                calls.push_back({Message::Opcode, context, Encode(message)});
            }

            // A handler that takes the message's contents over, as the
            // server's join handler takes the gear.
            void Handle(AuthenticationRequest& request, int context)
            {
                // Recorded before the gear is moved out, so the re-encoding still carries the gear
                // and can be compared with the bytes sent.
                calls.push_back({AuthenticationRequest::Opcode, context, Encode(request)});
                // The request is left holding only a moved-from gear list; the reuse test checks
                // that the next request decoded into this instance shows nothing of it.
                taken = std::move(request.gear);
            }

            std::vector<Call> calls;
            // Gear of the most recent join request; the first test expects the three items of
            // Joiner here.
            Vector<GearItem> taken;
        };

        using ClientPipeline = details::MessagePipeline<ClientMessageTypes, Recorder, int>;

        // Its handler takes no context, matching a pipeline built without a context type.
        struct ServerRecorder
        {
            template <class Message>
            void Handle(Message& message)
            {
                opcodes.push_back(Message::Opcode);
                reencoded.push_back(Encode(message));
            }
            std::vector<uint8_t> opcodes;
            std::vector<Bytes> reencoded;
        };

        // Keeps the ticks of the moves, in room reserved beforehand.
        struct MoveTicks
        {
            // Only moves are recorded; the template below swallows every other type.
            void Handle(CharacterMoveRequest& move, int) { ticks.push_back(move.tick); }
            template <class Message>
            void Handle(Message&, int)
            {
            }
            std::vector<uint64_t> ticks;
        };

        // Three gear items with long Strings; the limited-allocator test needs decoding this
        // request to take more than one allocation, or it would not fail.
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

        // Narrows the size to the uint32_t the pipeline takes; the payloads here stay far below
        // that limit.
        bool Dispatch(ClientPipeline& pipeline, const Bytes& bytes, int context)
        {
            return pipeline.Dispatch(bytes.data(), static_cast<uint32_t>(bytes.size()), context);
        }
    }

    TEST(MessagePipeline, EachOpcodeReachesItsOwnHandlerDecodedWithTheContext)
    {
        Recorder recorder;
        ClientPipeline pipeline(recorder);
        SendChatMessageRequest chat;
        chat.message = String("hello");
        // A tick of 2^40 does not fit in 32 bits, so any narrowing on its way through would show
        // as a mismatch in the re-encoding.
        const std::vector<Bytes> sent = {Encode(Move(1ull << 40)), Encode(Joiner()), Encode(chat)};
        for (size_t i = 0; i < sent.size(); ++i)
            EXPECT_TRUE(Dispatch(pipeline, sent[i], static_cast<int>(i)));
        ASSERT_EQ(3u, recorder.calls.size());
        const uint8_t opcodes[] = {CharacterMoveRequest::Opcode, AuthenticationRequest::Opcode,
                                   SendChatMessageRequest::Opcode};
        for (size_t i = 0; i < sent.size(); ++i)
        {
            EXPECT_EQ(opcodes[i], recorder.calls[i].opcode);
            EXPECT_EQ(static_cast<int>(i), recorder.calls[i].context);
            // Matching bytes mean the decode into the reused instance lost nothing and added
            // nothing.
            EXPECT_EQ(sent[i], recorder.calls[i].reencoded);
        }
        // The three items the handler moved out are those of the decoded request.
        EXPECT_EQ(3u, recorder.taken.size());

        // The server's messages, slots by opcode rather than list order.
        ServerRecorder client;
        details::MessagePipeline<ServerMessageTypes, ServerRecorder> serverPipeline(client);
        // Each server type, default-constructed, is sent once in type-list order.
        ServerMessageTypes::Visit([&](auto tag) {
            using T = typename decltype(tag)::Type;
            const Bytes bytes = Encode(T());
            EXPECT_TRUE(serverPipeline.Dispatch(bytes.data(), static_cast<uint32_t>(bytes.size())));
        });
        ASSERT_EQ(ServerMessageTypes::kCount, client.opcodes.size());
        size_t i = 0;
        ServerMessageTypes::Visit([&](auto tag) {
            using T = typename decltype(tag)::Type;
            // The i-th call must come from the i-th visited type, which holds only if each
            // opcode's slot holds its own type, whatever its place in the list.
            EXPECT_EQ(T::Opcode, client.opcodes[i]);
            EXPECT_EQ(Encode(T()), client.reencoded[i]);
            ++i;
        });
    }

    TEST(MessagePipeline, UnknownOpcodesReachNoHandlerAndEmptyPayloadsAreOpcodeZero)
    {
        Recorder recorder;
        ClientPipeline pipeline(recorder);
        // The first byte alone decides; the two zero bytes after an unknown opcode never reach a
        // handler.
        for (const uint8_t opcode : {3, 4, 0x80, 0xFF})
            EXPECT_FALSE(Dispatch(pipeline, Bytes{opcode, 0, 0}, 0)) << int(opcode);
        EXPECT_TRUE(recorder.calls.empty());
        // Zero bytes read as opcode 0, the join request, with every field at its default, as the
        // next check shows.
        EXPECT_TRUE(Dispatch(pipeline, Bytes{}, 0));
        ASSERT_EQ(1u, recorder.calls.size());
        EXPECT_EQ(Encode(AuthenticationRequest()), recorder.calls[0].reencoded);
    }

    // A message decoded into the instance an earlier one filled shows none
    // of the earlier fields, whether the handler took them over or not.
    TEST(MessagePipeline, AReusedMessageKeepsNothingOfTheOneBefore)
    {
        Recorder recorder;
        ClientPipeline pipeline(recorder);
        const Bytes full = Encode(Joiner());
        // First fills the join request's reused instance with the full example.
        ASSERT_TRUE(Dispatch(pipeline, full, 0));
        // Opcode and the first, empty String: everything else is missing.
        ASSERT_TRUE(Dispatch(pipeline, Bytes(full.begin(), full.begin() + 2), 0));
        const Bytes move = Encode(Move(77));
        ASSERT_TRUE(Dispatch(pipeline, move, 0));
        // Only the move's opcode: tick 77 and the movement of the previous move must not survive.
        ASSERT_TRUE(Dispatch(pipeline, Bytes(move.begin(), move.begin() + 1), 0));
        ASSERT_EQ(4u, recorder.calls.size());
        // Equal to a default request, so the version, movement, house and gear of the first call
        // are all gone.
        EXPECT_EQ(Encode(AuthenticationRequest()), recorder.calls[1].reencoded);
        EXPECT_EQ(Encode(CharacterMoveRequest()), recorder.calls[3].reencoded);
    }

    TEST(MessagePipeline, MovesTakeNothingFromTheAllocator)
    {
        MoveTicks recorder;
        // Reserved before the counting allocator is installed, so no push during the loop needs to
        // grow the vector.
        recorder.ticks.reserve(100);
        details::MessagePipeline<ClientMessageTypes, MoveTicks, int> pipeline(recorder);
        CountingAllocator counting;
        ScopedAllocator scope(counting);
        for (uint64_t tick = 0; tick < 100; ++tick)
        {
            const Bytes bytes = [&] {
                // Encoding goes to the default allocator for this block only, so the count covers
                // the dispatch alone.
                ScopedAllocator heap(*Allocator::GetDefault());
                return Encode(Move(tick));
            }();
            ASSERT_TRUE(pipeline.Dispatch(bytes.data(), static_cast<uint32_t>(bytes.size()), 0));
        }
        // Decoding a move into the reused instance takes no block, 100 times over.
        EXPECT_EQ(0u, counting.allocations);
        ASSERT_EQ(100u, recorder.ticks.size());
        EXPECT_EQ(99u, recorder.ticks.back());
    }

    TEST(MessagePipeline, AllocationFailureWhileDecodingReachesNoHandlerAndLeaksNothing)
    {
        const Bytes bytes = Encode(Joiner());
        Recorder recorder;
        CountingAllocator counting;
        {
            // With a limit of 1, the join request's decode runs out of memory before it ends.
            LimitedAllocator limited(counting, 1);
            ScopedAllocator scope(limited);
            // Built inside the limited scope and destroyed when the block closes, so the count
            // below also covers anything the pipeline itself holds.
            ClientPipeline pipeline(recorder);
            EXPECT_FALSE(Dispatch(pipeline, bytes, 0));
        }
        // A failed decode reports false and calls no handler.
        EXPECT_TRUE(recorder.calls.empty());
        // Whatever the partial decode built has been given back.
        EXPECT_EQ(0u, counting.LiveBlocks());
    }
}
