#pragma once

#include "client/ClientOwner.h"
#include "client/FarlinkClient.h"
#include "client/Widgets.h"

namespace Farlink
{
    // The client library's owner object: holds the multiplayer client and the
    // four widgets and decides which widget is on screen. The player opens the
    // connect widget with Right Ctrl; while connected Right Ctrl opens the
    // menu; the status widget shows the player count while connected; the
    // disconnected widget shows why a connection ended. Game thread only,
    // except the one-time construction in Get.
    class ClientPlugin final : public ClientOwner
    {
    public:
        // The one owner, built on the first call (thread-safe), living until
        // the library is unloaded.
        static ClientPlugin& Get();

        // An owner of its own (the library uses only the one from Get).
        ClientPlugin();
        // Takes every widget off the screen (menu, status, disconnected,
        // connect), then the client goes.
        ~ClientPlugin() override;

        ClientPlugin(const ClientPlugin&) = delete;
        ClientPlugin& operator=(const ClientPlugin&) = delete;

        // One host tick: stores the controller (on the first tick of a world
        // with one, shows again what the previous world's end took off the
        // screen), runs the client's game tick and its connection update
        // (where the connection events happen), polls the widgets, then
        // handles the Right Ctrl toggle.
        void Tick(void* playerController);
        void UpdateWidgets();
        // The world-begin step of our own, then the client enters the world.
        void WorldBegin(void* hostObject);
        // Takes every widget off the screen while the world that holds them
        // and their controller is still there, and leaves the world (remote
        // characters removed); the connection stays. The status widget, when
        // still connected, and a disconnected notice that was open come back
        // in the next world; the menu and the connect widget do not.
        void WorldEnd(void* hostObject);

        void* PlayerController() const override { return m_playerController; }
        void OnConnected() override;
        void OnDisconnected(Brannock::DisconnectReason reason) override;

        FarlinkClient& Client() { return m_client; }
        bool ConnectPending() const { return m_connectPending; }
        // The widgets on screen (null when not shown).
        const WidgetHandle* ConnectShown() const { return m_connectWidget.get(); }
        const WidgetHandle* DisconnectedShown() const { return m_disconnectedWidget.get(); }
        const WidgetHandle* StatusShown() const { return m_statusWidget.get(); }
        const WidgetHandle* MenuShown() const { return m_menuWidget.get(); }
        // A disconnected notice that waits for the next world to be shown in.
        bool DisconnectedWaits() const { return m_disconnectedWaits; }

    private:
        void HandleRightControl();
        void ReleaseAllWidgets();
        void ShowDisconnected();
        // The first tick of a world with a player controller after a world end.
        void ShowWidgetsAgain();

        void* m_playerController = nullptr;
        FarlinkClient m_client;
        bool m_connectPending = false;
        WidgetHolder m_connectWidget;
        WidgetHolder m_disconnectedWidget;
        WidgetHolder m_statusWidget;
        WidgetHolder m_menuWidget;
        // From a world's end to the first tick of the next world with a
        // player controller: no widget can be shown, so the disconnected
        // notice waits (with the latest reason).
        bool m_betweenWorlds = false;
        bool m_disconnectedWaits = false;
        Brannock::DisconnectReason m_disconnectReason = Brannock::kDisconnectConnectFailed;
    };

    // The right-control latch: set by a tick whose key query reported a press,
    // cleared by one that reported none. Process-wide, like the owner.
    bool RightControlLatched();
}
