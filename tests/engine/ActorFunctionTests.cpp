/*
 * Drives the actor spawn and destroy wrappers against the simulated game and checks what the game
 * received and recorded. The fixture builds a type name and an appearance string in SetUp and
 * releases the string in TearDown; At makes a transform that sets only the translation. Beyond the
 * plain spawn and destroy, the tests cover null worlds, actors and spawn results, and the game's
 * capped call and actor records over a long session.
 */
#include "engine/ActorFunctions.h"
#include "engine/EngineString.h"
#include "engine/EngineWrappers.h"
#include "SimulatedEngineFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace Farlink;
using Farlink::Sim::SimulatedGame;

namespace
{
    struct ActorFunctionTest : SimulatedEngineFixture
    {
        EngineName typeName{};
        EngineString appearance;

        void SetUp() override
        {
            SimulatedEngineFixture::SetUp();
            MakeEngineName(&typeName, u"BP_RemoteRider_C", 1);
            appearance = MakeEngineString(u"/Game/Riders/Looks/Rider_Raven_F_1");
        }

        void TearDown() override
        {
            ReleaseEngineString(&appearance);
            SimulatedEngineFixture::TearDown();
        }

        // Rotation and scale keep the transform's defaults, which the spawn test expects to reach
        // the game as identity and unit values.
        static EngineTransform At(float x, float y, float z)
        {
            EngineTransform transform;
            transform.translation[0] = x;
            transform.translation[1] = y;
            transform.translation[2] = z;
            return transform;
        }
    };
}

// The game checks the world, the type name and the seven constants, read
// where the game's calling convention puts them (four registers, then the
// stack), and makes a remote rider at the translation.
TEST_F(ActorFunctionTest, SpawnHandsTheGameItsArgumentsAndConstants)
{
    const EngineTransform transform = At(5, -6, 7.5f);
    void* actor = SpawnActor(game.World(), transform, typeName, appearance);
    ASSERT_NE(actor, nullptr);
    ASSERT_TRUE(game.IsActor(actor));
    EXPECT_EQ(SimulatedGame::Field<void*>(actor, Farlink::Sim::kObjectClassOffset), game.RemoteCharacterClass());
    EXPECT_EQ(game.Actor(actor).position.x, 5);
    EXPECT_EQ(game.Actor(actor).position.z, 7.5f);

    ASSERT_EQ(game.State().spawns.size(), 1u);
    const Farlink::Sim::SpawnCall& call = game.State().spawns[0];
    EXPECT_EQ(call.world, game.World());
    EXPECT_EQ(call.typeName, u"BP_RemoteRider_C");
    EXPECT_EQ(call.appearance, u"/Game/Riders/Looks/Rider_Raven_F_1");
    ExpectRemoteRiderSpawnConstants(call);
    EXPECT_EQ(call.result, actor);
    // Identity rotation, unit scale: the engine's transform layout.
    const float identity[4] = {0, 0, 0, 1};
    const float unit[4] = {1, 1, 1, 0};
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(call.transform.rotation[i], identity[i]) << i;
        EXPECT_EQ(call.transform.scale[i], unit[i]) << i;
    }
    EXPECT_EQ(call.transform.translation[1], -6);

    DestroyActor(actor);
    // Destroying records one destroy call with the actor, and the simulation marks the actor
    // destroyed without letting it go.
    ASSERT_EQ(game.State().destroys.size(), 1u);
    EXPECT_EQ(game.State().destroys[0].actor, actor);
    EXPECT_TRUE(game.State().destroys[0].a);
    EXPECT_FALSE(game.State().destroys[0].b);
    EXPECT_TRUE(game.Actor(actor).destroyed);
}

TEST_F(ActorFunctionTest, NothingReachesTheGameForANullWorldOrActor)
{
    EXPECT_EQ(SpawnActor(nullptr, At(0, 0, 0), typeName, appearance), nullptr);
    DestroyActor(nullptr);
    EXPECT_TRUE(game.State().spawns.empty());
    EXPECT_TRUE(game.State().destroys.empty());
}

// A game that accepts the spawn but makes no character.
TEST_F(ActorFunctionTest, ASpawnTheGameAnswersWithNullGivesNull)
{
    game.Settings().spawnReturnsNull = true;
    // Null is passed through, yet the spawn is recorded with its arguments, showing the call did
    // reach the game.
    EXPECT_EQ(SpawnActor(game.World(), At(1, 2, 3), typeName, appearance), nullptr);
    ASSERT_EQ(game.State().spawns.size(), 1u);
    EXPECT_EQ(game.State().spawns[0].appearance, u"/Game/Riders/Looks/Rider_Raven_F_1");
}

// However many characters a session spawns and destroys, the game keeps the
// latest records and destroyed characters and counts the rest: an older
// destroyed character is let go (its memory may then hold a new one).
TEST_F(ActorFunctionTest, TheGameKeepsBoundedRecordsOfALongSession)
{
    using namespace Farlink::Sim;
    // Ten more than the simulation keeps, so the oldest destroyed characters must be let go.
    constexpr std::size_t kCharacters = kDestroyedActorsKept + 10;
    std::set<void*> spawned;
    void* last = nullptr;
    for (std::size_t i = 0; i < kCharacters; ++i)
    {
        void* actor = SpawnActor(game.World(), At(1, 2, 3), typeName, appearance);
        ASSERT_NE(actor, nullptr);
        DestroyActor(actor);
        spawned.insert(actor);
        last = actor;
    }
    EXPECT_EQ(game.State().spawns.Total(), kCharacters);
    // Total counts every spawn, while the stored records stop at kRecordedActorCalls.
    EXPECT_EQ(game.State().spawns.size(), kRecordedActorCalls);
    EXPECT_EQ(game.State().destroys.back().actor, last);
    EXPECT_TRUE(game.IsActor(last)) << "a recent one is kept, destroyed";
    EXPECT_TRUE(game.Actor(last).destroyed);
    // Only kDestroyedActorsKept of the spawned pointers are still actors; a set is used because a
    // released character's memory may be reused for a later spawn.
    const auto kept = std::count_if(spawned.begin(), spawned.end(), [&](void* actor) { return game.IsActor(actor); });
    EXPECT_EQ(static_cast<std::size_t>(kept), kDestroyedActorsKept);
    EXPECT_EQ(game.BadCalls(), 0);

    void* shown = SpawnActor(game.World(), At(1, 2, 3), typeName, appearance);
    const std::uint64_t callsBefore = game.Calls().Total();
    // kRecordedCalls plus five reads overflow the call log by five: it keeps kRecordedCalls
    // entries while Total rises by the full count, one recorded call per read.
    for (std::size_t i = 0; i < kRecordedCalls + 5; ++i)
        ReadActorPosition(shown);
    EXPECT_EQ(game.Calls().size(), kRecordedCalls);
    EXPECT_EQ(game.Calls().Total(), callsBefore + kRecordedCalls + 5);
    EXPECT_EQ(game.BadCalls(), 0);
}
