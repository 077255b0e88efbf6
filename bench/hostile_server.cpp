// How a game fares against a hostile server: one simulated game (the real
// plug-in host and library, a process of its own) against a server that
// speaks the wire directly, once in an honest session and once per attack,
// all in the same run. Reported per case: the game's longest gap between two
// ticks (from its trace, every tick of the host's loop) and its peak resident
// memory (the kernel's high-water mark of the whole process), with the
// difference to the honest session. Goal: every gap under 50 ms, and memory
// within 16 MiB of the honest session. Run from a Release build.

#include "sim/SessionTrace.h"
#include "tests/server/TempDir.h"
#include "tests/support/HostileServer.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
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

    Brannock::NotifyCharacterMove Move(std::uint32_t id, std::uint64_t tick, Brannock::Movement movement)
    {
        Brannock::NotifyCharacterMove move;
        move.id = id;
        move.tick = tick;
        move.movement = movement;
        return move;
    }

    Brannock::NotifyPlayerJoined Join(std::uint32_t id, std::uint64_t tick, Brannock::Movement movement)
    {
        Brannock::NotifyPlayerJoined join;
        join.id = id;
        join.tick = tick;
        join.movement = movement;
        return join;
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
    Outcome RunGame(const std::function<void(Session&)>& attack, std::vector<std::string> extraOptions = {})
    {
        HostileServer server;
        server.OnAuthenticated([&](Session& s) {
            for (std::uint32_t id : kHonestPlayers)
                s.Send(Join(id, s.NowMs(), HonestPose(id, s.NowMs())));
            if (attack)
                attack(s);
        });
        ServerTesting::TempDir folder;
        const std::string gameDir = (folder.Path() / "game").string();
        std::vector<std::string> arguments = {FARLINK_SIM_HOST_EXECUTABLE, "--library", FARLINK_LIBRARY, "--game-dir",
                                              gameDir, "--address", server.Address(), "--join-at", "0.3",
                                              "--run-for", std::to_string(kRunSeconds)};
        arguments.insert(arguments.end(), extraOptions.begin(), extraOptions.end());
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string console = (folder.Path() / "console.txt").string();
        posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        Outcome outcome;
        if (spawned != 0)
            return outcome;

        int status = 0;
        rusage usage{};
        auto nextSync = std::chrono::steady_clock::now() + 2s;
        while (wait4(pid, &status, WNOHANG, &usage) == 0)
        {
            server.Do([](Session& s) {
                const std::uint64_t now = s.NowMs();
                for (std::uint32_t id : kHonestPlayers)
                    s.Send(Move(id, now, HonestPose(id, now)));
            });
            if (std::chrono::steady_clock::now() >= nextSync)
            {
                server.Do([](Session& s) { s.SendClockSync(s.NowMs()); });
                nextSync += 2s;
            }
            std::this_thread::sleep_for(100ms);
        }
        outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        outcome.peakRssMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
        std::int64_t previous = -1;
        for (const Farlink::Sim::TraceLine& line : Farlink::Sim::ReadTrace(gameDir + "/trace.txt"))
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

    void Attack(benchmark::State& state, const std::function<void(Session&)>& attack,
                std::vector<std::string> extraOptions = {})
    {
        Outcome outcome;
        for (auto _ : state)
            outcome = RunGame(attack, extraOptions);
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
            {
                Brannock::NotifyPlayerLeft leave;
                leave.id = id;
                s.Send(leave);
            }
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
        Attack(state, nullptr, {"--world-end-at", "2", "--world-begin-at", "2.5"});
    }
}

BENCHMARK(BM_HonestSession)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThousandsOfJoins)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThousandsOfJoinsAndLeaves)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MovesFarAheadThenGoingBackwards)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValuesTheGameCannotTake)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnAbsurdClockSync)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MovesForPlayersDroppedAtTheWorldsEnd)->Iterations(1)->Unit(benchmark::kMillisecond);
