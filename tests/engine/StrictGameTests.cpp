/*
 * Checks that the simulated game refuses each misuse the client's calls could make, counting it
 * once with a reason that names it. Each Misuse pairs a label, an action on a Scene and text the
 * first reason must contain. The main test resets the game, builds a fresh Scene, confirms that
 * setup drew no refusal, runs the action, checks the count and reason, then forgets the refusal so
 * TearDown passes. Scene supplies the world, the player's character and controller, a widget and a
 * spawned rider. Other tests make the same calls rightly, end and begin worlds, and try the knobs
 * that make the game answer with nothing.
 */
#include "engine/ActorFunctions.h"
#include "engine/EngineCall.h"
#include "engine/EngineFunctions.h"
#include "engine/EngineString.h"
#include "engine/EngineWrappers.h"
#include "SimulatedEngineFixture.h"
#include "sim/GameRecords.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

using namespace Farlink;
using Farlink::Sim::SimulatedGame;

namespace
{
#if !defined(_WIN32)
    // The spawn and destroy entries as a caller that forgot the engine's
    // calling convention would call them. Destroy's further arguments only
    // keep the 32 bytes above the return address, which the game's code may
    // use, out of the caller's frame; none lands where the game looks for the
    // actor or the flags (and the one it reads as the actor is not null, so
    // the call gets past destroy's null test).
    using PlainSpawnFn = void* (*)(void* world, const EngineTransform* transform, const EngineName* typeName,
                                   const EngineString* appearance, std::int32_t a, std::int32_t b, bool c, bool d,
                                   void* e, bool f, void* g);
    using PlainDestroyFn = bool (*)(void* actor, bool a, bool b, std::uintptr_t, std::uintptr_t, std::uintptr_t,
                                    std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t);
#endif

    template <class Fn>
    Fn Entry(ActorFunction entry)
    {
        // Turns a resolved entry address into a callable of type Fn, so a misuse can call the
        // entry directly with arguments or a calling convention no wrapper would use; the
        // const_cast only drops const from the returned address.
        return reinterpret_cast<Fn>(const_cast<void*>(ActorFunctionAddress(entry)));
    }

    template <class Fn>
    Fn Entry(EngineFunction entry)
    {
        // The same for the engine's own functions, such as MakeName.
        return reinterpret_cast<Fn>(const_cast<void*>(EngineFunctionAddress(entry)));
    }

    constexpr std::uint64_t kWidgetClassHash = 0x77AA0002;

    // What a misuse has at hand: the world, the player's character and
    // controller, a widget, a remote rider, and the spawn arguments. Gives its
    // engine string back however the case ends.
    struct Scene
    {
        SimulatedGame& game;
        void* world = nullptr;
        void* character = nullptr;
        void* controller = nullptr;
        void* widget = nullptr;
        EngineName typeName{};
        EngineString appearance;
        EngineTransform transform;
        void* rider = nullptr;

        explicit Scene(SimulatedGame& game_) : game(game_)
        {
            world = game.World();
            character = game.CreateCharacter({1, 2, 3}, 0, 1);
            controller = game.CreatePlayerController(character);
            // Looked up before registering, so the class is registered only when the game doesn't
            // already have it.
            void* widgetClass = game.Object(kWidgetClassHash);
            if (widgetClass == nullptr)
                widgetClass = game.RegisterWidgetClass(kWidgetClassHash);
            widget = NewWidget(game.World(), widgetClass, controller);
            // Mode 1, the one the game accepts; mode 0 is refused below.
            MakeEngineName(&typeName, u"BP_RemoteRider_C", 1);
            appearance = MakeEngineString(u"/Game/Riders/Looks/Rider_Stag_M_1");
            // Spawned through the wrapper with a default transform; the main test asserts it is
            // not null.
            rider = SpawnActor(game.World(), transform, typeName, appearance);
        }
        // Releases the appearance however the case ends, so TearDown finds no live block; copying
        // is deleted so the string is released only once.
        ~Scene() { ReleaseEngineString(&appearance); }
        Scene(const Scene&) = delete;
        Scene& operator=(const Scene&) = delete;
    };

    struct Misuse
    {
        const char* name;
        std::function<void(Scene&)> call;
        // Part of the one reason the game gives.
        const char* reason;
    };

