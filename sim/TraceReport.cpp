// Reads the traces of simulated games that ran side by side on this machine
// and prints, for each pair of games, how one showed the other's character:
// the median lag behind the other player's own game, the worst distance from
// the path that player walked, how many poses were measured, and the
// character's spawns and removals; then what each game showed of the world.
#include "sim/SessionTrace.h"
#include "sim/TraceAnalysis.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
    using namespace Farlink::Sim;

    const char* const kUsage =
        "usage: FarlinkTraceReport [--settle-ms N] TRACE-OR-GAME-DIR...\n"
        "  Each argument is a trace written by FarlinkSimHost, or the game folder\n"
        "  that holds its trace.txt; give two or more games of one session.\n"
        "  --settle-ms N   leave out each character's first N ms (default 700)\n";

    // One trace from the command line: its display name, its lines, and the look its player's
    // character is spawned with in other games.
    struct Game
    {
        std::string name;
        std::vector<TraceLine> trace;
        std::string look;
    };

    // The name the host wrote in the trace's first line.
    std::string TraceName(const std::filesystem::path& path)
    {
        std::ifstream in(path);
        std::string first;
        std::getline(in, first);
        const std::string prefix = "# farlink simulated game ";
        // Falls back to the file path when the first line lacks the host's header.
        return first.rfind(prefix, 0) == 0 ? first.substr(prefix.size()) : path.string();
    }

    // The spawns of look in a trace, by spawn number, and how many of them
    // were removed.
    void CountCharacters(const std::vector<TraceLine>& trace, const std::string& look, int& spawns, int& removals)
    {
        std::vector<std::string> mine;
        // Spawn numbers are kept as text and compared with the whole despawn event, so "despawn 1"
        // matches number 1 but not 12.
        spawns = removals = 0;
        for (const TraceLine& spawn : TraceEvents(trace, "spawn "))
        {
            std::istringstream words(spawn.event.substr(6));
            std::string number, spawnedLook;
            words >> number >> spawnedLook;
            if (spawnedLook == look)
            {
                ++spawns;
                mine.push_back(number);
            }
        }
        for (const TraceLine& despawn : TraceEvents(trace, "despawn "))
            for (const std::string& number : mine)
                removals += despawn.event == "despawn " + number;
    }

    std::string WorldEvents(const std::vector<TraceLine>& trace)
    {
        std::string shown;
        for (const TraceLine& line : trace)
        {
            if (line.kind != 'E')
                continue;
            // Only time, weather and season events, in trace order, joined by commas; "none" when
            // there are none.
            for (const char* prefix : {"time ", "weather ", "season "})
                if (line.event.rfind(prefix, 0) == 0)
                    shown += (shown.empty() ? "" : ", ") + line.event;
        }
        return shown.empty() ? "none" : shown;
    }
}

int main(int argc, char** argv)
{
    FollowLimits limits;
    std::vector<Game> games;
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument == "--settle-ms")
        {
            char* end = nullptr;
            // strtol's end pointer must move and reach the end of the text, and the value must not
            // be negative, so "7x", "" and "-5" are all refused with exit code 2.
            const long settle = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : -1;
            if (i + 1 >= argc || end == argv[i + 1] || *end != '\0' || settle < 0)
            {
                std::cerr << "FarlinkTraceReport: --settle-ms " << (i + 1 < argc ? argv[i + 1] : "")
                          << ": not a whole number of milliseconds\n" << kUsage;
                return 2;
            }
            limits.settleMs = settle;
            // Skips the value just consumed.
            ++i;
            continue;
        }
        std::filesystem::path path = argument;
        // A directory stands for the trace.txt inside it.
        if (std::filesystem::is_directory(path))
            path /= "trace.txt";
        // Any other --option is refused here, even when a file of that name exists.
        if (argument.rfind("--", 0) == 0 || !std::filesystem::is_regular_file(path))
        {
            std::cerr << "FarlinkTraceReport: " << argument << ": neither an option nor a trace\n" << kUsage;
            return 2;
        }
        Game game{TraceName(path), ReadTrace(path.string()), {}};
        game.look = TraceLook(game.trace);
        games.push_back(std::move(game));
    }
    // A pair needs at least two games.
    if (games.size() < 2)
    {
        std::cerr << kUsage;
        return 2;
    }

    // Every ordered pair, so each pair is reported both ways.
    for (const Game& receiver : games)
    {
        for (const Game& sender : games)
        {
            if (&receiver == &sender)
                continue;
            std::cout << receiver.name << " showing " << sender.name << ":";
            // Without a look, the sender's characters cannot be picked out of the receiver's
            // spawns.
            if (sender.look.empty())
            {
                std::cout << " no look in " << sender.name << "'s trace\n";
                continue;
            }
            int spawns = 0, removals = 0;
            CountCharacters(receiver.trace, sender.look, spawns, removals);
            const FollowError error = MeasureFollowing(receiver.trace, sender.trace, sender.look, limits);
            std::cout << " spawned " << spawns << ", removed " << removals << ", " << error.samples
                      << " poses measured";
            if (error.samples > 0)
            {
                // snprintf truncates to the buffer rather than writing past it.
                char figures[160];
                std::snprintf(figures, sizeof(figures), ", median lag %lld ms, worst %.1f units off the path",
                              static_cast<long long>(error.medianLagMs), error.worst);
                std::cout << figures;
                // The time is printed only when some pose was off the path.
                if (error.worst > 0)
                    std::cout << " at " << error.worstMs << " ms";
            }
            std::cout << " (" << error.skippedAfterStalls << " left out after stalls of " << receiver.name << ")\n";
        }
    }
    // Then one line per game for the world it showed.
    for (const Game& game : games)
        std::cout << game.name << " world: " << WorldEvents(game.trace) << "\n";
    return 0;
}
