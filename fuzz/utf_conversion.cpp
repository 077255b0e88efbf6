// Round-trips random UTF-8 and UTF-16 through the engine text conversions:
// the results must be those of the plain one-code-point-at-a-time rules,
// the length functions must agree with the writers, no writer may pass its
// room (each output buffer is exactly as large as the room), and text that
// has been through one conversion must come back unchanged.
#include "engine/EngineFunctions.h"
#include "engine/TextConversion.h"
#include "sim/SimulatedGame.h"
#include "tests/support/PlainTextConversion.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace Farlink;

namespace
{
    void Check(bool condition)
    {
        if (!condition)
            std::abort();
    }

    std::u16string ToUtf16(const char* bytes, std::int32_t length, std::int32_t room)
    {
        std::int32_t total = 0;
        Utf8ToUtf16Length(&total, room, bytes, length);
        Check(total >= 0 && total <= room);
        // Exactly total units: writing one more is a heap overflow.
        std::unique_ptr<char16_t[]> out(new char16_t[static_cast<std::size_t>(total) + (total == 0)]);
        char16_t* cursor = out.get();
        Utf8ToUtf16(&cursor, total, bytes, length);
        Check(cursor - out.get() == total);
        return std::u16string(out.get(), static_cast<std::size_t>(total));
    }

    // Returns the writer's result; out receives what it wrote.
    std::int32_t ToUtf8(const char16_t* units, std::int32_t n, std::int32_t room, std::string& out)
    {
        std::int32_t total = 0;
        const std::int32_t measured = Utf16ToUtf8Length(&total, room, units, n);
        Check(total >= 0 && total <= room);
        Check(measured == -1 || measured == total);
        std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(room) + (room == 0)]);
        char* cursor = buffer.get();
        const std::int32_t written = Utf16ToUtf8(&cursor, room, units, n);
        Check(written == measured);
        Check(cursor - buffer.get() == total);
        out.assign(buffer.get(), static_cast<std::size_t>(total));
        return written;
    }

    bool EngineReady()
    {
        Sim::SimulatedGame::Get();
        ResolveEngineFunctions();
        return EngineFunctionsReady();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = EngineReady();
    Check(ready);
    if (size < 2)
        return 0;
    const std::size_t shift = data[0] % 8;
    const std::int32_t smallRoom = data[1];
    data += 2;
    size -= 2;
    const auto length = static_cast<std::int32_t>(size);

    // Misaligned copies exercise the eight-byte path at every phase.
    std::vector<char> shifted(size + 8);
    if (size != 0)
        std::memcpy(shifted.data() + shift, data, size);
    const char* bytes = shifted.data() + shift;

    // UTF-8 in: decode, encode, decode again.
    const std::u16string wide = ToUtf16(bytes, length, 0x7FFFFFFF);
    // The same units as the rules applied one code point at a time.
    std::u16string plainWide(size, u'\0');
    plainWide.resize(TextTesting::PlainUtf8ToUtf16(plainWide.data(), reinterpret_cast<const unsigned char*>(bytes), size));
    Check(wide == plainWide);
    Check(ToUtf16(reinterpret_cast<const char*>(data), length, 0x7FFFFFFF) == wide);
    const std::u16string cut = ToUtf16(bytes, length, smallRoom);
    Check(cut.size() <= static_cast<std::size_t>(smallRoom));
    std::string narrow;
    const auto units = static_cast<std::int32_t>(wide.size());
    Check(ToUtf8(wide.data(), units, units * 4, narrow) == static_cast<std::int32_t>(narrow.size()));
    Check(ToUtf16(narrow.data(), static_cast<std::int32_t>(narrow.size()), 0x7FFFFFFF) == wide);
    std::string limited;
    const std::int32_t limitedResult = ToUtf8(wide.data(), units, smallRoom, limited);
    Check(narrow.compare(0, limited.size(), limited) == 0);
    Check(limitedResult == -1 ? limited.size() <= static_cast<std::size_t>(smallRoom) : limited == narrow);

    // UTF-16 in: the same bytes read as units.
    std::vector<char16_t> raw(size / 2);
    if (!raw.empty())
        std::memcpy(raw.data(), data, raw.size() * 2);
    std::string encoded;
    const auto rawUnits = static_cast<std::int32_t>(raw.size());
    Check(ToUtf8(raw.data(), rawUnits, rawUnits * 4, encoded) >= 0);
    std::string plainEncoded(raw.size() * 3, '\0');
    plainEncoded.resize(TextTesting::PlainUtf16ToUtf8(plainEncoded.data(), raw.data(), raw.size()));
    Check(encoded == plainEncoded);
    const std::u16string decoded = ToUtf16(encoded.data(), static_cast<std::int32_t>(encoded.size()), 0x7FFFFFFF);
    Check(decoded.size() <= raw.size());
    std::string reencoded;
    ToUtf8(decoded.data(), static_cast<std::int32_t>(decoded.size()), static_cast<std::int32_t>(decoded.size()) * 4,
           reencoded);
    Check(reencoded == encoded);

    // The scoped conversions, inline and with engine blocks.
    Sim::SimulatedAllocator& allocator = Sim::SimulatedGame::Get().Allocator();
    {
        std::string text(bytes, size);
        text.resize(std::strlen(text.c_str()));
        Utf16Conversion toWide(text.c_str());
        Check(toWide.result != nullptr);
        Check(toWide.result == ToUtf16(text.data(), static_cast<std::int32_t>(text.size()), 0x7FFFFFFF));
        Utf8Conversion back(toWide.result);
        Check(back.result != nullptr);
        const std::u16string wideText(toWide.result);
        std::string expected;
        ToUtf8(wideText.data(), static_cast<std::int32_t>(wideText.size()),
               static_cast<std::int32_t>(wideText.size()) * 4, expected);
        // Text without NUL bytes converts to units without 0, and back whole.
        Check(expected == back.result);
    }
    Check(allocator.LiveBlocks() == 0 && allocator.BadFrees() == 0);
    return 0;
}
