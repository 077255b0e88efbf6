// The multiplayer client's handling of server messages, fed in directly.

#include "ClientFixture.h"

#include "engine/ActorFunctions.h"
#include "engine/EngineFunctions.h"
#include "server/CapturedLog.h"
#include "sim/GameRecords.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{
    using namespace ClientTesting;
    using namespace Farlink::Sim;

    using ServerTesting::CapturedLog;
    // In a world, as the host has begun it.
    struct MessageTest : ClientFixture
    {
        void SetUp() override
        {
            ClientFixture::SetUp();
            // The client counts as in a world from here on; the world itself is read from the
            // simulated game, not from this argument.
            client->OnWorldBegin(nullptr);
        }
    };

    // The pose (x = 100) and the single gear entry are fixed. House and gender vary, so a spawn's
    // appearance path shows which join produced it: houses 1, 2 and 3 give Stag, Raven and Boar,
    // and genders 0 and 1 give M and F.
    Brannock::NotifyPlayerJoined Join(uint32_t id, uint8_t house = 1, uint8_t gender = 0)
    {
        Brannock::NotifyPlayerJoined join;
        join.id = id;
        join.movement = {100, 200, 300, 0, 90};
        join.tick = 5000;
        join.house = house;
        join.gender = gender;
        join.gear.resize(1);
        join.gear[0].id = "Saddle_Oak";
        join.gear[0].slot = 6;
        return join;
    }

    TEST_F(MessageTest, JoinSpawnsAndDressesADuplicateJoinChangesNothingAndLeaveRemoves)
    {
        // House 2 and gender 1 give the Raven F look that the following lines expect.
        Receive(Join(5, 2, 1));
        ASSERT_EQ(client->RemotePlayerCount(), 1u);
        void* first = client->FindRemotePlayer(5)->Actor();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(game.State().spawns.back().appearance, u"/Game/Riders/Looks/Rider_Raven_F_1");
        EXPECT_EQ(game.State().spawns.back().world, game.World());
        ASSERT_EQ(game.Actor(first).gear.size(), 1u);
        EXPECT_EQ(game.NameText(game.Actor(first).gear[0].id), u"Saddle_Oak");
        EXPECT_EQ(game.Actor(first).gear[0].slot, 6);

        // The capture starts here, so it holds only what the duplicate join and the later messages
        // log.
        CapturedLog log;
        // This join carries a different house and gender, yet the test expects no respawn and no
        // second dressing: the gear count stays at 1.
        Receive(Join(5, 3, 0));
        EXPECT_EQ(client->RemotePlayerCount(), 1u);
        EXPECT_EQ(client->FindRemotePlayer(5)->Actor(), first);
        EXPECT_EQ(game.State().spawns.size(), 1u) << "a join for an id shown costs no spawn";
        EXPECT_TRUE(game.State().destroys.empty());
        EXPECT_EQ(game.Actor(first).gear.size(), 1u);
        EXPECT_EQ(log.Text(), "") << "a duplicate join is not logged";

        // Id 6 was never joined.
        Brannock::NotifyPlayerLeft leave;
        leave.id = 6;
        Receive(leave);
        EXPECT_EQ(client->RemotePlayerCount(), 1u) << "a leave for an unknown id is ignored";
        leave.id = 5;
        Receive(leave);
        EXPECT_EQ(client->RemotePlayerCount(), 0u);
        ASSERT_EQ(game.State().destroys.size(), 1u);
        EXPECT_EQ(game.State().destroys[0].actor, first);
    }

    // Only hour, weather and season are set; every other field keeps its default.
    Brannock::NotifyWorldUpdate WorldAt(uint8_t hour, const char* weather)
    {
        Brannock::NotifyWorldUpdate update;
        update.hour = hour;
        update.weather = weather;
        update.season = 2;
        return update;
    }

    // What one update brings costs only the engine work that stays: a join
    // that a later leave of the update removes spawns nothing, a second join
    // for an id waiting to be spawned changes nothing, moves meanwhile are
    // kept, and only the latest world update is applied. The game ends as the
    // messages one by one would leave it.
    TEST_F(MessageTest, MessagesOfOneUpdateCostOnlyTheEngineWorkThatStays)
    {
        // Player 9 is already shown, so the batch's leave9 and join9 must destroy its actor and
        // spawn a new one, unlike 5 and 7, which were never shown.
        Receive(Join(9));
        ASSERT_EQ(game.State().spawns.size(), 1u);
        void* shown = client->FindRemotePlayer(9)->Actor();

        Brannock::NotifyPlayerLeft leave5, leave7, leave9;
        leave5.id = 5;
        leave7.id = 7;
        leave9.id = 9;
        Brannock::NotifyCharacterMove move6;
        move6.id = 6;
        move6.tick = 5100;
        move6.movement = {110, 200, 300, 0, 90};
        const auto join5 = Join(5), join6 = Join(6, 2, 1), join6Again = Join(6, 3, 0), join7 = Join(7, 0, 0),
                   join7Again = Join(7, 3, 1), join9 = Join(9, 3, 0);
        const auto early = WorldAt(3, "Fog"), late = WorldAt(4, "Rain");
        const size_t timeCallsBefore = game.CallsOf(Records::SetTimeAndDate::kHash).size();
        // Trace of the batch: join5 is cancelled by leave5. join6 waits, move6 joins its snapshots
        // (2 in all) and join6Again is ignored. join7 is cancelled by leave7, and join7Again
        // (house 3, gender 1) waits as a fresh join. Of the two world updates only `late` is
        // applied. leave9 destroys `shown` and join9 (house 3, gender 0) spawns. That makes 1
        // earlier spawn plus 3, which is 4.
        ReceiveInOneUpdate({&join5, &leave5, &join6, &move6, &join6Again, &join7, &leave7, &join7Again, &early,
                            &leave9, &join9, &late});

        ASSERT_EQ(game.State().spawns.size(), 4u) << "6, 7 and 9 once each";
        EXPECT_EQ(client->FindRemotePlayer(5), nullptr);
        ASSERT_NE(client->FindRemotePlayer(6), nullptr);
        EXPECT_EQ(client->FindRemotePlayer(6)->SnapshotCount(), 2u);
        // x is 100 from the join, not 110 from the move, so a spawn uses the join's pose.
        EXPECT_EQ(game.Actor(client->FindRemotePlayer(6)->Actor()).position.x, 100.0f) << "spawned at the join";
        ASSERT_EQ(game.State().destroys.size(), 1u);
        EXPECT_EQ(game.State().destroys[0].actor, shown);
        std::vector<std::u16string> looks;
        for (const SpawnCall& spawn : game.State().spawns)
            looks.push_back(spawn.appearance);
        const std::vector<std::u16string> expected = {
            u"/Game/Riders/Looks/Rider_Stag_M_1", u"/Game/Riders/Looks/Rider_Raven_F_1",
            u"/Game/Riders/Looks/Rider_Boar_F_1", u"/Game/Riders/Looks/Rider_Boar_M_1"};
        EXPECT_EQ(looks, expected) << "the first join of 6, the join of 7 after its leave, the new 9";
        for (uint32_t id : {6u, 7u, 9u})
            EXPECT_EQ(game.Actor(client->FindRemotePlayer(id)->Actor()).gear.size(), 1u) << id;

        // Two world updates arrived in the batch, but time is set exactly once.
        EXPECT_EQ(game.CallsOf(Records::SetTimeAndDate::kHash).size(), timeCallsBefore + 1);
        EXPECT_EQ(game.State().hour, 4);
        EXPECT_EQ(game.State().weather, u"Rain");
        // The simulated game counted no calls it rejected.
        EXPECT_EQ(game.BadCalls(), 0);
    }

    TEST_F(MessageTest, MovesGoToTheirPlayerAndAMoveForAnUnknownIdIsLogged)
    {
        Receive(Join(5));
        Brannock::NotifyCharacterMove move;
        move.id = 5;
        move.tick = 5100;
        move.movement = {110, 200, 300, 0, 90};
        Receive(move);
        // One snapshot comes from the join and one from the move.
        EXPECT_EQ(client->FindRemotePlayer(5)->SnapshotCount(), 2u);

        CapturedLog log;
        // This id is above the signed 32-bit range, and the expected log line shows it printed
        // unsigned.
        move.id = 4000000000u;
        Receive(move);
        EXPECT_TRUE(log.Contains("[error] Received movement update for player 4000000000 that does not exist locally"))
            << log.Text();
        // The unknown move leaves player 5 as it was.
        EXPECT_EQ(client->FindRemotePlayer(5)->SnapshotCount(), 2u);
    }

    TEST_F(MessageTest, PacketsWithoutAMessageAreLoggedAndIgnoredOpcodesChangeNothing)
    {
        CapturedLog log;
        // Neither byte sequence parses into a message, so each logs the same error and nothing
        // else happens.
        const uint8_t unknownOpcode[] = {8, 1, 2, 3};
        client->OnMessage(unknownOpcode, sizeof(unknownOpcode));
        const uint8_t highOpcode[] = {0xFF};
        client->OnMessage(highOpcode, sizeof(highOpcode));
        EXPECT_EQ(log.Text(), "[error] Couldn't parse packet from server\n[error] Couldn't parse packet from server\n");

        // A chat, a spawn request and a string cache update are each parsed but lead to no engine
        // call, no authentication and no remote player.
        Brannock::NotifyChatMessageBroadcast chat;
        chat.textA = "hello";
        Receive(chat);
        Receive(Brannock::CharacterSpawnRequest());
        Receive(Brannock::StringCacheUpdate());
        EXPECT_FALSE(client->IsAuthenticated());
        EXPECT_EQ(client->RemotePlayerCount(), 0u);
        EXPECT_TRUE(game.Calls().empty());

        // Any response counts, whatever it carries.
        Brannock::AuthenticationResponse response;
        // The text and tail are arbitrary values; the test expects authentication whatever they
        // hold.
        response.text = "anything";
        response.tail = 77;
        Receive(response);
        EXPECT_TRUE(client->IsAuthenticated());
    }

    TEST_F(MessageTest, WorldEndAndDisconnectRemoveEveryRemoteCharacter)
    {
        Receive(Join(1));
        Receive(Join(2));
        ASSERT_EQ(client->RemotePlayerCount(), 2u);
        // Ending the world destroys both actors and leaves the client out of any world.
        client->OnWorldEnd(nullptr);
        EXPECT_EQ(client->RemotePlayerCount(), 0u);
        EXPECT_EQ(game.State().destroys.size(), 2u);
        EXPECT_FALSE(client->IsInWorld());

        // In the second half the client is back in a world and authenticated with player 3. A
        // disconnect then removes player 3 and drops authentication but keeps the world, and the
        // owner hears the reason once.
        client->OnWorldBegin(nullptr);
        Receive(Join(3));
        Brannock::AuthenticationResponse response;
        Receive(response);
        client->OnDisconnected(Brannock::kDisconnectClosedByServer);
        EXPECT_EQ(client->RemotePlayerCount(), 0u);
        EXPECT_EQ(game.State().destroys.size(), 3u);
        EXPECT_FALSE(client->IsAuthenticated());
        EXPECT_TRUE(client->IsInWorld());
        EXPECT_EQ(owner.disconnects, std::vector<Brannock::DisconnectReason>{Brannock::kDisconnectClosedByServer});
    }

    // Between two worlds the game has no world to spawn in or set the
    // weather of: a join waits (its moves kept), a leave takes its waiting
    // join back, and only the latest world update waits. All of it is
    // applied in the first update of the next world that has a player
    // controller, and nothing is called on the world that ended.
    TEST_F(MessageTest, JoinsAndTheLatestWorldUpdateBetweenWorldsWaitForTheNextWorldsController)
    {
        Receive(Join(1));
        void* shown = client->FindRemotePlayer(1)->Actor();
        ASSERT_NE(shown, nullptr);
        // The host tells the plug-in first, then the world goes.
        client->OnWorldEnd(nullptr);
        // The world is gone and there is no controller, so the client has nothing to spawn into or
        // set the time on.
        game.EndWorld();
        owner.controller = nullptr;
        ASSERT_EQ(game.State().destroys.size(), 1u);
        EXPECT_EQ(game.State().destroys[0].actor, shown);

        Brannock::NotifyCharacterMove move2;
        move2.id = 2;
        move2.tick = 5100;
        move2.movement = {150, 200, 300, 0, 90};
        Brannock::NotifyPlayerLeft leave3;
        leave3.id = 3;
        const auto join2 = Join(2, 2, 1), join3 = Join(3);
        const size_t timeCalls = game.CallsOf(Records::SetTimeAndDate::kHash).size();
        // join2 and join3 both wait. move2 is kept with the waiting 2 (2 snapshots), leave3 takes
        // join3 back, only the Rain update is kept, and join2Again counts as a duplicate of a
        // waiting id.
        ReceiveInOneUpdate({&join2, &join3});
        Receive(move2);
        Receive(leave3);
        Receive(WorldAt(3, "Fog"));
        Receive(WorldAt(4, "Rain"));
        const auto join2Again = Join(2, 0, 0);
        Receive(join2Again);
        EXPECT_EQ(game.State().spawns.size(), 1u) << "nothing spawned between worlds";
        EXPECT_EQ(game.CallsOf(Records::SetTimeAndDate::kHash).size(), timeCalls);
        EXPECT_EQ(client->RemotePlayerCount(), 1u) << "2 waits, 3 left again";
        ASSERT_NE(client->FindRemotePlayer(2), nullptr);
        EXPECT_EQ(client->FindRemotePlayer(2)->SnapshotCount(), 2u);

        // A world without a controller yet: still waiting.
        game.BeginWorld();
        // The new world has begun but `owner.controller` is still null, so this update applies
        // nothing.
        client->OnWorldBegin(nullptr);
        client->OnUpdate();
        EXPECT_EQ(game.State().spawns.size(), 1u);

        // With a controller in place, the next update spawns 2 in the new world with the first
        // join's look and pose and applies hour 4 and Rain once.
        owner.controller = game.CreatePlayerController(game.CreateCharacter({0, 0, 0}, 0, 0));
        client->OnUpdate();
        ASSERT_EQ(game.State().spawns.size(), 2u);
        EXPECT_EQ(game.State().spawns.back().world, game.World());
        EXPECT_EQ(game.State().spawns.back().appearance, u"/Game/Riders/Looks/Rider_Raven_F_1") << "the first join of 2";
        void* spawned = client->FindRemotePlayer(2)->Actor();
        ASSERT_NE(spawned, nullptr);
        EXPECT_EQ(game.Actor(spawned).position.x, 100.0f) << "spawned at the join";
        EXPECT_EQ(game.Actor(spawned).gear.size(), 1u);
        EXPECT_EQ(game.CallsOf(Records::SetTimeAndDate::kHash).size(), timeCalls + 1);
        EXPECT_EQ(game.State().hour, 4);
        EXPECT_EQ(game.State().weather, u"Rain");
        // A further update spawns and sets nothing again, so the waiting work was cleared when it
        // was applied.
        client->OnUpdate();
        EXPECT_EQ(game.State().spawns.size(), 2u) << "applied once";
        EXPECT_EQ(game.CallsOf(Records::SetTimeAndDate::kHash).size(), timeCalls + 1);
    }

    // Knobs remove engine objects for a case. The three flags say whether the time, the weather
    // and the clearing of the weather object's pending field are expected.
    struct WorldCase
    {
        const char* name;
        Knobs knobs;
        const char* weather;
        bool timeApplied;
        bool weatherApplied;
        bool pendingCleared;
    };

    TEST_F(MessageTest, WorldUpdateSetsTimeWeatherAndSeasonButKeepsTheDate)
    {
        // With no weather object the weather still changes but the pending field stays. With no
        // world neither happens, while time is still set. Empty weather is applied as an empty
        // string.
        const WorldCase cases[] = {
            {"everything there", {}, "Winter_Snow_02", true, true, true},
            {"empty weather", {}, "", true, true, true},
            {"no time object", {.noTimeObject = true}, "Rain", false, true, true},
            {"no weather object", {.noWeatherObject = true}, "Rain", true, true, false},
            {"no world", {.worldAccessorReturnsNull = true}, "Rain", true, false, false},
        };
        for (const WorldCase& c : cases)
        {
            SCOPED_TRACE(c.name);
            // A fresh world (its controller too) for each case.
            game.Reset();
            owner.controller = game.CreatePlayerController(game.CreateCharacter({0, 0, 0}, 0, 0));
            game.Settings() = c.knobs;
            WorldState& world = game.State();
            // These markers make a state that the update left alone visible afterwards. The
            // pending field is only checked for whether it still holds this nonzero value.
            world.weather = u"Before";
            SimulatedGame::SetField<uint64_t>(game.WeatherObject(), kWeatherPendingOffset, 0xC0FFEE);

            Brannock::NotifyWorldUpdate update;
            update.hour = 21;
            update.minute = 15;
            update.second = 59;
            update.day = 3;
            update.month = 11;
            // The message's date differs from the game's 14/6/1890, so the check below shows that
            // the date is kept and not taken from the message.
            update.year = 1901;
            update.weather = c.weather;
            update.season = 2;
            Receive(update);

            if (c.timeApplied)
                EXPECT_EQ((std::vector<int>{world.hour, world.minute, world.second}), (std::vector<int>{21, 15, 59}));
            else
                EXPECT_EQ(world.hour, 12);
            EXPECT_EQ((std::vector<int>{world.day, world.month, world.year}), (std::vector<int>{14, 6, 1890}));
            std::u16string expectedWeather = u"Before";
            if (c.weatherApplied)
                expectedWeather = std::u16string(c.weather, c.weather + std::char_traits<char>::length(c.weather));
            EXPECT_EQ(world.weather, expectedWeather);
            if (c.weatherApplied)
            {
                EXPECT_TRUE(world.weatherFlag);
            }
            EXPECT_EQ(SimulatedGame::Field<uint64_t>(game.WeatherObject(), kWeatherPendingOffset),
                      c.pendingCleared ? 0u : 0xC0FFEEu);
            // The season is set both globally and on the season object in every case, whatever
            // else was missing.
            EXPECT_EQ(world.globalSeason, 2);
            EXPECT_EQ(world.objectSeason, 2);
            EXPECT_EQ(game.BadCalls(), 0);
        }
    }

    // The engine functions in the order the client reached them.
    std::vector<uint64_t> CallOrder(const SimulatedGame& game)
    {
        std::vector<uint64_t> order;
        for (const EngineCallLog& call : game.Calls())
            order.push_back(call.functionHash);
        return order;
    }

    TEST_F(MessageTest, WorldUpdateReadsTheDateDayMonthYearBeforeSettingTimeThenWeatherThenSeason)
    {
        using namespace Records;
        // Only the weather is set. The expected order reads day, month and year before the single
        // SetTimeAndDate call, then the weather, then the season in both places.
        Brannock::NotifyWorldUpdate update;
        update.weather = "Rain";
        Receive(update);
        EXPECT_EQ(CallOrder(game),
                  (std::vector<uint64_t>{GetTimeObject::kHash, GetDay::kHash, GetMonth::kHash, GetYear::kHash,
                                         SetTimeAndDate::kHash, GetWeatherObject::kHash, SetWeather::kHash,
                                         SetSeasonGlobal::kHash, GetSeasonObject::kHash, SetSeason::kHash}));
    }

    TEST_F(MessageTest, AuthenticationReadsPoseHouseAndClientStateBeforeTheGear)
    {
        using namespace Records;
        // One gear entry on the local character makes the gear read and the id resolution show up
        // in the call order.
        game.Actor(character).gear = {Farlink::GearEntry{game.Name(u"Hat"), {}, 1, 2, 0, 0}};
        // Not connected: the request is built in full, then not sent.
        client->SendAuthenticationRequest();
        EXPECT_EQ(CallOrder(game),
                  (std::vector<uint64_t>{ReadActorRotation::kHash, ReadActorPosition::kHash, GetPlayerHouse::kHash,
                                         GetClientStateByte::kHash, GetCharacterTag::kHash, GetGearEntries::kHash,
                                         ResolveGearId::kHash}));
    }
}

