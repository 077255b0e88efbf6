// What a connection may hold of what it receives: the filter in front of
// ENet's receive path, and the measures it decides by.

#include "transport/EnetInternals.h"
#include "transport/EnetSockets.h"
#include "transport/TransportTuning.h"

#include <algorithm>
#include <cstddef>

namespace FarlinkTransport::Enet
{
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
            m_listenBufferedBytes += m_received.HeldBy(handle).bytes;
            if (connection->peer != nullptr)
                m_listenBufferedBytes += WaitingBytes(*connection->peer);
        }
    }

    namespace
    {
        // What one peer's datagram may still make ENet hold: the
        // connection's bytes and messages, and, on a listen socket whose
        // connections were measured, the socket's bytes, beyond which a
        // connection keeps only its equal share.
        class ConnectionBudget final : public DatagramBudget
        {
        public:
            ConnectionBudget(size_t bytes, size_t messages, size_t* listenBytes, size_t listenConnections)
                : m_bytes(bytes), m_messages(messages), m_listenBytes(listenBytes),
                  m_listenShare(FarlinkTransport::kListenReceiveBufferBytes / std::max<size_t>(1, listenConnections))
            {
            }

            bool Fits(const DataCommand& command) const override
            {
                const size_t bytes = m_bytes + command.claimedBytes;
                return bytes <= FarlinkTransport::kReceiveBufferBytes &&
                       (!command.newMessage || m_messages < FarlinkTransport::kReceiveBufferMessages) &&
                       (m_listenBytes == nullptr ||
                        *m_listenBytes + command.claimedBytes <= FarlinkTransport::kListenReceiveBufferBytes ||
                        bytes <= m_listenShare);
            }

            void Charge(const DataCommand& command) override
            {
                m_bytes += command.claimedBytes;
                m_messages += command.newMessage;
                if (m_listenBytes != nullptr)
                    *m_listenBytes += command.claimedBytes;
            }

        private:
            size_t m_bytes;
            size_t m_messages;
            size_t* m_listenBytes;
            size_t m_listenShare;
        };
    }

    int EnetSockets::InterceptDatagram(ENetHost* host, ENetEvent*)
    {
        EnetSockets* sockets = Running();
        return sockets != nullptr ? sockets->FilterDatagramLocked(host) : 0;
    }

    int EnetSockets::FilterDatagramLocked(ENetHost* host)
    {
        const InterceptedDatagram datagram = ReadInterceptedDatagram(*host);
        if (datagram.addressed == InterceptedDatagram::Addressed::NoPeer)
        {
            // A connect request takes the first free slot, wherever it is;
            // on a full socket a half-open handshake makes room for it.
            ListenSocket* socket = m_slotsInUseSocket != nullptr && m_slotsInUseSocket->host == host
                                       ? m_slotsInUseSocket
                                       : ListenSocketOfLocked(host);
            if (socket != nullptr)
            {
                ShowSlots(host, socket->slots);
                if (datagram.connectRequest)
                {
                    MakeRoomForConnectLocked(*socket, datagram.fromHost);
                    socket->handshakesToLookAt = true;
                }
            }
            return 0;
        }
        ENetPeer* peer = SenderOf(host, datagram);
        if (peer == nullptr)
            return 0;

        // A peer whose connection is not ours yet (its handshake ends in this
        // datagram) holds nothing of the application's.
        Connection* connection = FromPeerLocked(peer);
        const ReceivedMessageQueues::Held held =
            connection != nullptr ? m_received.HeldBy(connection->handle) : ReceivedMessageQueues::Held{};
        const bool measured = m_measuredListenSocket != 0 &&
                              (connection != nullptr ? connection->listenSocket == m_measuredListenSocket
                                                     : m_slotsInUseSocket != nullptr && m_slotsInUseSocket->host == host);
        ConnectionBudget budget(held.bytes + WaitingBytes(*peer),
                                held.messages + HeldCommands(*peer, FarlinkTransport::kReceiveBufferMessages),
                                measured ? &m_listenBufferedBytes : nullptr, m_listenConnections);
        return FilterDataCommands(host, *peer, datagram, budget);
    }

    void ApplyReceiveLimits(ENetHost* host)
    {
        SetHostLimits(host, k_cbMaxSteamNetworkingSocketsMessageSizeSend, FarlinkTransport::kReceiveBufferBytes,
                      &EnetSockets::InterceptDatagram);
    }
}
