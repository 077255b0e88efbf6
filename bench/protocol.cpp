// Encode and decode cost of the messages on the hot paths: the movement report
// and its relay (every 100 ms per player), and a join request with a full set
// of gear. One iteration is one message; decode includes building the message
// through its factory and releasing it.
#include "framework/Buffer.h"
#include "protocol/ClientMessageFactory.h"
#include "protocol/ServerMessageFactory.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace Brannock;

namespace
{
    constexpr size_t kSendBufferBytes = 65536;
    constexpr int kGearItems = 20;

    const Movement kPose{-48211.0f, 103554.0f, 912.0f, 377.25f, 271.5f};

    CharacterMoveRequest MoveRequest()
    {
        CharacterMoveRequest request;
        request.movement = kPose;
        request.tick = 1734331200123;
        return request;
    }

    NotifyCharacterMove MoveNotice()
    {
        NotifyCharacterMove notice;
        notice.id = 17;
        notice.tick = 1734331200123;
        notice.movement = kPose;
        return notice;
    }

    AuthenticationRequest JoinRequest()
    {
        AuthenticationRequest request;
        request.version = String("385f9dd");
        request.movement = kPose;
        request.house = 2;
        request.gender = 1;
        request.clientState = 3;
        for (int i = 0; i < kGearItems; ++i)
        {
            const std::string id = "Gear_Outfit_Piece_" + std::to_string(i);
            request.gear.push_back(GearItem{String(id.c_str()), String("Variation_02"), i % 4 != 0,
                static_cast<uint8_t>(i), 0, 1});
        }
        return request;
    }

    template <class Message>
    void Encode(benchmark::State& state, const Message& message)
    {
        Buffer buffer(kSendBufferBytes);
        size_t bytes = 0;
        for (auto _ : state)
        {
            Buffer::Writer writer(buffer);
            message.Serialize(writer);
            bytes = writer.GetBytePosition();
            benchmark::DoNotOptimize(buffer.GetData());
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations());
        state.counters["bytes"] = static_cast<double>(bytes);
    }

    template <class Factory, class Message>
    void Decode(benchmark::State& state, const Message& message)
    {
        Buffer buffer(kSendBufferBytes);
        Buffer::Writer writer(buffer);
        message.Serialize(writer);
        ViewBuffer payload(buffer.GetData(), writer.GetBytePosition());
        for (auto _ : state)
        {
            Buffer::Reader reader(payload);
            auto built = Factory::Extract(reader);
            benchmark::DoNotOptimize(built.get());
        }
        state.SetItemsProcessed(state.iterations());
    }
}

static void BM_EncodeCharacterMoveRequest(benchmark::State& state) { Encode(state, MoveRequest()); }
static void BM_DecodeCharacterMoveRequest(benchmark::State& state) { Decode<ClientMessageFactory>(state, MoveRequest()); }
static void BM_EncodeNotifyCharacterMove(benchmark::State& state) { Encode(state, MoveNotice()); }
static void BM_DecodeNotifyCharacterMove(benchmark::State& state) { Decode<ServerMessageFactory>(state, MoveNotice()); }
static void BM_EncodeAuthenticationRequest20Gear(benchmark::State& state) { Encode(state, JoinRequest()); }
static void BM_DecodeAuthenticationRequest20Gear(benchmark::State& state) { Decode<ClientMessageFactory>(state, JoinRequest()); }

BENCHMARK(BM_EncodeCharacterMoveRequest);
BENCHMARK(BM_DecodeCharacterMoveRequest);
BENCHMARK(BM_EncodeNotifyCharacterMove);
BENCHMARK(BM_DecodeNotifyCharacterMove);
BENCHMARK(BM_EncodeAuthenticationRequest20Gear);
BENCHMARK(BM_DecodeAuthenticationRequest20Gear);
