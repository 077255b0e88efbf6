// The public calls of the networking layer: each takes the lock, looks the
// handle up, returns the documented error when that fails, then acts.

#include "transport/EnetSockets.h"
#include "transport/EnetAddressMapping.h"
#include "transport/TransportTuning.h"

#if !BRANNOCK_SYSTEM_HEAP
#include <mimalloc.h>
#endif
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace FarlinkTransport::Enet
{
    namespace
    {
        std::atomic<uint32_t> g_connectionTimeoutMs{FarlinkTransport::kDefaultConnectionTimeoutMs};
        std::atomic<uint32_t> g_listenPeers{FarlinkTransport::ListenLimits{}.peers};
        std::atomic<uint32_t> g_listenPeersPerAddress{FarlinkTransport::ListenLimits{}.peersPerAddress};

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
    }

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
        m_wakeTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        m_takeOverTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (m_wakeTimer < 0 || m_takeOverTimer < 0)
        {
            if (m_wakeTimer >= 0)
                close(m_wakeTimer);
            if (m_takeOverTimer >= 0)
                close(m_takeOverTimer);
            m_wakeTimer = -1;
            m_takeOverTimer = -1;
            enet_deinitialize();
            std::snprintf(errorMessage, sizeof(SteamNetworkingErrMsg), "No timer for the service thread");
            return false;
        }
        m_wakeTimerExpiry = std::chrono::steady_clock::time_point::max();
        m_takeOverTimerExpiry = std::chrono::steady_clock::time_point::max();
        m_serviceDue = std::chrono::steady_clock::time_point::max();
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
            WakeNowLocked();
        }
        m_serviceThread.join();
        close(m_wakeTimer);
        m_wakeTimer = -1;
        close(m_takeOverTimer);
        m_takeOverTimer = -1;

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
        }
        m_connections.clear();
        for (auto& [handle, socket] : m_listenSockets)
        {
            for (size_t i = 0; i < socket.host->peerCount; ++i)
            {
                if (socket.host->peers[i].state != ENET_PEER_STATE_DISCONNECTED)
                    enet_peer_disconnect_now(&socket.host->peers[i], k_ESteamNetConnectionEnd_App_Generic);
            }
            // The watch holds the socket; its port must be free once this returns.
            socket.arrivals.reset();
            enet_host_destroy(socket.host);
        }
        m_listenSockets.clear();
        for (LingeringHost& lingering : m_lingering)
        {
            enet_host_flush(lingering.host);
            enet_host_destroy(lingering.host);
        }
        m_lingering.clear();
        m_received.Clear();
        m_pendingCallbacks.clear();
        m_withWaitingSends.clear();
        enet_deinitialize();
        m_running = false;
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
        socket.slots = host->peerCount;
        socket.callback = FindStatusCallback(optionCount, options);
        socket.userData = FindUserData(optionCount, options);
        socket.address = localAddress;
        const HSteamListenSocket handle = m_nextListenSocket++;
        m_listenSockets.emplace(handle, std::move(socket));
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
        // what we send it; one message always fits.
        if (connection->pendingSendBytes > 0 &&
            connection->pendingSendBytes + size > FarlinkTransport::kPendingSendBytes)
            return k_EResultLimitExceeded;
        return k_EResultOK;
    }

    namespace
    {
        enet_uint32 PacketFlags(int sendFlags)
        {
            return (sendFlags & k_nSteamNetworkingSend_Reliable) != 0 ? ENET_PACKET_FLAG_RELIABLE
                                                                      : ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT;
        }
    }

    EResult EnetSockets::QueueSendLocked(Connection& connection, ENetPacket* packet, int sendFlags,
                                         int64_t* messageNumber)
    {
        connection.pendingSendBytes += packet->dataLength;
        const bool reliable = (sendFlags & k_nSteamNetworkingSend_Reliable) != 0;
        const enet_uint8 channel = reliable ? kReliableChannel : kUnreliableChannel;
        if (sendFlags & (k_nSteamNetworkingSend_NoNagle | k_nSteamNetworkingSend_NoDelay))
        {
            // At once, behind what this connection has waiting.
            HandOverSendsLocked(connection);
            if (enet_peer_send(connection.peer, channel, packet) != 0)
            {
                enet_packet_destroy(packet);
                return k_EResultFail;
            }
            FlushLocked(connection.peer->host);
            // Its acknowledgement, or a resend, is due on the busy pace; the
            // application's passes bring it on theirs.
            if (reliable && !ServicedByApplicationLocked(connection, std::chrono::steady_clock::now()))
                ServiceQuietPollByLocked(std::chrono::steady_clock::now() + std::chrono::milliseconds(kServiceWaitMs));
        }
        else
        {
            // While the service thread sleeps quietly no period runs: this
            // send starts one, and sends that follow within it share its
            // datagram.
            if (m_quietPoll && m_withWaitingSends.empty())
                m_nextHandOver = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServiceWaitMs);
            if (connection.waitingSends.empty())
                m_withWaitingSends.push_back(connection.handle);
            else
                m_sendsShareDatagrams = true;
            connection.waitingSends.emplace_back(packet, channel);
            RescheduleQuietPollLocked();
        }
        ++connection.messagesSent;
        if (messageNumber != nullptr)
            *messageNumber = connection.messagesSent;
        return k_EResultOK;
    }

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

    void EnetSockets::SendMessages(int messageCount, SteamNetworkingMessage_t* const* messages, int64_t* results)
    {
        std::lock_guard lock(m_mutex);
        for (int i = 0; i < messageCount; ++i)
        {
            SteamNetworkingMessage_t* message = messages[i];
            Connection* connection = nullptr;
            EResult result = message->m_cbSize < 0 ? k_EResultInvalidParam
                                                   : CheckSendLocked(message->m_conn,
                                                                     static_cast<uint32_t>(message->m_cbSize), connection);
            ENetPacket* packet = nullptr;
            if (result == k_EResultOK)
            {
                // ENet sends from the message's bytes, which live until the
                // packet lets go of the message.
                packet = enet_packet_create(message->m_pData, static_cast<size_t>(message->m_cbSize),
                                            PacketFlags(message->m_nFlags) | ENET_PACKET_FLAG_NO_ALLOCATE);
                if (packet == nullptr)
                    result = k_EResultFail;
            }
            int64_t number = 0;
            if (packet == nullptr)
            {
                message->Release();
            }
            else
            {
                packet->userData = message;
                packet->freeCallback = &EnetSockets::OnSentMessageFreed;
                result = QueueSendLocked(*connection, packet, message->m_nFlags, &number);
            }
            if (results != nullptr)
                results[i] = result == k_EResultOK ? number : -static_cast<int64_t>(result);
        }
    }

    EResult EnetSockets::FlushMessagesOnConnection(HSteamNetConnection handle)
    {
        std::lock_guard lock(m_mutex);
        Connection* connection = FindLocked(handle);
        if (connection == nullptr)
            return k_EResultInvalidParam;
        if (connection->waitingSends.empty())
            return k_EResultOK;
        HandOverSendsLocked(*connection);
        std::erase(m_withWaitingSends, handle);
        if (connection->peer != nullptr)
        {
            FlushLocked(connection->peer->host);
            // Acknowledgements, or resends, are due on the busy pace.
            if (!ServicedByApplicationLocked(*connection, std::chrono::steady_clock::now()))
                ServiceQuietPollByLocked(std::chrono::steady_clock::now() + std::chrono::milliseconds(kServiceWaitMs));
        }
        RescheduleQuietPollLocked();
        return k_EResultOK;
    }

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
        std::vector<PendingCallback> batch;
        {
            std::lock_guard lock(m_mutex);
            HandOverBeforeNextPassLocked();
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

    void EnetSockets::OnSentPacketFreed(ENetPacket* packet)
    {
        Connection* connection =
            Sockets().FindLocked(static_cast<HSteamNetConnection>(reinterpret_cast<uintptr_t>(packet->userData)));
        if (connection != nullptr)
            connection->pendingSendBytes -= std::min(connection->pendingSendBytes, packet->dataLength);
    }

    void EnetSockets::OnSentMessageFreed(ENetPacket* packet)
    {
        auto* message = static_cast<SteamNetworkingMessage_t*>(packet->userData);
        Connection* connection = Sockets().FindLocked(message->m_conn);
        if (connection != nullptr)
            connection->pendingSendBytes -= std::min(connection->pendingSendBytes, packet->dataLength);
        message->Release();
    }

    void EnetSockets::ApplyTimeoutLocked(Connection& connection)
    {
        connection.timeoutMs = g_connectionTimeoutMs.load();
        enet_peer_timeout(connection.peer, 0, connection.timeoutMs, connection.timeoutMs);
    }

    namespace
    {
        EnetSockets*& Instance()
        {
            static EnetSockets* sockets = new EnetSockets();
            return sockets;
        }

        void FreeOwnBuffer(SteamNetworkingMessage_t* message)
        {
            std::free(message->m_pData);
        }

        void ReleaseMessageToSend(SteamNetworkingMessage_t* message)
        {
            if (message->m_pfnFreeData != nullptr)
                message->m_pfnFreeData(message);
            MessagePool::Shared().Give(static_cast<PooledMessage*>(message));
        }

        class EnetUtils final : public ISteamNetworkingUtils
        {
        public:
            SteamNetworkingMessage_t* AllocateMessage(int bufferSize) override
            {
                PooledMessage* message = MessagePool::Shared().Take();
                if (message == nullptr)
                    return nullptr;
                message->m_pfnRelease = &ReleaseMessageToSend;
                if (bufferSize > 0)
                {
                    message->m_pData = std::malloc(static_cast<size_t>(bufferSize));
                    if (message->m_pData == nullptr)
                    {
                        MessagePool::Shared().Give(message);
                        return nullptr;
                    }
                    message->m_cbSize = bufferSize;
                    message->m_pfnFreeData = &FreeOwnBuffer;
                }
                return message;
            }
        };
    }

    EnetSockets& Sockets()
    {
        return *Instance();
    }
}

using FarlinkTransport::Enet::Sockets;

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

namespace
{
    FarlinkTransport::Enet::EnetUtils*& UtilsInstance()
    {
        static auto* utils = new FarlinkTransport::Enet::EnetUtils();
        return utils;
    }
}

ISteamNetworkingUtils* SteamNetworkingUtils()
{
    return UtilsInstance();
}

namespace FarlinkTransport
{
    using Enet::g_connectionTimeoutMs;
    using Enet::g_listenPeers;
    using Enet::g_listenPeersPerAddress;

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

    void ReleaseLayerForUnload()
    {
        Enet::EnetSockets*& sockets = Enet::Instance();
        if (sockets == nullptr)
            return;
        sockets->Stop();
        delete sockets;
        sockets = nullptr;
        FarlinkTransport::Enet::EnetUtils*& utils = UtilsInstance();
        delete utils;
        utils = nullptr;
        Enet::MessagePool::ReleaseShared();
    }

    void ReceiveOnListenSocket(HSteamListenSocket socket)
    {
        Enet::Sockets().ReceiveOnListenSocket(socket);
    }

    void FlushListenSocket(HSteamListenSocket socket)
    {
        Enet::Sockets().FlushListenSocket(socket);
    }
}
