/*
 * Converts between the networking library's address type and ENet's IPv4 address, storing the host
 * in network byte order and copying the port unchanged.
 */
#include "transport/EnetAddressMapping.h"

namespace FarlinkTransport
{
    bool ToEnetAddress(const SteamNetworkingIPAddr& address, bool listening, ENetAddress& out)
    {
        out.port = address.m_port;
        if (address.IsIPv4())
        {
            out.host = htonl(address.GetIPv4());
            return true;
        }
        if (address.IsLocalHost())
        {
            // A localhost address that is not IPv4 maps to 127.0.0.1.
            out.host = htonl(0x7F000001);
            return true;
        }
        if (listening && address.IsIPv6AllZeros())
        {
            out.host = ENET_HOST_ANY;
            return true;
        }
        // Other IPv6 addresses have no IPv4 form; out.port has already been written by then.
        return false;
    }

    SteamNetworkingIPAddr FromEnetAddress(const ENetAddress& address)
    {
        SteamNetworkingIPAddr result;
        result.SetIPv4(ntohl(address.host), address.port);
        return result;
    }
}
