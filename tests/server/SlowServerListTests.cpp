// A server whose list is slow or sends without end, as its players and its
// operator see it: moves keep being relayed, Ctrl+C ends it, its memory stays.

#include "server/FarlinkServer.h"
#include "server/ServerListAnnouncer.h"
#include "server/StopSignals.h"

#include "ServerListTestEnvironment.h"
#include "ServerProcess.h"
#include "TestClient.h"
#include "TestHttpsServer.h"
#include "TricklingTlsList.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

using namespace ServerTesting;
using namespace std::chrono_literals;

namespace
{
    // Names the list the child serves beside its server.
    constexpr const char* kChildListVariable = "FARLINK_SLOW_LIST_CHILD";
    constexpr auto kAnnounceInterval = 2s;
    // One byte a second, for longer than a test looks.
    constexpr size_t kTrickledBytes = 17;
    constexpr size_t kHugeAnswerBytes = 100 * 1024 * 1024;
    constexpr size_t kHugeAnswerPieceBytes = 64 * 1024;

    // The list answers 500 with a body of kHugeAnswerBytes, made as it is sent.
    void AnswerHugely(httplib::Server& routes)
    {
        routes.Post(ServerListAnnouncer::kAnnouncePath, [](const httplib::Request&, httplib::Response& response) {
            response.status = 500;
            response.set_content_provider(kHugeAnswerBytes, "text/plain",
                                          [](size_t, size_t length, httplib::DataSink& sink) {
                                              const std::string piece(std::min(length, kHugeAnswerPieceBytes), '0');
                                              return sink.write(piece.data(), piece.size());
                                          });
        });
    }

    // This program, running the child test below as the server program runs:
    // its stop signals, its server, beside the list `list` names.
    class ChildServer : public ServerProcess
    {
    public:
        explicit ChildServer(const std::string& list)
            : ServerProcess(std::filesystem::read_symlink("/proc/self/exe"),
                            {"--gtest_filter=SlowServerList.DISABLED_ServerChild", "--gtest_also_run_disabled_tests"})
        {
            SetEnvironment(kChildListVariable, list);
            WriteConfig(FreePort());
        }

        // Ctrl+C; how long the server then took to end, or nothing when it
        // did not within `timeout`. Its exit code in `code`.
        std::optional<std::chrono::milliseconds> Interrupt(int& code, std::chrono::milliseconds timeout = 10s)
        {
            const auto start = std::chrono::steady_clock::now();
            Signal(SIGINT);
            const std::optional<int> exited = WaitForExit(timeout);
            if (!exited)
                return std::nullopt;
            code = *exited;
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        }

        size_t Count(const std::string& text) const
        {
            const std::string console = Console();
            size_t count = 0;
            for (size_t at = console.find(text); at != std::string::npos; at = console.find(text, at + 1))
                ++count;
            return count;
        }
    };

    // A player that has joined.
    std::unique_ptr<TestClient> Join(uint16_t port)
    {
        auto player = std::make_unique<TestClient>();
        if (!player->Connect(port))
            return nullptr;
        player->Send(MakeJoinRequest());
        if (player->NextAs<Brannock::AuthenticationResponse>() == nullptr)
            return nullptr;
        return player;
    }

    struct RelayFigures
    {
        std::chrono::milliseconds LongestGap{0};
        size_t Relayed = 0;
    };

