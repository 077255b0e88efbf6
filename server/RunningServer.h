#pragma once

#include "framework/Server.h"
#include "protocol/BuildVersion.h"

#include <cstddef>
#include <cstdint>

namespace Brannock
{
    struct ServerMessage;
}

class PlayerRegistry;
struct ServerSettings;
class World;

// What the parts that reach the running server without a reference (players,
// the world, the announcer, the Lua layer) may ask of it. FarlinkServer is the
// one implementation; this header lets those parts build without the whole
// server and its mods. Main thread only, except where a call says otherwise.
class RunningServer
{
public:
    // The version a client must present and the server list is told.
    static constexpr const char* kVersion = Brannock::kBuildVersion;

    // Serializes `message` and sends it reliably to `connection`; failures are
    // not reported.
    virtual void Send(Brannock::ConnectionId connection, const Brannock::ServerMessage& message) = 0;

    virtual PlayerRegistry& GetPlayers() = 0;
    virtual World& GetWorld() = 0;
    virtual const ServerSettings& GetSettings() const = 0;
    // The bound port; 0 when not listening.
    virtual uint16_t GetListenPort() const = 0;

    // Asks the loop to end after its current pass. Any thread; returns at once.
    virtual void Stop() = 0;
    // Stop, and have the program end with `code`. Any thread.
    virtual void Exit(int code) = 0;

protected:
    RunningServer() = default;
    // Not destroyed through this interface.
    ~RunningServer() = default;
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;
};

// The one running server, for the code that reaches it without a reference
// (players, the world, the Lua layer). Set during construction before
// config.json is read, cleared once the mods are gone; main thread only.
extern RunningServer* g_FarlinkServer;
