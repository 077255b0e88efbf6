// The announcer on a real FarlinkServer: what it reads of the server, and the
// 403 that ends a running server.

#include "server/FarlinkServer.h"
#include "server/ServerListAnnouncer.h"

#include "ServerListTestEnvironment.h"
#include "ServerProcess.h"
#include "TestClient.h"
#include "TestHttpsServer.h"
#include "support/ChildTestRun.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

using namespace ServerTesting;
using namespace std::chrono_literals;

namespace
{
    constexpr const char* kChildMarker = "FARLINK_ANNOUNCER_TEST_CHILD";

    std::string DefaultBody(uint16_t port, size_t players)
    {
        return "desc=&icon_url=&max_player_count=4&name=Default&player_count=" + std::to_string(players) +
               "&port=" + std::to_string(port) + "&public=false&tags=&tick=60&version=385f9dd";
    }

    // The bodies a test list received, shared with its handler threads.
    class Bodies
    {
    public:
        httplib::Server::Handler Answer(int status)
        {
            return [this, status](const httplib::Request& request, httplib::Response& response) {
                std::lock_guard lock(m_mutex);
                m_bodies.push_back(request.body);
                m_changed.notify_all();
                response.status = status;
            };
        }
        std::vector<std::string> All()
        {
            std::lock_guard lock(m_mutex);
            return m_bodies;
        }
        // Waits up to `timeout` for at least `count` bodies.
        bool WaitFor(size_t count, std::chrono::milliseconds timeout)
        {
            std::unique_lock lock(m_mutex);
            return m_changed.wait_for(lock, timeout, [&]() { return m_bodies.size() >= count; });
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_changed;
        std::vector<std::string> m_bodies;
    };

    // A private copy of this program with one mod beside it, running one of
    // the child tests above as a server would run: its console and logs.
    struct ChildServerRun
    {
        Brannock::Testing::ChildTestResult result;
        std::string console;
        std::filesystem::path logs;
    };

    ChildServerRun RunChildServer(const TempDir& temp, const std::string& mod, const std::string& init,
                                  const std::string& childTest)
    {
        const std::filesystem::path bin = temp.Path() / "bin";
        const std::filesystem::path work = temp.Path() / "work";
        std::filesystem::create_directories(bin / "mods" / mod);
        std::filesystem::create_directories(work);
        std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), bin / "server_tests");
        std::ofstream(bin / "mods" / mod / "init.lua") << init;
        WriteServerConfig(work, FreePort());
        const std::string console = (temp.Path() / "console.txt").string();
        ChildServerRun run;
        run.result = Brannock::Testing::RunChildTest((bin / "server_tests").string(),
                                                     "ServerListAnnouncerServer." + childTest, work.string(), console,
                                                     20s, {std::string(kChildMarker) + "=1"});
        run.console = ReadFile(console);
        run.logs = bin / "logs";
        return run;
    }
}

// Default settings, a listen port moved on by the fallback, and one player
// that authenticated beside a connection that did not.
TEST(ServerListAnnouncerServer, AnnouncesTheBoundPortAndOnlyAuthenticatedPlayers)
{
    TempDir work;
    ScopedCurrentPath inWork(work.Path());
    PortBlocker configuredPortTaken(11778);
    Bodies bodies;
    TestHttpsServer list(TestTls().Localhost,
                         [&](httplib::Server& routes) { routes.Post("/announce", bodies.Answer(200)); });

    FarlinkServer server;
    ASSERT_TRUE(server.IsListening());
    const uint16_t port = server.GetListenPort();
    EXPECT_NE(port, 11778);
    EXPECT_EQ(server.GetSettings().Port, 11778);
    {
        ServerListAnnouncer announcer(&server, list.BaseUrl());
        announcer.Update();
        ASSERT_TRUE(WaitForAnnouncements(announcer));

        TestClient player;
        TestClient waiting;
        player.SetIdle([&]() { server.Update(); });
        waiting.SetIdle([&]() { server.Update(); });
        ASSERT_TRUE(player.Connect(port));
        player.Send(MakeJoinRequest());
        ASSERT_NE(player.NextAs<Brannock::AuthenticationResponse>(), nullptr);
        ASSERT_TRUE(waiting.Connect(port));
        ASSERT_EQ(server.GetPlayers().Size(), 1u);

        announcer.Announce();
        ASSERT_TRUE(WaitForAnnouncements(announcer));
    }
    // The two workers may overlap, so the list may see them in either order.
    std::vector<std::string> received = bodies.All();
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, (std::vector<std::string>{DefaultBody(port, 0), DefaultBody(port, 1)}));
}

