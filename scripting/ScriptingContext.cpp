/*
 * Gives one mod its own Lua state and manages its whole life. The constructor builds the state,
 * opens the chosen libraries, creates the mod's logger, and sets the print, registerForEvent and
 * world globals. It then runs init.lua inside the mod folder and afterwards removes the
 * registerForEvent global. Through HandlerFor, registerForEvent fills the five ProtectedFunction
 * members that the On* methods later call through CallHandler, which logs any failure. Closures
 * reach the context through a light userdata upvalue holding this. The destructor runs the
 * shutdown handler, clears the handlers, collects garbage and closes the state, in that order.
 */
#include "scripting/ScriptingContext.h"

#include "scripting/LuaApi.h"
#include "server/Log.h"
#include "server/Paths.h"
#include "server/RunningServer.h"
#include "server/World.h"

#include <cstdlib>
#include <new>
#include <system_error>
#include <utility>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace
{
    // Makes a folder the working folder for the guard's lifetime. Changing to
    // it throws std::filesystem::filesystem_error; going back never throws, a
    // failure there is logged.
    class WorkingFolder
    {
    public:
        // The old folder is saved before the change. If current_path(folder) throws, the
        // constructor fails, the destructor never runs, and the working folder stays as it was.
        WorkingFolder(const std::filesystem::path& folder, spdlog::logger& logger)
            : previous(std::filesystem::current_path()), logger(logger)
        {
            std::filesystem::current_path(folder);
        }
        ~WorkingFolder()
        {
            std::error_code error;
            // The error_code overload is used so the destructor cannot throw.
            std::filesystem::current_path(previous, error);
            if (error)
                logger.error("Could not go back to the working folder '{}': {}", previous.string(), error.message());
        }
        WorkingFolder(const WorkingFolder&) = delete;
        WorkingFolder& operator=(const WorkingFolder&) = delete;

    private:
        std::filesystem::path previous;
        spdlog::logger& logger;
    };

    // The libraries a mod gets, in the order they are opened; debug, ffi and
    // jit stay closed. The bit library also registers itself as `bit`.
    struct Library
    {
        // The global name under which the opener's result is stored; null means the result is
        // popped.
        const char* global;
        const char* name;
        lua_CFunction open;
    };
    constexpr Library kLibraries[] = {
        {nullptr, "", &luaopen_base},
        {nullptr, LUA_STRLIBNAME, &luaopen_string},
        {nullptr, LUA_IOLIBNAME, &luaopen_io},
        {nullptr, LUA_MATHLIBNAME, &luaopen_math},
        {nullptr, LUA_LOADLIBNAME, &luaopen_package},
        {nullptr, LUA_OSLIBNAME, &luaopen_os},
        {nullptr, LUA_TABLIBNAME, &luaopen_table},
        {"bit32", LUA_BITLIBNAME, &luaopen_bit},
    };

    // Modules are looked up only as "<name>.lua" relative to the working folder, which is the mod
    // folder while init.lua runs.
    constexpr const char* kPackagePath = "./?.lua";

    // The registry key of the string "registerForEvent".
    const char kRegisterForEventNameKey = 0;

    // Relies on upvalue 1 being the light userdata holding this, as pushed by OpenLibraries and
    // SetGlobals.
    ScriptingContext* ContextOf(lua_State* L)
    {
        return static_cast<ScriptingContext*>(lua_touserdata(L, lua_upvalueindex(1)));
    }

    bool IsCallable(lua_State* L, int index)
    {
        if (lua_isfunction(L, index))
            return true;
        // lua_getmetatable pushes nothing when there is no metatable, so this path returns with
        // the stack unchanged. Otherwise the pop below removes both the metatable and its __call
        // field.
        if ((!lua_istable(L, index) && !lua_isuserdata(L, index)) || !lua_getmetatable(L, index))
            return false;
        lua_getfield(L, -1, "__call");
        bool callable = !lua_isnil(L, -1);
        lua_pop(L, 2);
        return callable;
    }

    Brannock::String ToString(std::string_view text)
    {
        return Brannock::String(text.data(), text.size());
    }
}

ScriptingContext::ScriptingContext(Log& log, std::filesystem::path modDir, std::string modName)
    : state(luaL_newstate()), modDir(std::move(modDir)), modName(std::move(modName))
{
    // luaL_newstate returns null when it cannot allocate, which is reported here as bad_alloc.
    if (state == nullptr)
        throw std::bad_alloc();
    Lua::SetUpState(state.get());
    OpenLibraries();

    // The logger is named "Script:" plus the mod name, for example "Script:chat" for a folder
    // called chat.
    logger = log.CreateLogger(ToString("Script:" + this->modName),
                              std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic),
                              ToString(Log::kFilePattern));
    SetGlobals();
    // registerForEvent is removed only after init.lua has finished, so the global exists only
    // while the script runs.
    RunInitScript();
    RemoveRegisterForEvent();
}

