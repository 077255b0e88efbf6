/*
 * Owns the multiplayer client and its four widgets, and drives both from host events. Tick stores
 * the player controller and advances the client, whose connection events call back into
 * OnConnected and OnDisconnected. It then polls the widgets and handles the Right Ctrl toggle.
 * WorldEnd takes every widget off while its world still exists and marks the time between worlds;
 * the first Tick of the next world with a controller runs ShowWidgetsAgain, which restores the
 * status widget if still connected, plus a disconnected notice that was open or arrived meanwhile.
 * The release helpers empty the member before destroying its widget.
 */
#include "client/ClientPlugin.h"

#include "engine/EngineString.h"
#include "engine/EngineWrappers.h"
#include "engine/ScrambledText.h"
#include "platform/Keyboard.h"

namespace Farlink
{
    namespace
    {
        // Process-wide rather than a member, so RightControlLatched reads it without the owner. It
        // stays true from the tick that acted on a press until a tick whose key query reports
        // none, so one press toggles once.
        bool g_rightControlLatch = false;

        // The world-begin step: asks the world to keep the plug-in's widget
        // package loaded under the session tag, for the host object that
        // began the world; the first block carries the build.
        constexpr ScrambledText kWidgetPackage(u"/Game/Farlink/UI");
        constexpr ScrambledText kSessionTag(u"FarlinkSession");
        constexpr std::uint8_t kKeepLoaded = 1;

        void KeepWidgetPackageLoaded(void* hostObject)
        {
            // The revealed strings are locals that live to the end of the function, so the c_str
            // pointers passed on stay valid for the whole engine call.
            const std::u16string package = kWidgetPackage.Reveal();
            const std::u16string tag = kSessionTag.Reveal();
            const std::string_view build = FarlinkClient::kVersion;
            EngineBlock12 buildBlock{};
            // Copies up to whichever is shorter, the build text or the block; a build shorter than
            // the block leaves the remaining bytes zero from the {} initialisation.
            for (std::size_t i = 0; i < build.size() && i < buildBlock.size(); ++i)
                buildBlock[i] = static_cast<std::uint8_t>(build[i]);
            std::uint8_t flag = kKeepLoaded;
            WorldBeginEngineCall(reinterpret_cast<std::uintptr_t>(hostObject), MakeEngineString(package.c_str()),
                                 buildBlock, EngineBlock12{}, flag, MakeEngineString(tag.c_str()));
        }

        // Takes the widget out of its member first, off the screen, then frees
        // the handle through the default allocator.
        void ReleaseInteractive(WidgetHolder& member)
        {
            // Moving out first leaves the member null while the widget is being destroyed.
            WidgetHolder handle = std::move(member);
            if (handle)
                DestroyInteractiveWidget(*handle);
        }

        // Same take-out-first order as ReleaseInteractive, but ends in RemoveWidget; used only for
        // the status widget.
        void ReleasePlain(WidgetHolder& member)
        {
            WidgetHolder handle = std::move(member);
            if (handle)
                RemoveWidget(*handle);
        }

        // The old widget gives the input back before the new one takes it, so
        // the new one holds the input while it is shown.
        void ReplaceInteractive(WidgetHolder& member, WidgetHolder (*create)(void*), void* controller)
        {
            ReleaseInteractive(member);
            // create may hand back an empty holder; ShowDisconnected checks the member before
            // using it.
            member = create(controller);
        }
    }

    bool RightControlLatched()
    {
        return g_rightControlLatch;
    }

    ClientPlugin& ClientPlugin::Get()
    {
        static ClientPlugin plugin;
        return plugin;
    }

    // m_client gets this as its ClientOwner: its connection events reach OnConnected and
    // OnDisconnected, and it reads the stored controller through PlayerController.
    ClientPlugin::ClientPlugin() : m_client(this) {}

    ClientPlugin::~ClientPlugin()
    {
        ReleaseAllWidgets();
    }

    void ClientPlugin::ReleaseAllWidgets()
    {
        ReleaseInteractive(m_menuWidget);
        ReleasePlain(m_statusWidget);
        ReleaseInteractive(m_disconnectedWidget);
        ReleaseInteractive(m_connectWidget);
    }

    void ClientPlugin::Tick(void* playerController)
    {
        // Stored first so the client's tick, its update and the widget code below all see this
        // tick's controller, which may be null.
        m_playerController = playerController;
        // m_betweenWorlds is set only by WorldEnd; restoring also needs a controller and the
        // client back in a world (WorldBegin ran), else it waits for a later tick.
        if (m_betweenWorlds && playerController != nullptr && m_client.IsInWorld())
            ShowWidgetsAgain();
        m_client.GameTick(playerController);
        m_client.Update();
        UpdateWidgets();
        HandleRightControl();
    }

