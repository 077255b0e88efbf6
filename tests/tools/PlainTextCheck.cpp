// Fails when a text that the library must hold only scrambled appears in it in
// plain form: as 8-bit text, or as 16-bit or 32-bit little-endian units (the
// char, char16_t and wchar_t forms), whole or cut into the 8-byte pieces an
// optimiser stores folded text in (as immediates or separate constants: every
// piece at a multiple of 8 bytes is somewhere in the library). Also fails
// when none of the texts is found in its scrambled form either, since then the
// library cannot be the one that holds them and the check would prove nothing.
//
// Usage: plain_text_check <library> <list of texts, one a line>

#include "engine/ScrambledText.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
    using Bytes = std::vector<std::uint8_t>;

    Bytes ReadFile(const char* path)
    {
        std::ifstream file(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // The UTF-8 text's code points (texts of the list are plain ASCII, but a
    // line in another script must not be mangled).
    std::vector<std::uint32_t> CodePoints(const std::string& text)
    {
        std::vector<std::uint32_t> points;
        for (std::size_t i = 0; i < text.size();)
        {
            const auto lead = static_cast<std::uint8_t>(text[i]);
            const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            std::uint32_t point = length == 1 ? lead : lead & (0x7Fu >> length);
            for (int k = 1; k < length && i + k < text.size(); ++k)
                point = (point << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3Fu);
            points.push_back(point);
            i += static_cast<std::size_t>(length);
        }
        return points;
    }

    // The units of a text of unitBytes each, little-endian, each XORed with
    // the key unit of its position when scrambled.
    Bytes Encode(const std::string& text, std::size_t unitBytes, bool scrambled)
    {
        std::vector<std::uint32_t> units;
        if (unitBytes == 1)
        {
            for (char c : text)
                units.push_back(static_cast<std::uint8_t>(c));
        }
        else
        {
            for (std::uint32_t point : CodePoints(text))
            {
                if (unitBytes == 2 && point >= 0x10000)
                {
                    units.push_back(0xD800 + ((point - 0x10000) >> 10));
                    units.push_back(0xDC00 + ((point - 0x10000) & 0x3FF));
                }
                else
                {
                    units.push_back(point);
                }
            }
        }
        Bytes bytes;
        for (std::size_t i = 0; i < units.size(); ++i)
        {
            std::uint64_t unit = units[i];
            if (scrambled)
                unit ^= Farlink::details::ScrambleKey(Farlink::details::kScrambleSeed, i);
            for (std::size_t b = 0; b < unitBytes; ++b)
                bytes.push_back(static_cast<std::uint8_t>(unit >> (8 * b)));
        }
        return bytes;
    }

    bool Contains(const Bytes& haystack, const Bytes& needle)
    {
        return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
    }

    constexpr std::size_t kPieceBytes = 8;

    // The whole text, or each of its whole 8-byte pieces (at least two; a
    // shorter tail is not looked for).
    bool ContainsInPieces(const Bytes& haystack, const Bytes& text)
    {
        if (Contains(haystack, text))
            return true;
        const std::size_t pieces = text.size() / kPieceBytes;
        if (pieces < 2)
            return false;
        for (std::size_t i = 0; i < pieces; ++i)
        {
            const auto from = text.begin() + static_cast<std::ptrdiff_t>(i * kPieceBytes);
            if (std::search(haystack.begin(), haystack.end(), from, from + kPieceBytes) == haystack.end())
                return false;
        }
        return true;
    }
}

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: %s <library> <list of texts>\n", argv[0]);
        return 2;
    }
    const Bytes library = ReadFile(argv[1]);
    if (library.empty())
    {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    std::ifstream list(argv[2]);
    if (!list)
    {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }

    int texts = 0;
    int plain = 0;
    int scrambled = 0;
    std::string line;
    while (std::getline(list, line))
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        ++texts;
        bool seenScrambled = false;
        for (std::size_t unitBytes : {1, 2, 4})
        {
            if (ContainsInPieces(library, Encode(line, unitBytes, false)))
            {
                std::printf("plain text in %s (%zu-byte units): \"%s\"\n", argv[1], unitBytes, line.c_str());
                ++plain;
            }
            seenScrambled = seenScrambled || Contains(library, Encode(line, unitBytes, true));
        }
        if (seenScrambled)
            ++scrambled;
        else
            std::printf("note: not found scrambled either (not linked into the library?): \"%s\"\n", line.c_str());
    }

    std::printf("%d texts, %d found in plain form, %d found scrambled\n", texts, plain, scrambled);
    if (texts == 0)
    {
        std::printf("the list holds no texts\n");
        return 1;
    }
    if (scrambled == 0)
    {
        std::printf("none of the texts is in the library scrambled: it cannot be the library that holds them\n");
        return 1;
    }
    return plain == 0 ? 0 : 1;
}
