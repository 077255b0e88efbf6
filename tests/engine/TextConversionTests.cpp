#include "engine/EngineString.h"
#include "engine/TextConversion.h"
#include "SimulatedEngineFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Farlink;

namespace
{
    // FNV-1a-64 without sign extension, for comparison.
    std::uint64_t PlainFnv1a(const char* text)
    {
        std::uint64_t hash = 0xcbf29ce484222325ull;
        for (; *text != '\0'; ++text)
        {
            hash ^= static_cast<unsigned char>(*text);
            hash *= 0x100000001b3ull;
        }
        return hash;
    }

    std::string Utf8Of(const std::u16string& units, std::int32_t room, std::int32_t* result)
    {
        std::string out(static_cast<std::size_t>(room) + 8, '\x7F');
        char* cursor = out.data();
        *result = Utf16ToUtf8(&cursor, room, units.data(), static_cast<std::int32_t>(units.size()));
        // Nothing past the room is touched.
        for (std::size_t i = static_cast<std::size_t>(room); i < out.size(); ++i)
            EXPECT_EQ(out[i], '\x7F');
        out.resize(static_cast<std::size_t>(cursor - out.data()));
        std::int32_t total = 100;
        EXPECT_EQ(Utf16ToUtf8Length(&total, room, units.data(), static_cast<std::int32_t>(units.size())), *result);
        EXPECT_EQ(total, 100 + static_cast<std::int32_t>(out.size()));
        return out;
    }

    std::u16string Utf16Of(const std::string& bytes, std::int32_t room)
    {
        std::u16string out(static_cast<std::size_t>(room) + 8, u'\x7F');
        char16_t* cursor = out.data();
        Utf8ToUtf16(&cursor, room, bytes.data(), static_cast<std::int32_t>(bytes.size()));
        for (std::size_t i = static_cast<std::size_t>(room); i < out.size(); ++i)
            EXPECT_EQ(out[i], u'\x7F');
        out.resize(static_cast<std::size_t>(cursor - out.data()));
        std::int32_t total = 7;
        Utf8ToUtf16Length(&total, room, bytes.data(), static_cast<std::int32_t>(bytes.size()));
        EXPECT_EQ(total, 7 + static_cast<std::int32_t>(out.size()));
        return out;
    }

    struct ToUtf8Case
    {
        std::u16string units;
        std::int32_t room;
        std::string bytes;
        std::int32_t result;
    };

    const ToUtf8Case kToUtf8Cases[] = {
        {u"abc", 10, "abc", 3},
        {std::u16string(u"a\0b", 3), 10, std::string("a\0b", 3), 3},
        {u"\u00E9\u20AC", 10, "\xC3\xA9\xE2\x82\xAC", 5},
        {{0xD83D, 0xDE00}, 10, "\xF0\x9F\x98\x80", 4},
        {{0xDE00}, 10, "?", 1},
        {{0xD83D, u'A'}, 10, "?A", 2},
        {{u'x', 0xD83D, 0xD83D}, 10, "x??", 3},
        {{0xD83D, 0xD83D, 0xDE00}, 10, "?\xF0\x9F\x98\x80", 5},
        {{0xFFFE, 0xFFFF, 0xFFFD}, 10, "??\xEF\xBF\xBD", 5},
        {{0x20AC}, 2, "", -1},
        {{u'a', 0x20AC}, 3, "a", -1},
        {{u'a'}, 0, "", -1},
        {{}, 0, "", 0},
        // Long ASCII runs go eight at a time; the room still stops them exactly.
        {u"abcdefghijklmnopqrstu", 21, "abcdefghijklmnopqrstu", 21},
        {u"abcdefghijklmnopqrstu", 12, "abcdefghijkl", -1},
        {u"abcdefg\u00E9ijklmnop", 30, "abcdefg\xC3\xA9ijklmnop", 17},
    };

    struct ToUtf16Case
    {
        std::string bytes;
        std::int32_t room;
        std::u16string units;
    };

    const ToUtf16Case kToUtf16Cases[] = {
        {"abc", 10, u"abc"},
        {"\xC3\xA9", 10, u"\u00E9"},
        {"\xC0\x80", 10, u"??"},
        {"\xED\xA0\x80", 10, u"???"},
        {"\xF0\x9F\x98\x80", 10, {0xD83D, 0xDE00}},
        {"\xF0\x9F\x98\x80", 1, u"?"},
        {"\xF8\x88\x80\x80\x80", 10, u"?"},
        {"\xFC\x84\x80\x80\x80\x80x", 10, u"?x"},
        {"ab\xE2\x82", 10, u"ab?"},
        {"\x80z", 10, u"?z"},
        {"\xC3z", 10, u"?z"},
        {"\xEF\xBF\xBE\xEF\xBF\xBD", 10, u"???\uFFFD"},
        {"\xF4\x90\x80\x80", 10, u"????"},
        {"\xE0\x80\xAF", 10, u"???"},
        {"abcdef", 4, u"abcd"},
        {"abcdefghijklmnopqrstuvwxyz", 26, u"abcdefghijklmnopqrstuvwxyz"},
        {"abcdefghijklmnopqrstuvwxyz", 11, u"abcdefghijk"},
        {"abcdefgh\xC3\xA9ijklmnopqrstu", 40, u"abcdefgh\u00E9ijklmnopqrstu"},
    };
}

