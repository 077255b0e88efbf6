#include "engine/TextBlocks.h"

#if defined(__x86_64__)

#include <array>
#include <cstdint>
#include <tmmintrin.h>

namespace Farlink::TextBlocks
{
    namespace
    {
        // Four units' UTF-8 forms sit in 32-bit lanes, lead byte first. The
        // entry for a set of lengths moves each lane's used bytes together;
        // it is indexed by bit k for "unit k takes 2 bytes or more" and bit
        // 4 + k for "unit k takes 3".
        struct Compaction
        {
            alignas(16) std::uint8_t shuffle[16];
        };

        constexpr int LengthOf(int index, int unit)
        {
            return 1 + ((index >> unit) & 1) + ((index >> (4 + unit)) & 1);
        }

        constexpr std::array<Compaction, 256> MakeCompactions()
        {
            std::array<Compaction, 256> table{};
            for (int index = 0; index < 256; ++index)
            {
                int at = 0;
                for (int unit = 0; unit < 4; ++unit)
                    for (int b = 0; b < LengthOf(index, unit); ++b)
                        table[index].shuffle[at++] = static_cast<std::uint8_t>(4 * unit + b);
                while (at < 16)
                    table[index].shuffle[at++] = 0x80;
            }
            return table;
        }

        constexpr std::array<std::uint8_t, 256> MakeCompactedLengths()
        {
            std::array<std::uint8_t, 256> lengths{};
            for (int index = 0; index < 256; ++index)
                for (int unit = 0; unit < 4; ++unit)
                    lengths[index] = static_cast<std::uint8_t>(lengths[index] + LengthOf(index, unit));
            return lengths;
        }

        constexpr std::array<Compaction, 256> kCompactions = MakeCompactions();
        constexpr std::array<std::uint8_t, 256> kCompactedLengths = MakeCompactedLengths();

