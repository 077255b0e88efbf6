// The library's entry as the host drives it, in a fresh process: the query
// and its records, Init (hooking kit, engine functions, folders and log), a
// Tick before any WorldBegin, WorldBegin's own step and WorldEnd.
#include "client/PluginEntry.h"
#include "engine/HostCallbacks.h"
#include "platform/Keyboard.h"
#include "platform/SimulatedHost.h"
#include "server/ServerProcess.h"
#include "sim/HostServices.h"
#include "sim/SimulatedGame.h"
#include "sim/SimulatedWidgets.h"
#include "support/ChildTestRun.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <spdlog/spdlog.h>

namespace fs = std::filesystem;
using namespace Farlink;
using Farlink::Sim::HostServices;
using Farlink::Sim::SimulatedGame;
using Farlink::Sim::SimulatedWidgets;

namespace
{
    // Reads a T at a byte offset of the raw record with memcpy, so the buffer's alignment and type
    // do not matter; the record's layout is checked only through these offsets.
    template <class T>
    T Field(const std::uint8_t* record, std::size_t offset)
    {
        T value;
        std::memcpy(&value, record + offset, sizeof(T));
        return value;
    }
}

// The DISABLED_ prefix keeps this out of the normal run. QueryInitTickWorldBeginAndWorldEnd starts
// it by name in a child process, because Init sets process-wide state such as the default spdlog
// logger and the published host.
TEST(PluginEntry, DISABLED_InAFreshProcess)
{
    // The current directory stands in for the game folder. The folders checked after Init are all
    // relative to it and to the executable path set just below.
    const fs::path gameDir = fs::current_path();
    fs::create_directories(gameDir / "Phoenix" / "Binaries" / "Win64");
    fs::create_directories(gameDir / "Phoenix" / "Content" / "Paks");
    HostServices& host = HostServices::Get();
    host.SetExecutableFileName((gameDir / "Phoenix" / "Binaries" / "Win64" / "Game.exe").string());
    Platform::PublishSimulatedHost(&host.Table());
    SimulatedGame& game = SimulatedGame::Get();
    SimulatedWidgets& widgets = SimulatedWidgets::Get();

    // The plug-in record: what the host does not own is left as it was.
    std::uint8_t record[PluginRecord::kBytes];
    // The 0xCC fill marks bytes the query must not write; offsets 12 and 32 still hold it
    // afterwards.
    std::memset(record, 0xCC, sizeof record);
    EXPECT_TRUE(PluginQuery(game.HostRecord(), record));
    EXPECT_EQ(Field<std::uint32_t>(record, 0), 0u);
    EXPECT_EQ(Field<std::uint32_t>(record, 4), 1u);
    EXPECT_EQ(Field<std::uint32_t>(record, 8), 3u);
    EXPECT_EQ(Field<std::uint32_t>(record, 12), 0xCCCCCCCCu);
    // Offset 16 holds a pointer to a C string, not the characters themselves.
    EXPECT_STREQ(Field<const char*>(record, 16), "Farlink");
    EXPECT_EQ(Field<std::uint64_t>(record, 32), 0xCCCCCCCCCCCCCCCCull);
    // The four entry points are read from their named offsets. The host calls them only through
    // these pointers, never by symbol.
    auto init = Field<PluginInitFn>(record, PluginRecord::kInit);
    auto worldBegin = Field<PluginWorldFn>(record, PluginRecord::kWorldBegin);
    auto tick = Field<PluginTickFn>(record, PluginRecord::kTick);
    auto worldEnd = Field<PluginWorldFn>(record, PluginRecord::kWorldEnd);
    ASSERT_NE(init, nullptr);
    ASSERT_NE(worldBegin, nullptr);
    ASSERT_NE(tick, nullptr);
    ASSERT_NE(worldEnd, nullptr);
    // The host's callbacks are the library's now.
    EXPECT_EQ(FindObjectByHash(Sim::ClassHash::kWidgetLibrary), game.Object(Sim::ClassHash::kWidgetLibrary));

    // Init runs once here: one hooking-kit initialization, a ready log, both folders created, and
    // a default logger named Farlink whose only sink is the file.
    init();
    EXPECT_EQ(host.HookingKitInitializations(), 1);
    EXPECT_TRUE(PluginLogReady());
    EXPECT_TRUE(fs::is_directory(gameDir / "Kestrel" / "logs"));
    EXPECT_TRUE(fs::is_directory(gameDir / "Phoenix" / "Content" / "Paks" / "Mods"));
    ASSERT_NE(spdlog::default_logger(), nullptr);
    EXPECT_EQ(spdlog::default_logger()->name(), "Farlink");
    EXPECT_EQ(spdlog::default_logger()->sinks().size(), 1u) << "file only";

    // A Tick before any WorldBegin builds the owner; the widgets already work.
    void* controller = game.CreatePlayerController(game.CreateCharacter({}, 0, 0));
    // The first tick builds the owner. The second tick comes after the key tap and sees Right
    // Ctrl, so the connect widget shows before any WorldBegin.
    tick(controller, 1.0f / 60);
    host.TapKey(Platform::kVirtualKeyRightControl);
    tick(controller, 1.0f / 60);
    ASSERT_NE(widgets.Shown(SimulatedWidgets::Kind::Connect), nullptr);

    // This is static so its address stays valid for the whole process; the recorded world-begin
    // step stores that address as an integer.
    static std::uint64_t hostObject = 0;
    worldBegin(&hostObject);
    ASSERT_EQ(game.State().worldBegins.size(), 1u);
    const Sim::WorldBeginCall& step = game.State().worldBegins[0];
    EXPECT_EQ(step.value, reinterpret_cast<std::uintptr_t>(&hostObject));
    EXPECT_TRUE(step.text1 == u"/Game/Farlink/UI");
    EXPECT_TRUE(step.text2 == u"FarlinkSession");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(step.block1.data()), 7), "385f9dd");

    // WorldEnd takes the connect widget off the screen and returns the input to the game.
    worldEnd(&hostObject);
    EXPECT_EQ(widgets.Shown(SimulatedWidgets::Kind::Connect), nullptr);
    EXPECT_EQ(game.State().inputOwner, nullptr);

    // A warning through the default logger must reach Farlink.log in spdlog's bracketed level
    // format, which proves the file sink Init installed is live.
    spdlog::warn("entry test line");
    EXPECT_NE(ServerTesting::ReadFile(gameDir / "Kestrel" / "logs" / "Farlink.log").find("] [warning] entry test line"),
              std::string::npos);
    // BadCalls counts calls the simulated game rejected; any nonzero count fails the run.
    EXPECT_EQ(game.BadCalls(), 0);
}

