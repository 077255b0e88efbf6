#pragma once

namespace Farlink::Math
{
    // The signed turn from `from` to `to` (degrees, or radians when inRadians)
    // the shorter way; exactly half a turn comes out shifted by a full turn
    // (0 to 180 gives -180, 180 to 0 gives 180).
    float DeltaAngle(float from, float to, bool inRadians);

    // The remainder of a / b with the sign of a.
    float Mod(float a, float b);

    // a when a < b, else b.
    float Min(float a, float b);
}
