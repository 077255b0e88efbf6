// The bounded batches in which the service thread takes a host's events: a
// burst larger than one batch arrives whole, nothing taken and dropped.

#include "transport/EnetHostEvents.h"

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using FarlinkTransport::Enet::HandleHostEvents;

namespace
{
    struct Hosts
    {
        ENetHost* sender = nullptr;
        ENetHost* receiver = nullptr;
        ENetPeer* toReceiver = nullptr;

        Hosts()
        {
            enet_initialize();
            const ENetAddress loopback{htonl(0x7F000001), 0};
            receiver = enet_host_create(&loopback, 1, 2, 0, 0);
            sender = enet_host_create(nullptr, 1, 2, 0, 0);
            ENetAddress bound{};
            // Reads back the port the system chose for port 0, so the sender can aim at it.
            enet_socket_get_address(receiver->socket, &bound);
            toReceiver = enet_host_connect(sender, &bound, 2, 0);
        }
        ~Hosts()
        {
            enet_host_destroy(sender);
            enet_host_destroy(receiver);
            enet_deinitialize();
        }
    };

    TEST(HostEvents, ABurstBeyondOneBatchArrivesWholeOverSeveralCalls)
    {
        constexpr int kBatch = 4096;
        constexpr int kPackets = 6000;
        Hosts hosts;
        ASSERT_NE(hosts.toReceiver, nullptr);
        bool connected = false;
        // Both sides are pumped: the sender through enet_host_service, and the receiver through
        // HandleHostEvents with a handler that ignores everything. The sender sees its connect
        // only once the receiver has been serviced. The loop gives up after 5 s.
        for (auto deadline = std::chrono::steady_clock::now() + 5s;
             !connected && std::chrono::steady_clock::now() < deadline;)
        {
            ENetEvent event;
            while (enet_host_service(hosts.sender, &event, 1) > 0)
                connected = connected || event.type == ENET_EVENT_TYPE_CONNECT;
            HandleHostEvents(hosts.receiver, kBatch, [](const ENetEvent&) {});
        }
        ASSERT_TRUE(connected);

        // Small reliable packets, 32 to a datagram: many more events wait on
        // the receiver's socket than one batch takes.
        for (int i = 0; i < kPackets; ++i)
        {
            // Each packet carries its index as two little-endian bytes. For example, i = 300 gives
            // {44, 1}, and 5999 still fits in 16 bits.
            const unsigned char bytes[2] = {static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8)};
            enet_peer_send(hosts.toReceiver, 0, enet_packet_create(bytes, sizeof(bytes), ENET_PACKET_FLAG_RELIABLE));
        }
        // Flushing puts the queued packets on the wire now rather than at the next service, and
        // the sleep lets them pile up on the receiver's socket before the first batch.
        enet_host_flush(hosts.sender);
        std::this_thread::sleep_for(100ms);

        int received = 0;
        int largestCall = 0;
        bool inOrder = true;
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             received < kPackets && std::chrono::steady_clock::now() < deadline;)
        {
            // The handler owns each received packet and destroys it. Since the channel is reliable
            // and ordered, each packet's number must equal the count received so far.
            const int handled = HandleHostEvents(hosts.receiver, kBatch, [&](const ENetEvent& event) {
                if (event.type != ENET_EVENT_TYPE_RECEIVE)
                    return;
                const int number = event.packet->data[0] | (event.packet->data[1] << 8);
                inOrder = inOrder && number == received;
                ++received;
                enet_packet_destroy(event.packet);
            });
            largestCall = std::max(largestCall, handled);
            ENetEvent event;
            // Servicing the sender lets it take the receiver's acknowledgements and resend
            // anything still unacknowledged.
            while (enet_host_service(hosts.sender, &event, 0) > 0)
            {
            }
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(received, kPackets);
        EXPECT_TRUE(inOrder);
        // A call that handled exactly kBatch events shows the cap was reached and the burst spread
        // over several calls.
        EXPECT_EQ(largestCall, kBatch) << "the burst was meant to fill one batch";
    }
}
