/*
 * Drives ClientPlugin in a simulated game against a real loopback RecordingServer. It covers Right
 * Ctrl toggling, a pending connect, the status, menu and disconnected widgets with their reasons,
 * world end and begin, and the order of widget teardown. Every fixture Tick updates the server
 * before the plugin, so replies are ready when the plugin polls. TickUntil repeats ticks until a
 * condition holds or a time limit passes. PluginAcrossWorlds runs four table cases through a
 * world's end, ticks between worlds and a new world's first ticks, checking the widgets and input
 * owner the game records.
 */
#include "WidgetFixture.h"

#include "client/ClientPlugin.h"
#include "platform/Keyboard.h"
#include "platform/SimulatedHost.h"
#include "sim/GameRecords.h"
#include "sim/HostServices.h"
#include "support/LoopbackHarness.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

using namespace Farlink;
using namespace std::chrono_literals;
using Farlink::Sim::HostServices;
using Brannock::Testing::RecordingServer;
using Brannock::Testing::ServerEvent;

namespace
{
    // The owner in a simulated game with the player's keyboard, and a real
    // loopback server to connect to.
    class PluginLifecycle : public WidgetFixture
    {
    public:
        // The base fixture is set up first, then host services are reset so counters and taps from
        // earlier tests are gone. The plugin is created before the host is published. The address
        // is built from the port the server reports after hosting, so it always matches the port
        // the server actually listens on.
        void SetUp() override
        {
            WidgetFixture::SetUp();
            HostServices::Get().Reset();
            plugin = std::make_unique<ClientPlugin>();
            Platform::PublishSimulatedHost(&HostServices::Get().Table());
            FarlinkTransport::SetConnectionTimeoutMs(Brannock::Testing::kTestTimeoutMs);
            ASSERT_TRUE(server.Host(0, 1000, false));
            address = Brannock::Testing::Localhost(server.GetListenPort());
            server.Update();
            // Start with the latch clear, whatever an earlier test left.
            Tick();
        }

        // The plugin is destroyed while the simulated host is still published and before the base
        // fixture tears down the game that holds its widgets.
        void TearDown() override
        {
            plugin.reset();
            Platform::PublishSimulatedHost(nullptr);
            WidgetFixture::TearDown();
        }

        // The tap is queued before the tick so this tick's key query sees the press. The server is
        // updated first so its traffic is ready when the plugin polls.
        void Tick(bool rightControl = false)
        {
            if (rightControl)
                HostServices::Get().TapKey(Platform::kVirtualKeyRightControl);
            server.Update();
            plugin->Tick(controller);
        }

        // The condition is checked before each tick, so one that already holds costs no tick. The
        // function returns false only once the steady clock passes the deadline, 5 seconds by
        // default.
        bool TickUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s)
        {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (!done())
            {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                Tick();
            }
            return true;
        }

        // This opens the connect widget, types the server address, confirms it, and ticks until
        // the status widget appears, which marks a finished connect.
        void ConnectThroughTheWidget()
        {
            Tick(true);
            ASSERT_TRUE(widgets.TypeAndConfirm(std::u16string(address.begin(), address.end())));
            ASSERT_TRUE(TickUntil([&] { return plugin->StatusShown() != nullptr; }));
        }

        void* ShownWidget(const WidgetHandle* handle) const { return handle != nullptr ? handle->widget : nullptr; }

        // The widgets taken off the screen after the first `skipped` detach calls, in order.
        std::vector<void*> DetachedSince(size_t skipped) const
        {
            std::vector<void*> detached;
            const auto calls = game.CallsOf(Sim::Records::DetachWidget::kHash);
            for (size_t i = skipped; i < calls.size(); ++i)
                detached.push_back(calls[i].target);
            return detached;
        }

        RecordingServer server;
        std::string address;
        std::unique_ptr<ClientPlugin> plugin;
    };
}

