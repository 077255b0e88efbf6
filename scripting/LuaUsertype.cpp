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

        // __gc, a closure over the type's registry key: destroys the holder
        // of a userdata whose metatable is that type's, once. Anything else
        // (a value it was copied to, or handed by hand) is left alone. The
        // metatable is taken away so that the emptied userdata can be neither
        // used nor finalised again.
        int Collect(lua_State* L)
        {
            Holder* holder = HolderAt(L, 1, lua_touserdata(L, lua_upvalueindex(1)));
            if (holder == nullptr)
                return 0;
            holder->~Holder();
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
        lua_pushlightuserdata(L, const_cast<void*>(key));
        lua_pushcclosure(L, &Collect, 1);
        lua_setfield(L, -2, "__gc");
        // getmetatable gives false and the table stays out of Lua's reach, so
        // no mod can take __gc away (leaking every object) or copy it.
        lua_pushboolean(L, 0);
        lua_setfield(L, -2, "__metatable");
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
