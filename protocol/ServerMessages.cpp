/*
 * Wire form of each server message. SerializeFields and DeserializeFields visit the same fields in
 * the same order, mixing VarInts, Strings, packed positions and angles, nested Movement, the gear
 * list, a counted list of Strings and fixed-width raw bit fields. Each read narrows its integer
 * with static_cast to the field's type, so a larger value keeps only its low bits. Nothing here
 * checks a value; a String or list that claims more than the payload holds is left to the reader
 * helpers.
 */
#include "protocol/ServerMessages.h"

#include "framework/Serialization.h"
#include "protocol/CountedList.h"
#include "protocol/PackedEncodings.h"

namespace Brannock
{
    namespace
    {
        constexpr uint32_t kByteFieldBits = 8;
        constexpr uint32_t kYearBits = 16;

        // A raw bit field of T's width; 0 when the payload ends first.
        template <class T>
        T ReadRawField(Buffer::Reader& reader, uint32_t bits)
        {
            uint64_t value = 0;
            reader.ReadBits(value, bits);
            // The cast drops nothing at the calls below: bits is 8 for uint8_t and 16 for
            // uint16_t.
            return static_cast<T>(value);
        }
    }

    void AuthenticationResponse::SerializeFields(Buffer::Writer& writer) const
    {
        Serialization::WriteVarInt(writer, head);
        Serialization::WriteString(writer, text);
        // info writes itself between the two VarInts, so its Deserialize must consume exactly what
        // Serialize wrote or tail is misread.
        info.Serialize(writer);
        Serialization::WriteVarInt(writer, tail);
    }

    void AuthenticationResponse::DeserializeFields(Buffer::Reader& reader)
    {
        // A head above 255 keeps its low byte: 300 reads as 44.
        head = static_cast<uint8_t>(Serialization::ReadVarInt(reader));
        text = Serialization::ReadString(reader);
        info.Deserialize(reader);
        tail = static_cast<uint32_t>(Serialization::ReadVarInt(reader));
    }

    void CharacterSpawnRequest::SerializeFields(Buffer::Writer& writer) const
    {
        Serialization::WriteVarInt(writer, numberA);
        // Position loses fractions and wraps at 2^20 whole units: x = 1.75 comes back as 1.0.
        Serialization::WritePackedPosition(writer, position[0], position[1], position[2]);
        Serialization::WritePackedAngles(writer, angles[0], angles[1]);
        Serialization::WriteVarInt(writer, numberB);
        Serialization::WriteBool(writer, flagA);
        Serialization::WriteBool(writer, flagB);
    }

    void CharacterSpawnRequest::DeserializeFields(Buffer::Reader& reader)
    {
        numberA = static_cast<uint32_t>(Serialization::ReadVarInt(reader));
        Serialization::ReadPackedPosition(reader, position[0], position[1], position[2]);
        // Angles come back wrapped into [0, 2 pi]: -pi/2 sent arrives as about 4.712.
        Serialization::ReadPackedAngles(reader, angles[0], angles[1]);
        numberB = static_cast<uint32_t>(Serialization::ReadVarInt(reader));
        // The two flags are told apart only by their order, so these reads must match the writes.
        flagA = Serialization::ReadBool(reader);
        flagB = Serialization::ReadBool(reader);
    }

    void NotifyChatMessageBroadcast::SerializeFields(Buffer::Writer& writer) const
    {
        Serialization::WriteString(writer, textA);
        Serialization::WriteString(writer, textB);
    }

    void NotifyChatMessageBroadcast::DeserializeFields(Buffer::Reader& reader)
    {
        textA = Serialization::ReadString(reader);
        textB = Serialization::ReadString(reader);
    }

    void StringCacheUpdate::SerializeFields(Buffer::Writer& writer) const
    {
        Serialization::WriteVarInt(writer, number);
        details::WriteCountedList<kMaxStrings>(writer, strings,
            [](Buffer::Writer& w, const String& entry) { Serialization::WriteString(w, entry); });
    }

    void StringCacheUpdate::DeserializeFields(Buffer::Reader& reader)
    {
        // number is narrowed to 16 bits: 70000 reads as 4464.
        number = static_cast<uint16_t>(Serialization::ReadVarInt(reader));
        // Each entry is one String, matching the writer's lambda above.
        details::ReadCountedList<kMaxStrings>(reader, strings,
            [](Buffer::Reader& r, String& entry) { entry = Serialization::ReadString(r); });
    }

    void NotifyPlayerLeft::SerializeFields(Buffer::Writer& writer) const
    {
        Serialization::WriteVarInt(writer, id);
        Serialization::WriteString(writer, text);
    }

    void NotifyPlayerLeft::DeserializeFields(Buffer::Reader& reader)
    {
        id = static_cast<uint32_t>(Serialization::ReadVarInt(reader));
        text = Serialization::ReadString(reader);
    }

    void NotifyPlayerJoined::SerializeFields(Buffer::Writer& writer) const
    {
        Serialization::WriteVarInt(writer, id);
        Serialization::WriteString(writer, text);
        movement.Serialize(writer);
        Serialization::WriteVarInt(writer, tick);
        Serialization::WriteVarInt(writer, house);
        Serialization::WriteVarInt(writer, gender);
        Serialization::WriteGearList(writer, gear);
    }

    void NotifyPlayerJoined::DeserializeFields(Buffer::Reader& reader)
    {
        id = static_cast<uint32_t>(Serialization::ReadVarInt(reader));
        text = Serialization::ReadString(reader);
        movement.Deserialize(reader);
        // tick takes ReadVarInt's result with no cast, unlike the other integers here.
        tick = Serialization::ReadVarInt(reader);
        house = static_cast<uint8_t>(Serialization::ReadVarInt(reader));
        gender = static_cast<uint8_t>(Serialization::ReadVarInt(reader));
        // The gear list comes last; when it throws, the fields before it have already been
        // overwritten.
        Serialization::ReadGearList(reader, gear);
    }

    void NotifyCharacterMove::SerializeFields(Buffer::Writer& writer) const
    {
        Serialization::WriteVarInt(writer, id);
        Serialization::WriteVarInt(writer, tick);
        movement.Serialize(writer);
    }

    void NotifyCharacterMove::DeserializeFields(Buffer::Reader& reader)
    {
        id = static_cast<uint32_t>(Serialization::ReadVarInt(reader));
        tick = Serialization::ReadVarInt(reader);
        movement.Deserialize(reader);
    }

    void NotifyWorldUpdate::SerializeFields(Buffer::Writer& writer) const
    {
        // Five 8-bit fields with no alignment, then the 16-bit year: 56 raw bits before the
        // weather String.
        for (const uint8_t field : {hour, minute, second, day, month})
            writer.WriteBits(field, kByteFieldBits);
        writer.WriteBits(year, kYearBits);
        Serialization::WriteString(writer, weather);
        writer.WriteBits(season, kByteFieldBits);
    }

    void NotifyWorldUpdate::DeserializeFields(Buffer::Reader& reader)
    {
        // Pointers let the loop store into the members; their order must match the write loop
        // above.
        for (uint8_t* field : {&hour, &minute, &second, &day, &month})
            *field = ReadRawField<uint8_t>(reader, kByteFieldBits);
        year = ReadRawField<uint16_t>(reader, kYearBits);
        weather = Serialization::ReadString(reader);
        // season follows the weather String, so where it lies in the payload depends on that
        // String's length.
        season = ReadRawField<uint8_t>(reader, kByteFieldBits);
    }
}
