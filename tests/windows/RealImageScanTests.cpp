#include "engine/EngineFunctions.h"
#include "engine/PatternScanner.h"
#include "platform/MainImage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// A size-rounding function as the game's allocator has it, written in
// assembly so that its first bytes are exactly the engine's prologue: load
// the allocator global, and without an allocator hand the size back as it
// is. With one it rounds up to 16 bytes. The linker lays it out in this
// program's .text like any other function.
asm(R"(
    .data
    .p2align 3
    .globl QuantizeSizeAllocatorGlobal
QuantizeSizeAllocatorGlobal:
    .quad 0

    .text
    .p2align 4
    .globl QuantizeSizeInAssembly
QuantizeSizeInAssembly:
    movq   QuantizeSizeAllocatorGlobal(%rip), %r9
    testq  %r9, %r9
    jnz    1f
    {load} movq %rcx, %rax
    ret
1:  leaq   15(%rcx), %rax
    andq   $-16, %rax
    ret
)");

extern "C" void* QuantizeSizeAllocatorGlobal;
extern "C" std::uint64_t QuantizeSizeInAssembly(std::uint64_t bytes, std::uint32_t alignment);

namespace
{
    // The engine's size-rounding pattern, as the engine function table holds it.
    constexpr const char* kQuantizeSizePattern = "4C 8B 0D ? ? ? ? 4D  85 C9 75 04 48 8B C1 C3";

    const std::uint8_t* ProgramImage()
    {
        return reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
    }

    struct ImageSection
    {
        std::string name;
        const std::uint8_t* start;
        std::size_t length;
    };

    // The image's sections as the scanner walks them (header order, empty ones included).
    std::vector<ImageSection> Sections(const std::uint8_t* base)
    {
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
        const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
        std::vector<ImageSection> sections;
        for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section)
        {
            const auto* name = reinterpret_cast<const char*>(section->Name);
            sections.push_back({std::string(name, strnlen(name, IMAGE_SIZEOF_SHORT_NAME)),
                                base + section->VirtualAddress, section->Misc.VirtualSize});
        }
        return sections;
    }

    const ImageSection* SectionHolding(const std::vector<ImageSection>& sections, const std::uint8_t* address)
    {
        for (const ImageSection& section : sections)
            if (address >= section.start && address < section.start + section.length)
                return &section;
        return nullptr;
    }
}

TEST(RealImageScan, FindsTheAssemblyFunctionInTextAtItsAddressAndNowhereElse)
{
    const std::uint8_t* base = ProgramImage();
    ASSERT_TRUE(Farlink::AcceptImageHeaders(base)) << "the linker's image must pass the scanner's header check";

    const std::uint8_t* found = Farlink::FindPattern(kQuantizeSizePattern);
    const auto* function = reinterpret_cast<const std::uint8_t*>(&QuantizeSizeInAssembly);
    ASSERT_EQ(found, function);

    const std::vector<ImageSection> sections = Sections(base);
    const ImageSection* holder = SectionHolding(sections, found);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->name, ".text");

    // Every other position of every searched section: no second match.
    const Farlink::BytePattern pattern = Farlink::ParsePattern(kQuantizeSizePattern, '?');
    const std::size_t anchor = Farlink::ChooseAnchor(pattern);
    int matches = 0;
    for (const ImageSection& section : sections)
    {
        const std::uint8_t* from = section.start;
        const std::uint8_t* end = section.start + section.length;
        while (from < end)
        {
            const std::uint8_t* match = Farlink::SearchRegion(pattern, anchor, from, end - from);
            if (match == nullptr)
                break;
            ++matches;
            EXPECT_EQ(match, function) << "a second match in " << section.name;
            from = match + 1;
        }
    }
    EXPECT_EQ(matches, 1);
}

TEST(RealImageScan, TheResolvedEntryIsCalledWithTheNativeConvention)
{
    // The engine table over this program: the size-rounding entry is the
    // assembly function, and the client's wrapper calls it with the
    // arguments in rcx and edx and the result in rax.
    Farlink::ResolveEngineFunctions();
    ASSERT_EQ(Farlink::EngineFunctionAddress(Farlink::EngineFunction::QuantizeSize),
              reinterpret_cast<const void*>(&QuantizeSizeInAssembly));
    EXPECT_EQ(Farlink::EngineQuantizeSize(40, 0), 40u);
    int allocator = 0;
    QuantizeSizeAllocatorGlobal = &allocator;
    EXPECT_EQ(Farlink::EngineQuantizeSize(40, 0), 48u);
    EXPECT_EQ(Farlink::EngineQuantizeSize(48, 0), 48u);
    QuantizeSizeAllocatorGlobal = nullptr;
}
