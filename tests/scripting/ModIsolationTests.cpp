// Mods that break where the binding itself calls into their Lua state:
// registering from a coroutine, strict globals, raising finalizers, a caught
// os.exit, a folder whose log cannot be made, finalizers at close, a copied
// finalizer, recursion through C functions. Each case
// runs the real server executable with a calm mod beside the careless one:
// the server serves a player, the careless mod's error is logged with its
// traceback, the calm mod sees every event, and the server ends with 0.

#include "ModServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <utility>
#include <vector>

using namespace ScriptTesting;

namespace
{
    constexpr const char* kCalmMod = "registerForEvent('init', function() print('calm init') end)\n"
                                     "registerForEvent('player_joined', function(p) print('calm saw ' .. p.id) end)\n"
                                     "registerForEvent('shutdown', function() print('calm shutdown') end)\n";

    enum class Kind
    {
        // An info line, seen on the console.
        Info,
        // An error line, seen in the log file, which gets errors at once.
        Error,
        // An error line that goes on with the stack traceback.
        Traceback,
    };

    // A text that must show on a logger: a mod's "Script:<name>" or "Scripting".
    struct Line
    {
        std::string logger;
        std::string text;
        Kind kind = Kind::Info;
    };

    struct IsolationCase
    {
        const char* name;
        // Mod folder names and their init.lua.
        std::vector<std::pair<std::string, std::string>> mods;
        // Lines that show while the server runs, once a player has joined.
        std::vector<Line> running;
        // Lines that show once the server has ended.
        std::vector<Line> ended;
        // The mod stops the server itself (os.exit()) when the player leaves;
        // otherwise SIGINT stops it.
        bool stopsItself = false;
    };
    void PrintTo(const IsolationCase& c, std::ostream* os) { *os << c.name; }

    const std::string kLongName(246, 'n');

    const IsolationCase kCases[] = {
        {"HandlerRegisteredInACollectedCoroutine",
         {{"scheduler", "local function tick() error('tick from a coroutine') end\n"
                        "local co = coroutine.create(function() registerForEvent('update', tick) end)\n"
                        "coroutine.resume(co)\n"
                        "co = nil\n"
                        "collectgarbage()\n"}},
         {{"Script:scheduler", "init.lua:1: tick from a coroutine\nstack traceback:", Kind::Traceback}},
         {}},
        {"HandlerRegisteredInASuspendedCoroutine",
         {{"scheduler", "local co\n"
                        "co = coroutine.create(function()\n"
                        "  registerForEvent('player_joined', function(p)\n"
                        "    print('handler beside a ' .. coroutine.status(co) .. ' coroutine')\n"
                        "    error('joined ' .. p.id)\n"
                        "  end)\n"
                        "  coroutine.yield()\n"
                        "end)\n"
                        "coroutine.resume(co)\n"}},
         {{"Script:scheduler", "handler beside a suspended coroutine"},
          {"Script:scheduler", "init.lua:5: joined 0\nstack traceback:", Kind::Traceback}},
         {}},
        {"StrictGlobalsWithoutRegisterForEvent",
         {{"strict", "registerForEvent('init', function() print('strict init') end)\n"
                     "registerForEvent('update', function() return undeclared end)\n"
                     "registerForEvent = nil\n"
                     "setmetatable(_G, {\n"
                     "  __newindex = function(_, name) error('assignment to undeclared ' .. tostring(name), 2) end,\n"
                     "  __index = function(_, name) error('undeclared global ' .. tostring(name), 2) end,\n"
                     "})\n"}},
         {{"Script:strict", "strict init"},
          {"Script:strict", "init.lua:2: undeclared global undeclared\nstack traceback:", Kind::Traceback}},
         {}},
        {"FinalizersRaiseWhileArgumentsArePushed",
         {{"finalizers", "registerForEvent('player_joined', function(p) print('joined', p.id) end)\n"
                         "local function arm()\n"
                         "  getmetatable(newproxy(true)).__gc = function() arm() error('finalizer fails') end\n"
                         "end\n"
                         // From the next cycle on, every allocation runs a
                         // whole cycle, which finalizes the proxy of the one
                         // before: the first allocation after init.lua is the
                         // joining player's value.
                         "collectgarbage('setpause', 1)\n"
                         "collectgarbage('setstepmul', 1e9)\n"
                         "collectgarbage()\n"
                         "arm()\n"}},
         {{"Script:finalizers", "init.lua:3: finalizer fails\nstack traceback:", Kind::Traceback}},
         {}},
        {"CaughtExitDoesNotHideLaterErrors",
         {{"quitter", "registerForEvent('player_left', function()\n"
                      "  print('caught', pcall(os.exit))\n"
                      "  error('left after exit')\n"
                      "end)\n"
                      "registerForEvent('shutdown', function() error('shutdown after exit') end)\n"}},
         {},
         {{"Script:quitter", "caught false os.exit"},
          {"Script:quitter", "init.lua:3: left after exit\nstack traceback:", Kind::Traceback},
          {"Script:quitter", "init.lua:5: shutdown after exit\nstack traceback:", Kind::Traceback}},
         true},
        {"FolderNameTooLongForItsLog",
         {{kLongName, "print('long name ran')\n"},
          {"after1", "print('after1 loaded')\n"},
          {"after2", "print('after2 loaded')\n"}},
         {{"Scripting", "Mod " + kLongName + " failed to load! ('", Kind::Error},
          {"Script:after1", "after1 loaded"},
          {"Script:after2", "after2 loaded"}},
         {}},
        {"FinalizersRunAsTheStateCloses",
         {{"closer", "local register = registerForEvent\n"
                     "kept = newproxy(true)\n"
                     "getmetatable(kept).__gc = function()\n"
                     "  print('finalized at close')\n"
                     "  register('update', function() end)\n"
                     "end\n"
                     "registerForEvent('update', function() error('closer ticks') end)\n"}},
         {{"Script:closer", "init.lua:7: closer ticks\nstack traceback:", Kind::Traceback}},
         {{"Script:closer", "finalized at close"}}},
        {"FinalizerCopiedFromABoundType",
         {{"forger", "local done = false\n"
                     "registerForEvent('update', function()\n"
                     "  if done then return end\n"
                     "  done = true\n"
                     "  print('metatables', getmetatable(world), getmetatable(GearItem.new()))\n"
                     "  getmetatable(newproxy(true)).__gc = getmetatable(world).__gc\n"
                     "end)\n"}},
         {{"Script:forger", "metatables false false"},
          {"Script:forger", "init.lua:6: attempt to index a boolean value\nstack traceback:", Kind::Traceback}},
         {}},
        {"RecursionThroughCFunctions",
         {{"recurser", "local function g(s) return (s:gsub('.', g)) end\n"
                       "local function f() return coroutine.wrap(f)() end\n"
                       "local done = false\n"
                       "registerForEvent('update', function()\n"
                       "  if done then return end\n"
                       "  done = true\n"
                       "  print('caught', pcall(f))\n"
                       "  g('ab')\n"
                       "end)\n"}},
         {{"Script:recurser", "caught false C stack overflow"},
          {"Script:recurser", "C stack overflow\nstack traceback:", Kind::Traceback}},
         {}},
        {"FinalizersFailAsTheStateCloses",
         {{"closer", "local u = newproxy(true)\n"
                     "getmetatable(u).__gc = function() print('kept by a handler') error('handler kept fails') end\n"
                     "local v = newproxy(true)\n"
                     "getmetatable(v).__gc = function() error('kept by the other handler') end\n"
                     "registerForEvent('shutdown', function() return u end)\n"
                     "registerForEvent('update', function() return v end)\n"}},
         {},
         {{"Script:closer", "kept by a handler"},
          {"Script:closer", "init.lua:2: handler kept fails\nstack traceback:", Kind::Traceback},
          {"Script:closer", "init.lua:4: kept by the other handler\nstack traceback:", Kind::Traceback}}},
    };

