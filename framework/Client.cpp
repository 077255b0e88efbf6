#include "framework/Client.h"

#include "framework/AddressLookup.h"
#include "framework/ReservedNames.h"

#include <uv.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

namespace Brannock
{
    namespace
    {
        // The first result as the library's address; false when it is neither
        // IPv4 nor IPv6.
        bool FirstAddress(const addrinfo* result, SteamNetworkingIPAddr& address)
        {
            if (result == nullptr || result->ai_addr == nullptr)
                return false;
            if (result->ai_family == AF_INET)
            {
                const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
                address.SetIPv4(ntohl(ipv4->sin_addr.s_addr), ntohs(ipv4->sin_port));
                return true;
            }
            if (result->ai_family == AF_INET6)
            {
                const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(result->ai_addr);
                address.SetIPv6(ipv6->sin6_addr.s6_addr, ntohs(ipv6->sin6_port));
                return true;
            }
            return false;
        }

        // Memory left allocated on purpose, for threads that may still write
        // it; the leak checker is told so.
        void KeepForGood(const void* block)
        {
#if defined(__SANITIZE_ADDRESS__)
            __lsan_ignore_object(block);
#else
            (void)block;
#endif
        }
    }

    Client::Client(const TimeSource& time)
        : m_endpoint(this,
                     [](void* client, const NetworkingEndpoint::StatusChange& change) {
                         static_cast<Client*>(client)->HandleStatusChanged(change);
                     }),
          m_sockets(m_endpoint.Sockets()), m_clock(time)
    {
        AddressLookup::PreparePool();
        m_loop = static_cast<uv_loop_t*>(std::malloc(sizeof(uv_loop_t)));
        uv_loop_init(m_loop);
        m_loop->data = this;
    }

    Client::~Client()
    {
        m_destroying = true;
        if (m_connection != k_HSteamNetConnection_Invalid)
            m_sockets->CloseConnection(m_connection, 0, nullptr, true);
        m_connection = k_HSteamNetConnection_Invalid;
        m_settled = SettledAttempt::None;
        if (m_pendingLookup != nullptr)
            uv_cancel(reinterpret_cast<uv_req_t*>(m_pendingLookup));
        // Cancelled and finished lookups free their requests here.
        uv_run(m_loop, UV_RUN_NOWAIT);
        if (uv_loop_alive(m_loop) != 0)
        {
            if (AddressLookup::PreparePool())
            {
                // A lookup still runs on libuv's pool, whose code stays in the
                // process; when it ends, it writes its request and wakes this
                // loop, which no one runs any more.
                m_loop->data = nullptr;
                KeepForGood(m_loop);
                return;
            }
            // libuv lives in this library: its pool goes with it, so the
            // lookup has to end first.
            uv_run(m_loop, UV_RUN_DEFAULT);
        }
        uv_loop_close(m_loop);
        std::free(m_loop);
    }

    Client::HostAndPort Client::SplitAddress(std::string_view address)
    {
        const size_t colon = address.rfind(':');
        if (colon == std::string_view::npos)
            return {std::string(address), kDefaultPort};
        const std::string_view rest = address.substr(colon + 1);
        return {std::string(address.substr(0, colon)), std::string(rest.substr(0, rest.find('\0')))};
    }

    bool Client::Connect(std::string_view address)
    {
        EndReplacedAttempt();
        const auto [host, portText] = SplitAddress(address);
        const uint16_t port = AddressLookup::ParsePort(portText);
        if (port == 0)
        {
            OnAddressRefused(AddressLookup::PrintableText(address),
                             "\"" + AddressLookup::PrintableText(portText) + "\" is not a port from 1 to 65535");
            m_settled = SettledAttempt::Unresolvable;
            return true;
        }
        if (IsReservedInvalidName(host))
        {
            // Never resolves: fails in the next Update without asking a name server.
            m_settled = SettledAttempt::Unresolvable;
            return true;
        }
        if (AddressLookup::ParseAddressLiteral(host, port, m_settledAddress))
        {
            m_settled = SettledAttempt::Connect;
            return true;
        }
        auto* request = static_cast<uv_getaddrinfo_t*>(std::malloc(sizeof(uv_getaddrinfo_t)));
        m_pendingLookup = request;
        if (request == nullptr || uv_getaddrinfo(m_loop, request, &Client::OnLookupDone, host.c_str(),
                                                 std::to_string(port).c_str(), nullptr) != 0)
        {
            // No callback will come for this lookup; it still has to end once.
            std::free(request);
            m_pendingLookup = nullptr;
            m_settled = SettledAttempt::Unresolvable;
        }
        return true;
    }

