#include "scripting/LuaUsertype.h"

#include <cstring>

namespace Lua
{
    namespace
    {
        const TypeInfo& InfoOf(lua_State* L)
        {
            return *static_cast<const TypeInfo*>(lua_touserdata(L, lua_upvalueindex(1)));
        }

        const Member* FindMember(const TypeInfo& info, lua_State* L, int keyIndex)
        {
            if (lua_type(L, keyIndex) != LUA_TSTRING)
                return nullptr;
            const char* key = lua_tostring(L, keyIndex);
            for (const Member& member : info.members)
                if (std::strcmp(member.name, key) == 0)
                    return &member;
            return nullptr;
        }

        // No C++ object is alive here, so raising the Lua error directly is safe.
        int RaiseError(lua_State* L, const char* text)
        {
            lua_pushstring(L, text);
            return lua_error(L);
        }

        // __index(object, key)
        int Index(lua_State* L)
        {
            const TypeInfo& info = InfoOf(L);
            if (const Member* member = FindMember(info, L, 2))
            {
                if (member->method != nullptr)
                {
                    lua_pushcfunction(L, member->method);
                    return 1;
                }
                lua_settop(L, 2);
                return member->get(L);
            }
            if (info.indexGet != nullptr && lua_type(L, 2) == LUA_TNUMBER)
            {
                lua_settop(L, 2);
                return info.indexGet(L);
            }
            lua_pushnil(L);
            return 1;
        }

        // __newindex(object, key, value)
        int NewIndex(lua_State* L)
        {
            const TypeInfo& info = InfoOf(L);
            lua_settop(L, 3);
            if (const Member* member = FindMember(info, L, 2))
            {
                if (member->set != nullptr)
                    return member->set(L);
                if (member->get != nullptr)
                    return RaiseError(L, "sol: cannot write to a readonly property");
            }
            else if (info.indexSet != nullptr && lua_type(L, 2) == LUA_TNUMBER)
            {
                return info.indexSet(L);
            }
            return RaiseError(L, "sol: cannot set (new_index) into this object: no defined new_index operation on "
                                 "usertype");
        }

        int Collect(lua_State* L);

        // Whether the value at `index` is a userdata that Collect finalises:
        // a mod can reach __gc through getmetatable and call it on anything.
        bool IsBoundUserdata(lua_State* L, int index)
        {
            if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index))
                return false;
            lua_getfield(L, -1, "__gc");
            bool bound = lua_tocfunction(L, -1) == &Collect;
            lua_pop(L, 2);
            return bound;
        }

        // Destroys the holder once; the metatable is taken away so that the
        // emptied userdata can be neither used nor finalised again.
        int Collect(lua_State* L)
        {
            if (!IsBoundUserdata(L, 1))
                return 0;
            static_cast<Holder*>(lua_touserdata(L, 1))->~Holder();
            lua_pushnil(L);
            lua_setmetatable(L, 1);
            return 0;
        }

        void SetClosure(lua_State* L, const TypeInfo& info, const char* field, lua_CFunction function)
        {
            lua_pushlightuserdata(L, const_cast<TypeInfo*>(&info));
            lua_pushcclosure(L, function, 1);
            lua_setfield(L, -2, field);
        }
    }

    void RegisterType(lua_State* L, const void* key, const char* name, const TypeInfo& info, lua_CFunction equal,
                      bool global)
    {
        lua_pushlightuserdata(L, const_cast<void*>(key));
        lua_newtable(L);
        lua_pushstring(L, name);
        lua_setfield(L, -2, "__name");
        SetClosure(L, info, "__index", &Index);
        SetClosure(L, info, "__newindex", &NewIndex);
        lua_pushcfunction(L, &Collect);
        lua_setfield(L, -2, "__gc");
        lua_pushcfunction(L, equal);
        lua_setfield(L, -2, "__eq");
        if (info.length != nullptr)
        {
            lua_pushcfunction(L, info.length);
            lua_setfield(L, -2, "__len");
        }
        lua_rawset(L, LUA_REGISTRYINDEX);

        if (!global)
            return;
        lua_newtable(L);
        if (info.construct != nullptr)
        {
            lua_pushcfunction(L, info.construct);
            lua_setfield(L, -2, "new");
        }
        lua_setglobal(L, name);
    }
}
