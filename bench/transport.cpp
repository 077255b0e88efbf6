// Relay throughput and server cost on loopback: one server, N clients each
// sending a 21-byte reliable message at 10 Hz, every message relayed to the
// other clients. Our stack (Brannock::Server and Brannock::Client over our
// networking layer) runs side by side with bare ENet doing the same relay; the
// server runs in a child process so that its CPU time is its own.

#include "framework/Client.h"
#include "framework/Packet.h"
#include "framework/Server.h"

#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using Clock = std::chrono::steady_clock;

    constexpr uint32_t kMessageBytes = 21;
    constexpr auto kSendInterval = std::chrono::milliseconds(100);
    constexpr auto kMeasureTime = std::chrono::seconds(2);
    constexpr auto kConnectLimit = std::chrono::seconds(10);

    // What the server process reports when the measurement ends.
    struct ServerFigures
    {
        uint64_t relayed = 0;
        double cpuSeconds = 0;
    };

    double ProcessCpuSeconds()
    {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    }

    bool ReadAll(int fd, void* data, size_t size)
    {
        auto* bytes = static_cast<char*>(data);
        while (size > 0)
        {
            const ssize_t got = read(fd, bytes, size);
            if (got <= 0)
                return false;
            bytes += got;
            size -= static_cast<size_t>(got);
        }
        return true;
    }

    bool Readable(int fd)
    {
        pollfd check{fd, POLLIN, 0};
        return poll(&check, 1, 0) > 0;
    }

    // The server side of one run, in the child: reports its port, waits for
    // the start byte, relays until the stop byte, reports its figures.
    template <class RelayServer>
    [[noreturn]] void RunServerProcess(int toParent, int fromParent)
    {
        RelayServer server;
        const uint16_t port = server.Port();
        if (write(toParent, &port, sizeof(port)) != sizeof(port))
            _exit(1);
        double cpuAtStart = 0;
        bool measuring = false;
        for (;;)
        {
            server.Pass();
            if (!Readable(fromParent))
                continue;
            char command = 0;
            if (read(fromParent, &command, 1) != 1 || command == 'q')
                break;
            if (command == 's')
            {
                server.relayed = 0;
                cpuAtStart = ProcessCpuSeconds();
                measuring = true;
            }
            else if (command == 'e' && measuring)
            {
                const ServerFigures figures{server.relayed, ProcessCpuSeconds() - cpuAtStart};
                if (write(toParent, &figures, sizeof(figures)) != sizeof(figures))
                    _exit(1);
            }
        }
        _exit(0);
    }

    // Our server: every message goes to every other connection, reliably,
    // each send building its own datagram.
    class OurRelayServer final : public Brannock::Server
    {
    public:
        OurRelayServer() { Host(0, 60, false); }
        uint16_t Port() const { return GetListenPort(); }
        void Pass() { Update(); }

        void OnUpdate() override {}
        void OnConnected(Brannock::ConnectionId connection) override { m_clients.push_back(connection); }
        void OnDisconnected(Brannock::ConnectionId connection, uint32_t) override { std::erase(m_clients, connection); }
        void OnMessage(const uint8_t* data, uint32_t size, Brannock::ConnectionId from) override
        {
            uint8_t datagram[64];
            for (Brannock::ConnectionId to : m_clients)
            {
                if (to == from || size + 1 > sizeof(datagram))
                    continue;
                std::memcpy(datagram + 1, data, size);
                Brannock::PacketView view(datagram, size + 1);
                Send(to, view, 0);
                ++relayed;
            }
        }

        uint64_t relayed = 0;

    private:
        std::vector<Brannock::ConnectionId> m_clients;
    };

    // The same relay on bare ENet, paced like ours (a pass, then 2 ms).
    class EnetRelayServer
    {
    public:
        EnetRelayServer()
        {
            enet_initialize();
            ENetAddress address{ENET_HOST_ANY, 0};
            m_host = enet_host_create(&address, 1024, 2, 0, 0);
        }
        ~EnetRelayServer() { enet_host_destroy(m_host); }

        uint16_t Port() const
        {
            ENetAddress bound;
            enet_socket_get_address(m_host->socket, &bound);
            return bound.port;
        }

        void Pass()
        {
            ENetEvent event;
            while (enet_host_service(m_host, &event, 0) > 0)
            {
                if (event.type == ENET_EVENT_TYPE_CONNECT)
                    m_peers.push_back(event.peer);
                else if (event.type == ENET_EVENT_TYPE_DISCONNECT)
                    std::erase(m_peers, event.peer);
                else if (event.type == ENET_EVENT_TYPE_RECEIVE)
                {
                    for (ENetPeer* peer : m_peers)
                    {
                        if (peer == event.peer)
                            continue;
                        enet_peer_send(peer, 0,
                                       enet_packet_create(event.packet->data, event.packet->dataLength,
                                                          ENET_PACKET_FLAG_RELIABLE));
                        ++relayed;
                    }
                    enet_packet_destroy(event.packet);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }

        uint64_t relayed = 0;

    private:
        ENetHost* m_host;
        std::vector<ENetPeer*> m_peers;
    };

    class OurClient final : public Brannock::Client
    {
    public:
        void OnMessage(const uint8_t*, uint32_t) override { ++received; }
        void OnConnected() override {}
        void OnDisconnected(Brannock::DisconnectReason) override {}
        void OnUpdate() override {}

        bool Ready() const { return IsConnected(); }
        void SendOne()
        {
            uint8_t datagram[kMessageBytes + 1];
            // Varied bytes, so that compression does not shorten them.
            for (uint32_t i = 0; i < sizeof(datagram); ++i)
                datagram[i] = static_cast<uint8_t>(i * 37 + m_sent * 11);
            ++m_sent;
            Brannock::PacketView view(datagram, sizeof(datagram));
            Send(view, 0);
        }
        void Pass() { Update(); }

        uint64_t received = 0;

    private:
        uint32_t m_sent = 0;
    };

    class EnetClient
    {
    public:
        explicit EnetClient(uint16_t port)
        {
            m_host = enet_host_create(nullptr, 1, 2, 0, 0);
            ENetAddress address;
            enet_address_set_host_ip(&address, "127.0.0.1");
            address.port = port;
            m_peer = enet_host_connect(m_host, &address, 2, 0);
        }
        ~EnetClient() { enet_host_destroy(m_host); }

        bool Ready() const { return m_connected; }
        void SendOne()
        {
            uint8_t datagram[kMessageBytes + 1];
            for (uint32_t i = 0; i < sizeof(datagram); ++i)
                datagram[i] = static_cast<uint8_t>(i * 37 + m_sent * 11);
            ++m_sent;
            enet_peer_send(m_peer, 0, enet_packet_create(datagram, sizeof(datagram), ENET_PACKET_FLAG_RELIABLE));
        }
        void Pass()
        {
            ENetEvent event;
            while (enet_host_service(m_host, &event, 0) > 0)
            {
                if (event.type == ENET_EVENT_TYPE_CONNECT)
                    m_connected = true;
                else if (event.type == ENET_EVENT_TYPE_RECEIVE)
                {
                    ++received;
                    enet_packet_destroy(event.packet);
                }
            }
        }

        uint64_t received = 0;

    private:
        ENetHost* m_host;
        ENetPeer* m_peer;
        bool m_connected = false;
        uint32_t m_sent = 0;
    };

    struct RunFigures
    {
        double messagesPerSecond = 0;
        double serverCpuMicrosecondsPerMessage = 0;
        bool ok = false;
    };

    // One measured run: the server in a child process, `clientCount` clients
    // here.
    template <class RelayServer, class RelayClient>
    RunFigures MeasureRelay(int clientCount)
    {
        int toParent[2];
        int toChild[2];
        if (pipe(toParent) != 0 || pipe(toChild) != 0)
            return {};
        const pid_t child = fork();
        if (child == 0)
        {
            close(toParent[0]);
            close(toChild[1]);
            RunServerProcess<RelayServer>(toParent[1], toChild[0]);
        }
        close(toParent[1]);
        close(toChild[0]);

        RunFigures figures;
        uint16_t port = 0;
        if (ReadAll(toParent[0], &port, sizeof(port)) && port != 0)
        {
            if constexpr (std::is_same_v<RelayClient, EnetClient>)
                enet_initialize();
            std::vector<std::unique_ptr<RelayClient>> clients;
            for (int i = 0; i < clientCount; ++i)
            {
                if constexpr (std::is_same_v<RelayClient, EnetClient>)
                    clients.push_back(std::make_unique<RelayClient>(port));
                else
                {
                    clients.push_back(std::make_unique<RelayClient>());
                    clients.back()->Connect("127.0.0.1:" + std::to_string(port));
                }
            }
            auto allReady = [&] {
                for (auto& client : clients)
                {
                    if (!client->Ready())
                        return false;
                }
                return true;
            };
            const auto connectDeadline = Clock::now() + kConnectLimit;
            while (!allReady() && Clock::now() < connectDeadline)
            {
                for (auto& client : clients)
                    client->Pass();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }

            if (allReady())
            {
                for (auto& client : clients)
                    client->received = 0;
                const char start = 's';
                [[maybe_unused]] ssize_t written = write(toChild[1], &start, 1);
                const auto begin = Clock::now();
                std::vector<Clock::time_point> nextSend;
                for (int i = 0; i < clientCount; ++i)
                    nextSend.push_back(begin + kSendInterval * i / clientCount);
                while (Clock::now() - begin < kMeasureTime)
                {
                    const auto now = Clock::now();
                    for (int i = 0; i < clientCount; ++i)
                    {
                        if (now >= nextSend[i])
                        {
                            clients[i]->SendOne();
                            nextSend[i] += kSendInterval;
                        }
                        clients[i]->Pass();
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                const char end = 'e';
                written = write(toChild[1], &end, 1);
                ServerFigures server;
                const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
                if (ReadAll(toParent[0], &server, sizeof(server)) && server.relayed > 0)
                {
                    uint64_t delivered = 0;
                    for (auto& client : clients)
                        delivered += client->received;
                    figures.messagesPerSecond = static_cast<double>(delivered) / seconds;
                    figures.serverCpuMicrosecondsPerMessage =
                        server.cpuSeconds * 1e6 / static_cast<double>(server.relayed);
                    figures.ok = true;
                }
            }
            clients.clear();
            if constexpr (std::is_same_v<RelayClient, EnetClient>)
                enet_deinitialize();
        }
        const char quit = 'q';
        [[maybe_unused]] const ssize_t written = write(toChild[1], &quit, 1);
        waitpid(child, nullptr, 0);
        close(toParent[0]);
        close(toChild[1]);
        return figures;
    }

    void BM_LoopbackRelay(benchmark::State& state)
    {
        const int clients = static_cast<int>(state.range(0));
        RunFigures ours;
        RunFigures raw;
        for (auto _ : state)
        {
            ours = MeasureRelay<OurRelayServer, OurClient>(clients);
            raw = MeasureRelay<EnetRelayServer, EnetClient>(clients);
        }
        if (!ours.ok || !raw.ok)
        {
            state.SkipWithError("a relay run did not complete");
            return;
        }
        state.counters["offered_msgs_per_s"] = 10.0 * clients * (clients - 1);
        state.counters["ours_msgs_per_s"] = ours.messagesPerSecond;
        state.counters["enet_msgs_per_s"] = raw.messagesPerSecond;
        state.counters["msgs_ratio"] = ours.messagesPerSecond / raw.messagesPerSecond;
        state.counters["ours_server_us_per_msg"] = ours.serverCpuMicrosecondsPerMessage;
        state.counters["enet_server_us_per_msg"] = raw.serverCpuMicrosecondsPerMessage;
        state.counters["cpu_ratio"] = ours.serverCpuMicrosecondsPerMessage / raw.serverCpuMicrosecondsPerMessage;
    }
}

BENCHMARK(BM_LoopbackRelay)->Arg(4)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
