#include "engine/TextBlocks.h"

#if defined(__x86_64__)

#include <array>
#include <cstdint>
#include <tmmintrin.h>

namespace Farlink::TextBlocks
{
    namespace
    {
        // A block is the code points that start in 16 bytes; they may end up
        // to 3 bytes after it, so 32 bytes are read.
        constexpr std::int32_t kBlockBytes = 16;
        static_assert(kDecodeReadBytes == 2 * kBlockBytes);

        // For each set of up to 8 lanes (one bit per 16-bit lane), the byte
        // shuffle that moves those lanes, in order, to the front.
        struct LaneGather
        {
            alignas(16) std::array<std::array<std::uint8_t, 16>, 256> shuffle{};
            std::array<std::uint8_t, 256> count{};
        };

        constexpr LaneGather MakeLaneGather()
        {
            LaneGather gather;
            for (unsigned lanes = 0; lanes < 256; ++lanes)
            {
                unsigned taken = 0;
                for (unsigned lane = 0; lane < 8; ++lane)
                {
                    if ((lanes >> lane) & 1u)
                    {
                        gather.shuffle[lanes][2 * taken] = static_cast<std::uint8_t>(2 * lane);
                        gather.shuffle[lanes][2 * taken + 1] = static_cast<std::uint8_t>(2 * lane + 1);
                        ++taken;
                    }
                }
                for (unsigned rest = 2 * taken; rest < 16; ++rest)
                    gather.shuffle[lanes][rest] = 0x80; // a zero byte
                gather.count[lanes] = static_cast<std::uint8_t>(taken);
            }
            return gather;
        }

        constexpr LaneGather kLaneGather = MakeLaneGather();

#define FARLINK_SSSE3 __attribute__((target("ssse3")))

        FARLINK_SSSE3 inline __m128i Bytes(unsigned value)
        {
            return _mm_set1_epi8(static_cast<char>(value));
        }

        FARLINK_SSSE3 inline __m128i Lanes(unsigned value)
        {
            return _mm_set1_epi16(static_cast<short>(value));
        }

        FARLINK_SSSE3 inline unsigned Mask(__m128i bytes)
        {
            return static_cast<unsigned>(_mm_movemask_epi8(bytes));
        }

        // Bytes equal to `value` whose next byte lies below `bound` (both as
        // continuation bytes, 0x80-0xBF, which compare alike signed).
        FARLINK_SSSE3 inline __m128i LeadWithNextBelow(__m128i block, __m128i next, unsigned value, unsigned bound)
        {
            return _mm_and_si128(_mm_cmpeq_epi8(block, Bytes(value)), _mm_cmplt_epi8(next, Bytes(bound)));
        }

        FARLINK_SSSE3 inline __m128i LeadWithNextFrom(__m128i block, __m128i next, unsigned value, unsigned bound)
        {
            return _mm_andnot_si128(_mm_cmplt_epi8(next, Bytes(bound)), _mm_cmpeq_epi8(block, Bytes(value)));
        }

        // Leads of forms the rules replace although well formed: overlong
        // 2-, 3- and 4-byte forms, surrogates, 0xFFFE and 0xFFFF, values
        // above 0x10FFFF; and 0xF8 and above, which begin no form taken here.
        FARLINK_SSSE3 inline __m128i Replaced(__m128i block, __m128i next1, __m128i next2)
        {
            const __m128i overlong2 = _mm_cmpeq_epi8(_mm_and_si128(block, Bytes(0xFE)), Bytes(0xC0));
            const __m128i overlong3 = LeadWithNextBelow(block, next1, 0xE0, 0xA0);
            const __m128i surrogate = LeadWithNextFrom(block, next1, 0xED, 0xA0);
            const __m128i noncharacter = _mm_and_si128(LeadWithNextFrom(block, next1, 0xEF, 0xBF),
                                                       _mm_cmpgt_epi8(next2, Bytes(0xBD)));
            const __m128i overlong4 = LeadWithNextBelow(block, next1, 0xF0, 0x90);
            const __m128i tooLarge = _mm_or_si128(LeadWithNextFrom(block, next1, 0xF4, 0x90),
                                                  _mm_cmpgt_epi8(_mm_xor_si128(block, Bytes(0x80)), Bytes(0x74)));
            return _mm_or_si128(_mm_or_si128(_mm_or_si128(overlong2, overlong3), _mm_or_si128(surrogate, noncharacter)),
                                _mm_or_si128(overlong4, tooLarge));
        }