// The first press shows the connect widget, and that widget takes the input.
TEST_F(PluginLifecycle, RightControlTogglesOncePerPressAndNeedsAReleaseInBetween)
{
    Tick(true);
    ASSERT_NE(plugin->ConnectShown(), nullptr);
    void* first = plugin->ConnectShown()->widget;
    EXPECT_EQ(game.State().inputOwner, first);

    // The key query reports a press again on the next tick: no second toggle.
    Tick(true);
    ASSERT_NE(plugin->ConnectShown(), nullptr);
    EXPECT_EQ(plugin->ConnectShown()->widget, first);
    EXPECT_TRUE(RightControlLatched());

    // A tick without the key clears the latch, so the next press counts as a new one.
    Tick();
    EXPECT_FALSE(RightControlLatched());
    Tick(true);
    EXPECT_EQ(plugin->ConnectShown(), nullptr) << "a second press closes it (no connect pending)";
    EXPECT_FALSE(OnScreen(first));
    EXPECT_EQ(game.State().inputOwner, nullptr) << "the input is back with the game";
    // Bit 0 of the controller's input flags is clear once the game has the input back.
    EXPECT_EQ(Byte(controller, kInputFlags) & 1, 0);
}

TEST_F(PluginLifecycle, PendingConnectKeepsTheWidgetAndRightControlReplacesIt)
{
    // A loopback port that takes datagrams and never answers.
    const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    // sin_port stays zero from value-initialization, so bind picks a free port; getsockname reads
    // that port back.
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    socklen_t length = sizeof bound;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&bound), &length);
    const std::string unanswered = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));

    // Confirming without the close option starts the connect and leaves the widget open.
    Tick(true);
    ASSERT_TRUE(widgets.TypeAndConfirm(std::u16string(unanswered.begin(), unanswered.end())));
    Tick();
    EXPECT_TRUE(plugin->ConnectPending());
    ASSERT_NE(plugin->ConnectShown(), nullptr) << "a connect does not close the widget";
    void* first = plugin->ConnectShown()->widget;

    // This is press, release, press. Created reaches 3, so each press during a pending connect
    // builds a fresh connect widget in place of the old one instead of closing it; only one is
    // ever on screen.
    Tick(true);
    Tick();
    Tick(true);
    ASSERT_NE(plugin->ConnectShown(), nullptr);
    void* latest = plugin->ConnectShown()->widget;
    EXPECT_NE(latest, first);
    EXPECT_EQ(widgets.OnScreen(Kind::Connect).size(), 1u) << "one fresh connect widget on screen";
    EXPECT_EQ(widgets.Created(Kind::Connect), 3);
    EXPECT_EQ(game.State().inputOwner, latest) << "the new widget holds the input";
    EXPECT_EQ(Byte(controller, kInputFlags) & 1, 1);
    EXPECT_TRUE(plugin->ConnectPending());

    // The address lookup runs on another thread; once the silent port hears
    // the first datagram, the connection is being made and Close ends it.
    ASSERT_TRUE(TickUntil([&] {
        pollfd heard{silent, POLLIN, 0};
        return ::poll(&heard, 1, 0) == 1;
    })) << "the connect never left";

    // The unreachable attempt is given up by closing; its outcome clears the pending flag.
    plugin->Client().Close();
    EXPECT_FALSE(plugin->ConnectPending());
    EXPECT_EQ(plugin->ConnectShown(), nullptr);
    ASSERT_NE(plugin->DisconnectedShown(), nullptr);
    EXPECT_EQ(game.State().inputOwner, plugin->DisconnectedShown()->widget);
    ::close(silent);
}

// Passing true confirms and closes in the same poll. The widget is gone and the input is back at
// once, yet the connect still runs and finishes later.
TEST_F(PluginLifecycle, ConnectAndCloseInOnePollStartsTheConnectAndClosesTheWidget)
{
    Tick(true);
    ASSERT_TRUE(widgets.TypeAndConfirm(std::u16string(address.begin(), address.end()), true));
    Tick();
    EXPECT_EQ(plugin->ConnectShown(), nullptr);
    EXPECT_TRUE(plugin->ConnectPending());
    EXPECT_EQ(game.State().inputOwner, nullptr);

    ASSERT_TRUE(TickUntil([&] { return plugin->StatusShown() != nullptr; })) << "the outcome still arrives";
    EXPECT_FALSE(plugin->ConnectPending());
    // The server sees exactly one connection, so the closed widget does not start a second
    // attempt.
    EXPECT_EQ(server.Count(ServerEvent::Connected), 1u);
}

