/*
 * Implements the checked readers and the string push declared in LuaValue.h. Each reader tests the
 * exact Lua type with lua_type before converting, so numeric strings and numbers never stand in
 * for one another. On a mismatch it throws Lua::Error whose text gives the stack index, the
 * expected type, the received type and an optional reason.
 */
#include "scripting/LuaValue.h"

#include <cmath>
#include <cstring>

namespace Lua
{
    namespace
    {
        [[noreturn]] void ThrowExpected(lua_State* L, int index, const char* expected, const char* reason)
        {
            // The message has the form "stack index 2, expected number, received string", with ":
            // reason" added when a reason is given.
            std::string text = "stack index " + std::to_string(index) + ", expected " + expected + ", received " +
                               TypeNameAt(L, index);
            if (reason != nullptr)
                text += std::string(": ") + reason;
            throw Error(text);
        }
    }

    lua_Number CheckNumber(lua_State* L, int index)
    {
        // lua_type is tested rather than lua_isnumber, because lua_isnumber also accepts strings
        // such as "12".
        if (lua_type(L, index) != LUA_TNUMBER)
            ThrowExpected(L, index, "number", "not a numeric type");
        return lua_tonumber(L, index);
    }

    uint64_t CheckInteger(lua_State* L, int index)
    {
        constexpr double kTwoTo63 = 9223372036854775808.0;
        constexpr double kTwoTo64 = 18446744073709551616.0;
        double value = CheckNumber(L, index);
        // NaN and the infinities fail the isfinite test, and 2.5 fails the floor test, so only
        // integral values go on.
        if (!std::isfinite(value) || std::floor(value) != value)
            ThrowExpected(L, index, "number", "not a numeric type or numeric string (the number has a fraction)");
        // Integral doubles this large are multiples of 2^11, so every step is exact.
        if (value >= kTwoTo63 || value < -kTwoTo63)
        {
            // Converting a double outside the int64 range to int64 is undefined, so the value is
            // first brought into [-2^63, 2^63). For example, 2^64 + 2048 becomes 2048, and 2^63
            // becomes -2^63.
            value = std::fmod(value, kTwoTo64);
            if (value >= kTwoTo63)
                value -= kTwoTo64;
            else if (value < -kTwoTo63)
                value += kTwoTo64;
        }
        // The int64 step keeps negatives defined, and the unsigned step wraps them modulo 2^64, so
        // -1 becomes 2^64 - 1.
        return static_cast<uint64_t>(static_cast<int64_t>(value));
    }

    bool Value<bool>::Get(lua_State* L, int index)
    {
        if (lua_type(L, index) != LUA_TBOOLEAN)
            ThrowExpected(L, index, "boolean", nullptr);
        return lua_toboolean(L, index) != 0;
    }

    std::string_view CheckString(lua_State* L, int index)
    {
        if (lua_type(L, index) != LUA_TSTRING)
            ThrowExpected(L, index, "string", nullptr);
        size_t size = 0;
        // The pointer refers to Lua's own string, so the view is valid only while that string
        // stays reachable in the state.
        const char* text = lua_tolstring(L, index, &size);
        return std::string_view(text, size);
    }

    void PushStringCopy(lua_State* L, const char* text, size_t size)
    {
        // Strings of up to 256 bytes are copied into a stack buffer and longer ones into a heap
        // string. In both cases lua_pushlstring reads only the copy, so freeing the source during
        // the push does no harm.
        constexpr size_t kInlineBytes = 256;
        if (size <= kInlineBytes)
        {
            char copy[kInlineBytes];
            std::memcpy(copy, text, size);
            lua_pushlstring(L, copy, size);
            return;
        }
        const std::string copy(text, size);
        lua_pushlstring(L, copy.data(), copy.size());
    }

    void ThrowNotATable(lua_State* L, int index)
    {
        ThrowExpected(L, index, "table", "value is not a table or a userdata that can behave like one");
    }
}
