/*
 * Builds a 64-bit PE image in freshly mapped memory. The constructor maps whole pages readable,
 * writable and executable, and AddSection records section names and ranges. WriteHeaders then
 * stamps the DOS signature, the PE headers and the section table into the first page. WriteHeaders
 * reads the collected sections, so it belongs after the last AddSection; callers write section
 * contents straight into the mapping.
 */
#include "sim/PeImage.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstring>
#include <new>

namespace Farlink::Sim
{
    namespace
    {
        constexpr std::uint32_t kNtHeaderOffset = 0x80;

        template <class T>
        void Write(std::uint8_t* at, T value)
        {
            std::memcpy(at, &value, sizeof(T));
        }
    }

#if defined(_WIN32)
    PeImage::PeImage(std::size_t sizeOfImage)
    {
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        const std::size_t page = system.dwPageSize;
        // Rounds up to whole pages: with 4096-byte pages, 0x2800 becomes 0x3000 and 0x3000 stays
        // 0x3000.
        m_size = (sizeOfImage + page - 1) / page * page;
        void* memory = VirtualAlloc(nullptr, m_size, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE);
        if (memory == nullptr)
            throw std::bad_alloc();
        m_base = static_cast<std::uint8_t*>(memory);
    }

    PeImage::~PeImage()
    {
        VirtualFree(m_base, 0, MEM_RELEASE);
    }
#else
    PeImage::PeImage(std::size_t sizeOfImage)
    {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        m_size = (sizeOfImage + page - 1) / page * page;
        void* memory = mmap(nullptr, m_size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            throw std::bad_alloc();
        m_base = static_cast<std::uint8_t*>(memory);
    }

    PeImage::~PeImage()
    {
        munmap(m_base, m_size);
    }
#endif

    void PeImage::AddSection(const char* name, std::uint32_t virtualAddress, std::uint32_t virtualSize)
    {
        Section section{};
        // The record starts zeroed, so names shorter than eight bytes are zero-padded. An
        // eight-byte name fills the field with no terminator, and longer names are cut to eight.
        std::memcpy(section.name, name, strnlen(name, sizeof(section.name)));
        section.virtualAddress = virtualAddress;
        section.virtualSize = virtualSize;
        m_sections.push_back(section);
    }

    void PeImage::WriteHeaders(std::uint16_t optionalHeaderBytes)
    {
        std::uint8_t* dos = m_base;
        dos[0] = 'M';
        dos[1] = 'Z';
        // The DOS header's field at 0x3C points to the NT headers at 0x80.
        Write<std::uint32_t>(dos + 0x3C, kNtHeaderOffset);

        std::uint8_t* nt = m_base + kNtHeaderOffset;
        std::memcpy(nt, "PE\0\0", 4);
        Write<std::uint16_t>(nt + 4, 0x8664);
        Write<std::uint16_t>(nt + 6, static_cast<std::uint16_t>(m_sections.size()));
        Write<std::uint16_t>(nt + 20, optionalHeaderBytes);
        Write<std::uint16_t>(nt + 22, 0x0022);

        std::uint8_t* optional = nt + 24;
        Write<std::uint16_t>(optional + 0, 0x020B);
        // The image base is written as the actual mapping address, and the image size further down
        // as the page-rounded size.
        Write<std::uint64_t>(optional + 24, reinterpret_cast<std::uintptr_t>(m_base));
        Write<std::uint32_t>(optional + 32, 0x1000);
        Write<std::uint32_t>(optional + 36, 0x200);
        Write<std::uint32_t>(optional + 56, static_cast<std::uint32_t>(m_size));
        Write<std::uint32_t>(optional + 60, kHeaderBytes);
        Write<std::uint32_t>(optional + 108, 16);

        // The table follows the real 64-bit optional header, whatever size the
        // header claims.
        std::uint8_t* table = optional + kOptionalHeaderBytes;
        for (const Section& section : m_sections)
        {
            std::memcpy(table, section.name, sizeof(section.name));
            Write<std::uint32_t>(table + 8, section.virtualSize);
            Write<std::uint32_t>(table + 12, section.virtualAddress);
            Write<std::uint32_t>(table + 36, 0x60000020);
            // Each section table entry is 40 bytes: name, virtual size at 8, virtual address at
            // 12, flags at 36. The table starts at 0x80 + 24 + 240 = 0x188, so all entries have to
            // stay inside the first kHeaderBytes.
            table += 40;
        }
    }
}
