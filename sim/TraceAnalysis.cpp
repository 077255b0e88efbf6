/*
 * Measures from parsed trace lines how one game placed another player's character. Event lines are
 * picked out by text prefix, and the sender's look comes from its first "look" event.
 * MeasureFollowing compares each 'R' pose the receiver placed for characters of that look with the
 * path joined from the sender's 'T' poses. Both traces stamp lines with the machine's shared
 * millisecond clock, so a placed pose can be matched to the sender's path directly by time.
 */
#include "sim/TraceAnalysis.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

namespace Farlink::Sim
{
    std::vector<TraceLine> TraceEvents(const std::vector<TraceLine>& trace, const std::string& prefix)
    {
        std::vector<TraceLine> found;
        // rfind(prefix, 0) == 0 tests that the event starts with prefix; an empty prefix matches
        // every event.
        for (const TraceLine& line : trace)
            if (line.kind == 'E' && line.event.rfind(prefix, 0) == 0)
                found.push_back(line);
        return found;
    }

    std::string TraceLook(const std::vector<TraceLine>& trace)
    {
        const std::vector<TraceLine> looks = TraceEvents(trace, "look ");
        // Only the first look event counts; substr(5) drops "look ".
        return looks.empty() ? std::string() : looks.front().event.substr(5);
    }

    FollowError MeasureFollowing(const std::vector<TraceLine>& receiver, const std::vector<TraceLine>& sender,
                                 const std::string& senderLook, const FollowLimits& limits)
    {
        // Path segments that start more than this long before a placed pose are not searched.
        constexpr std::int64_t kLookBackMs = 2000;
        std::map<int, std::int64_t> spawnedAt;
        // A spawn reads "spawn <n> <appearance> ..."; the number and the next word are parsed, and
        // a spawn number seen again overwrites its time.
        for (const TraceLine& spawn : TraceEvents(receiver, "spawn "))
        {
            std::istringstream words(spawn.event.substr(6));
            int index = -1;
            std::string look;
            words >> index >> look;
            if (look == senderLook)
                spawnedAt[index] = spawn.ms;
        }
        std::vector<const TraceLine*> own;
        for (const TraceLine& line : sender)
            if (line.kind == 'T')
                own.push_back(&line);
        // Two own ticks make the shortest path segment; with fewer, an empty result comes back.
        if (own.size() < 2)
            return {};
        // Placed poses after the sender's last tick are skipped, since its path beyond that is
        // unknown.
        const std::int64_t lastTicked = own.back()->ms;

        FollowError error;
        std::vector<std::int64_t> lags;
        std::size_t first = 0;
        // The receiver's own ticks: when the last one was, and when the last
        // stall ended.
        std::int64_t lastOwnTick = -1;
        std::int64_t stallEnded = -1;
        for (const TraceLine& placed : receiver)
        {
            if (placed.kind == 'T')
            {
                // E.g. with stallMs 100, ticks at 1000 and 1150 ms mark a stall ending at 1150,
                // and with afterStallMs 300 poses placed up to 1450 ms are left out.
                if (lastOwnTick >= 0 && placed.ms - lastOwnTick > limits.stallMs)
                    stallEnded = placed.ms;
                lastOwnTick = placed.ms;
                continue;
            }
            auto spawn = spawnedAt.find(placed.spawn);
            // Only 'R' lines of a character spawned with senderLook count, and only from settleMs
            // after that spawn; placed.spawn is the character's spawn number.
            if (placed.kind != 'R' || spawn == spawnedAt.end() || placed.ms < spawn->second + limits.settleMs ||
                placed.ms > lastTicked)
                continue;
            if (stallEnded >= 0 && placed.ms - stallEnded <= limits.afterStallMs)
            {
                ++error.skippedAfterStalls;
                continue;
            }
            // first only moves forward, so placed poses must come in ascending ms order. It stops
            // one short of the end so that a segment remains.
            while (first + 1 < own.size() && own[first]->ms < placed.ms - kLookBackMs)
                ++first;
            double closest = 1e30;
            double closestMs = 0;
            // The search stops at the last segment starting no later than the placed pose, so the
            // sender's later path is never matched.
            for (std::size_t i = first; i + 1 < own.size() && own[i]->ms <= placed.ms; ++i)
            {
                const Pose& a = own[i]->pose;
                const Pose& b = own[i + 1]->pose;
                const double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
                const double length2 = dx * dx + dy * dy + dz * dz;
                // t projects the placed point onto the segment and is clamped to its ends; a
                // zero-length segment (the sender standing) uses its start.
                double t = length2 > 0 ? ((placed.pose.x - a.x) * dx + (placed.pose.y - a.y) * dy +
                                          (placed.pose.z - a.z) * dz) / length2
                                       : 0;
                t = std::clamp(t, 0.0, 1.0);
                const double distance = std::hypot(a.x + dx * t - placed.pose.x, a.y + dy * t - placed.pose.y,
                                                   a.z + dz * t - placed.pose.z);
                // Among equally close points (a player standing, or walking
                // back along its path) the latest counts.
                if (distance <= closest + 1e-3)
                {
                    closest = distance;
                    // The time at the closest point is interpolated, e.g. t 0.5 between ticks at
                    // 1000 and 1016 ms gives 1008 ms.
                    closestMs = own[i]->ms + t * static_cast<double>(own[i + 1]->ms - own[i]->ms);
                }
            }
            // No segment was searched, so the pose is not a sample.
            if (closest > 1e29)
                continue;
            ++error.samples;
            lags.push_back(placed.ms - static_cast<std::int64_t>(closestMs));
            if (closest > error.worst)
            {
                error.worst = closest;
                error.worstMs = placed.ms;
            }
        }
        if (!lags.empty())
        {
            // Only the middle element is put in place; with an even count this is the upper of the
            // two middle lags, not their mean.
            std::nth_element(lags.begin(), lags.begin() + static_cast<std::ptrdiff_t>(lags.size() / 2), lags.end());
            error.medianLagMs = lags[lags.size() / 2];
        }
        return error;
    }
}
