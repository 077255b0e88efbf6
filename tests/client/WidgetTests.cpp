/*
 * Exercises the client's widget functions against the simulated engine and widget simulation. The
 * three interactive widgets share one parameterised suite that creates, polls, presses a request,
 * polls again and destroys, checking screen state, input ownership and three controller bytes
 * after each step. Other tests cover a status widget that leaves input alone, the connect widget's
 * address reading and UTF-16 to UTF-8 conversion, the disconnected widget's reason, and how often
 * names are looked up. The lookup test that needs an untouched process is disabled and started in
 * a child process by the test after it.
 */
#include "WidgetFixture.h"

#include "client/Widgets.h"
#include "sim/GameRecords.h"
#include "support/ChildTestRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

using namespace Farlink;
using Farlink::Sim::SimulatedGame;
using Farlink::Sim::SimulatedWidgets;

namespace
{
    using Names = SimulatedWidgets::Names;

    struct InteractiveCase
    {
        const char* name;
        WidgetFixture::Kind kind;
        std::function<WidgetHolder(void*)> create;
        // Polls and reports whether a request was seen.
        std::function<bool(const WidgetHandle&)> poll;
    };

    // Connect's Poll returns a whole result, so its row reduces it to the close flag; the
    // Disconnected and Menu polls already return a bool.
    const InteractiveCase kInteractive[] = {
        {"Connect", WidgetFixture::Kind::Connect, &ConnectWidget::Create,
         [](const WidgetHandle& handle) { return ConnectWidget::Poll(handle).close; }},
        {"Disconnected", WidgetFixture::Kind::Disconnected, &DisconnectedWidget::Create, &DisconnectedWidget::Poll},
        {"Menu", WidgetFixture::Kind::Menu, &MenuWidget::Create, &MenuWidget::Poll},
    };

    class InteractiveWidgetTest : public WidgetFixture, public ::testing::WithParamInterface<InteractiveCase>
    {
    };

    // The menu is asked to disconnect and the other widgets to close; the result is whatever the
    // simulation's press returns, which the test asserts.
    bool PressRequest(SimulatedWidgets& widgets, WidgetFixture::Kind kind)
    {
        return kind == WidgetFixture::Kind::Menu ? widgets.PressDisconnect() : widgets.PressClose(kind);
    }
}

TEST_P(InteractiveWidgetTest, CreatePollAndDestroyWriteTheControllerBytesAndMoveTheInput)
{
    const InteractiveCase& widgetCase = GetParam();
    // Bits other than bit 0 of the flags byte belong to the engine and must survive.
    SetByte(controller, kInputFlags, 0x40);
    SetByte(controller, kPollByte, 0x33);

    WidgetHolder handle = widgetCase.create(controller);
    ASSERT_TRUE(handle);
    void* widget = handle->widget;
    EXPECT_TRUE(OnScreen(widget));
    EXPECT_EQ(game.State().widgets.at(widget).zOrder, 999);
    EXPECT_EQ(game.State().widgets.at(widget).owner, controller);
    EXPECT_EQ(game.State().inputOwner, widget);
    EXPECT_FALSE(game.State().inputFlag);
    // The engine's 0x40 survives and bit 0 is added: 0x40 | 0x01 gives 0x41.
    EXPECT_EQ(Byte(controller, kInputFlags), 0x41);
    EXPECT_EQ(Byte(controller, kCreateByte), 9);
    EXPECT_EQ(Byte(controller, kPollByte), 0x33) << "creation leaves the poll byte alone";

    // A poll writes the owner's bytes whether or not a request was made.
    SetByte(controller, kInputFlags, 0x40);
    // Nothing has been pressed yet, so this poll reports no request, but it still sets bit 0 on
    // the reset flags and writes 10 to the poll byte.
    EXPECT_FALSE(widgetCase.poll(*handle));
    EXPECT_EQ(Byte(controller, kInputFlags), 0x41);
    EXPECT_EQ(Byte(controller, kPollByte), 10);

    ASSERT_TRUE(PressRequest(widgets, widgetCase.kind));
    // Cleared after the press so that the 10 read next can only come from the poll that reports
    // the request.
    SetByte(controller, kPollByte, 0);
    EXPECT_TRUE(widgetCase.poll(*handle));
    EXPECT_EQ(Byte(controller, kPollByte), 10);
    EXPECT_FALSE(widgetCase.poll(*handle)) << "a request is reported once";

    // Destroying clears only bit 0 again, taking 0x41 back to 0x40, and returns the input owner to
    // null.
    DestroyInteractiveWidget(*handle);
    EXPECT_FALSE(OnScreen(widget));
    EXPECT_EQ(game.State().inputOwner, nullptr) << "input given back to the game";
    EXPECT_EQ(Byte(controller, kInputFlags), 0x40);
    EXPECT_EQ(handle->widget, widget) << "the handle stays for the caller to free";
}

