// Hostile clients against a real FarlinkServer process while a player moves
// every 100 ms and another watches: one authenticated client flooding moves
// as fast as its ENet queue drains; connections that never authenticate and
// send join requests whose gear claims far more than the datagram holds; fresh
// connections that each send a bad version and are kicked; and 17 loopback
// addresses opening 40 connections each that never authenticate. Reported for
// a quiet phase (the baseline) and for the attack, in the same run: the
// server's peak resident memory, the watcher's relay latency for the mover's
// moves (median and p99), the longest gap between two relayed moves, and the
// time a new player takes to join. The server process counts every thread it
// has; the figures are ratios to the quiet phase.

#include "bench/FloodingClient.h"
#include "bench/HostileConnections.h"
#include "framework/Packet.h"
#include "framework/TimeSource.h"
#include "tests/server/ServerProcess.h"
#include "tests/server/TestClient.h"
#include "tests/support/HostilePayloads.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using namespace std::chrono_literals;
    using ServerTesting::TestClient;

    constexpr auto kBaseline = 5s;
    constexpr auto kFlood = 30s;
    constexpr auto kMoveInterval = 100ms;
    constexpr auto kJoinInterval = 5s;

    int64_t NowUs() { return Brannock::TimeSource::Steady().NowNs() / 1000; }

    struct PhaseFigures
    {
        std::vector<double> relayMs;
        // The longest time between two of the mover's moves reaching the watcher.
        double longestGapMs = 0;
        std::vector<double> joinMs;
        size_t movesSent = 0;
        size_t joinsFailed = 0;
        // Of those, the joiners that did not even get a connection.
        size_t connectsFailed = 0;
    };

    double Percentile(std::vector<double> values, double fraction)
    {
        if (values.empty())
            return -1;
        std::sort(values.begin(), values.end());
        return values[std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())))];
    }

    // Drives the mover, the watcher and one new player every kJoinInterval for
    // `duration`, on this thread.
    PhaseFigures RunPhase(uint16_t port, TestClient& mover, TestClient& watcher, std::chrono::seconds duration)
    {
        PhaseFigures figures;
        const auto end = std::chrono::steady_clock::now() + duration;
        auto nextMove = std::chrono::steady_clock::now();
        auto nextJoin = std::chrono::steady_clock::now() + 1s;
        int64_t lastRelayUs = 0;
        const auto tick = [&] {
            const auto now = std::chrono::steady_clock::now();
            if (now >= nextMove)
            {
                Brannock::CharacterMoveRequest move;
                move.tick = static_cast<uint64_t>(NowUs());
                mover.Send(move);
                ++figures.movesSent;
                nextMove += kMoveInterval;
            }
            mover.Pump();
            while (mover.Next(0ms))
            {
            }
            while (auto message = watcher.Next(0ms))
            {
                if (message->GetOpcode() != Brannock::NotifyCharacterMove::Opcode)
                    continue;
                const uint64_t sentUs = static_cast<Brannock::NotifyCharacterMove&>(*message).tick;
                // The flooder's moves carry tick 0.
                if (sentUs == 0)
                    continue;
                const int64_t nowUs = NowUs();
                figures.relayMs.push_back(static_cast<double>(nowUs - static_cast<int64_t>(sentUs)) / 1000.0);
                if (lastRelayUs != 0)
                    figures.longestGapMs =
                        std::max(figures.longestGapMs, static_cast<double>(nowUs - lastRelayUs) / 1000.0);
                lastRelayUs = nowUs;
            }
        };
        while (std::chrono::steady_clock::now() < end)
        {
            tick();
            if (std::chrono::steady_clock::now() >= nextJoin)
            {
                nextJoin += kJoinInterval;
                const int64_t start = NowUs();
                TestClient joiner;
                joiner.SetIdle([&] {
                    SteamNetworkingSockets()->RunCallbacks();
                    tick();
                    std::this_thread::sleep_for(200us);
                });
                bool joined = joiner.Connect(port, 10s);
                if (!joined)
                    ++figures.connectsFailed;
                if (joined)
                {
                    joiner.Send(ServerTesting::MakeJoinRequest());
                    joined = joiner.NextAs<Brannock::AuthenticationResponse>(10s) != nullptr;
                }
                if (joined)
                    figures.joinMs.push_back(static_cast<double>(NowUs() - start) / 1000.0);
                else
                    ++figures.joinsFailed;
            }
            std::this_thread::sleep_for(200us);
        }
        return figures;
    }

    // What an attack started; stopped when the returned object goes.
    using Attack = std::function<std::shared_ptr<void>(uint16_t port)>;
    // Its own figures for the counters, read when the attack phase ends.
    using AttackFigures = std::function<void(benchmark::State&, double seconds)>;

    // Two honest players, a quiet phase, then `attack` for kFlood, with one
    // new player joining every kJoinInterval in both phases.
    void RunAttack(benchmark::State& state, const Attack& attack, const AttackFigures& figures = {})
    {
        for (auto _ : state)
        {
            ServerTesting::ServerProcess server;
            server.WriteConfig(ServerTesting::FreePort());
            const uint16_t port = server.StartAndWait();
            if (port == 0)
            {
                state.SkipWithError("the server did not start");
                return;
            }
            TestClient mover;
            TestClient watcher;
            for (TestClient* client : {&mover, &watcher})
            {
                if (!client->Connect(port))
                {
                    state.SkipWithError("a player could not connect");
                    return;
                }
                client->Send(ServerTesting::MakeJoinRequest());
                if (!client->NextAs<Brannock::AuthenticationResponse>())
                {
                    state.SkipWithError("a player could not join");
                    return;
                }
            }

            const size_t startKiB = server.StatusKiB("VmRSS");
            const PhaseFigures quiet = RunPhase(port, mover, watcher, kBaseline);
            const size_t quietPeakKiB = server.StatusKiB("VmHWM");

            const std::shared_ptr<void> running = attack(port);
            const auto floodStart = std::chrono::steady_clock::now();
            const PhaseFigures flood = RunPhase(port, mover, watcher, kFlood);
            const double floodSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
            const size_t floodPeakKiB = server.StatusKiB("VmHWM");
            if (figures)
                figures(state, floodSeconds);

            const double quietMedian = Percentile(quiet.relayMs, 0.5);
            const double floodMedian = Percentile(flood.relayMs, 0.5);
            const double quietP99 = Percentile(quiet.relayMs, 0.99);
            const double floodP99 = Percentile(flood.relayMs, 0.99);
            state.SetIterationTime(floodSeconds);
            state.counters["ServerStartRssMiB"] = static_cast<double>(startKiB) / 1024;
            state.counters["QuietPeakRssMiB"] = static_cast<double>(quietPeakKiB) / 1024;
            state.counters["FloodPeakRssMiB"] = static_cast<double>(floodPeakKiB) / 1024;
            state.counters["FloodRssGrowthMiB"] = (static_cast<double>(floodPeakKiB) - static_cast<double>(quietPeakKiB)) / 1024;
            state.counters["QuietRelayMedianMs"] = quietMedian;
            state.counters["QuietRelayP99Ms"] = quietP99;
            state.counters["QuietLongestGapMs"] = quiet.longestGapMs;
            state.counters["FloodRelayMedianMs"] = floodMedian;
            state.counters["FloodRelayP99Ms"] = floodP99;
            state.counters["FloodLongestGapMs"] = flood.longestGapMs;
            state.counters["RelayMedianRatio"] = quietMedian > 0 ? floodMedian / quietMedian : -1;
            state.counters["RelayP99Ratio"] = quietP99 > 0 ? floodP99 / quietP99 : -1;
            state.counters["FloodRelaysSeen"] = static_cast<double>(flood.relayMs.size());
            state.counters["FloodMovesSent"] = static_cast<double>(flood.movesSent);
            state.counters["QuietJoinMedianMs"] = Percentile(quiet.joinMs, 0.5);
            state.counters["FloodJoinMedianMs"] = Percentile(flood.joinMs, 0.5);
            state.counters["FloodJoinMaxMs"] = Percentile(flood.joinMs, 1.0);
            state.counters["FloodJoinsFailed"] = static_cast<double>(flood.joinsFailed);
            state.counters["FloodConnectsFailed"] = static_cast<double>(flood.connectsFailed);
            if (!server.IsRunning())
                state.SkipWithError("the server ended during the attack");
        }
    }

    void BM_FloodByOnePlayer(benchmark::State& state)
    {
        std::shared_ptr<ServerTesting::FloodingClient> flooder;
        RunAttack(
            state,
            [&](uint16_t port) {
                flooder = std::make_shared<ServerTesting::FloodingClient>(port);
                const auto joinDeadline = std::chrono::steady_clock::now() + 5s;
                while (!flooder->Joined() && std::chrono::steady_clock::now() < joinDeadline)
                    std::this_thread::sleep_for(10ms);
                flooder->StartFlood();
                return std::static_pointer_cast<void>(flooder);
            },
            [&](benchmark::State& s, double seconds) {
                s.counters["FlooderMovesPerSecond"] = static_cast<double>(flooder->Sent()) / seconds;
            });
    }

    // A join request whose 255 gear entries each claim two 65535-byte strings
    // that never follow, compressed: the datagram as sent.
    std::vector<uint8_t> CompressedGearBomb()
    {
        std::vector<uint8_t> datagram = Brannock::Testing::GearBombDatagram("385f9dd");
        Brannock::PacketView packet(datagram.data(), static_cast<uint32_t>(datagram.size()));
        packet.CompressForSending();
        return std::vector<uint8_t>(packet.GetDatagram(), packet.GetDatagram() + packet.GetDatagramSize());
    }

    // The attack of `plan`'s connections, with their own counts.
    void RunHostile(benchmark::State& state, const ServerTesting::HostileConnections::Plan& plan)
    {
        std::shared_ptr<ServerTesting::HostileConnections> hostile;
        RunAttack(
            state,
            [&](uint16_t port) {
                hostile = std::make_shared<ServerTesting::HostileConnections>(port, plan);
                return std::static_pointer_cast<void>(hostile);
            },
            [&](benchmark::State& s, double seconds) {
                s.counters["HostileConnectionsAccepted"] = static_cast<double>(hostile->Accepted());
                s.counters["HostileDatagramsPerSecond"] = static_cast<double>(hostile->Sent()) / seconds;
            });
    }

    // Connections that never authenticate send such requests as fast as
    // their ENet queues drain.
    void BM_RequestBombBeforeAuthentication(benchmark::State& state)
    {
        ServerTesting::HostileConnections::Plan plan;
        plan.perAddress = 8;
        plan.repeat = CompressedGearBomb();
        RunHostile(state, plan);
    }

    // Fresh connections, 64 at a time, each sending a join request with a
    // bad version and connecting again once kicked.
    void BM_BadVersionBomb(benchmark::State& state)
    {
        ServerTesting::HostileConnections::Plan plan;
        plan.addresses = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
        plan.perAddress = 16;
        plan.first = ServerTesting::FrameMessage(ServerTesting::MakeJoinRequest("0000000"));
        RunHostile(state, plan);
    }

    // 17 addresses, 40 connects each, that never authenticate: more than
    // the listen socket's 256 slots. The joiners come from 127.0.0.1. With
    // the argument 1, a connection that was closed or never answered
    // connects again, endlessly.
    void BM_ConnectionsThatNeverAuthenticate(benchmark::State& state)
    {
        ServerTesting::HostileConnections::Plan plan;
        plan.reconnect = state.range(0) != 0;
        plan.addresses.clear();
        for (int i = 0; i < 17; ++i)
            plan.addresses.push_back("127.0.0." + std::to_string(2 + i));
        plan.perAddress = 40;
        RunHostile(state, plan);
    }

    BENCHMARK(BM_FloodByOnePlayer)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    BENCHMARK(BM_RequestBombBeforeAuthentication)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    BENCHMARK(BM_BadVersionBomb)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    BENCHMARK(BM_ConnectionsThatNeverAuthenticate)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
}
