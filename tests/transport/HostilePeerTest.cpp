// Peers that send what no honest ENet sender would, or far more than the
// application takes: the layer bounds what it holds for them, keeps serving
// the others and loses nothing it acknowledged.

#include "support/LoopbackHarness.h"

#include <gtest/gtest.h>

#include <enet/enet.h>

#include <cstring>
#include <malloc.h>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's own count; GCC ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace Brannock::Testing;
using namespace std::chrono_literals;

namespace
{
    constexpr enet_uint32 kProtocolTag = 0x464C4B31;

    // Heap bytes in use in this process: what ENet allocates, touched or not.
    size_t HeapBytesInUse()
    {
#if defined(__SANITIZE_ADDRESS__)
        return __sanitizer_get_current_allocated_bytes();
#else
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
#endif
    }

    // An ENet peer driven by hand from the test's thread, so that it can put
    // any command on the wire in the name of a connection the server accepted.
    class HandMadePeer
    {
    public:
        explicit HandMadePeer(uint16_t port)
        {
            m_host = enet_host_create(nullptr, 1, 2, 0, 0);
            m_address.host = htonl(0x7F000001);
            m_address.port = port;
            if (m_host != nullptr)
                m_peer = enet_host_connect(m_host, &m_address, 2, kProtocolTag);
        }
        ~HandMadePeer()
        {
            if (m_host != nullptr)
                enet_host_destroy(m_host);
        }

        bool Connect(RecordingServer& server)
        {
            return m_peer != nullptr && RunUntil(
                                            [&] {
                                                Service();
                                                return m_peer->state == ENET_PEER_STATE_CONNECTED &&
                                                       server.Count(ServerEvent::Connected) > 0;
                                            },
                                            5s, {&server}, {});
        }

        void Service()
        {
            ENetEvent event;
            while (enet_host_service(m_host, &event, 0) > 0)
            {
                if (event.type == ENET_EVENT_TYPE_RECEIVE)
                    enet_packet_destroy(event.packet);
            }
        }

        void SendReliable(const std::string& datagram)
        {
            enet_peer_send(m_peer, 0, enet_packet_create(datagram.data(), datagram.size(), ENET_PACKET_FLAG_RELIABLE));
        }

        // Whether the server acknowledged everything sent reliably: it then
        // holds it, as nothing acknowledged is dropped.
        bool AllAcknowledged() const
        {
            return enet_list_empty(&m_peer->outgoingCommands) && enet_list_empty(&m_peer->sentReliableCommands);
        }

        // One datagram holding one fragment command on the reliable channel.
        void SendFragment(uint16_t sequence, uint32_t fragmentCount, uint32_t totalLength)
        {
            uint8_t datagram[sizeof(uint16_t) + sizeof(ENetProtocolSendFragment) + 1] = {};
            const uint16_t peerId = ENET_HOST_TO_NET_16(
                static_cast<uint16_t>(m_peer->outgoingPeerID | (m_peer->outgoingSessionID << ENET_PROTOCOL_HEADER_SESSION_SHIFT)));
            std::memcpy(datagram, &peerId, sizeof(peerId));
            ENetProtocolSendFragment fragment{};
            fragment.header.command = static_cast<enet_uint8>(static_cast<int>(ENET_PROTOCOL_COMMAND_SEND_FRAGMENT) |
                                                      static_cast<int>(ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE));
            fragment.header.channelID = 0;
            fragment.header.reliableSequenceNumber = ENET_HOST_TO_NET_16(sequence);
            fragment.startSequenceNumber = ENET_HOST_TO_NET_16(sequence);
            fragment.dataLength = ENET_HOST_TO_NET_16(1);
            fragment.fragmentCount = ENET_HOST_TO_NET_32(fragmentCount);
            fragment.fragmentNumber = 0;
            fragment.totalLength = ENET_HOST_TO_NET_32(totalLength);
            fragment.fragmentOffset = 0;
            std::memcpy(datagram + sizeof(peerId), &fragment, sizeof(fragment));
            ENetBuffer buffer{datagram, sizeof(datagram)};
            enet_socket_send(m_host->socket, &m_address, &buffer, 1);
        }

