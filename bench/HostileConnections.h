#pragma once

// Connections that never play: on a thread and ENet hosts of their own, each
// connects from a given loopback address, sends its datagrams and, when the
// server closes it, connects again (if its plan says so), until told to stop.

#include <enet/enet.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ServerTesting
{
    class HostileConnections
    {
    public:
        struct Plan
        {
            // One local address per group, each holding `perAddress` connections.
            std::vector<std::string> addresses{"127.0.0.1"};
            size_t perAddress = 1;
            // Sent reliably once a connection is up: `first` once, then `repeat`
            // whenever fewer than `queued` commands wait in its ENet queue
            // (never, when `repeat` is empty).
            std::vector<uint8_t> first;
            std::vector<uint8_t> repeat;
            size_t queued = 16;
            // Whether a connection that was closed or never answered
            // connects again; otherwise each connects once.
            bool reconnect = true;
            // Whether a connection leaves as soon as the server answers
            // `first` with a message (anything but a clock sync), as a
            // player who joins and goes at once.
            bool leaveOnAnswer = false;
        };

        HostileConnections(uint16_t port, Plan plan) : m_plan(std::move(plan)), m_thread([this, port] { Run(port); })
        {
        }
        ~HostileConnections()
        {
            m_stop = true;
            m_thread.join();
        }
        HostileConnections(const HostileConnections&) = delete;
        HostileConnections& operator=(const HostileConnections&) = delete;

        // Connections the server accepted (counting each reconnect).
        uint64_t Accepted() const { return m_accepted.load(); }
        // Datagrams handed to ENet.
        uint64_t Sent() const { return m_sent.load(); }
        // Connections that left on the server's answer.
        uint64_t Answered() const { return m_answered.load(); }

    private:
        struct Slot
        {
            ENetHost* host = nullptr;
            ENetPeer* peer = nullptr;
            bool up = false;
            bool tried = false;
        };

        void Run(uint16_t port)
        {
            const ENetAddress server{htonl(0x7F000001), port};
            std::vector<Slot> slots;
            for (const std::string& text : m_plan.addresses)
            {
                ENetAddress local{};
                enet_address_set_host_ip(&local, text.c_str());
                for (size_t i = 0; i < m_plan.perAddress; ++i)
                {
                    Slot slot;
                    slot.host = enet_host_create(&local, 1, 2, 0, 0);
                    if (slot.host != nullptr)
                        slots.push_back(slot);
                }
            }
            while (!m_stop)
            {
                bool busy = false;
                for (Slot& slot : slots)
                {
                    if (slot.peer == nullptr && (m_plan.reconnect || !slot.tried))
                    {
                        slot.peer = enet_host_connect(slot.host, &server, 2, 0x464C4B31);
                        slot.tried = true;
                    }
                    if (slot.peer == nullptr)
                        continue;
                    ENetEvent event;
                    while (enet_host_service(slot.host, &event, 0) > 0)
                    {
                        if (event.type == ENET_EVENT_TYPE_CONNECT)
                        {
                            slot.up = true;
                            ++m_accepted;
                            Send(slot, m_plan.first);
                        }
                        else if (event.type == ENET_EVENT_TYPE_DISCONNECT)
                        {
                            slot.peer = nullptr;
                            slot.up = false;
                        }
                        else if (event.type == ENET_EVENT_TYPE_RECEIVE)
                        {
                            const bool message = event.packet->dataLength > 0 && event.packet->data[0] != 1;
                            enet_packet_destroy(event.packet);
                            if (m_plan.leaveOnAnswer && slot.up && message)
                            {
                                // Gone once the server has acknowledged it.
                                enet_peer_disconnect(slot.peer, 0);
                                slot.up = false;
                                ++m_answered;
                            }
                        }
                    }
                    if (slot.up && !m_plan.repeat.empty())
                    {
                        for (size_t queued = enet_list_size(&slot.peer->outgoingCommands); queued < m_plan.queued;
                             ++queued)
                        {
                            Send(slot, m_plan.repeat);
                            busy = true;
                        }
                        enet_host_flush(slot.host);
                    }
                }
                if (!busy)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            for (Slot& slot : slots)
            {
                if (slot.peer != nullptr)
                    enet_peer_disconnect_now(slot.peer, 1000);
                enet_host_destroy(slot.host);
            }
        }

        void Send(Slot& slot, const std::vector<uint8_t>& bytes)
        {
            if (bytes.empty())
                return;
            enet_peer_send(slot.peer, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
            ++m_sent;
        }

        Plan m_plan;
        std::atomic<bool> m_stop{false};
        std::atomic<uint64_t> m_accepted{0};
        std::atomic<uint64_t> m_sent{0};
        std::atomic<uint64_t> m_answered{0};
        std::thread m_thread;
    };
}