        FARLINK_SSSE3 inline __m128i Continuations(__m128i block)
        {
            return _mm_cmpeq_epi8(_mm_and_si128(block, Bytes(0xC0)), Bytes(0x80));
        }

        // The lead classes of one half block in 16-bit lanes.
        struct LaneClasses
        {
            __m128i two;
            __m128i three;
            __m128i four;
            // The lane after a 4-byte lead: it carries the pair's low unit.
            __m128i afterFour;
        };

        // Every unit of one half block as if each byte began a form. pairs:
        // each lane's byte and the next, as a 16-bit value; third: the byte
        // after those; pairsAhead: `pairs` one lane further on.
        FARLINK_SSSE3 inline __m128i Units(__m128i pairs, __m128i third, __m128i pairsAhead, const LaneClasses& lanes)
        {
            // (first & 0x1F) * 64 + (second & 0x3F): the 2-byte value, and
            // for 3- and 4-byte forms their leading bits.
            const __m128i weights = Lanes(0x0140);
            const __m128i leading = _mm_maddubs_epi16(_mm_and_si128(pairs, Lanes(0x3F1F)), weights);
            // The 3-byte value; of a 4-byte form, its code point over 64.
            const __m128i value3 = _mm_or_si128(_mm_slli_epi16(leading, 6), _mm_and_si128(third, Lanes(0x3F)));
            const __m128i high = _mm_add_epi16(_mm_srli_epi16(value3, 4), Lanes(0xD7C0));
            const __m128i aheadLeading = _mm_maddubs_epi16(_mm_and_si128(pairsAhead, Lanes(0x3F1F)), weights);
            const __m128i low = _mm_or_si128(_mm_and_si128(aheadLeading, Lanes(0x3FF)), Lanes(0xDC00));
            const __m128i others = _mm_or_si128(_mm_or_si128(lanes.two, lanes.three), _mm_or_si128(lanes.four, lanes.afterFour));
            __m128i units = _mm_andnot_si128(others, _mm_and_si128(pairs, Lanes(0xFF)));
            units = _mm_or_si128(units, _mm_and_si128(lanes.two, leading));
            units = _mm_or_si128(units, _mm_and_si128(lanes.three, value3));
            units = _mm_or_si128(units, _mm_and_si128(lanes.four, high));
            return _mm_or_si128(units, _mm_and_si128(lanes.afterFour, low));
        }

        template <bool kWrite>
        FARLINK_SSSE3 inline std::int32_t Gather(char16_t* out, __m128i values, unsigned lanes)
        {
            if constexpr (kWrite)
            {
                const __m128i shuffle =
                    _mm_load_si128(reinterpret_cast<const __m128i*>(kLaneGather.shuffle[lanes].data()));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(values, shuffle));
            }
            return kLaneGather.count[lanes];
        }

