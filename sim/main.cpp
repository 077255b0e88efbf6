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
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// Freed blocks wait in AddressSanitizer's quarantine before they are reused,
// by default up to 256 MiB of them: the game's resident memory would then
// show how much the session freed rather than what the library holds.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options()
{
    // 4 MiB lets freed blocks be reused soon, so resident memory tracks what is still held.
    return "quarantine_size_mb=4";
}
#endif

// The table through which the loaded library reaches this host's stand-ins.
extern "C" __attribute__((visibility("default"))) const Platform::SimulatedHost FarlinkSimulatedHost =
    Farlink::Sim::HostServices::Get().Table();

namespace
{
    using namespace Farlink::Sim;
    namespace fs = std::filesystem;

    // Sets both the loop's frame length and the delta passed to each library tick.
    constexpr double kTicksPerSecond = 60.0;

    // Set from signal handlers, hence atomic; the loop checks it before each tick and then ends
    // and unloads as on a normal end.
    std::atomic<bool> g_stop{false};

    // Only stores the flag; the loop does the stopping.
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
        "  --world-end-at S     seconds before the world ends (the game goes on without one,\n"
        "                       ticking the library with no player controller)\n"
        "  --world-begin-at S   seconds before a new world begins after it ended\n"
        "  --linger S           seconds the game goes on after unloading the library (default 0)\n"
        "  --path \"x,y,z x,y,z\" the path the player walks round (default: standing at 0,0,0)\n"
        "  --path-file FILE     the same from a file, one point a line\n"
        "  --speed U            units per second along the path (default 300)\n"
        "  --house N --gender N the player's house and gender, 0 to 255 (default 0 and 0)\n"
        "  --gear \"id:variation:slot[:equipped],...\" the player's gear (slot 0 to 255;\n"
        "                       worn unless the fourth field is 0)\n"
        "  --missing \"name,...\"  game functions whose code does not match the library's patterns:\n"
        "                       allocate, realloc, free, block-size, quantize-size, append-chars,\n"
        "                       make-name, name-entry-check, spawn, destroy, world, pending-removal\n"
        "A negative number of seconds means never.\n"
        "\n"
        "The trace has one line per item; <ms> is the machine's steady clock in\n"
        "milliseconds (the same for every game on the machine), <tick> counts this\n"
        "game's ticks from 0:\n"
        "  T <ms> <tick> <x> <y> <z> <yaw>          the player's own character\n"
        "  R <ms> <tick> <n> <x> <y> <z> <yaw>      remote character n as placed\n"
        "  E <ms> <tick> <event>                    something that happened:\n"
        "    look <appearance>           this player's character as the other games\n"
        "                                spawn it\n"
        "    spawn <n> <appearance> gear <id>/<variation>/<slot>,...\n"
        "                                a remote character spawned; n counts this\n"
        "                                game's spawns from 0 (gear -: none)\n"
        "    despawn <n>                 remote character n removed\n"
        "    status-count <c>            the status widget shows c players, this one\n"
        "                                included; -1: no status widget (not connected)\n"
        "    time <h> <m> <s>, weather <name>, season <s>\n"
        "                                the world as the server set it in this game\n"
        "    disconnected-widget reason <r>\n"
        "                                why a connection ended: 0 could not connect,\n"
        "                                1 local problem, 2 closed by the server (or\n"
        "                                turned away), 3 address not resolved, 4 left\n"
        "                                from the menu\n"
        "    status-widget shown, status-widget gone, user ...\n"
        "                                what the scripted user saw and did\n"
        "    world-end, world-begin, loaded <name>, unloading\n"
        "    end joins <j> leaves <l> engine-blocks-made <m> engine-blocks-left <b>\n"
        "        engine-calls <n> bad-frees <f> refused-calls <c>\n"
        "                                the last line (n counts every call of the\n"
        "                                library into the game), then refused <reason>\n"
        "                                for each call the simulated engine refused\n"
        "Exits with 0; 3 when the library left engine memory unreleased, released a\n"
        "block twice or made a call the simulated engine refused; 2 for bad options.\n";

