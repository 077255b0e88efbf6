/*
 * Integration tests that run a real server and client over loopback and check what each side
 * reports, and when. Most tests use the Loopback fixture, which hosts a RecordingServer on a port
 * the system picks and lets RunUntil pump the Updates of the server and client until a condition
 * holds or a time limit passes. RawPeer and SilentListener stand in for the far end where a test
 * needs to see or forge raw datagrams. The ClientLookup tests send name lookups to a
 * StandInNameServer, whose record of queries shows whether a name was looked up at all. The last
 * test gives the server and each client a thread of its own.
 */
#include "support/LoopbackHarness.h"
#include "support/StandInNameServer.h"

#include "framework/AddressLookup.h"

#include "framework/Networking.h"
#include "framework/Packet.h"
#include "framework/ReservedNames.h"

#include <gtest/gtest.h>
#include <uv.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

using namespace Brannock::Testing;
using namespace std::chrono_literals;
using Brannock::DisconnectReason;

namespace
{
    // A loopback UDP port nobody listens on right now.
    uint16_t UnusedUdpPort()
    {
        // Binding to port 0 lets the system pick a free port, which getsockname reads back. The
        // socket is closed at once, so the port stays free only until something else takes it.
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        close(fd);
        return ntohs(address.sin_port);
    }

    // Sends `payload` as a kind-0 datagram through `send`, the way the
    // programs build theirs: the first byte of the buffer is the kind.
    template <class SendFunction>
    std::string SendPayload(const std::string& payload, SendFunction send)
    {
        // The leading 0x7F only reserves room for the kind, and the send writes the real kind
        // there. A test sending "hello" sees "\0hello" on the wire, or 0x02 when the payload was
        // compressed. The returned string is the datagram as the send left it.
        std::string buffer = std::string(1, '\x7F') + payload;
        Brannock::PacketView view(buffer.data(), static_cast<uint32_t>(buffer.size()));
        send(view);
        return std::string(reinterpret_cast<const char*>(view.GetDatagram()), view.GetDatagramSize());
    }

    // Each test gets a server hosted at tick rate 1000, which gives a 1 ms update period (1000 /
    // 1000), so pumping reacts quickly.
    class Loopback : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // This is set before hosting so that attempts to dead ports end within the tests' time
            // limits. Tests that wait out an attempt use kTestTimeoutMs + 500.
            FarlinkTransport::SetConnectionTimeoutMs(kTestTimeoutMs);
            // With port 0 the library picks the port, which GetListenPort then reports.
            ASSERT_TRUE(server.Host(0, 1000, false));
            port = server.GetListenPort();
            ASSERT_NE(port, 0);
            // The first Update's broadcast goes out before any peer is in.
            server.Update();
        }

        // Pumps only this fixture's server and client, and returns whether `done` held before
        // `limit` ran out. Tests that pass a predicate that never holds use it only to let time
        // pass, then check that nothing more was reported.
        bool Run(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s)
        {
            return RunUntil(done, limit, {&server}, {&client});
        }

        // Connects `client` and waits for OnConnected on both sides.
        void Connect()
        {
            client.Connect(Localhost(port));
            ASSERT_TRUE(Run([&] { return client.connected == 1 && server.Count(ServerEvent::Connected) == 1; }));
            // The server's id for the client, taken from its first Connected event, is what Send
            // and Kick need on the server side.
            connection = server.Of(ServerEvent::Connected).front().connection;
        }

        RecordingServer server;
        RecordingClient client;
        uint16_t port = 0;
        // Zero until Connect records the server's id for the client.
        Brannock::ConnectionId connection = 0;
    };
}

// The values captured inside OnConnected show the order of events. The raw peer's first datagram
// is a clock sync carrying the tick read in the callback, and only then comes the callback's
// "hello". So the sync went out before OnConnected ran, and the client count already included the
// new connection.
TEST_F(Loopback, AcceptedConnectionGetsItsClockSyncBeforeOnConnectedAndCounts)
{
    size_t countInOnConnected = 0;
    int64_t tickInOnConnected = 0;
    server.onConnected = [&](Brannock::ConnectionId id) {
        countInOnConnected = server.GetClientCount();
        tickInOnConnected = server.GetTick();
        SendPayload("hello", [&](Brannock::Packet& packet) { server.Send(id, packet, 0); });
    };
    RawPeer peer(port);
    // The raw peer has no Update of its own, so Poll inside the predicate collects what arrived.
    ASSERT_TRUE(RunUntil([&] { peer.Poll(); return peer.datagrams.size() >= 2; }, 5s, {&server}, {}));

    EXPECT_EQ(peer.datagrams[0], ClockSyncDatagram(static_cast<uint64_t>(tickInOnConnected)));
    EXPECT_EQ(peer.datagrams[1], std::string("\0hello", 6));
    EXPECT_EQ(countInOnConnected, 1u);
    EXPECT_EQ(server.GetClientCount(), 1u);
    EXPECT_EQ(server.Count(ServerEvent::Connected), 1u);

    const SteamNetConnectionInfo_t info = server.GetConnectionInfo(server.Of(ServerEvent::Connected)[0].connection);
    EXPECT_EQ(info.m_eState, k_ESteamNetworkingConnectionState_Connected);
    EXPECT_EQ(info.m_addrRemote.GetIPv4(), 0x7F000001u);
    char text[SteamNetworkingIPAddr::k_cchMaxString];
    info.m_addrRemote.ToString(text, sizeof(text), true);
    EXPECT_EQ(std::string(text).rfind("127.0.0.1:", 0), 0u) << text;
}

