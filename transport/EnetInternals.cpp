// ENet 1.3.17's private fields and protocol layout, as EnetInternals.h
// describes them. Nothing else in the layer reads or writes them.

#include "transport/EnetInternals.h"
#include "transport/TransportTuning.h"

#include <enet/protocol.h>

#include <algorithm>
#include <cstring>
#include <iterator>

// The build fails for any ENet outside kOldestEnet to kNewestEnet.
static_assert(ENET_VERSION >= FarlinkTransport::Enet::kOldestEnet && ENET_VERSION <= FarlinkTransport::Enet::kNewestEnet,
              "transport/EnetInternals.cpp uses ENet's private fields as the tested ENet versions have them "
              "(1.3.17 to 1.3.17: kOldestEnet, kNewestEnet in EnetInternals.h), and this ENet is another version: "
              "read the file against its sources, then widen the range");

namespace FarlinkTransport::Enet
{
    namespace
    {
        // ENet's own fragmenter cuts a packet into pieces of its MTU (576 at
        // the least) less the headers, so an honest fragment carries at least
        // this much; a start claiming more fragments than that allows is
        // hostile.
        constexpr uint32_t kMinimumFragmentBytes = 512;
    }

    void SetHostLimits(ENetHost* host, size_t maximumPacketBytes, size_t maximumWaitingBytes,
                       ENetInterceptCallback intercept)
    {
        // These are written straight into ENet's host fields, because ENet has no function that
        // sets them.
        host->maximumPacketSize = maximumPacketBytes;
        host->maximumWaitingData = maximumWaitingBytes;
        host->intercept = intercept;
    }

    void SetPeersPerAddress(ENetHost* host, size_t peers)
    {
        host->duplicatePeers = peers;
    }

    size_t PeersPerAddress(const ENetHost& host)
    {
        return host.duplicatePeers;
    }

    ENetSocket HostSocket(const ENetHost& host)
    {
        return host.socket;
    }

    enet_uint32 DatagramsReceived(const ENetHost& host)
    {
        return host.totalReceivedPackets;
    }

    size_t ShownSlots(const ENetHost& host)
    {
        return host.peerCount;
    }

    // peerCount is the count ENet's service, flush and connect code walk. Lowering it hides the
    // slots above it from all of them.
    void ShowSlots(ENetHost* host, size_t count)
    {
        host->peerCount = count;
    }

    // Counts down from the top past free slots. For example, with peerCount 8, slots 5 to 7 free
    // and slot 4 in use, the result is 5. Free slots below the last used one are still counted.
    size_t SlotsInUse(const ENetHost& host)
    {
        size_t inUse = host.peerCount;
        while (inUse > 0 && SlotFree(host.peers[inUse - 1]))
            --inUse;
        return inUse;
    }

    void DisconnectAllNow(ENetHost* host, enet_uint32 code)
    {
        for (size_t i = 0; i < host->peerCount; ++i)
        {
            // Free slots are skipped, so only peers ENet holds are sent a disconnect.
            if (!SlotFree(host->peers[i]))
                enet_peer_disconnect_now(&host->peers[i], code);
        }
    }

    bool SlotFree(const ENetPeer& peer)
    {
        return peer.state == ENET_PEER_STATE_DISCONNECTED;
    }

    bool HalfOpen(const ENetPeer& peer)
    {
        // Data is null when no connection names the slot. This is also true once a close has
        // cleared it while ENet still holds the slot.
        return peer.state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT && peer.data == nullptr;
    }

    bool HeldByAddress(const ENetPeer& peer, enet_uint32 host)
    {
        // ENet's own count leaves out a slot that is only connecting.
        return peer.state != ENET_PEER_STATE_DISCONNECTED && peer.state != ENET_PEER_STATE_CONNECTING &&
               peer.address.host == host;
    }

    bool HasTimeout(const ENetPeer& peer, enet_uint32 timeoutMs)
    {
        // Only timeoutMaximum is compared, which is what LookAtHandshakesLocked sets to mark a
        // slot as seen.
        return peer.timeoutMaximum == timeoutMs;
    }

    enet_uint32 TimeoutMs(const ENetPeer& peer)
    {
        return peer.timeoutMaximum;
    }

    ENetHost* HostOf(const ENetPeer& peer)
    {
        return peer.host;
    }

    void SeedRoundTrip(ENetPeer* peer, enet_uint32 roundTripMs)
    {
        // The sample is raised to at least 1 ms, and the variance is half of it, also at least 1.
        // For example, 40 gives a round trip of 40 and a variance of 20, and 0 gives 1 and 1.
        roundTripMs = std::max<enet_uint32>(1, roundTripMs);
        peer->roundTripTime = roundTripMs;
        peer->roundTripTimeVariance = std::max<enet_uint32>(1, roundTripMs / 2);
        peer->lastRoundTripTime = roundTripMs;
        peer->lowestRoundTripTime = roundTripMs;
    }

