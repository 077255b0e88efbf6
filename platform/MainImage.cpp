#include "platform/MainImage.h"

#include <atomic>

#if defined(_WIN32)
#include <cstdint>
#else
#include "platform/SimulatedHost.h"
#endif

namespace Platform
{
    namespace
    {
        std::atomic<const void*> g_publishedImage{nullptr};

#if defined(_WIN32)
        const void* ProcessImage()
        {
            // The process environment block's address sits at gs:[0x60]; its
            // image base field at 0x10. (Read by hand: GCC takes the segment
            // read of __readgsqword for an access past an empty array.)
            const std::uint8_t* environmentBlock;
            asm("movq %%gs:0x60, %0" : "=r"(environmentBlock));
            return *reinterpret_cast<void* const*>(environmentBlock + 0x10);
        }
#else
        const void* ProcessImage()
        {
            const SimulatedHost* host = FindSimulatedHost();
            return host != nullptr && host->mainImageBase != nullptr ? host->mainImageBase() : nullptr;
        }
#endif
    }

    const void* GetMainImageBase()
    {
        if (const void* published = g_publishedImage.load(std::memory_order_acquire))
            return published;
        return ProcessImage();
    }

    void PublishMainImage(const void* base)
    {
        g_publishedImage.store(base, std::memory_order_release);
    }
}