        __attribute__((target("ssse3"))) inline bool IsAscii(__m128i units)
        {
            return _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(-0x80)),
                                                     _mm_setzero_si128())) == 0xFFFF;
        }

        // Returns the bytes of the UTF-8 form of a block of 8 units below
        // 0xFFFE and, with kWrite, writes it, storing 16 bytes past the first
        // 4 units' form whatever the count. top: the units' top five bits.
        // With kPairs the block may hold surrogate pairs (highs and lows mark
        // them; a high in the last unit gives the first half of its form,
        // counted), each unit of a pair taking 2 of the pair's 4 bytes;
        // without, it holds none.
        template <bool kWrite, bool kPairs>
        __attribute__((target("ssse3"))) inline std::int32_t EncodeBlock(char* out, __m128i units, __m128i top,
                                                                          __m128i highs, __m128i lows)
        {
            const __m128i zero = _mm_setzero_si128();
            const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(-0x80)), zero);
            __m128i twoOrLess = _mm_cmpeq_epi16(top, zero);
            if constexpr (kPairs)
                twoOrLess = _mm_or_si128(twoOrLess, _mm_or_si128(highs, lows));

            // Bits 0-7: unit k is ASCII; bits 8-15: unit k takes at most 2 bytes.
            const auto shortMask = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(ascii, twoOrLess)));
            const unsigned longer = ~shortMask & 0xFFFF;
            const unsigned index0 = (longer & 0x0F) | ((longer >> 4) & 0xF0);
            const unsigned index1 = ((longer >> 4) & 0x0F) | ((longer >> 8) & 0xF0);
            const std::int32_t length0 = kCompactedLengths[index0];
            if constexpr (!kWrite)
                return length0 + kCompactedLengths[index1];

            const __m128i continuation = _mm_set1_epi16(0x80);
            const __m128i low6 = _mm_set1_epi16(0x3F);
            const __m128i last = _mm_or_si128(_mm_and_si128(units, low6), continuation);
            const __m128i shifted6 = _mm_srli_epi16(units, 6);
            const __m128i middle = _mm_or_si128(_mm_and_si128(shifted6, low6), continuation);
            // Second byte: the last one of a 2-byte form, the middle one of a 3-byte form.
            const __m128i second = _mm_or_si128(_mm_and_si128(twoOrLess, last), _mm_andnot_si128(twoOrLess, middle));
            const __m128i lead2 = _mm_or_si128(shifted6, _mm_set1_epi16(0xC0));
            const __m128i lead3 = _mm_or_si128(_mm_srli_epi16(units, 12), _mm_set1_epi16(0xE0));
            const __m128i lead23 = _mm_or_si128(_mm_and_si128(twoOrLess, lead2), _mm_andnot_si128(twoOrLess, lead3));
            const __m128i lead = _mm_or_si128(_mm_and_si128(ascii, units), _mm_andnot_si128(ascii, lead23));
            __m128i firstTwo = _mm_or_si128(lead, _mm_slli_epi16(second, 8));

            if constexpr (kPairs)
            {
                // The code point's bits 10-20: the high's ten bits plus 0x40.
                const __m128i above10 =
                    _mm_add_epi16(_mm_and_si128(units, _mm_set1_epi16(0x3FF)), _mm_set1_epi16(0x40));
                const __m128i highTwo = _mm_or_si128(
                    _mm_or_si128(_mm_srli_epi16(above10, 8), _mm_set1_epi16(0xF0)),
                    _mm_slli_epi16(_mm_or_si128(_mm_and_si128(_mm_srli_epi16(above10, 2), low6), continuation), 8));
                // The low's third byte takes the high's lowest two bits.
                const __m128i previous = _mm_slli_si128(units, 2);
                const __m128i highBits = _mm_slli_epi16(_mm_and_si128(previous, _mm_set1_epi16(3)), 4);
                const __m128i lowThird = _mm_or_si128(_mm_or_si128(highBits, continuation),
                                                      _mm_and_si128(shifted6, _mm_set1_epi16(0x0F)));
                const __m128i lowTwo = _mm_or_si128(lowThird, _mm_slli_epi16(last, 8));
                firstTwo = _mm_or_si128(_mm_andnot_si128(_mm_or_si128(highs, lows), firstTwo),
                                        _mm_or_si128(_mm_and_si128(highs, highTwo), _mm_and_si128(lows, lowTwo)));
            }

            const __m128i lanes0 = _mm_unpacklo_epi16(firstTwo, last);
            const __m128i lanes1 = _mm_unpackhi_epi16(firstTwo, last);

            const __m128i packed0 = _mm_shuffle_epi8(
                lanes0, _mm_load_si128(reinterpret_cast<const __m128i*>(kCompactions[index0].shuffle)));
            const __m128i packed1 = _mm_shuffle_epi8(
                lanes1, _mm_load_si128(reinterpret_cast<const __m128i*>(kCompactions[index1].shuffle)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed0);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + length0), packed1);
            return length0 + kCompactedLengths[index1];
        }

        // Measuring has no output: no pointer is formed from it.
        template <bool kWrite>
        inline char* At(char* out, std::int32_t count)
        {
            if constexpr (kWrite)
                return out + count;
            return nullptr;
        }

        // kWrite: EncodeUtf8, else MeasureUtf8.
        template <bool kWrite>
        __attribute__((target("ssse3"))) std::int32_t EncodeBlocks(char* out, const char16_t* units, std::int32_t n,
                                                                    std::int32_t* written)
        {
            const __m128i highFive = _mm_set1_epi16(static_cast<short>(0xF800));
            const __m128i highSix = _mm_set1_epi16(static_cast<short>(0xFC00));
            const __m128i highSurrogate = _mm_set1_epi16(static_cast<short>(0xD800));
            const __m128i lowSurrogate = _mm_set1_epi16(static_cast<short>(0xDC00));
            const __m128i signFlip = _mm_set1_epi16(static_cast<short>(0x8000));
            // 0xFFFD with the sign bit flipped: above it are 0xFFFE and 0xFFFF.
            const __m128i lastKept = _mm_set1_epi16(0x7FFD);
            std::int32_t i = 0;
            std::int32_t count = 0;
            while (n - i >= kEncodeBlockUnits)
            {
                const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
                if (n - i >= 2 * kEncodeBlockUnits)
                {
                    const __m128i next =
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i + kEncodeBlockUnits));
                    if (IsAscii(_mm_or_si128(block, next)))
                    {
                        if constexpr (kWrite)
                            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count), _mm_packus_epi16(block, next));
                        i += 2 * kEncodeBlockUnits;
                        count += 2 * kEncodeBlockUnits;
                        continue;
                    }
                }
                if (IsAscii(block))
                {
                    if constexpr (kWrite)
                        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + count), _mm_packus_epi16(block, block));
                    i += kEncodeBlockUnits;
                    count += kEncodeBlockUnits;
                    continue;
                }
                const __m128i top = _mm_and_si128(block, highFive);
                const __m128i surrogates = _mm_cmpeq_epi16(top, highSurrogate);
                const __m128i unkept = _mm_cmpgt_epi16(_mm_xor_si128(block, signFlip), lastKept);
                if (_mm_movemask_epi8(_mm_or_si128(surrogates, unkept)) == 0)
                {
                    count += EncodeBlock<kWrite, false>(At<kWrite>(out, count), block, top, surrogates, surrogates);
                    i += kEncodeBlockUnits;
                    continue;
                }
                // Every low must follow a high and every high but the last
                // unit's precede a low; that high waits for the next block.
                const __m128i kind = _mm_and_si128(block, highSix);
                const __m128i highs = _mm_cmpeq_epi16(kind, highSurrogate);
                const __m128i lows = _mm_cmpeq_epi16(kind, lowSurrogate);
                const __m128i unpaired = _mm_xor_si128(lows, _mm_slli_si128(highs, 2));
                if (_mm_movemask_epi8(_mm_or_si128(unpaired, unkept)) != 0)
                    break;
                const bool highLast = (_mm_movemask_epi8(highs) & 0x8000) != 0;
                // The waiting high's 2 bytes are not counted.
                count += EncodeBlock<kWrite, true>(At<kWrite>(out, count), block, top, highs, lows) -
                         (highLast ? 2 : 0);
                i += highLast ? kEncodeBlockUnits - 1 : kEncodeBlockUnits;
            }
            *written = count;
            return i;
        }
    }

    std::int32_t EncodeUtf8(char* out, const char16_t* units, std::int32_t n, std::int32_t* written)
    {
        return EncodeBlocks<true>(out, units, n, written);
    }

    std::int32_t MeasureUtf8(const char16_t* units, std::int32_t n, std::int32_t* bytes)
    {
        return EncodeBlocks<false>(nullptr, units, n, bytes);
    }
}

#else

namespace Farlink::TextBlocks
{
    std::int32_t EncodeUtf8(char*, const char16_t*, std::int32_t, std::int32_t* written)
    {
        *written = 0;
        return 0;
    }

    std::int32_t MeasureUtf8(const char16_t*, std::int32_t, std::int32_t* bytes)
    {
        *bytes = 0;
        return 0;
    }
}

#endif
