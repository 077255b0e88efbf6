// Hostile clients against the real FarlinkServer executable: the server must
// keep serving the others, and its memory must stay bounded.

#include "ServerProcess.h"
#include "TestClient.h"
#include "support/HostilePayloads.h"

#include "framework/Packet.h"
#include "framework/Serialization.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace ServerTesting;

namespace
{
    // How far the server's resident memory may grow above its start. Under
    // AddressSanitizer freed blocks wait in its quarantine (256 MB by default)
    // before they are reused.
#if defined(__SANITIZE_ADDRESS__)
    constexpr size_t kMemoryAllowanceKiB = (256 + 320) * 1024;
#else
    constexpr size_t kMemoryAllowanceKiB = 256 * 1024;
#endif

    std::vector<uint8_t> GearBomb(const char* version) { return Brannock::Testing::GearBombDatagram(version); }

    // A real request near the transport's size limit: three entries whose
    // strings are 65535 random bytes each.
    Brannock::AuthenticationRequest LargeRealRequest(std::mt19937& random)
    {
        Brannock::AuthenticationRequest request = MakeJoinRequest();
        for (int i = 0; i < 3; ++i)
        {
            Brannock::GearItem item;
            item.id.resize(65535);
            item.variation.resize(65535);
            for (char& c : item.id)
                c = static_cast<char>(random());
            for (char& c : item.variation)
                c = static_cast<char>(random());
            request.gear.push_back(std::move(item));
        }
        return request;
    }

    // Two honest players; the mover's move must reach the watcher.
    bool MoveGetsThrough(TestClient& mover, TestClient& watcher, uint64_t tick)
    {
        Brannock::CharacterMoveRequest move;
        move.tick = tick;
        mover.Send(move);
        for (;;)
        {
            auto message = watcher.Next(10s);
            if (!message)
                return false;
            if (message->GetOpcode() != Brannock::NotifyCharacterMove::Opcode)
                continue;
            if (static_cast<Brannock::NotifyCharacterMove&>(*message).tick == tick)
                return true;
        }
    }

    // Waits for a join notice about a player with gear (the honest test
    // players have none), passing over other messages.
    bool GetsJoinNoticeWithGear(TestClient& client)
    {
        for (;;)
        {
            auto message = client.Next(10s);
            if (!message)
                return false;
            if (message->GetOpcode() == Brannock::NotifyPlayerJoined::Opcode &&
                !static_cast<Brannock::NotifyPlayerJoined&>(*message).gear.empty())
                return true;
        }
    }

    class BadInput : public testing::Test
    {
    protected:
        void SetUp() override
        {
            port = FreePort();
            server.WriteConfig(port);
            ASSERT_EQ(server.StartAndWait(), port) << server.Console();
            for (TestClient* client : {&mover, &watcher})
            {
                ASSERT_TRUE(client->Connect(port));
                client->Send(MakeJoinRequest());
                ASSERT_NE(client->NextAs<Brannock::AuthenticationResponse>(), nullptr);
            }
            ASSERT_TRUE(MoveGetsThrough(mover, watcher, 1));
            baselineKiB = server.StatusKiB("VmRSS");
        }

        void ReportMemory(const char* phase)
        {
            const size_t rss = server.StatusKiB("VmRSS");
            const size_t peak = server.StatusKiB("VmHWM");
            RecordProperty(std::string(phase) + "RssKiB", static_cast<int>(rss));
            std::printf("%s: server RSS %zu KiB (baseline %zu KiB, peak %zu KiB)\n", phase, rss, baselineKiB, peak);
        }

        ServerProcess server;
        uint16_t port = 0;
        TestClient mover;
        TestClient watcher;
        size_t baselineKiB = 0;
    };

