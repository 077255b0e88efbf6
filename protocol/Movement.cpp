#include "protocol/Movement.h"

namespace Brannock
{
    void Movement::Serialize(Buffer::Writer& writer) const
    {
        details::FieldWriter stream(writer);
        stream.Nested(*this);
    }

    void Movement::Deserialize(Buffer::Reader& reader)
    {
        details::FieldReader stream(reader);
        Fields(stream);
    }
}
