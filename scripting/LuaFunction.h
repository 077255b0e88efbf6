#pragma once

#include "scripting/LuaValue.h"

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace Lua
{
    // Prepares a fresh state the way every mod state is prepared: a panic
    // function for errors outside any protected call (it writes "[sol2] An
    // error occurred and panic has been invoked: " and the error to standard
    // error, then throws Lua::Error), the traceback handler kept in the
    // registry as the state's default error handler, the C stack bound of
    // LuaStackGuard.h, and what Run and RaiseStop rely on. Runs protected
    // itself; throws Lua::Error when the state cannot be prepared (memory).
    void SetUpState(lua_State* L);

    // The default error handler: the error when it is a string (else "An
    // unknown error has triggered the default error handler") followed by the
    // stack traceback from the failing function on. The stop value (see
    // RaiseStop) is passed on untouched.
    int Traceback(lua_State* L);

    // Pushes the state's default error handler (see SetUpState).
    void PushDefaultHandler(lua_State* L);

    // The main thread of the state that `L` (the main thread or one of its
    // coroutines) belongs to. Allocates nothing and raises nothing.
    lua_State* MainState(lua_State* L);

    // Ends the running Lua code without a failure, as the mods' os.exit does:
    // raises the state's stop value, which unwinds to the outermost call the
    // binding made, where Run reports it as Stopped and Call and
    // RunScriptFile as an ordinary end. Lua code can catch it with pcall like
    // any error; tostring gives "os.exit".
    int RaiseStop(lua_State* L);

    // How a call that the binding made into a state ended.
    struct Outcome
    {
        enum Kind
        {
            Done,
            Stopped,
            Failed,
        };
        Kind kind = Done;
        // Failed: the status of the failed call and the error as the error
        // handler made it.
        int status = 0;
        std::string error;
    };

    namespace details
    {
        struct RunFrame
        {
            int (*invoke)(lua_State* L, void* body);
            void* body;
        };
        Outcome Run(lua_State* L, int results, RunFrame& frame);
    }

    // Runs `body(L)`, which returns a result count as a C function does, as a
    // protected call on the state's thread `L` under the default error
    // handler: whatever the body's Lua calls raise (metamethods, finalizers,
    // memory) and whatever it throws (see Protect) ends the call as Failed,
    // with the stack as found. Done leaves `results` values on the stack: the
    // body's first ones, filled up with nil. This is how the server calls into
    // a mod's state from outside Lua; outside it, only calls that can neither
    // allocate nor run Lua code are made. `L` must have been set up by
    // SetUpState and must not be running (a coroutine's caller).
    template <class Body>
    Outcome Run(lua_State* L, int results, Body&& body)
    {
        using Function = std::remove_reference_t<Body>;
        details::RunFrame frame{
            [](lua_State* L, void* function) { return Protect(L, *static_cast<Function*>(function)); },
            static_cast<void*>(&body)};
        return details::Run(L, results, frame);
    }

    // Loads the file at `path` (text or precompiled; the chunk is named after
    // the path) and runs it under the default error handler; its results are
    // dropped. Returns when it ran to the end or stopped (RaiseStop). On
    // failure writes "[sol2] An error occurred and has been passed to an error
    // handler: " and the message to standard error and throws Lua::Error with
    // the message: "sol: ", the status ("syntax", "runtime", "memory",
    // "file", ...), " error", then ": " and the error when it is a string. An
    // empty path fails with status "file", and so does a path that is not a
    // regular file (links followed), which is never opened for reading, so
    // that a FIFO cannot make the call wait: "cannot open <path> (not a
    // regular file)".
    void RunScriptFile(lua_State* L, const std::string& path);

    // For a state about to close, once the binding has let go of its
    // references: collects until nothing more is freed, so that the
    // finalizers of what only those references kept (values a handler
    // closed over) run here under the default error handler rather than
    // inside lua_close, which drops their errors. `failed` gets each error as
    // the handler made it. What the state's globals and libraries still reach
    // is finalized by lua_close.
    void CollectForClose(lua_State* L, const std::function<void(const std::string&)>& failed);

    // A Lua function kept alive for later calls, with the error handler its
    // calls run under: two references into the state's registry, empty at
    // first, and the state's main thread, on which every call runs. Must be
    // reset or dropped before its state is closed. Not copyable; used on the
    // state's thread only.
    class ProtectedFunction
    {
    public:
        ProtectedFunction() = default;
        ~ProtectedFunction() { Reset(); }
        ProtectedFunction(const ProtectedFunction&) = delete;
        ProtectedFunction& operator=(const ProtectedFunction&) = delete;

        // Keeps the function at `functionIndex` and the handler at
        // `handlerIndex` (0: plain protected calls) of the running thread `L`,
        // which may be a coroutine, replacing what was kept. Meant for a C
        // function called from Lua, which runs protected: taking the
        // references may raise.
        void Assign(lua_State* L, int functionIndex, int handlerIndex);

        // Releases both references, in a protected call (see Run).
        void Reset();

        // Forgets the references without touching the state: for a state that
        // has been closed meanwhile.
        void Drop();

        bool IsEmpty() const { return function == LUA_NOREF; }

        // Calls the function on the main thread with `arguments` (each pushed
        // through Lua::Value) and drops its results. Returns the error text
        // when the call failed: as the handler made it when the function
        // failed, as the default handler made it when pushing an argument
        // failed (a finalizer that raised, exhausted memory). Nothing when it
        // succeeded, stopped (RaiseStop) or nothing is kept. The stack is left
        // as found in every case.
        template <class... A>
        std::optional<std::string> Call(A&&... arguments)
        {
            if (IsEmpty())
                return std::nullopt;
            int base = lua_gettop(state);
            int handlerIndex = PushCallee();
            constexpr int kCount = static_cast<int>(sizeof...(A));
            if constexpr (kCount > 0)
            {
                // Pushing may allocate, and so run finalizers, so it runs
                // protected too; the values stay for the call below.
                Outcome pushed = Run(state, kCount, [&](lua_State* L) {
                    (Push(L, std::forward<A>(arguments)), ...);
                    return kCount;
                });
                if (pushed.kind != Outcome::Done)
                {
                    lua_settop(state, base);
                    if (pushed.kind == Outcome::Stopped)
                        return std::nullopt;
                    return std::move(pushed.error);
                }
            }
            return Finish(base, lua_pcall(state, kCount, 0, handlerIndex));
        }

    private:
        // Pushes the handler (if any) and the function; returns the handler's
        // stack index or 0. Allocates nothing.
        int PushCallee();
        std::optional<std::string> Finish(int base, int status);

        lua_State* state = nullptr;
        int function = LUA_NOREF;
        int handler = LUA_NOREF;
    };
}
