// How a game fares against a hostile server: one simulated game (the real
// plug-in host and library, a process of its own) against a server that
// speaks the wire directly, once in an honest session and once per attack,
// all in the same run. The floods send one server message kind for 10 s as
// fast as the game's connection takes it. Reported per case: the game's
// longest gap between two ticks and how many gaps were over 50 ms (from its
// trace, every tick of the host's loop), its peak resident memory (the
// kernel's high-water mark of the whole process) with the difference to the
// honest session, and the lines its log got. Goal: no more than 2 gaps over
// 50 ms, and memory within 32 MiB of the honest session. Run from a Release
// build.

#include "tests/support/HostileFloods.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace
{
    using HostileTesting::GameOutcome;
    using HostileTesting::HonestPose;
    using HostileTesting::HostileGameRun;
    using HostileTesting::Join;
    using HostileTesting::Leave;
    using HostileTesting::Move;
    using Session = HostileTesting::HostileServer::Session;
    using namespace std::chrono_literals;

    constexpr double kRunSeconds = 12;
    constexpr auto kFloodFor = 10s;

    using Outcome = GameOutcome;

    Outcome RunGame(const std::function<void(Session&)>& attack, double worldEndAt = -1, double worldBeginAt = -1,
                    const HostileTesting::FloodCase* flood = nullptr)
    {
        HostileGameRun run({.flood = flood, .floodFor = kFloodFor, .attack = attack, .runSeconds = kRunSeconds,
                            .worldEndAt = worldEndAt, .worldBeginAt = worldBeginAt});
        return run.Run();
    }

    Outcome g_honest;

    void Report(benchmark::State& state, const Outcome& outcome)
    {
        if (outcome.exitCode != 0)
            state.SkipWithError(("the game ended with " + std::to_string(outcome.exitCode)).c_str());
        state.counters["longest_gap_ms"] = outcome.longestGapMs;
        state.counters["peak_rss_mb"] = outcome.peakRssMb;
        state.counters["ticks"] = outcome.ticks;
        state.counters["ticks_over_50ms"] = outcome.hitches;
        state.counters["log_lines"] = static_cast<double>(outcome.logLines);
        state.counters["flooded"] = static_cast<double>(outcome.flooded);
        state.counters["honest_gap_ms"] = g_honest.longestGapMs;
        state.counters["rss_over_honest_mb"] = outcome.peakRssMb - g_honest.peakRssMb;
    }

    void BM_HonestSession(benchmark::State& state)
    {
        for (auto _ : state)
            g_honest = RunGame(nullptr);
        Report(state, g_honest);
    }

    void Attack(benchmark::State& state, const std::function<void(Session&)>& attack, double worldEndAt = -1,
                double worldBeginAt = -1)
    {
        Outcome outcome;
        for (auto _ : state)
            outcome = RunGame(attack, worldEndAt, worldBeginAt);
        Report(state, outcome);
    }

    void BM_ThousandsOfJoins(benchmark::State& state)
    {
        Attack(state, [](Session& s) {
            for (std::uint32_t id = 1; id <= 5000; ++id)
                s.Send(Join(id, s.NowMs(), HonestPose(id, s.NowMs())));
        });
    }

    void BM_ThousandsOfJoinsAndLeaves(benchmark::State& state)
    {
        Attack(state, [](Session& s) {
            for (std::uint32_t id = 1; id <= 5000; ++id)
                s.Send(Join(id, s.NowMs(), HonestPose(id, s.NowMs())));
            for (std::uint32_t id = 1; id <= 5000; ++id)
                s.Send(Leave(id));
        });
    }

    void BM_MovesFarAheadThenGoingBackwards(benchmark::State& state)
    {
        Attack(state, [](Session& s) {
            const std::uint64_t ahead = s.NowMs() + 1'000'000'000;
            for (std::uint64_t i = 0; i < 20'000; ++i)
                s.Send(Move(101, i < 10'000 ? ahead + i : ahead + 20'000 - i, {-5000, 0, 0, 0, 0}));
        });
    }

    void BM_ValuesTheGameCannotTake(benchmark::State& state)
    {
        Attack(state, [](Session& s) {
            const float nan = std::numeric_limits<float>::quiet_NaN();
            const float inf = std::numeric_limits<float>::infinity();
            for (int i = 0; i < 1000; ++i)
            {
                s.Send(Move(102, s.NowMs(), {1, 2, 3, nan, inf}));
                s.Send(Move(103, s.NowMs(), {nan, 2, -inf, 0, 0}));
            }
            Brannock::NotifyWorldUpdate update;
            update.hour = update.minute = update.second = update.season = 255;
            update.weather = std::string(65'535, 'W').c_str();
            s.Send(update);
            Brannock::NotifyPlayerJoined dressed = Join(7, s.NowMs(), {0, 0, 0, 0, 0});
            dressed.gear.resize(4);
            for (Brannock::GearItem& item : dressed.gear)
                item.id = std::string(60'000, 'x').c_str();
            s.Send(dressed);
        });
    }

    void BM_AnAbsurdClockSync(benchmark::State& state)
    {
        Attack(state, [](Session& s) { s.SendClockSync(4'611'686'018'427); });
    }

    void BM_MovesForPlayersDroppedAtTheWorldsEnd(benchmark::State& state)
    {
        // The honest players' moves go on after the world ended and began again.
        Attack(state, nullptr, 2, 2.5);
    }

    void BM_Flood(benchmark::State& state, const HostileTesting::FloodCase* flood)
    {
        Outcome outcome;
        for (auto _ : state)
            outcome = RunGame(nullptr, -1, -1, flood);
        Report(state, outcome);
    }
}

BENCHMARK(BM_HonestSession)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThousandsOfJoins)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThousandsOfJoinsAndLeaves)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MovesFarAheadThenGoingBackwards)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValuesTheGameCannotTake)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnAbsurdClockSync)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MovesForPlayersDroppedAtTheWorldsEnd)->Iterations(1)->Unit(benchmark::kMillisecond);

// After the cases above, so that the honest session runs first.
namespace
{
    const bool g_floodsRegistered = [] {
        for (const HostileTesting::FloodCase& flood : HostileTesting::FloodCases())
            benchmark::RegisterBenchmark((std::string("BM_Flood/") + flood.name).c_str(), BM_Flood, &flood)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        return true;
    }();
}