// Connect alone does not make the client connected; only the first clock sync does.
// connectedWhileIsConnected shows that IsConnected was already true inside OnConnected.
TEST_F(Loopback, ClientIsConnectedOnlyOnceTheFirstClockSyncArrivedAndReportsItOnce)
{
    client.Connect(Localhost(port));
    EXPECT_FALSE(client.IsConnected());
    ASSERT_TRUE(Run([&] { return client.connected == 1; }));
    EXPECT_TRUE(client.connectedWhileIsConnected);
    EXPECT_TRUE(client.IsConnected());

    // The clock follows the server's from the first sample: loopback puts them
    // within a few ms; ENet's unmeasured 500 ms round trip would put it 250 off.
    const auto difference = static_cast<int64_t>(client.GetClock().GetTick()) - server.GetTick();
    EXPECT_LT(std::abs(difference), 100) << difference;

    // 300 ms more with nothing to wait for: later clock syncs must neither call OnConnected again
    // nor end the connection.
    Run([] { return false; }, 300ms);
    EXPECT_EQ(client.connected, 1);
    EXPECT_TRUE(client.disconnects.empty());
}

// Close reports kDisconnectClosedHere before it returns and drops the clock's synchronization. The
// server learns of the close later, through its own Updates.
TEST_F(Loopback, ClientCloseReportsFourAtOnceAndTheServerSeesOneCloseByPeer)
{
    Connect();
    SendPayload("goodbye", [&](Brannock::Packet& packet) { client.Send(packet, 0); });
    client.Close();
    EXPECT_EQ(client.disconnects, std::vector<DisconnectReason>{Brannock::kDisconnectClosedHere});
    EXPECT_FALSE(client.GetClock().IsSynchronized());
    EXPECT_FALSE(client.IsConnected());

    ASSERT_TRUE(Run([&] { return server.Count(ServerEvent::Disconnected) == 1; }));
    // The extra 300 ms catches any second disconnect report before the counts are checked.
    Run([] { return false; }, 300ms);
    const auto disconnects = server.Of(ServerEvent::Disconnected);
    ASSERT_EQ(disconnects.size(), 1u);
    // What was sent before the close arrives before the close is reported.
    ASSERT_EQ(server.events.size(), 3u);
    // The server's events are Connected, Message and Disconnected in that order, so index 1 is the
    // message.
    EXPECT_EQ(server.events[1].kind, ServerEvent::Message);
    EXPECT_EQ(server.events[1].bytes, "goodbye");
    EXPECT_EQ(disconnects[0].connection, connection);
    EXPECT_EQ(disconnects[0].reason, Brannock::Server::kDisconnectClosedByPeer);
    EXPECT_EQ(server.GetClientCount(), 0u);
    EXPECT_EQ(client.disconnects.size(), 1u);
}

// Kick reports on the server at once, with no Update in between, and removes the client from the
// count. The queued "last words" still reaches the client before its disconnect.
TEST_F(Loopback, KickReportsTwoOnBothSidesAfterDeliveringQueuedData)
{
    Connect();
    SendPayload("last words", [&](Brannock::Packet& packet) { server.Send(connection, packet, 0); });
    server.Kick(connection);
    ASSERT_EQ(server.Count(ServerEvent::Disconnected), 1u);
    EXPECT_EQ(server.events.back().reason, Brannock::Server::kDisconnectKicked);
    EXPECT_EQ(server.GetClientCount(), 0u);

    ASSERT_TRUE(Run([&] { return !client.disconnects.empty(); }));
    EXPECT_EQ(client.messages, std::vector<std::string>{"last words"});
    EXPECT_EQ(client.disconnects, std::vector<DisconnectReason>{Brannock::kDisconnectClosedByServer});

    // The close that follows the kick at the library is not a second report.
    Run([] { return false; }, 300ms);
    EXPECT_EQ(server.Count(ServerEvent::Disconnected), 1u);

    // A kick of an id the server never had is still reported as a kick, with that id.
    server.Kick(0xDEAD);
    ASSERT_EQ(server.Count(ServerEvent::Disconnected), 2u);
    EXPECT_EQ(server.events.back().connection, 0xDEADu);
    EXPECT_EQ(server.events.back().reason, Brannock::Server::kDisconnectKicked);
}

