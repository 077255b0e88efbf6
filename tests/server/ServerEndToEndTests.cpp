// The real FarlinkServer executable, driven over loopback by bare clients.

#include "framework/TimeSource.h"

#include "ServerProcess.h"
#include "TestClient.h"
#include "support/WorldUpdateChecks.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace ServerTesting;
using Brannock::UniquePtr;

namespace
{
    // Nanoseconds to milliseconds, on the monotonic clock that the server process reads too.
    int64_t SteadyMs() { return Brannock::TimeSource::Steady().NowNs() / 1'000'000; }

    // extra1 and extra2 get fixed non-zero values, so the comparison of gear in a notice also
    // checks that they are passed on.
    Brannock::GearItem Gear(const char* id, const char* variation, bool equipped, uint8_t slot)
    {
        Brannock::GearItem item;
        item.id = id;
        item.variation = variation;
        item.equipped = equipped;
        item.slot = slot;
        item.extra1 = 7;
        item.extra2 = 9;
        return item;
    }

    // What a test player sends when it joins.
    struct Look
    {
        Brannock::Movement movement;
        uint8_t house;
        uint8_t gender;
        std::vector<Brannock::GearItem> gear;
    };

    // Each n gives a look that differs in position, house, gender parity and second gear item.
    // Player ids start at 0, so the player who joined with LookNumber(k) gets id k - 1; the loop
    // in the first test relies on this.
    Look LookNumber(int n)
    {
        Look look;
        look.movement = {100.0f * n, -50.0f, 10.0f + n, 300.0f, 45.5f};
        look.house = static_cast<uint8_t>(n);
        look.gender = static_cast<uint8_t>(n % 2);
        look.gear = {Gear("hat", "red", true, 2), Gear(n % 2 ? "coat" : "boots", "", false, static_cast<uint8_t>(n))};
        return look;
    }

    // Starts from the default join request and changes only the look, so every other field of the
    // request stays as MakeJoinRequest sets it.
    Brannock::AuthenticationRequest JoinRequest(const Look& look)
    {
        Brannock::AuthenticationRequest request = MakeJoinRequest();
        request.movement = look.movement;
        request.house = look.house;
        request.gender = look.gender;
        for (const auto& item : look.gear)
            request.gear.push_back(item);
        return request;
    }

    // A notice must carry back exactly what the joiner sent: the same floats, house, gender and
    // gear in the same order, with no text.
    void ExpectNoticeShows(const Brannock::NotifyPlayerJoined& notice, const Look& look)
    {
        EXPECT_TRUE(notice.text.empty());
        EXPECT_EQ(notice.movement.x, look.movement.x);
        EXPECT_EQ(notice.movement.y, look.movement.y);
        EXPECT_EQ(notice.movement.z, look.movement.z);
        EXPECT_EQ(notice.movement.speed, look.movement.speed);
        EXPECT_EQ(notice.movement.yaw, look.movement.yaw);
        EXPECT_EQ(notice.house, look.house);
        EXPECT_EQ(notice.gender, look.gender);
        ASSERT_EQ(notice.gear.size(), look.gear.size());
        for (size_t i = 0; i < look.gear.size(); ++i)
            EXPECT_TRUE(notice.gear[i] == look.gear[i]) << "gear entry " << i;
    }

    // Every test gets a fresh server on a free port, so ids and the player count start over.
    class ServerEndToEnd : public testing::Test
    {
    protected:
        void SetUp() override { StartServer(); }

        // With an empty `config` the config file is written from the port alone; otherwise the
        // given text is written as it is. Either way the server must report the expected port when
        // it starts.
        void StartServer(const std::string& config = "")
        {
            port = FreePort();
            ASSERT_NE(port, 0);
            if (config.empty())
                server.WriteConfig(port);
            else
                server.WriteConfig(config);
            ASSERT_EQ(server.StartAndWait(), port) << server.Console();
        }

