#pragma once

// Relay measurements on loopback with the server in a child process, so that
// its CPU figure is that of a whole process (every thread: the main loop and
// the networking layer's service thread), taken with getrusage(RUSAGE_SELF)
// in the child, and the clients' work is not in it.
//
// A relay server (Port, Pass) forwards every message to every other client.
// A relay client (Ready, SendOne, Pass, received) sends one message every
// 100 ms during the measurement and counts what reaches it. Figures are per
// delivery: a message that reached one other client.
//
// The baselines are bare ENet relaying the same traffic: ticked, one pass
// per 5 ms (the longest our layer lets a send wait) that takes everything
// with one service call and the event queue and sends the relays in one
// flush; and woken, a service call that waits on the socket, so that every
// arrival gets its own pass.
//
// Our server and both baselines run at the same time, each with clients of
// its own, and are measured over the same window: the load of the machine
// then weighs on all three alike, so that their ratio holds still when
// other work comes and goes. Where the machine has the cores, each server
// runs on one of its own (CorePlan.h). The clients of the main cases are
// bare ENet hosts for every server alike (BareEnetClient.h).
//
// Every message carries the moment its client sent it (SendStamp), so that
// the receiving client measures the latency from send to relayed receipt;
// and the child counts its allocations (AllocationCount.h, every thread of
// the process) over the measurement.

#include "bench/AllocationCount.h"
#include "bench/BareEnetClient.h"
#include "bench/CorePlan.h"
#include "transport/TransportTuning.h"

