/*
 * Turns pattern text into byte and mask vectors, picks the rarest fully compared byte as an
 * anchor, and searches the main image section by section for the first match. Find checks the
 * image headers once through ImageBase, parses the text, chooses the anchor, then walks the
 * section table and hands each section's mapped range to SearchRegion. With an anchor, the search
 * jumps ahead with a vectorised byte scan instead of trying every position. FindPattern keeps one
 * process-wide scanner, so the header check runs only on its first call.
 */
#include "engine/PatternScanner.h"

#include "platform/MainImage.h"

#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
// Turns on the 16-byte compare path in ScanForByte; without it only the byte-by-byte loop runs.
#define FARLINK_SCAN_SSE2 1
#endif

namespace Farlink
{
    // Only the order of these ranks matters: ChooseAnchor compares two entries and keeps the
    // smaller, that is, the rarer byte.
    const std::uint8_t ByteFrequencyRank[256] = {
        255, 251, 242, 238, 236, 231, 220, 200, 237, 183, 204, 192, 211, 205, 137, 250,  // 0x
        243, 214, 141, 131, 193, 170, 122, 114, 198,  96,  62,  46, 152, 105,  57, 124,  // 1x
        235, 118,  36,  52, 249,  80,   4,   7, 229, 172,  83, 101, 155,  77, 109,  92,  // 2x
        218, 147, 127, 203, 146,  73,  67,   9, 186, 142,  30, 145, 138,  91,  17, 161,  // 3x
        232, 245, 158, 173, 239, 230, 121, 123, 254, 224,  31,  84, 228, 189, 125, 106,  // 4x
        223, 103, 126, 164, 182, 175, 136, 160, 195, 169,  38, 119, 209, 113,  97, 194,  // 5x
        154, 202,  41, 159, 216, 226, 208, 110, 180, 184,  37,  60, 191, 115, 181, 207,  // 6x
        212,   1, 206, 190, 241, 219,  82,  55, 157,  99,   2, 107, 128,  69,  43, 149,  // 7x
        225, 196,  54, 240, 213, 227,  87, 156, 177, 247, 130, 252,  66, 246,  24,  51,  // 8x
        210,  72,   5,  15,  65,  29,   3,  39, 112,  16,   0,   8,  85,  22,  47,  14,  // 9x
        148,  53,  44,  64, 111,  59,  28,  40, 144, 104, 129,  75,  86,  48,  42,  61,  // Ax
        151,  23,   6,  19,  50,  11,  90, 117, 165, 134, 120,  79,  45,  81,  70,  95,  // Bx
        233, 222, 162, 221, 201,  76, 171, 187, 199, 185, 116, 143, 248, 108, 133, 139,  // Cx
        197, 132, 140, 102,  33,  35, 100,  89, 163, 135,  68,  88,  58,  13,  18,  25,  // Dx
        174,  94,  63,  56,  49,  34,  10,  20, 244, 217,  32, 176, 178,  26,  12,  21,  // Ex
        179,  71,  93, 234,  74,  27, 153, 188, 215, 166,  98,  78, 168, 150, 167, 253,  // Fx
    };

    namespace
    {
        // A repeat beyond this is refused: no function prologue is this long,
        // and an unbounded count would exhaust memory.
        constexpr unsigned long kMaxPatternRepeat = 1u << 20;

        // Offsets into the PE headers read by AcceptImageHeaders and Find: the DOS header's
        // pointer to the NT headers, fields of the NT file header, and fields of each section
        // header.
        constexpr std::size_t kDosNtHeaderOffsetField = 0x3C;
        constexpr std::size_t kNtOptionalHeaderSizeField = 20;
        constexpr std::size_t kNtSectionCountField = 6;
        // The 4-byte "PE\0\0" signature plus the 20-byte file header.
        constexpr std::size_t kNtFileHeaderBytes = 24;
        // Find steps over exactly this many bytes to reach the section table, which is why
        // AcceptImageHeaders refuses any other optional-header size.
        constexpr std::uint16_t kOptionalHeader64Bytes = 240;
        constexpr std::size_t kSectionHeaderBytes = 40;
        constexpr std::size_t kSectionVirtualSizeField = 8;
        constexpr std::size_t kSectionVirtualAddressField = 12;

        // Returns -1 for every non-hex character, NUL included, so the parser stops at the end of
        // the text.
        int HexValue(char c)
        {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        }

        template <class T>
        T Read(const std::uint8_t* at)
        {
            T value;
            std::memcpy(&value, at, sizeof(T));
            return value;
        }

