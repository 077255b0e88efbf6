#pragma once

#include <filesystem>

// Where the server finds the folders that lie beside its executable (logs and
// mods), whatever the working folder is. Built once on the main thread.
class Paths
{
public:
    // Reads the executable's location from the system. When the system cannot
    // tell, the working folder at start stands in for it. Creates nothing.
    Paths();

    // The folder that holds the running executable.
    std::filesystem::path GetExeDir() const { return ExeDir; }
    // ExeDir joined with "mods"; it need not exist.
    std::filesystem::path GetModsDir() const { return ModsDir; }

private:
    std::filesystem::path ExeDir;
    std::filesystem::path ModsDir;
};

// Makes `path` absolute against `base` (or the working folder when `base` is
// empty) and vets it. A relative path is brought to its full form ("." and ".."
// removed); an absolute one is taken as it is. A final symbolic link is
// followed to its target (a relative target is read from the link's own
// folder) when `followSymlink` is set, and refused otherwise. Without
// `allowMissing` a path that does not exist is refused.
// A refusal is an empty path and logs nothing; file-system errors other than
// "not found" throw std::filesystem::filesystem_error with the operation that
// failed ("symlink_status", "read_symlink", "exists", "absolute").
std::filesystem::path ResolvePath(std::filesystem::path path, const std::filesystem::path& base,
                                  bool allowMissing, bool followSymlink);

// Vets a relative path from a mod that must stay inside `base` and returns it
// relative to the working folder. Absolute paths, paths beginning with "..",
// final symbolic links, results outside `base` (links inside it resolved
// first) and, without `allowMissing`, missing targets are refused with an
// empty path. File-system errors throw as ResolvePath does, and also
// "weakly_canonical" and "current_path()".
std::filesystem::path SafePath(std::filesystem::path path, const std::filesystem::path& base, bool allowMissing);
