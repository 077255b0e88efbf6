// What a connection may hold of what it receives: the filter in front of
// ENet's receive path, and the measures it decides by.

#include "transport/EnetSockets.h"
#include "transport/TransportTuning.h"

#include <enet/protocol.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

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

    namespace
    {
        // Whether ENet already reassembles the packet that the fragment
        // belongs to, so that the fragment takes no memory beyond its bytes.
        // Looks back from the newest of the channel's commands, as far as one
        // connection may hold.
        bool ReassemblyUnderway(const ENetPeer& peer, const ENetProtocol& command, bool reliable)
        {
            const ENetChannel& channel = peer.channels[command.header.channelID];
            const ENetList& list = reliable ? channel.incomingReliableCommands : channel.incomingUnreliableCommands;
            const enet_uint16 start = ENET_NET_TO_HOST_16(command.sendFragment.startSequenceNumber);
            const enet_uint16 reliableSequence = ENET_NET_TO_HOST_16(command.header.reliableSequenceNumber);
            size_t looked = 0;
            for (const ENetListNode* node = list.sentinel.previous;
                 node != &list.sentinel && looked < FarlinkTransport::kReceiveBufferMessages;
                 node = node->previous, ++looked)
            {
                const auto* held = reinterpret_cast<const ENetIncomingCommand*>(node);
                if (held->fragmentCount == 0)
                    continue;
                if (reliable ? held->reliableSequenceNumber == start
                             : held->reliableSequenceNumber == reliableSequence && held->unreliableSequenceNumber == start)
                    return true;
            }
            return false;
        }

        // The fragment starts let through in one datagram: a few, since an
        // honest datagram carries one fragment of each packet; beyond them a
        // start is charged again, which only errs on the safe side. A start
        // cut out is not kept: ENet would begin the packet at whichever of its
        // fragments comes next.
        class StartsInDatagram
        {
        public:
            static uint32_t Key(enet_uint8 channel, bool reliable, enet_uint16 start)
            {
                return (uint32_t{channel} << 17) | (uint32_t{reliable} << 16) | start;
            }
            bool Has(uint32_t key) const { return std::find(m_keys, m_keys + m_count, key) != m_keys + m_count; }
            void Add(uint32_t key)
            {
                if (m_count < std::size(m_keys))
                    m_keys[m_count++] = key;
            }

        private:
            uint32_t m_keys[16];
            size_t m_count = 0;
        };

        // The messages ENet holds for the peer, counted up to `limit`: those
        // complete and not yet handed to the application (a service reads
        // every waiting datagram before it hands any over), and the data
        // commands that wait behind a gap or for their other fragments.
        size_t HeldCommands(const ENetPeer& peer, size_t limit)
        {
            size_t commands = 0;
            const auto count = [&commands, limit](const ENetList& list) {
                for (const ENetListNode* node = list.sentinel.next; node != &list.sentinel && commands < limit;
                     node = node->next)
                    ++commands;
            };
            count(peer.dispatchedCommands);
            for (size_t i = 0; i < peer.channelCount && commands < limit; ++i)
            {
                count(peer.channels[i].incomingReliableCommands);
                count(peer.channels[i].incomingUnreliableCommands);
            }
            return commands;
        }
    }

    int EnetSockets::InterceptDatagram(ENetHost* host, ENetEvent*)
    {
        EnetSockets* sockets = Running();
        return sockets != nullptr ? sockets->FilterDatagramLocked(host) : 0;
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
        if (peerId == ENET_PROTOCOL_MAXIMUM_PEER_ID)
        {
            // A connect request takes the first free slot, wherever it is;
            // on a full socket a half-open handshake makes room for it.
            ListenSocket* socket = m_slotsInUseSocket != nullptr && m_slotsInUseSocket->host == host
                                       ? m_slotsInUseSocket
                                       : ListenSocketOfLocked(host);
            if (socket != nullptr)
            {
                host->peerCount = socket->slots;
                if (length > headerSize &&
                    (data[headerSize] & ENET_PROTOCOL_COMMAND_MASK) == ENET_PROTOCOL_COMMAND_CONNECT)
                {
                    MakeRoomForConnectLocked(*socket, host->receivedAddress.host);
                    socket->handshakesToLookAt = true;
                }
            }
            return 0;
        }

        ENetPeer* peer = nullptr;
        if (peerId < host->peerCount)
        {
            peer = &host->peers[peerId];
            if (peer->address.host != host->receivedAddress.host || peer->address.port != host->receivedAddress.port)
                peer = nullptr;
        }
        if (peer == nullptr)
            return 0;
        // A peer whose connection is not ours yet (its handshake ends in this
        // datagram) holds nothing of the application's.
        Connection* connection = FromPeerLocked(peer);
        const ReceivedMessageQueues::Held held =
            connection != nullptr ? m_received.HeldBy(connection->handle) : ReceivedMessageQueues::Held{};
        size_t bytes = held.bytes + peer->totalWaitingData;
        size_t messages = held.messages + HeldCommands(*peer, FarlinkTransport::kReceiveBufferMessages);
        const bool measured = m_measuredListenSocket != 0 &&
                              (connection != nullptr ? connection->listenSocket == m_measuredListenSocket
                                                     : m_slotsInUseSocket != nullptr && m_slotsInUseSocket->host == host);
        const size_t listenShare =
            FarlinkTransport::kListenReceiveBufferBytes / std::max<size_t>(1, m_listenConnections);
        StartsInDatagram starts;

        // Walks the commands as ENet will; where ENet would stop at a
        // malformed one, the rest is left to it. Each data command is
        // charged what ENet will hold for it before it is let through.
        size_t read = headerSize;
        size_t kept = headerSize;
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
            bool carriesData = true;
            bool newMessage = true;
            uint32_t startKey = 0;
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
                // Whichever fragment of a packet comes first, ENet allocates
                // the whole packet for it.
                const bool reliable = number == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT;
                startKey = StartsInDatagram::Key(command.header.channelID, reliable,
                                                 ENET_NET_TO_HOST_16(command.sendFragment.startSequenceNumber));
                newMessage = command.header.channelID < peer->channelCount && !starts.Has(startKey) &&
                             !ReassemblyUnderway(*peer, command, reliable);
                claimedBytes = newMessage ? std::max<size_t>(totalLength, payload) : payload;
                break;
            }
            default:
                carriesData = false;
                break;
            }
            if (read + commandSize + payload > length)
                break;
            const size_t whole = commandSize + payload;
            bool keep = !carriesData;
            if (carriesData)
            {
                const bool fits = bytes + claimedBytes <= FarlinkTransport::kReceiveBufferBytes &&
                                  (!newMessage || messages < FarlinkTransport::kReceiveBufferMessages) &&
                                  (!measured ||
                                   m_listenBufferedBytes + claimedBytes <= FarlinkTransport::kListenReceiveBufferBytes ||
                                   bytes + claimedBytes <= listenShare);
                // Letting what fills a gap through lets what ENet holds behind
                // it go to the application; a fragment that would start a new
                // packet fills none.
                keep = fits || (claimedBytes == payload && FillsReliableGap(*peer, command));
            }
            if (keep)
            {
                if (kept != read)
                    std::memmove(data + kept, data + read, whole);
                kept += whole;
                if (carriesData)
                {
                    if (newMessage && claimedBytes != payload)
                        starts.Add(startKey);
                    bytes += claimedBytes;
                    messages += newMessage;
                    if (measured)
                        m_listenBufferedBytes += claimedBytes;
                }
            }
            read += whole;
        }
        // ENet stops where the walk stopped, so the rest may go.
        if (kept != read)
            host->receivedDataLength = kept;
        return 0;
    }

    void ApplyReceiveLimits(ENetHost* host)
    {
        host->maximumPacketSize = k_cbMaxSteamNetworkingSocketsMessageSizeSend;
        host->maximumWaitingData = FarlinkTransport::kReceiveBufferBytes;
        host->intercept = &EnetSockets::InterceptDatagram;
    }
}
