#pragma once

#include <lua.hpp>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

// Our small binding layer over LuaJIT's C API. Everything in namespace Lua
// runs on the thread that owns the lua_State it is given.
namespace Lua
{
    // A Lua error raised on purpose by a binding (wrong argument, read-only
    // member, stale object) or a failed script. Inside a function bound to Lua
    // it becomes a Lua error carrying what(); outside it is an ordinary
    // exception for the caller.
    class Error : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    // The Lua type name of the value at `index`, for error texts.
    inline const char* TypeNameAt(lua_State* L, int index) { return lua_typename(L, lua_type(L, index)); }

    // Runs `body(L)` as the body of a C function bound to Lua and returns its
    // result count. Lua::Error becomes a Lua error with its text; any other
    // standard exception is also written to standard error first. The Lua error
    // is raised only once no C++ object of the body is alive. Lua's own errors
    // pass through untouched (no catch-all), so pcall sees them as they are.
    template <class Body>
    int Protect(lua_State* L, Body&& body)
    {
        try
        {
            return body(L);
        }
        catch (const Error& error)
        {
            lua_pushstring(L, error.what());
        }
        catch (const std::exception& exception)
        {
            std::fprintf(stderr, "[sol2] An exception occurred: %s\n", exception.what());
            lua_pushstring(L, exception.what());
        }
        return lua_error(L);
    }

    // Protect() over a body known at compile time, as a lua_CFunction.
    template <auto Body>
    int Protected(lua_State* L)
    {
        return Protect(L, Body);
    }
}
