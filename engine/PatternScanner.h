#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// Finds engine functions in the game's main executable image by byte patterns
// that match the start of each function.
//
// Pattern text: tokens of one or two characters (hexadecimal digits or the
// wildcard), each optionally followed by '&' and one or two hexadecimal digits
// (a mask) and then by '#' and a decimal repeat count. Blanks (0x20 only)
// between tokens are skipped. A text with any bad token parses to the empty
// pattern, which matches nowhere.
namespace Farlink
{
    // One parsed pattern text; lives for one search.
    struct BytePattern
    {
        // Expected value of each byte, already ANDed with its mask.
        std::vector<std::uint8_t> bytes;
        // 0xFF compares the whole byte, 0x00 is a full wildcard, anything else
        // compares only the bits set.
        std::vector<std::uint8_t> masks;
        // Bytes up to and including the last one whose mask is not 0x00.
        // Trailing wildcards are not compared but still need room.
        std::size_t significantLength = 0;
        // Some significant byte has a mask other than 0xFF.
        bool needsMask = false;
    };

    // Commonness of each byte value in x86-64 machine code: 255 for the most
    // common, 0 for the rarest; a permutation of 0..255.
    extern const std::uint8_t ByteFrequencyRank[256];

    // Sentinel anchor index: no byte of the pattern has mask 0xFF.
    inline constexpr std::size_t kNoAnchor = static_cast<std::size_t>(-1);

    // Appends the entries of the token at *cursor to the pattern and advances
    // *cursor past it. False when the token is malformed; the pattern may then
    // hold part of it and the caller discards it.
    bool ParsePatternToken(const char** cursor, char wildcard, BytePattern& pattern);

    // Parses a NUL-terminated text (null gives the empty pattern). Never fails:
    // a malformed text gives the empty pattern.
    BytePattern ParsePattern(const char* text, char wildcard);

    // Index of the rarest full byte (ties go to the later index), or kNoAnchor.
    std::size_t ChooseAnchor(const BytePattern& pattern);

    // First match in [start, start + length), or null. anchor comes from
    // ChooseAnchor (or kNoAnchor); it only decides which positions are tried.
    const std::uint8_t* SearchRegion(const BytePattern& pattern, std::size_t anchor,
                                     const std::uint8_t* start, std::size_t length);

    // True when base points at an image whose "MZ" and "PE" headers and 64-bit
    // optional-header size the scanner accepts. The caller guarantees the
    // bytes it reads are mapped.
    bool AcceptImageHeaders(const std::uint8_t* base);

    // One search instance over a main executable image. The image base is
    // fetched and checked once, on the first search, under a thread-safe
    // one-time initialisation; an image whose headers are refused is never
    // read past them and every search on it gives null.
    class PatternScanner
    {
    public:
        using ImageSource = const void* (*)();

        // source is asked for the image base once; it must outlive the scanner.
        explicit PatternScanner(ImageSource source);

        // First byte of the first match in the image's sections (in header
        // order, sections with VirtualSize 0 skipped), or null. Thread-safe.
        const std::uint8_t* Find(const char* text);

        // The accepted image base, or null when the headers were refused.
        const std::uint8_t* ImageBase();

    private:
        ImageSource m_source;
        std::once_flag m_once;
        const std::uint8_t* m_base = nullptr;
    };

    // Find over the process's main executable, as reported by the platform.
    const std::uint8_t* FindPattern(const char* text);
}
