#pragma once

// Keeping a shared library in the process for good, so that threads it runs
// may outlive the library that handed them work.
namespace Platform
{
    enum class ModulePin
    {
        // The module stays loaded until the process ends.
        Pinned,
        // The code lies in the module this function is built into: pinning
        // it would keep the caller's own library loaded, so nothing is done.
        CallersOwnModule,
        // No loaded module holds the code, or the loader refused.
        Failed,
    };

    // Pins the loaded module (shared library or executable) that holds
    // `code` (dlopen with RTLD_NODELETE; GetModuleHandleEx with
    // GET_MODULE_HANDLE_EX_FLAG_PIN). Unloading the library that asked
    // afterwards leaves that module, its code and its threads in place.
    ModulePin PinModuleHolding(const void* code);
}