    // Both players send a move every 100 ms for `duration`; the longest time
    // either went without a move relayed from the other, the end of the
    // window included.
    RelayFigures RelayMoves(TestClient& first, TestClient& second, std::chrono::milliseconds duration)
    {
        using Clock = std::chrono::steady_clock;
        const std::array<TestClient*, 2> players{&first, &second};
        const auto start = Clock::now();
        const auto end = start + duration;
        std::array<Clock::time_point, 2> lastRelayed{start, start};
        RelayFigures figures;
        Brannock::CharacterMoveRequest move;
        move.movement = {1.0f, 2.0f, 3.0f, 4.0f, 90.0f};
        auto nextSend = start;
        for (auto now = start; now < end; now = Clock::now())
        {
            if (now >= nextSend)
            {
                ++move.tick;
                for (TestClient* player : players)
                    player->Send(move);
                nextSend += 100ms;
            }
            for (size_t i = 0; i < players.size(); ++i)
            {
                players[i]->Pump();
                while (players[i]->PendingMessages() > 0)
                {
                    if (players[i]->Next(0ms)->GetOpcode() != Brannock::NotifyCharacterMove::Opcode)
                        continue;
                    const auto at = Clock::now();
                    figures.LongestGap = std::max(
                        figures.LongestGap, std::chrono::duration_cast<std::chrono::milliseconds>(at - lastRelayed[i]));
                    lastRelayed[i] = at;
                    ++figures.Relayed;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        for (const Clock::time_point last : lastRelayed)
            figures.LongestGap =
                std::max(figures.LongestGap, std::chrono::duration_cast<std::chrono::milliseconds>(end - last));
        return figures;
    }
}

// Runs only as the child of the tests below: a server announcing itself
// every kAnnounceInterval to the list the environment names, set up as the
// program's entry sets it up.
TEST(SlowServerList, DISABLED_ServerChild)
{
    const char* list = std::getenv(kChildListVariable);
    if (list == nullptr)
        GTEST_SKIP() << "runs as the child of the SlowServerList tests";

    // Before any thread starts, so that every thread leaves the signals to it.
    StopSignals signals;
    std::optional<TricklingTlsList> trickling;
    std::optional<TestHttpsServer> huge;
    std::string baseUrl;
    if (std::string_view(list) == "huge")
    {
        huge.emplace(TestTls().Localhost, AnswerHugely);
        baseUrl = huge->BaseUrl();
    }
    else
    {
        const auto phase = std::string_view(list) == "handshake" ? TricklingTlsList::Phase::Handshake
                                                                  : TricklingTlsList::Phase::StatusLine;
        trickling.emplace(TestTls().Localhost, phase, 1s, kTrickledBytes);
        baseUrl = trickling->BaseUrl();
    }
    FarlinkServer server(Brannock::TimeSource::Steady(),
                         {baseUrl, std::chrono::duration_cast<std::chrono::nanoseconds>(kAnnounceInterval).count()});
    ASSERT_TRUE(server.IsListening());
    signals.SetStop([&server] { server.Stop(); });
    std::fprintf(stderr, "peak memory before announcing: %zu KiB\n", ProcessStatusKiB("self", "VmHWM"));
    server.Run();
    signals.SetStop({});
}

struct TrickledListCase
{
    const char* List;
    const char* ErrorName;
};

void PrintTo(const TrickledListCase& c, std::ostream* out) { *out << c.List; }

class SlowServerListTest : public ::testing::TestWithParam<TrickledListCase>
{
};

// A list sending a byte a second, each just inside the time-out that waits
// for it. The gap verdict is one announcement period: a main loop that waits
// for the list stalls from the second announcement to the end of the window
// at least, twice that, and a machine that deschedules the test for a second
// stays well inside it.
TEST_P(SlowServerListTest, PlayersKeepRelayingAndCtrlCEndsTheServer)
{
    ChildServer server(GetParam().List);
    const uint16_t port = server.StartAndWait();
    ASSERT_NE(port, 0) << server.Console();
    const std::unique_ptr<TestClient> first = Join(port);
    const std::unique_ptr<TestClient> second = Join(port);
    ASSERT_TRUE(first && second) << server.Console();

    const RelayFigures relay = RelayMoves(*first, *second, 3 * kAnnounceInterval);
    std::printf("longest relay gap over three announcement periods: %lld ms (%zu moves relayed)\n",
                static_cast<long long>(relay.LongestGap.count()), relay.Relayed);
    EXPECT_LT(relay.LongestGap, kAnnounceInterval);
    EXPECT_GT(relay.Relayed, 30u);

    int code = -1;
    const std::optional<std::chrono::milliseconds> ended = server.Interrupt(code);
    ASSERT_TRUE(ended) << "Ctrl+C did not end the server\n" << server.Console();
    std::printf("Ctrl+C ended the server in %lld ms\n", static_cast<long long>(ended->count()));
    // A second for the promise, more for a loaded machine's sanitizer build;
    // waiting for the list would take the rest of its trickle, about ten
    // seconds more.
    EXPECT_LT(*ended, 4s);
    EXPECT_EQ(code, 0) << server.Console();
    // Each request was ended, the last by the teardown, and logged as one the
    // list did not answer.
    EXPECT_GE(server.Count(std::string("[error] Server could not reach the server list! ") + GetParam().ErrorName), 3u)
        << server.Console();
}

INSTANTIATE_TEST_SUITE_P(Trickles, SlowServerListTest,
                         ::testing::Values(TrickledListCase{"handshake", "SSLConnection"},
                                           TrickledListCase{"status", "Read"}),
                         [](const ::testing::TestParamInfo<TrickledListCase>& info) { return info.param.List; });

// The memory a 100 MiB answer costs the server: what is read of it.
TEST(SlowServerList, AHugeAnswerTakesNoMemory)
{
    ChildServer server("huge");
    ASSERT_NE(server.StartAndWait(), 0) << server.Console();
    const auto before = server.WaitForConsole("peak memory before announcing: (\\d+) KiB");
    ASSERT_TRUE(before) << server.Console();
    const size_t beforeKiB = std::stoul((*before)[1]);
    ASSERT_TRUE(server.WaitForConsole("Server (could not reach the server list|list error)!", 20s)) << server.Console();
    const size_t afterKiB = server.StatusKiB("VmHWM");
    std::printf("server peak memory before the answer: %zu KiB, after: %zu KiB\n", beforeKiB, afterKiB);
    EXPECT_LT(afterKiB, beforeKiB + 16 * 1024);
    EXPECT_EQ(server.Count("[error] Server could not reach the server list! Read"), 1u) << server.Console();

    int code = -1;
    ASSERT_TRUE(server.Interrupt(code)) << server.Console();
    EXPECT_EQ(code, 0) << server.Console();
}