// 200 zeros go out with kind 0x02 and in fewer than the 201 bytes that a kind byte plus the raw
// payload would take. Both directions must restore the exact 200 bytes.
TEST_F(Loopback, TwoHundredZeroBytesTravelCompressedAndArriveWhole)
{
    Connect();
    const std::string zeros(200, '\0');
    const std::string sent = SendPayload(zeros, [&](Brannock::Packet& packet) { client.Send(packet, 0); });
    EXPECT_EQ(sent[0], '\x02');
    EXPECT_LT(sent.size(), 201u);
    ASSERT_TRUE(Run([&] { return server.Count(ServerEvent::Message) == 1; }));
    EXPECT_EQ(server.Of(ServerEvent::Message)[0].bytes, zeros);

    SendPayload(zeros, [&](Brannock::Packet& packet) { server.Send(connection, packet, 0); });
    ASSERT_TRUE(Run([&] { return client.messages.size() == 1; }));
    EXPECT_EQ(client.messages[0], zeros);
}

// Each malformed datagram is dropped on its own: the only message reported is the final "ok", and
// the raw peer stays connected.
TEST_F(Loopback, ServerDropsMalformedDatagramsAndKeepsTheConnection)
{
    RawPeer peer(port);
    ASSERT_TRUE(RunUntil([&] { return server.Count(ServerEvent::Connected) == 1 && peer.IsConnected(); }, 5s,
                         {&server}, {}));
    peer.Send(std::string("\x02\xff\xff\xff\xff\x0f garbage", 14)); // not snappy data
    peer.Send(std::string("\x02\x00", 2));                          // decompresses to nothing
    peer.Send(std::string("\x02\xff\xff\xff\x7f\x00", 6));          // claims 256 MiB
    peer.Send(std::string("\x03zzz", 4));                           // unknown kind
    peer.Send(ClockSyncDatagram(1234));                             // only clients read these
    // An empty datagram has no kind byte at all.
    peer.Send(std::string());
    // Kind 0 carries its payload as is.
    peer.Send(std::string("\0ok", 3));
    ASSERT_TRUE(RunUntil([&] { return server.Count(ServerEvent::Message) == 1; }, 5s, {&server}, {}));
    // 100 ms more, so that a message decoded late from the junk above would still be counted.
    RunUntil([] { return false; }, 100ms, {&server}, {});
    EXPECT_EQ(server.Count(ServerEvent::Message), 1u);
    EXPECT_EQ(server.Of(ServerEvent::Message)[0].bytes, "ok");
    EXPECT_EQ(server.GetClientCount(), 1u);
    EXPECT_EQ(server.Count(ServerEvent::Disconnected), 0u);
}

// With no listener, the attempt can end only by the connection timeout; 8 s leaves room for it.
TEST_F(Loopback, ConnectingWhereNothingListensReportsZero)
{
    client.Connect(Localhost(UnusedUdpPort()));
    ASSERT_TRUE(Run([&] { return !client.disconnects.empty(); }, 8s));
    EXPECT_EQ(client.disconnects, std::vector<DisconnectReason>{Brannock::kDisconnectConnectFailed});
    EXPECT_EQ(client.connected, 0);
}

// Close during the attempt reports at once. Waiting past the connection timeout shows that the
// abandoned attempt never adds a kDisconnectConnectFailed report.
TEST_F(Loopback, CloseWhileConnectingEndsTheConnectionOnceAndForAll)
{
    client.Connect(Localhost(UnusedUdpPort()));
    Run([] { return false; }, 50ms);
    client.Close();
    EXPECT_EQ(client.disconnects, std::vector<DisconnectReason>{Brannock::kDisconnectClosedHere});
    Run([] { return false; }, std::chrono::milliseconds(kTestTimeoutMs + 500));
    EXPECT_EQ(client.disconnects.size(), 1u);
}

