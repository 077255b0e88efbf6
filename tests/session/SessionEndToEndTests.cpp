#include "SimulatedGameProcess.h"
#include "server/ServerProcess.h"
#include "support/StandInNameServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

using namespace SessionTesting;
using namespace std::chrono_literals;

namespace
{
    // A remote character follows its player's path 300 ms behind when every
    // pose it is placed at lies within kPathTolerance of the path the player
    // walked in its own game, and it is placed where the player was 300 ms
    // earlier (on the machine's shared clock) within kLagTolerance, taken
    // over the median. Players walk 300 units a second; corners cut between
    // the 100 ms reports stay well inside the path tolerance. A loaded
    // machine may deschedule a game for a moment: its characters then stand
    // still on the path for a while, which the median lag absorbs, and the
    // poses the descheduled game itself placed right after its stall tell
    // when it ran again rather than where it placed them, so the analysis
    // leaves them out (FollowLimits) and holds the rest to the limit.
    constexpr double kPathTolerance = 30.0;
    constexpr std::int64_t kExpectedLagMs = 300;
    constexpr std::int64_t kLagToleranceMs = 60;

    // Sets the hour once the second player joined, for every game.
    const char* const kEveningMod = R"(
joined = 0
registerForEvent("player_joined", function(player)
    joined = joined + 1
    if joined == 2 then
        world.hour = 18
        world:RpcSet()
        print("evening for everyone")
    end
end)
)";

    class Session : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            const std::filesystem::path mod = server.BinDir() / "mods" / "evening" / "init.lua";
            std::filesystem::create_directories(mod.parent_path());
            std::ofstream(mod) << kEveningMod;
            server.WriteConfig(ServerTesting::FreePort());
            port = server.StartAndWait();
            ASSERT_NE(port, 0) << server.Console();
            address = "127.0.0.1:" + std::to_string(port);
        }

        SimulatedGameProcess& AddGame(GameSettings settings)
        {
            settings.address = address;
            games.push_back(std::make_unique<SimulatedGameProcess>(folder.Path(), std::move(settings)));
            return *games.back();
        }

        // Starts every game and waits for each to end by itself with no leak,
        // no double release and no refused engine call (exit code 0).
        void RunGames(std::chrono::seconds limit)
        {
            for (auto& game : games)
                ASSERT_TRUE(game->Start());
            const auto deadline = std::chrono::steady_clock::now() + limit;
            for (auto& game : games)
            {
                const std::optional<int> code = game->Wait(deadline);
                ASSERT_TRUE(code.has_value()) << game->Settings().name << " did not end in time";
                EXPECT_EQ(*code, 0) << game->Settings().name << ":\n" << game->Console() << LastEvents(*game);
            }
        }

        static std::string LastEvents(const SimulatedGameProcess& game)
        {
            std::string text;
            for (const TraceLine& line : TraceEvents(game.Trace(), ""))
                text += line.event + "\n";
            return text;
        }

        // The error and warning lines of a log, from their level on.
        static std::vector<std::string> ErrorLines(const std::string& log)
        {
            std::vector<std::string> lines;
            std::istringstream in(log);
            for (std::string line; std::getline(in, line);)
            {
                std::size_t level = line.find("[error]");
                if (level == std::string::npos)
                    level = line.find("[warning]");
                if (level != std::string::npos)
                    lines.push_back(line.substr(level));
            }
            return lines;
        }

        // The server's problems, apart from the server list it cannot reach
        // on loopback.
        std::vector<std::string> ServerProblems()
        {
            std::vector<std::string> problems;
            for (const std::string& line : ErrorLines(server.Console()))
                if (line.find("server list") == std::string::npos)
                    problems.push_back(line);
            return problems;
        }

        void ExpectFollowing(const SimulatedGameProcess& receiver, const SimulatedGameProcess& sender,
                             int minimumSamples = 60)
        {
            const FollowError error = MeasureFollowing(receiver.Trace(), sender.Trace(), sender.Appearance());
            const std::string pair = receiver.Settings().name + " showing " + sender.Settings().name;
            EXPECT_GE(error.samples, minimumSamples) << pair << " (" << error.skippedAfterStalls
                                                     << " left out after stalls)";
            if (error.samples == 0)
                return;
            EXPECT_LE(error.worst, kPathTolerance) << pair << ": " << error.worst << " units off the path at "
                                                   << error.worstMs;
            EXPECT_NEAR(static_cast<double>(error.medianLagMs), kExpectedLagMs, kLagToleranceMs) << pair;
        }

        ServerTesting::ServerProcess server;
        ServerTesting::TempDir folder;
        std::uint16_t port = 0;
        std::string address;
        std::vector<std::unique_ptr<SimulatedGameProcess>> games;
    };
}

