/*
 * Limits peer-triggered log lines on two levels: a per-connection RepeatedLineLimiter, and
 * per-source-address limiters keyed by AddressKey. Connected maps a connection to its address key,
 * and Admit charges a line to both limiters. Summaries released by the connection limiter go
 * through a gate into summariesByAddress, so they also count against the address. Forget writes a
 * connection's pending summaries while its address is still known, then drops the mapping.
 */
#include "server/PeerLineLimiter.h"

#include "transport/NetworkingSockets.h"

#include <cstdint>
#include <string>

namespace
{
    // Keys of IPv4 addresses carry this tag in their top half: no IPv6 /64
    // that a peer can send from starts with it (ff00::/8 is multicast).
    constexpr uint64_t kIPv4Tag = 0xFFFF'FFFF'0000'0000;
    // ffff:ffff:ffff:ffff::/64, or 255.255.255.255: never a peer's.
    constexpr uint64_t kUnknownAddress = UINT64_MAX;

    std::string AddressName(uint64_t key)
    {
        // Checked before the IPv4 tag, because UINT64_MAX also carries the tag and would otherwise
        // print as 255.255.255.255.
        if (key == kUnknownAddress)
            return "an unknown address";
        if ((key & kIPv4Tag) == kIPv4Tag)
        {
            const auto ip = static_cast<uint32_t>(key);
            return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
        }
        // The 64-bit prefix prints as four hex groups, e.g. bytes 20 01 0d b8 00 00 00 00 give
        // "2001:db8:0:0::/64".
        return fmt::format("{:x}:{:x}:{:x}:{:x}::/64", key >> 48, (key >> 32) & 0xFFFF, (key >> 16) & 0xFFFF,
                           key & 0xFFFF);
    }
}

PeerLineLimiter::PeerLineLimiter(const Brannock::TimeSource& time)
    : byAddress(AddressName, nullptr, time, {kAddressWindowNs, kAddressLinesPerWindow, kMaxAddressGroups}),
      summariesByAddress(AddressName, nullptr, time, {kAddressWindowNs, kAddressLinesPerWindow, kMaxAddressGroups}),
      byConnection([](uint64_t connection) { return fmt::format("connection {:x}", connection); }, nullptr, time, {},
                   [this](spdlog::level::level_enum level, uint64_t connection, std::string_view kind,
                          uint64_t lines) {
                       // The connection's summary is charged to its address's summary budget with
                       // the number of lines it sums up.
                       return summariesByAddress.Admit(level, AddressOf(connection), kind, lines);
                   })
{
}

uint64_t PeerLineLimiter::AddressKey(const SteamNetworkingIPAddr& address)
{
    if (address.IsIPv4())
        return kIPv4Tag | address.GetIPv4();
    uint64_t prefix = 0;
    // The first 8 bytes of the IPv6 address are packed big-endian, giving the /64 prefix.
    for (int i = 0; i < 8; ++i)
        prefix = (prefix << 8) | address.m_ipv6[i];
    return prefix;
}

void PeerLineLimiter::Connected(uint64_t connection, const SteamNetworkingIPAddr& address)
{
    // Once the table is full, only connections already in it are updated; others stay unknown and
    // share kUnknownAddress.
    if (addresses.size() < kMaxConnections || addresses.contains(connection))
        addresses[connection] = AddressKey(address);
}

uint64_t PeerLineLimiter::AddressOf(uint64_t connection) const
{
    const auto found = addresses.find(connection);
    return found == addresses.end() ? kUnknownAddress : found->second;
}

bool PeerLineLimiter::Admit(spdlog::level::level_enum level, uint64_t connection, std::string_view kind)
{
    // The && short-circuits, so the address budget is charged only for lines that the connection
    // limiter lets through.
    return byConnection.Admit(level, connection, kind) && byAddress.Admit(level, AddressOf(connection), kind);
}

void PeerLineLimiter::Flush()
{
    // The connection limiter flushes first, so the summaries it releases are counted by
    // summariesByAddress before that limiter writes its own closed windows.
    byConnection.Flush();
    summariesByAddress.Flush();
    byAddress.Flush();
}

void PeerLineLimiter::Forget(uint64_t connection)
{
    // This must come before the erase: the summaries it writes are charged through AddressOf,
    // which would otherwise report the unknown address.
    byConnection.Forget(connection);
    addresses.erase(connection);
}