    // A live object that isn't the world, so world checks must compare the object itself, not just
    // test it for null.
    void* NotTheWorld(Scene& scene) { return scene.game.TimeObject(); }

    // The scene's world has ended and a new one has begun.
    void NextWorld(Scene& scene)
    {
        // After this the game has a new world and player, and every pointer the Scene holds
        // belongs to the ended world.
        scene.game.BeginWorld();
        scene.game.CreatePlayerController(scene.game.CreateCharacter({}, 0, 0));
    }

    const Misuse kMisuses[] = {
        {"an actor call on a destroyed actor",
         [](Scene& s) {
             // The destroy itself is accepted; only the read afterwards is refused, which keeps
             // the count at one.
             DestroyActor(s.rider);
             ReadActorPosition(s.rider);
         },
         "destroyed actor"},
        {"a character library call on a destroyed character",
         [](Scene& s) {
             DestroyActor(s.rider);
             GetPlayerHouse(s.rider);
         },
         "destroyed character"},
        {"destroying an actor twice",
         [](Scene& s) {
             DestroyActor(s.rider);
             DestroyActor(s.rider);
         },
         "already destroyed"},
        {"input to the game with another controller",
         [](Scene& s) {
             void* old = s.controller;
             // A new controller for the same character takes the player's role from the old one.
             s.game.CreatePlayerController(s.character);
             InputToGame(old);
         },
         "not the player's"},
        {"input to a widget with an object that is no controller",
         [](Scene& s) { InputToWidget(s.character, s.widget, false); },
         "not the player's"},
        {"the weather lookup in another world",
         [](Scene& s) {
             void* object = nullptr;
             GetWeatherObject(NotTheWorld(s), object);
         },
         "weather lookup in a world"},
        {"a weather change in another world",
         [](Scene& s) { SetWeather(NotTheWorld(s), EngineName{}, true); },
         "weather change in a world"},
        {"a widget made in another world",
         [](Scene& s) { NewWidget(NotTheWorld(s), s.game.Object(kWidgetClassHash), s.controller); },
         "widget creation in a world"},
        {"a spawn in another world",
         [](Scene& s) { SpawnActor(NotTheWorld(s), s.transform, s.typeName, s.appearance); },
         "spawn in a world"},
        {"a spawn of a type the game does not know",
         [](Scene& s) {
             EngineName other{};
             MakeEngineName(&other, u"BP_Rider_C", 1);
             SpawnActor(s.game.World(), s.transform, other, s.appearance);
         },
         "type the game does not know"},
        {"a spawn with other constants",
         [](Scene& s) {
             using SpawnFn = void*(FARLINK_ENGINE_CALL*)(void*, const EngineTransform*, const EngineName*,
                                                         const EngineString*, std::int32_t, std::int32_t, bool, bool,
                                                         void*, bool, void*);
             // ExpectRemoteRiderSpawnConstants expects false then true for these two flags; here
             // they are swapped.
             Entry<SpawnFn>(ActorFunction::Spawn)(s.game.World(), &s.transform, &s.typeName, &s.appearance, 2, 0,
                                                  true, false, nullptr, false, nullptr);
         },
         "constant arguments"},
#if !defined(_WIN32)
        // On Windows the plain convention is the engine's: there is no other to call with.
        {"a spawn called without the engine's calling convention",
         [](Scene& s) {
             // The right world and constants, passed in the platform's plain convention; the
             // expected reason is the wrong-world one.
             Entry<PlainSpawnFn>(ActorFunction::Spawn)(s.game.World(), &s.transform, &s.typeName, &s.appearance, 2,
                                                       0, false, true, nullptr, false, nullptr);
         },
         "spawn in a world"},
#endif
        {"a destroy with its flags swapped",
         [](Scene& s) {
             using DestroyFn = bool(FARLINK_ENGINE_CALL*)(void*, bool, bool);
             // The engine's convention with the two flags reversed; the order accepted is true,
             // false, as the next case passes them.
             Entry<DestroyFn>(ActorFunction::Destroy)(s.rider, false, true);
         },
         "flags"},
#if !defined(_WIN32)
        {"a destroy called without the engine's calling convention",
         [](Scene& s) {
             // The flags are right, so the convention is the only misuse.
             Entry<PlainDestroyFn>(ActorFunction::Destroy)(s.rider, true, false, 0x5151, 1, 0, 0, 0, 0, 0);
         },
         "destroy"},
#endif
        {"a name made with mode 0",
         [](Scene& s) {
             EngineName name{};
             MakeEngineName(&name, u"Rain", 0);
             (void)s;
         },
         "mode 0"},
        {"a name made without its first 32 bits cleared",
         [](Scene&) {
             EngineName name{0x1234, 0};
             // Calls the MakeName entry directly: the same starting name passes through
             // MakeEngineName without refusal in TheRightCallsAreAccepted, so the wrapper is what
             // clears those bits.
             Entry<MakeEngineNameFn>(EngineFunction::MakeName)(&name, u"Rain", 1);
         },
         "first 32 bits"},
        {"a reallocation with alignment 16",
         [](Scene&) { EngineRealloc(nullptr, 64, 16); },
         "alignment 16"},
        {"a size rounding with alignment 8",
         [](Scene&) { EngineQuantizeSize(64, 8); },
         "alignment 8"},
        {"a spawn while no world is loaded",
         [](Scene& s) {
             s.game.EndWorld();
             // s.world was loaded when captured; now no world is loaded at all.
             SpawnActor(s.world, s.transform, s.typeName, s.appearance);
         },
         "spawn while no world is loaded"},
        {"a spawn in a world that has ended",
         [](Scene& s) {
             NextWorld(s);
             // Unlike the case above, a world is loaded here, but not the one captured.
             SpawnActor(s.world, s.transform, s.typeName, s.appearance);
         },
         "spawn in a world that has ended"},
        {"an actor call on a rider that went with its world",
         [](Scene& s) {
             s.game.EndWorld();
             // Ending the world destroyed the rider along with it.
             ReadActorPosition(s.rider);
         },
         "destroyed actor (it went with its world)"},
        {"destroying a rider that went with its world",
         [](Scene& s) {
             NextWorld(s);
             DestroyActor(s.rider);
         },
         "already destroyed (it went with its world)"},
        {"a character library call on the character of a world that has ended",
         [](Scene& s) {
             NextWorld(s);
             GetPlayerHouse(s.character);
         },
         "destroyed character (it went with its world)"},
        {"the world accessor of a controller of a world that has ended",
         [](Scene& s) {
             NextWorld(s);
             // The accessor itself is refused on a controller of an ended world.
             PlayerControllerWorld(s.controller);
         },
         "player controller of a world that has ended"},
        {"a call on a controller of a world that has ended",
         [](Scene& s) {
             s.game.EndWorld();
             std::uint8_t record[16] = {};
             // A raw call of the time-object getter's function through the old controller, with a
             // zeroed 16-byte record.
             CallEngineFunction(s.controller, s.game.Object(Farlink::Sim::Records::GetTimeObject::kHash), record);
         },
         "call on the world object or a player controller of a world that has ended"},
        {"a call on the world object of a world that has ended",
         [](Scene& s) {
             NextWorld(s);
             std::uint8_t record[16] = {};
             CallEngineFunction(s.world, s.game.Object(Farlink::Sim::Records::GetTimeObject::kHash), record);
         },
         "call on the world object or a player controller of a world that has ended"},
        {"input to the game with a controller of a world that has ended",
         [](Scene& s) {
             NextWorld(s);
             InputToGame(s.controller);
         },
         "(of a world that has ended)"},
        {"a widget call on a widget of a world that has ended",
         [](Scene& s) {
             NextWorld(s);
             ShowWidget(s.widget, 1);
         },
         "call on a widget of a world that has ended"},
        {"a write into the controller of a world that has ended, seen at the next call",
         [](Scene& s) {
             s.game.EndWorld();
             Farlink::Sim::SimulatedGame::SetField<std::uint8_t>(s.controller, 0x490, 10);
             FindObjectByHash(0);
             // The write is seen only at the next call, and the second call must not report it
             // again, since the count must stay at one.
             FindObjectByHash(0);
         },
         "write into byte 0x490 of the player controller of a world that has ended"},
        {"a weather change in a world that has ended",
         [](Scene& s) {
             NextWorld(s);
             SetWeather(s.world, EngineName{}, true);
         },
         "weather change in a world that has ended"},
        {"a weather lookup while no world is loaded",
         [](Scene& s) {
             s.game.EndWorld();
             void* object = nullptr;
             GetWeatherObject(s.world, object);
         },
         "weather lookup while no world is loaded"},
        {"a virtual operation that is not the call operation",
         [](Scene& s) { PlayerControllerWorld(s.character); },
         "virtual slot 44"},
        {"a time of day past 23:59:59",
         [](Scene& s) { SetTimeAndDate(s.game.TimeObject(), 24, 0, 0, 1, 1, 1890); },
         "time of day 24:0:0"},
        {"a time of day with 60 seconds",
         [](Scene& s) { SetTimeAndDate(s.game.TimeObject(), 12, 59, 60, 1, 1, 1890); },
         "time of day 12:59:60"},
        {"a season the game does not have",
         [](Scene&) { SetSeasonGlobal(5); },
         "season 5"},
        {"a season the game does not have, on the season object",
         [](Scene& s) { SetSeason(s.game.SeasonObject(), 255); },
         "season 255"},
        {"a name of more units than the engine takes",
         [](Scene&) {
             // 1024 units, one more than the 1023 that TheRightCallsAreAccepted makes without
             // refusal.
             const std::u16string text(1024, u'n');
             EngineName name{};
             MakeEngineName(&name, text.c_str(), 1);
         },
         "longer than 1023"},
        {"placing a character at a position that is not finite",
         [](Scene& s) {
             HitRecord hit;
             // A NaN in the y component alone is enough for a refusal.
             PlaceActor(s.rider, {1, std::numeric_limits<float>::quiet_NaN(), 3}, false, hit, true);
         },
         "placing with a value"},
        {"turning a character by an infinite yaw",
         [](Scene& s) { TurnActor(s.rider, {0, std::numeric_limits<float>::infinity(), 0}, true); },
         "turning with a value"},
        {"driving a character at a speed that is not finite",
         [](Scene& s) { DriveCharacter(s.rider, std::numeric_limits<float>::quiet_NaN(), {1, 0, 0}); },
         "driving with a value"},
    };

