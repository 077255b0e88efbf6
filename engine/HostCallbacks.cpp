/*
 * Keeps the host's two callbacks in atomics. SetHostCallbacks publishes them with release stores,
 * and each lookup reads them with an acquire load, so it sees a callback stored before it.
 */
#include "engine/HostCallbacks.h"

#include <atomic>

namespace Farlink
{
    namespace
    {
        std::atomic<FindObjectByHashFn> g_findObjectByHash{nullptr};
        std::atomic<NameToStringFn> g_nameToString{nullptr};
    }

    void SetHostCallbacks(FindObjectByHashFn findObjectByHash, NameToStringFn nameToString)
    {
        g_findObjectByHash.store(findObjectByHash, std::memory_order_release);
        g_nameToString.store(nameToString, std::memory_order_release);
    }

    void* FindObjectByHash(std::uint64_t hash)
    {
        FindObjectByHashFn find = g_findObjectByHash.load(std::memory_order_acquire);
        return find != nullptr ? find(hash) : nullptr;
    }

    EngineString NameToString(const EngineName* name)
    {
        // Starts as the default engine string, which is what comes back unchanged when no callback
        // is set.
        EngineString result;
        if (NameToStringFn toString = g_nameToString.load(std::memory_order_acquire))
            toString(name, &result);
        return result;
    }
}