TEST_P(InteractiveWidgetTest, WidgetWithoutOwnerIsOnlyTakenOffTheScreen)
{
    WidgetHolder handle = GetParam().create(controller);
    ASSERT_TRUE(handle);
    // With the owner recorded for the widget cleared, poll and destroy leave the controller given
    // to create untouched, so the bytes are reached through that record.
    game.State().widgets.at(handle->widget).owner = nullptr;
    SetByte(controller, kInputFlags, 0);
    SetByte(controller, kPollByte, 0);

    GetParam().poll(*handle);
    EXPECT_EQ(Byte(controller, kInputFlags), 0);
    EXPECT_EQ(Byte(controller, kPollByte), 0);

    // Bit 0 is set beforehand, so a destroy that cleared it would show as 0.
    SetByte(controller, kInputFlags, 1);
    DestroyInteractiveWidget(*handle);
    EXPECT_FALSE(OnScreen(handle->widget));
    EXPECT_EQ(game.State().inputOwner, handle->widget) << "no owner, so no input given back";
    EXPECT_EQ(Byte(controller, kInputFlags), 1);
}

// The engine asked for a widget and handing back none; and, before it is even
// asked, a controller without a world or no controller at all.
TEST_P(InteractiveWidgetTest, NoWidgetFromTheEngineChangesNothing)
{
    SetByte(controller, kInputFlags, 0x40);
    // Create asks the engine for a widget once, gets null and stops: no input handover and no byte
    // writes follow, so exactly one call is recorded.
    game.Settings().newWidgetReturnsNull = true;
    EXPECT_FALSE(GetParam().create(controller));
    EXPECT_EQ(game.CallsOf(Sim::Records::NewWidget::kHash).size(), 1u) << "the engine was asked";
    EXPECT_EQ(game.Calls().size(), 1u) << "and nothing else";

    game.Settings().newWidgetReturnsNull = false;
    game.Settings().worldAccessorReturnsNull = true;
    // With no world, and with no controller, create fails before reaching the engine, since the
    // recorded call count stays at one.
    EXPECT_FALSE(GetParam().create(controller));
    EXPECT_FALSE(GetParam().create(nullptr));
    EXPECT_EQ(game.Calls().size(), 1u);

    EXPECT_TRUE(game.State().widgets.empty());
    EXPECT_EQ(game.State().inputOwner, nullptr);
    EXPECT_EQ(Byte(controller, kInputFlags), 0x40);
    EXPECT_EQ(Byte(controller, kCreateByte), 0);
}

INSTANTIATE_TEST_SUITE_P(Widgets, InteractiveWidgetTest, ::testing::ValuesIn(kInteractive),
                         [](const auto& info) { return std::string(info.param.name); });

using StatusWidgetTest = WidgetFixture;

TEST_F(StatusWidgetTest, NeverTouchesTheInputOrTheControllerBytes)
{
    SetByte(controller, kInputFlags, 0x40);
    SetByte(controller, kPollByte, 0x33);
    // Preset to values no widget writes, so any byte found changed afterwards was written by a
    // widget.
    SetByte(controller, kCreateByte, 0x44);
    WidgetHolder menu = MenuWidget::Create(controller);
    ASSERT_TRUE(menu);
    const std::uint8_t flagsWithMenu = Byte(controller, kInputFlags);

    WidgetHolder status = StatusWidget::Create(controller);
    ASSERT_TRUE(status);
    EXPECT_TRUE(OnScreen(status->widget));
    EXPECT_EQ(game.State().widgets.at(status->widget).zOrder, 999);
    StatusWidget::SetPlayerCount(*status, 3);
    EXPECT_EQ(widgets.PlayerCount(status->widget), 3);
    // RemoveWidget rather than DestroyInteractiveWidget, since the status widget never took the
    // input.
    RemoveWidget(*status);
    EXPECT_FALSE(OnScreen(status->widget));

    EXPECT_EQ(game.State().inputOwner, menu->widget) << "the menu keeps the input throughout";
    EXPECT_EQ(Byte(controller, kInputFlags), flagsWithMenu);
    EXPECT_EQ(Byte(controller, kPollByte), 0x33);
    EXPECT_EQ(Byte(controller, kCreateByte), 9) << "only the menu wrote it";
    EXPECT_TRUE(game.CallsOf(0x0533ddd14d8e543f).size() == 1) << "input handed over for the menu only";
    EXPECT_TRUE(game.CallsOf(0x67fc729d3107c21f).empty());
    // The menu is destroyed last so that it holds the input across every step of the status
    // widget.
    DestroyInteractiveWidget(*menu);
}

