#pragma once

#include "transport/NetworkingSockets.h"

#include <cstddef>
#include <cstdint>

// Knobs of our networking layer that GameNetworkingSockets does not have under
// these names. The shipped defaults are what the programs use; tests shorten
// the timeout to stay fast. The limits are described in WIRE_FORMAT.md.
namespace FarlinkTransport
{
    // How long a peer may stay silent, connecting or connected, before its
    // connection is reported as ProblemDetectedLocally.
    constexpr uint32_t kDefaultConnectionTimeoutMs = 10000;

    // Applies to connections started or accepted afterwards. Any thread.
    void SetConnectionTimeoutMs(uint32_t timeoutMs);
    uint32_t GetConnectionTimeoutMs();

    // Received data one connection may hold before the application takes it:
    // bytes (messages waiting, and what ENet holds for the connection, partly
    // reassembled messages included) and messages. Beyond either, the data
    // of the peer's datagrams is dropped before it is acknowledged, so that
    // the peer resends it later; nothing acknowledged is ever dropped.
    constexpr size_t kReceiveBufferBytes = 1024 * 1024;
    constexpr size_t kReceiveBufferMessages = 1024;
    // The same across the connections of one listen socket: beyond it, the
    // connections holding more than an equal share are held back.
    constexpr size_t kListenReceiveBufferBytes = 32 * 1024 * 1024;

    // Bytes and messages a connection may have sent and not yet delivered
    // (queued, or reliable and unacknowledged). A send beyond either fails
    // with k_EResultLimitExceeded, except when nothing is pending.
    constexpr size_t kPendingSendBytes = 1024 * 1024;
    constexpr size_t kPendingSendMessages = 4096;
    // A peer that stays behind is dropped: once sends to it have been
    // refused for this long, with no pause between refusals longer than
    // kBehindRefusalGapMs, its connection ends as ProblemDetectedLocally.
    constexpr uint32_t kBehindLimitMs = 3000;
    constexpr uint32_t kBehindRefusalGapMs = 1000;

    // How many peers a listen socket serves at once (handshakes included), in
    // all and from one IPv4 address. A connect request beyond either makes
    // the oldest half-open handshake give way (of that address, when the
    // address is what is full), or is ignored when there is none, as ENet
    // ignores it when it is full. Half-open handshakes expire after the
    // connection timeout.
    struct ListenLimits
    {
        uint32_t peers = 256;
        uint32_t peersPerAddress = 16;
    };

    // Applies to listen sockets created afterwards. Any thread.
    void SetListenLimits(ListenLimits limits);
    ListenLimits GetListenLimits();
}
