/*
 * Checks each engine wrapper against the simulated game. A test sets simulated state, calls a
 * wrapper, then checks its result and the one call it logged: the function hash, the target object
 * and every byte of the argument record. PaintStack runs just before a wrapper so that record
 * bytes the wrapper leaves alone show up as kPaint. Record builds the expected bytes by copying
 * values to offsets. ExpectCall compares through OnlyCall, then resets the game and makes a new
 * character, so each later check starts from an empty log and fresh actor state.
 */
#include "engine/EngineCall.h"
#include "engine/EngineString.h"
#include "engine/EngineWrappers.h"
#include "SimulatedEngineFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace Farlink;
using Farlink::Sim::SimulatedGame;

namespace
{
    constexpr std::uint8_t kPaint = 0xA5;
#if defined(__SANITIZE_ADDRESS__)
    // With AddressSanitizer on, the checks that expect paint are skipped and only results are
    // compared; checks of fully written records still run.
    constexpr bool kStackIsPaintable = false;
#else
    constexpr bool kStackIsPaintable = true;
#endif

    // Fills the stack below the caller with kPaint, so that record bytes a
    // wrapper does not clear show up as paint rather than as chance zeros.
    // AddressSanitizer lays frames out on its own terms, so there uncleared
    // bytes are unpredictable and only the cleared ones can be checked.
    __attribute__((noinline)) void PaintStack()
    {
        // volatile keeps the compiler from dropping writes to an array that is never read, so the
        // wrapper called next from the same frame finds the stack below already painted, up to
        // 32768 bytes deep.
        volatile std::uint8_t area[32768];
        for (std::size_t i = 0; i < sizeof(area); ++i)
            area[i] = kPaint;
    }

    // The record a wrapper should hand the engine, built field by field.
    struct Record
    {
        // Compared whole with the logged record, so its size must equal the record the wrapper
        // passed, not just the part the test fills.
        std::vector<std::uint8_t> bytes;

        // Bytes default to zero, as a wrapper that clears its record leaves them; passing kPaint
        // as the fill expects bytes left untouched.
        explicit Record(std::size_t size, std::uint8_t fill = 0) : bytes(size, fill) {}

        template <class T>
        Record& Put(std::size_t offset, const T& value)
        {
            // Copies the object bytes of value, so a bool takes one byte and a struct brings its
            // own layout; offset plus sizeof(T) must fit in bytes. Chained as Record(16).Put(0,
            // 31.5f).Put(4, v), the float fills bytes 0 to 3 and v starts at 4.
            std::memcpy(bytes.data() + offset, &value, sizeof(T));
            return *this;
        }
    };

    struct WrapperTest : SimulatedEngineFixture
    {
        // Remade after every ExpectCall, since the reset discards the old actor; actor pointers
        // from before a reset are not reused.
        void* character = nullptr;

        void SetUp() override
        {
            SimulatedEngineFixture::SetUp();
            character = game.CreateCharacter({1, 2, 3}, 1, 2);
        }

        // The one call the last wrapper made: its function, target and record.
        const Farlink::Sim::EngineCallLog& OnlyCall(std::uint64_t hash)
        {
            // Returned when the count is wrong, so callers can read its fields without indexing an
            // empty log; the EXPECT above has already recorded the failure.
            static const Farlink::Sim::EngineCallLog none{};
            EXPECT_EQ(game.Calls().size(), 1u);
            if (game.Calls().size() != 1)
                return none;
            EXPECT_EQ(game.Calls()[0].functionHash, hash);
            return game.Calls()[0];
        }

        void ExpectCall(std::uint64_t hash, void* target, const Record& expected)
        {
            const Farlink::Sim::EngineCallLog& call = OnlyCall(hash);
            EXPECT_EQ(call.target, target);
            EXPECT_EQ(call.received, expected.bytes);
            game.Reset();
            character = game.CreateCharacter({1, 2, 3}, 1, 2);
        }

        void* Library(std::uint64_t classHash) { return game.DefaultObject(classHash); }
    };

    using namespace Farlink::Sim::ClassHash;
}

