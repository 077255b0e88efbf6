#pragma once

// Where the game's main executable image lies in memory.
namespace Platform
{
    // Base address of the process's main executable image, as the process
    // environment block gives it on Windows. Elsewhere it is the simulated
    // game image published in this image, else the one the simulated host
    // program offers (SimulatedHost.h), or null in an ordinary process.
    // Thread-safe; the image is not validated here.
    const void* GetMainImageBase();

#if !defined(_WIN32)
    // Publishes the simulated game image of this process (null withdraws it).
    // Called by the simulated host before the client library starts.
    void PublishMainImage(const void* base);
#endif
}
