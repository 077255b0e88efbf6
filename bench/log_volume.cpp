// How much a hostile client makes a real FarlinkServer process write to its
// log file and its console, on loopback: one client address opening
// connection after connection, each sending a join request whose version is
// 65535 bytes (compressed to about 3 KB); 16 clients from one address
// that connect, send a bad version, are kicked and connect again; and 3
// clients from one address that join with the right version and leave as soon
// as the server answers, over and over. Reported
// per minute of attack, with the longest line, next to the bytes an honest
// player's join and leave write in the same run (the baseline: the attack's
// figure is also given as that many honest visits a minute).
//
// The argument is the attack's length in seconds, 10 or 60. A server that
// writes every line grows its log evenly, so 10 s tell its minute; one that
// writes the first few lines of a minute and counts the rest needs the whole
// minute. The log files hold 20 MiB: a server that writes more than that in
// the attack rotates its oldest lines away, and its file figure is then a
// lower bound (FileRotated = 1); the console is not rotated.

#include "bench/FloodingClient.h"
#include "bench/HostileConnections.h"
#include "tests/server/ServerProcess.h"
#include "tests/server/TestClient.h"
#include "tests/support/HostilePayloads.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace
{
    using namespace std::chrono_literals;

    // Every byte of the server's log files now (the current one and the
    // rotated ones).
    uintmax_t FileBytes(const ServerTesting::ServerProcess& server)
    {
        uintmax_t bytes = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(server.LogFile().parent_path(), error))
        {
            if (entry.path().filename().string().starts_with("FarlinkServer"))
                bytes += entry.file_size(error);
        }
        return bytes;
    }

    bool FileRotated(const ServerTesting::ServerProcess& server)
    {
        return std::filesystem::exists(server.LogFile().parent_path() / "FarlinkServer.3.log");
    }

    size_t LongestLine(const std::filesystem::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        size_t longest = 0;
        for (std::string line; std::getline(in, line);)
            longest = std::max(longest, line.size());
        return longest;
    }

    // A connection from 127.0.0.1 with a bad version: its warning flushes
    // the log file (info lines wait in the file's buffer until then), and
    // its kick tells that it has been handled. The file's size afterwards.
    uintmax_t FlushedFileBytes(const ServerTesting::ServerProcess& server, uint16_t port)
    {
        ServerTesting::TestClient marker;
        if (marker.Connect(port))
        {
            marker.Send(ServerTesting::MakeJoinRequest("flush00"));
            marker.WaitClosed();
        }
        return FileBytes(server);
    }

    void RunLogAttack(benchmark::State& state, const ServerTesting::HostileConnections::Plan& plan)
    {
        const auto attackLength = std::chrono::seconds(state.range(0));
        for (auto _ : state)
        {
            ServerTesting::ServerProcess server;
            server.WriteConfig(ServerTesting::FreePort());
            const uint16_t port = server.StartAndWait();
            if (port == 0)
            {
                state.SkipWithError("the server did not start");
                return;
            }

            // What a marker itself writes between two flushes; then the
            // baseline: one honest player joins and leaves. Four markers and
            // the player from 127.0.0.1 stay within what one address may
            // write in full.
            FlushedFileBytes(server, port);
            const uintmax_t beforeMarker = FlushedFileBytes(server, port);
            const uintmax_t afterMarker = FlushedFileBytes(server, port);
            const uintmax_t markerBytes = afterMarker - beforeMarker;
            {
                ServerTesting::TestClient player;
                if (!player.Connect(port))
                {
                    state.SkipWithError("the player could not connect");
                    return;
                }
                player.Send(ServerTesting::MakeJoinRequest());
                if (!player.NextAs<Brannock::AuthenticationResponse>())
                {
                    state.SkipWithError("the player could not join");
                    return;
                }
            }
            std::this_thread::sleep_for(200ms);
            const uintmax_t fileStart = FlushedFileBytes(server, port);
            const uintmax_t honestVisitBytes = fileStart - afterMarker - markerBytes;

            const uintmax_t consoleStart = std::filesystem::file_size(server.ConsoleFile());
            const auto start = std::chrono::steady_clock::now();
            uint64_t connections = 0;
            {
                ServerTesting::HostileConnections attacker(port, plan);
                std::this_thread::sleep_for(attackLength);
                connections = attacker.Accepted();
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Past the server's next summary pass (once a second), so that the
            // counts of a window that closed with the attack are in.
            std::this_thread::sleep_for(1500ms);
            const double fileBytes = static_cast<double>(FlushedFileBytes(server, port)) -
                                     static_cast<double>(fileStart) - static_cast<double>(markerBytes);
            const double consoleBytes =
                static_cast<double>(std::filesystem::file_size(server.ConsoleFile()) - consoleStart);
            state.SetIterationTime(seconds);

            const double perMinute = 60.0 / seconds;
            state.counters["ConnectionsPerSecond"] = static_cast<double>(connections) / seconds;
            state.counters["ConsoleBytesPerMinute"] = consoleBytes * perMinute;
            state.counters["FileBytesPerMinute"] = std::max(0.0, fileBytes) * perMinute;
            state.counters["FileBytesPerConnection"] =
                connections == 0 ? 0 : std::max(0.0, fileBytes) / static_cast<double>(connections);
            state.counters["FileRotated"] = FileRotated(server) ? 1 : 0;
            state.counters["LongestConsoleLine"] = static_cast<double>(LongestLine(server.ConsoleFile()));
            state.counters["HonestVisitFileBytes"] = static_cast<double>(honestVisitBytes);
            state.counters["HonestVisitsPerMinuteEquivalent"] =
                honestVisitBytes == 0 ? 0 : std::max(0.0, fileBytes) * perMinute / static_cast<double>(honestVisitBytes);
        }
    }

    // One address, each connection sending a 65535-byte version.
    void BM_LongVersionFromOneAddress(benchmark::State& state)
    {
        ServerTesting::HostileConnections::Plan plan;
        plan.addresses = {"127.0.0.2"};
        plan.perAddress = 1;
        plan.first = Brannock::Testing::LongVersionJoinDatagram(65535);
        RunLogAttack(state, plan);
    }

    // 16 clients on one address reconnecting in a loop with a bad version.
    void BM_SixteenClientsReconnecting(benchmark::State& state)
    {
        ServerTesting::HostileConnections::Plan plan;
        plan.addresses = {"127.0.0.2"};
        plan.perAddress = 16;
        plan.first = ServerTesting::FrameMessage(ServerTesting::MakeJoinRequest("0000000"));
        RunLogAttack(state, plan);
    }

    // 3 clients on one address joining and leaving at once, in a loop (fewer
    // than the server's 4 players, so that none is refused).
    void BM_JoinAndLeaveFromOneAddress(benchmark::State& state)
    {
        ServerTesting::HostileConnections::Plan plan;
        plan.addresses = {"127.0.0.2"};
        plan.perAddress = 3;
        plan.first = ServerTesting::FrameMessage(ServerTesting::MakeJoinRequest());
        plan.leaveOnAnswer = true;
        RunLogAttack(state, plan);
    }

    BENCHMARK(BM_LongVersionFromOneAddress)->Arg(10)->Arg(60)->Iterations(1)->UseManualTime()->Unit(
        benchmark::kSecond);
    BENCHMARK(BM_SixteenClientsReconnecting)->Arg(10)->Arg(60)->Iterations(1)->UseManualTime()->Unit(
        benchmark::kSecond);
    BENCHMARK(BM_JoinAndLeaveFromOneAddress)->Arg(10)->Arg(60)->Iterations(1)->UseManualTime()->Unit(
        benchmark::kSecond);
}
