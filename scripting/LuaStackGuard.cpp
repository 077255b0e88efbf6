#include "scripting/LuaStackGuard.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#ifdef _MSC_VER
#include <intrin.h>
#endif
#else
#include <pthread.h>
#endif

namespace Lua
{
    namespace
    {
        // Lua code may take the C stack this far below its top...
        constexpr uintptr_t kMostUseBytes = 1024 * 1024;
        // ...and must leave at least this much of it, for everything that
        // runs between two calls (the deepest C functions of LuaJIT, such as
        // its parser, use tens of KiB) and for reporting the error. Windows
        // gives the main thread 1 MiB.
        constexpr uintptr_t kReserveBytes = 512 * 1024;
        // Once the error is raised, its handler may go on this much deeper.
        constexpr uintptr_t kHandlerBytes = 256 * 1024;

        // The frame address below which a call raises the error, or 0 when the
        // calling thread's stack cannot be told; stacks grow downwards on
        // every target.
        uintptr_t FindLimit()
        {
            uintptr_t low = 0;
            uintptr_t high = 0;
#ifdef _WIN32
            ULONG_PTR lowest = 0;
            ULONG_PTR highest = 0;
            GetCurrentThreadStackLimits(&lowest, &highest);
            low = static_cast<uintptr_t>(lowest);
            high = static_cast<uintptr_t>(highest);
#else
            pthread_attr_t attributes;
            if (pthread_getattr_np(pthread_self(), &attributes) != 0)
                return 0;
            void* address = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attributes, &address, &size) == 0)
            {
                low = reinterpret_cast<uintptr_t>(address);
                high = low + size;
            }
            pthread_attr_destroy(&attributes);
#endif
            if (high - low < kReserveBytes + kHandlerBytes)
                return 0;
            return std::max(low + kReserveBytes, high > kMostUseBytes ? high - kMostUseBytes : 0);
        }

        uintptr_t Limit()
        {
            thread_local const uintptr_t limit = FindLimit();
            return limit;
        }

        // Set from raising the error until a call runs above the limit again.
        thread_local bool g_overflowing = false;

        void CheckStack(lua_State* L, lua_Debug*)
        {
            // The frame address, not a local's: a local may live on the
            // address sanitizer's fake stack.
#ifdef _MSC_VER
            const uintptr_t here = reinterpret_cast<uintptr_t>(_AddressOfReturnAddress());
#else
            const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
            const uintptr_t limit = Limit();
            if (limit == 0 || here >= limit)
            {
                g_overflowing = false;
                return;
            }
            if (g_overflowing && here >= limit - kHandlerBytes)
                return;
            g_overflowing = true;
            lua_pushliteral(L, "C stack overflow");
            lua_error(L);
        }
    }

    void InstallStackGuard(lua_State* L)
    {
        lua_sethook(L, &CheckStack, LUA_MASKCALL, 0);
    }
}
