/*
 * Exercises the allocator layer: a per-thread current allocator that ScopedAllocator guards set
 * and restore, the default heap, a fixed-capacity StackAllocator, the bump-style ScratchAllocator,
 * and the containers, UniquePtr and Map that draw from whichever allocator is current. Most cases
 * run on a CountingAllocator, which records allocations, live blocks and frees of blocks it never
 * handed out. Each test can therefore check both where a block came from and that it went back
 * there. Failures are provoked either by capacity limits or by telling the counting heap to
 * refuse.
 */
#include "framework/Allocator.h"
#include "framework/Containers.h"
#include "framework/Map.h"
#include "framework/MimallocAllocator.h"
#include "framework/ScratchAllocator.h"
#include "framework/StackAllocator.h"
#include "support/CountingAllocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

// Some cases ask for blocks no heap can give; AddressSanitizer must hand back
// null, as the system heap would, instead of stopping the program.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

using namespace Brannock;
using Brannock::Testing::CountingAllocator;

namespace
{
    // Turns a pointer into an integer so tests can check alignment with % and compare offsets
    // between blocks.
    uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }
}

// Guards nest like a stack: leaving the inner scope restores the outer guard's allocator, and
// leaving the last one restores the default.
TEST(CurrentAllocator, DefaultWhenNoGuardAndNestedGuardsRestoreInOrder)
{
    EXPECT_EQ(Allocator::Get(), Allocator::GetDefault());
    CountingAllocator a, b;
    {
        ScopedAllocator guardA(a);
        EXPECT_EQ(Allocator::Get(), &a);
        {
            ScopedAllocator guardB(b);
            EXPECT_EQ(Allocator::Get(), &b);
        }
        EXPECT_EQ(Allocator::Get(), &a);
    }
    EXPECT_EQ(Allocator::Get(), Allocator::GetDefault());
}

// The current allocator is per thread: a guard set here leaves a fresh thread seeing the default,
// and this thread keeps its guard.
TEST(CurrentAllocator, GuardsOnOneThreadDoNotAffectAnother)
{
    CountingAllocator a;
    ScopedAllocator guard(a);
    Allocator* seenOnOtherThread = nullptr;
    std::thread([&] { seenOnOtherThread = Allocator::Get(); }).join();
    EXPECT_EQ(seenOnOtherThread, Allocator::GetDefault());
    EXPECT_EQ(Allocator::Get(), &a);
}

// Size reports a block's usable size, which may exceed the request, and 0 for null; Free accepts
// null. Aligned blocks use their own Allocate/Free pair rather than the Allocator interface.
TEST(MimallocAllocator, SizeOfNullIsZeroAndBlocksAreUsable)
{
    Allocator* heap = Allocator::GetDefault();
    EXPECT_EQ(heap->Size(nullptr), 0u);
    void* block = heap->Allocate(100);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(heap->Size(block), 100u);
    heap->Free(block);
    heap->Free(nullptr);

    void* aligned = MimallocAllocator::AllocateAligned(256, 64);
    ASSERT_NE(aligned, nullptr);
    EXPECT_EQ(Address(aligned) % 64, 0u);
    MimallocAllocator::FreeAligned(aligned);
}

// Blocks are carved one after another: 32 then 512 leaves 1024 − 544 = 480 bytes, so 600 is
// refused and 400 still fits. Size reports the whole capacity whatever pointer it is given.
TEST(StackAllocator, ServesUntilExhaustedAndReportsItsCapacity)
{
    StackAllocator<1024> stack;
    void* first = stack.Allocate(32);
    void* second = stack.Allocate(512);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Address(second), Address(first) + 32);
    EXPECT_EQ(stack.Allocate(600), nullptr);
    EXPECT_EQ(stack.Size(nullptr), 1024u);
    EXPECT_EQ(stack.Size(first), 1024u);
    // What is left is still usable after a refusal.
    EXPECT_NE(stack.Allocate(400), nullptr);
}

TEST(ScratchAllocator, AlignsEveryBlockToEightBytesAndResetsInOneStep)
{
    ScratchAllocator scratch(16);
    // Allocate(0) returns the current position without moving it, so it shows where the block
    // starts.
    void* base = scratch.Allocate(0);
    ASSERT_NE(base, nullptr);
    ASSERT_EQ(Address(base) % 8, 0u);

    // 3 bytes are rounded up to 8, so this block starts at the base and the next one 8 bytes
    // later.
    EXPECT_EQ(scratch.Allocate(3), base);
    EXPECT_EQ(Address(scratch.Allocate(8)), Address(base) + 8);
    // Size(nullptr) is the room left: 16 − 8 − 8 = 0, so even one more byte is refused.
    EXPECT_EQ(scratch.Size(nullptr), 0u);
    EXPECT_EQ(scratch.Allocate(1), nullptr);

    scratch.Reset();
    // Reset moves back to the start in one step, restoring all 16 bytes.
    EXPECT_EQ(scratch.Size(nullptr), 16u);
    EXPECT_EQ(scratch.Allocate(16), base);
    // With all 16 bytes used, a zero-byte request still succeeds and points one past the end,
    // unlike the one-byte request refused above.
    EXPECT_EQ(scratch.Allocate(0), static_cast<uint8_t*>(base) + 16);
}