TEST_F(Session, TwoGamesSeeEachOtherFollowTheirPathsAndPartThroughTheMenu)
{
    SimulatedGameProcess& first = AddGame({.name = "first", .house = 2, .gender = 1,
                                           .gear = "helm_iron:rusted:1,boots_leather:plain:4",
                                           .path = "0,0,0 1500,0,0 1500,1500,0 0,1500,0", .stay = 7, .runFor = 10});
    SimulatedGameProcess& second = AddGame({.name = "second", .house = 1, .gender = 0, .gear = "cloak_wool:red:2",
                                            .path = "0,3000,100 -1500,3000,100", .runFor = 10});
    RunGames(40s);
    if (HasFatalFailure())
        return;

    const std::vector<TraceLine> firstTrace = first.Trace();
    const std::vector<TraceLine> secondTrace = second.Trace();

    // Each spawned the other's character, dressed in its gear.
    const std::vector<TraceLine> secondSpawns = TraceEvents(secondTrace, "spawn ");
    ASSERT_EQ(secondSpawns.size(), 1u) << LastEvents(second);
    EXPECT_EQ(secondSpawns[0].event,
              "spawn 0 /Game/Riders/Looks/Rider_Raven_F_1 gear helm_iron/rusted/1,boots_leather/plain/4");
    const std::vector<TraceLine> firstSpawns = TraceEvents(firstTrace, "spawn ");
    ASSERT_EQ(firstSpawns.size(), 1u) << LastEvents(first);
    EXPECT_EQ(firstSpawns[0].event, "spawn 0 /Game/Riders/Looks/Rider_Stag_M_1 gear cloak_wool/red/2");

    ExpectFollowing(second, first);
    ExpectFollowing(first, second);

    EXPECT_FALSE(TraceEvents(firstTrace, "status-count 2").empty());
    EXPECT_FALSE(TraceEvents(secondTrace, "status-count 2").empty());
    EXPECT_FALSE(TraceEvents(firstTrace, "time 18 ").empty()) << LastEvents(first);
    EXPECT_FALSE(TraceEvents(secondTrace, "time 18 ").empty()) << LastEvents(second);

    // The first leaves from its menu: its disconnected widget says 4, the
    // second's game removes its character.
    const std::vector<TraceLine> pressed = TraceEvents(firstTrace, "user presses disconnect");
    ASSERT_EQ(pressed.size(), 1u);
    const std::vector<TraceLine> reason = TraceEvents(firstTrace, "disconnected-widget reason");
    ASSERT_EQ(reason.size(), 1u);
    EXPECT_EQ(reason[0].event, "disconnected-widget reason 4");
    EXPECT_LE(reason[0].tick - pressed[0].tick, 1) << "shown within the tick of the request or the next";
    const std::vector<TraceLine> removed = TraceEvents(secondTrace, "despawn 0");
    ASSERT_EQ(removed.size(), 1u) << LastEvents(second);
    EXPECT_GE(removed[0].ms, pressed[0].ms);
    EXPECT_LT(removed[0].ms - pressed[0].ms, 2000);
    EXPECT_TRUE(TraceEvents(firstTrace, "despawn 0").size() == 1) << "leaving removes the other's character too";

    // The logs.
    EXPECT_TRUE(ErrorLines(first.Log()).empty()) << first.Log();
    EXPECT_TRUE(ErrorLines(second.Log()).empty()) << second.Log();
    EXPECT_NE(first.Log().find("[info] Connected to server."), std::string::npos) << first.Log();
    EXPECT_NE(first.Log().find("[info] Disconnected from server 4"), std::string::npos) << first.Log();
    EXPECT_NE(second.Log().find("[info] Connected to server."), std::string::npos) << second.Log();
    const std::string console = server.Console();
    EXPECT_NE(console.find("2/4 player(s) online"), std::string::npos) << console;
    EXPECT_EQ(std::regex_search(console, std::regex("Connection ended [0-9a-f]+")), true) << console;
    EXPECT_NE(console.find("evening for everyone"), std::string::npos) << console;
    EXPECT_TRUE(ServerProblems().empty()) << console;
}