    using StrictGameTest = SimulatedEngineFixture;
}

// Each misuse a real engine would punish is refused and counted once, with a
// reason that names it; the same scene without the misuse has no refusal.
TEST_F(StrictGameTest, TheGameRefusesAndCountsEachMisuse)
{
    for (const Misuse& misuse : kMisuses)
    {
        // Names the misuse in any failure from this pass.
        SCOPED_TRACE(misuse.name);
        // A fresh game for each misuse, so one case's refusals and objects can't reach the next.
        game.Reset();
        Scene scene(game);
        ASSERT_NE(scene.widget, nullptr);
        ASSERT_NE(scene.rider, nullptr);
        // Setup must draw no refusal, or the count below would not be the misuse's alone.
        ASSERT_EQ(game.BadCalls(), 0);
        misuse.call(scene);
        EXPECT_EQ(game.BadCalls(), 1);
        // The reasons are indexed only when there is at least one.
        if (game.BadCalls() >= 1)
        {
            EXPECT_NE(game.BadCallReasons()[0].find(misuse.reason), std::string::npos) << game.BadCallReasons()[0];
        }
        // Cleared before the Scene goes out of scope and before TearDown, which expects no
        // refusals.
        game.ForgetBadCalls();
    }
}

// The same calls made rightly: the player's controller, the current world,
// a live actor, mode 1 with the first 32 bits cleared, alignment 0.
TEST_F(StrictGameTest, TheRightCallsAreAccepted)
{
    Scene scene(game);
    InputToWidget(scene.controller, scene.widget, false);
    InputToGame(scene.controller);
    void* object = nullptr;
    EXPECT_EQ(GetWeatherObject(game.World(), object), game.WeatherObject());
    SetWeather(game.World(), EngineName{}, true);
    EXPECT_EQ(PlayerControllerWorld(scene.controller), game.World());
    // A name whose first 32 bits are not zero is still accepted through the wrapper.
    EngineName name{0x1234, 0};
    MakeEngineName(&name, u"Rain", 1);
    EXPECT_EQ(game.NameText(name), u"Rain");
    // The longest text the game takes.
    const std::u16string longest(1023, u'n');
    EngineName longestName{};
    MakeEngineName(&longestName, longest.c_str(), 1);
    SetTimeAndDate(game.TimeObject(), 23, 59, 59, 1, 1, 1890);
    SetSeasonGlobal(4);
    SetSeason(game.SeasonObject(), 0);
    EXPECT_EQ(ReadActorPosition(scene.rider).x, 0);
    // Destroyed while still alive and only once, so the destroy is accepted.
    DestroyActor(scene.rider);
    EXPECT_EQ(game.BadCalls(), 0);
}

