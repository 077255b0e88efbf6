#pragma once

#include <cstdint>

// The vector paths of the text conversions: whole blocks of ordinary text at a
// time, stopping before anything that the one-code-point-at-a-time rules of
// TextConversion.cpp must look at. Used only when Available().
namespace Farlink::TextBlocks
{
    // The bytes (encode) or units (decode) a block call may write beyond what
    // it reports as written; the caller's room must hold them.
    inline constexpr std::int32_t kEncodeSlack = 16;
    inline constexpr std::int32_t kDecodeSlack = 16;

    // The units of one EncodeUtf8 block.
    inline constexpr std::int32_t kEncodeBlockUnits = 8;
    // The bytes DecodeUtf8 must be offered to take a block: a block is the
    // forms that start in 16 bytes, and they may end up to 3 bytes later.
    inline constexpr std::int32_t kDecodeReadBytes = 32;

    // True when the processor runs the vector paths.
    bool Available();

    // UTF-16 to UTF-8 of units [0, n): converts whole blocks while they hold
    // no unpaired surrogate, 0xFFFE or 0xFFFF, and stops before the first
    // block that does, or when less than a block is left. A block ending in
    // a high surrogate is converted but for that unit, which starts the next
    // block. Writes at most 3 bytes per converted unit plus kEncodeSlack.
    // Returns the units converted and sets *written to the bytes written.
    std::int32_t EncodeUtf8(char* out, const char16_t* units, std::int32_t n, std::int32_t* written);

    // What EncodeUtf8 would do with the same units, writing nothing: returns
    // the units it would convert and sets *bytes to the bytes of their form.
    std::int32_t MeasureUtf8(const char16_t* units, std::int32_t n, std::int32_t* bytes);

    // UTF-8 to UTF-16 of bytes [0, length): converts whole blocks of
    // well-formed 1- to 4-byte forms that the rules keep (no overlong form,
    // surrogate, 0xFFFE, 0xFFFF or value above 0x10FFFF), and stops before the
    // first block it cannot take whole, or when fewer than kDecodeReadBytes
    // are left. Writes at most one unit per byte consumed plus kDecodeSlack.
    // Returns the bytes consumed and sets *written to the units written.
    std::int32_t DecodeUtf8(char16_t* out, const std::uint8_t* bytes, std::int32_t length, std::int32_t* written);

    // What DecodeUtf8 would do with the same bytes, writing nothing: returns
    // the bytes it would consume and sets *units to the units they give.
    std::int32_t MeasureUtf16(const std::uint8_t* bytes, std::int32_t length, std::int32_t* units);
}
