// What the layer reads and writes of ENet beyond its functions and the few
// fields its header documents for the application (a packet's fields; a
// peer's `data`, `address`, `channelCount`, `roundTripTime` and
// `packetLoss`; a host's `peers`): fields ENet keeps for itself, its command
// queues and the layout of its protocol commands. Every such use is
// in EnetInternals.cpp, written for ENet 1.3.17, and the build refuses any
// other ENet (kOldestEnet, kNewestEnet): a new version means reading that
// file against the new host.c, peer.c and protocol.c first.

#pragma once

#include <enet/enet.h>

#include <cstddef>
#include <cstdint>

namespace FarlinkTransport::Enet
{
    // The ENet versions the layer was written for and tested with.
    constexpr enet_uint32 kOldestEnet = ENET_VERSION_CREATE(1, 3, 17);
    constexpr enet_uint32 kNewestEnet = ENET_VERSION_CREATE(1, 3, 17);

    // Host settings ENet has no function for: the largest message, the bytes
    // ENet may hold per peer, the hook in front of its receive path.
    void SetHostLimits(ENetHost* host, size_t maximumPacketBytes, size_t maximumWaitingBytes,
                       ENetInterceptCallback intercept);
    // How many slots one address may hold (ENet's own per-address bound).
    void SetPeersPerAddress(ENetHost* host, size_t peers);
    size_t PeersPerAddress(const ENetHost& host);

    ENetSocket HostSocket(const ENetHost& host);
    // UDP datagrams the host has taken in since it was made.
    enet_uint32 DatagramsReceived(const ENetHost& host);

    // The peer slots ENet walks in its service and flush calls. Made with
    // all of them shown; ShowSlots hides those above `count` until it is
    // called again with the host's full count.
    size_t ShownSlots(const ENetHost& host);
    void ShowSlots(ENetHost* host, size_t count);
    // The shown slots up to the last one ENet uses: all above are free.
    size_t SlotsInUse(const ENetHost& host);
    // Resets every used slot at once, sending each peer a disconnect.
    void DisconnectAllNow(ENetHost* host, enet_uint32 code);

    bool SlotFree(const ENetPeer& peer);
    // A connect request answered and never acknowledged, and not (or no
    // longer) a connection of ours: ENet holds the slot until its resends run
    // out.
    bool HalfOpen(const ENetPeer& peer);
    // Whether the slot counts against its address's bound for a connect
    // request from `host` (network order).
    bool HeldByAddress(const ENetPeer& peer, enet_uint32 host);
    // Whether the peer's timeout is `timeoutMs` (set by enet_peer_timeout).
    bool HasTimeout(const ENetPeer& peer, enet_uint32 timeoutMs);
    // The timeout enet_peer_timeout last gave the peer.
    enet_uint32 TimeoutMs(const ENetPeer& peer);
    ENetHost* HostOf(const ENetPeer& peer);

    // ENet's round-trip estimate starts from a guess until its first
    // reliable send is acknowledged; this sets it from a measured sample.
    void SeedRoundTrip(ENetPeer* peer, enet_uint32 roundTripMs);
    // Whether ENet has work of its own going on with the peer: a handshake or
    // a close, data unacknowledged or unsent, acknowledgements to send.
    bool WorkUnderway(const ENetPeer& peer);
    // ENet time the peer was last heard from; 0 before it was.
    enet_uint32 LastHeardMs(const ENetPeer& peer);
    // Bytes ENet holds for the peer that the application has not been given
    // (its own count for maximumWaitingData).
    size_t WaitingBytes(const ENetPeer& peer);
    // Reliable bytes sent and not yet acknowledged.
    enet_uint32 UnacknowledgedBytes(const ENetPeer& peer);

    // The datagram the intercept hook is shown, before ENet reads it.
    struct InterceptedDatagram
    {
        enum class Addressed
        {
            // Too short to read, or compressed: left to ENet.
            Unreadable,
            // No peer yet: a connect request, or a datagram ENet drops.
            NoPeer,
            Peer,
        };

        Addressed addressed = Addressed::Unreadable;
        // For NoPeer: whether its first command is a connect request.
        bool connectRequest = false;
        // For Peer: the slot it names.
        uint16_t peerId = 0;
        size_t headerBytes = 0;
        // Its sender's address, network order.
        enet_uint32 fromHost = 0;
    };
    InterceptedDatagram ReadInterceptedDatagram(const ENetHost& host);
    // The peer the datagram comes from: its slot, when that slot's address is
    // the sender's; null otherwise.
    ENetPeer* SenderOf(ENetHost* host, const InterceptedDatagram& datagram);

    // The messages ENet holds for the peer, counted up to `limit`: those
    // complete and not yet handed to the application (a service reads
    // every waiting datagram before it hands any over), and the data
    // commands that wait behind a gap or for their other fragments.
    size_t HeldCommands(const ENetPeer& peer, size_t limit);

    // One data command of an intercepted datagram, charged what ENet will
    // take for it: a fragment that starts a packet makes ENet allocate the
    // whole packet.
    struct DataCommand
    {
        size_t payloadBytes = 0;
        size_t claimedBytes = 0;
        // Whether ENet will hold it as a message of its own (not a further
        // fragment of one it holds).
        bool newMessage = true;
    };

    // What the layer lets a peer's datagram make ENet hold.
    class DatagramBudget
    {
    public:
        virtual bool Fits(const DataCommand& command) const = 0;
        // The command goes on to ENet.
        virtual void Charge(const DataCommand& command) = 0;

    protected:
        ~DatagramBudget() = default;
    };

    // Walks the datagram's commands as ENet will and cuts out the data
    // commands the budget has no room for; the others go on. A command
    // refused for room still goes on when it fills a gap of its reliable
    // channel (or repeats what ENet has), since that lets what ENet holds
    // behind it go to the application. Where ENet would stop at a malformed
    // command, the rest is left to it. Returns 1 (ENet drops the datagram)
    // when a fragment claims more fragments than ENet's own fragmenter could
    // make of its packet, 0 otherwise.
    int FilterDataCommands(ENetHost* host, ENetPeer& peer, const InterceptedDatagram& datagram,
                           DatagramBudget& budget);
}
