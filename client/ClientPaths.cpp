/*
 * Builds the client's folder paths once per process from the executable's location and creates the
 * host and mods folders.
 */
#include "client/ClientPaths.h"

#include "platform/ExecutablePath.h"

#include <system_error>

namespace fs = std::filesystem;

namespace
{
    void CreateOneFolder(const fs::path& folder)
    {
        std::error_code error;
        // Makes one level only, so a missing parent fails; a folder that already exists sets no
        // error.
        fs::create_directory(folder, error);
        if (error)
            throw fs::filesystem_error("create_directory", folder, error);
    }
}

const ClientPaths& ClientPaths::Get()
{
    // A throwing constructor leaves this unset, so the next call tries again.
    static const ClientPaths paths(Platform::GetExecutableFileName());
    return paths;
}

ClientPaths::ClientPaths(const fs::path& executable)
    : GameRoot(executable.parent_path() / ".." / ".." / "..")
    , HostDir(GameRoot / "Kestrel")
    , ModsDir(GameRoot / "Phoenix" / "Content" / "Paks" / "Mods")
{
    CreateOneFolder(HostDir);
    CreateOneFolder(ModsDir);
}
