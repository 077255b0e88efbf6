/*
 * Wire code for one gear item and for the gear list. Each read runs the Fields or GearList
 * template over a FieldReader and only afterwards calls ThrowIfMalformed, so the malformed check
 * comes after the whole field list has been read.
 */
#include "protocol/GearItem.h"

namespace Brannock
{
    void GearItem::Serialize(Buffer::Writer& writer) const
    {
        details::WriteFieldList(writer, *this);
    }

    void GearItem::Deserialize(Buffer::Reader& reader)
    {
        details::FieldReader stream(reader);
        Fields(stream);
        stream.ThrowIfMalformed();
    }

    namespace Serialization
    {
        void WriteGearList(Buffer::Writer& writer, const Vector<GearItem>& gear)
        {
            details::FieldWriter stream(writer);
            GearList(stream, gear);
        }

        void ReadGearList(Buffer::Reader& reader, Vector<GearItem>& gear)
        {
            details::FieldReader stream(reader);
            GearList(stream, gear);
            stream.ThrowIfMalformed();
        }
    }
}
