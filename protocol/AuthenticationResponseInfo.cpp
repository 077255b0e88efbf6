#include "protocol/AuthenticationResponseInfo.h"

#include "framework/Serialization.h"

namespace Brannock
{
    void AuthenticationResponseInfo::Serialize(Buffer::Writer& writer) const
    {
        Serialization::WriteVarInt(writer, number);
        Serialization::WriteBool(writer, flag1);
        Serialization::WriteBool(writer, flag2);
        Serialization::WriteBool(writer, flag3);
    }

    void AuthenticationResponseInfo::Deserialize(Buffer::Reader& reader)
    {
        number = static_cast<uint32_t>(Serialization::ReadVarInt(reader));
        flag1 = Serialization::ReadBool(reader);
        flag2 = Serialization::ReadBool(reader);
        flag3 = Serialization::ReadBool(reader);
    }
}
