// What mods see of the server, one server run per case: a mod whose
// player_joined handler runs the case when the second test player joins.

#include "ModServer.h"
#include "support/WorldUpdateChecks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ScriptTesting;

namespace
{
    // Which world update both clients must receive once the case has run; Nothing skips the check
    // entirely.
    enum class WorldSent
    {
        Nothing,
        Quiet,
        Hour18,
        Defaults,
    };

    struct ApiCase
    {
        const char* name;
        // Runs in init.lua before the case's join handler is registered.
        const char* init;
        // Runs when the second player joins, with that player as `p`.
        const char* onSecondJoin;
        // Texts that info lines of the mod must contain.
        std::vector<const char*> printed;
        // Default Nothing: client traffic after the join is not inspected.
        WorldSent world = WorldSent::Nothing;
        // The second player leaves after joining.
        bool leave = false;
        // The one warning or error line of the mod's log, if any.
        const char* problem = "";
        // A text no line of the console may contain.
        const char* absent = "";
    };
    // Lets gtest print a case as its name instead of dumping the struct.
    void PrintTo(const ApiCase& c, std::ostream* os) { *os << c.name; }

    // Fields are filled in declaration order, and trailing fields keep their defaults unless a
    // case spells them out, as UnknownEventIsLoggedNotRaised does. Worked numbers: house 300 reads
    // back as 300 mod 256 = 44. In KeptPlayerRaisesAfterLeaving, the player_left handler receives
    // the same player object the join handler kept in lastJoined. The kept reference then raises
    // on the next update, because the player has gone.
    const ApiCase kCases[] = {
        {"HourThenRpcSetReachesEveryone", "", "world.hour = 18 world:RpcSet()", {}, WorldSent::Hour18},
        {"HourAloneSendsNothing", "", "world.hour = 18 print(world.hour)", {"18"}, WorldSent::Quiet},
        {"NewWorldSendsDefaultsWorldKeepsItsValues", "",
         "world.hour = 3 world.weather = 'Rain' local w = World.new() w:RpcSet() "
         "print(world.hour, world.weather, w.hour, w.weather, w.day, w.month, w.year, w.season)",
         {"3 Rain 12 Summer_Overcast_Heavy_01 1 7 1890 4"},
         WorldSent::Defaults},
        {"FractionalHourRaisesAndChangesNothing", "",
         "local ok, e = pcall(function() world.hour = 12.5 end) print(ok, world.hour, world.minute) print(e)",
         {"false 12 0", "not a numeric type or numeric string"}},
        {"HouseKeepsModulo256AndRefusesStrings", "",
         "p.house = 300 local ok, e = pcall(function() p.house = '3' end) print(p.house, ok) print(e)",
         {"44 false", "not a numeric type"}},
        {"IdIsReadOnly", "", "local id = p.id local ok, e = pcall(function() p.id = 99 end) print(p.id == id, ok, e)",
         {"true false sol: cannot write to a readonly property"}},
        {"GearReadIsACopyAndAssigningItBackAdds", "",
         "local g = p.gear g:add(GearItem.new()) print('counts', #p.gear, #g) p.gear = g "
         "print('after', #p.gear, p.gear[1].id, p.gear[2].id, p.gear[3].id == '')",
         {"counts 2 3", "after 3 hat coat true"}},
        {"GearTakesTablesOnly", "",
         "p.gear = {} print('empty', #p.gear) local ok, e = pcall(function() p.gear = 5 end) print(e)",
         {"empty 0", "value is not a table or a userdata that can behave like one"}},
        {"GearItemEquality", "",
         "local a, b = GearItem.new(), GearItem.new() print('same', a == b) b.slot = 1 print('slot', a == b) "
         "print('new', a.id == '', a.variation == '', a.equipped, a.slot)",
         {"same true", "slot false", "new true true false 0"}},
        {"PrintJoinsWithBlanksAndKeepsBraces", "", "print('a', 1, nil, true) print('{} and {}')",
         {"] a 1 nil true", "] {} and {}"}},
        {"UnknownEventIsLoggedNotRaised",
         "registerForEvent('Init', function() print('wrong init ran') end) "
         "registerForEvent('init', function() print('right init ran') end)",
         "", {"right init ran"}, WorldSent::Nothing, false, "Tried to register an unknown event 'Init'!",
         "wrong init ran"},
        {"SecondUpdateRegistrationWins",
         "registerForEvent('update', function() print('first update') end) "
         "registerForEvent('update', function() print('second update') end)",
         "", {"second update"}, WorldSent::Nothing, false, "", "first update"},
        {"KeptPlayerRaisesAfterLeaving",
         "local kept registerForEvent('player_left', function(p) kept = p "
         "print('leaving', p.id, p.house, #p.gear, p == lastJoined) end) "
         "registerForEvent('update', function() if kept then local ok, e = pcall(function() return kept.house end) "
         "print('after leaving', ok, e) kept = nil end end)",
         "", {"leaving 1 3 2 true", "after leaving false Player 1 has left the server"}, WorldSent::Nothing, true},
        {"MethodCalledWithADot", "", "local ok, e = pcall(function() world.RpcSet() end) print(e)",
         {"sol: received nil for 'self' argument (use ':' for accessing member functions, make sure member variables "
          "are preceeded by the actual object with '.' syntax)"}},
        {"UnknownMemberCannotBeWritten", "", "local ok, e = pcall(function() world.minutes = 1 end) print(e)",
         {"sol: cannot set (new_index) into this object: no defined new_index operation on usertype"}},
        {"RegisterForEventIsGoneAfterInit", "", "print('gone', registerForEvent == nil)", {"gone true"}},
        {"RegisterForEventChecksItsArgumentsAndAKeptCopyWorksLater",
         "print('nil handler', pcall(registerForEvent, 'update', nil)) "
         "print('number name', pcall(registerForEvent, 5, function() end)) "
         "registerForEvent('init', setmetatable({}, {__call = function() print('callable init') end})) "
         "keptRegister = registerForEvent",
         "keptRegister('update', function() if not lateDone then lateDone = true print('late update') end end)",
         {"nil handler false", "number name false", "callable init", "late update"}},
        {"MovementIsOpaqueButAssignable", "",
         "local m = p.movement print('pose', m.x, type(m)) p.movement = m "
         "local ok = pcall(function() p.movement = 5 end) print('number', ok)",
         {"pose nil userdata", "number false"}},
    };

