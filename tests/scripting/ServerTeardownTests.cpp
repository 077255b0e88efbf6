// Mods at server teardown: a FarlinkServer object in a child copy of this test
// program (so that its mods and logs folders beside the executable are the
// test's own), stopped and destroyed the way the entry does it.

#include "ModServer.h"
#include "server/FarlinkServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <csignal>
#include <sys/wait.h>

#include <filesystem>
#include <string>

extern char** environ;

using namespace ScriptTesting;

namespace
{
    namespace fs = std::filesystem;

    constexpr const char* kChildTest = "ServerTeardown.DISABLED_InProcessServerStopsAndIsDestroyed";

    // Runs in the child only (it is disabled in ordinary runs).
    TEST(ServerTeardown, DISABLED_InProcessServerStopsAndIsDestroyed)
    {
        FarlinkServer server;
        ASSERT_TRUE(server.IsListening());
        TestClient client;
        client.SetIdle([&server] { server.Update(); });
        ASSERT_TRUE(client.Connect(server.GetListenPort()));
        Brannock::AuthenticationRequest request = MakeJoinRequest();
        request.house = 5;
        client.Send(request);
        ASSERT_NE(client.NextAs<Brannock::AuthenticationResponse>(), nullptr);
        server.Stop();
        server.Run();
    }

    TEST(ServerTeardown, ShutdownHandlersStillSeeTheWorldAndThePlayers)
    {
        TempDir temp;
        const fs::path bin = temp.Path() / "bin";
        const fs::path work = temp.Path() / "work";
        fs::create_directories(work);
        fs::create_directories(bin);
        fs::copy_file(fs::read_symlink("/proc/self/exe"), bin / "scripting_tests");
        ModServer::WriteFile(bin / "mods" / "ender" / "init.lua",
                             "local kept\n"
                             "registerForEvent('player_joined', function(p) kept = p end)\n"
                             "registerForEvent('shutdown', function()\n"
                             "  world.hour = 20\n"
                             "  world:RpcSet()\n"
                             "  print('shutdown', world.hour, kept.house, kept.gear:size())\n"
                             "end)\n");
        ModServer::WriteFile(work / "config.json",
                             "{\"Password\": \"\", \"Port\": " + std::to_string(FreePort()) + ", \"TickRate\": 60}");

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string console = (temp.Path() / "console.txt").string();
        posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
        const std::string exe = (bin / "scripting_tests").string();
        const std::string filter = std::string("--gtest_filter=") + kChildTest;
        char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--gtest_also_run_disabled_tests"),
                        const_cast<char*>(filter.c_str()), nullptr};
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, exe.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::waitpid(child, &status, WNOHANG) != child)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                FAIL() << "the child server did not end: " << ReadFile(console);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }

        const std::string output = ReadFile(console);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        EXPECT_NE(output.find("[Script:ender] [info] shutdown 20 5 0"), std::string::npos) << output;
        EXPECT_EQ(output.find("[Script:ender] [error]"), std::string::npos) << output;
    }
}
