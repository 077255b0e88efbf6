// FarlinkServer built inside the test program, with its update driven by the
// test clients' waits: what only the object itself can show.

#include "server/FarlinkServer.h"

#include "CapturedLog.h"
#include "ServerProcess.h"
#include "TempDir.h"
#include "TestClient.h"
#include "support/ManualTime.h"
#include "support/WorldUpdateChecks.h"
#include "transport/TransportTuning.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

using namespace ServerTesting;

namespace
{
    // Each test builds its own server in a fresh temp folder. The clients it hands out step that
    // server whenever they wait, so server and clients share the test's one thread.
    class InProcessServer : public testing::Test
    {
    protected:
        // Drops the server while the working folder scope and the temp folder are still in place.
        // The server is declared last, so it would also be destroyed first on its own.
        void TearDown() override { server.reset(); }

        // Order matters here: the config is written into the temp folder, and that folder is made
        // current, before the server is built. The tests then read the written port and tick rate
        // back through GetSettings.
        void Start(uint16_t port, int tickRate = 60,
                   const Brannock::TimeSource& time = Brannock::TimeSource::Steady())
        {
            WriteServerConfig(temp.Path(), port, tickRate);
            cwd.emplace(temp.Path());
            server = std::make_unique<FarlinkServer>(time);
        }

        std::unique_ptr<TestClient> Client()
        {
            auto client = std::make_unique<TestClient>();
            // Every wait on this client runs one server update, so outside Run the server only
            // advances while some client waits. A test that needs the server to act must wait on a
            // client afterwards.
            client->SetIdle([this] { server->Update(); });
            return client;
        }

        // Connects, sends a join request, and consumes the authentication response and the first
        // world update, so callers start with a client past the join. Failures are EXPECTs, so the
        // test carries on with the client even when a step failed.
        std::unique_ptr<TestClient> Join()
        {
            auto client = Client();
            EXPECT_TRUE(client->Connect(server->GetListenPort()));
            client->Send(MakeJoinRequest());
            EXPECT_NE(client->NextAs<Brannock::AuthenticationResponse>(), nullptr);
            EXPECT_NE(client->NextAs<Brannock::NotifyWorldUpdate>(), nullptr);
            return client;
        }

        TempDir temp;
        std::optional<ScopedCurrentPath> cwd;
        std::unique_ptr<FarlinkServer> server;
    };

    TEST_F(InProcessServer, ConfiguredPortStaysWhileTheBoundOneMovesOn)
    {
        // With the configured port held by a PortBlocker, the server listens one port up while its
        // settings keep the configured port. The global server pointer tracks the live server and
        // is cleared when that server is destroyed.
        const uint16_t port = FreePort(1);
        const PortBlocker taken(port);
        ASSERT_TRUE(taken.Bound());
        Start(port);
        EXPECT_EQ(server->GetSettings().Port, port);
        EXPECT_EQ(server->GetListenPort(), port + 1);
        EXPECT_EQ(g_FarlinkServer, server.get());
        auto client = Join();
        server.reset();
        EXPECT_EQ(g_FarlinkServer, nullptr);
    }

    TEST_F(InProcessServer, TickRateSetsTheUpdatePeriod)
    {
        struct Case
        {
            int configured;
            uint32_t rate;
            uint64_t periodMs;
        };
        // The expected periods equal 1000 divided by the rate in whole milliseconds: 1000 / 10 =
        // 100, 1000 / 60 = 16, 1000 / 2000 = 0. A configured 0 stays 0 in the settings, but the
        // server runs at 10.
        for (const Case c : {Case{0, 10, 100}, Case{60, 60, 16}, Case{2000, 2000, 0}})
        {
            Start(FreePort(), c.configured);
            EXPECT_EQ(server->GetSettings().TickRate, c.configured);
            EXPECT_EQ(server->GetTickRate(), c.rate);
            EXPECT_EQ(server->GetUpdatePeriodMs(), c.periodMs);
            // Each case's server is gone before the next case starts one on a new free port.
            server.reset();
        }
    }

