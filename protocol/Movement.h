#pragma once

#include "framework/Buffer.h"
#include "protocol/FieldStreams.h"

namespace Brannock
{
    // A character's pose. On the wire it takes 128 bits with no alignment: the
    // packed position (whole units only, see PackedEncodings.h), then the raw
    // bit patterns of speed and yaw, which therefore arrive exactly.
    struct Movement
    {
        float x = 0.0f;
        float y = 0.0f;
        float z = 0.0f;
        // The character's speed value as the client reads it.
        float speed = 0.0f;
        // Facing, in degrees.
        float yaw = 0.0f;

        template <class Stream>
        void Fields(Stream& s)
        {
            s.PackedPosition(x, y, z);
            s.RawFloat(speed);
            s.RawFloat(yaw);
        }

        void Serialize(Buffer::Writer& writer) const;
        // Fields missing from a truncated payload read as 0.
        void Deserialize(Buffer::Reader& reader);
    };
}