    private:
        ENetHost* m_host = nullptr;
        ENetPeer* m_peer = nullptr;
        ENetAddress m_address{};
    };

    // A message of the largest size, kind 0, with a pattern that shows any
    // fragment out of place.
    std::string LargestMessage()
    {
        std::string datagram(k_cbMaxSteamNetworkingSocketsMessageSizeSend, '\0');
        for (size_t i = 1; i < datagram.size(); ++i)
            datagram[i] = static_cast<char>(i * 7 + i / 4096);
        return datagram;
    }

    bool LargestMessageArrives(RecordingServer& server)
    {
        const std::string sent = LargestMessage();
        RawPeer honest(server.GetListenPort());
        const size_t before = server.Count(ServerEvent::Message);
        if (!RunUntil([&] { return honest.IsConnected(); }, 5s, {&server}, {}))
            return false;
        honest.Send(sent);
        if (!RunUntil([&] { return server.Count(ServerEvent::Message) > before; }, 10s, {&server}, {}))
            return false;
        return server.Of(ServerEvent::Message).back().bytes == sent.substr(1);
    }

    struct FragmentAttack
    {
        const char* name;
        // A start of a packet of `totalLength` bytes in `fragmentCount`
        // pieces, each under a new sequence number, never finished.
        uint32_t fragmentCount;
        uint32_t totalLength;
        int datagrams;
    };

    class UnfinishedFragments : public testing::TestWithParam<FragmentAttack>
    {
    };

    TEST_P(UnfinishedFragments, HoldBoundedMemoryAndHonestMessagesStillReassemble)
    {
        const FragmentAttack& attack = GetParam();
        RecordingServer server;
        ASSERT_TRUE(server.Host(0, 0, false));
        HandMadePeer attacker(server.GetListenPort());
        ASSERT_TRUE(attacker.Connect(server));

        const size_t heapBefore = HeapBytesInUse();
        for (int i = 0; i < attack.datagrams; ++i)
        {
            attacker.SendFragment(static_cast<uint16_t>(2 + i), attack.fragmentCount, attack.totalLength);
            // Paced so that the socket's receive buffer keeps up.
            if (i % 50 == 49)
                server.Update();
        }
        RunUntil([] { return false; }, 300ms, {&server}, {});
        attacker.Service();
        const size_t grownBytes = HeapBytesInUse() - std::min(HeapBytesInUse(), heapBefore);
        RecordProperty("HeapGrowthBytes", static_cast<int>(grownBytes));
        EXPECT_LT(grownBytes, 4u * 1024 * 1024) << attack.datagrams << " fragment starts";

        EXPECT_TRUE(LargestMessageArrives(server));
    }

    INSTANTIATE_TEST_SUITE_P(
        Table, UnfinishedFragments,
        testing::Values(
            // 128 KiB of fragment bitmap for each 1-byte packet.
            FragmentAttack{"MostFragmentsOfOneByte", ENET_PROTOCOL_MAXIMUM_FRAGMENT_COUNT, 1, 1000},
            // Plausible pieces of packets of the largest size: 512 KiB each.
            FragmentAttack{"StartsOfLargestPackets", 1024, k_cbMaxSteamNetworkingSocketsMessageSizeSend, 200}),
        [](const testing::TestParamInfo<FragmentAttack>& info) { return info.param.name; });

    TEST(ReceiveLimit, OneUpdateHandsOverABoundedBatchAndKeepsServing)
    {
        RecordingServer server;
        // Updating every millisecond, so that each pass below is due one.
        ASSERT_TRUE(server.Host(0, 1000, false));
        HandMadePeer sender(server.GetListenPort());
        ASSERT_TRUE(sender.Connect(server));
        const uint32_t waiting = Brannock::Server::kMessagesPerUpdate + Brannock::Server::kMessagesPerUpdate / 2;
        for (uint32_t i = 0; i < waiting; ++i)
            sender.SendReliable(std::string(1, '\0') + "m");
        // The layer's own thread takes the socket while the server makes no
        // pass, and acknowledges what it holds.
        ASSERT_TRUE(RunUntil(
            [&] {
                sender.Service();
                return sender.AllAcknowledged();
            },
            20s, {}, {}));
        std::this_thread::sleep_for(2ms);
        const int updatesBefore = server.updates;
        // Messages that keep coming cannot hold an Update: it hands over a
        // bounded batch, then updates.
        server.Update();
        EXPECT_EQ(server.Count(ServerEvent::Message), Brannock::Server::kMessagesPerUpdate);
        server.Update();
        EXPECT_EQ(server.Count(ServerEvent::Message), waiting);
        EXPECT_GE(server.updates, updatesBefore + 1);
    }

