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
#include <malloc.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace Brannock::Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{
    // Heap bytes in use in this process, ENet's included; 0 where the heap
    // cannot tell (mimalloc builds).
    size_t HeapBytesInUse()
    {
#if defined(__SANITIZE_ADDRESS__)
        return __sanitizer_get_current_allocated_bytes();
#elif BRANNOCK_SYSTEM_HEAP
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
#else
        return 0;
#endif
    }

    // One datagram of 128 one-byte fragments of one packet of 524,288 bytes
    // in 1,025 pieces, whose sequence numbers start at `sequence` (ahead of
    // what the server expects: they wait behind the gap), 4,096 bytes apart.
    void SendFragments(const Attackers::Host& attacker, uint16_t sequence)
    {
        std::vector<uint8_t> datagram(sizeof(uint16_t));
        const ENetPeer& peer = *attacker.peer;
        const uint16_t peerId = ENET_HOST_TO_NET_16(
            static_cast<uint16_t>(peer.outgoingPeerID | (peer.outgoingSessionID << ENET_PROTOCOL_HEADER_SESSION_SHIFT)));
        std::memcpy(datagram.data(), &peerId, sizeof(peerId));
        for (uint32_t k = 0; k < 128; ++k)
        {
            ENetProtocolSendFragment fragment{};
            fragment.header.command = static_cast<enet_uint8>(static_cast<int>(ENET_PROTOCOL_COMMAND_SEND_FRAGMENT) |
                                                              static_cast<int>(ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE));
            fragment.header.channelID = 0;
            fragment.header.reliableSequenceNumber = ENET_HOST_TO_NET_16(static_cast<uint16_t>(sequence + k));
            fragment.startSequenceNumber = ENET_HOST_TO_NET_16(sequence);
            fragment.dataLength = ENET_HOST_TO_NET_16(1);
            fragment.fragmentCount = ENET_HOST_TO_NET_32(1025);
            fragment.fragmentNumber = ENET_HOST_TO_NET_32(k);
            fragment.totalLength = ENET_HOST_TO_NET_32(524288);
            fragment.fragmentOffset = ENET_HOST_TO_NET_32(k * 4096);
            const auto* bytes = reinterpret_cast<const uint8_t*>(&fragment);
            datagram.insert(datagram.end(), bytes, bytes + sizeof(fragment));
            datagram.push_back(0xAB);
        }
        ENetBuffer buffer;
        buffer.data = datagram.data();
        buffer.dataLength = datagram.size();
        enet_socket_send(attacker.host->socket, &attacker.peer->address, &buffer, 1);
    }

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

// Shape 2: 224 connections each send two datagrams of fragments of one
// packet of the largest size behind a gap: what the server holds stays
// within the listen socket's 32 MiB, and goes once the attackers are gone.
TEST_F(AttackShapes, FragmentsClaimingWholePacketsStayWithinTheSocketsLimit)
{
    const size_t before = HeapBytesInUse();
    size_t peak = before;
    {
        LoopServer server(false);
        ASSERT_NE(server.port, 0);
        auto attackers = std::make_unique<Attackers>(server.port, 14, 16);
        ASSERT_TRUE(attackers->ConnectAll(10s)) << attackers->Connected();
        for (const Attackers::Host& attacker : attackers->m_hosts)
        {
            SendFragments(attacker, 5);
            SendFragments(attacker, 5 + 1025);
        }
        Probe honest(server.port);
        ASSERT_TRUE(honest.Connect(5s));
        honest.Run(1s, [&] {
            attackers->Service();
            peak = std::max(peak, HeapBytesInUse());
        });
        EXPECT_GT(honest.Samples(), 20u);
        attackers.reset();
        // The attackers' connections time out.
        std::this_thread::sleep_for(std::chrono::milliseconds(kTestTimeoutMs) + 1s);
        if (before != 0)
            EXPECT_LT(HeapBytesInUse(), before + 8 * 1024 * 1024) << "once the attackers are gone";
    }
    if (before == 0)
        GTEST_SKIP() << "this heap does not tell its bytes in use";
    EXPECT_LT(peak, before + 40 * 1024 * 1024) << "peak " << (peak - before) / 1024 << " KiB above the start";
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