// Runs only inside ForbiddenStopsTheRunningServerAndItsModsShutDown, as a
// private copy of this program with a mod beside it: a list that answers 403
// while the server's loop runs ends that loop.
TEST(ServerListAnnouncerServer, DISABLED_ForbiddenStopsTheRunningServerChild)
{
    if (std::getenv(kChildMarker) == nullptr)
        GTEST_SKIP() << "runs as the child of ForbiddenStopsTheRunningServerAndItsModsShutDown";

    Bodies bodies;
    TestHttpsServer list(TestTls().Localhost, [&](httplib::Server& routes) {
        routes.Post("/announce", [&](const httplib::Request& request, httplib::Response& response) {
            // Long enough for the loop below to be running, well within the
            // read time-out.
            std::this_thread::sleep_for(300ms);
            bodies.Answer(403)(request, response);
        });
    });
    FarlinkServer server;
    ASSERT_TRUE(server.IsListening());

    // Ends the loop should the 403 not do it.
    std::mutex mutex;
    std::condition_variable_any wake;
    bool watchdogFired = false;
    std::jthread watchdog([&](std::stop_token stop) {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, 8s, [] { return false; });
        if (!stop.stop_requested())
        {
            watchdogFired = true;
            server.Stop();
        }
    });
    {
        ServerListAnnouncer announcer(&server, list.BaseUrl());
        announcer.Update();
        server.Run();
        watchdog.request_stop();
        watchdog.join();
    }
    EXPECT_FALSE(watchdogFired) << "the 403 did not stop the server";
    EXPECT_FALSE(server.IsListening()) << "a stopped loop closes the listen socket";
    EXPECT_EQ(bodies.All().size(), 1u);
}

TEST(ServerListAnnouncerServer, ForbiddenStopsTheRunningServerAndItsModsShutDown)
{
    TempDir temp;
    const ChildServerRun run = RunChildServer(
        temp, "probe",
        "local ticks = 0\n"
        "registerForEvent('update', function() ticks = ticks + 1; if ticks == 2 then print('ticking') end end)\n"
        "registerForEvent('shutdown', function() print('shutdown after ' .. (ticks >= 2 and 'ticks' or 'none')) "
        "end)\n",
        "DISABLED_ForbiddenStopsTheRunningServerChild");
    ASSERT_TRUE(run.result.spawned);
    ASSERT_TRUE(run.result.finished) << "the child did not end:\n" << run.console;

    const std::string& output = run.console;
    ASSERT_TRUE(WIFEXITED(run.result.status) && WEXITSTATUS(run.result.status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    const size_t ticking = output.find("[Script:probe] [info] ticking");
    const size_t shutdown = output.find("[Script:probe] [info] shutdown after ticks");
    EXPECT_NE(ticking, std::string::npos) << output;
    EXPECT_NE(shutdown, std::string::npos) << output;
    EXPECT_LT(ticking, shutdown) << output;
    // The stop itself is silent.
    EXPECT_EQ(output.find("Server list error!"), std::string::npos) << output;
}

// Runs only inside OsExitFromAModWhileAnnouncingEndsCleanly: a mod calls
// os.exit while the announcer's request is still in flight.
TEST(ServerListAnnouncerServer, DISABLED_OsExitWhileAnnouncingChild)
{
    if (std::getenv(kChildMarker) == nullptr)
        GTEST_SKIP() << "runs as the child of OsExitFromAModWhileAnnouncingEndsCleanly";

    Bodies bodies;
    TestHttpsServer list(TestTls().Localhost, [&](httplib::Server& routes) {
        routes.Post("/announce", [&](const httplib::Request& request, httplib::Response& response) {
            // Still answering when the mod exits.
            std::this_thread::sleep_for(1s);
            bodies.Answer(200)(request, response);
        });
    });
    FarlinkServer server;
    ASSERT_TRUE(server.IsListening());
    {
        ServerListAnnouncer announcer(&server, list.BaseUrl());
        announcer.Update();
        server.Run();
        EXPECT_EQ(FarlinkServer::GetExitCode(), 3);
    }
    EXPECT_FALSE(server.IsListening());
    // Ended at once, whether or not it had reached the list yet.
    EXPECT_LE(bodies.All().size(), 1u);
}

TEST(ServerListAnnouncerServer, OsExitFromAModWhileAnnouncingEndsCleanly)
{
    TempDir temp;
    const ChildServerRun run = RunChildServer(
        temp, "quitter",
        "local ticks = 0\n"
        "registerForEvent('update', function() ticks = ticks + 1; if ticks == 2 then os.exit(3) end end)\n"
        "registerForEvent('shutdown', function() print('shutdown ran') end)\n",
        "DISABLED_OsExitWhileAnnouncingChild");
    ASSERT_TRUE(run.result.spawned);
    ASSERT_TRUE(run.result.finished) << "the child did not end:\n" << run.console;

    ASSERT_TRUE(WIFEXITED(run.result.status) && WEXITSTATUS(run.result.status) == 0) << run.console;
    EXPECT_NE(run.console.find("[  PASSED  ] 1 test"), std::string::npos) << run.console;
    const std::string script = ReadFile(run.logs / "Script:quitter.log");
    const size_t exited = script.find("[info] os.exit(3) stops the server");
    const size_t shutdown = script.find("[info] shutdown ran");
    EXPECT_NE(exited, std::string::npos) << script;
    EXPECT_NE(shutdown, std::string::npos) << script;
    EXPECT_LT(exited, shutdown) << script;
}
