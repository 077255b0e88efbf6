/*
 * Gives the simulated host's entry points one process-wide object to answer from. Test code taps
 * or holds keys, sets the executable name and reads the hooking count on the same object that the
 * table's static functions reach through Get(). Key state lives in two 256-entry arrays: one for
 * keys held, one for presses not yet reported.
 */
#include "sim/HostServices.h"

#include "sim/SimulatedGame.h"

#include <cstring>

namespace Farlink::Sim
{
    namespace
    {
        constexpr int kStatusOk = 0;
        constexpr int kStatusAlreadyInitialized = 1;

        bool ValidKey(int virtualKey)
        {
            return virtualKey >= 0 && virtualKey < 256;
        }
    }

    HostServices& HostServices::Get()
    {
        static HostServices services;
        return services;
    }

    const Platform::SimulatedHost& HostServices::Table() const
    {
        // The table is built once, on the first call. Each entry is a static member that looks up
        // Get(), so the table answers from the shared object.
        static const Platform::SimulatedHost table{&MainImageBase, &AsyncKeyState, &ModuleFileName,
                                                   &InitializeHookingKit};
        return table;
    }

    void HostServices::TapKey(int virtualKey)
    {
        if (ValidKey(virtualKey))
            m_pressed[virtualKey] = true;
    }

    void HostServices::HoldKey(int virtualKey, bool down)
    {
        if (!ValidKey(virtualKey))
            return;
        // Only a change from up to down counts as a press, so holding a key that is already held
        // does not set bit 0 again.
        if (down && !m_down[virtualKey])
            m_pressed[virtualKey] = true;
        m_down[virtualKey] = down;
    }

    void HostServices::Reset()
    {
        std::memset(m_pressed, 0, sizeof m_pressed);
        std::memset(m_down, 0, sizeof m_down);
        m_hookingInits = 0;
    }

    const void* HostServices::MainImageBase()
    {
        return SimulatedGame::Get().Image().Base();
    }

    std::int16_t HostServices::AsyncKeyState(int virtualKey)
    {
        HostServices& services = Get();
        if (!ValidKey(virtualKey))
            return 0;
        // A held key that was also pressed reads 0x8001 on its first query and 0x8000 afterwards,
        // because the press flag is cleared below. As int16 both values are negative.
        std::uint16_t state = services.m_down[virtualKey] ? 0x8000 : 0;
        if (services.m_pressed[virtualKey])
            state |= 1;
        services.m_pressed[virtualKey] = false;
        return static_cast<std::int16_t>(state);
    }

    std::uint32_t HostServices::ModuleFileName(char* buffer, std::uint32_t size)
    {
        // As GetModuleFileNameA: cut short to the buffer, terminated when there is room.
        const std::string& name = Get().m_executable;
        // Example: with a 10-character name and size 4, four bytes are copied, there is no
        // terminator and the result is 4. With size 20, the result is 10 and buffer[10] is 0.
        const std::uint32_t length = static_cast<std::uint32_t>(name.size()) < size
                                         ? static_cast<std::uint32_t>(name.size())
                                         : size;
        std::memcpy(buffer, name.data(), length);
        if (length < size)
            buffer[length] = '\0';
        return length;
    }

    int HostServices::InitializeHookingKit()
    {
        // The first call gives kStatusOk and later calls give kStatusAlreadyInitialized, until
        // Reset sets the count back to zero.
        return Get().m_hookingInits++ == 0 ? kStatusOk : kStatusAlreadyInitialized;
    }
}
