/*
 * Checks how the engine and actor function tables are filled by scanning the game image for each
 * function's code. With the simulated game's image every entry resolves to the thunk placed for
 * it. Hidden patterns leave just their entries empty and appear in the missing-function
 * descriptions. Calls made through the table reach the simulated engine, and in fresh child
 * processes an absent image or an image with a refused header resolves nothing.
 */
#include "engine/ActorFunctions.h"
#include "engine/EngineFunctions.h"
#include "engine/PatternScanner.h"
#include "platform/MainImage.h"
#include "sim/SimulatedGame.h"

#include <gtest/gtest.h>

#include <cstdlib>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

using namespace Farlink;
using Farlink::Sim::SimulatedGame;

namespace
{
    // Every engine table entry, so each test can check all of them and not only those it changes.
    constexpr EngineFunction kAllEntries[] = {
        EngineFunction::Allocate,     EngineFunction::Realloc,     EngineFunction::Free,
        EngineFunction::BlockSize,    EngineFunction::QuantizeSize, EngineFunction::AppendChars,
        EngineFunction::MakeName,     EngineFunction::NameEntryCheck,
    };
    constexpr ActorFunction kAllActorEntries[] = {ActorFunction::Spawn, ActorFunction::Destroy, ActorFunction::World,
                                                  ActorFunction::PendingRemoval};
}

TEST(ResolveEngineFunctions, FindsEveryEntryAtItsFunctionInTheGameImage)
{
    SimulatedGame& game = SimulatedGame::Get();
    // Resolving scans the image the simulated game published, so each address must equal the thunk
    // the image holds for that entry.
    ResolveEngineFunctions();
    ResolveActorFunctions();
    for (EngineFunction entry : kAllEntries)
        EXPECT_EQ(EngineFunctionAddress(entry), game.Image().EngineThunk(entry)) << static_cast<int>(entry);
    for (ActorFunction entry : kAllActorEntries)
        EXPECT_EQ(ActorFunctionAddress(entry), game.Image().ActorThunk(entry)) << static_cast<int>(entry);
    EXPECT_TRUE(EngineFunctionsReady());
    EXPECT_TRUE(ActorFunctionsReady());
    EXPECT_EQ(DescribeMissingEngineFunctions(), "");
}

// A game build whose code differs for some functions: only their entries stay
// empty, and the descriptions name exactly those the client calls through.
TEST(ResolveEngineFunctions, FunctionsWhoseCodeDiffersStayEmptyAndAreNamed)
{
    SimulatedGame& game = SimulatedGame::Get();
    game.Reset();
    // Free and BlockSize are hidden by their game function and the actor destroy by its name;
    // HidePattern reports whether a name matched, and "Free" does not.
    game.Image().HidePattern(Sim::GameFunction::Free);
    game.Image().HidePattern(Sim::GameFunction::BlockSize);
    ASSERT_TRUE(game.Image().HidePattern("destroy"));
    EXPECT_FALSE(game.Image().HidePattern("Free"));
    ResolveEngineFunctions();
    ResolveActorFunctions();
    for (EngineFunction entry : kAllEntries)
        EXPECT_EQ(EngineFunctionAddress(entry) == nullptr,
                  entry == EngineFunction::Free || entry == EngineFunction::BlockSize)
            << static_cast<int>(entry);
    for (ActorFunction entry : kAllActorEntries)
        EXPECT_EQ(ActorFunctionAddress(entry) == nullptr, entry == ActorFunction::Destroy) << static_cast<int>(entry);
    EXPECT_FALSE(EngineFunctionsReady());
    // BlockSize is empty too but not named, since the description lists only functions the client
    // calls through, which leaves just EngineFree.
    EXPECT_EQ(DescribeMissingEngineFunctions(), "EngineFree");
    EXPECT_FALSE(ActorFunctionsReady());
    EXPECT_EQ(DescribeMissingActorFunctions(), "actor destroy");

    game.Image().HidePattern(Sim::GameActorFunction::Spawn);
    ResolveActorFunctions();
    // Spawn, hidden after destroy, is listed before it.
    EXPECT_EQ(DescribeMissingActorFunctions(), "actor spawn, actor destroy");

    // Reset restores every hidden pattern, so resolving again fills the tables.
    game.Reset();
    ResolveEngineFunctions();
    ResolveActorFunctions();
    EXPECT_TRUE(EngineFunctionsReady());
    EXPECT_EQ(DescribeMissingActorFunctions(), "");
}

