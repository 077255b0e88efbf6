// Which addresses the transport can use: ENet speaks IPv4 only (see
// WIRE_FORMAT.md for which addresses map).

#pragma once

#include "transport/NetworkingSockets.h"

#include <enet/enet.h>

namespace FarlinkTransport
{
    // ENet's form of an address; false where there is none. Only a listen
    // socket takes the IPv6 any-address, as IPv4's.
    bool ToEnetAddress(const SteamNetworkingIPAddr& address, bool listening, ENetAddress& out);

    // An ENet address, IPv4-mapped.
    SteamNetworkingIPAddr FromEnetAddress(const ENetAddress& address);
}