TEST_F(PluginLifecycle, ConnectedAloneTheStatusShowsOnePlayerAndRightControlOpensTheMenu)
{
    ConnectThroughTheWidget();
    EXPECT_EQ(plugin->ConnectShown(), nullptr);
    EXPECT_FALSE(plugin->ConnectPending());
    Tick();
    EXPECT_EQ(widgets.PlayerCount(plugin->StatusShown()->widget), 1);

    Tick(true);
    ASSERT_NE(plugin->MenuShown(), nullptr);
    void* menu = plugin->MenuShown()->widget;
    EXPECT_EQ(game.State().inputOwner, menu);
    // The release tick is needed; without it the next tap would still be latched and would not
    // close the menu.
    Tick();
    Tick(true);
    EXPECT_EQ(plugin->MenuShown(), nullptr);
    EXPECT_FALSE(OnScreen(menu));
    EXPECT_EQ(game.State().inputOwner, nullptr) << "closing the menu by Right Ctrl gives the input back";
    EXPECT_TRUE(plugin->Client().IsConnected());
}

TEST_F(PluginLifecycle, DisconnectFromTheMenuShowsReasonFourWithinTheSameTick)
{
    ConnectThroughTheWidget();
    Tick(true);
    ASSERT_NE(plugin->MenuShown(), nullptr);
    ASSERT_TRUE(widgets.PressDisconnect());
    // One tick is enough: the menu and status are gone, and the disconnected notice shows reason 4
    // and holds the input.
    Tick();
    EXPECT_EQ(plugin->MenuShown(), nullptr);
    EXPECT_EQ(plugin->StatusShown(), nullptr);
    ASSERT_NE(plugin->DisconnectedShown(), nullptr);
    EXPECT_EQ(widgets.Reason(plugin->DisconnectedShown()->widget), 4);
    EXPECT_FALSE(plugin->Client().IsConnected());
    EXPECT_EQ(game.State().inputOwner, plugin->DisconnectedShown()->widget);

    ASSERT_TRUE(widgets.PressClose(Kind::Disconnected));
    Tick();
    EXPECT_EQ(plugin->DisconnectedShown(), nullptr);
    EXPECT_EQ(game.State().inputOwner, nullptr);
}

TEST_F(PluginLifecycle, ConnectionLostWhileTheMenuIsOpenLeavesTheMenuBesideTheDisconnectedWidget)
{
    ConnectThroughTheWidget();
    Tick(true);
    ASSERT_NE(plugin->MenuShown(), nullptr);
    void* menu = plugin->MenuShown()->widget;

    // This kicks the connection from the server's first Connected event, which the client sees as
    // a loss with reason 2.
    server.Kick(server.Of(ServerEvent::Connected).front().connection);
    ASSERT_TRUE(TickUntil([&] { return plugin->DisconnectedShown() != nullptr; }));
    EXPECT_EQ(widgets.Reason(plugin->DisconnectedShown()->widget), 2);
    EXPECT_EQ(plugin->StatusShown(), nullptr);
    ASSERT_NE(plugin->MenuShown(), nullptr);
    EXPECT_EQ(plugin->MenuShown()->widget, menu);
    EXPECT_TRUE(OnScreen(menu));

    ASSERT_TRUE(widgets.PressDisconnect());
    Tick();
    EXPECT_EQ(plugin->MenuShown(), nullptr) << "its disconnect button still closes it";
    EXPECT_FALSE(OnScreen(menu));
    // The count stays at 1: pressing disconnect with no connection left closes the menu and makes
    // no second notice.
    EXPECT_EQ(widgets.Created(Kind::Disconnected), 1) << "Close found nothing to close";
    ASSERT_NE(plugin->DisconnectedShown(), nullptr);
}

// A world's end takes its widgets and its controller with it. What is open
// then, or happens between the worlds, and what the first tick of the next
// world shows again: the status while connected, a disconnected notice with
// its reason; never the menu or the connect widget.
class PluginAcrossWorlds;

// One case for PluginAcrossWorlds; `name` also names the instantiated test.
struct AcrossWorldsCase
{
    const char* name;
    // In the first world, then between the worlds (the host ticks with no
    // controller).
    std::function<void(PluginAcrossWorlds&)> before;
    std::function<void(PluginAcrossWorlds&)> between;
    // The expected IsConnected result after the new world's first tick.
    bool connected;
    // -1: not shown in the new world.
    std::int32_t statusCount;
    // The same -1 convention as statusCount; otherwise the notice's reason.
    std::int32_t disconnectedReason;
};

