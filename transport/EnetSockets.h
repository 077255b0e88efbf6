// The networking layer over ENet: one ENet host per listen socket or outgoing
// connection, a service thread that drives every host, and queues that hand
// messages and status changes to the application (see WIRE_FORMAT.md).
//
// Internal to transport/: the application sees only NetworkingSockets.h. The
// class's work is spread over files by job: the public calls
// (EnetSockets.cpp), the service thread (EnetServiceLoop.cpp), the connection
// lifecycle and timeouts (EnetConnectionLifecycle.cpp) and the receive limits
// (EnetReceiveLimits.cpp).

#pragma once

#include "transport/ArrivalWatch.h"
#include "transport/MessagePool.h"
#include "transport/NetworkingSockets.h"
#include "transport/ReceivedMessageQueues.h"
#include "transport/YieldingMutex.h"

#include <enet/enet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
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
    // ENet's own fragmenter cuts a packet into pieces of its MTU (576 at the
    // least) less the headers, so an honest fragment carries at least this
    // much; a start claiming more fragments than that allows is hostile.
    constexpr uint32_t kMinimumFragmentBytes = 512;
    // Longest sleep of the service thread while no datagram arrives; also the
    // longest a send without the no-Nagle bit waits: such sends are handed to
    // ENet together once per this period, so that a connection gets one
    // datagram per period however many messages it is sent.
    constexpr int kServiceWaitMs = 5;
    // Longest sleep while nothing is on its way: no waiting send, no peer with
    // data unacknowledged or queued, none connecting or closing. ENet then
    // only keeps its pings (every 500 ms) and our timeouts (seconds) going.
    constexpr int kQuietServiceWaitMs = 50;
    // Shortest service pass, wait included.
    constexpr auto kMinimumServicePass = std::chrono::microseconds(1000);
    // Bound on the events taken from one host per pass, so that one busy host
    // cannot starve the others.
    constexpr int kEventsPerHostPass = 4096;
    // The datagrams one ENet service call reads from its socket at most.
    constexpr enet_uint32 kEnetDatagramsPerReceive = 256;
    // How long a listen socket stays the application's after its last
    // receive pass (ReceiveOnListenSocket): meanwhile the service thread
    // leaves its socket alone; after it, the thread takes the socket back, so
    // that resends, pings and timeouts go on while the application is busy.
    constexpr auto kApplicationServiceSpan = std::chrono::milliseconds(kQuietServiceWaitMs);
    // How often the application's passes check their connections for
    // silence, while the service thread leaves them alone.
    constexpr auto kApplicationTimeoutCheckInterval = std::chrono::milliseconds(kQuietServiceWaitMs);
    // Shortest time between two flushes of the application's passes that
    // send: under load every pass has sends, and those of two passes in a
    // row then share datagrams, as many as the period would put together; a
    // send still leaves within kServiceWaitMs (the wake timer sees to it
    // should a pass run long).
    constexpr auto kApplicationFlushInterval = std::chrono::microseconds(3000);

    // The release function of every received message.
    void ReleaseReceivedMessage(SteamNetworkingMessage_t* message);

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
        // Sends that may wait, in order, until the next hand-over to ENet.
        std::vector<std::pair<ENetPacket*, enet_uint8>> waitingSends;
        // Bytes sent to the peer that are still held: waiting for the next
        // hand-over, unsent in ENet, or reliable and not yet acknowledged.
        size_t pendingSendBytes = 0;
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
        // The application's last receive pass on the socket; the epoch while
        // it never made one.
        std::chrono::steady_clock::time_point applicationPass{};
        // When the application's last flush sent something.
        std::chrono::steady_clock::time_point applicationFlush{};
        // When the service thread takes the socket back unless a pass comes
        // first: the take-over timer is armed for it. Passes move it on only
        // when it comes near, so that they rarely touch the timer.
        std::chrono::steady_clock::time_point takeOverDeadline = std::chrono::steady_clock::time_point::max();
        // When the application's passes last checked for silent connections.
        std::chrono::steady_clock::time_point applicationTimeoutCheck{};
        // Tells the application's passes whether anything arrived, so that a
        // pass with nothing to take in makes no receive call; null before the
        // first pass and where the system has no such watch.
        std::unique_ptr<ArrivalWatch> arrivals;
        bool arrivalsStarted = false;
        // When a pass last serviced the host, and whether ENet may still hold
        // what that service did not take in.
        std::chrono::steady_clock::time_point applicationService{};
        bool applicationMoreWaiting = true;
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

    class EnetSockets final : public ISteamNetworkingSockets
    {
    public:
        bool Start(SteamNetworkingErrMsg& errorMessage);
        void Stop();

        HSteamListenSocket CreateListenSocketIP(const SteamNetworkingIPAddr& localAddress, int optionCount,
                                                const SteamNetworkingConfigValue_t* options) override;
        HSteamNetConnection ConnectByIPAddress(const SteamNetworkingIPAddr& address, int optionCount,
                                               const SteamNetworkingConfigValue_t* options) override;
        EResult AcceptConnection(HSteamNetConnection connection) override;
        bool CloseConnection(HSteamNetConnection connection, int reason, const char* debug, bool linger) override;
        bool CloseListenSocket(HSteamListenSocket socket) override;
        EResult SendMessageToConnection(HSteamNetConnection connection, const void* data, uint32_t size,
                                        int sendFlags, int64_t* messageNumber) override;
        void SendMessages(int messageCount, SteamNetworkingMessage_t* const* messages, int64_t* results) override;
        EResult FlushMessagesOnConnection(HSteamNetConnection connection) override;
        int ReceiveMessagesOnConnection(HSteamNetConnection connection, SteamNetworkingMessage_t** messages,
                                        int maxMessages) override;
        bool GetConnectionInfo(HSteamNetConnection connection, SteamNetConnectionInfo_t* info) override;
        EResult GetConnectionRealTimeStatus(HSteamNetConnection connection, SteamNetConnectionRealTimeStatus_t* status,
                                            int laneCount, SteamNetConnectionRealTimeLaneStatus_t* lanes) override;
        bool GetListenSocketAddress(HSteamListenSocket socket, SteamNetworkingIPAddr* address) override;
        HSteamNetPollGroup CreatePollGroup() override;
        bool DestroyPollGroup(HSteamNetPollGroup group) override;
        bool SetConnectionPollGroup(HSteamNetConnection connection, HSteamNetPollGroup group) override;
        int ReceiveMessagesOnPollGroup(HSteamNetPollGroup group, SteamNetworkingMessage_t** messages,
                                       int maxMessages) override;
        void RunCallbacks() override;

        // The application's pass over a listen socket (TransportTuning.h).
        void ReceiveOnListenSocket(HSteamListenSocket socket);
        void FlushListenSocket(HSteamListenSocket socket);

        // ENet's intercept hook, with the lock held.
        static int InterceptDatagram(ENetHost* host, ENetEvent* event);
        // ENet lets go of a packet we sent; always with the lock held, since
        // every ENet call is made under it.
        static void OnSentPacketFreed(ENetPacket* packet);
        // The same for a packet over a message of SendMessages, which it
        // then releases.
        static void OnSentMessageFreed(ENetPacket* packet);

    private:
        // The service thread (EnetServiceLoop.cpp).
        void ServiceLoop();
        // Brings the service thread out of poll and keeps it out while the
        // caller holds the lock: a socket closed while poll still holds it
        // stays bound until poll returns.
        void PausePollingLocked();
        void ResumePollingLocked();
        // Brings the service thread out of its sleep at once, quiet or not.
        void WakeNowLocked();
        // Ends a quiet sleep of the service thread at once, so that what the
        // caller just started (a connection, a close) is serviced on the busy
        // pace.
        void WakeQuietPollLocked();
        // Ends a quiet sleep of the service thread by `deadline` at the latest.
        void ServiceQuietPollByLocked(std::chrono::steady_clock::time_point deadline);
        // Sets the wake timer to what a quiet sleep must end for: the earliest
        // request since the service thread's last pass, and the hand-over of
        // waiting sends. Moves it later, too, once a hand-over is done.
        void RescheduleQuietPollLocked();
        void SetWakeTimerLocked(std::chrono::steady_clock::time_point expiry);
        // Sets the take-over timer to the earliest take-over deadline of the
        // listen sockets the application serves.
        void RescheduleTakeOverLocked();
        // Whether every host is one the application's passes serve (or there
        // is none), so that the service thread has nothing to do until a
        // timer or a call wakes it.
        bool OnlyApplicationServedLocked(std::chrono::steady_clock::time_point now) const;
        // Whether anything is on its way, so that the service thread keeps to
        // kServiceWaitMs.
        bool BusyLocked() const;
        // Whether no peer exists at all, not even one still shaking hands, so
        // that nothing but an arriving datagram or a call can give the service
        // thread work.
        bool IdleLocked() const;
        // Whether the application's passes serve the socket (see
        // kApplicationServiceSpan), so that the service thread leaves it be.
        static bool ServicedByApplication(const ListenSocket& socket, std::chrono::steady_clock::time_point now);
        bool ServicedByApplicationLocked(const Connection& connection, std::chrono::steady_clock::time_point now) const;
        // Services the host once; true when ENet may still hold datagrams or
        // events that the call did not take (it stops at a connect or a
        // disconnect, and after a bounded number of either).
        bool ServiceHostLocked(ENetHost* host, HSteamListenSocket listenSocket);
        // Whether the application's pass over `socket` must service its host:
        // something arrived, ENet may hold more, or a resend, ping or
        // handshake step may be due.
        bool ApplicationServiceDueLocked(ListenSocket& socket, std::chrono::steady_clock::time_point now);
        // Sends what the host has queued, at once.
        void FlushLocked(ENetHost* host);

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
        void ServiceLingeringLocked();
        // Gives the connection's waiting sends to ENet (or drops them when
        // its peer is gone); they leave with the host's next service call.
        void HandOverSendsLocked(Connection& connection);
        // Every connection's waiting sends, or those of one listen socket's
        // connections (`only`); when `flush`, they leave at once instead of
        // with the hosts' next service call.
        void HandOverAllSendsLocked(bool flush, HSteamListenSocket only = 0);
        // An application thread's pass (RunCallbacks) while the service thread
        // sleeps quietly: hands the waiting sends over itself when the period
        // ends before the thread's next pass is due and no connection has a
        // second send waiting (so that sharing datagrams gains nothing yet),
        // and the service thread need not wake for them.
        void HandOverBeforeNextPassLocked();

        // The checks of a send to `handle` of `size` bytes; k_EResultOK with
        // `connection` set when it may go.
        EResult CheckSendLocked(HSteamNetConnection handle, uint32_t size, Connection*& connection);
        // Queues a packet that passed CheckSendLocked and counts it as
        // pending; on failure the packet is destroyed.
        EResult QueueSendLocked(Connection& connection, ENetPacket* packet, int sendFlags, int64_t* messageNumber);

        // The connection lifecycle (EnetConnectionLifecycle.cpp).
        void HandleConnectLocked(ENetPeer* peer, enet_uint32 data, HSteamListenSocket listenSocket);
        void HandleReceiveLocked(ENetPeer* peer, ENetPacket* packet);
        void HandleDisconnectLocked(ENetPeer* peer, enet_uint32 data);
        void CheckTimeoutLocked(Connection& connection, enet_uint32 nowMs);
        void ChangeStateLocked(Connection& connection, ESteamNetworkingConnectionState state, int endReason,
                               const char* debug);
        void FillInfoLocked(const Connection& connection, SteamNetConnectionInfo_t& info) const;
        Connection* FindLocked(HSteamNetConnection handle);
        Connection* FromPeerLocked(const ENetPeer* peer);
        void CloseLocked(Connection& connection, enet_uint32 code, bool linger);
        void RemoveLocked(HSteamNetConnection handle);
        // Defined beside the settings it reads (EnetSockets.cpp).
        void ApplyTimeoutLocked(Connection& connection);

        // The receive limits (EnetReceiveLimits.cpp).
        // Refuses a datagram with a hostile fragment start (1) and strips the
        // data commands from one whose connection holds all it may (0).
        int FilterDatagramLocked(ENetHost* host);
        bool ReceiveBufferFullLocked(Connection& connection, const ENetPeer& peer);
        // Sums what the listen socket's connections hold, once per pass.
        void MeasureListenBuffersLocked(HSteamListenSocket listenSocket);

        YieldingMutex m_mutex;
        bool m_running = false;
        std::atomic<bool> m_stopping{false};
        std::thread m_serviceThread;
        // A timer in the service thread's poll: armed in the past to wake it
        // at once, or at a deadline to end a quiet sleep then without waking
        // it before; other threads move it without a wake-up.
        int m_wakeTimer = -1;
        // When the wake timer expires; max() while it is disarmed.
        std::chrono::steady_clock::time_point m_wakeTimerExpiry = std::chrono::steady_clock::time_point::max();
        // A second timer in the poll, for the take-over of a listen socket
        // whose application passes stop (its deadline), and its expiry.
        int m_takeOverTimer = -1;
        std::chrono::steady_clock::time_point m_takeOverTimerExpiry = std::chrono::steady_clock::time_point::max();
        // By when the service thread must pass for what other threads asked
        // since its last pass (the hand-over of waiting sends aside).
        std::chrono::steady_clock::time_point m_serviceDue = std::chrono::steady_clock::time_point::max();
        bool m_inPoll = false;
        // The service thread sleeps beyond the busy pace (kQuietServiceWaitMs,
        // or until woken when idle): what needs it sooner arms the wake timer.
        bool m_quietPoll = false;
        int m_pollPauses = 0;
        std::condition_variable_any m_pollChanged;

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

        // Connections with waiting sends, each once, and whether one of them
        // has more than one.
        std::vector<HSteamNetConnection> m_withWaitingSends;
        bool m_sendsShareDatagrams = false;
        std::chrono::steady_clock::time_point m_nextHandOver{};
        // The hosts one flushing hand-over sends on; kept for its capacity.
        std::vector<ENetHost*> m_handOverHosts;

        // Never reset, so that no handle is reused while the process runs.
        HSteamNetConnection m_nextConnection = 1;
        HSteamListenSocket m_nextListenSocket = 1;
        HSteamNetPollGroup m_nextPollGroup = 1;
    };

    // The one instance, never destroyed: objects that shut the library down
    // may themselves be destroyed at process exit, in any order.
    EnetSockets& Sockets();
}
