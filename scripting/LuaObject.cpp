/*
 * Looks up a bound type's metatable in the registry under its light-userdata key: to push it, to
 * test whether a userdata carries it and so reach its Holder, and to name the type in a wrong-type
 * error. HolderAt and ThrowWrongType leave the stack as they found it.
 */
#include "scripting/LuaObject.h"

#include <string>

namespace Lua
{
    void PushMetatable(lua_State* L, const void* key)
    {
        lua_pushlightuserdata(L, const_cast<void*>(key));
        lua_rawget(L, LUA_REGISTRYINDEX);
        if (!lua_istable(L, -1))
        {
            lua_pop(L, 1);
            throw Error("sol: the type of this value is not registered in this Lua state");
        }
    }

    Holder* HolderAt(lua_State* L, int index, const void* key)
    {
        if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index))
            return nullptr;
        lua_pushlightuserdata(L, const_cast<void*>(key));
        lua_rawget(L, LUA_REGISTRYINDEX);
        // rawequal compares the userdata's metatable with the registered one without running __eq;
        // a key with nothing registered gives nil, which never equals a table.
        bool matches = lua_rawequal(L, -1, -2);
        lua_pop(L, 2);
        return matches ? static_cast<Holder*>(lua_touserdata(L, index)) : nullptr;
    }

    void ThrowWrongType(lua_State* L, int index, const void* key)
    {
        // Stays "userdata" when the key has no table or its __name is not a string.
        std::string expected = "userdata";
        lua_pushlightuserdata(L, const_cast<void*>(key));
        lua_rawget(L, LUA_REGISTRYINDEX);
        if (lua_istable(L, -1))
        {
            lua_getfield(L, -1, "__name");
            if (lua_type(L, -1) == LUA_TSTRING)
                expected = lua_tostring(L, -1);
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        throw Error("stack index " + std::to_string(index) + ", expected " + expected + ", received " +
                    TypeNameAt(L, index));
    }
}
