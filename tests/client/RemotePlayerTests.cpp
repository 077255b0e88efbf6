/*
 * Tests RemotePlayer, a proxy for another player's rider on a simulated engine. It spawns a rider
 * actor through a player controller and stores time-stamped pose snapshots. On Update it places,
 * turns and drives that actor at the pose interpolated 300 ms behind the given clock. The fixture
 * builds the controller once per test. Make and MakeWith build proxies from poses, and Character
 * reads back the simulated actor the proxy drives. The engine calls each test expects are read
 * from the fixture's call log and its spawn and destroy records.
 */
#include "client/RemotePlayer.h"

#include "client/Math.h"

#include "engine/SimulatedEngineFixture.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{
    using Brannock::GearItem;
    using Brannock::Movement;
    using Farlink::EngineVector;
    using Farlink::GearEntry;
    using Farlink::RemotePlayer;
    using namespace Farlink::Sim;

    // The character functions a remote character's update may call.
    constexpr std::uint64_t kPlaceActor = 0xe7a6c3df823d1e93;
    constexpr std::uint64_t kTurnActor = 0xda3b4cdad9f25bc2;
    constexpr std::uint64_t kDriveCharacter = 0xb06a2cc3d541eb55;
    constexpr std::uint64_t kSwitchMovementState = 0x5777b71951b1476d;
    constexpr std::uint64_t kAddGearEntry = 0x46dec3e92d2ccde6;
    // These hashes are matched against EngineCallLog::functionHash to single out one kind of call
    // in game.Calls() or game.CallsOf().
    constexpr std::uint64_t kRemoveGearSlot = 0xc1f586b9d81ee740;

    // A snapshot time paired with its movement, used to list the poses a case feeds in.
    struct Pose
    {
        std::uint64_t time;
        Movement movement;
    };

    struct RemotePlayerTest : SimulatedEngineFixture
    {
        // Set in SetUp and handed to every proxy Make builds; the spawn checks compare the spawn
        // world with game.World().
        void* controller = nullptr;

        void SetUp() override
        {
            SimulatedEngineFixture::SetUp();
            // The controller is made around a fresh character at the origin; each proxy spawns its
            // own actor separately.
            controller = game.CreatePlayerController(game.CreateCharacter({0, 0, 0}, 0, 0));
        }

        // The id is always 7. The defaults (time 1000, gender 0, house 0) give the Gryphon male
        // look, per the first test's table.
        std::unique_ptr<RemotePlayer> Make(const Movement& movement, std::uint64_t time = 1000,
                                           std::uint8_t gender = 0, std::uint8_t house = 0)
        {
            return std::make_unique<RemotePlayer>(7, movement, time, controller, gender, house);
        }

        // The first pose goes to the constructor and the rest through AddSnapshot in list order.
        // The list must not be empty, since its first element is read unchecked.
        std::unique_ptr<RemotePlayer> MakeWith(std::initializer_list<Pose> poses)
        {
            auto pose = poses.begin();
            auto player = Make(pose->movement, pose->time);
            for (++pose; pose != poses.end(); ++pose)
                player->AddSnapshot(pose->time, pose->movement);
            return player;
        }

        // Valid only while the proxy holds a spawned actor, because the lookup goes through
        // player.Actor().
        ActorState& Character(const RemotePlayer& player) { return game.Actor(player.Actor()); }
    };

    // House and gender pick the look. Houses 4 and 255 both map to Unsworn, and gender 9 gives the
    // female look just as 1 does. The transform carries an identity rotation, the movement's x, y,
    // z with w 0, and unit scale with w 0.
    TEST_F(RemotePlayerTest, SpawnsTheRiderTypeWithTheLookOfHouseAndGender)
    {
        struct Case
        {
            std::uint8_t house, gender;
            const char16_t* appearance;
        };
        const Case cases[] = {
            {0, 0, u"/Game/Riders/Looks/Rider_Gryphon_M_1"}, {1, 1, u"/Game/Riders/Looks/Rider_Stag_F_1"},
            {2, 1, u"/Game/Riders/Looks/Rider_Raven_F_1"},   {3, 0, u"/Game/Riders/Looks/Rider_Boar_M_1"},
            {4, 0, u"/Game/Riders/Looks/Rider_Unsworn_M_1"}, {255, 9, u"/Game/Riders/Looks/Rider_Unsworn_F_1"},
        };
        for (const Case& c : cases)
        {
            auto player = Make({10, -20, 30.5f, 0, 45}, 1000, c.gender, c.house);
            ASSERT_NE(player->Actor(), nullptr);
            const SpawnCall& spawn = game.State().spawns.back();
            EXPECT_EQ(spawn.appearance, c.appearance) << int(c.house) << "/" << int(c.gender);
            EXPECT_EQ(spawn.typeName, u"BP_RemoteRider_C");
            EXPECT_EQ(spawn.world, game.World());
            EXPECT_EQ(spawn.result, player->Actor());
            EXPECT_EQ(std::vector<float>(spawn.transform.rotation, spawn.transform.rotation + 4),
                      (std::vector<float>{0, 0, 0, 1}));
            EXPECT_EQ(std::vector<float>(spawn.transform.translation, spawn.transform.translation + 4),
                      (std::vector<float>{10, -20, 30.5f, 0}));
            EXPECT_EQ(std::vector<float>(spawn.transform.scale, spawn.transform.scale + 4),
                      (std::vector<float>{1, 1, 1, 0}));
            ExpectRemoteRiderSpawnConstants(spawn);

            // The actor pointer is kept before the reset so it can be compared with the destroy
            // record the proxy's destructor leaves.
            void* actor = player->Actor();
            player.reset();
            ASSERT_FALSE(game.State().destroys.empty());
            const DestroyCall& destroy = game.State().destroys.back();
            EXPECT_EQ(destroy.actor, actor);
            EXPECT_TRUE(destroy.a);
            EXPECT_FALSE(destroy.b);
        }
        // Exactly one destroy per proxy shows the destructor removes its own actor and nothing
        // else.
        EXPECT_EQ(game.State().destroys.size(), std::size(cases));
    }

    // With a single snapshot there is nothing to interpolate between. Update makes no engine call,
    // whether the clock jumps far ahead or runs back from 5000 to 1300.
    TEST_F(RemotePlayerTest, OneSnapshotKeepsTheCharacterWhereItWasSpawned)
    {
        auto player = Make({1, 2, 3, 50, 10});
        const size_t callsBefore = game.Calls().size();
        player->Update(5000);
        player->Update(1300);
        EXPECT_EQ(game.Calls().size(), callsBefore);
        EXPECT_EQ(Character(*player).position.x, 1);
    }

    struct Interpolation
    {
        const char* name;
        std::vector<Pose> poses;
        std::uint64_t now;
        Movement expected;
        // The number of snapshots the proxy still holds after the one Update.
        size_t snapshotsLeft;
    };

    // Render time is now minus 300. For example, "halfway" renders at 1050, so t = 50/100 = 0.5
    // and x = 100 * 0.5 = 50. "Oldest dropped" renders at 1150; the 1000 pose goes because 1100
    // already lies before render. "Limited" renders at 1300, past 1200, so t is capped at 1. In
    // "equal time goes after", both 1100 poses lie before 1150, so both the 1000 pose and the
    // first 1100 pose are dropped. That leaves 30 to 50 at t = 0.5, giving 40.
    TEST_F(RemotePlayerTest, PlacesTurnsAndDrivesThePoseThreeHundredMillisecondsBack)
    {
        // The factor used when two poses share one time (span zero), taken from its exact bit
        // pattern so the expected values match the code exactly.
        const float sameTime = std::bit_cast<float>(0x38D1B717u);
        const Interpolation cases[] = {
            {"halfway", {{1000, {0, 0, 0, 0, 0}}, {1100, {100, 200, -300, 20, 90}}}, 1350, {50, 100, -150, 10, 45}, 2},
            {"oldest dropped",
             {{1000, {-999, -999, -999, 99, 99}}, {1100, {0, 0, 0, 0, 0}}, {1200, {10, 20, 30, 40, 50}}},
             1450, {5, 10, 15, 20, 25}, 2},
            {"limited to the newest pose", {{1100, {0, 0, 0, 0, 0}}, {1200, {10, 20, 30, 40, 50}}}, 1600,
             {10, 20, 30, 40, 50}, 2},
            {"same time", {{1000, {0, 0, 0, 0, 0}}, {1000, {10000, 0, 0, 10000, 0}}}, 1500,
             {10000 * sameTime, 0, 0, 10000 * sameTime, 0}, 2},
            {"through north", {{1000, {0, 0, 0, 0, 350}}, {1100, {0, 0, 0, 0, 10}}}, 1350, {0, 0, 0, 0, 0}, 2},
            {"backwards keeps the sign", {{1000, {0, 0, 0, 0, 10}}, {1100, {0, 0, 0, 0, 350}}}, 1400,
             {0, 0, 0, 0, -10}, 2},
            {"before the oldest pose", {{1000, {1, 2, 3, 4, 5}}, {1100, {11, 12, 13, 14, 15}}}, 1200,
             {1, 2, 3, 4, 5}, 2},
            {"clock younger than the delay", {{0, {1, 2, 3, 4, 5}}, {100, {11, 12, 13, 14, 15}}}, 100,
             {1, 2, 3, 4, 5}, 2},
            {"late snapshot in order",
             {{1000, {-999, 0, 0, 0, 0}}, {1200, {20, 0, 0, 0, 0}}, {1100, {10, 0, 0, 0, 0}}}, 1450,
             {15, 0, 0, 0, 0}, 2},
            {"equal time goes after",
             {{1000, {0, 0, 0, 0, 0}}, {1100, {10, 0, 0, 0, 0}}, {1100, {30, 0, 0, 0, 0}}, {1200, {50, 0, 0, 0, 0}}},
             1450, {40, 0, 0, 0, 0}, 2},
        };
        for (const Interpolation& c : cases)
        {
            SCOPED_TRACE(c.name);
            auto player = Make(c.poses[0].movement, c.poses[0].time);
            for (size_t i = 1; i < c.poses.size(); ++i)
                player->AddSnapshot(c.poses[i].time, c.poses[i].movement);
            player->Update(c.now);
            const ActorState& character = Character(*player);
            EXPECT_FLOAT_EQ(character.position.x, c.expected.x);
            EXPECT_FLOAT_EQ(character.position.y, c.expected.y);
            EXPECT_FLOAT_EQ(character.position.z, c.expected.z);
            EXPECT_FLOAT_EQ(character.driveSpeed, c.expected.speed);
            EXPECT_FLOAT_EQ(character.rotation.yaw, c.expected.yaw);
            EXPECT_EQ(character.rotation.pitch, 0);
            EXPECT_EQ(character.rotation.roll, 0);
            EXPECT_FALSE(character.lastSweep);
            // Every placement is recorded with sweep off and teleport on, whichever case applies.
            EXPECT_TRUE(character.lastTeleport);
            EXPECT_EQ(player->SnapshotCount(), c.snapshotsLeft);
        }
    }

    // The interpolation is fixed to the bit: the order of operations
    // (to - from) * t + from, the same-time factor and the degree-to-radian
    // constant. The expected patterns were worked out by hand, one f32
    // rounding per operation, apart from this code; each differs from what
    // from * (1 - t) + to * t, a fused multiply-add or either constant one
    // unit in the last place off would give.
    TEST_F(RemotePlayerTest, InterpolatedPoseIsExactToTheBit)
    {
        struct Expected
        {
            std::uint32_t x, y, z, speed, yaw, radians;
        };
        struct Case
        {
            const char* name;
            Pose from, to;
            std::uint64_t now;
            Expected bits;
        };
        const Case cases[] = {
            // t = 100 / 300 = 0x3EAAAAAB
            {"a third of the way",
             {1000, {1603.6f, -882.07f, -842.78f, -824.59f, 116.58f}},
             {1300, {-1547.18f, 1665.38f, 1845.91f, 1782.19f, 54.31f}},
             1400,
             {0x440A55C2, 0xC203AE10, 0x4255CCC0, 0x423158C0, 0x42BFA58C, 0x3FD61247}},
            // t = 0x38D1B717
            {"two poses at one time",
             {1000, {-2.5f, 0, 0, 3.25f, 0}},
             {1000, {54321.5f, 0, 0, 98765.43f, 0}},
             1500,
             {0x403BAC70, 0, 0, 0x415204FD, 0, 0}},
        };
        // Each case builds a two-pose proxy, so the interpolation runs between exactly these two
        // poses.
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            auto player = MakeWith({c.from, c.to});
            player->Update(c.now);
            const ActorState& character = Character(*player);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(character.position.x), c.bits.x);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(character.position.y), c.bits.y);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(character.position.z), c.bits.z);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(character.driveSpeed), c.bits.speed);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(character.rotation.yaw), c.bits.yaw);
            // The drive direction is the cosine and sine of the yaw in radians. The expected
            // radian bits fix the degree-to-radian step, and std::cos and std::sin of them give
            // the exact direction bits.
            const float radians = std::bit_cast<float>(c.bits.radians);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(character.driveDirection.x),
                      std::bit_cast<std::uint32_t>(std::cos(radians)));
            EXPECT_EQ(std::bit_cast<std::uint32_t>(character.driveDirection.y),
                      std::bit_cast<std::uint32_t>(std::sin(radians)));
        }
    }

    TEST_F(RemotePlayerTest, LaterUpdatesDropNoMoreThanThePassedSnapshots)
    {
        auto player = MakeWith({{1000, {0, 0, 0, 0, 0}}, {1100, {10, 0, 0, 0, 0}}, {1200, {20, 0, 0, 0, 0}}});
        // Render is 1150, halfway between 1100 and 1200, and the 1000 pose is dropped.
        player->Update(1450);
        EXPECT_FLOAT_EQ(Character(*player).position.x, 15);
        // Render is 1300, past 1200, so t is capped at 1. Both remaining poses stay, because
        // dropping needs more than two.
        player->Update(1600);
        EXPECT_EQ(player->SnapshotCount(), 2u);
        EXPECT_FLOAT_EQ(Character(*player).position.x, 20);
        // A new pose after a pause is approached from the last one kept
        // (render 1900 lies 7/8 of the way from 1200 to 2000).
        player->AddSnapshot(2000, {100, 0, 0, 0, 0});
        player->Update(2200);
        EXPECT_EQ(player->SnapshotCount(), 2u);
        // The 1100 pose is dropped and 1200 and 2000 remain: (100 - 20) * 7/8 + 20 = 90.
        EXPECT_FLOAT_EQ(Character(*player).position.x, 90);
    }

    TEST_F(RemotePlayerTest, UpdateMakesThreeCallsWithTheHitRecordZeroAndDrivesAlongTheYaw)
    {
        // Both poses share speed 10 and yaw 90, so whatever t comes out, the drive direction is
        // (cos 90°, sin 90°, 0), close to (0, 1, 0).
        auto player = MakeWith({{1000, {0, 0, 0, 10, 90}}, {1100, {0, 0, 0, 10, 90}}});
        player->Update(1400);
        ASSERT_EQ(game.Calls().size(), 3u);
        EXPECT_EQ(game.Calls()[0].functionHash, kPlaceActor);
        EXPECT_EQ(game.Calls()[1].functionHash, kTurnActor);
        EXPECT_EQ(game.Calls()[2].functionHash, kDriveCharacter);
        const std::vector<std::uint8_t>& place = game.Calls()[0].received;
        // Bytes 16 up to 152 of the place call's received buffer, 136 bytes, must all be zero; the
        // test name calls this the hit record.
        EXPECT_EQ(std::vector<std::uint8_t>(place.begin() + 16, place.begin() + 152), std::vector<std::uint8_t>(136, 0));
        const EngineVector direction = Character(*player).driveDirection;
        EXPECT_NEAR(direction.x, 0, 1e-6);
        EXPECT_NEAR(direction.y, 1, 1e-6);
        EXPECT_EQ(direction.z, 0);
    }

    // A switch happens only when the interpolated speed passes strictly from one side of 30 to the
    // other between updates. The steps show that 29 to 30, 30 to 31 and 29 to 29 switch nothing,
    // while 31 to 29 and 29 to 30.5 do. The first step counts from the starting speed 0.
    TEST_F(RemotePlayerTest, CrossingSpeedThirtySwitchesTheMovementState)
    {
        struct Step
        {
            float speed;
            std::uint64_t expectedState; // 0: no switch
        };
        const Step steps[] = {{31, kRunState}, {29, kWalkState}, {30, 0}, {31, 0}, {29, kWalkState}, {29, 0},
                              {30.5f, kRunState}};
        auto player = Make({0, 0, 0, 0, 0}, 1000);
        std::uint64_t time = 1000;
        for (const Step& step : steps)
        {
            SCOPED_TRACE(step.speed);
            time += 100;
            player->AddSnapshot(time, {0, 0, 0, step.speed, 0});
            const size_t before = game.CallsOf(kSwitchMovementState).size();
            // Cleared before each update so the check sees only a state written by this update,
            // not one left from an earlier step.
            Character(*player).movementState = 0;
            // Updating at the new snapshot time plus 300 renders exactly at it, so t is 1 and the
            // speed is exactly step.speed.
            player->Update(time + 300);
            const size_t switches = game.CallsOf(kSwitchMovementState).size() - before;
            EXPECT_EQ(switches, step.expectedState != 0 ? 1u : 0u);
            EXPECT_EQ(Character(*player).movementState, step.expectedState);
            if (step.expectedState != 0)
            {
                EXPECT_TRUE(Character(*player).movementFlag);
            }
        }
    }

    TEST_F(RemotePlayerTest, ApplyGearTakesEverySlotOffThenPutsEachItemInItsSlot)
    {
        auto player = Make({0, 0, 0, 0, 0});
        ActorState& character = Character(*player);
        character.gear = {GearEntry{game.Name(u"old hat"), {}, 1, 3, 0, 0},
                          GearEntry{game.Name(u"old boots"), {}, 1, 5, 0, 0}};

        // Applying an empty list still takes off every entry the character holds.
        Brannock::Vector<GearItem> none;
        player->ApplyGear(none);
        EXPECT_TRUE(character.gear.empty());
        ASSERT_EQ(game.CallsOf(kRemoveGearSlot).size(), 2u);
        // Each remove call carries the slot of the entry it removes at byte 8: 3 first, then 5, in
        // the order the entries were held.
        EXPECT_EQ(game.CallsOf(kRemoveGearSlot)[0].received[8], 3);
        EXPECT_EQ(game.CallsOf(kRemoveGearSlot)[1].received[8], 5);
        EXPECT_EQ(game.CallsOf(kRemoveGearSlot)[1].received[9], 1);

        Brannock::Vector<GearItem> gear(2);
        gear[0].id = "Cloak_Wool";
        gear[0].variation = "Grey";
        gear[0].equipped = true;
        gear[0].slot = 9;
        gear[0].extra1 = 0xAB;
        gear[0].extra2 = 0xCD;
        gear[1].slot = 2; // empty texts give the empty names
        // This entry, added after the first apply, must also go before the new items are put in.
        character.gear.push_back(GearEntry{game.Name(u"old ring"), {}, 1, 4, 0, 0});
        player->ApplyGear(gear);
        ASSERT_EQ(character.gear.size(), 2u);
        EXPECT_EQ(game.NameText(character.gear[0].id), u"Cloak_Wool");
        EXPECT_EQ(game.NameText(character.gear[0].variation), u"Grey");
        EXPECT_EQ(character.gear[0].equipped, 1);
        EXPECT_EQ(character.gear[0].slot, 9);
        EXPECT_EQ(character.gear[0].extra1, 0xAB);
        EXPECT_EQ(character.gear[0].extra2, 0xCD);
        EXPECT_EQ(game.NameText(character.gear[1].id), u"");
        EXPECT_EQ(character.gear[1].equipped, 0);
        EXPECT_EQ(character.gear[1].slot, 2);
        // Every add call carries 1 at byte 28.
        for (const EngineCallLog& add : game.CallsOf(kAddGearEntry))
            EXPECT_EQ(add.received[28], 1) << "flag";
    }

    TEST_F(RemotePlayerTest, GearPastTheNameBytesOfACharacterIsLeftOff)
    {
        auto player = Make({0, 0, 0, 0, 0});
        // Each piece's names take 1000 bytes, so 8 of them fit 8 KiB.
        Brannock::Vector<GearItem> gear(10);
        for (std::size_t k = 0; k < gear.size(); ++k)
        {
            gear[k].id = (std::to_string(k) + std::string(899, 'i')).c_str();
            gear[k].variation = std::string(100, 'v').c_str();
            gear[k].slot = static_cast<std::uint8_t>(k);
        }
        gear[1].id = std::string(5000, 'x').c_str(); // too long, and counts nothing
        const RemotePlayer::GearLeftOut left = player->ApplyGear(gear);
        EXPECT_EQ(left.tooLong, 1u);
        EXPECT_EQ(left.pastNameBytes, 1u);
        ASSERT_EQ(Character(*player).gear.size(), 8u);
        EXPECT_EQ(Character(*player).gear.back().slot, 8) << "the pieces in list order up to the bound";
    }

    TEST_F(RemotePlayerTest, AProxyNotSpawnedYetKeepsItsPosesAndSpawnsAtTheJoiningPoseOnce)
    {
        // Built without a controller, the proxy spawns nothing. It still stores poses, including
        // the 900 one, which sorts before the joining pose at 1000.
        RemotePlayer player({10, 20, 30, 0, 0}, 1000);
        player.AddSnapshot(900, {5, 5, 5, 0, 0});
        player.AddSnapshot(1100, {40, 20, 30, 0, 0});
        player.Update(1500);
        EXPECT_FALSE(player.IsSpawned());
        EXPECT_TRUE(game.Calls().empty());
        EXPECT_TRUE(game.State().spawns.empty());

        // The arguments are gender 1 and house 2, which the table maps to the Raven female look.
        // The second call must not spawn again.
        player.Spawn(controller, 1, 2);
        player.Spawn(controller, 1, 2);
        ASSERT_EQ(game.State().spawns.size(), 1u);
        // The spawn uses the pose the proxy was built with (x = 10), not the newest snapshot.
        EXPECT_EQ(game.State().spawns[0].transform.translation[0], 10.0f);
        EXPECT_EQ(game.State().spawns[0].appearance, u"/Game/Riders/Looks/Rider_Raven_F_1");
        ASSERT_NE(player.Actor(), nullptr);
        // Render is 1200, past the 1100 pose, so t is capped at 1 and x lands on 40.
        player.Update(1500);
        EXPECT_EQ(game.Actor(player.Actor()).position.x, 40.0f) << "the poses kept before the spawn";
    }

    TEST_F(RemotePlayerTest, WithoutACharacterTheProxyMakesNoEngineCall)
    {
        // Spawn is asked once but yields no actor. From then on, gear, snapshots and updates make
        // no engine call, and destruction does not destroy anything.
        game.Settings().spawnReturnsNull = true;
        {
            auto player = Make({0, 0, 0, 0, 0});
            EXPECT_EQ(player->Actor(), nullptr);
            EXPECT_EQ(game.State().spawns.size(), 1u);
            player->ApplyGear(Brannock::Vector<GearItem>(1));
            for (std::uint64_t time = 1100; time < 3000; time += 100)
            {
                player->AddSnapshot(time, {1, 1, 1, 40, 0});
                player->Update(time + 300);
            }
            // Passed snapshots still go.
            EXPECT_EQ(player->SnapshotCount(), 2u);
        }
        EXPECT_TRUE(game.Calls().empty());
        // No destroy record shows the destructor skips the destroy when there is no actor.
        EXPECT_TRUE(game.State().destroys.empty());

        // A controller without a world: spawn is not even asked.
        game.Settings().spawnReturnsNull = false;
        game.Settings().worldAccessorReturnsNull = true;
        auto player = Make({0, 0, 0, 0, 0});
        EXPECT_EQ(player->Actor(), nullptr);
        // The count stays at 1 from the earlier spawn, so no spawn was requested for this proxy.
        EXPECT_EQ(game.State().spawns.size(), 1u);
    }

    // The plain form of the character's poses: every pose kept in a list,
    // inserted by a walk from the oldest, passed ones dropped by Update only.
    struct ListedPoses
    {
        // Kept sorted by time. Poses with equal times keep their arrival order.
        std::list<Pose> poses;
        float lastSpeed = 0;

        // Walking past every pose whose time is less than or equal to the new one puts a repeated
        // time after the poses already held.
        void Add(Pose pose)
        {
            auto later = poses.begin();
            while (later != poses.end() && later->time <= pose.time)
                ++later;
            poses.insert(later, pose);
        }

        // The pose Update places the character at (speed for the drive).
        std::optional<Movement> Update(std::uint64_t now)
        {
            if (poses.size() < 2)
                return std::nullopt;
            // Clamped at 0 so an early clock cannot wrap the unsigned subtraction; t then stays 0
            // and the oldest pose is used.
            const std::uint64_t render = now > 300 ? now - 300 : 0;
            // The front is dropped only while more than two poses remain and the second one lies
            // strictly before render. So a pose at exactly render time keeps its predecessor.
            while (poses.size() > 2 && std::next(poses.begin())->time < render)
                poses.pop_front();
            const Pose& a = poses.front();
            const Pose& b = *std::next(poses.begin());
            float t = std::bit_cast<float>(0x38D1B717u);
            const auto span = static_cast<float>(b.time - a.time);
            // A span of zero keeps the same-time factor. Otherwise t is render's share of the
            // span, or 0 when render is not past the older pose.
            if (span > 0)
                t = render > a.time ? static_cast<float>(render - a.time) / span : 0.0f;
            t = Farlink::Math::Min(t, 1.0f);
            const auto lerp = [t](float from, float to) { return (to - from) * t + from; };
            const Movement& from = a.movement;
            const Movement& to = b.movement;
            // The yaw moves by the DeltaAngle turn times t and is then wrapped with Mod 360. The
            // "through north" case shows that 350 to 10 turns +20, not -340.
            return Movement{lerp(from.x, to.x), lerp(from.y, to.y), lerp(from.z, to.z), lerp(from.speed, to.speed),
                            Farlink::Math::Mod(Farlink::Math::DeltaAngle(from.yaw, to.yaw, false) * t + from.yaw,
                                               360.0f)};
        }
    };

    TEST_F(RemotePlayerTest, TheBoundedPosesPlaceTheCharacterBitForBitAsTheListOfAllPosesDoes)
    {
        // Reports every 100 ms with jitter, some late, some repeated, a pause,
        // while the clock runs in 16 ms ticks and the moves are handed in as
        // they arrive.
        std::uint32_t seed = 12345;
        // A linear congruential generator. The low 8 bits are shifted off before the reduction
        // into range.
        const auto next = [&seed](std::uint32_t range) {
            seed = seed * 1664525u + 1013904223u;
            return (seed >> 8) % range;
        };
        const Pose first{10'000, {0, 0, 0, 0, 0}};
        auto player = Make(first.movement, first.time);
        ListedPoses listed;
        listed.Add(first);
        std::uint64_t sent = first.time;
        for (std::uint64_t now = 10'100; now < 40'000; now += 16)
        {
            // One report each time the clock crosses a 100 ms boundary, except between 20000 and
            // 23000, which makes the pause.
            if (now / 100 != (now - 16) / 100 && (now < 20'000 || now > 23'000))
            {
                sent += 100;
                // Jitter moves a pose 0, 60 or 120 ms back and 0 to 39 ms forward. A pose can
                // therefore carry an earlier time than one sent before it, and arrive late.
                const std::uint64_t time = sent - next(3) * 60 + next(40);
                const float k = static_cast<float>(time) * 0.01f;
                const Pose pose{time, {k * 3.1f, -k * 1.7f, static_cast<float>(next(100)) * 0.25f,
                                       static_cast<float>(next(60)), static_cast<float>(next(720)) - 360.0f}};
                // The third argument is the arrival clock, the same now that the following Update
                // uses.
                player->AddSnapshot(pose.time, pose.movement, now);
                listed.Add(pose);
                // One report in ten is handed in twice with the same time, exercising equal-time
                // insertion.
                if (next(10) == 0)
                {
                    player->AddSnapshot(pose.time, pose.movement, now);
                    listed.Add(pose);
                }
            }
            player->Update(now);
            const std::optional<Movement> expected = listed.Update(now);
            // The comparison is skipped while the list holds fewer than two poses, since no
            // placement happens then.
            if (!expected)
                continue;
            const ActorState& character = Character(*player);
            ASSERT_EQ(std::bit_cast<std::uint32_t>(character.position.x), std::bit_cast<std::uint32_t>(expected->x)) << now;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(character.position.y), std::bit_cast<std::uint32_t>(expected->y)) << now;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(character.position.z), std::bit_cast<std::uint32_t>(expected->z)) << now;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(character.driveSpeed), std::bit_cast<std::uint32_t>(expected->speed)) << now;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(character.rotation.yaw), std::bit_cast<std::uint32_t>(expected->yaw)) << now;
            // Equal counts show the proxy's bound never trims a pose the full list still holds in
            // this run.
            ASSERT_EQ(player->SnapshotCount(), listed.poses.size()) << now;
        }
    }

    TEST_F(RemotePlayerTest, PosesArePassedOnEvenWhileTheGameDoesNotUpdateAndTheirCountIsBounded)
    {
        auto player = Make({0, 0, 0, 0, 0}, 1000);
        // The game's tick is gated off: only moves arrive, in order.
        for (std::uint64_t time = 1100; time < 101'000; time += 100)
            player->AddSnapshot(time, {static_cast<float>(time), 0, 0, 0, 0}, time + 50);
        EXPECT_LE(player->SnapshotCount(), 5u) << "only what rendering 300 ms behind can still reach";

        // Poses far ahead of the clock fill the store up to its bound; each
        // earlier pose then takes the place of the latest.
        for (std::uint64_t i = 0; i < 1000; ++i)
            player->AddSnapshot(1'000'000'000 + i, {-1, 0, 0, 0, 0}, 101'000);
        // Far-future poses are never passed, so only the bound stops them from piling up.
        EXPECT_EQ(player->SnapshotCount(), RemotePlayer::kMaxSnapshots);
        for (std::uint64_t time = 101'000; time <= 102'000; time += 100)
            player->AddSnapshot(time, {1, 0, 0, 0, 0}, 101'000);
        EXPECT_EQ(player->SnapshotCount(), RemotePlayer::kMaxSnapshots);
        // Render is 102000. The honest poses from 101000 to 102000 all have x = 1, and the
        // far-future ones come after them, so the interpolation lands on 1.
        player->Update(102'300);
        EXPECT_EQ(Character(*player).position.x, 1.0f) << "rendering reaches the honest poses first";
    }
}
