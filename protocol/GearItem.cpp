#include "protocol/GearItem.h"

#include "framework/Serialization.h"
#include "protocol/CountedList.h"

namespace Brannock
{
    void GearItem::Serialize(Buffer::Writer& writer) const
    {
        Serialization::WriteString(writer, id);
        Serialization::WriteString(writer, variation);
        Serialization::WriteBool(writer, equipped);
        writer.WriteBytes(&slot, sizeof(slot));
        const uint8_t extra[2] = {extra1, extra2};
        writer.WriteBytes(extra, sizeof(extra));
    }

    void GearItem::Deserialize(Buffer::Reader& reader)
    {
        id = Serialization::ReadString(reader);
        variation = Serialization::ReadString(reader);
        equipped = Serialization::ReadBool(reader);
        // A failed byte read leaves its destination alone: start from zero so
        // that a reused entry does not keep its old bytes.
        uint8_t slotByte = 0;
        reader.ReadBytes(&slotByte, sizeof(slotByte));
        uint8_t extra[2] = {};
        reader.ReadBytes(extra, sizeof(extra));
        slot = slotByte;
        extra1 = extra[0];
        extra2 = extra[1];
    }

    namespace Serialization
    {
        void WriteGearList(Buffer::Writer& writer, const Vector<GearItem>& gear)
        {
            details::WriteCountedList<kMaxGearItems>(writer, gear,
                [](Buffer::Writer& w, const GearItem& item) { item.Serialize(w); });
        }

        void ReadGearList(Buffer::Reader& reader, Vector<GearItem>& gear)
        {
            details::ReadCountedList<kMaxGearItems>(reader, gear,
                [](Buffer::Reader& r, GearItem& item) { item.Deserialize(r); });
        }
    }
}
