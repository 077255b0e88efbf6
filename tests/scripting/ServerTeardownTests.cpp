// Mods at server teardown: a FarlinkServer object in a child copy of this test
// program (so that its mods and logs folders beside the executable are the
// test's own), stopped and destroyed the way the entry does it.

#include "ModServer.h"
#include "server/FarlinkServer.h"

#include <gtest/gtest.h>

#include "support/ChildTestRun.h"

#include <chrono>
#include <filesystem>
#include <string>

using namespace ScriptTesting;

namespace
{
    namespace fs = std::filesystem;

    // The full name of the disabled test that the child copy is asked to run.
    constexpr const char* kChildTest = "ServerTeardown.DISABLED_InProcessServerStopsAndIsDestroyed";

    // Runs in the child only (it is disabled in ordinary runs).
    TEST(ServerTeardown, DISABLED_InProcessServerStopsAndIsDestroyed)
    {
        // Built in the child process, so it uses the mods and logs folders beside the copied
        // executable.
        FarlinkServer server;
        ASSERT_TRUE(server.IsListening());
        TestClient client;
        // While the client waits for messages, the idle callback drives server.Update, so one
        // thread serves both sides.
        client.SetIdle([&server] { server.Update(); });
        ASSERT_TRUE(client.Connect(server.GetListenPort()));
        // House 5 is what the shutdown handler must print from the player it kept.
        Brannock::AuthenticationRequest request = MakeJoinRequest();
        request.house = 5;
        client.Send(request);
        ASSERT_NE(client.NextAs<Brannock::AuthenticationResponse>(), nullptr);
        // Stop comes before Run, so Run is expected to return rather than serve. The server is
        // then destroyed at the end of the scope, and the parent checks what the shutdown handler
        // printed.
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
        // Copies this test executable, found through /proc/self/exe, into a fresh bin folder so
        // that its mods and logs folders are the test's own.
        fs::copy_file(fs::read_symlink("/proc/self/exe"), bin / "scripting_tests");
        // The handler keeps the joining player. On shutdown it sets and sends the world hour, then
        // prints the hour, the kept player's house and its gear count: 20, 5 and 0, since the
        // child's request carries no gear.
        ModServer::WriteFile(bin / "mods" / "ender" / "init.lua",
                             "local kept\n"
                             "registerForEvent('player_joined', function(p) kept = p end)\n"
                             "registerForEvent('shutdown', function()\n"
                             "  world.hour = 20\n"
                             "  world:RpcSet()\n"
                             "  print('shutdown', world.hour, kept.house, kept.gear:size())\n"
                             "end)\n");
        // The config goes in the work folder, which is passed to the child as its working folder.
        WriteServerConfig(work, FreePort());

        const std::string console = (temp.Path() / "console.txt").string();
        // Allows the child 10 s; run.finished is false when it has not ended by then.
        const Brannock::Testing::ChildTestResult run = Brannock::Testing::RunChildTest(
            (bin / "scripting_tests").string(), kChildTest, work.string(), console, std::chrono::seconds(10));
        ASSERT_TRUE(run.spawned);
        ASSERT_TRUE(run.finished) << "the child server did not end: " << ReadFile(console);
        const int status = run.status;

        const std::string output = ReadFile(console);
        // The child must exit normally with status 0, not be killed by a signal.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        EXPECT_NE(output.find("[Script:ender] [info] shutdown 20 5 0"), std::string::npos) << output;
        // No error line from the mod: the world and the kept player were still usable during
        // shutdown.
        EXPECT_EQ(output.find("[Script:ender] [error]"), std::string::npos) << output;
    }
}
