#pragma once

#include "framework/Buffer.h"
#include "framework/Containers.h"

#include <cstdint>

// Field encodings every message is built from. Decoders never report errors:
// bits missing from a truncated payload read as zero, false or empty.
namespace Brannock::Serialization
{
    // Groups of 7 value bits, least significant first, each followed by a
    // continuation bit. Not byte-aligned.
    void WriteVarInt(Buffer::Writer& writer, uint64_t value);
    uint64_t ReadVarInt(Buffer::Reader& reader);

    // A VarInt length (the size modulo 65536), then that many bytes from the
    // next byte boundary. A longer String travels cut to its length's low 16
    // bits, so the receiver stays in step.
    void WriteString(Buffer::Writer& writer, const String& value);
    // Built with the allocator current at the call.
    String ReadString(Buffer::Reader& reader);

    // One bit.
    void WriteBool(Buffer::Writer& writer, bool value);
    bool ReadBool(Buffer::Reader& reader);

    // IEEE-754 bytes, little-endian, from the next byte boundary.
    void WriteFloat(Buffer::Writer& writer, float value);
    float ReadFloat(Buffer::Reader& reader);
    void WriteDouble(Buffer::Writer& writer, double value);
    double ReadDouble(Buffer::Reader& reader);
}
