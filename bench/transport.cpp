// Relay cost on loopback: one server, N clients each sending a 21-byte
// reliable message at 10 Hz, every message relayed to the other clients. Our
// stack (Brannock::Server over our networking layer) runs side by side with
// bare ENet batched per service call doing the same relay, each server in a
// child process whose whole CPU time is counted (see LoopbackRelay.h); ours
// and the baselines run at once, over the same window, and face clients of
// one kind, bare ENet hosts (ours speak our datagrams). Every case runs five
// times; the figures are medians. Beside the CPU time: the latency from send
// to relayed receipt and the server process's allocations per delivery, each
// against the same baselines.
// The ToConnectionClients case gives our server Brannock::Client clients
// instead, whose networking thread waits on their sockets: on loopback the
// server then also pays for waking them.
// The idle case compares a server with no client against bare ENet's idle
// loop and against a loop that only keeps the 2 ms pace of the main loop.
// The attack cases measure an honest connection's round trips through a
// server that loops on a thread of its own, first beside a control (the same
// server and peers without the attack), then under the attack, in each of
// three rounds; the figures are medians over the rounds of each phase's
// median and 99th percentile, and of the attack's over the control's.

#include "bench/FramedEnetClient.h"
#include "support/AttackShapeHarness.h"
#include "bench/LoopbackRelay.h"
#include "framework/Client.h"
#include "framework/Packet.h"
#include "framework/Server.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
    // Our server: every message goes to every other connection, reliably,
    // one send per recipient.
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
            if (size + 1 > sizeof(datagram))
                return;
            for (Brannock::ConnectionId to : m_clients)
            {
                if (to == from)
                    continue;
                // Each send may compress the datagram in place.
                datagram[0] = 0;
                std::memcpy(datagram + 1, data, size);
                Brannock::PacketView view(datagram, size + 1);
                Send(to, view, 0);
            }
        }

    private:
        std::vector<Brannock::ConnectionId> m_clients;
    };

    // The relay message: varied bytes (so that compression does not shorten
    // them), the send stamp first.
    void FillRelayMessage(uint8_t* message, uint32_t size, uint32_t sent)
    {
        for (uint32_t i = 0; i < size; ++i)
            message[i] = static_cast<uint8_t>((i + 1) * 37 + sent * 11);
        Bench::WriteSendStamp(message);
    }

    class BareRelayClient final : public Bench::FramedEnetClient
    {
    public:
        using FramedEnetClient::FramedEnetClient;

        void SendOne()
        {
            uint8_t message[Bench::kRelayMessageBytes];
            FillRelayMessage(message, sizeof(message), m_sent++);
            SendPayload(message, sizeof(message));
        }

    private:
        void OnMessage(const uint8_t* data, uint32_t size) override
        {
            ++received;
            if (size >= sizeof(uint64_t))
                latenciesMs.push_back(Bench::MillisecondsSinceStamp(data));
        }

        uint32_t m_sent = 0;
    };

    class OurRelayClient final : public Brannock::Client
    {
    public:
        explicit OurRelayClient(uint16_t port) { Connect("127.0.0.1:" + std::to_string(port)); }

        void OnMessage(const uint8_t* data, uint32_t size) override
        {
            ++received;
            if (size >= sizeof(uint64_t))
                latenciesMs.push_back(Bench::MillisecondsSinceStamp(data));
        }
        void OnConnected() override {}
        void OnDisconnected(Brannock::DisconnectReason) override {}
        void OnUpdate() override {}

        bool Ready() const { return IsConnected(); }
        void SendOne()
        {
            uint8_t datagram[Bench::kRelayMessageBytes + 1];
            FillRelayMessage(datagram + 1, Bench::kRelayMessageBytes, m_sent++);
            Brannock::PacketView view(datagram, sizeof(datagram));
            Send(view, 0);
        }
        void Pass() { Update(); }

        uint64_t received = 0;
        std::vector<float> latenciesMs;

    private:
        uint32_t m_sent = 0;
    };

    constexpr int kRuns = 5;

    void BM_LoopbackRelay(benchmark::State& state)
    {
        Bench::CompareRelay<OurRelayServer, BareRelayClient>(state, static_cast<int>(state.range(0)), kRuns);
    }

    void BM_LoopbackRelayToConnectionClients(benchmark::State& state)
    {
        Bench::CompareRelay<OurRelayServer, OurRelayClient>(state, static_cast<int>(state.range(0)), kRuns);
    }

    void BM_IdleServer(benchmark::State& state) { Bench::CompareIdle<OurRelayServer>(state, kRuns); }

    using namespace std::chrono_literals;
    using Brannock::Testing::Attackers;
    using Brannock::Testing::LoopServer;
    using Brannock::Testing::Probe;

    enum AttackShape
    {
        // Eight connections from one address flood requests.
        kFloodingConnections,
        // A player reading 20 ms a second while a flooder's moves are
        // relayed to it, until it is dropped; the control has the flooder.
        kSlowPlayer,
        // 256 connects at once.
        kBurstOfConnects,
    };

    struct PhaseFigures
    {
        double medianMs = 0;
        double p99Ms = 0;
        size_t samples = 0;
    };

    PhaseFigures Figures(const Probe& probe)
    {
        return {probe.Median(), probe.Percentile(0.99), probe.Samples()};
    }

    // One round of `shape`: the control's figures, then the attack's.
    bool RunAttackRound(AttackShape shape, PhaseFigures& control, PhaseFigures& attack)
    {
        LoopServer server(shape == kSlowPlayer);
        if (server.port == 0)
            return false;
        Probe honest(server.port, &server);
        if (!honest.Connect(5s))
            return false;
        switch (shape)
        {
        case kFloodingConnections:
        {
            Attackers flooders(server.port, 1, 8);
            if (!flooders.ConnectAll(5s))
                return false;
            honest.Run(2s, [&] { flooders.Service(); });
            control = Figures(honest);
            honest.Forget();
            const std::string request(40, 'r');
            honest.Run(2s, [&] { flooders.Flood(request, 8, 256); });
            break;
        }
        case kSlowPlayer:
        {
            Attackers flooder(server.port, 1, 1);
            if (!flooder.ConnectAll(5s))
                return false;
            const std::string move(23, 'm');
            const auto flood = [&] { flooder.Flood(move, 4, 64); };
            honest.Run(2s, flood);
            control = Figures(honest);
            honest.Forget();
            Attackers slow(server.port, 1, 1);
            if (!slow.ConnectAll(5s))
                return false;
            auto lastRead = std::chrono::steady_clock::now();
            honest.Run(
                10s,
                [&] {
                    flood();
                    if (std::chrono::steady_clock::now() - lastRead > 1s)
                    {
                        const auto readUntil = std::chrono::steady_clock::now() + 20ms;
                        while (std::chrono::steady_clock::now() < readUntil)
                            slow.Service();
                        lastRead = std::chrono::steady_clock::now();
                    }
                },
                [&] { return server.problems.load() > 0; });
            break;
        }
        case kBurstOfConnects:
        {
            honest.Run(1500ms);
            control = Figures(honest);
            honest.Forget();
            std::unique_ptr<Attackers> burst;
            honest.Run(1500ms, [&] {
                if (!burst)
                    burst = std::make_unique<Attackers>(server.port, 16, 16);
                burst->Service();
            });
            break;
        }
        }
        attack = Figures(honest);
        return control.samples > 0 && attack.samples > 0;
    }

    void BM_HonestRoundTripsUnderAttack(benchmark::State& state)
    {
        const auto shape = static_cast<AttackShape>(state.range(0));
        for (auto _ : state)
        {
            std::vector<double> controlMedian, controlP99, attackMedian, attackP99, medianRatio, p99Ratio;
            for (int round = 0; round < 3; ++round)
            {
                PhaseFigures control;
                PhaseFigures attack;
                if (!RunAttackRound(shape, control, attack))
                {
                    state.SkipWithError("the honest player or the attackers could not connect");
                    return;
                }
                controlMedian.push_back(control.medianMs);
                controlP99.push_back(control.p99Ms);
                attackMedian.push_back(attack.medianMs);
                attackP99.push_back(attack.p99Ms);
                medianRatio.push_back(attack.medianMs / control.medianMs);
                p99Ratio.push_back(attack.p99Ms / control.p99Ms);
            }
            state.counters["control_ms"] = Bench::Median(controlMedian);
            state.counters["control_p99_ms"] = Bench::Median(controlP99);
            state.counters["attack_ms"] = Bench::Median(attackMedian);
            state.counters["attack_p99_ms"] = Bench::Median(attackP99);
            state.counters["attack/control"] = Bench::Median(medianRatio);
            state.counters["attack/control_p99"] = Bench::Median(p99Ratio);
        }
    }
}

BENCHMARK(BM_LoopbackRelay)->Arg(4)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoopbackRelayToConnectionClients)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleServer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HonestRoundTripsUnderAttack)
    ->ArgName("shape")
    ->Arg(kFloodingConnections)
    ->Arg(kSlowPlayer)
    ->Arg(kBurstOfConnects)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
