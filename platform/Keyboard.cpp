/*
 * Reads a key's asynchronous state: on Windows from the system call, elsewhere from the simulated
 * host's callback, or 0 when there is none.
 */
#include "platform/Keyboard.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include "platform/SimulatedHost.h"
#endif

namespace Platform
{
    std::int16_t GetAsyncKeyState(int virtualKey)
    {
#if defined(_WIN32)
        return static_cast<std::int16_t>(::GetAsyncKeyState(virtualKey));
#else
        const SimulatedHost* host = FindSimulatedHost();
        return host != nullptr && host->asyncKeyState != nullptr ? host->asyncKeyState(virtualKey) : 0;
#endif
    }
}