// A world that ends takes its riders and the player's character with it;
// the next one has a world object, controller and character of its own, in
// which the same calls are accepted again.
TEST_F(StrictGameTest, ANewWorldTakesTheCallsTheEndedOneRefuses)
{
    Scene scene(game);
    // Ending the world destroys the rider and the player's character, and marks the world,
    // controller and widget as belonging to an ended world.
    game.EndWorld();
    EXPECT_FALSE(game.IsWorldLoaded());
    EXPECT_EQ(game.World(), nullptr);
    EXPECT_EQ(game.PlayerController(), nullptr);
    EXPECT_TRUE(game.Actor(scene.rider).destroyed);
    EXPECT_TRUE(game.Actor(scene.character).destroyed);
    EXPECT_TRUE(game.OfEndedWorld(scene.world));
    EXPECT_TRUE(game.OfEndedWorld(scene.controller));
    EXPECT_TRUE(game.OfEndedWorld(scene.widget));
    // The ended world's widget is also taken off screen.
    EXPECT_FALSE(game.State().widgets.at(scene.widget).onScreen);

    game.BeginWorld();
    ASSERT_TRUE(game.IsWorldLoaded());
    // A new world object, not the old one reused.
    EXPECT_NE(game.World(), scene.world);
    void* character = game.CreateCharacter({4, 5, 6}, 1, 2);
    void* controller = game.CreatePlayerController(character);
    EXPECT_EQ(PlayerControllerWorld(controller), game.World());
    EXPECT_EQ(GetPlayerHouse(character), 2);
    // The scene's type name and appearance still serve for a spawn in the new world.
    void* rider = SpawnActor(game.World(), scene.transform, scene.typeName, scene.appearance);
    ASSERT_NE(rider, nullptr);
    EXPECT_EQ(game.State().spawns.back().world, game.World());
    SetWeather(game.World(), EngineName{}, true);
    InputToGame(controller);
    DestroyActor(rider);
    EXPECT_EQ(game.BadCalls(), 0);
}

