// The attacks the listen socket's promises must hold against (README's
// "Running a server", WIRE_FORMAT.md): hostile ENet peers on one side, an
// honest connection measuring its round trips through a server that runs its
// loop on a thread of its own, as the program does.

#include "support/AttackShapeHarness.h"

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Brannock::Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{
    class AttackShapes : public testing::Test
    {
    protected:
        void SetUp() override { FarlinkTransport::SetConnectionTimeoutMs(kTestTimeoutMs); }
        void TearDown() override { FarlinkTransport::SetConnectionTimeoutMs(FarlinkTransport::kDefaultConnectionTimeoutMs); }
    };
}

// Shape 1: handshakes sent once and never acknowledged fill every slot of 17
// addresses; an honest player from a fresh address, and one from a filled
// address, still get in at once.
TEST_F(AttackShapes, HalfOpenHandshakesGiveWayToPlayers)
{
    LoopServer server(false);
    ASSERT_NE(server.port, 0);
    Attackers halfOpen(server.port, 17, 16);
    // The server answers every request; the attackers never read the answers.
    std::this_thread::sleep_for(100ms);

    const auto start = Clock::now();
    Probe fresh(server.port);
    EXPECT_TRUE(fresh.Connect(2s)) << "a player from a fresh address";
    EXPECT_LT(Clock::now() - start, 2s);

    ENetAddress filled{htonl(0x7F000002), 0};
    ENetHost* host = enet_host_create(&filled, 1, 2, 0, 0);
    ASSERT_NE(host, nullptr);
    ENetAddress target{htonl(0x7F000001), server.port};
    ENetPeer* peer = enet_host_connect(host, &target, 2, kProtocolTag);
    const auto deadline = Clock::now() + 2s;
    while (peer->state != ENET_PEER_STATE_CONNECTED && Clock::now() < deadline)
    {
        ENetEvent event;
        enet_host_service(host, &event, 1);
    }
    EXPECT_EQ(peer->state, ENET_PEER_STATE_CONNECTED) << "a player from an address whose slots are all half-open";
    enet_host_destroy(host);
}

// What the shapes below judge: the honest player's round trips against a
// control measured in the same run, over medians, and how many passes of the
// server's loop its probes waited there, which no stall of a loaded machine
// grows. A pass hands over at most kMessagesPerUpdate messages, taking the
// connections in turn, so an honest message waits a pass or two; behind the
// flood of one connection it would wait dozens.
namespace
{
    constexpr uint64_t kPassesAProbeMayWait = 8;
    // Probes that may wait longer all the same: the probing thread stalled
    // between reading the pass count and sending.
    constexpr size_t kProbesThatMayWaitLonger = 3;

    // Round trips under attack stay within a small multiple of the control's,
    // or a few tens of milliseconds above it when the control is short: far
    // from the seconds of a player who is not served.
    double RoundTripAllowanceMs(double controlMedianMs)
    {
        return std::max(3 * controlMedianMs, controlMedianMs + 25.0);
    }