TEST_F(WrapperTest, ActorReadsLeaveTheirRecordsUncleared)
{
    game.Actor(character).position = {10, 20, 30};
    game.Actor(character).rotation = {0, 45, 0};

    // Painted just before the read; the read wrappers are expected to pass their 12-byte record
    // untouched, so it stays all kPaint.
    PaintStack();
    const EngineVector position = ReadActorPosition(character);
    EXPECT_EQ(position.x, 10);
    EXPECT_EQ(position.z, 30);
    if (kStackIsPaintable)
        ExpectCall(0x105e6a7549b84d2f, character, Record(12, kPaint));
    // Reset here as well as inside ExpectCall: when the check above is skipped, the read's call is
    // still logged, and the next check needs a log of exactly one.
    game.Reset();
    character = game.CreateCharacter({1, 2, 3}, 1, 2);

    game.Actor(character).rotation = {0, 45, 0};
    PaintStack();
    EXPECT_EQ(ReadActorRotation(character).yaw, 45);
    if (kStackIsPaintable)
        ExpectCall(0x75bce25e286665fe, character, Record(12, kPaint));
    game.Reset();
    character = game.CreateCharacter({1, 2, 3}, 1, 2);

    PaintStack();
    DriveCharacter(character, 31.5f, EngineVector{0.5f, -0.5f, 0});
    EXPECT_EQ(game.Actor(character).driveSpeed, 31.5f);
    // The speed also lands in the actor's memory at kCharacterSpeedOffset, not only in the
    // simulated state.
    EXPECT_EQ(SimulatedGame::Field<float>(character, Farlink::Sim::kCharacterSpeedOffset), 31.5f);
    // Checked even under AddressSanitizer: all 16 bytes are written, the speed at 0 and the
    // direction from 4, so no paint can remain.
    ExpectCall(0xb06a2cc3d541eb55, character, Record(16).Put(0, 31.5f).Put(4, EngineVector{0.5f, -0.5f, 0}));
}

TEST_F(WrapperTest, ActorMovesClearTheirReturnAreas)
{
    HitRecord hit;
    hit.bytes[0] = 0x42;
    PaintStack();
    EXPECT_TRUE(PlaceActor(character, EngineVector{4, 5, 6}, false, hit, true));
    EXPECT_EQ(game.Actor(character).position.y, 5);
    EXPECT_TRUE(game.Actor(character).lastTeleport);
    // The hit record comes back whole, with what the engine wrote into it.
    EXPECT_EQ(hit.bytes[0], 0x42);
    // Byte 135 is one the simulated engine writes, so the engine's changes are copied back into
    // the caller's record.
    EXPECT_EQ(hit.bytes[135], 0x7E);
    // A fresh record with the same marker stands for hit as it was sent, since hit now holds the
    // engine's writes.
    HitRecord sent;
    sent.bytes[0] = 0x42;
    // Position at 0, false at 12, the hit record from 16 and true at 152; all other bytes must be
    // zero despite the paint, so the wrapper clears the rest of the record.
    ExpectCall(0xe7a6c3df823d1e93, character,
               Record(156).Put(0, EngineVector{4, 5, 6}).Put(12, false).Put(16, sent).Put(152, true));

    PaintStack();
    EXPECT_TRUE(TurnActor(character, EngineRotation{0, 90, 0}, true));
    // Rotation at 0 and the flag at 12; the three bytes after the flag must be cleared.
    ExpectCall(0xda3b4cdad9f25bc2, character, Record(16).Put(0, EngineRotation{0, 90, 0}).Put(12, true));

    PaintStack();
    SwitchMovementState(character, Farlink::Sim::kRunState, true);
    EXPECT_EQ(game.Actor(character).movementState, Farlink::Sim::kRunState);
    ExpectCall(0x5777b71951b1476d, character, Record(16).Put(0, Farlink::Sim::kRunState).Put(8, true));
}

TEST_F(WrapperTest, CharacterLibraryCallsGoToTheClassDefaultObject)
{
    game.Actor(character).tag = game.Name(u"Tag_Player");
    EngineName tag{};
    PaintStack();
    EXPECT_TRUE(GetCharacterTag(character, tag));
    EXPECT_EQ(game.NameText(tag), u"Tag_Player");
    // The character is an argument at 0, not the target; bytes 8 to 23 go out cleared.
    ExpectCall(0xef778eb921a3aebb, Library(kCharacterLibrary), Record(24).Put(0, character));

    PaintStack();
    EXPECT_EQ(GetPlayerHouse(character), 2);
    ExpectCall(0xe345efcbffbe78bb, Library(kCharacterLibrary), Record(16).Put(0, character));
}

