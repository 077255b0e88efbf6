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

    // Bytes a connection may have sent and not yet delivered (queued, or
    // reliable and unacknowledged). A send beyond it fails with
    // k_EResultLimitExceeded, except when nothing is pending.
    constexpr size_t kPendingSendBytes = 1024 * 1024;

    // How many peers a listen socket serves at once (handshakes included), in
    // all and from one IPv4 address. Connect requests beyond either are
    // ignored, as ENet ignores them when it is full.
    struct ListenLimits
    {
        uint32_t peers = 256;
        uint32_t peersPerAddress = 16;
    };

    // Applies to listen sockets created afterwards. Any thread.
    void SetListenLimits(ListenLimits limits);
    ListenLimits GetListenLimits();

    // The application's own pass over a listen socket, for a server whose
    // main loop runs anyway: at its start, ReceiveOnListenSocket takes in
    // every datagram waiting on the socket (their messages, acknowledgements
    // and status changes, and ENet's resends and pings that are due), making
    // no receive call when nothing arrived; at its end, FlushListenSocket
    // sends what the pass gave the socket's connections to send (unless it
    // sent less than 3 ms before: then the next pass's flush sends both
    // passes' sends together). While such passes keep coming the service
    // thread leaves the socket alone and sleeps; see the threading rules in
    // NetworkingSockets.h. Any thread; the passes of one thread (the first
    // to make one) need no system call to see that nothing arrived. An
    // unknown handle does nothing.
    void ReceiveOnListenSocket(HSteamListenSocket socket);
    void FlushListenSocket(HSteamListenSocket socket);

    // Frees what the layer keeps for the whole process (stopping it first if
    // it still runs). Only for a shared library that holds this layer and is
    // being unloaded, once nothing of it uses the layer any more: a process
    // keeps the layer until it ends, since its objects may give their uses
    // back during static destruction, in any order.
    void ReleaseLayerForUnload();
}
