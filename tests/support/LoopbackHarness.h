/*
 * Test helpers that run real framework servers and clients, plus raw library connections, from one
 * thread and record what they see. RecordingServer and RecordingClient override every callback to
 * append to public vectors and counters. Tests read those after RunUntil has pumped Update on each
 * party until a condition holds or time runs out. RawPeer opens a library connection of its own,
 * sends arbitrary datagrams and collects the ones a server sends back, and ClockSyncDatagram
 * builds one such hand-made datagram. No member takes a lock, so everything is driven from the
 * test's thread.
 */
#pragma once

// Real servers and clients on loopback, driven from the test's thread.

#include "framework/Client.h"
#include "framework/Server.h"
#include "transport/NetworkingSockets.h"
#include "transport/TransportTuning.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace Brannock::Testing
{
    // Short enough to keep the timeout tests fast, long enough that a loaded
    // machine does not time out a live loopback peer.
    constexpr uint32_t kTestTimeoutMs = 1500;

    // One recorded server callback: reason is set only for Disconnected and bytes only for
    // Message, and both stay zero or empty otherwise.
    struct ServerEvent
    {
        enum Kind
        {
            Connected,
            Disconnected,
            Message,
        };
        Kind kind;
        Brannock::ConnectionId connection;
        uint32_t reason = 0;
        std::string bytes;
    };

    // Keeps every callback as a ServerEvent in the order it arrived, so a test can check both what
    // happened and in what sequence.
    class RecordingServer : public Brannock::Server
    {
    public:
        using Brannock::Server::Server;

        void OnUpdate() override { ++updates; }
        void OnMessage(const uint8_t* data, uint32_t size, Brannock::ConnectionId connection) override
        {
            events.push_back({ServerEvent::Message, connection, 0, std::string(reinterpret_cast<const char*>(data), size)});
        }
        void OnConnected(Brannock::ConnectionId connection) override
        {
            events.push_back({ServerEvent::Connected, connection, 0, {}});
            // The event is recorded before the hook runs, so a hook that inspects events already
            // sees this connection's Connected entry.
            if (onConnected)
                onConnected(connection);
        }
        void OnDisconnected(Brannock::ConnectionId connection, uint32_t reason) override
        {
            events.push_back({ServerEvent::Disconnected, connection, reason, {}});
        }

        // Linear scan: for example, events Connected, Message, Message give 2 for Message.
        size_t Count(ServerEvent::Kind kind) const
        {
            size_t count = 0;
            for (const ServerEvent& event : events)
                count += event.kind == kind;
            return count;
        }
        // Copies the matching events, keeping their order.
        std::vector<ServerEvent> Of(ServerEvent::Kind kind) const
        {
            std::vector<ServerEvent> found;
            for (const ServerEvent& event : events)
            {
                if (event.kind == kind)
                    found.push_back(event);
            }
            return found;
        }

        std::vector<ServerEvent> events;
        int updates = 0;
        // Optional hook run from OnConnected, for example to act on a connection the moment it
        // comes up; when empty, nothing runs.
        std::function<void(Brannock::ConnectionId)> onConnected;
    };

    class RecordingClient : public Brannock::Client
    {
    public:
        using Brannock::Client::Client;

        void OnMessage(const uint8_t* data, uint32_t size) override
        {
            messages.emplace_back(reinterpret_cast<const char*>(data), size);
        }
        void OnConnected() override
        {
            ++connected;
            // Captures IsConnected() as seen inside the callback, so a test can check that the
            // client already reports itself connected when told; each later connect overwrites it.
            connectedWhileIsConnected = IsConnected();
        }
        void OnDisconnected(Brannock::DisconnectReason reason) override { disconnects.push_back(reason); }
        void OnUpdate() override { ++updates; }
        void OnAddressRefused(std::string_view address, std::string_view why) override
        {
            refusals.push_back(std::string(address) + ": " + std::string(why));
        }

        std::vector<std::string> messages;
        std::vector<Brannock::DisconnectReason> disconnects;
        std::vector<std::string> refusals;
        int connected = 0;
        bool connectedWhileIsConnected = false;
        int updates = 0;
    };

    // Updates every party until `done` holds or `limit` passes; true when done.
    inline bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                         std::vector<Brannock::Server*> servers, std::vector<Brannock::Client*> clients)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done())
        {
            // done() is checked before the deadline, so a condition that holds when time is up
            // still returns true.
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // Servers are updated before clients on each pass.
            for (Brannock::Server* server : servers)
                server->Update();
            for (Brannock::Client* client : clients)
                client->Update();
            // Only a run with no servers sleeps between passes; with any server the loop keeps
            // polling without a pause.
            if (servers.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    inline std::string Localhost(uint16_t port)
    {
        return "127.0.0.1:" + std::to_string(port);
    }

    // A bare connection made through the library, to see the exact datagrams a
    // server sends and to send datagrams the framework never would.
    class RawPeer
    {
    public:
        explicit RawPeer(uint16_t port)
        {
            SteamNetworkingIPAddr address;
            address.SetIPv4(0x7F000001, port);
            // The 0 and nullptr pass no configuration options.
            m_connection = SteamNetworkingSockets()->ConnectByIPAddress(address, 0, nullptr);
        }
        // The final false turns linger off, so anything still queued is dropped rather than
        // flushed when the peer goes.
        ~RawPeer() { SteamNetworkingSockets()->CloseConnection(m_connection, 0, nullptr, false); }

        bool IsConnected() const
        {
            SteamNetConnectionInfo_t info;
            // False both when the handle is unknown and when the connection is in any state other
            // than connected, such as still connecting.
            return SteamNetworkingSockets()->GetConnectionInfo(m_connection, &info) &&
                   info.m_eState == k_ESteamNetworkingConnectionState_Connected;
        }

        void Send(const std::string& datagram)
        {
            // Reliable with Nagle off, so each call goes out as its own message without waiting to
            // be batched with the next.
            SteamNetworkingSockets()->SendMessageToConnection(m_connection, datagram.data(),
                                                              static_cast<uint32_t>(datagram.size()),
                                                              k_nSteamNetworkingSend_ReliableNoNagle, nullptr);
        }

        // Takes what has arrived into `datagrams`.
        void Poll()
        {
            SteamNetworkingMessage_t* message = nullptr;
            // Takes one message per call until none is left, copying its bytes before Release
            // frees the library's buffer.
            while (SteamNetworkingSockets()->ReceiveMessagesOnConnection(m_connection, &message, 1) > 0)
            {
                datagrams.emplace_back(static_cast<const char*>(message->GetData()), message->GetSize());
                message->Release();
            }
        }

        HSteamNetConnection Handle() const { return m_connection; }

        std::vector<std::string> datagrams;

    private:
        HSteamNetConnection m_connection;
    };

    inline std::string ClockSyncDatagram(uint64_t timeMs)
    {
        // One leading byte, then timeMs as 8 bytes with the most significant first: timeMs 258
        // (0x0102) gives six zero bytes followed by 0x01, 0x02.
        std::string datagram(1, '\x01');
        for (int shift = 56; shift >= 0; shift -= 8)
            datagram.push_back(static_cast<char>(timeMs >> shift));
        return datagram;
    }
}
