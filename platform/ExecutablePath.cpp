#include "platform/ExecutablePath.h"

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include "platform/SimulatedHost.h"

#include <unistd.h>
#endif

namespace Platform
{
    std::filesystem::path GetExecutableFileName()
    {
#if defined(_WIN32)
        // The wide call: the ANSI one hands back '?' for every letter of the
        // path that the code page lacks, a folder that does not exist.
        wchar_t name[kModuleFileNameBytes] = {};
        DWORD length = ::GetModuleFileNameW(::GetModuleHandleW(nullptr), name, kModuleFileNameBytes);
        if (length > kModuleFileNameBytes)
            length = kModuleFileNameBytes;
        return std::filesystem::path(std::wstring(name, length));
#else
        char name[kModuleFileNameBytes] = {};
        std::size_t length = 0;
        const SimulatedHost* host = FindSimulatedHost();
        if (host != nullptr && host->moduleFileName != nullptr)
        {
            length = host->moduleFileName(name, kModuleFileNameBytes);
        }
        else
        {
            const ssize_t read = ::readlink("/proc/self/exe", name, kModuleFileNameBytes);
            length = read > 0 ? static_cast<std::size_t>(read) : 0;
        }
        if (length > kModuleFileNameBytes)
            length = kModuleFileNameBytes;
        return std::filesystem::path(std::string(name, length));
#endif
    }
}
