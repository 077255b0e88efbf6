// Server CPU per relayed move: an in-process FarlinkServer with N connected,
// authenticated test clients (the player limit raised for the benchmark);
// every client sends one move per iteration and the iteration ends when each
// move has reached the N-1 others. Only the time the server's thread spends
// in its update (networking callbacks, receive, handlers, sends) is counted.

#include "server/FarlinkServer.h"

#include "tests/server/TempDir.h"
#include "tests/server/TestClient.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace
{
    using ServerTesting::TestClient;

    int64_t ThreadCpuNs()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }

    void BM_ServerRelaysMoves(benchmark::State& state)
    {
        const int clientCount = static_cast<int>(state.range(0));
        ServerTesting::TempDir folder;
        std::ofstream(folder.Path() / "config.json") << R"({"Password": "", "Port": 0, "TickRate": 60})";
        ServerTesting::ScopedCurrentPath cwd(folder.Path());

        FarlinkServer server;
        spdlog::set_level(spdlog::level::warn);
        server.GetSettings().MaxPlayers = static_cast<uint16_t>(clientCount + 1);
        int64_t serverCpuNs = 0;
        uint64_t updates = 0;
        auto update = [&] {
            const int64_t start = ThreadCpuNs();
            server.Update();
            serverCpuNs += ThreadCpuNs() - start;
            ++updates;
        };

        std::vector<std::unique_ptr<TestClient>> clients;
        for (int i = 0; i < clientCount; ++i)
        {
            auto client = std::make_unique<TestClient>();
            client->SetIdle(update);
            if (!client->Connect(server.GetListenPort()))
            {
                state.SkipWithError("a client could not connect");
                return;
            }
            client->Send(ServerTesting::MakeJoinRequest());
            clients.push_back(std::move(client));
        }
        // Drain the responses, world updates and join notices.
        const size_t joinMessages = 2 + static_cast<size_t>(clientCount - 1);
        for (auto& client : clients)
        {
            if (!client->WaitUntil([&] { return client->Received() >= joinMessages; }, std::chrono::seconds(30)))
            {
                state.SkipWithError("the joins did not complete");
                return;
            }
            while (client->Next(std::chrono::milliseconds(0))) {}
        }

        Brannock::CharacterMoveRequest move;
        move.movement = {100.0f, -50.0f, 10.0f, 300.0f, 45.0f};
        uint64_t relayed = 0;
        int64_t totalCpuNs = 0;
        updates = 0;
        for (auto _ : state)
        {
            serverCpuNs = 0;
            std::vector<size_t> target;
            for (auto& client : clients)
                target.push_back(client->Received() + static_cast<size_t>(clientCount - 1));
            for (auto& client : clients)
            {
                ++move.tick;
                client->Send(move);
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (size_t done = 0; done < clients.size();)
            {
                if (std::chrono::steady_clock::now() > deadline)
                {
                    size_t connected = 0;
                    for (auto& client : clients)
                        connected += client->IsConnected() ? 1 : 0;
                    state.SkipWithError(("moves stopped arriving; clients still connected: " +
                                         std::to_string(connected) + " of " + std::to_string(clients.size()))
                                            .c_str());
                    return;
                }
                update();
                done = 0;
                for (size_t i = 0; i < clients.size(); ++i)
                {
                    clients[i]->Pump();
                    while (clients[i]->Next(std::chrono::milliseconds(0))) {}
                    done += clients[i]->Received() >= target[i] ? 1 : 0;
                }
            }
            relayed += static_cast<uint64_t>(clientCount);
            totalCpuNs += serverCpuNs;
            state.SetIterationTime(static_cast<double>(serverCpuNs) * 1e-9);
        }
        // Plain values: rate counters would divide by this thread's CPU time,
        // which includes the clients.
        const double notices = static_cast<double>(relayed) * (clientCount - 1);
        state.counters["cpu_us_per_move"] = static_cast<double>(totalCpuNs) * 1e-3 / static_cast<double>(relayed);
        state.counters["cpu_us_per_notice"] = static_cast<double>(totalCpuNs) * 1e-3 / notices;
        state.counters["updates_per_iter"] =
            static_cast<double>(updates) / static_cast<double>(state.iterations());
        clients.clear();
    }

    // The fixed cost of one update pass with nothing to do: what the relay
    // figures carry per pass on top of the moves themselves.
    void BM_ServerIdleUpdate(benchmark::State& state)
    {
        ServerTesting::TempDir folder;
        std::ofstream(folder.Path() / "config.json") << R"({"Password": "", "Port": 0, "TickRate": 60})";
        ServerTesting::ScopedCurrentPath cwd(folder.Path());
        FarlinkServer server;
        spdlog::set_level(spdlog::level::warn);
        for (auto _ : state)
        {
            const int64_t start = ThreadCpuNs();
            server.Update();
            state.SetIterationTime(static_cast<double>(ThreadCpuNs() - start) * 1e-9);
        }
    }

    // Each pass sleeps 2 ms of real time, so the count is fixed rather than
    // grown until the (small) CPU time adds up.
    BENCHMARK(BM_ServerIdleUpdate)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);
    BENCHMARK(BM_ServerRelaysMoves)->Arg(4)->Arg(16)->Arg(64)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);
}
