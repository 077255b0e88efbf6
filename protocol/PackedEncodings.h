#pragma once

#include "framework/BitWords.h"
#include "framework/Buffer.h"

#include <bit>
#include <climits>
#include <cstdint>

#if defined(__SSE__) || defined(_M_X64) || defined(_M_IX86_FP)
#include <xmmintrin.h>
#endif

// The two lossy packings of the protocol. Neither rejects a value: whatever
// does not fit is encoded by the rules below, so a receiver always stays in
// step with the stream.
namespace Brannock::Serialization
{
    // 64 raw bits: sign bits of x, y, z in bits 0-2, then the 20-bit
    // magnitudes of the coordinates truncated toward zero (x in bits 3-22, y in
    // 23-42, z in 43-62). Fractions are lost, magnitudes wrap modulo 2^20, and
    // a coordinate outside the 32-bit integer range, infinite or NaN travels as
    // -2^31, which reads back as -0.0.
    BRANNOCK_ALWAYS_INLINE uint64_t PackPosition(float x, float y, float z)
    {
        constexpr uint64_t kMagnitudeMask = (uint64_t(1) << 20) - 1;
        auto coordinate = [](float value, uint32_t i) {
            // Truncation toward zero; out of range, infinite and NaN give -2^31
            // (the language leaves the conversion undefined for them; the x86
            // instruction gives exactly -2^31).
#if defined(__SSE__) || defined(_M_X64) || defined(_M_IX86_FP)
            const int32_t whole = _mm_cvtt_ss2si(_mm_set_ss(value));
#else
            constexpr float kLimit = 2147483648.0f;
            const int32_t whole = value >= -kLimit && value < kLimit ? static_cast<int32_t>(value) : INT32_MIN;
#endif
            // Unsigned negation so that -2^31 has the magnitude 2^31.
            const uint32_t magnitude = whole < 0 ? 0u - static_cast<uint32_t>(whole) : static_cast<uint32_t>(whole);
            return (uint64_t(whole < 0) << i) | ((magnitude & kMagnitudeMask) << (3 + 20 * i));
        };
        return coordinate(x, 0) | coordinate(y, 1) | coordinate(z, 2);
    }
    // Bit 63 is ignored; a set sign bit with magnitude 0 gives -0.0.
    BRANNOCK_ALWAYS_INLINE void UnpackPosition(uint64_t packed, float& x, float& y, float& z)
    {
        constexpr uint64_t kMagnitudeMask = (uint64_t(1) << 20) - 1;
        auto coordinate = [packed](uint32_t i) {
            const float magnitude = static_cast<float>((packed >> (3 + 20 * i)) & kMagnitudeMask);
            // The sign bit set on a non-negative float: its negation, without a branch.
            const uint32_t sign = static_cast<uint32_t>((packed >> i) & 1) << 31;
            return std::bit_cast<float>(std::bit_cast<uint32_t>(magnitude) | sign);
        };
        x = coordinate(0);
        y = coordinate(1);
        z = coordinate(2);
    }

    void WritePackedPosition(Buffer::Writer& writer, float x, float y, float z);
    // A truncated payload reads as (0, 0, 0).
    void ReadPackedPosition(Buffer::Reader& reader, float& x, float& y, float& z);

    // 32 raw bits: each angle (radians) wrapped into [0, 2 pi) and scaled to 16
    // bits, `a` in bits 0-15 and `b` in bits 16-31. A NaN or an infinity gives 0.
    uint32_t PackAngles(float a, float b);
    // Results lie in [0, 2 pi].
    void UnpackAngles(uint32_t packed, float& a, float& b);

    void WritePackedAngles(Buffer::Writer& writer, float a, float b);
    void ReadPackedAngles(Buffer::Reader& reader, float& a, float& b);
}
