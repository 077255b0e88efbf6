#pragma once

// The hooking kit the client initialises at start. No hook is ever created,
// so only its initialisation is offered.
namespace Platform
{
    enum class HookStatus : int
    {
        Ok = 0,
        AlreadyInitialized = 1,
        MemoryAllocation = 9,
    };

    // Sets up the kit's private heap for trampolines (once; a second call
    // reports AlreadyInitialized). Elsewhere the simulated host initialises
    // its own stand-in and reports its status; without one, the same
    // once-only bookkeeping. Thread-safe.
    HookStatus InitializeHookingKit();
}
