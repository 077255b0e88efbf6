// UTF-16 to UTF-8 and back through the engine text conversions, next to
// glibc's iconv and a plain hand-written loop doing the same conversion (the
// same replacement rules, one code point at a time, no fast path), in turns
// in the same run. Two texts: ASCII, and varied mixed text generated from a
// seed: runs of random length in several scripts (Latin with accents,
// Cyrillic, Greek, CJK, Hangul), emoji as surrogate pairs and ASCII between
// them, so that no pattern repeats for the branch predictor to learn.
#include "bench/SideBySide.h"
#include "engine/TextConversion.h"
#include "tests/support/PlainTextConversion.h"

#include <benchmark/benchmark.h>
#include <iconv.h>

#include <string>
#include <vector>

using namespace Farlink;

namespace
{
    // 1 Mi UTF-16 code units; the ASCII text stays within this size.
    constexpr std::size_t kTextUnits = 1u << 20;

    std::u16string AsciiText()
    {
        const std::u16string sample = u"Player_01 joined the world; gear Hat_Red Boots_Black. ";
        std::u16string text;
        // Adds only whole copies of the 54-unit sample. That gives 19418 copies, or 1048572 units,
        // just under kTextUnits.
        while (text.size() + sample.size() <= kTextUnits)
            text += sample;
        return text;
    }

    const std::u16string& Text(bool mixed)
    {
        static const std::u16string ascii = AsciiText();
        // A fixed seed, so every run converts the same mixed text.
        static const std::u16string varied = TextTesting::VariedText(20261216, kTextUnits);
        return mixed ? varied : ascii;
    }

    std::string Utf8(const std::u16string& text)
    {
        // Three bytes per UTF-16 unit is enough. A unit on its own needs at most 3 UTF-8 bytes,
        // and a surrogate pair's two units need 4 bytes together.
        std::string out(text.size() * 3, '\0');
        char* cursor = out.data();
        Utf16ToUtf8(&cursor, static_cast<std::int32_t>(out.size()), text.data(), static_cast<std::int32_t>(text.size()));
        // Utf16ToUtf8 advances `cursor`, so the distance it moved is the number of bytes written.
        out.resize(static_cast<std::size_t>(cursor - out.data()));
        return out;
    }

    void RunIconv(iconv_t converter, const char* input, std::size_t bytes, std::vector<char>& out)
    {
        // POSIX iconv takes char** for its input, though it only reads from it.
        char* in = const_cast<char*>(input);
        std::size_t inLeft = bytes;
        // Fresh pointers and counts on each call, because iconv advances them. Each call therefore
        // converts the whole input from the start into the same buffer.
        char* cursor = out.data();
        std::size_t outLeft = out.size();
        benchmark::DoNotOptimize(iconv(converter, &in, &inLeft, &cursor, &outLeft));
        // Makes the compiler treat the converted bytes as read, so the writes are not removed.
        benchmark::ClobberMemory();
    }

    void BM_Utf16ToUtf8(benchmark::State& state)
    {
        const std::u16string& text = Text(state.range(0) == 1);
        // One output buffer is shared by the farlink and plain loops, sized as in Utf8.
        std::string out(text.size() * 3, '\0');
        std::vector<char> iconvOut(text.size() * 3);
        // Names UTF-16LE explicitly, so iconv expects no byte-order mark at the start.
        iconv_t converter = iconv_open("UTF-8", "UTF-16LE");
        const auto units = static_cast<std::int32_t>(text.size());
        Bench::CompareInTurns(state, 4,
            {{"farlink",
                 [&](size_t n) {
                     for (size_t i = 0; i < n; ++i)
                     {
                         char* cursor = out.data();
                         benchmark::DoNotOptimize(
                             Utf16ToUtf8(&cursor, static_cast<std::int32_t>(out.size()), text.data(), units));
                         benchmark::ClobberMemory();
                     }
                 }},
                {"iconv",
                    [&](size_t n) {
                        for (size_t i = 0; i < n; ++i)
                            RunIconv(converter, reinterpret_cast<const char*>(text.data()), text.size() * 2, iconvOut);
                    }},
                {"plain", [&](size_t n) {
                     for (size_t i = 0; i < n; ++i)
                     {
                         benchmark::DoNotOptimize(TextTesting::PlainUtf16ToUtf8(out.data(), text.data(), text.size()));
                         benchmark::ClobberMemory();
                     }
                 }}},
            static_cast<double>(text.size() * 2));
        iconv_close(converter);
        state.SetLabel(state.range(0) == 1 ? "mixed" : "ascii");
    }

    void BM_Utf8ToUtf16(benchmark::State& state)
    {
        // The UTF-8 input is made by the engine's own Utf16ToUtf8. For the ASCII text it has one
        // byte per unit.
        const std::string text = Utf8(Text(state.range(0) == 1));
        // One UTF-16 unit per input byte is enough: a 4-byte UTF-8 sequence becomes a surrogate
        // pair of 2 units.
        std::u16string out(text.size(), u'\0');
        std::vector<char> iconvOut(text.size() * 2);
        iconv_t converter = iconv_open("UTF-16LE", "UTF-8");
        const auto bytes = static_cast<std::int32_t>(text.size());
        Bench::CompareInTurns(state, 4,
            {{"farlink",
                 [&](size_t n) {
                     for (size_t i = 0; i < n; ++i)
                     {
                         char16_t* cursor = out.data();
                         Utf8ToUtf16(&cursor, static_cast<std::int32_t>(out.size()), text.data(), bytes);
                         // Utf8ToUtf16's return value is not used. The advanced cursor is kept
                         // instead, so the conversion is not optimised away.
                         benchmark::DoNotOptimize(cursor);
                         benchmark::ClobberMemory();
                     }
                 }},
                {"iconv", [&](size_t n) {
                     for (size_t i = 0; i < n; ++i)
                         RunIconv(converter, text.data(), text.size(), iconvOut);
                 }},
                {"plain", [&](size_t n) {
                     for (size_t i = 0; i < n; ++i)
                     {
                         benchmark::DoNotOptimize(TextTesting::PlainUtf8ToUtf16(
                             out.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size()));
                         benchmark::ClobberMemory();
                     }
                 }}},
            static_cast<double>(text.size()));
        iconv_close(converter);
        state.SetLabel(state.range(0) == 1 ? "mixed" : "ascii");
    }
}

// Argument 0 selects the ASCII text and 1 the mixed text, matching the labels set after each run.
BENCHMARK(BM_Utf16ToUtf8)->Arg(0)->Arg(1)->Iterations(40);
BENCHMARK(BM_Utf8ToUtf16)->Arg(0)->Arg(1)->Iterations(40);
