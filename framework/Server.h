#pragma once

#include "framework/Containers.h"
#include "framework/NetworkingEndpoint.h"
#include "framework/Packet.h"
#include "framework/TimeSource.h"
#include "transport/NetworkingSockets.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Brannock
{
    // The networking library's connection handle; 0 means none.
    using ConnectionId = HSteamNetConnection;

    // The connection server: listens on a UDP port, accepts every incoming
    // connection, unwraps received datagrams, sends a clock sync to every
    // connection every 10 seconds and calls its owner at a fixed update rate.
    // It deals in bytes, not messages.
    //
    // Threads: one thread calls Update and everything else; every callback to
    // the owner runs on it, inside Update (or Kick). One Update may run per
    // thread at a time.
    class Server
    {
    public:
        // Reasons given to OnDisconnected.
        static constexpr uint32_t kDisconnectClosedByPeer = 1;
        static constexpr uint32_t kDisconnectKicked = 2;
        static constexpr uint32_t kDisconnectProblemDetectedLocally = 4;

        static constexpr int64_t kClockSyncIntervalNs = 10'000'000'000;
        static constexpr uint32_t kDefaultTickRate = 10;
        static constexpr int64_t kUpdateSleepNs = 2'000'000;
        // Received messages one Update hands to OnMessage at most.
        static constexpr uint32_t kMessagesPerUpdate = 256;

        // Takes a use of the networking library. `time` drives the clock syncs,
        // the update period and GetTick, and must outlive the server.
        explicit Server(const TimeSource& time = TimeSource::Steady());
        // Closes the listen socket and the poll group, then gives the use back.
        virtual ~Server();

        Server(const Server&) = delete;
        Server& operator=(const Server&) = delete;

        // Once per update period; the first Update calls it at once.
        virtual void OnUpdate() = 0;
        // One received message: the payload after the kind byte, decompressed
        // when it came compressed. The bytes are valid only during the call.
        virtual void OnMessage(const uint8_t* data, uint32_t size, ConnectionId connection) = 0;
        // A connection was accepted and sent its first clock sync.
        virtual void OnConnected(ConnectionId connection) = 0;
        // A connection reported by OnConnected is gone: closed by the peer (1),
        // kicked (2) or lost (4). Called once per connection; Kick also calls it
        // for an id it did not know.
        virtual void OnDisconnected(ConnectionId connection, uint32_t reason) = 0;

        // (Re)starts listening on `port` (0: any free port), on the IPv6
        // any-address when `anyIPv6` is set, else on the IPv4 any-address. A
        // tick rate of 0 keeps the current one. False when the socket could not
        // be created; the poll group and tick rate are set all the same.
        bool Host(uint16_t port, uint32_t tickRate, bool anyIPv6);

        // Stops listening. The library closes the accepted connections; no
        // OnDisconnected is reported for them and the list keeps them.
        void Close();
        bool IsListening() const { return m_listenSocket != k_HSteamListenSocket_Invalid; }

        // One pass of the connection loop: the datagrams waiting on the
        // listen socket taken in, library callbacks, up to kMessagesPerUpdate
        // received messages, the broadcast clock sync when due, OnUpdate when
        // due, what the pass sent handed to the socket, a 2 ms sleep.
        void Update();

        // Sends the packet: compressed in place when that is strictly shorter,
        // reliably for selector 0, unreliably otherwise. The packet is left as
        // sent (NetworkingEndpoint::Send). Failures are not reported.
        void Send(ConnectionId connection, Packet& packet, int reliability);

        // A clock sync with GetTick: reliably to `connection`, or unreliably to
        // every connection when it is 0. The datagram is built on the stack;
        // the networking layer copies it into a packet of its own per send.
        void SendClockSync(ConnectionId connection);

        // Closes the connection, letting queued reliable data out first, and
        // reports it with OnDisconnected(kDisconnectKicked).
        void Kick(ConnectionId connection);

        // Accepted connections not yet closed or kicked, authenticated or not.
        size_t GetClientCount() const { return m_connections.size(); }

        // All zero when `connection` is 0 or unknown to the library.
        SteamNetConnectionInfo_t GetConnectionInfo(ConnectionId connection) const;

        // The bound port; 0 when not listening.
        uint16_t GetListenPort() const;

        // The time source's reading at the start of the last Update, in
        // milliseconds (0 before the first Update).
        int64_t GetTick() const { return m_nowNs / 1'000'000; }

        uint32_t GetTickRate() const { return m_tickRate; }
        uint64_t GetUpdatePeriodMs() const { return m_updatePeriodMs; }

    private:
        void HandleStatusChanged(const NetworkingEndpoint::StatusChange& change);
        // A message the receive rule kept goes to OnMessage.
        void HandleDatagram(const ReceivedDatagram& datagram, ConnectionId connection);
        void CloseConnectionQuietly(ConnectionId connection);
        bool RemoveFromList(ConnectionId connection);

        // First in, last out: the use of the library outlasts everything else.
        NetworkingEndpoint m_endpoint;
        HSteamListenSocket m_listenSocket = k_HSteamListenSocket_Invalid;
        HSteamNetPollGroup m_pollGroup = k_HSteamNetPollGroup_Invalid;
        ISteamNetworkingSockets* m_sockets;
        Vector<ConnectionId> m_connections;
        uint32_t m_tickRate = kDefaultTickRate;
        int64_t m_lastClockSyncNs = 0;
        int64_t m_lastUpdateNs = 0;
        int64_t m_nowNs = 0;
        uint64_t m_updatePeriodMs = 1000 / kDefaultTickRate;
        // Until the first Update, both the clock sync and OnUpdate are due.
        bool m_updated = false;
        const TimeSource* m_time;
    };
}
