#include "protocol/Message.h"

namespace Brannock::details
{
    namespace
    {
        constexpr uint32_t kOpcodeBits = 8;
    }

    void Message::SerializeDelta(Buffer::Writer&) const {}

    void Message::DeserializeDelta(Buffer::Reader&) {}

    void Message::Serialize(Buffer::Writer& writer) const
    {
        writer.WriteBits(opcode, kOpcodeBits);
        SerializeFields(writer);
        SerializeDelta(writer);
    }
}
