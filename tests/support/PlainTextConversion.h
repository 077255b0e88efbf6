#pragma once

// The text conversions written the obvious way, one code point at a time with
// the same replacement rules as the engine conversions, and varied text to
// feed them: the reference the fast conversions are checked and measured
// against.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>

namespace TextTesting
{
    // Runs of random length (1 to 12 code points) in several scripts: ASCII
    // letters, Latin with accents, Cyrillic, Greek, CJK, Hangul and emoji
    // (surrogate pairs), a space after about a third of the runs, so that no
    // pattern repeats. The same seed gives the same text.
    inline std::u16string VariedText(std::uint32_t seed, std::size_t units)
    {
        struct Script
        {
            char32_t first;
            char32_t count;
        };
        const Script scripts[] = {
            {U'a', 26},       // ASCII letters
            {0x00C0, 0x40},   // Latin-1 letters with accents
            {0x0410, 0x40},   // Cyrillic
            {0x0391, 0x19},   // Greek
            {0x4E00, 0x5000}, // CJK ideographs
            {0xAC00, 0x2000}, // Hangul syllables
            {0x1F300, 0x300}, // emoji (surrogate pairs)
        };
        std::mt19937 random(seed);
        std::u16string text;
        while (text.size() + 2 <= units)
        {
            const Script& script = scripts[random() % std::size(scripts)];
            const int length = 1 + static_cast<int>(random() % 12);
            for (int i = 0; i < length && text.size() + 2 <= units; ++i)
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
            if (random() % 3 == 0 && text.size() < units)
                text += u' ';
        }
        return text;
    }

    // UTF-16 to UTF-8 into out (3 bytes per unit is always enough); returns
    // the bytes written.
    inline std::size_t PlainUtf16ToUtf8(char* out, const char16_t* units, std::size_t n)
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

    // UTF-8 to UTF-16 into out (a unit per byte is always enough); returns the
    // units written.
    inline std::size_t PlainUtf8ToUtf16(char16_t* out, const unsigned char* p, std::size_t length)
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
}
