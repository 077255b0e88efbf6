/*
 * Writes and reads the client messages' fields one by one through Serialization, each reader
 * taking the fields in the same order its writer sends them.
 */
#include "protocol/ClientMessages.h"

#include "framework/Serialization.h"

namespace Brannock
{
    // The same order as Fields and DeserializeFields; changing one without the others shifts every
    // later field.
    void AuthenticationRequest::SerializeFields(Buffer::Writer& writer) const
    {
        Serialization::WriteString(writer, textA);
        Serialization::WriteString(writer, version);
        Serialization::WriteString(writer, textB);
        movement.Serialize(writer);
        Serialization::WriteVarInt(writer, house);
        Serialization::WriteVarInt(writer, gender);
        Serialization::WriteGearList(writer, gear);
        Serialization::WriteVarInt(writer, clientState);
    }

    void AuthenticationRequest::DeserializeFields(Buffer::Reader& reader)
    {
        textA = Serialization::ReadString(reader);
        version = Serialization::ReadString(reader);
        textB = Serialization::ReadString(reader);
        movement.Deserialize(reader);
        // Narrowing keeps the low 8 bits: a sent 300 reads back as 44.
        house = static_cast<uint8_t>(Serialization::ReadVarInt(reader));
        gender = static_cast<uint8_t>(Serialization::ReadVarInt(reader));
        Serialization::ReadGearList(reader, gear);
        // clientState goes out as a full 32-bit VarInt but only its low 8 bits come back, e.g.
        // 0x1FF reads as 0xFF.
        clientState = static_cast<uint8_t>(Serialization::ReadVarInt(reader));
    }

    void SendChatMessageRequest::SerializeFields(Buffer::Writer& writer) const
    {
        Serialization::WriteString(writer, message);
    }

    void SendChatMessageRequest::DeserializeFields(Buffer::Reader& reader)
    {
        message = Serialization::ReadString(reader);
    }

    void CharacterMoveRequest::SerializeFields(Buffer::Writer& writer) const
    {
        movement.Serialize(writer);
        Serialization::WriteVarInt(writer, tick);
    }

    void CharacterMoveRequest::DeserializeFields(Buffer::Reader& reader)
    {
        movement.Deserialize(reader);
        // tick keeps the full 64-bit VarInt, with no narrowing.
        tick = Serialization::ReadVarInt(reader);
    }
}
