#include "scripting/LuaFunction.h"

#include <cstdio>

namespace Lua
{
    namespace
    {
        // The registry key of the default error handler.
        const char kDefaultHandlerKey = 0;

        int Panic(lua_State* L)
        {
            const char* message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
            std::fprintf(stderr, "[sol2] An error occurred and panic has been invoked: %s\n", message);
            throw Error(message);
        }

        const char* StatusName(int status)
        {
            switch (status)
            {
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
            return std::string("(error object is a ") + TypeNameAt(L, index) + " value)";
        }
    }

    int Traceback(lua_State* L)
    {
        const char* message = lua_type(L, 1) == LUA_TSTRING
                                  ? lua_tostring(L, 1)
                                  : "An unknown error has triggered the default error handler";
        luaL_traceback(L, L, message, 1);
        return 1;
    }

    void SetUpState(lua_State* L)
    {
        lua_atpanic(L, &Panic);
        lua_pushlightuserdata(L, const_cast<char*>(&kDefaultHandlerKey));
        lua_pushcfunction(L, &Traceback);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }

    void PushDefaultHandler(lua_State* L)
    {
        lua_pushlightuserdata(L, const_cast<char*>(&kDefaultHandlerKey));
        lua_rawget(L, LUA_REGISTRYINDEX);
    }

    void RunScriptFile(lua_State* L, const std::string& path)
    {
        int base = lua_gettop(L);
        PushDefaultHandler(L);
        int status = luaL_loadfilex(L, path.c_str(), "bt");
        if (status == 0)
            status = lua_pcall(L, 0, 0, base + 1);
        if (status == 0)
        {
            lua_settop(L, base);
            return;
        }
        std::string message = std::string("sol: ") + StatusName(status) + " error";
        if (lua_type(L, -1) == LUA_TSTRING)
            message += ": " + ErrorText(L, -1);
        lua_settop(L, base);
        std::fprintf(stderr, "[sol2] An error occurred and has been passed to an error handler: %s\n",
                     message.c_str());
        throw Error(message);
    }

    void ProtectedFunction::Assign(lua_State* L, int functionIndex, int handlerIndex)
    {
        functionIndex = AbsoluteIndex(L, functionIndex);
        handlerIndex = handlerIndex == 0 ? 0 : AbsoluteIndex(L, handlerIndex);
        Reset();
        state = L;
        lua_pushvalue(L, functionIndex);
        function = luaL_ref(L, LUA_REGISTRYINDEX);
        if (handlerIndex != 0)
        {
            lua_pushvalue(L, handlerIndex);
            handler = luaL_ref(L, LUA_REGISTRYINDEX);
        }
    }

    void ProtectedFunction::Reset()
    {
        if (state == nullptr)
            return;
        luaL_unref(state, LUA_REGISTRYINDEX, function);
        luaL_unref(state, LUA_REGISTRYINDEX, handler);
        function = LUA_NOREF;
        handler = LUA_NOREF;
        state = nullptr;
    }

    int ProtectedFunction::PushCallee()
    {
        int handlerIndex = 0;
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
        if (status != 0)
            error = ErrorText(state, -1);
        lua_settop(state, base);
        return error;
    }
}
