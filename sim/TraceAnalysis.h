#pragma once

#include "sim/SessionTrace.h"

#include <cstdint>
#include <string>
#include <vector>

// What the traces of simulated games on one machine show about each other:
// how one game placed another player's character against the path that
// player walked in its own game. Shared by the session tests and the trace
// report program.
namespace Farlink::Sim
{
    // The event lines of a trace whose text starts with prefix.
    std::vector<TraceLine> TraceEvents(const std::vector<TraceLine>& trace, const std::string& prefix);

    // The look the game's characters of this trace's player are spawned with
    // in the other games (its "look" event); empty when the trace has none.
    std::string TraceLook(const std::vector<TraceLine>& trace);

    struct FollowLimits
    {
        // A character's first moments are spent catching up with its snapshots.
        std::int64_t settleMs = 700;
        // A gap this long between two of the receiving game's own ticks is a
        // stall of that game (descheduled, or slow for a moment) ...
        std::int64_t stallMs = 100;
        // ... and the poses it placed from the tick that ended it until this
        // long after say when the game got to run again, not where it placed
        // the character: they are left out.
        std::int64_t afterStallMs = 300;
    };

    // How the receiving game placed the sender's character: the distance of
    // each placed pose from the path the sender walked (its own poses, tick
    // by tick, joined by straight lines), and how long ago, on the machine's
    // shared clock, the sender was at the closest point.
    struct FollowError
    {
        int samples = 0;
        // Placed poses left out after stalls of the receiving game.
        int skippedAfterStalls = 0;
        double worst = 0; // farthest from the path, in units
        std::int64_t worstMs = 0;
        std::int64_t medianLagMs = 0;
    };

    // Looks at every placed pose of the characters spawned with senderLook,
    // from limits.settleMs after each spawn on, while the sender's game still
    // ticked (a game that stopped reports no more moves).
    FollowError MeasureFollowing(const std::vector<TraceLine>& receiver, const std::vector<TraceLine>& sender,
                                 const std::string& senderLook, const FollowLimits& limits = {});
}
