/*
 * Tests the transport through a UdpRelay that sits between client and server and drops,
 * duplicates, reorders, delays or swallows datagrams. The fixture hosts a RecordingServer,
 * connects the RecordingClient to the relay's port, and pumps both sides with RunUntil. The checks
 * cover reliable messages arriving once and in order both ways, a silent peer being lost within
 * the timeout, an idle but answering peer being kept, and the first clock sync being corrected for
 * latency.
 */
#include "support/LoopbackHarness.h"
#include "UdpRelay.h"

#include "framework/Packet.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace Brannock::Testing;
using namespace TransportTests;
using namespace std::chrono_literals;

namespace
{
    class LossyLink : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            FarlinkTransport::SetConnectionTimeoutMs(kTestTimeoutMs);
            ASSERT_TRUE(server.Host(0, 1000, false));
        }

        // Pumps server and client until done returns true or the limit passes. Called with a
        // predicate that never holds, it simply lets time run.
        bool Run(const std::function<bool()>& done, std::chrono::milliseconds limit)
        {
            return RunUntil(done, limit, {&server}, {&client});
        }

        // The client dials the relay rather than the server, so every datagram crosses it. The
        // server-side connection id is kept for sends toward the client.
        void Connect(UdpRelay& relay)
        {
            client.Connect(Localhost(relay.Port()));
            ASSERT_TRUE(Run([&] { return client.connected == 1 && server.Count(ServerEvent::Connected) == 1; }, 8s));
            connection = server.Of(ServerEvent::Connected)[0].connection;
        }

        // The index is zero-padded to four digits, e.g. 7 gives "message 0007", so each message is
        // distinct.
        static std::string Numbered(int i)
        {
            char text[32];
            std::snprintf(text, sizeof(text), "message %04d", i);
            return text;
        }

        // A zero byte is prepended as the message's kind. The recorded events hold only the text
        // after it, which is why they compare directly to expected. The view points into buffer,
        // which outlives send.
        static void SendText(const std::string& text, const std::function<void(Brannock::Packet&)>& send)
        {
            std::string buffer = std::string(1, '\0') + text;
            Brannock::PacketView view(buffer.data(), static_cast<uint32_t>(buffer.size()));
            send(view);
        }

        RecordingServer server;
        RecordingClient client;
        Brannock::ConnectionId connection = 0;
    };
}

TEST_F(LossyLink, EveryReliableMessageArrivesOnceAndInOrder)
{
    UdpRelay relay(server.GetListenPort(), {.dropPercent = 10, .duplicatePercent = 10, .reorderPercent = 10}, 1234);
    Connect(relay);

    constexpr int kMessages = 300;
    std::vector<std::string> expected;
    for (int i = 0; i < kMessages; ++i)
    {
        expected.push_back(Numbered(i));
        SendText(expected.back(), [&](Brannock::Packet& packet) { client.Send(packet, 0); });
        SendText(expected.back(), [&](Brannock::Packet& packet) { server.Send(connection, packet, 0); });
        // Every 20th message, both sides are pumped for 5 ms, so the traffic goes out in paced
        // groups rather than all queued before any servicing.
        if (i % 20 == 0)
            Run([] { return false; }, 5ms);
    }
    ASSERT_TRUE(Run([&] { return server.Count(ServerEvent::Message) >= kMessages && client.messages.size() >= kMessages; },
                    10s));
    // The extra 100 ms lets any duplicate that slipped through show up as a surplus entry, which
    // the equality checks below would catch.
    Run([] { return false; }, 100ms);

    std::vector<std::string> atServer;
    for (const ServerEvent& event : server.Of(ServerEvent::Message))
        atServer.push_back(event.bytes);
    EXPECT_EQ(atServer, expected);
    EXPECT_EQ(client.messages, expected);
    EXPECT_TRUE(client.disconnects.empty());
    EXPECT_EQ(server.Count(ServerEvent::Disconnected), 0u);
    // Each counter must be positive, or the run never exercised the fault it claims to survive.
    EXPECT_GT(relay.dropped, 0);
    EXPECT_GT(relay.duplicated, 0);
    EXPECT_GT(relay.reordered, 0);
}

TEST_F(LossyLink, APeerThatFallsSilentIsLostOnBothSidesWithinTheTimeout)
{
    // Default options pass everything until Blackhole swallows all traffic from here on.
    UdpRelay relay(server.GetListenPort(), {}, 1);
    Connect(relay);
    relay.Blackhole();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Run([&] { return server.Count(ServerEvent::Disconnected) == 1 && !client.disconnects.empty(); },
                    std::chrono::milliseconds(3 * kTestTimeoutMs)));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound makes sure loss is not declared as soon as traffic stops.
    EXPECT_GE(elapsed, std::chrono::milliseconds(kTestTimeoutMs / 2));

    EXPECT_EQ(server.Of(ServerEvent::Disconnected)[0].reason, Brannock::Server::kDisconnectProblemDetectedLocally);
    EXPECT_EQ(client.disconnects, std::vector<Brannock::DisconnectReason>{Brannock::kDisconnectLocalProblem});
    EXPECT_EQ(server.GetClientCount(), 0u);
    EXPECT_FALSE(client.IsConnected());
}

TEST_F(LossyLink, AnIdlePeerThatStillAnswersIsKept)
{
    UdpRelay relay(server.GetListenPort(), {.dropPercent = 5}, 7);
    Connect(relay);
    // Twice the timeout with 5% loss: the layer's own traffic keeps getting answered, so neither
    // side drops the connection.
    Run([] { return false; }, std::chrono::milliseconds(2 * kTestTimeoutMs));
    EXPECT_TRUE(client.disconnects.empty());
    EXPECT_EQ(server.Count(ServerEvent::Disconnected), 0u);
    EXPECT_TRUE(client.IsConnected());
}

TEST_F(LossyLink, TheFirstClockSyncIsCorrectedByTheHandshakesRoundTrip)
{
    // 60 ms each way: the sync arrives 60 ms after the server stamped it.
    UdpRelay relay(server.GetListenPort(), {.latencyMs = 60}, 3);
    Connect(relay);
    // Without correction, the client would trail the server by the 60 ms one-way delay, a
    // difference near -60 that lies outside the 30 ms bound.
    const auto difference = static_cast<int64_t>(client.GetClock().GetTick()) - server.GetTick();
    EXPECT_LT(std::abs(difference), 30) << difference;
}