TEST_F(WrapperTest, GearEntriesComeBackAsOurOwnCopy)
{
    PaintStack();
    EngineArray<GearEntry> none = GetGearEntries(character);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(none.capacity, 0);
    ExpectCall(0x6082ff05a495b659, Library(kGearLibrary), Record(24).Put(0, character));

    GearEntry hat{game.Name(u"Hat"), game.Name(u"Red"), 1, 3, 7, 9};
    GearEntry boots{game.Name(u"Boots"), EngineName{}, 0, 5, 0, 0};
    game.Actor(character).gear = {hat, boots};
    EngineArray<GearEntry> entries = GetGearEntries(character);
    ASSERT_EQ(entries.count, 2);
    // 40 bytes asked, 48 provided: two whole entries.
    EXPECT_EQ(entries.capacity, 2);
    EXPECT_EQ(entries.data[0].slot, 3);
    EXPECT_EQ(entries.data[0].extra2, 9);
    EXPECT_EQ(game.NameText(entries.data[1].id), u"Boots");
    // The engine's own array was given back; only our copy is live.
    EXPECT_EQ(game.Allocator().LiveBlocks(), 1u);
    entries.Release();

    // Every count, judged by the engine's rounding for its own 20-byte entry:
    // seven entries take 140 bytes, which the allocator rounds to 160, so
    // the copy's capacity is eight.
    for (std::size_t count = 1; count <= 20; ++count)
    {
        game.Actor(character).gear.assign(count, hat);
        EngineArray<GearEntry> copy = GetGearEntries(character);
        ASSERT_EQ(copy.count, static_cast<std::int32_t>(count));
        // CheckBlock judges data, count and capacity against the simulated allocator using the
        // engine entry's size; the label and the streamed count name the failing pass.
        EXPECT_TRUE(game.CheckBlock(copy.data, copy.count, copy.capacity, sizeof(Sim::GameGearEntry), "gear copy"))
            << count;
        if (count == 7)
        {
            EXPECT_EQ(copy.capacity, 8);
        }
        copy.Release();
    }
}

TEST_F(WrapperTest, GearChangesCarryTheirRecords)
{
    GearEntry hat{game.Name(u"Hat"), game.Name(u"Red"), 1, 3, 7, 9};
    PaintStack();
    EXPECT_TRUE(AddGearEntry(character, hat, true));
    ASSERT_EQ(game.Actor(character).gear.size(), 1u);
    EXPECT_EQ(game.Actor(character).gear[0].slot, 3);
    // Character at 0, the 20-byte entry from 8 and the flag at 28, with three cleared bytes after
    // it.
    ExpectCall(0x46dec3e92d2ccde6, Library(kGearLibrary), Record(32).Put(0, character).Put(8, hat).Put(28, true));

    // ExpectCall's reset left a character with no gear, so the hat is put back for the removal.
    game.Actor(character).gear = {hat};
    PaintStack();
    EXPECT_TRUE(RemoveGearSlot(character, 3, true));
    EXPECT_TRUE(game.Actor(character).gear.empty());
    ExpectCall(0xc1f586b9d81ee740, Library(kGearLibrary),
               Record(16).Put(0, character).Put(8, std::uint8_t{3}).Put(9, true));
    // The reset in ExpectCall again left no gear, so slot 3 is empty and the result is false.
    EXPECT_FALSE(RemoveGearSlot(character, 3, true));
}

// The engine hands result bytes back as it leaves them: any byte but 0 is a
// true result, and reading one that is not 0 or 1 must not be undefined.
TEST_F(WrapperTest, AResultByteOfTwoIsTrue)
{
    // From here the simulated engine writes 2 for each true result; comparing each result with
    // true checks that the wrapper yields a proper bool.
    game.State().trueByte = 2;
    HitRecord hit;
    EXPECT_EQ(PlaceActor(character, EngineVector{1, 1, 1}, false, hit, true), true);
    EXPECT_EQ(TurnActor(character, EngineRotation{0, 10, 0}, true), true);
    GearEntry hat{game.Name(u"Hat"), game.Name(u"Red"), 1, 3, 0, 0};
    EXPECT_EQ(AddGearEntry(character, hat, true), true);
    EXPECT_EQ(RemoveGearSlot(character, 3, true), true);
    EXPECT_EQ(RemoveGearSlot(character, 3, true), false);
    game.Actor(character).tag = game.Name(u"Tag_Player");
    EngineName tag{};
    EXPECT_EQ(GetCharacterTag(character, tag), true);
}

