#include "engine/ActorFunctions.h"
#include "engine/EngineString.h"
#include "SimulatedEngineFixture.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(SpawnActor(game.World(), At(1, 2, 3), typeName, appearance), nullptr);
    ASSERT_EQ(game.State().spawns.size(), 1u);
    EXPECT_EQ(game.State().spawns[0].appearance, u"/Game/Riders/Looks/Rider_Raven_F_1");
}
