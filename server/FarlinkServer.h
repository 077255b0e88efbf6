#pragma once

#include "framework/Containers.h"
#include "framework/Server.h"
#include "protocol/ClientMessageFactory.h"
#include "protocol/ClientMessages.h"
#include "protocol/MessageHandlerTable.h"
#include "protocol/ServerMessages.h"
#include "scripting/ScriptManager.h"
#include "server/Log.h"
#include "server/Paths.h"
#include "server/PeerLineLimiter.h"
#include "server/PlayerRegistry.h"
#include "server/RunningServer.h"
#include "server/SendBuffer.h"
#include "server/ServerListAnnouncer.h"
#include "server/ServerSettings.h"
#include "server/World.h"
#include "transport/TransportTuning.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

// The dedicated server: one per process, on the entry's stack. Construction
// sets up logging, reads config.json, opens the listen port and loads the
// mods; Run is the main loop. Everything but Stop and Exit runs on the main
// thread.
class FarlinkServer final : public Brannock::Server, public RunningServer
{
public:
    // Each send serializes into a buffer of this size, kept per sending
    // thread and reused (SendBuffer).
    static constexpr size_t kSendBufferBytes = SendBuffer::kBytes;
    // The most a join notice takes: so many that the three a joiner gets on a
    // full server of four, with its response and world update, fit what a
    // connection may have pending. A notice keeps as many whole gear entries,
    // in order, as fit.
    static constexpr size_t kJoinNoticeBytes = FarlinkTransport::kPendingSendBytes / 4;
    // A joining player's first pose is stamped this far in the past.
    static constexpr int64_t kJoinPoseAgeMs = 100;
    // An accepted connection that has not authenticated this long after it
    // was accepted is closed; an honest client authenticates as soon as it is
    // in a world.
    static constexpr int64_t kAuthenticationTimeoutMs = 60'000;
    // Listen slots kept free for new connections by closing the oldest
    // unauthenticated ones: room for the connect requests that arrive between
    // two passes of the loop.
    static constexpr size_t kSlotsKeptFree = 32;
    // What the program ends with when it could open no port at all.
    static constexpr int kNoPortExitCode = 1;

    // Throws when the logs folder or a log file cannot be made; config.json
    // problems are logged and the defaults kept. Sets g_FarlinkServer.
    // `time` (which outlives the server) drives the framework's loop, the
    // announcer's interval and the authentication time-out; `listing` says
    // where and how often the server is announced. Tests pass their own.
    explicit FarlinkServer(const Brannock::TimeSource& time = Brannock::TimeSource::Steady(),
                           ServerListAnnouncer::Listing listing = ServerListAnnouncer::BuildListing());
    // Mods get `shutdown` first, with everything still intact; then
    // g_FarlinkServer is cleared and the members go in reverse order.
    ~FarlinkServer() override;

    FarlinkServer(const FarlinkServer&) = delete;
    FarlinkServer& operator=(const FarlinkServer&) = delete;

    // Serves until Stop is requested (then closes the listen socket) or the
    // listen socket goes away.
    void Run();
    // Asks the loop to end after its current pass. Any thread; returns at once;
    // safe in a signal handler.
    void Stop() override;
    // Stop, and have the program end with `code` (a mod's os.exit). Any thread.
    void Exit(int code) override;
    // The code the program ends with: 0 unless Exit asked for another or no
    // port could be opened (kNoPortExitCode). Kept
    // after the server is gone, since a mod's shutdown handler may call Exit.
    static int GetExitCode() { return exitCode.load(); }

    // Serializes `message` into a kSendBufferBytes buffer and sends it
    // reliably; failures are not reported. A message that may not fit the
    // buffer is never sent in part: it is logged as an error and not sent;
    // so is one that, compressed as it is sent, is larger than the
    // networking layer takes.
    void Send(Brannock::ConnectionId connection, const Brannock::ServerMessage& message) override;

    PlayerRegistry& GetPlayers() override { return players; }
    World& GetWorld() override { return world; }
    ServerSettings& GetSettings() { return settings; }
    const ServerSettings& GetSettings() const override { return settings; }
    uint16_t GetListenPort() const override { return Brannock::Server::GetListenPort(); }

protected:
    void OnUpdate() override;
    void OnMessage(const uint8_t* data, uint32_t size, Brannock::ConnectionId connection) override;
    void OnConnected(Brannock::ConnectionId connection) override;
    void OnDisconnected(Brannock::ConnectionId connection, uint32_t reason) override;

private:
    // Opens the configured port or, while that fails, each following one
    // once; false when none could be opened.
    bool Listen();
    // The join notice about `player`, as sent to the others and to a joiner,
    // within kJoinNoticeBytes: gear entries that do not fit are left out, the
    // first ones kept, with a warning naming the player.
    Brannock::NotifyPlayerJoined MakeJoinNotice(const Player& player);
    // The peer's address and port as text ("a.b.c.d:port", "[v6]:port").
    std::string AddressText(Brannock::ConnectionId connection) const;
    // Fills the handler table: the join request goes to
    // HandleAuthenticationRequest, every other message needs the
    // connection's player, and a connection without one is kicked.
    void BindMessageHandlers();
    // What a message from a connection with a player runs, one per client
    // message type but the join request; a handler may take the message's
    // contents over.
    void HandlePlayerMessage(Brannock::ConnectionId connection, Player& player, Brannock::CharacterMoveRequest& request)
    {
        HandleCharacterMoveRequest(connection, player, request);
    }
    void HandlePlayerMessage(Brannock::ConnectionId connection, Player& player,
                             Brannock::SendChatMessageRequest& request)
    {
        HandleSendChatMessageRequest(connection, player, request);
    }
    // Only for a connection without a player: OnMessage answers a join
    // request from a player before the request is built.
    void HandleAuthenticationRequest(Brannock::ConnectionId connection, Brannock::AuthenticationRequest& request);
    void HandleCharacterMoveRequest(Brannock::ConnectionId connection, Player& player,
                                    Brannock::CharacterMoveRequest& request);
    void HandleSendChatMessageRequest(Brannock::ConnectionId connection, Player& player,
                                      Brannock::SendChatMessageRequest& request);
    // Kicks the connections still without a player kAuthenticationTimeoutMs
    // after they were accepted.
    void CloseUnauthenticated();
    void ForgetUnauthenticated(Brannock::ConnectionId connection);
    // While the connections fill more than all but kSlotsKeptFree of the
    // listen socket's slots, kicks the oldest that has not authenticated, so
    // that a player's connect request still finds a free slot.
    void MakeRoomForNewConnections();

    Paths paths;
    Log log;
    PlayerRegistry players;
    ServerListAnnouncer announcer;
    // Held so that the destructor can end the mods before the members that
    // their shutdown handlers still use.
    std::optional<ScriptManager> scripts;
    World world;
    std::atomic<bool> running;
    static std::atomic<int> exitCode;
    int64_t lastUpdate;
    // One handler per client opcode, each taking the built message by
    // reference and the sender's connection.
    Brannock::MessageHandlerTable<Brannock::ClientMessageFactory, Brannock::ConnectionId> handlers;
    ServerSettings settings;
    // Accepted connections without a player, with GetTick at their acceptance.
    Brannock::Vector<std::pair<Brannock::ConnectionId, int64_t>> unauthenticated;
    // The lines a peer can make the server write at will, limited per
    // connection and per source address; last, so that its final summaries
    // reach the log before the Log is gone.
    PeerLineLimiter repeatedLines;
};
