/*
 * Initialises the hooking kit once across threads. On Windows it creates an executable private
 * heap and publishes it with a compare-and-swap. Elsewhere it defers to the simulated host's
 * callback, or else flips an atomic flag.
 */
#include "platform/HookingKit.h"

#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#else
#include "platform/SimulatedHost.h"
#endif

namespace Platform
{
    namespace
    {
#if defined(_WIN32)
        std::atomic<HANDLE> g_trampolineHeap{nullptr};
#else
        std::atomic<bool> g_initialized{false};
#endif
    }

    HookStatus InitializeHookingKit()
    {
#if defined(_WIN32)
        // This is only a fast path; the compare-and-swap below still settles a race between two
        // first callers.
        if (g_trampolineHeap.load() != nullptr)
            return HookStatus::AlreadyInitialized;
        // Trampolines are written and then run, so the heap is executable.
        HANDLE heap = ::HeapCreate(HEAP_CREATE_ENABLE_EXECUTE, 0, 0);
        if (heap == nullptr)
            return HookStatus::MemoryAllocation;
        HANDLE none = nullptr;
        // When the swap loses, the heap already stored is kept and this one is destroyed, so one
        // heap survives.
        if (!g_trampolineHeap.compare_exchange_strong(none, heap))
        {
            // Another thread initialised the kit meanwhile.
            ::HeapDestroy(heap);
            return HookStatus::AlreadyInitialized;
        }
        return HookStatus::Ok;
#else
        if (const SimulatedHost* host = FindSimulatedHost(); host != nullptr && host->initializeHookingKit != nullptr)
            return static_cast<HookStatus>(host->initializeHookingKit());
        // exchange returns the previous value, so only the first caller sees false and gets Ok.
        return g_initialized.exchange(true) ? HookStatus::AlreadyInitialized : HookStatus::Ok;
#endif
    }
}
