// The client's per-tick cost with 100 remote players, in the simulated game:
// RemotePlayer::Update per player next to the three engine calls it cannot
// avoid (place, turn, drive) made directly; and the whole client tick
// (GameTick, then Client::Update with the relayed moves of that tick handed
// in) connected to an in-process server, next to the same tick with no
// remote players. Process CPU time: every thread counts. The simulated
// engine records every call it receives, which costs far more than a call
// itself; the remote characters' call operation is therefore replaced by one
// that only counts, so that the figures are the client's own work.

#include "client/ClientOwner.h"
#include "client/FarlinkClient.h"
#include "client/RemotePlayer.h"
#include "engine/ActorFunctions.h"
#include "engine/EngineAbi.h"
#include "engine/EngineFunctions.h"
#include "engine/EngineWrappers.h"
#include "engine/HostCallbacks.h"
#include "framework/Buffer.h"
#include "server/FarlinkServer.h"
#include "sim/SimulatedGame.h"

#include "tests/server/ServerConfigFile.h"
#include "tests/server/TempDir.h"
#include "tests/support/ManualTime.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace
{
    using Farlink::Sim::SimulatedGame;

    constexpr int kIterations = 300;
    constexpr int64_t kTickMs = 16;
    constexpr int kMovesEveryTicks = 6; // one move per player every ~100 ms

    // A call operation (virtual slot 68) that only counts the calls.
    constexpr size_t kCallSlot = 68;
    constexpr size_t kTableSlots = 128;
    uint64_t g_quietCalls = 0;
    void FARLINK_ENGINE_CALL QuietCall(void*, void*, void*)
    {
        ++g_quietCalls;
    }

    // Gives a character a table of virtual operations like its own, but
    // with the counting call operation.
    void Quiet(void* character)
    {
        static void* table[kTableSlots];
        static bool filled = false;
        void* const* own = nullptr;
        std::memcpy(&own, character, sizeof(own));
        if (!filled)
        {
            std::memcpy(table, own, sizeof(table));
            table[kCallSlot] = reinterpret_cast<void*>(&QuietCall);
            filled = true;
        }
        void* const* quiet = table;
        std::memcpy(character, &quiet, sizeof(quiet));
    }

    // A fresh simulated world with the client's engine functions in place,
    // and a local character under a player controller.
    void* FreshWorld()
    {
        SimulatedGame& game = SimulatedGame::Get();
        Farlink::ResolveEngineFunctions();
        Farlink::ResolveActorFunctions();
        Farlink::SetHostCallbacks(&SimulatedGame::HostFindObjectByHash, &SimulatedGame::HostNameToString);
        // The simulated engine records every call; growing that record once
        // beforehand keeps its first growth out of whichever figure comes first.
        for (int i = 0; i < kIterations * 100 * 4; ++i)
            Farlink::GetDay();
        game.Reset();
        return game.CreatePlayerController(game.CreateCharacter({0, 0, 0}, 0, 0));
    }

    // Player i's pose at time t: riding a circle at a speed around 30.
    Brannock::Movement PoseAt(int player, uint64_t t)
    {
        const float angle = static_cast<float>(t % 36000) / 100.0f + static_cast<float>(player);
        return {1000.0f * std::cos(angle / 57.3f) + static_cast<float>(player) * 10, 1000.0f * std::sin(angle / 57.3f),
                50, 25.0f + static_cast<float>((t / 700 + player) % 10), std::fmod(angle + 90, 360.0f)};
    }

    void BM_RemotePlayerUpdate(benchmark::State& state)
    {
        const int players = static_cast<int>(state.range(0));
        void* controller = FreshWorld();
        const uint64_t start = 1'000'000;
        std::vector<std::unique_ptr<Farlink::RemotePlayer>> remote;
        for (int i = 0; i < players; ++i)
        {
            remote.push_back(std::make_unique<Farlink::RemotePlayer>(i, PoseAt(i, start), start, controller, 0, 0));
            Quiet(remote.back()->Actor());
            for (uint64_t t = start + 100; t <= start + 400 + kIterations * kTickMs; t += 100)
                remote.back()->AddSnapshot(t, PoseAt(i, t));
        }
        uint64_t now = start + 300;
        const uint64_t callsBefore = g_quietCalls;
        for (auto _ : state)
        {
            now += kTickMs;
            for (auto& player : remote)
                player->Update(now);
        }
        state.counters["engine_calls_per_player"] =
            static_cast<double>(g_quietCalls - callsBefore) /
            (static_cast<double>(state.iterations()) * players);
        if (SimulatedGame::Get().BadCalls() != 0)
            state.SkipWithError(SimulatedGame::Get().BadCallReasons().front().c_str());
        state.counters["per_player"] =
            benchmark::Counter(static_cast<double>(state.iterations()) * players, benchmark::Counter::kIsRate |
                                                                                     benchmark::Counter::kInvert);
    }

    // The floor: the three engine calls of a moving character's update, for
    // characters spawned the same way.
    void BM_EngineCallsOnly(benchmark::State& state)
    {
        const int players = static_cast<int>(state.range(0));
        void* controller = FreshWorld();
        std::vector<std::unique_ptr<Farlink::RemotePlayer>> remote;
        for (int i = 0; i < players; ++i)
        {
            remote.push_back(std::make_unique<Farlink::RemotePlayer>(i, PoseAt(i, 0), 0, controller, 0, 0));
            Quiet(remote.back()->Actor());
        }
        float x = 0;
        for (auto _ : state)
        {
            x += 1;
            for (auto& player : remote)
            {
                Farlink::HitRecord hit;
                Farlink::PlaceActor(player->Actor(), {x, 2, 3}, false, hit, true);
                Farlink::TurnActor(player->Actor(), {0, x, 0}, true);
                Farlink::DriveCharacter(player->Actor(), 30, {1, 0, 0});
            }
        }
        state.counters["per_player"] =
            benchmark::Counter(static_cast<double>(state.iterations()) * players, benchmark::Counter::kIsRate |
                                                                                     benchmark::Counter::kInvert);
    }

    class BenchOwner final : public Farlink::ClientOwner
    {
    public:
        void* PlayerController() const override { return controller; }
        void OnConnected() override {}
        void OnDisconnected(Brannock::DisconnectReason) override {}
        void* controller = nullptr;
    };

    std::string Serialized(const Brannock::ServerMessage& message)
    {
        Brannock::Buffer buffer;
        Brannock::Buffer::Writer writer(buffer);
        message.Serialize(writer);
        return std::string(reinterpret_cast<const char*>(buffer.GetData()), writer.GetBytePosition());
    }

    void BM_ClientTick(benchmark::State& state)
    {
        const int players = static_cast<int>(state.range(0));
        ServerTesting::TempDir folder;
        ServerTesting::WriteServerConfig(folder.Path(), 0);
        ServerTesting::ScopedCurrentPath cwd(folder.Path());
        FarlinkServer server;
        spdlog::set_level(spdlog::level::warn);

        BenchOwner owner;
        owner.controller = FreshWorld();
        Brannock::Testing::ManualTime time(Brannock::TimeSource::Steady().NowNs());
        Farlink::FarlinkClient client(&owner, time);
        client.OnWorldBegin(nullptr);
        client.Connect("127.0.0.1:" + std::to_string(server.GetListenPort()));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!client.IsAuthenticated() && std::chrono::steady_clock::now() < deadline)
        {
            server.Update();
            client.GameTick(owner.controller);
            client.Update();
        }
        if (!client.IsAuthenticated())
        {
            state.SkipWithError("the client did not authenticate");
            return;
        }

        // The other players as the server would announce them, and the
        // moves that arrive in each tick.
        const uint64_t start = client.GetClock().GetTick();
        for (int i = 0; i < players; ++i)
        {
            Brannock::NotifyPlayerJoined join;
            join.id = static_cast<uint32_t>(1000 + i);
            join.movement = PoseAt(i, start);
            join.tick = start - 100;
            join.gear.resize(3);
            for (Brannock::GearItem& item : join.gear)
                item.id = "Gear_Item";
            const std::string bytes = Serialized(join);
            client.OnMessage(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
            Quiet(client.FindRemotePlayer(join.id)->Actor());
        }
        std::vector<std::vector<std::string>> movesPerTick(kIterations + 1);
        for (int k = 0; k <= kIterations; ++k)
            for (int i = k % kMovesEveryTicks; i < players; i += kMovesEveryTicks)
            {
                Brannock::NotifyCharacterMove move;
                move.id = static_cast<uint32_t>(1000 + i);
                move.tick = start + static_cast<uint64_t>(k * kTickMs);
                move.movement = PoseAt(i, move.tick);
                movesPerTick[k].push_back(Serialized(move));
            }

        int k = 0;
        for (auto _ : state)
        {
            time.Advance(std::chrono::milliseconds(kTickMs));
            client.GameTick(owner.controller);
            client.Update();
            for (const std::string& move : movesPerTick[k])
                client.OnMessage(reinterpret_cast<const uint8_t*>(move.data()), static_cast<uint32_t>(move.size()));
            k = (k + 1) % (kIterations + 1);
            state.PauseTiming();
            server.Update();
            state.ResumeTiming();
        }
        if (client.RemotePlayerCount() != static_cast<size_t>(players) || !client.IsConnected())
            state.SkipWithError("the remote players or the connection went away");
        client.ClearRemotePlayers();
        spdlog::set_level(spdlog::level::info);
    }
}

BENCHMARK(BM_EngineCallsOnly)->Arg(100)->Iterations(kIterations)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RemotePlayerUpdate)->Arg(100)->Iterations(kIterations)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientTick)->Arg(0)->Arg(100)->Iterations(kIterations)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
