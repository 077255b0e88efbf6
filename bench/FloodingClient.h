#pragma once

// A player that floods a server with moves: joins, then sends reliable moves
// from a thread and an ENet host of its own whenever its ENet queue has room,
// as fast as ENet lets it.

#include "framework/Buffer.h"
#include "protocol/ClientMessages.h"
#include "tests/server/TestClient.h"

#include <enet/enet.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace ServerTesting
{
    // The bytes TestClient::Send would send, uncompressed.
    inline std::vector<uint8_t> FrameMessage(const Brannock::ClientMessage& message)
    {
        Brannock::Buffer buffer(4096);
        Brannock::Buffer::Writer writer(buffer);
        writer.WriteBits(0, 8);
        message.Serialize(writer);
        return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + writer.GetBytePosition());
    }

    // A client on its own thread and its own ENet host: joins, then sends
    // reliable moves whenever its queue has room, until told to stop.
    class FloodingClient
    {
    public:
        // Commands it keeps waiting in its ENet queue at most.
        static constexpr size_t kQueuedCommands = 4096;

        explicit FloodingClient(uint16_t port) : m_thread([this, port] { Run(port); }) {}
        ~FloodingClient()
        {
            m_stop = true;
            m_thread.join();
        }

        void StartFlood() { m_flooding = true; }
        uint64_t Sent() const { return m_sent.load(); }
        bool Joined() const { return m_joined.load(); }

    private:
        void Run(uint16_t port)
        {
            ENetHost* host = enet_host_create(nullptr, 1, 2, 0, 0);
            ENetAddress address{htonl(0x7F000001), port};
            ENetPeer* peer = enet_host_connect(host, &address, 2, 0x464C4B31);
            const std::vector<uint8_t> join = FrameMessage(MakeJoinRequest());
            Brannock::CharacterMoveRequest move;
            const std::vector<uint8_t> moveBytes = FrameMessage(move);
            bool joinSent = false;
            while (!m_stop)
            {
                ENetEvent event;
                while (enet_host_service(host, &event, 0) > 0)
                {
                    if (event.type == ENET_EVENT_TYPE_RECEIVE)
                    {
                        // The first message after the clock sync is the response.
                        if (joinSent && event.packet->dataLength > 1 && event.packet->data[0] != 1)
                            m_joined = true;
                        enet_packet_destroy(event.packet);
                    }
                }
                if (peer->state == ENET_PEER_STATE_CONNECTED && !joinSent)
                {
                    enet_peer_send(peer, 0, enet_packet_create(join.data(), join.size(), ENET_PACKET_FLAG_RELIABLE));
                    joinSent = true;
                }
                if (m_flooding && peer->state == ENET_PEER_STATE_CONNECTED)
                {
                    const size_t queued = enet_list_size(&peer->outgoingCommands);
                    for (size_t i = queued; i < kQueuedCommands; ++i)
                    {
                        enet_peer_send(peer, 0,
                                       enet_packet_create(moveBytes.data(), moveBytes.size(), ENET_PACKET_FLAG_RELIABLE));
                        ++m_sent;
                    }
                    enet_host_flush(host);
                }
                else
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            enet_peer_disconnect_now(peer, 1000);
            enet_host_destroy(host);
        }

        std::atomic<bool> m_stop{false};
        std::atomic<bool> m_flooding{false};
        std::atomic<bool> m_joined{false};
        std::atomic<uint64_t> m_sent{0};
        std::thread m_thread;
    };
}
