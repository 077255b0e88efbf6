// The public calls of the networking layer: each takes the lock, looks the
// handle up, returns the documented error when that fails, then acts.

#include "transport/EnetSockets.h"
#include "transport/EnetAddressMapping.h"
#include "transport/EnetInternals.h"
#include "transport/TransportTuning.h"

#include <enet/time.h>

#if !BRANNOCK_SYSTEM_HEAP
#include <mimalloc.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdio>

namespace FarlinkTransport::Enet
{
    namespace
    {
        // Read by ApplyTimeoutLocked each time a peer's timeout is set, so a change reaches
        // connections set up afterwards while peers already configured keep the timeout they were
        // given.
        std::atomic<uint32_t> g_connectionTimeoutMs{FarlinkTransport::kDefaultConnectionTimeoutMs};
        // Read only when a listen socket is created, so a change of the listen limits applies to
        // listen sockets made afterwards; SetListenLimits keeps it between 1 and
        // ENET_PROTOCOL_MAXIMUM_PEER_ID.
        std::atomic<uint32_t> g_listenPeers{FarlinkTransport::ListenLimits{}.peers};
        std::atomic<uint32_t> g_listenPeersPerAddress{FarlinkTransport::ListenLimits{}.peersPerAddress};

        // Walks every option and keeps the last callback option whose data type is a pointer, so a
        // later duplicate overrides an earlier one; a null array or a count of zero or less gives
        // nullptr, and the connection then has no status callback.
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