    void ClientPlugin::HandleRightControl()
    {
        // Only bit 0 of the key query counts as a press.
        const bool pressed = (Platform::GetAsyncKeyState(Platform::kVirtualKeyRightControl) & 1) != 0;
        if (!pressed)
        {
            g_rightControlLatch = false;
            return;
        }
        if (g_rightControlLatch)
            return;
        // Connected: the key toggles the menu. Not connected: an open connect widget with no
        // connect under way is closed; otherwise a fresh connect widget replaces any open one, so
        // a press during a pending connect reopens it.
        if (m_client.IsConnected())
        {
            if (m_menuWidget)
                ReleaseInteractive(m_menuWidget);
            else
                m_menuWidget = MenuWidget::Create(m_playerController);
        }
        else if (m_connectWidget && !m_connectPending)
        {
            ReleaseInteractive(m_connectWidget);
        }
        else
        {
            ReplaceInteractive(m_connectWidget, &ConnectWidget::Create, m_playerController);
        }
        g_rightControlLatch = true;
    }

    void ClientPlugin::UpdateWidgets()
    {
        if (m_connectWidget)
        {
            // connect and close can both be set by one poll; the connect starts before the widget
            // closes.
            const ConnectPollResult result = ConnectWidget::Poll(*m_connectWidget);
            if (result.connect)
            {
                m_connectPending = true;
                m_client.Connect(result.address);
            }
            if (result.close)
                ReleaseInteractive(m_connectWidget);
        }
        if (m_disconnectedWidget && DisconnectedWidget::Poll(*m_disconnectedWidget))
            ReleaseInteractive(m_disconnectedWidget);
        if (m_statusWidget)
            StatusWidget::SetPlayerCount(*m_statusWidget, static_cast<std::int32_t>(m_client.RemotePlayerCount() + 1));
        if (m_menuWidget && MenuWidget::Poll(*m_menuWidget))
        {
            ReleaseInteractive(m_menuWidget);
            // Close runs after the menu is gone; the disconnect it raises comes back through
            // OnDisconnected, which shows the disconnected notice.
            m_client.Close();
        }
    }

    void ClientPlugin::WorldBegin(void* hostObject)
    {
        KeepWidgetPackageLoaded(hostObject);
        m_client.OnWorldBegin(hostObject);
    }

    // The widgets, their owner and the controller go with the world, so
    // they are taken off (the input given back) while it is still there.
    void ClientPlugin::WorldEnd(void* hostObject)
    {
        // Remembers an open notice before ReleaseAllWidgets empties it, keeping a wait set
        // earlier.
        m_disconnectedWaits = m_disconnectedWaits || m_disconnectedWidget != nullptr;
        ReleaseAllWidgets();
        m_client.OnWorldEnd(hostObject);
        // The controller belongs to the ending world; cleared so nothing uses it until Tick hands
        // over the next one.
        m_playerController = nullptr;
        m_betweenWorlds = true;
    }

    void ClientPlugin::ShowWidgetsAgain()
    {
        m_betweenWorlds = false;
        // Only the status widget is rebuilt here; the menu and connect widgets stay closed.
        if (m_client.IsConnected() && !m_statusWidget)
            m_statusWidget = StatusWidget::Create(m_playerController);
        if (m_disconnectedWaits)
        {
            m_disconnectedWaits = false;
            ShowDisconnected();
        }
    }

    void ClientPlugin::OnConnected()
    {
        m_connectPending = false;
        ReleaseInteractive(m_connectWidget);
        ReleasePlain(m_statusWidget);
        m_statusWidget = StatusWidget::Create(m_playerController);
    }

    void ClientPlugin::OnDisconnected(Brannock::DisconnectReason reason)
    {
        m_connectPending = false;
        ReleaseInteractive(m_connectWidget);
        ReleasePlain(m_statusWidget);
        m_disconnectReason = reason;
        // The reason is stored in both branches, so a notice that waits shows the latest one.
        if (m_betweenWorlds)
            m_disconnectedWaits = true;
        else
            ShowDisconnected();
    }

    void ClientPlugin::ShowDisconnected()
    {
        ReplaceInteractive(m_disconnectedWidget, &DisconnectedWidget::Create, m_playerController);
        if (m_disconnectedWidget)
            DisconnectedWidget::SetReason(*m_disconnectedWidget, m_disconnectReason);
    }
}
