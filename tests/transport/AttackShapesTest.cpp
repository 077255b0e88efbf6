// The attacks the listen socket's promises must hold against (README's
// "Running a server", WIRE_FORMAT.md): hostile ENet peers on one side, an
// honest connection measuring its round trips through a server that runs its
// loop on a thread of its own, as the program does.

#include "support/LoopbackHarness.h"

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <mutex>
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
    constexpr enet_uint32 kProtocolTag = 0x464C4B31;
    // The first payload byte of the honest connection's probes; the server
    // answers those and only counts the rest.
    constexpr char kProbe = 'p';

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

    // A server whose loop runs on its own thread: it answers probes, and in
    // relay mode also sends every other message on to every other
    // connection, as moves are relayed.
    class LoopServer : public Brannock::Server
    {
    public:
        explicit LoopServer(bool relay) : m_relay(relay)
        {
            EXPECT_TRUE(Host(0, 0, false));
            port = GetListenPort();
            m_thread = std::thread([this] {
                while (!m_stop)
                    Update();
            });
        }
        ~LoopServer() override
        {
            m_stop = true;
            m_thread.join();
        }

        void OnUpdate() override {}
        void OnMessage(const uint8_t* data, uint32_t size, Brannock::ConnectionId from) override
        {
            std::string bytes(1, '\0');
            bytes.append(reinterpret_cast<const char*>(data), size);
            Brannock::PacketView packet(bytes.data(), static_cast<uint32_t>(bytes.size()));
            if (size > 0 && data[0] == static_cast<uint8_t>(kProbe))
            {
                Send(from, packet, 0);
                return;
            }
            if (!m_relay)
                return;
            for (Brannock::ConnectionId each : m_connected)
            {
                if (each != from)
                    Send(each, packet, 0);
            }
        }
        void OnConnected(Brannock::ConnectionId connection) override { m_connected.push_back(connection); }
        void OnDisconnected(Brannock::ConnectionId connection, uint32_t reason) override
        {
            std::erase(m_connected, connection);
            if (reason == kDisconnectProblemDetectedLocally)
                ++problems;
        }

        uint16_t port = 0;
        std::atomic<int> problems{0};

    private:
        bool m_relay;
        std::vector<Brannock::ConnectionId> m_connected;
        std::atomic<bool> m_stop{false};
        std::thread m_thread;
    };

    // The honest connection: a probe every few milliseconds, its round trips
    // recorded. Serviced by the library's own thread, polled from the test's.
    class Probe
    {
    public:
        explicit Probe(uint16_t port) : m_peer(port) {}

        bool Connect(std::chrono::milliseconds limit)
        {
            const auto deadline = Clock::now() + limit;
            while (!m_peer.IsConnected())
            {
                if (Clock::now() > deadline)
                    return false;
                std::this_thread::sleep_for(1ms);
            }
            return true;
        }

        // Probes for `span` on a thread of its own, keeping the round trips,
        // while the test's thread runs `meanwhile` over and over.
        void Run(std::chrono::milliseconds span, const std::function<void()>& meanwhile = [] {})
        {
            std::atomic<bool> done{false};
            std::thread probing([&] {
                ProbeFor(span);
                done = true;
            });
            while (!done)
            {
                meanwhile();
                std::this_thread::sleep_for(200us);
            }
            probing.join();
        }

        // The share of round trips at or below the fraction `of` of all.
        double Percentile(double of) const
        {
            if (m_roundTripsMs.empty())
                return 1e9;
            std::vector<double> sorted = m_roundTripsMs;
            std::sort(sorted.begin(), sorted.end());
            return sorted[std::min(sorted.size() - 1, static_cast<size_t>(of * static_cast<double>(sorted.size())))];
        }
        size_t Samples() const { return m_roundTripsMs.size(); }
        void Forget() { m_roundTripsMs.clear(); }

    private:
        void ProbeFor(std::chrono::milliseconds span)
        {
            const auto end = Clock::now() + span;
            auto nextProbe = Clock::now();
            while (Clock::now() < end)
            {
                const auto now = Clock::now();
                if (now >= nextProbe)
                {
                    std::string datagram(1, '\0');
                    datagram.push_back(kProbe);
                    const int64_t sentNs = now.time_since_epoch().count();
                    datagram.append(reinterpret_cast<const char*>(&sentNs), sizeof(sentNs));
                    m_peer.Send(datagram);
                    nextProbe = now + 5ms;
                }
                m_peer.Poll();
                for (const std::string& datagram : m_peer.datagrams)
                {
                    if (datagram.size() == 2 + sizeof(int64_t) && datagram[1] == kProbe)
                    {
                        int64_t sentNs = 0;
                        std::memcpy(&sentNs, datagram.data() + 2, sizeof(sentNs));
                        m_roundTripsMs.push_back(
                            static_cast<double>(Clock::now().time_since_epoch().count() - sentNs) / 1e6);
                    }
                }
                m_peer.datagrams.clear();
                std::this_thread::sleep_for(200us);
            }
        }

        RawPeer m_peer;
        std::vector<double> m_roundTripsMs;
    };

    // Raw ENet hosts, one peer each, from loopback addresses of their own
    // (127.0.0.2 upwards), serviced only when the test says so.
    class Attackers
    {
    public:
        Attackers(uint16_t port, size_t addresses, size_t perAddress)
        {
            for (size_t a = 0; a < addresses; ++a)
            {
                for (size_t i = 0; i < perAddress; ++i)
                {
                    ENetAddress local{htonl(static_cast<uint32_t>(0x7F000002 + a)), 0};
                    ENetHost* host = enet_host_create(&local, 1, 2, 0, 0);
                    if (host == nullptr)
                        continue;
                    ENetAddress server{htonl(0x7F000001), port};
                    ENetPeer* peer = enet_host_connect(host, &server, 2, kProtocolTag);
                    m_hosts.push_back({host, peer});
                    // The connect request leaves now.
                    enet_host_flush(host);
                }
            }
        }
        ~Attackers()
        {
            for (const Host& host : m_hosts)
                enet_host_destroy(host.host);
        }

        void Service()
        {
            for (const Host& host : m_hosts)
            {
                ENetEvent event;
                while (enet_host_service(host.host, &event, 0) > 0)
                {
                    if (event.type == ENET_EVENT_TYPE_RECEIVE)
                        enet_packet_destroy(event.packet);
                }
            }
        }
        // Each host sends `payload` (kind 0, reliably), up to `perCall`
        // times while fewer than `queued` commands wait in its queue; then
        // all are serviced.
        void Flood(const std::string& payload, int perCall, size_t queued)
        {
            std::string datagram(1, '\0');
            datagram += payload;
            for (const Host& host : m_hosts)
            {
                for (int i = 0; i < perCall && enet_list_size(&host.peer->outgoingCommands) < queued; ++i)
                    enet_peer_send(host.peer, 0,
                                   enet_packet_create(datagram.data(), datagram.size(), ENET_PACKET_FLAG_RELIABLE));
            }
            Service();
        }
        size_t Connected() const
        {
            size_t count = 0;
            for (const Host& host : m_hosts)
                count += host.peer != nullptr && host.peer->state == ENET_PEER_STATE_CONNECTED;
            return count;
        }
        bool ConnectAll(std::chrono::milliseconds limit)
        {
            const auto deadline = Clock::now() + limit;
            while (Connected() < m_hosts.size() && Clock::now() < deadline)
            {
                Service();
                std::this_thread::sleep_for(1ms);
            }
            return Connected() == m_hosts.size();
        }

        struct Host
        {
            ENetHost* host;
            ENetPeer* peer;
        };
        std::vector<Host> m_hosts;
    };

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

