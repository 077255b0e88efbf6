#pragma once

#include "scripting/LuaError.h"

#include <new>
#include <utility>

namespace Lua
{
    // What the userdata of a bound object holds: the way to the C++ object.
    // Lua's garbage collector runs the holder's destructor. Kinds: a copy owned
    // by Lua, a pointer to an object that outlives the state, or a handle that
    // looks its object up on every use (players, container elements).
    class Holder
    {
    public:
        virtual ~Holder() = default;

        // The object, or throws Lua::Error when it no longer exists. `self` is
        // the absolute stack index of the userdata; the stack is left as found.
        virtual void* Resolve(lua_State* L, int self) = 0;
    };

    // An object that belongs to Lua, destroyed when Lua collects it.
    template <class T>
    class OwnedHolder final : public Holder
    {
    public:
        template <class... Args>
        explicit OwnedHolder(Args&&... args) : value(std::forward<Args>(args)...)
        {
        }
        void* Resolve(lua_State*, int) override { return &value; }

    private:
        T value;
    };

    // An object owned elsewhere that outlives the Lua state (the server's World).
    template <class T>
    class PointerHolder final : public Holder
    {
    public:
        explicit PointerHolder(T* object) : object(object) {}
        void* Resolve(lua_State*, int) override { return object; }

    private:
        T* object;
    };

    // The registry key of T's metatable: the address of this variable.
    template <class T>
    inline const char TypeKey = 0;

    // An absolute form of a stack index, stable while values are pushed.
    inline int AbsoluteIndex(lua_State* L, int index)
    {
        return (index < 0 && index > LUA_REGISTRYINDEX) ? lua_gettop(L) + index + 1 : index;
    }

    // Pushes the metatable registered under `key`; throws Lua::Error when the
    // type was never registered in this state.
    void PushMetatable(lua_State* L, const void* key);

    // The holder of the userdata at `index` when its metatable is the one under
    // `key`; null for any other value.
    Holder* HolderAt(lua_State* L, int index, const void* key);

    // Throws the binding layer's "wrong type" error for the value at `index`.
    [[noreturn]] void ThrowWrongType(lua_State* L, int index, const void* key);

    // Pushes a new userdata of type T holding an H built from `args`. Throws
    // Lua::Error when T is not registered, or what H's constructor throws.
    // The holder is built before the userdata is allocated: the allocation may
    // run the collector, whose finalizers may change or free what `args`
    // refer to (a player's gear list, an element of a list).
    template <class T, class H, class... Args>
    void PushHolder(lua_State* L, Args&&... args)
    {
        static_assert(alignof(H) <= 8, "LuaJIT aligns userdata to 8 bytes");
        H holder(std::forward<Args>(args)...);
        PushMetatable(L, &TypeKey<T>);
        void* block = lua_newuserdata(L, sizeof(H));
        new (block) H(std::move(holder));
        lua_pushvalue(L, -2);
        lua_setmetatable(L, -2);
        lua_remove(L, -2);
    }

    // The T at `index`, or null when the value there is not a T. Throws
    // Lua::Error when it is a T whose object no longer exists.
    template <class T>
    T* ToObject(lua_State* L, int index)
    {
        index = AbsoluteIndex(L, index);
        Holder* holder = HolderAt(L, index, &TypeKey<T>);
        return holder == nullptr ? nullptr : static_cast<T*>(holder->Resolve(L, index));
    }

    // The T at `index`; throws Lua::Error for any other value.
    template <class T>
    T& CheckObject(lua_State* L, int index)
    {
        T* object = ToObject<T>(L, index);
        if (object == nullptr)
            ThrowWrongType(L, index, &TypeKey<T>);
        return *object;
    }

    // The object a member function is called on, with the error that tells a
    // mod author to use ':' when it is missing.
    template <class T>
    T& CheckSelf(lua_State* L, int index)
    {
        if (lua_isnoneornil(L, index))
            throw Error("sol: received nil for 'self' argument (use ':' for accessing member functions, make sure "
                        "member variables are preceeded by the actual object with '.' syntax)");
        return CheckObject<T>(L, index);
    }
}
