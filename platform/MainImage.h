#pragma once

// Where the game's main executable image lies in memory.
namespace Platform
{
    // Base address of the process's main executable image. A simulated game
    // image published in this image stands in for it; without one it is, on
    // Windows, the image base the process environment block gives, elsewhere
    // the one the simulated host program offers (SimulatedHost.h), or null in
    // an ordinary process. Thread-safe; the image is not validated here.
    const void* GetMainImageBase();

    // Publishes the simulated game image of this process (null withdraws it).
    // Called by the simulated host before the client library starts; the real
    // game never publishes one.
    void PublishMainImage(const void* base);
}