TEST_F(Loopback, ANewConnectClosesTheAttemptItReplacesAndOneOutcomeStandsForBoth)
{
    // Confirmed twice while the first attempt is still connecting (nothing
    // listens there), then a third time while the second is up.
    client.Connect(Localhost(UnusedUdpPort()));
    Run([] { return false; }, 50ms);
    // The second Connect replaces the first attempt, which is still waiting on a port where
    // nothing listens, without any report.
    client.Connect(Localhost(port));
    ASSERT_TRUE(Run([&] { return client.connected == 1 && server.Count(ServerEvent::Connected) == 1; }));
    EXPECT_TRUE(client.disconnects.empty()) << "the replaced attempt ends without a report of its own";
    const Brannock::ConnectionId first = server.Of(ServerEvent::Connected)[0].connection;

    // Replacing a connection that was up reports kDisconnectClosedHere inside Connect. The server
    // sees its first connection closed by the peer, while the new one stays counted.
    client.Connect(Localhost(port));
    EXPECT_EQ(client.disconnects, std::vector<DisconnectReason>{Brannock::kDisconnectClosedHere})
        << "a connection that was up is reported closed";
    ASSERT_TRUE(Run([&] { return client.connected == 2 && server.Count(ServerEvent::Disconnected) == 1; }));
    EXPECT_EQ(server.Of(ServerEvent::Disconnected)[0].connection, first);
    EXPECT_EQ(server.Of(ServerEvent::Disconnected)[0].reason, Brannock::Server::kDisconnectClosedByPeer);
    EXPECT_EQ(server.GetClientCount(), 1u);

    // Nothing more comes of the replaced attempts.
    Run([] { return false; }, std::chrono::milliseconds(kTestTimeoutMs + 500));
    EXPECT_EQ(client.disconnects.size(), 1u);
    EXPECT_EQ(client.connected, 2);
    EXPECT_TRUE(client.IsConnected());
}

TEST(ClientLookup, TheAddressIsSplitAtTheLastColon)
{
    struct Case
    {
        std::string address;
        const char* host;
        const char* port;
    };
    // An address without a colon, the empty one included, gets port 25681. Text after an embedded
    // null byte is ignored, as the 13-byte case shows.
    const Case cases[] = {
        {"farlink.example", "farlink.example", "25681"},
        {"10.0.0.7:11778", "10.0.0.7", "11778"},
        {"a:b:c", "a:b", "c"},            // so an IPv6 literal cannot be given
        {"::1", ":", "1"},
        {"host:", "host", ""},
        {std::string("host:123\0junk", 13), "host", "123"},
        {"", "", "25681"},
    };
    for (const Case& c : cases)
    {
        const Brannock::Client::HostAndPort split = Brannock::Client::SplitAddress(c.address);
        EXPECT_EQ(split.host, c.host) << c.address;
        EXPECT_EQ(split.port, c.port) << c.address;
    }
}

// A port text the system's lookup would take and reduce to 16 bits (99999
// reached port 34463) connects nowhere: every text but a whole number from 1
// to 65535 ends the attempt as an unresolvable address, without asking a name
// server, and says why.
TEST(ClientLookup, OnlyAPortFromOneTo65535IsLookedUpAnyOtherEndsAsUnresolvable)
{
    ResolverTesting::StandInNameServer names;
    names.UseInThisProcess(2000);
    struct Case
    {
        std::string address;
        uint16_t port; // 0: refused
    };
    // Leading zeros are accepted: "0011778" parses as 11778, while "00000" still gives 0 and is
    // refused. Signs, spaces, hex, letters, full-width digits, anything above 65535 and the empty
    // port after a trailing colon are all refused.
    const Case cases[] = {
        {"farlink.test", 25681},
        {"farlink.test:11778", 11778},
        {"farlink.test:1", 1},
        {"farlink.test:65535", 65535},
        {"farlink.test:0011778", 11778},
        {"farlink.test:65536", 0},
        {"farlink.test:99999", 0},
        {"farlink.test:4294967297", 0}, // 1 once cut to 32 bits
        {"farlink.test:0", 0},
        {"farlink.test:00000", 0},
        {"farlink.test:-1", 0},
        {"farlink.test:+80", 0},
        {"farlink.test:", 0},
        {"farlink.test: 80", 0},
        {"farlink.test:80 ", 0},
        {"farlink.test:0x50", 0},
        {"farlink.test:8O", 0},
        {"farlink.test:\xEF\xBC\x98\xEF\xBC\x90", 0}, // full-width digits
        {"farlink.test:" + std::string(10000, '9'), 0},
        {"127.0.0.1:99999", 0},
        {":", 0},
    };
    for (const Case& c : cases)
    {
        // The printable form of the address labels every failure and is the prefix the refusal
        // text must start with.
        const std::string printable = Brannock::AddressLookup::PrintableText(c.address);
        const std::string portText = Brannock::Client::SplitAddress(c.address).port;
        EXPECT_EQ(Brannock::AddressLookup::ParsePort(portText), c.port) << printable;

        const size_t queriesBefore = names.Count("query");
        // A fresh client for each case keeps each case's reports its own.
        RecordingClient client;
        client.Connect(c.address);
        // Every case ends as kDisconnectUnresolvable, the accepted ports too. What tells the cases
        // apart is whether a query was sent and whether a refusal text was recorded.
        ASSERT_TRUE(RunUntil([&] { return !client.disconnects.empty(); }, 5s, {}, {&client})) << printable;
        // 20 ms more would catch a second report.
        RunUntil([] { return false; }, 20ms, {}, {&client});
        EXPECT_EQ(client.disconnects, std::vector<DisconnectReason>{Brannock::kDisconnectUnresolvable}) << printable;
        const bool lookedUp = names.Count("query") > queriesBefore;
        if (c.port != 0)
        {
            EXPECT_TRUE(lookedUp) << printable;
            EXPECT_TRUE(client.refusals.empty()) << printable;
            continue;
        }
        EXPECT_FALSE(lookedUp) << printable;
        ASSERT_EQ(client.refusals.size(), 1u) << printable;
        const std::string& refusal = client.refusals[0];
        // The refusal begins with the printable address, a colon and the quoted port text. It
        // stays under 500 characters even for the 10,000-digit port.
        EXPECT_EQ(refusal.rfind(printable + ": \"", 0), 0u) << refusal;
        EXPECT_NE(refusal.find("\" is not a port from 1 to 65535"), std::string::npos) << refusal;
        EXPECT_LT(refusal.size(), 500u) << "the text is bounded";
    }
}