// Shape 3: a player that reads 20 ms a second, while another floods moves
// that are relayed to it: the honest player's round trips stay as they are
// with the flooder alone, and the slow player is dropped once it stays
// behind.
TEST_F(AttackShapes, APlayerThatDoesNotReadIsBoundedAndDropped)
{
    LoopServer server(true);
    Probe honest(server.port);
    ASSERT_TRUE(honest.Connect(5s));
    Attackers flooder(server.port, 1, 1);
    ASSERT_TRUE(flooder.ConnectAll(5s));
    const std::string move(23, 'm');
    const auto flood = [&] { flooder.Flood(move, 4, 64); };
    honest.Run(1500ms, flood);
    const double controlP99 = honest.Percentile(0.99);
    honest.Forget();

    Attackers slow(server.port, 1, 1);
    ASSERT_TRUE(slow.ConnectAll(5s));
    auto lastRead = Clock::now();
    honest.Run(std::chrono::milliseconds(FarlinkTransport::kBehindLimitMs + 2500), [&] {
        flood();
        if (Clock::now() - lastRead > 1s)
        {
            const auto readUntil = Clock::now() + 20ms;
            while (Clock::now() < readUntil)
                slow.Service();
            lastRead = Clock::now();
        }
    });
    EXPECT_EQ(server.problems.load(), 1) << "the slow player is dropped";
    const double attackedP99 = honest.Percentile(0.99);
    EXPECT_LE(attackedP99, std::max(1.5 * controlP99, controlP99 + 10.0))
        << "flooder alone " << controlP99 << " ms, with the slow player " << attackedP99 << " ms";
}

// Shape 4: eight connections from one address keep a flood of messages
// waiting; the honest player's message is taken in its turn.
TEST_F(AttackShapes, FloodingConnectionsWaitTheirTurn)
{
    LoopServer server(false);
    Probe honest(server.port);
    ASSERT_TRUE(honest.Connect(5s));
    Attackers flooders(server.port, 1, 8);
    ASSERT_TRUE(flooders.ConnectAll(5s));
    const std::string request(40, 'r');
    honest.Run(2s, [&] { flooders.Flood(request, 8, 256); });
    ASSERT_GT(honest.Samples(), 50u);
    EXPECT_LT(honest.Percentile(0.99), 25.0);
}

// Shape 5: a burst of 255 connects, which ENet's receive stops at one by
// one, is taken in within the pass; the honest player's round trips stay
// short.
TEST_F(AttackShapes, ABurstOfConnectsHoldsNoRelayBack)
{
    LoopServer server(false);
    Probe honest(server.port);
    ASSERT_TRUE(honest.Connect(5s));
    honest.Run(300ms);
    std::unique_ptr<Attackers> burst;
    bool started = false;
    honest.Run(1500ms, [&] {
        if (!started)
        {
            started = true;
            burst = std::make_unique<Attackers>(server.port, 16, 16);
        }
        burst->Service();
    });
    EXPECT_GT(burst->Connected(), 200u);
    EXPECT_LT(honest.Percentile(0.99), 50.0);
}
