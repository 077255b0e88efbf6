#pragma once

#include "scripting/LuaValue.h"

#include <optional>
#include <string>
#include <utility>

namespace Lua
{
    // Prepares a fresh state the way every mod state is prepared: a panic
    // function for errors outside any protected call (it writes "[sol2] An
    // error occurred and panic has been invoked: " and the error to standard
    // error, then throws Lua::Error), and the traceback handler kept in the
    // registry as the state's default error handler.
    void SetUpState(lua_State* L);

    // The default error handler: the error when it is a string (else "An
    // unknown error has triggered the default error handler") followed by the
    // stack traceback from the failing function on.
    int Traceback(lua_State* L);

    // Pushes the state's default error handler (see SetUpState).
    void PushDefaultHandler(lua_State* L);

    // Loads the file at `path` (text or precompiled; the chunk is named after
    // the path) and runs it under the default error handler; its results are
    // dropped. On failure writes "[sol2] An error occurred and has been passed
    // to an error handler: " and the message to standard error and throws
    // Lua::Error with the message: "sol: ", the status ("syntax", "runtime",
    // "memory", "file", ...), " error", then ": " and the error when it is a
    // string. An empty path fails with status "file".
    void RunScriptFile(lua_State* L, const std::string& path);

    // A Lua function kept alive for later calls, with the error handler its
    // calls run under: two references into the state's registry, empty at
    // first. Must be reset or destroyed before its state is closed. Not
    // copyable; used on the state's thread only.
    class ProtectedFunction
    {
    public:
        ProtectedFunction() = default;
        ~ProtectedFunction() { Reset(); }
        ProtectedFunction(const ProtectedFunction&) = delete;
        ProtectedFunction& operator=(const ProtectedFunction&) = delete;

        // Keeps the function at `functionIndex` and the handler at
        // `handlerIndex` (0: plain protected calls), replacing what was kept.
        void Assign(lua_State* L, int functionIndex, int handlerIndex);

        // Releases both references.
        void Reset();

        bool IsEmpty() const { return function == LUA_NOREF; }

        // Calls the function with `arguments` (each pushed through Lua::Value)
        // and drops its results. Returns the error text (as the handler made
        // it) when the call failed, nothing when it succeeded or nothing is
        // kept. Throws what pushing an argument throws; the stack is left as
        // found in every case.
        template <class... A>
        std::optional<std::string> Call(A&&... arguments)
        {
            if (IsEmpty())
                return std::nullopt;
            int base = lua_gettop(state);
            int handlerIndex = PushCallee();
            try
            {
                (Push(state, std::forward<A>(arguments)), ...);
            }
            catch (...)
            {
                lua_settop(state, base);
                throw;
            }
            return Finish(base, lua_pcall(state, sizeof...(A), 0, handlerIndex));
        }

    private:
        // Pushes the handler (if any) and the function; returns the handler's
        // stack index or 0.
        int PushCallee();
        std::optional<std::string> Finish(int base, int status);

        lua_State* state = nullptr;
        int function = LUA_NOREF;
        int handler = LUA_NOREF;
    };
}