TEST(ScratchAllocator, FailedBlockAllocationServesNothingEvenAfterReset)
{
    // Larger than any heap will give: the constructor's block allocation fails.
    ScratchAllocator scratch(static_cast<size_t>(-1) / 2);
    // The constructor could not get its block, so every request, even a zero-byte one, returns
    // null, and Reset does not retry.
    EXPECT_EQ(scratch.Allocate(1), nullptr);
    EXPECT_EQ(scratch.Allocate(0), nullptr);
    scratch.Reset();
    EXPECT_EQ(scratch.Allocate(1), nullptr);
}

TEST(ScratchAllocator, ThreadScratchIsPerThreadWithTheSendPathCapacity)
{
    ScratchAllocator& mine = ScratchAllocator::ForThisThread();
    // The same thread gets the same object on each call.
    EXPECT_EQ(&mine, &ScratchAllocator::ForThisThread());
    // Reset first, since earlier tests on this thread may have used it; then the room left equals
    // the full per-thread capacity.
    mine.Reset();
    EXPECT_EQ(mine.Size(nullptr), ScratchAllocator::kThreadScratchBytes);
    ScratchAllocator* other = nullptr;
    std::thread([&] { other = &ScratchAllocator::ForThisThread(); }).join();
    // A second thread gets its own scratch object.
    EXPECT_NE(other, &mine);
}

TEST(StlAllocator, ExhaustedScratchSurfacesAsBadAllocFromAContainer)
{
    ScratchAllocator scratch(64);
    ScopedAllocator guard(scratch);
    Vector<uint64_t> values;
    // The container adapter turns a null from the current allocator into std::bad_alloc: 100
    // uint64_t need 800 bytes and the string 200, both past the 64-byte scratch.
    EXPECT_THROW(values.resize(100), std::bad_alloc);
    String text;
    EXPECT_THROW(text.assign(200, 'x'), std::bad_alloc);
}

// numbers and text are built before the guard, take counting's blocks by swap and outlive the
// guard. Both blocks must still be freed back to counting, with no foreign frees. The
// 100-character string gets its own block, as the count of two live blocks shows.
TEST(Containers, FreeIntoTheGuardedAllocatorAfterTheGuardEnded)
{
    CountingAllocator counting;
    {
        Vector<int> numbers;
        String text;
        {
            ScopedAllocator guard(counting);
            Vector<int> built(1000, 7);
            String longText(100, 'a');
            numbers.swap(built);
            text.swap(longText);
        }
        EXPECT_EQ(counting.LiveBlocks(), 2u);
        EXPECT_TRUE(counting.Owns(numbers.data()));
        EXPECT_TRUE(counting.Owns(text.data()));
    }
    EXPECT_EQ(counting.LiveBlocks(), 0u);
    EXPECT_EQ(counting.foreignFrees, 0u);
}

namespace
{
    struct Tracked : AllocatorCompatible
    {
        explicit Tracked(int& destroyed) : destroyed(destroyed) {}
        // The virtual destructor lets a UniquePtr<Tracked> destroy a TrackedChild; each
        // destruction bumps the referenced counter.
        virtual ~Tracked() { ++destroyed; }
        int& destroyed;
    };

    struct TrackedChild : Tracked
    {
        using Tracked::Tracked;
        uint64_t payload[4] = {};
    };

    // Not AllocatorCompatible, so MakeUnique does not take it from the guarded allocator, as the
    // second UniquePtr test checks.
    struct Plain
    {
        int value = 5;
    };
}

TEST(UniquePtr, AllocatorCompatibleObjectsReturnToTheAllocatorTheyRecorded)
{
    CountingAllocator counting;
    int destroyed = 0;
    UniquePtr<Tracked> owned;
    {
        ScopedAllocator guard(counting);
        // The derived object records the allocator current here and keeps it after the guard ends.
        owned = MakeUnique<TrackedChild>(destroyed);
    }
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->GetAllocator(), &counting);
    EXPECT_EQ(counting.LiveBlocks(), 1u);
    // Reset runs the derived destructor once and returns the block to the allocator it recorded.
    owned.reset();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(counting.LiveBlocks(), 0u);
    EXPECT_EQ(counting.foreignFrees, 0u);
}

