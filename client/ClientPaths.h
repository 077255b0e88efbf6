#pragma once

#include <filesystem>

// The folders the client library uses inside the game's installation: the
// game's root (three levels above the executable's folder), the plug-in
// host's folder under it, whose `logs` folder receives the client's log, and
// the game's mods folder. Read-only once built.
class ClientPaths
{
public:
    // The one process-wide instance, built from the main executable's file
    // name on the first call (thread-safe). When building it throws, nothing
    // is kept and the next call tries again.
    static const ClientPaths& Get();

    // Builds the three paths for the executable at `executable` and creates
    // HostDir, then ModsDir, one level each (a folder that exists counts as
    // made). Throws std::filesystem::filesystem_error ("create_directory",
    // the system error and the path) at the first folder that cannot be made.
    explicit ClientPaths(const std::filesystem::path& executable);

    // The executable's folder followed by three literal ".." components.
    const std::filesystem::path& GetGameRoot() const { return GameRoot; }
    std::filesystem::path GetHostDir() const { return HostDir; }
    const std::filesystem::path& GetModsDir() const { return ModsDir; }

private:
    std::filesystem::path GameRoot;
    std::filesystem::path HostDir;
    std::filesystem::path ModsDir;
};
