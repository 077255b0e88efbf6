#pragma once

#include "sim/SimulatedGame.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Farlink::Sim
{
    // The game's side of the plug-in's four widgets: their classes (each under
    // a first and an alternative full name), their six functions, what the
    // player types and presses in them, and what they show. One per process,
    // on top of SimulatedGame. Game thread only.
    class SimulatedWidgets
    {
    public:
        enum class Kind : int
        {
            Connect = 0,
            Disconnected = 1,
            Status = 2,
            Menu = 3,
        };
        static constexpr int kKinds = 4;

        // Which of a widget's two class names the game knows.
        enum class Names
        {
            First,
            Alternative,
            Neither,
        };

        // Installs the widgets on first use, every class under its first name.
        static SimulatedWidgets& Get();
        // Installs them with the names given per kind (Connect, Disconnected,
        // Status, Menu); only before the first Get. Classes stay for the
        // process's life, like every class of the game.
        static SimulatedWidgets& Install(const std::array<Names, kKinds>& names);

        // Makes a class known later (under its first or alternative name).
        void RegisterClass(Kind kind, Names name);

        // The full names, as the game's assets define them.
        static const char* ClassName(Kind kind, Names name);
        static std::uint64_t FunctionHash(const char* shortName);

        // Forgets every widget's player input and shown values. Call together
        // with SimulatedGame::Reset.
        void Reset();

        // The widgets of a kind on the screen, oldest first (by creation).
        std::vector<void*> OnScreen(Kind kind) const;
        // The newest of them, or null.
        void* Shown(Kind kind) const;
        // Every widget of a kind ever made since Reset, on screen or not.
        int Created(Kind kind) const;

        // The player, at the newest widget of a kind on screen. False when
        // there is none (the action goes nowhere).
        bool TypeAndConfirm(const std::u16string& address, bool alsoClose = false);
        bool PressClose(Kind kind);
        bool PressDisconnect();

        // What a widget shows; -1 before it was set.
        std::int32_t Reason(void* widget) const;
        std::int32_t PlayerCount(void* widget) const;
        // How often the address was read from any connect widget.
        int AddressReads() const { return m_addressReads; }

    private:
        struct Widget
        {
            bool closeRequested = false;
            bool connectRequested = false;
            bool disconnectRequested = false;
            std::u16string address;
            std::int32_t reason = -1;
            std::int32_t playerCount = -1;
        };

        explicit SimulatedWidgets(const std::array<Names, kKinds>& names);
        static SimulatedWidgets*& Instance();
        void RegisterFunctions();
        // The widget's data when target is an on-screen widget of kind, else
        // null (and the call refused).
        Widget* Target(void* target, Kind kind, const char* function);
        bool IsOfKind(void* widget, Kind kind) const;
        // Every widget the game made since its Reset, oldest first.
        const std::vector<void*>& CreationOrder() const;
        Widget* ShownData(Kind kind);

        SimulatedGame& m_game;
        std::map<void*, Kind> m_classes;
        std::map<void*, Widget> m_widgets;
        int m_addressReads = 0;
    };
}
