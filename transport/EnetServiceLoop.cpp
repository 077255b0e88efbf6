// Who services which host: the application's loop its listen sockets (inside
// RunCallbacks, flushed by FlushMessagesOnConnection), the service thread
// every outgoing host, the closing ones, and a listen socket whose loop has
// stalled.

#include "transport/EnetHostEvents.h"
#include "transport/EnetInternals.h"
#include "transport/EnetSockets.h"

#include <enet/time.h>

#include <algorithm>
#include <vector>

namespace FarlinkTransport::Enet
{
    namespace
    {
        // The sockets one wait of the service thread covers. A socket the set
        // cannot hold is still serviced, on the pace.
        class WaitSet
        {
        public:
            void Clear()
            {
                ENET_SOCKETSET_EMPTY(m_set);
                m_count = 0;
                m_highest = 0;
            }
            void Add(ENetSocket socket)
            {
#ifdef _WIN32
                if (m_count >= FD_SETSIZE)
                    return;
#else
                if (socket < 0 || socket >= FD_SETSIZE)
                    return;
#endif
                ENET_SOCKETSET_ADD(m_set, socket);
                m_highest = std::max(m_highest, socket);
                ++m_count;
            }
            bool Wait(enet_uint32 timeoutMs) { return enet_socketset_select(m_highest, &m_set, nullptr, timeoutMs) > 0; }
            bool Has(ENetSocket socket) { return ENET_SOCKETSET_CHECK(m_set, socket); }

        private:
            ENetSocketSet m_set;
            size_t m_count = 0;
            ENetSocket m_highest = 0;
        };
    }

    void EnetSockets::ServiceLoop()
    {
        WaitSet sockets;
        std::unique_lock lock(m_mutex);
        while (!m_stopping)
        {
            sockets.Clear();
            sockets.Add(m_wakeSocket);
            const enet_uint32 nowMs = enet_time_get();
            bool busy = !m_lingering.empty();
            for (auto& [handle, connection] : m_connections)
            {
                if (connection->ownHost == nullptr)
                    continue;
                ServiceHostLocked(connection->ownHost, 0);
                sockets.Add(HostSocket(*connection->ownHost));
                busy = busy || (connection->peer != nullptr && WorkUnderway(*connection->peer));
            }
            // Timeouts after the services, which may have closed connections.
            for (auto& [handle, connection] : m_connections)
            {
                if (connection->ownHost != nullptr)
                    CheckTimeoutLocked(*connection, nowMs);
            }
            ServiceLingeringLocked();
            for (LingeringHost& lingering : m_lingering)
                sockets.Add(HostSocket(*lingering.host));
            // A loop that stopped making passes leaves its listen sockets to
            // this thread until it comes back.
            if (ENET_TIME_DIFFERENCE(nowMs, static_cast<enet_uint32>(m_lastLoopPassMs.load())) >= kLoopStalledMs)
            {
                for (auto& [handle, socket] : m_listenSockets)
                    ServiceListenSocketLocked(handle, socket);
            }
            m_quietWait = !busy;
            lock.unlock();
            sockets.Wait(busy ? kServiceWaitMs : kQuietServiceWaitMs);
            if (sockets.Has(m_wakeSocket))
            {
                uint8_t drained[16];
                // Its members' order differs between ENet's platforms.
                ENetBuffer buffer;
                buffer.data = drained;
                buffer.dataLength = sizeof(drained);
                while (enet_socket_receive(m_wakeSocket, nullptr, &buffer, 1) > 0)
                {
                }
            }
            lock.lock();
        }
    }

    void EnetSockets::WakeServiceLocked()
    {
        if (!m_quietWait)
            return;
        m_quietWait = false;
        uint8_t byte = 0;
        ENetBuffer buffer;
        buffer.data = &byte;
        buffer.dataLength = 1;
        enet_socket_send(m_wakeSocket, &m_wakeAddress, &buffer, 1);
    }

