#pragma once

// A bare client for driving a server over loopback: connects with the
// networking layer directly, frames and sends messages and raw datagrams, and
// collects what the server sends as built ServerMessages. Header-only so that
// the benchmarks use the same one. One thread; every client of a process
// shares the networking library, whose callbacks any Pump delivers.

#include "framework/Buffer.h"
#include "framework/Containers.h"
#include "framework/Networking.h"
#include "framework/Packet.h"
#include "protocol/ClientMessages.h"
#include "protocol/ServerMessageFactory.h"
#include "protocol/ServerMessages.h"
#include "transport/NetworkingSockets.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ServerTesting
{
    using namespace std::chrono_literals;

    class TestClient
    {
    public:
        // Called between pumps while a client waits, to drive a server that
        // runs on the same thread (in-process tests and benchmarks). The
        // server's update then also runs the library's callbacks, which must
        // not run anywhere else: a connection the server does not see while
        // it is still connecting is closed.
        using Idle = std::function<void()>;

        TestClient() { Brannock::InitNetworking(); }
        ~TestClient()
        {
            Close();
            Brannock::ShutdownNetworking();
        }

        TestClient(const TestClient&) = delete;
        TestClient& operator=(const TestClient&) = delete;

        void SetIdle(Idle idle) { m_idle = std::move(idle); }

        // Connects to 127.0.0.1:`port` and waits for the connection and the
        // server's first clock sync. False on timeout or refusal.
        bool Connect(uint16_t port, std::chrono::milliseconds timeout = 5s)
        {
            SteamNetworkingIPAddr address;
            address.Clear();
            address.SetIPv4(0x7F000001, port);
            SteamNetworkingConfigValue_t option;
            option.SetPtr(k_ESteamNetworkingConfig_Callback_ConnectionStatusChanged,
                          reinterpret_cast<void*>(&TestClient::OnStatusChanged));
            m_connection = SteamNetworkingSockets()->ConnectByIPAddress(address, 1, &option);
            if (m_connection == k_HSteamNetConnection_Invalid)
                return false;
            Clients()[m_connection] = this;
            return WaitUntil([this] { return (m_connected && m_clockSyncs > 0) || m_closed; }, timeout) && m_connected &&
                   !m_closed;
        }

        // Frames the message as the client library does (kind 0, compressed
        // when that is shorter) and sends it reliably; unlike the library, a
        // message beyond its 64 KiB goes too.
        void Send(const Brannock::ClientMessage& message)
        {
            Brannock::Buffer buffer(std::max<size_t>(64 * 1024, (8 + message.GetBoundBits() + 7) / 8));
            Brannock::Buffer::Writer writer(buffer);
            writer.WriteBits(0, 8);
            message.Serialize(writer);
            Brannock::PacketView packet(buffer.GetData(), static_cast<uint32_t>(writer.GetBytePosition()));
            packet.CompressForSending();
            SendDatagram(packet.GetDatagram(), packet.GetDatagramSize());
        }

        // Sends these bytes as one datagram, unframed.
        EResult SendDatagram(const void* data, uint32_t size, int flags = k_nSteamNetworkingSend_Reliable)
        {
            return SteamNetworkingSockets()->SendMessageToConnection(m_connection, data, size, flags, nullptr);
        }

        // The next message the server sent, waiting up to `timeout`; empty on
        // timeout.
        Brannock::UniquePtr<Brannock::ServerMessage> Next(std::chrono::milliseconds timeout = 5s)
        {
            WaitUntil([this] { return !m_inbox.empty(); }, timeout);
            if (m_inbox.empty())
                return {};
            Brannock::UniquePtr<Brannock::ServerMessage> message = std::move(m_inbox.front());
            m_inbox.pop_front();
            return message;
        }

        // The next message if it is a T (else empty, and the message is lost).
        template <class T>
        Brannock::UniquePtr<T> NextAs(std::chrono::milliseconds timeout = 5s)
        {
            Brannock::UniquePtr<Brannock::ServerMessage> message = Next(timeout);
            if (!message || message->GetOpcode() != T::Opcode)
                return {};
            return Brannock::UniquePtr<T>(static_cast<T*>(message.release()));
        }

        // Pumps for `duration` and says whether no message arrived meanwhile.
        bool StaysQuiet(std::chrono::milliseconds duration)
        {
            WaitUntil([] { return false; }, duration);
            return m_inbox.empty();
        }

        // Waits until the server closes the connection.
        bool WaitClosed(std::chrono::milliseconds timeout = 5s)
        {
            return WaitUntil([this] { return m_closed; }, timeout);
        }

        bool IsConnected() const { return m_connected && !m_closed; }
        size_t PendingMessages() const { return m_inbox.size(); }
        size_t ClockSyncs() const { return m_clockSyncs; }
        size_t Received() const { return m_received; }

        void Close()
        {
            if (m_connection == k_HSteamNetConnection_Invalid)
                return;
            SteamNetworkingSockets()->CloseConnection(m_connection, 0, "test client done", false);
            Clients().erase(m_connection);
            m_connection = k_HSteamNetConnection_Invalid;
            m_closed = true;
        }

        // Delivers status changes and collects this client's received messages.
        void Pump()
        {
            if (!m_idle)
                SteamNetworkingSockets()->RunCallbacks();
            if (m_connection == k_HSteamNetConnection_Invalid)
                return;
            SteamNetworkingMessage_t* messages[64];
            for (;;)
            {
                const int count = SteamNetworkingSockets()->ReceiveMessagesOnConnection(m_connection, messages, 64);
                if (count <= 0)
                    break;
                for (int i = 0; i < count; ++i)
                {
                    Take(messages[i]->GetData(), messages[i]->GetSize());
                    messages[i]->Release();
                }
            }
        }

        // Pumps (and runs the idle hook) until `done` holds or time runs out.
        bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
        {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            for (;;)
            {
                Pump();
                if (done())
                    return true;
                if (std::chrono::steady_clock::now() >= deadline)
                    return false;
                if (m_idle)
                    m_idle();
                else
                    std::this_thread::sleep_for(1ms);
            }
        }

    private:
        static std::unordered_map<HSteamNetConnection, TestClient*>& Clients()
        {
            static std::unordered_map<HSteamNetConnection, TestClient*> clients;
            return clients;
        }

        static void OnStatusChanged(SteamNetConnectionStatusChangedCallback_t* change)
        {
            const auto found = Clients().find(change->m_hConn);
            if (found == Clients().end())
                return;
            TestClient& client = *found->second;
            switch (change->m_info.m_eState)
            {
            case k_ESteamNetworkingConnectionState_Connected:
                client.m_connected = true;
                break;
            case k_ESteamNetworkingConnectionState_ClosedByPeer:
            case k_ESteamNetworkingConnectionState_ProblemDetectedLocally:
                client.m_closed = true;
                break;
            default:
                break;
            }
        }

        void Take(const void* datagram, uint32_t size)
        {
            const Brannock::ReceivedDatagram received = Brannock::ReadDatagram(datagram, size, m_decompressed);
            if (received.content == Brannock::ReceivedDatagram::Content::ClockSync)
            {
                ++m_clockSyncs;
                return;
            }
            if (received.content != Brannock::ReceivedDatagram::Content::Message)
                return;
            Brannock::ViewBuffer view(received.message, received.messageSize);
            Brannock::Buffer::Reader reader(view);
            if (Brannock::UniquePtr<Brannock::ServerMessage> message = Brannock::ServerMessageFactory::Extract(reader))
            {
                ++m_received;
                m_inbox.push_back(std::move(message));
            }
        }

        HSteamNetConnection m_connection = k_HSteamNetConnection_Invalid;
        bool m_connected = false;
        bool m_closed = false;
        size_t m_clockSyncs = 0;
        size_t m_received = 0;
        std::string m_decompressed;
        std::deque<Brannock::UniquePtr<Brannock::ServerMessage>> m_inbox;
        Idle m_idle;
    };

    // An AuthenticationRequest as the client library sends it.
    inline Brannock::AuthenticationRequest MakeJoinRequest(const char* version = "385f9dd")
    {
        Brannock::AuthenticationRequest request;
        request.version = version;
        return request;
    }
}
