/*
 * Tests the pattern text syntax, the anchor choice and the region search, then PatternScanner over
 * small images built with PeImage. ParsePattern turns text into per-byte values and masks plus a
 * significant length and a needsMask flag. ChooseAnchor picks a full byte to look for first, and
 * SearchRegion finds the first match in a span. The scanner checks the image headers once and
 * searches each section on its own, in header order. Text that doesn't parse gives the empty
 * pattern, which matches nowhere.
 */
#include "engine/PatternScanner.h"
#include "sim/PeImage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace Farlink;
using Farlink::Sim::PeImage;

namespace
{
    struct ParseCase
    {
        const char* text;
        // Values are stored already masked: 48&F0 gives 0x40.
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> masks;
        // Counts bytes up to the last one that isn't a full wildcard; trailing wildcards don't
        // count, so 48 8B 0D ? ? ? ? has 3 while ? 48 has 2.
        std::size_t significant;
        // Set when a byte within the significant length has a mask other than 0xFF; trailing
        // wildcards don't set it.
        bool needsMask;
    };

    // Hex digits may be in either case, one or two per byte, with spaces only between tokens. A ?
    // as a whole or half byte is a wildcard, &mask narrows a byte and #n repeats it, with the mask
    // before the repeat. Any bad token, a tab, a zero or overflowing count, or empty text fails
    // the whole pattern.
    const ParseCase kParseCases[] = {
        {"48 8B 0D ? ? ? ?", {0x48, 0x8B, 0x0D, 0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, 3, false},
        {"488B", {0x48, 0x8B}, {0xFF, 0xFF}, 2, false},
        {"4", {0x04}, {0xFF}, 1, false},
        {"4 8B", {0x04, 0x8B}, {0xFF, 0xFF}, 2, false},
        {"4?", {0x40}, {0xF0}, 1, true},
        {"?4", {0x04}, {0x0F}, 1, true},
        {"??", {0x00}, {0x00}, 0, false},
        {"?", {0x00}, {0x00}, 0, false},
        {"? 48", {0x00, 0x48}, {0x00, 0xFF}, 2, true},
        {"48&F0", {0x40}, {0xF0}, 1, true},
        {"48&F", {0x08}, {0x0F}, 1, true},
        {"ab CD eF", {0xAB, 0xCD, 0xEF}, {0xFF, 0xFF, 0xFF}, 3, false},
        {"90#3", {0x90, 0x90, 0x90}, {0xFF, 0xFF, 0xFF}, 3, false},
        {"90#12", std::vector<std::uint8_t>(12, 0x90), std::vector<std::uint8_t>(12, 0xFF), 12, false},
        {"FF&0F#2", {0x0F, 0x0F}, {0x0F, 0x0F}, 2, true},
        {"?&F0 48", {0x00, 0x48}, {0x00, 0xFF}, 2, true},
        {"48 8B  0D", {0x48, 0x8B, 0x0D}, {0xFF, 0xFF, 0xFF}, 3, false},
        {"  48  ", {0x48}, {0xFF}, 1, false},
        // Failures give the empty pattern.
        {"90#0", {}, {}, 0, false},
        {"90#", {}, {}, 0, false},
        {"90#x", {}, {}, 0, false},
        {"48&", {}, {}, 0, false},
        {"48&G", {}, {}, 0, false},
        {"G8", {}, {}, 0, false},
        {"48\t8B", {}, {}, 0, false},
        {"48 8B FF#2&0F", {}, {}, 0, false},
        {"48 8B 0D ? ? ? ? X", {}, {}, 0, false},
        {"90#99999999999999999999", {}, {}, 0, false},
        {"", {}, {}, 0, false},
        {"    ", {}, {}, 0, false},
    };

    class ParsePatternTest : public ::testing::TestWithParam<ParseCase>
    {
    };

    // The image the scanner under test reads; set by each test before its
    // scanner's first search.
    const void* g_image = nullptr;
    // The image callback given to every scanner here; it returns whatever g_image holds when the
    // scanner first asks.
    const void* TestImage()
    {
        return g_image;
    }

    // A small image whose sections are filled with a byte that no pattern
    // here uses.
    struct TestImageFixture : ::testing::Test
    {
        static constexpr std::uint8_t kFiller = 0x11;

        PeImage image{0x8000};

        std::uint8_t* Section(std::uint32_t address) { return image.Base() + address; }

        void Fill(std::uint32_t address, std::uint32_t bytes) { std::memset(Section(address), kFiller, bytes); }

        const std::uint8_t* Find(const char* text)
        {
            // A new scanner for each search, so each Find sees the headers as they are now.
            g_image = image.Base();
            PatternScanner scanner(&TestImage);
            return scanner.Find(text);
        }
    };
}

TEST_P(ParsePatternTest, ParsesValuesMasksAndLengths)
{
    const ParseCase& c = GetParam();
    const BytePattern pattern = ParsePattern(c.text, '?');
    EXPECT_EQ(pattern.bytes, c.bytes);
    EXPECT_EQ(pattern.masks, c.masks);
    EXPECT_EQ(pattern.significantLength, c.significant);
    EXPECT_EQ(pattern.needsMask, c.needsMask);
}

INSTANTIATE_TEST_SUITE_P(Texts, ParsePatternTest, ::testing::ValuesIn(kParseCases));

TEST(PatternAnchor, TakesTheRarestFullByteAndTheLaterOneOnATie)
{
    // A tie between equal bytes goes to the later index.
    EXPECT_EQ(ChooseAnchor(ParsePattern("8B 8B", '?')), 1u);
    // 0x9A is the rarest byte of all; 0x48 among the commonest.
    EXPECT_EQ(ChooseAnchor(ParsePattern("48 9A 48", '?')), 1u);
    // 9A&F0 is not a full byte, so it can't anchor; of 71 and 48, the one at index 0 is chosen.
    EXPECT_EQ(ChooseAnchor(ParsePattern("71 48 9A&F0", '?')), 0u);
    EXPECT_EQ(ChooseAnchor(ParsePattern("? ? ?", '?')), kNoAnchor);
    EXPECT_EQ(ChooseAnchor(ParsePattern("4? ?5", '?')), kNoAnchor);
}

TEST(SearchRegion, FindsTheFirstMatchWhateverTheAnchorAndMasks)
{
    // Matches at 3 and 40; near-matches around them, an anchor byte at 0 and
    // the region's end where only a partial pattern fits.
    std::vector<std::uint8_t> region(200, 0x00);
    const std::uint8_t match[] = {0x48, 0x9A, 0x0D, 0x71};
    std::memcpy(region.data() + 3, match, 4);
    std::memcpy(region.data() + 40, match, 4);
    region[1] = 0x9A;
    region[20] = 0x48;
    region[21] = 0x9A;
    region[22] = 0x0D;
    region[198] = 0x48;
    region[199] = 0x9A;

    for (const char* text : {"48 9A 0D 71", "48 9A ? 71", "4? 9A 0D 71", "48 9A 0D&0F 71", "48 9A 0D 71 ?"})
    {
        const BytePattern pattern = ParsePattern(text, '?');
        // The chosen anchor and a scan with no anchor must both land on the first match, at 3.
        EXPECT_EQ(SearchRegion(pattern, ChooseAnchor(pattern), region.data(), region.size()), region.data() + 3)
            << text;
        EXPECT_EQ(SearchRegion(pattern, kNoAnchor, region.data(), region.size()), region.data() + 3) << text;
        // Starting at 4 skips the first match; the near-match at 20 fails on its fourth byte.
        EXPECT_EQ(SearchRegion(pattern, ChooseAnchor(pattern), region.data() + 4, region.size() - 4),
                  region.data() + 40)
            << text;
        // From 41 on, only the partial 48 9A at the end is left, and it has no room.
        EXPECT_EQ(SearchRegion(pattern, ChooseAnchor(pattern), region.data() + 41, region.size() - 41), nullptr)
            << text;
    }
}

TEST(SearchRegion, TrailingWildcardsNeedRoomAndEmptyPatternsMatchNowhere)
{
    const std::uint8_t bytes[] = {0x00, 0x48, 0x8B, 0x0D, 0x01, 0x02, 0x03};
    const BytePattern pattern = ParsePattern("48 8B 0D ? ? ? ?", '?');
    // A match starting at byte 1 would need seven bytes where six remain: trailing wildcards are
    // not significant yet still need room.
    EXPECT_EQ(SearchRegion(pattern, ChooseAnchor(pattern), bytes, 7), nullptr);
    EXPECT_EQ(SearchRegion(pattern, ChooseAnchor(pattern), bytes + 1, 6), nullptr);
    const std::uint8_t roomy[] = {0x48, 0x8B, 0x0D, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(SearchRegion(pattern, ChooseAnchor(pattern), roomy, 7), roomy);

    const BytePattern wildcards = ParsePattern("? ? ?", '?');
    // A pattern of only wildcards has no significant byte and matches nowhere.
    EXPECT_EQ(SearchRegion(wildcards, kNoAnchor, roomy, 7), nullptr);
    const BytePattern empty = ParsePattern("48&G", '?');
    EXPECT_EQ(SearchRegion(empty, kNoAnchor, roomy, 7), nullptr);
}

// The anchor scan steps 64, then 16, then 1 byte at a time; a match must be
// found at every distance from the start so that no step skips it.
TEST(SearchRegion, AnchorScanFindsMatchesAtEveryOffset)
{
    std::vector<std::uint8_t> region(300, 0x48);
    const BytePattern pattern = ParsePattern("48 9A 48", '?');
    ASSERT_EQ(ChooseAnchor(pattern), 1u);
    for (std::size_t at = 0; at + 3 <= region.size(); ++at)
    {
        std::fill(region.begin(), region.end(), 0x48);
        region[at + 1] = 0x9A;
        EXPECT_EQ(SearchRegion(pattern, ChooseAnchor(pattern), region.data(), region.size()), region.data() + at)
            << at;
        // One byte short of room: not found.
        EXPECT_EQ(SearchRegion(pattern, ChooseAnchor(pattern), region.data(), at + 2), nullptr) << at;
    }
}

TEST_F(TestImageFixture, FindsAMatchAtTheFirstByteOfASection)
{
    image.AddSection(".text", 0x1000, 0x1000);
    image.WriteHeaders();
    Fill(0x1000, 0x1000);
    const std::uint8_t code[] = {0x05, 0x50, 0x9A, 0x48};
    std::memcpy(Section(0x1000), code, sizeof(code));
    // The only full byte is at index 2, so the first candidate is tried
    // before any anchor byte is looked for.
    EXPECT_EQ(Find("?5 5? 9A"), Section(0x1000));
    EXPECT_EQ(Find("05 50 9A"), Section(0x1000));
    // A match would have to start before the section.
    EXPECT_EQ(Find("? ? 05 50"), nullptr);
}

TEST_F(TestImageFixture, DoesNotMatchAcrossSectionsAndSkipsEmptyOnes)
{
    // Two adjacent sections: the pattern straddles their border.
    image.AddSection(".text", 0x1000, 0x1000);
    image.AddSection(".data", 0x2000, 0x1000);
    // A section with VirtualSize 0 whose bytes would match.
    image.AddSection(".tls", 0x3000, 0);
    image.WriteHeaders();
    Fill(0x1000, 0x2000);
    const std::uint8_t code[] = {0x48, 0x9A, 0x0D, 0x71};
    // The pattern runs from 0x1FFE to 0x2001, two bytes in each section, so only a search across
    // sections could find it.
    std::memcpy(Section(0x2000 - 2), code, 4);
    std::memcpy(Section(0x3000), code, 4);
    EXPECT_EQ(Find("48 9A 0D 71"), nullptr);
    // The tail alone lies wholly in .data and is found at its start.
    EXPECT_EQ(Find("0D 71"), Section(0x2000));
}

TEST_F(TestImageFixture, TheEarlierSectionInHeaderOrderWins)
{
    // Header order differs from address order.
    image.AddSection(".late", 0x4000, 0x1000);
    image.AddSection(".early", 0x1000, 0x1000);
    image.WriteHeaders();
    Fill(0x1000, 0x1000);
    Fill(0x4000, 0x1000);
    const std::uint8_t code[] = {0x48, 0x9A, 0x0D, 0x71};
    std::memcpy(Section(0x1800), code, 4);
    std::memcpy(Section(0x4800), code, 4);
    // .late comes first in the headers, so its match at 0x4800 wins over the lower one at 0x1800.
    EXPECT_EQ(Find("48 9A 0D 71"), Section(0x4800));
}

TEST_F(TestImageFixture, RefusesImagesWhoseHeadersAreWrong)
{
    image.AddSection(".text", 0x1000, 0x1000);
    const std::uint8_t code[] = {0x48, 0x9A, 0x0D, 0x71};
    auto expectRefused = [&](const char* why) {
        // The code is rewritten before each search, so only the header fault differs between
        // cases.
        std::memcpy(Section(0x1000), code, 4);
        EXPECT_EQ(Find("48 9A 0D 71"), nullptr) << why;
    };

    image.WriteHeaders(224);
    expectRefused("32-bit optional header size");
    image.WriteHeaders();
    image.Base()[0] = 'N';
    expectRefused("no MZ");
    image.WriteHeaders();
    image.Base()[0x81] = 'F';
    expectRefused("no PE signature");
    image.WriteHeaders();
    image.Base()[0x3C] = 0x40;
    expectRefused("header offset pointing elsewhere");

    image.WriteHeaders();
    // Once the headers are right the same search succeeds, so each refusal came from the headers.
    EXPECT_EQ(Find("48 9A 0D 71"), Section(0x1000));
    // A scanner whose callback gives null finds nothing and reports no image base.
    g_image = nullptr;
    PatternScanner none(&TestImage);
    EXPECT_EQ(none.Find("48 9A 0D 71"), nullptr);
    EXPECT_EQ(none.ImageBase(), nullptr);
}

TEST_F(TestImageFixture, TheImageIsCheckedOnceAndKept)
{
    image.AddSection(".text", 0x1000, 0x1000);
    image.WriteHeaders(224);
    g_image = image.Base();
    PatternScanner scanner(&TestImage);
    // The 224-byte optional header size is refused, so nothing is found.
    EXPECT_EQ(scanner.Find("11"), nullptr);
    // Fixing the headers later changes nothing for this instance.
    image.WriteHeaders();
    Fill(0x1000, 0x1000);
    // The repaired headers and the filled section go unseen: this scanner kept its refusal.
    EXPECT_EQ(scanner.Find("11"), nullptr);
    PatternScanner fresh(&TestImage);
    // A new scanner checks afresh and finds the filler at the section's start.
    EXPECT_EQ(fresh.Find("11"), Section(0x1000));
}
