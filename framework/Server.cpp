#include "framework/Server.h"

#include "framework/Buffer.h"
#include "framework/StackAllocator.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace Brannock
{
    Server::Server(const TimeSource& time)
        : m_endpoint(this,
                     [](void* server, const NetworkingEndpoint::StatusChange& change) {
                         static_cast<Server*>(server)->HandleStatusChanged(change);
                     }),
          m_sockets(m_endpoint.Sockets()), m_time(&time)
    {
    }

    Server::~Server()
    {
        // A listen socket left open would keep accepting connections that no
        // live object answers.
        Close();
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

        // Accepted connections inherit the options' user data.
        const NetworkingEndpoint::ConnectionOptions options = m_endpoint.MakeConnectionOptions();
        m_listenSocket = m_sockets->CreateListenSocketIP(address, static_cast<int>(options.size()), options.data());
        m_pollGroup = m_sockets->CreatePollGroup();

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
    }

    void Server::Update()
    {
        m_nowNs = m_time->NowNs();
        if (IsListening())
        {
            // The library's callbacks; ours also take in what arrived on the
            // listen socket.
            m_endpoint.RunCallbacks();

            // Bounded: messages that keep arriving while these are handled must
            // not keep the loop from its callbacks and updates; the rest wait
            // for the next pass.
            SteamNetworkingMessage_t* message = nullptr;
            for (uint32_t taken = 0; taken < kMessagesPerUpdate && IsListening() &&
                                     m_sockets->ReceiveMessagesOnPollGroup(m_pollGroup, &message, 1) > 0;
                 ++taken)
                m_endpoint.Deliver(message, [this](const ReceivedDatagram& datagram, ConnectionId from) {
                    HandleDatagram(datagram, from);
                });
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
        // What the pass sent goes to the socket: at once, or, when the last
        // hand-over was less than 3 ms ago, with the next pass's service, so
        // that under load two passes' sends share datagrams. The first flush
        // with something to send sends for every connection.
        for (ConnectionId each : m_connections)
            m_sockets->FlushMessagesOnConnection(each);
        std::this_thread::sleep_for(std::chrono::nanoseconds(kUpdateSleepNs));
    }

    void Server::Send(ConnectionId connection, Packet& packet, int reliability)
    {
        m_endpoint.Send(connection, packet, reliability);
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

    void Server::HandleStatusChanged(const NetworkingEndpoint::StatusChange& change)
    {
        const ConnectionId connection = change.m_hConn;
        // A change left by another thread may predate a Host or Close of this
        // server.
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
            m_endpoint.DeliverWaiting(connection, [this](const ReceivedDatagram& datagram, ConnectionId from) {
                HandleDatagram(datagram, from);
            });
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

    void Server::HandleDatagram(const ReceivedDatagram& datagram, ConnectionId connection)
    {
        if (datagram.content == ReceivedDatagram::Content::Message)
            OnMessage(datagram.message, datagram.messageSize, connection);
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
