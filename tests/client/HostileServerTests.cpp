// The multiplayer client against a server that speaks the wire directly and
// sends what no honest server would: floods of joins and moves, values the
// game cannot take, an absurd clock sync. The game in this process must stay
// sound (the simulated engine refuses and counts every value out of its range,
// and the fixture fails on any), keep its connection and go on showing an
// honest player afterwards.

#include "ClientFixture.h"

#include "server/CapturedLog.h"
#include "support/HostileFloods.h"
#include "sim/GameRecords.h"
#include "support/HostileServer.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>

namespace
{
    using namespace ClientTesting;
    using HostileTesting::HostileServer;
    using HostileTesting::Join;
    using HostileTesting::Leave;
    using HostileTesting::Move;
    using Session = HostileServer::Session;

    size_t Count(const std::string& text, const std::string& part)
    {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
        return count;
    }

    Brannock::NotifyWorldUpdate World(uint8_t hour, const char* weather, uint8_t season)
    {
        Brannock::NotifyWorldUpdate update;
        update.hour = hour;
        update.weather = weather;
        update.season = season;
        return update;
    }

    struct HostileServerTest : ClientFixture
    {
        HostileServer server;
        ServerTesting::CapturedLog log;
        // How far the test moved the client's steady time past the real one.
        std::chrono::nanoseconds skew{0};
        uint8_t lastMarker = 0;

        void SetUp() override
        {
            ClientFixture::SetUp();
            ASSERT_NE(server.Port(), 0);
            client->OnWorldBegin(nullptr);
            client->Connect(server.Address());
            ASSERT_TRUE(PumpUntil([&] { return client->IsAuthenticated(); })) << log.Text();
        }

        // One host tick, the client's steady time following the real one.
        void Pump()
        {
            time.Set(Brannock::TimeSource::Steady().NowNs() + skew.count());
            Tick();
            std::this_thread::sleep_for(1ms);
        }

        bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds timeout = 20s)
        {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            while (!done())
            {
                if (std::chrono::steady_clock::now() >= deadline)
                    return false;
                Pump();
            }
            return true;
        }

        void PumpFor(std::chrono::milliseconds duration)
        {
            PumpUntil([] { return false; }, std::chrono::duration_cast<std::chrono::seconds>(duration) + 1s);
        }

        // Sends an honest world update after everything sent so far and waits
        // until the game applied it, so that all before it was handled.
        void Drain()
        {
            const uint8_t hour = ++lastMarker % 24;
            server.Do([hour](Session& s) { s.Send(World(hour, "Clear", 1)); });
            ASSERT_TRUE(PumpUntil([&] { return game.State().hour == hour; })) << log.Text();
        }