        // Gives -1 when no user-data option is present. Int64 and Int32 values are taken, the
        // Int32 one widened, and the last matching option wins; an entry of any other data type is
        // skipped and leaves an earlier value in place.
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
            // The zeroed struct leaves no_memory unset, so ENet keeps its own out-of-memory
            // handling; ENET_VERSION tells ENet which layout of ENetCallbacks it is given.
            ENetCallbacks callbacks{};
            callbacks.malloc = &mi_malloc;
            callbacks.free = &mi_free;
            return enet_initialize_with_callbacks(ENET_VERSION, &callbacks);
#endif
        }
    }

    namespace
    {
        // The single running instance, or null. Init and Kill set and clear it only under
        // g_startStop, while Running() reads it without that lock for the interface forwarders and
        // for ENet's callbacks.
        std::atomic<EnetSockets*> g_running{nullptr};
        // Process-wide, so that no handle is reused while the process runs,
        // however often the library is started again.
        std::atomic<HSteamNetConnection> g_nextConnection{1};
        // Starting at 1 keeps 0 free: a connection's listenSocket of 0 marks one made by
        // ConnectByIPAddress, and MeasureListenBuffersLocked treats 0 as no listen socket.
        std::atomic<HSteamListenSocket> g_nextListenSocket{1};
        std::atomic<HSteamNetPollGroup> g_nextPollGroup{1};

        // Opens a nonblocking datagram socket on an ephemeral loopback port and reads back the
        // port the system picked into address, so that WakeServiceLocked can send a byte to the
        // socket itself and end the service thread's select early. If any step fails, the socket
        // is closed and ENET_SOCKET_NULL is returned.
        ENetSocket OpenWakeSocket(ENetAddress& address)
        {
            ENetSocket socket = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
            if (socket == ENET_SOCKET_NULL)
                return socket;
            address.host = ENET_HOST_TO_NET_32(0x7F000001);
            address.port = 0;
            if (enet_socket_bind(socket, &address) != 0 || enet_socket_get_address(socket, &address) != 0 ||
                enet_socket_set_option(socket, ENET_SOCKOPT_NONBLOCK, 1) != 0)
            {
                enet_socket_destroy(socket);
                return ENET_SOCKET_NULL;
            }
            return socket;
        }
    }

    // Null before Init and after Kill, so every caller checks the result, as Forward,
    // InterceptDatagram and OnSentPacketFreed do.
    EnetSockets* Running()
    {
        return g_running.load();
    }

    // A post-increment on the atomic, so callers get distinct handles even without m_mutex; the
    // first handle is 1.
    HSteamNetConnection NextConnectionHandle()
    {
        return g_nextConnection++;
    }

    // The order matters. ENet is initialised before any socket is made. The pool and the wake
    // socket exist before the thread starts, because ServiceLoop adds m_wakeSocket to every wait.
    // m_lastLoopPassMs is seeded first, because a value of 0 would look like a stalled application
    // loop and the thread would take over the listen sockets at once.
    std::unique_ptr<EnetSockets> EnetSockets::Start(SteamNetworkingErrMsg& errorMessage)
    {
        errorMessage[0] = '\0';
        if (InitializeEnet() != 0)
        {
            std::snprintf(errorMessage, sizeof(SteamNetworkingErrMsg), "ENet failed to initialise");
            return nullptr;
        }
        std::unique_ptr<EnetSockets> sockets(new EnetSockets());
        sockets->m_pool = MessagePool::Create();
        sockets->m_wakeSocket = OpenWakeSocket(sockets->m_wakeAddress);
        // On failure the unique_ptr's destructor runs with no thread started, and it handles a
        // null pool and ENET_SOCKET_NULL.
        if (sockets->m_pool == nullptr || sockets->m_wakeSocket == ENET_SOCKET_NULL)
        {
            std::snprintf(errorMessage, sizeof(SteamNetworkingErrMsg), "No loopback socket for the service thread");
            return nullptr;
        }
        sockets->m_lastLoopPassMs = static_cast<int64_t>(enet_time_get());
        // The thread holds a raw pointer, which stays valid because the destructor joins the
        // thread before it tears anything down.
        sockets->m_serviceThread = std::thread([raw = sockets.get()] { raw->ServiceLoop(); });
        return sockets;
    }

    // The service thread is told to stop and then joined outside the lock, since ServiceLoop takes
    // m_mutex itself. Only after the join are the hosts destroyed, with no other thread left
    // inside ENet.
    EnetSockets::~EnetSockets()
    {
        if (m_serviceThread.joinable())
        {
            {
                std::lock_guard lock(m_mutex);
                m_stopping = true;
                // WakeServiceLocked sends only while m_quietWait is set, so setting it here forces
                // the wake byte and the select returns now and sees m_stopping, instead of running
                // out its wait.
                m_quietWait = true;
                WakeServiceLocked();
            }
            m_serviceThread.join();
        }
        std::lock_guard lock(m_mutex);
        for (auto& [handle, connection] : m_connections)
        {
            // Parked sends were never handed to ENet, so ENet would not free them; they are
            // destroyed here, before their peer and host go.
            for (auto& [packet, channel] : connection->waitingSends)
                enet_packet_destroy(packet);
            connection->waitingSends.clear();
            // ENet sends the peer a disconnect and resets it without waiting for an
            // acknowledgement. An accepted connection's peer lives in its listen socket's host,
            // which is destroyed further down.
            if (connection->peer)
                enet_peer_disconnect_now(connection->peer, k_ESteamNetConnectionEnd_App_Generic);
            if (connection->ownHost)
                enet_host_destroy(connection->ownHost);
        }
        m_connections.clear();
        for (auto& [handle, socket] : m_listenSockets)
        {
            DisconnectAllNow(socket.host, k_ESteamNetConnectionEnd_App_Generic);
            enet_host_destroy(socket.host);
        }
        m_listenSockets.clear();
        for (LingeringHost& lingering : m_lingering)
        {
            // A lingering host may still hold a queued disconnect, and one flush sends it before
            // the host is destroyed.
            enet_host_flush(lingering.host);
            enet_host_destroy(lingering.host);
        }
        m_lingering.clear();
        m_received.Clear();
        m_pendingCallbacks.clear();
        if (m_wakeSocket != ENET_SOCKET_NULL)
            enet_socket_destroy(m_wakeSocket);
        // Held messages keep the pool until they are released.
        if (m_pool != nullptr)
            m_pool->Release();
        // This comes last, after every ENet host and socket made through the library is gone.
        enet_deinitialize();
    }

    // The host is bound to the given address with the current peer limit, and the two zeros mean
    // ENet sets no incoming or outgoing bandwidth limit. If the address conversion or the host
    // creation fails, nothing is registered and no handle is used up.
    HSteamListenSocket EnetSockets::CreateListenSocketIP(const SteamNetworkingIPAddr& localAddress, int optionCount,
                                                         const SteamNetworkingConfigValue_t* options)
    {
        std::lock_guard lock(m_mutex);
        ENetAddress address;
        if (!ToEnetAddress(localAddress, true, address))
            return k_HSteamListenSocket_Invalid;
        ENetHost* host = enet_host_create(&address, g_listenPeers.load(), kChannelCount, 0, 0);
        if (host == nullptr)
            return k_HSteamListenSocket_Invalid;
        SetPeersPerAddress(host, g_listenPeersPerAddress.load());
        ApplyReceiveLimits(host);
        ListenSocket socket;
        socket.host = host;
        socket.slots = ShownSlots(*host);
        // Holds one entry per shown slot, each starting at 0, and is sized after socket.slots,
        // which it must match.
        socket.halfOpenSinceMs.assign(socket.slots, 0);
        socket.callback = FindStatusCallback(optionCount, options);
        socket.userData = FindUserData(optionCount, options);
        socket.address = localAddress;
        const HSteamListenSocket handle = g_nextListenSocket++;
        m_listenSockets.emplace(handle, std::move(socket));
        return handle;
    }

    // Each outgoing connection gets its own one-peer host on an ephemeral port, which the service
    // thread services rather than the application's loop. ENET_HOST_ANY is refused as a target,
    // since the wildcard address names no peer.
    HSteamNetConnection EnetSockets::ConnectByIPAddress(const SteamNetworkingIPAddr& address, int optionCount,
                                                        const SteamNetworkingConfigValue_t* options)
    {
        std::lock_guard lock(m_mutex);
        ENetAddress target;
        if (!ToEnetAddress(address, false, target) || target.host == ENET_HOST_ANY)
            return k_HSteamNetConnection_Invalid;
        ENetHost* host = enet_host_create(nullptr, 1, kChannelCount, 0, 0);
        if (host == nullptr)
            return k_HSteamNetConnection_Invalid;
        ApplyReceiveLimits(host);
        // kProtocolTag travels as the connect request's data.
        ENetPeer* peer = enet_host_connect(host, &target, kChannelCount, kProtocolTag);
        if (peer == nullptr)
        {
            enet_host_destroy(host);
            return k_HSteamNetConnection_Invalid;
        }
        auto connection = std::make_unique<Connection>();
        connection->handle = NextConnectionHandle();
        connection->ownHost = host;
        connection->peer = peer;
        connection->callback = FindStatusCallback(optionCount, options);
        connection->userData = FindUserData(optionCount, options);
        // The address actually reached (::1 is 127.0.0.1), IPv4-mapped.
        connection->remote = FromEnetAddress(target);
        connection->startTimeMs = enet_time_get();
        // The peer carries the handle rather than a pointer, so code reached from ENet resolves it
        // through FindLocked and gets nothing once the connection is removed.
        peer->data = HandleToPeerData(connection->handle);
        ApplyTimeoutLocked(*connection);
        // Send the connect request now, so that the handshake measures the
        // round trip and not our service pace.
        enet_host_flush(host);
        // The reference stays valid after the unique_ptr moves into the map, because the
        // Connection it points to does not move.
        Connection& added = *connection;
        m_connections.emplace(added.handle, std::move(connection));
        ChangeStateLocked(added, k_ESteamNetworkingConnectionState_Connecting, 0, "");
        // Its socket is not in the service thread's wait yet.
        m_quietWait = true;
        WakeServiceLocked();
        return added.handle;
    }

    // Only a connection that arrived on a listen socket and is still Connecting can be accepted.
    // An outgoing connection, or one already Connected or closing, gets InvalidState, and an
    // unknown handle gets InvalidParam.
    EResult EnetSockets::AcceptConnection(HSteamNetConnection handle)
    {
        std::lock_guard lock(m_mutex);
        Connection* connection = FindLocked(handle);
        if (connection == nullptr)
            return k_EResultInvalidParam;
        if (connection->listenSocket == 0 || connection->state != k_ESteamNetworkingConnectionState_Connecting)
            return k_EResultInvalidState;
        ChangeStateLocked(*connection, k_ESteamNetworkingConnectionState_Connected, 0, "");
        return k_EResultOK;
    }

    // The debug text is ignored. An unknown handle returns false, and any known one returns true
    // whatever CloseLocked does with it.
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
        return true;
    }

    bool EnetSockets::CloseListenSocket(HSteamListenSocket handle)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_listenSockets.find(handle);
        if (found == m_listenSockets.end())
            return false;
        // The handles are collected first, so that removal does not happen while m_connections is
        // being walked.
        std::vector<HSteamNetConnection> accepted;
        for (auto& [id, connection] : m_connections)
        {
            if (connection->listenSocket == handle)
                accepted.push_back(id);
        }
        for (HSteamNetConnection id : accepted)
            RemoveLocked(id);
        ENetHost* host = found->second.host;
        // The accepted connections are already removed, so the disconnects that ENet sends here
        // reach no Connection.
        DisconnectAllNow(host, k_ESteamNetConnectionEnd_App_Generic);
        m_listenSockets.erase(found);
        // No other thread waits on a listen socket, so its port is free
        // again when this returns.
        enet_host_destroy(host);
        return true;
    }

    // The size check comes before the lookup, so an oversized message gets InvalidParam even on an
    // unknown handle. The limit applies only when something is already pending. For example, with
    // a limit of 1000 bytes and 900 pending, a 200-byte send is refused and a 100-byte one passes,
    // while an empty queue takes any allowed size.
    EResult EnetSockets::CheckSendLocked(HSteamNetConnection handle, uint32_t size, Connection*& connection)
    {
        if (size > k_cbMaxSteamNetworkingSocketsMessageSizeSend)
            return k_EResultInvalidParam;
        connection = FindLocked(handle);
        if (connection == nullptr)
            return k_EResultInvalidParam;
        if (connection->state != k_ESteamNetworkingConnectionState_Connected || connection->peer == nullptr)
            return k_EResultInvalidState;
        // A peer that does not keep up must not make us hold without limit
        // what we send it, in bytes or in ENet's commands; one message always
        // fits.
        if (connection->pendingSendMessages > 0 &&
            (connection->pendingSendBytes + size > FarlinkTransport::kPendingSendBytes ||
             connection->pendingSendMessages >= FarlinkTransport::kPendingSendMessages))
        {
            // Each refusal feeds the fell-behind clock. The caller gets LimitExceeded even when
            // this call drops the connection.
            NoteSendRefusedLocked(*connection);
            return k_EResultLimitExceeded;
        }
        return k_EResultOK;
    }

    namespace
    {
        // Unreliable messages use ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT. Without it ENet sends an
        // unreliable packet larger than the MTU as reliable fragments, which would give it
        // reliable delivery.
        enet_uint32 PacketFlags(int sendFlags)
        {
            return (sendFlags & k_nSteamNetworkingSend_Reliable) != 0 ? ENET_PACKET_FLAG_RELIABLE
                                                                      : ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT;
        }
    }

    // There are two paths. A send without NoNagle or NoDelay on an accepted connection is parked,
    // and the connection is listed once on its listen socket, to go out at the next handover and
    // flush. Any other send goes to ENet now, after what the connection has parked, so that the
    // order on each channel holds.
    EResult EnetSockets::QueueSendLocked(Connection& connection, ENetPacket* packet, int sendFlags,
                                         int64_t* messageNumber)
    {
        // Counted until ENet, or the drop of a waiting send, lets go of it
        // through the free callback.
        connection.pendingSendBytes += packet->dataLength;
        ++connection.pendingSendMessages;
        const enet_uint8 channel =
            (sendFlags & k_nSteamNetworkingSend_Reliable) != 0 ? kReliableChannel : kUnreliableChannel;
        const bool atOnce = (sendFlags & (k_nSteamNetworkingSend_NoNagle | k_nSteamNetworkingSend_NoDelay)) != 0;
        auto socket = m_listenSockets.find(connection.listenSocket);
        if (!atOnce && socket != m_listenSockets.end())
        {
            // It leaves with the pass's flush.
            if (connection.waitingSends.empty())
                socket->second.withWaitingSends.push_back(connection.handle);
            connection.waitingSends.emplace_back(packet, channel);
        }
        else
        {
            // Behind what the connection has waiting.
            HandOverSendsLocked(connection);
            if (enet_peer_send(connection.peer, channel, packet) != 0)
            {
                // Destroying the packet runs OnSentPacketFreed, which takes back the counts added
                // above, so a refused send leaves pendingSendBytes and pendingSendMessages as they
                // were and does not advance messagesSent.
                enet_packet_destroy(packet);
                return k_EResultFail;
            }
            if (atOnce)
                FlushLocked(HostOf(*connection.peer));
            // The service thread sends it, or resends it, on its busy pace.
            if (connection.ownHost != nullptr)
                WakeServiceLocked();
        }
        // The number given back counts this message too, so the first message on a connection is
        // number 1; a parked message is numbered when it is parked.
        ++connection.messagesSent;
        if (messageNumber != nullptr)
            *messageNumber = connection.messagesSent;
        return k_EResultOK;
    }

    // Packets whose connection lost its peer or left Connected since they were parked are
    // destroyed, which also releases their pending counts. The list is always emptied, so no
    // packet is handed over twice.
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

    // Returns true only when it handed sends over, which needs sends waiting and at least
    // kFlushSharingSpan since the last handover. lastFlush moves only then, so a steady stream of
    // flush calls still hands over once per span.
    bool EnetSockets::HandOverDueSendsLocked(ListenSocket& socket)
    {
        if (socket.withWaitingSends.empty())
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now - socket.lastFlush < kFlushSharingSpan)
            return false;
        socket.lastFlush = now;
        HandOverSendsLocked(socket);
        return true;
    }

    // Handles whose connection has gone meanwhile are skipped. Clearing the list lets a connection
    // be listed again when it parks its next send, which QueueSendLocked does when its
    // waitingSends is empty.
    void EnetSockets::HandOverSendsLocked(ListenSocket& socket)
    {
        for (HSteamNetConnection handle : socket.withWaitingSends)
        {
            if (Connection* connection = FindLocked(handle))
                HandOverSendsLocked(*connection);
        }
        socket.withWaitingSends.clear();
    }

    // A refusal streak starts over when the previous refusal is more than kBehindRefusalGapMs old,
    // and a streak that has lasted kBehindLimitMs drops the connection. For example, with a gap of
    // 500 and a limit of 5000, refusals every 100 ms from t=0 drop it at the refusal at t=5000,
    // while a 600 ms pause restarts the clock.
    void EnetSockets::NoteSendRefusedLocked(Connection& connection)
    {
        const enet_uint32 nowMs = enet_time_get();
        if (!connection.refusing ||
            ENET_TIME_DIFFERENCE(nowMs, connection.lastRefusedMs) > FarlinkTransport::kBehindRefusalGapMs)
            connection.refusedSinceMs = nowMs;
        connection.refusing = true;
        connection.lastRefusedMs = nowMs;
        if (ENET_TIME_DIFFERENCE(nowMs, connection.refusedSinceMs) >= FarlinkTransport::kBehindLimitMs &&
            connection.peer != nullptr)
            DropLocked(connection, k_ESteamNetConnectionEnd_Misc_Generic, "Peer fell behind");
    }

    // Everything is checked before the packet is made, so a refused send allocates nothing. ENet
    // copies data into the packet, so the caller's buffer may be reused once this returns.
    // userData carries the handle, by which OnSentPacketFreed finds the connection when ENet lets
    // go of the packet.
    EResult EnetSockets::SendMessageToConnection(HSteamNetConnection handle, const void* data, uint32_t size,
                                                 int sendFlags, int64_t* messageNumber)
    {
        std::lock_guard lock(m_mutex);
        Connection* connection = nullptr;
        const EResult checked = CheckSendLocked(handle, size, connection);
        if (checked != k_EResultOK)
            return checked;
        ENetPacket* packet = enet_packet_create(data, size, PacketFlags(sendFlags));
        if (packet == nullptr)
            return k_EResultFail;
        packet->userData = HandleToPeerData(handle);
        packet->freeCallback = &EnetSockets::OnSentPacketFreed;
        return QueueSendLocked(*connection, packet, sendFlags, messageNumber);
    }

    EResult EnetSockets::FlushMessagesOnConnection(HSteamNetConnection handle)
    {
        std::lock_guard lock(m_mutex);
        Connection* connection = FindLocked(handle);
        if (connection == nullptr)
            return k_EResultInvalidParam;
        // A connection without a peer has nothing to send, and this still reports success.
        if (connection->peer == nullptr)
            return k_EResultOK;
        // A listen socket's connections share its host: the first flush of
        // a pass sends for all of them, the others find nothing waiting. A
        // flush soon after the last one leaves its sends to the next pass's,
        // so that under load two passes' sends share datagrams.
        if (connection->listenSocket != 0)
        {
            auto found = m_listenSockets.find(connection->listenSocket);
            if (found == m_listenSockets.end() || !HandOverDueSendsLocked(found->second))
                return k_EResultOK;
        }
        // For a listen socket, FlushLocked shows the host only its slots in use while ENet
        // flushes; an outgoing connection's own host is flushed whole.
        FlushLocked(HostOf(*connection->peer));
        return k_EResultOK;
    }

    // Returns -1 for an unknown handle; otherwise it returns what TakeFromConnection gives for at
    // most maxMessages messages.
    int EnetSockets::ReceiveMessagesOnConnection(HSteamNetConnection handle, SteamNetworkingMessage_t** messages,
                                                 int maxMessages)
    {
        std::lock_guard lock(m_mutex);
        Connection* connection = FindLocked(handle);
        if (connection == nullptr)
            return -1;
        return m_received.TakeFromConnection(handle, messages, maxMessages);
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
        // The handle is checked before status, so a null status only confirms that the connection
        // exists.
        if (status == nullptr)
            return k_EResultOK;
        *status = SteamNetConnectionRealTimeStatus_t{};
        status->m_eState = connection->state;
        if (connection->peer != nullptr)
        {
            status->m_nPing = static_cast<int>(connection->peer->roundTripTime);
            // packetLoss is scaled by ENET_PEER_PACKET_LOSS_SCALE. A loss of a quarter of that
            // scale gives 0.25 and a local quality of 0.75, and the quality is never negative. The
            // remote quality is not measured and is reported as -1.
            const float loss = static_cast<float>(connection->peer->packetLoss) / float{ENET_PEER_PACKET_LOSS_SCALE};
            status->m_flConnectionQualityLocal = 1.0f - std::min(1.0f, loss);
            status->m_flConnectionQualityRemote = -1.0f;
            status->m_cbSentUnackedReliable = static_cast<int>(UnacknowledgedBytes(*connection->peer));
        }
        return k_EResultOK;
    }

    bool EnetSockets::GetListenSocketAddress(HSteamListenSocket handle, SteamNetworkingIPAddr* address)
    {
        std::lock_guard lock(m_mutex);
        // A null address fails like an unknown handle.
        auto found = m_listenSockets.find(handle);
        if (found == m_listenSockets.end() || address == nullptr)
            return false;
        ENetAddress bound;
        if (enet_socket_get_address(HostSocket(*found->second.host), &bound) != 0)
            return false;
        *address = found->second.address;
        // The IP is kept as given, but the port comes from the bound socket, so a listen socket
        // created with port 0 reports the port the system chose.
        address->m_port = bound.port;
        return true;
    }

    HSteamNetPollGroup EnetSockets::CreatePollGroup()
    {
        std::lock_guard lock(m_mutex);
        // Group handles come from a process-wide counter, like connection handles, and are never
        // reused while the process runs.
        const HSteamNetPollGroup handle = g_nextPollGroup++;
        m_received.AddGroup(handle);
        return handle;
    }

    bool EnetSockets::DestroyPollGroup(HSteamNetPollGroup handle)
    {
        std::lock_guard lock(m_mutex);
        return m_received.RemoveGroup(handle);
    }

    bool EnetSockets::SetConnectionPollGroup(HSteamNetConnection handle, HSteamNetPollGroup groupHandle)
    {
        std::lock_guard lock(m_mutex);
        Connection* connection = FindLocked(handle);
        if (connection == nullptr)
            return false;
        return m_received.SetGroup(handle, groupHandle);
    }

    int EnetSockets::ReceiveMessagesOnPollGroup(HSteamNetPollGroup handle, SteamNetworkingMessage_t** messages,
                                                int maxMessages)
    {
        std::lock_guard lock(m_mutex);
        return m_received.TakeFromGroup(handle, messages, maxMessages);
    }

    void EnetSockets::RunCallbacks()
    {
        // Callbacks are taken under the lock and run outside it, so a callback may call back into
        // this interface; those it queues wait for the next RunCallbacks.
        std::vector<PendingCallback> batch;
        {
            std::lock_guard lock(m_mutex);
            // The application's loop: this pass takes in what arrived on the
            // listen sockets.
            m_lastLoopPassMs = static_cast<int64_t>(enet_time_get());
            for (auto& [handle, socket] : m_listenSockets)
                ServiceListenSocketLocked(handle, socket);
            batch.swap(m_pendingCallbacks);
        }
        for (PendingCallback& pending : batch)
        {
            {
                std::lock_guard lock(m_mutex);
                // A connection removed since its callback was queued, including by an earlier
                // callback in this batch, gets no callback.
                if (FindLocked(pending.info.m_hConn) == nullptr)
                    continue;
            }
            if (pending.callback != nullptr)
                pending.callback(&pending.info);
        }
    }

    // Counts go down by the packet's bytes and one message, with a floor of zero. A packet whose
    // connection is gone, or freed while nothing runs, changes nothing.
    void EnetSockets::OnSentPacketFreed(ENetPacket* packet)
    {
        EnetSockets* sockets = Running();
        const auto handle = static_cast<HSteamNetConnection>(reinterpret_cast<uintptr_t>(packet->userData));
        Connection* connection = sockets != nullptr ? sockets->FindLocked(handle) : nullptr;
        if (connection == nullptr)
            return;
        connection->pendingSendBytes -= std::min(connection->pendingSendBytes, packet->dataLength);
        connection->pendingSendMessages -= std::min<size_t>(connection->pendingSendMessages, 1);
    }

    // The minimum and the maximum are both timeoutMs, so ENet drops the peer once a reliable
    // command has gone unacknowledged that long, whatever its round-trip estimate. A limit of 0
    // keeps ENet's default timeout limit.
    void EnetSockets::ApplyTimeoutLocked(Connection& connection)
    {
        connection.timeoutMs = g_connectionTimeoutMs.load();
        enet_peer_timeout(connection.peer, 0, connection.timeoutMs, connection.timeoutMs);
    }

    namespace
    {
        // What the application holds: the interface objects forward to the
        // running library and fail while there is none. They hold nothing
        // themselves, so they stay valid however the process or a library
        // holding this layer ends.
        template <class Result, class Call>
        Result Forward(Result failed, Call&& call)
        {
            EnetSockets* sockets = Running();
            return sockets != nullptr ? call(*sockets) : failed;
        }

        // The connection calls fail with the same value their EnetSockets method gives for an
        // unknown handle, so a caller sees one failure whether the library has stopped or the
        // handle is stale.
        class SocketsInterface final : public ISteamNetworkingSockets
        {
        public:
            HSteamListenSocket CreateListenSocketIP(const SteamNetworkingIPAddr& address, int count,
                                                    const SteamNetworkingConfigValue_t* options) override
            {
                return Forward(k_HSteamListenSocket_Invalid,
                               [&](EnetSockets& s) { return s.CreateListenSocketIP(address, count, options); });
            }
            HSteamNetConnection ConnectByIPAddress(const SteamNetworkingIPAddr& address, int count,
                                                   const SteamNetworkingConfigValue_t* options) override
            {
                return Forward(k_HSteamNetConnection_Invalid,
                               [&](EnetSockets& s) { return s.ConnectByIPAddress(address, count, options); });
            }
            EResult AcceptConnection(HSteamNetConnection connection) override
            {
                return Forward(k_EResultInvalidParam, [&](EnetSockets& s) { return s.AcceptConnection(connection); });
            }
            bool CloseConnection(HSteamNetConnection connection, int reason, const char* debug, bool linger) override
            {
                return Forward(false,
                               [&](EnetSockets& s) { return s.CloseConnection(connection, reason, debug, linger); });
            }
            bool CloseListenSocket(HSteamListenSocket socket) override
            {
                return Forward(false, [&](EnetSockets& s) { return s.CloseListenSocket(socket); });
            }
            EResult SendMessageToConnection(HSteamNetConnection connection, const void* data, uint32_t size, int flags,
                                            int64_t* number) override
            {
                return Forward(k_EResultInvalidParam, [&](EnetSockets& s) {
                    return s.SendMessageToConnection(connection, data, size, flags, number);
                });
            }
            EResult FlushMessagesOnConnection(HSteamNetConnection connection) override
            {
                return Forward(k_EResultInvalidParam,
                               [&](EnetSockets& s) { return s.FlushMessagesOnConnection(connection); });
            }
            int ReceiveMessagesOnConnection(HSteamNetConnection connection, SteamNetworkingMessage_t** messages,
                                            int maxMessages) override
            {
                return Forward(-1, [&](EnetSockets& s) {
                    return s.ReceiveMessagesOnConnection(connection, messages, maxMessages);
                });
            }
            bool GetConnectionInfo(HSteamNetConnection connection, SteamNetConnectionInfo_t* info) override
            {
                return Forward(false, [&](EnetSockets& s) { return s.GetConnectionInfo(connection, info); });
            }
            EResult GetConnectionRealTimeStatus(HSteamNetConnection connection,
                                                SteamNetConnectionRealTimeStatus_t* status, int laneCount,
                                                SteamNetConnectionRealTimeLaneStatus_t* lanes) override
            {
                return Forward(k_EResultNoConnection, [&](EnetSockets& s) {
                    return s.GetConnectionRealTimeStatus(connection, status, laneCount, lanes);
                });
            }
            bool GetListenSocketAddress(HSteamListenSocket socket, SteamNetworkingIPAddr* address) override
            {
                return Forward(false, [&](EnetSockets& s) { return s.GetListenSocketAddress(socket, address); });
            }
            HSteamNetPollGroup CreatePollGroup() override
            {
                return Forward(k_HSteamNetPollGroup_Invalid, [](EnetSockets& s) { return s.CreatePollGroup(); });
            }
            bool DestroyPollGroup(HSteamNetPollGroup group) override
            {
                return Forward(false, [&](EnetSockets& s) { return s.DestroyPollGroup(group); });
            }
            bool SetConnectionPollGroup(HSteamNetConnection connection, HSteamNetPollGroup group) override
            {
                return Forward(false, [&](EnetSockets& s) { return s.SetConnectionPollGroup(connection, group); });
            }
            int ReceiveMessagesOnPollGroup(HSteamNetPollGroup group, SteamNetworkingMessage_t** messages,
                                           int maxMessages) override
            {
                return Forward(-1, [&](EnetSockets& s) {
                    return s.ReceiveMessagesOnPollGroup(group, messages, maxMessages);
                });
            }
            void RunCallbacks() override
            {
                if (EnetSockets* sockets = Running())
                    sockets->RunCallbacks();
            }
        };

        // constinit means no constructor runs at startup, so SteamNetworkingSockets can hand out
        // this object even before other files' static initialisers have run.
        constinit SocketsInterface g_sockets;
        // Init and Kill may come from any thread; this keeps one from running
        // while the other does. Uses are not counted here: Init finds a
        // running library running, and Kill stops it whoever else uses it, so
        // callers that share the library count their uses under one lock
        // with these calls (Brannock::InitNetworking).
        std::mutex g_startStop;
    }
}

