// The networking layer over ENet: one ENet host per listen socket or outgoing
// connection, the queues that hand messages and status changes to the
// application, and the service thread that drives the hosts no application
// loop polls (see the threading rules in NetworkingSockets.h and the wire
// rules in WIRE_FORMAT.md).
//
// Internal to transport/: the application sees only NetworkingSockets.h. The
// class's work is spread over files by job: the public calls
// (EnetSockets.cpp), who services which host (EnetServiceLoop.cpp), the
// connection lifecycle and timeouts (EnetConnectionLifecycle.cpp) and the
// receive limits (EnetReceiveLimits.cpp). What they use of ENet beyond its
// functions and documented fields is in EnetInternals.cpp.

#pragma once

#include "transport/MessagePool.h"
#include "transport/NetworkingSockets.h"
#include "transport/ReceivedMessageQueues.h"

#include <enet/enet.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace FarlinkTransport::Enet
{
    // ENet connect data of every Farlink connection.
    constexpr enet_uint32 kProtocolTag = 0x464C4B31;
    constexpr size_t kChannelCount = 2;
    constexpr enet_uint8 kReliableChannel = 0;
    constexpr enet_uint8 kUnreliableChannel = 1;
    // The service thread's longest wait while anything of its hosts is on its
    // way (a handshake, a close, data unacknowledged or unsent): resends and
    // waiting sends keep this pace.
    constexpr int kServiceWaitMs = 5;
    // Its longest wait otherwise: ENet then only keeps its pings (every
    // 500 ms) and our timeouts (seconds) going, and the thread looks whether
    // the application's loop still polls its listen sockets.
    constexpr int kQuietServiceWaitMs = 50;
    // A listen socket whose loop has made no pass for this long is serviced
    // by the service thread until the passes come back, so that resends,
    // pings and timeouts go on while the loop is held up.
    constexpr int64_t kLoopStalledMs = 50;
    // Bound on the events taken from one host per pass, so that one busy host
    // cannot hold its caller without end.
    constexpr int kEventsPerHostPass = 4096;
    // The datagrams one ENet service call reads from its socket at most.
    constexpr enet_uint32 kEnetDatagramsPerReceive = 256;
    // A listen socket's waiting sends are handed to ENet by the first flush
    // (FlushMessagesOnConnection) or service at least this long after the
    // last hand-over, so that under load the sends of two passes share
    // datagrams.
    constexpr auto kFlushSharingSpan = std::chrono::microseconds(3000);
    // How often a listen socket's passes check its connections for silence.
    constexpr enet_uint32 kTimeoutCheckIntervalMs = 50;

    struct Connection
    {
        HSteamNetConnection handle = 0;
        // The listen socket that accepted it; 0 for outgoing connections.
        HSteamListenSocket listenSocket = 0;
        // Outgoing connections own their host.
        ENetHost* ownHost = nullptr;
        // Null once ENet has let go of the peer.
        ENetPeer* peer = nullptr;
        ESteamNetworkingConnectionState state = k_ESteamNetworkingConnectionState_None;
        FnSteamNetConnectionStatusChanged callback = nullptr;
        int64_t userData = -1;
        SteamNetworkingIPAddr remote{};
        int endReason = 0;
        char endDebug[128] = {};
        // ENet time at which the connect began (outgoing) or arrived (incoming).
        enet_uint32 startTimeMs = 0;
        enet_uint32 timeoutMs = 0;
        int64_t messagesSent = 0;
        int64_t messagesReceived = 0;
        // A listen socket's connection: sends that wait, in order, for the
        // pass's flush.
        std::vector<std::pair<ENetPacket*, enet_uint8>> waitingSends;
        // What was sent to the peer and is still held: waiting, unsent in
        // ENet, or reliable and not yet acknowledged.
        size_t pendingSendBytes = 0;
        size_t pendingSendMessages = 0;
        // While sends are refused for a full send buffer: the ENet time of the
        // first refusal of the stretch, and of the last one.
        enet_uint32 refusedSinceMs = 0;
        enet_uint32 lastRefusedMs = 0;
        bool refusing = false;
    };

    struct ListenSocket
    {
        ENetHost* host = nullptr;
        // The host's peer slots, and how many of the first ones cover every
        // slot ENet uses (connected, shaking hands or closing): all above are
        // free.
        size_t slots = 0;
        size_t slotsInUse = 0;
        FnSteamNetConnectionStatusChanged callback = nullptr;
        // Handed on to every connection the socket accepts.
        int64_t userData = -1;
        SteamNetworkingIPAddr address{};
        // Per slot: the ENet time its half-open handshake was first seen (a
        // connect request answered, never acknowledged), 0 for other slots.
        std::vector<enet_uint32> halfOpenSinceMs;
        // Whether a connect request came in since the slots were last looked
        // at for half-open handshakes.
        bool handshakesToLookAt = false;
        // Its connections with sends waiting for the pass's flush, each once,
        // and when its last flush sent.
        std::vector<HSteamNetConnection> withWaitingSends;
        std::chrono::steady_clock::time_point lastFlush{};
        enet_uint32 lastTimeoutCheckMs = 0;
    };

    struct PendingCallback
    {
        FnSteamNetConnectionStatusChanged callback;
        SteamNetConnectionStatusChangedCallback_t info;
    };

    // The host of a closed outgoing connection, kept until the peer has
    // acknowledged the disconnect (after any lingering data) or the deadline.
    struct LingeringHost
    {
        ENetHost* host;
        enet_uint32 deadlineMs;
    };

    // Settings shared by every host: the message cap, ENet's own bound on the
    // bytes it holds per peer, and the filter in front of its receive path.
    void ApplyReceiveLimits(ENetHost* host);

    // The connection's handle as ENet's per-peer and per-packet user data.
    inline void* HandleToPeerData(HSteamNetConnection handle)
    {
        return reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
    }

    inline HSteamNetConnection PeerDataToHandle(const ENetPeer* peer)
    {
        return static_cast<HSteamNetConnection>(reinterpret_cast<uintptr_t>(peer->data));
    }

    // The running library: made by GameNetworkingSockets_Init and destroyed
    // by GameNetworkingSockets_Kill; the process-wide interface object
    // (SteamNetworkingSockets) forwards to it while it exists. Its operations
    // are those of ISteamNetworkingSockets.
    class EnetSockets final
    {
    public:
        // Starts ENet and the service thread; null with a reason when it cannot.
        static std::unique_ptr<EnetSockets> Start(SteamNetworkingErrMsg& errorMessage);
        // Closes every host without callbacks and joins the service thread.
        ~EnetSockets();

        EnetSockets(const EnetSockets&) = delete;
        EnetSockets& operator=(const EnetSockets&) = delete;

        HSteamListenSocket CreateListenSocketIP(const SteamNetworkingIPAddr& localAddress, int optionCount,
                                                const SteamNetworkingConfigValue_t* options);
        HSteamNetConnection ConnectByIPAddress(const SteamNetworkingIPAddr& address, int optionCount,
                                               const SteamNetworkingConfigValue_t* options);
        EResult AcceptConnection(HSteamNetConnection connection);
        bool CloseConnection(HSteamNetConnection connection, int reason, const char* debug, bool linger);
        bool CloseListenSocket(HSteamListenSocket socket);
        EResult SendMessageToConnection(HSteamNetConnection connection, const void* data, uint32_t size,
                                        int sendFlags, int64_t* messageNumber);
        EResult FlushMessagesOnConnection(HSteamNetConnection connection);
        int ReceiveMessagesOnConnection(HSteamNetConnection connection, SteamNetworkingMessage_t** messages,
                                        int maxMessages);
        bool GetConnectionInfo(HSteamNetConnection connection, SteamNetConnectionInfo_t* info);
        EResult GetConnectionRealTimeStatus(HSteamNetConnection connection, SteamNetConnectionRealTimeStatus_t* status,
                                            int laneCount, SteamNetConnectionRealTimeLaneStatus_t* lanes);
        bool GetListenSocketAddress(HSteamListenSocket socket, SteamNetworkingIPAddr* address);
        HSteamNetPollGroup CreatePollGroup();
        bool DestroyPollGroup(HSteamNetPollGroup group);
        bool SetConnectionPollGroup(HSteamNetConnection connection, HSteamNetPollGroup group);
        int ReceiveMessagesOnPollGroup(HSteamNetPollGroup group, SteamNetworkingMessage_t** messages,
                                       int maxMessages);
        void RunCallbacks();

        // The records of received messages; lives on past the library while
        // messages of it are held.
        MessagePool& Pool() { return *m_pool; }

        // With the lock held (ENet's free callbacks run under it).
        Connection* FindLocked(HSteamNetConnection handle);

        // ENet's intercept hook, with the lock held.
        static int InterceptDatagram(ENetHost* host, ENetEvent* event);
        // ENet lets go of a packet we sent; always with the lock held, since
        // every ENet call is made under it.
        static void OnSentPacketFreed(ENetPacket* packet);

    private:
        EnetSockets() = default;

        // Who services which host (EnetServiceLoop.cpp).
        void ServiceLoop();
        // Ends the service thread's wait at once when it waits quietly, so
        // that what the caller started is serviced on the busy pace.
        void WakeServiceLocked();
        // One pass over a listen socket: take in what arrived, answer and
        // resend, check half-open handshakes and silent connections.
        void ServiceListenSocketLocked(HSteamListenSocket handle, ListenSocket& socket);
        // Services the host until ENet has nothing more waiting for this
        // pass: its receive stops at a connect or a disconnect, and after a
        // bounded number of datagrams.
        void ServiceHostLocked(ENetHost* host, HSteamListenSocket listenSocket);
        // Sends what the host has queued, at once.
        void FlushLocked(ENetHost* host);
        void ServiceLingeringLocked();

        // ENet walks every peer slot of a host in each service and flush
        // call, however few are used. Around such a call on a listen socket's
        // host this shows ENet only the slots in use; the receive filter
        // shows it every slot while it handles a connect request, which takes
        // a free one. Outgoing hosts have one slot and are left alone.
        class SlotsInUseScope
        {
        public:
            SlotsInUseScope(EnetSockets& sockets, ENetHost* host);
            ~SlotsInUseScope();
            SlotsInUseScope(const SlotsInUseScope&) = delete;
            SlotsInUseScope& operator=(const SlotsInUseScope&) = delete;

        private:
            EnetSockets& m_sockets;
            ListenSocket* m_socket = nullptr;
        };

        // The checks of a send to `handle` of `size` bytes; k_EResultOK with
        // `connection` set when it may go.
        EResult CheckSendLocked(HSteamNetConnection handle, uint32_t size, Connection*& connection);
        // Queues a packet that passed CheckSendLocked and counts it as
        // pending; on failure the packet is destroyed.
        EResult QueueSendLocked(Connection& connection, ENetPacket* packet, int sendFlags, int64_t* messageNumber);
        // Gives the connection's waiting sends to ENet (or drops them when its
        // peer is gone), and those of all of a listen socket's connections.
        void HandOverSendsLocked(Connection& connection);
        void HandOverSendsLocked(ListenSocket& socket);
        // The listen socket's waiting sends, when its last hand-over is
        // kFlushSharingSpan ago or more; true when it handed them over.
        bool HandOverDueSendsLocked(ListenSocket& socket);
        // A send was refused for the full send buffer: a peer that stays
        // behind is dropped (WIRE_FORMAT.md).
        void NoteSendRefusedLocked(Connection& connection);

        // The connection lifecycle (EnetConnectionLifecycle.cpp).
        void HandleConnectLocked(ENetPeer* peer, enet_uint32 data, HSteamListenSocket listenSocket);
        void HandleReceiveLocked(ENetPeer* peer, ENetPacket* packet);
        void HandleDisconnectLocked(ENetPeer* peer, enet_uint32 data);
        void CheckTimeoutLocked(Connection& connection, enet_uint32 nowMs);
        // Drops the peer at once with `code` and reports ProblemDetectedLocally.
        void DropLocked(Connection& connection, int code, const char* debug);
        void ChangeStateLocked(Connection& connection, ESteamNetworkingConnectionState state, int endReason,
                               const char* debug);
        void FillInfoLocked(const Connection& connection, SteamNetConnectionInfo_t& info) const;
        Connection* FromPeerLocked(const ENetPeer* peer);
        void CloseLocked(Connection& connection, enet_uint32 code, bool linger);
        void RemoveLocked(HSteamNetConnection handle);
        // Defined beside the settings it reads (EnetSockets.cpp).
        void ApplyTimeoutLocked(Connection& connection);
        // Half-open handshakes (EnetConnectionLifecycle.cpp): those new since
        // the last look get the connection timeout.
        void LookAtHandshakesLocked(ListenSocket& socket);
        // Gives up the half-open handshakes that have outlived the timeout
        // they were given; ENet alone would notice it only at its next
        // resend of the answer, up to half as late again.
        void ExpireHandshakesLocked(ListenSocket& socket);
        // Before ENet handles a connect request to a full socket, or one
        // whose address holds all its slots: the oldest half-open handshake
        // (of that address, when the address is what is full) gives way.
        void MakeRoomForConnectLocked(ListenSocket& socket, enet_uint32 fromHost);

        // The receive limits (EnetReceiveLimits.cpp).
        // Refuses a datagram with a hostile fragment start (1) and strips the
        // data commands that would take a connection or the socket beyond
        // what they may hold (0).
        int FilterDatagramLocked(ENetHost* host);
        // Sums what the listen socket's connections hold, once per service.
        void MeasureListenBuffersLocked(HSteamListenSocket listenSocket);
        ListenSocket* ListenSocketOfLocked(const ENetHost* host);

        std::mutex m_mutex;
        std::atomic<bool> m_stopping{false};
        std::thread m_serviceThread;
        // A loopback socket in the service thread's wait: a datagram sent to
        // it ends the wait.
        ENetSocket m_wakeSocket = ENET_SOCKET_NULL;
        ENetAddress m_wakeAddress{};
        // Whether the service thread waits on the quiet pace (or is about
        // to): only then does a call need to wake it.
        bool m_quietWait = false;
        // The steady clock in milliseconds at the application loop's last pass
        // (RunCallbacks), which the service thread reads to see it stall.
        std::atomic<int64_t> m_lastLoopPassMs{0};

        std::unordered_map<HSteamNetConnection, std::unique_ptr<Connection>> m_connections;
        std::unordered_map<HSteamListenSocket, ListenSocket> m_listenSockets;
        ReceivedMessageQueues m_received;
        std::vector<PendingCallback> m_pendingCallbacks;
        std::vector<LingeringHost> m_lingering;
        // What the connections of the listen socket being serviced hold, and
        // how many there are; 0 while an outgoing host is serviced.
        HSteamListenSocket m_measuredListenSocket = 0;
        // The listen socket whose host shows ENet only its slots in use.
        ListenSocket* m_slotsInUseSocket = nullptr;
        size_t m_listenBufferedBytes = 0;
        size_t m_listenConnections = 0;

        MessagePool* m_pool = nullptr;
    };

    // The running library, or null.
    EnetSockets* Running();
    // A connection handle never given out before in this process.
    HSteamNetConnection NextConnectionHandle();
}
