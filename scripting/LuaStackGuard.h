#pragma once

#include "scripting/LuaError.h"

namespace Lua
{
    // Bounds how deep Lua code may take the thread's C stack. LuaJIT bounds
    // the Lua stack, but every call that goes through a C function (a
    // string.gsub callback, a coroutine resumed inside another, a metamethod
    // called from C) also takes C stack, and running out of it would end the
    // process. A call hook on the state raises the Lua error "C stack
    // overflow" at any call made more than 1 MiB below the top of the
    // thread's stack or with less than 512 KiB of it left, whichever comes
    // first; the error handler and the unwinding run in what is left.
    // LuaJIT runs no hooks inside __gc finalizers, so code there is not held
    // to the bound. The state must not have another hook.
    void InstallStackGuard(lua_State* L);
}
