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

// How much a RepeatedLineLimiter writes: per group and window of windowNs,
// linesPerWindow lines in full; at most maxGroups groups at a time.
struct RepeatedLineBudget
{
    int64_t windowNs = 10'000'000'000;
    uint32_t linesPerWindow = 5;
    size_t maxGroups = 1024;
};

// Keeps a line that one peer can trigger at will from rolling the log files
// over, as syslog's "last message repeated" does. Lines are grouped by source
// (a connection, or the one server a client talks to) and kind (a fixed text
// naming the line). In each window of kWindowNs the first kLinesPerWindow
// lines of a group are written in full; the rest are only counted, and the
// count is written as one summary line once the window has closed: when the
// group's next line comes, at Flush, or when the source is forgotten.
//
// At most kMaxGroups groups are tracked; lines of further groups while the
// table is full are counted together and summed up the same way, so neither
// memory nor log lines grow with the number of sources. The window, the lines
// per window and the table's size can be set (Budget). Not thread-safe: each
// owner uses its limiter from the one thread that logs through it.
class RepeatedLineLimiter
{
public:
    static constexpr int64_t kWindowNs = RepeatedLineBudget{}.windowNs;
    static constexpr uint32_t kLinesPerWindow = RepeatedLineBudget{}.linesPerWindow;
    static constexpr size_t kMaxGroups = RepeatedLineBudget{}.maxGroups;

    using Budget = RepeatedLineBudget;

    // Names a source in summary lines, e.g. "connection 5a".
    using SourceName = std::function<std::string(uint64_t source)>;
    // Asked before a group's summary is written, with the number of lines it
    // sums up; false keeps the summary from the log (the gate has counted
    // those lines elsewhere).
    using SummaryGate = std::function<bool(spdlog::level::level_enum level, uint64_t source,
                                           std::string_view kind, uint64_t lines)>;

    // `logger` null means the default logger at the time of each line. A
    // smaller `budget.maxGroups` bounds the full lines of a window further,
    // for an owner whose sources all stand for one peer (at most maxGroups
    // times linesPerWindow full lines per window).
    RepeatedLineLimiter(SourceName sourceName, std::shared_ptr<spdlog::logger> logger = nullptr,
                        const Brannock::TimeSource& time = Brannock::TimeSource::Steady(), Budget budget = {},
                        SummaryGate summaryGate = nullptr);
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

    // Whether a line of `kind` from `source` may be written now; when not,
    // `lines` lines are counted for the group's summary. `kind` must outlive
    // the limiter (a literal).
    bool Admit(spdlog::level::level_enum level, uint64_t source, std::string_view kind, uint64_t lines = 1);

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

    void WriteSummary(const GroupKey& key, const Group& group, int64_t nowNs);
    void WriteOverflowSummary(int64_t nowNs);
    spdlog::logger& Target() const;

    SourceName NameOf;
    std::shared_ptr<spdlog::logger> Logger;
    const Brannock::TimeSource& Time;
    Budget Limits;
    SummaryGate Gate;
    std::unordered_map<GroupKey, Group, GroupKeyHash> Groups;
    int64_t LastFlushNs;
    // Lines of groups that found the table full.
    uint64_t OverflowSuppressed = 0;
    int64_t OverflowStartNs = 0;
    spdlog::level::level_enum OverflowLevel = spdlog::level::info;
};
