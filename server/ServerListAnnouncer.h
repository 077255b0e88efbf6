#pragma once

#include "framework/TimeSource.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>

class RunningServer;

// Announces the server to the server list: once a minute, driven by the
// server's tick, it copies the public settings and counts on the main thread
// and posts them as a form to "/announce" under the list's HTTPS base address
// from a worker thread of its own, so the main loop never waits on the
// network. A 403 from the list stops the server; every other failure is logged
// on the default logger and the next try is the next announcement.
class ServerListAnnouncer
{
public:
    static constexpr int64_t kAnnounceIntervalNs = 60'000'000'000;
    static constexpr time_t kReadTimeoutSeconds = 1;
    static constexpr time_t kReadTimeoutMicroseconds = 500'000;
    // Also bounds the TLS handshake. Kept well under the announce interval so
    // a list that swallows connections cannot hold the next announcement, and
    // with it the main loop, waiting for the previous worker.
    static constexpr time_t kConnectionTimeoutSeconds = 10;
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
    };

    // Announces `server` (not owned; outlives the announcer) to the list at the
    // build's base address, a minute apart by `time` (which outlives the
    // announcer). Only stores the pointer: the server may still be under
    // construction. Makes no announcement and starts no thread.
    explicit ServerListAnnouncer(RunningServer* server,
                                 const Brannock::TimeSource& time = Brannock::TimeSource::Steady());
    // The same for the list at `baseUrl` (see below); for tests, since the
    // program takes the address only from its build.
    ServerListAnnouncer(RunningServer* server, std::string baseUrl);

    // Announces what `hooks` supply to the list at `baseUrl`, which must read
    // "https://" followed by a host name and optionally ":" and a port, and
    // nothing else. Throws std::invalid_argument otherwise. Starts no thread.
    ServerListAnnouncer(Hooks hooks, std::string baseUrl);

    // Waits for the latest worker, up to the time-outs of its request.
    ~ServerListAnnouncer();

    ServerListAnnouncer(const ServerListAnnouncer&) = delete;
    ServerListAnnouncer& operator=(const ServerListAnnouncer&) = delete;

    // Main thread, every server tick. Announces on the first call and then at
    // the first call that comes at least kAnnounceIntervalNs after the
    // previous Announce returned. Costs one clock read otherwise.
    void Update();

    // Main thread. Takes the snapshot and starts a worker that posts it, then
    // waits for the previous worker, if any, which is therefore briefly
    // running alongside the new one. When no thread can be started the error
    // is logged and the previous worker is kept.
    void Announce();

private:
    // Worker thread. Sends `snapshot` and acts on the answer; touches nothing
    // but its own copy, the constant base address and the Stop hook.
    void Post(Snapshot snapshot) const;

    Hooks hooks;
    std::string host;
    int port = 443;
    std::optional<int64_t> lastAnnounce;
    std::jthread worker;
};
