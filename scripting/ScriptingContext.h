#pragma once

#include "scripting/LuaFunction.h"

#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/logger.h>

class Log;
class Player;

// One mod: its own Lua state with the standard libraries, the Lua API and the
// mod's logger "Script:<name>", and the five event handlers its init.lua
// registered. Built, called and destroyed on the server's main thread only;
// the server (g_FarlinkServer) must outlive it. Neither copied nor moved.
// `os.exit` does not end the process on the spot: it asks the server to stop
// (see Exit), so that the loop, the announcer and the logs end in order.
class ScriptingContext
{
public:
    // Prepares the state and runs init.lua from `modDir`, which is the working
    // folder while it runs and is restored afterwards. A failing script is
    // logged on the mod's logger and leaves IsLoaded false; failures of the
    // set-up itself (memory, the logger's file) throw.
    ScriptingContext(Log& log, std::filesystem::path modDir, std::string modName);
    // Runs the mod's shutdown handler (loaded or not), then closes the state;
    // errors of the finalizers that run meanwhile are logged like a handler's.
    ~ScriptingContext();

    ScriptingContext(const ScriptingContext&) = delete;
    ScriptingContext& operator=(const ScriptingContext&) = delete;

    // True once init.lua has run to completion.
    bool IsLoaded() const { return loaded; }

    // The event handlers. A missing handler is passed over; a failing one is
    // logged with its traceback on the mod's logger and stays registered.
    // None of them throws.
    void OnInit();
    void OnUpdate(float deltaSeconds);
    // `player` must be in the server's player registry.
    void OnPlayerJoined(Player* player);
    void OnPlayerLeft(Player* player);

private:
    struct StateCloser
    {
        void operator()(lua_State* L) const { lua_close(L); }
    };

    // Runs `body` protected on the state (see Lua::Run); a failure throws
    // Lua::Error with its text.
    template <class Body>
    void SetUp(Body&& body);
    void OpenLibraries();
    void SetGlobals();
    void RunInitScript();
    void RemoveRegisterForEvent();
    Lua::ProtectedFunction* HandlerFor(std::string_view event);

    template <class... A>
    void CallHandler(Lua::ProtectedFunction& handler, A&&... arguments);

    static int Print(lua_State* L);
    static int RegisterForEvent(lua_State* L);
    // The mods' os.exit: stops the server as RunningServer::Exit does and
    // unwinds the calling Lua code without a failure (Lua::RaiseStop); the
    // process ends once the server's loop and teardown (the mods' shutdown
    // handlers included) are done.
    static int Exit(lua_State* L);

    // Before the state, so that it outlives it: finalizers that run while the
    // state closes may still print.
    std::shared_ptr<spdlog::logger> logger;
    std::unique_ptr<lua_State, StateCloser> state;
    std::filesystem::path modDir;
    std::string modName;
    bool loaded = false;
    Lua::ProtectedFunction initHandler;
    Lua::ProtectedFunction shutdownHandler;
    Lua::ProtectedFunction updateHandler;
    Lua::ProtectedFunction playerJoinedHandler;
    Lua::ProtectedFunction playerLeftHandler;
};
