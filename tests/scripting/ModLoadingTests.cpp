// Mod discovery and the scripting context, on the real server executable.

#include "ModServer.h"
#include "framework/Map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace ScriptTesting;

namespace
{
    namespace fs = std::filesystem;

    // True when part occurs anywhere in text; an empty part always matches, because find of an
    // empty string returns 0.
    bool Contains(const std::string& text, const std::string& part)
    {
        return text.find(part) != std::string::npos;
    }

    // With no mods folder at all, the scan reports a single problem naming the missing path, and
    // the server still starts and serves.
    TEST(ModLoading, WithoutModsFolderTheScanFailsAndTheServerRuns)
    {
        ModServer server;
        ASSERT_TRUE(server.Start()) << server.process.Console();
        // Polls Scripting.log for up to five seconds first, so that reading the log right after
        // does not race the write of the failure line.
        ASSERT_TRUE(ModServer::FileShows(server.process.BinDir() / "logs" / "Scripting.log", "Failed to load mods: '"));
        std::vector<std::string> problems = ModServer::Problems(server.ScriptingLog());
        // Exactly one warning or error line: the scan failure itself, and no follow-on reports
        // about individual mods.
        ASSERT_EQ(problems.size(), 1u);
        // The message carries the full mods path, which is BinDir()/mods.
        EXPECT_TRUE(Contains(problems[0], server.ModsDir().string())) << problems[0];
        // Join expects an authentication response and a world update, so a non-null client shows
        // that the failed scan did not stop the server serving.
        EXPECT_NE(server.Join(), nullptr);
    }

    // An empty mods folder is not a problem: the file log gets no warning or error line, and the
    // console gets no Scripting line of any level.
    TEST(ModLoading, EmptyModsFolderSaysNothing)
    {
        ModServer server;
        fs::create_directories(server.ModsDir());
        ASSERT_TRUE(server.Start()) << server.process.Console();
        // A served join comes before the absence checks, so they run once the server has answered
        // a client rather than straight after Start returns.
        server.Join();
        EXPECT_TRUE(ModServer::Problems(server.ScriptingLog()).empty());
        // Checks the bare logger tag, so even an info line such as a load message must be absent.
        EXPECT_FALSE(Contains(server.process.Console(), "[Scripting]"));
    }

