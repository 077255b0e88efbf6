#pragma once

#include "framework/Allocator.h"
#include "framework/Buffer.h"

#include <cstdint>

namespace Brannock::details
{
    // The shape shared by ClientMessage and ServerMessage. A message records
    // the allocator current at its construction; a UniquePtr to it frees it
    // there. Not thread-safe: a message belongs to the thread that built it.
    struct Message : AllocatorCompatible
    {
        virtual ~Message() = default;

        // Writes the fields in wire order. Writer failures are not checked: a
        // Writer that cannot grow leaves the message cut short.
        virtual void SerializeFields(Buffer::Writer& writer) const = 0;
        // No message has a delta form: writes nothing.
        virtual void SerializeDelta(Buffer::Writer& writer) const = 0;
        // Reads the fields in wire order, checking no value; fields missing
        // from a truncated payload read as 0, false or empty. May throw
        // std::bad_alloc when a String or list cannot grow.
        virtual void DeserializeFields(Buffer::Reader& reader) = 0;
        // Reads nothing.
        virtual void DeserializeDelta(Buffer::Reader& reader) = 0;

        uint8_t GetOpcode() const { return opcode; }

        // The most bits Serialize can write for the values the message holds
        // now, opcode included: what a send buffer must hold for it.
        virtual uint64_t GetBoundBits() const = 0;

        // The opcode as 8 raw bits, then SerializeFields, then SerializeDelta.
        // (Each message's own Serialize does the same without the virtual calls.)
        void Serialize(Buffer::Writer& writer) const
        {
            writer.WriteBits(opcode, kOpcodeBits);
            SerializeFields(writer);
            SerializeDelta(writer);
        }

        static constexpr uint32_t kOpcodeBits = 8;

    protected:
        explicit Message(uint8_t messageOpcode) : opcode(messageOpcode) {}
        Message(const Message&) = default;
        Message& operator=(const Message&) = default;

        uint8_t opcode;
    };
}