using FarlinkTransport::Enet::EnetSockets;

// The identity is ignored. A call while the library runs succeeds without restarting it, and the
// error message is emptied first, so success never leaves an old message behind.
bool GameNetworkingSockets_Init(const SteamNetworkingIdentity*, SteamNetworkingErrMsg& errorMessage)
{
    using namespace FarlinkTransport::Enet;
    std::lock_guard lock(g_startStop);
    errorMessage[0] = '\0';
    if (g_running.load() != nullptr)
        return true;
    // Ownership passes from Start's unique_ptr to g_running until Kill takes it back; a failed
    // Start stores null and returns false.
    g_running = EnetSockets::Start(errorMessage).release();
    return g_running.load() != nullptr;
}

// With nothing running, the unique_ptr holds null and Kill does nothing.
void GameNetworkingSockets_Kill()
{
    using namespace FarlinkTransport::Enet;
    std::lock_guard lock(g_startStop);
    // Stays reachable while it closes its hosts: ENet lets go of the packets
    // we sent through it.
    std::unique_ptr<EnetSockets> sockets(g_running.load());
    sockets.reset();
    g_running = nullptr;
}

// Always returns the same object, with or without a running library; its calls fail while none
// runs.
ISteamNetworkingSockets* SteamNetworkingSockets()
{
    return &FarlinkTransport::Enet::g_sockets;
}

namespace FarlinkTransport
{
    using Enet::g_connectionTimeoutMs;
    using Enet::g_listenPeers;
    using Enet::g_listenPeersPerAddress;

    // Takes effect for connections whose timeout is applied after this call.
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
        // A peers value of 0 becomes 1, and one above ENET_PROTOCOL_MAXIMUM_PEER_ID is cut to it,
        // because enet_host_create refuses a larger peer count and CreateListenSocketIP would then
        // fail. A peersPerAddress of 0 becomes 1.
        g_listenPeers = std::max<uint32_t>(1, std::min<uint32_t>(limits.peers, ENET_PROTOCOL_MAXIMUM_PEER_ID));
        g_listenPeersPerAddress = std::max<uint32_t>(1, limits.peersPerAddress);
    }

    ListenLimits GetListenLimits()
    {
        // The two values are loaded one after the other, not as one snapshot.
        return ListenLimits{g_listenPeers.load(), g_listenPeersPerAddress.load()};
    }
}
