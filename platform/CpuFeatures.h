#pragma once

// What the processor offers beyond the x86-64 baseline, asked once.
namespace Platform
{
    // True when the processor has SSSE3 (byte shuffles). False on other
    // architectures, where the vector text paths are not built.
    bool CpuHasSsse3();
}