// Four games, the server's limit: three stay, and the fourth leaves from its
// menu every ten seconds and joins again a second later. The second steady
// game also ends its world for a second halfway through: it stays connected,
// and the characters it drops come back only with later joins.
TEST_F(Session, SoakFourGamesWithPlayersLeavingAndRejoiningEveryTenSeconds)
{
    const char* const paths[] = {"0,0,0 2000,0,0", "0,1000,0 0,3000,0 2000,3000,0", "-500,-500,0 -2500,-500,0",
                                 "3000,3000,50 4000,4000,50 3000,5000,50"};
    for (int i = 0; i < 4; ++i)
    {
        GameSettings settings{.name = "game" + std::to_string(i), .house = i, .gender = i % 2,
                              .gear = "piece" + std::to_string(i) + ":v:" + std::to_string(i + 1),
                              .path = paths[i], .joinAt = 0.5 + 0.3 * i, .runFor = 62};
        if (i == 3)
        {
            settings.stay = 9;
            settings.rejoinAfter = 1;
        }
        if (i == 1)
        {
            settings.worldEndAt = 25;
            settings.worldBeginAt = 26;
        }
        AddGame(settings);
    }
    RunGames(100s);
    if (HasFatalFailure())
        return;

    const std::vector<TraceLine> rover = games[3]->Trace();
    const std::size_t leaves = TraceEvents(rover, "user presses disconnect").size();
    EXPECT_GE(leaves, 5u);
    EXPECT_EQ(TraceEvents(rover, "disconnected-widget reason 4").size(), leaves);
    for (const auto& game : games)
        EXPECT_TRUE(TraceEvents(game->Trace(), "disconnected-widget reason 2").empty())
            << game->Settings().name << " was turned away although the limit holds four";
    EXPECT_NE(server.Console().find("4/4 player(s) online"), std::string::npos) << server.Console();

    for (const auto& receiver : games)
        for (const auto& sender : games)
            if (receiver != sender)
                ExpectFollowing(*receiver, *sender, 0);
    for (int steady = 0; steady < 3; ++steady)
        EXPECT_GE(TraceEvents(games[steady]->Trace(), "despawn").size(), 5u) << "every leaving player's character removed";
    ExpectFollowing(*games[0], *games[1], 3000);
    ExpectFollowing(*games[1], *games[0], 1200);

    // The world's end kept the connection and dropped every character; the
    // steady game0 never joins again, so its character never came back.
    const std::vector<TraceLine> secondSteady = games[1]->Trace();
    const std::vector<TraceLine> ended = TraceEvents(secondSteady, "world-end");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE(TraceEvents(secondSteady, "status-widget gone").empty()) << "still connected";
    int liveAtEnd = 0;
    bool game0Again = false;
    for (const TraceLine& line : secondSteady)
    {
        if (line.kind != 'E' || line.ms < ended[0].ms)
            continue;
        if (line.tick == ended[0].tick && line.event.rfind("despawn ", 0) == 0)
            ++liveAtEnd;
        if (line.event.rfind("spawn ", 0) == 0 && line.event.find(games[0]->Appearance()) != std::string::npos)
            game0Again = true;
    }
    EXPECT_GE(liveAtEnd, 2) << "game0's and game2's characters removed at the world's end";
    EXPECT_FALSE(game0Again);
    // No error lines, except in the game whose world ended: the server goes on
    // relaying the moves of the players it dropped, and they are logged as
    // moves for a player it does not know, a few a player, then counted.
    for (const auto& game : games)
    {
        SCOPED_TRACE(game->Settings().name);
        std::vector<std::string> errors = ErrorLines(game->Log());
        if (game == games[1])
            std::erase_if(errors, [](const std::string& line) {
                return line.find("[error] Received movement update for player") != std::string::npos &&
                       (line.find(" that does not exist locally") != std::string::npos ||
                        line.find("... (") != std::string::npos);
            });
        EXPECT_TRUE(errors.empty()) << game->Log();
    }
    EXPECT_TRUE(ServerProblems().empty()) << server.Console();
}

