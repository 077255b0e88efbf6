/*
 * Tests engine string and array storage held in simulated engine memory: making strings from text,
 * growth and reserve arithmetic, rounding capacities to what the allocator provides, copying and
 * release. Most tests pick the allocator's rounding first, since capacities depend on how many
 * bytes a request really gets.
 */
#include "engine/EngineString.h"
#include "SimulatedEngineFixture.h"

#include <gtest/gtest.h>

using namespace Farlink;
using Rounding = Farlink::Sim::SimulatedAllocator::Rounding;

struct EngineStringTest : SimulatedEngineFixture
{
};

TEST_F(EngineStringTest, MakeEngineStringHoldsTheTextAndItsTerminator)
{
    // Empty or null text allocates nothing, yet Text() still yields a terminator.
    EngineString empty = MakeEngineString(u"");
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(empty.count, 0);
    EXPECT_EQ(empty.capacity, 0);
    EXPECT_EQ(empty.Text()[0], u'\0');
    EXPECT_EQ(MakeEngineString(nullptr).data, nullptr);
    EXPECT_EQ(game.Allocator().Allocations(), 0);

    EngineString one = MakeEngineString(u"a");
    // The count includes the terminator: one unit plus one.
    EXPECT_EQ(one.count, 2);
    // Four bytes asked, sixteen provided: the slack becomes capacity.
    EXPECT_EQ(one.capacity, 8);
    EXPECT_EQ(game.Allocator().BlockSize(one.data), 16u);
    EXPECT_EQ(std::u16string(one.Text()), u"a");
    ReleaseEngineString(&one);
}

TEST_F(EngineStringTest, GrowAddsThreeEighthsAndSixteen)
{
    // Exact rounding gives each request precisely the bytes asked, so capacities follow the growth
    // rule alone.
    game.Allocator().SetRounding(Rounding::Exact);
    EngineString string;
    string.count = 1;
    // Growing from no storage gives 4 units, an 8-byte request.
    string.Grow();
    EXPECT_EQ(string.capacity, 4);
    EXPECT_EQ(game.Allocator().LastRequestBytes(), 8u);

    string.Reserve(8);
    EXPECT_EQ(string.capacity, 8);
    string.count = 9;
    string.Grow();
    // 9 + 27/8 (that is 3) + 16 gives 28 units, a 56-byte block.
    EXPECT_EQ(string.capacity, 28);
    EXPECT_EQ(game.Allocator().BlockSize(string.data), 56u);

    // Three eighths of the count, not three times an eighth: 13 + 4 + 16.
    string.Reserve(12);
    string.count = 13;
    string.Grow();
    EXPECT_EQ(string.capacity, 33);
    ReleaseEngineString(&string);
}

TEST_F(EngineStringTest, ReserveShrinksAndZeroReleasesTheStorage)
{
    game.Allocator().SetRounding(Rounding::Exact);
    EngineString string = MakeEngineString(u"abcdefgh");
    // Eight characters and a terminator fill exactly 9 units under exact rounding.
    EXPECT_EQ(string.capacity, 9);
    const int allocations = game.Allocator().Allocations();
    string.Reserve(9);
    EXPECT_EQ(game.Allocator().Allocations(), allocations);
    string.Reserve(20);
    // Growing to 20 units takes 40 bytes and keeps the text.
    EXPECT_EQ(game.Allocator().BlockSize(string.data), 40u);
    EXPECT_EQ(std::u16string(string.data), u"abcdefgh");
    string.Reserve(0);
    EXPECT_EQ(string.capacity, 0);
    EXPECT_EQ(string.data, nullptr);
}

