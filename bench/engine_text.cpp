// UTF-16 to UTF-8 and back through the engine text conversions, for ASCII
// and for mixed text, next to glibc's iconv doing the same work.
#include "engine/TextConversion.h"

#include <benchmark/benchmark.h>
#include <iconv.h>

#include <string>
#include <vector>

using namespace Farlink;

namespace
{
    constexpr std::size_t kTextUnits = 1u << 20;

    // ASCII, Latin, Cyrillic, CJK and emoji, as player and item names mix them.
    const std::u16string& MixedSample()
    {
        static const std::u16string sample = u"Player_01 Zoë Straße Ñandú Москва 東京タワー 🎮🏰 gear:Hat_Red ";
        return sample;
    }

    std::u16string Text(bool ascii)
    {
        const std::u16string sample = ascii ? u"Player_01 joined the world; gear Hat_Red Boots_Black. " : MixedSample();
        std::u16string text;
        while (text.size() + sample.size() <= kTextUnits)
            text += sample;
        return text;
    }

    std::string Utf8(const std::u16string& text)
    {
        std::string out(text.size() * 3, '\0');
        char* cursor = out.data();
        Utf16ToUtf8(&cursor, static_cast<std::int32_t>(out.size()), text.data(), static_cast<std::int32_t>(text.size()));
        out.resize(static_cast<std::size_t>(cursor - out.data()));
        return out;
    }

    void BM_Utf16ToUtf8(benchmark::State& state)
    {
        const std::u16string text = Text(state.range(0) == 0);
        std::string out(text.size() * 3, '\0');
        for (auto _ : state)
        {
            char* cursor = out.data();
            benchmark::DoNotOptimize(Utf16ToUtf8(&cursor, static_cast<std::int32_t>(out.size()), text.data(),
                                                 static_cast<std::int32_t>(text.size())));
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size() * 2));
        state.SetLabel(state.range(0) == 0 ? "ascii" : "mixed");
    }

    void BM_Utf8ToUtf16(benchmark::State& state)
    {
        const std::string text = Utf8(Text(state.range(0) == 0));
        std::u16string out(text.size(), u'\0');
        for (auto _ : state)
        {
            char16_t* cursor = out.data();
            Utf8ToUtf16(&cursor, static_cast<std::int32_t>(out.size()), text.data(),
                        static_cast<std::int32_t>(text.size()));
            benchmark::DoNotOptimize(cursor);
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
        state.SetLabel(state.range(0) == 0 ? "ascii" : "mixed");
    }

    void RunIconv(benchmark::State& state, const char* to, const char* from, const char* input, std::size_t bytes,
                  std::size_t outBytes)
    {
        iconv_t converter = iconv_open(to, from);
        std::vector<char> out(outBytes);
        for (auto _ : state)
        {
            char* in = const_cast<char*>(input);
            std::size_t inLeft = bytes;
            char* cursor = out.data();
            std::size_t outLeft = out.size();
            benchmark::DoNotOptimize(iconv(converter, &in, &inLeft, &cursor, &outLeft));
            benchmark::ClobberMemory();
        }
        iconv_close(converter);
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
        state.SetLabel(state.range(0) == 0 ? "ascii" : "mixed");
    }

    void BM_IconvUtf16ToUtf8(benchmark::State& state)
    {
        const std::u16string text = Text(state.range(0) == 0);
        RunIconv(state, "UTF-8", "UTF-16LE", reinterpret_cast<const char*>(text.data()), text.size() * 2,
                 text.size() * 3);
    }

    void BM_IconvUtf8ToUtf16(benchmark::State& state)
    {
        const std::string text = Utf8(Text(state.range(0) == 0));
        RunIconv(state, "UTF-16LE", "UTF-8", text.data(), text.size(), text.size() * 2);
    }
}

BENCHMARK(BM_Utf16ToUtf8)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IconvUtf16ToUtf8)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Utf8ToUtf16)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IconvUtf8ToUtf16)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