        // Connects, sends the join request and reads the response and the
        // world update.
        std::unique_ptr<TestClient> Join(const Look& look)
        {
            // EXPECT rather than ASSERT, since an ASSERT cannot be used in a function that returns
            // a value. On return the response and the world update have been read, so the next
            // message is whatever comes after the join.
            auto client = std::make_unique<TestClient>();
            EXPECT_TRUE(client->Connect(port));
            client->Send(JoinRequest(look));
            EXPECT_NE(client->NextAs<Brannock::AuthenticationResponse>(), nullptr);
            EXPECT_NE(client->NextAs<Brannock::NotifyWorldUpdate>(), nullptr);
            return client;
        }

        std::unique_ptr<TestClient> Connected()
        {
            auto client = std::make_unique<TestClient>();
            EXPECT_TRUE(client->Connect(port));
            return client;
        }

        // Waits until the console shows `pattern`.
        bool ConsoleShows(const std::string& pattern) { return server.WaitForConsole(pattern).has_value(); }

        ServerProcess server;
        uint16_t port = 0;
    };

    // The first player joins alone and gets the starting world; each later joiner gets one
    // NotifyPlayerJoined for every player already in, and those players get one about the joiner.
    TEST_F(ServerEndToEnd, JoinerGetsResponseWorldAndOneNoticePerPlayerAlreadyIn)
    {
        // beforeFirst and afterFirst bracket the first join, so they bound the server's time at
        // that join.
        const int64_t beforeFirst = SteadyMs();
        TestClient first;
        ASSERT_TRUE(first.Connect(port));
        first.Send(JoinRequest(LookNumber(1)));
        ASSERT_NE(first.NextAs<Brannock::AuthenticationResponse>(), nullptr);
        const UniquePtr<Brannock::NotifyWorldUpdate> world = first.NextAs<Brannock::NotifyWorldUpdate>();
        const int64_t afterFirst = SteadyMs();
        ASSERT_NE(world, nullptr);
        Brannock::Testing::ExpectWorldUpdate(*world, Brannock::Testing::StartingWorldUpdate());
        EXPECT_TRUE(first.StaysQuiet(300ms)) << "no notice about the joiner itself";

        TestClient second;
        ASSERT_TRUE(second.Connect(port));
        second.Send(JoinRequest(LookNumber(2)));
        ASSERT_NE(second.NextAs<Brannock::AuthenticationResponse>(), nullptr);
        ASSERT_NE(second.NextAs<Brannock::NotifyWorldUpdate>(), nullptr);
        const UniquePtr<Brannock::NotifyPlayerJoined> aboutFirst = second.NextAs<Brannock::NotifyPlayerJoined>();
        ASSERT_NE(aboutFirst, nullptr);
        EXPECT_EQ(aboutFirst->id, 0u);
        ExpectNoticeShows(*aboutFirst, LookNumber(1));
        // Both processes read the same monotonic clock: the first pose is
        // stamped 100 ms before the server's time at the join.
        EXPECT_GE(static_cast<int64_t>(aboutFirst->tick), beforeFirst - 100 - 20);
        EXPECT_LE(static_cast<int64_t>(aboutFirst->tick), afterFirst - 100 + 20);

        const UniquePtr<Brannock::NotifyPlayerJoined> aboutSecond = first.NextAs<Brannock::NotifyPlayerJoined>();
        ASSERT_NE(aboutSecond, nullptr);
        EXPECT_EQ(aboutSecond->id, 1u);
        ExpectNoticeShows(*aboutSecond, LookNumber(2));

        TestClient third;
        ASSERT_TRUE(third.Connect(port));
        third.Send(JoinRequest(LookNumber(3)));
        ASSERT_NE(third.NextAs<Brannock::AuthenticationResponse>(), nullptr);
        ASSERT_NE(third.NextAs<Brannock::NotifyWorldUpdate>(), nullptr);
        // The third joiner's two notices may come in either order; each is checked against the
        // look its id maps to, and the set shows that both ids came.
        std::set<uint32_t> seen;
        for (int i = 0; i < 2; ++i)
        {
            const UniquePtr<Brannock::NotifyPlayerJoined> notice = third.NextAs<Brannock::NotifyPlayerJoined>();
            ASSERT_NE(notice, nullptr);
            ExpectNoticeShows(*notice, LookNumber(static_cast<int>(notice->id) + 1));
            seen.insert(notice->id);
        }
        EXPECT_EQ(seen, (std::set<uint32_t>{0, 1}));
        for (TestClient* existing : {&first, &second})
        {
            const UniquePtr<Brannock::NotifyPlayerJoined> notice = existing->NextAs<Brannock::NotifyPlayerJoined>();
            ASSERT_NE(notice, nullptr);
            EXPECT_EQ(notice->id, 2u);
        }
        // Exactly two notices, with nothing about the third player itself.
        EXPECT_TRUE(third.StaysQuiet(300ms));
        EXPECT_TRUE(ConsoleShows("3/4 player\\(s\\) online"));
    }

