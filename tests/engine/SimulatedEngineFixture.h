#pragma once

#include "engine/ActorFunctions.h"
#include "engine/EngineFunctions.h"
#include "engine/HostCallbacks.h"
#include "sim/SimulatedGame.h"

#include <gtest/gtest.h>

#include <string>

// A fresh simulated world with the client's engine functions and host
// callbacks in place. Every test must leave no engine block behind, free
// nothing twice and make no call the engine refuses.
struct SimulatedEngineFixture : ::testing::Test
{
    Farlink::Sim::SimulatedGame& game = Farlink::Sim::SimulatedGame::Get();

    void SetUp() override
    {
        game.Reset();
        Farlink::ResolveEngineFunctions();
        Farlink::ResolveActorFunctions();
        Farlink::SetHostCallbacks(&Farlink::Sim::SimulatedGame::HostFindObjectByHash,
                                  &Farlink::Sim::SimulatedGame::HostNameToString);
    }

    void TearDown() override
    {
        EXPECT_EQ(game.Allocator().LiveBlocks(), 0u) << "engine blocks left unreleased";
        EXPECT_EQ(game.Allocator().BadFrees(), 0) << "engine blocks released twice or never taken";
        std::string reasons;
        for (const std::string& reason : game.BadCallReasons())
            reasons += "\n  " + reason;
        EXPECT_EQ(game.BadCalls(), 0) << "calls the engine refused:" << reasons;
    }
};

// The seven constants the client hands the spawn entry after the appearance.
inline void ExpectRemoteRiderSpawnConstants(const Farlink::Sim::SpawnCall& call)
{
    EXPECT_EQ(call.a, 2);
    EXPECT_EQ(call.b, 0);
    EXPECT_FALSE(call.c);
    EXPECT_TRUE(call.d);
    EXPECT_EQ(call.e, nullptr);
    EXPECT_FALSE(call.f);
    EXPECT_EQ(call.g, nullptr);
}