// A client whose lookup hangs (its name server never answers) is destroyed
// at once: nothing reaches the owner, whose object is gone, no connection is
// opened on its behalf, and the lookup ends later on its own.
TEST(ClientLookup, DestroyingAClientWithALookupInFlightWaitsForNothingAndReportsNothing)
{
    // Records where the client's end does not take the records with it.
    class ReportingClient final : public Brannock::Client
    {
    public:
        explicit ReportingClient(std::vector<std::string>& reports) : m_reports(reports) {}
        void OnMessage(const uint8_t*, uint32_t) override { m_reports.push_back("message"); }
        void OnConnected() override { m_reports.push_back("connected"); }
        void OnDisconnected(DisconnectReason reason) override { m_reports.push_back(std::to_string(reason)); }
        void OnUpdate() override {}

    private:
        std::vector<std::string>& m_reports;
    };

    ResolverTesting::StandInNameServer names;
    names.UseInThisProcess(3000);
    FarlinkTransport::SetConnectionTimeoutMs(kTestTimeoutMs);
    RecordingServer server;
    ASSERT_TRUE(server.Host(0, 1000, false));
    const std::string port = std::to_string(server.GetListenPort());
    std::vector<std::string> reports;
    std::chrono::steady_clock::duration longestEnd{};
    for (const std::string& address : {"hang.test:" + port, "127.0.0.1:" + port})
    {
        auto client = std::make_unique<ReportingClient>(reports);
        client->Connect(address);
        if (address.rfind("hang", 0) == 0)
        {
            ASSERT_TRUE(names.WaitFor("query", "hang.test", 5s));
            client->Update();
        }
        // Only the destruction is timed, and the longest of the two must stay well below the
        // lookup's duration.
        const auto start = std::chrono::steady_clock::now();
        client.reset();
        longestEnd = std::max(longestEnd, std::chrono::steady_clock::now() - start);
    }
    // Well below the lookup's 3 s, with room for a loaded machine.
    EXPECT_LT(longestEnd, 1500ms);
    EXPECT_FALSE(names.First("ended", "hang.test").has_value()) << "the lookup was still running";
    // The lookup still ends on its own later, within 10 s.
    const auto ended = names.WaitFor("ended", "hang.test", 10s);
    ASSERT_TRUE(ended.has_value());
    // 300 ms of server Updates show that neither client's address led to a connection and that no
    // callback reached the destroyed clients.
    RunUntil([] { return false; }, 300ms, {&server}, {});
    EXPECT_EQ(server.Count(ServerEvent::Connected), 0u);
    EXPECT_TRUE(reports.empty());
}

