/*
 * Both delta hooks are empty, so Serialize adds nothing after the fields.
 */
#include "protocol/Message.h"

namespace Brannock::details
{
    void Message::SerializeDelta(Buffer::Writer&) const {}

    void Message::DeserializeDelta(Buffer::Reader&) {}
}