namespace
{
    // In a process whose game code matches none of the patterns, a client
    // built anyway runs without calling through any missing function. (The
    // plug-in's Init keeps it from being built and says what is missing.)
    TEST(MissingEngineFunctions, AClientBuiltAnywayCallsThroughNoneOfThem)
    {
        // The threadsafe style starts the death-test child as a fresh run of the test binary, so
        // no simulated game is published in it.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The child exits with 0 only if all of these hold: building the client logged nothing,
        // the join made a remote player with no actor, and the later calls returned instead of
        // crashing.
        EXPECT_EXIT(
            {
                // No simulated game is published in this fresh process.
                Farlink::ResolveEngineFunctions();
                Farlink::ResolveActorFunctions();
                bool fine = true;
                {
                    ServerTesting::CapturedLog log;
                    TestOwner owner;
                    Farlink::FarlinkClient client(&owner);
                    fine = log.Text().empty();
                    Brannock::NotifyPlayerJoined join;
                    join.id = 1;
                    join.gear.resize(1);
                    join.gear[0].id = "Hat";
                    Brannock::Buffer buffer;
                    Brannock::Buffer::Writer writer(buffer);
                    join.Serialize(writer);
                    client.OnMessage(buffer.GetData(), static_cast<uint32_t>(writer.GetBytePosition()));
                    fine = fine && client.RemotePlayerCount() == 1 && client.FindRemotePlayer(1)->Actor() == nullptr;
                    client.OnWorldBegin(nullptr);
                    client.GameTick(nullptr);
                    client.Update();
                }
                std::exit(fine ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}