    void EnetSockets::ServiceListenSocketLocked(HSteamListenSocket handle, ListenSocket& socket)
    {
        // What the last passes left waiting goes with this service, unless
        // this pass's flush may still take it along.
        HandOverDueSendsLocked(socket);
        // Before the service, so that an acknowledgement that comes after its
        // handshake's timeout finds the slot given up.
        ExpireHandshakesLocked(socket);
        ServiceHostLocked(socket.host, handle);
        if (socket.handshakesToLookAt)
            LookAtHandshakesLocked(socket);
        const enet_uint32 nowMs = enet_time_get();
        if (ENET_TIME_DIFFERENCE(nowMs, socket.lastTimeoutCheckMs) < kTimeoutCheckIntervalMs)
            return;
        socket.lastTimeoutCheckMs = nowMs;
        for (auto& [connectionHandle, connection] : m_connections)
        {
            if (connection->listenSocket == handle)
                CheckTimeoutLocked(*connection, nowMs);
        }
    }

    EnetSockets::SlotsInUseScope::SlotsInUseScope(EnetSockets& sockets, ENetHost* host) : m_sockets(sockets)
    {
        if (sockets.m_slotsInUseSocket != nullptr)
            return;
        m_socket = sockets.ListenSocketOfLocked(host);
        if (m_socket == nullptr)
            return;
        sockets.m_slotsInUseSocket = m_socket;
        ShowSlots(host, m_socket->slotsInUse);
    }

    EnetSockets::SlotsInUseScope::~SlotsInUseScope()
    {
        if (m_socket == nullptr)
            return;
        // The slots shown during the call, or all of them after a connect
        // request: above them nothing changed.
        m_socket->slotsInUse = SlotsInUse(*m_socket->host);
        ShowSlots(m_socket->host, m_socket->slots);
        m_sockets.m_slotsInUseSocket = nullptr;
    }

    ListenSocket* EnetSockets::ListenSocketOfLocked(const ENetHost* host)
    {
        for (auto& [handle, socket] : m_listenSockets)
        {
            if (socket.host == host)
                return &socket;
        }
        return nullptr;
    }

    void EnetSockets::FlushLocked(ENetHost* host)
    {
        const SlotsInUseScope slots(*this, host);
        enet_host_flush(host);
    }

    void EnetSockets::ServiceHostLocked(ENetHost* host, HSteamListenSocket listenSocket)
    {
        int handled = 0;
        bool more = true;
        while (more && handled < kEventsPerHostPass)
        {
            MeasureListenBuffersLocked(listenSocket);
            const SlotsInUseScope slots(*this, host);
            const enet_uint32 datagramsBefore = DatagramsReceived(*host);
            bool stateChanged = false;
            // One service call sends what is queued and takes in the datagrams
            // waiting on the socket; the events after the first are then only
            // taken off ENet's queue, without another round on the socket.
            handled += HandleHostEvents(host, kEventsPerHostPass - handled, [&](const ENetEvent& event) {
                switch (event.type)
                {
                case ENET_EVENT_TYPE_CONNECT:
                    stateChanged = true;
                    HandleConnectLocked(event.peer, event.data, listenSocket);
                    break;
                case ENET_EVENT_TYPE_RECEIVE:
                    HandleReceiveLocked(event.peer, event.packet);
                    break;
                case ENET_EVENT_TYPE_DISCONNECT:
                    stateChanged = true;
                    HandleDisconnectLocked(event.peer, event.data);
                    break;
                case ENET_EVENT_TYPE_NONE:
                    break;
                }
            });
            // ENet's receive stops at a datagram that connects or disconnects
            // a peer, and after a bounded number of datagrams: what is left
            // on the socket is taken in by this pass too, so that a burst of
            // connects does not hold back everyone else's data.
            more = stateChanged || DatagramsReceived(*host) - datagramsBefore >= kEnetDatagramsPerReceive;
        }
    }

    void EnetSockets::ServiceLingeringLocked()
    {
        const enet_uint32 nowMs = enet_time_get();
        for (size_t i = 0; i < m_lingering.size();)
        {
            ENetHost* host = m_lingering[i].host;
            HandleHostEvents(host, kEventsPerHostPass, [](const ENetEvent& event) {
                if (event.type == ENET_EVENT_TYPE_RECEIVE)
                    enet_packet_destroy(event.packet);
            });
            const bool done = SlotFree(host->peers[0]);
            if (done || ENET_TIME_GREATER_EQUAL(nowMs, m_lingering[i].deadlineMs))
            {
                enet_host_destroy(host);
                m_lingering[i] = m_lingering.back();
                m_lingering.pop_back();
            }
            else
            {
                ++i;
            }
        }
    }
}
