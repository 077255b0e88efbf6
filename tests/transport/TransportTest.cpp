// The networking layer against its wire description (transport/WIRE_FORMAT.md),
// partly through a bare ENet peer that knows only those rules.

#include "support/LoopbackHarness.h"
#include "support/ManualTime.h"

#include "framework/Networking.h"
#include "framework/Packet.h"

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

using namespace Brannock::Testing;
using namespace std::chrono_literals;

namespace
{
    // Connect data every EnetPeer sends with its connection request; only a peer presenting
    // exactly this value is let through to the application, as the test with other tags shows.
    constexpr enet_uint32 kProtocolTag = 0x464C4B31;

    // A bare ENet client, serviced by hand.
    class EnetPeer
    {
    public:
        // One peer slot and two channels on the host, with no bandwidth limits, connecting to the
        // loopback address; ENet keeps address.host in network byte order, hence htonl. The
        // handshake only advances when Service is called.
        EnetPeer(uint16_t port, enet_uint32 tag)
        {
            m_host = enet_host_create(nullptr, 1, 2, 0, 0);
            ENetAddress address;
            address.host = htonl(0x7F000001);
            address.port = port;
            m_peer = enet_host_connect(m_host, &address, 2, tag);
        }
        // Destroying the host also frees m_peer, without a graceful disconnect, so the server sees
        // this peer go only through its own timeout.
        ~EnetPeer() { enet_host_destroy(m_host); }

        // Services the host once, recording what happened.
        void Service()
        {
            ENetEvent event;
            // A zero timeout never blocks, and looping until the call returns 0 drains every
            // pending event in one Service.
            while (enet_host_service(m_host, &event, 0) > 0)
            {
                if (event.type == ENET_EVENT_TYPE_CONNECT)
                    connected = true;
                if (event.type == ENET_EVENT_TYPE_DISCONNECT)
                {
                    disconnected = true;
                    // The data the other side attached to its disconnect; the tests read it as the
                    // server's reason code.
                    disconnectData = event.data;
                }
                if (event.type == ENET_EVENT_TYPE_RECEIVE)
                {
                    // Channel and reliability are read off the ENet packet, and the bytes are
                    // copied because enet_packet_destroy frees them on the next line.
                    received.push_back({event.channelID, (event.packet->flags & ENET_PACKET_FLAG_RELIABLE) != 0,
                                        std::string(reinterpret_cast<const char*>(event.packet->data),
                                                    event.packet->dataLength)});
                    enet_packet_destroy(event.packet);
                }
            }
        }

        void Send(enet_uint8 channel, const std::string& bytes, enet_uint32 flags)
        {
            // The flush sends at once instead of waiting for the next Service, so the message is
            // on the wire when Send returns.
            enet_peer_send(m_peer, channel, enet_packet_create(bytes.data(), bytes.size(), flags));
            enet_host_flush(m_host);
        }

        void Disconnect(enet_uint32 data)
        {
            // Queues a graceful disconnect carrying data; the host still has to be serviced for
            // the exchange to finish.
            enet_peer_disconnect(m_peer, data);
            enet_host_flush(m_host);
        }

        struct Received
        {
            int channel;
            bool reliable;
            std::string bytes;
        };

        // UDP datagrams that reached the peer.
        enet_uint32 Datagrams() const { return m_host->totalReceivedPackets; }

        // Whether every reliable message it sent was acknowledged.
        bool AllAcknowledged() const
        {
            // Reads ENet's peer lists directly: sentReliableCommands holds reliable commands still
            // awaiting acknowledgement and outgoingCommands those not yet sent, so both empty
            // means every reliable send was acknowledged.
            return enet_list_empty(&m_peer->sentReliableCommands) && enet_list_empty(&m_peer->outgoingCommands);
        }

        bool connected = false;
        bool disconnected = false;
        enet_uint32 disconnectData = 0;
        std::vector<Received> received;

    private:
        ENetHost* m_host;
        ENetPeer* m_peer;
    };