    class ModIsolation : public testing::TestWithParam<IsolationCase>
    {
    protected:
        // The log file a Line refers to: "Scripting" or a mod's "Script:<name>".
        static void ExpectLines(ModServer& server, const std::vector<Line>& lines)
        {
            for (const Line& line : lines)
            {
                if (line.kind == Kind::Info)
                {
                    EXPECT_TRUE(server.ConsoleShows(line.logger, "info", line.text))
                        << line.logger << ": " << line.text << "\n"
                        << server.process.Console();
                    continue;
                }
                const std::filesystem::path log = server.process.BinDir() / "logs" / (line.logger + ".log");
                EXPECT_TRUE(ModServer::FileShows(log, "] [error] " + line.text))
                    << line.logger << ": " << line.text << "\n"
                    << ReadFile(log);
                if (line.kind == Kind::Traceback)
                {
                    EXPECT_NE(ReadFile(log).find(line.text + "\n\t"), std::string::npos) << ReadFile(log);
                }
            }
        }
    };

    TEST_P(ModIsolation, ServerServesLogsTheErrorAndEndsCleanly)
    {
        const IsolationCase& c = GetParam();
        ModServer server;
        server.WriteMod("calm", kCalmMod);
        for (const auto& [name, init] : c.mods)
            server.WriteMod(name, init);
        ASSERT_TRUE(server.Start()) << server.process.Console();
        ASSERT_TRUE(server.ConsoleShows("Script:calm", "info", "calm init")) << server.process.Console();

        auto player = server.Join();
        EXPECT_TRUE(server.ConsoleShows("Script:calm", "info", "calm saw 0")) << server.process.Console();
        ExpectLines(server, c.running);

        EXPECT_TRUE(server.process.IsRunning()) << server.process.Console();
        if (c.stopsItself)
            player->Close();
        else
            server.process.Signal(SIGINT);
        const std::optional<int> code = server.process.WaitForExit(std::chrono::seconds(20));
        ASSERT_TRUE(code.has_value()) << server.process.Console();
        EXPECT_EQ(*code, 0) << server.process.Console();
        ExpectLines(server, c.ended);
        EXPECT_NE(server.ScriptLog("calm").find("[info] calm shutdown"), std::string::npos)
            << server.process.Console();
        EXPECT_EQ(server.process.Console().find("Failed to load mods"), std::string::npos)
            << server.process.Console();
    }

    INSTANTIATE_TEST_SUITE_P(Table, ModIsolation, testing::ValuesIn(kCases),
                             [](const testing::TestParamInfo<IsolationCase>& info) { return info.param.name; });
}