// libuv's pool gives each running lookup a thread of its own until the
// system's resolver returns, however long a silent name server keeps it.
// Four names given up while their lookups hang hold up neither the name
// typed next nor an address, which is connected to without a lookup.
TEST(ClientLookup, LookupsGivenUpWhileTheNameServerIsSilentHoldUpNothingTypedAfterThem)
{
    ResolverTesting::StandInNameServer names;
    // Long enough that waiting for one of them would show.
    names.UseInThisProcess(4000);
    FarlinkTransport::SetConnectionTimeoutMs(kTestTimeoutMs);
    RecordingServer server;
    ASSERT_TRUE(server.Host(0, 1000, false));
    RecordingClient client;
    // Each Connect gives up the previous name's lookup. The 150 ms between them lets Updates run
    // while the lookups hang.
    for (int i = 0; i < 4; ++i)
    {
        const std::string name = "hang" + std::to_string(i) + ".test";
        client.Connect(name + ":11778");
        ASSERT_TRUE(names.WaitFor("query", name, 2s)) << name << " was not looked up";
        RunUntil([] { return false; }, 150ms, {&server}, {&client});
    }

    client.Connect("answered.test:11778");
    const auto typed = std::chrono::steady_clock::now();
    const auto asked = names.WaitFor("query", "answered.test", 2s);
    ASSERT_TRUE(asked.has_value()) << "the next name waited for the hung lookups";
    EXPECT_LT(*asked - typed, 1s);
    // The answered name still ends as kDisconnectUnresolvable, which is the only disconnect report
    // in this test.
    ASSERT_TRUE(RunUntil([&] { return !client.disconnects.empty(); }, 2s, {&server}, {&client}));
    EXPECT_EQ(client.disconnects, std::vector<DisconnectReason>{Brannock::kDisconnectUnresolvable});

    const std::string address = Localhost(server.GetListenPort());
    client.Connect(address);
    ASSERT_TRUE(RunUntil([&] { return client.connected == 1; }, 2s, {&server}, {&client}));
    EXPECT_FALSE(names.First("query", "127.0.0.1").has_value());
    // The four hung lookups are still running at this point, and none of them has produced a
    // report.
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(names.First("ended", "hang" + std::to_string(i) + ".test").has_value())
            << "the lookups were still hanging";
    EXPECT_EQ(client.disconnects.size(), 1u) << "the given-up lookups end unheard";
}

// Close right after Connect with a numeric address reports nothing before it returns. The
// kDisconnectClosedHere report arrives in a later Update, and no connection reaches the server.
TEST_F(Loopback, CloseBeforeAnAddressIsConnectedToReportsFourAndConnectsNothing)
{
    client.Connect(Localhost(port));
    client.Close();
    EXPECT_TRUE(client.disconnects.empty());
    Run([] { return false; }, 300ms);
    EXPECT_EQ(client.disconnects, std::vector<DisconnectReason>{Brannock::kDisconnectClosedHere});
    EXPECT_EQ(server.Count(ServerEvent::Connected), 0u);
}

TEST_F(Loopback, LocalhostResolvesWhicheverFamilyComesFirst)
{
    client.Connect("localhost:" + std::to_string(port));
    // Waiting for either outcome lets a failed attempt show up as a wrong count rather than as a
    // timeout.
    ASSERT_TRUE(Run([&] { return client.connected == 1 || !client.disconnects.empty(); }));
    EXPECT_EQ(client.connected, 1);
}

