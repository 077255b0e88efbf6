#pragma once

#include "platform/SimulatedHost.h"

#include <cstdint>
#include <string>

namespace Farlink::Sim
{
    // What the simulated host program offers the library it loads in place of
    // the game process's Windows calls: the game image, the keyboard, the
    // game executable's file name and the hooking kit. The program exports
    // the table (kSimulatedHostSymbol); a test publishes it in its own image.
    class HostServices
    {
    public:
        static HostServices& Get();

        // The table, its entries answering from this object.
        const Platform::SimulatedHost& Table() const;

        // The file name the game executable is said to have.
        void SetExecutableFileName(const std::string& fileName) { m_executable = fileName; }
        // A press (and release) of a key: the next query of the key reports
        // it in bit 0, later ones no longer.
        void TapKey(int virtualKey);
        // The key held down: every query reports bit 15, and bit 0 once.
        void HoldKey(int virtualKey, bool down);
        // How often the hooking kit was initialised.
        int HookingKitInitializations() const { return m_hookingInits; }
        // Forgets key state and the hooking count.
        void Reset();

    private:
        static const void* MainImageBase();
        static std::int16_t AsyncKeyState(int virtualKey);
        static std::uint32_t ModuleFileName(char* buffer, std::uint32_t size);
        static int InitializeHookingKit();

        std::string m_executable;
        bool m_pressed[256] = {};
        bool m_down[256] = {};
        int m_hookingInits = 0;
    };
}
