// The multiplayer client against a real FarlinkServer on loopback, with the
// simulated game in this process and bare test clients as the other players.

#include "ClientFixture.h"

#include "server/ServerProcess.h"
#include "server/TestClient.h"
#include "support/CountingAllocator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>

namespace
{
    using namespace ClientTesting;
    using namespace Farlink::Sim;
    using Farlink::GearEntry;
    using ServerTesting::TestClient;

    // Counts every match, overlapping ones too, because each search resumes one character past the
    // previous hit: "aaa" holds "aa" twice.
    size_t Count(const std::string& text, const std::string& part)
    {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
        return count;
    }

    // Each test gets its own server process on a freshly chosen port, started after the simulated
    // game from ClientFixture is set up.
    struct ServerTest : ClientFixture
    {
        ServerTesting::ServerProcess server;
        uint16_t port = 0;

        void SetUp() override
        {
            ClientFixture::SetUp();
            // The port is written into the server's configuration before start, and StartAndWait
            // reports the port the server actually listens on.
            server.WriteConfig(ServerTesting::FreePort());
            port = server.StartAndWait();
            // A port of 0 means the server never came up; the console output is printed so the
            // cause is visible.
            ASSERT_NE(port, 0) << server.Console();
        }

        void Connect() { client->Connect("127.0.0.1:" + std::to_string(port)); }

        // The world begins before the connection, so both conditions for authentication are in
        // place once the link is up; ticking until authenticated also covers the server's
        // response.
        void JoinInWorld()
        {
            client->OnWorldBegin(nullptr);
            Connect();
            ASSERT_TRUE(TickUntil([&] { return client->IsAuthenticated(); })) << server.Console();
        }

        // Another player, whose waits keep this client ticking.
        void Join(TestClient& other, uint8_t house = 3, uint8_t gender = 1)
        {
            // Blocking waits on the other player run this callback, so the in-process client,
            // which only advances inside Tick, keeps handling server traffic while the test waits;
            // the 1 ms sleep keeps the loop from spinning.
            other.SetIdle([this] {
                Tick();
                std::this_thread::sleep_for(1ms);
            });
            ASSERT_TRUE(other.Connect(port));
            Brannock::AuthenticationRequest request = ServerTesting::MakeJoinRequest();
            // The fields are x, y, z, speed and yaw: OtherPlayersAreSpawned... expects the spawn
            // at -40, 50, 60, and a relayed move of {300, 400, 500, 40, 180} sets drive speed 40
            // and yaw 180.
            request.movement = {-40, 50, 60, 12, 270};
            request.house = house;
            // With the defaults house 3 and gender 1, the spawned rider gets the appearance
            // "/Game/Riders/Looks/Rider_Boar_F_1".
            request.gender = gender;
            request.gear.resize(2);
            request.gear[0].id = "Helm_Iron";
            request.gear[0].variation = "Rust";
            request.gear[0].equipped = true;
            request.gear[0].slot = 1;
            request.gear[1].id = "Boots_Hide";
            // This second piece is left unequipped and carries only a slot and extra2, so it
            // checks that defaults survive the relay.
            request.gear[1].slot = 4;
            request.gear[1].extra2 = 9;
            other.Send(request);
            // A join only counts once the server has answered with an AuthenticationResponse, so
            // later messages to this player already concern the session.
            ASSERT_TRUE(other.NextAs<Brannock::AuthenticationResponse>());
        }

        // The next message of type T the other player gets, skipping the rest.
        template <class T>
        Brannock::UniquePtr<T> NextOf(TestClient& other, std::chrono::milliseconds timeout = 5s)
        {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            while (std::chrono::steady_clock::now() < deadline)
            {
                // Each wait is given only the time left until the deadline, so however many
                // unwanted messages arrive, the whole call never waits longer than timeout.
                Brannock::UniquePtr<Brannock::ServerMessage> message =
                    other.Next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
                // A null message (a wait that timed out) or another opcode is dropped and the loop
                // goes on; a matching opcode makes the static_cast to T valid before ownership
                // moves.
                if (message && message->GetOpcode() == T::Opcode)
                    return Brannock::UniquePtr<T>(static_cast<T*>(message.release()));
            }
            // An empty pointer means no message of type T came before the deadline.
            return {};
        }
    };

