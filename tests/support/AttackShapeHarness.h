#pragma once

// The attacks on a listen socket, as the tests and the benchmark stage them:
// a server that runs its loop on a thread of its own, as the program does;
// an honest connection measuring its round trips through it; raw ENet peers
// that attack it, serviced only when the caller says so.

#include "support/LoopbackHarness.h"

#include <enet/enet.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Brannock::Testing
{
    inline constexpr enet_uint32 kProtocolTag = 0x464C4B31;
    // The first payload byte of the honest connection's probes; the server
    // answers those and only counts the rest.
    inline constexpr char kProbe = 'p';

    // A server whose loop runs on its own thread: it answers probes, and in
    // relay mode also sends every other message on to every other
    // connection, as moves are relayed. It counts its passes, and for each
    // probe the passes it waited from its send (the count it carries) to its
    // handling: a count that a stall of either thread does not grow, as no
    // pass is made while the loop stands still. `port` is 0 when it could
    // not listen.
    class LoopServer : public Brannock::Server
    {
    public:
        explicit LoopServer(bool relay) : m_relay(relay)
        {
            if (!Host(0, 0, false))
                return;
            port = GetListenPort();
            m_thread = std::thread([this] {
                while (!m_stop)
                {
                    Update();
                    ++passes;
                }
            });
        }
        ~LoopServer() override
        {
            m_stop = true;
            if (m_thread.joinable())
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
                uint64_t sentPass = 0;
                if (size >= 1 + 2 * sizeof(int64_t))
                {
                    std::memcpy(&sentPass, data + 1 + sizeof(int64_t), sizeof(sentPass));
                    const std::lock_guard lock(m_waitsMutex);
                    m_probeWaits.push_back(passes.load() - sentPass);
                }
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

        // Probes handled since the last call that had waited more than
        // `limit` passes, and how many were handled.
        struct Waits
        {
            size_t longer = 0;
            size_t probes = 0;
        };
        Waits TakeProbeWaits(uint64_t limit)
        {
            const std::lock_guard lock(m_waitsMutex);
            Waits waits;
            waits.probes = m_probeWaits.size();
            waits.longer = static_cast<size_t>(
                std::count_if(m_probeWaits.begin(), m_probeWaits.end(), [&](uint64_t wait) { return wait > limit; }));
            m_probeWaits.clear();
            return waits;
        }

        // Probes handled since the last TakeProbeWaits.
        size_t ProbesHandled()
        {
            const std::lock_guard lock(m_waitsMutex);
            return m_probeWaits.size();
        }

        uint16_t port = 0;
        std::atomic<int> problems{0};
        std::atomic<uint64_t> passes{0};

    private:
        bool m_relay;
        std::mutex m_waitsMutex;
        std::vector<uint64_t> m_probeWaits;
        std::vector<Brannock::ConnectionId> m_connected;
        std::atomic<bool> m_stop{false};
        std::thread m_thread;
    };

    // The honest connection: a probe every few milliseconds, its round trips
    // recorded. Serviced by the library's own thread, polled from the
    // caller's. A probe waits for no answer, so a stall of the whole process
    // delays only the probes on their way.
    class Probe
    {
    public:
        using Clock = std::chrono::steady_clock;

        // With `server`, each probe carries the server's pass count at its send.
        explicit Probe(uint16_t port, const LoopServer* server = nullptr) : m_peer(port), m_server(server) {}

        bool Connect(std::chrono::milliseconds limit)
        {
            const auto deadline = Clock::now() + limit;
            while (!m_peer.IsConnected())
            {
                if (Clock::now() > deadline)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return true;
        }

        // Probes on a thread of its own, keeping the round trips, while the
        // caller's thread runs `meanwhile` over and over: for `limit`, or
        // until `done` holds (checked between two `meanwhile`s). True when
        // `done` held.
        bool Run(std::chrono::milliseconds limit, const std::function<void()>& meanwhile = [] {},
                 const std::function<bool()>& done = [] { return false; })
        {
            std::atomic<bool> stop{false};
            std::atomic<bool> ended{false};
            std::thread probing([&] {
                ProbeFor(limit, stop);
                ended = true;
            });
            bool held = false;
            while (!ended)
            {
                meanwhile();
                if (done())
                {
                    held = true;
                    stop = true;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            probing.join();
            return held;
        }

        // The round trip at the fraction `of` of all, in milliseconds.
        double Percentile(double of) const
        {
            if (m_roundTripsMs.empty())
                return 1e9;
            std::vector<double> sorted = m_roundTripsMs;
            std::sort(sorted.begin(), sorted.end());
            return sorted[std::min(sorted.size() - 1, static_cast<size_t>(of * static_cast<double>(sorted.size())))];
        }
        double Median() const { return Percentile(0.5); }
        size_t Samples() const { return m_roundTripsMs.size(); }
        // Probes sent since the last Forget.
        size_t Sent() const { return m_sent; }
        void Forget()
        {
            m_roundTripsMs.clear();
            m_sent = 0;
        }

    private:
        void ProbeFor(std::chrono::milliseconds limit, const std::atomic<bool>& stop)
        {
            using namespace std::chrono_literals;
            const auto end = Clock::now() + limit;
            auto nextProbe = Clock::now();
            while (!stop && Clock::now() < end)
            {
                const auto now = Clock::now();
                if (now >= nextProbe)
                {
                    std::string datagram(1, '\0');
                    datagram.push_back(kProbe);
                    const int64_t sentNs = now.time_since_epoch().count();
                    datagram.append(reinterpret_cast<const char*>(&sentNs), sizeof(sentNs));
                    const uint64_t sentPass = m_server != nullptr ? m_server->passes.load() : 0;
                    datagram.append(reinterpret_cast<const char*>(&sentPass), sizeof(sentPass));
                    m_peer.Send(datagram);
                    ++m_sent;
                    nextProbe = now + 5ms;
                }
                m_peer.Poll();
                for (const std::string& datagram : m_peer.datagrams)
                {
                    if (datagram.size() == 2 + 2 * sizeof(int64_t) && datagram[1] == kProbe)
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
        const LoopServer* m_server;
        std::vector<double> m_roundTripsMs;
        size_t m_sent = 0;
    };

    // Raw ENet hosts, one peer each, from loopback addresses of their own
    // (127.0.0.2 upwards), serviced only when the caller says so.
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
        Attackers(const Attackers&) = delete;
        Attackers& operator=(const Attackers&) = delete;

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
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (Connected() < m_hosts.size() && std::chrono::steady_clock::now() < deadline)
            {
                Service();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
}
