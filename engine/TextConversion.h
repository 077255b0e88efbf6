#pragma once

#include "engine/EngineTypes.h"

#include <cstdint>

// Text is UTF-8 inside the library and UTF-16 at the engine. Conversions never
// fail: every invalid unit or sequence becomes '?'. Host game thread only
// (the conversion buffers use the engine allocator).
namespace Farlink
{
    // Writes the UTF-8 form of n UTF-16 units at *cursor and advances it. A
    // surrogate pair makes one code point; an unpaired surrogate, 0xFFFE and
    // 0xFFFF each give '?'. A 0 unit gives a 0 byte; no terminator is added.
    // Returns the bytes written, or -1 when the next code point does not fit in
    // the room left (the bytes written so far stay).
    std::int32_t Utf16ToUtf8(char** cursor, std::int32_t room, const char16_t* units, std::int32_t n);

    // Adds to *total the bytes Utf16ToUtf8 would write with the same room and
    // returns what it would return.
    std::int32_t Utf16ToUtf8Length(std::int32_t* total, std::int32_t room, const char16_t* units, std::int32_t n);

    // Decodes [bytes, bytes + length) and writes UTF-16 units at *cursor,
    // advancing it, until the bytes are used up or room units are written.
    // Overlong forms, surrogates, 0xFFFE, 0xFFFF, values above 0x10FFFF, 5- and
    // 6-byte forms, stray continuation bytes and cut-off sequences give '?'.
    void Utf8ToUtf16(char16_t** cursor, std::int32_t room, const char* bytes, std::int32_t length);

    // Adds to *total the units Utf8ToUtf16 would write with the same room.
    void Utf8ToUtf16Length(std::int32_t* total, std::int32_t room, const char* bytes, std::int32_t length);

    inline constexpr int kConversionInlineUnits = 128;

    // UTF-16 text converted to terminated UTF-8 for one use on the caller's
    // stack. Up to 127 bytes live inline; longer text takes an engine block,
    // given back by ReleaseUtf8Conversion (also run by the destructor; a
    // second release does nothing).
    struct Utf8Conversion
    {
        // A null text gives a null result. When the engine allocator gives no
        // block for long text the result is null as well.
        explicit Utf8Conversion(const char16_t* text);
        // The same for text that may lack its terminator: reads up to the
        // first 0 unit but never more than maxUnits units.
        Utf8Conversion(const char16_t* text, std::int32_t maxUnits);
        ~Utf8Conversion();
        Utf8Conversion(const Utf8Conversion&) = delete;
        Utf8Conversion& operator=(const Utf8Conversion&) = delete;

        char inlineBuffer[kConversionInlineUnits];
        char* larger = nullptr;
        const char* result = nullptr;
    };

    // UTF-8 text converted to terminated UTF-16; as Utf8Conversion, with 128
    // inline units.
    struct Utf16Conversion
    {
        explicit Utf16Conversion(const char* text);
        ~Utf16Conversion();
        Utf16Conversion(const Utf16Conversion&) = delete;
        Utf16Conversion& operator=(const Utf16Conversion&) = delete;

        char16_t inlineBuffer[kConversionInlineUnits];
        char16_t* larger = nullptr;
        const char16_t* result = nullptr;
    };

    void ReleaseUtf8Conversion(Utf8Conversion* conversion);
    void ReleaseUtf16Conversion(Utf16Conversion* conversion);

    // An engine name made from UTF-8 text, with the engine string it was made
    // from; the caller releases text (ReleaseEngineString) once the name has
    // been used. Empty or null text gives the empty name.
    struct EngineNameText
    {
        EngineName name;
        EngineString text;
    };

    EngineNameText MakeEngineNameFromUtf8(const char* text);

    // Whether the UTF-16 form of the UTF-8 text is short enough for the
    // engine to make a name of it (GameValueRanges::kLongestNameUnits).
    // Reads the text's bytes once and counts no further than the limit.
    bool FitsEngineName(const char* text);
}
