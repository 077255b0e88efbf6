/*
 * Sets up a Lua state with registry entries for a default error handler, a trampoline, the main
 * thread and a unique stop value. It then runs C++ bodies, script files and kept functions under
 * lua_pcall with that handler. Run stores the body's frame in a thread-local pointer that the
 * trampoline takes once it starts inside the protected call, so errors raised by the body come
 * back as an Outcome. The stop value raised by RaiseStop passes through the traceback handler
 * unchanged and is reported as a stop, not a failure. SetUpState must run first, since everything
 * else reads these registry entries.
 */
#include "scripting/LuaFunction.h"

#include "scripting/LuaStackGuard.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#ifdef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace Lua
{
    namespace
    {
        // Registry keys: the addresses of these variables.
        const char kDefaultHandlerKey = 0;
        const char kTrampolineKey = 0;
        const char kMainThreadKey = 0;
        const char kStopKey = 0;

        // The frame of the innermost Run on this thread, taken by the
        // trampoline as it starts. A pointer handed over this way, unlike a
        // light userdata argument, costs the state nothing that could fail.
        thread_local details::RunFrame* g_pendingRun = nullptr;

        // Pushes the registry's value under `key`. Allocates nothing.
        void PushRegistered(lua_State* L, const char* key)
        {
            lua_pushlightuserdata(L, const_cast<char*>(key));
            lua_rawget(L, LUA_REGISTRYINDEX);
        }

        int Panic(lua_State* L)
        {
            // A non-string error object gives an empty text; the handler leaves Lua by throwing,
            // since a panic handler that returns lets Lua end the process.
            const char* message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
            std::fprintf(stderr, "[sol2] An error occurred and panic has been invoked: %s\n", message);
            throw Error(message);
        }

        const char* StatusName(int status)
        {
            switch (status)
            {
            // Names for the status codes of lua_pcall and loading; RunScriptFile puts them into
            // its "sol: <name> error" message.
            case LUA_YIELD: return "yielded";
            case LUA_ERRRUN: return "runtime";
            case LUA_ERRSYNTAX: return "syntax";
            case LUA_ERRMEM: return "memory";
            case LUA_ERRERR: return "handler";
            case LUA_ERRFILE: return "file";
            default: return "unknown";
            }
        }

        std::string ErrorText(lua_State* L, int index)
        {
            if (lua_type(L, index) == LUA_TSTRING)
            {
                size_t size = 0;
                const char* text = lua_tolstring(L, index, &size);
                return std::string(text, size);
            }
            // A non-string error object, such as a table, is described by its type: a table gives
            // "(error object is a table value)".
            return std::string("(error object is a ") + TypeNameAt(L, index) + " value)";
        }

        bool IsStop(lua_State* L, int index)
        {
            if (lua_type(L, index) != LUA_TUSERDATA)
                return false;
            // Made absolute first, because pushing the stop value shifts relative indices such as
            // -1.
            index = AbsoluteIndex(L, index);
            PushRegistered(L, &kStopKey);
            // Raw equality compares identity, so only the one registered userdata counts as a stop
            // and no __eq metamethod is consulted.
            bool stop = lua_rawequal(L, -1, index) != 0;
            lua_pop(L, 1);
            return stop;
        }

        int StopText(lua_State* L)
        {
            lua_pushliteral(L, "os.exit");
            return 1;
        }

        int Trampoline(lua_State* L)
        {
            // The frame is cleared as it is taken, so a later call of the trampoline cannot run it
            // twice; with no frame pending, the trampoline returns nothing.
            details::RunFrame* frame = std::exchange(g_pendingRun, nullptr);
            return frame == nullptr ? 0 : frame->invoke(L, frame->body);
        }

        void Register(lua_State* L, const char* key, lua_CFunction function)
        {
            lua_pushlightuserdata(L, const_cast<char*>(key));
            lua_pushcfunction(L, function);
            lua_rawset(L, LUA_REGISTRYINDEX);
        }

        struct FileCloser
        {
            void operator()(FILE* file) const { std::fclose(file); }
        };
        using File = std::unique_ptr<FILE, FileCloser>;

        // The file at `path` open for reading, when it is a regular file
        // (links followed). Opening never waits: a FIFO or a device is looked
        // at through a descriptor opened without blocking, then refused;
        // `regular` tells that case from one that cannot be opened at all.
        File OpenRegularFile(const std::string& path, bool& regular)
        {
            // Starts true so that a plain open failure reports "cannot open" without the
            // not-regular note.
            regular = true;
#ifdef _WIN32
            File file(std::fopen(path.c_str(), "rb"));
            if (file == nullptr)
                return nullptr;
            struct _stat64 status;
            regular = _fstat64(_fileno(file.get()), &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFREG;
            return regular ? std::move(file) : nullptr;
#else
            // O_NONBLOCK keeps open from waiting on a FIFO with no writer; reads of a regular file
            // are unaffected by it.
            const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (descriptor < 0)
                return nullptr;
            struct stat status;
            regular = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
            // fdopen takes over the descriptor on success; otherwise the descriptor is closed
            // here.
            FILE* file = regular ? ::fdopen(descriptor, "rb") : nullptr;
            if (file == nullptr)
                ::close(descriptor);
            return File(file);
#endif
        }

        struct FileReader
        {
            FILE* file;
            char buffer[LUAL_BUFFERSIZE];
        };

        const char* ReadChunk(lua_State*, void* data, size_t* size)
        {
            FileReader& reader = *static_cast<FileReader*>(data);
            *size = std::feof(reader.file) ? 0 : std::fread(reader.buffer, 1, sizeof(reader.buffer), reader.file);
            return *size > 0 ? reader.buffer : nullptr;
        }

        // luaL_loadfilex in mode "bt" over OpenRegularFile: leaves the chunk
        // or the error ("cannot open <path>", "cannot open <path> (not a
        // regular file)", "cannot read <path>") and returns the status.
        int LoadFile(lua_State* L, const std::string& path)
        {
            bool regular = true;
            File file = OpenRegularFile(path, regular);
            if (file == nullptr)
            {
                lua_pushfstring(L, regular ? "cannot open %s" : "cannot open %s (not a regular file)", path.c_str());
                return LUA_ERRFILE;
            }
            // The "@" prefix marks the chunk name as a file name in Lua's messages and tracebacks.
            const char* chunkName = lua_pushfstring(L, "@%s", path.c_str());
            // The reader holds a LUAL_BUFFERSIZE buffer, so it is kept on the heap rather than the
            // C stack.
            auto reader = std::make_unique<FileReader>();
            reader->file = file.get();
            int status = lua_loadx(L, &ReadChunk, reader.get(), chunkName, "bt");
            if (std::ferror(file.get()))
            {
                // Drops both the chunk name and whatever lua_loadx left, replacing them with the
                // read error.
                lua_pop(L, 2);
                lua_pushfstring(L, "cannot read %s", path.c_str());
                return LUA_ERRFILE;
            }
            // Removes the chunk name below the loaded chunk or its error, leaving one value.
            lua_remove(L, -2);
            return status;
        }

        // The registry entries of SetUpState; run by lua_cpcall, since Run
        // needs them.
        int Install(lua_State* L)
        {
            Register(L, &kDefaultHandlerKey, &Traceback);
            Register(L, &kTrampolineKey, &Trampoline);
            lua_pushlightuserdata(L, const_cast<char*>(&kMainThreadKey));
            lua_pushthread(L);
            lua_rawset(L, LUA_REGISTRYINDEX);
            // The stop value: a userdata of its own whose metatable Lua can
            // neither read nor change.
            lua_pushlightuserdata(L, const_cast<char*>(&kStopKey));
            // A zero-size userdata is enough, since only its identity is ever compared.
            lua_newuserdata(L, 0);
            lua_createtable(L, 0, 2);
            // __tostring makes the stop value print as "os.exit".
            lua_pushcfunction(L, &StopText);
            lua_setfield(L, -2, "__tostring");
            lua_pushboolean(L, 0);
            lua_setfield(L, -2, "__metatable");
            lua_setmetatable(L, -2);
            lua_rawset(L, LUA_REGISTRYINDEX);
            return 0;
        }
    }

    int Traceback(lua_State* L)
    {
        // The stop value is returned as it is, without a traceback, so Run, RunScriptFile and
        // Finish can still recognize it by identity.
        if (IsStop(L, 1))
        {
            lua_settop(L, 1);
            return 1;
        }
        const char* message = lua_type(L, 1) == LUA_TSTRING
                                  ? lua_tostring(L, 1)
                                  : "An unknown error has triggered the default error handler";
        // Level 1 starts the traceback at the function that raised the error, leaving out this
        // handler.
        luaL_traceback(L, L, message, 1);
        // A failure inside Run ends with the frame of Run's own C function,
        // which tells a mod's author nothing.
        lua_pushfstring(L, "\n\t[C]: at %p", reinterpret_cast<void*>(&Trampoline));
        size_t size = 0, suffixSize = 0;
        const char* text = lua_tolstring(L, -2, &size);
        const char* suffix = lua_tolstring(L, -1, &suffixSize);
        // The traceback is cut only when it ends with exactly this suffix; otherwise it is
        // returned whole.
        if (size >= suffixSize && std::memcmp(text + size - suffixSize, suffix, suffixSize) == 0)
            lua_pushlstring(L, text, size - suffixSize);
        else
            lua_pushvalue(L, -2);
        return 1;
    }

    void SetUpState(lua_State* L)
    {
        lua_atpanic(L, &Panic);
        InstallStackGuard(L);
        // Running Install under lua_cpcall turns a failure while registering, such as running out
        // of memory, into a status and message rather than a panic.
        if (lua_cpcall(L, &Install, nullptr) != 0)
        {
            std::string message = ErrorText(L, -1);
            lua_pop(L, 1);
            throw Error(message);
        }
    }

    void PushDefaultHandler(lua_State* L)
    {
        PushRegistered(L, &kDefaultHandlerKey);
    }

    lua_State* MainState(lua_State* L)
    {
        PushRegistered(L, &kMainThreadKey);
        lua_State* main = lua_tothread(L, -1);
        lua_pop(L, 1);
        // Before SetUpState has stored the main thread, the given state is used as it is.
        return main != nullptr ? main : L;
    }

    int RaiseStop(lua_State* L)
    {
        PushRegistered(L, &kStopKey);
        // Raises the stop value as the error; Run then reports Outcome::Stopped, and RunScriptFile
        // treats it as success.
        return lua_error(L);
    }

    Outcome details::Run(lua_State* L, int results, RunFrame& frame)
    {
        // During the call the handler sits at base + 1 with the trampoline above it; lua_pcall
        // consumes the trampoline.
        int base = lua_gettop(L);
        PushDefaultHandler(L);
        PushRegistered(L, &kTrampolineKey);
        // The outer frame is saved and restored, so a Run nested inside another body leaves the
        // outer pending pointer as it was.
        RunFrame* outer = std::exchange(g_pendingRun, &frame);
        int status = lua_pcall(L, 0, results, base + 1);
        g_pendingRun = outer;
        if (status == 0)
        {
            // On success only the handler is removed, leaving the results from base + 1 on.
            lua_remove(L, base + 1);
            return Outcome{};
        }
        Outcome outcome;
        if (IsStop(L, -1))
        {
            outcome.kind = Outcome::Stopped;
        }
        else
        {
            outcome.kind = Outcome::Failed;
            outcome.status = status;
            outcome.error = ErrorText(L, -1);
        }
        // On failure or stop every value above base is dropped, so no results are left behind.
        lua_settop(L, base);
        return outcome;
    }

    void RunScriptFile(lua_State* L, const std::string& path)
    {
        int base = lua_gettop(L);
        PushDefaultHandler(L);
        int status = 0;
        // Loading runs inside Run, so Lua errors while loading are caught. The loaded chunk or its
        // error is the single result, above the handler pushed here.
        Outcome loading = Run(L, 1, [&](lua_State* L) {
            status = LoadFile(L, path);
            return 1;
        });
        // The error when it is a string: the message goes on with it.
        std::optional<std::string> error;
        if (loading.kind == Outcome::Failed)
        {
            status = loading.status;
            error = std::move(loading.error);
        }
        else if (loading.kind == Outcome::Done)
        {
            if (status == 0)
                status = lua_pcall(L, 0, 0, base + 1);
            // A stop raised by the script ends it without an error.
            if (status != 0 && IsStop(L, -1))
                status = 0;
            else if (status != 0 && lua_type(L, -1) == LUA_TSTRING)
                error = ErrorText(L, -1);
        }
        lua_settop(L, base);
        // A stop during loading also leaves status at 0, so it too returns quietly.
        if (status == 0)
            return;
        // For example, a runtime error with text "x" becomes "sol: runtime error: x"; a non-string
        // error gives just "sol: runtime error".
        std::string message = std::string("sol: ") + StatusName(status) + " error";
        if (error)
            message += ": " + *error;
        std::fprintf(stderr, "[sol2] An error occurred and has been passed to an error handler: %s\n",
                     message.c_str());
        throw Error(message);
    }

    void CollectForClose(lua_State* L, const std::function<void(const std::string&)>& failed)
    {
        // A finalizer may make new values with finalizers; the bound keeps
        // one that always does from holding the close up.
        constexpr int kMaxCollections = 16;
        const auto heapBytes = [L] {
            // LUA_GCCOUNT gives whole kilobytes and LUA_GCCOUNTB the remaining bytes: 3 and 200
            // make 3272 bytes.
            return static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 +
                   static_cast<size_t>(lua_gc(L, LUA_GCCOUNTB, 0));
        };
        for (int collection = 0; collection < kMaxCollections; ++collection)
        {
            const size_t before = heapBytes();
            Outcome collected = Run(L, 0, [](lua_State* L) {
                lua_gc(L, LUA_GCCOLLECT, 0);
                return 0;
            });
            // A failed collection, such as one whose finalizer raises an error, is reported and
            // collecting goes on. The loop ends early only when a completed collection did not
            // shrink the heap.
            if (collected.kind == Outcome::Failed)
                failed(collected.error);
            else if (collected.kind == Outcome::Done && heapBytes() >= before)
                return;
        }
    }

    void ProtectedFunction::Assign(lua_State* L, int functionIndex, int handlerIndex)
    {
        functionIndex = AbsoluteIndex(L, functionIndex);
        // 0 means no handler, so it is kept as 0 instead of being made absolute.
        handlerIndex = handlerIndex == 0 ? 0 : AbsoluteIndex(L, handlerIndex);
        // The new references first: if taking one raises, what was kept stays.
        lua_pushvalue(L, functionIndex);
        int newFunction = luaL_ref(L, LUA_REGISTRYINDEX);
        int newHandler = LUA_NOREF;
        if (handlerIndex != 0)
        {
            lua_pushvalue(L, handlerIndex);
            newHandler = luaL_ref(L, LUA_REGISTRYINDEX);
        }
        // The registry is the whole state's, so `L` may release them; a
        // coroutine's thread is never kept, since the collector may free it
        // while we hold it.
        luaL_unref(L, LUA_REGISTRYINDEX, function);
        luaL_unref(L, LUA_REGISTRYINDEX, handler);
        // The main thread's state is kept, so later calls do not depend on the thread that
        // assigned the function.
        state = MainState(L);
        function = newFunction;
        handler = newHandler;
    }

    void ProtectedFunction::Reset()
    {
        // A function never assigned, or already reset, has nothing to release.
        if (state == nullptr)
            return;
        lua_State* L = std::exchange(state, nullptr);
        int oldFunction = std::exchange(function, LUA_NOREF);
        int oldHandler = std::exchange(handler, LUA_NOREF);
        // The unrefs run inside Run so that a Lua error during release does not escape. The state
        // is cleared first, so the function counts as reset even then.
        Run(L, 0, [oldFunction, oldHandler](lua_State* L) {
            luaL_unref(L, LUA_REGISTRYINDEX, oldFunction);
            luaL_unref(L, LUA_REGISTRYINDEX, oldHandler);
            return 0;
        });
    }

    void ProtectedFunction::Drop()
    {
        // Forgets the references without touching any Lua state, leaving their registry entries in
        // place.
        state = nullptr;
        function = LUA_NOREF;
        handler = LUA_NOREF;
    }

    int ProtectedFunction::PushCallee()
    {
        int handlerIndex = 0;
        // The handler goes below the function, and its index is returned for lua_pcall's
        // error-function argument; 0 means none.
        if (handler != LUA_NOREF)
        {
            lua_rawgeti(state, LUA_REGISTRYINDEX, handler);
            handlerIndex = lua_gettop(state);
        }
        lua_rawgeti(state, LUA_REGISTRYINDEX, function);
        return handlerIndex;
    }

    std::optional<std::string> ProtectedFunction::Finish(int base, int status)
    {
        std::optional<std::string> error;
        // A stop yields no error text, so a call ended by RaiseStop looks like success to the
        // caller.
        if (status != 0 && !IsStop(state, -1))
            error = ErrorText(state, -1);
        // The stack goes back to base, dropping the error or any results.
        lua_settop(state, base);
        return error;
    }
}