    void Client::EndReplacedAttempt()
    {
        m_settled = SettledAttempt::None;
        // Its callback finds itself replaced and ends silently; one already
        // running holds only its own worker thread until it ends.
        if (m_pendingLookup != nullptr)
            uv_cancel(reinterpret_cast<uv_req_t*>(m_pendingLookup));
        m_pendingLookup = nullptr;
        if (m_connection == k_HSteamNetConnection_Invalid)
            return;
        const bool wasUp = m_clock.IsSynchronized();
        m_sockets->CloseConnection(m_connection, 0, nullptr, true);
        m_connection = k_HSteamNetConnection_Invalid;
        m_clock.Reset();
        if (wasUp)
            OnDisconnected(kDisconnectClosedHere);
    }

    void Client::OnLookupDone(uv_getaddrinfo_s* request, int status, addrinfo* result)
    {
        auto* client = static_cast<Client*>(request->loop->data);
        // A lookup that a later Connect replaced is no attempt any more.
        const bool current = client->m_pendingLookup == request;
        if (current)
            client->m_pendingLookup = nullptr;

        SteamNetworkingIPAddr address;
        address.Clear();
        const bool resolved = status == 0 && FirstAddress(result, address);
        uv_freeaddrinfo(result);
        std::free(request);

        if (client->m_destroying || !current)
            return;
        // libuv reports a cancelled lookup as UV_EAI_CANCELED, other
        // cancelled requests as UV_ECANCELED.
        if (status == UV_EAI_CANCELED || status == UV_ECANCELED)
        {
            client->OnDisconnected(kDisconnectClosedHere);
            return;
        }
        if (!resolved)
        {
            client->OnDisconnected(kDisconnectUnresolvable);
            return;
        }
        client->ConnectTo(address);
    }

    void Client::RunSettledAttempt()
    {
        const SettledAttempt settled = m_settled;
        m_settled = SettledAttempt::None;
        switch (settled)
        {
        case SettledAttempt::None:
            break;
        case SettledAttempt::Connect:
            ConnectTo(m_settledAddress);
            break;
        case SettledAttempt::Unresolvable:
            OnDisconnected(kDisconnectUnresolvable);
            break;
        case SettledAttempt::Cancelled:
            OnDisconnected(kDisconnectClosedHere);
            break;
        }
    }

    void Client::ConnectTo(const SteamNetworkingIPAddr& address)
    {
        const NetworkingEndpoint::ConnectionOptions options = m_endpoint.MakeConnectionOptions();
        m_connection = m_sockets->ConnectByIPAddress(address, static_cast<int>(options.size()), options.data());
        if (m_connection == k_HSteamNetConnection_Invalid)
            OnDisconnected(kDisconnectLocalProblem);
    }

    void Client::Close()
    {
        if (m_connection != k_HSteamNetConnection_Invalid)
        {
            m_sockets->CloseConnection(m_connection, 0, nullptr, true);
            m_connection = k_HSteamNetConnection_Invalid;
            m_clock.Reset();
            OnDisconnected(kDisconnectClosedHere);
        }
        if (m_pendingLookup != nullptr)
            uv_cancel(reinterpret_cast<uv_req_t*>(m_pendingLookup));
        if (m_settled != SettledAttempt::None)
            m_settled = SettledAttempt::Cancelled;
    }

