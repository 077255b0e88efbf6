#include "engine/TextBlocks.h"

#if defined(__x86_64__)

#include <array>
#include <cstddef>
#include <tmmintrin.h>

namespace Farlink::TextBlocks
{
    namespace
    {
        // A block is 16 bytes read at once; the code points that start in its
        // first 12 bytes are taken (at most 4 bytes each, so they end within
        // the block), the rest is left for the next block.
        constexpr std::int32_t kBlockBytes = 16;
        constexpr unsigned kStarts = 0x0FFF;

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

        __attribute__((target("ssse3"))) inline unsigned Mask(__m128i bytes)
        {
            return static_cast<unsigned>(_mm_movemask_epi8(bytes));
        }

        // A 4-byte form's code point shifted right by 10 (11 bits), from its
        // first three bytes.
        __attribute__((target("ssse3"))) inline __m128i HighBits(__m128i b0, __m128i b1Low6, __m128i b2)
        {
            return _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_and_si128(b0, _mm_set1_epi16(0x07)), 8),
                                             _mm_slli_epi16(b1Low6, 2)),
                                _mm_srli_epi16(_mm_and_si128(b2, _mm_set1_epi16(0x30)), 4));
        }

        // The lead classes of one half block, widened to 16-bit lanes.
        struct LaneClasses
        {
            __m128i two;
            __m128i three;
            __m128i four;
            // The lane after a 4-byte lead: it carries the pair's low unit.
            __m128i afterFour;
        };

        // Every unit of one half block as if each byte began a form: the 1-,
        // 2- and 3-byte values, and for a 4-byte form its high surrogate in
        // the lead's lane and its low surrogate in the next lane. b0-b2 are
        // each lane's byte and the two after it.
        __attribute__((target("ssse3"))) inline __m128i Units(__m128i b0, __m128i b1, __m128i b2, const LaneClasses& lanes)
        {
            const __m128i low6 = _mm_set1_epi16(0x3F);
            const __m128i b1Low6 = _mm_and_si128(b1, low6);
            const __m128i b2Low6 = _mm_and_si128(b2, low6);
            const __m128i value2 = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(b0, _mm_set1_epi16(0x1F)), 6), b1Low6);
            const __m128i value3 =
                _mm_or_si128(_mm_or_si128(_mm_slli_epi16(b0, 12), _mm_slli_epi16(b1Low6, 6)), b2Low6);
            const __m128i high = _mm_add_epi16(HighBits(b0, b1Low6, b2), _mm_set1_epi16(static_cast<short>(0xD7C0)));
            // Here b1 and b2 are the pair's third and fourth bytes.
            const __m128i low = _mm_or_si128(_mm_set1_epi16(static_cast<short>(0xDC00)),
                                             _mm_or_si128(_mm_slli_epi16(_mm_and_si128(b1, _mm_set1_epi16(0x0F)), 6), b2Low6));
            const __m128i other = _mm_or_si128(_mm_or_si128(lanes.two, lanes.three), _mm_or_si128(lanes.four, lanes.afterFour));
            __m128i units = _mm_andnot_si128(other, b0);
            units = _mm_or_si128(units, _mm_and_si128(lanes.two, value2));
            units = _mm_or_si128(units, _mm_and_si128(lanes.three, value3));
            units = _mm_or_si128(units, _mm_and_si128(lanes.four, high));
            return _mm_or_si128(units, _mm_and_si128(lanes.afterFour, low));
        }

        // Lanes whose form the rules replace: a 3-byte value that is overlong,
        // a surrogate, 0xFFFE or 0xFFFF; a 4-byte value outside
        // 0x10000-0x10FFFF.
        __attribute__((target("ssse3"))) inline __m128i Replaced(__m128i units, __m128i b0, __m128i b1, __m128i b2,
                                                                 const LaneClasses& lanes)
        {
            const __m128i top5 = _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xF800)));
            const __m128i overlong = _mm_cmpeq_epi16(top5, _mm_setzero_si128());
            const __m128i surrogate = _mm_cmpeq_epi16(top5, _mm_set1_epi16(static_cast<short>(0xD800)));
            const __m128i noncharacter =
                _mm_cmpeq_epi16(_mm_or_si128(units, _mm_set1_epi16(1)), _mm_set1_epi16(static_cast<short>(0xFFFF)));
            const __m128i bad3 = _mm_and_si128(lanes.three, _mm_or_si128(overlong, _mm_or_si128(surrogate, noncharacter)));
            const __m128i high = HighBits(b0, _mm_and_si128(b1, _mm_set1_epi16(0x3F)), b2);
            const __m128i outside = _mm_or_si128(_mm_cmplt_epi16(high, _mm_set1_epi16(0x40)),
                                                 _mm_cmpgt_epi16(high, _mm_set1_epi16(0x43F)));
            return _mm_or_si128(bad3, _mm_and_si128(lanes.four, outside));
        }

        __attribute__((target("ssse3"))) inline std::int32_t Gather(char16_t* out, __m128i values, unsigned lanes)
        {
            const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(kLaneGather.shuffle[lanes].data()));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(values, shuffle));
            return kLaneGather.count[lanes];
        }

        __attribute__((target("ssse3"))) std::int32_t DecodeBlocks(char16_t* out, const std::uint8_t* bytes,
                                                                   std::int32_t length, std::int32_t* written)
        {
            const __m128i zero = _mm_setzero_si128();
            std::int32_t at = 0;
            std::int32_t units = 0;
            while (length - at >= kBlockBytes)
            {
                const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
                const unsigned high = Mask(block);
                if (high == 0)
                {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + units), _mm_unpacklo_epi8(block, zero));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + units + 8), _mm_unpackhi_epi8(block, zero));
                    units += kBlockBytes;
                    at += kBlockBytes;
                    continue;
                }

                const __m128i continuation = _mm_cmpeq_epi8(_mm_and_si128(block, _mm_set1_epi8(static_cast<char>(0xC0))),
                                                             _mm_set1_epi8(static_cast<char>(0x80)));
                const __m128i two = _mm_cmpeq_epi8(_mm_and_si128(block, _mm_set1_epi8(static_cast<char>(0xE0))),
                                                   _mm_set1_epi8(static_cast<char>(0xC0)));
                const __m128i three = _mm_cmpeq_epi8(_mm_and_si128(block, _mm_set1_epi8(static_cast<char>(0xF0))),
                                                     _mm_set1_epi8(static_cast<char>(0xE0)));
                const __m128i four = _mm_cmpeq_epi8(_mm_and_si128(block, _mm_set1_epi8(static_cast<char>(0xF8))),
                                                    _mm_set1_epi8(static_cast<char>(0xF0)));
                // 0xC0 and 0xC1 begin only overlong 2-byte forms; 0xF8 and
                // above begin no form the block path takes.
                const __m128i refused = _mm_or_si128(
                    _mm_cmpeq_epi8(_mm_and_si128(block, _mm_set1_epi8(static_cast<char>(0xFE))),
                                   _mm_set1_epi8(static_cast<char>(0xC0))),
                    _mm_cmpeq_epi8(_mm_and_si128(block, _mm_set1_epi8(static_cast<char>(0xF8))),
                                   _mm_set1_epi8(static_cast<char>(0xF8))));
                const unsigned continuations = Mask(continuation);
                const unsigned twos = Mask(two) & kStarts;
                const unsigned threes = Mask(three) & kStarts;
                const unsigned fours = Mask(four) & kStarts;
                // The continuation bytes the leads announce must be exactly
                // the ones there, and the first byte must begin a form.
                const unsigned announced = ((twos | threes | fours) << 1) | ((threes | fours) << 2) | (fours << 3);
                if ((Mask(refused) & kStarts) != 0 || (continuations & 1u) != 0 ||
                    (continuations & kStarts) != (announced & kStarts) || (announced & ~continuations) != 0)
                    break;

                const __m128i next1 = _mm_srli_si128(block, 1);
                const __m128i next2 = _mm_srli_si128(block, 2);
                const __m128i afterFour = _mm_slli_si128(four, 1);
                const LaneClasses lowClasses{_mm_unpacklo_epi8(two, two), _mm_unpacklo_epi8(three, three),
                                             _mm_unpacklo_epi8(four, four), _mm_unpacklo_epi8(afterFour, afterFour)};
                const LaneClasses upperClasses{_mm_unpackhi_epi8(two, two), _mm_unpackhi_epi8(three, three),
                                               _mm_unpackhi_epi8(four, four), _mm_unpackhi_epi8(afterFour, afterFour)};
                const __m128i low0 = _mm_unpacklo_epi8(block, zero);
                const __m128i low1 = _mm_unpacklo_epi8(next1, zero);
                const __m128i low2 = _mm_unpacklo_epi8(next2, zero);
                const __m128i upper0 = _mm_unpackhi_epi8(block, zero);
                const __m128i upper1 = _mm_unpackhi_epi8(next1, zero);
                const __m128i upper2 = _mm_unpackhi_epi8(next2, zero);
                const __m128i low = Units(low0, low1, low2, lowClasses);
                const __m128i upper = Units(upper0, upper1, upper2, upperClasses);
                const __m128i replaced = _mm_packs_epi16(Replaced(low, low0, low1, low2, lowClasses),
                                                         Replaced(upper, upper0, upper1, upper2, upperClasses));
                if ((Mask(replaced) & kStarts) != 0)
                    break;

                // Each form's first lane, and the low surrogate's lane after
                // each 4-byte lead.
                const unsigned taken = (~continuations & kStarts) | (fours << 1);
                units += Gather(out + units, low, taken & 0xFFu);
                units += Gather(out + units, upper, taken >> 8);
                // The forms begun in the last start bytes end in bytes 12-14.
                at += 12 + kLaneGather.count[(announced >> 12) & 7u];
            }
            *written = units;
            return at;
        }
    }

    std::int32_t DecodeUtf8(char16_t* out, const std::uint8_t* bytes, std::int32_t length, std::int32_t* written)
    {
        return DecodeBlocks(out, bytes, length, written);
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
}

#endif