    class LuaApi : public testing::TestWithParam<ApiCase>
    {
    };

    // Takes the next message as a world update and compares it with the starting world, with only
    // the hour replaced. The ASSERT returns only from this helper; the test goes on.
    void ExpectWorld(ServerTesting::TestClient& client, int hour)
    {
        Brannock::UniquePtr<Brannock::NotifyWorldUpdate> update = client.NextAs<Brannock::NotifyWorldUpdate>();
        ASSERT_NE(update, nullptr);
        Brannock::NotifyWorldUpdate expected = Brannock::Testing::StartingWorldUpdate();
        expected.hour = static_cast<uint8_t>(hour);
        Brannock::Testing::ExpectWorldUpdate(*update, expected);
    }

    // Each case gets its own server and a mod named api. The init text runs first, then a
    // player_joined handler counts joins and stores every joined player in the global lastJoined.
    // The case code runs only on the second join, and 'case done' is printed only when that code
    // did not raise.
    TEST_P(LuaApi, Case)
    {
        const ApiCase& c = GetParam();
        ModServer server;
        // With empty init and onSecondJoin "print(1)", the script is the join handler whose last
        // lines are "print(1)" and "print('case done')", followed by "end)".
        server.WriteMod("api", std::string(c.init) +
                                   "\nlocal joins = 0\n"
                                   "registerForEvent('player_joined', function(p)\n"
                                   "  joins = joins + 1\n"
                                   "  lastJoined = p\n"
                                   "  if joins < 2 then return end\n" +
                                   c.onSecondJoin + "\n  print('case done')\nend)\n");
        // The server console is streamed into the failure message so a start failure shows its
        // cause.
        ASSERT_TRUE(server.Start()) << server.process.Console();

        auto first = server.Join();
        auto second = server.Join();
        // Each client must first see its own join notification before any world update is looked
        // for.
        EXPECT_NE(first->NextAs<Brannock::NotifyPlayerJoined>(), nullptr);
        EXPECT_NE(second->NextAs<Brannock::NotifyPlayerJoined>(), nullptr);
        // Waiting for 'case done' ensures the handler has finished before clients and logs are
        // checked; a case that raises never prints it and fails here.
        ASSERT_TRUE(server.ConsoleShows("Script:api", "info", "case done")) << server.process.Console();
        // The second client leaves only after the handler ran, so a player_left handler sees a
        // player whose join already completed.
        if (c.leave)
            second->Close();

        switch (c.world)
        {
        case WorldSent::Hour18:
        case WorldSent::Defaults:
            // Both clients must receive the same update: hour 18 for Hour18, and the starting hour
            // 12 for Defaults, where a fresh World was sent.
            for (ServerTesting::TestClient* client : {first.get(), second.get()})
                ExpectWorld(*client, c.world == WorldSent::Hour18 ? 18 : 12);
            break;
        case WorldSent::Quiet:
            // The first client is watched for 300 ms, which already gives the server time to send.
            // The second client is then given only 1 ms.
            EXPECT_TRUE(first->StaysQuiet(std::chrono::milliseconds(300)));
            EXPECT_TRUE(second->StaysQuiet(std::chrono::milliseconds(1)));
            break;
        case WorldSent::Nothing:
            break;
        }
        // Each expected text must appear on an info line of the mod, and the whole console is
        // attached when one is missing.
        for (const char* text : c.printed)
            EXPECT_TRUE(server.ConsoleShows("Script:api", "info", text)) << text << "\n" << server.process.Console();
        // An empty `absent` means there is nothing to look for; the first character is tested, not
        // the pointer.
        if (*c.absent != '\0')
            EXPECT_FALSE(server.ConsoleHas("Script:api", "info", c.absent));

        // Warning and error lines taken from the mod's own log.
        std::vector<std::string> problems = ModServer::Problems(server.ScriptLog("api"));
        // The streamed message is evaluated only when the expectation fails, so front() is reached
        // only with a non-empty vector.
        if (*c.problem == '\0')
            EXPECT_TRUE(problems.empty()) << problems.front();
        else
            EXPECT_EQ(problems, std::vector<std::string>{c.problem});
    }

    // Test names come from the case names, so each name must be unique and usable as a gtest name.
    INSTANTIATE_TEST_SUITE_P(Table, LuaApi, testing::ValuesIn(kCases),
                             [](const testing::TestParamInfo<ApiCase>& info) { return info.param.name; });
}
