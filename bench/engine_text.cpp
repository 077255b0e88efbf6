// UTF-16 to UTF-8 and back through the engine text conversions, next to
// glibc's iconv and a plain hand-written loop doing the same conversion (the
// same replacement rules, one code point at a time, no fast path), in turns
// in the same run. Two texts: ASCII, and varied mixed text generated from a
// seed: runs of random length in several scripts (Latin with accents,
// Cyrillic, Greek, CJK, Hangul), emoji as surrogate pairs and ASCII between
// them, so that no pattern repeats for the branch predictor to learn.
#include "bench/SideBySide.h"
#include "engine/TextConversion.h"

#include <benchmark/benchmark.h>
#include <iconv.h>

#include <random>
#include <string>
#include <vector>

using namespace Farlink;

namespace
{
    constexpr std::size_t kTextUnits = 1u << 20;

    std::u16string AsciiText()
    {
        const std::u16string sample = u"Player_01 joined the world; gear Hat_Red Boots_Black. ";
        std::u16string text;
        while (text.size() + sample.size() <= kTextUnits)
            text += sample;
        return text;
    }

    std::u16string MixedText()
    {
        struct Script
        {
            char32_t first;
            char32_t count;
        };
        const Script scripts[] = {
            {U'a', 26},     // ASCII letters
            {0x00C0, 0x40}, // Latin-1 letters with accents
            {0x0410, 0x40}, // Cyrillic
            {0x0391, 0x19}, // Greek
            {0x4E00, 0x5000}, // CJK ideographs
            {0xAC00, 0x2000}, // Hangul syllables
            {0x1F300, 0x300}, // emoji (surrogate pairs)
        };
        std::mt19937 random(20261216);
        std::u16string text;
        while (text.size() < kTextUnits - 2)
        {
            const Script& script = scripts[random() % std::size(scripts)];
            const int length = 1 + static_cast<int>(random() % 12);
            for (int i = 0; i < length && text.size() < kTextUnits - 2; ++i)
            {
                const char32_t cp = script.first + random() % script.count;
                if (cp >= 0x10000)
                {
                    text += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
                    text += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
                }
                else
                {
                    text += static_cast<char16_t>(cp);
                }
            }
            if (random() % 3 == 0)
                text += u' ';
        }
        return text;
    }

    const std::u16string& Text(bool mixed)
    {
        static const std::u16string ascii = AsciiText();
        static const std::u16string varied = MixedText();
        return mixed ? varied : ascii;
    }

    std::string Utf8(const std::u16string& text)
    {
        std::string out(text.size() * 3, '\0');
        char* cursor = out.data();
        Utf16ToUtf8(&cursor, static_cast<std::int32_t>(out.size()), text.data(), static_cast<std::int32_t>(text.size()));
        out.resize(static_cast<std::size_t>(cursor - out.data()));
        return out;
    }

    // The plain loops: the same output as ours, written the obvious way.
    std::size_t PlainUtf16ToUtf8(char* out, const char16_t* units, std::size_t n)
    {
        char* p = out;
        for (std::size_t i = 0; i < n; ++i)
        {
            char32_t cp = units[i];
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
                cp = (cp - 0xD800) * 0x400 + (units[++i] - 0xDC00) + 0x10000;
            else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
                cp = '?';
            if (cp < 0x80)
                *p++ = static_cast<char>(cp);
            else if (cp < 0x800)
            {
                *p++ = static_cast<char>(0xC0 | (cp >> 6));
                *p++ = static_cast<char>(0x80 | (cp & 0x3F));
            }
            else if (cp < 0x10000)
            {
                *p++ = static_cast<char>(0xE0 | (cp >> 12));
                *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                *p++ = static_cast<char>(0x80 | (cp & 0x3F));
            }
            else
            {
                *p++ = static_cast<char>(0xF0 | (cp >> 18));
                *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                *p++ = static_cast<char>(0x80 | (cp & 0x3F));
            }
        }
        return static_cast<std::size_t>(p - out);
    }