    TEST(SendLimit, APeerThatDoesNotReadStopsTakingDataAndThenResumes)
    {
        RecordingServer server;
        ASSERT_TRUE(server.Host(0, 0, false));
        RawPeer reader(server.GetListenPort());
        ASSERT_TRUE(RunUntil([&] { return reader.IsConnected() && server.Count(ServerEvent::Connected) > 0; }, 5s,
                             {&server}, {}));
        const Brannock::ConnectionId connection = server.Of(ServerEvent::Connected).front().connection;

        // The reader takes nothing: its receive buffer fills, then ours.
        const std::string message(1000, 'm');
        size_t accepted = 0;
        EResult result = k_EResultOK;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (result == k_EResultOK && std::chrono::steady_clock::now() < deadline)
        {
            result = SteamNetworkingSockets()->SendMessageToConnection(
                connection, message.data(), static_cast<uint32_t>(message.size()), k_nSteamNetworkingSend_Reliable,
                nullptr);
            if (result == k_EResultOK && ++accepted % 100 == 0)
                std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(result, k_EResultLimitExceeded);
        // Our buffer and the reader's, and what the wire and the socket hold.
        EXPECT_LT(accepted * message.size(),
                  FarlinkTransport::kPendingSendBytes + FarlinkTransport::kReceiveBufferBytes + 512 * 1024);

        // Once the reader reads, everything accepted arrives and sends succeed again.
        ASSERT_TRUE(RunUntil(
            [&] {
                reader.Poll();
                return reader.datagrams.size() >= accepted + 1;
            },
            30s, {&server}, {}))
            << reader.datagrams.size() << " of " << accepted;
        EXPECT_EQ(SteamNetworkingSockets()->SendMessageToConnection(connection, message.data(),
                                                                    static_cast<uint32_t>(message.size()),
                                                                    k_nSteamNetworkingSend_Reliable, nullptr),
                  k_EResultOK);
        EXPECT_TRUE(reader.IsConnected());
    }

    TEST(ListenLimits, BoundThePeersInAllAndFromOneAddress)
    {
        struct Case
        {
            FarlinkTransport::ListenLimits limits;
            size_t accepted;
        };
        const FarlinkTransport::ListenLimits shipped = FarlinkTransport::GetListenLimits();
        for (const Case c : {Case{{4, 16}, 4}, Case{{16, 3}, 3}})
        {
            FarlinkTransport::SetListenLimits(c.limits);
            RecordingServer server;
            ASSERT_TRUE(server.Host(0, 0, false));
            std::vector<std::unique_ptr<RawPeer>> peers;
            for (int i = 0; i < 6; ++i)
                peers.push_back(std::make_unique<RawPeer>(server.GetListenPort()));
            const auto connected = [&] {
                size_t count = 0;
                for (const auto& peer : peers)
                    count += peer->IsConnected();
                return count;
            };
            RunUntil([&] { return connected() >= c.accepted; }, 5s, {&server}, {});
            // Give the refused ones time to show they stay out.
            RunUntil([] { return false; }, 500ms, {&server}, {});
            EXPECT_EQ(connected(), c.accepted);
            EXPECT_EQ(server.GetClientCount(), c.accepted);
        }
        FarlinkTransport::SetListenLimits(shipped);
        EXPECT_EQ(shipped.peers, 256u);
        EXPECT_EQ(shipped.peersPerAddress, 16u);
    }
}
