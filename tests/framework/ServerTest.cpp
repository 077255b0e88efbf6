/*
 * Tests of the Server's hosting settings, of how starting and stopping the networking library is
 * shared among its users, and of update and clock sync timing. The tick rate and listening tests
 * host RecordingServers directly. The library tests probe with LibraryRunning while servers are
 * created and destroyed, or while two threads take and give back uses. The timing test drives the
 * server with ManualTime so the period checks do not follow the wall clock, and the last test
 * wraps clock syncs in a CountingAllocator to see that they allocate nothing.
 */
#include "framework/Networking.h"
#include "support/CountingAllocator.h"
#include "support/LoopbackHarness.h"
#include "support/ManualTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

using namespace Brannock::Testing;
using namespace std::chrono_literals;

namespace
{
    // The library counts as running when it hands out a valid poll group. The group is destroyed
    // right away so the probe leaves nothing behind.
    bool LibraryRunning()
    {
        const HSteamNetPollGroup group = SteamNetworkingSockets()->CreatePollGroup();
        SteamNetworkingSockets()->DestroyPollGroup(group);
        return group != k_HSteamNetPollGroup_Invalid;
    }
}

TEST(ServerHost, TickRateSetsTheUpdatePeriod)
{
    struct Case
    {
        std::vector<uint32_t> rates;
        uint32_t tickRate;
        uint64_t periodMs;
    };
    // The period is 1000 divided by the rate, in whole milliseconds: 60 gives 16, 7 gives 142 and
    // 2000 gives 0.
    const Case cases[] = {
        {{0}, 10, 100},         // a new server's rate
        {{60}, 60, 16},         // whole milliseconds
        {{2000}, 2000, 0},      // OnUpdate on every Update
        {{60, 0}, 60, 16},      // 0 keeps the rate set before
        {{1000, 7}, 7, 142},
    };
    for (const Case& c : cases)
    {
        RecordingServer server;
        for (uint32_t rate : c.rates)
            EXPECT_TRUE(server.Host(0, rate, false));
        EXPECT_EQ(server.GetTickRate(), c.tickRate);
        EXPECT_EQ(server.GetUpdatePeriodMs(), c.periodMs);
    }
}

TEST(ServerHost, ListeningStateAndPortFallbackSignal)
{
    RecordingServer first;
    EXPECT_FALSE(first.IsListening());
    EXPECT_EQ(first.GetListenPort(), 0);
    const SteamNetConnectionInfo_t none = first.GetConnectionInfo(0);
    const SteamNetConnectionInfo_t zero{};
    // For an unknown connection GetConnectionInfo returns an all-zero structure.
    EXPECT_EQ(std::memcmp(&none, &zero, sizeof(zero)), 0);

    ASSERT_TRUE(first.Host(0, 0, true));
    const uint16_t port = first.GetListenPort();
    EXPECT_NE(port, 0);

    // The dedicated server tries the next port while Host fails.
    RecordingServer second;
    // The port is still taken by `first`, so Host fails, but the tick rate passed to it is kept.
    EXPECT_FALSE(second.Host(port, 60, true));
    EXPECT_FALSE(second.IsListening());
    EXPECT_EQ(second.GetTickRate(), 60u);

    first.Close();
    EXPECT_FALSE(first.IsListening());
    EXPECT_EQ(first.GetListenPort(), 0);
    // After Close the port is free again for the second server.
    EXPECT_TRUE(second.Host(port, 60, true));
}

TEST(Networking, TheLastOfTwoServersStopsTheLibrary)
{
    // Each server holds a use of the library from its construction. Destroying one keeps the
    // library running while the other lives; destroying the last one stops it.
    auto first = std::make_unique<RecordingServer>();
    auto second = std::make_unique<RecordingServer>();
    EXPECT_TRUE(LibraryRunning());
    first.reset();
    EXPECT_TRUE(LibraryRunning());
    EXPECT_TRUE(second->Host(0, 0, false));
    second.reset();
    EXPECT_FALSE(LibraryRunning());

    // And starts again with the next one.
    RecordingServer third;
    EXPECT_TRUE(third.Host(0, 0, false));
}