// One game's world ends and a new one begins 3 s later; the other game
// joins in between and walks, and either stays, or leaves in between and
// joins again once the new world has begun. The game between worlds calls
// nothing on the ended world (it ends with no refused call) and shows the
// other player once, spawned after its new world began and moved from then
// on; the evening the server set meanwhile reaches it then too.
struct BetweenWorldsCase
{
    const char* name;
    double stay;
    double rejoinAfter;
    // The other game's joins after the new world began (one comes before).
    std::size_t laterJoins;
    int minimumSamples;
};

class BetweenWorlds : public Session, public ::testing::WithParamInterface<BetweenWorldsCase>
{
};

TEST_P(BetweenWorlds, TheOtherPlayerIsSpawnedOnceInTheNextWorldAndMoved)
{
    const BetweenWorldsCase& c = GetParam();
    SimulatedGameProcess& ending = AddGame({.name = "ending", .house = 3, .path = "0,0,0 800,0,0", .joinAt = 0.2,
                                            .runFor = 8.5, .worldEndAt = 1.5, .worldBeginAt = 4.5});
    SimulatedGameProcess& other = AddGame({.name = "other", .house = 1, .gender = 1, .gear = "cloak_wool:red:2",
                                           .path = "0,2000,0 1500,2000,0 1500,3500,0", .joinAt = 1.8, .stay = c.stay,
                                           .rejoinAfter = c.rejoinAfter, .runFor = 8.5});
    RunGames(40s);
    if (HasFatalFailure())
        return;

    const std::vector<TraceLine> endingTrace = ending.Trace();
    const std::vector<TraceLine> otherTrace = other.Trace();
    const std::vector<TraceLine> ended = TraceEvents(endingTrace, "world-end");
    const std::vector<TraceLine> begun = TraceEvents(endingTrace, "world-begin");
    ASSERT_EQ(ended.size(), 1u) << LastEvents(ending);
    ASSERT_EQ(begun.size(), 2u) << "the first world and the new one";

    // The other game's first join (it spawns the ending game's character at
    // each) and its first leave fell between the two worlds, its later joins
    // after.
    const std::vector<TraceLine> joins = TraceEvents(otherTrace, "spawn ");
    ASSERT_EQ(joins.size(), 1 + c.laterJoins) << LastEvents(other);
    EXPECT_GT(joins[0].ms, ended[0].ms) << "joined before the world ended";
    EXPECT_LT(joins[0].ms, begun[1].ms) << "joined after the new world began";
    for (std::size_t i = 1; i < joins.size(); ++i)
        EXPECT_GT(joins[i].ms, begun[1].ms) << "joined again before the new world began";
    const std::vector<TraceLine> left = TraceEvents(otherTrace, "disconnected-widget reason 4");
    ASSERT_GE(left.size(), c.laterJoins);
    if (c.laterJoins != 0)
        EXPECT_LT(left[0].ms, begun[1].ms) << "left after the new world began";

    // Shown once, in the new world, and moved along its path.
    std::vector<TraceLine> spawns;
    for (const TraceLine& spawn : TraceEvents(endingTrace, "spawn "))
        if (spawn.event.find(other.Appearance()) != std::string::npos)
            spawns.push_back(spawn);
    ASSERT_EQ(spawns.size(), 1u) << LastEvents(ending);
    EXPECT_GE(spawns[0].tick, begun[1].tick);
    EXPECT_NE(spawns[0].event.find(" gear cloak_wool/red/2"), std::string::npos) << spawns[0].event;
    ExpectFollowing(ending, other, c.minimumSamples);

    // The world update that arrived between the worlds is applied in the new one.
    const std::vector<TraceLine> evening = TraceEvents(endingTrace, "time 18 ");
    ASSERT_EQ(evening.size(), 1u) << LastEvents(ending);
    EXPECT_GE(evening[0].tick, begun[1].tick);

    const std::vector<TraceLine> end = TraceEvents(endingTrace, "end ");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_NE(end[0].event.find(" refused-calls 0"), std::string::npos) << end[0].event;
    EXPECT_TRUE(ErrorLines(ending.Log()).empty()) << ending.Log();
    EXPECT_TRUE(ErrorLines(other.Log()).empty()) << other.Log();
}

