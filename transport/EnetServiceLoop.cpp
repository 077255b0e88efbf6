// The service thread: one pass over every host at the busy or the quiet pace,
// the hand-over of waiting sends, and the wake timer that ends its sleep.

#include "transport/EnetHostEvents.h"
#include "transport/EnetSockets.h"

#include <enet/time.h>
#include <poll.h>
#include <sys/timerfd.h>

#include <algorithm>

namespace FarlinkTransport::Enet
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        // A moment before any other, so that a timer armed at it fires at once.
        const Clock::time_point kAtOnce = Clock::time_point(std::chrono::nanoseconds(1));

        // The steady clock is CLOCK_MONOTONIC, the wake timer's clock.
        itimerspec TimerSetting(Clock::time_point expiry)
        {
            itimerspec setting{};
            if (expiry == Clock::time_point::max())
                return setting;
            const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(expiry.time_since_epoch()).count();
            setting.it_value.tv_sec = static_cast<time_t>(sinceEpoch / 1'000'000'000);
            setting.it_value.tv_nsec = static_cast<long>(sinceEpoch % 1'000'000'000);
            return setting;
        }

        // Whether ENet has work of its own going on with the peer: a handshake
        // or a close, data unacknowledged or unsent, acknowledgements to send.
        bool WorkUnderway(const ENetPeer& peer)
        {
            return peer.state != ENET_PEER_STATE_CONNECTED || peer.reliableDataInTransit != 0 ||
                   !enet_list_empty(&peer.sentReliableCommands) || !enet_list_empty(&peer.outgoingCommands) ||
                   !enet_list_empty(&peer.acknowledgements);
        }

        // Moves `timer` to `expiry` unless it is there already (`armed`).
        // Re-arming also clears an expiry the service thread has not seen yet.
        void SetTimer(int timer, Clock::time_point expiry, Clock::time_point& armed)
        {
            if (expiry == armed)
                return;
            const itimerspec setting = TimerSetting(expiry);
            timerfd_settime(timer, TFD_TIMER_ABSTIME, &setting, nullptr);
            armed = expiry;
        }
    }

    void EnetSockets::ServiceLoop()
    {
        std::vector<pollfd> sockets;
        std::unique_lock lock(m_mutex);
        while (!m_stopping)
        {
            const auto passStart = Clock::now();
            // This pass serves whatever the timer was armed for.
            SetWakeTimerLocked(Clock::time_point::max());
            m_serviceDue = Clock::time_point::max();
            // The sockets the application serves, and when each falls back to
            // this thread should its passes stop.
            bool applicationServes = false;
            for (auto& [handle, socket] : m_listenSockets)
            {
                socket.takeOverDeadline = Clock::time_point::max();
                if (!ServicedByApplication(socket, passStart))
                    continue;
                applicationServes = true;
                // A socket without peers has nothing to resend or ping; a
                // connect request it takes in is accepted with a call that
                // wakes this thread.
                if (socket.slotsInUse > 0)
                    socket.takeOverDeadline = socket.applicationPass + kApplicationServiceSpan;
            }
            RescheduleTakeOverLocked();
            if (passStart >= m_nextHandOver)
            {
                // The application's hosts are not serviced below: what they
                // were handed leaves now.
                HandOverAllSendsLocked(applicationServes);
                m_nextHandOver = passStart + std::chrono::milliseconds(kServiceWaitMs);
            }
            sockets.clear();
            sockets.push_back({m_wakeTimer, POLLIN, 0});
            sockets.push_back({m_takeOverTimer, POLLIN, 0});
            for (auto& [handle, socket] : m_listenSockets)
            {
                if (ServicedByApplication(socket, passStart))
                    continue;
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
            // way; longer while all is quiet, and with no peer at all, or
            // only peers the application's passes serve, until something
            // happens: the take-over timer ends the sleep should the passes
            // stop.
            int waitMs = kQuietServiceWaitMs;
            m_quietPoll = !BusyLocked();
            if (!m_quietPoll)
            {
                const auto untilHandOver = std::chrono::duration_cast<std::chrono::milliseconds>(
                    m_nextHandOver - Clock::now() + std::chrono::microseconds(999));
                waitMs = static_cast<int>(std::clamp<int64_t>(untilHandOver.count(), 0, kServiceWaitMs));
            }
            else if (IdleLocked() || OnlyApplicationServedLocked(passStart))
            {
                waitMs = -1;
            }
            m_inPoll = true;
            lock.unlock();
            poll(sockets.data(), sockets.size(), waitMs);
            // Woken on purpose, or a deadline came: no waiting for more.
            const bool woken = ((sockets[0].revents | sockets[1].revents) & POLLIN) != 0;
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
            WakeNowLocked();
            m_pollChanged.wait(m_mutex);
        }
    }

    void EnetSockets::ResumePollingLocked()
    {
        --m_pollPauses;
        m_pollChanged.notify_all();
    }

    void EnetSockets::WakeNowLocked()
    {
        SetWakeTimerLocked(kAtOnce);
    }

    void EnetSockets::WakeQuietPollLocked()
    {
        ServiceQuietPollByLocked(kAtOnce);
    }

    void EnetSockets::ServiceQuietPollByLocked(Clock::time_point deadline)
    {
        m_serviceDue = std::min(m_serviceDue, deadline);
        RescheduleQuietPollLocked();
    }

    void EnetSockets::RescheduleQuietPollLocked()
    {
        // Outside a quiet sleep the service thread keeps the busy pace, which
        // serves every request in time.
        if (!m_quietPoll)
            return;
        Clock::time_point expiry = m_serviceDue;
        if (!m_withWaitingSends.empty())
            expiry = std::min(expiry, m_nextHandOver);
        SetWakeTimerLocked(expiry);
    }

    void EnetSockets::SetWakeTimerLocked(Clock::time_point expiry)
    {
        SetTimer(m_wakeTimer, expiry, m_wakeTimerExpiry);
    }

    void EnetSockets::RescheduleTakeOverLocked()
    {
        Clock::time_point expiry = Clock::time_point::max();
        for (const auto& [handle, socket] : m_listenSockets)
            expiry = std::min(expiry, socket.takeOverDeadline);
        SetTimer(m_takeOverTimer, expiry, m_takeOverTimerExpiry);
    }

    bool EnetSockets::OnlyApplicationServedLocked(Clock::time_point now) const
    {
        if (!m_lingering.empty())
            return false;
        for (const auto& [handle, connection] : m_connections)
        {
            if (connection->ownHost != nullptr || !ServicedByApplicationLocked(*connection, now))
                return false;
        }
        return std::all_of(m_listenSockets.begin(), m_listenSockets.end(),
                           [now](const auto& entry) { return ServicedByApplication(entry.second, now); });
    }

    bool EnetSockets::ServicedByApplication(const ListenSocket& socket, Clock::time_point now)
    {
        return now - socket.applicationPass < kApplicationServiceSpan;
    }

    bool EnetSockets::ServicedByApplicationLocked(const Connection& connection, Clock::time_point now) const
    {
        if (connection.listenSocket == 0)
            return false;
        auto found = m_listenSockets.find(connection.listenSocket);
        return found != m_listenSockets.end() && ServicedByApplication(found->second, now);
    }

    bool EnetSockets::BusyLocked() const
    {
        if (!m_lingering.empty())
            return true;
        const auto now = Clock::now();
        for (HSteamNetConnection handle : m_withWaitingSends)
        {
            auto found = m_connections.find(handle);
            if (found != m_connections.end() && !ServicedByApplicationLocked(*found->second, now))
                return true;
        }
        for (const auto& [handle, connection] : m_connections)
        {
            const ENetPeer* peer = connection->peer;
            if (peer == nullptr || ServicedByApplicationLocked(*connection, now))
                continue;
            if (WorkUnderway(*peer))
                return true;
        }
        return false;
    }

    bool EnetSockets::IdleLocked() const
    {
        if (!m_connections.empty() || !m_lingering.empty())
            return false;
        return std::all_of(m_listenSockets.begin(), m_listenSockets.end(),
                           [](const auto& entry) { return entry.second.slotsInUse == 0; });
    }

    EnetSockets::SlotsInUseScope::SlotsInUseScope(EnetSockets& sockets, ENetHost* host) : m_sockets(sockets)
    {
        if (sockets.m_slotsInUseSocket != nullptr)
            return;
        for (auto& [handle, socket] : sockets.m_listenSockets)
        {
            if (socket.host != host)
                continue;
            m_socket = &socket;
            sockets.m_slotsInUseSocket = &socket;
            host->peerCount = socket.slotsInUse;
            return;
        }
    }

    EnetSockets::SlotsInUseScope::~SlotsInUseScope()
    {
        if (m_socket == nullptr)
            return;
        // The slots shown during the call, or all of them after a connect
        // request: above them nothing changed.
        ENetHost* host = m_socket->host;
        size_t inUse = host->peerCount;
        while (inUse > 0 && host->peers[inUse - 1].state == ENET_PEER_STATE_DISCONNECTED)
            --inUse;
        m_socket->slotsInUse = inUse;
        host->peerCount = m_socket->slots;
        m_sockets.m_slotsInUseSocket = nullptr;
    }

    void EnetSockets::FlushLocked(ENetHost* host)
    {
        const SlotsInUseScope slots(*this, host);
        enet_host_flush(host);
    }

    bool EnetSockets::ServiceHostLocked(ENetHost* host, HSteamListenSocket listenSocket)
    {
        MeasureListenBuffersLocked(listenSocket);
        const SlotsInUseScope slots(*this, host);
        const enet_uint32 datagramsBefore = host->totalReceivedPackets;
        bool stateChanged = false;
        // One service call sends what is queued and takes in every datagram
        // waiting on the socket; the events after the first are then only
        // taken off ENet's queue, without another round on the socket.
        const int handled = HandleHostEvents(host, kEventsPerHostPass, [&](const ENetEvent& event) {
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
        // ENet's receive stops at a datagram that connects or disconnects a
        // peer, and after a bounded number of datagrams.
        return stateChanged || handled >= kEventsPerHostPass ||
               host->totalReceivedPackets - datagramsBefore >= kEnetDatagramsPerReceive;
    }

    bool EnetSockets::ApplicationServiceDueLocked(ListenSocket& socket, Clock::time_point now)
    {
        if (!socket.arrivalsStarted)
        {
            socket.arrivalsStarted = true;
            socket.arrivals = ArrivalWatch::Start(socket.host->socket);
        }
        // Taken first, so that what arrives during this pass's service shows
        // at the next pass.
        const bool arrived = socket.arrivals == nullptr || socket.arrivals->Owner() != std::this_thread::get_id() ||
                             socket.arrivals->TakeArrivals();
        if (arrived || socket.applicationMoreWaiting)
            return true;
        const auto sinceService = now - socket.applicationService;
        if (sinceService >= std::chrono::milliseconds(kQuietServiceWaitMs))
            return true;
        if (sinceService < std::chrono::milliseconds(kServiceWaitMs))
            return false;
        // Resends and handshakes on the busy pace, as the service thread
        // keeps it.
        for (size_t i = 0; i < socket.slotsInUse; ++i)
        {
            const ENetPeer& peer = socket.host->peers[i];
            if (peer.state != ENET_PEER_STATE_DISCONNECTED && WorkUnderway(peer))
                return true;
        }
        return false;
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

    void EnetSockets::HandOverAllSendsLocked(bool flush, HSteamListenSocket only)
    {
        m_handOverHosts.clear();
        size_t kept = 0;
        for (HSteamNetConnection handle : m_withWaitingSends)
        {
            Connection* connection = FindLocked(handle);
            if (connection == nullptr)
                continue;
            if (only != 0 && connection->listenSocket != only)
            {
                m_withWaitingSends[kept++] = handle;
                continue;
            }
            HandOverSendsLocked(*connection);
            if (flush && connection->peer != nullptr &&
                std::find(m_handOverHosts.begin(), m_handOverHosts.end(), connection->peer->host) == m_handOverHosts.end())
                m_handOverHosts.push_back(connection->peer->host);
        }
        m_withWaitingSends.resize(kept);
        // Whether the sends kept still share datagrams is not known; assuming
        // so only leaves them to the period.
        m_sendsShareDatagrams = kept > 0;
        for (ENetHost* host : m_handOverHosts)
            FlushLocked(host);
    }

    void EnetSockets::HandOverBeforeNextPassLocked()
    {
        // The interval since this thread's last pass foretells its next one.
        thread_local Clock::time_point lastPass{};
        const auto now = Clock::now();
        const auto untilNextPass = std::min<Clock::duration>(now - lastPass, std::chrono::milliseconds(kServiceWaitMs));
        lastPass = now;
        if (!m_quietPoll || m_withWaitingSends.empty() || m_sendsShareDatagrams || m_nextHandOver - now > untilNextPass)
            return;
        HandOverAllSendsLocked(true);
        // The period starts again; what was handed over is in transit, and
        // its acknowledgements or resends are due on the busy pace.
        m_nextHandOver = now + std::chrono::milliseconds(kServiceWaitMs);
        ServiceQuietPollByLocked(m_nextHandOver);
    }

    void EnetSockets::ReceiveOnListenSocket(HSteamListenSocket handle)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_listenSockets.find(handle);
        if (found == m_listenSockets.end())
            return;
        ListenSocket& socket = found->second;
        const auto now = Clock::now();
        socket.applicationPass = now;
        if (now - socket.applicationTimeoutCheck >= kApplicationTimeoutCheckInterval)
        {
            socket.applicationTimeoutCheck = now;
            const enet_uint32 nowMs = enet_time_get();
            for (auto& [connectionHandle, connection] : m_connections)
            {
                if (connection->listenSocket == handle)
                    CheckTimeoutLocked(*connection, nowMs);
            }
        }
        if (ApplicationServiceDueLocked(socket, now))
        {
            socket.applicationMoreWaiting = ServiceHostLocked(socket.host, handle);
            socket.applicationService = now;
        }
        // The deadline moves on only once it is near, so that the timer is
        // set a few times per span, not once per pass.
        if (socket.slotsInUse > 0 && (socket.takeOverDeadline == Clock::time_point::max() ||
                                      socket.takeOverDeadline - now < kApplicationServiceSpan / 2))
        {
            socket.takeOverDeadline = now + kApplicationServiceSpan;
            RescheduleTakeOverLocked();
        }
    }

    void EnetSockets::FlushListenSocket(HSteamListenSocket handle)
    {
        std::lock_guard lock(m_mutex);
        if (m_withWaitingSends.empty())
            return;
        auto found = m_listenSockets.find(handle);
        const auto now = Clock::now();
        if (found == m_listenSockets.end() || now - found->second.applicationFlush < kApplicationFlushInterval)
            return;
        found->second.applicationFlush = now;
        HandOverAllSendsLocked(true, handle);
        // Nothing of the socket waits any more: the wake timer need not
        // end the service thread's sleep for it.
        RescheduleQuietPollLocked();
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