    // Every option the host takes, with the form of its value.
    enum class ValueForm
    {
        Text,
        Number, // a finite decimal number
        Byte,   // a whole number from 0 to 255
    };
    // Option names without their leading dashes; Options refuses any other name.
    const std::map<std::string, ValueForm> kOptions = {
        {"library", ValueForm::Text},
        {"game-dir", ValueForm::Text},
        {"trace", ValueForm::Text},
        {"name", ValueForm::Text},
        {"address", ValueForm::Text},
        {"join-at", ValueForm::Number},
        {"stay", ValueForm::Number},
        {"rejoin-after", ValueForm::Number},
        {"run-for", ValueForm::Number},
        {"world-end-at", ValueForm::Number},
        {"world-begin-at", ValueForm::Number},
        {"linger", ValueForm::Number},
        {"path", ValueForm::Text},
        {"path-file", ValueForm::Text},
        {"speed", ValueForm::Number},
        {"house", ValueForm::Byte},
        {"gender", ValueForm::Byte},
        {"gear", ValueForm::Text},
        {"missing", ValueForm::Text},
    };

    std::string Quoted(const std::string& value)
    {
        return "\"" + value + "\"";
    }

    // "--key value" pairs, each key one of kOptions and each value of its
    // form; anything else is an error that names the option and the value.
    class Options
    {
    public:
        // Every option takes exactly one value, and a repeated key keeps its last value.
        Options(int argc, char** argv)
        {
            for (int i = 1; i < argc; ++i)
            {
                const std::string key = argv[i];
                const bool named = key.rfind("--", 0) == 0;
                // Keys are looked up without "--"; an argument without dashes is unexpected.
                const auto known = named ? kOptions.find(key.substr(2)) : kOptions.end();
                // The message for an unknown option also quotes the argument after it.
                if (known == kOptions.end())
                    throw std::invalid_argument((named ? "unknown option " : "unexpected argument ") + key +
                                                (named && i + 1 < argc ? " " + Quoted(argv[i + 1]) : std::string()));
                if (i + 1 >= argc)
                    throw std::invalid_argument("option " + key + " has no value");
                const std::string value = argv[++i];
                Check(key, value, known->second);
                m_values[known->first] = value;
            }
        }

        bool Has(const std::string& key) const { return m_values.count(key) != 0; }
        std::string Text(const std::string& key, const std::string& fallback) const
        {
            auto found = m_values.find(key);
            return found != m_values.end() ? found->second : fallback;
        }
        // Values were checked when they were read.
        double Number(const std::string& key, double fallback) const
        {
            return Has(key) ? std::stod(m_values.at(key)) : fallback;
        }
        std::uint8_t Byte(const std::string& key) const
        {
            // An unset byte is 0, the default house and gender.
            return Has(key) ? static_cast<std::uint8_t>(std::stoul(m_values.at(key))) : 0;
        }

        // An option whose value was read but not understood (a path, a gear list).
        std::invalid_argument Refused(const std::string& key, const std::string& why) const
        {
            // E.g. key "gear" with value "a:b" and why "bad" gives: --gear "a:b": bad.
            return std::invalid_argument("--" + key + " " + Quoted(Text(key, "")) + ": " + why);
        }

    private:
        static void Check(const std::string& key, const std::string& value, ValueForm form)
        {
            // Text values are taken as they are.
            if (form == ValueForm::Text)
                return;
            std::size_t used = 0;
            bool good = false;
            try
            {
                // stod also accepts "inf" and "nan", which isfinite refuses. The digit check for
                // bytes comes first because stoul alone would accept leading spaces or a sign.
                // Afterwards, used must reach the end so that trailing text is refused.
                if (form == ValueForm::Number)
                    good = std::isfinite(std::stod(value, &used));
                else
                    good = value.find_first_not_of("0123456789") == std::string::npos &&
                           std::stoul(value, &used) <= 255;
            }
            catch (const std::exception&)
            {
                // Text that is not numeric or is out of range throws from stod or stoul and is
                // refused.
                good = false;
            }
            if (!good || used != value.size())
                throw std::invalid_argument(key + " " + Quoted(value) + ": not " +
                                            (form == ValueForm::Number ? "a number" : "a whole number from 0 to 255"));
        }

        std::map<std::string, std::string> m_values;
    };

    std::string DefaultLibrary()
    {
        std::error_code error;
        // The program's own path on Linux; when it cannot be read, a bare Farlink.so is used.
        const fs::path self = fs::read_symlink("/proc/self/exe", error);
        return (error ? fs::path("Farlink.so") : self.parent_path() / "Farlink.so").string();
    }

