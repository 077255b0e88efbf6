#include "platform/MainImage.h"

#if defined(_WIN32)
#include <intrin.h>
#include <cstdint>
#else
#include "platform/SimulatedHost.h"

#include <atomic>
#endif

namespace Platform
{
#if defined(_WIN32)
    const void* GetMainImageBase()
    {
        // The process environment block sits at gs:[0x60]; its image base field at 0x10.
        auto environmentBlock = reinterpret_cast<const std::uint8_t*>(__readgsqword(0x60));
        return *reinterpret_cast<void* const*>(environmentBlock + 0x10);
    }
#else
    namespace
    {
        std::atomic<const void*> g_publishedImage{nullptr};
    }

    const void* GetMainImageBase()
    {
        if (const void* published = g_publishedImage.load(std::memory_order_acquire))
            return published;
        const SimulatedHost* host = FindSimulatedHost();
        return host != nullptr && host->mainImageBase != nullptr ? host->mainImageBase() : nullptr;
    }

    void PublishMainImage(const void* base)
    {
        g_publishedImage.store(base, std::memory_order_release);
    }
#endif
}
