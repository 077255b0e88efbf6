#pragma once

#include "scripting/LuaUsertype.h"

#include <algorithm>
#include <cstddef>

namespace Lua
{
    // An element of a bound container that Lua reads: it keeps its container
    // alive (through the userdata's environment table) and finds the element by
    // position on every use, so a list that shrank or moved its storage never
    // hands out freed memory; a use after the element is gone raises a Lua
    // error.
    template <class C>
    class ElementHolder final : public Holder
    {
    public:
        explicit ElementHolder(size_t position) : position(position) {}

        void* Resolve(lua_State* L, int self) override
        {
            lua_getfenv(L, self);
            lua_rawgeti(L, -1, 1);
            C* container = ToObject<C>(L, -1);
            lua_pop(L, 2);
            if (container == nullptr || position >= container->size())
                throw Error("sol: the container element this value refers to no longer exists");
            return &(*container)[position];
        }

    private:
        size_t position;
    };

    // The operations a bound vector offers Lua, with positions counted from 1:
    // list[i] and list[i] = v, #list, and the methods at, get, set, size,
    // empty, add, insert, erase, clear, find, index_of, next and pairs. Reading
    // an element of a bound type gives a reference to it inside the list (see
    // ElementHolder); other elements are copied. find and index_of compare
    // with the element's operator==. Reads out of range give nil; writes out
    // of range raise a Lua error.
    template <class C>
    struct Container
    {
        using Element = typename C::value_type;

        static void Register(lua_State* L, const char* name) { RegisterUsertype<C>(L, name, kInfo, false); }

    private:
        static constexpr bool kElementIsObject = requires { Value<Element>::kObject; };

        // The 0-based position of the Lua index at `index`; 0 and negative
        // indices wrap to positions beyond any list.
        static size_t Position(lua_State* L, int index) { return static_cast<size_t>(CheckInteger(L, index) - 1); }

        // Leaves the container at stack index 1 alive for as long as the element.
        static void PushElement(lua_State* L, C& list, size_t position)
        {
            if constexpr (kElementIsObject)
            {
                PushHolder<Element, ElementHolder<C>>(L, position);
                lua_createtable(L, 1, 0);
                lua_pushvalue(L, 1);
                lua_rawseti(L, -2, 1);
                lua_setfenv(L, -2);
            }
            else
            {
                Push(L, list[position]);
            }
        }

        // The element, or nil for a position past the end.
        static int PushElementOrNil(lua_State* L, C& list, size_t position)
        {
            if (position < list.size())
                PushElement(L, list, position);
            else
                lua_pushnil(L);
            return 1;
        }

        static int GetAt(lua_State* L)
        {
            C& list = CheckSelf<C>(L, 1);
            return PushElementOrNil(L, list, Position(L, 2));
        }

        // Setting nil erases; setting one past the end appends.
        static int SetAt(lua_State* L)
        {
            C& list = CheckSelf<C>(L, 1);
            size_t position = Position(L, 2);
            if (lua_isnil(L, 3))
            {
                if (position < list.size())
                    list.erase(list.begin() + static_cast<ptrdiff_t>(position));
                return 0;
            }
            if (position < list.size())
                list[position] = Get<Element>(L, 3);
            else if (position == list.size())
                list.push_back(Get<Element>(L, 3));
            else
                throw Error("sol: out of bounds (too big) for set on the container");
            return 0;
        }

        static int Size(lua_State* L)
        {
            Push(L, CheckSelf<C>(L, 1).size());
            return 1;
        }

        static int Empty(lua_State* L)
        {
            lua_pushboolean(L, CheckSelf<C>(L, 1).empty());
            return 1;
        }

        static int Add(lua_State* L)
        {
            C& list = CheckSelf<C>(L, 1);
            list.push_back(Get<Element>(L, 2));
            return 0;
        }

        static int Insert(lua_State* L)
        {
            C& list = CheckSelf<C>(L, 1);
            size_t position = Position(L, 2);
            if (position > list.size())
                throw Error("sol: out of bounds for insert on the container");
            list.insert(list.begin() + static_cast<ptrdiff_t>(position), Get<Element>(L, 3));
            return 0;
        }

        static int Erase(lua_State* L)
        {
            C& list = CheckSelf<C>(L, 1);
            size_t position = Position(L, 2);
            if (position >= list.size())
                throw Error("sol: out of bounds for erase on the container");
            list.erase(list.begin() + static_cast<ptrdiff_t>(position));
            return 0;
        }

        static int Clear(lua_State* L)
        {
            CheckSelf<C>(L, 1).clear();
            return 0;
        }

        static size_t Search(lua_State* L, C& list)
        {
            Element wanted = Get<Element>(L, 2);
            return static_cast<size_t>(std::find(list.begin(), list.end(), wanted) - list.begin());
        }

        static int Find(lua_State* L)
        {
            C& list = CheckSelf<C>(L, 1);
            return PushElementOrNil(L, list, Search(L, list));
        }

        static int IndexOf(lua_State* L)
        {
            C& list = CheckSelf<C>(L, 1);
            size_t position = Search(L, list);
            if (position < list.size())
                Push(L, position + 1);
            else
                lua_pushnil(L);
            return 1;
        }

        // next(list, index): the following index and its element, or nil at
        // the end; nil starts at the first element.
        static int Next(lua_State* L)
        {
            C& list = CheckSelf<C>(L, 1);
            size_t position = lua_isnoneornil(L, 2) ? 0 : Position(L, 2) + 1;
            if (position >= list.size())
            {
                lua_pushnil(L);
                return 1;
            }
            Push(L, position + 1);
            PushElement(L, list, position);
            return 2;
        }

        static int Pairs(lua_State* L)
        {
            CheckSelf<C>(L, 1);
            lua_pushcfunction(L, &Protected<&Next>);
            lua_pushvalue(L, 1);
            lua_pushnil(L);
            return 3;
        }

        static constexpr Member kMembers[] = {
            {"at", nullptr, nullptr, &Protected<&GetAt>},
            {"get", nullptr, nullptr, &Protected<&GetAt>},
            {"set", nullptr, nullptr, &Protected<&SetAt>},
            {"size", nullptr, nullptr, &Protected<&Size>},
            {"empty", nullptr, nullptr, &Protected<&Empty>},
            {"add", nullptr, nullptr, &Protected<&Add>},
            {"insert", nullptr, nullptr, &Protected<&Insert>},
            {"erase", nullptr, nullptr, &Protected<&Erase>},
            {"clear", nullptr, nullptr, &Protected<&Clear>},
            {"find", nullptr, nullptr, &Protected<&Find>},
            {"index_of", nullptr, nullptr, &Protected<&IndexOf>},
            {"next", nullptr, nullptr, &Protected<&Next>},
            {"pairs", nullptr, nullptr, &Protected<&Pairs>},
        };

        static constexpr TypeInfo kInfo{kMembers, nullptr, &Protected<&GetAt>, &Protected<&SetAt>,
                                        &Protected<&Size>};
    };
}