    TEST_F(ServerEndToEnd, MovesReachEveryoneButTheMoverWithTheMoversTick)
    {
        auto first = Join(LookNumber(1));
        auto second = Join(LookNumber(2));
        auto third = Join(LookNumber(3));
        // Join reads only the response and the world update, so each of the three still has two
        // notices queued: about the other two players. They are read here so that the next message
        // is the move.
        ASSERT_NE(first->NextAs<Brannock::NotifyPlayerJoined>(), nullptr);
        ASSERT_NE(first->NextAs<Brannock::NotifyPlayerJoined>(), nullptr);
        ASSERT_NE(second->NextAs<Brannock::NotifyPlayerJoined>(), nullptr);
        ASSERT_NE(second->NextAs<Brannock::NotifyPlayerJoined>(), nullptr);
        ASSERT_NE(third->NextAs<Brannock::NotifyPlayerJoined>(), nullptr);
        ASSERT_NE(third->NextAs<Brannock::NotifyPlayerJoined>(), nullptr);

        Brannock::CharacterMoveRequest move;
        move.movement = {-300.0f, 20.0f, 5.0f, 1.25f, 270.0f};
        // The largest 64-bit value checks that the tick goes through the server unchanged.
        move.tick = 0xFFFFFFFFFFFFFFFFull;
        second->Send(move);
        for (TestClient* other : {first.get(), third.get()})
        {
            const UniquePtr<Brannock::NotifyCharacterMove> relayed = other->NextAs<Brannock::NotifyCharacterMove>();
            ASSERT_NE(relayed, nullptr);
            // Id 1 is the second joiner, the mover.
            EXPECT_EQ(relayed->id, 1u);
            EXPECT_EQ(relayed->tick, move.tick);
            EXPECT_EQ(relayed->movement.x, -300.0f);
            EXPECT_EQ(relayed->movement.speed, 1.25f);
            EXPECT_EQ(relayed->movement.yaw, 270.0f);
        }
        EXPECT_TRUE(second->StaysQuiet(300ms)) << "nothing goes back to the mover";

        // A player joining later sees the stored pose with the mover's tick.
        first->Close();
        auto late = Join(LookNumber(4));
        bool found = false;
        for (int i = 0; i < 2; ++i)
        {
            const UniquePtr<Brannock::NotifyPlayerJoined> notice = late->NextAs<Brannock::NotifyPlayerJoined>();
            ASSERT_NE(notice, nullptr);
            if (notice->id != 1u)
                continue;
            found = true;
            EXPECT_EQ(notice->tick, move.tick);
            EXPECT_EQ(notice->movement.x, -300.0f);
        }
        EXPECT_TRUE(found);
    }

