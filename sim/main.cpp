// The simulated plug-in host: loads the Farlink library into a simulated game
// and drives it at 60 ticks a second with a scripted player and user, writing
// what the game shows to a trace. Run several side by side, each its own
// process, to try a session on one machine.
#include "platform/SimulatedHost.h"
#include "sim/HostServices.h"
#include "sim/PluginLibrary.h"
#include "sim/ScriptedPlayer.h"
#include "sim/ScriptedUser.h"
#include "sim/SessionTrace.h"
#include "sim/SimulatedGame.h"
#include "sim/SimulatedWidgets.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

// The table through which the loaded library reaches this host's stand-ins.
extern "C" __attribute__((visibility("default"))) const Platform::SimulatedHost FarlinkSimulatedHost =
    Farlink::Sim::HostServices::Get().Table();

namespace
{
    using namespace Farlink::Sim;
    namespace fs = std::filesystem;

    constexpr double kTicksPerSecond = 60.0;

    std::atomic<bool> g_stop{false};

    void RequestStop(int)
    {
        g_stop.store(true);
    }

    const char* const kUsage =
        "usage: FarlinkSimHost --game-dir DIR [options]\n"
        "  --library FILE       the plug-in library (default: Farlink.so beside this program)\n"
        "  --game-dir DIR       the simulated game's installation (created when missing)\n"
        "  --trace FILE         where the trace goes (default: DIR/trace.txt)\n"
        "  --name TEXT          the game's name in the trace (default: game)\n"
        "  --address HOST:PORT  the server the user types into the connect widget\n"
        "  --join-at S          seconds before the user presses Right Ctrl (default 0.5)\n"
        "  --stay S             seconds the user stays connected (default: until the end)\n"
        "  --rejoin-after S     seconds before joining again after leaving (default: never)\n"
        "  --run-for S          seconds to run (default 30; SIGINT or SIGTERM ends sooner)\n"
        "  --world-end-at S     seconds before the world ends (the game goes on without one)\n"
        "  --world-begin-at S   seconds before a world begins again after it ended\n"
        "  --path \"x,y,z x,y,z\" the path the player walks round (default: standing at 0,0,0)\n"
        "  --path-file FILE     the same from a file, one point a line\n"
        "  --speed U            units per second along the path (default 300)\n"
        "  --house N --gender N the player's house and gender (default 0 and 0)\n"
        "  --gear \"id:variation:slot,...\" the player's gear\n"
        "  --missing \"name,...\"  game functions whose code does not match the library's patterns:\n"
        "                       allocate, realloc, free, block-size, quantize-size, append-chars,\n"
        "                       make-name, name-entry-check, spawn, destroy, world, pending-removal\n";

    std::map<std::string, std::string> ParseArguments(int argc, char** argv)
    {
        std::map<std::string, std::string> options;
        for (int i = 1; i < argc; ++i)
        {
            std::string key = argv[i];
            if (key.rfind("--", 0) != 0 || i + 1 >= argc)
                throw std::invalid_argument("unexpected argument " + key);
            options[key.substr(2)] = argv[++i];
        }
        return options;
    }

    std::string Option(const std::map<std::string, std::string>& options, const std::string& key,
                       const std::string& fallback)
    {
        auto found = options.find(key);
        return found != options.end() ? found->second : fallback;
    }

    std::string DefaultLibrary()
    {
        std::error_code error;
        const fs::path self = fs::read_symlink("/proc/self/exe", error);
        return (error ? fs::path("Farlink.so") : self.parent_path() / "Farlink.so").string();
    }

