/*
 * Pins the module that holds a given code address so that it stays loaded, unless that module is
 * this one. Both branches first look up the module of the address and of this library's own code,
 * compare them, and only then take a lasting reference. On Windows that is
 * GET_MODULE_HANDLE_EX_FLAG_PIN; elsewhere it is dlopen with RTLD_NOLOAD, which succeeds only for
 * a module already loaded.
 */
#include "platform/ModulePin.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace Platform
{
    namespace
    {
        const void* ThisModulesCode()
        {
            // This function's own address lies in this module, so it identifies which module that
            // is.
            return reinterpret_cast<const void*>(&PinModuleHolding);
        }
    }

    ModulePin PinModuleHolding(const void* code)
    {
#if defined(_WIN32)
        constexpr DWORD kByAddress = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
        HMODULE holder = nullptr;
        HMODULE own = nullptr;
        // These lookups use UNCHANGED_REFCOUNT, so comparing modules takes no reference of its
        // own.
        if (code == nullptr ||
            !::GetModuleHandleExW(kByAddress | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  static_cast<LPCWSTR>(code), &holder) ||
            !::GetModuleHandleExW(kByAddress | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  static_cast<LPCWSTR>(ThisModulesCode()), &own))
            return ModulePin::Failed;
        if (holder == own)
            return ModulePin::CallersOwnModule;
        return ::GetModuleHandleExW(kByAddress | GET_MODULE_HANDLE_EX_FLAG_PIN, static_cast<LPCWSTR>(code), &holder)
                   ? ModulePin::Pinned
                   : ModulePin::Failed;
#else
        Dl_info holder{};
        Dl_info own{};
        if (code == nullptr || ::dladdr(code, &holder) == 0 || holder.dli_fname == nullptr ||
            ::dladdr(ThisModulesCode(), &own) == 0)
            return ModulePin::Failed;
        // dli_fbase is the module's load base, so equal bases mean the same loaded module.
        if (holder.dli_fbase == own.dli_fbase)
            return ModulePin::CallersOwnModule;
        // The reference is never given back, and RTLD_NODELETE keeps the
        // module even past a dlclose of every other one.
        return ::dlopen(holder.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr ? ModulePin::Pinned
                                                                                          : ModulePin::Failed;
#endif
    }
}