TEST_F(WrapperTest, ResolveGearIdCopiesItsStringsAndReleasesThemAll)
{
    game.State().gearIds[{u"Tag_Player", 4}] = u"Hat_Blue";
    EngineString text = MakeEngineString(u"Tag_Player");
    PaintStack();
    EngineString id = ResolveGearId(text, 4);
    EXPECT_EQ(SimulatedGame::StringText(id), u"Hat_Blue");
    // The returned id is the caller's to release; TearDown fails on any block left live.
    ReleaseEngineString(&id);
    const Farlink::Sim::EngineCallLog& call = OnlyCall(0x5538514ebd8d62cc);
    EXPECT_EQ(call.target, Library(kGearLibrary));
    ASSERT_EQ(call.received.size(), 40u);
    EngineString sent;
    std::memcpy(&sent, call.received.data(), sizeof(sent));
    // A copy of its own, not the caller's storage, made by reserve and append.
    EXPECT_NE(sent.data, text.data);
    // The ten units of Tag_Player plus the terminator give 11.
    EXPECT_EQ(sent.count, 11);
    // After the string comes the argument 4 as one byte at 16, then zeros up to 40.
    EXPECT_EQ(std::vector<std::uint8_t>(call.received.begin() + 16, call.received.end()),
              Record(24).Put(0, std::uint8_t{4}).bytes);

    // Text of count 0 or 1 reaches the engine as an empty string, and an id
    // of only a terminator comes back empty without storage.
    game.State().gearIds[{u"", 1}] = u"";
    for (EngineString input : {EngineString{}, EngineString(game.AllocateString(u""))})
    {
        game.Reset();
        EngineString empty = ResolveGearId(input, 1);
        EXPECT_EQ(empty.data, nullptr);
        EXPECT_EQ(empty.count, 0);
        ASSERT_EQ(game.Calls().size(), 1u);
        // The string slot, the first 16 bytes, must be all zero: the engine gets an empty string
        // rather than a copy of a lone terminator.
        EXPECT_EQ(Record(16).bytes, std::vector<std::uint8_t>(game.Calls()[0].received.begin(),
                                                              game.Calls()[0].received.begin() + 16));
    }
}

TEST_F(WrapperTest, TimeSeasonAndWeather)
{
    game.State().day = 3;
    game.State().month = 11;
    game.State().year = 1901;
    game.State().clientStateByte = 0x9C;
    EXPECT_EQ(GetDay(), 3);
    EXPECT_EQ(GetMonth(), 11);
    EXPECT_EQ(GetYear(), 1901);
    EXPECT_EQ(GetClientStateByte(), 0x9C);
    // No paint was laid for the four getters, but their records are still expected to be all zero
    // and aimed at the time library.
    for (const auto& call : game.Calls())
    {
        EXPECT_EQ(call.target, Library(kTimeLibrary));
        EXPECT_EQ(call.received, std::vector<std::uint8_t>(call.received.size(), 0));
    }
    game.Reset();

    PaintStack();
    void* time = GetTimeObject();
    EXPECT_EQ(time, game.TimeObject());
    // Only an 8-byte result slot, which must be cleared despite the paint.
    ExpectCall(0x197ca171883dc1f6, Library(kTimeLibrary), Record(8));

    // time was fetched before ExpectCall's reset; comparing the target with game.TimeObject()
    // relies on the reset keeping the same time object.
    SetTimeAndDate(time, 18, 30, 5, 3, 11, 1901);
    EXPECT_EQ(game.State().hour, 18);
    EXPECT_EQ(game.State().year, 1901);
    const std::int32_t six[6] = {18, 30, 5, 3, 11, 1901};
    // Six 32-bit values in argument order, hour first and year last, fill all 24 bytes.
    ExpectCall(0x41e72b27a8dadcf2, game.TimeObject(), Record(24).Put(0, six));

    SetSeasonGlobal(2);
    EXPECT_EQ(game.State().globalSeason, 2);
    ExpectCall(0xad4f324e96658efa, Library(kSeasonGlobal), Record(1).Put(0, std::uint8_t{2}));
    PaintStack();
    EXPECT_EQ(GetSeasonObject(), game.SeasonObject());
    ExpectCall(0x4a45c683e0c1660d, Library(kSeasonLibrary), Record(8));
    SetSeason(game.SeasonObject(), 3);
    EXPECT_EQ(game.State().objectSeason, 3);
    ExpectCall(0xa0d3dce24f9daa7e, game.SeasonObject(), Record(1).Put(0, std::uint8_t{3}));

    void* weather = nullptr;
    EXPECT_EQ(GetWeatherObject(game.World(), weather), game.WeatherObject());
    EXPECT_EQ(weather, game.WeatherObject());
    ExpectCall(0xa4437542efd21ef5, Library(kWeatherLibrary), Record(16).Put(0, game.World()));

    const EngineName rain = game.Name(u"Rain");
    PaintStack();
    SetWeather(game.World(), rain, true);
    EXPECT_EQ(game.State().weather, u"Rain");
    ExpectCall(0x60669ad77a4097eb, Library(kWeatherLibrary), Record(24).Put(0, game.World()).Put(8, rain).Put(16, true));
}

