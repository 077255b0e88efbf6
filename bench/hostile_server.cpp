// How a game fares against a hostile server: one simulated game (the real
// plug-in host and library, a process of its own) against a server that
// speaks the wire directly, once in an honest session and once per attack,
// all in the same run. Reported per case: the game's longest gap between two
// ticks (from its trace, every tick of the host's loop) and its peak resident
// memory (the kernel's high-water mark of the whole process), with the
// difference to the honest session. Goal: every gap under 50 ms, and memory
// within 16 MiB of the honest session. Run from a Release build.

#include "tests/session/SimulatedGameProcess.h"
#include "tests/support/HostileServer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using HostileTesting::HostileServer;
    using HostileTesting::Join;
    using HostileTesting::Leave;
    using HostileTesting::Move;
    using Session = HostileServer::Session;
    using namespace std::chrono_literals;

    constexpr double kRunSeconds = 8;
    // Three honest players walking circles, each reporting every 100 ms.
    constexpr std::uint32_t kHonestPlayers[] = {101, 102, 103};

    Brannock::Movement HonestPose(std::uint32_t id, std::uint64_t ms)
    {
        const float angle = static_cast<float>(ms % 20'000) / 20'000.0f * 6.2831853f + static_cast<float>(id);
        return {1000 * std::cos(angle), 1000 * std::sin(angle), 50, 300, std::fmod(angle * 57.3f + 90, 360.0f)};
    }

    struct Outcome
    {
        double longestGapMs = 0;
        double peakRssMb = 0;
        int ticks = 0;
        int exitCode = -1;
    };

    // Runs one game against a server that greets it with the honest players
    // and then `attack`, and keeps the honest players moving while it runs.
    Outcome RunGame(const std::function<void(Session&)>& attack, double worldEndAt = -1, double worldBeginAt = -1)
    {
        HostileServer server;
        server.OnAuthenticated([&](Session& s) {
            for (std::uint32_t id : kHonestPlayers)
                s.Send(Join(id, s.NowMs(), HonestPose(id, s.NowMs())));
            if (attack)
                attack(s);
        });
        std::atomic<bool> ended{false};
        std::thread honest([&] {
            for (int pass = 1; !ended; ++pass)
            {
                server.Do([pass](Session& s) {
                    const std::uint64_t now = s.NowMs();
                    for (std::uint32_t id : kHonestPlayers)
                        s.Send(Move(id, now, HonestPose(id, now)));
                    if (pass % 20 == 0)
                        s.SendClockSync(now);
                });
                std::this_thread::sleep_for(100ms);
            }
        });
        ServerTesting::TempDir folder;
        SessionTesting::SimulatedGameProcess game(folder.Path(),
                                                  {.name = "game", .address = server.Address(), .joinAt = 0.3,
                                                   .runFor = kRunSeconds, .worldEndAt = worldEndAt,
                                                   .worldBeginAt = worldBeginAt});
        Outcome outcome;
        if (game.Start())
            outcome.exitCode = game.Wait(std::chrono::steady_clock::now() + std::chrono::seconds(60)).value_or(-1);
        ended = true;
        honest.join();
        outcome.peakRssMb = static_cast<double>(game.PeakRssKb()) / 1024.0;
        std::int64_t previous = -1;
        for (const Farlink::Sim::TraceLine& line : game.Trace())
        {
            if (line.kind != 'T')
                continue;
            if (previous >= 0)
                outcome.longestGapMs = std::max(outcome.longestGapMs, static_cast<double>(line.ms - previous));
            previous = line.ms;
            ++outcome.ticks;
        }
        return outcome;
    }

    Outcome g_honest;

    void Report(benchmark::State& state, const Outcome& outcome)
    {
        if (outcome.exitCode != 0)
            state.SkipWithError(("the game ended with " + std::to_string(outcome.exitCode)).c_str());
        state.counters["longest_gap_ms"] = outcome.longestGapMs;
        state.counters["peak_rss_mb"] = outcome.peakRssMb;
        state.counters["ticks"] = outcome.ticks;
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
}

BENCHMARK(BM_HonestSession)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThousandsOfJoins)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThousandsOfJoinsAndLeaves)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MovesFarAheadThenGoingBackwards)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValuesTheGameCannotTake)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnAbsurdClockSync)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MovesForPlayersDroppedAtTheWorldsEnd)->Iterations(1)->Unit(benchmark::kMillisecond);