    // Every kind of entry of the mods folder in one scan.
    TEST(ModLoading, EachKindOfEntryGetsItsMessage)
    {
        ModServer server;
        // A folder outside the mods folder, used as the target of the links made below.
        TempDir elsewhere;
        const fs::path mods = server.ModsDir();
        // A plain file among the mods is skipped without a message; its name is in the silent list
        // checked below.
        ModServer::WriteFile(mods / "plainfile", "not a mod");
        fs::create_directories(mods / "noinit");
        // An init.lua that is itself a folder must make the load fail with a file error, not be
        // treated as a missing script.
        fs::create_directories(mods / "initfolder" / "init.lua");
        fs::create_directories(mods / "initfifo");
        // mkfifo returns 0 on success. Opening this FIFO for reading would block until a writer
        // appears, so the scan must refuse it instead of hanging.
        ASSERT_EQ(::mkfifo((mods / "initfifo" / "init.lua").c_str(), 0600), 0);
        // Both names are rejected as reserved, and their scripts must never run: "reserved mod
        // ran" is in the silent list.
        for (const char* reserved : {"farlink", "farlinkExtras"})
            server.WriteMod(reserved, "print('reserved mod ran')");
        // Differs from a reserved name only in case and loads normally. Its init handler creates
        // after_init.txt in whatever folder is current when init runs, and the check below expects
        // the server's work folder.
        server.WriteMod("Farlink", "registerForEvent('init', function() print('init of Farlink') "
                                   "io.open('after_init.txt', 'w'):close() end)");
        // A name that only contains "farlink" after other characters is not reserved.
        server.WriteMod("myfarlink", "registerForEvent('init', function() print('init of myfarlink') end)");
        // The linked mod's script lives outside the mods folder. While it loads it writes a file
        // to the current folder, which the check below expects in the link's target.
        ModServer::WriteFile(elsewhere.Path() / "target" / "init.lua",
                             "io.open('written_during_init.txt', 'w'):close() "
                             "registerForEvent('init', function() print('init of linked') end)");
        // A folder link inside mods loads as a mod named after the link, "linked".
        fs::create_directory_symlink(elsewhere.Path() / "target", mods / "linked");
        ModServer::WriteFile(elsewhere.Path() / "file.lua", "print('file link ran')");
        // A link to a file is skipped silently, and the file's script never runs.
        fs::create_symlink(elsewhere.Path() / "file.lua", mods / "filelink");
        // A folder link whose target does not exist is also skipped silently.
        fs::create_directory_symlink(elsewhere.Path() / "missing", mods / "dangling");
        fs::create_directories(mods / "linkedinit");
        // Here the folder is real but its init.lua is a link; the load must fail with a file
        // error, and the linked script must not run.
        fs::create_symlink(elsewhere.Path() / "file.lua", mods / "linkedinit" / "init.lua");
        server.WriteMod("failing", "registerForEvent('shutdown', function() print('shutdown of failing') end)\n"
                                   "error('failing on purpose')\n");

        ASSERT_TRUE(server.Start()) << server.process.Console();
        // Info lines are read from the console, since only warnings and errors are flushed to the
        // file at once. ConsoleShows polls for up to five seconds.
        for (const char* mod : {"Farlink", "myfarlink", "linked"})
        {
            EXPECT_TRUE(server.ConsoleShows("Scripting", "info", "Mod " + std::string(mod) + " loaded!")) << mod;
            EXPECT_TRUE(server.ConsoleShows("Script:" + std::string(mod), "info", "init of " + std::string(mod)))
                << mod;
        }
        // The scan's problems are flushed to the file at once.
        std::vector<std::string> problems = ModServer::Problems(server.ScriptingLog());
        // Seven problems: two reserved names, one folder without init.lua and four failed loads.
        // The plain file, the file link and the dangling link add nothing.
        std::vector<std::string> expected = {
            "Ignoring mod using reserved name! ('" + (mods / "farlink").string() + "')",
            "Ignoring mod using reserved name! ('" + (mods / "farlinkExtras").string() + "')",
            "Ignoring mod which does not contain init.lua! ('" + (mods / "noinit").string() + "')",
            "Mod initfolder failed to load! ('" + (mods / "initfolder").string() + "')",
            "Mod initfifo failed to load! ('" + (mods / "initfifo").string() + "')",
            "Mod failing failed to load! ('" + (mods / "failing").string() + "')",
            "Mod linkedinit failed to load! ('" + (mods / "linkedinit").string() + "')",
        };
        // Sorting both sides makes the comparison independent of the order in which the scan meets
        // the folder's entries.
        std::sort(problems.begin(), problems.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(problems, expected);

        // A single snapshot, so the absence checks and the order check below all see the same
        // text.
        const std::string console = server.process.Console();
        // The names of entries that must be skipped without comment, plus the output of scripts
        // that must never run, are checked in both the console and Scripting.log.
        for (const char* silent : {"plainfile", "filelink", "dangling", "reserved mod ran", "file link ran"})
        {
            EXPECT_FALSE(Contains(console, silent)) << silent;
            EXPECT_FALSE(Contains(server.ScriptingLog(), silent)) << silent;
        }
        // A failed mod's shutdown handler runs right after its failure is reported.
        size_t failure = console.find("Mod failing failed to load!");
        size_t shutdown = console.find("[Script:failing] [info] shutdown of failing");
        ASSERT_NE(failure, std::string::npos);
        ASSERT_NE(shutdown, std::string::npos);
        EXPECT_LT(failure, shutdown);
        EXPECT_TRUE(Contains(server.ScriptLog("failing"), "[error] sol: runtime error: init.lua:2: failing on purpose"));
        // An init.lua that is a folder or a FIFO is not opened for reading (the
        // FIFO would wait for a writer); one that is a link is not run.
        for (const char* mod : {"initfolder", "initfifo"})
            EXPECT_TRUE(
                Contains(server.ScriptLog(mod), "[error] sol: file error: cannot open init.lua (not a regular file)"))
                << mod;
        // Only the message prefix is pinned for the linked init.lua; the reason given after it is
        // not checked.
        EXPECT_TRUE(Contains(server.ScriptLog("linkedinit"), "[error] sol: file error: cannot open"));

        // A linked mod runs in the link's target; the working folder comes back.
        EXPECT_TRUE(fs::exists(elsewhere.Path() / "target" / "written_during_init.txt"));
        // The server's work folder is current again after the linked mod loads, so a handler that
        // runs later writes there.
        EXPECT_TRUE(fs::exists(server.process.WorkDir() / "after_init.txt"));

        // Whatever the entries were, the server serves and ends cleanly.
        EXPECT_NE(server.Join(), nullptr);
        // SIGINT asks for a clean stop. The wait returns no value after 20 s without an exit, and
        // the clean stop must end with code 0.
        server.process.Signal(SIGINT);
        const std::optional<int> code = server.process.WaitForExit(std::chrono::seconds(20));
        ASSERT_TRUE(code.has_value()) << server.process.Console();
        EXPECT_EQ(*code, 0) << server.process.Console();
    }

    // Syntax and runtime errors are reported with their line numbers, and two mods that use the
    // same global and module names stay apart.
    TEST(ModLoading, ScriptErrorsLibrariesAndSeparateStates)
    {
        ModServer server;
        server.WriteMod("syntaxmod", "local x = = 1\n");
        server.WriteMod("runtimemod", "local a = 1\n\nerror('broken here')\n");
        for (const char* mod : {"alpha", "beta"})
        {
            const std::string name = mod;
            // Each mod has its own helper.lua. require finds it through package.path "./?.lua", so
            // each mod's own folder must be current while it loads.
            ModServer::WriteFile(server.ModsDir() / name / "helper.lua", "return { name = '" + name + "-helper' }");
            // Each mod writes a global named shared. If the two mods shared a state, one of them
            // would print the other's name. The final return value of init.lua is ignored and does
            // not fail the load.
            server.WriteMod(name, "shared = '" + name + "'\n"
                                  "local helper = require('helper')\n"
                                  "registerForEvent('init', function()\n"
                                  "  print('shared=' .. shared .. ' helper=' .. helper.name)\n"
                                  "  print('libs', debug == nil, ffi == nil, jit == nil, bit32.band(6, 3), "
                                  "type(io.open), type(os.time), type(coroutine.create), package.path)\n"
                                  "end)\n"
                                  "return 'ignored'\n");
        }
        ASSERT_TRUE(server.Start()) << server.process.Console();

        for (const char* mod : {"alpha", "beta"})
        {
            const std::string name = mod;
            // Each mod must see its own global and its own helper.
            EXPECT_TRUE(server.ConsoleShows("Script:" + name, "info", "shared=" + name + " helper=" + name + "-helper"));
            // The debug, ffi and jit libraries are absent; bit32.band(6, 3) is 2 (110 AND 011 =
            // 010); io, os and coroutine are present. The expected text shows print joining its
            // arguments with single spaces.
            EXPECT_TRUE(server.ConsoleShows("Script:" + name, "info",
                                            "libs true true true 2 function function function ./?.lua"));
        }
        std::vector<std::string> syntax = ModServer::Problems(server.ScriptLog("syntaxmod"));
        ASSERT_EQ(syntax.size(), 1u);
        EXPECT_EQ(syntax[0].rfind("sol: syntax error: init.lua:1:", 0), 0u) << syntax[0];
        const std::string runtime = server.ScriptLog("runtimemod");
        // The runtime error is followed directly by a stack traceback on the next line.
        EXPECT_TRUE(Contains(runtime, "[error] sol: runtime error: init.lua:3: broken here\nstack traceback:"))
            << runtime;
        const std::string console = server.process.Console();
        // The syntax error also reaches the console through sol2's error handler notice.
        EXPECT_TRUE(Contains(console, "[sol2] An error occurred and has been passed to an error handler: sol: syntax "
                                      "error: init.lua:1:"));
        EXPECT_TRUE(server.ConsoleShows("Scripting", "error", "Mod syntaxmod failed to load!"));
    }

    // A handler that raises on every update is reported on every call, stays registered, and does
    // not disturb other mods or joins.
    TEST(ModLoading, HandlerFailingEveryUpdateIsLoggedEachTimeAndTheServerServes)
    {
        ModServer server;
        // count grows with each call, and every error message embeds both the count and the type
        // of the delta argument.
        server.WriteMod("ticker", "local count = 0\n"
                                  "registerForEvent('update', function(delta)\n"
                                  "  count = count + 1\n"
                                  "  error('tick ' .. count .. ' ' .. type(delta))\n"
                                  "end)\n");
        server.WriteMod("calm", "registerForEvent('player_joined', function(p) print('joined', p.id) end)");
        ASSERT_TRUE(server.Start()) << server.process.Console();
        const fs::path log = server.process.BinDir() / "logs" / "Script:ticker.log";
        // Waiting for the third report shows that errors are logged on every call, not only the
        // first, and that delta is a number.
        ASSERT_TRUE(ModServer::FileShows(log, "init.lua:4: tick 3 number\nstack traceback:"));
        auto first = server.Join();
        auto second = server.Join();
        // The first client is told about the second player's join while the failing updates
        // continue.
        EXPECT_NE(first->NextAs<Brannock::NotifyPlayerJoined>(), nullptr);
        // The other mod's join handler still runs and prints the joining player's id.
        EXPECT_TRUE(server.ConsoleShows("Script:calm", "info", "joined 1"));
        // By now at least twenty calls have failed and each one has been logged with its own
        // count.
        EXPECT_TRUE(ModServer::FileShows(log, "init.lua:4: tick 20 number"));
    }

    // update's argument is the time since the previous update in seconds:
    // small between two ordinary ticks, at least the stall of a handler that
    // held the loop (the CPU time it spun, which wall time can only exceed),
    // and measured afresh each time, not summed since the start. Medians
    // keep a descheduled server from deciding the outcome.
    TEST(ModLoading, UpdateGetsTheSecondsSinceThePreviousUpdate)
    {
        // On the 30th update the handler spins 0.3 s of CPU time. On the 61st it prints four
        // values: the median of updates 2 to 30 (15th of 29 sorted values), update 31, which
        // follows the stall, the median of updates 32 to 61 (16th of 30), and the least delta
        // seen. Update 1 is left out of the first median.
        ModServer server;
        server.WriteMod("clock", "local deltas, stalled = {}, nil\n"
                                 "local function median(from, to)\n"
                                 "  local part = {}\n"
                                 "  for i = from, to do part[#part + 1] = deltas[i] end\n"
                                 "  table.sort(part)\n"
                                 "  return part[math.floor(#part / 2) + 1]\n"
                                 "end\n"
                                 "registerForEvent('update', function(delta)\n"
                                 "  deltas[#deltas + 1] = delta\n"
                                 "  if #deltas == 30 then\n"
                                 "    local stop = os.clock() + 0.3\n"
                                 "    while os.clock() < stop do end\n"
                                 "  elseif #deltas == 61 then\n"
                                 "    local least = math.huge\n"
                                 "    for _, d in ipairs(deltas) do least = math.min(least, d) end\n"
                                 "    print(string.format('deltas %.6f %.6f %.6f %.6f', median(2, 30), deltas[31],\n"
                                 "                        median(32, 61), least))\n"
                                 "  end\n"
                                 "end)\n");
        ASSERT_TRUE(server.Start()) << server.process.Console();
        // Allows up to 30 s, because the print needs 61 updates plus the stall.
        ASSERT_TRUE(server.ConsoleShows("Script:clock", "info", "deltas ", std::chrono::seconds(30)))
            << server.process.Console();
        const std::string console = server.process.Console();
        std::smatch found;
        ASSERT_TRUE(std::regex_search(console, found, std::regex("deltas ([0-9.]+) ([0-9.]+) ([0-9.]+) ([0-9.]+)")));
        const double before = std::stod(found[1]), afterStall = std::stod(found[2]), after = std::stod(found[3]),
                     least = std::stod(found[4]);
        // No update may report a zero or negative interval.
        EXPECT_GT(least, 0.0);
        EXPECT_LT(before, 0.25) << "seconds, at 60 updates a second";
        // Wall time can only exceed the 0.3 s of CPU time spun, so the delta after the stall must
        // be at least that.
        EXPECT_GE(afterStall, 0.3);
        EXPECT_LT(afterStall, 30.0);
        // If deltas were summed since the start, this median would be past 0.3.
        EXPECT_LT(after, 0.25) << "the stall is not carried into later updates";
    }

    // The order of a console's lines "[<logger>] [info] <prefix><name>".
    std::vector<std::string> NamesInOrder(const std::string& console, const std::string& logger,
                                          const std::string& prefix)
    {
        // Logger and prefix go into the pattern unescaped, so callers can pass pattern text such
        // as "Script:\\w+". The captured word follows the prefix, and matches are collected in
        // console order.
        std::vector<std::string> names;
        const std::regex line("\\[" + logger + "\\] \\[info\\] " + prefix + "(\\w+)");
        for (std::sregex_iterator it(console.begin(), console.end(), line), end; it != end; ++it)
            names.push_back((*it)[1]);
        return names;
    }

    // All events reach the mods in one fixed order, the order of the server's registry.
    TEST(ModLoading, EveryEventVisitsTheModsInRegistryOrder)
    {
        ModServer server;
        // The names are deliberately not in alphabetical order.
        const std::vector<std::string> mods = {"m1", "zeta", "alpha", "m22", "beta", "q", "omega", "mod7"};
        // Each mod prints once at init and only on its first update, so each event yields one line
        // per mod.
        for (const std::string& mod : mods)
            server.WriteMod(mod, "registerForEvent('init', function() print('order init " + mod + "') end)\n"
                                 "local first = true\n"
                                 "registerForEvent('update', function()\n"
                                 "  if first then first = false print('order update " + mod + "') end\n"
                                 "end)\n");
        ASSERT_TRUE(server.Start()) << server.process.Console();
        // Waits until every mod has printed its first update before taking the console snapshot.
        for (const std::string& mod : mods)
            ASSERT_TRUE(server.ConsoleShows("Script:" + mod, "info", "order update")) << mod;
        const std::string console = server.process.Console();

        // The registry is a framework map filled in the order of loading.
        std::vector<std::string> loaded = NamesInOrder(console, "Scripting", "Mod ");
        ASSERT_EQ(loaded.size(), mods.size());
        // Rebuilds a framework Map keyed the same way and inserted in loading order. Its iteration
        // order is the expected visiting order, so the test does not rely on how the Map orders
        // its keys.
        Brannock::Map<Brannock::String, int> registry;
        for (const std::string& mod : loaded)
            registry.try_emplace(Brannock::String(mod.c_str()), 0);
        std::vector<std::string> expected;
        for (const auto& entry : registry)
            expected.push_back(entry.first.c_str());

        std::vector<std::string> inits, updates;
        for (const std::string& mod : NamesInOrder(console, "Script:\\w+", "order init "))
            inits.push_back(mod);
        for (const std::string& mod : NamesInOrder(console, "Script:\\w+", "order update "))
            updates.push_back(mod);
        // Both init and the first update must visit the mods in that same order.
        EXPECT_EQ(inits, expected);
        EXPECT_EQ(updates, expected);
    }
}