ScriptingContext::~ScriptingContext()
{
    // The shutdown handler runs first, while the state and the other handlers are still intact.
    CallHandler(shutdownHandler);
    const auto handlers = {&initHandler, &shutdownHandler, &updateHandler, &playerJoinedHandler, &playerLeftHandler};
    for (Lua::ProtectedFunction* handler : handlers)
        handler->Reset();
    try
    {
        // Finalizers run during this collection, and their errors are logged on the mod's logger,
        // which the member order keeps alive.
        Lua::CollectForClose(state.get(), [this](const std::string& error) { logger->error("{}", error); });
    }
    catch (const std::exception& exception)
    {
        logger->error("{}", exception.what());
    }
    state.reset();
    // A finalizer may have registered a handler while the state closed.
    for (Lua::ProtectedFunction* handler : handlers)
        handler->Drop();
}

void ScriptingContext::OnInit()
{
    CallHandler(initHandler);
}

void ScriptingContext::OnUpdate(float deltaSeconds)
{
    CallHandler(updateHandler, deltaSeconds);
}

void ScriptingContext::OnPlayerJoined(Player* player)
{
    CallHandler(playerJoinedHandler, player);
}

void ScriptingContext::OnPlayerLeft(Player* player)
{
    CallHandler(playerLeftHandler, player);
}

template <class Body>
void ScriptingContext::SetUp(Body&& body)
{
    // A failed outcome is turned into a Lua::Error, which leaves the constructor so the mod is not
    // created.
    Lua::Outcome outcome = Lua::Run(state.get(), 0, std::forward<Body>(body));
    if (outcome.kind == Lua::Outcome::Failed)
        throw Lua::Error(outcome.error);
}

void ScriptingContext::OpenLibraries()
{
    SetUp([this](lua_State* L) {
        for (const Library& library : kLibraries)
        {
            // Each opener is called through lua_call with its library name as the argument, so it
            // runs inside the state's protected setting. The table it returns is either stored as
            // a global or popped.
            lua_pushcfunction(L, library.open);
            lua_pushstring(L, library.name);
            lua_call(L, 1, 1);
            if (library.global != nullptr)
                lua_setglobal(L, library.global);
            else
                lua_pop(L, 1);
        }
        // os.exit is replaced with the Exit closure, which carries this as its upvalue.
        lua_getglobal(L, LUA_OSLIBNAME);
        lua_pushlightuserdata(L, this);
        lua_pushcclosure(L, &Exit, 1);
        lua_setfield(L, -2, "exit");
        lua_pop(L, 1);
        // package.path is overwritten so that require searches only the working folder.
        lua_getglobal(L, "package");
        lua_pushstring(L, kPackagePath);
        lua_setfield(L, -2, "path");
        lua_pop(L, 1);
        return 0;
    });
}

void ScriptingContext::SetGlobals()
{
    SetUp([this](lua_State* L) {
        // print and registerForEvent each carry this as an upvalue, which is how ContextOf finds
        // the mod later.
        lua_pushlightuserdata(L, this);
        lua_pushcclosure(L, &Print, 1);
        lua_setglobal(L, "print");
        lua_pushlightuserdata(L, this);
        lua_pushcclosure(L, &RegisterForEvent, 1);
        lua_setglobal(L, "registerForEvent");
        // The global's name, kept so that removing the global later needs no
        // new string (see RemoveRegisterForEvent).
        lua_pushlightuserdata(L, const_cast<char*>(&kRegisterForEventNameKey));
        lua_pushstring(L, "registerForEvent");
        lua_rawset(L, LUA_REGISTRYINDEX);
        RegisterLuaApi(L);
        // The world global is set only when a server exists; without one, mods see world as nil.
        if (g_FarlinkServer != nullptr)
        {
            Lua::PushHolder<World, Lua::PointerHolder<World>>(L, &g_FarlinkServer->GetWorld());
            lua_setglobal(L, "world");
        }
        return 0;
    });
}

// The mod's own code never runs here: the global is removed by raw access, so
// a mod that made its globals strict (a __newindex that raises) and removed
// the global itself is not disturbed. Nothing is allocated either, so no
// finalizer of the mod runs.
void ScriptingContext::RemoveRegisterForEvent()
{
    Lua::Outcome outcome = Lua::Run(state.get(), 0, [](lua_State* L) {
        // The stored name is pushed and copied. The copy is used up by the raw get, and the
        // original stays as the key for the raw set.
        lua_pushlightuserdata(L, const_cast<char*>(&kRegisterForEventNameKey));
        lua_rawget(L, LUA_REGISTRYINDEX);
        lua_pushvalue(L, -1);
        lua_rawget(L, LUA_GLOBALSINDEX);
        bool present = !lua_isnil(L, -1);
        lua_pop(L, 1);
        // If the global is already nil, for example because the mod removed it, nothing is
        // written.
        if (present)
        {
            lua_pushnil(L);
            lua_rawset(L, LUA_GLOBALSINDEX);
        }
        return 0;
    });
    if (outcome.kind == Lua::Outcome::Failed)
    {
        logger->error("{}", outcome.error);
        // A failure here clears loaded, so ScriptManager drops the mod even though init.lua
        // succeeded.
        loaded = false;
    }
}