// The knobs that make the game answer with nothing.
TEST_F(StrictGameTest, KnobsMakeTheGameAnswerWithNothing)
{
    void* character = game.CreateCharacter({1, 2, 3}, 1, 2);
    void* controller = game.CreatePlayerController(character);

    // Each knob, once set, makes the matching getter return null.
    game.Settings().worldAccessorReturnsNull = true;
    EXPECT_EQ(PlayerControllerWorld(controller), nullptr);
    game.Settings().noTimeObject = true;
    EXPECT_EQ(GetTimeObject(), nullptr);
    game.Settings().noWeatherObject = true;
    void* weather = nullptr;
    EXPECT_EQ(GetWeatherObject(game.World(), weather), nullptr);

    // These helpers write straight into the character's memory, as the Field reads at the same
    // offsets show.
    game.SetCharacterSpeed(character, 412.5f);
    EXPECT_EQ(SimulatedGame::Field<float>(character, Farlink::Sim::kCharacterSpeedOffset), 412.5f);
    ASSERT_NE(SimulatedGame::Field<void*>(character, Farlink::Sim::kCharacterLooksOffset), nullptr);
    game.RemoveLooksObject(character);
    EXPECT_EQ(SimulatedGame::Field<void*>(character, Farlink::Sim::kCharacterLooksOffset), nullptr);

    // Reset returns every knob to false, including spawnReturnsNull, which was never set here, and
    // the time object is found again.
    game.Reset();
    EXPECT_FALSE(game.Settings().worldAccessorReturnsNull);
    EXPECT_FALSE(game.Settings().noTimeObject);
    EXPECT_FALSE(game.Settings().noWeatherObject);
    EXPECT_FALSE(game.Settings().spawnReturnsNull);
    EXPECT_EQ(GetTimeObject(), game.TimeObject());
}
