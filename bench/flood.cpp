// One authenticated client floods a real FarlinkServer process with moves,
// sent reliably as fast as its ENet queue drains, while a second player moves
// every 100 ms and a third watches. Reported for a quiet phase (the baseline)
// and for the flood, in the same run: the server's peak resident memory, the
// watcher's relay latency for the mover's moves (median and p99), the time a
// new player takes to join, and the flooder's send rate. The server process
// counts every thread it has; the figures are ratios to the quiet phase.

#include "bench/FloodingClient.h"
#include "framework/TimeSource.h"
#include "tests/server/ServerProcess.h"
#include "tests/server/TestClient.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
        std::vector<double> joinMs;
        size_t movesSent = 0;
        size_t joinsFailed = 0;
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
                if (sentUs != 0)
                    figures.relayMs.push_back(static_cast<double>(NowUs() - static_cast<int64_t>(sentUs)) / 1000.0);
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

    void BM_FloodByOnePlayer(benchmark::State& state)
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
            ServerTesting::FloodingClient flooder(port);
            const auto joinDeadline = std::chrono::steady_clock::now() + 5s;
            while (!flooder.Joined() && std::chrono::steady_clock::now() < joinDeadline)
                watcher.StaysQuiet(10ms);

            const size_t startKiB = server.StatusKiB("VmRSS");
            const PhaseFigures quiet = RunPhase(port, mover, watcher, kBaseline);
            const size_t quietPeakKiB = server.StatusKiB("VmHWM");

            flooder.StartFlood();
            const auto floodStart = std::chrono::steady_clock::now();
            const PhaseFigures flood = RunPhase(port, mover, watcher, kFlood);
            const double floodSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
            const size_t floodPeakKiB = server.StatusKiB("VmHWM");
            const uint64_t floodMoves = flooder.Sent();

            const double quietMedian = Percentile(quiet.relayMs, 0.5);
            const double floodMedian = Percentile(flood.relayMs, 0.5);
            state.SetIterationTime(floodSeconds);
            state.counters["ServerStartRssMiB"] = static_cast<double>(startKiB) / 1024;
            state.counters["QuietPeakRssMiB"] = static_cast<double>(quietPeakKiB) / 1024;
            state.counters["FloodPeakRssMiB"] = static_cast<double>(floodPeakKiB) / 1024;
            state.counters["FloodRssGrowthMiB"] = (static_cast<double>(floodPeakKiB) - static_cast<double>(startKiB)) / 1024;
            state.counters["QuietRelayMedianMs"] = quietMedian;
            state.counters["QuietRelayP99Ms"] = Percentile(quiet.relayMs, 0.99);
            state.counters["FloodRelayMedianMs"] = floodMedian;
            state.counters["FloodRelayP99Ms"] = Percentile(flood.relayMs, 0.99);
            state.counters["RelayMedianRatio"] = quietMedian > 0 ? floodMedian / quietMedian : -1;
            state.counters["FloodRelaysSeen"] = static_cast<double>(flood.relayMs.size());
            state.counters["FloodMovesSent"] = static_cast<double>(flood.movesSent);
            state.counters["QuietJoinMedianMs"] = Percentile(quiet.joinMs, 0.5);
            state.counters["FloodJoinMedianMs"] = Percentile(flood.joinMs, 0.5);
            state.counters["FloodJoinMaxMs"] = Percentile(flood.joinMs, 1.0);
            state.counters["FloodJoinsFailed"] = static_cast<double>(flood.joinsFailed);
            state.counters["FlooderMovesPerSecond"] = static_cast<double>(floodMoves) / floodSeconds;
            if (!server.IsRunning())
                state.SkipWithError("the server ended during the flood");
        }
    }

    BENCHMARK(BM_FloodByOnePlayer)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
}
