#pragma once

#include "framework/Buffer.h"
#include "framework/Packet.h"
#include "framework/Serialization.h"
#include "protocol/ClientMessages.h"

#include <cstdint>
#include <vector>

namespace Brannock::Testing
{
    // The datagram of a hostile join request, kind byte first (0, raw): 255
    // gear entries whose id and variation each claim 65535 bytes that never
    // follow, in about 2.6 KB (150 bytes once compressed). Built as zeros, its
    // strings would be 33 MB.
    inline std::vector<uint8_t> GearBombDatagram(const char* version)
    {
        Buffer buffer(4096);
        Buffer::Writer writer(buffer);
        writer.WriteBits(0, 8);
        writer.WriteBits(AuthenticationRequest::Opcode, 8);
        Serialization::WriteString(writer, String());
        Serialization::WriteString(writer, String(version));
        Serialization::WriteString(writer, String());
        Movement().Serialize(writer);
        Serialization::WriteVarInt(writer, 1);
        Serialization::WriteVarInt(writer, 1);
        Serialization::WriteVarInt(writer, 255);
        const uint8_t slotAndExtras[3] = {1, 2, 3};
        for (int i = 0; i < 255; ++i)
        {
            Serialization::WriteVarInt(writer, 65535);
            Serialization::WriteVarInt(writer, 65535);
            Serialization::WriteBool(writer, true);
            writer.WriteBytes(&slotAndExtras[0], 1);
            writer.WriteBytes(&slotAndExtras[1], 2);
        }
        return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + writer.GetBytePosition());
    }

    // The datagram of a join request whose version is `versionBytes` bytes of
    // 'v', compressed (kind 2): 3 KB on the wire for a 65535-byte version.
    inline std::vector<uint8_t> LongVersionJoinDatagram(size_t versionBytes = 65535)
    {
        AuthenticationRequest request;
        request.version = String(versionBytes, 'v');
        Buffer buffer(versionBytes + 1024);
        Buffer::Writer writer(buffer);
        writer.WriteBits(0, 8);
        request.Serialize(writer);
        PacketView packet(buffer.GetData(), static_cast<uint32_t>(writer.GetBytePosition()));
        packet.CompressForSending();
        return std::vector<uint8_t>(packet.GetDatagram(), packet.GetDatagram() + packet.GetDatagramSize());
    }
}
