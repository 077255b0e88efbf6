// What the server-list announcer costs the main loop: the per-tick check, and
// an announcement's snapshot copy and thread start (with the join of the
// previous worker, whose refused connection has normally ended by then).

#include "server/ServerListAnnouncer.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

namespace
{
    class FixedTime final : public Brannock::TimeSource
    {
    public:
        int64_t NowNs() const override { return nowNs; }
        int64_t nowNs = 0;
    };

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
        FixedTime time;
        ServerListAnnouncer announcer({[] { return TypicalSnapshot(); }, [] {}, &time}, kRefusingList);
        announcer.Update();
        for (auto _ : state)
        {
            time.nowNs += 16'000'000;
            if (time.nowNs >= ServerListAnnouncer::kAnnounceIntervalNs)
                time.nowNs = 0;
            announcer.Update();
        }
    }
    BENCHMARK(BM_UpdateNotDue);

    void BM_Announce(benchmark::State& state)
    {
        QuietLog();
        ServerListAnnouncer announcer({[] { return TypicalSnapshot(); }, [] {}}, kRefusingList);
        for (auto _ : state)
            announcer.Announce();
    }
    BENCHMARK(BM_Announce)->Unit(benchmark::kMicrosecond);
}
