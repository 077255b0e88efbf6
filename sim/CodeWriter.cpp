/*
 * Writes x86-64 machine code one byte at a time through Put, the only step that checks the
 * region's end. Forward jumps are written as zeroed displacements by Rel8Later or Rel32Later.
 * Bind8 or Bind32 then patches them in place once the cursor stands at the target. For this reason
 * a Bind call must follow the target's code. Every failure prints to stderr and aborts, so a
 * writer never leaves a half-checked region in use.
 */
#include "sim/CodeWriter.h"
#include "sim/HexBytes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Farlink::Sim
{
    namespace
    {
        [[noreturn]] void Fail(const char* what)
        {
            std::fprintf(stderr, "simulated image: %s\n", what);
            std::abort();
        }

        std::int64_t Distance(const void* target, const std::uint8_t* from)
        {
            return reinterpret_cast<std::intptr_t>(target) - reinterpret_cast<std::intptr_t>(from);
        }
    }

    CodeWriter::CodeWriter(std::uint8_t* begin, std::size_t length) : m_cursor(begin), m_end(begin + length) {}

    void CodeWriter::Put(std::uint8_t byte)
    {
        if (m_cursor >= m_end)
            Fail("code region full");
        *m_cursor++ = byte;
    }

    void CodeWriter::Hex(const char* text)
    {
        if (!ForEachHexByte(text, [this](std::uint8_t byte) { Put(byte); }))
            Fail("bad hex text");
    }

    void CodeWriter::Rel32To(const void* target)
    {
        // The displacement counts from the end of its own four bytes. Example: with the cursor at
        // 0x1000 and the target at 0x1010, the value is 0x1010 - 0x1004 = 12, written as 0C 00 00
        // 00.
        const std::int64_t distance = Distance(target, m_cursor + 4);
        // The range check holds only when the distance survives a round trip through int32_t.
        if (distance != static_cast<std::int32_t>(distance))
            Fail("rel32 out of range");
        const auto value = static_cast<std::int32_t>(distance);
        for (int i = 0; i < 4; ++i)
            Put(static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * i)));
    }

    std::uint8_t* CodeWriter::Rel8Later()
    {
        std::uint8_t* at = m_cursor;
        Put(0);
        return at;
    }

    std::uint8_t* CodeWriter::Rel32Later()
    {
        std::uint8_t* at = m_cursor;
        for (int i = 0; i < 4; ++i)
            Put(0);
        return at;
    }

    void CodeWriter::Bind8(std::uint8_t* displacement)
    {
        // Here the target is the cursor, counted from the byte after the displacement. Example: a
        // displacement at 0x2000 with the cursor at 0x2010 stores 15.
        const std::int64_t distance = Distance(m_cursor, displacement + 1);
        if (distance < -128 || distance > 127)
            Fail("rel8 out of range");
        *displacement = static_cast<std::uint8_t>(static_cast<std::int8_t>(distance));
    }

    void CodeWriter::Bind32(std::uint8_t* displacement)
    {
        // Bind32 writes over bytes already placed by Rel32Later, so it bypasses Put and its bounds
        // check.
        const auto value = static_cast<std::int32_t>(Distance(m_cursor, displacement + 4));
        std::memcpy(displacement, &value, 4);
    }

    void CodeWriter::JumpAbsolute(const void* target)
    {
        // This form of jmp reads its target from the eight bytes at rip+0, which are the bytes
        // written next.
        Hex("FF 25 00 00 00 00");
        const auto address = reinterpret_cast<std::uintptr_t>(target);
        for (int i = 0; i < 8; ++i)
            Put(static_cast<std::uint8_t>(address >> (8 * i)));
    }

    void CodeWriter::FillTo(const std::uint8_t* address, std::uint8_t value)
    {
        // A target behind the cursor means the code written so far has already passed it.
        if (address < m_cursor)
            Fail("code overruns a fixed jump target");
        while (m_cursor < address)
            Put(value);
    }

    void CodeWriter::Align(std::size_t alignment, std::uint8_t value)
    {
        // The loop pads until the cursor's address is a multiple of alignment, which must be
        // nonzero.
        while (reinterpret_cast<std::uintptr_t>(m_cursor) % alignment != 0)
            Put(value);
    }

    void CodeWriter::Copy(const std::uint8_t* bytes, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i)
            Put(bytes[i]);
    }
}