    TEST_F(BadInput, FloodOfJunkFromAPlayerLeavesTheOthersServed)
    {
        // The attacker is a player, so that no kick ends its flood early.
        TestClient attacker;
        ASSERT_TRUE(attacker.Connect(port));
        attacker.Send(MakeJoinRequest());
        ASSERT_NE(attacker.NextAs<Brannock::AuthenticationResponse>(), nullptr);

        std::mt19937 random(1234);
        const std::vector<uint8_t> bomb = GearBomb("385f9dd");
        const auto start = std::chrono::steady_clock::now();
        size_t sent = 0;
        for (int round = 0; round < 10; ++round)
        {
            // Random datagrams of every kind, empty ones, kind bytes alone,
            // undecodable compressed ones and gear bombs, 500 per round.
            for (int i = 0; i < 500; ++i)
            {
                std::vector<uint8_t> junk(random() % 1200);
                for (uint8_t& byte : junk)
                    byte = static_cast<uint8_t>(random());
                switch (i % 10)
                {
                case 0: junk.clear(); break;
                case 1: junk.assign(1, 0); break;
                case 2: if (!junk.empty()) junk[0] = 2; break;
                case 3: if (junk.size() > 1) { junk[0] = 0; junk[1] = static_cast<uint8_t>(3 + random() % 253); } break;
                case 4: if (i % 50 == 4) junk = bomb; break;
                default: break;
                }
                attacker.SendDatagram(junk.data(), static_cast<uint32_t>(junk.size()));
                ++sent;
            }
            attacker.Pump();
            while (attacker.Next(0ms)) {}
            ASSERT_TRUE(server.IsRunning()) << server.Console();
        }
        const double floodSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("sent %zu hostile datagrams in %.2f s\n", sent, floodSeconds);

        const auto moveStart = std::chrono::steady_clock::now();
        EXPECT_TRUE(MoveGetsThrough(mover, watcher, 2)) << "the honest players must still be served";
        std::printf("an honest move got through %.0f ms after the flood\n",
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - moveStart).count());
        ReportMemory("AfterFlood");
        EXPECT_TRUE(server.IsRunning());
        EXPECT_LT(server.StatusKiB("VmRSS"), baselineKiB + kMemoryAllowanceKiB);
    }

    TEST_F(BadInput, LengthsBeyondThePayloadBuildNothing)
    {
        // The join request of a connection that has not authenticated, whose
        // 255 gear entries each claim two 65535-byte strings that never
        // follow: about 150 bytes once compressed. Nothing of it is built:
        // it is a packet that does not parse, and the connection stays.
        const std::vector<uint8_t> bomb = GearBomb("385f9dd");
        std::vector<uint8_t> datagram = bomb;
        Brannock::PacketView packet(datagram.data(), static_cast<uint32_t>(datagram.size()));
        packet.CompressForSending();
        ASSERT_LT(packet.GetDatagramSize(), 200u);
        std::printf("bomb: %zu bytes, %u compressed\n", bomb.size(), packet.GetDatagramSize());
        TestClient bomber;
        ASSERT_TRUE(bomber.Connect(port));
        for (int i = 0; i < 50; ++i)
            bomber.SendDatagram(packet.GetDatagram(), packet.GetDatagramSize());
        EXPECT_TRUE(server.WaitForConsole("(\\[error\\] Couldn't parse packet from [0-9a-f]+\\n[\\s\\S]*){5}"))
            << server.Console();
        ASSERT_TRUE(MoveGetsThrough(mover, watcher, 3)) << server.Console();
        EXPECT_TRUE(bomber.StaysQuiet(200ms));
        EXPECT_TRUE(bomber.IsConnected());
        ReportMemory("AfterBombs");
        // Built, the 50 requests would have taken 33 MB each.
        EXPECT_LT(server.StatusKiB("VmHWM"), baselineKiB + 24 * 1024);

        // A real request of nearly 400 KB still joins.
        std::mt19937 random(99);
        TestClient large;
        ASSERT_TRUE(large.Connect(port));
        large.Send(LargeRealRequest(random));
        EXPECT_NE(large.NextAs<Brannock::AuthenticationResponse>(10s), nullptr);
        for (TestClient* other : {&mover, &watcher})
            EXPECT_TRUE(GetsJoinNoticeWithGear(*other)) << server.Console();
        ASSERT_TRUE(MoveGetsThrough(mover, watcher, 4));

        // Bad versions after a bomb are kicked, again and again.
        for (int i = 0; i < 20; ++i)
        {
            TestClient kicked;
            ASSERT_TRUE(kicked.Connect(port));
            const std::vector<uint8_t> badBomb = GearBomb("bad");
            kicked.SendDatagram(badBomb.data(), static_cast<uint32_t>(badBomb.size()));
            kicked.Send(MakeJoinRequest("bad"));
            EXPECT_TRUE(kicked.WaitClosed());
        }
        ASSERT_TRUE(MoveGetsThrough(mover, watcher, 5));
        ReportMemory("AfterKicks");
        EXPECT_LT(server.StatusKiB("VmRSS"), baselineKiB + kMemoryAllowanceKiB);
    }
}
