// FindPattern over a 256 MiB image of real x86-64 code (the .text sections of
// the machine's own libraries, repeated), next to memchr walking every
// occurrence of the same anchor byte, std::search with a masked comparison,
// and Boyer-Moore-Horspool over the pattern's longest literal run.
#include "engine/PatternScanner.h"
#include "sim/PeImage.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Farlink;

namespace
{
    // 256 MiB of scanned text; each benchmark's bytes-per-second figure counts this full span once
    // per iteration.
    constexpr std::size_t kImageBytes = 256u << 20;
    // The .text section starts at this offset in the PeImage. Report measures match offsets from
    // here, not from the image base.
    constexpr std::uint32_t kTextAddress = 0x1000;

    const char* const kPatterns[] = {
        "48 89 5C 24 08 57 48 83  EC 20 48 8B F9 8B DA 48 8B 0D ? ? ? ? 48 85  C9 75 0C E8",
        "48 89 5C 24 08 48 89 74  24 10 57 48 83 EC 20 48 8B F1 41 8B D8 48 8B 0D ? ? ? ? 48 8B FA 48",
        "48 85 C9 74 2E 53 48 83  EC 20 48 8B D9 48 8B 0D",
        "48 89 5C 24 08 57 48 83 EC 20 48 8B F9 48 8B 0D ? ? ? ? 48 85 C9 75  37 E8",
        "4C 8B 0D ? ? ? ? 4D  85 C9 75 04 48 8B C1 C3",
        "45 85 C0 0F 84 89 00 00 00 48 89 5C 24 18 48 89",
        "48 89 5C 24 08 57 48 83 EC 30 48 8B D9 48 89 54 24 20 33 C9 41 8B F8 4C 8B DA 44 8B D1 4C 8B CA",
        "44 8B 41 04 45 85 C0 74 4E 8B 01 85 C0 78 48 3B",
    };