// Two threads taking and giving back uses: whenever a thread holds one, the
// library runs, also when the other has just given back the last use.
TEST(Networking, UsesOnTwoThreadsAlwaysFindTheLibraryRunning)
{
    constexpr int kRounds = 1000;
    std::atomic<int> stopped{0};
    // A round that finds the library stopped while a use is held bumps `stopped`, which ends both
    // loops.
    const auto takeAndGiveBack = [&] {
        for (int round = 0; round < kRounds && stopped == 0; ++round)
        {
            Brannock::InitNetworking();
            if (!LibraryRunning())
                ++stopped;
            Brannock::ShutdownNetworking();
        }
    };
    std::thread other(takeAndGiveBack);
    takeAndGiveBack();
    other.join();
    EXPECT_EQ(stopped.load(), 0);
    // Once both threads have given back all their uses, the library is stopped.
    EXPECT_FALSE(LibraryRunning());
}

TEST(ServerTiming, UpdatePeriodAndClockSyncsFollowTheTimeSource)
{
    FarlinkTransport::SetConnectionTimeoutMs(kTestTimeoutMs);
    ManualTime time;
    RecordingServer server(time);
    ASSERT_TRUE(server.Host(0, 10, false));

    server.Update();
    EXPECT_EQ(server.updates, 1) << "the first Update calls OnUpdate at once";
    // The tick is the time source's nanoseconds in whole milliseconds.
    EXPECT_EQ(server.GetTick(), time.NowNs() / 1'000'000);
    // At rate 10 the period is 100 ms: after 99 ms there is no OnUpdate, and after 100 ms the
    // second one runs.
    time.Advance(std::chrono::milliseconds(99));
    server.Update();
    EXPECT_EQ(server.updates, 1);
    time.Advance(std::chrono::milliseconds(1));
    server.Update();
    EXPECT_EQ(server.updates, 2);

    RawPeer peer(server.GetListenPort());
    ASSERT_TRUE(RunUntil([&] { peer.Poll(); return peer.datagrams.size() == 1; }, 5s, {&server}, {}));
    EXPECT_EQ(peer.datagrams[0], ClockSyncDatagram(static_cast<uint64_t>(server.GetTick())));

    // The broadcast of the first Update went to nobody; the next one is due
    // 10 s after it.
    time.Advance(std::chrono::milliseconds(10'000 - 101));
    // Time now stands 9,999 ms after the first Update (99 + 1 + 9,899), one short of the next
    // broadcast. The 1 ms advance below makes it due.
    RunUntil([] { return false; }, 100ms, {&server}, {});
    peer.Poll();
    EXPECT_EQ(peer.datagrams.size(), 1u);
    time.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(RunUntil([&] { peer.Poll(); return peer.datagrams.size() == 2; }, 5s, {&server}, {}));
    EXPECT_EQ(peer.datagrams[1], ClockSyncDatagram(static_cast<uint64_t>(server.GetTick())));
}

TEST(ServerClockSync, IsBuiltOnTheStackNotFromTheCurrentAllocator)
{
    RecordingServer server;
    ASSERT_TRUE(server.Host(0, 0, false));
    Brannock::Testing::CountingAllocator counting;
    {
        // The check inside the scope shows that SendClockSync's own allocator guard put the
        // counting allocator back when it ended. The count after the scope shows nothing was taken
        // from it, for connection 0 and for an unknown one alike.
        Brannock::ScopedAllocator scope(counting);
        server.SendClockSync(0);
        server.SendClockSync(0xBEEF);
        EXPECT_EQ(Brannock::Allocator::Get(), &counting) << "the stack allocator's guard ended";
    }
    EXPECT_EQ(counting.allocations, 0u);
}
