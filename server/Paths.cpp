#include "server/Paths.h"

#include "platform/ExecutablePath.h"

#include <cerrno>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace
{
    // Errors that mean "nothing there" rather than a fault of the file system.
    bool IsNotFound(const std::error_code& error)
    {
        if (error.category() != std::generic_category() && error.category() != std::system_category())
            return false;
        const int code = error.value();
        return code == ENOENT || code == ENOTDIR || code == ENAMETOOLONG;
    }

    [[noreturn]] void ThrowFileSystemError(const char* operation, const fs::path& path, const std::error_code& error)
    {
        throw fs::filesystem_error(operation, path, error);
    }

    // Absolute against the working folder, "." and ".." removed, no trailing
    // separator (except on the root itself).
    fs::path FullForm(const fs::path& path)
    {
        std::error_code error;
        fs::path full = fs::absolute(path, error);
        if (error)
            ThrowFileSystemError("absolute", path, error);
        full = full.lexically_normal();
        if (!full.has_filename() && full.has_relative_path())
            full = full.parent_path();
        return full;
    }

    fs::path WeaklyCanonical(const fs::path& path)
    {
        std::error_code error;
        fs::path canonical = fs::weakly_canonical(path, error);
        if (error)
            ThrowFileSystemError("weakly_canonical", path, error);
        return canonical;
    }

    // The path from `from` to `to` after both are made weakly canonical; empty
    // when they share no root.
    fs::path RelativeForm(const fs::path& to, const fs::path& from)
    {
        return WeaklyCanonical(to).lexically_relative(WeaklyCanonical(from));
    }
}

Paths::Paths()
{
    const fs::path exe = Platform::GetExecutableFileName();
    std::error_code error;
    if (exe.empty())
        ExeDir = fs::current_path(error);
    else
        ExeDir = exe.parent_path();
    ModsDir = ExeDir / "mods";
}

fs::path ResolvePath(fs::path path, const fs::path& base, bool allowMissing, bool followSymlink)
{
    if (path.empty())
        return {};

    if (!path.is_absolute())
    {
        if (!base.empty())
            path = base / path;
        path = FullForm(path);
    }

    std::error_code error;
    const fs::file_status own = fs::symlink_status(path, error);
    if (error && !IsNotFound(error))
        ThrowFileSystemError("symlink_status", path, error);

    if (fs::is_symlink(own))
    {
        if (!followSymlink)
            return {};
        fs::path target = fs::read_symlink(path, error);
        if (error)
            ThrowFileSystemError("read_symlink", path, error);
        // A relative target is read the way the file system reads it: from the
        // link's own folder, so a mod reached through a link is the folder the
        // link leads to.
        if (target.is_relative())
            target = path.parent_path() / target;
        return FullForm(target);
    }

    const fs::file_status followed = fs::status(path, error);
    if (error && !IsNotFound(error))
        ThrowFileSystemError("exists", path, error);

    if (fs::exists(followed) || allowMissing)
        return path;
    return {};
}

fs::path SafePath(fs::path path, const fs::path& base, bool allowMissing)
{
    if (path.empty() || path.is_absolute())
        return {};

    const std::string text = path.string();
    if (text.size() >= 2 && text.compare(0, 2, "..") == 0)
        return {};

    const fs::path resolved = ResolvePath(path, base, allowMissing, false);
    if (resolved.empty())
        return {};

    const fs::path inside = RelativeForm(resolved, base);
    if (inside.empty())
        return {};
    for (const fs::path& component : inside)
    {
        if (component == "..")
            return {};
    }

    std::error_code error;
    const fs::path current = fs::current_path(error);
    if (error)
        ThrowFileSystemError("current_path()", fs::path(), error);
    return RelativeForm(resolved, current);
}
