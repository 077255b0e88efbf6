// The plug-in library offers the host one symbol, KestrelQuery, and nothing
// else: read from the dynamic symbol table of the built library.
#include "server/ServerProcess.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
    // The names of the symbols a shared library defines for others to bind to
    // (global or weak, defined, default or protected visibility).
    std::vector<std::string> ExportedSymbols(const std::string& image)
    {
        std::vector<std::string> names;
        if (image.size() < sizeof(Elf64_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0)
            return names;
        Elf64_Ehdr header;
        std::memcpy(&header, image.data(), sizeof header);
        auto section = [&](std::size_t index) {
            Elf64_Shdr entry{};
            const std::size_t at = header.e_shoff + index * header.e_shentsize;
            if (at + sizeof entry <= image.size())
                std::memcpy(&entry, image.data() + at, sizeof entry);
            return entry;
        };
        for (std::size_t i = 0; i < header.e_shnum; ++i)
        {
            const Elf64_Shdr symbols = section(i);
            if (symbols.sh_type != SHT_DYNSYM || symbols.sh_entsize != sizeof(Elf64_Sym))
                continue;
            const Elf64_Shdr strings = section(symbols.sh_link);
            for (std::size_t offset = 0; offset + sizeof(Elf64_Sym) <= symbols.sh_size; offset += sizeof(Elf64_Sym))
            {
                Elf64_Sym symbol;
                std::memcpy(&symbol, image.data() + symbols.sh_offset + offset, sizeof symbol);
                const int binding = ELF64_ST_BIND(symbol.st_info);
                const int visibility = ELF64_ST_VISIBILITY(symbol.st_other);
                if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK) ||
                    (visibility != STV_DEFAULT && visibility != STV_PROTECTED))
                    continue;
                names.emplace_back(image.data() + strings.sh_offset + symbol.st_name);
            }
        }
        return names;
    }
}

TEST(FarlinkLibrary, ExportsOnlyKestrelQuery)
{
    const std::vector<std::string> exported = ExportedSymbols(ServerTesting::ReadFile(FARLINK_LIBRARY));
    ASSERT_EQ(exported.size(), 1u) << "first extra export: " << (exported.size() > 1 ? exported[1] : "");
    EXPECT_EQ(exported[0], "KestrelQuery");
}
