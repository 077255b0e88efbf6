// What a peer can make the server log: text from the network is cut to a
// stated length, and the lines of connecting, failing and connecting again
// are limited per source address as well as per connection.

#include "server/LoggedText.h"
#include "server/PeerLineLimiter.h"

#include "CapturedLog.h"
#include "ServerProcess.h"
#include "TestClient.h"
#include "bench/FloodingClient.h"
#include "bench/HostileConnections.h"
#include "support/HostilePayloads.h"
#include "support/ManualTime.h"
#include "transport/NetworkingSockets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace
{
    size_t Count(const std::string& text, const std::string& what)
    {
        size_t count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++count;
        return count;
    }

    size_t LongestLine(const std::string& text)
    {
        std::istringstream lines(text);
        size_t longest = 0;
        for (std::string line; std::getline(lines, line);)
            longest = std::max(longest, line.size());
        return longest;
    }

    SteamNetworkingIPAddr IPv4(uint32_t ip, uint16_t port)
    {
        SteamNetworkingIPAddr address;
        address.SetIPv4(ip, port);
        return address;
    }
}

TEST(LoggedText, KeepsShortTextAndCutsLongTextWithItsLength)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::string logged;
    };
    const std::string sixtyFour(64, 'a');
    // "é" is two bytes; one that would be split at byte 64 is left out whole.
    const std::string accentAcrossTheCut = std::string(63, 'a') + "\xc3\xa9" + "zz";
    const Case cases[] = {
        {"empty", "", ""},
        {"exactly the limit", sixtyFour, sixtyFour},
        {"one byte over", sixtyFour + "b", sixtyFour + "... (65 bytes)"},
        {"a peer's version", std::string(65535, 'v'), std::string(64, 'v') + "... (65535 bytes)"},
        {"control characters", "a\nb\r\x1b[2J\x7f", "a?b??[2J?"},
        {"no character split", accentAcrossTheCut, std::string(63, 'a') + "... (67 bytes)"},
        {"whole character kept", std::string(62, 'a') + "\xc3\xa9zz", std::string(62, 'a') + "\xc3\xa9... (66 bytes)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoggedText(c.text), c.logged);
    }
}

namespace
{
    struct PeerLinesFixture : testing::Test
    {
        ServerTesting::CapturedLog log;
        Brannock::Testing::ManualTime time;
        PeerLineLimiter limiter{time};

        // One connection's life as a peer that reconnects at once: it arrives,
        // writes `bad` unparsable packets and ends.
        void Visit(uint64_t connection, uint32_t ip, int bad = 0)
        {
            limiter.Connected(connection, IPv4(ip, static_cast<uint16_t>(connection)));
            limiter.LogPerAddress(spdlog::level::info, connection, "Connection received", "Connection received {:x}",
                                  connection);
            for (int i = 0; i < bad; ++i)
                limiter.Log(spdlog::level::err, connection, "Couldn't parse packet", "Couldn't parse packet from {:x}",
                            connection);
            limiter.LogPerAddress(spdlog::level::info, connection, "Connection ended", "Connection ended {:x}",
                                  connection);
            limiter.Forget(connection);
        }
    };
}

