#pragma once

#include <filesystem>

// Where the process's main executable lies (the game's, not a library's).
namespace Platform
{
    inline constexpr unsigned kModuleFileNameBytes = 4096;

    // The main executable's file name as the system reports it into a buffer
    // of kModuleFileNameBytes units (a longer name comes back cut short). On
    // Windows it is the system's UTF-16 name, whatever the code page;
    // elsewhere the bytes are the path.
    // The simulated host answers when there is one, else the process's own
    // executable. Empty when the system cannot tell.
    std::filesystem::path GetExecutableFileName();
}
