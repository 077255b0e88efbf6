#pragma once

#include <cstdint>

// Knobs of our networking layer that GameNetworkingSockets does not have under
// these names. The shipped defaults are what the programs use; tests shorten
// the timeout to stay fast.
namespace FarlinkTransport
{
    // How long a peer may stay silent, connecting or connected, before its
    // connection is reported as ProblemDetectedLocally.
    constexpr uint32_t kDefaultConnectionTimeoutMs = 10000;

    // Applies to connections started or accepted afterwards. Any thread.
    void SetConnectionTimeoutMs(uint32_t timeoutMs);
    uint32_t GetConnectionTimeoutMs();
}
