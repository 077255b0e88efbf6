// The connection lifecycle: connects, received messages, disconnects, our
// own timeouts, status changes, and the close of a connection.

#include "transport/EnetSockets.h"
#include "transport/EnetAddressMapping.h"
#include "transport/EnetInternals.h"
#include "transport/TransportTuning.h"

#include <enet/time.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace FarlinkTransport::Enet
{
    namespace
    {
        int64_t SteadyMicroseconds()
        {
            return std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        }

        void CopyText(char (&destination)[128], const char* text)
        {
            std::snprintf(destination, sizeof(destination), "%s", text ? text : "");
        }
    }

    namespace
    {
        // ENet's packet lives as long as the message: it is the message's
        // bytes, and ENet's allocator outlives the running library.
        void ReleaseReceivedMessage(SteamNetworkingMessage_t* message)
        {
            auto* received = static_cast<PooledMessage*>(message);
            enet_packet_destroy(received->packet);
            MessagePool::Give(received);
        }
    }

    // A nonzero listenSocket means a peer has connected in to that listen socket. Zero means the
    // event finishes an outgoing connection that is already in the map.
    void EnetSockets::HandleConnectLocked(ENetPeer* peer, enet_uint32 data, HSteamListenSocket listenSocket)
    {
        if (listenSocket != 0)
        {
            // Only peers that speak our wire rules get as far as the application.
            if (data != kProtocolTag || peer->channelCount < kChannelCount)
            {
                // Resets the slot at once without waiting for an acknowledgement. The peer is sent
                // App_Generic as the reason, and no Connection is made.
                enet_peer_disconnect_now(peer, k_ESteamNetConnectionEnd_App_Generic);
                return;
            }
            auto connection = std::make_unique<Connection>();
            connection->handle = NextConnectionHandle();
            connection->listenSocket = listenSocket;
            connection->peer = peer;
            // at() throws when listenSocket is not in the map, so the caller must pass a socket
            // that is still open.
            const ListenSocket& socket = m_listenSockets.at(listenSocket);
            connection->callback = socket.callback;
            connection->userData = socket.userData;
            connection->remote = FromEnetAddress(peer->address);
            connection->startTimeMs = enet_time_get();
            // Storing the handle in the peer lets FromPeerLocked find this connection on later
            // events. It also makes HalfOpen false for the slot.
            peer->data = HandleToPeerData(connection->handle);
            ApplyTimeoutLocked(*connection);
            // The reference is taken before the move. Moving the unique_ptr does not move the
            // Connection, so `added` stays valid after emplace.
            Connection& added = *connection;
            m_connections.emplace(added.handle, std::move(connection));
            // An incoming connection starts in Connecting. If it is still in that state when
            // timeoutMs has passed since startTimeMs, CheckTimeoutLocked drops it.
            ChangeStateLocked(added, k_ESteamNetworkingConnectionState_Connecting, 0, "");
            return;
        }

        // The outgoing path acts only on a known connection that is still Connecting. A connect
        // event that repeats or arrives late changes nothing.
        Connection* connection = FromPeerLocked(peer);
        if (connection == nullptr || connection->state != k_ESteamNetworkingConnectionState_Connecting)
            return;
        // ENet starts from a guessed round trip of 500 ms until its first
        // reliable send is acknowledged; should the server's first clock sync
        // come before that (the ping after the handshake lost, say), the client
        // would take half of that guess as the sync's delay. The handshake just
        // completed is a real sample.
        SeedRoundTrip(peer, ENET_TIME_DIFFERENCE(enet_time_get(), connection->startTimeMs));
        ChangeStateLocked(*connection, k_ESteamNetworkingConnectionState_Connected, 0, "");
    }

    void EnetSockets::HandleReceiveLocked(ENetPeer* peer, ENetPacket* packet)
    {
        Connection* connection = FromPeerLocked(peer);
        if (connection == nullptr || (connection->state != k_ESteamNetworkingConnectionState_Connecting &&
                                      connection->state != k_ESteamNetworkingConnectionState_Connected))
        {
            // A packet for an unknown or closing connection belongs to no message, so it is freed
            // here.
            enet_packet_destroy(packet);
            return;
        }
        PooledMessage* message = MessagePool::Take(m_pool);
        if (message == nullptr)
        {
            // No memory left: ENet has acknowledged the message, so it is lost.
            enet_packet_destroy(packet);
            return;
        }
        // The message takes ownership of the packet and points at its bytes without copying them.
        // ReleaseReceivedMessage frees both together.
        message->packet = packet;
        message->m_pData = packet->data;
        message->m_cbSize = static_cast<int>(packet->dataLength);
        message->m_conn = connection->handle;
        message->m_nConnUserData = connection->userData;
        message->m_usecTimeReceived = SteadyMicroseconds();
        // The counter is incremented before it is read, so each connection numbers its messages 1,
        // 2, 3 and so on.
        message->m_nMessageNumber = ++connection->messagesReceived;
        // Only ENet's reliable flag is carried over; every other packet is reported as unreliable.
        message->m_nFlags = (packet->flags & ENET_PACKET_FLAG_RELIABLE) ? k_nSteamNetworkingSend_Reliable
                                                                         : k_nSteamNetworkingSend_Unreliable;
        message->m_pfnRelease = ReleaseReceivedMessage;
        m_received.Push(message);
    }

    void EnetSockets::HandleDisconnectLocked(ENetPeer* peer, enet_uint32 data)
    {
        Connection* connection = FromPeerLocked(peer);
        if (connection == nullptr)
            return;
        // Both links are cut so that a later use of this slot by ENet cannot reach the connection.
        // The Connection stays in the map until it is closed.
        peer->data = nullptr;
        connection->peer = nullptr;
        // A nonzero code means the peer closed with that code. Zero is reported as a timeout, even
        // when a peer closed with code 0.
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
        enet_uint32 lastHeardMs = LastHeardMs(*connection.peer);
        // Silence is never counted from before the connection began. For example, with start 1000,
        // lastHeard 0, now 11000 and timeout 10000, the difference is 10000, which is not below
        // 10000, so the connection is dropped.
        if (lastHeardMs == 0 || ENET_TIME_LESS(lastHeardMs, connection.startTimeMs))
            lastHeardMs = connection.startTimeMs;
        // An incoming connection the application never accepts ends the same way.
        if (connection.listenSocket != 0 && connection.state == k_ESteamNetworkingConnectionState_Connecting)
            lastHeardMs = connection.startTimeMs;
        if (ENET_TIME_DIFFERENCE(nowMs, lastHeardMs) < connection.timeoutMs)
            return;
        DropLocked(connection, k_ESteamNetConnectionEnd_Misc_Timeout, "Timed out");
    }

    // connection.peer must be non-null here; CheckTimeoutLocked checks this before calling. The
    // peer's data is cleared after the disconnect, so FromPeerLocked no longer maps this slot.
    void EnetSockets::DropLocked(Connection& connection, int code, const char* debug)
    {
        enet_peer_disconnect_now(connection.peer, static_cast<enet_uint32>(code));
        connection.peer->data = nullptr;
        connection.peer = nullptr;
        ChangeStateLocked(connection, k_ESteamNetworkingConnectionState_ProblemDetectedLocally, code, debug);
    }

    // The flag is cleared first, then every slot is walked. Each half-open peer that still has
    // ENet's default timeout gets the configured one, and the time it was first seen is recorded.
    // A slot that already has the timeout is skipped, so its halfOpenSinceMs is kept.
    void EnetSockets::LookAtHandshakesLocked(ListenSocket& socket)
    {
        socket.handshakesToLookAt = false;
        const enet_uint32 timeoutMs = FarlinkTransport::GetConnectionTimeoutMs();
        const enet_uint32 nowMs = enet_time_get();
        ENetHost* host = socket.host;
        for (size_t i = 0; i < socket.slots; ++i)
        {
            ENetPeer& peer = host->peers[i];
            // ENet gives a new peer its default timeouts: a handshake not yet
            // seen here.
            if (!HalfOpen(peer) || HasTimeout(peer, timeoutMs))
                continue;
            // A limit of 0 lets ENet use its default limit. Setting the minimum and maximum to the
            // same value bounds the handshake at timeoutMs.
            enet_peer_timeout(&peer, 0, timeoutMs, timeoutMs);
            socket.halfOpenSinceMs[i] = nowMs;
        }
    }

    // Only slots up to slotsInUse are walked. Each half-open slot is compared against the timeout
    // it was given, and enet_peer_reset frees it without telling the peer.
    void EnetSockets::ExpireHandshakesLocked(ListenSocket& socket)
    {
        const enet_uint32 nowMs = enet_time_get();
        for (size_t i = 0; i < socket.slotsInUse; ++i)
        {
            ENetPeer& peer = socket.host->peers[i];
            // The pass that took in its connect request has looked at it.
            if (HalfOpen(peer) && ENET_TIME_DIFFERENCE(nowMs, socket.halfOpenSinceMs[i]) >= TimeoutMs(peer))
                enet_peer_reset(&peer);
        }
    }

    // Frees a slot for a connect request from fromHost (network order) when no slot is free or
    // that address is at its bound. For example, with PeersPerAddress 2 and two slots held by
    // fromHost, only that address's half-open slots may be reset.
    void EnetSockets::MakeRoomForConnectLocked(ListenSocket& socket, enet_uint32 fromHost)
    {
        ENetHost* host = socket.host;
        bool freeSlot = false;
        size_t fromAddress = 0;
        for (size_t i = 0; i < socket.slots; ++i)
        {
            const ENetPeer& peer = host->peers[i];
            freeSlot = freeSlot || SlotFree(peer);
            fromAddress += HeldByAddress(peer, fromHost);
        }
        const bool addressFull = fromAddress >= PeersPerAddress(*host);
        if (freeSlot && !addressFull)
            return;
        // Slots already seen get an age of at least 1 ms, which beats unseen slots at 0. On equal
        // ages the first slot found is kept. With no half-open candidate, nothing is reset.
        ENetPeer* oldest = nullptr;
        enet_uint32 oldestAgeMs = 0;
        const enet_uint32 nowMs = enet_time_get();
        for (size_t i = 0; i < socket.slots; ++i)
        {
            ENetPeer& peer = host->peers[i];
            if (!HalfOpen(peer) || (addressFull && peer.address.host != fromHost))
                continue;
            // One not looked at yet is the newest.
            const enet_uint32 ageMs = HasTimeout(peer, FarlinkTransport::GetConnectionTimeoutMs())
                                          ? ENET_TIME_DIFFERENCE(nowMs, socket.halfOpenSinceMs[i]) + 1
                                          : 0;
            if (oldest == nullptr || ageMs > oldestAgeMs)
            {
                oldest = &peer;
                oldestAgeMs = ageMs;
            }
        }
        if (oldest != nullptr)
            enet_peer_reset(oldest);
    }

    // Every call queues a callback, even when the state does not change. The pending entry holds a
    // copy of the info taken now, so later changes to the connection do not alter what the
    // callback reports.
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
        // The info is zeroed first, so any field not set below reads as zero.
        info = SteamNetConnectionInfo_t{};
        info.m_nUserData = connection.userData;
        info.m_hListenSocket = connection.listenSocket;
        info.m_addrRemote = connection.remote;
        info.m_eState = connection.state;
        info.m_eEndReason = connection.endReason;
        std::memcpy(info.m_szEndDebug, connection.endDebug, sizeof(info.m_szEndDebug));
        char address[SteamNetworkingIPAddr::k_cchMaxString];
        connection.remote.ToString(address, sizeof(address), true);
        // The description is "#" and the handle, then the remote address with its port, for
        // example "#7 " followed by that address.
        std::snprintf(info.m_szConnectionDescription, sizeof(info.m_szConnectionDescription), "#%u %s",
                      connection.handle, address);
    }

    // Returns a pointer owned by the map. It stays valid until RemoveLocked erases the handle.
    Connection* EnetSockets::FindLocked(HSteamNetConnection handle)
    {
        auto found = m_connections.find(handle);
        return found == m_connections.end() ? nullptr : found->second.get();
    }

    Connection* EnetSockets::FromPeerLocked(const ENetPeer* peer)
    {
        const HSteamNetConnection handle = PeerDataToHandle(peer);
        // A handle of 0 means the peer names no connection.
        Connection* connection = handle == 0 ? nullptr : FindLocked(handle);
        // ENet reuses peer slots; a slot still naming a connection it no longer
        // carries is not that connection.
        return connection != nullptr && connection->peer == peer ? connection : nullptr;
    }

    // The order matters. Sends waiting in the layer go to ENet first, then the disconnect is
    // queued and flushed, then the connection's own host is dealt with, and only then is the
    // connection removed.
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
            // Flushing sends the disconnect now instead of at the next service call.
            FlushLocked(HostOf(*peer));
        }
        if (connection.ownHost != nullptr)
        {
            // While the slot is still busy with the disconnect, the connection's own host is kept
            // in m_lingering until now plus timeoutMs. Otherwise the host is destroyed at once.
            if (peer != nullptr && !SlotFree(*peer))
                m_lingering.push_back({connection.ownHost, enet_time_get() + connection.timeoutMs});
            else
                enet_host_destroy(connection.ownHost);
        }
        RemoveLocked(connection.handle);
    }

    // Removing a handle that is not in the map does nothing, so removing twice is harmless.
    // Packets still waiting in the layer were never given to ENet, so they are freed here.
    void EnetSockets::RemoveLocked(HSteamNetConnection handle)
    {
        auto found = m_connections.find(handle);
        if (found == m_connections.end())
            return;
        Connection& connection = *found->second;
        for (auto& [packet, channel] : connection.waitingSends)
            enet_packet_destroy(packet);
        connection.waitingSends.clear();
        auto socket = m_listenSockets.find(connection.listenSocket);
        if (socket != m_listenSockets.end())
            std::erase(socket->second.withWaitingSends, handle);
        // Messages already received for the handle but not yet taken by the application are
        // dropped, before the Connection itself is erased.
        m_received.RemoveConnection(handle);
        m_connections.erase(found);
    }


}