    // Each test gets a server listening on an OS-chosen port and driven by manual time, with its
    // first Update already done.
    class Wire : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // Set before Host, so the shorter test timeout is already in force when the server
            // starts listening.
            FarlinkTransport::SetConnectionTimeoutMs(kTestTimeoutMs);
            // Port 0 lets the system choose a free port; the real one is read back on the next
            // line.
            ASSERT_TRUE(server.Host(0, 1000, true));
            port = server.GetListenPort();
            // The first Update's broadcast goes out before any peer is in.
            server.Update();
        }

        // Each round services the peer and then tests done, while RunUntil also drives the server;
        // false means limit passed first.
        bool Run(EnetPeer& peer, const std::function<bool()>& done, std::chrono::milliseconds limit = 5s)
        {
            return RunUntil([&] { peer.Service(); return done(); }, limit, {&server}, {});
        }

        // The server's clock; Advance moves it without real waiting, which is what triggers the
        // periodic broadcast.
        ManualTime time;
        RecordingServer server{time};
        uint16_t port = 0;
    };
}

TEST_F(Wire, APeerSpeakingTheRulesIsServedOnItsTwoChannels)
{
    EnetPeer peer(port, kProtocolTag);
    ASSERT_TRUE(Run(peer, [&] { return server.Count(ServerEvent::Connected) == 1 && peer.received.size() == 1; }));
    EXPECT_TRUE(peer.connected);
    // The clock sync of the accept: reliable, channel 0, the datagram unchanged.
    EXPECT_EQ(peer.received[0].channel, 0);
    EXPECT_TRUE(peer.received[0].reliable);
    // The accept's clock sync carries the server's current tick, so the expected datagram is built
    // from GetTick.
    EXPECT_EQ(peer.received[0].bytes, ClockSyncDatagram(static_cast<uint64_t>(server.GetTick())));

    // The 10-second broadcast: unreliable, channel 1.
    time.Advance(std::chrono::milliseconds(10'000));
    ASSERT_TRUE(Run(peer, [&] { return peer.received.size() == 2; }));
    EXPECT_EQ(peer.received[1].channel, 1);
    EXPECT_FALSE(peer.received[1].reliable);
    EXPECT_EQ(peer.received[1].bytes, ClockSyncDatagram(static_cast<uint64_t>(server.GetTick())));

    // Selector 0 is reliable, any other unreliable.
    const Brannock::ConnectionId connection = server.Of(ServerEvent::Connected)[0].connection;
    // Selectors 0, 1 and -1 produce received[2], [3] and [4] in that order.
    for (int selector : {0, 1, -1})
    {
        // The explicit length 5 is needed because the literal starts with a NUL byte that would
        // otherwise end it.
        std::string buffer("\0sent", 5);
        Brannock::PacketView packet(buffer.data(), 5);
        server.Send(connection, packet, selector);
    }
    ASSERT_TRUE(Run(peer, [&] { return peer.received.size() == 5; }));
    // Only index 2, the selector 0 send, may be reliable and on channel 0; the other two must be
    // unreliable on channel 1.
    for (size_t i = 2; i < 5; ++i)
    {
        EXPECT_EQ(peer.received[i].bytes, std::string("\0sent", 5));
        EXPECT_EQ(peer.received[i].reliable, i == 2) << i;
        EXPECT_EQ(peer.received[i].channel, i == 2 ? 0 : 1) << i;
    }

    // One message on each channel, with the reliability that channel carries from the server; both
    // must reach the application.
    peer.Send(0, std::string("\0reliable", 9), ENET_PACKET_FLAG_RELIABLE);
    peer.Send(1, std::string("\0unreliable", 11), 0);
    ASSERT_TRUE(Run(peer, [&] { return server.Count(ServerEvent::Message) == 2; }));

    // A disconnect with a code is a close by the peer.
    peer.Disconnect(1000);
    ASSERT_TRUE(Run(peer, [&] { return server.Count(ServerEvent::Disconnected) == 1; }));
    EXPECT_EQ(server.Of(ServerEvent::Disconnected)[0].reason, Brannock::Server::kDisconnectClosedByPeer);
}

// Sends that may wait go out together within the period, also when the
// application makes no further call into the layer after them.
TEST_F(Wire, SendsThatMayWaitShareOneDatagramAndLeaveWithoutTheApplication)
{
    EnetPeer peer(port, kProtocolTag);
    ASSERT_TRUE(Run(peer, [&] { return server.Count(ServerEvent::Connected) == 1 && peer.received.size() == 1; }));
    // Quiet again: the clock sync acknowledged, nothing on its way.
    const auto settled = std::chrono::steady_clock::now() + 200ms;
    // About 200 ms of real time servicing both sides lets the acknowledgement of the clock sync
    // pass, so the datagram count below starts from a quiet connection.
    ASSERT_TRUE(Run(peer, [&] { return std::chrono::steady_clock::now() > settled; }));
    const Brannock::ConnectionId connection = server.Of(ServerEvent::Connected)[0].connection;
    const enet_uint32 datagramsBefore = peer.Datagrams();
    // Three reliable sends with no server pass between them.
    for (const char* text : {"\0one", "\0two", "\0six"})
    {
        std::string buffer(text, 4);
        Brannock::PacketView packet(buffer.data(), 4);
        server.Send(connection, packet, 0);
    }
    // The server list is empty here, so the server gets no Update calls: the three messages must
    // leave without the application, and four received means clock sync plus three.
    ASSERT_TRUE(RunUntil(
        [&] {
            peer.Service();
            return peer.received.size() == 4;
        },
        5s, {}, {}));
    EXPECT_EQ(peer.received[1].bytes, std::string("\0one", 4));
    EXPECT_EQ(peer.received[3].bytes, std::string("\0six", 4));
    // All three messages arrived in a single datagram.
    EXPECT_EQ(peer.Datagrams() - datagramsBefore, 1u);
}

// The server's passes take in what arrives; once they stop, the layer's own
// thread takes the socket back and keeps the peer's data acknowledged.
TEST_F(Wire, ThePassesServeTheSocketAndTheServiceThreadTakesItBackWhenTheyStop)
{
    EnetPeer peer(port, kProtocolTag);
    ASSERT_TRUE(Run(peer, [&] { return server.Count(ServerEvent::Connected) == 1 && peer.received.size() == 1; }));
    peer.Send(0, std::string("\0first", 6), ENET_PACKET_FLAG_RELIABLE);
    ASSERT_TRUE(Run(peer, [&] { return server.Count(ServerEvent::Message) == 1; }));

    // From here no server passes run; the peer's reliable send must still be acknowledged by the
    // layer's own thread.
    peer.Send(0, std::string("\0second", 7), ENET_PACKET_FLAG_RELIABLE);
    ASSERT_TRUE(RunUntil(
        [&] {
            peer.Service();
            return peer.AllAcknowledged();
        },
        5s, {}, {}));
    // Acknowledged, yet not handed to the application until the passes resume on the next line.
    EXPECT_EQ(server.Count(ServerEvent::Message), 1u);
    ASSERT_TRUE(Run(peer, [&] { return server.Count(ServerEvent::Message) == 2; }));
    // Recorded message bytes lack the leading zero byte the peer sent.
    EXPECT_EQ(server.Of(ServerEvent::Message)[1].bytes, "second");
}

// A burst larger than one of ENet's receive calls takes is taken in by the
// passes, whole and in order.
TEST_F(Wire, ABurstBeyondOneReceiveCallIsTakenInByTheNextPasses)
{
    EnetPeer peer(port, kProtocolTag);
    ASSERT_TRUE(Run(peer, [&] { return server.Count(ServerEvent::Connected) == 1 && peer.received.size() == 1; }));
    // Each its own datagram, more than ENet reads from the socket in one call.
    constexpr size_t kBurst = 400;
    for (size_t i = 0; i < kBurst; ++i)
        peer.Send(0, std::string(1, '\0') + std::to_string(i), ENET_PACKET_FLAG_RELIABLE);
    // Waiting for at least kBurst lets an excess count end the wait, so the exact check below
    // reports it; the streamed count shows how far it got on timeout.
    ASSERT_TRUE(Run(peer, [&] { return server.Count(ServerEvent::Message) >= kBurst; }, 10s))
        << server.Count(ServerEvent::Message);
    const std::vector<ServerEvent> messages = server.Of(ServerEvent::Message);
    ASSERT_EQ(messages.size(), kBurst);
    // ASSERT stops at the first mismatch instead of reporting up to 400 failures.
    for (size_t i = 0; i < kBurst; ++i)
        ASSERT_EQ(messages[i].bytes, std::to_string(i));
}

// One message to many connections, sent to each in turn as the server relays:
// the same compressed bytes everywhere, and a connection the layer does not
// know changes nothing for the others.
TEST_F(Wire, OnePacketToEachConnectionArrivesTheSameEverywhere)
{
    EnetPeer first(port, kProtocolTag);
    EnetPeer second(port, kProtocolTag);
    // Services both peers each round while the server is driven too.
    auto serviceBoth = [&](const std::function<bool()>& done) {
        return RunUntil([&] { first.Service(); second.Service(); return done(); }, 5s, {&server}, {});
    };
    ASSERT_TRUE(serviceBoth([&] { return first.received.size() == 1 && second.received.size() == 1; }));
    std::vector<Brannock::ConnectionId> recipients;
    for (const ServerEvent& event : server.Of(ServerEvent::Connected))
        recipients.push_back(event.connection);
    // An id no connection has, placed between the two real recipients, so a send after it is also
    // checked.
    recipients.insert(recipients.begin() + 1, 0xFFFFFF);

    // Compressible, so that the datagram changes on the way.
    std::string payload(1 + 600, 'a');
    payload[0] = '\0';
    std::string expected = payload;
    {
        // Compressing a separate copy gives the bytes each peer must receive: CompressForSending
        // rewrites the buffer in place, and GetDatagramSize gives the new length to cut expected
        // to.
        Brannock::PacketView alone(expected.data(), static_cast<uint32_t>(expected.size()));
        alone.CompressForSending();
        expected.resize(alone.GetDatagramSize());
    }
    // Confirms compression took place, so the comparison below checks compressed bytes and not the
    // original.
    ASSERT_EQ(expected[0], static_cast<char>(Brannock::PacketKind::Compressed));
    for (Brannock::ConnectionId recipient : recipients)
    {
        // A fresh uncompressed copy per recipient, so every Send starts from the same input.
        std::string datagram = payload;
        Brannock::PacketView packet(datagram.data(), static_cast<uint32_t>(datagram.size()));
        server.Send(recipient, packet, 0);
    }
    ASSERT_TRUE(serviceBoth([&] { return first.received.size() == 2 && second.received.size() == 2; }));
    for (EnetPeer* peer : {&first, &second})
    {
        // Index 1, since index 0 is the clock sync of the accept.
        EXPECT_EQ(peer->received[1].bytes, expected);
        EXPECT_TRUE(peer->received[1].reliable);
    }
}

TEST_F(Wire, KickSendsADisconnectWithANonZeroCode)
{
    EnetPeer peer(port, kProtocolTag);
    ASSERT_TRUE(Run(peer, [&] { return server.Count(ServerEvent::Connected) == 1; }));
    server.Kick(server.Of(ServerEvent::Connected)[0].connection);
    // The server's kick must arrive as a graceful disconnect, and its code must not be zero.
    ASSERT_TRUE(Run(peer, [&] { return peer.disconnected; }));
    EXPECT_NE(peer.disconnectData, 0u);
}

TEST_F(Wire, APeerWithAnotherTagNeverReachesTheApplication)
{
    // A tag of zero and one differing from kProtocolTag; each must be turned away with a nonzero
    // disconnect code.
    for (enet_uint32 tag : {enet_uint32{0}, enet_uint32{0x464C4B32}})
    {
        EnetPeer peer(port, tag);
        ASSERT_TRUE(Run(peer, [&] { return peer.disconnected; })) << tag;
        EXPECT_NE(peer.disconnectData, 0u);
    }
    // The condition is never true, so this simply drives the server for 50 ms to let any late
    // connection event surface before the counts are checked.
    RunUntil([] { return false; }, 50ms, {&server}, {});
    EXPECT_EQ(server.Count(ServerEvent::Connected), 0u);
    EXPECT_EQ(server.GetClientCount(), 0u);
}

TEST_F(Wire, AConnectionTheApplicationNeverAcceptsIsClosed)
{
    // The server is never updated, so nobody accepts.
    RawPeer peer(port);
    // Three connection timeouts of real time, polled every 10 ms, breaking as soon as the server
    // side has closed the connection.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kTestTimeoutMs);
    SteamNetConnectionInfo_t info{};
    while (std::chrono::steady_clock::now() < deadline)
    {
        SteamNetworkingSockets()->GetConnectionInfo(peer.Handle(), &info);
        if (info.m_eState == k_ESteamNetworkingConnectionState_ClosedByPeer)
            break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(info.m_eState, k_ESteamNetworkingConnectionState_ClosedByPeer);
}

TEST(Layer, HandlesAreNeverZeroNorReused)
{
    Brannock::InitNetworking();
    ISteamNetworkingSockets* sockets = SteamNetworkingSockets();
    SteamNetworkingIPAddr address;
    // Port 9 on loopback; the connections need not succeed, only their handles are checked.
    address.SetIPv4(0x7F000001, 9);
    std::set<HSteamNetConnection> seen;
    for (int i = 0; i < 5; ++i)
    {
        const HSteamNetConnection connection = sockets->ConnectByIPAddress(address, 0, nullptr);
        EXPECT_NE(connection, 0u);
        EXPECT_TRUE(seen.insert(connection).second);
        // The first close succeeds; the second fails because the handle no longer names a
        // connection.
        EXPECT_TRUE(sockets->CloseConnection(connection, 0, nullptr, false));
        EXPECT_FALSE(sockets->CloseConnection(connection, 0, nullptr, false));
    }
    Brannock::ShutdownNetworking();
    // Not even after a restart of the library.
    Brannock::InitNetworking();
    const HSteamNetConnection next = SteamNetworkingSockets()->ConnectByIPAddress(address, 0, nullptr);
    EXPECT_FALSE(seen.count(next));
    SteamNetworkingSockets()->CloseConnection(next, 0, nullptr, false);
    Brannock::ShutdownNetworking();
}

TEST(Layer, OnlyIPv4AndTheIPv6LoopbackAreReachable)
{
    FarlinkTransport::SetConnectionTimeoutMs(kTestTimeoutMs);
    RecordingServer server;
    ASSERT_TRUE(server.Host(0, 0, true));
    ISteamNetworkingSockets* sockets = SteamNetworkingSockets();

    SteamNetworkingIPAddr loopback6;
    // The IPv6 loopback form of the same port must reach the server.
    loopback6.SetIPv6LocalHost(server.GetListenPort());
    const HSteamNetConnection viaIPv6 = sockets->ConnectByIPAddress(loopback6, 0, nullptr);
    ASSERT_NE(viaIPv6, 0u);
    ASSERT_TRUE(RunUntil([&] { return server.Count(ServerEvent::Connected) == 1; }, 5s, {&server}, {}));
    // Remote addresses are reported IPv4-mapped, whatever form was given.
    SteamNetConnectionInfo_t info{};
    ASSERT_TRUE(sockets->GetConnectionInfo(viaIPv6, &info));
    // Even though the connection was made to ::1, its remote address reads back as IPv4 127.0.0.1.
    EXPECT_TRUE(info.m_addrRemote.IsIPv4());
    EXPECT_EQ(info.m_addrRemote.GetIPv4(), 0x7F000001u);
    EXPECT_EQ(info.m_addrRemote.m_port, server.GetListenPort());
    sockets->CloseConnection(viaIPv6, 0, nullptr, false);

    const uint8_t documentation[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    SteamNetworkingIPAddr other6;
    // An IPv6 address other than loopback is refused for both connecting and listening, with
    // handle 0.
    other6.SetIPv6(documentation, server.GetListenPort());
    EXPECT_EQ(sockets->ConnectByIPAddress(other6, 0, nullptr), 0u);
    EXPECT_EQ(sockets->CreateListenSocketIP(other6, 0, nullptr), 0u);
    SteamNetworkingIPAddr any4;
    // The IPv4 any-address is refused as a connection target.
    any4.SetIPv4(0, server.GetListenPort());
    EXPECT_EQ(sockets->ConnectByIPAddress(any4, 0, nullptr), 0u);
}

namespace
{
    // A listening server and one of our own connections to it, accepted.
    void ConnectOnePeer(RecordingServer& server, std::optional<RawPeer>& peer)
    {
        // ASSERT here leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE;
        // the optional lets the caller own the peer and reset it.
        FarlinkTransport::SetConnectionTimeoutMs(kTestTimeoutMs);
        ASSERT_TRUE(server.Host(0, 0, false));
        peer.emplace(server.GetListenPort());
        ASSERT_TRUE(RunUntil([&] { return peer->IsConnected() && server.Count(ServerEvent::Connected) == 1; }, 5s,
                             {&server}, {}));
    }
}

TEST(Layer, MessagesAboveHalfAMebibyteAreRefused)
{
    RecordingServer server;
    std::optional<RawPeer> connecting;
    ASSERT_NO_FATAL_FAILURE(ConnectOnePeer(server, connecting));
    RawPeer& peer = *connecting;
    // Exactly the largest allowed send; the leading zero byte is what the server strips.
    std::string largest(k_cbMaxSteamNetworkingSocketsMessageSizeSend, 'x');
    largest[0] = '\0';
    ISteamNetworkingSockets* sockets = SteamNetworkingSockets();
    // One byte over the limit is refused; reading size()+1 bytes stays in bounds because
    // std::string keeps a NUL after its last character.
    EXPECT_EQ(sockets->SendMessageToConnection(peer.Handle(), largest.data(), static_cast<uint32_t>(largest.size() + 1),
                                               k_nSteamNetworkingSend_Reliable, nullptr),
              k_EResultInvalidParam);
    EXPECT_EQ(sockets->SendMessageToConnection(peer.Handle(), largest.data(), static_cast<uint32_t>(largest.size()),
                                               k_nSteamNetworkingSend_Reliable, nullptr),
              k_EResultOK);
    ASSERT_TRUE(RunUntil([&] { return server.Count(ServerEvent::Message) == 1; }, 5s, {&server}, {}));
    // The application sees one byte less, since the leading byte is not part of the message it
    // receives.
    EXPECT_EQ(server.Of(ServerEvent::Message)[0].bytes.size(), largest.size() - 1);
}

// The library lives from its first use to its last: a message taken before
// the last use ended stays readable and is released afterwards, and the
// library starts again for the next use, as it does when a library holding
// it is unloaded and loaded again.
TEST(Layer, StartsAgainAfterItsLastUseAndHeldMessagesOutliveIt)
{
    // Holds one message across rounds, so a message taken in one round is released only in the
    // next, after the library has stopped and started again.
    SteamNetworkingMessage_t* held = nullptr;
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        {
            auto server = std::make_unique<RecordingServer>();
            std::optional<RawPeer> connecting;
            ASSERT_NO_FATAL_FAILURE(ConnectOnePeer(*server, connecting));
            std::string bytes("\0kept", 5);
            Brannock::PacketView packet(bytes.data(), 5);
            server->Send(server->Of(ServerEvent::Connected)[0].connection, packet, 0);
            SteamNetworkingMessage_t* message = nullptr;
            ASSERT_TRUE(RunUntil(
                [&] {
                    // A message of the wrong size is released and another taken, until the
                    // five-byte one arrives.
                    if (message == nullptr || message->GetSize() != 5)
                    {
                        if (message != nullptr)
                            message->Release();
                        message = nullptr;
                        SteamNetworkingSockets()->ReceiveMessagesOnConnection(connecting->Handle(), &message, 1);
                    }
                    return message != nullptr && message->GetSize() == 5;
                },
                5s, {server.get()}, {}));
            // Releasing the previous round's message happens only now, with the library started
            // again.
            if (held != nullptr)
                held->Release();
            held = message;
            // The server's use is the last one.
            connecting.reset();
        }
        // With no use left the library is stopped, and creating a poll group fails.
        EXPECT_EQ(SteamNetworkingSockets()->CreatePollGroup(), k_HSteamNetPollGroup_Invalid) << "stopped";
        // The held message's data is still readable after the library stopped.
        EXPECT_EQ(std::string(static_cast<const char*>(held->GetData()), held->GetSize()), std::string("\0kept", 5));
    }
    held->Release();
}

TEST(Layer, AddressText)
{
    struct Case
    {
        SteamNetworkingIPAddr address;
        bool withPort;
        const char* text;
    };
    SteamNetworkingIPAddr ipv4;
    ipv4.SetIPv4(0x0A000102, 11778);
    SteamNetworkingIPAddr ipv6;
    ipv6.SetIPv6LocalHost(25681);
    const Case cases[] = {
        {ipv4, true, "10.0.1.2:11778"},
        {ipv4, false, "10.0.1.2"},
        {ipv6, true, "[::1]:25681"},
        {ipv6, false, "::1"},
    };
    for (const Case& c : cases)
    {
        // k_cchMaxString fits any address with port.
        char text[SteamNetworkingIPAddr::k_cchMaxString];
        c.address.ToString(text, sizeof(text), c.withPort);
        EXPECT_STREQ(text, c.text);
    }
    char cramped[6];
    // Six bytes hold only five characters and the NUL, so the text is cut to "10.0.".
    ipv4.ToString(cramped, sizeof(cramped), true);
    EXPECT_STREQ(cramped, "10.0.");
}

namespace
{
    // The status changes the layer hands out, as the user data names them.
    struct SeenChange
    {
        HSteamNetConnection connection;
        HSteamListenSocket listenSocket;
        ESteamNetworkingConnectionState state;
        int64_t userData;
    };
    std::vector<SeenChange> g_seenChanges;

    void RecordChange(SteamNetConnectionStatusChangedCallback_t* change)
    {
        g_seenChanges.push_back(
            {change->m_hConn, change->m_info.m_hListenSocket, change->m_info.m_eState, change->m_info.m_nUserData});
        // A nonzero listen socket marks an incoming connection; each one that is still connecting
        // is accepted at once, so the test needs no accept loop of its own.
        if (change->m_info.m_hListenSocket != 0 && change->m_info.m_eState == k_ESteamNetworkingConnectionState_Connecting)
            SteamNetworkingSockets()->AcceptConnection(change->m_hConn);
    }
}

TEST(Layer, UserDataIsInheritedByAcceptedConnectionsAndReportedEverywhere)
{
    FarlinkTransport::SetConnectionTimeoutMs(kTestTimeoutMs);
    Brannock::InitNetworking();
    ISteamNetworkingSockets* sockets = SteamNetworkingSockets();
    g_seenChanges.clear();

    constexpr int64_t kListenUserData = 0x1234'5678'9ABC'DEF0;
    SteamNetworkingConfigValue_t listenOptions[2];
    listenOptions[0].SetPtr(k_ESteamNetworkingConfig_Callback_ConnectionStatusChanged,
                            reinterpret_cast<void*>(&RecordChange));
    listenOptions[1].SetInt64(k_ESteamNetworkingConfig_ConnectionUserData, kListenUserData);
    SteamNetworkingIPAddr address;
    address.SetIPv4(0x7F000001, 0);
    // Port 0 lets the system choose; GetListenSocketAddress then writes the real port into
    // address, which the connections below reuse.
    const HSteamListenSocket listenSocket = sockets->CreateListenSocketIP(address, 2, listenOptions);
    ASSERT_NE(listenSocket, 0u);
    ASSERT_TRUE(sockets->GetListenSocketAddress(listenSocket, &address));

    struct Case
    {
        const char* name;
        bool given;
        ESteamNetworkingConfigDataType type;
        int64_t expected;
    };
    // 2^40 as a 64-bit value, -7 given as 32 bits and expected sign-extended to 64, and no value
    // at all, expected as -1.
    const Case cases[] = {
        {"int64", true, k_ESteamNetworkingConfig_Int64, int64_t{1} << 40},
        {"int32, widened", true, k_ESteamNetworkingConfig_Int32, -7},
        {"not given", false, k_ESteamNetworkingConfig_Int64, -1},
    };
    std::vector<HSteamNetConnection> outgoing;
    for (const Case& c : cases)
    {
        SteamNetworkingConfigValue_t options[2];
        options[0].SetPtr(k_ESteamNetworkingConfig_Callback_ConnectionStatusChanged,
                          reinterpret_cast<void*>(&RecordChange));
        if (c.type == k_ESteamNetworkingConfig_Int64)
            options[1].SetInt64(k_ESteamNetworkingConfig_ConnectionUserData, c.expected);
        else
            options[1].SetInt32(k_ESteamNetworkingConfig_ConnectionUserData, static_cast<int32_t>(c.expected));
        // With count 1 only the callback option is passed, which leaves the user data unset for
        // the last case.
        outgoing.push_back(sockets->ConnectByIPAddress(address, c.given ? 2 : 1, options));
        ASSERT_NE(outgoing.back(), 0u) << c.name;
    }

    const auto connectedCount = [&] {
        size_t count = 0;
        for (const SeenChange& seen : g_seenChanges)
            count += seen.state == k_ESteamNetworkingConnectionState_Connected;
        return count;
    };
    // Every case yields two Connected changes, one for the outgoing end and one for the accepted
    // end; RunCallbacks is what dispatches them to RecordChange.
    ASSERT_TRUE(RunUntil([&] { sockets->RunCallbacks(); return connectedCount() == 2 * std::size(cases); }, 5s, {}, {}));

    std::vector<HSteamNetConnection> accepted;
    for (const SeenChange& seen : g_seenChanges)
    {
        if (seen.listenSocket == 0)
        {
            // A handle not in outgoing gives index equal to the case count, which the ASSERT
            // rejects.
            const size_t index = std::find(outgoing.begin(), outgoing.end(), seen.connection) - outgoing.begin();
            ASSERT_LT(index, std::size(cases));
            EXPECT_EQ(seen.userData, cases[index].expected) << cases[index].name;
        }
        else
        {
            EXPECT_EQ(seen.listenSocket, listenSocket);
            // Accepted connections take the listen socket's user data, whatever the connecting
            // side set.
            EXPECT_EQ(seen.userData, kListenUserData);
            if (seen.state == k_ESteamNetworkingConnectionState_Connecting)
                accepted.push_back(seen.connection);
        }
    }
    // Each accepted connection carries kListenUserData, so pairing accepted[i] with outgoing[i]
    // below needs no particular order.
    ASSERT_EQ(accepted.size(), std::size(cases));

    // The same user data on the connection's information and on what it receives.
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        SteamNetConnectionInfo_t info{};
        ASSERT_TRUE(sockets->GetConnectionInfo(outgoing[i], &info));
        EXPECT_EQ(info.m_nUserData, cases[i].expected) << cases[i].name;
        ASSERT_TRUE(sockets->GetConnectionInfo(accepted[i], &info));
        EXPECT_EQ(info.m_nUserData, kListenUserData);
        for (HSteamNetConnection connection : {outgoing[i], accepted[i]})
            EXPECT_EQ(sockets->SendMessageToConnection(connection, "x", 1, k_nSteamNetworkingSend_ReliableNoNagle,
                                                       nullptr),
                      k_EResultOK);
    }
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        for (const auto& [connection, expected] :
             {std::pair{outgoing[i], cases[i].expected}, std::pair{accepted[i], kListenUserData}})
        {
            SteamNetworkingMessage_t* message = nullptr;
            ASSERT_TRUE(RunUntil([&] { return sockets->ReceiveMessagesOnConnection(connection, &message, 1) == 1; },
                                 5s, {}, {}))
                << cases[i].name;
            // A received message carries the user data of the connection it arrived on.
            EXPECT_EQ(message->m_nConnUserData, expected) << cases[i].name;
            message->Release();
        }
    }

    for (HSteamNetConnection connection : outgoing)
        sockets->CloseConnection(connection, 0, nullptr, false);
    sockets->CloseListenSocket(listenSocket);
    Brannock::ShutdownNetworking();
}
