#pragma once

// A relay client that is a bare ENet host, serviced by the benchmark's own
// loop with one service call that does not wait. On loopback the sender of a
// datagram pays, in its own system call, for waking a receiver that waits on
// its socket; a server whose clients wait so would be charged for work that
// over a network falls on the clients' machines. Every server of a relay run
// therefore faces clients of this one kind, whatever protocol they speak.

#include <enet/enet.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Bench
{
    // ENet's library-wide start, once per process that uses ENet directly.
    inline void InitEnetOnce()
    {
        static const bool started = enet_initialize() == 0;
        (void)started;
    }

    class BareEnetClient
    {
    public:
        // Connects to 127.0.0.1:`port` with `connectData` as ENet's connect
        // data, over two channels.
        BareEnetClient(uint16_t port, enet_uint32 connectData)
        {
            InitEnetOnce();
            m_host = enet_host_create(nullptr, 1, 2, 0, 0);
            ENetAddress address;
            enet_address_set_host_ip(&address, "127.0.0.1");
            address.port = port;
            m_peer = enet_host_connect(m_host, &address, 2, connectData);
        }
        virtual ~BareEnetClient() { enet_host_destroy(m_host); }

        BareEnetClient(const BareEnetClient&) = delete;
        BareEnetClient& operator=(const BareEnetClient&) = delete;

        // Whether the client may start sending what is measured.
        bool Ready() const { return m_ready; }

        // Takes in what arrived, without waiting.
        void Pass()
        {
            ENetEvent event;
            while (enet_host_service(m_host, &event, 0) > 0)
            {
                if (event.type == ENET_EVENT_TYPE_CONNECT)
                {
                    OnConnected();
                }
                else if (event.type == ENET_EVENT_TYPE_RECEIVE)
                {
                    OnDatagram(event.packet->data, event.packet->dataLength);
                    enet_packet_destroy(event.packet);
                }
            }
        }

        // Deliveries of what was measured, and their send-to-receipt
        // latencies.
        uint64_t received = 0;
        std::vector<float> latenciesMs;

    protected:
        virtual void OnConnected() {}
        virtual void OnDatagram(const uint8_t* data, size_t size) = 0;

        void SetReady() { m_ready = true; }

        // Queued on the reliable channel; it leaves with the next Pass.
        void SendReliable(const void* data, size_t size)
        {
            enet_peer_send(m_peer, 0, enet_packet_create(data, size, ENET_PACKET_FLAG_RELIABLE));
        }

    private:
        ENetHost* m_host;
        ENetPeer* m_peer;
        bool m_ready = false;
    };
}
