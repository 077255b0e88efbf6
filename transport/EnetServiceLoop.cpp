// The service thread: one pass over every host at the busy or the quiet pace,
// the hand-over of waiting sends, and the wake pipe that ends its sleep.

#include "transport/EnetSockets.h"

#include <enet/time.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

namespace FarlinkTransport::Enet
{
    void EnetSockets::ServiceLoop()
    {
        std::vector<pollfd> sockets;
        std::unique_lock lock(m_mutex);
        while (!m_stopping)
        {
            const auto passStart = std::chrono::steady_clock::now();
            if (passStart >= m_nextHandOver)
            {
                HandOverAllSendsLocked();
                m_nextHandOver = passStart + std::chrono::milliseconds(kServiceWaitMs);
            }
            sockets.clear();
            sockets.push_back({m_wakePipe[0], POLLIN, 0});
            for (auto& [handle, socket] : m_listenSockets)
            {
                ServiceHostLocked(socket.host, handle);
                sockets.push_back({socket.host->socket, POLLIN, 0});
            }
            const enet_uint32 nowMs = enet_time_get();
            for (auto& [handle, connection] : m_connections)
            {
                if (connection->ownHost)
                {
                    ServiceHostLocked(connection->ownHost, 0);
                    sockets.push_back({connection->ownHost->socket, POLLIN, 0});
                }
                CheckTimeoutLocked(*connection, nowMs);
            }
            ServiceLingeringLocked();
            for (LingeringHost& lingering : m_lingering)
                sockets.push_back({lingering.host->socket, POLLIN, 0});

            // Until the next hand-over at the latest while anything is on its
            // way; longer while all is quiet.
            int waitMs = kQuietServiceWaitMs;
            m_quietPoll = !BusyLocked();
            if (!m_quietPoll)
            {
                const auto untilHandOver = std::chrono::duration_cast<std::chrono::milliseconds>(
                    m_nextHandOver - std::chrono::steady_clock::now() + std::chrono::microseconds(999));
                waitMs = static_cast<int>(std::clamp<int64_t>(untilHandOver.count(), 0, kServiceWaitMs));
            }
            m_inPoll = true;
            lock.unlock();
            poll(sockets.data(), sockets.size(), waitMs);
            const bool woken = (sockets[0].revents & POLLIN) != 0;
            char drained[64];
            while (woken && read(m_wakePipe[0], drained, sizeof(drained)) > 0)
            {
            }
            // Under load datagrams arrive all the time; taking them in batches
            // costs far fewer passes for at most a millisecond of delay.
            if (!woken)
                std::this_thread::sleep_until(passStart + kMinimumServicePass);
            lock.lock();
            m_mutex.GiveWay(lock);
            m_inPoll = false;
            m_quietPoll = false;
            m_pollChanged.notify_all();
            m_pollChanged.wait(lock, [this] { return m_pollPauses == 0; });
        }
    }

    void EnetSockets::PausePollingLocked()
    {
        ++m_pollPauses;
        while (m_inPoll)
        {
            [[maybe_unused]] const ssize_t written = write(m_wakePipe[1], "x", 1);
            m_pollChanged.wait(m_mutex);
        }
    }

    void EnetSockets::ResumePollingLocked()
    {
        --m_pollPauses;
        m_pollChanged.notify_all();
    }

    void EnetSockets::WakeQuietPollLocked()
    {
        if (!m_quietPoll)
            return;
        m_quietPoll = false;
        [[maybe_unused]] const ssize_t written = write(m_wakePipe[1], "x", 1);
    }

    bool EnetSockets::BusyLocked() const
    {
        if (!m_withWaitingSends.empty() || !m_lingering.empty())
            return true;
        for (const auto& [handle, connection] : m_connections)
        {
            const ENetPeer* peer = connection->peer;
            if (peer == nullptr)
                continue;
            if (peer->state != ENET_PEER_STATE_CONNECTED || peer->reliableDataInTransit != 0 ||
                !enet_list_empty(&peer->sentReliableCommands) || !enet_list_empty(&peer->outgoingCommands) ||
                !enet_list_empty(&peer->acknowledgements))
                return true;
        }
        return false;
    }

    void EnetSockets::ServiceHostLocked(ENetHost* host, HSteamListenSocket listenSocket)
    {
        MeasureListenBuffersLocked(listenSocket);
        // One service call sends what is queued and takes in every datagram
        // waiting on the socket; the events after the first are then only
        // taken off ENet's queue, without another round on the socket.
        ENetEvent event;
        int got = enet_host_service(host, &event, 0);
        for (int i = 0; i < kEventsPerHostPass && got > 0; ++i, got = enet_host_check_events(host, &event))
        {
            switch (event.type)
            {
            case ENET_EVENT_TYPE_CONNECT:
                HandleConnectLocked(event.peer, event.data, listenSocket);
                break;
            case ENET_EVENT_TYPE_RECEIVE:
                HandleReceiveLocked(event.peer, event.packet);
                break;
            case ENET_EVENT_TYPE_DISCONNECT:
                HandleDisconnectLocked(event.peer, event.data);
                break;
            case ENET_EVENT_TYPE_NONE:
                break;
            }
        }
    }

    void EnetSockets::HandOverSendsLocked(Connection& connection)
    {
        for (auto& [packet, channel] : connection.waitingSends)
        {
            const bool live = connection.peer != nullptr && connection.state == k_ESteamNetworkingConnectionState_Connected;
            if (!live || enet_peer_send(connection.peer, channel, packet) != 0)
                enet_packet_destroy(packet);
        }
        connection.waitingSends.clear();
    }

    void EnetSockets::HandOverAllSendsLocked()
    {
        for (HSteamNetConnection handle : m_withWaitingSends)
        {
            if (Connection* connection = FindLocked(handle))
                HandOverSendsLocked(*connection);
        }
        m_withWaitingSends.clear();
    }

    void EnetSockets::ServiceLingeringLocked()
    {
        const enet_uint32 nowMs = enet_time_get();
        for (size_t i = 0; i < m_lingering.size();)
        {
            ENetHost* host = m_lingering[i].host;
            ENetEvent event;
            for (int n = 0; n < kEventsPerHostPass && enet_host_service(host, &event, 0) > 0; ++n)
            {
                if (event.type == ENET_EVENT_TYPE_RECEIVE)
                    enet_packet_destroy(event.packet);
            }
            const bool done = host->peers[0].state == ENET_PEER_STATE_DISCONNECTED;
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
