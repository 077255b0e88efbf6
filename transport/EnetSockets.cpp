// The networking layer over ENet: one ENet host per listen socket or outgoing
// connection, a service thread that drives every host, and queues that hand
// messages and status changes to the application (see WIRE_FORMAT.md).

#include "transport/NetworkingSockets.h"
#include "transport/TransportTuning.h"

#include <enet/enet.h>
#include <enet/protocol.h>
#include <enet/time.h>
#if !BRANNOCK_SYSTEM_HEAP
#include <mimalloc.h>
#endif
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace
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

    std::atomic<uint32_t> g_connectionTimeoutMs{FarlinkTransport::kDefaultConnectionTimeoutMs};
    std::atomic<uint32_t> g_listenPeers{FarlinkTransport::ListenLimits{}.peers};
    std::atomic<uint32_t> g_listenPeersPerAddress{FarlinkTransport::ListenLimits{}.peersPerAddress};

    int64_t SteadyMicroseconds()
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // A received message; the ENet packet is the storage of its bytes.
    struct ReceivedMessage : SteamNetworkingMessage_t
    {
        ENetPacket* packet;
    };

    void ReleaseReceivedMessage(SteamNetworkingMessage_t* message)
    {
        auto* received = static_cast<ReceivedMessage*>(message);
        enet_packet_destroy(received->packet);
        delete received;
    }

    struct Connection
    {
        HSteamNetConnection handle = 0;
        // The listen socket that accepted it; 0 for outgoing connections.
        HSteamListenSocket listenSocket = 0;
        // Outgoing connections own their host.
        ENetHost* ownHost = nullptr;
        // Null once ENet has let go of the peer.
        ENetPeer* peer = nullptr;
        HSteamNetPollGroup pollGroup = 0;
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
        // Messages while the connection is in no poll group.
        std::deque<ReceivedMessage*> inbox;
        // Sends that may wait, in order, until the next hand-over to ENet.
        std::vector<std::pair<ENetPacket*, enet_uint8>> waitingSends;
        // Messages of this connection waiting in an inbox, and their bytes.
        size_t bufferedMessages = 0;
        size_t bufferedBytes = 0;
        // Bytes sent to the peer that are still held: waiting for the next
        // hand-over, unsent in ENet, or reliable and not yet acknowledged.
        size_t pendingSendBytes = 0;
    };

    struct ListenSocket
    {
        ENetHost* host = nullptr;
        FnSteamNetConnectionStatusChanged callback = nullptr;
        // Handed on to every connection the socket accepts.
        int64_t userData = -1;
        SteamNetworkingIPAddr address{};
    };

    struct PollGroup
    {
        std::deque<ReceivedMessage*> inbox;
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

    class EnetSockets;
    EnetSockets& Sockets();

    // Whether a reliable command is one that ENet already holds later data
    // behind (or a duplicate, which ENet only acknowledges again): admitting
    // it lets what is queued go to the application, so it passes a full
    // receive buffer. Everything else waits at the peer.
    bool FillsReliableGap(const ENetPeer& peer, const ENetProtocol& command)
    {
        const uint8_t number = command.header.command & ENET_PROTOCOL_COMMAND_MASK;
        if ((number != ENET_PROTOCOL_COMMAND_SEND_RELIABLE && number != ENET_PROTOCOL_COMMAND_SEND_FRAGMENT) ||
            command.header.channelID >= peer.channelCount)
            return false;
        const ENetChannel& channel = peer.channels[command.header.channelID];
        const auto ahead = [&channel](enet_uint16 sequence) {
            return static_cast<enet_uint16>(sequence - channel.incomingReliableSequenceNumber);
        };
        const enet_uint16 distance = ahead(ENET_NET_TO_HOST_16(command.header.reliableSequenceNumber));
        if (distance == 0 || distance >= 0x8000)
            return true;
        if (enet_list_empty(&channel.incomingReliableCommands))
            return false;
        const auto* last = static_cast<const ENetIncomingCommand*>(enet_list_back(&channel.incomingReliableCommands));
        // A fragmented packet takes the sequence numbers of all its pieces.
        const enet_uint16 lastSequence = static_cast<enet_uint16>(
            last->reliableSequenceNumber + (last->fragmentCount > 0 ? last->fragmentCount - 1 : 0));
        return distance <= ahead(lastSequence);
    }

    void* HandleToPeerData(HSteamNetConnection handle)
    {
        return reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
    }

    HSteamNetConnection PeerDataToHandle(const ENetPeer* peer)
    {
        return static_cast<HSteamNetConnection>(reinterpret_cast<uintptr_t>(peer->data));
    }

    // ENet speaks IPv4 only; see WIRE_FORMAT.md for which addresses map.
    bool ToEnetAddress(const SteamNetworkingIPAddr& address, bool listening, ENetAddress& out)
    {
        out.port = address.m_port;
        if (address.IsIPv4())
        {
            out.host = htonl(address.GetIPv4());
            return true;
        }
        if (address.IsLocalHost())
        {
            out.host = htonl(0x7F000001);
            return true;
        }
        if (listening && address.IsIPv6AllZeros())
        {
            out.host = ENET_HOST_ANY;
            return true;
        }
        return false;
    }

    SteamNetworkingIPAddr FromEnetAddress(const ENetAddress& address)
    {
        SteamNetworkingIPAddr result;
        result.SetIPv4(ntohl(address.host), address.port);
        return result;
    }

    FnSteamNetConnectionStatusChanged FindStatusCallback(int optionCount, const SteamNetworkingConfigValue_t* options)
    {
        FnSteamNetConnectionStatusChanged callback = nullptr;
        for (int i = 0; options != nullptr && i < optionCount; ++i)
        {
            if (options[i].m_eValue == k_ESteamNetworkingConfig_Callback_ConnectionStatusChanged &&
                options[i].m_eDataType == k_ESteamNetworkingConfig_Ptr)
                callback = reinterpret_cast<FnSteamNetConnectionStatusChanged>(options[i].m_val.m_ptr);
        }
        return callback;
    }

    int64_t FindUserData(int optionCount, const SteamNetworkingConfigValue_t* options)
    {
        int64_t userData = -1;
        for (int i = 0; options != nullptr && i < optionCount; ++i)
        {
            if (options[i].m_eValue != k_ESteamNetworkingConfig_ConnectionUserData)
                continue;
            if (options[i].m_eDataType == k_ESteamNetworkingConfig_Int64)
                userData = options[i].m_val.m_int64;
            else if (options[i].m_eDataType == k_ESteamNetworkingConfig_Int32)
                userData = options[i].m_val.m_int32;
        }
        return userData;
    }

    // ENet allocates a packet and a command for every message, on the
    // service thread and on the sending thread; the system heap hands that
    // thread's arena back and forth with the kernel, mimalloc keeps it.
    int InitializeEnet()
    {
#if BRANNOCK_SYSTEM_HEAP
        return enet_initialize();
#else
        ENetCallbacks callbacks{};
        callbacks.malloc = &mi_malloc;
        callbacks.free = &mi_free;
        return enet_initialize_with_callbacks(ENET_VERSION, &callbacks);
#endif
    }

    void CopyText(char (&destination)[128], const char* text)
    {
        std::snprintf(destination, sizeof(destination), "%s", text ? text : "");
    }

    // The library's lock. The service thread gives way to the application's
    // threads: under a flood it would otherwise take the lock back at once
    // after each of its waits and leave the application's calls waiting.
    class YieldingMutex
    {
    public:
        void lock()
        {
            m_waiting.fetch_add(1);
            m_mutex.lock();
            m_waiting.fetch_sub(1);
        }
        void unlock() { m_mutex.unlock(); }
        bool try_lock() { return m_mutex.try_lock(); }

        // Service thread, holding the lock: lets the threads waiting for it
        // go first, up to a bound so that steady calls cannot starve it.
        void GiveWay(std::unique_lock<YieldingMutex>& held)
        {
            if (m_waiting.load() == 0)
                return;
            held.unlock();
            for (int i = 0; i < kMaximumYields && m_waiting.load() > 0; ++i)
                std::this_thread::yield();
            held.lock();
        }

    private:
        static constexpr int kMaximumYields = 64;
        std::mutex m_mutex;
        std::atomic<int> m_waiting{0};
    };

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

        // ENet's intercept hook, on the service thread with the lock held.
        static int InterceptDatagram(ENetHost* host, ENetEvent* event);
        // ENet lets go of a packet we sent; always with the lock held, since
        // every ENet call is made under it.
        static void OnSentPacketFreed(ENetPacket* packet);

    private:
        void ServiceLoop();
        // Brings the service thread out of poll and keeps it out while the
        // caller holds the lock: a socket closed while poll still holds it
        // stays bound until poll returns.
        void PausePollingLocked();
        void ResumePollingLocked();
        void ServiceHostLocked(ENetHost* host, HSteamListenSocket listenSocket);
        void ServiceLingeringLocked();
        void HandleConnectLocked(ENetPeer* peer, enet_uint32 data, HSteamListenSocket listenSocket);
        void HandleReceiveLocked(ENetPeer* peer, ENetPacket* packet);
        // Refuses a datagram with a hostile fragment start (1) and strips the
        // data commands from one whose connection holds all it may (0).
        int FilterDatagramLocked(ENetHost* host);
        bool ReceiveBufferFullLocked(Connection& connection, const ENetPeer& peer);
        // Sums what the listen socket's connections hold, once per pass.
        void MeasureListenBuffersLocked(HSteamListenSocket listenSocket);
        // A message left an inbox for the application or the bin.
        void NoteTakenLocked(const ReceivedMessage& message);
        void HandleDisconnectLocked(ENetPeer* peer, enet_uint32 data);
        void CheckTimeoutLocked(Connection& connection, enet_uint32 nowMs);
        void ChangeStateLocked(Connection& connection, ESteamNetworkingConnectionState state, int endReason,
                               const char* debug);
        void FillInfoLocked(const Connection& connection, SteamNetConnectionInfo_t& info) const;
        Connection* FindLocked(HSteamNetConnection handle);
        Connection* FromPeerLocked(const ENetPeer* peer);
        void ApplyTimeoutLocked(Connection& connection);
        // Gives the connection's waiting sends to ENet (or drops them when
        // its peer is gone); they leave with the host's next service call.
        void HandOverSendsLocked(Connection& connection);
        void HandOverAllSendsLocked();
        // Whether anything is on its way, so that the service thread keeps to
        // kServiceWaitMs.
        bool BusyLocked() const;
        // Ends a quiet sleep of the service thread, so that what the caller
        // just started (a connection, a close, a waiting send) is serviced on
        // the busy pace.
        void WakeQuietPollLocked();
        void CloseLocked(Connection& connection, enet_uint32 code, bool linger);
        void RemoveLocked(HSteamNetConnection handle);
        int TakeMessagesLocked(std::deque<ReceivedMessage*>& inbox, SteamNetworkingMessage_t** messages,
                               int maxMessages);
        // Takes up to `limit` messages of one connection out of a shared inbox,
        // oldest first, handing each to `sink`; the others keep their order.
        template <class Sink>
        static int ExtractMessagesOf(std::deque<ReceivedMessage*>& inbox, HSteamNetConnection handle, int limit,
                                     Sink sink);

        YieldingMutex m_mutex;
        bool m_running = false;
        std::atomic<bool> m_stopping{false};
        std::thread m_serviceThread;
        // Written to wake the service thread from poll.
        int m_wakePipe[2] = {-1, -1};
        bool m_inPoll = false;
        // The service thread sleeps up to kQuietServiceWaitMs: the first send
        // that waits must wake it.
        bool m_quietPoll = false;
        int m_pollPauses = 0;
        std::condition_variable_any m_pollChanged;

        std::unordered_map<HSteamNetConnection, std::unique_ptr<Connection>> m_connections;
        std::unordered_map<HSteamListenSocket, ListenSocket> m_listenSockets;
        std::unordered_map<HSteamNetPollGroup, PollGroup> m_pollGroups;
        std::vector<PendingCallback> m_pendingCallbacks;
        std::vector<LingeringHost> m_lingering;
        // What the connections of the listen socket being serviced hold, and
        // how many there are; 0 while an outgoing host is serviced.
        HSteamListenSocket m_measuredListenSocket = 0;
        size_t m_listenBufferedBytes = 0;
        size_t m_listenConnections = 0;

        // Connections with waiting sends, each once.
        std::vector<HSteamNetConnection> m_withWaitingSends;
        std::chrono::steady_clock::time_point m_nextHandOver{};

        // Never reset, so that no handle is reused while the process runs.
        HSteamNetConnection m_nextConnection = 1;
        HSteamListenSocket m_nextListenSocket = 1;
        HSteamNetPollGroup m_nextPollGroup = 1;
    };

    bool EnetSockets::Start(SteamNetworkingErrMsg& errorMessage)
    {
        std::lock_guard lock(m_mutex);
        errorMessage[0] = '\0';
        if (m_running)
            return true;
        if (InitializeEnet() != 0)
        {
            std::snprintf(errorMessage, sizeof(SteamNetworkingErrMsg), "ENet failed to initialise");
            return false;
        }
        if (pipe2(m_wakePipe, O_NONBLOCK | O_CLOEXEC) != 0)
        {
            enet_deinitialize();
            std::snprintf(errorMessage, sizeof(SteamNetworkingErrMsg), "No pipe for the service thread");
            return false;
        }
        m_stopping = false;
        m_serviceThread = std::thread([this] { ServiceLoop(); });
        m_running = true;
        return true;
    }

    void EnetSockets::Stop()
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_running)
                return;
            m_stopping = true;
            [[maybe_unused]] const ssize_t written = write(m_wakePipe[1], "x", 1);
        }
        m_serviceThread.join();
        close(m_wakePipe[0]);
        close(m_wakePipe[1]);

        std::lock_guard lock(m_mutex);
        for (auto& [handle, connection] : m_connections)
        {
            for (auto& [packet, channel] : connection->waitingSends)
                enet_packet_destroy(packet);
            connection->waitingSends.clear();
            if (connection->peer)
                enet_peer_disconnect_now(connection->peer, k_ESteamNetConnectionEnd_App_Generic);
            if (connection->ownHost)
                enet_host_destroy(connection->ownHost);
            for (ReceivedMessage* message : connection->inbox)
                ReleaseReceivedMessage(message);
        }
        m_connections.clear();
        for (auto& [handle, socket] : m_listenSockets)
        {
            for (size_t i = 0; i < socket.host->peerCount; ++i)
            {
                if (socket.host->peers[i].state != ENET_PEER_STATE_DISCONNECTED)
                    enet_peer_disconnect_now(&socket.host->peers[i], k_ESteamNetConnectionEnd_App_Generic);
            }
            enet_host_destroy(socket.host);
        }
        m_listenSockets.clear();
        for (LingeringHost& lingering : m_lingering)
        {
            enet_host_flush(lingering.host);
            enet_host_destroy(lingering.host);
        }
        m_lingering.clear();
        for (auto& [handle, group] : m_pollGroups)
        {
            for (ReceivedMessage* message : group.inbox)
                ReleaseReceivedMessage(message);
        }
        m_pollGroups.clear();
        m_pendingCallbacks.clear();
        m_withWaitingSends.clear();
        enet_deinitialize();
        m_running = false;
    }

    void EnetSockets::ServiceLoop()
    {
        std::vector<pollfd> sockets;
        std::unique_lock lock(m_mutex);
        while (!m_stopping)
        {
            const auto passStart = std::chrono::steady_clock::now();
            if (passStart >= m_nextHandOver)
            {
                HandOverAllSendsLocked();
                m_nextHandOver = passStart + std::chrono::milliseconds(kServiceWaitMs);
            }
            sockets.clear();
            sockets.push_back({m_wakePipe[0], POLLIN, 0});
            for (auto& [handle, socket] : m_listenSockets)
            {
                ServiceHostLocked(socket.host, handle);
                sockets.push_back({socket.host->socket, POLLIN, 0});
            }
            const enet_uint32 nowMs = enet_time_get();
            for (auto& [handle, connection] : m_connections)
            {
                if (connection->ownHost)
                {
                    ServiceHostLocked(connection->ownHost, 0);
                    sockets.push_back({connection->ownHost->socket, POLLIN, 0});
                }
                CheckTimeoutLocked(*connection, nowMs);
            }
            ServiceLingeringLocked();
            for (LingeringHost& lingering : m_lingering)
                sockets.push_back({lingering.host->socket, POLLIN, 0});

            // Until the next hand-over at the latest while anything is on its
            // way; longer while all is quiet.
            int waitMs = kQuietServiceWaitMs;
            m_quietPoll = !BusyLocked();
            if (!m_quietPoll)
            {
                const auto untilHandOver = std::chrono::duration_cast<std::chrono::milliseconds>(
                    m_nextHandOver - std::chrono::steady_clock::now() + std::chrono::microseconds(999));
                waitMs = static_cast<int>(std::clamp<int64_t>(untilHandOver.count(), 0, kServiceWaitMs));
            }
            m_inPoll = true;
            lock.unlock();
            poll(sockets.data(), sockets.size(), waitMs);
            const bool woken = (sockets[0].revents & POLLIN) != 0;
            char drained[64];
            while (woken && read(m_wakePipe[0], drained, sizeof(drained)) > 0)
            {
            }
            // Under load datagrams arrive all the time; taking them in batches
            // costs far fewer passes for at most a millisecond of delay.
            if (!woken)
                std::this_thread::sleep_until(passStart + kMinimumServicePass);
            lock.lock();
            m_mutex.GiveWay(lock);
            m_inPoll = false;
            m_quietPoll = false;
            m_pollChanged.notify_all();
            m_pollChanged.wait(lock, [this] { return m_pollPauses == 0; });
        }
    }

    void EnetSockets::PausePollingLocked()
    {
        ++m_pollPauses;
        while (m_inPoll)
        {
            [[maybe_unused]] const ssize_t written = write(m_wakePipe[1], "x", 1);
            m_pollChanged.wait(m_mutex);
        }
    }

    void EnetSockets::ResumePollingLocked()
    {
        --m_pollPauses;
        m_pollChanged.notify_all();
    }

    void EnetSockets::ServiceHostLocked(ENetHost* host, HSteamListenSocket listenSocket)
    {
        MeasureListenBuffersLocked(listenSocket);
        // One service call sends what is queued and takes in every datagram
        // waiting on the socket; the events after the first are then only
        // taken off ENet's queue, without another round on the socket.
        ENetEvent event;
        int got = enet_host_service(host, &event, 0);
        for (int i = 0; i < kEventsPerHostPass && got > 0; ++i, got = enet_host_check_events(host, &event))
        {
            switch (event.type)
            {
            case ENET_EVENT_TYPE_CONNECT:
                HandleConnectLocked(event.peer, event.data, listenSocket);
                break;
            case ENET_EVENT_TYPE_RECEIVE:
                HandleReceiveLocked(event.peer, event.packet);
                break;
            case ENET_EVENT_TYPE_DISCONNECT:
                HandleDisconnectLocked(event.peer, event.data);
                break;
            case ENET_EVENT_TYPE_NONE:
                break;
            }
        }
    }

    void EnetSockets::HandOverSendsLocked(Connection& connection)
    {
        for (auto& [packet, channel] : connection.waitingSends)
        {
            const bool live = connection.peer != nullptr && connection.state == k_ESteamNetworkingConnectionState_Connected;
            if (!live || enet_peer_send(connection.peer, channel, packet) != 0)
                enet_packet_destroy(packet);
        }
        connection.waitingSends.clear();
    }

    bool EnetSockets::BusyLocked() const
    {
        if (!m_withWaitingSends.empty() || !m_lingering.empty())
            return true;
        for (const auto& [handle, connection] : m_connections)
        {
            const ENetPeer* peer = connection->peer;
            if (peer == nullptr)
                continue;
            if (peer->state != ENET_PEER_STATE_CONNECTED || peer->reliableDataInTransit != 0 ||
                !enet_list_empty(&peer->sentReliableCommands) || !enet_list_empty(&peer->outgoingCommands) ||
                !enet_list_empty(&peer->acknowledgements))
                return true;
        }
        return false;
    }

    void EnetSockets::WakeQuietPollLocked()
    {
        if (!m_quietPoll)
            return;
        m_quietPoll = false;
        [[maybe_unused]] const ssize_t written = write(m_wakePipe[1], "x", 1);
    }

    void EnetSockets::HandOverAllSendsLocked()
    {
        for (HSteamNetConnection handle : m_withWaitingSends)
        {
            if (Connection* connection = FindLocked(handle))
                HandOverSendsLocked(*connection);
        }
        m_withWaitingSends.clear();
    }

    void EnetSockets::ServiceLingeringLocked()
    {
        const enet_uint32 nowMs = enet_time_get();
        for (size_t i = 0; i < m_lingering.size();)
        {
            ENetHost* host = m_lingering[i].host;
            ENetEvent event;
            for (int n = 0; n < kEventsPerHostPass && enet_host_service(host, &event, 0) > 0; ++n)
            {
                if (event.type == ENET_EVENT_TYPE_RECEIVE)
                    enet_packet_destroy(event.packet);
            }
            const bool done = host->peers[0].state == ENET_PEER_STATE_DISCONNECTED;
            if (done || ENET_TIME_GREATER_EQUAL(nowMs, m_lingering[i].deadlineMs))
            {
                enet_host_destroy(host);
                m_lingering[i] = m_lingering.back();
                m_lingering.pop_back();
            }
            else
            {
                ++i;
            }
        }
    }

    void EnetSockets::HandleConnectLocked(ENetPeer* peer, enet_uint32 data, HSteamListenSocket listenSocket)
    {
        if (listenSocket != 0)
        {
            // Only peers that speak our wire rules get as far as the application.
            if (data != kProtocolTag || peer->channelCount < kChannelCount)
            {
                enet_peer_disconnect_now(peer, k_ESteamNetConnectionEnd_App_Generic);
                return;
            }
            auto connection = std::make_unique<Connection>();
            connection->handle = m_nextConnection++;
            connection->listenSocket = listenSocket;
            connection->peer = peer;
            const ListenSocket& socket = m_listenSockets.at(listenSocket);
            connection->callback = socket.callback;
            connection->userData = socket.userData;
            connection->remote = FromEnetAddress(peer->address);
            connection->startTimeMs = enet_time_get();
            peer->data = HandleToPeerData(connection->handle);
            ApplyTimeoutLocked(*connection);
            Connection& added = *connection;
            m_connections.emplace(added.handle, std::move(connection));
            ChangeStateLocked(added, k_ESteamNetworkingConnectionState_Connecting, 0, "");
            return;
        }

        Connection* connection = FromPeerLocked(peer);
        if (connection == nullptr || connection->state != k_ESteamNetworkingConnectionState_Connecting)
            return;
        // ENet starts from a guessed round trip of 500 ms until its first
        // reliable send is acknowledged; should the server's first clock sync
        // come before that (the ping after the handshake lost, say), the client
        // would take half of that guess as the sync's delay. The handshake just
        // completed is a real sample.
        const enet_uint32 roundTripMs = std::max<enet_uint32>(1, ENET_TIME_DIFFERENCE(enet_time_get(), connection->startTimeMs));
        peer->roundTripTime = roundTripMs;
        peer->roundTripTimeVariance = std::max<enet_uint32>(1, roundTripMs / 2);
        peer->lastRoundTripTime = roundTripMs;
        peer->lowestRoundTripTime = roundTripMs;
        ChangeStateLocked(*connection, k_ESteamNetworkingConnectionState_Connected, 0, "");
    }

    void EnetSockets::HandleReceiveLocked(ENetPeer* peer, ENetPacket* packet)
    {
        Connection* connection = FromPeerLocked(peer);
        if (connection == nullptr || (connection->state != k_ESteamNetworkingConnectionState_Connecting &&
                                      connection->state != k_ESteamNetworkingConnectionState_Connected))
        {
            enet_packet_destroy(packet);
            return;
        }
        auto* message = new ReceivedMessage();
        message->packet = packet;
        message->m_pData = packet->data;
        message->m_cbSize = static_cast<int>(packet->dataLength);
        message->m_conn = connection->handle;
        message->m_nConnUserData = connection->userData;
        message->m_usecTimeReceived = SteadyMicroseconds();
        message->m_nMessageNumber = ++connection->messagesReceived;
        message->m_nFlags = (packet->flags & ENET_PACKET_FLAG_RELIABLE) ? k_nSteamNetworkingSend_Reliable
                                                                         : k_nSteamNetworkingSend_Unreliable;
        message->m_pfnRelease = ReleaseReceivedMessage;
        ++connection->bufferedMessages;
        connection->bufferedBytes += packet->dataLength;
        auto group = m_pollGroups.find(connection->pollGroup);
        if (group != m_pollGroups.end())
            group->second.inbox.push_back(message);
        else
            connection->inbox.push_back(message);
    }

    void EnetSockets::HandleDisconnectLocked(ENetPeer* peer, enet_uint32 data)
    {
        Connection* connection = FromPeerLocked(peer);
        if (connection == nullptr)
            return;
        peer->data = nullptr;
        connection->peer = nullptr;
        if (data != 0)
            ChangeStateLocked(*connection, k_ESteamNetworkingConnectionState_ClosedByPeer, static_cast<int>(data),
                              "Closed by peer");
        else
            ChangeStateLocked(*connection, k_ESteamNetworkingConnectionState_ProblemDetectedLocally,
                              k_ESteamNetConnectionEnd_Misc_Timeout, "Timed out");
    }

    void EnetSockets::CheckTimeoutLocked(Connection& connection, enet_uint32 nowMs)
    {
        if (connection.peer == nullptr)
            return;
        // ENet backs its resends off exponentially and notices a dead peer only
        // at the first resend after its limit, which may be much later; we keep
        // our own bound on silence.
        enet_uint32 lastHeardMs = connection.peer->lastReceiveTime;
        if (lastHeardMs == 0 || ENET_TIME_LESS(lastHeardMs, connection.startTimeMs))
            lastHeardMs = connection.startTimeMs;
        // An incoming connection the application never accepts ends the same way.
        if (connection.listenSocket != 0 && connection.state == k_ESteamNetworkingConnectionState_Connecting)
            lastHeardMs = connection.startTimeMs;
        if (ENET_TIME_DIFFERENCE(nowMs, lastHeardMs) < connection.timeoutMs)
            return;
        enet_peer_disconnect_now(connection.peer, k_ESteamNetConnectionEnd_Misc_Timeout);
        connection.peer->data = nullptr;
        connection.peer = nullptr;
        ChangeStateLocked(connection, k_ESteamNetworkingConnectionState_ProblemDetectedLocally,
                          k_ESteamNetConnectionEnd_Misc_Timeout, "Timed out");
    }

    void EnetSockets::ChangeStateLocked(Connection& connection, ESteamNetworkingConnectionState state, int endReason,
                                        const char* debug)
    {
        const ESteamNetworkingConnectionState oldState = connection.state;
        connection.state = state;
        if (state == k_ESteamNetworkingConnectionState_ClosedByPeer ||
            state == k_ESteamNetworkingConnectionState_ProblemDetectedLocally)
        {
            connection.endReason = endReason;
            CopyText(connection.endDebug, debug);
        }
        PendingCallback pending{};
        pending.callback = connection.callback;
        pending.info.m_hConn = connection.handle;
        pending.info.m_eOldState = oldState;
        FillInfoLocked(connection, pending.info.m_info);
        m_pendingCallbacks.push_back(pending);
    }

    void EnetSockets::FillInfoLocked(const Connection& connection, SteamNetConnectionInfo_t& info) const
    {
        info = SteamNetConnectionInfo_t{};
        info.m_nUserData = connection.userData;
        info.m_hListenSocket = connection.listenSocket;
        info.m_addrRemote = connection.remote;
        info.m_eState = connection.state;
        info.m_eEndReason = connection.endReason;
        std::memcpy(info.m_szEndDebug, connection.endDebug, sizeof(info.m_szEndDebug));
        char address[SteamNetworkingIPAddr::k_cchMaxString];
        connection.remote.ToString(address, sizeof(address), true);
        std::snprintf(info.m_szConnectionDescription, sizeof(info.m_szConnectionDescription), "#%u %s",
                      connection.handle, address);
    }

    Connection* EnetSockets::FindLocked(HSteamNetConnection handle)
    {
        auto found = m_connections.find(handle);
        return found == m_connections.end() ? nullptr : found->second.get();
    }

    Connection* EnetSockets::FromPeerLocked(const ENetPeer* peer)
    {
        const HSteamNetConnection handle = PeerDataToHandle(peer);
        Connection* connection = handle == 0 ? nullptr : FindLocked(handle);
        // ENet reuses peer slots; a slot still naming a connection it no longer
        // carries is not that connection.
        return connection != nullptr && connection->peer == peer ? connection : nullptr;
    }

    void EnetSockets::ApplyTimeoutLocked(Connection& connection)
    {
        connection.timeoutMs = g_connectionTimeoutMs.load();
        enet_peer_timeout(connection.peer, 0, connection.timeoutMs, connection.timeoutMs);
    }

    void EnetSockets::CloseLocked(Connection& connection, enet_uint32 code, bool linger)
    {
        ENetPeer* peer = connection.peer;
        // Lingering delivers what was sent before the close; otherwise ENet
        // drops its own queue too.
        if (linger)
            HandOverSendsLocked(connection);
        if (peer != nullptr)
        {
            peer->data = nullptr;
            if (linger)
                enet_peer_disconnect_later(peer, code);
            else
                enet_peer_disconnect(peer, code);
            enet_host_flush(peer->host);
        }
        if (connection.ownHost != nullptr)
        {
            if (peer != nullptr && peer->state != ENET_PEER_STATE_DISCONNECTED)
                m_lingering.push_back({connection.ownHost, enet_time_get() + connection.timeoutMs});
            else
                enet_host_destroy(connection.ownHost);
        }
        RemoveLocked(connection.handle);
    }

    void EnetSockets::RemoveLocked(HSteamNetConnection handle)
    {
        auto found = m_connections.find(handle);
        if (found == m_connections.end())
            return;
        Connection& connection = *found->second;
        for (ReceivedMessage* message : connection.inbox)
            ReleaseReceivedMessage(message);
        for (auto& [packet, channel] : connection.waitingSends)
            enet_packet_destroy(packet);
        auto group = m_pollGroups.find(connection.pollGroup);
        if (group != m_pollGroups.end())
            ExtractMessagesOf(group->second.inbox, handle, INT_MAX, ReleaseReceivedMessage);
        m_connections.erase(found);
    }

    int EnetSockets::TakeMessagesLocked(std::deque<ReceivedMessage*>& inbox, SteamNetworkingMessage_t** messages,
                                        int maxMessages)
    {
        int count = 0;
        while (count < maxMessages && !inbox.empty())
        {
            NoteTakenLocked(*inbox.front());
            messages[count++] = inbox.front();
            inbox.pop_front();
        }
        return count;
    }

    void EnetSockets::NoteTakenLocked(const ReceivedMessage& message)
    {
        Connection* connection = FindLocked(message.m_conn);
        if (connection == nullptr)
            return;
        --connection->bufferedMessages;
        connection->bufferedBytes -= static_cast<size_t>(message.m_cbSize);
    }

    void EnetSockets::MeasureListenBuffersLocked(HSteamListenSocket listenSocket)
    {
        m_measuredListenSocket = listenSocket;
        m_listenBufferedBytes = 0;
        m_listenConnections = 0;
        if (listenSocket == 0)
            return;
        for (auto& [handle, connection] : m_connections)
        {
            if (connection->listenSocket != listenSocket)
                continue;
            ++m_listenConnections;
            m_listenBufferedBytes += connection->bufferedBytes;
            if (connection->peer != nullptr)
                m_listenBufferedBytes += connection->peer->totalWaitingData;
        }
    }

    bool EnetSockets::ReceiveBufferFullLocked(Connection& connection, const ENetPeer& peer)
    {
        const size_t bytes = connection.bufferedBytes + peer.totalWaitingData;
        if (bytes >= FarlinkTransport::kReceiveBufferBytes)
            return true;
        // ENet counts the bytes it holds, not the commands: those waiting
        // behind a gap or for their other fragments are counted here (in-order
        // ones leave for the application within the same service call).
        size_t messages = connection.bufferedMessages;
        for (size_t i = 0; i < peer.channelCount && messages < FarlinkTransport::kReceiveBufferMessages; ++i)
        {
            for (const ENetList* list :
                 {&peer.channels[i].incomingReliableCommands, &peer.channels[i].incomingUnreliableCommands})
            {
                for (const ENetListNode* node = list->sentinel.next;
                     node != &list->sentinel && messages < FarlinkTransport::kReceiveBufferMessages; node = node->next)
                    ++messages;
            }
        }
        if (messages >= FarlinkTransport::kReceiveBufferMessages)
            return true;
        if (connection.listenSocket == 0 || connection.listenSocket != m_measuredListenSocket ||
            m_listenBufferedBytes < FarlinkTransport::kListenReceiveBufferBytes)
            return false;
        return bytes >= FarlinkTransport::kListenReceiveBufferBytes / std::max<size_t>(1, m_listenConnections);
    }

    void EnetSockets::OnSentPacketFreed(ENetPacket* packet)
    {
        Connection* connection =
            Sockets().FindLocked(static_cast<HSteamNetConnection>(reinterpret_cast<uintptr_t>(packet->userData)));
        if (connection != nullptr)
            connection->pendingSendBytes -= std::min(connection->pendingSendBytes, packet->dataLength);
    }

    int EnetSockets::InterceptDatagram(ENetHost* host, ENetEvent*)
    {
        return Sockets().FilterDatagramLocked(host);
    }

    int EnetSockets::FilterDatagramLocked(ENetHost* host)
    {
        uint8_t* const data = host->receivedData;
        const size_t length = host->receivedDataLength;
        if (length < offsetof(ENetProtocolHeader, sentTime))
            return 0;
        uint16_t peerId = 0;
        std::memcpy(&peerId, data, sizeof(peerId));
        peerId = ENET_NET_TO_HOST_16(peerId);
        const uint16_t flags = peerId & ENET_PROTOCOL_HEADER_FLAG_MASK;
        // Without a compressor set ENet drops compressed datagrams itself.
        if (flags & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED)
            return 0;
        peerId &= ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
        const size_t headerSize = (flags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? sizeof(ENetProtocolHeader)
                                                                                 : offsetof(ENetProtocolHeader, sentTime);

        Connection* connection = nullptr;
        ENetPeer* peer = nullptr;
        if (peerId < host->peerCount)
        {
            peer = &host->peers[peerId];
            if (peer->address.host == host->receivedAddress.host && peer->address.port == host->receivedAddress.port)
                connection = FromPeerLocked(peer);
        }
        const bool full = connection != nullptr && ReceiveBufferFullLocked(*connection, *peer);

        // Walks the commands as ENet will; where ENet would stop at a
        // malformed one, the rest is left to it.
        size_t read = headerSize;
        size_t kept = headerSize;
        size_t admittedBytes = 0;
        while (read + sizeof(ENetProtocolCommandHeader) <= length)
        {
            ENetProtocol command;
            const uint8_t number = data[read] & ENET_PROTOCOL_COMMAND_MASK;
            const size_t commandSize = number < ENET_PROTOCOL_COMMAND_COUNT ? enet_protocol_command_size(number) : 0;
            if (commandSize == 0 || read + commandSize > length)
                break;
            std::memcpy(&command, data + read, commandSize);
            size_t payload = 0;
            size_t claimedBytes = 0;
            switch (number)
            {
            case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
                payload = ENET_NET_TO_HOST_16(command.sendReliable.dataLength);
                claimedBytes = payload;
                break;
            case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
                payload = ENET_NET_TO_HOST_16(command.sendUnreliable.dataLength);
                claimedBytes = payload;
                break;
            case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
                payload = ENET_NET_TO_HOST_16(command.sendUnsequenced.dataLength);
                claimedBytes = payload;
                break;
            case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
            case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
            {
                payload = ENET_NET_TO_HOST_16(command.sendFragment.dataLength);
                const uint32_t fragmentCount = ENET_NET_TO_HOST_32(command.sendFragment.fragmentCount);
                const uint32_t totalLength = ENET_NET_TO_HOST_32(command.sendFragment.totalLength);
                // ENet would keep a bitmap of fragmentCount bits for a packet
                // of totalLength bytes until the peer leaves.
                if (fragmentCount > totalLength / kMinimumFragmentBytes + 1)
                    return 1;
                claimedBytes = ENET_NET_TO_HOST_32(command.sendFragment.fragmentNumber) == 0 ? totalLength : payload;
                break;
            }
            default:
                break;
            }
            const bool carriesData = claimedBytes > 0 || number == ENET_PROTOCOL_COMMAND_SEND_RELIABLE ||
                                     number == ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE ||
                                     number == ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED;
            if (read + commandSize + payload > length)
                break;
            const size_t whole = commandSize + payload;
            if (!full || !carriesData || FillsReliableGap(*peer, command))
            {
                if (kept != read)
                    std::memmove(data + kept, data + read, whole);
                kept += whole;
                if (carriesData)
                    admittedBytes += claimedBytes;
            }
            read += whole;
        }
        // ENet stops where the walk stopped, so the rest may go.
        if (full)
            host->receivedDataLength = kept;
        if (connection != nullptr && connection->listenSocket == m_measuredListenSocket)
            m_listenBufferedBytes += admittedBytes;
        return 0;
    }

    template <class Sink>
    int EnetSockets::ExtractMessagesOf(std::deque<ReceivedMessage*>& inbox, HSteamNetConnection handle, int limit,
                                       Sink sink)
    {
        int taken = 0;
        std::deque<ReceivedMessage*> kept;
        for (ReceivedMessage* message : inbox)
        {
            if (message->m_conn == handle && taken < limit)
            {
                sink(message);
                ++taken;
            }
            else
            {
                kept.push_back(message);
            }
        }
        inbox.swap(kept);
        return taken;
    }

    HSteamListenSocket EnetSockets::CreateListenSocketIP(const SteamNetworkingIPAddr& localAddress, int optionCount,
                                                         const SteamNetworkingConfigValue_t* options)
    {
        std::lock_guard lock(m_mutex);
        ENetAddress address;
        if (!m_running || !ToEnetAddress(localAddress, true, address))
            return k_HSteamListenSocket_Invalid;
        ENetHost* host = enet_host_create(&address, g_listenPeers.load(), kChannelCount, 0, 0);
        if (host == nullptr)
            return k_HSteamListenSocket_Invalid;
        host->duplicatePeers = g_listenPeersPerAddress.load();
        ApplyReceiveLimits(host);
        ListenSocket socket;
        socket.host = host;
        socket.callback = FindStatusCallback(optionCount, options);
        socket.userData = FindUserData(optionCount, options);
        socket.address = localAddress;
        const HSteamListenSocket handle = m_nextListenSocket++;
        m_listenSockets.emplace(handle, socket);
        WakeQuietPollLocked();
        return handle;
    }

    HSteamNetConnection EnetSockets::ConnectByIPAddress(const SteamNetworkingIPAddr& address, int optionCount,
                                                        const SteamNetworkingConfigValue_t* options)
    {
        std::lock_guard lock(m_mutex);
        ENetAddress target;
        if (!m_running || !ToEnetAddress(address, false, target) || target.host == ENET_HOST_ANY)
            return k_HSteamNetConnection_Invalid;
        ENetHost* host = enet_host_create(nullptr, 1, kChannelCount, 0, 0);
        if (host == nullptr)
            return k_HSteamNetConnection_Invalid;
        ApplyReceiveLimits(host);
        ENetPeer* peer = enet_host_connect(host, &target, kChannelCount, kProtocolTag);
        if (peer == nullptr)
        {
            enet_host_destroy(host);
            return k_HSteamNetConnection_Invalid;
        }
        auto connection = std::make_unique<Connection>();
        connection->handle = m_nextConnection++;
        connection->ownHost = host;
        connection->peer = peer;
        connection->callback = FindStatusCallback(optionCount, options);
        connection->userData = FindUserData(optionCount, options);
        // The address actually reached (::1 is 127.0.0.1), IPv4-mapped.
        connection->remote = FromEnetAddress(target);
        connection->startTimeMs = enet_time_get();
        peer->data = HandleToPeerData(connection->handle);
        ApplyTimeoutLocked(*connection);
        // Send the connect request now, so that the handshake measures the
        // round trip and not our service pace.
        enet_host_flush(host);
        Connection& added = *connection;
        m_connections.emplace(added.handle, std::move(connection));
        ChangeStateLocked(added, k_ESteamNetworkingConnectionState_Connecting, 0, "");
        // Its socket is not in the service thread's poll yet.
        WakeQuietPollLocked();
        return added.handle;
    }

    EResult EnetSockets::AcceptConnection(HSteamNetConnection handle)
    {
        std::lock_guard lock(m_mutex);
        Connection* connection = FindLocked(handle);
        if (connection == nullptr)
            return k_EResultInvalidParam;
        if (connection->listenSocket == 0 || connection->state != k_ESteamNetworkingConnectionState_Connecting)
            return k_EResultInvalidState;
        ChangeStateLocked(*connection, k_ESteamNetworkingConnectionState_Connected, 0, "");
        WakeQuietPollLocked();
        return k_EResultOK;
    }

    bool EnetSockets::CloseConnection(HSteamNetConnection handle, int reason, const char*, bool linger)
    {
        std::lock_guard lock(m_mutex);
        Connection* connection = FindLocked(handle);
        if (connection == nullptr)
            return false;
        // A disconnect code of 0 would read as a timeout at the peer.
        const enet_uint32 code =
            reason != 0 ? static_cast<enet_uint32>(reason) : enet_uint32{k_ESteamNetConnectionEnd_App_Generic};
        CloseLocked(*connection, code, linger);
        WakeQuietPollLocked();
        return true;
    }

    bool EnetSockets::CloseListenSocket(HSteamListenSocket handle)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_listenSockets.find(handle);
        if (found == m_listenSockets.end())
            return false;
        std::vector<HSteamNetConnection> accepted;
        for (auto& [id, connection] : m_connections)
        {
            if (connection->listenSocket == handle)
                accepted.push_back(id);
        }
        for (HSteamNetConnection id : accepted)
            RemoveLocked(id);
        ENetHost* host = found->second.host;
        for (size_t i = 0; i < host->peerCount; ++i)
        {
            if (host->peers[i].state != ENET_PEER_STATE_DISCONNECTED)
                enet_peer_disconnect_now(&host->peers[i], k_ESteamNetConnectionEnd_App_Generic);
        }
        m_listenSockets.erase(found);
        // The port must be free again when this returns.
        PausePollingLocked();
        enet_host_destroy(host);
        ResumePollingLocked();
        return true;
    }

    EResult EnetSockets::SendMessageToConnection(HSteamNetConnection handle, const void* data, uint32_t size,
                                                 int sendFlags, int64_t* messageNumber)
    {
        if (size > k_cbMaxSteamNetworkingSocketsMessageSizeSend)
            return k_EResultInvalidParam;
        std::lock_guard lock(m_mutex);
        Connection* connection = FindLocked(handle);
        if (connection == nullptr)
            return k_EResultInvalidParam;
        if (connection->state != k_ESteamNetworkingConnectionState_Connected || connection->peer == nullptr)
            return k_EResultInvalidState;
        // A peer that does not keep up must not make us hold without limit
        // what we send it; one message always fits.
        if (connection->pendingSendBytes > 0 &&
            connection->pendingSendBytes + size > FarlinkTransport::kPendingSendBytes)
            return k_EResultLimitExceeded;
        const bool reliable = (sendFlags & k_nSteamNetworkingSend_Reliable) != 0;
        ENetPacket* packet =
            enet_packet_create(data, size, reliable ? ENET_PACKET_FLAG_RELIABLE : ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT);
        if (packet == nullptr)
            return k_EResultFail;
        packet->userData = HandleToPeerData(handle);
        packet->freeCallback = &EnetSockets::OnSentPacketFreed;
        connection->pendingSendBytes += size;
        const enet_uint8 channel = reliable ? kReliableChannel : kUnreliableChannel;
        if (sendFlags & (k_nSteamNetworkingSend_NoNagle | k_nSteamNetworkingSend_NoDelay))
        {
            // At once, behind what this connection has waiting.
            HandOverSendsLocked(*connection);
            if (enet_peer_send(connection->peer, channel, packet) != 0)
            {
                enet_packet_destroy(packet);
                return k_EResultFail;
            }
            enet_host_flush(connection->peer->host);
            // Its acknowledgement, or a resend, is due on the busy pace.
            WakeQuietPollLocked();
        }
        else
        {
            if (connection->waitingSends.empty())
                m_withWaitingSends.push_back(handle);
            connection->waitingSends.emplace_back(packet, channel);
            if (m_quietPoll)
            {
                // Sends that follow within the period share its datagram.
                m_nextHandOver = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServiceWaitMs);
                WakeQuietPollLocked();
            }
        }
        ++connection->messagesSent;
        if (messageNumber != nullptr)
            *messageNumber = connection->messagesSent;
        return k_EResultOK;
    }

    int EnetSockets::ReceiveMessagesOnConnection(HSteamNetConnection handle, SteamNetworkingMessage_t** messages,
                                                 int maxMessages)
    {
        std::lock_guard lock(m_mutex);
        Connection* connection = FindLocked(handle);
        if (connection == nullptr)
            return -1;
        auto group = m_pollGroups.find(connection->pollGroup);
        if (group == m_pollGroups.end())
            return TakeMessagesLocked(connection->inbox, messages, maxMessages);
        int count = 0;
        ExtractMessagesOf(group->second.inbox, handle, maxMessages, [&](ReceivedMessage* message) {
            NoteTakenLocked(*message);
            messages[count++] = message;
        });
        return count;
    }

    bool EnetSockets::GetConnectionInfo(HSteamNetConnection handle, SteamNetConnectionInfo_t* info)
    {
        std::lock_guard lock(m_mutex);
        Connection* connection = FindLocked(handle);
        if (connection == nullptr || info == nullptr)
            return false;
        FillInfoLocked(*connection, *info);
        return true;
    }

    EResult EnetSockets::GetConnectionRealTimeStatus(HSteamNetConnection handle,
                                                     SteamNetConnectionRealTimeStatus_t* status, int,
                                                     SteamNetConnectionRealTimeLaneStatus_t*)
    {
        std::lock_guard lock(m_mutex);
        Connection* connection = FindLocked(handle);
        if (connection == nullptr)
            return k_EResultNoConnection;
        if (status == nullptr)
            return k_EResultOK;
        *status = SteamNetConnectionRealTimeStatus_t{};
        status->m_eState = connection->state;
        if (connection->peer != nullptr)
        {
            status->m_nPing = static_cast<int>(connection->peer->roundTripTime);
            const float loss = static_cast<float>(connection->peer->packetLoss) / float{ENET_PEER_PACKET_LOSS_SCALE};
            status->m_flConnectionQualityLocal = 1.0f - std::min(1.0f, loss);
            status->m_flConnectionQualityRemote = -1.0f;
            status->m_cbSentUnackedReliable = static_cast<int>(connection->peer->reliableDataInTransit);
        }
        return k_EResultOK;
    }

    bool EnetSockets::GetListenSocketAddress(HSteamListenSocket handle, SteamNetworkingIPAddr* address)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_listenSockets.find(handle);
        if (found == m_listenSockets.end() || address == nullptr)
            return false;
        ENetAddress bound;
        if (enet_socket_get_address(found->second.host->socket, &bound) != 0)
            return false;
        *address = found->second.address;
        address->m_port = bound.port;
        return true;
    }

    HSteamNetPollGroup EnetSockets::CreatePollGroup()
    {
        std::lock_guard lock(m_mutex);
        if (!m_running)
            return k_HSteamNetPollGroup_Invalid;
        const HSteamNetPollGroup handle = m_nextPollGroup++;
        m_pollGroups.emplace(handle, PollGroup{});
        return handle;
    }

    bool EnetSockets::DestroyPollGroup(HSteamNetPollGroup handle)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_pollGroups.find(handle);
        if (found == m_pollGroups.end())
            return false;
        for (ReceivedMessage* message : found->second.inbox)
        {
            Connection* connection = FindLocked(message->m_conn);
            if (connection != nullptr)
                connection->inbox.push_back(message);
            else
                ReleaseReceivedMessage(message);
        }
        for (auto& [id, connection] : m_connections)
        {
            if (connection->pollGroup == handle)
                connection->pollGroup = 0;
        }
        m_pollGroups.erase(found);
        return true;
    }

    bool EnetSockets::SetConnectionPollGroup(HSteamNetConnection handle, HSteamNetPollGroup groupHandle)
    {
        std::lock_guard lock(m_mutex);
        Connection* connection = FindLocked(handle);
        if (connection == nullptr)
            return false;
        auto target = m_pollGroups.find(groupHandle);
        if (groupHandle != 0 && target == m_pollGroups.end())
            return false;
        if (connection->pollGroup == groupHandle)
            return true;
        // While in a group a connection's messages wait in the group's inbox.
        std::deque<ReceivedMessage*> own;
        auto current = m_pollGroups.find(connection->pollGroup);
        if (current != m_pollGroups.end())
            ExtractMessagesOf(current->second.inbox, handle, INT_MAX,
                              [&](ReceivedMessage* message) { own.push_back(message); });
        own.insert(own.end(), connection->inbox.begin(), connection->inbox.end());
        connection->inbox.clear();
        connection->pollGroup = groupHandle;
        auto& inbox = target != m_pollGroups.end() ? target->second.inbox : connection->inbox;
        inbox.insert(inbox.end(), own.begin(), own.end());
        return true;
    }

    int EnetSockets::ReceiveMessagesOnPollGroup(HSteamNetPollGroup handle, SteamNetworkingMessage_t** messages,
                                                int maxMessages)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_pollGroups.find(handle);
        if (found == m_pollGroups.end())
            return -1;
        return TakeMessagesLocked(found->second.inbox, messages, maxMessages);
    }

    void EnetSockets::RunCallbacks()
    {
        std::vector<PendingCallback> batch;
        {
            std::lock_guard lock(m_mutex);
            batch.swap(m_pendingCallbacks);
        }
        for (PendingCallback& pending : batch)
        {
            {
                std::lock_guard lock(m_mutex);
                if (FindLocked(pending.info.m_hConn) == nullptr)
                    continue;
            }
            if (pending.callback != nullptr)
                pending.callback(&pending.info);
        }
    }

    // Never destroyed: objects that shut the library down may themselves be
    // destroyed at process exit, in any order.
    EnetSockets& Sockets()
    {
        static EnetSockets* sockets = new EnetSockets();
        return *sockets;
    }

    void ApplyReceiveLimits(ENetHost* host)
    {
        host->maximumPacketSize = k_cbMaxSteamNetworkingSocketsMessageSizeSend;
        host->maximumWaitingData = FarlinkTransport::kReceiveBufferBytes;
        host->intercept = &EnetSockets::InterceptDatagram;
    }
}

bool GameNetworkingSockets_Init(const SteamNetworkingIdentity*, SteamNetworkingErrMsg& errorMessage)
{
    return Sockets().Start(errorMessage);
}

void GameNetworkingSockets_Kill()
{
    Sockets().Stop();
}

ISteamNetworkingSockets* SteamNetworkingSockets()
{
    return &Sockets();
}

namespace FarlinkTransport
{
    void SetConnectionTimeoutMs(uint32_t timeoutMs)
    {
        g_connectionTimeoutMs = timeoutMs;
    }

    uint32_t GetConnectionTimeoutMs()
    {
        return g_connectionTimeoutMs;
    }

    void SetListenLimits(ListenLimits limits)
    {
        g_listenPeers = std::max<uint32_t>(1, std::min<uint32_t>(limits.peers, ENET_PROTOCOL_MAXIMUM_PEER_ID));
        g_listenPeersPerAddress = std::max<uint32_t>(1, limits.peersPerAddress);
    }

    ListenLimits GetListenLimits()
    {
        return ListenLimits{g_listenPeers.load(), g_listenPeersPerAddress.load()};
    }
}
