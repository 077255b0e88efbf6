#include "framework/Networking.h"

#include "transport/NetworkingSockets.h"

#include <atomic>
#include <cstdint>

namespace Brannock
{
    namespace
    {
        std::atomic<int64_t> g_networkingUses{0};
    }

    void InitNetworking()
    {
        if (g_networkingUses.fetch_add(1) == 0)
        {
            SteamNetworkingErrMsg errorMessage;
            GameNetworkingSockets_Init(nullptr, errorMessage);
        }
    }

    void ShutdownNetworking()
    {
        if (g_networkingUses.fetch_sub(1) == 1)
            GameNetworkingSockets_Kill();
    }
}