        // One walk for the writer and the measure: kWrite decides whether
        // units are stored (out is null when measuring).
        template <bool kWrite>
        FARLINK_SSSE3 std::int32_t DecodeBlocks(char16_t* out, const std::uint8_t* bytes, std::int32_t length,
                                                std::int32_t* written)
        {
            const __m128i zero = _mm_setzero_si128();
            std::int32_t at = 0;
            std::int32_t units = 0;
            while (length - at >= kDecodeReadBytes)
            {
                const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
                if (Mask(block) == 0)
                {
                    if constexpr (kWrite)
                    {
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + units), _mm_unpacklo_epi8(block, zero));
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + units + 8), _mm_unpackhi_epi8(block, zero));
                    }
                    units += kBlockBytes;
                    at += kBlockBytes;
                    continue;
                }

                // The bytes after the block, for forms that run past its end.
                const __m128i beyond = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at + kBlockBytes));
                const __m128i next1 = _mm_alignr_epi8(beyond, block, 1);
                const __m128i next2 = _mm_alignr_epi8(beyond, block, 2);
                const unsigned continuations = Mask(Continuations(block)) | (Mask(Continuations(beyond)) << 16);
                const __m128i two = _mm_cmpeq_epi8(_mm_and_si128(block, Bytes(0xE0)), Bytes(0xC0));
                const __m128i three = _mm_cmpeq_epi8(_mm_and_si128(block, Bytes(0xF0)), Bytes(0xE0));
                const __m128i four = _mm_cmpeq_epi8(_mm_and_si128(block, Bytes(0xF8)), Bytes(0xF0));
                unsigned fours = Mask(four);
                // A 4-byte form in the last byte would need a 17th lane for
                // its low surrogate: it is left for the next block.
                const int startBytes = (fours >> 15) != 0 ? 15 : 16;
                const unsigned starts = (1u << startBytes) - 1;
                fours &= starts;
                const unsigned twos = Mask(two) & starts;
                const unsigned threes = Mask(three) & starts;
                // The continuation bytes the leads announce must be exactly
                // the ones there, and the first byte must begin a form.
                const unsigned announced = ((twos | threes | fours) << 1) | ((threes | fours) << 2) | (fours << 3);
                if ((Mask(Replaced(block, next1, next2)) & starts) != 0 || (continuations & 1u) != 0 ||
                    (continuations & starts) != (announced & starts) || (announced & ~continuations) != 0)
                    break;

                // (A 4-byte lead in the last byte is shifted out.)
                const __m128i afterFour = _mm_slli_si128(four, 1);
                const LaneClasses lowClasses{_mm_unpacklo_epi8(two, two), _mm_unpacklo_epi8(three, three),
                                             _mm_unpacklo_epi8(four, four), _mm_unpacklo_epi8(afterFour, afterFour)};
                const LaneClasses upperClasses{_mm_unpackhi_epi8(two, two), _mm_unpackhi_epi8(three, three),
                                               _mm_unpackhi_epi8(four, four), _mm_unpackhi_epi8(afterFour, afterFour)};
                const __m128i low = Units(_mm_unpacklo_epi8(block, next1), _mm_unpacklo_epi8(next2, zero),
                                          _mm_unpacklo_epi8(next1, next2), lowClasses);
                const __m128i upper = Units(_mm_unpackhi_epi8(block, next1), _mm_unpackhi_epi8(next2, zero),
                                            _mm_unpackhi_epi8(next1, next2), upperClasses);

                // Each form's first lane, and the low surrogate's lane after
                // each 4-byte lead.
                const unsigned taken = (~continuations & starts) | (fours << 1);
                units += Gather<kWrite>(kWrite ? out + units : nullptr, low, taken & 0xFFu);
                units += Gather<kWrite>(kWrite ? out + units : nullptr, upper, (taken >> 8) & 0xFFu);
                // The forms begun in the last start bytes end up to 3 bytes on:
                // as many as the announced bits past the start bytes (a lane
                // count of the gather table serves as that bit count).
                at += startBytes + kLaneGather.count[(announced >> startBytes) & 7u];
            }
            *written = units;
            return at;
        }

#undef FARLINK_SSSE3
    }

    std::int32_t DecodeUtf8(char16_t* out, const std::uint8_t* bytes, std::int32_t length, std::int32_t* written)
    {
        return DecodeBlocks<true>(out, bytes, length, written);
    }

    std::int32_t MeasureUtf16(const std::uint8_t* bytes, std::int32_t length, std::int32_t* units)
    {
        return DecodeBlocks<false>(nullptr, bytes, length, units);
    }
}

#else

namespace Farlink::TextBlocks
{
    std::int32_t DecodeUtf8(char16_t*, const std::uint8_t*, std::int32_t, std::int32_t* written)
    {
        *written = 0;
        return 0;
    }

    std::int32_t MeasureUtf16(const std::uint8_t*, std::int32_t, std::int32_t* units)
    {
        *units = 0;
        return 0;
    }
}

#endif