// Leaving 1.5 s after each join and joining again 2 s after each leave: in
// the gap, then after it (and out again before the end).
INSTANTIATE_TEST_SUITE_P(Cases, BetweenWorlds,
                         ::testing::Values(BetweenWorldsCase{"StaysInTheGap", -1, -1, 0, 60},
                                           BetweenWorldsCase{"LeavesInTheGapAndJoinsAgainAfterIt", 1.5, 2, 1, 25}),
                         [](const ::testing::TestParamInfo<BetweenWorldsCase>& info) { return info.param.name; });

// A game build whose free function does not match: the plug-in stays off for
// the whole session. The user presses Right Ctrl and nothing opens, so the
// address is never typed; no connection, no engine block and no engine call.
// Init's one line says why. The host must exit 0 here too: a library that
// never connected is unloaded for real, and its loggers must not outlive it.
TEST_F(Session, AGameWithoutItsFreeFunctionKeepsMultiplayerOff)
{
    SimulatedGameProcess& game = AddGame({.name = "nofree", .runFor = 4, .missing = "free"});
    RunGames(30s);
    if (HasFatalFailure())
        return;

    const std::vector<TraceLine> trace = game.Trace();
    EXPECT_FALSE(TraceEvents(trace, "user presses right-ctrl again").empty()) << "pressed, saw nothing, pressed again";
    EXPECT_TRUE(TraceEvents(trace, "user types").empty()) << LastEvents(game);
    const std::vector<TraceLine> end = TraceEvents(trace, "end ");
    ASSERT_EQ(end.size(), 1u) << LastEvents(game);
    EXPECT_NE(end[0].event.find(" engine-blocks-made 0 engine-blocks-left 0 engine-calls 0 "), std::string::npos)
        << end[0].event;
    EXPECT_EQ(ErrorLines(game.Log()),
              std::vector<std::string>{"[error] Engine functions not found: EngineFree; the game's code does not "
                                       "match this build, so multiplayer stays off"})
        << game.Log();
    EXPECT_EQ(server.Console().find("Connection received"), std::string::npos) << server.Console();
}

// Without the actor spawn and destroy functions alone the game still joins:
// it counts the other player but shows no character for it, while the other
// game shows this one's.
TEST_F(Session, AGameWithoutTheActorFunctionsConnectsAndSpawnsNoCharacter)
{
    SimulatedGameProcess& blind = AddGame({.name = "blind", .runFor = 5, .missing = "spawn,destroy"});
    SimulatedGameProcess& whole = AddGame({.name = "whole", .joinAt = 0.8, .runFor = 5});
    RunGames(30s);
    if (HasFatalFailure())
        return;

    const std::vector<TraceLine> blindTrace = blind.Trace();
    EXPECT_FALSE(TraceEvents(blindTrace, "status-count 2").empty()) << LastEvents(blind);
    EXPECT_TRUE(TraceEvents(blindTrace, "spawn ").empty()) << LastEvents(blind);
    const std::vector<TraceLine> wholeSpawns = TraceEvents(whole.Trace(), "spawn ");
    ASSERT_EQ(wholeSpawns.size(), 1u) << LastEvents(whole);
    EXPECT_NE(wholeSpawns[0].event.find(blind.Appearance()), std::string::npos);

    EXPECT_NE(blind.Log().find("[info] Connected to server."), std::string::npos) << blind.Log();
    EXPECT_EQ(ErrorLines(blind.Log()),
              std::vector<std::string>{"[error] Engine functions not found: actor spawn, actor destroy; the game's "
                                       "code does not match this build, so other players' characters are not shown"})
        << blind.Log();
}