    TEST_F(ServerTest, AuthenticationWaitsForAWorldAndAPlayerCharacterAndIsSentOnce)
    {
        const std::string kReceived = "Authentication Request received";
        // Hour 5 differs from the 12 the check expects after authentication, so that check proves
        // the server's world state was applied.
        game.State().hour = 5;
        // A pawn of another class stands in the world but is no player character, so it must not
        // trigger authentication.
        void* otherPawn = game.CreateCharacter({0, 0, 0}, 0, 0, game.OtherPawnClass());
        SetPawn(otherPawn);
        Connect();
        // Connecting needs no world: the connect callback fires while authentication is still held
        // back.
        ASSERT_TRUE(TickUntil([&] { return owner.connects == 1; })) << server.Console();
        ASSERT_TRUE(client->IsConnected());

        // Connected, but no world yet; then a world with a pawn that is no
        // player character; then no pawn at all.
        TickFor(300ms);
        client->OnWorldBegin(nullptr);
        TickFor(200ms);
        SetPawn(nullptr);
        TickFor(200ms);
        // Across 700 ms of ticking with no world, a non-player pawn and no pawn, the server saw no
        // request at all.
        EXPECT_EQ(Count(server.Console(), kReceived), 0u);
        EXPECT_FALSE(client->IsAuthenticated());

        SetPawn(character);
        ASSERT_TRUE(TickUntil([&] { return client->IsAuthenticated(); })) << server.Console();
        TickFor(300ms);
        // Another 300 ms after authentication still shows exactly one request, so the client does
        // not resend once it is authenticated.
        EXPECT_EQ(Count(server.Console(), kReceived), 1u) << server.Console();
        EXPECT_EQ(Count(server.Console(), "already authenticated"), 0u);
        EXPECT_EQ(owner.connects, 1);
        EXPECT_TRUE(owner.disconnects.empty());

        // The server's world state came with the response: its time of day,
        // weather and season, and the game's own date.
        const WorldState& world = game.State();
        EXPECT_EQ((std::vector<int>{world.hour, world.minute, world.second}), (std::vector<int>{12, 0, 0}));
        EXPECT_EQ((std::vector<int>{world.day, world.month, world.year}), (std::vector<int>{14, 6, 1890}));
        EXPECT_EQ(world.weather, u"Summer_Overcast_Heavy_01");
        EXPECT_EQ(world.globalSeason, 4);
        EXPECT_EQ(world.objectSeason, 4);
        // The weather object's pending field is zero after the response applied its weather.
        EXPECT_EQ(SimulatedGame::Field<uint64_t>(game.WeatherObject(), kWeatherPendingOffset), 0u);
    }

    TEST_F(ServerTest, OthersSeeThePoseHouseGenderAndResolvedGearOfTheLocalCharacter)
    {
        TestClient other;
        Join(other);

        ActorState& local = game.Actor(character);
        local.rotation.yaw = 123.5f;
        game.SetCharacterSpeed(character, 7.25f);
        local.tag = game.Name(u"Rider_Tag");
        // The fields are id, variation, equipped, slot, extra1 and extra2, as the checks on the
        // relayed gear below show.
        local.gear = {GearEntry{game.Name(u"Helm_Plain"), game.Name(u"Blue"), 1, 2, 0x11, 0x22},
                      GearEntry{game.Name(u"Cape_Plain"), {}, 0, 7, 0, 0x33}};
        // The game resolves the slot-2 piece to another id; slot 7 it does not know.
        game.State().gearIds[{u"Rider_Tag", 2}] = u"Helm_Resolved";
        game.State().clientStateByte = 0x5A;
        JoinInWorld();

        Brannock::UniquePtr<Brannock::NotifyPlayerJoined> seen = NextOf<Brannock::NotifyPlayerJoined>(other);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->movement.x, 1234);
        EXPECT_EQ(seen->movement.y, -567);
        EXPECT_EQ(seen->movement.z, 89);
        EXPECT_EQ(seen->movement.speed, 7.25f);
        EXPECT_EQ(seen->movement.yaw, 123.5f);
        // The house and the position are not set in this test; the checks expect the values the
        // fixture's character already holds.
        EXPECT_EQ(seen->house, 2);
        EXPECT_EQ(seen->gender, 1);
        ASSERT_EQ(seen->gear.size(), 2u);
        EXPECT_EQ(std::string(seen->gear[0].id.c_str()), "Helm_Resolved");
        EXPECT_EQ(std::string(seen->gear[0].variation.c_str()), "Blue");
        EXPECT_TRUE(seen->gear[0].equipped);
        EXPECT_EQ(seen->gear[0].slot, 2);
        EXPECT_EQ(seen->gear[0].extra1, 0x11);
        EXPECT_EQ(seen->gear[0].extra2, 0x22);
        EXPECT_EQ(std::string(seen->gear[1].id.c_str()), "Cape_Plain") << "falls back to the entry's own id";
        EXPECT_EQ(std::string(seen->gear[1].variation.c_str()), "");
        EXPECT_FALSE(seen->gear[1].equipped);
        EXPECT_EQ(seen->gear[1].slot, 7);
        EXPECT_EQ(seen->gear[1].extra2, 0x33);