    std::size_t PlainUtf8ToUtf16(char16_t* out, const unsigned char* p, std::size_t length)
    {
        const unsigned char* end = p + length;
        char16_t* o = out;
        while (p < end)
        {
            const unsigned lead = *p;
            if (lead < 0x80)
            {
                *o++ = static_cast<char16_t>(lead);
                ++p;
                continue;
            }
            const int size = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : lead < 0xFC ? 5 : 6;
            if (size == 1)
            {
                *o++ = u'?';
                ++p;
                continue;
            }
            if (end - p < size)
            {
                *o++ = u'?';
                p = end;
                continue;
            }
            bool ok = true;
            for (int k = 1; k < size; ++k)
                ok = ok && (p[k] & 0xC0) == 0x80;
            if (!ok)
            {
                *o++ = u'?';
                ++p;
                continue;
            }
            if (size >= 5)
            {
                *o++ = u'?';
                p += size;
                continue;
            }
            char32_t cp = lead & (size == 2 ? 0x1F : size == 3 ? 0x0F : 0x07);
            for (int k = 1; k < size; ++k)
                cp = (cp << 6) | (p[k] & 0x3F);
            const bool valid = size == 2   ? cp >= 0x80
                               : size == 3 ? cp >= 0x800 && cp <= 0xFFFD && !(cp >= 0xD800 && cp <= 0xDFFF)
                                           : cp >= 0x10000 && cp <= 0x10FFFF;
            if (!valid)
            {
                *o++ = u'?';
                ++p;
                continue;
            }
            p += size;
            if (cp >= 0x10000)
            {
                *o++ = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
                *o++ = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            }
            else
            {
                *o++ = static_cast<char16_t>(cp);
            }
        }
        return static_cast<std::size_t>(o - out);
    }

    void RunIconv(iconv_t converter, const char* input, std::size_t bytes, std::vector<char>& out)
    {
        char* in = const_cast<char*>(input);
        std::size_t inLeft = bytes;
        char* cursor = out.data();
        std::size_t outLeft = out.size();
        benchmark::DoNotOptimize(iconv(converter, &in, &inLeft, &cursor, &outLeft));
        benchmark::ClobberMemory();
    }

    void BM_Utf16ToUtf8(benchmark::State& state)
    {
        const std::u16string& text = Text(state.range(0) == 1);
        std::string out(text.size() * 3, '\0');
        std::vector<char> iconvOut(text.size() * 3);
        iconv_t converter = iconv_open("UTF-8", "UTF-16LE");
        const auto units = static_cast<std::int32_t>(text.size());
        Bench::CompareInTurns(state, 4,
            {{"farlink",
                 [&](size_t n) {
                     for (size_t i = 0; i < n; ++i)
                     {
                         char* cursor = out.data();
                         benchmark::DoNotOptimize(
                             Utf16ToUtf8(&cursor, static_cast<std::int32_t>(out.size()), text.data(), units));
                         benchmark::ClobberMemory();
                     }
                 }},
                {"iconv",
                    [&](size_t n) {
                        for (size_t i = 0; i < n; ++i)
                            RunIconv(converter, reinterpret_cast<const char*>(text.data()), text.size() * 2, iconvOut);
                    }},
                {"plain", [&](size_t n) {
                     for (size_t i = 0; i < n; ++i)
                     {
                         benchmark::DoNotOptimize(PlainUtf16ToUtf8(out.data(), text.data(), text.size()));
                         benchmark::ClobberMemory();
                     }
                 }}},
            static_cast<double>(text.size() * 2));
        iconv_close(converter);
        state.SetLabel(state.range(0) == 1 ? "mixed" : "ascii");
    }

    void BM_Utf8ToUtf16(benchmark::State& state)
    {
        const std::string text = Utf8(Text(state.range(0) == 1));
        std::u16string out(text.size(), u'\0');
        std::vector<char> iconvOut(text.size() * 2);
        iconv_t converter = iconv_open("UTF-16LE", "UTF-8");
        const auto bytes = static_cast<std::int32_t>(text.size());
        Bench::CompareInTurns(state, 4,
            {{"farlink",
                 [&](size_t n) {
                     for (size_t i = 0; i < n; ++i)
                     {
                         char16_t* cursor = out.data();
                         Utf8ToUtf16(&cursor, static_cast<std::int32_t>(out.size()), text.data(), bytes);
                         benchmark::DoNotOptimize(cursor);
                         benchmark::ClobberMemory();
                     }
                 }},
                {"iconv", [&](size_t n) {
                     for (size_t i = 0; i < n; ++i)
                         RunIconv(converter, text.data(), text.size(), iconvOut);
                 }},
                {"plain", [&](size_t n) {
                     for (size_t i = 0; i < n; ++i)
                     {
                         benchmark::DoNotOptimize(PlainUtf8ToUtf16(
                             out.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size()));
                         benchmark::ClobberMemory();
                     }
                 }}},
            static_cast<double>(text.size()));
        iconv_close(converter);
        state.SetLabel(state.range(0) == 1 ? "mixed" : "ascii");
    }
}

BENCHMARK(BM_Utf16ToUtf8)->Arg(0)->Arg(1)->Iterations(40);
BENCHMARK(BM_Utf8ToUtf16)->Arg(0)->Arg(1)->Iterations(40);