    bool Client::IsConnected() const
    {
        if (m_connection == k_HSteamNetConnection_Invalid)
            return false;
        SteamNetConnectionInfo_t info;
        return m_sockets->GetConnectionInfo(m_connection, &info) &&
               info.m_eState == k_ESteamNetworkingConnectionState_Connected && m_clock.IsSynchronized();
    }

    void Client::Send(Packet& packet, int reliability)
    {
        m_endpoint.Send(m_connection, packet, reliability);
    }

    void Client::Update()
    {
        m_clock.Update();

        m_endpoint.RunCallbacks([this] {
            uv_run(m_loop, UV_RUN_NOWAIT);
            RunSettledAttempt();
        });

        ReceiveWaitingMessages(true);
        OnUpdate();
        // What the owner sent since the last Update leaves now, not at the
        // end of the layer's datagram-sharing period.
        if (m_connection != k_HSteamNetConnection_Invalid)
            m_sockets->FlushMessagesOnConnection(m_connection);
    }

    void Client::HandleStatusChanged(const NetworkingEndpoint::StatusChange& change)
    {
        // Only the open connection can end; a change of one already closed
        // here was reported then.
        if (m_connection == k_HSteamNetConnection_Invalid || change.m_hConn != m_connection)
            return;
        const ESteamNetworkingConnectionState state = change.m_info.m_eState;
        if (state != k_ESteamNetworkingConnectionState_ClosedByPeer &&
            state != k_ESteamNetworkingConnectionState_ProblemDetectedLocally)
            return;
        // What the server sent before it closed (a kick lingers for it) would
        // go with the handle; the connection's receive buffer bounds it.
        ReceiveWaitingMessages(false);
        if (m_connection != change.m_hConn)
            return;
        m_sockets->CloseConnection(m_connection, 0, nullptr, false);
        m_connection = k_HSteamNetConnection_Invalid;
        m_clock.Reset();
        if (change.m_eOldState == k_ESteamNetworkingConnectionState_Connecting)
            OnDisconnected(kDisconnectConnectFailed);
        else if (state == k_ESteamNetworkingConnectionState_ProblemDetectedLocally)
            OnDisconnected(kDisconnectLocalProblem);
        else
            OnDisconnected(kDisconnectClosedByServer);
    }

    void Client::ReceiveWaitingMessages(bool withinUpdateLimits)
    {
        const int messages = withinUpdateLimits ? kMessagesPerUpdate : std::numeric_limits<int>::max();
        const size_t bytes = withinUpdateLimits ? kMessageBytesPerUpdate : std::numeric_limits<size_t>::max();
        // A Close from OnMessage frees the handle, which ends the loop.
        m_endpoint.DeliverWaiting(m_connection, messages, bytes,
                                  [this](const ReceivedDatagram& datagram, HSteamNetConnection) {
                                      HandleDatagram(datagram);
                                  });
    }

    void Client::HandleDatagram(const ReceivedDatagram& datagram)
    {
        switch (datagram.content)
        {
        case ReceivedDatagram::Content::Message:
            OnMessage(datagram.message, datagram.messageSize);
            break;
        case ReceivedDatagram::Content::ClockSync:
        {
            uint32_t pingMs = 0;
            SteamNetConnectionRealTimeStatus_t status;
            if (m_connection != k_HSteamNetConnection_Invalid &&
                m_sockets->GetConnectionRealTimeStatus(m_connection, &status, 0, nullptr) == k_EResultOK)
                pingMs = static_cast<uint32_t>(std::max(0, status.m_nPing));
            const bool wasSynchronized = m_clock.IsSynchronized();
            if (m_clock.Synchronize(datagram.serverTimeMs, pingMs) == SynchronizedClock::Sample::Refused)
                OnClockSyncRefused(datagram.serverTimeMs, m_clock.GetTick());
            // A sample the clock did not take (server time 0) does not count.
            if (!wasSynchronized && m_clock.IsSynchronized())
                OnConnected();
            break;
        }
        case ReceivedDatagram::Content::Nothing:
            break;
        }
    }
}