TEST_F(PeerLinesFixture, AnAddressThatReconnectsWritesAFewLinesAMinuteAndCountsTheRest)
{
    constexpr uint32_t kAttacker = 0x7F000002;
    constexpr uint32_t kPlayer = 0x0A000001;
    // 1000 connections in 50 s, each with 20 bad packets: the connection's
    // own limit lets 5 through and sums up 15, the address's takes over.
    for (uint64_t connection = 1; connection <= 1000; ++connection)
    {
        Visit(connection, kAttacker, 20);
        time.Advance(50ms);
    }
    Visit(5000, kPlayer);
    const std::string during = log.Text();
    const size_t kPerKind = PeerLineLimiter::kAddressLinesPerWindow;
    EXPECT_EQ(Count(during, "] Connection received "), kPerKind + 1) << "the attacker's first few and the player's";
    EXPECT_EQ(Count(during, "] Connection ended "), kPerKind + 1);
    EXPECT_EQ(Count(during, "] Couldn't parse packet from "), kPerKind);
    EXPECT_EQ(Count(during, "more like this from connection"), kPerKind)
        << "the first few connections' summaries, then they count against the address";
    EXPECT_TRUE(log.Contains("[error] Couldn't parse packet... (15 more like this from connection 1 in the last 1 s)"));
    EXPECT_TRUE(log.Contains("[info] Connection received 1388\n")) << "another address is not held back";

    // The window closes: each kind is summed up once for the address, every
    // line accounted for.
    time.Advance(11s);
    limiter.Flush();
    const std::string after = log.Text();
    EXPECT_TRUE(log.Contains("[info] Connection received... (995 more like this from 127.0.0.2 in the last 61 s)"))
        << after;
    EXPECT_TRUE(log.Contains("[info] Connection ended... (995 more like this from 127.0.0.2 in the last 61 s)"));
    // 20000 bad packets: 5 written, and 5 summaries of 15; the address sums
    // up the 5 that each later connection let through, and apart from them
    // the 15 that each later connection had counted.
    EXPECT_TRUE(log.Contains("[error] Couldn't parse packet... (4995 more like this from 127.0.0.2 in the last 61 s)"))
        << after;
    EXPECT_TRUE(log.Contains("[error] Couldn't parse packet... (14925 more like this from 127.0.0.2 in the last 61 s)"))
        << after;
    EXPECT_LT(after.size(), 4000u);

    // A new window writes again.
    Visit(6000, kAttacker);
    EXPECT_TRUE(log.Contains("[info] Connection received 1770\n"));
}

TEST_F(PeerLinesFixture, AddressesAreCountedByIPv4AddressOrIPv6Prefix)
{
    SteamNetworkingIPAddr v6a;
    const uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1};
    v6a.SetIPv6(a, 1);
    SteamNetworkingIPAddr v6b = v6a;
    v6b.m_ipv6[15] = 2;
    EXPECT_EQ(PeerLineLimiter::AddressKey(v6a), PeerLineLimiter::AddressKey(v6b)) << "one /64";
    EXPECT_NE(PeerLineLimiter::AddressKey(IPv4(0x7F000001, 1)), PeerLineLimiter::AddressKey(IPv4(0x7F000002, 1)));
    EXPECT_EQ(PeerLineLimiter::AddressKey(IPv4(0x7F000001, 1)), PeerLineLimiter::AddressKey(IPv4(0x7F000001, 2)));

    for (uint64_t connection = 1; connection <= 20; ++connection)
    {
        limiter.Connected(connection, connection % 2 ? v6a : v6b);
        limiter.LogPerAddress(spdlog::level::info, connection, "Connection received", "Connection received {:x}",
                              connection);
        limiter.Forget(connection);
    }
    time.Advance(61s);
    limiter.Flush();
    EXPECT_TRUE(log.Contains("Connection received... (15 more like this from 2001:db8:1:2::/64 in the last 61 s)"))
        << log.Text();
}

namespace
{
    // The real server, and connections from 127.0.0.2 that follow a plan.
    struct PeerLogEndToEnd : testing::Test
    {
        void SetUp() override
        {
            server.WriteConfig(port);
            ASSERT_EQ(server.StartAndWait(), port) << server.Console();
        }

        static ServerTesting::HostileConnections::Plan FromOneAddress(size_t connections, std::vector<uint8_t> first)
        {
            ServerTesting::HostileConnections::Plan plan;
            plan.addresses = {"127.0.0.2"};
            plan.perAddress = connections;
            plan.first = std::move(first);
            return plan;
        }

