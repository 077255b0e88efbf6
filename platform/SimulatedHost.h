#pragma once

#include <cstdint>

// How a library loaded by the simulated plug-in host reaches what stands in
// for the Windows calls of the real game process. The host program exports
// one table under kSimulatedHostSymbol; the library finds it in the process
// (it exports nothing itself). A program that runs the client code in its own
// image, such as a test, publishes its table instead. Not used on Windows.
namespace Platform
{
    inline constexpr const char* kSimulatedHostSymbol = "FarlinkSimulatedHost";

    // Every entry may be null: the library then behaves as in a process
    // without that part of the host.
    struct SimulatedHost
    {
        // The game's main executable image in memory.
        const void* (*mainImageBase)();
        // GetAsyncKeyState: bit 0 set when the key was pressed since the
        // previous query, bit 15 while it is down.
        std::int16_t (*asyncKeyState)(int virtualKey);
        // GetModuleFileNameA of the main executable: writes at most size bytes
        // (cut short, terminated when there is room) and returns the length
        // written without the terminator.
        std::uint32_t (*moduleFileName)(char* buffer, std::uint32_t size);
        // The hooking kit's initialisation; its status as the kit reports it.
        int (*initializeHookingKit)();
    };

#if !defined(_WIN32)
    // The table of this process: the published one, else the one the host
    // program exports (looked up once), else null.
    const SimulatedHost* FindSimulatedHost();

    // Publishes a table for code in this image (null withdraws it). The table
    // must outlive its use.
    void PublishSimulatedHost(const SimulatedHost* host);
#endif
}