        // A player joins and walks on; the game shows it where it was 300 ms
        // earlier. Leaves player 1 first, so that a full table has room.
        void ExpectAnHonestPlayerShown()
        {
            constexpr uint32_t kHonest = 900'001;
            server.Do([](Session& s) {
                s.Send(Leave(1));
                const std::uint64_t now = s.NowMs();
                s.Send(Join(kHonest, now - 1000, {500, 600, 70, 0, 90}));
                for (std::uint64_t t = now - 900; t <= now - 400; t += 100)
                    s.Send(Move(kHonest, t, {510, 600, 70, 0, 90}));
            });
            Drain();
            const Farlink::RemotePlayer* player = client->FindRemotePlayer(kHonest);
            ASSERT_NE(player, nullptr) << log.Text();
            ASSERT_NE(player->Actor(), nullptr);
            EXPECT_TRUE(PumpUntil([&] { return game.Actor(player->Actor()).position.x == 510.0f; }, 5s))
                << game.Actor(player->Actor()).position.x;
            EXPECT_EQ(game.Actor(player->Actor()).position.y, 600.0f);
            EXPECT_TRUE(client->IsConnected());
        }
    };

    struct HostileCase
    {
        const char* name;
        std::function<void(HostileServerTest&)> play;
    };

    const HostileCase kCases[] = {
        {"ThousandsOfJoins",
         [](HostileServerTest& t) {
             t.server.Do([](Session& s) {
                 for (uint32_t id = 1; id <= 5000; ++id)
                     s.Send(Join(id, s.NowMs(), {static_cast<float>(id), 0, 0, 0, 0}));
             });
             t.Drain();
             EXPECT_EQ(t.client->RemotePlayerCount(), Farlink::FarlinkClient::kMaxRemotePlayers);
             EXPECT_EQ(t.game.State().spawns.size(), Farlink::FarlinkClient::kMaxRemotePlayers);
             EXPECT_EQ(Count(t.log.Text(), "[warning] The server announced more than 128 other players"), 1u)
                 << t.log.Text();
         }},
        {"ThousandsOfJoinsAndLeaves",
         [](HostileServerTest& t) {
             t.server.Do([](Session& s) {
                 for (uint32_t id = 1; id <= 5000; ++id)
                     s.Send(Join(id, s.NowMs()));
                 for (uint32_t id = 1; id <= 5000; ++id)
                     s.Send(Leave(id));
             });
             t.Drain();
             EXPECT_EQ(t.client->RemotePlayerCount(), 0u);
             EXPECT_EQ(t.game.State().destroys.size(), t.game.State().spawns.size());
         }},
        {"MovesFarAheadThenGoingBackwards",
         [](HostileServerTest& t) {
             t.server.Do([](Session& s) {
                 const std::uint64_t now = s.NowMs();
                 s.Send(Join(1, now - 2000));
                 const std::uint64_t ahead = now + 1'000'000'000;
                 for (std::uint64_t i = 0; i < 20'000; ++i)
                     s.Send(Move(1, i < 10'000 ? ahead + i : ahead + 20'000 - i, {-5000, 0, 0, 0, 0}));
                 // Then honest ones, which take the place of the farthest.
                 for (std::uint64_t i = 0; i < 8; ++i)
                     s.Send(Move(1, now - 1200 + i * 100, {1000, 0, 0, 0, 0}));
             });
             t.Drain();
             const Farlink::RemotePlayer* player = t.client->FindRemotePlayer(1);
             ASSERT_NE(player, nullptr);
             EXPECT_LE(player->SnapshotCount(), Farlink::RemotePlayer::kMaxSnapshots);
             // Rendering reaches the honest poses first.
             EXPECT_TRUE(t.PumpUntil([&] { return std::fabs(t.game.Actor(player->Actor()).position.x - 1000) < 1; }, 5s))
                 << t.game.Actor(player->Actor()).position.x;
         }},
        {"MovesAndJoinsWithValuesTheGameCannotTake",
         [](HostileServerTest& t) {
             const float nan = std::numeric_limits<float>::quiet_NaN();
             const float inf = std::numeric_limits<float>::infinity();
             t.server.Do([=](Session& s) {
                 const std::uint64_t now = s.NowMs();
                 s.Send(Join(1, now - 1000, {1, 2, 3, 0, 0}));
                 // The position travels packed as whole numbers below 2^20; the
                 // speed and the yaw travel as they are.
                 const Brannock::Movement bad[] = {
                     {1, 2, 3, nan, 0}, {1, 2, 3, 0, inf}, {1, 2, 3, -inf, 0}, {1, 2, 3, 0, 3e38f}, {1, 2, 3, 1e38f, 5}};
                 for (int round = 0; round < 4; ++round)
                     for (const Brannock::Movement& movement : bad)
                         s.Send(Move(1, now - 900, movement));
                 s.Send(Join(2, now, {0, 0, 0, 0, nan}));
                 Brannock::NotifyPlayerJoined dressed = Join(3, now, {1, 1, 1, 0, 0});
                 dressed.gear.resize(2);
                 dressed.gear[0].id = std::string(5000, 'x').c_str();
                 dressed.gear[1].id = "Hat";
                 s.Send(dressed);
             });
             t.Drain();
             ASSERT_NE(t.client->FindRemotePlayer(1), nullptr);
             EXPECT_EQ(t.client->FindRemotePlayer(1)->SnapshotCount(), 1u) << "every bad move dropped";
             EXPECT_EQ(t.client->FindRemotePlayer(2), nullptr) << "a join with a bad pose is not shown";
             const Farlink::RemotePlayer* dressedPlayer = t.client->FindRemotePlayer(3);
             ASSERT_NE(dressedPlayer, nullptr);
             ASSERT_EQ(t.game.Actor(dressedPlayer->Actor()).gear.size(), 1u) << "the piece with a long name left out";
             EXPECT_EQ(t.game.NameText(t.game.Actor(dressedPlayer->Actor()).gear[0].id), u"Hat");
             const std::string text = t.log.Text();
             EXPECT_EQ(Count(text, "[warning] Movement update for player 1 with a value the game cannot take"),
                       RepeatedLineLimiter::kLinesPerWindow)
                 << text;
             EXPECT_EQ(Count(text, "[warning] Join of player 2 with a pose the game cannot take"), 1u) << text;
             EXPECT_EQ(Count(text, "[warning] Gear of player 3: 1 piece(s) with a name longer"), 1u) << text;
         }},
        {"WorldUpdatesOutOfTheGamesRange",
         [](HostileServerTest& t) {
             t.Drain();
             const Farlink::Sim::WorldState before = t.game.State();
             t.server.Do([](Session& s) {
                 Brannock::NotifyWorldUpdate update = World(255, std::string(65'535, 'W').c_str(), 255);
                 update.minute = 255;
                 update.second = 255;
                 s.Send(update);
             });
             t.PumpFor(300ms);
             t.server.Do([](Session& s) { s.Send(World(24, "Rain", 2)); });
             ASSERT_TRUE(t.PumpUntil([&] { return t.game.State().weather == u"Rain"; })) << t.log.Text();
             const Farlink::Sim::WorldState& after = t.game.State();
             EXPECT_EQ(after.hour, before.hour);
             EXPECT_EQ(after.minute, before.minute);
             EXPECT_EQ(after.second, before.second);
             EXPECT_EQ(after.globalSeason, 2) << "what was in range was applied";
             EXPECT_EQ(after.objectSeason, 2);
             const std::string text = t.log.Text();
             EXPECT_EQ(Count(text, "[warning] World update with the time of day 255:255:255, out of range"), 1u) << text;
             EXPECT_EQ(Count(text, "[warning] World update with the time of day 24:0:0, out of range"), 1u) << text;
             EXPECT_EQ(Count(text, "[warning] World update with season 255, out of range (0 to 4)"), 1u) << text;
             EXPECT_EQ(Count(text, "[warning] World update with a weather name of 65535 bytes"), 1u) << text;
         }},
        {"AnAbsurdClockSync",
         [](HostileServerTest& t) {
             t.server.Do([](Session& s) { s.SendClockSync(4'611'686'018'427); });
             t.PumpFor(300ms);
             t.server.Do([](Session& s) { s.SendClockSync(s.NowMs()); });
             t.PumpFor(1200ms);
             const auto offset = static_cast<int64_t>(t.client->GetClock().GetTick()) -
                                 static_cast<int64_t>(t.server.NowMs());
             EXPECT_LT(std::abs(offset), 1000) << "the estimate follows the server";
             const int moves = t.server.Observed().moves;
             ASSERT_TRUE(t.PumpUntil([&] { return t.server.Observed().moves > moves; }));
             EXPECT_LT(t.server.Observed().lastMoveTick, HostileServer::kStartMs + 1'000'000)
                 << "the game reports moves on the server's time";
             EXPECT_EQ(Count(t.log.Text(), "[warning] Refused a clock sync of 4611686018427 ms"), 1u) << t.log.Text();
         }},
        {"AConnectRetriedWhileOneIsPending",
         [](HostileServerTest& t) {
             // Confirmed again while the game is still connecting, twice.
             t.client->Connect(t.server.Address());
             t.client->Connect(t.server.Address());
             ASSERT_TRUE(t.PumpUntil([&] { return t.server.Observed().connects >= 2; }));
             t.client->Connect(t.server.Address());
             ASSERT_TRUE(t.PumpUntil([&] { return t.client->IsAuthenticated(); }));
             // Each replaced connection was closed at once, not left to a deadline.
             ASSERT_TRUE(t.PumpUntil([&] { return t.server.Observed().open == 1; }, 3s))
                 << t.server.Observed().open << " open";
             EXPECT_EQ(t.server.Observed().connects - t.server.Observed().disconnects, 1);
         }},
        {"MovesForPlayersDroppedAtTheWorldsEnd",
         [](HostileServerTest& t) {
             t.server.Do([](Session& s) {
                 s.Send(Join(1, s.NowMs()));
                 s.Send(Join(2, s.NowMs()));
             });
             t.Drain();
             t.client->OnWorldEnd(nullptr);
             t.client->OnWorldBegin(nullptr);
             t.server.Do([](Session& s) {
                 for (int i = 0; i < 40; ++i)
                     for (uint32_t id : {1u, 2u})
                         s.Send(Move(id, s.NowMs(), {0, 0, 0, 0, 0}));
             });
             t.Drain();
             const std::string line = "[error] Received movement update for player ";
             EXPECT_EQ(Count(t.log.Text(), line + "1 that does not exist locally"), 5u) << t.log.Text();
             EXPECT_EQ(Count(t.log.Text(), line + "2 that does not exist locally"), 5u);
             // Once the window has passed, the rest are counted.
             t.skew += std::chrono::seconds(11);
             t.PumpFor(100ms);
             EXPECT_EQ(Count(t.log.Text(), "Received movement update for player... (35 more like this from player 1"),
                       1u)
                 << t.log.Text();
         }},
        {"AFloodOfWorldUpdatesTakesTicksAndIsAppliedOncePerTick",
         [](HostileServerTest& t) {
             t.Drain();
             constexpr int kUpdates = 1000;
             t.server.Do([](Session& s) {
                 for (int i = 1; i < kUpdates; ++i)
                     s.Send(World(static_cast<uint8_t>(i % 24), "Fog", 1));
                 s.Send(World(5, "Snow", 3));
             });
             const size_t callsBefore = t.game.CallsOf(Farlink::Sim::Records::SetTimeAndDate::kHash).size();
             int ticks = 0;
             ASSERT_TRUE(t.PumpUntil([&] {
                 ++ticks;
                 return t.game.State().weather == u"Snow";
             })) << t.log.Text();
             EXPECT_GE(ticks, kUpdates / Brannock::Client::kMessagesPerUpdate) << "a tick takes a bounded share";
             const size_t applied = t.game.CallsOf(Farlink::Sim::Records::SetTimeAndDate::kHash).size() - callsBefore;
             EXPECT_LE(applied, static_cast<size_t>(ticks)) << "at most one world update applied per tick";
             EXPECT_EQ(t.game.State().hour, 5);
             EXPECT_EQ(t.game.State().globalSeason, 3);
         }},
        {"CompressedMessagesCountAtTheSizeTheyDecompressTo",
         [](HostileServerTest& t) {
             t.Drain();
             // 40 world updates of 65,000 bytes each, about 3 KB apiece
             // compressed: 2.5 MiB handed to the handlers, so more than two
             // ticks' share, although all of it waits at the first tick.
             constexpr int kUpdates = 40;
             t.server.Do([](Session& s) {
                 const std::string weather(65'000, 'a');
                 for (int i = 0; i < kUpdates; ++i)
                 {
                     const std::string raw =
                         HostileTesting::Framed(World(static_cast<uint8_t>(i % 24), i + 1 == kUpdates ? "Snow" : weather.c_str(), 1));
                     std::string compressed;
                     snappy::Compress(raw.data() + 1, raw.size() - 1, &compressed);
                     s.SendBytes(std::string(1, '\x02') + compressed, true);
                 }
             });
             std::this_thread::sleep_for(500ms);
             int ticks = 0;
             ASSERT_TRUE(t.PumpUntil([&] {
                 ++ticks;
                 return t.game.State().weather == u"Snow";
             })) << t.log.Text();
             EXPECT_GE(ticks, 3) << "a tick takes at most 1 MiB of decompressed messages";
         }},
        {"ThousandsOfPacketsWithoutAMessage",
         [](HostileServerTest& t) {
             t.server.Do([](Session& s) {
                 // A raw datagram whose opcode names no server message.
                 for (int i = 0; i < 2000; ++i)
                     s.SendBytes(std::string("\0\xFF", 2), true);
             });
             t.Drain();
             EXPECT_EQ(Count(t.log.Text(), "[error] Couldn't parse packet from server\n"), 5u) << t.log.Text();
             t.skew += std::chrono::seconds(11);
             t.PumpFor(100ms);
             EXPECT_EQ(Count(t.log.Text(), "Couldn't parse packet from server... (1995 more like this from the server"), 1u)
                 << t.log.Text();
         }},
    };

    class Hostile : public HostileServerTest, public ::testing::WithParamInterface<HostileCase>
    {
    };

    TEST_P(Hostile, TheGameStaysSoundAndGoesOnShowingAnHonestPlayer)
    {
        GetParam().play(*this);
        if (HasFatalFailure())
            return;
        ExpectAnHonestPlayerShown();
    }

    INSTANTIATE_TEST_SUITE_P(Cases, Hostile, ::testing::ValuesIn(kCases),
                             [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });
}

namespace
{
    using HostileTesting::FloodCase;
    using HostileTesting::GameOutcome;
    using HostileTesting::HostileGameRun;

    // Long enough for every flood to show its fault where the client has it
    // (a tick that waits for the flood, memory that grows with it, a log line
    // per message), short enough to run beside the other tests.
    constexpr double kRunSeconds = 4;
    constexpr auto kFloodFor = std::chrono::milliseconds(3000);
    // Memory a flood may add to what the game holds in an honest session.
    constexpr double kMemoryAllowanceMb = 32;
    // Two windows of full lines and their summaries.
    constexpr size_t kMoreLogLines =
        2 * Farlink::FarlinkClient::kLineGroups * (RepeatedLineLimiter::kLinesPerWindow + 1);

    class Flood : public ::testing::TestWithParam<const FloodCase*>
    {
    };

    // A game against a server that floods it with one message kind as fast as
    // its connection takes them, beside a game in an honest session that runs
    // at the same time on the same machine: the flooded game goes on ticking
    // (its gaps over 50 ms no more than the honest game's and one in twenty
    // ticks, which a busy machine's scheduling gives a game that has more to
    // do), holds no more memory than the honest one but a small
    // allowance, keeps its log short, and ends sound (exit 0: no refused
    // engine call, no engine memory left).
    TEST_P(Flood, TheGameGoesOnTickingWithTheMemoryOfAnHonestSession)
    {
        HostileGameRun honestRun({.runSeconds = kRunSeconds});
        HostileGameRun floodedRun({.flood = GetParam(), .floodFor = kFloodFor, .runSeconds = kRunSeconds});
        GameOutcome honest;
        std::thread beside([&] { honest = honestRun.Run(); });
        const GameOutcome flooded = floodedRun.Run();
        beside.join();
        std::printf("%s: %d of %d ticks over 50 ms (honest %d of %d), longest gap %.0f ms (honest %.0f ms), peak RSS "
                    "%.1f MB (honest %.1f MB), %zu log lines (honest %zu), %llu messages flooded\n",
                    GetParam()->name, flooded.hitches, flooded.ticks, honest.hitches, honest.ticks, flooded.longestGapMs,
                    honest.longestGapMs, flooded.peakRssMb, honest.peakRssMb, flooded.logLines, honest.logLines,
                    static_cast<unsigned long long>(flooded.flooded));

        ASSERT_EQ(honest.exitCode, 0);
        EXPECT_EQ(flooded.exitCode, 0);
        EXPECT_GT(flooded.flooded, 0u);
        EXPECT_GT(flooded.ticks, 100);
        EXPECT_LE(flooded.hitches, honest.hitches + flooded.ticks / 20)
            << "the longest gap between two ticks: " << flooded.longestGapMs << " ms";
        EXPECT_LT(flooded.peakRssMb, honest.peakRssMb + kMemoryAllowanceMb)
            << "honest: " << honest.peakRssMb << " MB";
        EXPECT_LE(flooded.logLines, honest.logLines + kMoreLogLines);
    }

    std::vector<const FloodCase*> AllFloods()
    {
        std::vector<const FloodCase*> floods;
        for (const FloodCase& flood : HostileTesting::FloodCases())
            floods.push_back(&flood);
        return floods;
    }

    INSTANTIATE_TEST_SUITE_P(Cases, Flood, ::testing::ValuesIn(AllFloods()),
                             [](const ::testing::TestParamInfo<const FloodCase*>& info) { return info.param->name; });
}
