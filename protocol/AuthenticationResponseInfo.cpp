/*
 * Both directions walk the record's one field list; reading skips the malformed check, since no
 * field is a String or list.
 */
#include "protocol/AuthenticationResponseInfo.h"

namespace Brannock
{
    void AuthenticationResponseInfo::Serialize(Buffer::Writer& writer) const
    {
        details::WriteFieldList(writer, *this);
    }

    void AuthenticationResponseInfo::Deserialize(Buffer::Reader& reader)
    {
        details::FieldReader stream(reader);
        Fields(stream);
    }
}
