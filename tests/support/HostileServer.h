#pragma once

// A server written from the wire description (transport/WIRE_FORMAT.md) and
// the message formats alone, on a bare ENet host: it accepts the game's
// connection as a Farlink server does (protocol tag, two channels, a reliable
// clock sync first, an AuthenticationResponse to the request) and then sends
// whatever a test or benchmark tells it to, honest or not. Loopback only; its
// thread ends with the object. Header-only so that the benchmarks use it too.

#include "framework/Buffer.h"
#include "framework/Networking.h"
#include "framework/Packet.h"
#include "protocol/ClientMessageFactory.h"
#include "protocol/ClientMessages.h"
#include "protocol/ServerMessages.h"

#include <enet/enet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace HostileTesting
{
    // The datagram of a message: kind 0, then the message's bits.
    inline std::string Framed(const Brannock::ServerMessage& message)
    {
        Brannock::Buffer buffer(1024 + message.GetBoundBits() / 8);
        Brannock::Buffer::Writer writer(buffer);
        writer.WriteBits(0, 8);
        message.Serialize(writer);
        return std::string(reinterpret_cast<const char*>(buffer.GetData()), writer.GetBytePosition());
    }

    // Kind 1 and the time in milliseconds, big-endian.
    inline std::string ClockSync(std::uint64_t timeMs)
    {
        std::string datagram(1, '\x01');
        for (int shift = 56; shift >= 0; shift -= 8)
            datagram.push_back(static_cast<char>(timeMs >> shift));
        return datagram;
    }

    // The messages the cases are made of.
    inline Brannock::NotifyPlayerJoined Join(std::uint32_t id, std::uint64_t tick, Brannock::Movement movement = {})
    {
        Brannock::NotifyPlayerJoined join;
        join.id = id;
        join.tick = tick;
        join.movement = movement;
        return join;
    }

    inline Brannock::NotifyCharacterMove Move(std::uint32_t id, std::uint64_t tick, Brannock::Movement movement)
    {
        Brannock::NotifyCharacterMove move;
        move.id = id;
        move.tick = tick;
        move.movement = movement;
        return move;
    }

    inline Brannock::NotifyPlayerLeft Leave(std::uint32_t id)
    {
        Brannock::NotifyPlayerLeft leave;
        leave.id = id;
        return leave;
    }

    class HostileServer
    {
    public:
        static constexpr enet_uint32 kProtocolTag = 0x464C4B31;
        // Where the server's clock starts, as a server that has run a while.
        static constexpr std::uint64_t kStartMs = 2'300'000;

        // What the server does with the game's connection, on its thread.
        class Session
        {
        public:
            void Send(const Brannock::ServerMessage& message) { SendBytes(Framed(message), true); }
            void SendBytes(const std::string& datagram, bool reliable)
            {
                if (m_peer == nullptr)
                    return;
                enet_peer_send(m_peer, reliable ? 0 : 1,
                               enet_packet_create(datagram.data(), datagram.size(),
                                                  reliable ? ENET_PACKET_FLAG_RELIABLE
                                                           : ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT));
            }
            void SendClockSync(std::uint64_t timeMs, bool reliable = false)
            {
                SendBytes(ClockSync(timeMs), reliable);
            }
            // The server's clock, as its clock syncs give it.
            std::uint64_t NowMs() const { return m_server.NowMs(); }
            // Commands queued for the game and not yet handed to the socket.
            std::size_t Backlog() const
            {
                return m_peer != nullptr ? enet_list_size(&m_peer->outgoingCommands) : 0;
            }

        private:
            friend class HostileServer;
            Session(HostileServer& server, ENetPeer* peer) : m_server(server), m_peer(peer) {}
            HostileServer& m_server;
            ENetPeer* m_peer;
        };
        using Action = std::function<void(Session&)>;

        // ENet is started as the networking layer starts it (with its
        // allocator), so that this host and the layer's may share a process.
        HostileServer()
        {
            Brannock::InitNetworking();
            const ENetAddress loopback{htonl(0x7F000001), 0};
            m_host = enet_host_create(&loopback, 8, 2, 0, 0);
            if (m_host != nullptr)
                m_thread = std::thread([this] { Run(); });
        }
        ~HostileServer()
        {
            m_stop = true;
            if (m_thread.joinable())
                m_thread.join();
            if (m_host != nullptr)
                enet_host_destroy(m_host);
            Brannock::ShutdownNetworking();
        }

        HostileServer(const HostileServer&) = delete;
        HostileServer& operator=(const HostileServer&) = delete;

        std::uint16_t Port() const
        {
            ENetAddress bound{};
            if (m_host == nullptr || enet_socket_get_address(m_host->socket, &bound) != 0)
                return 0;
            return bound.port;
        }
        std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }

        std::uint64_t NowMs() const
        {
            return kStartMs + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             std::chrono::steady_clock::now() - m_started)
                                                             .count());
        }

        // Runs after the response to every authentication, on the server's thread.
        void OnAuthenticated(Action action)
        {
            std::lock_guard lock(m_mutex);
            m_onAuthenticated = std::move(action);
        }

        // Runs the action with the newest connection on the server's thread and
        // waits for it (the sends leave with the server's next service).
        void Do(Action action)
        {
            std::unique_lock lock(m_mutex);
            m_actions.push_back(std::move(action));
            const std::uint64_t wanted = m_actionsQueued += 1;
            m_done.wait(lock, [&] { return m_actionsDone >= wanted || m_stopped; });
        }

        // A flood: datagram(i) for i = 0, 1, ... sent as fast as the game's
        // connection takes them (the server's queue for it kept at about
        // kFloodBacklog commands, so that the server holds a bounded backlog),
        // until `duration` has passed.
        struct Flood
        {
            std::function<std::string(std::uint64_t index)> datagram;
            bool reliable = true;
            std::chrono::milliseconds duration{0};
        };
        static constexpr std::size_t kFloodBacklog = 4096;

        // Starts the flood on the newest connection, on the server's thread
        // (from an action or OnAuthenticated: the lock is held there).
        void StartFlood(Flood flood)
        {
            m_flood = std::move(flood);
            m_floodEnd = std::chrono::steady_clock::now() + m_flood.duration;
            m_flooding = true;
        }
        // Datagrams the floods sent so far; whether one still runs.
        std::uint64_t Flooded() const { return m_flooded.load(); }
        bool Flooding() const { return m_flooding.load(); }

        // What the game did, as the server saw it.
        struct Seen
        {
            int connects = 0;
            int disconnects = 0;
            int open = 0;
            int authentications = 0;
            int moves = 0;
            std::uint64_t lastMoveTick = 0;
        };
        Seen Observed() const
        {
            std::lock_guard lock(m_mutex);
            return m_seen;
        }

    private:
        void Run()
        {
            std::vector<ENetPeer*> peers;
            std::string decompressed;
            while (!m_stop)
            {
                ENetEvent event;
                while (enet_host_service(m_host, &event, 1) > 0)
                {
                    std::lock_guard lock(m_mutex);
                    switch (event.type)
                    {
                    case ENET_EVENT_TYPE_CONNECT:
                        if (event.data != kProtocolTag)
                        {
                            enet_peer_disconnect_now(event.peer, 1000);
                            break;
                        }
                        ++m_seen.connects;
                        ++m_seen.open;
                        peers.push_back(event.peer);
                        Session(*this, event.peer).SendClockSync(NowMs(), true);
                        break;
                    case ENET_EVENT_TYPE_DISCONNECT:
                        if (std::erase(peers, event.peer) != 0)
                        {
                            ++m_seen.disconnects;
                            --m_seen.open;
                        }
                        break;
                    case ENET_EVENT_TYPE_RECEIVE:
                        HandleReceived(event.peer, event.packet, decompressed);
                        enet_packet_destroy(event.packet);
                        break;
                    case ENET_EVENT_TYPE_NONE:
                        break;
                    }
                }
                if (m_flooding)
                    KeepFlooding(peers.empty() ? nullptr : peers.back());
                std::vector<Action> actions;
                {
                    std::lock_guard lock(m_mutex);
                    actions.swap(m_actions);
                }
                for (Action& action : actions)
                {
                    Session session(*this, peers.empty() ? nullptr : peers.back());
                    action(session);
                    enet_host_flush(m_host);
                    std::lock_guard lock(m_mutex);
                    ++m_actionsDone;
                    m_done.notify_all();
                }
            }
            std::lock_guard lock(m_mutex);
            m_stopped = true;
            m_done.notify_all();
        }

        void KeepFlooding(ENetPeer* peer)
        {
            if (peer == nullptr || std::chrono::steady_clock::now() >= m_floodEnd)
            {
                m_flooding = false;
                return;
            }
            Session session(*this, peer);
            while (session.Backlog() < kFloodBacklog)
            {
                session.SendBytes(m_flood.datagram(m_flooded.load()), m_flood.reliable);
                ++m_flooded;
            }
            enet_host_flush(m_host);
        }

        // With the lock held.
        void HandleReceived(ENetPeer* peer, const ENetPacket* packet, std::string& decompressed)
        {
            const Brannock::ReceivedDatagram datagram =
                Brannock::ReadDatagram(packet->data, static_cast<std::uint32_t>(packet->dataLength), decompressed);
            if (datagram.content != Brannock::ReceivedDatagram::Content::Message)
                return;
            Brannock::ViewBuffer view(datagram.message, datagram.messageSize);
            Brannock::Buffer::Reader reader(view);
            Brannock::UniquePtr<Brannock::ClientMessage> message = Brannock::ClientMessageFactory::Extract(reader);
            if (!message)
                return;
            if (message->GetOpcode() == Brannock::AuthenticationRequest::Opcode)
            {
                ++m_seen.authentications;
                Session session(*this, peer);
                session.Send(Brannock::AuthenticationResponse());
                if (m_onAuthenticated)
                    m_onAuthenticated(session);
            }
            else if (message->GetOpcode() == Brannock::CharacterMoveRequest::Opcode)
            {
                ++m_seen.moves;
                m_seen.lastMoveTick = static_cast<const Brannock::CharacterMoveRequest&>(*message).tick;
            }
        }

        ENetHost* m_host = nullptr;
        const std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
        std::atomic<bool> m_stop{false};
        mutable std::mutex m_mutex;
        std::condition_variable m_done;
        std::vector<Action> m_actions;
        std::uint64_t m_actionsQueued = 0;
        std::uint64_t m_actionsDone = 0;
        bool m_stopped = false;
        Action m_onAuthenticated;
        Flood m_flood;
        std::chrono::steady_clock::time_point m_floodEnd;
        std::atomic<bool> m_flooding{false};
        std::atomic<std::uint64_t> m_flooded{0};
        Seen m_seen;
        std::thread m_thread;
    };
}