// The thunks run their real prologues, including the early exits for a null
// pointer and a zero count, and reach the simulation with their arguments.
TEST(ResolveEngineFunctions, CallsThroughTheTableReachTheSimulatedEngine)
{
    SimulatedGame& game = SimulatedGame::Get();
    game.Reset();
    ResolveEngineFunctions();
    // Realloc from null allocates a new 40-byte block, then grows it to 100 bytes.
    void* block = EngineRealloc(nullptr, 40, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(game.Allocator().BlockSize(block), 40u);
    block = EngineRealloc(block, 100, 0);
    EXPECT_EQ(game.Allocator().BlockSize(block), 100u);
    EXPECT_EQ(EngineQuantizeSize(33, 0), 48u);
    // Freeing null returns early, so only the real block counts: one free and no bad ones.
    EngineFree(nullptr);
    EngineFree(block);
    EXPECT_EQ(game.Allocator().LiveBlocks(), 0u);
    EXPECT_EQ(game.Allocator().Frees(), 1);
    EXPECT_EQ(game.Allocator().BadFrees(), 0);

    EngineString string;
    // A zero count is one of the early exits: nothing is appended and the string stays empty.
    EngineAppendChars(&string, u"ab", 0);
    EXPECT_EQ(string.count, 0);
    // The game refuses a name whose first 32 bits are not cleared; the
    // client clears them itself.
    EngineName name{0xBEEF, 77};
    EXPECT_EQ(MakeEngineName(&name, u"Rain", 1), &name);
    EXPECT_EQ(game.NameText(name), u"Rain");

    using BlockSizeFn = std::uint64_t(FARLINK_ENGINE_CALL*)(const void*);
    using NameCheckFn = bool(FARLINK_ENGINE_CALL*)(const std::int32_t*);
    // Neither function has a wrapper used here, so they are called through their raw table
    // addresses with the engine's calling convention.
    auto blockSize = reinterpret_cast<BlockSizeFn>(const_cast<void*>(EngineFunctionAddress(EngineFunction::BlockSize)));
    auto nameCheck = reinterpret_cast<NameCheckFn>(const_cast<void*>(EngineFunctionAddress(EngineFunction::NameEntryCheck)));
    void* other = EngineRealloc(nullptr, 24, 0);
    EXPECT_EQ(blockSize(other), 24u);
    EngineFree(other);
    // Entries are an index then a number: the name's own index with number 1 passes, while a zero
    // number or a negative index is refused.
    const std::int32_t valid[2] = {static_cast<std::int32_t>(name.index), 1};
    const std::int32_t zeroNumber[2] = {static_cast<std::int32_t>(name.index), 0};
    const std::int32_t negative[2] = {-1, 1};
    EXPECT_TRUE(nameCheck(valid));
    EXPECT_FALSE(nameCheck(zeroNumber));
    EXPECT_FALSE(nameCheck(negative));
    // On failure the first recorded reason is printed.
    EXPECT_EQ(game.BadCalls(), 0) << (game.BadCalls() != 0 ? game.BadCallReasons()[0] : "");
}

TEST(ResolveEngineFunctions, AnOrdinaryProcessHasNoImageAndResolvesNothing)
{
    // The threadsafe style runs the death test in a freshly started copy of the binary, where no
    // simulated game has been published yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code, 0 only when every check held, which the parent
    // compares against a zero exit.
    EXPECT_EXIT(
        {
            // A fresh process in which no simulated game was published.
            ResolveEngineFunctions();
            ResolveActorFunctions();
#if defined(_WIN32)
            // The test program's own image, which holds none of the engine
            // functions. Its C runtime may match a short actor pattern by chance
            // (MinGW's mingw_rand_s starts like the world accessor).
            bool none = Platform::GetMainImageBase() == GetModuleHandleW(nullptr);
#else
            bool none = Platform::GetMainImageBase() == nullptr;
            for (ActorFunction entry : kAllActorEntries)
                none = none && ActorFunctionAddress(entry) == nullptr;
#endif
            for (EngineFunction entry : kAllEntries)
                none = none && EngineFunctionAddress(entry) == nullptr;
            none = none && !EngineFunctionsReady() && !ActorFunctionsReady() &&
                   DescribeMissingEngineFunctions() ==
                       "EngineRealloc, EngineFree, EngineQuantizeSize, EngineAppendChars, MakeEngineName";
            // Nothing is called through the empty table.
            none = none && EngineRealloc(nullptr, 8, 0) == nullptr && EngineQuantizeSize(10, 0) == 10;
            EngineFree(reinterpret_cast<void*>(8));
            std::exit(none ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ResolveEngineFunctions, AGameImageWithRefusedHeadersResolvesNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The header is patched inside the child, so the image the other tests use is left unchanged.
    EXPECT_EXIT(
        {
            // The full game image, but claiming a 32-bit optional header.
            SimulatedGame& game = SimulatedGame::Get();
            auto* header = const_cast<std::uint8_t*>(game.Image().Base()) + 0x80 + 20;
            header[0] = 224;
            ResolveEngineFunctions();
            ResolveActorFunctions();
            bool none = true;
            for (EngineFunction entry : kAllEntries)
                none = none && EngineFunctionAddress(entry) == nullptr;
            for (ActorFunction entry : kAllActorEntries)
                none = none && ActorFunctionAddress(entry) == nullptr;
            std::exit(none && !EngineFunctionsReady() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