using ConnectWidgetTest = WidgetFixture;

TEST_F(ConnectWidgetTest, PollReadsTheAddressOnlyWhenAskedToConnect)
{
    struct Case
    {
        const char* name;
        std::u16string typed;
        bool alsoClose;
        std::string address;
    };
    const std::u16string longText(200, u'a');
    // Expected addresses are UTF-8: é becomes the two bytes C3 A9, the emoji, a surrogate pair in
    // UTF-16, becomes four bytes, and an unpaired surrogate becomes a single '?'.
    const Case cases[] = {
        {"host and port", u"127.0.0.1:11778", false, "127.0.0.1:11778"},
        {"empty text", u"", false, ""},
        {"connect and close together", u"example.org", true, "example.org"},
        {"non-ASCII", u"h\u00e9te:1\U0001F600", false, "h\xc3\xa9te:1\xf0\x9f\x98\x80"},
        {"lone surrogate", std::u16string(u"a") + char16_t(0xD800) + u"b", false, "a?b"},
        {"longer than the inline buffer", longText, false, std::string(200, 'a')},
    };
    WidgetHolder handle = ConnectWidget::Create(controller);
    ASSERT_TRUE(handle);

    ConnectPollResult idle = ConnectWidget::Poll(*handle);
    EXPECT_FALSE(idle.connect);
    EXPECT_FALSE(idle.close);
    EXPECT_TRUE(idle.address.empty());
    EXPECT_EQ(widgets.AddressReads(), 0) << "no connect request, no text read";

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Types the text and confirms it, pressing close as well when the case asks; the assert
        // stops the case if the simulation refused.
        ASSERT_TRUE(widgets.TypeAndConfirm(c.typed, c.alsoClose));
        const int readsBefore = widgets.AddressReads();
        ConnectPollResult result = ConnectWidget::Poll(*handle);
        EXPECT_TRUE(result.connect);
        EXPECT_EQ(result.close, c.alsoClose);
        EXPECT_EQ(result.address, c.address);
        EXPECT_EQ(widgets.AddressReads(), readsBefore + 1);
        // Checked after every case, so a block left behind by one conversion is caught at that
        // case.
        EXPECT_EQ(game.Allocator().LiveBlocks(), 0u) << "every engine block of the read released";
    }

    ASSERT_TRUE(widgets.PressClose(Kind::Connect));
    ConnectPollResult closing = ConnectWidget::Poll(*handle);
    EXPECT_TRUE(closing.close);
    EXPECT_FALSE(closing.connect);
    EXPECT_TRUE(closing.address.empty());
    DestroyInteractiveWidget(*handle);
}

using DisconnectedWidgetTest = WidgetFixture;

TEST_F(DisconnectedWidgetTest, ShowsTheReasonItIsGiven)
{
    WidgetHolder handle = DisconnectedWidget::Create(controller);
    ASSERT_TRUE(handle);
    EXPECT_EQ(widgets.Reason(handle->widget), -1);
    DisconnectedWidget::SetReason(*handle, 4);
    EXPECT_EQ(widgets.Reason(handle->widget), 4);
    DestroyInteractiveWidget(*handle);
}

using WidgetLookupTest = WidgetFixture;

