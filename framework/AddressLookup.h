#pragma once

#include "transport/NetworkingSockets.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What the connection client makes of a typed server address before any
// name server is asked, and the process-wide pool its host-name lookups run
// on.
namespace Brannock::AddressLookup
{
    // The number a port text stands for: decimal digits only (leading zeros
    // allowed), from 1 to 65535; 0 for any other text (empty, signed, above
    // 65535, other characters).
    uint16_t ParsePort(std::string_view text);

    // A host given as an IPv4 or IPv6 address in its usual text form, as the
    // networking library's address with `port`; false for anything else,
    // which is a name to look up.
    bool ParseAddressLiteral(const std::string& host, uint16_t port, SteamNetworkingIPAddr& address);

    // Typed text as it goes into a log line: control characters become '?',
    // and text beyond `maxBytes` is cut at a character boundary and ends in
    // "...".
    std::string PrintableText(std::string_view text, size_t maxBytes = 200);

    // libuv runs every lookup on one pool of worker threads per process and
    // lets at most half of them run lookups at a time; a lookup already
    // running cannot be cancelled and holds its thread until the system's
    // resolver returns. kPoolThreads (through UV_THREADPOOL_SIZE, which libuv
    // reads when its pool starts) lets kConcurrentLookups run at once, so
    // that lookups given up while the name server stays silent do not hold
    // up the next. A process that set the variable itself keeps its value.
    inline constexpr unsigned kPoolThreads = 16;
    inline constexpr unsigned kConcurrentLookups = kPoolThreads / 2;

    // Once per process, before the first lookup: sizes libuv's pool and pins
    // the libuv library in the process, so that its pool, and a lookup still
    // running on it, outlive this library when the host unloads it. True
    // when that holds; false when libuv is built into this very library (or
    // could not be pinned): its pool's code then goes with the library.
    bool PreparePool();
}
