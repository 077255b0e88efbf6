#pragma once

#include "framework/Buffer.h"
#include "protocol/FieldStreams.h"

#include <cstdint>

namespace Brannock
{
    // Record inside AuthenticationResponse. The server sends it all zero and
    // the client reads none of it.
    struct AuthenticationResponseInfo
    {
        uint32_t number = 0;
        bool flag1 = false;
        bool flag2 = false;
        bool flag3 = false;

        // number as a VarInt, then the three flags as one bit each.
        template <class Stream>
        void Fields(Stream& s)
        {
            s.VarInt(number);
            s.Bool(flag1);
            s.Bool(flag2);
            s.Bool(flag3);
        }

        void Serialize(Buffer::Writer& writer) const;
        // Keeps the VarInt's low 32 bits.
        void Deserialize(Buffer::Reader& reader);
    };
}
