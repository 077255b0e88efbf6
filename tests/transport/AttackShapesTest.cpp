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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Brannock::Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{
    constexpr enet_uint32 kProtocolTag = 0x464C4B31;
    // The first payload byte of the honest connection's probes; the server
    // answers those and only counts the rest.
    constexpr char kProbe = 'p';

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
