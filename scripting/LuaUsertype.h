#pragma once

#include "scripting/LuaValue.h"

#include <concepts>
#include <functional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

namespace Lua
{
    // One member of a bound type. A property or field has `get` and, unless it
    // is read-only, `set`; a method has `method`. The accessors are called with
    // the object at stack index 1, the key at 2 and, for `set`, the new value
    // at 3; they push one result (get) or none (set).
    struct Member
    {
        const char* name;
        lua_CFunction get = nullptr;
        lua_CFunction set = nullptr;
        lua_CFunction method = nullptr;
    };

    // Everything the metatable of a bound type dispatches to. Must have static
    // storage: the metatables of every state point at it. Types without a
    // constructor leave `construct` null; only containers set the index
    // accessors (integer keys) and `length` (the # operator).
    struct TypeInfo
    {
        std::span<const Member> members;
        lua_CFunction construct = nullptr;
        lua_CFunction indexGet = nullptr;
        lua_CFunction indexSet = nullptr;
        lua_CFunction length = nullptr;
    };

    // Builds the metatable of a type under the registry key `key` (replacing
    // one registered before) and, when `global` is set, a global table called
    // `name` holding the constructor under "new". Reading an unknown member
    // gives nil; writing one raises "sol: cannot set (new_index) into this
    // object: no defined new_index operation on usertype"; writing a member
    // without `set` raises "sol: cannot write to a readonly property".
    void RegisterType(lua_State* L, const void* key, const char* name, const TypeInfo& info, lua_CFunction equal,
                      bool global);

    namespace details
    {
        // Parameter types of a bound callable after the object: the
        // parameters of a member function, or all but the first of a lambda.
        template <class F>
        struct Signature;
        template <class R, class C, class... A>
        struct Signature<R (C::*)(A...)>
        {
            using Args = std::tuple<A...>;
        };
        template <class R, class C, class... A>
        struct Signature<R (C::*)(A...) const> : Signature<R (C::*)(A...)>
        {
        };
        template <class R, class C, class... A>
        struct Signature<R (C::*)(A...) noexcept> : Signature<R (C::*)(A...)>
        {
        };
        template <class R, class C, class... A>
        struct Signature<R (C::*)(A...) const noexcept> : Signature<R (C::*)(A...)>
        {
        };
        template <class R, class Self, class... A>
        struct Signature<R (*)(Self, A...)>
        {
            using Args = std::tuple<A...>;
        };
        template <class M>
        struct LambdaSignature;
        template <class R, class C, class Self, class... A>
        struct LambdaSignature<R (C::*)(Self, A...) const>
        {
            using Args = std::tuple<A...>;
        };
        template <class F>
            requires std::is_class_v<F>
        struct Signature<F> : LambdaSignature<decltype(&F::operator())>
        {
        };

        // Calls `function` on `self` with the Lua arguments from stack index
        // `first` on, each read through its Value trait; pushes the result.
        template <auto Function, class T, class... A, size_t... I>
        int InvokeWithArguments(lua_State* L, T& self, int first, std::tuple<A...>*, std::index_sequence<I...>)
        {
            std::tuple<std::remove_cvref_t<A>...> arguments{Get<A>(L, first + static_cast<int>(I))...};
            using Result = decltype(std::invoke(Function, self, std::get<I>(std::move(arguments))...));
            if constexpr (std::is_void_v<Result>)
            {
                std::invoke(Function, self, std::get<I>(std::move(arguments))...);
                return 0;
            }
            else
            {
                Push(L, std::invoke(Function, self, std::get<I>(std::move(arguments))...));
                return 1;
            }
        }

        template <auto Function, class T>
        int Invoke(lua_State* L, T& self, int first)
        {
            using Args = typename Signature<decltype(Function)>::Args;
            return InvokeWithArguments<Function>(L, self, first, static_cast<Args*>(nullptr),
                                                 std::make_index_sequence<std::tuple_size_v<Args>>());
        }

