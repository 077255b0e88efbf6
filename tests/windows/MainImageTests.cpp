/*
 * Checks that the main image lookup returns this program's own base by default, and that the
 * headers there form a 64-bit x64 PE image that the scanner accepts. It also checks that a
 * published image replaces the default until null is published.
 */
#include "engine/PatternScanner.h"
#include "platform/MainImage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

TEST(MainImage, IsTheProgramImageTheSystemReports)
{
    const auto* base = static_cast<const std::uint8_t*>(Platform::GetMainImageBase());
    ASSERT_EQ(base, reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr)));

    ASSERT_EQ(std::memcmp(base, "MZ", 2), 0);
    std::uint32_t ntOffset;
    // The DOS header's e_lfanew field at offset 0x3C holds the offset of the NT headers.
    std::memcpy(&ntOffset, base + 0x3C, sizeof(ntOffset));
    const std::uint8_t* nt = base + ntOffset;
    ASSERT_EQ(std::memcmp(nt, "PE\0\0", 4), 0);
    std::uint16_t machine, optionalHeaderBytes, magic;
    std::memcpy(&machine, nt + 4, 2);
    std::memcpy(&optionalHeaderBytes, nt + 20, 2);
    std::memcpy(&magic, nt + 24, 2);
    EXPECT_EQ(machine, IMAGE_FILE_MACHINE_AMD64);
    // 240 bytes is the PE32+ optional header size.
    EXPECT_EQ(optionalHeaderBytes, 240);
    EXPECT_EQ(magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
    EXPECT_TRUE(Farlink::AcceptImageHeaders(base));
}

TEST(MainImage, APublishedGameImageStandsInUntilWithdrawn)
{
    const void* own = GetModuleHandleW(nullptr);
    static const std::uint8_t standIn[16] = {};
    Platform::PublishMainImage(standIn);
    EXPECT_EQ(Platform::GetMainImageBase(), standIn);
    // Publishing null brings back the program's own image instead of leaving no image.
    Platform::PublishMainImage(nullptr);
    EXPECT_EQ(Platform::GetMainImageBase(), own);
}
