// What the server-list announcer costs: the main loop's per-tick check, and
// one announcement with everything the process does for it (the snapshot
// copy and thread start on the caller, the worker's refused request, the
// join of the previous worker).

#include "bench/SideBySide.h"
#include "server/ServerListAnnouncer.h"
#include "tests/support/ManualTime.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

namespace
{
    ServerListAnnouncer::Snapshot TypicalSnapshot()
    {
        ServerListAnnouncer::Snapshot snapshot;
        snapshot.Name = "A server with a name of ordinary length";
        snapshot.Description = "Roleplay, English, weekly events; new players welcome.";
        snapshot.IconUrl = "https://example.invalid/icons/server.png";
        snapshot.Port = 11778;
        snapshot.TickRate = 60;
        snapshot.MaxPlayers = 4;
        snapshot.Tags = "rp,en,events";
        return snapshot;
    }

    // Port 1 on loopback: nothing listens, so each worker ends at once.
    constexpr const char* kRefusingList = "https://localhost:1";

    // Workers log every refusal; they may still be running when a benchmark
    // ends, so the quiet logger stays the default for the whole process.
    void QuietLog()
    {
        static const bool quiet = [] {
            spdlog::set_default_logger(spdlog::null_logger_mt("bench-announcer"));
            return true;
        }();
        (void)quiet;
    }

    void BM_UpdateNotDue(benchmark::State& state)
    {
        QuietLog();
        Brannock::Testing::ManualTime time(0);
        ServerListAnnouncer announcer({[] { return TypicalSnapshot(); }, [] {}, &time}, kRefusingList);
        announcer.Update();
        for (auto _ : state)
        {
            time.Advance(std::chrono::milliseconds(16));
            if (time.NowNs() >= ServerListAnnouncer::kAnnounceIntervalNs)
                time.Set(0);
            announcer.Update();
        }
    }
    BENCHMARK(BM_UpdateNotDue);

    // Counts the whole process: the caller's snapshot and thread start and
    // the worker's request, which runs on while the loop goes on; the last
    // worker is joined before the total is taken.
    void BM_Announce(benchmark::State& state)
    {
        QuietLog();
        double totalNs = 0;
        {
            ServerListAnnouncer announcer({[] { return TypicalSnapshot(); }, [] {}}, kRefusingList);
            const double begin = Bench::ProcessCpuNs();
            double last = begin;
            for (auto _ : state)
            {
                announcer.Announce();
                const double now = Bench::ProcessCpuNs();
                state.SetIterationTime((now - last) * 1e-9);
                last = now;
            }
            totalNs = -begin;
        }
        totalNs += Bench::ProcessCpuNs();
        state.counters["process_cpu_us_per_announce"] = totalNs * 1e-3 / static_cast<double>(state.iterations());
    }
    BENCHMARK(BM_Announce)->UseManualTime()->Unit(benchmark::kMicrosecond);
}