    int Run(const std::map<std::string, std::string>& options)
    {
        const std::string gameDirText = Option(options, "game-dir", "");
        if (gameDirText.empty())
            throw std::invalid_argument("--game-dir is required");
        const fs::path gameDir = fs::absolute(gameDirText);
        // A game installation: its executable three levels below the root and
        // its content folder (the client makes the mods folder inside Paks).
        const fs::path binaries = gameDir / "Phoenix" / "Binaries" / "Win64";
        fs::create_directories(binaries);
        fs::create_directories(gameDir / "Phoenix" / "Content" / "Paks");

        HostServices& services = HostServices::Get();
        services.SetExecutableFileName((binaries / "Phoenix-Win64-Shipping.exe").string());

        SimulatedGame& game = SimulatedGame::Get();
        SimulatedWidgets& widgets = SimulatedWidgets::Get();
        std::istringstream missing(Option(options, "missing", ""));
        for (std::string name; std::getline(missing, name, ',');)
            if (!name.empty() && !game.Image().HidePattern(name))
                throw std::invalid_argument("--missing: no game function " + name);

        std::vector<Waypoint> points = options.count("path-file")
                                           ? WalkedPath::ReadFile(options.at("path-file"))
                                           : WalkedPath::Parse(Option(options, "path", "0,0,0"));
        WalkedPath path(std::move(points), std::stof(Option(options, "speed", "300")));
        ScriptedPlayer player(game, path, static_cast<std::uint8_t>(std::stoi(Option(options, "house", "0"))),
                              static_cast<std::uint8_t>(std::stoi(Option(options, "gender", "0"))),
                              ScriptedPlayer::ParseGear(Option(options, "gear", "")));

        SessionTrace trace(Option(options, "trace", (gameDir / "trace.txt").string()),
                           Option(options, "name", "game"));
        std::int64_t tick = 0;
        ScriptedUser::Plan plan;
        plan.address = Option(options, "address", "");
        plan.joinAt = std::stod(Option(options, "join-at", "0.5"));
        plan.stay = std::stod(Option(options, "stay", "-1"));
        plan.rejoinAfter = std::stod(Option(options, "rejoin-after", "-1"));
        ScriptedUser user(services, widgets, plan, [&](const std::string& event) { trace.Event(tick, event); });
        const double runFor = std::stod(Option(options, "run-for", "30"));
        const double worldEndAt = std::stod(Option(options, "world-end-at", "-1"));
        const double worldBeginAt = std::stod(Option(options, "world-begin-at", "-1"));
        bool inWorld = true;
        bool worldEnded = false;

        // The host's own object that begins and ends the world.
        static std::uint64_t hostWorldContext = 0;
        {
            PluginLibrary plugin(Option(options, "library", DefaultLibrary()), game.HostRecord());
            trace.Event(tick, "loaded " + plugin.Name());
            plugin.Init();
            plugin.WorldBegin(&hostWorldContext);
            for (const WorldBeginCall& call : game.State().worldBegins)
                trace.Event(tick, std::string("world-begin ") +
                                      (call.value == reinterpret_cast<std::uintptr_t>(&hostWorldContext) &&
                                               call.text1 == u"/Game/Farlink/UI" && call.text2 == u"FarlinkSession"
                                           ? "keeps the widget package loaded"
                                           : "call not understood"));

            const auto start = std::chrono::steady_clock::now();
            const auto frame = std::chrono::duration<double>(1.0 / kTicksPerSecond);
            for (; !g_stop.load(); ++tick)
            {
                const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (seconds >= runFor)
                    break;
                if (inWorld && !worldEnded && worldEndAt >= 0 && seconds >= worldEndAt)
                {
                    plugin.WorldEnd(&hostWorldContext);
                    inWorld = false;
                    worldEnded = true;
                    trace.Event(tick, "world-end");
                }
                else if (!inWorld && worldBeginAt >= 0 && seconds >= worldBeginAt)
                {
                    plugin.WorldBegin(&hostWorldContext);
                    inWorld = true;
                    trace.Event(tick, "world-begin");
                }
                const Pose own = player.Walk(seconds);
                user.Act(seconds);
                plugin.Tick(player.Controller(), static_cast<float>(1.0 / kTicksPerSecond));
                trace.Tick(tick, own, game, widgets);
                std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          frame * static_cast<double>(tick + 1)));
            }
            if (inWorld)
                plugin.WorldEnd(&hostWorldContext);
            trace.Tick(tick, player.Walk(runFor), game, widgets);
            trace.Event(tick, "unloading");
        }

        const std::size_t live = game.Allocator().LiveBlocks();
        trace.Event(tick, "end joins " + std::to_string(user.Joins()) + " leaves " + std::to_string(user.Leaves()) +
                              " engine-blocks-made " + std::to_string(game.Allocator().Allocations()) +
                              " engine-blocks-left " + std::to_string(live) + " engine-calls " +
                              std::to_string(game.ClientCalls()) + " bad-frees " +
                              std::to_string(game.Allocator().BadFrees()) + " refused-calls " +
                              std::to_string(game.BadCalls()));
        for (const std::string& reason : game.BadCallReasons())
            trace.Event(tick, "refused " + reason);
        trace.Flush();
        return live == 0 && game.Allocator().BadFrees() == 0 && game.BadCalls() == 0 ? 0 : 3;
    }
}

int main(int argc, char** argv)
{
    if (argc == 1)
    {
        std::cout << kUsage;
        return 0;
    }
    std::signal(SIGINT, &RequestStop);
    std::signal(SIGTERM, &RequestStop);
    try
    {
        return Run(ParseArguments(argc, argv));
    }
    catch (const std::exception& error)
    {
        std::cerr << "FarlinkSimHost: " << error.what() << "\n" << kUsage;
        return 2;
    }
}
