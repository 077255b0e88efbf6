/*
 * Rate-limits log lines per (source, kind) group. Admit counts lines in a fixed window, and
 * WriteSummary reports the suppressed count once the window closes. Flush, Forget and the
 * destructor release closed or pending groups. When the group table is full, lines of new groups
 * go into a single overflow counter that is reported the same way.
 */
#include "server/RepeatedLineLimiter.h"

#include <spdlog/spdlog.h>

namespace
{
    constexpr int64_t kFlushPeriodNs = 1'000'000'000;

    int64_t WholeSeconds(int64_t ns)
    {
        // Rounds up with a floor of 1: 1.2 s gives 2, and 0 ns gives 1.
        const int64_t seconds = (ns + 999'999'999) / 1'000'000'000;
        return seconds < 1 ? 1 : seconds;
    }
}

size_t RepeatedLineLimiter::GroupKeyHash::operator()(const GroupKey& key) const
{
    // The kind's hash is multiplied by 31 so that source and kind do not cancel when equal hashes
    // are XORed.
    return std::hash<uint64_t>{}(key.source) ^ (std::hash<std::string_view>{}(key.kind) * 31);
}

RepeatedLineLimiter::RepeatedLineLimiter(SourceName sourceName, std::shared_ptr<spdlog::logger> logger,
                                         const Brannock::TimeSource& time, size_t maxGroups)
    : NameOf(std::move(sourceName)), Logger(std::move(logger)), Time(time), MaxGroups(maxGroups),
      LastFlushNs(time.NowNs())
{
}

RepeatedLineLimiter::~RepeatedLineLimiter()
{
    // What was counted is written before the counts are gone.
    const int64_t now = Time.NowNs();
    // Groups whose windows are still open are summed up too, so no count is lost at destruction.
    for (const auto& [key, group] : Groups)
        WriteSummary(key, group, now);
    WriteOverflowSummary(now);
}

spdlog::logger& RepeatedLineLimiter::Target() const
{
    return Logger ? *Logger : *spdlog::default_logger_raw();
}

bool RepeatedLineLimiter::Admit(spdlog::level::level_enum level, uint64_t source, std::string_view kind)
{
    const int64_t now = Time.NowNs();
    const GroupKey key{source, kind};
    auto found = Groups.find(key);
    if (found == Groups.end())
    {
        // Flush does real work here even within its one-second period, because a full table
        // bypasses that check; only if no window has closed does the line go to overflow.
        if (Groups.size() >= MaxGroups)
        {
            Flush();
            if (Groups.size() >= MaxGroups)
            {
                // The overflow window starts with its first suppressed line.
                if (OverflowSuppressed == 0)
                    OverflowStartNs = now;
                ++OverflowSuppressed;
                OverflowLevel = level;
                return false;
            }
        }
        found = Groups.emplace(key, Group{now, 0, 0, level}).first;
    }

    Group& group = found->second;
    // When the window has closed, the old count is written and the group restarts with this line
    // as its first.
    if (now - group.windowStartNs >= kWindowNs)
    {
        WriteSummary(key, group, now);
        group = Group{now, 0, 0, level};
    }
    // With 5 lines per window, calls 1 to 5 return true and call 6 onwards only raise suppressed.
    if (group.written < kLinesPerWindow)
    {
        ++group.written;
        return true;
    }
    ++group.suppressed;
    // The summary is written at the level of the latest suppressed line.
    group.level = level;
    return false;
}

void RepeatedLineLimiter::WriteSummary(const GroupKey& key, const Group& group, int64_t nowNs)
{
    if (group.suppressed == 0)
        return;
    Target().log(group.level, "{}... ({} more like this from {} in the last {} s)", key.kind, group.suppressed,
                 NameOf(key.source), WholeSeconds(nowNs - group.windowStartNs));
}

void RepeatedLineLimiter::WriteOverflowSummary(int64_t nowNs)
{
    if (OverflowSuppressed == 0)
        return;
    Target().log(OverflowLevel, "... ({} more lines from other sources in the last {} s)", OverflowSuppressed,
                 WholeSeconds(nowNs - OverflowStartNs));
    OverflowSuppressed = 0;
}

void RepeatedLineLimiter::Flush()
{
    const int64_t now = Time.NowNs();
    // Skipped within a second of the last pass, unless the table is full.
    if (now - LastFlushNs < kFlushPeriodNs && Groups.size() < MaxGroups)
        return;
    LastFlushNs = now;
    for (auto it = Groups.begin(); it != Groups.end();)
    {
        // Closed groups are erased even when nothing was suppressed, which frees room for new
        // groups.
        if (now - it->second.windowStartNs >= kWindowNs)
        {
            WriteSummary(it->first, it->second, now);
            it = Groups.erase(it);
        }
        else
        {
            ++it;
        }
    }
    // Overflow is reported only once its own window has closed, like the groups.
    if (OverflowSuppressed != 0 && now - OverflowStartNs >= kWindowNs)
        WriteOverflowSummary(now);
}

void RepeatedLineLimiter::Forget(uint64_t source)
{
    const int64_t now = Time.NowNs();
    for (auto it = Groups.begin(); it != Groups.end();)
    {
        // Every kind of this source is written out and removed, open window or not.
        if (it->first.source == source)
        {
            WriteSummary(it->first, it->second, now);
            it = Groups.erase(it);
        }
        else
        {
            ++it;
        }
    }
}