TEST_F(EngineStringTest, RoundingBelowTheCountGivesTheLimit)
{
    // Under half rounding the result falls below the count, which gives kEngineCapacityLimit
    // whatever the element size.
    game.Allocator().SetRounding(Rounding::Half);
    EXPECT_EQ(RoundEngineCapacity(10, 10, 2), kEngineCapacityLimit);
    EXPECT_EQ(RoundEngineCapacity(10, 10, 20), kEngineCapacityLimit);
    game.Allocator().SetRounding(Rounding::Binned);
    // Ten two-byte entries ask for 20 bytes, and the binned block holds 16 of them.
    EXPECT_EQ(RoundEngineCapacity(10, 10, 2), 16);
    EXPECT_EQ(RoundEngineCapacity(3, 3, 20), 3);
    EXPECT_EQ(RoundEngineCapacity(1, 1, 20), 1);
    // 140 bytes asked, 160 provided: room for an eighth entry.
    EXPECT_EQ(RoundEngineCapacity(7, 7, 20), 8);
}

TEST_F(EngineStringTest, ArrayReserveOnlyGrows)
{
    game.Allocator().SetRounding(Rounding::Exact);
    EngineArray<char16_t> units;
    // Reserve takes the current capacity and only ever grows: asking for 3 after 5 keeps the
    // block.
    units.Reserve(5, units.capacity);
    EXPECT_EQ(units.capacity, 5);
    void* storage = units.data;
    units.Reserve(3, units.capacity);
    EXPECT_EQ(units.capacity, 5);
    EXPECT_EQ(units.data, storage);
    units.Reserve(12, units.capacity);
    EXPECT_EQ(units.capacity, 12);
    EXPECT_EQ(game.Allocator().BlockSize(units.data), 24u);
    units.Release();
}

// A copy reserves its text and the terminator before it appends, which the
// engine's append expects; the engine refuses an append without that room.
// Under the exact rounding every length shows a reserve one unit short; under
// the binned one the lengths that fill a bin do.
TEST_F(EngineStringTest, CopiesReserveTheTerminatorTooAndKeepTheRoundedCapacity)
{
    for (Rounding rounding : {Rounding::Exact, Rounding::Binned})
    {
        game.Allocator().SetRounding(rounding);
        for (std::size_t length = 1; length <= 40; ++length)
        {
            // The source is built by the simulated game and the copy is checked by it, so a
            // reserve one unit short for the terminator is reported there.
            const std::u16string text(length, u'x');
            EngineString source = game.AllocateString(text);
            EngineString copy = CopyEngineString(source);
            EXPECT_EQ(std::u16string(copy.Text()), text) << length;
            EXPECT_TRUE(game.CheckString(copy, "the copy")) << length;
            ReleaseEngineString(&copy);
            ReleaseEngineString(&source);
        }
    }
}

TEST_F(EngineStringTest, CopiesHoldOnlyTextAndReleaseCleanly)
{
    EngineString source = MakeEngineString(u"Hat");
    EngineString copy = CopyEngineString(source);
    EXPECT_NE(copy.data, source.data);
    // Three units of text plus the terminator.
    EXPECT_EQ(copy.count, 4);
    EXPECT_EQ(std::u16string(copy.Text()), u"Hat");
    ReleaseEngineString(&copy);
    ReleaseEngineString(&source);

    EngineString terminatorOnly = game.AllocateString(u"");
    // A source holding only a terminator copies to a string with no storage, as an empty array
    // does below.
    EngineString empty = CopyEngineString(terminatorOnly);
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(empty.capacity, 0);
    ReleaseEngineString(&terminatorOnly);

    EngineArray<GearEntry> entries;
    EngineArray<GearEntry> none = CopyEngineArray(entries);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(none.capacity, 0);
}

TEST_F(EngineStringTest, AFailedAllocationLeavesAnEmptyString)
{
    game.Allocator().FailNextAllocations(1);
    // The one failed allocation leaves the string fully empty rather than partly filled.
    EngineString string = MakeEngineString(u"lost");
    EXPECT_EQ(string.data, nullptr);
    EXPECT_EQ(string.count, 0);
    EXPECT_EQ(string.capacity, 0);
}