    TEST_F(ServerEndToEnd, LeavingPlayerIsAnnouncedToTheRest)
    {
        auto first = Join(LookNumber(1));
        auto second = Join(LookNumber(2));
        auto third = Join(LookNumber(3));
        for (TestClient* client : {first.get(), second.get(), third.get()})
        {
            for (int i = 0; i < 2; ++i)
                ASSERT_NE(client->NextAs<Brannock::NotifyPlayerJoined>(), nullptr);
        }
        second->Close();
        for (TestClient* rest : {first.get(), third.get()})
        {
            const UniquePtr<Brannock::NotifyPlayerLeft> left = rest->NextAs<Brannock::NotifyPlayerLeft>();
            ASSERT_NE(left, nullptr);
            EXPECT_EQ(left->id, 1u);
            EXPECT_TRUE(left->text.empty());
        }
        // The three patterns must appear in this order: the count before the leave, the end of the
        // connection, and the lower count.
        EXPECT_TRUE(ConsoleShows("3/4 player\\(s\\) online[\\s\\S]*Connection ended [0-9a-f]+[\\s\\S]*2/4 player\\(s\\) online"));

        // The one who left comes back as a new player with a new id.
        auto again = Join(LookNumber(2));
        const UniquePtr<Brannock::NotifyPlayerJoined> notice = first->NextAs<Brannock::NotifyPlayerJoined>();
        ASSERT_NE(notice, nullptr);
        // Id 3, not 1: an id is not given again after its player has left.
        EXPECT_EQ(notice->id, 3u);
    }

