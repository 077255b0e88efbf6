#include "platform/HookingKit.h"

#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#else
#include "platform/SimulatedHost.h"
#endif

namespace Platform
{
    namespace
    {
        std::mutex g_kitMutex;
#if defined(_WIN32)
        HANDLE g_trampolineHeap = nullptr;
#else
        bool g_initialized = false;
#endif
    }

    HookStatus InitializeHookingKit()
    {
#if !defined(_WIN32)
        if (const SimulatedHost* host = FindSimulatedHost(); host != nullptr && host->initializeHookingKit != nullptr)
            return static_cast<HookStatus>(host->initializeHookingKit());
#endif
        std::lock_guard<std::mutex> lock(g_kitMutex);
#if defined(_WIN32)
        if (g_trampolineHeap != nullptr)
            return HookStatus::AlreadyInitialized;
        // Trampolines are written and then run, so the heap is executable.
        g_trampolineHeap = ::HeapCreate(HEAP_CREATE_ENABLE_EXECUTE, 0, 0);
        return g_trampolineHeap != nullptr ? HookStatus::Ok : HookStatus::MemoryAllocation;
#else
        if (g_initialized)
            return HookStatus::AlreadyInitialized;
        g_initialized = true;
        return HookStatus::Ok;
#endif
    }
}
