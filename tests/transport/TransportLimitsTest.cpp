// Every limit a listen socket applies to what it receives and to whom it gives
// a slot (transport/WIRE_FORMAT.md, "Limits a receiver applies"), judged by
// what a peer can make it hold, acknowledge or answer. The server side goes
// through the public interface only and takes nothing until a test says so;
// the peers are bare ENet hosts, serviced by hand, that see which of their
// commands the server acknowledged and can send what ENet never would.

#include "framework/Networking.h"
#include "transport/NetworkingSockets.h"
#include "transport/TransportTuning.h"

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{
    constexpr enet_uint32 kProtocolTag = 0x464C4B31;
    constexpr uint32_t kServerAddress = 0x7F000001;
    // Loopback addresses of the peers, each with slots of its own.
    constexpr uint32_t kFirstAddress = 0x7F000002;
    constexpr uint32_t kSecondAddress = 0x7F000003;
    // The channel of ENet's own reliable commands (pings).
    constexpr enet_uint8 kEnetControlChannel = 0xFF;

    // The limits as the operator is told them, so that a changed constant
    // shows here too.
    constexpr size_t kConnectionMessages = 1024;
    constexpr size_t kConnectionBytes = 1024 * 1024;
    constexpr size_t kSocketBytes = 32 * 1024 * 1024;
    constexpr size_t kSendBufferBytes = 1024 * 1024;
    constexpr auto kBehindFor = 3s;
    constexpr uint32_t kSlotsPerAddress = 16;

    ISteamNetworkingSockets& Sockets()
    {
        return *SteamNetworkingSockets();
    }

    // Runs `step` until `done` holds or `limit` passes; true when done.
    bool WaitFor(const std::function<void()>& step, const std::function<bool()>& done,
                 std::chrono::milliseconds limit = 5s)
    {
        const auto deadline = Clock::now() + limit;
        for (;;)
        {
            step();
            if (done())
                return true;
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(100us);
        }
    }

    // The knobs a test sets go back to the shipped values after it.
    struct ShippedKnobsAfterwards
    {
        ~ShippedKnobsAfterwards()
        {
            FarlinkTransport::SetConnectionTimeoutMs(FarlinkTransport::kDefaultConnectionTimeoutMs);
            FarlinkTransport::SetListenLimits({});
        }
    };

    // A listen socket on 127.0.0.1 that accepts every connection and leaves
    // what arrives waiting until the test takes it. Its passes run inside
    // Pump, and on the layer's service thread while the test stops pumping.
    class HoldingListenSocket
    {
    public:
        // A connection the socket reported, as its last status change left it.
        struct Connection
        {
            HSteamNetConnection handle;
            uint32_t address;
            uint16_t port;
            ESteamNetworkingConnectionState state;
            int endReason;
        };

        HoldingListenSocket()
        {
            Brannock::InitNetworking();
            s_current = this;
            SteamNetworkingIPAddr address{};
            address.SetIPv4(kServerAddress, 0);
            SteamNetworkingConfigValue_t option{};
            option.SetPtr(k_ESteamNetworkingConfig_Callback_ConnectionStatusChanged,
                          reinterpret_cast<void*>(&HoldingListenSocket::OnStatusChanged));
            m_socket = Sockets().CreateListenSocketIP(address, 1, &option);
            SteamNetworkingIPAddr bound{};
            if (m_socket != k_HSteamListenSocket_Invalid && Sockets().GetListenSocketAddress(m_socket, &bound))
                m_port = bound.m_port;
        }
        ~HoldingListenSocket()
        {
            Sockets().CloseListenSocket(m_socket);
            s_current = nullptr;
            Brannock::ShutdownNetworking();
        }
        HoldingListenSocket(const HoldingListenSocket&) = delete;
        HoldingListenSocket& operator=(const HoldingListenSocket&) = delete;

        uint16_t Port() const { return m_port; }
        void Pump() { Sockets().RunCallbacks(); }

        const Connection* Find(uint32_t address, uint16_t port) const
        {
            for (const Connection& connection : m_connections)
            {
                if (connection.address == address && connection.port == port)
                    return &connection;
            }
            return nullptr;
        }
        size_t Count() const { return m_connections.size(); }

        // Takes every message waiting on the connection, oldest first.
        std::vector<std::string> Take(HSteamNetConnection connection)
        {
            std::vector<std::string> taken;
            SteamNetworkingMessage_t* message = nullptr;
            while (Sockets().ReceiveMessagesOnConnection(connection, &message, 1) > 0)
            {
                taken.emplace_back(static_cast<const char*>(message->GetData()), message->GetSize());
                message->Release();
            }
            return taken;
        }

    private:
        static void OnStatusChanged(SteamNetConnectionStatusChangedCallback_t* change)
        {
            if (s_current != nullptr)
                s_current->Note(*change);
        }

        void Note(const SteamNetConnectionStatusChangedCallback_t& change)
        {
            const ESteamNetworkingConnectionState state = change.m_info.m_eState;
            if (state == k_ESteamNetworkingConnectionState_Connecting)
            {
                m_connections.push_back({change.m_hConn, change.m_info.m_addrRemote.GetIPv4(),
                                         change.m_info.m_addrRemote.m_port, state, 0});
                Sockets().AcceptConnection(change.m_hConn);
                return;
            }
            for (Connection& connection : m_connections)
            {
                if (connection.handle != change.m_hConn)
                    continue;
                connection.state = state;
                connection.endReason = change.m_info.m_eEndReason;
            }
            if (state == k_ESteamNetworkingConnectionState_ClosedByPeer ||
                state == k_ESteamNetworkingConnectionState_ProblemDetectedLocally)
                Sockets().CloseConnection(change.m_hConn, 0, nullptr, false);
        }

        static inline HoldingListenSocket* s_current = nullptr;
        HSteamListenSocket m_socket = k_HSteamListenSocket_Invalid;
        uint16_t m_port = 0;
        // A deque, so that what Find returns stays put.
        std::deque<Connection> m_connections;
    };

    // A bare ENet peer of the server, from a loopback address of its own,
    // serviced only when the test says so. It notes every reliable command
    // the server acknowledges, and can put on the wire fragment starts that
    // its ENet would never send.
    class BarePeer
    {
    public:
        BarePeer(uint16_t serverPort, uint32_t address = kFirstAddress) : m_address(address)
        {
            ENetAddress local{htonl(address), 0};
            m_host = enet_host_create(&local, 1, 2, 0, 0);
            if (m_host == nullptr)
                return;
            Peers()[m_host] = this;
            m_host->intercept = &BarePeer::NoteAcknowledgements;
            ENetAddress bound{};
            if (enet_socket_get_address(m_host->socket, &bound) == 0)
                m_port = bound.port;
            m_server = ENetAddress{htonl(kServerAddress), serverPort};
            m_peer = enet_host_connect(m_host, &m_server, 2, kProtocolTag);
            // The connect request leaves now.
            enet_host_flush(m_host);
        }
        ~BarePeer()
        {
            if (m_host == nullptr)
                return;
            Peers().erase(m_host);
            enet_host_destroy(m_host);
        }
        BarePeer(const BarePeer&) = delete;
        BarePeer& operator=(const BarePeer&) = delete;

        uint32_t Address() const { return m_address; }
        uint16_t Port() const { return m_port; }
        bool Connected() const { return m_peer != nullptr && m_peer->state == ENET_PEER_STATE_CONNECTED; }

        // Takes in what arrived (dropping the server's data) and sends what
        // is queued or due again.
        void Service()
        {
            ENetEvent event;
            while (enet_host_service(m_host, &event, 0) > 0)
            {
                if (event.type == ENET_EVENT_TYPE_RECEIVE)
                    enet_packet_destroy(event.packet);
            }
        }

        // Reads the server's answer to the connect request, however late,
        // and acknowledges it at once.
        bool FinishHandshake()
        {
            const bool connected = WaitFor([this] { Service(); }, [this] { return Connected(); }, 2s);
            enet_host_flush(m_host);
            return connected;
        }

        // Queues a reliable message on channel 0; it leaves with the next Service.
        void Send(const std::string& bytes)
        {
            enet_peer_send(m_peer, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
        }

        // The reliable commands on channel 0 that a message of `bytes` takes.
        size_t CommandsOf(size_t bytes) const
        {
            const size_t fragmentBytes = m_peer->mtu - sizeof(ENetProtocolHeader) - sizeof(ENetProtocolSendFragment);
            return bytes <= fragmentBytes ? 1 : (bytes + fragmentBytes - 1) / fragmentBytes;
        }

        // One datagram holding the first fragment (1 byte) of a reliable
        // packet of `totalLength` bytes in `fragmentCount` pieces, starting at
        // `sequence` on channel 0, asking for an acknowledgement.
        void SendFragmentStart(uint16_t sequence, uint32_t fragmentCount, uint32_t totalLength)
        {
            ENetProtocolHeader header{};
            header.peerID = ENET_HOST_TO_NET_16(static_cast<uint16_t>(
                m_peer->outgoingPeerID | (m_peer->outgoingSessionID << ENET_PROTOCOL_HEADER_SESSION_SHIFT) |
                ENET_PROTOCOL_HEADER_FLAG_SENT_TIME));
            // ENet acknowledges only commands of datagrams that carry their sending time.
            header.sentTime = ENET_HOST_TO_NET_16(static_cast<uint16_t>(enet_time_get()));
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
            std::vector<uint8_t> datagram(sizeof(header) + sizeof(fragment) + 1, 0xAB);
            std::memcpy(datagram.data(), &header, sizeof(header));
            std::memcpy(datagram.data() + sizeof(header), &fragment, sizeof(fragment));
            ENetBuffer buffer;
            buffer.data = datagram.data();
            buffer.dataLength = datagram.size();
            enet_socket_send(m_host->socket, &m_server, &buffer, 1);
        }

        // Pings the server and waits for the acknowledgement, pumping it: by
        // then the server has taken in, and answered, all sent before.
        bool Settle(HoldingListenSocket& server)
        {
            enet_peer_ping(m_peer);
            const uint16_t ping = m_peer->outgoingReliableSequenceNumber;
            enet_host_flush(m_host);
            return WaitFor(
                [&] {
                    server.Pump();
                    Service();
                },
                [&] { return Acknowledged(kEnetControlChannel, ping); });
        }

        // The reliable commands on channel 0 the server acknowledged, each once.
        size_t Acknowledged() const
        {
            size_t count = 0;
            for (const auto& [channel, sequence] : m_acknowledged)
                count += channel == 0;
            return count;
        }
        bool Acknowledged(enet_uint8 channel, uint16_t sequence) const
        {
            return m_acknowledged.count({channel, sequence}) > 0;
        }

    private:
        static std::map<const ENetHost*, BarePeer*>& Peers()
        {
            static std::map<const ENetHost*, BarePeer*> peers;
            return peers;
        }

        // Before ENet reads a datagram from the server: ENet puts a datagram's
        // acknowledgements before its other commands.
        static int NoteAcknowledgements(ENetHost* host, ENetEvent*)
        {
            auto found = Peers().find(host);
            const uint8_t* data = host->receivedData;
            const size_t length = host->receivedDataLength;
            if (found == Peers().end() || length < sizeof(uint16_t))
                return 0;
            uint16_t peerId = 0;
            std::memcpy(&peerId, data, sizeof(peerId));
            peerId = ENET_NET_TO_HOST_16(peerId);
            if ((peerId & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) != 0)
                return 0;
            size_t at = (peerId & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) != 0 ? sizeof(ENetProtocolHeader)
                                                                           : offsetof(ENetProtocolHeader, sentTime);
            while (at + sizeof(ENetProtocolAcknowledge) <= length &&
                   (data[at] & ENET_PROTOCOL_COMMAND_MASK) == ENET_PROTOCOL_COMMAND_ACKNOWLEDGE)
            {
                ENetProtocolAcknowledge acknowledge;
                std::memcpy(&acknowledge, data + at, sizeof(acknowledge));
                found->second->m_acknowledged.emplace(acknowledge.header.channelID,
                                                      ENET_NET_TO_HOST_16(acknowledge.receivedReliableSequenceNumber));
                at += sizeof(acknowledge);
            }
            return 0;
        }

        uint32_t m_address;
        uint16_t m_port = 0;
        ENetHost* m_host = nullptr;
        ENetPeer* m_peer = nullptr;
        ENetAddress m_server{};
        std::set<std::pair<enet_uint8, uint16_t>> m_acknowledged;
    };

    using BarePeers = std::vector<std::unique_ptr<BarePeer>>;

    const HoldingListenSocket::Connection* Find(const HoldingListenSocket& server, const BarePeer& peer)
    {
        return server.Find(peer.Address(), peer.Port());
    }

    BarePeers MakePeers(uint16_t port, size_t count, uint32_t address)
    {
        BarePeers peers;
        for (size_t i = 0; i < count; ++i)
            peers.push_back(std::make_unique<BarePeer>(port, address));
        return peers;
    }

    // Services the peers and the server until each peer is connected and
    // the server has accepted its connection.
    bool Connect(HoldingListenSocket& server, const std::vector<BarePeer*>& peers)
    {
        return WaitFor(
            [&] {
                server.Pump();
                for (BarePeer* peer : peers)
                    peer->Service();
            },
            [&] {
                for (const BarePeer* peer : peers)
                {
                    const HoldingListenSocket::Connection* connection = Find(server, *peer);
                    if (!peer->Connected() || connection == nullptr ||
                        connection->state != k_ESteamNetworkingConnectionState_Connected)
                        return false;
                }
                return true;
            },
            10s);
    }

    std::vector<BarePeer*> Raw(const BarePeers& peers)
    {
        std::vector<BarePeer*> raw;
        for (const auto& peer : peers)
            raw.push_back(peer.get());
        return raw;
    }

    // Message `index` of `bytes` bytes: its number, then filler.
    std::string Numbered(uint32_t index, size_t bytes)
    {
        std::string message(bytes, 'f');
        std::memcpy(message.data(), &index, sizeof(index));
        return message;
    }

    struct HoldCase
    {
        const char* name;
        size_t messageBytes;
        uint32_t messages;
        // What the connection may hold of them at once.
        size_t held;
    };

    class HeldMessages : public testing::TestWithParam<HoldCase>
    {
    };

    // A peer sends far more than the connection may hold while the
    // application takes nothing: the server acknowledges exactly what it
    // holds, the rest waits at the peer, and once the application takes its
    // messages every one arrives, in order, once.
    TEST_P(HeldMessages, TheServerAcknowledgesWhatItHoldsAndNothingAcknowledgedIsLost)
    {
        const HoldCase& c = GetParam();
        HoldingListenSocket server;
        BarePeer flooder(server.Port());
        ASSERT_TRUE(Connect(server, {&flooder}));
        const HSteamNetConnection connection = Find(server, flooder)->handle;
        for (uint32_t i = 0; i < c.messages; ++i)
            flooder.Send(Numbered(i, c.messageBytes));

        const size_t commands = c.held * flooder.CommandsOf(c.messageBytes);
        const auto pumpBoth = [&] {
            server.Pump();
            flooder.Service();
        };
        ASSERT_TRUE(WaitFor(pumpBoth, [&] { return flooder.Acknowledged() >= commands; }, 10s))
            << flooder.Acknowledged() << " of " << commands << " commands acknowledged";
        ASSERT_TRUE(flooder.Settle(server));
        EXPECT_EQ(flooder.Acknowledged(), commands) << "acknowledged beyond the connection's limit";
        std::vector<std::string> received = server.Take(connection);
        EXPECT_EQ(received.size(), c.held) << "waiting for the application";

        ASSERT_TRUE(WaitFor(
            [&] {
                pumpBoth();
                for (std::string& message : server.Take(connection))
                    received.push_back(std::move(message));
            },
            [&] { return received.size() >= c.messages; }, 30s))
            << received.size() << " of " << c.messages;
        ASSERT_EQ(received.size(), c.messages);
        for (uint32_t i = 0; i < c.messages; ++i)
            ASSERT_EQ(received[i], Numbered(i, c.messageBytes)) << "in order, none lost, none twice";
        EXPECT_TRUE(flooder.Connected());
    }

    INSTANTIATE_TEST_SUITE_P(
        Table, HeldMessages,
        testing::Values(
            HoldCase{"SmallMessagesUpToTheMessageLimit", 4, 3000, kConnectionMessages},
            // 953 whole messages fit the byte limit; the 954th would cross it.
            HoldCase{"MessagesUpToTheByteLimit", 1100, 1000, kConnectionBytes / 1100},
            // Each is charged its whole size once, at whichever fragment comes first.
            HoldCase{"FragmentedMessagesUpToTheByteLimit", 4000, 400, kConnectionBytes / 4000}),
        [](const testing::TestParamInfo<HoldCase>& info) { return info.param.name; });

    struct StartsCase
    {
        const char* name;
        uint32_t totalLength;
        uint32_t fragmentCount;
        uint16_t starts;
        size_t acknowledged;
    };

    class FragmentStarts : public testing::TestWithParam<StartsCase>
    {
    };

    // Starts of packets that are never finished, each behind the last: ENet
    // allocates a whole packet for each, so each is charged the whole packet,
    // and one that claims more fragments than its length allows is dropped
    // unacknowledged. The connection stays.
    TEST_P(FragmentStarts, AreAcknowledgedOnlyWhileTheWholePacketsFit)
    {
        const StartsCase& c = GetParam();
        HoldingListenSocket server;
        BarePeer attacker(server.Port());
        ASSERT_TRUE(Connect(server, {&attacker}));
        for (uint16_t k = 0; k < c.starts; ++k)
            attacker.SendFragmentStart(static_cast<uint16_t>(1 + k * c.fragmentCount), c.fragmentCount, c.totalLength);
        ASSERT_TRUE(attacker.Settle(server));
        EXPECT_EQ(attacker.Acknowledged(), c.acknowledged);
        EXPECT_TRUE(attacker.Connected());
        EXPECT_EQ(Find(server, attacker)->state, k_ESteamNetworkingConnectionState_Connected);
    }

    INSTANTIATE_TEST_SUITE_P(
        Table, FragmentStarts,
        testing::Values(
            // 3 x 300,000 bytes fit 1 MiB, a 4th does not.
            StartsCase{"StartsOfPacketsChargedWhole", 300'000, 256, 4, 3},
            // ENet's fragments carry 512 bytes at the least.
            StartsCase{"AsManyFragmentsAsTheLengthAllows", 5120, 5120 / 512 + 1, 1, 1},
            StartsCase{"OneFragmentMoreThanTheLengthAllows", 5120, 5120 / 512 + 2, 1, 0},
            StartsCase{"TheMostFragmentsOfOneByte", 1, ENET_PROTOCOL_MAXIMUM_FRAGMENT_COUNT, 1, 0}),
        [](const testing::TestParamInfo<StartsCase>& info) { return info.param.name; });

    // 64 connections, each holding one start of a packet of the largest size,
    // fill the listen socket's 32 MiB: none gets a second one acknowledged,
    // though each connection alone could hold two.
    TEST(SocketReceiveLimit, ConnectionsTogetherHoldNoMoreThanTheSocketsLimit)
    {
        constexpr uint32_t kLargest = k_cbMaxSteamNetworkingSocketsMessageSizeSend;
        constexpr uint32_t kFragments = kLargest / 512;
        constexpr size_t kConnections = kSocketBytes / kLargest;
        static_assert(2 * kLargest <= kConnectionBytes);
        HoldingListenSocket server;
        BarePeers attackers;
        for (size_t i = 0; i < kConnections; ++i)
            attackers.push_back(
                std::make_unique<BarePeer>(server.Port(), kFirstAddress + static_cast<uint32_t>(i / kSlotsPerAddress)));
        ASSERT_TRUE(Connect(server, Raw(attackers)));

        for (const uint16_t start : {uint16_t{1}, static_cast<uint16_t>(1 + kFragments)})
        {
            for (const auto& attacker : attackers)
                attacker->SendFragmentStart(start, kFragments, kLargest);
        }
        size_t firsts = 0;
        size_t seconds = 0;
        for (const auto& attacker : attackers)
        {
            ASSERT_TRUE(attacker->Settle(server));
            firsts += attacker->Acknowledged(0, 1);
            seconds += attacker->Acknowledged(0, static_cast<uint16_t>(1 + kFragments));
        }
        EXPECT_EQ(firsts, kConnections) << "each connection's share of the socket";
        EXPECT_EQ(seconds, 0u) << "beyond the socket's limit";
    }

    // An address gets its 16 slots; the request of a 17th is not answered,
    // while one from another address is.
    TEST(ListenSlots, AnAddressGetsItsSixteenAndNoMore)
    {
        HoldingListenSocket server;
        BarePeers peers = MakePeers(server.Port(), kSlotsPerAddress, kFirstAddress);
        ASSERT_TRUE(Connect(server, Raw(peers)));

        BarePeer beyond(server.Port(), kFirstAddress);
        // Sent after the one beyond: once it is in, the server has seen both.
        BarePeer other(server.Port(), kSecondAddress);
        ASSERT_TRUE(Connect(server, {&other}));
        beyond.Service();
        EXPECT_FALSE(beyond.Connected());
        EXPECT_EQ(Find(server, beyond), nullptr);
        EXPECT_EQ(server.Count(), kSlotsPerAddress + 1);
    }

    struct GiveWayCase
    {
        const char* name;
        FarlinkTransport::ListenLimits limits;
        // How many half-open handshakes from the first address fill it up.
        size_t halfOpen;
        uint32_t newcomerAddress;
    };

    class HalfOpenHandshakes : public testing::TestWithParam<GiveWayCase>
    {
    };

    // Handshakes answered and not acknowledged take every slot there is
    // for a newcomer: the oldest of them gives way to it, and the others,
    // finished late, still get in.
    TEST_P(HalfOpenHandshakes, TheOldestGivesWayToANewcomer)
    {
        const GiveWayCase& c = GetParam();
        ShippedKnobsAfterwards knobs;
        FarlinkTransport::SetListenLimits(c.limits);
        HoldingListenSocket server;
        BarePeers halfOpen;
        halfOpen.push_back(std::make_unique<BarePeer>(server.Port(), kFirstAddress));
        server.Pump();
        // Its handshake is answered some milliseconds before the others.
        std::this_thread::sleep_for(20ms);
        for (size_t i = 1; i < c.halfOpen; ++i)
            halfOpen.push_back(std::make_unique<BarePeer>(server.Port(), kFirstAddress));
        server.Pump();

        BarePeer newcomer(server.Port(), c.newcomerAddress);
        ASSERT_TRUE(Connect(server, {&newcomer})) << "a newcomer gets in";
        for (const auto& peer : halfOpen)
            ASSERT_TRUE(peer->FinishHandshake());
        ASSERT_TRUE(WaitFor([&] { server.Pump(); },
                            [&] {
                                for (size_t i = 1; i < halfOpen.size(); ++i)
                                {
                                    if (Find(server, *halfOpen[i]) == nullptr)
                                        return false;
                                }
                                return true;
                            }))
            << "a younger handshake gave way";
        EXPECT_EQ(Find(server, *halfOpen.front()), nullptr) << "the oldest gave way";
        EXPECT_EQ(server.Count(), c.halfOpen);
    }

    INSTANTIATE_TEST_SUITE_P(
        Table, HalfOpenHandshakes,
        testing::Values(GiveWayCase{"WhenTheSocketIsFull", {4, 16}, 4, kSecondAddress},
                        GiveWayCase{"WhenTheAddressIsFull", {}, kSlotsPerAddress, kFirstAddress}),
        [](const testing::TestParamInfo<GiveWayCase>& info) { return info.param.name; });

    // A handshake answered and never acknowledged holds its slot no longer
    // than the connection timeout: finished after it, it is not let in.
    TEST(HalfOpenHandshakeTimeout, AHandshakeFinishedTooLateIsNotLetIn)
    {
        constexpr auto kTimeout = 1000ms;
        ShippedKnobsAfterwards knobs;
        HoldingListenSocket server;
        FarlinkTransport::SetConnectionTimeoutMs(static_cast<uint32_t>(kTimeout.count()));
        BarePeer late(server.Port(), kFirstAddress);
        server.Pump();
        const auto answered = Clock::now();
        // The peer that shows the verdict gets the shipped timeout.
        FarlinkTransport::SetConnectionTimeoutMs(FarlinkTransport::kDefaultConnectionTimeoutMs);

        // Past the timeout, but before ENet would notice it by itself (at its
        // second resend of the answer, 1.5 s after the first). The server's
        // next pass looks at the handshake's age before it reads the late
        // acknowledgement, however the machine is loaded.
        WaitFor([&] { server.Pump(); }, [&] { return Clock::now() > answered + kTimeout + 300ms; });
        ASSERT_TRUE(late.FinishHandshake());
        BarePeer other(server.Port(), kSecondAddress);
        ASSERT_TRUE(Connect(server, {&other}));
        EXPECT_EQ(Find(server, late), nullptr) << "the handshake outlived its timeout";
        EXPECT_EQ(server.Count(), 1u);
    }

    // A peer that takes nothing: sends to it are refused once a mebibyte
    // waits for it, and once they have been refused for 3 seconds its
    // connection ends as a local problem.
    TEST(SlowPeer, IsDroppedOnceItsSendsHaveBeenRefusedForTheLimit)
    {
        ShippedKnobsAfterwards knobs;
        // Only the drop for staying behind may end the connection.
        FarlinkTransport::SetConnectionTimeoutMs(60'000);
        HoldingListenSocket server;
        BarePeer reader(server.Port());
        ASSERT_TRUE(Connect(server, {&reader}));
        const HoldingListenSocket::Connection& connection = *Find(server, reader);

        // The reader is not serviced again: it acknowledges nothing.
        const std::string message(1000, 'm');
        size_t accepted = 0;
        std::optional<Clock::time_point> firstRefusal;
        const auto deadline = Clock::now() + 30s;
        while (connection.state == k_ESteamNetworkingConnectionState_Connected && Clock::now() < deadline)
        {
            const auto before = Clock::now();
            const EResult result = Sockets().SendMessageToConnection(connection.handle, message.data(),
                                                                     static_cast<uint32_t>(message.size()),
                                                                     k_nSteamNetworkingSend_Reliable, nullptr);
            if (result == k_EResultOK)
                ++accepted;
            else if (result == k_EResultLimitExceeded && !firstRefusal)
                firstRefusal = before;
            server.Pump();
            if (firstRefusal)
                std::this_thread::sleep_for(2ms);
        }
        const auto ended = Clock::now();
        ASSERT_TRUE(firstRefusal.has_value()) << accepted << " sends accepted";
        EXPECT_EQ(accepted, kSendBufferBytes / message.size()) << "the send buffer";
        EXPECT_EQ(connection.state, k_ESteamNetworkingConnectionState_ProblemDetectedLocally);
        EXPECT_EQ(connection.endReason, k_ESteamNetConnectionEnd_Misc_Generic);
        // ENet's clock counts whole milliseconds.
        EXPECT_GE(ended - *firstRefusal, kBehindFor - 20ms)
            << "dropped before its sends had been refused for the limit";
    }
}
