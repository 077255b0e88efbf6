#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Farlink::Sim
{
    // A 64-bit Windows executable image laid out in memory as the loader would
    // leave it: "MZ" and "PE" headers at the base, the section table after the
    // optional header, each section's bytes at base + its virtual address.
    // The memory is mapped readable, writable and executable, zero-filled.
    class PeImage
    {
    public:
        static constexpr std::uint16_t kOptionalHeaderBytes = 240;
        static constexpr std::uint32_t kHeaderBytes = 0x1000;

        struct Section
        {
            char name[8];
            std::uint32_t virtualAddress;
            std::uint32_t virtualSize;
        };

        // sizeOfImage is rounded up to whole pages. Throws std::bad_alloc when
        // the mapping fails.
        explicit PeImage(std::size_t sizeOfImage);
        ~PeImage();
        PeImage(const PeImage&) = delete;
        PeImage& operator=(const PeImage&) = delete;

        std::uint8_t* Base() const { return m_base; }
        std::size_t Size() const { return m_size; }

        // Declares a section; header order is call order. Its contents are
        // written directly at Base() + virtualAddress.
        void AddSection(const char* name, std::uint32_t virtualAddress, std::uint32_t virtualSize);

        // Writes the headers and section table. optionalHeaderBytes other than
        // 240 builds an image the scanner must refuse.
        void WriteHeaders(std::uint16_t optionalHeaderBytes = kOptionalHeaderBytes);

    private:
        std::uint8_t* m_base;
        std::size_t m_size;
        std::vector<Section> m_sections;
    };
}
