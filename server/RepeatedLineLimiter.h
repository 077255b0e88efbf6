#pragma once

#include "framework/TimeSource.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

// Keeps a line that one peer can trigger at will from rolling the log files
// over, as syslog's "last message repeated" does. Lines are grouped by source
// (a connection, or the one server a client talks to) and kind (a fixed text
// naming the line). In each window of kWindowNs the first kLinesPerWindow
// lines of a group are written in full; the rest are only counted, and the
// count is written as one summary line once the window has closed: when the
// group's next line comes, at Flush, or when the source is forgotten.
//
// At most kMaxGroups groups (or the number the owner gives) are tracked;
// lines of further groups while the table is full are counted together and
// summed up the same way, so neither memory nor log lines grow with the
// number of sources. Not thread-safe: each
// owner uses its limiter from the one thread that logs through it.
class RepeatedLineLimiter
{
public:
    static constexpr int64_t kWindowNs = 10'000'000'000;
    static constexpr uint32_t kLinesPerWindow = 5;
    static constexpr size_t kMaxGroups = 1024;

    // Names a source in summary lines, e.g. "connection 5a".
    using SourceName = std::function<std::string(uint64_t source)>;

    // `logger` null means the default logger at the time of each line. A
    // smaller `maxGroups` bounds the full lines of a window further, for an
    // owner whose sources all stand for one peer (so at most maxGroups times
    // kLinesPerWindow full lines per window).
    RepeatedLineLimiter(SourceName sourceName, std::shared_ptr<spdlog::logger> logger = nullptr,
                        const Brannock::TimeSource& time = Brannock::TimeSource::Steady(),
                        size_t maxGroups = kMaxGroups);
    ~RepeatedLineLimiter();

    RepeatedLineLimiter(const RepeatedLineLimiter&) = delete;
    RepeatedLineLimiter& operator=(const RepeatedLineLimiter&) = delete;

    // Writes the formatted line at `level` unless its group has used up its
    // window; `kind` must outlive the limiter (a literal).
    template <typename... Args>
    void Log(spdlog::level::level_enum level, uint64_t source, std::string_view kind,
             fmt::format_string<Args...> format, Args&&... args)
    {
        if (Admit(level, source, kind))
            Target().log(level, format, std::forward<Args>(args)...);
    }

    // Writes the summaries of groups whose window has closed and forgets them.
    // Owners call it from their regular update; it does real work at most
    // once a second.
    void Flush();

    // Writes the pending summaries of `source` and forgets its groups (the
    // connection closed).
    void Forget(uint64_t source);

private:
    struct GroupKey
    {
        uint64_t source;
        std::string_view kind;
        bool operator==(const GroupKey&) const = default;
    };
    struct GroupKeyHash
    {
        size_t operator()(const GroupKey& key) const;
    };
    struct Group
    {
        int64_t windowStartNs = 0;
        uint32_t written = 0;
        uint64_t suppressed = 0;
        spdlog::level::level_enum level = spdlog::level::info;
    };

    bool Admit(spdlog::level::level_enum level, uint64_t source, std::string_view kind);
    void WriteSummary(const GroupKey& key, const Group& group, int64_t nowNs);
    void WriteOverflowSummary(int64_t nowNs);
    spdlog::logger& Target() const;

    SourceName NameOf;
    std::shared_ptr<spdlog::logger> Logger;
    const Brannock::TimeSource& Time;
    const size_t MaxGroups;
    std::unordered_map<GroupKey, Group, GroupKeyHash> Groups;
    int64_t LastFlushNs;
    // Lines of groups that found the table full.
    uint64_t OverflowSuppressed = 0;
    int64_t OverflowStartNs = 0;
    spdlog::level::level_enum OverflowLevel = spdlog::level::info;
};