void ScriptingContext::RunInitScript()
{
    try
    {
        WorkingFolder folder(modDir, *logger);
        // The script path is built against the mod folder, while the working folder is the mod
        // folder for the relative requires.
        std::filesystem::path script = SafePath("init.lua", modDir, false);
        Lua::RunScriptFile(state.get(), script.string());
        // loaded is set only when RunScriptFile returns normally; a throw before this point leaves
        // it false.
        loaded = true;
    }
    catch (const std::exception& exception)
    {
        logger->error("{}", exception.what());
    }
}

Lua::ProtectedFunction* ScriptingContext::HandlerFor(std::string_view event)
{
    // Only these five exact names are accepted. "playerJoined", for example, gets null and is
    // logged by RegisterForEvent.
    if (event == "init")
        return &initHandler;
    if (event == "shutdown")
        return &shutdownHandler;
    if (event == "update")
        return &updateHandler;
    if (event == "player_joined")
        return &playerJoinedHandler;
    if (event == "player_left")
        return &playerLeftHandler;
    return nullptr;
}

template <class... A>
void ScriptingContext::CallHandler(Lua::ProtectedFunction& handler, A&&... arguments)
{
    try
    {
        // Call reports a Lua failure as an error text, and anything thrown is also caught, so no
        // On* method lets an exception out.
        std::optional<std::string> error = handler.Call(std::forward<A>(arguments)...);
        if (error)
            logger->error("{}", *error);
    }
    catch (const std::exception& exception)
    {
        logger->error("{}", exception.what());
    }
}

int ScriptingContext::Exit(lua_State* L)
{
    ScriptingContext* self = ContextOf(L);
    // As the standard os.exit: true or nothing is success, false failure.
    int code = EXIT_SUCCESS;
    // A number is converted with lua_tointeger; any other argument, or none, keeps EXIT_SUCCESS.
    if (lua_isboolean(L, 1))
        code = lua_toboolean(L, 1) ? EXIT_SUCCESS : EXIT_FAILURE;
    else if (lua_isnumber(L, 1))
        code = static_cast<int>(lua_tointeger(L, 1));
    self->logger->info("os.exit({}) stops the server", code);
    if (g_FarlinkServer != nullptr)
        g_FarlinkServer->Exit(code);
    // The server is asked to stop before the Lua code is unwound, so the process does not end
    // here.
    return Lua::RaiseStop(L);
}

int ScriptingContext::Print(lua_State* L)
{
    ScriptingContext* self = ContextOf(L);
    return Lua::Protect(L, [self](lua_State* L) {
        int count = lua_gettop(L);
        std::string line;
        for (int i = 1; i <= count; ++i)
        {
            // Each argument goes through the current global tostring in a protected call. print(1,
            // nil, true) logs "1 nil true" at info level on the mod's logger.
            lua_getglobal(L, "tostring");
            lua_pushvalue(L, i);
            if (lua_pcall(L, 1, 1, 0) != 0)
                throw Lua::Error("bad get from protected_function_result (is not an error)");
            // A __tostring that returns a non-string raises an error instead of being printed.
            if (lua_type(L, -1) != LUA_TSTRING)
                throw Lua::Error("'tostring' must return a string to 'print'");
            if (i > 1)
                line += ' ';
            line += Lua::CheckString(L, -1);
            lua_pop(L, 1);
        }
        self->logger->info("{}", line);
        return 0;
    });
}

int ScriptingContext::RegisterForEvent(lua_State* L)
{
    ScriptingContext* self = ContextOf(L);
    return Lua::Protect(L, [self](lua_State* L) {
        // The event name must be an actual string and the handler must be callable; otherwise a
        // Lua error is raised in the calling script.
        std::string_view event = Lua::CheckString(L, 1);
        if (!IsCallable(L, 2))
            throw Lua::Error(std::string("registerForEvent: the handler must be a function or a callable value, "
                                         "received ") +
                             Lua::TypeNameAt(L, 2));
        Lua::ProtectedFunction* handler = self->HandlerFor(event);
        // An unknown event name is only logged, so init.lua keeps running.
        if (handler == nullptr)
        {
            self->logger->error("Tried to register an unknown event '{}'!", event);
            return 0;
        }
        // The pushed default handler is given to Assign at index -1 and then popped, which leaves
        // the stack as it was.
        Lua::PushDefaultHandler(L);
        handler->Assign(L, 2, -1);
        lua_pop(L, 1);
        return 0;
    });
}