    // Appends the .text section of an ELF64 file; false when it has none.
    bool AppendText(const std::filesystem::path& path, std::vector<std::uint8_t>& code)
    {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0)
            return false;
        struct stat info {};
        fstat(fd, &info);
        const auto size = static_cast<std::size_t>(info.st_size);
        // Files shorter than 64 bytes are not mapped, because the header reads below go up to
        // offset 0x40 (a two-byte read at 0x3E).
        void* mapped = size >= 64 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
        // The descriptor can be closed at once: under POSIX an mmap mapping stays valid after its
        // file descriptor is closed.
        close(fd);
        if (mapped == MAP_FAILED)
            return false;
        const auto* file = static_cast<const std::uint8_t*>(mapped);
        // Copies sizeof(value) bytes with memcpy so that unaligned fields read correctly. The type
        // of the second argument sets the width and the result type.
        auto read = [&](std::size_t at, auto value) {
            std::memcpy(&value, file + at, sizeof(value));
            return value;
        };
        bool found = false;
        // Only 64-bit ELF files pass: the fifth byte 2 is the ELF64 class. Any other file is
        // unmapped and reported as false.
        if (std::memcmp(file, "\x7F" "ELF\x02", 5) == 0)
        {
            // These are ELF64 header fields: the section header table's file offset, the size of
            // one entry, the number of entries and the index of the section-name string table.
            const auto sectionTable = read(0x28, std::uint64_t{});
            const auto entryBytes = read(0x3A, std::uint16_t{});
            const auto count = read(0x3C, std::uint16_t{});
            const auto namesIndex = read(0x3E, std::uint16_t{});
            // The section table must lie inside the file, and the name-table index must name one
            // of its entries, before any section header is read.
            if (sectionTable + std::uint64_t{count} * entryBytes <= size && namesIndex < count)
            {
                // File offset of the section-name string table, read from the sh_offset field at
                // 0x18 of that section's header.
                const auto names = read(sectionTable + std::size_t{namesIndex} * entryBytes + 0x18, std::uint64_t{});
                for (std::uint16_t i = 0; i < count && !found; ++i)
                {
                    const std::size_t header = sectionTable + std::size_t{i} * entryBytes;
                    const auto name = read(header, std::uint32_t{});
                    const auto offset = read(header + 0x18, std::uint64_t{});
                    const auto bytes = read(header + 0x20, std::uint64_t{});
                    // Six bytes are compared so the terminating NUL must match too. A name like
                    // ".text.x" therefore does not count. The section's bytes must also lie inside
                    // the file.
                    if (names + name + 6 <= size && std::memcmp(file + names + name, ".text", 6) == 0 &&
                        offset + bytes <= size)
                    {
                        // Only the first matching section is appended; `found` ends the loop.
                        code.insert(code.end(), file + offset, file + offset + bytes);
                        found = true;
                    }
                }
            }
        }
        munmap(mapped, size);
        return found;
    }

    struct CodeImage
    {
        // The buffer covers the 256 MiB section plus the kTextAddress bytes in front of it.
        Sim::PeImage image{kImageBytes + kTextAddress};
        std::uint8_t* text = nullptr;

        CodeImage()
        {
            std::vector<std::uint8_t> code;
            std::vector<std::filesystem::directory_entry> libraries;
            for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/x86_64-linux-gnu"))
                if (entry.is_regular_file() && entry.path().string().find(".so") != std::string::npos)
                    libraries.push_back(entry);
            // directory_iterator gives no fixed order. Sorting by path makes the collected code,
            // and so every match offset, the same from run to run on one machine.
            std::sort(libraries.begin(), libraries.end(),
                      [](const auto& a, const auto& b) { return a.path() < b.path(); });
            for (const auto& library : libraries)
            {
                AppendText(library.path(), code);
                // Collection stops after the first library that brings the total to 64 MiB or
                // more. That code is then repeated to fill the image.
                if (code.size() >= (64u << 20))
                    break;
            }
            // Without any readable library, 4096 filler bytes are repeated instead, so the fill
            // loop below never steps by zero.
            if (code.empty())
                code.assign(4096, 0xCC);
            image.AddSection(".text", kTextAddress, static_cast<std::uint32_t>(kImageBytes));
            image.WriteHeaders();
            text = image.Base() + kTextAddress;
            // Copies the code end to end, truncating the last copy. With 70 MiB of code, copies
            // start at 0, 70, 140 and 210 MiB, and the last one takes only 46 MiB.
            for (std::size_t at = 0; at < kImageBytes; at += code.size())
                std::memcpy(text + at, code.data(), std::min(code.size(), kImageBytes - at));
        }
    };

    CodeImage& Image()
    {
        // Built on the first call and then shared by every benchmark, so only the first benchmark
        // to run pays for reading the libraries.
        static CodeImage image;
        return image;
    }

    const void* ImageBase()
    {
        return Image().image.Base();
    }

    void Report(benchmark::State& state, const void* match)
    {
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kImageBytes);
        // The label gives the match's offset from the start of .text, which Image().text marks.
        state.SetLabel(match == nullptr ? "no match"
                                        : "match at " + std::to_string(static_cast<const std::uint8_t*>(match) -
                                                                       Image().text));
    }

    void BM_FindPattern(benchmark::State& state)
    {
        // Builds the image before the scanner is created with &ImageBase.
        Image();
        // Static, so a single scanner serves all eight pattern arguments.
        static PatternScanner scanner(&ImageBase);
        const char* text = kPatterns[state.range(0)];
        const void* match = nullptr;
        for (auto _ : state)
            benchmark::DoNotOptimize(match = scanner.Find(text));
        Report(state, match);
    }

    // Every position memchr finds for the anchor byte: the candidates the
    // scanner must look at, found with the C library's fastest primitive.
    void BM_MemchrAnchor(benchmark::State& state)
    {
        const std::uint8_t* text = Image().text;
        const BytePattern pattern = ParsePattern(kPatterns[state.range(0)], '?');
        // The anchor is the pattern byte at the index ChooseAnchor returns. Its count of
        // occurrences shows how many candidates such an anchor leaves.
        const std::uint8_t anchor = pattern.bytes[ChooseAnchor(pattern)];
        std::size_t hits = 0;
        for (auto _ : state)
        {
            hits = 0;
            const std::uint8_t* end = text + kImageBytes;
            // Each memchr call searches only what is left of the image. A null result ends the
            // pass.
            for (const void* p = text; (p = std::memchr(p, anchor, end - static_cast<const std::uint8_t*>(p)));)
            {
                ++hits;
                // Steps one byte past the hit, so the same position is not found again and
                // overlapping occurrences are still counted.
                p = static_cast<const std::uint8_t*>(p) + 1;
            }
            benchmark::DoNotOptimize(hits);
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kImageBytes);
        // `hits` is reset at the start of each iteration, so this reports the count for one pass,
        // not a total.
        state.counters["anchors"] = static_cast<double>(hits);
    }

    void BM_StdSearchMasked(benchmark::State& state)
    {
        const std::uint8_t* text = Image().text;
        const BytePattern pattern = ParsePattern(kPatterns[state.range(0)], '?');
        // The needle is the positions 0..n-1, so the predicate can look up each position's byte
        // and mask.
        std::vector<std::size_t> index(pattern.bytes.size());
        for (std::size_t i = 0; i < index.size(); ++i)
            index[i] = i;
        const void* match = nullptr;
        for (auto _ : state)
        {
            auto found = std::search(text, text + kImageBytes, index.begin(), index.end(),
                                     [&](std::uint8_t byte, std::size_t i) {
                                         // A text byte matches when it equals the pattern byte
                                         // after the mask is applied.
                                         return (byte & pattern.masks[i]) == pattern.bytes[i];
                                     });
            benchmark::DoNotOptimize(match = found == text + kImageBytes ? nullptr : found);
        }
        Report(state, match);
    }

    // Boyer-Moore-Horspool over the longest run without wildcards; the rest of
    // the pattern would still need checking at each hit.
    void BM_HorspoolLiteralRun(benchmark::State& state)
    {
        const std::uint8_t* text = Image().text;
        const BytePattern pattern = ParsePattern(kPatterns[state.range(0)], '?');
        std::size_t bestStart = 0, bestLength = 0;
        // Finds the longest run of bytes whose mask is 0xFF. Runs are compared with >, so the
        // first of equally long runs is kept.
        for (std::size_t i = 0; i < pattern.masks.size();)
        {
            std::size_t j = i;
            while (j < pattern.masks.size() && pattern.masks[j] == 0xFF)
                ++j;
            if (j - i > bestLength)
            {
                bestStart = i;
                bestLength = j - i;
            }
            // Skips the byte that ended the run. For 3 literal bytes, 4 wildcards and then 9
            // literal bytes, the runs found are (0,3) and then (7,9), so the result is start 7,
            // length 9.
            i = j + 1;
        }
        const auto* runBegin = pattern.bytes.data() + bestStart;
        // The searcher keeps pointers into `pattern`, which outlives every search below.
        const std::boyer_moore_horspool_searcher searcher(runBegin, runBegin + bestLength);
        const void* match = nullptr;
        for (auto _ : state)
        {
            auto found = std::search(text, text + kImageBytes, searcher);
            benchmark::DoNotOptimize(match = found == text + kImageBytes ? nullptr : found);
        }
        Report(state, match);
        // The length of the searched run, given next to the timing.
        state.counters["run"] = static_cast<double>(bestLength);
    }
}

// DenseRange(0, 7) runs one case for each of the eight entries in kPatterns.
BENCHMARK(BM_FindPattern)->DenseRange(0, 7)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MemchrAnchor)->DenseRange(0, 7)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StdSearchMasked)->DenseRange(0, 7)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_HorspoolLiteralRun)->DenseRange(0, 7)->Unit(benchmark::kMillisecond)->Iterations(5);