        // Without the looks sub-object the gender goes out as 0.
        client->Close();
        // Waiting for the leave notice ensures the next NotifyPlayerJoined comes from the
        // reconnect and not from the first join.
        ASSERT_TRUE(NextOf<Brannock::NotifyPlayerLeft>(other));
        game.RemoveLooksObject(character);
        // No OnWorldBegin is needed: Close keeps the client in the world, as the last test
        // confirms.
        Connect();
        ASSERT_TRUE(TickUntil([&] { return client->IsAuthenticated(); })) << server.Console();
        seen = NextOf<Brannock::NotifyPlayerJoined>(other);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->gender, 0);
        EXPECT_EQ(seen->house, 2);
    }

    TEST_F(ServerTest, MovementIsReportedEveryHundredMillisecondsOnlyOnceAuthenticated)
    {
        TestClient other;
        Join(other);

        // Every tick lets the interval run out, also before the response.
        client->OnWorldBegin(nullptr);
        Connect();
        // Each unauthenticated tick moves time 150 ms, past the 100 ms interval, so any move sent
        // before the response would show in the server log.
        ASSERT_TRUE(TickUntil([&] {
            if (client->IsAuthenticated())
                return true;
            time.Advance(150ms);
            return false;
        })) << server.Console();
        ASSERT_TRUE(NextOf<Brannock::NotifyPlayerJoined>(other));
        // A move before the response would have been answered with a kick.
        EXPECT_EQ(Count(server.Console(), "is not associated with a player"), 0u) << server.Console();
        ASSERT_TRUE(client->IsConnected());

        ActorState& local = game.Actor(character);
        for (int report = 1; report <= 3; ++report)
        {
            SCOPED_TRACE(report);
            local.position = {float(100 * report), 20, -30};
            local.rotation.yaw = float(10 * report);
            game.SetCharacterSpeed(character, float(report));
            // The interval restarted at the last tick before the response.
            time.Advance(99ms);
            Tick();
            EXPECT_TRUE(other.StaysQuiet(150ms)) << "no report before 100 ms";
            // The report carries the clock as the previous Client::Update left it.
            const uint64_t clockAtReport = client->GetClock().GetTick();
            time.Advance(1ms);
            Tick();
            Brannock::UniquePtr<Brannock::NotifyCharacterMove> move = NextOf<Brannock::NotifyCharacterMove>(other);
            ASSERT_TRUE(move);
            EXPECT_EQ(move->tick, clockAtReport);
            EXPECT_EQ(move->movement.x, 100 * report);
            EXPECT_EQ(move->movement.y, 20);
            EXPECT_EQ(move->movement.z, -30);
            EXPECT_EQ(move->movement.yaw, float(10 * report));
            EXPECT_EQ(move->movement.speed, float(report));
        }
    }

    TEST_F(ServerTest, SendTakesNothingFromTheGeneralHeapAndNeedsAConnection)
    {
        TestClient other;
        Join(other);
        Brannock::CharacterMoveRequest move;
        move.movement = {5, 6, 7, 8, 9};
        move.tick = 4242;
        // Without a connection Send refuses at once and nothing reaches the server.
        EXPECT_FALSE(client->Send(move)) << "not connected yet";

        JoinInWorld();
        ASSERT_TRUE(NextOf<Brannock::NotifyPlayerJoined>(other));
        // This first send on the thread sets up its scratch memory, so that setup does not fall
        // inside the count below.
        EXPECT_TRUE(client->Send(move)); // the thread's scratch memory exists from now on
        ASSERT_TRUE(NextOf<Brannock::NotifyCharacterMove>(other));

        Brannock::Testing::CountingAllocator heap;
        {
            // The counting allocator is current only inside this block; 20 sends through it must
            // make no allocation.
            Brannock::ScopedAllocator current(heap);
            for (int i = 0; i < 20; ++i)
                EXPECT_TRUE(client->Send(move));
        }
        EXPECT_EQ(heap.allocations, 0u);
        for (int i = 0; i < 20; ++i)
        {
            Brannock::UniquePtr<Brannock::NotifyCharacterMove> relayed = NextOf<Brannock::NotifyCharacterMove>(other);
            ASSERT_TRUE(relayed);
            EXPECT_EQ(relayed->tick, 4242u);
        }

        // A message beyond the scratch memory is not sent cut short.
        Brannock::AuthenticationRequest huge;
        // Five ids of 60,000 bytes each come to 300,000 bytes, beyond the scratch memory, so Send
        // returns false rather than send a truncated message.
        huge.gear.resize(5);
        for (Brannock::GearItem& item : huge.gear)
            item.id.assign(60000, 'x');
        EXPECT_FALSE(client->Send(huge));
        // A failed oversized send leaves the scratch memory usable for the next one.
        EXPECT_TRUE(client->Send(move)) << "the scratch memory is whole again";
        ASSERT_TRUE(NextOf<Brannock::NotifyCharacterMove>(other));
    }

    TEST_F(ServerTest, OtherPlayersAreSpawnedMovedAndRemovedOnLeaveWorldEndAndDisconnect)
    {
        JoinInWorld();

        TestClient first;
        Join(first, 3, 1);
        // Spawning happens during ticks, so the count is polled rather than read once.
        ASSERT_TRUE(TickUntil([&] { return client->RemotePlayerCount() == 1; }));
        const SpawnCall spawn = game.State().spawns.back();
        EXPECT_EQ(spawn.appearance, u"/Game/Riders/Looks/Rider_Boar_F_1");
        EXPECT_EQ(std::vector<float>(spawn.transform.translation, spawn.transform.translation + 3),
                  (std::vector<float>{-40, 50, 60}));
        ActorState& rider = game.Actor(spawn.result);
        ASSERT_EQ(rider.gear.size(), 2u);
        EXPECT_EQ(game.NameText(rider.gear[0].id), u"Helm_Iron");
        EXPECT_EQ(game.NameText(rider.gear[0].variation), u"Rust");
        EXPECT_EQ(rider.gear[0].slot, 1);
        EXPECT_EQ(game.NameText(rider.gear[1].id), u"Boots_Hide");
        EXPECT_EQ(rider.gear[1].slot, 4);
        EXPECT_EQ(rider.gear[1].extra2, 9);

        // Its relayed moves move it, 300 ms behind the synchronised clock.
        const uint64_t now = client->GetClock().GetTick();
        Brannock::CharacterMoveRequest move;
        // The move is stamped now+100 and is shown once the rendered time, 300 ms behind the
        // clock, reaches it, at now+400; the 400 ms advance below gets there.
        move.tick = now + 100;
        move.movement = {300, 400, 500, 40, 180};
        first.Send(move);
        ASSERT_TRUE(TickUntil([&] { return rider.position.x == 300; }, 500ms) == false)
            << "not before its time has been rendered";
        time.Advance(400ms);
        ASSERT_TRUE(TickUntil([&] { return rider.position.x == 300; }));
        EXPECT_EQ(rider.position.y, 400);
        EXPECT_EQ(rider.position.z, 500);
        EXPECT_EQ(rider.rotation.yaw, 180);
        EXPECT_EQ(rider.driveSpeed, 40);
        EXPECT_EQ(rider.movementState, kRunState);

        // Closing a remote player's connection leads the server to announce its departure, and the
        // client then destroys its actor.
        first.Close();
        ASSERT_TRUE(TickUntil([&] { return client->RemotePlayerCount() == 0; }));
        EXPECT_TRUE(rider.destroyed);

        // World end removes them and keeps the connection.
        TestClient second;
        Join(second);
        ASSERT_TRUE(TickUntil([&] { return client->RemotePlayerCount() == 1; }));
        void* secondRider = game.State().spawns.back().result;
        // World end removes remote players at once: the count and the destroyed flag are checked
        // without another tick.
        client->OnWorldEnd(nullptr);
        EXPECT_EQ(client->RemotePlayerCount(), 0u);
        EXPECT_TRUE(game.Actor(secondRider).destroyed);
        TickFor(100ms);
        // After 100 ms of ticking the connection and the authentication are both still in place.
        EXPECT_TRUE(client->IsConnected());
        EXPECT_TRUE(client->IsAuthenticated());

        // A disconnect removes them as well.
        client->OnWorldBegin(nullptr);
        TestClient third;
        Join(third);
        ASSERT_TRUE(TickUntil([&] { return client->RemotePlayerCount() == 1; }));
        void* thirdRider = game.State().spawns.back().result;
        // Close reports the disconnect synchronously as closed here, drops remote players and
        // authentication, yet leaves the client in the world.
        client->Close();
        EXPECT_EQ(owner.disconnects, std::vector<Brannock::DisconnectReason>{Brannock::kDisconnectClosedHere});
        EXPECT_EQ(client->RemotePlayerCount(), 0u);
        EXPECT_TRUE(game.Actor(thirdRider).destroyed);
        EXPECT_FALSE(client->IsAuthenticated());
        EXPECT_TRUE(client->IsInWorld());
    }
}
