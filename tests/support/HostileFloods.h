#pragma once

// A simulated game (the plug-in host with the real Farlink library, a process
// of its own) against the hostile server, with three honest players walking
// circles on that server, and the floods of each server message kind that
// such a server sends as fast as the game's connection takes them: at the
// largest size the game accepts and at the smallest. What a run shows: the
// gaps between the game's ticks (from its trace, every tick of the host's
// loop), its peak resident memory (the kernel's high-water mark of the whole
// process), its exit code and the lines of its log. Shared by the tests and
// the benchmark, which run the same floods for different times.

#include "session/SimulatedGameProcess.h"
#include "support/HostileServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace HostileTesting
{
    // Ticks further apart than this are a visible hitch.
    inline constexpr double kHitchMs = 50;

    // Three honest players walking circles, each reporting every 100 ms.
    inline constexpr std::uint32_t kHonestPlayers[] = {101, 102, 103};

    inline Brannock::Movement HonestPose(std::uint32_t id, std::uint64_t ms)
    {
        const float angle = static_cast<float>(ms % 20'000) / 20'000.0f * 6.2831853f + static_cast<float>(id);
        return {1000 * std::cos(angle), 1000 * std::sin(angle), 50, 300, std::fmod(angle * 57.3f + 90, 360.0f)};
    }

    // A join of the largest size made of gear: every piece in a slot of its
    // own, its id and variation names of 1000 units (the game takes up to
    // 1023), the names the same in every join unless `uniqueNames`, when each
    // is one that no join before used.
    inline Brannock::NotifyPlayerJoined LargeJoin(std::uint32_t id, bool uniqueNames = false)
    {
        Brannock::NotifyPlayerJoined join = Join(id, HostileServer::kStartMs, {static_cast<float>(id % 1000), 0, 0, 0, 0});
        join.gear.resize(Brannock::Serialization::kMaxGearItems);
        for (std::size_t k = 0; k < join.gear.size(); ++k)
        {
            const std::string name = "Gear_" + (uniqueNames ? std::to_string(id) : std::string()) + "_" +
                                     std::to_string(k) + "_";
            join.gear[k].id = (name + std::string(1000 - name.size(), 'i')).c_str();
            join.gear[k].variation = (name + std::string(1000 - name.size(), 'v')).c_str();
            join.gear[k].equipped = true;
            join.gear[k].slot = static_cast<std::uint8_t>(k);
        }
        return join;
    }

    // One row of the table of floods.
    struct FloodCase
    {
        const char* name;
        std::function<std::string(std::uint64_t index)> datagram;
        bool reliable = true;
    };

    inline const std::vector<FloodCase>& FloodCases()
    {
        static const std::string largeJoinOfOneId = Framed(LargeJoin(1000));
        static const std::string smallJoinOfOneId = Framed(Join(1000, HostileServer::kStartMs));
        static const std::string smallWorldUpdate = Framed(Brannock::NotifyWorldUpdate());
        static const std::vector<FloodCase> cases = {
            {"LargeJoinsOfDistinctIds",
             [](std::uint64_t i) { return Framed(LargeJoin(1000 + static_cast<std::uint32_t>(i))); }},
            {"LargeJoinsAllForOneId", [](std::uint64_t) { return largeJoinOfOneId; }},
            {"LargeJoinsWithUniqueIdsAndGear",
             [](std::uint64_t i) { return Framed(LargeJoin(1000 + static_cast<std::uint32_t>(i), true)); }},
            {"SmallJoinsAllForOneId", [](std::uint64_t) { return smallJoinOfOneId; }},
            {"SmallWorldUpdates", [](std::uint64_t) { return smallWorldUpdate; }},
            {"SmallMovesForPlayersNotShown",
             [](std::uint64_t i) {
                 return Framed(Move(1000 + static_cast<std::uint32_t>(i % 100'000), HostileServer::kStartMs, {}));
             }},
            {"SmallJoinsOnTheUnreliableChannel", [](std::uint64_t) { return smallJoinOfOneId; }, false},
        };
        return cases;
    }

    struct GameOutcome
    {
        double longestGapMs = 0;
        // Gaps between two ticks longer than kHitchMs.
        int hitches = 0;
        int ticks = 0;
        double peakRssMb = 0;
        int exitCode = -1;
        std::size_t logLines = 0;
        std::uint64_t flooded = 0;
    };

    // One game against its own hostile server: the server greets it with the
    // honest players, then runs `attack` and starts `flood` (when given), and
    // keeps the honest players moving while the game runs. Built on one
    // thread (the servers' networking starts there); Run may go on another.
    class HostileGameRun
    {
    public:
        struct Plan
        {
            const FloodCase* flood = nullptr;
            std::chrono::milliseconds floodFor{0};
            std::function<void(HostileServer::Session&)> attack;
            double runSeconds = 8;
            double joinAt = 0.3;
            double worldEndAt = -1;
            double worldBeginAt = -1;
        };

        explicit HostileGameRun(Plan plan) : m_plan(std::move(plan))
        {
            m_server.OnAuthenticated([this](HostileServer::Session& s) {
                for (std::uint32_t id : kHonestPlayers)
                    s.Send(Join(id, s.NowMs(), HonestPose(id, s.NowMs())));
                if (m_plan.attack)
                    m_plan.attack(s);
                if (m_plan.flood != nullptr)
                    m_server.StartFlood({m_plan.flood->datagram, m_plan.flood->reliable, m_plan.floodFor});
            });
        }

        GameOutcome Run()
        {
            std::atomic<bool> ended{false};
            std::thread honest([&] {
                for (int pass = 1; !ended; ++pass)
                {
                    m_server.Do([pass](HostileServer::Session& s) {
                        const std::uint64_t now = s.NowMs();
                        for (std::uint32_t id : kHonestPlayers)
                            s.Send(Move(id, now, HonestPose(id, now)));
                        if (pass % 20 == 0)
                            s.SendClockSync(now);
                    });
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
            SessionTesting::SimulatedGameProcess game(
                m_folder.Path(), {.name = "game", .address = m_server.Address(), .joinAt = m_plan.joinAt,
                                  .runFor = m_plan.runSeconds, .worldEndAt = m_plan.worldEndAt,
                                  .worldBeginAt = m_plan.worldBeginAt});
            GameOutcome outcome;
            if (game.Start())
                outcome.exitCode =
                    game.Wait(std::chrono::steady_clock::now() +
                              std::chrono::seconds(static_cast<int>(m_plan.runSeconds) + 30))
                        .value_or(-1);
            ended = true;
            honest.join();
            outcome.peakRssMb = static_cast<double>(game.PeakRssKb()) / 1024.0;
            outcome.flooded = m_server.Flooded();
            std::int64_t previous = -1;
            for (const Farlink::Sim::TraceLine& line : game.Trace())
            {
                if (line.kind != 'T')
                    continue;
                if (previous >= 0)
                {
                    const auto gap = static_cast<double>(line.ms - previous);
                    outcome.longestGapMs = std::max(outcome.longestGapMs, gap);
                    outcome.hitches += gap > kHitchMs ? 1 : 0;
                }
                previous = line.ms;
                ++outcome.ticks;
            }
            const std::string log = game.Log();
            outcome.logLines = static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
            return outcome;
        }

    private:
        Plan m_plan;
        HostileServer m_server;
        ServerTesting::TempDir m_folder;
    };
}
