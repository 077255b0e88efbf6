#pragma once

class FarlinkServer;

// Announces the server to the server list once a minute from a worker thread.
// Not yet wired to the list: for now it holds its server and does nothing.
class ServerListAnnouncer
{
public:
    // `server` is not owned and outlives the announcer. Starts nothing.
    explicit ServerListAnnouncer(FarlinkServer* server) : server(server) {}

    ServerListAnnouncer(const ServerListAnnouncer&) = delete;
    ServerListAnnouncer& operator=(const ServerListAnnouncer&) = delete;

    // Called on the main thread at every server tick.
    void Update() {}

private:
    [[maybe_unused]] FarlinkServer* server;
};
