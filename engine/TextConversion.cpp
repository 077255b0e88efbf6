#include "engine/TextConversion.h"

#include "engine/EngineFunctions.h"
#include "engine/EngineString.h"
#include "engine/GameValueRanges.h"
#include "engine/TextBlocks.h"

#include <algorithm>
#include <cstring>

namespace Farlink
{
    namespace
    {
        constexpr std::uint32_t kReplacement = '?';
        constexpr std::uint64_t kHighBits8 = 0x8080808080808080ull;
        constexpr std::uint64_t kNonAscii4Units = 0xFF80FF80FF80FF80ull;

        bool IsHighSurrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
        bool IsLowSurrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

        // The longest UTF-8 form of one UTF-16 unit (a pair gives 4 bytes for
        // 2 units), and the most UTF-16 units one UTF-8 byte gives.
        constexpr std::int32_t kMaxBytesPerUnit = 3;


        template <bool kWrite>
        inline void PutUtf8(char* p, std::uint32_t cp, std::int32_t bytes)
        {
            if constexpr (kWrite)
            {
                switch (bytes)
                {
                case 1:
                    p[0] = static_cast<char>(cp);
                    break;
                case 2:
                    p[0] = static_cast<char>(0xC0 | (cp >> 6));
                    p[1] = static_cast<char>(0x80 | (cp & 0x3F));
                    break;
                case 3:
                    p[0] = static_cast<char>(0xE0 | (cp >> 12));
                    p[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    p[2] = static_cast<char>(0x80 | (cp & 0x3F));
                    break;
                default:
                    p[0] = static_cast<char>(0xF0 | (cp >> 18));
                    p[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                    p[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    p[3] = static_cast<char>(0x80 | (cp & 0x3F));
                    break;
                }
            }
        }

        // One walk serves the writer and the length: kWrite decides whether
        // bytes are stored. kChecked: the room may run out, so every code
        // point is checked against it; without it the caller has made sure
        // that the room holds kMaxBytesPerUnit bytes per unit.
        template <bool kWrite, bool kChecked>
        std::int32_t EncodeUtf8(char* out, std::int32_t room, const char16_t* units, std::int32_t n,
                                std::int32_t* written)
        {
            std::int32_t count = 0;
            std::int32_t i = 0;
            // The block path is tried from blocksFrom on: after it stops at a
            // block it cannot take, the rules below take at least that block,
            // so that a run of surrogates does not call it per code point.
            std::int32_t blocksFrom = TextBlocks::Available() ? 0 : n;
            while (i < n)
            {
                if (i >= blocksFrom)
                {
                    // Offer no more units than the room holds at 3 bytes each,
                    // so that none of them can be cut off; the writer's slack
                    // beyond them as well.
                    const std::int64_t slack = kWrite ? TextBlocks::kEncodeSlack : 0;
                    const std::int64_t roomFor = (std::int64_t{room} - count - slack) / kMaxBytesPerUnit;
                    const auto offered = static_cast<std::int32_t>(std::min<std::int64_t>(n - i, roomFor));
                    if (offered < TextBlocks::kEncodeBlockUnits)
                    {
                        // Neither the units nor the room left grow.
                        blocksFrom = n;
                    }
                    else
                    {
                        std::int32_t blockBytes = 0;
                        if constexpr (kWrite)
                            i += TextBlocks::EncodeUtf8(out + count, units + i, offered, &blockBytes);
                        else
                            i += TextBlocks::MeasureUtf8(units + i, offered, &blockBytes);
                        count += blockBytes;
                        blocksFrom = i + TextBlocks::kEncodeBlockUnits;
                        if (i >= n)
                            break;
                    }
                }
                std::uint32_t cp = units[i];
                // Eight ASCII units at once, tried only from an ASCII unit so
                // that other scripts do not pay for it; they all fit, so the
                // room rule holds.
                if (cp < 0x80 && n - i >= 8 && (!kChecked || room - count >= 8))
                {
                    std::uint64_t a, b;
                    std::memcpy(&a, units + i, 8);
                    std::memcpy(&b, units + i + 4, 8);
                    if (((a | b) & kNonAscii4Units) == 0)
                    {
                        if constexpr (kWrite)
                            for (int k = 0; k < 8; ++k)
                                out[count + k] = static_cast<char>(units[i + k]);
                        count += 8;
                        i += 8;
                        continue;
                    }
                }
                ++i;

                std::int32_t bytes;
                if (cp < 0x80)
                    bytes = 1;
                else if (cp < 0x800)
                    bytes = 2;
                else if (!IsHighSurrogate(cp) && !IsLowSurrogate(cp))
                {
                    bytes = 3;
                    if (cp >= 0xFFFE)
                    {
                        cp = kReplacement;
                        bytes = 1;
                    }
                }
                else if (IsHighSurrogate(cp) && i < n && IsLowSurrogate(units[i]))
                {
                    cp = (cp - 0xD800) * 0x400 + (units[i++] - 0xDC00) + 0x10000;
                    bytes = 4;
                }
                else
                {
                    cp = kReplacement;
                    bytes = 1;
                }

                if (kChecked && room - count < bytes)
                {
                    *written = count;
                    return -1;
                }
                // Measuring has no output: no pointer is formed from it.
                if constexpr (kWrite)
                    PutUtf8<kWrite>(out + count, cp, bytes);
                count += bytes;
            }
            *written = count;
            return count;
        }

        template <bool kWrite>
        std::int32_t EncodeUtf8(char* out, std::int32_t room, const char16_t* units, std::int32_t n,
                                std::int32_t* written)
        {
            if (std::int64_t{room} >= std::int64_t{n} * kMaxBytesPerUnit)
                return EncodeUtf8<kWrite, false>(out, room, units, n, written);
            return EncodeUtf8<kWrite, true>(out, room, units, n, written);
        }

        // kChecked as above; unchecked, the room holds a unit per byte.
        template <bool kWrite, bool kChecked>
        std::int32_t DecodeUtf8(char16_t* out, std::int32_t room, const char* text, std::int32_t length)
        {
            auto p = reinterpret_cast<const std::uint8_t*>(text);
            const std::uint8_t* end = p + std::max(length, 0);
            std::int32_t count = 0;
            // The eight-byte step is tried at read positions that are a
            // multiple of 8, from the start and after every unit below 0x80
            // ('?' included); a run of other scripts does not try it.
            bool tryWords = true;
            // The block path is tried from blocksFrom on: after it stops at a
            // block it cannot take, the rules below take at least a block's
            // bytes before it is asked again.
            const std::uint8_t* const begin = p;
            std::ptrdiff_t blocksFrom = TextBlocks::Available() ? 0 : end - p;
            while (p < end && (!kChecked || count < room))
            {
                if (p - begin >= blocksFrom)
                {
                    // Offer no more bytes than the room holds units, the
                    // writer's slack beyond them as well.
                    const std::int64_t slack = kWrite ? TextBlocks::kDecodeSlack : 0;
                    const std::int64_t offered = std::min<std::int64_t>(end - p, std::int64_t{room} - count - slack);
                    if (offered < TextBlocks::kDecodeReadBytes)
                    {
                        // Neither the bytes nor the room left grow.
                        blocksFrom = end - begin;
                    }
                    else
                    {
                        std::int32_t blockUnits = 0;
                        if constexpr (kWrite)
                            p += TextBlocks::DecodeUtf8(out + count, p, static_cast<std::int32_t>(offered), &blockUnits);
                        else
                            p += TextBlocks::MeasureUtf16(p, static_cast<std::int32_t>(offered), &blockUnits);
                        count += blockUnits;
                        tryWords = true;
                        blocksFrom = (p - begin) + TextBlocks::kDecodeReadBytes;
                        if (p == end || (kChecked && count >= room))
                            break;
                    }
                }
                if (tryWords && reinterpret_cast<std::uintptr_t>(p) % 8 == 0 && end - p >= 9 &&
                    (!kChecked || room - count >= 8))
                {
                    std::uint64_t word;
                    std::memcpy(&word, p, 8);
                    if ((word & kHighBits8) == 0)
                    {
                        if constexpr (kWrite)
                            for (int k = 0; k < 8; ++k)
                                out[count + k] = p[k];
                        count += 8;
                        p += 8;
                        continue;
                    }
                }

                const std::uint32_t lead = *p;
                const std::ptrdiff_t left = end - p;
                // The well-formed 1-, 2- and 3-byte forms are written where
                // they are recognised; everything else goes on below.
                if (lead < 0x80)
                {
                    if constexpr (kWrite)
                        out[count] = static_cast<char16_t>(lead);
                    ++count;
                    ++p;
                    tryWords = true;
                    continue;
                }
                if (lead >= 0xC0 && lead < 0xE0 && left >= 2 && (p[1] & 0xC0) == 0x80 && lead >= 0xC2)
                {
                    if constexpr (kWrite)
                        out[count] = static_cast<char16_t>(((lead & 0x1Fu) << 6) | (p[1] & 0x3Fu));
                    ++count;
                    p += 2;
                    tryWords = false;
                    continue;
                }
                if (lead >= 0xE0 && lead < 0xF0 && left >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80)
                {
                    const std::uint32_t value = ((lead & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
                    if (value >= 0x800 && value <= 0xFFFD && !(value >= 0xD800 && value <= 0xDFFF))
                    {
                        if constexpr (kWrite)
                            out[count] = static_cast<char16_t>(value);
                        ++count;
                        p += 3;
                        tryWords = false;
                        continue;
                    }
                }

                std::uint32_t cp = kReplacement;
                if (lead < 0xC0)
                {
                    p += 1;
                }
                else if (lead < 0xF0 && left >= (lead < 0xE0 ? 2 : 3))
                {
                    // A 2- or 3-byte form that is overlong, a surrogate,
                    // 0xFFFE, 0xFFFF or has a bad continuation byte.
                    p += 1;
                }
                else
                {
                    const int announced = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : lead < 0xFC ? 5 : 6;
                    if (left < announced)
                    {
                        p = end;
                    }
                    else
                    {
                        bool wellFormed = true;
                        for (int k = 1; k < announced; ++k)
                            wellFormed = wellFormed && (p[k] & 0xC0) == 0x80;
                        if (!wellFormed)
                        {
                            p += 1;
                        }
                        else if (announced >= 5)
                        {
                            p += announced;
                        }
                        else
                        {
                            // Only 4-byte forms get here well formed: the
                            // 2- and 3-byte ones were taken above.
                            const std::uint32_t value = ((lead & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) |
                                                        ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
                            if (value >= 0x10000 && value <= 0x10FFFF)
                            {
                                cp = value;
                                p += 4;
                            }
                            else
                            {
                                p += 1;
                            }
                        }
                    }
                }

                tryWords = cp < 0x80;
                if (cp >= 0x10000)
                {
                    if (!kChecked || room - count >= 2)
                    {
                        if constexpr (kWrite)
                        {
                            out[count] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
                            out[count + 1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
                        }
                        count += 2;
                        continue;
                    }
                    cp = kReplacement;
                    tryWords = true;
                }
                if constexpr (kWrite)
                    out[count] = static_cast<char16_t>(cp);
                count += 1;
            }
            return count;
        }

        template <bool kWrite>
        std::int32_t DecodeUtf8(char16_t* out, std::int32_t room, const char* text, std::int32_t length)
        {
            if (room >= length)
                return DecodeUtf8<kWrite, false>(out, room, text, length);
            return DecodeUtf8<kWrite, true>(out, room, text, length);
        }

        // Writes the terminated conversion of `size` units (terminator
        // included) inline, or into an engine block when it does not fit there.
        // Null when the engine gives no block.
        template <class Unit, class Write>
        const Unit* ConvertInto(Unit (&inlineBuffer)[kConversionInlineUnits], Unit*& larger, std::int32_t size,
                                Write write)
        {
            Unit* buffer = inlineBuffer;
            if (size > kConversionInlineUnits)
            {
                larger = static_cast<Unit*>(EngineRealloc(nullptr, static_cast<std::uint64_t>(size) * sizeof(Unit), 0));
                if (larger == nullptr)
                    return nullptr;
                buffer = larger;
            }
            Unit* cursor = buffer;
            write(&cursor, size);
            *cursor = 0;
            return buffer;
        }

        template <class Conversion>
        void ReleaseConversion(Conversion& conversion)
        {
            if (conversion.larger != nullptr)
                EngineFree(conversion.larger);
            conversion.larger = nullptr;
            conversion.result = nullptr;
        }

        std::int32_t UnitsBeforeTerminator(const char16_t* text, std::int32_t limit = 0x7FFFFFFF)
        {
            std::int32_t n = 0;
            while (n < limit && text[n] != 0)
                ++n;
            return n;
        }
    }

    std::int32_t Utf16ToUtf8(char** cursor, std::int32_t room, const char16_t* units, std::int32_t n)
    {
        std::int32_t written = 0;
        const std::int32_t result = EncodeUtf8<true>(*cursor, room, units, n, &written);
        *cursor += written;
        return result;
    }

    std::int32_t Utf16ToUtf8Length(std::int32_t* total, std::int32_t room, const char16_t* units, std::int32_t n)
    {
        std::int32_t counted = 0;
        const std::int32_t result = EncodeUtf8<false>(nullptr, room, units, n, &counted);
        *total += counted;
        return result;
    }

    void Utf8ToUtf16(char16_t** cursor, std::int32_t room, const char* bytes, std::int32_t length)
    {
        *cursor += DecodeUtf8<true>(*cursor, room, bytes, length);
    }

    void Utf8ToUtf16Length(std::int32_t* total, std::int32_t room, const char* bytes, std::int32_t length)
    {
        *total += DecodeUtf8<false>(nullptr, room, bytes, length);
    }

    Utf8Conversion::Utf8Conversion(const char16_t* text) : Utf8Conversion(text, 0x7FFFFFFF) {}

    Utf8Conversion::Utf8Conversion(const char16_t* text, std::int32_t maxUnits)
    {
        if (text == nullptr)
            return;
        const std::int32_t n = UnitsBeforeTerminator(text, maxUnits < 0 ? 0 : maxUnits);
        // Four bytes per unit is always enough room.
        const auto room = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{n} * 4, 0x7FFFFFFE));
        std::int32_t total = 0;
        Utf16ToUtf8Length(&total, room, text, n);
        result = ConvertInto(inlineBuffer, larger, total + 1,
                             [&](char** cursor, std::int32_t size) { Utf16ToUtf8(cursor, size, text, n); });
    }

    Utf16Conversion::Utf16Conversion(const char* text)
    {
        if (text == nullptr)
            return;
        const auto n = static_cast<std::int32_t>(std::min<std::size_t>(std::strlen(text), 0x7FFFFFFE));
        std::int32_t total = 0;
        Utf8ToUtf16Length(&total, 0x7FFFFFFF, text, n);
        result = ConvertInto(inlineBuffer, larger, total + 1,
                             [&](char16_t** cursor, std::int32_t size) { Utf8ToUtf16(cursor, size, text, n); });
    }

    Utf8Conversion::~Utf8Conversion()
    {
        ReleaseUtf8Conversion(this);
    }

    Utf16Conversion::~Utf16Conversion()
    {
        ReleaseUtf16Conversion(this);
    }

    void ReleaseUtf8Conversion(Utf8Conversion* conversion)
    {
        ReleaseConversion(*conversion);
    }

    void ReleaseUtf16Conversion(Utf16Conversion* conversion)
    {
        ReleaseConversion(*conversion);
    }

    EngineNameText MakeEngineNameFromUtf8(const char* text)
    {
        EngineNameText made;
        {
            Utf16Conversion wide(text);
            made.text = MakeEngineString(wide.result);
        }
        MakeEngineName(&made.name, made.text.Text(), 1);
        return made;
    }

    bool FitsEngineName(const char* text)
    {
        if (text == nullptr)
            return true;
        const std::size_t bytes = std::strlen(text);
        if (bytes <= static_cast<std::size_t>(GameValueRanges::kLongestNameUnits))
            return true;
        // A name is shorter in UTF-16 units than in UTF-8 bytes; the count
        // stops one unit past the limit.
        std::int32_t units = 0;
        Utf8ToUtf16Length(&units, GameValueRanges::kLongestNameUnits + 1, text,
                          static_cast<std::int32_t>(std::min<std::size_t>(bytes, 0x7FFFFFFE)));
        return units <= GameValueRanges::kLongestNameUnits;
    }
}