TEST_F(WidgetLookupTest, ClassesAndFunctionsFoundUnderTheirFirstNamesAreAskedForOnce)
{
    // Three full cycles of create, poll and destroy, so any lookup not kept between them would be
    // counted three times.
    for (int i = 0; i < 3; ++i)
    {
        WidgetHolder connect = ConnectWidget::Create(controller);
        ASSERT_TRUE(connect);
        ConnectWidget::Poll(*connect);
        DestroyInteractiveWidget(*connect);
    }
    // Found under its first name, the class is asked for once and the alternative name never; the
    // function named ReadRequest is also asked for only once.
    EXPECT_EQ(game.LookupCount(Sim::FullNameHash(SimulatedWidgets::ClassName(Kind::Connect, Names::First))), 1);
    EXPECT_EQ(game.LookupCount(Sim::FullNameHash(SimulatedWidgets::ClassName(Kind::Connect, Names::Alternative))),
              0);
    EXPECT_EQ(game.LookupCount(SimulatedWidgets::FunctionHash("ReadRequest")), 1);
}

// Runs in a child process of its own, where no widget class was looked up yet.
TEST(WidgetClassLookup, DISABLED_AlternativeNameIsAskedForUntilFoundAndThenKept)
{
    // Installed with its own name list; the two failing creates below show that the Connect class
    // is found under neither name at first.
    SimulatedWidgets& widgets =
        SimulatedWidgets::Install({Names::Neither, Names::First, Names::First, Names::First});
    SimulatedGame& game = SimulatedGame::Get();
    game.Reset();
    // Without a fixture, the test resets the game, resolves the engine functions and installs the
    // host lookup callbacks itself before any create.
    ResolveEngineFunctions();
    SetHostCallbacks(&SimulatedGame::HostFindObjectByHash, &SimulatedGame::HostNameToString);
    void* controller = game.CreatePlayerController(game.CreateCharacter({}, 0, 0));
    const std::uint64_t first = Sim::FullNameHash(SimulatedWidgets::ClassName(WidgetFixture::Kind::Connect, Names::First));
    const std::uint64_t alternative =
        Sim::FullNameHash(SimulatedWidgets::ClassName(WidgetFixture::Kind::Connect, Names::Alternative));

    EXPECT_FALSE(ConnectWidget::Create(controller));
    EXPECT_FALSE(ConnectWidget::Create(controller));
    EXPECT_EQ(game.LookupCount(first), 1) << "the first name is asked for once";
    EXPECT_EQ(game.LookupCount(alternative), 2) << "a class not found is looked up again next time";

    // Once the alternative name is registered, the third create finds the class there, on that
    // name's third lookup.
    widgets.RegisterClass(WidgetFixture::Kind::Connect, Names::Alternative);
    WidgetHolder found = ConnectWidget::Create(controller);
    ASSERT_TRUE(found);
    void* alternativeClass = game.State().widgets.at(found->widget).widgetClass;
    DestroyInteractiveWidget(*found);

    // Registering the first name now changes nothing: the kept class is used and neither name is
    // looked up again, leaving the counts at 1 and 3.
    widgets.RegisterClass(WidgetFixture::Kind::Connect, Names::First);
    WidgetHolder again = ConnectWidget::Create(controller);
    ASSERT_TRUE(again);
    EXPECT_EQ(game.State().widgets.at(again->widget).widgetClass, alternativeClass) << "the class found is kept";
    DestroyInteractiveWidget(*again);
    EXPECT_EQ(game.LookupCount(first), 1);
    EXPECT_EQ(game.LookupCount(alternative), 3);
    EXPECT_EQ(game.BadCalls(), 0);
}

TEST(WidgetClassLookup, AlternativeNameFoundAndKept)
{
    const std::filesystem::path workDir = std::filesystem::temp_directory_path();
    // The process id in the file name keeps concurrent runs of this test binary from sharing a
    // console file.
    const std::string console = (workDir / ("widget-lookup-" + std::to_string(::getpid()) + ".txt")).string();
    const Brannock::Testing::ChildTestResult result = Brannock::Testing::RunChildTest(
        "/proc/self/exe", "WidgetClassLookup.DISABLED_AlternativeNameIsAskedForUntilFoundAndThenKept",
        workDir.string(), console, std::chrono::seconds(60));
    ASSERT_TRUE(result.spawned);
    ASSERT_TRUE(result.finished);
    std::string output;
    if (std::FILE* file = std::fopen(console.c_str(), "r"))
    {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
            output.append(buffer, n);
        std::fclose(file);
    }
    // Removed before the expectations so the file goes even when they fail; its text stays in
    // output for their messages.
    std::filesystem::remove(console);
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << output;
    // A zero exit alone would also come from a run that matched no test, so the summary line
    // confirms that the one test ran and passed.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}
