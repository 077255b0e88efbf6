// The binding layer on its own, over small test types.
#include "scripting/LuaContainer.h"
#include "scripting/LuaFunction.h"
#include "scripting/LuaUsertype.h"
#include "server/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    // `hidden` is not bound to Lua but takes part in defaulted equality. Two Items that look
    // identical from Lua can therefore still compare unequal.
    struct Item
    {
        std::string name;
        uint8_t slot = 0;
        bool flag = false;
        // Not bound, but part of equality.
        int hidden = 0;
        // Compares all four members; the binding uses it for Lua's == on Items, as
        // EqualityUsesOperator and HiddenFieldsTakePartInEqualityAndSurviveCopies show.
        bool operator==(const Item&) const = default;
    };
    using ItemList = std::vector<Item>;
    using NumberList = std::vector<int>;

    // Has no operator==, so Lua equality on Samples falls back to identity
    // (EqualityWithoutOperatorIsIdentity). A default Sample has count 5 and name "start", and
    // GetId always gives 7.
    class Sample
    {
    public:
        int32_t GetCount() const { return count; }
        void SetCount(int32_t value) { count = value; }
        uint8_t GetSmall() const { return small; }
        void SetSmall(uint8_t value) { small = value; }
        uint32_t GetId() const { return 7; }
        std::string GetName() const { return name; }
        void SetName(const std::string& value) { name = value; }
        // Returned by const reference, yet Lua receives a copy: adding to the list read from Lua
        // leaves this vector unchanged until it is assigned back.
        const ItemList& GetItems() const { return items; }
        void SetItems(ItemList value) { items = std::move(value); }
        int Add(int a, int b) const { return a + b; }
        void Touch() { ++touched; }

        int32_t count = 5;
        uint8_t small = 0;
        std::string name = "start";
        ItemList items;
        int touched = 0;
    };

    // Objects that may disappear while Lua still holds a value for them.
    std::map<int, Sample> g_registry;

    // Resolves the object by key on every access instead of keeping a pointer. Once the key is
    // erased, any use from Lua, == included, raises "sample is gone".
    class LookupHolder final : public Lua::Holder
    {
    public:
        explicit LookupHolder(int key) : key(key) {}
        void* Resolve(lua_State*, int) override
        {
            // The pointer returned stays valid only while the map entry exists; the next access
            // looks it up again.
            auto found = g_registry.find(key);
            if (found == g_registry.end())
                throw Lua::Error("sample is gone");
            return &found->second;
        }

    private:
        int key;
    };

    using SampleMembers = Lua::Members<Sample>;
    // Properties with only a getter (id and the lambda for touched) are read-only, and writing
    // them raises "cannot write to a readonly property".
    constexpr Lua::Member kSampleMembers[] = {
        SampleMembers::Property<&Sample::GetCount, &Sample::SetCount>("count"),
        SampleMembers::Property<&Sample::GetSmall, &Sample::SetSmall>("small"),
        SampleMembers::Property<&Sample::GetId>("id"),
        SampleMembers::Property<&Sample::GetName, &Sample::SetName>("name"),
        SampleMembers::Property<&Sample::GetItems, &Sample::SetItems>("items"),
        SampleMembers::Property<[](Sample& s) { return s.touched; }>("touched"),
        SampleMembers::Method<&Sample::Add>("Add"),
        SampleMembers::Method<&Sample::Touch>("Touch"),
    };
    // Construct backs Sample.new(), which builds a default Sample separate from the fixture's one
    // and refuses arguments.
    constexpr Lua::TypeInfo kSampleType{kSampleMembers, &SampleMembers::Construct};

    using ItemMembers = Lua::Members<Item>;
    // Fields are bound directly to the members; `hidden` is left out on purpose of the test above.
    constexpr Lua::Member kItemMembers[] = {
        ItemMembers::Field<&Item::name>("name"),
        ItemMembers::Field<&Item::slot>("slot"),
        ItemMembers::Field<&Item::flag>("flag"),
    };
    constexpr Lua::TypeInfo kItemType{kItemMembers, &ItemMembers::Construct};

    class LuaBindingTest : public ::testing::Test
    {
    protected:
        // Each test gets a new state with both types and both list containers registered. The
        // global `sample` is a PointerHolder to the fixture's own member, so writes from Lua land
        // in `sample` and can be checked from C++.
        void SetUp() override
        {
            L = luaL_newstate();
            Lua::SetUpState(L);
            luaL_openlibs(L);
            Lua::RegisterUsertype<Sample>(L, "Sample", kSampleType);
            Lua::RegisterUsertype<Item>(L, "Item", kItemType);
            Lua::Container<ItemList>::Register(L, "ItemList");
            Lua::Container<NumberList>::Register(L, "NumberList");
            Lua::PushHolder<Sample, Lua::PointerHolder<Sample>>(L, &sample);
            lua_setglobal(L, "sample");
        }

        // g_registry outlives the fixture, so it is emptied here for the next test after the state
        // is closed.
        void TearDown() override
        {
            lua_close(L);
            g_registry.clear();
        }

        // Runs `code`; the error text (with traceback) when it fails.
        std::optional<std::string> Run(const std::string& code)
        {
            // The handler sits below the chunk and its index is given to lua_pcall, so runtime
            // errors come back with a traceback.
            Lua::PushDefaultHandler(L);
            int handler = lua_gettop(L);
            std::optional<std::string> error;
            // If loading fails, lua_pcall is skipped; either way the message is on top of the
            // stack.
            if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != 0 || lua_pcall(L, 0, 0, handler) != 0)
                error = lua_tostring(L, -1);
            // Drops the handler and any error, leaving the stack empty for the next Run.
            lua_settop(L, 0);
            return error;
        }

        lua_State* L = nullptr;
        Sample sample;
    };

    struct Case
    {
        const char* name;
        const char* code;
        // Empty: the code must run without error (its asserts included).
        const char* error;
    };
    void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

    // Worked numbers for the integer cases: small 300 → 44 and -1 → 255 (mod 256), count
    // 4294967297 = 2^32 + 1 → 1, 2^64 + 2^12 → 4096, and slot 258 → 2. Values that are not whole
    // numbers, such as 12.5 or math.huge, are refused rather than truncated. Strings and booleans
    // are refused where numbers are expected. A table read into a list starts at key 0 when
    // present and stops at the first nil.
    const Case kCases[] = {
        {"PropertyReadsLiveObject", "assert(sample.count == 5 and sample.name == 'start' and sample.id == 7)", ""},
        {"PropertyWritesThrough", "sample.count = -3 assert(sample.count == -3)", ""},
        {"EightBitKeepsModulo256", "sample.small = 300 assert(sample.small == 44) sample.small = -1 "
                                   "assert(sample.small == 255)",
         ""},
        {"ThirtyTwoBitWraps", "sample.count = 4294967297 assert(sample.count == 1)", ""},
        {"HugeIntegralNumberWraps", "sample.count = 2^64 + 2^12 assert(sample.count == 4096)", ""},
        {"FractionRefused", "sample.count = 12.5", "not a numeric type or numeric string"},
        {"InfinityRefused", "sample.count = math.huge", "not a numeric type or numeric string"},
        {"NumericStringRefused", "sample.small = '3'", "not a numeric type"},
        {"BooleanForNumberRefused", "sample.count = true", "not a numeric type"},
        {"NumberForStringRefused", "sample.name = 5", "expected string"},
        {"ReadOnlyProperty", "sample.id = 1", "sol: cannot write to a readonly property"},
        {"LambdaPropertyIsReadOnly", "sample.touched = 1", "sol: cannot write to a readonly property"},
        {"UnknownMemberWrite", "sample.minutes = 1",
         "sol: cannot set (new_index) into this object: no defined new_index operation on usertype"},
        {"UnknownMemberReadsNil", "assert(sample.minutes == nil)", ""},
        {"MethodWithArguments", "assert(sample:Add(2, 3) == 5)", ""},
        {"MethodWithWrongArgument", "sample:Add(2, 'x')", "not a numeric type"},
        {"MethodThroughDot",
         "sample.Touch()",
         "sol: received nil for 'self' argument (use ':' for accessing member functions, make sure member variables "
         "are preceeded by the actual object with '.' syntax)"},
        {"MethodOnWrongObject", "sample.Touch(Item.new())", "expected Sample, received userdata"},
        {"ConstructorMakesDefaults", "local s = Sample.new() assert(s.count == 5) s.count = 1 "
                                     "assert(sample.count == 5) local t = Sample:new() assert(t.count == 5)",
         ""},
        {"ConstructorRefusesArguments", "Sample.new(1)", "no matching function call"},
        {"FieldsReadAndWrite", "local i = Item.new() assert(i.name == '' and i.slot == 0 and i.flag == false) "
                               "i.name = 'hat' i.slot = 258 i.flag = true "
                               "assert(i.name == 'hat' and i.slot == 2 and i.flag == true)",
         ""},
        {"BooleanFieldRefusesNumber", "Item.new().flag = 1", "expected boolean"},
        {"EqualityUsesOperator", "local a, b = Item.new(), Item.new() assert(a == b) b.slot = 1 assert(a ~= b)", ""},
        {"EqualityWithoutOperatorIsIdentity", "assert(sample == sample) assert(Sample.new() ~= Sample.new())", ""},
        {"DifferentTypesNeverEqual", "assert(Item.new() ~= Sample.new())", ""},
        {"ListReadIsACopy", "local l = sample.items l:add(Item.new()) assert(#l == 1 and #sample.items == 0)", ""},
        {"ListAssignedBack", "local l = sample.items l:add(Item.new()) sample.items = l assert(#sample.items == 1)",
         ""},
        {"TableAssigned", "local a = Item.new() a.slot = 9 sample.items = {a, Item.new()} "
                          "assert(#sample.items == 2 and sample.items[1].slot == 9)",
         ""},
        {"TableFromKeyZero", "local a = Item.new() a.slot = 1 local b = Item.new() b.slot = 2 "
                             "sample.items = {[0] = a, b} assert(#sample.items == 2 and sample.items[1].slot == 1)",
         ""},
        {"TableStopsAtFirstHole", "sample.items = {Item.new(), nil, Item.new()} assert(#sample.items == 1)", ""},
        {"EmptyTableClears", "sample.items = {Item.new()} sample.items = {} assert(#sample.items == 0)", ""},
        {"TableWithWrongElement", "sample.items = {Item.new(), 5}", "expected Item, received number"},
        {"NeitherListNorTable", "sample.items = 5", "value is not a table or a userdata that can behave like one"},
        {"ContainerOperations",
         "local l = sample.items assert(l:empty() and l:size() == 0) "
         "local a, b, c = Item.new(), Item.new(), Item.new() a.slot, b.slot, c.slot = 1, 2, 3 "
         "l:add(a) l:add(c) l:insert(2, b) assert(#l == 3 and l[2].slot == 2 and l:at(3).slot == 3) "
         "assert(l:get(4) == nil and l[0] == nil and l:index_of(c) == 3 and l:find(b) == b) "
         "local d = Item.new() d.slot = 4 assert(l:find(d) == nil and l:index_of(d) == nil) "
         "l:set(4, d) assert(#l == 4) l[1] = d assert(l[1].slot == 4) "
         "l:erase(1) assert(#l == 3 and l[1].slot == 2) l:set(1, nil) assert(#l == 2) "
         "l:clear() assert(l:empty())",
         ""},
        {"ElementIsAReferenceIntoTheList", "local l = sample.items l:add(Item.new()) l[1].slot = 7 "
                                           "assert(l[1].slot == 7) sample.items = l assert(sample.items[1].slot == 7)",
         ""},
        {"ElementOfClearedList", "local l = sample.items l:add(Item.new()) local e = l[1] l:clear() return e.slot",
         "no longer exists"},
        {"ElementKeepsListAlive", "local e = (function() local l = sample.items l:add(Item.new()) return l[1] end)() "
                                  "collectgarbage() collectgarbage() assert(e.slot == 0)",
         ""},
        {"SetBeyondEnd", "sample.items[3] = Item.new()", "out of bounds"},
        {"InsertBeyondEnd", "sample.items:insert(2, Item.new())", "out of bounds"},
        {"EraseMissing", "sample.items:erase(1)", "out of bounds"},
        {"IndexWithFraction", "return sample.items[1.5]", "not a numeric type or numeric string"},
        {"MetatablesAreOutOfReach",
         "assert(getmetatable(Item.new()) == false and getmetatable(sample.items) == false) "
         "getmetatable(sample).__gc = nil",
         "attempt to index a boolean value"},
        {"PairsAndNext",
         "local l = sample.items for i = 1, 3 do local x = Item.new() x.slot = i * 10 l:add(x) end "
         "local seen = {} for i, v in l:pairs() do seen[#seen + 1] = i * 1000 + v.slot end "
         "assert(#seen == 3 and seen[1] == 1010 and seen[3] == 3030) "
         "local k, v = l:next(nil) assert(k == 1 and v.slot == 10) assert(l:next(3) == nil)",
         ""},
    };

    // Each case runs in a fresh state built by the fixture's SetUp.
    class LuaBindingCases : public LuaBindingTest, public ::testing::WithParamInterface<Case>
    {
    };

    TEST_P(LuaBindingCases, RunsAsExpected)
    {
        const Case& c = GetParam();
        std::optional<std::string> error = Run(c.code);
        // An empty expectation means success. Otherwise the text only has to occur somewhere,
        // since the error also carries a location and a traceback.
        if (*c.error == '\0')
            EXPECT_FALSE(error.has_value()) << *error;
        else
        {
            ASSERT_TRUE(error.has_value());
            EXPECT_NE(error->find(c.error), std::string::npos) << *error;
        }
    }

    INSTANTIATE_TEST_SUITE_P(Table, LuaBindingCases, ::testing::ValuesIn(kCases),
                             [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

    // The finalizer of a bound type, taken out of its metatable as a mod
    // could before the metatables were protected, frees nothing but objects
    // of that type, wherever it is put.
    TEST_F(LuaBindingTest, CopiedFinalizerFreesOnlyItsOwnType)
    {
        // The address of TypeKey<ItemList> is the registry key of that type's metatable. Reading
        // it raw sidesteps the protected metatable and exposes its __gc as the global `gc`.
        lua_pushlightuserdata(L, const_cast<char*>(&Lua::TypeKey<ItemList>));
        lua_rawget(L, LUA_REGISTRYINDEX);
        lua_getfield(L, -1, "__gc");
        lua_setglobal(L, "gc");
        lua_settop(L, 0);
        // `gc` is fed a proxy, a file handle, a number and an Item, none of which it may free;
        // io.stdout must still write afterwards. On a real list, two calls free it once, and later
        // use raises instead of touching freed data.
        std::optional<std::string> error =
            Run("local proxy = newproxy(true) getmetatable(proxy).__gc = gc proxy = nil "
                "local files = getmetatable(io.stdout) local own = files.__gc files.__gc = gc "
                "gc(io.stdout) gc(5) gc(Item.new()) collectgarbage() collectgarbage() files.__gc = own "
                "assert(io.stdout:write('') ~= nil) "
                "local l = sample.items l:add(Item.new()) gc(l) gc(l) "
                "assert(not pcall(function() return l:size() end)) collectgarbage() collectgarbage()");
        EXPECT_FALSE(error.has_value()) << *error;
    }

    // Reads whose push runs the collector, whose finalizer then frees what is
    // being read: the value read is the one from before.
    TEST_F(LuaBindingTest, FinalizerThatFreesWhatIsReadMidPush)
    {
        // setpause 1 with a huge stepmul makes the next allocation run a full collection, which
        // finalizes the proxy and calls `f` in the middle of the read that follows; restore puts
        // both settings back to 200.
        const std::string prelude =
            "local long = string.rep('n', 64) "
            // The first allocation after this runs a whole cycle, which
            // finalizes the proxy that calls `f`. The proxy is dropped from
            // its register: registers the caller's frame covers are marked.
            "local function beforeNextAllocation(f) "
            "  local proxy = newproxy(true) getmetatable(proxy).__gc = f "
            "  collectgarbage('setpause', 1) collectgarbage('setstepmul', 1e9) collectgarbage() "
            "  proxy = nil "
            "end "
            "local function restore() collectgarbage('setpause', 200) collectgarbage('setstepmul', 200) end "
            "local x = Item.new() x.name = long ";
        // In both codes the finalizer empties or replaces the list being read, and the value
        // already read must still be the old one.
        for (const char* code : {
                 // A string field of a list element, the list cleared meanwhile.
                 "local l = sample.items l:add(x) local e = l[1] "
                 "beforeNextAllocation(function() l:clear() end) local name = e.name restore() "
                 "assert(name == long and #l == 0)",
                 // A list property, the object's list replaced meanwhile.
                 "sample.items = {x} beforeNextAllocation(function() sample.items = {} end) "
                 "local l = sample.items restore() assert(#l == 1 and l[1].name == long and #sample.items == 0)",
             })
        {
            // Prelude and case form one chunk, so the case sees the prelude's locals.
            std::optional<std::string> error = Run(prelude + code);
            EXPECT_FALSE(error.has_value()) << code << "\n" << *error;
        }
    }

    // Each case fails twice in the same state: the bound holds again once the
    // error has unwound.
    TEST_F(LuaBindingTest, RecursionThroughCFunctionsRaisesStackOverflow)
    {
        // Four ways to recurse through C functions: a gsub callback, coroutine.wrap,
        // coroutine.resume and a table.sort comparator. Each must end in a "stack overflow" error.
        for (const char* code : {
                 "local function g(s) return (s:gsub('.', g)) end return g('ab')",
                 "local function f() return coroutine.wrap(f)() end return f()",
                 "local function f() return select(2, assert(coroutine.resume(coroutine.create(f)))) end return f()",
                 "local function c(a, b) table.sort({3, 2, 1}, c) return a < b end table.sort({2, 1}, c)",
             })
        {
            // The second round shows the limit is back in place after the first error unwound.
            for (int round = 0; round < 2; ++round)
            {
                std::optional<std::string> error = Run(code);
                ASSERT_TRUE(error.has_value()) << code;
                EXPECT_NE(error->find("stack overflow"), std::string::npos) << code << "\n" << error->substr(0, 500);
            }
        }
        // After the overflows, an ordinary gsub callback still runs normally.
        EXPECT_FALSE(Run("assert(('ab'):gsub('.', function(c) return c:upper() end) == 'AB')").has_value());
    }

    TEST_F(LuaBindingTest, FailedWritesLeaveTheObjectUnchanged)
    {
        // Items are set from C++ so any partial write from Lua would show.
        sample.items = {Item{"keep"}};
        // A bad number, a wrong type, a table whose second element is wrong, a non-list and a
        // read-only property all fail. The table case shows that a bad element leaves the list as
        // it was instead of half replaced.
        for (const char* code : {"sample.count = 12.5", "sample.count = 'x'", "sample.items = {Item.new(), 1}",
                                 "sample.items = 3", "sample.id = 9"})
            EXPECT_TRUE(Run(code).has_value()) << code;
        EXPECT_EQ(sample.count, 5);
        ASSERT_EQ(sample.items.size(), 1u);
        EXPECT_EQ(sample.items[0].name, "keep");
    }

    TEST_F(LuaBindingTest, HiddenFieldsTakePartInEqualityAndSurviveCopies)
    {
        // The element has hidden = 42. A Lua Item with the same visible fields still has hidden 0,
        // so it compares unequal, and assigning the list back keeps 42.
        sample.items = {Item{"a", 1, true, 42}};
        EXPECT_FALSE(Run("local l = sample.items assert(l[1] ~= Item.new()) local x = Item.new() "
                         "x.name, x.slot, x.flag = 'a', 1, true assert(l[1] ~= x) sample.items = l")
                         .has_value());
        ASSERT_EQ(sample.items.size(), 1u);
        EXPECT_EQ(sample.items[0].hidden, 42);
    }

    TEST_F(LuaBindingTest, NumberListsCopyTheirElements)
    {
        // Elements of an int list are plain values: `n` keeps 1 after numbers[1] becomes 5, and
        // add appends at index 3.
        Lua::Push(L, NumberList{1, 2});
        lua_setglobal(L, "numbers");
        EXPECT_FALSE(Run("local n = numbers[1] numbers[1] = 5 assert(n == 1 and numbers[1] == 5 and #numbers == 2) "
                         "numbers:add(3) assert(numbers:index_of(3) == 3)")
                         .has_value());
    }

    TEST_F(LuaBindingTest, LookedUpObjectRaisesOnceGone)
    {
        // operator[] creates the entry with defaults before count is set to 11.
        g_registry[1].count = 11;
        Lua::PushHolder<Sample, LookupHolder>(L, 1);
        lua_setglobal(L, "kept");
        Lua::PushHolder<Sample, LookupHolder>(L, 1);
        lua_setglobal(L, "again");
        // Two separate holders for the same key resolve to the same object, so they compare equal,
        // and the write reaches the map entry.
        EXPECT_FALSE(Run("assert(kept.count == 11 and kept == again) kept.count = 12").has_value());
        EXPECT_EQ(g_registry[1].count, 12);
        g_registry.clear();
        // After the entry is gone, reads, writes, method calls and == all raise through
        // LookupHolder::Resolve.
        for (const char* code : {"return kept.count", "kept.count = 1", "kept:Touch()", "return kept == again"})
        {
            std::optional<std::string> error = Run(code);
            ASSERT_TRUE(error.has_value()) << code;
            EXPECT_NE(error->find("sample is gone"), std::string::npos) << *error;
        }
    }

    TEST_F(LuaBindingTest, ProtectedFunctionReportsErrorsWithTraceback)
    {
        ASSERT_FALSE(Run("function fails(x) error('bad ' .. x) end function works(x) result = x end").has_value());
        Lua::ProtectedFunction fails, works;
        lua_getglobal(L, "fails");
        Lua::PushDefaultHandler(L);
        // The function sits at -2 and the handler at -1; `works` below is given 0 in the handler
        // position.
        fails.Assign(L, -2, -1);
        lua_getglobal(L, "works");
        works.Assign(L, -1, 0);
        // Calls after the stack is cleared still work, so both objects hold their functions
        // themselves.
        lua_settop(L, 0);

        // The chunk name "=test" makes Lua report locations as "test:1:".
        std::optional<std::string> error = fails.Call(std::string("input"));
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->find("test:1: bad input"), std::string::npos) << *error;
        EXPECT_NE(error->find("stack traceback:"), std::string::npos) << *error;
        // A float argument reaches Lua as the number 2.5.
        EXPECT_FALSE(works.Call(2.5f).has_value());
        lua_getglobal(L, "result");
        EXPECT_EQ(lua_tonumber(L, -1), 2.5);
        lua_settop(L, 0);
        // A ProtectedFunction that was never assigned reports no error and leaves the stack empty.
        EXPECT_FALSE(Lua::ProtectedFunction().Call().has_value());
        EXPECT_EQ(lua_gettop(L), 0);
        // Both are released while L is still open; TearDown closes it afterwards.
        fails.Reset();
        works.Reset();
    }

    // How the server calls into a state: every outcome comes back as a value.
    TEST_F(LuaBindingTest, RunReportsHowTheCallEnded)
    {
        // Writing any new key into `strict` raises from Lua code, giving the failure below a Lua
        // line to report.
        ASSERT_FALSE(Run("strict = setmetatable({}, {__newindex = function() error('strict table') end})").has_value());
        lua_pushcfunction(L, &Lua::RaiseStop);
        lua_setglobal(L, "stop");

        // The body leaves three values and Run keeps two: 1 * 10 + 2 = 12 checks both the count
        // and the order.
        Lua::Outcome done = Lua::Run(L, 2, [](lua_State* L) {
            lua_pushinteger(L, 1);
            lua_pushinteger(L, 2);
            lua_pushinteger(L, 3);
            return 3;
        });
        EXPECT_EQ(done.kind, Lua::Outcome::Done);
        ASSERT_EQ(lua_gettop(L), 2);
        EXPECT_EQ(lua_tointeger(L, 1) * 10 + lua_tointeger(L, 2), 12);
        lua_settop(L, 0);

        Lua::Outcome failed = Lua::Run(L, 1, [](lua_State* L) {
            lua_getglobal(L, "strict");
            lua_pushinteger(L, 1);
            lua_setfield(L, -2, "key");
            return 1;
        });
        EXPECT_EQ(failed.kind, Lua::Outcome::Failed);
        EXPECT_NE(failed.error.find("test:1: strict table\nstack traceback:"), std::string::npos) << failed.error;
        // The traceback shows the Lua side only, not the C function that ran the body.
        EXPECT_EQ(failed.error.find("[C]: at "), std::string::npos) << failed.error;

        // A C++ exception from the body also becomes Failed, with its text at the start and a
        // traceback after it.
        Lua::Outcome thrown = Lua::Run(L, 0, [](lua_State*) -> int { throw Lua::Error("thrown in the body"); });
        EXPECT_EQ(thrown.kind, Lua::Outcome::Failed);
        EXPECT_EQ(thrown.error.rfind("thrown in the body\nstack traceback:", 0), 0u) << thrown.error;

        // Calling RaiseStop ends the run as Stopped rather than Failed, and nothing is left on the
        // stack.
        Lua::Outcome stopped = Lua::Run(L, 0, [](lua_State* L) {
            lua_getglobal(L, "stop");
            lua_call(L, 0, 0);
            return 0;
        });
        EXPECT_EQ(stopped.kind, Lua::Outcome::Stopped);
        EXPECT_EQ(lua_gettop(L), 0);

        // Caught, the stop value is an ordinary value that reads as os.exit.
        EXPECT_FALSE(Run("local ok, e = pcall(stop) assert(not ok and tostring(e) == 'os.exit')").has_value());
    }

    // A handler kept from inside a coroutine runs on the main thread, also
    // once the coroutine is gone.
    TEST_F(LuaBindingTest, FunctionKeptInACoroutineRunsOnTheMainThread)
    {
        Lua::ProtectedFunction kept;
        // The address of `kept` is the closure's only upvalue. Inside, the function argument is at
        // 1 and the handler just pushed is at -1, on whatever thread calls `keep`.
        lua_pushlightuserdata(L, &kept);
        lua_pushcclosure(
            L,
            [](lua_State* L) -> int {
                Lua::PushDefaultHandler(L);
                static_cast<Lua::ProtectedFunction*>(lua_touserdata(L, lua_upvalueindex(1)))->Assign(L, 1, -1);
                return 0;
            },
            1);
        lua_setglobal(L, "keep");
        // keep is called inside a coroutine, and the coroutine is dropped and collected before
        // `kept` is called. coroutine.running() gives nil only on the main thread, so 'main' shows
        // where the handler ran.
        ASSERT_FALSE(Run("local co = coroutine.create(function() keep(function() "
                         "  result = coroutine.running() == nil and 'main' or 'coroutine' end) end) "
                         "coroutine.resume(co) co = nil collectgarbage() collectgarbage()")
                         .has_value());
        EXPECT_FALSE(kept.Call().has_value());
        lua_getglobal(L, "result");
        EXPECT_STREQ(lua_tostring(L, -1), "main");
        lua_settop(L, 0);
    }

    // Called the way LuaJIT calls it when no protected call and no C++ handler
    // is there to take an error (the test runner itself catches everything).
    TEST_F(LuaBindingTest, PanicReportsAndThrows)
    {
        // lua_atpanic returns the previous function, so setting null and restoring it reads the
        // installed panic handler without changing it.
        lua_CFunction panic = lua_atpanic(L, nullptr);
        lua_atpanic(L, panic);
        lua_pushstring(L, "unprotected failure");
        testing::internal::CaptureStderr();
        std::string what;
        try
        {
            // The message is on top of the stack, as Lua leaves it for a panic; the handler must
            // print it and throw Lua::Error.
            panic(L);
        }
        catch (const Lua::Error& error)
        {
            what = error.what();
        }
        std::string stderrText = testing::internal::GetCapturedStderr();
        EXPECT_EQ(what, "unprotected failure");
        EXPECT_EQ(stderrText, "[sol2] An error occurred and panic has been invoked: unprotected failure\n");
    }

    TEST_F(LuaBindingTest, TracebackNamesNonStringErrors)
    {
        // A table error value has no text, so the handler substitutes its own message at the very
        // start.
        std::optional<std::string> error = Run("error({})");
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->rfind("An unknown error has triggered the default error handler", 0), 0u) << *error;
    }

    TEST_F(LuaBindingTest, ExceptionsBecomeLuaErrors)
    {
        // Protected wraps the lambda so the std::runtime_error becomes a Lua error carrying "boom"
        // and a line on stderr.
        lua_pushcfunction(L, (&Lua::Protected<[](lua_State*) -> int { throw std::runtime_error("boom"); }>));
        lua_setglobal(L, "throws");
        testing::internal::CaptureStderr();
        std::optional<std::string> error = Run("throws()");
        std::string stderrText = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->find("boom"), std::string::npos);
        EXPECT_NE(stderrText.find("[sol2] An exception occurred: boom"), std::string::npos);
    }

    struct ScriptCase
    {
        const char* name;
        // Null: no file is written.
        const char* content;
        // Empty: the run must succeed.
        const char* message;
    };
    void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

    const ScriptCase kScriptCases[] = {
        {"ReturnsAValue", "return 42", ""},
        {"SyntaxError", "x = = 1", "sol: syntax error: script.lua:1:"},
        {"RuntimeError", "\n\nerror('broken')", "sol: runtime error: script.lua:3: broken\nstack traceback:"},
        {"NonStringError", "error({})", "sol: runtime error: An unknown error has triggered the default error handler"},
        {"MissingFile", nullptr, "sol: file error: cannot open script.lua"},
    };

    class ScriptFileCases : public LuaBindingTest, public ::testing::WithParamInterface<ScriptCase>
    {
    };

    TEST_P(ScriptFileCases, ReportsTheStatus)
    {
        const ScriptCase& c = GetParam();
        // A folder per case keeps cases apart, and switching the working folder lets the relative
        // name "script.lua" resolve there. A file left over from an earlier run is removed first.
        std::filesystem::path folder = std::filesystem::temp_directory_path() / ("lua_script_" + std::string(c.name));
        std::filesystem::create_directories(folder);
        std::filesystem::path previous = std::filesystem::current_path();
        std::filesystem::current_path(folder);
        std::filesystem::remove(folder / "script.lua");
        // A null content writes no file, which is the MissingFile case.
        if (c.content != nullptr)
            std::ofstream(folder / "script.lua") << c.content;

        testing::internal::CaptureStderr();
        std::optional<std::string> error;
        try
        {
            Lua::RunScriptFile(L, "script.lua");
        }
        catch (const Lua::Error& e)
        {
            error = e.what();
        }
        std::string stderrText = testing::internal::GetCapturedStderr();
        // The working folder is restored before the case folder is deleted, so the process is not
        // left inside a removed folder.
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(folder);

        // The stack must be empty whether the script ran or failed.
        EXPECT_EQ(lua_gettop(L), 0);
        if (*c.message == '\0')
        {
            EXPECT_FALSE(error.has_value()) << *error;
            return;
        }
        ASSERT_TRUE(error.has_value());
        // rfind(..., 0) == 0 checks that the message is a prefix of the error.
        EXPECT_EQ(error->rfind(c.message, 0), 0u) << *error;
        // stderr must carry exactly the error that was thrown, on one line.
        EXPECT_EQ(stderrText, "[sol2] An error occurred and has been passed to an error handler: " + *error + "\n");
    }

    INSTANTIATE_TEST_SUITE_P(Table, ScriptFileCases, ::testing::ValuesIn(kScriptCases),
                             [](const ::testing::TestParamInfo<ScriptCase>& info) { return info.param.name; });

    // A FIFO or a folder is refused without being opened for reading, so
    // nothing waits for a writer. Should the load wait after all, a writer
    // that comes after a few seconds ends it.
    TEST_F(LuaBindingTest, ScriptThatIsNoRegularFileIsAFileError)
    {
        ServerTesting::TempDir folder;
        const std::filesystem::path fifo = folder.Path() / "fifo.lua";
        // Opening a FIFO for reading blocks until a writer appears; that is what the load must not
        // do.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::filesystem::create_directory(folder.Path() / "folder.lua");
        std::atomic<bool> done = false;
        // Waits up to 500 × 10 ms = 5 s, or less once `done` is set, then opens for writing
        // without blocking. That releases a reader blocked on the FIFO; with no reader the open
        // fails and nothing happens.
        std::thread writer([&] {
            for (int i = 0; i < 500 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const int descriptor = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (descriptor >= 0)
                ::close(descriptor);
        });
        // The FIFO and the folder must produce the same file error, naming the path.
        for (const char* name : {"fifo.lua", "folder.lua"})
        {
            const std::string path = (folder.Path() / name).string();
            testing::internal::CaptureStderr();
            std::optional<std::string> error;
            try
            {
                Lua::RunScriptFile(L, path);
            }
            catch (const Lua::Error& e)
            {
                error = e.what();
            }
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(error.value_or("no error"), "sol: file error: cannot open " + path + " (not a regular file)")
                << name;
        }
        // Stops the writer's wait early; the join is needed because the thread holds references to
        // locals.
        done = true;
        writer.join();
        EXPECT_EQ(lua_gettop(L), 0);
    }

    TEST_F(LuaBindingTest, EmptyScriptPathIsAFileError)
    {
        testing::internal::CaptureStderr();
        // The inner catch checks the message prefix, then rethrows so EXPECT_THROW still sees
        // Lua::Error.
        EXPECT_THROW(
            {
                try
                {
                    Lua::RunScriptFile(L, "");
                }
                catch (const Lua::Error& e)
                {
                    EXPECT_EQ(std::string(e.what()).rfind("sol: file error", 0), 0u) << e.what();
                    throw;
                }
            },
            Lua::Error);
        // The captured stderr is read only to end the capture; its text is not checked.
        testing::internal::GetCapturedStderr();
    }
}
