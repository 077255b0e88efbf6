/*
 * Deserialize runs Fields on a FieldReader without calling ThrowIfMalformed afterwards, unlike
 * GearItem.
 */
#include "protocol/Movement.h"

namespace Brannock
{
    void Movement::Serialize(Buffer::Writer& writer) const
    {
        details::WriteFieldList(writer, *this);
    }

    void Movement::Deserialize(Buffer::Reader& reader)
    {
        details::FieldReader stream(reader);
        Fields(stream);
    }
}
