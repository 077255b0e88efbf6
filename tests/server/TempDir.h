/*
 * Test helpers that tie cleanup to scope. TempDir makes a uniquely named folder under the system
 * temporary folder and removes it, with its contents, when the object is destroyed.
 * ScopedCurrentPath switches the working folder and restores the previous one on destruction.
 * Neither can be copied, so each cleanup runs exactly once.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace ServerTesting
{
    // A fresh folder under the system's temporary folder, removed with its
    // contents when the object goes.
    class TempDir
    {
    public:
        TempDir()
        {
            // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a mutable
            // string.
            std::string pattern = (std::filesystem::temp_directory_path() / "farlink-server-XXXXXX").string();
            // If mkdtemp fails, m_path stays empty.
            if (::mkdtemp(pattern.data()) != nullptr)
                m_path = std::filesystem::canonical(pattern);
        }
        ~TempDir()
        {
            // Error codes keep the destructor from throwing. Owner permissions are restored on the
            // folder first, so a test that took them away does not block remove_all.
            std::error_code ignored;
            std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
            std::filesystem::remove_all(m_path, ignored);
        }

        TempDir(const TempDir&) = delete;
        TempDir& operator=(const TempDir&) = delete;

        const std::filesystem::path& Path() const { return m_path; }

    private:
        std::filesystem::path m_path;
    };

    // Makes a folder the working folder for the object's lifetime.
    class ScopedCurrentPath
    {
    public:
        // The previous folder is saved before the switch. If the switch throws, nothing has
        // changed and no destructor runs.
        explicit ScopedCurrentPath(const std::filesystem::path& path) : m_previous(std::filesystem::current_path())
        {
            std::filesystem::current_path(path);
        }
        ~ScopedCurrentPath()
        {
            std::error_code ignored;
            // The non-throwing overload is used because this runs in a destructor.
            std::filesystem::current_path(m_previous, ignored);
        }

        ScopedCurrentPath(const ScopedCurrentPath&) = delete;
        ScopedCurrentPath& operator=(const ScopedCurrentPath&) = delete;

    private:
        std::filesystem::path m_previous;
    };
}