TEST_F(WrapperTest, WidgetsAndInput)
{
    void* controller = game.CreatePlayerController(character);
    EXPECT_EQ(PlayerControllerWorld(controller), game.World());
    EXPECT_EQ(PlayerControllerWorld(nullptr), nullptr);
    void* widgetClass = game.RegisterWidgetClass(0x77AA0001);

    PaintStack();
    // Its record holds world, class and controller, with the result slot at 24 cleared despite the
    // paint.
    void* widget = NewWidget(game.World(), widgetClass, controller);
    ASSERT_NE(widget, nullptr);
    ExpectCall(0x9259c8ea701407a1, Library(kWidgetLibrary),
               Record(32).Put(0, game.World()).Put(8, widgetClass).Put(16, controller));
    // ExpectCall's reset dropped the old controller, so a new one is made.
    controller = game.CreatePlayerController(character);
    EXPECT_EQ(NewWidget(game.World(), nullptr, controller), nullptr);
    game.Reset();

    controller = game.CreatePlayerController(nullptr);
    widget = NewWidget(game.World(), widgetClass, controller);
    ShowWidget(widget, 999);
    EXPECT_TRUE(game.State().widgets[widget].onScreen);
    EXPECT_EQ(game.State().widgets[widget].zOrder, 999);
    EXPECT_EQ(GetWidgetOwner(widget), controller);
    InputToWidget(controller, widget, false);
    EXPECT_EQ(game.State().inputOwner, widget);
    PaintStack();
    DetachWidget(widget);
    EXPECT_FALSE(game.State().widgets[widget].onScreen);
    InputToGame(controller);
    EXPECT_EQ(game.State().inputOwner, nullptr);

    const auto& calls = game.Calls();
    // In order: NewWidget, ShowWidget, GetWidgetOwner, InputToWidget, DetachWidget, InputToGame.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[1].received, Record(4).Put(0, std::int32_t{999}).bytes);
    EXPECT_EQ(calls[2].received, Record(8).bytes);
    EXPECT_EQ(calls[3].target, Library(kWidgetLibrary));
    EXPECT_EQ(calls[3].received, Record(24).Put(0, controller).Put(8, widget).Put(16, false).bytes);
    EXPECT_EQ(calls[4].target, widget);
    // DetachWidget calls the widget itself, and its one-byte record must be cleared despite the
    // paint laid before it.
    EXPECT_EQ(calls[4].received, Record(1).bytes);
    EXPECT_EQ(calls[5].target, Library(kWidgetLibrary));
    EXPECT_EQ(calls[5].received, Record(8).Put(0, controller).bytes);
}

