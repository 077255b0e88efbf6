#include "framework/Server.h"

#include "framework/Buffer.h"
#include "framework/Networking.h"
#include "framework/StackAllocator.h"
#include "framework/StatusChangeRouter.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace Brannock
{
    namespace
    {
        // The Server whose Update is running the library's callbacks on this
        // thread.
        thread_local Server* t_updatingServer = nullptr;

        using Router = StatusChangeRouter<Server>;
    }

    Server::Server(const TimeSource& time) : m_time(&time)
    {
        InitNetworking();
        m_sockets = SteamNetworkingSockets();
        Router::Get().Add(this);
    }

    Server::~Server()
    {
        // A listen socket left open would keep accepting connections that no
        // live object answers.
        Close();
        Router::Get().Remove(this);
        ShutdownNetworking();
    }

    bool Server::Host(uint16_t port, uint32_t tickRate, bool anyIPv6)
    {
        Close();

        SteamNetworkingIPAddr address;
        address.Clear();
        if (anyIPv6)
            address.m_port = port;
        else
            address.SetIPv4(0, port);

        SteamNetworkingConfigValue_t option;
        option.SetPtr(k_ESteamNetworkingConfig_Callback_ConnectionStatusChanged,
                      reinterpret_cast<void*>(&Server::OnStatusChanged));
        m_listenSocket = m_sockets->CreateListenSocketIP(address, 1, &option);
        m_pollGroup = m_sockets->CreatePollGroup();
        Router::Get().SetKey(this, m_listenSocket);

        if (tickRate != 0)
            m_tickRate = tickRate;
        else if (m_tickRate == 0)
            m_tickRate = kDefaultTickRate;
        m_updatePeriodMs = 1000 / m_tickRate;
        return IsListening();
    }

    void Server::Close()
    {
        m_sockets->DestroyPollGroup(m_pollGroup);
        if (IsListening())
            m_sockets->CloseListenSocket(m_listenSocket);
        m_pollGroup = k_HSteamNetPollGroup_Invalid;
        m_listenSocket = k_HSteamListenSocket_Invalid;
        Router::Get().SetKey(this, m_listenSocket);
    }

    void Server::Update()
    {
        m_nowNs = m_time->NowNs();
        if (IsListening())
        {
            t_updatingServer = this;
            m_sockets->RunCallbacks();
            for (const auto& change : Router::Get().TakeParked(this))
                HandleStatusChanged(change);
            t_updatingServer = nullptr;

            // Bounded: messages that keep arriving while these are handled must
            // not keep the loop from its callbacks and updates; the rest wait
            // for the next pass.
            SteamNetworkingMessage_t* message = nullptr;
            for (uint32_t taken = 0; taken < kMessagesPerUpdate && IsListening() &&
                                     m_sockets->ReceiveMessagesOnPollGroup(m_pollGroup, &message, 1) > 0;
                 ++taken)
                HandleMessage(message);
        }

        const bool first = !m_updated;
        m_updated = true;
        if (first || m_nowNs - m_lastClockSyncNs >= kClockSyncIntervalNs)
        {
            m_lastClockSyncNs = m_nowNs;
            SendClockSync(k_HSteamNetConnection_Invalid);
        }
        if (first || m_nowNs - m_lastUpdateNs >= static_cast<int64_t>(m_updatePeriodMs) * 1'000'000)
        {
            m_lastUpdateNs = m_nowNs;
            OnUpdate();
        }
        std::this_thread::sleep_for(std::chrono::nanoseconds(kUpdateSleepNs));
    }

    void Server::Send(ConnectionId connection, Packet& packet, int reliability)
    {
        packet.CompressForSending();
        m_sockets->SendMessageToConnection(
            connection, packet.GetDatagram(), packet.GetDatagramSize(),
            reliability == 0 ? k_nSteamNetworkingSend_Reliable : k_nSteamNetworkingSend_Unreliable, nullptr);
    }

    void Server::SendClockSync(ConnectionId connection)
    {
        const auto timeMs = static_cast<uint64_t>(m_nowNs / 1'000'000);
        StackAllocator<1024> stack;
        ScopedAllocator scope(stack);
        Buffer buffer(512);
        Buffer::Writer writer(buffer);
        writer.WriteBits(static_cast<uint64_t>(PacketKind::ClockSync), 8);
        // The writer puts the low byte first; reversed, the time goes out
        // big-endian.
        writer.WriteBits(__builtin_bswap64(timeMs), 64);

        if (connection != k_HSteamNetConnection_Invalid)
        {
            m_sockets->SendMessageToConnection(connection, buffer.GetData(), kClockSyncDatagramBytes,
                                               k_nSteamNetworkingSend_ReliableNoNagle, nullptr);
            return;
        }
        for (ConnectionId each : m_connections)
            m_sockets->SendMessageToConnection(each, buffer.GetData(), kClockSyncDatagramBytes,
                                               k_nSteamNetworkingSend_UnreliableNoDelay, nullptr);
    }

    void Server::Kick(ConnectionId connection)
    {
        m_sockets->CloseConnection(connection, 0, "Kick", true);
        RemoveFromList(connection);
        OnDisconnected(connection, kDisconnectKicked);
    }

    SteamNetConnectionInfo_t Server::GetConnectionInfo(ConnectionId connection) const
    {
        SteamNetConnectionInfo_t info{};
        if (connection != k_HSteamNetConnection_Invalid)
            m_sockets->GetConnectionInfo(connection, &info);
        return info;
    }

    uint16_t Server::GetListenPort() const
    {
        SteamNetworkingIPAddr address;
        if (!m_sockets->GetListenSocketAddress(m_listenSocket, &address))
            return 0;
        return address.m_port;
    }

    void Server::OnStatusChanged(SteamNetConnectionStatusChangedCallback_t* change)
    {
        if (change == nullptr || change->m_hConn == k_HSteamNetConnection_Invalid)
            return;
        const HSteamListenSocket socket = change->m_info.m_hListenSocket;
        Server* server = t_updatingServer;
        if (server != nullptr && socket != k_HSteamListenSocket_Invalid && socket == server->m_listenSocket)
        {
            server->HandleStatusChanged(*change);
            return;
        }
        Router::Get().Park(socket, *change);
    }

    void Server::HandleStatusChanged(const SteamNetConnectionStatusChangedCallback_t& change)
    {
        const ConnectionId connection = change.m_hConn;
        // Parked changes may predate a Host or Close of this server.
        if (change.m_info.m_hListenSocket != m_listenSocket || !IsListening())
            return;
        switch (change.m_info.m_eState)
        {
        case k_ESteamNetworkingConnectionState_Connecting:
            if (m_sockets->AcceptConnection(connection) != k_EResultOK ||
                !m_sockets->SetConnectionPollGroup(connection, m_pollGroup))
            {
                CloseConnectionQuietly(connection);
                return;
            }
            m_connections.push_back(connection);
            SendClockSync(connection);
            OnConnected(connection);
            break;
        case k_ESteamNetworkingConnectionState_ClosedByPeer:
        case k_ESteamNetworkingConnectionState_ProblemDetectedLocally:
        {
            // What the peer sent before it closed would go with the handle.
            SteamNetworkingMessage_t* message = nullptr;
            while (m_sockets->ReceiveMessagesOnConnection(connection, &message, 1) > 0)
                HandleMessage(message);
            // A connection already kicked is not reported a second time.
            if (change.m_eOldState == k_ESteamNetworkingConnectionState_Connected && RemoveFromList(connection))
                OnDisconnected(connection, change.m_info.m_eState == k_ESteamNetworkingConnectionState_ClosedByPeer
                                               ? kDisconnectClosedByPeer
                                               : kDisconnectProblemDetectedLocally);
            CloseConnectionQuietly(connection);
            break;
        }
        default:
            break;
        }
    }

    void Server::HandleMessage(SteamNetworkingMessage_t* message)
    {
        const ReceivedDatagram datagram = ReadDatagram(message->GetData(), message->GetSize(), m_decompressed);
        if (datagram.content == ReceivedDatagram::Content::Message)
            OnMessage(datagram.message, datagram.messageSize, message->GetConnection());
        message->Release();
    }

    void Server::CloseConnectionQuietly(ConnectionId connection)
    {
        m_sockets->CloseConnection(connection, 0, nullptr, false);
    }

    bool Server::RemoveFromList(ConnectionId connection)
    {
        auto found = std::find(m_connections.begin(), m_connections.end(), connection);
        if (found == m_connections.end())
            return false;
        *found = m_connections.back();
        m_connections.pop_back();
        return true;
    }
}