#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Bench
{
    using Clock = std::chrono::steady_clock;

    inline constexpr auto kSendInterval = std::chrono::milliseconds(100);
    // Each round's measured window; FARLINK_BENCH_MEASURE_S=N makes it N
    // seconds, for a profiler to look at one server meanwhile.
    inline std::chrono::seconds MeasureTime()
    {
        const char* seconds = std::getenv("FARLINK_BENCH_MEASURE_S");
        const int chosen = seconds != nullptr ? std::atoi(seconds) : 0;
        return std::chrono::seconds(chosen > 0 ? chosen : 2);
    }
    inline constexpr auto kConnectLimit = std::chrono::seconds(20);
    inline constexpr uint32_t kRelayMessageBytes = 21;

    // Microseconds of the steady clock: the send stamp a relayed message
    // carries, read back by its receiver in the same process.
    inline uint64_t SendStampUs()
    {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
    }

    inline void WriteSendStamp(uint8_t* bytes)
    {
        const uint64_t stamp = SendStampUs();
        std::memcpy(bytes, &stamp, sizeof(stamp));
    }

    // Milliseconds since the stamp at `bytes` was written.
    inline float MillisecondsSinceStamp(uint64_t stampUs)
    {
        return static_cast<float>(SendStampUs() - stampUs) * 1e-3f;
    }

    inline float MillisecondsSinceStamp(const uint8_t* bytes)
    {
        uint64_t stamp = 0;
        std::memcpy(&stamp, bytes, sizeof(stamp));
        return MillisecondsSinceStamp(stamp);
    }

    inline double ProcessCpuSeconds(double* systemSeconds = nullptr)
    {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const double user = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) * 1e-6;
        const double system = static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) * 1e-6;
        if (systemSeconds != nullptr)
            *systemSeconds = system;
        return user + system;
    }

    namespace detail
    {
        inline bool ReadAll(int fd, void* data, size_t size)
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

        inline bool Readable(int fd)
        {
            pollfd check{fd, POLLIN, 0};
            return poll(&check, 1, 0) > 0;
        }

        struct ChildFigures
        {
            double cpuSeconds = 0;
            double systemSeconds = 0;
            double allocations = 0;
        };

        // The child: reports its port, serves until told to stop, measures
        // between 's' and 'e'. The command pipe is looked at every 10 ms, so
        // that a server whose pass is short pays no system call per pass for it.
        template <class RelayServer>
        [[noreturn]] void ServeInChild(int toParent, int fromParent, int core)
        {
            CorePlan::PinThisProcess(core);
            // Every client comes from 127.0.0.1; the slots match bare ENet's.
            FarlinkTransport::SetListenLimits({1024, 1024});
            {
                RelayServer server;
                const uint16_t port = server.Port();
                if (write(toParent, &port, sizeof(port)) != sizeof(port))
                    _exit(1);
                double cpuAtStart = 0;
                double systemAtStart = 0;
                uint64_t allocationsAtStart = 0;
                auto nextLook = Clock::now();
                for (;;)
                {
                    server.Pass();
                    if (Clock::now() < nextLook)
                        continue;
                    nextLook = Clock::now() + std::chrono::milliseconds(10);
                    if (!Readable(fromParent))
                        continue;
                    char command = 0;
                    if (read(fromParent, &command, 1) != 1 || command == 'q')
                        break;
                    if (command == 's')
                    {
                        cpuAtStart = ProcessCpuSeconds(&systemAtStart);
                        allocationsAtStart = AllocationCount();
                    }
                    else if (command == 'e')
                    {
                        ChildFigures figures;
                        figures.cpuSeconds = ProcessCpuSeconds(&figures.systemSeconds) - cpuAtStart;
                        figures.systemSeconds -= systemAtStart;
                        figures.allocations = static_cast<double>(AllocationCount() - allocationsAtStart);
                        if (write(toParent, &figures, sizeof(figures)) != sizeof(figures))
                            _exit(1);
                    }
                }
            }
            _exit(0);
        }

        // A server child as the parent sees it: its port and command pipes.
        class IdleChild
        {
        public:
            virtual ~IdleChild() = default;
            virtual uint16_t Port() const = 0;
            virtual void Command(char command) = 0;
            virtual bool Figures(ChildFigures& figures) = 0;
        };

        // A child running RelayServer, with its command pipes; on `core`
        // alone unless that is -1.
        template <class RelayServer>
        class ServerChild final : public IdleChild
        {
        public:
            explicit ServerChild(int core)
            {
                int toParent[2];
                int toChild[2];
                if (pipe(toParent) != 0 || pipe(toChild) != 0)
                    return;
                m_pid = fork();
                if (m_pid == 0)
                {
                    close(toParent[0]);
                    close(toChild[1]);
                    ServeInChild<RelayServer>(toParent[1], toChild[0], core);
                }
                close(toParent[1]);
                close(toChild[0]);
                m_fromChild = toParent[0];
                m_toChild = toChild[1];
                if (!ReadAll(m_fromChild, &m_port, sizeof(m_port)))
                    m_port = 0;
            }

            ~ServerChild() override
            {
                Command('q');
                if (m_pid > 0)
                    waitpid(m_pid, nullptr, 0);
                close(m_fromChild);
                close(m_toChild);
            }

            uint16_t Port() const override { return m_port; }
            void Command(char command) override
            {
                [[maybe_unused]] const ssize_t written = write(m_toChild, &command, 1);
            }
            bool Figures(ChildFigures& figures) override { return ReadAll(m_fromChild, &figures, sizeof(figures)); }

        private:
            pid_t m_pid = -1;
            int m_fromChild = -1;
            int m_toChild = -1;
            uint16_t m_port = 0;
        };
    }

    struct RelayFigures
    {
        double deliveriesPerSecond = 0;
        double serverCpuUsPerDelivery = 0;
        // Of the server's CPU time, the share spent in the kernel.
        double serverSystemShare = 0;
        // Heap allocations of the server's whole process per delivery.
        double serverAllocationsPerDelivery = 0;
        // Send to relayed receipt, over every delivery of the run.
        double latencyMedianMs = 0;
        double latencyP99Ms = 0;
        bool ok = false;
    };

    // One server in a child process and its clients here, for a run that
    // measures several servers over the same window: the machine's load
    // then weighs on each alike, and their ratio holds still.
    class RelayParty
    {
    public:
        virtual ~RelayParty() = default;
        // Makes the clients; every party's child must exist before: a child
        // forked while our networking layer runs here would lack its thread.
        virtual bool MakeClients(int clientCount) = 0;
        virtual bool Ready() const = 0;
        virtual void SendOne(int client) = 0;
        // Services every client once.
        virtual void Pass() = 0;
        virtual void ResetReceived() = 0;
        virtual uint64_t Received() const = 0;
        // The send-to-receipt latencies of every delivery since the reset.
        virtual std::vector<float> Latencies() const = 0;
        virtual void Command(char command) = 0;
        virtual bool Figures(detail::ChildFigures& figures) = 0;
    };

    template <class RelayServer, class RelayClient>
    class RelayPartyOf final : public RelayParty
    {
    public:
        explicit RelayPartyOf(int core) : m_child(core) {}

        bool MakeClients(int clientCount) override
        {
            if (m_child.Port() == 0)
                return false;
            for (int i = 0; i < clientCount; ++i)
                m_clients.push_back(std::make_unique<RelayClient>(m_child.Port()));
            return true;
        }
        bool Ready() const override
        {
            return std::all_of(m_clients.begin(), m_clients.end(), [](const auto& client) { return client->Ready(); });
        }
        void SendOne(int client) override { m_clients[static_cast<size_t>(client)]->SendOne(); }
        void Pass() override
        {
            for (auto& client : m_clients)
                client->Pass();
        }
        void ResetReceived() override
        {
            for (auto& client : m_clients)
            {
                client->received = 0;
                client->latenciesMs.clear();
            }
        }
        std::vector<float> Latencies() const override
        {
            std::vector<float> all;
            for (const auto& client : m_clients)
                all.insert(all.end(), client->latenciesMs.begin(), client->latenciesMs.end());
            return all;
        }
        uint64_t Received() const override
        {
            uint64_t received = 0;
            for (const auto& client : m_clients)
                received += client->received;
            return received;
        }
        void Command(char command) override { m_child.Command(command); }
        bool Figures(detail::ChildFigures& figures) override { return m_child.Figures(figures); }

    private:
        // Declared first, so that the clients leave before their server.
        detail::ServerChild<RelayServer> m_child;
        std::vector<std::unique_ptr<RelayClient>> m_clients;
    };

    // One measured run of every party at once, `clientCount` clients each,
    // every client sending one message per kSendInterval.
    // `pace`, when given, is a child measured over the same window; its CPU
    // seconds go to `paceSeconds`.
    inline std::vector<RelayFigures> MeasureRelays(const std::vector<RelayParty*>& parties, int clientCount,
                                                   detail::IdleChild* pace = nullptr, double* paceSeconds = nullptr)
    {
        std::vector<RelayFigures> figures(parties.size());
        for (RelayParty* party : parties)
        {
            if (!party->MakeClients(clientCount))
                return figures;
        }
        auto passAll = [&] {
            for (RelayParty* party : parties)
                party->Pass();
        };
        auto allReady = [&] {
            return std::all_of(parties.begin(), parties.end(), [](RelayParty* party) { return party->Ready(); });
        };
        const auto connectDeadline = Clock::now() + kConnectLimit;
        while (!allReady() && Clock::now() < connectDeadline)
        {
            passAll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!allReady())
            return figures;

        // Let the joins settle before counting.
        for (auto settle = Clock::now() + std::chrono::milliseconds(300); Clock::now() < settle;)
        {
            passAll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (RelayParty* party : parties)
        {
            party->ResetReceived();
            party->Command('s');
        }
        if (pace != nullptr)
            pace->Command('s');
        const auto begin = Clock::now();
        std::vector<Clock::time_point> nextSend;
        for (int i = 0; i < clientCount; ++i)
            nextSend.push_back(begin + kSendInterval * i / clientCount);
        const auto measureTime = MeasureTime();
        while (Clock::now() - begin < measureTime)
        {
            const auto now = Clock::now();
            for (int i = 0; i < clientCount; ++i)
            {
                if (now < nextSend[static_cast<size_t>(i)])
                    continue;
                for (RelayParty* party : parties)
                    party->SendOne(i);
                nextSend[static_cast<size_t>(i)] += kSendInterval;
            }
            passAll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (RelayParty* party : parties)
            party->Command('e');
        detail::ChildFigures paceFigures;
        if (pace != nullptr)
        {
            pace->Command('e');
            if (pace->Figures(paceFigures) && paceSeconds != nullptr)
                *paceSeconds = paceFigures.cpuSeconds;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        for (size_t i = 0; i < parties.size(); ++i)
        {
            detail::ChildFigures server;
            const uint64_t delivered = parties[i]->Received();
            if (!parties[i]->Figures(server) || delivered == 0)
                continue;
            figures[i].deliveriesPerSecond = static_cast<double>(delivered) / seconds;
            figures[i].serverCpuUsPerDelivery = server.cpuSeconds * 1e6 / static_cast<double>(delivered);
            figures[i].serverSystemShare = server.cpuSeconds > 0 ? server.systemSeconds / server.cpuSeconds : 0;
            figures[i].serverAllocationsPerDelivery = server.allocations / static_cast<double>(delivered);
            std::vector<float> latencies = parties[i]->Latencies();
            std::sort(latencies.begin(), latencies.end());
            if (!latencies.empty())
            {
                figures[i].latencyMedianMs = latencies[latencies.size() / 2];
                figures[i].latencyP99Ms = latencies[latencies.size() * 99 / 100];
            }
            figures[i].ok = true;
        }
        return figures;
    }

    // The CPU shares of one core that servers with no client at all take,
    // measured over the same window.
    inline std::vector<double> MeasureIdleCpuShares(std::vector<std::unique_ptr<detail::IdleChild>> children,
                                                    std::chrono::milliseconds duration = std::chrono::milliseconds(2000))
    {
        std::vector<double> shares(children.size(), -1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (auto& child : children)
            child->Command('s');
        const auto begin = Clock::now();
        std::this_thread::sleep_for(duration);
        for (auto& child : children)
            child->Command('e');
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        for (size_t i = 0; i < children.size(); ++i)
        {
            detail::ChildFigures figures;
            if (children[i]->Port() != 0 && children[i]->Figures(figures))
                shares[i] = figures.cpuSeconds / seconds;
        }
        return shares;
    }

    // Bare ENet relaying. Ticked: one pass every 5 ms (the longest our layer
    // lets a send wait), everything that arrived taken with one service call
    // and the event queue, the relayed packets sent in one flush at the end
    // of the pass. Woken: the service call itself waits on the socket (at
    // most 5 ms) and returns at the first datagram, so every arrival gets its
    // own pass and its relays their own datagrams.
    template <bool kTicked>
    class EnetRelayServer
    {
    public:
        EnetRelayServer()
        {
            InitEnetOnce();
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
            const auto start = Clock::now();
            ENetEvent event;
            int got = enet_host_service(m_host, &event, kTicked ? 0 : 5);
            while (got > 0)
            {
                Handle(event);
                got = enet_host_check_events(m_host, &event);
            }
            if constexpr (kTicked)
            {
                enet_host_flush(m_host);
                std::this_thread::sleep_until(start + std::chrono::milliseconds(5));
            }
        }

    private:
        void Handle(const ENetEvent& event)
        {
            if (event.type == ENET_EVENT_TYPE_CONNECT)
                m_peers.push_back(event.peer);
            else if (event.type == ENET_EVENT_TYPE_DISCONNECT)
                std::erase(m_peers, event.peer);
            else if (event.type == ENET_EVENT_TYPE_RECEIVE)
            {
                for (ENetPeer* peer : m_peers)
                {
                    if (peer != event.peer)
                        enet_peer_send(peer, 0,
                                       enet_packet_create(event.packet->data, event.packet->dataLength,
                                                          ENET_PACKET_FLAG_RELIABLE));
                }
                enet_packet_destroy(event.packet);
            }
        }

        ENetHost* m_host;
        std::vector<ENetPeer*> m_peers;
    };

    using EnetTickedRelayServer = EnetRelayServer<true>;
    using EnetWokenRelayServer = EnetRelayServer<false>;

    // The bare ENet servers' client: every datagram it receives is a relayed
    // message, its send stamp after the first byte.
    class EnetRelayClient final : public BareEnetClient
    {
    public:
        explicit EnetRelayClient(uint16_t port) : BareEnetClient(port, 0) {}

        void SendOne()
        {
            uint8_t datagram[kRelayMessageBytes + 1];
            // Varied bytes, as compression would not shorten a real move.
            for (uint32_t i = 0; i < sizeof(datagram); ++i)
                datagram[i] = static_cast<uint8_t>(i * 37 + m_sent * 11);
            ++m_sent;
            // Where our clients' stamp lies: after the kind byte.
            WriteSendStamp(datagram + 1);
            SendReliable(datagram, sizeof(datagram));
        }

    private:
        void OnConnected() override { SetReady(); }
        void OnDatagram(const uint8_t* data, size_t size) override
        {
            ++received;
            if (size >= 1 + sizeof(uint64_t))
                latenciesMs.push_back(MillisecondsSinceStamp(data + 1));
        }

        uint32_t m_sent = 0;
    };

    // A loop that does nothing but keep the server main loop's pace: the
    // floor of any server that sleeps 2 ms per pass.
    class PaceOnlyServer
    {
    public:
        uint16_t Port() const { return 1; }
        void Pass() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }
    };

    inline double Median(std::vector<double> values)
    {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0 : values[values.size() / 2];
    }

    // Runs `runs` rounds, each measuring ours, bare ENet ticked and bare ENet
    // woken at once, and reports the median of each figure and of the
    // per-round ratios. "ours/enet" is against the ticked baseline, the best
    // bare ENet does within the same 5 ms.
    template <class OurServer, class OurClient>
    void CompareRelay(benchmark::State& state, int clientCount, int runs)
    {
        std::vector<double> oursUs, tickedUs, wokenUs, ratios, oursRate, tickedRate, oursSystem;
        std::vector<double> oursLatency, tickedLatency, wokenLatency, latencyRatios, paceShareUs, beyondPaceRatios;
        std::vector<double> oursP99, tickedP99, p99Ratios, oursAllocations, tickedAllocations, allocationRatios;
        bool pinned = false;
        for (auto _ : state)
        {
            for (int run = 0; run < runs; ++run)
            {
                CorePlan cores(4, run);
                pinned = cores.Pinned();
                // Forked first: no child may be forked once clients run here.
                detail::ServerChild<PaceOnlyServer> pace(cores.ServerCore(0));
                double paceSeconds = 0;
                RelayPartyOf<OurServer, OurClient> ourParty(cores.ServerCore(1));
                RelayPartyOf<EnetTickedRelayServer, EnetRelayClient> tickedParty(cores.ServerCore(2));
                RelayPartyOf<EnetWokenRelayServer, EnetRelayClient> wokenParty(cores.ServerCore(3));
                cores.PinClients();
                const std::vector<RelayFigures> figures =
                    MeasureRelays({&ourParty, &tickedParty, &wokenParty}, clientCount, &pace, &paceSeconds);
                const RelayFigures& ours = figures[0];
                const RelayFigures& ticked = figures[1];
                const RelayFigures& woken = figures[2];
                if (!ours.ok || !ticked.ok || !woken.ok)
                {
                    state.SkipWithError("a relay run did not complete");
                    return;
                }
                // The main loop's 2 ms pace alone, over the same window, per
                // delivery of ours: what any server keeping it pays.
                const double paceUs =
                    paceSeconds * 1e6 /
                    (ours.deliveriesPerSecond * std::chrono::duration<double>(MeasureTime()).count());
                paceShareUs.push_back(paceUs);
                beyondPaceRatios.push_back((ours.serverCpuUsPerDelivery - paceUs) / ticked.serverCpuUsPerDelivery);
                oursUs.push_back(ours.serverCpuUsPerDelivery);
                tickedUs.push_back(ticked.serverCpuUsPerDelivery);
                wokenUs.push_back(woken.serverCpuUsPerDelivery);
                ratios.push_back(ours.serverCpuUsPerDelivery / ticked.serverCpuUsPerDelivery);
                oursRate.push_back(ours.deliveriesPerSecond);
                tickedRate.push_back(ticked.deliveriesPerSecond);
                oursSystem.push_back(ours.serverSystemShare);
                oursLatency.push_back(ours.latencyMedianMs);
                tickedLatency.push_back(ticked.latencyMedianMs);
                wokenLatency.push_back(woken.latencyMedianMs);
                latencyRatios.push_back(ours.latencyMedianMs / ticked.latencyMedianMs);
                oursP99.push_back(ours.latencyP99Ms);
                tickedP99.push_back(ticked.latencyP99Ms);
                p99Ratios.push_back(ours.latencyP99Ms / ticked.latencyP99Ms);
                oursAllocations.push_back(ours.serverAllocationsPerDelivery);
                tickedAllocations.push_back(ticked.serverAllocationsPerDelivery);
                allocationRatios.push_back(ours.serverAllocationsPerDelivery / ticked.serverAllocationsPerDelivery);
            }
        }
        state.counters["offered_per_s"] = 10.0 * clientCount * (clientCount - 1);
        state.counters["ours_per_s"] = Median(oursRate);
        state.counters["enet_per_s"] = Median(tickedRate);
        state.counters["ours_us"] = Median(oursUs);
        state.counters["enet_us"] = Median(tickedUs);
        state.counters["enet_woken_us"] = Median(wokenUs);
        state.counters["ours/enet"] = Median(ratios);
        state.counters["ours/enet_max"] = *std::max_element(ratios.begin(), ratios.end());
        state.counters["ours_sys_share"] = Median(oursSystem);
        state.counters["pace_us"] = Median(paceShareUs);
        state.counters["(ours-pace)/enet"] = Median(beyondPaceRatios);
        state.counters["ours_lat_ms"] = Median(oursLatency);
        state.counters["enet_lat_ms"] = Median(tickedLatency);
        state.counters["enet_woken_lat_ms"] = Median(wokenLatency);
        state.counters["ours/enet_lat"] = Median(latencyRatios);
        state.counters["ours_p99_ms"] = Median(oursP99);
        state.counters["enet_p99_ms"] = Median(tickedP99);
        state.counters["ours/enet_p99"] = Median(p99Ratios);
        state.counters["ours_allocs"] = Median(oursAllocations);
        state.counters["enet_allocs"] = Median(tickedAllocations);
        state.counters["ours/enet_allocs"] = Median(allocationRatios);
        state.counters["runs"] = static_cast<double>(runs);
        state.counters["pinned"] = pinned ? 1 : 0;
    }

    // The idle figures of a server against bare ENet's idle loop (woken, as
    // it idles best) and the 2 ms pace alone, all three measured at once;
    // runs rounds, medians.
    template <class OurServer>
    void CompareIdle(benchmark::State& state, int runs)
    {
        std::vector<double> ours, enet, pace, excess;
        bool pinned = false;
        for (auto _ : state)
        {
            for (int run = 0; run < runs; ++run)
            {
                CorePlan cores(3, run);
                pinned = cores.Pinned();
                std::vector<std::unique_ptr<detail::IdleChild>> children;
                children.push_back(std::make_unique<detail::ServerChild<OurServer>>(cores.ServerCore(0)));
                children.push_back(std::make_unique<detail::ServerChild<EnetWokenRelayServer>>(cores.ServerCore(1)));
                children.push_back(std::make_unique<detail::ServerChild<PaceOnlyServer>>(cores.ServerCore(2)));
                cores.PinClients();
                const std::vector<double> shares = MeasureIdleCpuShares(std::move(children));
                if (std::any_of(shares.begin(), shares.end(), [](double share) { return share < 0; }))
                {
                    state.SkipWithError("an idle run did not complete");
                    return;
                }
                ours.push_back(shares[0]);
                enet.push_back(shares[1]);
                pace.push_back(shares[2]);
                excess.push_back(shares[0] - shares[2] - shares[1]);
            }
        }
        state.counters["ours_pct"] = 100 * Median(ours);
        state.counters["enet_pct"] = 100 * Median(enet);
        state.counters["pace_pct"] = 100 * Median(pace);
        // The goal: at most the pace plus what bare ENet takes idle (<= 0),
        // the median of the per-round figures.
        state.counters["ours-pace-enet_pct"] = 100 * Median(excess);
        state.counters["pinned"] = pinned ? 1 : 0;
    }
}
