#pragma once

#include <cstdint>

// The keyboard state the client reads once per tick.
namespace Platform
{
    inline constexpr int kVirtualKeyRightControl = 0xA3;

    // GetAsyncKeyState: bit 0 set when the key was pressed since the previous
    // query, bit 15 while it is down. Elsewhere the simulated host answers;
    // without one, 0 (never pressed).
    std::int16_t GetAsyncKeyState(int virtualKey);
}
