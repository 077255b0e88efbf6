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
        char name[kModuleFileNameBytes] = {};
#if defined(_WIN32)
        const DWORD length = ::GetModuleFileNameA(::GetModuleHandleA(nullptr), name, kModuleFileNameBytes);
        if (length == 0)
            return {};
        const UINT codePage = ::AreFileApisANSI() ? CP_ACP : CP_OEMCP;
        const int units = ::MultiByteToWideChar(codePage, 0, name, static_cast<int>(length), nullptr, 0);
        std::wstring wide(static_cast<std::size_t>(units), L'\0');
        ::MultiByteToWideChar(codePage, 0, name, static_cast<int>(length), wide.data(), units);
        return std::filesystem::path(wide);
#else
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