TEST(HashName, IsSignExtendedFnv1a)
{
    EXPECT_EQ(HashName(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(HashName("/Script/Engine.Actor"), PlainFnv1a("/Script/Engine.Actor"));
    EXPECT_EQ(HashName("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_NE(HashName("caf\xC3\xA9"), PlainFnv1a("caf\xC3\xA9"));
    // One high byte: its XOR flips the upper 56 bits as well.
    const std::uint64_t seed = 0xcbf29ce484222325ull;
    EXPECT_EQ(HashName("\x80"), (seed ^ 0xFFFFFFFFFFFFFF80ull) * 0x100000001b3ull);
    static_assert(HashName("") == 0xcbf29ce484222325ull);
}

TEST(Utf16ToUtf8, ConvertsByTheRules)
{
    for (const ToUtf8Case& c : kToUtf8Cases)
    {
        std::int32_t result = 0;
        EXPECT_EQ(Utf8Of(c.units, c.room, &result), c.bytes) << c.bytes;
        EXPECT_EQ(result, c.result) << c.bytes;
    }
}

TEST(Utf8ToUtf16, ConvertsByTheRules)
{
    for (const ToUtf16Case& c : kToUtf16Cases)
        EXPECT_EQ(Utf16Of(c.bytes, c.room), c.units) << c.bytes;
}

// The eight-byte path starts only at multiples of 8 and needs more than eight
// bytes left; shifting the text across every alignment must not change a unit.
TEST(Utf8ToUtf16, SameResultAtEveryAlignment)
{
    const std::string text = "The quick brown fox \xC3\xA9 jumps \xF0\x9F\x98\x80 over\x80 the lazy dog \xE2\x82";
    const std::u16string expected = Utf16Of(text, 1000);
    alignas(8) char buffer[128];
    for (std::size_t shift = 0; shift < 8; ++shift)
    {
        std::memcpy(buffer + shift, text.data(), text.size());
        std::u16string out(200, u'\0');
        char16_t* cursor = out.data();
        Utf8ToUtf16(&cursor, 200, buffer + shift, static_cast<std::int32_t>(text.size()));
        out.resize(static_cast<std::size_t>(cursor - out.data()));
        EXPECT_EQ(out, expected) << shift;
    }
}

struct ConversionTest : SimulatedEngineFixture
{
};

TEST_F(ConversionTest, ShortTextStaysInlineLongTextTakesAnEngineBlock)
{
    {
        Utf16Conversion shortText(std::string(127, 'a').c_str());
        EXPECT_EQ(shortText.result, shortText.inlineBuffer);
        EXPECT_EQ(shortText.larger, nullptr);
        EXPECT_EQ(std::u16string(shortText.result), std::u16string(127, u'a'));
        Utf8Conversion shortBack(shortText.result);
        EXPECT_EQ(shortBack.result, shortBack.inlineBuffer);
        EXPECT_EQ(std::string(shortBack.result), std::string(127, 'a'));
    }
    EXPECT_EQ(game.Allocator().Allocations(), 0);

    const std::string longText = std::string(100, 'x') + "\xE2\x82\xAC" + std::string(27, 'y');
    Utf16Conversion wide(longText.c_str());
    ASSERT_NE(wide.larger, nullptr);
    EXPECT_EQ(wide.result, wide.larger);
    EXPECT_EQ(game.Allocator().BlockSize(wide.larger), 129u * 2);
    Utf8Conversion narrow(wide.result);
    ASSERT_NE(narrow.larger, nullptr);
    EXPECT_EQ(game.Allocator().BlockSize(narrow.larger), longText.size() + 1);
    EXPECT_EQ(std::string(narrow.result), longText);
    ReleaseUtf8Conversion(&narrow);
    ReleaseUtf16Conversion(&wide);
    EXPECT_EQ(game.Allocator().LiveBlocks(), 0u);
    // The destructors run after the explicit release and free nothing twice.
}

TEST_F(ConversionTest, NullTextGivesNullAndAFailedBlockGivesNull)
{
    Utf8Conversion none(nullptr);
    Utf16Conversion noneWide(nullptr);
    EXPECT_EQ(none.result, nullptr);
    EXPECT_EQ(noneWide.result, nullptr);

    game.Allocator().FailNextAllocations(1);
    Utf16Conversion failed(std::string(300, 'q').c_str());
    EXPECT_EQ(failed.result, nullptr);
}

TEST_F(ConversionTest, EngineNameFromUtf8Text)
{
    EngineNameText rain = MakeEngineNameFromUtf8("Regen \xC3\xBC");
    EXPECT_EQ(game.NameText(rain.name), u"Regen \u00FC");
    EXPECT_EQ(Farlink::Sim::SimulatedGame::StringText(rain.text), u"Regen \u00FC");
    ReleaseEngineString(&rain.text);

    EngineNameText empty = MakeEngineNameFromUtf8("");
    EXPECT_EQ(empty.name.index, 0u);
    EXPECT_EQ(empty.text.data, nullptr);
    ReleaseEngineString(&empty.text);
}