TEST(ClientLookup, NamesUnderInvalidAreRefusedWithoutALookup)
{
    struct Case
    {
        const char* host;
        bool reserved;
    };
    // Matching ignores case and one trailing dot, and needs "invalid" to be the whole last label.
    // So "x.invalidx" and "invalid.example" are not reserved, and neither are the empty name and
    // ".".
    const Case cases[] = {
        {"invalid", true},          {"no-such-host.invalid", true}, {"A.B.INVALID", true},
        {"x.invalid.", true},       {"invalid.", true},             {"notinvalid", false},
        {"invalid.example", false}, {"x.invalidx", false},          {"localhost", false},
        {"", false},                {".", false},                   {"127.0.0.1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Brannock::IsReservedInvalidName(c.host), c.reserved) << c.host;
}

// Connect itself reports nothing. The single kDisconnectUnresolvable arrives during a later
// Update, and 100 ms more checks that it is not repeated.
TEST(ClientLookup, UnresolvableHostReportsThreeOnceInALaterUpdate)
{
    // A name under .invalid: refused without asking a name server.
    RecordingClient client;
    client.Connect("no-such-host.invalid:11778");
    EXPECT_TRUE(client.disconnects.empty());
    ASSERT_TRUE(RunUntil([&] { return !client.disconnects.empty(); }, 10s, {}, {&client}));
    RunUntil([] { return false; }, 100ms, {}, {&client});
    EXPECT_EQ(client.disconnects, std::vector<DisconnectReason>{Brannock::kDisconnectUnresolvable});
}

TEST(ClientLookup, AnAddressTheLayerCannotReachReportsOne)
{
    // Split at the last colon: host 2001:db8::1, port 11778; ENet has no IPv6.
    RecordingClient client;
    client.Connect("2001:db8::1:11778");
    ASSERT_TRUE(RunUntil([&] { return !client.disconnects.empty(); }, 5s, {}, {&client}));
    RunUntil([] { return false; }, 100ms, {}, {&client});
    // The host split off here cannot be reached and ends as kDisconnectLocalProblem, not as an
    // unresolvable name.
    EXPECT_EQ(client.disconnects, std::vector<DisconnectReason>{Brannock::kDisconnectLocalProblem});
}

// Close while the lookup still waits in libuv's queue reports nothing at once.
// kDisconnectClosedHere arrives through the Updates after the workers are freed.
TEST(ClientLookup, CloseBeforeTheLookupStartedReportsFour)
{
    // Occupy every worker of libuv's pool so that the lookup stays queued.
    constexpr int kWorkers = 4;
    // libuv reads UV_THREADPOOL_SIZE when its pool first starts. A size of 4 matches kWorkers, so
    // four blocked items leave no worker free.
    setenv("UV_THREADPOOL_SIZE", "4", 1);
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable changed;
        int busy = 0;
        bool open = false;
    } gate;
    // A separate loop used only to queue the blocking items; its data field hands each work
    // callback the gate.
    uv_loop_t blockers;
    uv_loop_init(&blockers);
    blockers.data = &gate;
    uv_work_t work[kWorkers];
    for (uv_work_t& item : work)
    {
        uv_queue_work(
            &blockers, &item,
            [](uv_work_t* request) {
                auto* g = static_cast<Gate*>(request->loop->data);
                std::unique_lock lock(g->mutex);
                // Each worker counts itself busy, wakes the waiting test thread, then blocks until
                // the gate opens.
                ++g->busy;
                g->changed.notify_all();
                g->changed.wait(lock, [g] { return g->open; });
            },
            nullptr);
    }
    {
        std::unique_lock lock(gate.mutex);
        // Waits until all four workers are blocked, so that the client's lookup can only queue
        // behind them.
        ASSERT_TRUE(gate.changed.wait_for(lock, 5s, [&] { return gate.busy == kWorkers; }));
    }

    RecordingClient client;
    client.Connect("localhost:11778");
    client.Close();
    EXPECT_TRUE(client.disconnects.empty());
    {
        std::lock_guard lock(gate.mutex);
        gate.open = true;
    }
    gate.changed.notify_all();
    // uv_run returns once the four work items have finished and no request is left, after which
    // the loop can be closed.
    uv_run(&blockers, UV_RUN_DEFAULT);
    uv_loop_close(&blockers);

    // The report arrives only through the client's Updates.
    ASSERT_TRUE(RunUntil([&] { return !client.disconnects.empty(); }, 5s, {}, {&client}));
    EXPECT_EQ(client.disconnects, std::vector<DisconnectReason>{Brannock::kDisconnectClosedHere});
}

namespace
{
    // A listener that accepts connections but leaves the clock syncs to the
    // test.
    class SilentListener
    {
    public:
        // The library's callback receives no listener object, so the accepted connection's handle
        // lives in the static s_accepted. InitNetworking here is paired with ShutdownNetworking in
        // the destructor.
        SilentListener()
        {
            Brannock::InitNetworking();
            SteamNetworkingIPAddr address;
            // With port 0 the library picks the port, which is read back below.
            address.SetIPv4(0x7F000001, 0);
            SteamNetworkingConfigValue_t option;
            option.SetPtr(k_ESteamNetworkingConfig_Callback_ConnectionStatusChanged,
                          reinterpret_cast<void*>(&SilentListener::OnStatusChanged));
            m_socket = SteamNetworkingSockets()->CreateListenSocketIP(address, 1, &option);
            SteamNetworkingSockets()->GetListenSocketAddress(m_socket, &address);
            port = address.m_port;
        }
        ~SilentListener()
        {
            SteamNetworkingSockets()->CloseListenSocket(m_socket);
            Brannock::ShutdownNetworking();
        }

        void Send(const std::string& datagram)
        {
            // Reliable sending keeps the datagrams in the order they were sent.
            SteamNetworkingSockets()->SendMessageToConnection(s_accepted, datagram.data(),
                                                              static_cast<uint32_t>(datagram.size()),
                                                              k_nSteamNetworkingSend_Reliable, nullptr);
        }

        static inline HSteamNetConnection s_accepted = 0;
        uint16_t port = 0;

    private:
        static void OnStatusChanged(SteamNetConnectionStatusChangedCallback_t* change)
        {
            // Only a connection in the Connecting state is accepted, and the last one accepted
            // replaces any earlier handle.
            if (change->m_info.m_eState == k_ESteamNetworkingConnectionState_Connecting &&
                SteamNetworkingSockets()->AcceptConnection(change->m_hConn) == k_EResultOK)
                s_accepted = change->m_hConn;
        }

        HSteamListenSocket m_socket = 0;
    };
}

TEST(ClientReceive, OnlyAFullClockSyncCountsOnlyTheFirstCallsOnConnectedAndJunkIsDropped)
{
    FarlinkTransport::SetConnectionTimeoutMs(kTestTimeoutMs);
    SilentListener listener;
    RecordingClient client;
    // s_accepted is static and survives from earlier listeners, so it is cleared before waiting
    // for a new accept.
    SilentListener::s_accepted = 0;
    client.Connect(Localhost(listener.port));
    ASSERT_TRUE(RunUntil([&] { return SilentListener::s_accepted != 0; }, 5s, {}, {&client}));
    // 100 ms after the accept, with no clock sync sent, the client must still not count as
    // connected.
    RunUntil([] { return false; }, 100ms, {}, {&client});
    EXPECT_FALSE(client.IsConnected());

    listener.Send(std::string("\x01\x00\x00\x00\x10", 5)); // short clock sync
    listener.Send(ClockSyncDatagram(0));                       // a time the clock refuses
    listener.Send(std::string("\x02\x05zz", 4));              // not snappy data
    listener.Send(std::string("\x03zzz", 4));                  // unknown kind
    listener.Send(std::string());
    // A kind-0 message is delivered even though the client is not yet connected.
    listener.Send(std::string("\0first", 6));
    ASSERT_TRUE(RunUntil([&] { return client.messages.size() == 1; }, 5s, {}, {&client}));
    // None of the datagrams so far was a valid sync, so OnConnected has not run.
    EXPECT_EQ(client.connected, 0);
    EXPECT_FALSE(client.IsConnected());

    // Two valid syncs follow: only the first calls OnConnected, and the clock ends between 50,000
    // and 61,000, following the samples.
    listener.Send(ClockSyncDatagram(50'000));
    listener.Send(ClockSyncDatagram(60'000));
    listener.Send(std::string("\0second", 7));
    ASSERT_TRUE(RunUntil([&] { return client.messages.size() == 2; }, 5s, {}, {&client}));
    EXPECT_EQ(client.connected, 1);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_GE(client.GetClock().GetTick(), 50'000u);
    EXPECT_LT(client.GetClock().GetTick(), 61'000u);
}

TEST(Threads, AServerAndClientsEachOnTheirOwnThreadSeeEveryEventOfTheirOwn)
{
    // Every RunCallbacks of the process hands out every status change, so
    // each object meets the others' changes on the wrong thread.
    FarlinkTransport::SetConnectionTimeoutMs(kTestTimeoutMs);
    constexpr int kClients = 3;
    constexpr int kMessages = 20;
    RecordingServer server;
    ASSERT_TRUE(server.Host(0, 1000, false));
    const uint16_t port = server.GetListenPort();
    std::atomic<bool> clientsDone{false};
    // This thread is the only one to call Update on the server until it is joined.
    std::thread serverThread([&] {
        // Until it took the last closes; its events are its thread's, read
        // only once it stopped.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // Stops once the clients are done and the server has seen at least one disconnect per
        // client, or after 30 s.
        while (!(clientsDone && server.Count(ServerEvent::Disconnected) >= static_cast<size_t>(kClients)) &&
               std::chrono::steady_clock::now() < deadline)
            server.Update();
    });

    std::vector<std::thread> clientThreads;
    std::vector<std::vector<DisconnectReason>> disconnects(kClients);
    std::vector<int> connected(kClients);
    for (int i = 0; i < kClients; ++i)
    {
        // Each client lives on its own thread and writes its results only to its own slot of
        // `connected` and `disconnects`. The main thread reads those slots after joining.
        clientThreads.emplace_back([&, i] {
            RecordingClient client;
            client.Connect(Localhost(port));
            // Messages are sent only if the connection came up within 8 s.
            if (RunUntil([&] { return client.connected == 1 || !client.disconnects.empty(); }, 8s, {}, {&client}) &&
                client.connected == 1)
            {
                for (int m = 0; m < kMessages; ++m)
                    SendPayload("from " + std::to_string(i), [&](Brannock::Packet& packet) { client.Send(packet, 0); });
                RunUntil([] { return false; }, 50ms, {}, {&client});
                client.Close();
            }
            RunUntil([] { return false; }, 100ms, {}, {&client});
            connected[i] = client.connected;
            disconnects[i] = client.disconnects;
        });
    }
    for (std::thread& thread : clientThreads)
        thread.join();
    // Set only after every client thread has joined, so the server loop cannot stop before the
    // last client closed.
    clientsDone = true;
    serverThread.join();

    for (int i = 0; i < kClients; ++i)
    {
        EXPECT_EQ(connected[i], 1) << i;
        EXPECT_EQ(disconnects[i], std::vector<DisconnectReason>{Brannock::kDisconnectClosedHere}) << i;
    }
    EXPECT_EQ(server.Count(ServerEvent::Connected), static_cast<size_t>(kClients));
    // 3 clients times 20 messages: 60 messages must reach the server.
    EXPECT_EQ(server.Count(ServerEvent::Message), static_cast<size_t>(kClients * kMessages));
    EXPECT_EQ(server.Count(ServerEvent::Disconnected), static_cast<size_t>(kClients));
    for (const ServerEvent& event : server.Of(ServerEvent::Disconnected))
        EXPECT_EQ(event.reason, Brannock::Server::kDisconnectClosedByPeer);
    EXPECT_EQ(server.GetClientCount(), 0u);
}