    bool WorkUnderway(const ENetPeer& peer)
    {
        // Any state other than Connected counts as work, which covers a handshake or a close, as
        // do unacknowledged reliable data and any queued outgoing commands or acknowledgements.
        return peer.state != ENET_PEER_STATE_CONNECTED || peer.reliableDataInTransit != 0 ||
               !enet_list_empty(&peer.sentReliableCommands) || !enet_list_empty(&peer.outgoingCommands) ||
               !enet_list_empty(&peer.acknowledgements);
    }

    enet_uint32 LastHeardMs(const ENetPeer& peer)
    {
        return peer.lastReceiveTime;
    }

    size_t WaitingBytes(const ENetPeer& peer)
    {
        return peer.totalWaitingData;
    }

    enet_uint32 UnacknowledgedBytes(const ENetPeer& peer)
    {
        return peer.reliableDataInTransit;
    }

    InterceptedDatagram ReadInterceptedDatagram(const ENetHost& host)
    {
        InterceptedDatagram datagram;
        const uint8_t* const data = host.receivedData;
        const size_t length = host.receivedDataLength;
        // A datagram too short for the header without sentTime stays Unreadable.
        if (length < offsetof(ENetProtocolHeader, sentTime))
            return datagram;
        uint16_t peerId = 0;
        std::memcpy(&peerId, data, sizeof(peerId));
        peerId = ENET_NET_TO_HOST_16(peerId);
        const uint16_t flags = peerId & ENET_PROTOCOL_HEADER_FLAG_MASK;
        // Without a compressor set ENet drops compressed datagrams itself.
        if (flags & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED)
            return datagram;
        // The flag bits and session bits are masked off the peer ID field, which leaves the slot
        // number.
        peerId &= ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
        datagram.headerBytes = (flags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? sizeof(ENetProtocolHeader)
                                                                              : offsetof(ENetProtocolHeader, sentTime);
        datagram.fromHost = host.receivedAddress.host;
        // This ID names no peer yet; connect requests carry it. Only the first command's number is
        // checked for a connect.
        if (peerId == ENET_PROTOCOL_MAXIMUM_PEER_ID)
        {
            datagram.addressed = InterceptedDatagram::Addressed::NoPeer;
            datagram.connectRequest = length > datagram.headerBytes &&
                                      (data[datagram.headerBytes] & ENET_PROTOCOL_COMMAND_MASK) ==
                                          ENET_PROTOCOL_COMMAND_CONNECT;
            return datagram;
        }
        datagram.addressed = InterceptedDatagram::Addressed::Peer;
        datagram.peerId = peerId;
        return datagram;
    }

    ENetPeer* SenderOf(ENetHost* host, const InterceptedDatagram& datagram)
    {
        // The ID is checked against the shown slots. The slot's address and port must then match
        // the sender's, so a datagram naming a slot it does not own gets null.
        if (datagram.addressed != InterceptedDatagram::Addressed::Peer || datagram.peerId >= host->peerCount)
            return nullptr;
        ENetPeer* peer = &host->peers[datagram.peerId];
        if (peer->address.host != host->receivedAddress.host || peer->address.port != host->receivedAddress.port)
            return nullptr;
        return peer;
    }

    size_t HeldCommands(const ENetPeer& peer, size_t limit)
    {
        // Counting stops at limit, over the dispatched commands and then each channel's incoming
        // reliable and unreliable queues.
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

    namespace
    {
        // Whether a reliable command is one that ENet already holds later data
        // behind (or a duplicate, which ENet only acknowledges again).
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
            // The distance is taken mod 65536 from the channel's incomingReliableSequenceNumber. A
            // distance of 0, or one of 0x8000 or more, means the sequence is not ahead of it: a
            // repeat.
            const enet_uint16 distance = ahead(ENET_NET_TO_HOST_16(command.header.reliableSequenceNumber));
            if (distance == 0 || distance >= 0x8000)
                return true;
            if (enet_list_empty(&channel.incomingReliableCommands))
                return false;
            const auto* last = static_cast<const ENetIncomingCommand*>(enet_list_back(&channel.incomingReliableCommands));
            // A fragmented packet takes the sequence numbers of all its pieces.
            const enet_uint16 lastSequence = static_cast<enet_uint16>(
                last->reliableSequenceNumber + (last->fragmentCount > 0 ? last->fragmentCount - 1 : 0));
            // For example, with incoming sequence 10 and the newest held command ending at 14,
            // sequences 11 to 14 return true and 15 returns false.
            return distance <= ahead(lastSequence);
        }

        // Whether ENet already reassembles the packet that the fragment
        // belongs to, so that the fragment takes no memory beyond its bytes.
        // Looks back from the newest of the channel's commands, as far as one
        // connection may hold.
        bool ReassemblyUnderway(const ENetPeer& peer, const ENetProtocol& command, bool reliable)
        {
            // channelID must be below channelCount. FilterDataCommands checks this first, and &&
            // short-circuiting skips this call otherwise.
            const ENetChannel& channel = peer.channels[command.header.channelID];
            const ENetList& list = reliable ? channel.incomingReliableCommands : channel.incomingUnreliableCommands;
            const enet_uint16 start = ENET_NET_TO_HOST_16(command.sendFragment.startSequenceNumber);
            const enet_uint16 reliableSequence = ENET_NET_TO_HOST_16(command.header.reliableSequenceNumber);
            size_t looked = 0;
            for (const ENetListNode* node = list.sentinel.previous;
                 node != &list.sentinel && looked < FarlinkTransport::kReceiveBufferMessages; node = node->previous, ++looked)
            {
                // The cast relies on ENet placing the list node first in ENetIncomingCommand.
                const auto* held = reinterpret_cast<const ENetIncomingCommand*>(node);
                if (held->fragmentCount == 0)
                    continue;
                // Reliable fragments are matched by start sequence. Unreliable ones are matched by
                // reliable sequence together with the start of the unreliable sequence.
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
                // The start takes bits 0 to 15, the reliable flag bit 16, and the channel the bits
                // above. For example, channel 2, reliable, start 5 gives 327685.
                return (uint32_t{channel} << 17) | (uint32_t{reliable} << 16) | start;
            }
            bool Has(uint32_t key) const { return std::find(m_keys, m_keys + m_count, key) != m_keys + m_count; }
            void Add(uint32_t key)
            {
                // Keys past the 16th are not stored, so Has misses them and their starts are
                // charged again.
                if (m_count < std::size(m_keys))
                    m_keys[m_count++] = key;
            }

        private:
            uint32_t m_keys[16];
            size_t m_count = 0;
        };
    }

    // Compacts the datagram in place. read walks each command, and kept is where the next kept
    // command goes. The header is never moved.
    int FilterDataCommands(ENetHost* host, ENetPeer& peer, const InterceptedDatagram& datagram,
                           DatagramBudget& budget)
    {
        uint8_t* const data = host->receivedData;
        const size_t length = host->receivedDataLength;
        StartsInDatagram starts;
        size_t read = datagram.headerBytes;
        size_t kept = datagram.headerBytes;
        while (read + sizeof(ENetProtocolCommandHeader) <= length)
        {
            ENetProtocol command;
            const uint8_t number = data[read] & ENET_PROTOCOL_COMMAND_MASK;
            // An unknown command number gives size 0 and ends the walk, as it would end ENet's.
            const size_t commandSize = number < ENET_PROTOCOL_COMMAND_COUNT ? enet_protocol_command_size(number) : 0;
            if (commandSize == 0 || read + commandSize > length)
                break;
            std::memcpy(&command, data + read, commandSize);
            DataCommand charged;
            bool carriesData = true;
            uint32_t startKey = 0;
            switch (number)
            {
            case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
                charged.payloadBytes = ENET_NET_TO_HOST_16(command.sendReliable.dataLength);
                charged.claimedBytes = charged.payloadBytes;
                break;
            case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
                charged.payloadBytes = ENET_NET_TO_HOST_16(command.sendUnreliable.dataLength);
                charged.claimedBytes = charged.payloadBytes;
                break;
            case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
                charged.payloadBytes = ENET_NET_TO_HOST_16(command.sendUnsequenced.dataLength);
                charged.claimedBytes = charged.payloadBytes;
                break;
            case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
            case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
            {
                charged.payloadBytes = ENET_NET_TO_HOST_16(command.sendFragment.dataLength);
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
                // A channel out of range, a start already charged in this datagram, or a
                // reassembly ENet already holds is charged only its payload.
                charged.newMessage = command.header.channelID < peer.channelCount && !starts.Has(startKey) &&
                                     !ReassemblyUnderway(peer, command, reliable);
                charged.claimedBytes =
                    charged.newMessage ? std::max<size_t>(totalLength, charged.payloadBytes) : charged.payloadBytes;
                break;
            }
            default:
                // Commands with no data, such as acknowledgements and pings, are always kept and
                // never charged.
                carriesData = false;
                break;
            }
            // When the payload runs past the datagram's end, the walk stops there and the rest is
            // left to ENet.
            if (read + commandSize + charged.payloadBytes > length)
                break;
            const size_t whole = commandSize + charged.payloadBytes;
            // A fragment that would start a new packet fills no gap.
            const bool keep = !carriesData || budget.Fits(charged) ||
                              (charged.claimedBytes == charged.payloadBytes && FillsReliableGap(peer, command));
            if (keep)
            {
                if (kept != read)
                    std::memmove(data + kept, data + read, whole);
                kept += whole;
                if (carriesData)
                {
                    // The start is recorded only when a whole packet was charged for it, so a
                    // later fragment of the same packet in this datagram pays only its bytes.
                    if (charged.newMessage && charged.claimedBytes != charged.payloadBytes)
                        starts.Add(startKey);
                    budget.Charge(charged);
                }
            }
            read += whole;
        }
        // ENet stops where the walk stopped, so the rest may go.
        if (kept != read)
            host->receivedDataLength = kept;
        return 0;
    }
}
