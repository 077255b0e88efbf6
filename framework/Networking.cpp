#include "framework/Networking.h"

#include "transport/NetworkingSockets.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Brannock
{
    namespace
    {
        // The count and the library's start or stop change under one lock: a
        // use taken on one thread while another gives back the last one waits
        // for the stop and starts the library again, instead of finding it
        // still running and losing it to that stop a moment later.
        constinit std::mutex g_startStop;
        std::atomic<int64_t> g_networkingUses{0};
    }

    void InitNetworking()
    {
        std::lock_guard lock(g_startStop);
        if (g_networkingUses.fetch_add(1) == 0)
        {
            SteamNetworkingErrMsg errorMessage;
            GameNetworkingSockets_Init(nullptr, errorMessage);
        }
    }

    void ShutdownNetworking()
    {
        std::lock_guard lock(g_startStop);
        if (g_networkingUses.fetch_sub(1) == 1)
            GameNetworkingSockets_Kill();
    }
}
