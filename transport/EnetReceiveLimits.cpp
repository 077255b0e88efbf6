// What a connection may hold of what it receives: the filter in front of
// ENet's receive path, and the measures it decides by.

#include "transport/EnetSockets.h"
#include "transport/TransportTuning.h"

#include <enet/protocol.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace FarlinkTransport::Enet
{
    namespace
    {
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
            m_listenBufferedBytes += m_received.HeldBy(handle).bytes;
            if (connection->peer != nullptr)
                m_listenBufferedBytes += connection->peer->totalWaitingData;
        }
    }

    bool EnetSockets::ReceiveBufferFullLocked(Connection& connection, const ENetPeer& peer)
    {
        const ReceivedMessageQueues::Held held = m_received.HeldBy(connection.handle);
        const size_t bytes = held.bytes + peer.totalWaitingData;
        if (bytes >= FarlinkTransport::kReceiveBufferBytes)
            return true;
        // ENet counts the bytes it holds, not the commands: those waiting
        // behind a gap or for their other fragments are counted here (in-order
        // ones leave for the application within the same service call).
        size_t messages = held.messages;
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
        // A connect request takes the first free slot, wherever it is.
        if (peerId == ENET_PROTOCOL_MAXIMUM_PEER_ID && m_slotsInUseSocket != nullptr &&
            m_slotsInUseSocket->host == host)
            host->peerCount = m_slotsInUseSocket->slots;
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

    void ApplyReceiveLimits(ENetHost* host)
    {
        host->maximumPacketSize = k_cbMaxSteamNetworkingSocketsMessageSizeSend;
        host->maximumWaitingData = FarlinkTransport::kReceiveBufferBytes;
        host->intercept = &EnetSockets::InterceptDatagram;
    }
}