class PluginAcrossWorlds : public PluginLifecycle, public ::testing::WithParamInterface<AcrossWorldsCase>
{
public:
    // The fixture's character and controller are replaced, so later ticks pass the new world's
    // controller. The host object is the same static one used in every world.
    void BeginANewWorld()
    {
        game.BeginWorld();
        character = game.CreateCharacter({0, 0, 0}, 1, 2);
        controller = game.CreatePlayerController(character);
        plugin->WorldBegin(&hostObject);
    }

    // The wait also accepts a notice the plugin holds back, because between worlds there is no
    // controller to show it on.
    void Kick()
    {
        server.Kick(server.Of(ServerEvent::Connected).front().connection);
        ASSERT_TRUE(TickUntil([&] { return plugin->DisconnectedShown() != nullptr || plugin->DisconnectedWaits(); }));
    }

    // This is static so its address stays valid across worlds and test instances.
    static inline std::uint64_t hostObject = 0;
};

const AcrossWorldsCase kAcrossWorlds[] = {
    {"MenuOpenWhileConnected",
     [](PluginAcrossWorlds& t) {
         t.ConnectThroughTheWidget();
         t.Tick(true);
         ASSERT_NE(t.plugin->MenuShown(), nullptr);
     },
     [](PluginAcrossWorlds&) {}, true, 1, -1},
    {"DisconnectedNoticeOpen",
     [](PluginAcrossWorlds& t) {
         t.ConnectThroughTheWidget();
         t.Kick();
         ASSERT_NE(t.plugin->DisconnectedShown(), nullptr);
     },
     [](PluginAcrossWorlds&) {}, false, -1, 2},
    {"ConnectionLostBetweenTheWorlds", [](PluginAcrossWorlds& t) { t.ConnectThroughTheWidget(); },
     [](PluginAcrossWorlds& t) { t.Kick(); }, false, -1, 2},
    {"ConnectionUpBetweenTheWorlds",
     [](PluginAcrossWorlds& t) {
         t.Tick(true);
         ASSERT_TRUE(t.widgets.TypeAndConfirm(std::u16string(t.address.begin(), t.address.end())));
         t.Tick();
         ASSERT_TRUE(t.plugin->ConnectPending());
         ASSERT_NE(t.plugin->ConnectShown(), nullptr);
     },
     [](PluginAcrossWorlds& t) { ASSERT_TRUE(t.TickUntil([&] { return t.plugin->Client().IsConnected(); })); },
     true, 1, -1},
};

TEST_P(PluginAcrossWorlds, WorldEndTakesTheWidgetsOffAndTheNextWorldShowsWhatStillHolds)
{
    const AcrossWorldsCase& c = GetParam();
    plugin->WorldBegin(&hostObject);
    ASSERT_NO_FATAL_FAILURE(c.before(*this));
    Tick();
    // The ended world's controller is kept so its input flag can be checked after WorldEnd.
    void* ended = controller;
    // These counts prove the new world makes no menu or connect widget.
    const int menusMade = widgets.Created(Kind::Menu);
    const int connectsMade = widgets.Created(Kind::Connect);

    // Off the screen, the input given back to the controller, while the world is there.
    plugin->WorldEnd(&hostObject);
    EXPECT_EQ(plugin->ConnectShown(), nullptr);
    EXPECT_EQ(plugin->DisconnectedShown(), nullptr);
    EXPECT_EQ(plugin->StatusShown(), nullptr);
    EXPECT_EQ(plugin->MenuShown(), nullptr);
    for (const auto& [widget, state] : game.State().widgets)
        EXPECT_FALSE(state.onScreen);
    EXPECT_EQ(game.State().inputOwner, nullptr);
    EXPECT_EQ(Byte(ended, kInputFlags) & 1, 0);
    // The pointers are cleared after the game ends the world, so the following ticks pass no
    // controller, as the host does between worlds.
    game.EndWorld();
    controller = nullptr;
    character = nullptr;

    // The tap lands on the middle tick, so a press between worlds must open nothing.
    for (int i = 0; i < 3; ++i)
        Tick(i == 1);
    ASSERT_NO_FATAL_FAILURE(c.between(*this));
    EXPECT_EQ(game.BadCalls(), 0) << "nothing touched the ended world's widgets or controller";

    BeginANewWorld();
    Tick();
    EXPECT_EQ(plugin->Client().IsConnected(), c.connected);
    EXPECT_EQ(plugin->MenuShown(), nullptr);
    EXPECT_EQ(plugin->ConnectShown(), nullptr);
    EXPECT_EQ(widgets.Created(Kind::Menu), menusMade);
    EXPECT_EQ(widgets.Created(Kind::Connect), connectsMade);
    const WidgetHandle* status = plugin->StatusShown();
    const WidgetHandle* disconnected = plugin->DisconnectedShown();
    // A missing widget maps to -1 so it compares with the case's "not shown" value.
    EXPECT_EQ(status != nullptr ? widgets.PlayerCount(status->widget) : -1, c.statusCount);
    EXPECT_EQ(disconnected != nullptr ? widgets.Reason(disconnected->widget) : -1, c.disconnectedReason);
    for (const WidgetHandle* shown : {status, disconnected})
        if (shown != nullptr)
        {
            EXPECT_TRUE(OnScreen(shown->widget));
            // The widget's owner must be the new controller, which shows it was built in this
            // world and not carried over.
            EXPECT_EQ(game.State().widgets.at(shown->widget).owner, controller) << "made in the new world";
        }
    // The input belongs to the disconnected notice when one is shown, and otherwise stays with the
    // game.
    EXPECT_EQ(game.State().inputOwner, disconnected != nullptr ? disconnected->widget : nullptr);
    // A further tick returns the same handles, so each widget is shown again once and not rebuilt
    // every tick.
    Tick();
    EXPECT_EQ(plugin->StatusShown(), status) << "shown again once";
    EXPECT_EQ(plugin->DisconnectedShown(), disconnected);
}