        // First byte equal to value in [from, from + count), or null.
        const std::uint8_t* ScanForByte(const std::uint8_t* from, std::size_t count, std::uint8_t value)
        {
            const std::uint8_t* p = from;
            const std::uint8_t* end = from + count;
#if FARLINK_SCAN_SSE2
            const __m128i needle = _mm_set1_epi8(static_cast<char>(value));
            // Compares 64 bytes per pass as four unaligned 16-byte loads, then ORs the results so
            // that one movemask tells whether any lane hit.
            while (end - p >= 64)
            {
                __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), needle);
                __m128i b = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), needle);
                __m128i c = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), needle);
                __m128i d = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), needle);
                if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0)
                {
                    // The hit is in this block: find the first 16-byte lane that holds it.
                    for (const __m128i lane : {a, b, c, d})
                    {
                        // The lowest set bit of the movemask is the first equal byte in that lane;
                        // for example, bits 0b100 mean offset 2.
                        if (int bits = _mm_movemask_epi8(lane))
                            return p + __builtin_ctz(static_cast<unsigned>(bits));
                        p += 16;
                    }
                }
                p += 64;
            }
            // The remainder below 64 bytes goes 16 at a time, and the scalar loop finishes the
            // last 0 to 15 bytes (or every byte without SSE2).
            while (end - p >= 16)
            {
                __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), needle);
                if (int bits = _mm_movemask_epi8(a))
                    return p + __builtin_ctz(static_cast<unsigned>(bits));
                p += 16;
            }
