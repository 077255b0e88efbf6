#include "engine/EngineString.h"
#include "engine/TextConversion.h"
#include "SimulatedEngineFixture.h"
#include "support/PlainTextConversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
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

namespace
{
    // Varied text with damage the fast paths must hand back to the careful
    // rules: in UTF-16 lone surrogates, surrogates the wrong way round and
    // 0xFFFE/0xFFFF; in UTF-8 stray continuation bytes, cut sequences,
    // overlong forms, surrogates, values past 0x10FFFF and 5- and 6-byte forms.
    std::u16string DamagedUtf16(std::mt19937& random, std::u16string text)
    {
        const char16_t damage[] = {0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xFFFE, 0xFFFF, 0xFFFD, 0x7F, 0x80, 0x7FF, 0x800, 0};
        const std::size_t changes = text.empty() ? 0 : random() % 4;
        for (std::size_t k = 0; k < changes; ++k)
            text[random() % text.size()] = damage[random() % std::size(damage)];
        return text;
    }

    std::string DamagedUtf8(std::mt19937& random, std::string text)
    {
        const char* damage[] = {"\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xC2", "\xE0\x80\x80", "\xE0\xA0",
                                "\xED\xA0\x80", "\xED\x9F\xBF", "\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xEF\xBF\xBD",
                                "\xF0\x8F\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80",
                                "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80", "\xFC\x84\x80\x80\x80\x80", "\xFF",
                                "\xE2\x82", "\xF0\x9F\x98"};
        const std::size_t changes = random() % 4;
        for (std::size_t k = 0; k < changes; ++k)
        {
            const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
            if (random() % 2 == 0 && at < text.size())
                text[at] = static_cast<char>(random());
            else
                text.insert(at, damage[random() % std::size(damage)]);
        }
        return text;
    }
}

// The conversions agree with the plain one-code-point-at-a-time rules on
// varied and damaged text of every length, at every alignment of the input.
TEST(TextConversion, AgreesWithThePlainRulesOnVariedText)
{
    std::mt19937 random(7);
    alignas(16) char16_t units[600];
    alignas(16) char bytes[1800];
    for (std::uint32_t seed = 0; seed < 1500; ++seed)
    {
        const std::size_t length = random() % 260;
        const std::u16string wide = DamagedUtf16(random, TextTesting::VariedText(seed, length));
        const std::size_t shift = seed % 8;
        ASSERT_LE(shift + wide.size(), std::size(units));
        std::copy(wide.begin(), wide.end(), units + shift);
        const auto n = static_cast<std::int32_t>(wide.size());

        std::string expected(wide.size() * 3, '\0');
        expected.resize(TextTesting::PlainUtf16ToUtf8(expected.data(), wide.data(), wide.size()));
        std::int32_t result = 0;
        std::string narrow(wide.size() * 3 + 8, '\x7F');
        char* cursor = narrow.data();
        result = Utf16ToUtf8(&cursor, n * 3, units + shift, n);
        narrow.resize(static_cast<std::size_t>(cursor - narrow.data()));
        ASSERT_EQ(narrow, expected) << "seed " << seed;
        ASSERT_EQ(result, static_cast<std::int32_t>(expected.size())) << "seed " << seed;
        std::int32_t total = 0;
        ASSERT_EQ(Utf16ToUtf8Length(&total, n * 3, units + shift, n), result) << "seed " << seed;
        ASSERT_EQ(total, result) << "seed " << seed;

        const std::string encoded = DamagedUtf8(random, expected);
        ASSERT_LE(shift + encoded.size(), sizeof(bytes));
        std::memcpy(bytes + shift, encoded.data(), encoded.size());
        const auto size = static_cast<std::int32_t>(encoded.size());
        std::u16string decodedExpected(encoded.size(), u'\0');
        decodedExpected.resize(TextTesting::PlainUtf8ToUtf16(
            decodedExpected.data(), reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size()));
        std::u16string decoded(encoded.size() + 8, u'\x7F');
        char16_t* wideCursor = decoded.data();
        Utf8ToUtf16(&wideCursor, size, bytes + shift, size);
        decoded.resize(static_cast<std::size_t>(wideCursor - decoded.data()));
        ASSERT_EQ(decoded, decodedExpected) << "seed " << seed;
        total = 0;
        Utf8ToUtf16Length(&total, size, bytes + shift, size);
        ASSERT_EQ(total, static_cast<std::int32_t>(decoded.size())) << "seed " << seed;
    }
}

// With too little room the conversions stop where the careful rules stop:
// the output is the start of the full conversion, cut at the last whole code
// point, and nothing is written past the room.
TEST(TextConversion, StopsExactlyAtTheRoomOnVariedText)
{
    std::mt19937 random(11);
    for (std::uint32_t seed = 0; seed < 60; ++seed)
    {
        const std::u16string wide = TextTesting::VariedText(seed + 5000, 40 + random() % 120);
        std::string full(wide.size() * 3, '\0');
        full.resize(TextTesting::PlainUtf16ToUtf8(full.data(), wide.data(), wide.size()));
        std::u16string fullWide(full.size(), u'\0');
        fullWide.resize(TextTesting::PlainUtf8ToUtf16(
            fullWide.data(), reinterpret_cast<const unsigned char*>(full.data()), full.size()));
        for (std::int32_t room = 0; room <= static_cast<std::int32_t>(full.size()); room += 1 + room / 16)
        {
            std::int32_t result = 0;
            const std::string narrow = Utf8Of(wide, room, &result);
            ASSERT_LE(narrow.size(), static_cast<std::size_t>(room));
            ASSERT_EQ(narrow, full.substr(0, narrow.size())) << "seed " << seed << " room " << room;
            // A cut falls between code points and leaves no room for the next.
            if (result == -1)
                ASSERT_TRUE(narrow.size() < full.size() && (full[narrow.size()] & 0xC0) != 0x80);
            else
                ASSERT_EQ(narrow, full);

            const std::int32_t unitRoom = std::min<std::int32_t>(room, static_cast<std::int32_t>(fullWide.size()));
            const std::u16string decoded = Utf16Of(full, unitRoom);
            ASSERT_LE(decoded.size(), static_cast<std::size_t>(unitRoom));
            // The last unit may be the '?' of a pair that did not fit.
            const std::size_t whole = decoded.size() == fullWide.size() || decoded.empty() ? decoded.size()
                                                                                           : decoded.size() - 1;
            ASSERT_EQ(decoded.substr(0, whole), fullWide.substr(0, whole)) << "seed " << seed << " room " << unitRoom;
        }
    }
}

