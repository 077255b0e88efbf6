#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace ServerTesting
{
    // config.json in `folder`: no password, the given port and tick rate.
    inline void WriteServerConfig(const std::filesystem::path& folder, uint16_t port, int tickRate = 60)
    {
        std::ofstream(folder / "config.json", std::ios::binary)
            << "{\"Password\": \"\", \"Port\": " << port << ", \"TickRate\": " << tickRate << "}";
    }
}
