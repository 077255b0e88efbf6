#pragma once

#include "scripting/LuaObject.h"

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace Lua
{
    // The integral value of the Lua number at `index`, reduced modulo 2^64, so
    // that casting it to a narrower integer keeps it modulo that width (300
    // becomes 44 in 8 bits). Throws Lua::Error for a non-number ("not a
    // numeric type") and for a fraction or a non-finite number ("not a numeric
    // type or numeric string"); numeric strings are refused too.
    uint64_t CheckInteger(lua_State* L, int index);

    // The Lua number at `index`; anything else (numeric strings included)
    // throws Lua::Error ("not a numeric type").
    lua_Number CheckNumber(lua_State* L, int index);

    // How a C++ type crosses into and out of Lua. Push leaves one value on the
    // stack; Get reads the value at a stack index and throws Lua::Error when it
    // has the wrong type. Class types not specialised below are bound
    // usertypes: pushed as a copy that Lua owns, read by copying the object.
    template <class T>
    struct Value
    {
        static constexpr bool kObject = true;
        static void Push(lua_State* L, const T& value) { PushHolder<T, OwnedHolder<T>>(L, value); }
        static void Push(lua_State* L, T&& value) { PushHolder<T, OwnedHolder<T>>(L, std::move(value)); }
        static T Get(lua_State* L, int index) { return CheckObject<T>(L, index); }
    };

    template <>
    struct Value<bool>
    {
        static void Push(lua_State* L, bool value) { lua_pushboolean(L, value); }
        static bool Get(lua_State* L, int index);
    };

    template <std::integral T>
    struct Value<T>
    {
        static void Push(lua_State* L, T value) { lua_pushnumber(L, static_cast<lua_Number>(value)); }
        static T Get(lua_State* L, int index) { return static_cast<T>(CheckInteger(L, index)); }
    };

    template <std::floating_point T>
    struct Value<T>
    {
        static void Push(lua_State* L, T value) { lua_pushnumber(L, static_cast<lua_Number>(value)); }
        static T Get(lua_State* L, int index) { return static_cast<T>(CheckNumber(L, index)); }
    };

    // The text of the Lua string at `index`; numbers are refused.
    std::string_view CheckString(lua_State* L, int index);

    // Pushes a copy of `size` bytes at `text`, which may belong to an object
    // that a finalizer frees while the push runs the collector.
    void PushStringCopy(lua_State* L, const char* text, size_t size);

    // Standard and framework strings alike. A string the caller owns (a
    // getter's result) is pushed as it is; one that belongs to a bound object
    // is copied first (see PushStringCopy).
    template <class Traits, class Alloc>
    struct Value<std::basic_string<char, Traits, Alloc>>
    {
        using String = std::basic_string<char, Traits, Alloc>;
        static void Push(lua_State* L, const String& value) { PushStringCopy(L, value.data(), value.size()); }
        static void Push(lua_State* L, String&& value) { lua_pushlstring(L, value.data(), value.size()); }
        static String Get(lua_State* L, int index)
        {
            std::string_view text = CheckString(L, index);
            return String(text.data(), text.size());
        }
    };

    // Throws the error for a value that is neither a list nor a table.
    [[noreturn]] void ThrowNotATable(lua_State* L, int index);

    // Vectors are bound containers (see LuaContainer.h). They are read from a
    // container of the same type or from a Lua table holding the elements at
    // consecutive integer keys, starting at 1, or at 0 when that key is set, up
    // to the first missing key. An element of the wrong type throws before
    // anything is returned, so a failed assignment changes nothing.
    template <class V, class Alloc>
    struct Value<std::vector<V, Alloc>>
    {
        using Vector = std::vector<V, Alloc>;
        static void Push(lua_State* L, const Vector& value) { PushHolder<Vector, OwnedHolder<Vector>>(L, value); }
        static void Push(lua_State* L, Vector&& value)
        {
            PushHolder<Vector, OwnedHolder<Vector>>(L, std::move(value));
        }
        static Vector Get(lua_State* L, int index)
        {
            index = AbsoluteIndex(L, index);
            if (Vector* list = ToObject<Vector>(L, index))
                return *list;
            if (!lua_istable(L, index))
                ThrowNotATable(L, index);
            Vector result;
            lua_rawgeti(L, index, 0);
            int key = lua_isnil(L, -1) ? 1 : 0;
            lua_pop(L, 1);
            for (;; ++key)
            {
                lua_rawgeti(L, index, key);
                if (lua_isnil(L, -1))
                {
                    lua_pop(L, 1);
                    return result;
                }
                result.push_back(Value<V>::Get(L, -1));
                lua_pop(L, 1);
            }
        }
    };

    // Pushes any value through its Value trait, references and const removed.
    template <class T>
    void Push(lua_State* L, T&& value)
    {
        Value<std::remove_cvref_t<T>>::Push(L, std::forward<T>(value));
    }

    template <class T>
    std::remove_cvref_t<T> Get(lua_State* L, int index)
    {
        return Value<std::remove_cvref_t<T>>::Get(L, index);
    }
}
