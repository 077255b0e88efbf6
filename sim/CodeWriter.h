#pragma once

#include <cstddef>
#include <cstdint>

namespace Farlink::Sim
{
    // Emits x86-64 machine code into a fixed region. Misuse (running past the
    // region, a jump that does not land where the code expects) is a bug in
    // the simulated image and aborts.
    class CodeWriter
    {
    public:
        CodeWriter(std::uint8_t* begin, std::size_t length);

        std::uint8_t* Here() const { return m_cursor; }

        // Bytes written as hexadecimal pairs separated by blanks: "48 89 5C 24 08".
        void Hex(const char* text);
        // A 32-bit displacement to target, relative to the end of these 4 bytes
        // (RIP-relative operands and rel32 calls and jumps).
        void Rel32To(const void* target);
        // A rel8 or rel32 whose target is bound later with Bind.
        std::uint8_t* Rel8Later();
        std::uint8_t* Rel32Later();
        void Bind8(std::uint8_t* displacement);
        void Bind32(std::uint8_t* displacement);
        // jmp [rip+0] followed by the absolute target.
        void JumpAbsolute(const void* target);
        // Fills with value up to address (which must not lie behind the cursor).
        void FillTo(const std::uint8_t* address, std::uint8_t value);
        void Align(std::size_t alignment, std::uint8_t value);
        void Copy(const std::uint8_t* bytes, std::size_t count);

    private:
        void Put(std::uint8_t byte);

        std::uint8_t* m_cursor;
        std::uint8_t* m_end;
    };
}