TEST(UniquePtr, PlainObjectsComeFromTheDefaultAllocatorAndFailuresGiveEmptyPointers)
{
    CountingAllocator counting;
    ScopedAllocator guard(counting);
    UniquePtr<Plain> plain = MakeUnique<Plain>();
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->value, 5);
    // No allocation went through counting, so Plain came from elsewhere despite the guard.
    EXPECT_EQ(counting.allocations, 0u);

    counting.Refuse(true);
    int destroyed = 0;
    // With counting refusing, MakeUnique returns an empty pointer instead of throwing, and the
    // constructor never runs.
    EXPECT_FALSE(MakeUnique<Tracked>(destroyed));
    EXPECT_EQ(destroyed, 0);
}

namespace
{
    struct Recorded : AllocatorCompatible
    {
        int value = 0;
    };
}

TEST(UniquePtr, CopiesRecordTheAllocatorTheirOwnBlockCameFrom)
{
    CountingAllocator sourceHeap, copyHeap;
    // source lives inside the optional, not in a block from either heap.
    std::optional<Recorded> source;
    {
        ScopedAllocator guard(sourceHeap);
        source.emplace().value = 7;
    }
    UniquePtr<Recorded> copy;
    {
        ScopedAllocator guard(copyHeap);
        // Copy construction records the allocator of the copy's new block, not the source's.
        copy = MakeUnique<Recorded>(*source);
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->value, 7);
        EXPECT_EQ(copy->GetAllocator(), &copyHeap);
    }
    // Assignment changes the value, not where the object lives.
    source->value = 8;
    *copy = *source;
    EXPECT_EQ(copy->value, 8);
    EXPECT_EQ(copy->GetAllocator(), &copyHeap);
    copy.reset();
    EXPECT_EQ(copyHeap.LiveBlocks(), 0u);
    EXPECT_EQ(sourceHeap.foreignFrees + copyHeap.foreignFrees, 0u);
}

namespace
{
    struct ThrowsOnConstruction : AllocatorCompatible
    {
        ThrowsOnConstruction() { throw std::runtime_error("refused"); }
    };
}

TEST(UniquePtr, ThrowingConstructorReleasesItsBlock)
{
    CountingAllocator counting;
    ScopedAllocator guard(counting);
    // One block was taken and none is live after the exception, so MakeUnique frees it before the
    // exception propagates.
    EXPECT_THROW(MakeUnique<ThrowsOnConstruction>(), std::runtime_error);
    EXPECT_EQ(counting.allocations, 1u);
    EXPECT_EQ(counting.LiveBlocks(), 0u);
}

TEST(Map, HashesIntegerKeysOverTheirLittleEndianBytes)
{
    const uint8_t keyBytes[] = {0x01, 0x00, 0x00, 0x00};
    // Builds the FNV-1a value by hand: start from the offset basis, then xor each of the key's
    // four little-endian bytes and multiply by the prime; uint32_t 1 gives bytes 01 00 00 00.
    uint64_t expected = 14695981039346656037ull;
    for (uint8_t byte : keyBytes)
        expected = (expected ^ byte) * 1099511628211ull;
    EXPECT_EQ(FnvHash<uint32_t>()(1), expected);
    // The same result pinned as a literal, so a change of constants or byte order is caught.
    EXPECT_EQ(FnvHash<uint32_t>()(1), 0xad2aca7747985764ull);
    // An empty string leaves the starting value unchanged.
    EXPECT_EQ(FnvHash<String>()(String("")), 14695981039346656037ull);
    // Characters after an embedded NUL do not count.
    EXPECT_EQ(FnvHash<String>()(String("ab\0cd", 5)), FnvHash<String>()(String("ab")));
}

TEST(Map, StoresThroughTheAllocatorCurrentAtConstruction)
{
    CountingAllocator counting;
    {
        ScopedAllocator guard(counting);
        Map<uint32_t, int> players;
        // A fresh map has no buckets, so construction allocates nothing.
        EXPECT_EQ(players.bucket_count(), 0u);
        EXPECT_FLOAT_EQ(players.max_load_factor(), 0.9f);
        // 500 inserts make the table grow through counting; key 321 maps to 642.
        for (uint32_t id = 0; id < 500; ++id)
            players[id] = int(id) * 2;
        EXPECT_EQ(players.at(321), 642);
        players.erase(321);
        EXPECT_EQ(players.count(321), 0u);
        EXPECT_GT(counting.allocations, 0u);

        Map<String, int> mods;
        mods[String("alpha")] = 1;
        // A key long enough to leave the string's small buffer also takes a block from counting.
        mods[String("a much longer mod name that leaves the small buffer")] = 2;
        EXPECT_EQ(mods.at(String("alpha")), 1);
    }
    // Map storage and string keys all went back to counting when the scope closed.
    EXPECT_EQ(counting.LiveBlocks(), 0u);
}