TEST_F(WrapperTest, WorldBeginLaysOutItsEightyBytesAndReleasesEveryString)
{
    EngineString text1 = MakeEngineString(u"first");
    EngineString text2 = MakeEngineString(u"second text");
    const EngineBlock12 block1{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const EngineBlock12 block2{21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    std::uint8_t flag = 6;
    PaintStack();
    const std::uint64_t result = WorldBeginEngineCall(0x1122334455667788ull, text1, block1, block2, flag, text2);
    EXPECT_EQ(result, game.State().worldBeginResult);
    // The caller's flag now holds what the simulated engine left, 7, while the engine was handed
    // 6.
    EXPECT_EQ(flag, 7);
    ASSERT_EQ(game.State().worldBegins.size(), 1u);
    const auto& seen = game.State().worldBegins[0];
    EXPECT_EQ(seen.value, 0x1122334455667788ull);
    EXPECT_EQ(seen.text1, u"first");
    EXPECT_EQ(seen.text2, u"second text");
    EXPECT_EQ(seen.block1, block1);
    EXPECT_EQ(seen.block2, block2);
    EXPECT_EQ(seen.flag, 6);

    const Farlink::Sim::EngineCallLog& call = OnlyCall(0xfe1a6d059df81f6c);
    EXPECT_EQ(call.target, Library(kWorldBegin));
    ASSERT_EQ(call.received.size(), 80u);
    // Value at 0, the first string's 16 bytes at 8, the blocks at 24 and 36, the flag byte at 48,
    // the second string's 16 bytes at 56, and zeros elsewhere.
    Record expected(80);
    expected.Put(0, 0x1122334455667788ull).Put(24, block1).Put(36, block2).Put(48, std::uint8_t{6});
    // The string slots hold the wrapper's own copies, whose addresses can't be known ahead, so
    // their bytes are taken from what arrived; their texts were checked through seen.
    std::memcpy(expected.bytes.data() + 8, call.received.data() + 8, 16);
    std::memcpy(expected.bytes.data() + 56, call.received.data() + 56, 16);
    EXPECT_EQ(call.received, expected.bytes);
}

// Each cache slot asks the host once per process, whatever it answered.
TEST_F(WrapperTest, LookupsAreMadeOncePerProcess)
{
    for (int i = 0; i < 3; ++i)
    {
        EngineArray<GearEntry> entries = GetGearEntries(character);
        entries.Release();
        GearEntry entry{};
        AddGearEntry(character, entry, true);
    }
    // Both wrappers share the gear library's class slot, which is asked once; each function hash
    // is asked once too.
    EXPECT_EQ(game.LookupCount(kGearLibrary), 1);
    EXPECT_EQ(game.LookupCount(0x6082ff05a495b659), 1);
    EXPECT_EQ(game.LookupCount(0x46dec3e92d2ccde6), 1);
    EXPECT_NE(PlayerCharacterClass(), nullptr);
    EXPECT_NE(PlayerCharacterClass(), nullptr);
    EXPECT_EQ(game.LookupCount(kPlayerCharacter), 1);

    // A hash the host doesn't know: the null answer is cached like any other, so the second Get
    // asks nothing.
    static EngineLookup unknown{0x0DDBA11'0DDBA11ull};
    EXPECT_EQ(unknown.Get(), nullptr);
    EXPECT_EQ(unknown.Get(), nullptr);
    EXPECT_EQ(game.LookupCount(0x0DDBA11'0DDBA11ull), 1);
}

TEST_F(WrapperTest, NothingIsCalledThroughAMissingObject)
{
    // A missing target: zero results and in/out arguments as given.
    EXPECT_EQ(ReadActorPosition(nullptr).x, 0);
    EXPECT_EQ(ReadActorRotation(nullptr).yaw, 0);
    HitRecord hit;
    hit.bytes[7] = 3;
    EXPECT_FALSE(PlaceActor(nullptr, EngineVector{1, 1, 1}, false, hit, true));
    // The hit record's input stays as the caller gave it.
    EXPECT_EQ(hit.bytes[7], 3);
    EXPECT_EQ(GetWidgetOwner(nullptr), nullptr);
    SetTimeAndDate(nullptr, 1, 2, 3, 4, 5, 6);
    EXPECT_TRUE(game.Calls().empty());

    // A function the host does not know: no call, and a cleared record.
    static EngineLookup missingFunction{0xBADF00D'BADF00Dull};
    static const EngineRecordLayout layout{8};
    EngineCall call(missingFunction, layout);
    // Every bit is set, so the read after the failed call shows whether the record was cleared.
    call.Put(0, std::uint64_t{0xFFFFFFFFFFFFFFFFull});
    EXPECT_FALSE(call.Invoke(character));
    // Reads back zero: a failed call leaves no input that could be taken for output.
    EXPECT_EQ(call.Get<std::uint64_t>(0), 0u);

    // A library class the host does not know: no call, in/out kept.
    static EngineLookup missingClass{0xC1A55'C1A55ull};
    static EngineLookup known{0x6082ff05a495b659};
    static const EngineRecordLayout cleared{24, {{8, 24}}};
    // The function is one the host knows; only the class lookup fails.
    EngineCall library(known, cleared, &missingClass);
    library.Put(0, character);
    EXPECT_FALSE(library.InvokeOnClass());
    // With the class missing, the argument at 0 is kept and is still the character.
    EXPECT_EQ(library.Get<void*>(0), character);
    EXPECT_TRUE(game.Calls().empty());
}