#endif
            for (; p < end; ++p)
                if (*p == value)
                    return p;
            return nullptr;
        }

        // Adapts the platform call to the ImageSource signature the scanner takes.
        const void* ProcessMainImage()
        {
            return Platform::GetMainImageBase();
        }
    }

    // A lone character is a whole byte: "4" is value 0x04 with mask 0xFF, and "?" is a full
    // wildcard. A second character shifts both into the high nibble: "4?" gives 0x40 with mask
    // 0xF0, "?4" gives 0x04 with mask 0x0F, and "8B" gives 0x8B with mask 0xFF.
    bool ParsePatternToken(const char** cursor, char wildcard, BytePattern& pattern)
    {
        const char* p = *cursor;
        unsigned value;
        unsigned mask;
        if (int digit = HexValue(*p); digit >= 0)
        {
            value = static_cast<unsigned>(digit);
            mask = 0xFF;
        }
        else if (*p == wildcard)
        {
            value = 0;
            mask = 0;
        }
        else
        {
            return false;
        }
        ++p;

        if (int digit = HexValue(*p); digit >= 0)
        {
            value = (value * 16 + static_cast<unsigned>(digit)) & 0xFF;
            mask = ((mask * 16) | 0x0F) & 0xFF;
            ++p;
        }
        else if (*p == wildcard && *p != '\0')
        {
            value = (value * 16) & 0xFF;
            mask = (mask * 16) & 0xFF;
            ++p;
        }

        // The '&' digits are ANDed into the mask built so far: "8B&F0" keeps mask 0xF0 and stores
        // value 0x80 once the value is masked below, and a single digit "&F" means 0x0F.
        if (*p == '&')
        {
            ++p;
            int high = HexValue(*p);
            if (high < 0)
                return false;
            ++p;
            unsigned number = static_cast<unsigned>(high);
            if (int low = HexValue(*p); low >= 0)
            {
                number = number * 16 + static_cast<unsigned>(low);
                ++p;
            }
            mask &= number;
        }

        // '#' needs at least one digit. The count is checked after every digit, so a long digit
        // string cannot overflow, and zero is refused; "00#3" appends three 0x00 bytes.
        unsigned long repeat = 1;
        if (*p == '#')
        {
            ++p;
            if (*p < '0' || *p > '9')
                return false;
            repeat = 0;
            for (; *p >= '0' && *p <= '9'; ++p)
            {
                repeat = repeat * 10 + static_cast<unsigned long>(*p - '0');
                if (repeat > kMaxPatternRepeat)
                    return false;
            }
            if (repeat == 0)
                return false;
        }

        // Both vectors grow by the same count, so they stay the same length, and *cursor moves
        // only once the whole token is accepted.
        pattern.bytes.insert(pattern.bytes.end(), repeat, static_cast<std::uint8_t>(value & mask));
        pattern.masks.insert(pattern.masks.end(), repeat, static_cast<std::uint8_t>(mask));
        *cursor = p;
        return true;
    }

    BytePattern ParsePattern(const char* text, char wildcard)
    {
        BytePattern pattern;
        const char* cursor = text;
        while (cursor != nullptr && *cursor != '\0')
        {
            // Only 0x20 separates tokens; a tab or any other character fails as a token.
            if (*cursor == ' ')
            {
                ++cursor;
                continue;
            }
            if (!ParsePatternToken(&cursor, wildcard, pattern))
            {
                // Clearing both drops any partial token, so the whole text becomes the empty
                // pattern with significantLength 0.
                pattern.bytes.clear();
                pattern.masks.clear();
                break;
            }
        }

        // Normalises each expected byte to its masked value, so every compare reduces to (byte &
        // mask) == expected.
        const std::size_t n = pattern.bytes.size();
        for (std::size_t i = 0; i < n; ++i)
            pattern.bytes[i] &= pattern.masks[i];
        std::size_t significant = n;
        while (significant > 0 && pattern.masks[significant - 1] == 0x00)
            --significant;
        pattern.significantLength = significant;
        // Only the significant part counts, so trailing wildcards alone still allow the exact
        // compare.
        for (std::size_t i = 0; i < significant; ++i)
            if (pattern.masks[i] != 0xFF)
                pattern.needsMask = true;
        return pattern;
    }

    std::size_t ChooseAnchor(const BytePattern& pattern)
    {
        std::size_t best = kNoAnchor;
        for (std::size_t i = 0; i < pattern.bytes.size(); ++i)
        {
            if (pattern.masks[i] != 0xFF)
                continue;
            // Using <= moves to a later position on an equal rank, so when a byte value repeats,
            // its last copy becomes the anchor.
            if (best == kNoAnchor || ByteFrequencyRank[pattern.bytes[i]] <= ByteFrequencyRank[pattern.bytes[best]])
                best = i;
        }
        return best;
    }

    const std::uint8_t* SearchRegion(const BytePattern& pattern, std::size_t anchor,
                                     const std::uint8_t* start, std::size_t length)
    {
        const std::size_t n = pattern.bytes.size();
        const std::size_t significant = pattern.significantLength;
        // An empty pattern matches nowhere, and a pattern longer than the region cannot fit in it.
        if (significant == 0 || n > length)
            return nullptr;
        const std::uint8_t* bytes = pattern.bytes.data();
        const std::uint8_t* masks = pattern.masks.data();
        // The final start that leaves room for all n bytes, trailing wildcards included; for
        // example, length 100 and n 8 give start + 92.
        const std::uint8_t* last = start + (length - n);
        const bool plain = !pattern.needsMask && anchor != kNoAnchor;

        const std::uint8_t* s = start;
        for (;;)
        {
            // Compares from the last significant byte back to the first; i reaching 0 means every
            // one matched.
            std::size_t i = significant;
            if (plain)
            {
                while (i > 0 && s[i - 1] == bytes[i - 1])
                    --i;
            }
            else
            {
                while (i > 0 && (s[i - 1] & masks[i - 1]) == bytes[i - 1])
                    --i;
            }
            if (i == 0)
                return s;
            // Stopping at last keeps every tried start within the region.
            if (s == last)
                return nullptr;

            if (anchor == kNoAnchor)
            {
                ++s;
                continue;
            }
            // No match can start where the anchor byte differs, so none is skipped.
            const std::uint8_t* hit = ScanForByte(s + 1 + anchor, static_cast<std::size_t>(last - s), bytes[anchor]);
            if (hit == nullptr)
                return nullptr;
            // Steps back so the found byte sits at the anchor index of the next candidate.
            s = hit - anchor;
        }
    }

    bool AcceptImageHeaders(const std::uint8_t* base)
    {
        if (base == nullptr || base[0] != 'M' || base[1] != 'Z')
            return false;
        // Follows the DOS header's 32-bit offset to the NT headers, which must begin with the PE
        // signature and declare the 64-bit optional-header size.
        const std::uint8_t* nt = base + Read<std::uint32_t>(base + kDosNtHeaderOffsetField);
        return std::memcmp(nt, "PE\0\0", 4) == 0 &&
               Read<std::uint16_t>(nt + kNtOptionalHeaderSizeField) == kOptionalHeader64Bytes;
    }

    PatternScanner::PatternScanner(ImageSource source) : m_source(source) {}

    const std::uint8_t* PatternScanner::ImageBase()
    {
        // call_once runs the source and the header check once, even when several threads search
        // together; later calls only read m_base.
        std::call_once(m_once, [this] {
            auto base = static_cast<const std::uint8_t*>(m_source());
            m_base = AcceptImageHeaders(base) ? base : nullptr;
        });
        return m_base;
    }

    const std::uint8_t* PatternScanner::Find(const char* text)
    {
        const std::uint8_t* base = ImageBase();
        if (base == nullptr)
            return nullptr;
        // Parsed again on every call with '?' as the wildcard. A malformed text gives
        // significantLength 0, so every section search returns null.
        const BytePattern pattern = ParsePattern(text, '?');
        const std::size_t anchor = ChooseAnchor(pattern);

        const std::uint8_t* nt = base + Read<std::uint32_t>(base + kDosNtHeaderOffsetField);
        const std::uint16_t sectionCount = Read<std::uint16_t>(nt + kNtSectionCountField);
        // Section headers follow the optional header at 24 + 240 = 264 bytes past the NT headers,
        // 40 bytes apiece.
        const std::uint8_t* section = nt + kNtFileHeaderBytes + kOptionalHeader64Bytes;
        for (std::uint16_t i = 0; i < sectionCount; ++i, section += kSectionHeaderBytes)
        {
            const std::uint32_t virtualSize = Read<std::uint32_t>(section + kSectionVirtualSizeField);
            if (virtualSize == 0)
                continue;
            const std::uint32_t virtualAddress = Read<std::uint32_t>(section + kSectionVirtualAddressField);
            // Each section is searched at its mapped address for its full virtual size, and the
            // first section holding a match wins.
            if (const std::uint8_t* match = SearchRegion(pattern, anchor, base + virtualAddress, virtualSize))
                return match;
        }
        return nullptr;
    }

    const std::uint8_t* FindPattern(const char* text)
    {
        // A function-local static is constructed once, thread-safely, on first use, so the image
        // base is fetched and checked once per process.
        static PatternScanner scanner(&ProcessMainImage);
        return scanner.Find(text);
    }
}
