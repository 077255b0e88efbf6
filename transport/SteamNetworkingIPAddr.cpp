/*
 * Holds every address as 16 bytes plus a host-order port. IPv4 addresses are stored as
 * kIPv4MappedPrefix followed by the four address bytes, most significant first, so IsIPv4,
 * GetIPv4, IsLocalHost and ToString all tell the family from that prefix.
 */
#include "transport/NetworkingSockets.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstdio>
#include <cstring>

namespace
{
    constexpr uint8_t kIPv4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    constexpr uint8_t kIPv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
}

void SteamNetworkingIPAddr::Clear()
{
    std::memset(m_ipv6, 0, sizeof(m_ipv6));
    m_port = 0;
}

bool SteamNetworkingIPAddr::IsIPv6AllZeros() const
{
    for (uint8_t byte : m_ipv6)
    {
        if (byte != 0)
            return false;
    }
    return true;
}

void SteamNetworkingIPAddr::SetIPv6(const uint8_t* ipv6, uint16_t port)
{
    std::memcpy(m_ipv6, ipv6, sizeof(m_ipv6));
    m_port = port;
}

void SteamNetworkingIPAddr::SetIPv4(uint32_t ip, uint16_t port)
{
    std::memcpy(m_ipv6, kIPv4MappedPrefix, sizeof(kIPv4MappedPrefix));
    // Example: 0x7F000001 puts 127, 0, 0, 1 in bytes 12 to 15.
    m_ipv6[12] = static_cast<uint8_t>(ip >> 24);
    m_ipv6[13] = static_cast<uint8_t>(ip >> 16);
    m_ipv6[14] = static_cast<uint8_t>(ip >> 8);
    m_ipv6[15] = static_cast<uint8_t>(ip);
    m_port = port;
}

bool SteamNetworkingIPAddr::IsIPv4() const
{
    return std::memcmp(m_ipv6, kIPv4MappedPrefix, sizeof(kIPv4MappedPrefix)) == 0;
}

uint32_t SteamNetworkingIPAddr::GetIPv4() const
{
    // Returns 0 for a non-IPv4 address.
    if (!IsIPv4())
        return 0;
    return (uint32_t{m_ipv6[12]} << 24) | (uint32_t{m_ipv6[13]} << 16) | (uint32_t{m_ipv6[14]} << 8) | m_ipv6[15];
}

void SteamNetworkingIPAddr::SetIPv6LocalHost(uint16_t port)
{
    SetIPv6(kIPv6Loopback, port);
}

bool SteamNetworkingIPAddr::IsLocalHost() const
{
    // Any IPv4 address with first byte 127 counts, not just one address.
    if (IsIPv4())
        return m_ipv6[12] == 127;
    return std::memcmp(m_ipv6, kIPv6Loopback, sizeof(kIPv6Loopback)) == 0;
}

void SteamNetworkingIPAddr::ToString(char* buffer, size_t bufferSize, bool withPort) const
{
    // A null or zero-sized buffer gets nothing written.
    if (buffer == nullptr || bufferSize == 0)
        return;
    // Sized for the longest IPv6 text and zeroed so it is terminated even if inet_ntop writes
    // nothing.
    char address[INET6_ADDRSTRLEN] = {};
    const bool ipv4 = IsIPv4();
    if (ipv4)
        inet_ntop(AF_INET, m_ipv6 + 12, address, sizeof(address));
    else
        inet_ntop(AF_INET6, m_ipv6, address, sizeof(address));
    // snprintf truncates to bufferSize minus one characters and always terminates.
    if (!withPort)
        std::snprintf(buffer, bufferSize, "%s", address);
    else if (ipv4)
        std::snprintf(buffer, bufferSize, "%s:%u", address, unsigned{m_port});
    else
        std::snprintf(buffer, bufferSize, "[%s]:%u", address, unsigned{m_port});
}

bool SteamNetworkingIPAddr::operator==(const SteamNetworkingIPAddr& other) const
{
    return m_port == other.m_port && std::memcmp(m_ipv6, other.m_ipv6, sizeof(m_ipv6)) == 0;
}