    TEST_F(InProcessServer, StopFromAnotherThreadEndsRunAndClosesTheSocket)
    {
        Start(FreePort());
        // Run blocks this thread until Stop is called from the other thread after 50 ms. The join
        // waits for that thread before the socket is checked.
        std::thread stopper([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            server->Stop();
        });
        server->Run();
        stopper.join();
        EXPECT_FALSE(server->IsListening());
    }

    TEST_F(InProcessServer, ConnectionsThatNeverAuthenticateAreClosedAfterAMinute)
    {
        // Time moves only when Advance is called, so the one-minute limit is crossed in exact
        // steps. The close itself happens on the update run by the next client wait.
        Brannock::Testing::ManualTime time(1'000'000'000);
        Start(FreePort(), 60, time);
        CapturedLog log;
        // Counts every occurrence of the timeout line in the captured log, resuming one character
        // past each hit, so each closed connection adds exactly one.
        const auto closings = [&log] {
            size_t count = 0;
            const std::string text = log.Text();
            for (size_t at = text.find("not authenticated within 60 s"); at != std::string::npos;
                 at = text.find("not authenticated within 60 s", at + 1))
                ++count;
            return count;
        };
        auto silent = Client();
        ASSERT_TRUE(silent->Connect(server->GetListenPort()));
        time.Advance(std::chrono::seconds(1));
        auto player = Join();
        auto late = Client();
        ASSERT_TRUE(late->Connect(server->GetListenPort()));

        // Timeline: silent connects at t, then the player joins and late connects at t + 1 s. At t
        // + 59 s nothing closes. At t + 60 s silent, now 60 s old, closes while late, at 59 s,
        // stays. At t + 61 s late closes. The authenticated player is left as the only client.
        time.Advance(std::chrono::seconds(58));
        EXPECT_TRUE(silent->StaysQuiet(std::chrono::milliseconds(100)));
        EXPECT_TRUE(silent->IsConnected());
        EXPECT_EQ(closings(), 0u) << log.Text();

        time.Advance(std::chrono::seconds(1));
        EXPECT_TRUE(silent->WaitClosed());
        EXPECT_TRUE(log.Contains("[info] Closing ")) << log.Text();
        EXPECT_EQ(closings(), 1u) << log.Text();
        // The player, and the connection accepted a second later, stay.
        EXPECT_TRUE(late->StaysQuiet(std::chrono::milliseconds(100)));
        EXPECT_TRUE(late->IsConnected());

        time.Advance(std::chrono::seconds(1));
        EXPECT_TRUE(late->WaitClosed());
        EXPECT_EQ(closings(), 2u) << log.Text();
        EXPECT_TRUE(player->StaysQuiet(std::chrono::milliseconds(100)));
        EXPECT_TRUE(player->IsConnected());
        EXPECT_EQ(server->GetClientCount(), 1u);
    }

    TEST_F(InProcessServer, OldestUnauthenticatedConnectionsGiveWayWhenSlotsRunShort)
    {
        // 36 slots, 32 of them kept free: room for 4 connections.
        const FarlinkTransport::ListenLimits shipped = FarlinkTransport::GetListenLimits();
        // Listen limits are process-wide, so the Restore guard puts the shipped ones back when the
        // test body ends, including an early return from a failed ASSERT.
        FarlinkTransport::SetListenLimits({FarlinkServer::kSlotsKeptFree + 4, FarlinkServer::kSlotsKeptFree + 4});
        struct Restore
        {
            FarlinkTransport::ListenLimits limits;
            ~Restore() { FarlinkTransport::SetListenLimits(limits); }
        } restore{shipped};
        Brannock::Testing::ManualTime time(1'000'000'000);
        Start(FreePort(), 60, time);
        CapturedLog log;

        auto player = Join();
        std::vector<std::unique_ptr<TestClient>> idle;
        // One idle connection is opened per second of manual time, giving each a distinct age.
        // With room for 4, the player plus six idle connections exceed it by three, and the oldest
        // unauthenticated ones are closed as newer ones arrive.
        for (int i = 0; i < 6; ++i)
        {
            idle.push_back(Client());
            ASSERT_TRUE(idle.back()->Connect(server->GetListenPort()));
            time.Advance(std::chrono::seconds(1));
        }
        // The three oldest gave way; the player and the three newest stay.
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(idle[i]->WaitClosed()) << i;
        for (int i = 3; i < 6; ++i)
            EXPECT_TRUE(idle[i]->IsConnected()) << i;
        EXPECT_TRUE(player->IsConnected());
        EXPECT_EQ(server->GetClientCount(), 4u);

        // A newcomer still finds a slot and joins; the oldest left gives way.
        auto joiner = Join();
        // The joiner's connection makes five against room for four, so idle[3], now the oldest
        // unauthenticated connection, is the one closed.
        EXPECT_TRUE(idle[3]->WaitClosed());
        EXPECT_TRUE(log.Contains("[info] Closing ")) << log.Text();
        EXPECT_TRUE(log.Contains(": not authenticated, and the listen slots are nearly all taken")) << log.Text();
        EXPECT_TRUE(player->IsConnected() && joiner->IsConnected() && idle[5]->IsConnected());
    }

    TEST_F(InProcessServer, RpcSetSendsTheWorldNarrowedToEveryPlayer)
    {
        Start(FreePort());
        auto first = Join();
        auto second = Join();
        // Both join notices are consumed so that the next message each client reads is the world
        // update.
        ASSERT_NE(first->NextAs<Brannock::NotifyPlayerJoined>(), nullptr);
        ASSERT_NE(second->NextAs<Brannock::NotifyPlayerJoined>(), nullptr);

        World& world = server->GetWorld();
        world.SetHour(300);
        world.SetSecond(-1);
        world.SetYear(70000);
        // The length argument keeps the NUL, and the "Fog" after it, inside the std::string.
        world.SetWeather(std::string("Rain\0Fog", 8));
        world.RpcSet();
        for (TestClient* client : {first.get(), second.get()})
        {
            const auto update = client->NextAs<Brannock::NotifyWorldUpdate>();
            ASSERT_NE(update, nullptr);
            Brannock::NotifyWorldUpdate expected = Brannock::Testing::StartingWorldUpdate();
            // Expected on the wire: hour 299 % 256 = 43, minute and second 59, year 70000 − 65536
            // = 4464, and the weather cut at its embedded NUL, leaving "Rain".
            expected.hour = 299 % 256;
            expected.minute = 59;
            expected.second = 59;
            expected.year = 4464;
            expected.weather = "Rain";
            Brannock::Testing::ExpectWorldUpdate(*update, expected);
        }

        // Another World sends its own values and leaves the server's alone.
        const World fresh;
        // RpcSet is callable on a const World the server does not own, and its update still
        // reaches the connected players.
        fresh.RpcSet();
        const auto update = first->NextAs<Brannock::NotifyWorldUpdate>();
        ASSERT_NE(update, nullptr);
        Brannock::Testing::ExpectWorldUpdate(*update, Brannock::Testing::StartingWorldUpdate());
        EXPECT_EQ(world.GetYear(), 70000);
    }

    // Gear entries of two Strings of `bytes` bytes each that compression
    // cannot shorten.
    Brannock::Vector<Brannock::GearItem> LargeGear(size_t entries, size_t bytes, uint32_t seed)
    {
        Brannock::Vector<Brannock::GearItem> gear;
        // Each character advances the shared seed and takes its top byte modulo 90 past '!',
        // giving printable characters from '!' to 'z'. The seed is captured by reference, so each
        // String continues the sequence and a given seed always yields the same gear.
        auto text = [&seed](size_t size) {
            std::string value(size, ' ');
            for (char& c : value)
            {
                seed = seed * 1664525u + 1013904223u;
                c = static_cast<char>('!' + (seed >> 24) % 90);
            }
            return Brannock::String(value.c_str());
        };
        for (size_t i = 0; i < entries; ++i)
            gear.push_back(Brannock::GearItem{text(bytes), text(bytes), true, static_cast<uint8_t>(i), 1, 2});
        return gear;
    }

    // A join notice whose gear was too large arrives whole, within the
    // notice's size, with the player's first entries unchanged.
    void ExpectFirstGearOf(const Brannock::NotifyPlayerJoined& notice, const Brannock::Vector<Brannock::GearItem>& gear)
    {
        EXPECT_GE(notice.gear.size(), 1u);
        EXPECT_LT(notice.gear.size(), gear.size());
        for (size_t i = 0; i < notice.gear.size(); ++i)
            EXPECT_TRUE(notice.gear[i] == gear[i]) << "gear entry " << i;
        // The bound bits plus 8, rounded up to whole bytes, must fit the join notice limit: 100
        // bound bits give (8 + 100 + 7) / 8 = 14 bytes.
        EXPECT_LE((8 + notice.GetBoundBits() + 7) / 8, FarlinkServer::kJoinNoticeBytes);
    }

    // Three players whose join requests carry gear lists of about 496 KB,
    // then a fourth: the three notices the fourth gets, whole, would not all
    // fit what its connection may have pending, and one of them was lost.
    TEST_F(InProcessServer, AFourthJoinerSpawnsEveryPlayerWhoseGearIsLarge)
    {
        Start(FreePort());
        CapturedLog log;
        std::vector<std::unique_ptr<TestClient>> clients;
        std::vector<Brannock::Vector<Brannock::GearItem>> gear;
        for (uint32_t n = 0; n < 3; ++n)
        {
            // Each player gets 8 × 2 × 31,002 = 496,032 bytes of gear. Different seeds make the
            // first entries differ, which later tells the players apart.
            gear.push_back(LargeGear(8, 31'002, n + 1));
            Brannock::AuthenticationRequest request = MakeJoinRequest();
            request.gear = gear.back();
            auto client = Client();
            ASSERT_TRUE(client->Connect(server->GetListenPort()));
            client->Send(request);
            ASSERT_NE(client->NextAs<Brannock::AuthenticationResponse>(), nullptr);
            ASSERT_NE(client->NextAs<Brannock::NotifyWorldUpdate>(), nullptr);
            // The newcomer reads one notice per earlier player, and each earlier player reads one
            // for the newcomer, so every queue is drained before the next join.
            for (size_t other = 0; other < clients.size(); ++other)
                ASSERT_NE(client->NextAs<Brannock::NotifyPlayerJoined>(), nullptr);
            for (auto& earlier : clients)
                ASSERT_NE(earlier->NextAs<Brannock::NotifyPlayerJoined>(), nullptr);
            clients.push_back(std::move(client));
        }

        auto fourth = Join();
        // Notices may arrive in any order, so each is matched to its player by its first gear
        // entry, and spawned catches a player who is notified twice.
        std::vector<bool> spawned(gear.size(), false);
        for (size_t i = 0; i < gear.size(); ++i)
        {
            const auto notice = fourth->NextAs<Brannock::NotifyPlayerJoined>();
            ASSERT_NE(notice, nullptr) << "join notice " << i << "\n" << log.Text();
            ASSERT_FALSE(notice->gear.empty());
            // Whose notice it is, by its first gear entry.
            size_t whose = 0;
            while (whose < gear.size() && !(gear[whose][0] == notice->gear[0]))
                ++whose;
            ASSERT_LT(whose, gear.size());
            EXPECT_FALSE(spawned[whose]);
            spawned[whose] = true;
            ExpectFirstGearOf(*notice, gear[whose]);
        }
        // The gear was trimmed rather than the notice dropped: the send-buffer error must be
        // absent and the gear line present.
        EXPECT_FALSE(log.Contains("does not fit the 1048576-byte send buffer"));
        EXPECT_TRUE(log.Contains("Gear of player"));
    }

    // A mod gives a player nine gear entries of two 65,535-byte Strings: every
    // later joiner still spawns that player, with the entries that fit, and
    // gets its moves.
    TEST_F(InProcessServer, PlayersWithGearAModMadeTooLargeAreStillSpawned)
    {
        Start(FreePort());
        CapturedLog log;
        auto dressed = Join();
        ASSERT_EQ(server->GetPlayers().Size(), 1u);
        Player& player = *server->GetPlayers().begin()->second;
        // The gear is 9 × 2 × 65,535 = 1,179,630 bytes. It is set after the join, so the size
        // check falls on the later joiners' notices.
        const Brannock::Vector<Brannock::GearItem> gear = LargeGear(9, 65'535, 7);
        player.SetGear(gear);

        // Two rounds show the trimmed gear keeps working for each later joiner: the join notice, a
        // relayed move, and a leave notice. Each joiner is closed before the next round.
        for (int joiner = 0; joiner < 2; ++joiner)
        {
            auto later = Join();
            const auto notice = later->NextAs<Brannock::NotifyPlayerJoined>();
            ASSERT_NE(notice, nullptr) << log.Text();
            EXPECT_EQ(notice->id, player.GetId());
            ExpectFirstGearOf(*notice, gear);
            // The dressed player is told of the newcomer, and reading that notice keeps the leave
            // notice as dressed's next message.
            ASSERT_NE(dressed->NextAs<Brannock::NotifyPlayerJoined>(), nullptr);

            Brannock::CharacterMoveRequest move;
            move.tick = 1234 + joiner;
            dressed->Send(move);
            const auto relayed = later->NextAs<Brannock::NotifyCharacterMove>();
            ASSERT_NE(relayed, nullptr);
            EXPECT_EQ(relayed->id, player.GetId());
            later->Close();
            ASSERT_NE(dressed->NextAs<Brannock::NotifyPlayerLeft>(), nullptr);
        }
        EXPECT_FALSE(log.Contains("does not fit the"));
        EXPECT_TRUE(log.Contains("Gear of player " + std::to_string(player.GetId()) + " does not fit a join notice"));
    }

    // A message too large to go is never sent, cut short or silently: past
    // the send buffer, or past what the networking layer takes once
    // compressed. The connection still gets the next message that fits.
    TEST_F(InProcessServer, AMessageTooLargeToSendIsLoggedAndNotSent)
    {
        Start(FreePort());
        CapturedLog log;
        auto player = Join();
        // The only player's connection handle, taken from the registry's first entry.
        const auto connection = server->GetPlayers().begin()->first;
        struct Case
        {
            size_t entries;
            const char* line;
        };
        // 5 entries make 655,350 bytes, over the 524288 a message may carry once compressed. 9
        // entries make 1,179,630 bytes, over the 1,048,576-byte send buffer.
        const Case cases[] = {
            {5, "more than the 524288 a message may; not sent"},
            {9, "does not fit the 1048576-byte send buffer; not sent"},
        };
        for (const Case& c : cases)
        {
            Brannock::NotifyPlayerJoined large;
            large.id = 77;
            large.gear = LargeGear(c.entries, 65'535, 5);
            server->Send(connection, large);
            // The world update sent right after must be the next message read, which shows the
            // large message never arrived and the connection still delivers.
            server->GetWorld().RpcSet();
            ASSERT_NE(player->NextAs<Brannock::NotifyWorldUpdate>(), nullptr) << c.entries << "\n" << log.Text();
            EXPECT_TRUE(log.Contains(c.line)) << c.entries << "\n" << log.Text();
        }
    }

    TEST_F(InProcessServer, RegistryKeepsOnePlayerPerConnection)
    {
        Start(FreePort());
        PlayerRegistry& players = server->GetPlayers();
        // Create on a connection that already has a player hands back that same player. Ids go up
        // by one per new player, and a removed player's id is not handed out again.
        Player* created = players.Create(0xABCDEF01u);
        ASSERT_NE(created, nullptr);
        const uint32_t id = created->GetId();
        EXPECT_EQ(players.Create(0xABCDEF01u), created);
        EXPECT_EQ(players.Create(0xABCDEF01u)->GetId(), id);
        Player* other = players.Create(0xABCDEF02u);
        EXPECT_EQ(other->GetId(), id + 1);
        EXPECT_EQ(players.Size(), 2u);

        players.Remove(created);
        EXPECT_EQ(players.Get(0xABCDEF01u), nullptr);
        EXPECT_EQ(players.Size(), 1u);
        EXPECT_EQ(players.Create(0xABCDEF01u)->GetId(), id + 2) << "ids are never reused";
    }
}