// Each instantiated test is named after its case.
INSTANTIATE_TEST_SUITE_P(Widgets, PluginAcrossWorlds, ::testing::ValuesIn(kAcrossWorlds),
                         [](const auto& info) { return std::string(info.param.name); });

// At teardown the owner releases the menu, status, disconnected and connect
// widgets in that order. The status widget is shown only while connected and
// the connect widget only while not, so two states cover every pair that can
// be on screen together.
TEST_F(PluginLifecycle, DestroyingTheOwnerTakesEveryWidgetOffTheScreenMenuFirst)
{
    // Connect, lose the connection, then press Right Ctrl. This leaves the menu, the disconnected
    // notice and the connect widget on screen together.
    ConnectThroughTheWidget();
    Tick(true);
    server.Kick(server.Of(ServerEvent::Connected).front().connection);
    ASSERT_TRUE(TickUntil([&] { return plugin->DisconnectedShown() != nullptr; }));
    Tick(true);
    ASSERT_NE(plugin->MenuShown(), nullptr);
    ASSERT_NE(plugin->ConnectShown(), nullptr);
    const std::vector<void*> expected = {ShownWidget(plugin->MenuShown()), ShownWidget(plugin->DisconnectedShown()),
                                         ShownWidget(plugin->ConnectShown())};

    // The number of detach calls is taken first, so only the ones made by destruction are
    // compared.
    const size_t before = game.CallsOf(Sim::Records::DetachWidget::kHash).size();
    plugin.reset();
    // Destruction order is menu, then disconnected, then connect; there is no status widget
    // because the client is not connected.
    EXPECT_EQ(DetachedSince(before), expected);
    for (const auto& [widget, state] : game.State().widgets)
        EXPECT_FALSE(state.onScreen);
    EXPECT_EQ(game.State().inputOwner, nullptr);
    EXPECT_EQ(Byte(controller, kInputFlags) & 1, 0);
}

TEST_F(PluginLifecycle, DestroyingTheOwnerWhileConnectedTakesTheMenuOffBeforeTheStatus)
{
    ConnectThroughTheWidget();
    Tick(true);
    ASSERT_NE(plugin->MenuShown(), nullptr);
    // Connected, the status widget is on screen instead of the connect widget, and the menu is
    // still detached before it.
    const std::vector<void*> expected = {ShownWidget(plugin->MenuShown()), ShownWidget(plugin->StatusShown())};

    const size_t before = game.CallsOf(Sim::Records::DetachWidget::kHash).size();
    plugin.reset();
    EXPECT_EQ(DetachedSince(before), expected);
    EXPECT_EQ(game.State().inputOwner, nullptr);
}