    int Run(const Options& options)
    {
        const std::string gameDirText = options.Text("game-dir", "");
        if (gameDirText.empty())
            throw std::invalid_argument("--game-dir is required");
        const fs::path gameDir = fs::absolute(gameDirText);
        // A game installation: its executable three levels below the root and
        // its content folder (the client makes the mods folder inside Paks).
        const fs::path binaries = gameDir / "Phoenix" / "Binaries" / "Win64";
        // create_directories does not fail on folders that already exist, so a game directory can
        // be reused from run to run.
        fs::create_directories(binaries);
        fs::create_directories(gameDir / "Phoenix" / "Content" / "Paks");

        HostServices& services = HostServices::Get();
        // Only the name is set; no file is created at that path.
        services.SetExecutableFileName((binaries / "Phoenix-Win64-Shipping.exe").string());

        SimulatedGame& game = SimulatedGame::Get();
        // Install is never called first, so every widget class is registered under its first name.
        SimulatedWidgets& widgets = SimulatedWidgets::Get();
        std::istringstream missing(options.Text("missing", ""));
        // Comma-separated names; empty items, as in "a,,b" or after a trailing comma, are skipped,
        // and an unknown name is an option error.
        for (std::string name; std::getline(missing, name, ',');)
            if (!name.empty() && !game.Image().HidePattern(name))
                throw options.Refused("missing", "no game function " + name);

        // Paths and gear are read before anything is built, so that a bad one
        // is reported as an option error.
        std::vector<Waypoint> points;
        // --path-file wins over --path when both are given, and the error names whichever was
        // used.
        const std::string pathKey = options.Has("path-file") ? "path-file" : "path";
        std::vector<WornGear> gear;
        try
        {
            // With neither option the player stands at 0,0,0.
            points = options.Has("path-file") ? WalkedPath::ReadFile(options.Text("path-file", ""))
                                              : WalkedPath::Parse(options.Text("path", "0,0,0"));
        }
        catch (const std::exception& error)
        {
            throw options.Refused(pathKey, error.what());
        }
        try
        {
            gear = ScriptedPlayer::ParseGear(options.Text("gear", ""));
        }
        catch (const std::exception& error)
        {
            throw options.Refused("gear", error.what());
        }
        // Speed is narrowed to float for WalkedPath.
        WalkedPath path(std::move(points), static_cast<float>(options.Number("speed", 300)));
        const std::uint8_t house = options.Byte("house");
        const std::uint8_t gender = options.Byte("gender");
        ScriptedPlayer player(game, path, house, gender, gear);

        // Defaults to trace.txt in the game directory, where TraceReport looks when given the
        // directory.
        SessionTrace trace(options.Text("trace", (gameDir / "trace.txt").string()), options.Text("name", "game"));
        // Captured by reference in the user's event callback, so each event carries the tick
        // current when it happens.
        std::int64_t tick = 0;
        // Written at tick 0, before the library is loaded; the report takes the first look event
        // as this player's appearance.
        trace.Event(tick, "look " + RiderLook(house, gender));
        ScriptedUser::Plan plan;
        plan.address = options.Text("address", "");
        plan.joinAt = options.Number("join-at", 0.5);
        // -1 means never, like any negative number of seconds.
        plan.stay = options.Number("stay", -1);
        plan.rejoinAfter = options.Number("rejoin-after", -1);
        ScriptedUser user(services, widgets, plan, [&](const std::string& event) { trace.Event(tick, event); });
        const double runFor = options.Number("run-for", 30);
        const double worldEndAt = options.Number("world-end-at", -1);
        const double worldBeginAt = options.Number("world-begin-at", -1);
        // worldEnded keeps a world from ending a second time, so --world-end-at acts at most once
        // and --world-begin-at at most once after it.
        bool inWorld = true;
        bool worldEnded = false;

        // The host's own object that begins and ends the world.
        static std::uint64_t hostWorldContext = 0;
        {
            // plugin is destroyed at the end of this block, before the allocator's counts are read
            // below.
            PluginLibrary plugin(options.Text("library", DefaultLibrary()), game.HostRecord());
            trace.Event(tick, "loaded " + plugin.Name());
            plugin.Init();
            plugin.WorldBegin(&hostWorldContext);
            // Each world-begin call the library made into the game is judged: it must pass the
            // host's context object and the two expected texts.
            for (const WorldBeginCall& call : game.State().worldBegins)
                trace.Event(tick, std::string("world-begin ") +
                                      (call.value == reinterpret_cast<std::uintptr_t>(&hostWorldContext) &&
                                               call.text1 == u"/Game/Farlink/UI" && call.text2 == u"FarlinkSession"
                                           ? "keeps the widget package loaded"
                                           : "call not understood"));

            // Tick n is due at start + n/60 s, so a late tick does not push the later ones back.
            const auto start = std::chrono::steady_clock::now();
            const auto frame = std::chrono::duration<double>(1.0 / kTicksPerSecond);
            for (; !g_stop.load(); ++tick)
            {
                bool worldBegunNow = false;
                const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                // The time is read once per tick and used for every decision in it, e.g. with
                // run-for 30 the loop ends at the first tick at or after 30 s.
                if (seconds >= runFor)
                    break;
                // E.g. --world-end-at 10 --world-begin-at 15 ends the world at the first tick at
                // or after 10 s and begins a new one at the first at or after 15 s. A begin time
                // earlier than the end time begins the world on the tick right after it ends.
                if (inWorld && !worldEnded && worldEndAt >= 0 && seconds >= worldEndAt)
                {
                    // The plug-in hears of the end while the world is still there.
                    plugin.WorldEnd(&hostWorldContext);
                    game.EndWorld();
                    player.LeaveWorld();
                    inWorld = false;
                    worldEnded = true;
                    trace.Event(tick, "world-end");
                }
                else if (!inWorld && worldBeginAt >= 0 && seconds >= worldBeginAt)
                {
                    // The library hears of the new world only once the game and the player are in
                    // it.
                    game.BeginWorld();
                    player.EnterWorld(seconds);
                    plugin.WorldBegin(&hostWorldContext);
                    inWorld = true;
                    worldBegunNow = true;
                    trace.Event(tick, "world-begin");
                }
                // The pose is taken before the library ticks and is traced with the same tick.
                const Pose own = player.Walk(seconds);
                // The user sees the widgets only on a world's screen, which
                // the library draws from the first tick of the world on.
                if (inWorld && !worldBegunNow)
                    user.Act(seconds);
                // Between worlds there is no player controller to pass.
                plugin.Tick(player.Controller(), static_cast<float>(1.0 / kTicksPerSecond));
                // Records the own pose and what the game and widgets show after the library's
                // tick.
                trace.Tick(tick, own, game, widgets);
                std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          frame * static_cast<double>(tick + 1)));
            }
            // A world still present at the end is ended for the library before it is unloaded.
            if (inWorld)
                plugin.WorldEnd(&hostWorldContext);
            // tick now holds the number of a tick that did not run, whether the time ran out or a
            // signal stopped the loop, so this record repeats no traced number.
            trace.Tick(tick, player.Walk(runFor), game, widgets);
            trace.Event(tick, "unloading");
        }

        // Counted after the library is gone, so any engine block it still held is left over.
        const std::size_t live = game.Allocator().LiveBlocks();
        trace.Event(tick, "end joins " + std::to_string(user.Joins()) + " leaves " + std::to_string(user.Leaves()) +
                              " engine-blocks-made " + std::to_string(game.Allocator().Allocations()) +
                              " engine-blocks-left " + std::to_string(live) + " engine-calls " +
                              std::to_string(game.ClientCalls()) + " bad-frees " +
                              std::to_string(game.Allocator().BadFrees()) + " refused-calls " +
                              std::to_string(game.BadCalls()));
        // One refused line per reason, after the end line.
        for (const std::string& reason : game.BadCallReasons())
            trace.Event(tick, "refused " + reason);
        trace.Flush();
        // Whatever the library left running meets a process without it.
        const double linger = options.Number("linger", 0);
        if (linger > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(linger));
        // live was read before the linger, so blocks freed during it still count as left.
        return live == 0 && game.Allocator().BadFrees() == 0 && game.BadCalls() == 0 ? 0 : 3;
    }
}

int main(int argc, char** argv)
{
    // No arguments prints the usage and exits 0, unlike bad options, which exit with 2.
    if (argc == 1)
    {
        std::cout << kUsage;
        return 0;
    }
    // Set before Run, so a signal during startup makes the loop end before its first tick.
    std::signal(SIGINT, &RequestStop);
    std::signal(SIGTERM, &RequestStop);
    try
    {
        // Any std::exception from reading the options or from Run is reported with the usage and
        // exit code 2.
        return Run(Options(argc, argv));
    }
    catch (const std::exception& error)
    {
        std::cerr << "FarlinkSimHost: " << error.what() << "\n" << kUsage;
        return 2;
    }
}