    // Once the server handled every probe `honest` sent since its last
    // Forget (those held back too), how many of them waited too long.
    void ExpectProbesServedInTheirTurn(LoopServer& server, const Probe& honest)
    {
        const auto deadline = Clock::now() + 10s;
        while (server.ProbesHandled() < honest.Sent() && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        const LoopServer::Waits waits = server.TakeProbeWaits(kPassesAProbeMayWait);
        EXPECT_GE(waits.probes, honest.Sent()) << "probes the server handled";
        EXPECT_LE(waits.longer, kProbesThatMayWaitLonger)
            << "probes that waited more than " << kPassesAProbeMayWait << " passes, of " << waits.probes;
    }
}

// Shape 3: a player that reads 20 ms a second, while another floods moves
// that are relayed to it: the slow player is dropped once it stays behind,
// and the honest player is served meanwhile as with the flooder alone.
TEST_F(AttackShapes, APlayerThatDoesNotReadIsBoundedAndDropped)
{
    LoopServer server(true);
    ASSERT_NE(server.port, 0);
    Probe honest(server.port, &server);
    ASSERT_TRUE(honest.Connect(5s));
    Attackers flooder(server.port, 1, 1);
    ASSERT_TRUE(flooder.ConnectAll(5s));
    const std::string move(23, 'm');
    const auto flood = [&] { flooder.Flood(move, 4, 64); };
    honest.Run(1s, flood);
    const double controlMs = honest.Median();
    honest.Forget();
    server.TakeProbeWaits(0);

    Attackers slow(server.port, 1, 1);
    ASSERT_TRUE(slow.ConnectAll(5s));
    // The flood reaches the slow player only from here on, so its sends are
    // refused for kBehindLimitMs from here at the earliest. A stall of this
    // process longer than kBehindRefusalGapMs may start that count again.
    const auto slowSince = Clock::now();
    const auto dropLimit =
        std::chrono::milliseconds(2 * FarlinkTransport::kBehindLimitMs + FarlinkTransport::kBehindRefusalGapMs) + 3s;
    auto lastRead = Clock::now();
    const bool dropped = honest.Run(
        dropLimit,
        [&] {
            flood();
            if (Clock::now() - lastRead > 1s)
            {
                const auto readUntil = Clock::now() + 20ms;
                while (Clock::now() < readUntil)
                    slow.Service();
                lastRead = Clock::now();
            }
        },
        [&] { return server.problems.load() > 0; });
    const auto droppedAfter = Clock::now() - slowSince;
    EXPECT_TRUE(dropped) << "the slow player is dropped";
    EXPECT_EQ(server.problems.load(), 1) << "only the slow player";
    EXPECT_GE(droppedAfter, std::chrono::milliseconds(FarlinkTransport::kBehindLimitMs)) << "not before its limit";

    ExpectProbesServedInTheirTurn(server, honest);
    ASSERT_GT(honest.Samples(), 100u);
    EXPECT_LE(honest.Median(), RoundTripAllowanceMs(controlMs))
        << "median round trip with the flooder alone " << controlMs << " ms, with the slow player too";
}

// Shape 4: eight connections from one address keep a flood of messages
// waiting; the honest player's message is taken in its turn.
TEST_F(AttackShapes, FloodingConnectionsWaitTheirTurn)
{
    LoopServer server(false);
    ASSERT_NE(server.port, 0);
    Probe honest(server.port, &server);
    ASSERT_TRUE(honest.Connect(5s));
    Attackers flooders(server.port, 1, 8);
    ASSERT_TRUE(flooders.ConnectAll(5s));
    honest.Run(600ms, [&] { flooders.Service(); });
    const double controlMs = honest.Median();
    honest.Forget();
    server.TakeProbeWaits(0);

    const std::string request(40, 'r');
    honest.Run(2s, [&] { flooders.Flood(request, 8, 256); });
    ExpectProbesServedInTheirTurn(server, honest);
    ASSERT_GT(honest.Samples(), 50u);
    EXPECT_LE(honest.Median(), RoundTripAllowanceMs(controlMs))
        << "median round trip without the flood " << controlMs << " ms, with it";
}

// Shape 5: a burst of 255 connects, which ENet's receive stops at one by
// one, is taken in within the pass; the honest player's probes wait no
// longer meanwhile.
TEST_F(AttackShapes, ABurstOfConnectsHoldsNoRelayBack)
{
    LoopServer server(false);
    ASSERT_NE(server.port, 0);
    Probe honest(server.port, &server);
    ASSERT_TRUE(honest.Connect(5s));
    honest.Run(1s);
    const double controlMs = honest.Median();
    honest.Forget();
    server.TakeProbeWaits(0);

    std::unique_ptr<Attackers> burst;
    honest.Run(
        5s,
        [&] {
            if (!burst)
                burst = std::make_unique<Attackers>(server.port, 16, 16);
            burst->Service();
        },
        [&] { return burst->Connected() > 200u; });
    // Probes after the burst too: a pass that left connects waiting would
    // hold them back.
    honest.Run(500ms, [&] { burst->Service(); });
    EXPECT_GT(burst->Connected(), 200u);
    ExpectProbesServedInTheirTurn(server, honest);
    ASSERT_GT(honest.Samples(), 10u);
    EXPECT_LE(honest.Median(), RoundTripAllowanceMs(controlMs))
        << "median round trip before the burst " << controlMs << " ms, with it";
}