        // Waits until `count` reaches `wanted`, for 60 s at most.
        static bool Reaches(const std::function<uint64_t()>& count, uint64_t wanted)
        {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (count() < wanted && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            return count() >= wanted;
        }

        ServerTesting::ServerProcess server;
        const uint16_t port = ServerTesting::FreePort();
    };

    // A client that opens connection after connection, each sending a join
    // request with a 65535-byte version, while a player joins from 127.0.0.1.
    TEST_F(PeerLogEndToEnd, ReconnectingWithAHugeVersionWritesShortLinesAndFewOfThem)
    {
        const auto plan = FromOneAddress(4, Brannock::Testing::LongVersionJoinDatagram(65535));
        ASSERT_LT(plan.first.size(), 4000u) << "it is compressed";
        constexpr uint64_t kConnections = 60;
        {
            ServerTesting::HostileConnections attacker(port, plan);
            ASSERT_TRUE(Reaches([&] { return attacker.Accepted(); }, kConnections));
            ASSERT_TRUE(server.WaitForConsole("> Bad version v{64}\\.\\.\\. \\(65535 bytes\\), id: "));
            // Let the server kick the connections that were still open.
            std::this_thread::sleep_for(500ms);
        }

        ServerTesting::TestClient player;
        ASSERT_TRUE(player.Connect(port));
        player.Send(ServerTesting::MakeJoinRequest());
        ASSERT_NE(player.NextAs<Brannock::AuthenticationResponse>(), nullptr);
        ASSERT_TRUE(server.WaitForConsole("1/4 player\\(s\\) online")) << "the player's lines are all written";
        const std::string console = server.Console();
        EXPECT_NE(console.find("Authentication Request received from 127.0.0.1:"), std::string::npos);

        EXPECT_LT(LongestLine(console), 300u);
        const std::string file = ServerTesting::ReadFile(server.LogFile());
        EXPECT_LT(LongestLine(file), 300u);
        const size_t kPerKind = PeerLineLimiter::kAddressLinesPerWindow;
        EXPECT_EQ(Count(console, "> Bad version"), kPerKind);
        EXPECT_EQ(Count(console, "Authentication Request received from 127.0.0.2"), kPerKind);
        EXPECT_LE(Count(console, "Connection received"), kPerKind + 1) << "the player's comes after the attacker's";
        EXPECT_LT(console.size(), 6000u) << console;
    }

    // One address joining with the right version and leaving at once, over
    // and over: a join's lines ("Create player with id" among them) are
    // limited per address like those of any other connection.
    TEST_F(PeerLogEndToEnd, JoiningAndLeavingAThousandTimesWritesAFewLines)
    {
        // Fewer than the 4 players the server lets in, so that none is refused.
        auto plan = FromOneAddress(3, ServerTesting::FrameMessage(ServerTesting::MakeJoinRequest()));
        plan.leaveOnAnswer = true;
        constexpr uint64_t kJoins = 1000;
        {
            ServerTesting::HostileConnections visitor(port, plan);
            ASSERT_TRUE(Reaches([&] { return visitor.Answered(); }, kJoins)) << visitor.Answered();
        }
        // A bad version from another address: its warning flushes the file.
        ServerTesting::TestClient marker;
        ASSERT_TRUE(marker.Connect(port));
        marker.Send(ServerTesting::MakeJoinRequest("0000000"));
        ASSERT_TRUE(marker.WaitClosed());
        ASSERT_TRUE(server.WaitForConsole("Bad version 0000000"));

        const std::string console = server.Console();
        const size_t kPerKind = PeerLineLimiter::kAddressLinesPerWindow;
        EXPECT_EQ(Count(console, "Create player with id"), kPerKind) << console;
        EXPECT_EQ(Count(console, "Authentication Request received from 127.0.0.2"), kPerKind);
        EXPECT_EQ(Count(console, "player(s) online"), kPerKind) << "joins and leaves are one kind";
        EXPECT_LT(console.size(), 6000u) << console;
        EXPECT_LT(ServerTesting::ReadFile(server.LogFile()).size(), 6000u);
    }
}
