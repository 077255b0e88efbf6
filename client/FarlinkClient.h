#pragma once

#include "client/ClientOwner.h"
#include "client/RemotePlayer.h"
#include "client/TaskQueue.h"
#include "framework/Client.h"
#include "framework/Containers.h"
#include "framework/Map.h"
#include "framework/TimeSource.h"
#include "protocol/BuildVersion.h"
#include "protocol/ClientMessages.h"
#include "protocol/MessageHandlerTable.h"
#include "protocol/ServerMessageFactory.h"
#include "protocol/ServerMessages.h"
#include "server/RepeatedLineLimiter.h"

#include <cstddef>
#include <cstdint>

namespace Farlink
{
    // The client library's side of the connection to one server: authenticates
    // once per connection with the local character's pose, house, gender and
    // gear, reports its movement at most every 100 ms, keeps one RemotePlayer
    // per other player and applies the server's time of day, weather and
    // season. Lives inside its owner (ClientPlugin). Game thread only; the
    // connection events arrive inside Client::Update and Client::Close.
    struct FarlinkClient : public Brannock::Client
    {
    public:
        static constexpr const char* kVersion = Brannock::kBuildVersion;
        static constexpr std::int64_t kMovementReportIntervalNs = 100'000'000;
        // Each send serializes into a buffer of this size from the thread's
        // scratch allocator; a message whose field list's bound exceeds it is
        // not sent.
        static constexpr std::size_t kSendBufferBytes = 64 * 1024;
        // The most other players shown at once. A server holds four players;
        // joins beyond this are logged once per connection and ignored.
        static constexpr std::size_t kMaxRemotePlayers = 128;
        // Groups of lines the server can make the client repeat that are
        // written in full in one window (RepeatedLineLimiter): lines about
        // more players than this are counted together, so a window holds at
        // most kLineGroups * RepeatedLineLimiter::kLinesPerWindow full lines.
        static constexpr std::size_t kLineGroups = 16;

        // owner must outlive the client. `time` drives the movement report
        // interval and the synchronised clock, and must outlive the client.
        explicit FarlinkClient(ClientOwner* owner, const Brannock::TimeSource& time = Brannock::TimeSource::Steady());
        // Removes every remote character, then the queue, the handlers and the
        // connection client.
        ~FarlinkClient() override;

        void OnWorldBegin(void* hostObject);
        // Removes the remote characters, while their world is still there;
        // the connection stays. Until the next world begins (and a tick hands
        // over its player controller) joins and world updates are kept, not
        // applied.
        void OnWorldEnd(void* hostObject);

        // Every host tick, before Client::Update. Does nothing unless the
        // controller's pawn is a player character, a world is loaded and the
        // connection is up; then runs the queued tasks, reports the movement
        // when 100 ms have passed (once authenticated) and moves the remote
        // characters.
        void GameTick(void* playerController);

        // Serializes the message into a scratch buffer and sends it reliably.
        // False when the connection is not up (nothing sent), or when the
        // message does not fit the scratch memory (logged, nothing sent).
        // Takes nothing from the general heap of its own (the compression of
        // the packet takes its working memory there).
        bool Send(const Brannock::ClientMessage& message);

        // Removes every remote character.
        void ClearRemotePlayers();

        // Sends the AuthenticationRequest unless already authenticated. Runs as
        // the task queued by OnConnected, inside GameTick.
        void SendAuthenticationRequest();

        std::size_t RemotePlayerCount() const { return m_remotePlayers.size(); }
        // The remote player of this id, or null.
        const RemotePlayer* FindRemotePlayer(std::uint32_t id) const;
        bool IsInWorld() const { return m_inWorld; }
        bool IsAuthenticated() const { return m_authenticated; }