// Unloading the library leaves nothing of it behind in the process: a game
// that never connected, one whose connect failed and one that connected all
// end with 0 (no crash at exit, nothing left unreleased).
TEST(GameExit, CleanWhetherItNeverConnectedFailedToConnectOrConnected)
{
    ServerTesting::ServerProcess server;
    server.WriteConfig(ServerTesting::FreePort());
    const std::uint16_t port = server.StartAndWait();
    ASSERT_NE(port, 0) << server.Console();
    ServerTesting::TempDir folder;
    struct Case
    {
        const char* name;
        std::string address;
    };
    const Case cases[] = {
        {"never", ""},
        // An IPv6 address the networking layer cannot reach: the connect fails at once.
        {"failed", "::2:11778"},
        {"connected", "127.0.0.1:" + std::to_string(port)},
        // No port: the system's lookup would have made 34463 of it.
        {"no-port", "127.0.0.1:99999"},
    };
    std::vector<std::unique_ptr<SimulatedGameProcess>> games;
    for (const Case& c : cases)
    {
        games.push_back(std::make_unique<SimulatedGameProcess>(
            folder.Path(), GameSettings{.name = c.name, .address = c.address, .joinAt = 0.2, .runFor = 2}));
        ASSERT_TRUE(games.back()->Start());
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (auto& game : games)
    {
        const std::optional<int> code = game->Wait(deadline);
        ASSERT_TRUE(code.has_value()) << game->Settings().name;
        EXPECT_EQ(*code, 0) << game->Settings().name << ":\n" << game->Console();
    }
    EXPECT_FALSE(TraceEvents(games[1]->Trace(), "disconnected-widget reason 1").empty()) << games[1]->Console();
    EXPECT_NE(games[2]->Log().find("[info] Connected to server."), std::string::npos) << games[2]->Log();
    EXPECT_FALSE(TraceEvents(games[3]->Trace(), "disconnected-widget reason 3").empty()) << games[3]->Console();
    EXPECT_NE(games[3]->Log().find(
                  "[warning] Not connecting to 127.0.0.1:99999: \"99999\" is not a port from 1 to 65535"),
              std::string::npos)
        << games[3]->Log();
}

// A game ends while the lookup of the name its player typed hangs (the name
// server never answers): the host unloads the library at once, and when the
// lookup returns later, in a process without the library, it touches nothing
// that went with it (the game, built with the sanitizers, goes on and ends
// with 0).
TEST(GameExit, UnloadingDoesNotWaitForALookupThatHangsAndItsLateEndIsHarmless)
{
    ResolverTesting::StandInNameServer names;
    ServerTesting::TempDir folder;
    const char* asan = std::getenv("ASAN_OPTIONS");
    constexpr int kLookupWaitMs = 3000;
    SimulatedGameProcess game(
        folder.Path(),
        GameSettings{.name = "hung",
                     .address = "hang.test:11778",
                     .joinAt = 0.2,
                     .runFor = 1.5,
                     .linger = 5,
                     .environment = {std::string("LD_PRELOAD=") + FARLINK_STAND_IN_RESOLVER_LIBRARY,
                                     "FARLINK_TEST_NAME_SERVER=" + names.Address(),
                                     "FARLINK_TEST_RESOLVER_WAIT_MS=" + std::to_string(kLookupWaitMs),
                                     // The stand-in then comes before the sanitizer runtime.
                                     std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                                         ":verify_asan_link_order=0"}});
    ASSERT_TRUE(game.Start());
    const std::optional<int> code = game.Wait(std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << game.Console();

    const std::vector<TraceLine> unloading = TraceEvents(game.Trace(), "unloading");
    const std::vector<TraceLine> end = TraceEvents(game.Trace(), "end ");
    ASSERT_EQ(unloading.size(), 1u) << game.Console();
    ASSERT_EQ(end.size(), 1u) << game.Console();
    EXPECT_LT(end[0].ms - unloading[0].ms, 1000) << "unloading took " << end[0].ms - unloading[0].ms << " ms";

    const auto Ms = [](std::chrono::steady_clock::time_point at) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    };
    const auto asked = names.First("query", "hang.test");
    const auto ended = names.First("ended", "hang.test");
    ASSERT_TRUE(asked.has_value()) << "the name was never looked up";
    ASSERT_TRUE(ended.has_value()) << "the lookup did not end while the game went on";
    EXPECT_LT(Ms(*asked), unloading[0].ms) << "the lookup ran when the library was unloaded";
    EXPECT_GT(Ms(*ended), end[0].ms) << "the lookup ended after the library was gone";
    EXPECT_EQ(names.Count("query"), 1u);
}