// A game whose content folder lacks Paks: the mods folder cannot be made, so
// there is no log; the library runs on and writes nothing anywhere.
TEST(PluginEntry, DISABLED_InAFreshProcessWithoutPaks)
{
    const fs::path gameDir = fs::current_path();
    fs::create_directories(gameDir / "Phoenix" / "Binaries" / "Win64");
    HostServices& host = HostServices::Get();
    host.SetExecutableFileName((gameDir / "Phoenix" / "Binaries" / "Win64" / "Game.exe").string());
    Platform::PublishSimulatedHost(&host.Table());
    SimulatedGame& game = SimulatedGame::Get();
    SimulatedWidgets& widgets = SimulatedWidgets::Get();

    std::uint8_t record[PluginRecord::kBytes] = {};
    PluginQuery(game.HostRecord(), record);
    Field<PluginInitFn>(record, PluginRecord::kInit)();
    // Without Paks, Init leaves the log unready, creates no logs folder and gives the default
    // logger no sinks. The error below is therefore discarded, and the parent test checks that it
    // never reaches the console.
    EXPECT_FALSE(PluginLogReady());
    EXPECT_FALSE(fs::exists(gameDir / "Kestrel" / "logs"));
    EXPECT_EQ(spdlog::default_logger()->sinks().size(), 0u);
    spdlog::error("goes nowhere");

    void* controller = game.CreatePlayerController(game.CreateCharacter({}, 0, 0));
    // The key is tapped before the first tick, so that single tick both builds the owner and sees
    // the press.
    host.TapKey(Platform::kVirtualKeyRightControl);
    Field<PluginTickFn>(record, PluginRecord::kTick)(controller, 1.0f / 60);
    EXPECT_NE(widgets.Shown(SimulatedWidgets::Kind::Connect), nullptr) << "the widgets work without a log";
    EXPECT_EQ(game.BadCalls(), 0);
}

TEST(PluginEntry, QueryInitTickWorldBeginAndWorldEnd)
{
    // Each disabled test runs in its own child process, with a fresh temporary directory as its
    // game folder, its own console file and a 60-second limit.
    for (const char* child : {"PluginEntry.DISABLED_InAFreshProcess", "PluginEntry.DISABLED_InAFreshProcessWithoutPaks"})
    {
        SCOPED_TRACE(child);
        ServerTesting::TempDir dir;
        const std::string console = (dir.Path() / "console.txt").string();
        const Brannock::Testing::ChildTestResult result = Brannock::Testing::RunChildTest(
            "/proc/self/exe", child, dir.Path().string(), console, std::chrono::seconds(60));
        ASSERT_TRUE(result.spawned);
        ASSERT_TRUE(result.finished);
        const std::string output = ServerTesting::ReadFile(console);
        // The child must exit normally with status 0 and report exactly one passed test; its
        // console text is attached to any failure.
        EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        // A console line in spdlog's default pattern for the Farlink logger would mean a console
        // sink exists. Neither child may print one, with or without a log.
        EXPECT_EQ(output.find("] [Farlink] ["), std::string::npos) << "the library writes nothing to the console";
        EXPECT_EQ(output.find("goes nowhere"), std::string::npos);
    }
}