        void OnMessage(const std::uint8_t* data, std::uint32_t size) override;
        void OnDisconnected(Brannock::DisconnectReason reason) override;
        // At the end of each Client::Update, once the update's messages were
        // handled: while a world is loaded and the owner has a player
        // controller, spawns and dresses the characters of the joins that no
        // later message removed and applies the latest world update (else
        // both wait); then writes the counts of the lines held back that are
        // due.
        void OnUpdate() override;
        void OnClockSyncRefused(std::uint64_t serverTimeMs, std::uint64_t estimateMs) override;
        void OnAddressRefused(std::string_view address, std::string_view why) override;

    protected:
        void OnConnected() override;
        // Fills the handler table: each handler takes the message over into an
        // owning pointer of its own type, so that it is destroyed when the
        // handler returns.
        void BindMessageHandlers();

    private:
        // What a received message runs, one per server message type; those
        // the server never sends are dropped.
        void HandleMessage(Brannock::AuthenticationResponse& message) { HandleAuthenticationResponse(message); }
        void HandleMessage(Brannock::NotifyPlayerLeft& message) { HandleNotifyPlayerLeft(message); }
        void HandleMessage(Brannock::NotifyPlayerJoined& message) { HandleNotifyPlayerJoined(message); }
        void HandleMessage(Brannock::NotifyCharacterMove& message) { HandleNotifyCharacterMove(message); }
        void HandleMessage(Brannock::NotifyWorldUpdate& message) { HandleNotifyWorldUpdate(message); }
        void HandleMessage(Brannock::ServerMessage& message) { HandleIgnored(message); }

        void HandleAuthenticationResponse(Brannock::AuthenticationResponse& message);
        void HandleIgnored(Brannock::ServerMessage& message);
        void HandleNotifyPlayerLeft(Brannock::NotifyPlayerLeft& message);
        void HandleNotifyPlayerJoined(Brannock::NotifyPlayerJoined& message);
        void HandleNotifyCharacterMove(Brannock::NotifyCharacterMove& message);
        void HandleNotifyWorldUpdate(Brannock::NotifyWorldUpdate& message);
        // The pending spawns, then the pending world update.
        void ApplyPending();
        void ApplyPendingSpawns();
        void ApplyPendingWorldUpdate();
        void ApplyTimeOfDay(const Brannock::NotifyWorldUpdate& message);
        void ApplyWeather(const Brannock::NotifyWorldUpdate& message);
        void ApplySeason(const Brannock::NotifyWorldUpdate& message);
        void SendMovementReport();
        // The pawn of the owner's stored controller.
        void* LocalCharacter() const;

        const Brannock::TimeSource& m_time;
        // One handler per server opcode, each taking the built message by
        // reference.
        Brannock::MessageHandlerTable<Brannock::ServerMessageFactory> m_handlers;
        std::int64_t m_lastMovementReportNs;
        bool m_inWorld = false;
        bool m_authenticated = false;
        TaskQueue m_tasks;
        ClientOwner* m_owner;
        Brannock::Map<std::uint32_t, Brannock::UniquePtr<RemotePlayer>> m_remotePlayers;
        // Whether this connection's joins went past kMaxRemotePlayers.
        bool m_remotePlayerCapLogged = false;
        // The joins whose characters OnUpdate spawns, of this update or kept
        // from updates between worlds: each is a remote player in the map not
        // spawned yet. A leave takes its join out again; a join for an id in
        // the map adds nothing. So at most one per remote player
        // (kMaxRemotePlayers).
        struct PendingSpawn
        {
            std::uint32_t id;
            std::uint8_t gender;
            std::uint8_t house;
            Brannock::Vector<Brannock::GearItem> gear;
        };
        Brannock::Vector<PendingSpawn> m_pendingSpawns;
        // The latest world update (of this update, or since the world ended),
        // which OnUpdate applies.
        Brannock::NotifyWorldUpdate m_pendingWorldUpdate;
        bool m_worldUpdatePending = false;
        // Lines the server can make the client repeat at will: grouped by the
        // player they are about, or by the server for the rest.
        RepeatedLineLimiter m_lines;
    };
}