    TEST_F(ServerEndToEnd, BadVersionsAreKicked)
    {
        // The empty version, one that is shorter, one that is longer, one in upper case and one
        // with a leading space are each refused.
        for (const char* version : {"", "385f9d", "385f9ddx", "385F9DD", " 385f9dd"})
        {
            TestClient client;
            ASSERT_TRUE(client.Connect(port));
            client.Send(MakeJoinRequest(version));
            EXPECT_TRUE(client.WaitClosed()) << "version '" << version << "'";
            // regex_replace escapes every regex metacharacter in the version so that it is matched
            // as literal text; the id is expected in upper-case hex.
            EXPECT_TRUE(ConsoleShows("\\[warning\\] > Bad version " + std::regex_replace(version, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                                     ", id: [0-9A-F]+\\n"))
                << version;
        }
    }

    // Apart from the versions above: one address has five bad-version lines
    // a minute written in full.
    TEST_F(ServerEndToEnd, BadVersionTextCannotForgeLines)
    {
        // Control characters cannot forge log lines.
        TestClient forger;
        ASSERT_TRUE(forger.Connect(port));
        // A newline and an escape byte in the version must each show up as '?', keeping the line
        // whole.
        forger.Send(MakeJoinRequest("1\n[info] forged\x1b"));
        EXPECT_TRUE(forger.WaitClosed());
        EXPECT_TRUE(ConsoleShows("> Bad version 1\\?\\[info\\] forged\\?, id: [0-9A-F]+\\n"));

        // An empty message is an AuthenticationRequest with every field empty.
        TestClient empty;
        ASSERT_TRUE(empty.Connect(port));
        const uint8_t kindOnly = 0;
        // One zero byte and nothing more; its empty version is then refused like any other bad
        // version.
        empty.SendDatagram(&kindOnly, 1);
        EXPECT_TRUE(empty.WaitClosed());
        EXPECT_TRUE(ConsoleShows("> Bad version , id: [0-9A-F]+\\n"));
    }

    TEST_F(ServerEndToEnd, PlayerLimitCountsPlayersNotHandshakes)
    {
        auto first = Join(LookNumber(1));
        auto second = Join(LookNumber(2));
        // Connections that never authenticate hold no place of the limit.
        auto idle = Connected();
        auto alsoIdle = Connected();
        auto third = Join(LookNumber(3));
        auto fourth = Join(LookNumber(4));
        EXPECT_TRUE(ConsoleShows("4/4 player\\(s\\) online"));
        // All four players get in although six connections are open.
        EXPECT_FALSE(server.Console().find("player limit reached") != std::string::npos) << server.Console();

        // The limit means what it says: a fifth player is turned away.
        auto fifth = Connected();
        fifth->Send(JoinRequest(LookNumber(5)));
        EXPECT_TRUE(fifth->WaitClosed());
        // A fifth join is refused with the limit in the warning, and the players and idle
        // connections already in stay connected.
        EXPECT_TRUE(ConsoleShows("\\[warning\\] > Kicking [0-9a-f]+, player limit reached 4/4\\n"));
        EXPECT_TRUE(idle->IsConnected() && alsoIdle->IsConnected() && fourth->IsConnected());
    }

    TEST_F(ServerEndToEnd, MessagesBeforeAuthenticationKick)
    {
        Brannock::CharacterMoveRequest move;
        Brannock::SendChatMessageRequest chat;
        chat.message = "hello";
        // A move and a chat message are each sent as the first message on a new connection; each
        // must close it.
        for (const Brannock::ClientMessage* message : {static_cast<const Brannock::ClientMessage*>(&move),
                                                       static_cast<const Brannock::ClientMessage*>(&chat)})
        {
            TestClient client;
            ASSERT_TRUE(client.Connect(port));
            client.Send(*message);
            EXPECT_TRUE(client.WaitClosed());
        }
        // The test only needs the pattern once, not once per message.
        EXPECT_TRUE(ConsoleShows("\\[error\\] Connection [0-9a-f]+ is not associated with a player\\.\\n"));

        // From a player, chat is dropped without a trace and the connection stays.
        auto player = Join(LookNumber(1));
        player->Send(chat);
        EXPECT_TRUE(player->StaysQuiet(300ms));
        EXPECT_TRUE(player->IsConnected());
    }

    TEST_F(ServerEndToEnd, UnknownOpcodeIsLoggedAndTheConnectionStays)
    {
        TestClient client;
        ASSERT_TRUE(client.Connect(port));
        // Three two-byte datagrams, each expected to produce a parse error line.
        const uint8_t opcodes[][2] = {{0, 3}, {0, 200}, {0, 255}};
        for (const auto& datagram : opcodes)
            client.SendDatagram(datagram, 2);
        // Three parse error lines in a row, and afterwards the same connection can still join.
        EXPECT_TRUE(ConsoleShows("(\\[error\\] Couldn't parse packet from [0-9a-f]+\\n[\\s\\S]*){3}"));
        EXPECT_TRUE(client.IsConnected());
        client.Send(MakeJoinRequest());
        EXPECT_NE(client.NextAs<Brannock::AuthenticationResponse>(), nullptr);
        EXPECT_NE(client.NextAs<Brannock::NotifyWorldUpdate>(), nullptr);

        // A second request from a player is only a warning.
        client.Send(MakeJoinRequest());
        EXPECT_TRUE(ConsoleShows("\\[warning\\] Authentication Request received from 127\\.0\\.0\\.1:\\d+, id: [0-9A-F]+ but "
                                 "is already authenticated!"));
        EXPECT_TRUE(client.StaysQuiet(200ms));
        EXPECT_TRUE(client.IsConnected());
    }

    TEST_F(ServerEndToEnd, LinesAConnectionRepeatsAreSummedUp)
    {
        // 60 repeats of each kind: the first 5 lines are written in full and the other 55 are left
        // for the summary.
        constexpr size_t kRepeats = 60;
        {
            auto player = Join(LookNumber(1));
            auto watcher = Join(LookNumber(2));
            const uint8_t junk[2] = {0, 200};
            for (size_t i = 0; i < kRepeats; ++i)
            {
                // Each repeated join request gives the already-authenticated warning; each junk
                // datagram gives a parse error.
                player->Send(MakeJoinRequest());
                player->SendDatagram(junk, 2);
            }
            // Handled in order: once the move is relayed, so is all before it.
            Brannock::CharacterMoveRequest move;
            move.tick = 77;
            player->Send(move);
            // Reads the watcher's messages until the relayed move with tick 77 arrives, skipping
            // anything else.
            for (;;)
            {
                const UniquePtr<Brannock::ServerMessage> message = watcher->Next();
                ASSERT_NE(message, nullptr);
                if (message->GetOpcode() == Brannock::NotifyCharacterMove::Opcode &&
                    static_cast<const Brannock::NotifyCharacterMove&>(*message).tick == 77)
                    break;
            }
        }
        // The summaries come when the connection ends; each kind's first
        // lines are there in full.
        const std::string from = "from connection [0-9a-f]+ in the last \\d+ s\\)\\n";
        ASSERT_TRUE(ConsoleShows("\\[warning\\] Authentication Request from an authenticated connection\\.\\.\\. \\(55 more "
                                 "like this " + from));
        ASSERT_TRUE(ConsoleShows("\\[error\\] Couldn't parse packet\\.\\.\\. \\(55 more like this " + from));
        const std::string console = server.Console();
        const std::regex warning("\\[warning\\] Authentication Request received from 127\\.0\\.0\\.1:\\d+, id: [0-9A-F]+ but is "
                                 "already authenticated!\\n");
        const std::regex parse("\\[error\\] Couldn't parse packet from [0-9a-f]+\\n");
        const auto count = [&](const std::regex& line) {
            return std::distance(std::sregex_iterator(console.begin(), console.end(), line), std::sregex_iterator());
        };
        // Exactly 5 lines in full of each kind, matching the 55 summed up.
        EXPECT_EQ(count(warning), 5) << console;
        EXPECT_EQ(count(parse), 5) << console;
    }

    TEST_F(ServerEndToEnd, LogFileHoldsTheLinesInItsOwnPattern)
    {
        {
            // The scope makes the player join and leave, which gives the connection-ended and 0/4
            // lines.
            auto player = Join(LookNumber(1));
        }
        // A warning flushes the file.
        TestClient bad;
        ASSERT_TRUE(bad.Connect(port));
        bad.Send(MakeJoinRequest("old"));
        ASSERT_TRUE(bad.WaitClosed());
        ASSERT_TRUE(ConsoleShows("Bad version old"));

        const std::string text = ReadFile(server.LogFile());
        // Date, time and UTC offset in brackets, as each file line must begin.
        const std::string stamp = "\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} UTC[+-]\\d{2}:\\d{2}\\] ";
        for (const std::string& line :
             {stamp + "\\[info\\] Server started on port " + std::to_string(port),
              stamp + "\\[info\\] Connection received [0-9a-f]+",
              stamp + "\\[info\\] Authentication Request received from 127\\.0\\.0\\.1:\\d+, id: [0-9A-F]+",
              stamp + "\\[info\\] Create player with id 0 and connection \\d+",
              stamp + "\\[info\\] 1/4 player\\(s\\) online",
              stamp + "\\[info\\] Connection ended [0-9a-f]+",
              stamp + "\\[info\\] 0/4 player\\(s\\) online",
              stamp + "\\[warning\\] > Bad version old, id: [0-9A-F]+"})
        {
            // Anchored to the start of the text or a newline and to a newline at the end, so each
            // pattern must be a whole line.
            EXPECT_TRUE(std::regex_search(text, std::regex("(^|\\n)" + line + "\\n"))) << line << "\n" << text;
        }
        // The console keeps spdlog's default pattern, with the logger's name.
        EXPECT_TRUE(std::regex_search(server.Console(), std::regex("\\[FarlinkServer\\] \\[info\\] Server started on port")))
            << server.Console();
        // The server makes a Scripting.log file next to its own log in the logs folder.
        EXPECT_TRUE(std::filesystem::exists(server.BinDir() / "logs" / "Scripting.log"));
    }
}
