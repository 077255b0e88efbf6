/*
 * Routes each connection status change the library reports to the endpoint whose address the
 * connection carries as user data, and holds the send rule. A change met inside that endpoint's
 * own RunCallbacks reaches its handler at once. One met on another thread is queued on the
 * endpoint, but only while the endpoint is in the live list, and HandleLeftChanges drains it later
 * on the endpoint's own thread. Construction and destruction keep that list and the library's use
 * count in step.
 */
#include "framework/NetworkingEndpoint.h"

#include "framework/Allocator.h"
#include "framework/Networking.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace Brannock
{
    namespace
    {
        // The endpoint whose RunCallbacks runs on this thread.
        thread_local NetworkingEndpoint* t_running = nullptr;

        // The endpoints alive in the process. A change met on one thread may
        // belong to an endpoint being destroyed on another; it is left only
        // for one still in this list. Made by the first endpoint and freed
        // with the last; the lock needs no construction at run time.
        constinit std::mutex g_liveMutex;
        std::vector<NetworkingEndpoint*>* g_live = nullptr;

        // The caller holds g_liveMutex; the endpoint is only compared as an address, never read,
        // so an address of a destroyed endpoint is never dereferenced.
        bool IsLiveLocked(const NetworkingEndpoint* endpoint)
        {
            return g_live != nullptr && std::find(g_live->begin(), g_live->end(), endpoint) != g_live->end();
        }

        int SendFlags(int reliability)
        {
            return reliability == 0 ? k_nSteamNetworkingSend_Reliable : k_nSteamNetworkingSend_Unreliable;
        }

        int64_t ToUserData(NetworkingEndpoint* endpoint)
        {
            return static_cast<int64_t>(reinterpret_cast<intptr_t>(endpoint));
        }

        NetworkingEndpoint* FromUserData(int64_t userData)
        {
            return reinterpret_cast<NetworkingEndpoint*>(static_cast<intptr_t>(userData));
        }
    }

    NetworkingEndpoint::NetworkingEndpoint(void* owner, StatusHandler handler) : m_owner(owner), m_handler(handler)
    {
        InitNetworking();
        m_sockets = SteamNetworkingSockets();
        std::lock_guard lock(g_liveMutex);
        if (g_live == nullptr)
            g_live = new std::vector<NetworkingEndpoint*>();
        g_live->push_back(this);
    }

    NetworkingEndpoint::~NetworkingEndpoint()
    {
        {
            std::lock_guard lock(g_liveMutex);
            // Leaving the list under the lock means no other thread's LeaveChange can queue into
            // this endpoint once it is gone from here; only after that is the library use given
            // back.
            std::erase(*g_live, this);
            if (g_live->empty())
            {
                delete g_live;
                g_live = nullptr;
            }
        }
        ShutdownNetworking();
    }

    NetworkingEndpoint::ConnectionOptions NetworkingEndpoint::MakeConnectionOptions()
    {
        ConnectionOptions options;
        // The first option sends every status change of these connections to OnStatusChanged, the
        // second tags them with this endpoint's address.
        options[0].SetPtr(k_ESteamNetworkingConfig_Callback_ConnectionStatusChanged,
                          reinterpret_cast<void*>(&NetworkingEndpoint::OnStatusChanged));
        options[1].SetInt64(k_ESteamNetworkingConfig_ConnectionUserData, ToUserData(this));
        return options;
    }

    void NetworkingEndpoint::Send(HSteamNetConnection connection, Packet& packet, int reliability)
    {
        packet.CompressForSending();
        m_sockets->SendMessageToConnection(connection, packet.GetDatagram(), packet.GetDatagramSize(),
                                           SendFlags(reliability), nullptr);
    }

    NetworkingEndpoint::Running::Running(NetworkingEndpoint& endpoint) : m_previous(t_running)
    {
        // The previous value is restored on destruction, so a RunCallbacks nested inside another
        // endpoint's on the same thread gives the thread back to the outer one.
        t_running = &endpoint;
    }

    NetworkingEndpoint::Running::~Running()
    {
        t_running = m_previous;
    }

    void NetworkingEndpoint::OnStatusChanged(StatusChange* change)
    {
        if (change == nullptr || change->m_hConn == k_HSteamNetConnection_Invalid)
            return;
        const int64_t userData = change->m_info.m_nUserData;
        NetworkingEndpoint* running = t_running;
        if (running != nullptr && userData == ToUserData(running))
        {
            running->m_handler(running->m_owner, *change);
            return;
        }
        LeaveChange(userData, *change);
    }

    void NetworkingEndpoint::LeaveChange(int64_t userData, const StatusChange& change)
    {
        NetworkingEndpoint* endpoint = FromUserData(userData);
        std::lock_guard lock(g_liveMutex);
        // The address is dereferenced only once found among the live endpoints, with the lock held
        // so the endpoint cannot be destroyed meanwhile.
        if (IsLiveLocked(endpoint))
        {
            endpoint->m_leftChanges.push_back(change);
            endpoint->m_changesLeft.store(true, std::memory_order_release);
        }
    }

    void NetworkingEndpoint::HandleLeftChanges()
    {
        if (!m_changesLeft.load(std::memory_order_acquire))
            return;
        std::vector<StatusChange> left;
        {
            std::lock_guard lock(g_liveMutex);
            left.swap(m_leftChanges);
            // Cleared under the same lock as the swap, so a change left just after sets the flag
            // again and is not missed.
            m_changesLeft.store(false, std::memory_order_relaxed);
        }
        for (const StatusChange& change : left)
            m_handler(m_owner, change);
    }
}
