#pragma once

#include "framework/TimeSource.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

class RunningServer;

// Announces the server to the server list: once a minute (the listing's
// interval), driven by the server's tick, it copies the public settings and counts on the main thread
// and posts them as a form to "/announce" under the list's HTTPS base address
// from a worker thread of its own, so the main loop never waits on the
// network. A 403 from the list stops the server; every other failure is logged
// on the default logger and the next try is the next announcement. A request
// still running when the next announcement starts, when its deadline passes or
// when the announcer goes is ended at once, as one the list did not answer.
class ServerListAnnouncer
{
public:
    static constexpr int64_t kAnnounceIntervalNs = 60'000'000'000;
    // Each wait for a byte of the answer.
    static constexpr time_t kReadTimeoutSeconds = 1;
    static constexpr time_t kReadTimeoutMicroseconds = 500'000;
    // The TCP connect, and each wait for a byte of the TLS handshake.
    static constexpr time_t kConnectionTimeoutSeconds = 10;
    // The whole request, from its start, however slowly the list sends: the
    // time-outs above restart with every byte. Looked at every tick, on the
    // announcer's clock.
    static constexpr int64_t kRequestDeadlineNs = 15'000'000'000;
    // The most of an answer (status line, headers and body as received after
    // the TLS handshake) that is read; a longer answer fails the request.
    static constexpr size_t kMaxAnswerBytes = 64 * 1024;
    static constexpr const char* kAnnouncePath = "/announce";
    static constexpr const char* kFormContentType = "application/x-www-form-urlencoded";

    // What one announcement tells the list, copied on the main thread and
    // owned by the worker that posts it.
    struct Snapshot
    {
        std::string Name;
        std::string Description;
        std::string IconUrl;
        uint16_t Port = 0; // the port the listen socket is bound to; 0 when unknown
        uint16_t TickRate = 0;
        uint16_t PlayerCount = 0;
        uint16_t MaxPlayers = 0;
        std::string Tags;
        bool Public = false;
    };

    // What the announcer needs of its server and of time. The shipped server
    // fills these from itself; tests stand in for them.
    struct Hooks
    {
        // Main thread. Copies what the next announcement sends.
        std::function<Snapshot()> TakeSnapshot;
        // Called on a worker thread when the list answers 403; must be safe to
        // call from any thread, more than once.
        std::function<void()> Stop;
        // Read on the main thread only; not owned, outlives the announcer.
        const Brannock::TimeSource* Time = &Brannock::TimeSource::Steady();
        // Between the end of one announcement and the next, on Time.
        int64_t AnnounceIntervalNs = kAnnounceIntervalNs;
    };

    // Where and how often the server is announced.
    struct Listing
    {
        // "https://" followed by a host name and optionally ":" and a port.
        std::string BaseUrl;
        int64_t AnnounceIntervalNs = kAnnounceIntervalNs;
    };
    // The program's: the build's list, once a minute.
    static Listing BuildListing();

    // Announces `server` (not owned; outlives the announcer) to `listing`'s
    // list, its interval apart by `time` (which outlives the announcer). Only
    // stores the pointer: the server may still be under construction. Makes
    // no announcement and starts no thread.
    explicit ServerListAnnouncer(RunningServer* server,
                                 const Brannock::TimeSource& time = Brannock::TimeSource::Steady(),
                                 Listing listing = BuildListing());
    // The same for the list at `baseUrl` (see below); for tests, since the
    // program takes the address only from its build.
    ServerListAnnouncer(RunningServer* server, std::string baseUrl);

    // Announces what `hooks` supply to the list at `baseUrl`, which must read
    // "https://" followed by a host name and optionally ":" and a port, and
    // nothing else. Throws std::invalid_argument otherwise. Starts no thread.
    ServerListAnnouncer(Hooks hooks, std::string baseUrl);

    // Ends the latest worker's request and waits for the worker, which then
    // only logs the failure.
    ~ServerListAnnouncer();

    ServerListAnnouncer(const ServerListAnnouncer&) = delete;
    ServerListAnnouncer& operator=(const ServerListAnnouncer&) = delete;

    // Main thread, every server tick. Announces on the first call and then at
    // the first call that comes at least the interval after the previous
    // Announce returned; ends a request that has reached kRequestDeadlineNs.
    // Costs one clock read otherwise.
    void Update();

    // Main thread. Takes the snapshot and starts a worker that posts it, then
    // ends the previous worker's request, if any, and waits for that worker
    // (which therefore runs briefly alongside the new one, and only logs its
    // failure). When no thread can be started the error is logged and the
    // previous worker is kept.
    void Announce();

    // Any thread. Whether a worker is still at its request; for a caller that
    // wants an announcement's outcome before the announcer goes.
    bool IsAnnouncing() const { return workersRunning.load() > 0; }

private:
    // Worker thread. Sends `snapshot` and acts on the answer; touches nothing
    // but its own copy, the constant base address and the Stop hook. A stop
    // request on `stop` ends the request at once.
    void Post(std::stop_token stop, Snapshot snapshot) const;

    Hooks hooks;
    std::string host;
    int port = 443;
    std::optional<int64_t> lastAnnounce;
    // When the latest worker's request is ended, on Time; none once it was.
    std::optional<int64_t> requestDeadline;
    // Counted up before a worker starts, down by the worker as it ends.
    std::atomic<int> workersRunning = 0;
    std::jthread worker;
};
