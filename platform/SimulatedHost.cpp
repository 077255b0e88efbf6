/*
 * Locates the simulated host's table on non-Windows builds: a table published in this image takes
 * precedence, else the symbol the host program exports.
 */
#include "platform/SimulatedHost.h"

#if !defined(_WIN32)
#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace Platform
{
    namespace
    {
        std::atomic<const SimulatedHost*> g_published{nullptr};
    }

    const SimulatedHost* FindSimulatedHost()
    {
        if (const SimulatedHost* published = g_published.load(std::memory_order_acquire))
            return published;
        // Resolved once, on the first call that finds nothing published; a null result is kept for
        // later calls too.
        static const SimulatedHost* const exported =
            static_cast<const SimulatedHost*>(dlsym(RTLD_DEFAULT, kSimulatedHostSymbol));
        return exported;
    }

    void PublishSimulatedHost(const SimulatedHost* host)
    {
        g_published.store(host, std::memory_order_release);
    }
}
#endif
