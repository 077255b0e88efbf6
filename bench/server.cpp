// The dedicated server's costs, each next to its baseline in the same run.
//
// Relay: a real FarlinkServer in a child process (its own working folder and
// config.json, the player limit raised), N clients here that join and then
// each send a CharacterMoveRequest every 100 ms, every move relayed to the
// N-1 others as a NotifyCharacterMove. The server's figure is its whole
// process's CPU time (main loop and the networking layer's service thread)
// per delivered notice, against bare ENet relaying the same traffic (see
// LoopbackRelay.h); ours and the baselines run at once, over the same
// window. Five rounds per case, medians. The clients are bare ENet hosts
// speaking our datagrams, for every server alike (BareEnetClient.h); the
// ToConnectionClients case uses the game's connection client instead, whose
// waking on loopback the server then pays for too.
//
// Latency: from a client's send to the relayed notice's receipt by another,
// against the same for bare ENet; allocations: those of the server's whole
// process per delivery, against bare ENet's.
//
// Idle: the same server with no client, against bare ENet idle and a loop
// that only keeps the main loop's 2 ms pace.
//
// Send path: the serialization of one NotifyCharacterMove as FarlinkServer's
// Send does it, against the same encode into a buffer that already exists
// and against a fresh 1 MiB buffer per message; and the whole Send to a
// connection the layer does not know (so that ENet is left out), with the
// allocations it makes, all of them and those through the current allocator.

#include "bench/FramedEnetClient.h"
#include "bench/LoopbackRelay.h"
#include "bench/SideBySide.h"
#include "framework/Client.h"
#include "framework/Packet.h"
#include "server/FarlinkServer.h"
#include "server/SendBuffer.h"

#include "tests/server/ServerConfigFile.h"
#include "tests/server/TempDir.h"
#include "tests/support/CountingAllocator.h"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <string>

namespace
{
    constexpr int kRuns = 5;

    // A working folder with a config.json on port 0, made current.
    class ServerFolder
    {
    public:
        ServerFolder()
        {
            ServerTesting::WriteServerConfig(m_folder.Path(), 0);
        }

    private:
        ServerTesting::TempDir m_folder;

    public:
        ServerTesting::ScopedCurrentPath current{m_folder.Path()};
    };

    class FarlinkRelayServer
    {
    public:
        FarlinkRelayServer()
        {
            spdlog::set_level(spdlog::level::warn);
            m_server.GetSettings().MaxPlayers = 1024;
        }

        uint16_t Port() const { return m_server.GetListenPort(); }
        void Pass() { m_server.Update(); }

    private:
        ServerFolder m_folder;
        FarlinkServer m_server;
    };

    // What a relay client says and how it reads the server: a join, then
    // moves whose tick carries the send stamp (the server relays the tick
    // unchanged); each NotifyCharacterMove is a delivery.
    class PlayerTraffic
    {
    public:
        static Brannock::AuthenticationRequest Join()
        {
            Brannock::AuthenticationRequest join;
            join.version = FarlinkServer::kVersion;
            return join;
        }

        Brannock::CharacterMoveRequest NextMove()
        {
            Brannock::CharacterMoveRequest move;
            move.movement = {100.0f + static_cast<float>(m_moves % 50), -50.0f, 10.0f, 300.0f, 45.0f};
            ++m_moves;
            move.tick = Bench::SendStampUs();
            return move;
        }

        // A message's payload; true for the answer to the join.
        bool Read(const uint8_t* data, uint32_t size, uint64_t& received, std::vector<float>& latenciesMs)
        {
            if (size == 0)
                return false;
            if (data[0] == Brannock::AuthenticationResponse::Opcode)
                return true;
            if (data[0] == Brannock::NotifyCharacterMove::Opcode)
            {
                ++received;
                Brannock::ViewBuffer view(data, size);
                Brannock::Buffer::Reader reader(view);
                reader.Advance(1);
                m_notice.DeserializeFields(reader);
                latenciesMs.push_back(Bench::MillisecondsSinceStamp(m_notice.tick));
            }
            return false;
        }

        // The message as a datagram (kind byte first) in `buffer`; its size.
        static uint32_t Frame(const Brannock::ClientMessage& message, Brannock::Buffer& buffer)
        {
            Brannock::Buffer::Writer writer(buffer);
            writer.WriteBits(0, 8);
            message.Serialize(writer);
            return static_cast<uint32_t>(writer.GetBytePosition());
        }

    private:
        uint64_t m_moves = 0;
        Brannock::NotifyCharacterMove m_notice;
    };

    // A player as a bare ENet host: the clients every server of the run faces.
    class BarePlayerClient final : public Bench::FramedEnetClient
    {
    public:
        using FramedEnetClient::FramedEnetClient;

        void SendOne() { SendMessage(m_traffic.NextMove()); }

    private:
        void OnFirstClockSync() override { SendMessage(PlayerTraffic::Join()); }
        void OnMessage(const uint8_t* data, uint32_t size) override
        {
            if (m_traffic.Read(data, size, received, latenciesMs))
                SetReady();
        }

        void SendMessage(const Brannock::ClientMessage& message)
        {
            const uint32_t size = PlayerTraffic::Frame(message, m_buffer);
            SendReliable(m_buffer.GetData(), size);
        }

        PlayerTraffic m_traffic;
        Brannock::Buffer m_buffer{4096};
    };