namespace
{
    // What the writer gives with `room` bytes: the full conversion cut at the
    // last code point that fits, and -1 when that is not all of it.
    std::string PlainCut(const std::string& full, std::int32_t room, std::int32_t* result)
    {
        std::size_t size = std::min(static_cast<std::size_t>(room), full.size());
        while (size > 0 && size < full.size() && (full[size] & 0xC0) == 0x80)
            --size;
        *result = size == full.size() ? static_cast<std::int32_t>(size) : -1;
        return full.substr(0, size);
    }
}

// Whole blocks of 8 units are converted at once only while they hold nothing
// the careful rules must look at: a lone surrogate, a pair the wrong way
// round, 0xFFFE or 0xFFFF at any position of a block is handed back, a pair
// across two blocks waits for the second, and every room, block boundaries at
// its end included, stops exactly where the careful rules stop.
TEST(TextConversion, HandsBackEveryBlockThatNeedsTheRules)
{
    const std::u16string bases[] = {
        std::u16string(40, u'k'),
        // Pairs, the first starting at an odd unit so that some cross block boundaries.
        u"a\U0001F600\U0001F601\U0001F602\U00010000\U0010FFFF\U0001F603\U0001F604\U0001F605\U0001F606"
        u"\U0001F607\U0001F608\U0001F609\U0001F60A\U0001F60B\U0001F60C\U0001F60D\U0001F60E\U0001F60Fx\U0001F610",
        // Every UTF-8 length, and the values at their edges, in changing order.
        u"a\u00E9\u20ACb\u007F\u0080\u07FF\u0800\uFFFDc\u4E2D\u0416xy\u00FF\u0100\uD7FF\uE000z\uAC00"
        u"\u0391\u20AC\u20ACq\u00E9\u00E9\u00E9\u00E9rs\u4E00\u4E01\u4E02t\u0430\u0431uvwx",
    };
    const std::u16string damage[] = {
        {0xD800}, {0xDBFF}, {0xDC00}, {0xDFFF}, {0xFFFE}, {0xFFFF}, {0xD83D, 0xDE00}, {0xDFFF, 0xDBFF},
    };
    for (const std::u16string& base : bases)
        for (const std::u16string& bad : damage)
            for (std::size_t at = 0; at + bad.size() <= base.size(); ++at)
            {
                std::u16string wide = base;
                wide.replace(at, bad.size(), bad);
                std::string full(wide.size() * 3, '\0');
                full.resize(TextTesting::PlainUtf16ToUtf8(full.data(), wide.data(), wide.size()));
                for (std::int32_t room = 0; room <= static_cast<std::int32_t>(wide.size()) * 3 + 1; ++room)
                {
                    std::int32_t expectedResult = 0;
                    const std::string expected = PlainCut(full, room, &expectedResult);
                    std::int32_t result = 0;
                    ASSERT_EQ(Utf8Of(wide, room, &result), expected) << "at " << at << " room " << room;
                    ASSERT_EQ(result, expectedResult) << "at " << at << " room " << room;
                }
            }
}

// Every unit value, in an order that mixes the UTF-8 lengths within blocks,
// then pairs with every high and every low unit, after a few units that shift
// where the blocks begin.
TEST(TextConversion, EveryUnitAndSurrogateAgreesWithThePlainRules)
{
    std::u16string text(0x10000, u'\0');
    for (std::uint32_t k = 0; k < 0x10000; ++k)
        text[k] = static_cast<char16_t>(k * 40503u);
    for (std::uint32_t cp = 0x10000; cp <= 0x10FFFF; cp += 13)
    {
        text += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        text += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
    for (std::size_t shift = 0; shift < 8; ++shift)
    {
        const std::u16string shifted = std::u16string(shift, u'-') + text;
        std::string expected(shifted.size() * 3, '\0');
        expected.resize(TextTesting::PlainUtf16ToUtf8(expected.data(), shifted.data(), shifted.size()));
        std::string out(shifted.size() * 3, '\0');
        char* cursor = out.data();
        ASSERT_EQ(Utf16ToUtf8(&cursor, static_cast<std::int32_t>(out.size()), shifted.data(),
                              static_cast<std::int32_t>(shifted.size())),
                  static_cast<std::int32_t>(expected.size()));
        out.resize(static_cast<std::size_t>(cursor - out.data()));
        ASSERT_EQ(out, expected) << "shift " << shift;
        std::int32_t total = 0;
        Utf16ToUtf8Length(&total, static_cast<std::int32_t>(out.size()), shifted.data(),
                          static_cast<std::int32_t>(shifted.size()));
        ASSERT_EQ(total, static_cast<std::int32_t>(expected.size())) << "shift " << shift;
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
