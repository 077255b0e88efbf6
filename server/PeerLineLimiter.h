#pragma once

#include "framework/TimeSource.h"
#include "server/RepeatedLineLimiter.h"

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

struct SteamNetworkingIPAddr;

// The server's limit on lines that peers can make it write: each line is
// limited per connection (RepeatedLineLimiter's window) and, on top of that,
// per source address, so that an address that connects, fails and connects
// again cannot write more than a few lines of each kind a minute however many
// connections it goes through. In each kAddressWindowNs the first
// kAddressLinesPerWindow lines of a kind from one address are written, and as
// many summaries of its connections' lines of that kind; the rest are counted
// and summed up as one line for the address once its window has closed, e.g.
// "Connection received... (97 more like this from 127.0.0.1 in the last 60 s)".
// Every table has a fixed size (RepeatedLineLimiter::kMaxGroups and
// kMaxAddressGroups groups, kMaxConnections known addresses). Main thread only.
class PeerLineLimiter
{
public:
    static constexpr int64_t kAddressWindowNs = 60'000'000'000;
    static constexpr uint32_t kAddressLinesPerWindow = 5;
    static constexpr size_t kMaxAddressGroups = 1024;
    // Connections whose address is remembered; lines of further ones count
    // against one shared "unknown address".
    static constexpr size_t kMaxConnections = 4096;

    explicit PeerLineLimiter(const Brannock::TimeSource& time = Brannock::TimeSource::Steady());

    PeerLineLimiter(const PeerLineLimiter&) = delete;
    PeerLineLimiter& operator=(const PeerLineLimiter&) = delete;

    // Remembers where `connection` comes from; call before its first line.
    void Connected(uint64_t connection, const SteamNetworkingIPAddr& address);

    // Writes the formatted line on the default logger at `level` unless the
    // connection or its address has used up its window; `kind` must be a
    // literal.
    template <typename... Args>
    void Log(spdlog::level::level_enum level, uint64_t connection, std::string_view kind,
             fmt::format_string<Args...> format, Args&&... args)
    {
        if (Admit(level, connection, kind))
            spdlog::default_logger_raw()->log(level, format, std::forward<Args>(args)...);
    }

    // The same for a line that a connection writes once or twice in its life
    // (its arrival, its end): limited per address only, so that it takes no
    // room in the connections' table.
    template <typename... Args>
    void LogPerAddress(spdlog::level::level_enum level, uint64_t connection, std::string_view kind,
                              fmt::format_string<Args...> format, Args&&... args)
    {
        if (byAddress.Admit(level, AddressOf(connection), kind))
            spdlog::default_logger_raw()->log(level, format, std::forward<Args>(args)...);
    }

    // Writes the summaries whose window has closed; from the server's update.
    void Flush();

    // The connection closed: its pending summaries go out (within its
    // address's budget) and its address is forgotten.
    void Forget(uint64_t connection);

    // The key a source address is counted under: an IPv4 address alone, an
    // IPv6 address by its /64 prefix (what one site holds).
    static uint64_t AddressKey(const SteamNetworkingIPAddr& address);

private:
    bool Admit(spdlog::level::level_enum level, uint64_t connection, std::string_view kind);
    uint64_t AddressOf(uint64_t connection) const;

    std::unordered_map<uint64_t, uint64_t> addresses;
    // The address's lines, and apart from them the summaries of its
    // connections, so that a connection that repeats a line still has its
    // summary written when it ends. Declared before the connections' limiter,
    // whose final summaries pass through them.
    RepeatedLineLimiter byAddress;
    RepeatedLineLimiter summariesByAddress;
    RepeatedLineLimiter byConnection;
};