    // A player over the game's connection client, whose networking thread
    // waits on its socket.
    class ConnectionPlayerClient final : public Brannock::Client
    {
    public:
        explicit ConnectionPlayerClient(uint16_t port) { Connect("127.0.0.1:" + std::to_string(port)); }

        void OnConnected() override { m_joinDue = true; }
        void OnDisconnected(Brannock::DisconnectReason) override {}
        void OnUpdate() override {}
        void OnMessage(const uint8_t* data, uint32_t size) override
        {
            if (m_traffic.Read(data, size, received, latenciesMs))
                m_joined = true;
        }

        bool Ready() const { return m_joined; }
        void SendOne() { SendMessage(m_traffic.NextMove()); }

        void Pass()
        {
            Update();
            if (m_joinDue && IsConnected())
            {
                m_joinDue = false;
                SendMessage(PlayerTraffic::Join());
            }
        }

        uint64_t received = 0;
        std::vector<float> latenciesMs;

    private:
        void SendMessage(const Brannock::ClientMessage& message)
        {
            Brannock::PacketView packet(m_buffer.GetData(), PlayerTraffic::Frame(message, m_buffer));
            Send(packet, 0);
        }

        PlayerTraffic m_traffic;
        Brannock::Buffer m_buffer{4096};
        bool m_joinDue = false;
        bool m_joined = false;
    };

    void BM_ServerRelaysMoves(benchmark::State& state)
    {
        Bench::CompareRelay<FarlinkRelayServer, BarePlayerClient>(state, static_cast<int>(state.range(0)), kRuns);
    }
    BENCHMARK(BM_ServerRelaysMoves)->Arg(4)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

    void BM_ServerRelaysMovesToConnectionClients(benchmark::State& state)
    {
        Bench::CompareRelay<FarlinkRelayServer, ConnectionPlayerClient>(state, static_cast<int>(state.range(0)), kRuns);
    }
    BENCHMARK(BM_ServerRelaysMovesToConnectionClients)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

    void BM_ServerIdle(benchmark::State& state) { Bench::CompareIdle<FarlinkRelayServer>(state, kRuns); }
    BENCHMARK(BM_ServerIdle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

    Brannock::NotifyCharacterMove MoveNotice()
    {
        Brannock::NotifyCharacterMove notice;
        notice.id = 17;
        notice.tick = 1734331200123;
        notice.movement = {-48211.0f, 103554.0f, 912.0f, 377.25f, 271.5f};
        return notice;
    }

    // The baselines serialize through the message's base, as Send does, so
    // that the figure is the cost of the buffer alone.
    void BM_ServerSendEncode(benchmark::State& state)
    {
        const Brannock::NotifyCharacterMove move = MoveNotice();
        const Brannock::ServerMessage& notice = move;
        Brannock::Buffer existing(65536);
        Bench::CompareInTurns(state, 20000,
            {{"send_buffer",
                 [&](size_t n) {
                     SendBuffer& buffer = SendBuffer::ThisThread();
                     for (size_t i = 0; i < n; ++i)
                     {
                         benchmark::DoNotOptimize(buffer.Serialize(notice));
                         benchmark::ClobberMemory();
                     }
                 }},
                {"existing_buffer",
                    [&](size_t n) {
                        for (size_t i = 0; i < n; ++i)
                        {
                            Brannock::Buffer::Writer writer(existing);
                            writer.WriteBits(0, 8);
                            notice.Serialize(writer);
                            benchmark::DoNotOptimize(writer.GetBytePosition());
                            benchmark::ClobberMemory();
                        }
                    }},
                {"fresh_1MiB", [&](size_t n) {
                     for (size_t i = 0; i < n; ++i)
                     {
                         Brannock::Buffer fresh(SendBuffer::kBytes);
                         Brannock::Buffer::Writer writer(fresh);
                         writer.WriteBits(0, 8);
                         notice.Serialize(writer);
                         benchmark::DoNotOptimize(fresh.GetData());
                         benchmark::ClobberMemory();
                     }
                 }}});
    }
    BENCHMARK(BM_ServerSendEncode)->Iterations(30);

    // FarlinkServer::Send to a handle the layer does not know: serialization,
    // the compression attempt and the layer's lookup, no ENet. Allocations
    // are counted over every allocation function of the process
    // (`allocs_per_send`; snappy takes its working memory on every
    // compression), and those through the current allocator alone
    // (`framework_allocs_per_send`).
    void BM_ServerSendUnknownConnection(benchmark::State& state)
    {
        ServerFolder folder;
        FarlinkServer server;
        spdlog::set_level(spdlog::level::warn);
        const Brannock::NotifyCharacterMove notice = MoveNotice();
        Brannock::Testing::CountingAllocator counting;
        server.Send(0xFFFFFF, notice);
        size_t sends = 0;
        const uint64_t before = Bench::AllocationCount();
        for (auto _ : state)
        {
            Brannock::ScopedAllocator scope(counting);
            server.Send(0xFFFFFF, notice);
            ++sends;
        }
        const uint64_t all = Bench::AllocationCount() - before;
        state.counters["allocs_per_send"] = static_cast<double>(all) / static_cast<double>(sends);
        state.counters["framework_allocs_per_send"] =
            static_cast<double>(counting.allocations) / static_cast<double>(sends);
    }
    BENCHMARK(BM_ServerSendUnknownConnection);
}
