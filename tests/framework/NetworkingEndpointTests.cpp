// Status changes reach the object whose connection changed, whichever
// object's update the library hands them to.

#include "support/LoopbackHarness.h"

#include "framework/NetworkingEndpoint.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Brannock::Testing;
using namespace std::chrono_literals;
using Brannock::DisconnectReason;

namespace
{
    class Endpoints : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            FarlinkTransport::SetConnectionTimeoutMs(kTestTimeoutMs);
            ASSERT_TRUE(server.Host(0, 1000, false));
            port = server.GetListenPort();
        }

        // Connects `client`, updating it and the server, and returns the
        // server's id of the connection. A client connected before keeps its
        // clock and reports no second OnConnected.
        Brannock::ConnectionId Connect(RecordingClient& client)
        {
            const size_t before = server.Count(ServerEvent::Connected);
            client.Connect(Localhost(port));
            EXPECT_TRUE(RunUntil(
                [&] { return client.connected == 1 && server.Count(ServerEvent::Connected) == before + 1; }, 5s,
                {&server}, {&client}));
            return server.Of(ServerEvent::Connected).back().connection;
        }

        RecordingServer server;
        uint16_t port = 0;
    };
}

TEST_F(Endpoints, ACloseMetByAnotherObjectsUpdateWaitsForItsOwnersUpdateAndIsReportedOnce)
{
    RecordingClient bystander;
    RecordingClient client;
    Connect(bystander);
    const Brannock::ConnectionId connection = Connect(client);

    {
        std::string buffer("\0last words", 11);
        Brannock::PacketView packet(buffer.data(), static_cast<uint32_t>(buffer.size()));
        server.Send(connection, packet, 0);
    }
    server.Kick(connection);
    // Only the server and the bystander run the library's callbacks until the
    // close has certainly been handed out.
    RunUntil([] { return false; }, 500ms, {&server}, {&bystander});
    EXPECT_TRUE(client.disconnects.empty());
    EXPECT_TRUE(bystander.disconnects.empty());

    client.Update();
    EXPECT_EQ(client.messages, std::vector<std::string>{"last words"});
    EXPECT_EQ(client.disconnects, std::vector<DisconnectReason>{Brannock::kDisconnectClosedByServer});
    RunUntil([] { return false; }, 100ms, {&server}, {&bystander, &client});
    EXPECT_EQ(client.disconnects.size(), 1u);
    EXPECT_TRUE(bystander.disconnects.empty());
    EXPECT_EQ(server.Count(ServerEvent::Disconnected), 1u);
}

TEST_F(Endpoints, AChangeForAnEndpointAlreadyDestroyedReachesNobody)
{
    // A connection opened with an endpoint's options outlives the endpoint.
    RecordingClient bystander;
    Connect(bystander);
    HSteamNetConnection orphan = k_HSteamNetConnection_Invalid;
    {
        int reports = 0;
        Brannock::NetworkingEndpoint endpoint(
            &reports, [](void* owner, const Brannock::NetworkingEndpoint::StatusChange&) { ++*static_cast<int*>(owner); });
        const Brannock::NetworkingEndpoint::ConnectionOptions options = endpoint.MakeConnectionOptions();
        SteamNetworkingIPAddr address;
        address.SetIPv4(0x7F000001, port);
        orphan = endpoint.Sockets()->ConnectByIPAddress(address, static_cast<int>(options.size()), options.data());
        ASSERT_TRUE(RunUntil([&] { return server.Count(ServerEvent::Connected) == 2; }, 5s, {&server}, {&bystander}));
    }
    const Brannock::ConnectionId accepted = server.Of(ServerEvent::Connected).back().connection;

    // Its close is handed out after the endpoint is gone.
    server.Kick(accepted);
    RunUntil([] { return false; }, 500ms, {&server}, {&bystander});
    EXPECT_TRUE(bystander.disconnects.empty());
    EXPECT_EQ(bystander.connected, 1);
    SteamNetworkingSockets()->CloseConnection(orphan, 0, nullptr, false);
}