        template <class T>
        struct FieldType;
        template <class M, class C>
        struct FieldType<M C::*>
        {
            using Type = M;
        };
    }

    // The entries of a bound type's member table, one mechanism for all:
    //   Property<Getter, Setter>("name")  Getter(T&) reads, Setter(T&, v) writes;
    //                                    without Setter the member is read-only
    //   Field<&T::member>("name")        reads and writes the data member
    //   Method<Function>("name")         called as object:name(...)
    // Getters and setters are member functions, or free functions and
    // captureless lambdas whose first parameter is T&. Values cross through Lua::Value; a wrong value
    // raises a Lua error and leaves the object unchanged.
    template <class T>
    struct Members
    {
        template <auto Getter, auto Setter = nullptr>
        static constexpr Member Property(const char* name)
        {
            if constexpr (std::is_null_pointer_v<decltype(Setter)>)
                return Member{name, &Protected<&GetBody<Getter>>};
            else
                return Member{name, &Protected<&GetBody<Getter>>, &Protected<&SetBody<Setter>>};
        }

        template <auto DataMember>
        static constexpr Member Field(const char* name)
        {
            return Member{name, &Protected<&FieldGetBody<DataMember>>, &Protected<&FieldSetBody<DataMember>>};
        }

        template <auto Function>
        static constexpr Member Method(const char* name)
        {
            return Member{name, nullptr, nullptr, &Protected<&MethodBody<Function>>};
        }

        // The default constructor, for TypeInfo::construct: T.new() or T:new().
        static int Construct(lua_State* L)
        {
            return Protect(L, [](lua_State* L) {
                int top = lua_gettop(L);
                if (top > 1 || (top == 1 && !lua_istable(L, 1)))
                    throw Error("sol: no matching function call takes this number of arguments and the specified "
                                "types");
                PushHolder<T, OwnedHolder<T>>(L);
                return 1;
            });
        }

        // The __eq of T: operator== where T has one, otherwise the same object.
        static int Equal(lua_State* L)
        {
            return Protect(L, [](lua_State* L) {
                T* left = ToObject<T>(L, 1);
                T* right = ToObject<T>(L, 2);
                bool equal;
                if constexpr (std::equality_comparable<T>)
                    equal = left != nullptr && right != nullptr && *left == *right;
                else
                    equal = left == right;
                lua_pushboolean(L, equal);
                return 1;
            });
        }

    private:
        template <auto Getter>
        static int GetBody(lua_State* L)
        {
            Push(L, std::invoke(Getter, CheckSelf<T>(L, 1)));
            return 1;
        }

        // The new value is read before the object is resolved, so that nothing
        // runs between resolving and writing.
        template <auto Setter>
        static int SetBody(lua_State* L)
        {
            using Argument = std::tuple_element_t<0, typename details::Signature<decltype(Setter)>::Args>;
            auto value = Get<Argument>(L, 3);
            std::invoke(Setter, CheckSelf<T>(L, 1), std::move(value));
            return 0;
        }

        template <auto DataMember>
        static int FieldGetBody(lua_State* L)
        {
            Push(L, CheckSelf<T>(L, 1).*DataMember);
            return 1;
        }

        template <auto DataMember>
        static int FieldSetBody(lua_State* L)
        {
            auto value = Get<typename details::FieldType<decltype(DataMember)>::Type>(L, 3);
            CheckSelf<T>(L, 1).*DataMember = std::move(value);
            return 0;
        }

        template <auto Function>
        static int MethodBody(lua_State* L)
        {
            return details::Invoke<Function>(L, CheckSelf<T>(L, 1), 2);
        }
    };

    // Registers T in the state with the given member table (see RegisterType).
    template <class T>
    void RegisterUsertype(lua_State* L, const char* name, const TypeInfo& info, bool global = true)
    {
        RegisterType(L, &TypeKey<T>, name, info, &Members<T>::Equal, global);
    }
}
