#pragma once

#include "framework/Containers.h"

#include <cstdint>
#include <string>

// The four in-game widgets: the engine shows them and runs their own logic;
// the client finds their classes, creates them, polls them every tick for the
// player's requests and sets what they show. Host game thread only (the
// one-time lookups are safe against racing threads).
namespace Farlink
{
    // The client's hold on one engine widget, taken from the default allocator
    // by a Create below and freed through it by its owner. The engine widget
    // itself stays the engine's: it is only ever taken off the screen.
    struct WidgetHandle
    {
        explicit WidgetHandle(void* engineWidget) : widget(engineWidget) {}

        void* widget; // never null in a handle that Create handed out
    };

    using WidgetHolder = Brannock::UniquePtr<WidgetHandle>;

    // What the player asked of the connect widget in one poll.
    struct ConnectPollResult
    {
        bool connect = false;
        bool close = false;
        // UTF-8; filled only when connect is set.
        std::string address;
    };

    // Interactive widgets (connect, disconnected, menu): Create puts the widget
    // on the screen, hands it the player's input and writes the controller's
    // input bytes; every poll writes them again on the widget's owner. Create
    // hands back no holder (and changes nothing) when the controller, its
    // world or the widget class is missing or the engine makes no widget.

    class ConnectWidget
    {
    public:
        // The class, by its first name once per process, then by its
        // alternative name at every call while the slot is still empty.
        static void* FindClass();
        static WidgetHolder Create(void* controller);
        // Reads the typed address only when the player asked to connect.
        static ConnectPollResult Poll(const WidgetHandle& handle);
    };

    class DisconnectedWidget
    {
    public:
        static void* FindClass();
        static WidgetHolder Create(void* controller);
        // True when the player asked to close it.
        static bool Poll(const WidgetHandle& handle);
        // reason: a Brannock::DisconnectReason.
        static void SetReason(const WidgetHandle& handle, std::int32_t reason);
    };

    class MenuWidget
    {
    public:
        static void* FindClass();
        static WidgetHolder Create(void* controller);
        // True when the player asked to disconnect.
        static bool Poll(const WidgetHandle& handle);
    };

    // A plain widget: shown only, it never touches the input or the
    // controller's bytes.
    class StatusWidget
    {
    public:
        static void* FindClass();
        static WidgetHolder Create(void* controller);
        static void SetPlayerCount(const WidgetHandle& handle, std::int32_t count);
    };

    // Takes an interactive widget off the screen and, when it has an owner
    // (asked before it leaves the screen), gives the input back to the game.
    // The handle stays allocated for the caller to free.
    void DestroyInteractiveWidget(const WidgetHandle& handle);

    // Takes a plain widget off the screen; nothing else.
    void RemoveWidget(const WidgetHandle& handle);
}
