/*
 * Turns what the user typed into values for the connection code before any name is looked up, and
 * prepares the worker pool that libuv runs host-name lookups on. ParsePort and ParseAddressLiteral
 * hold no state. PrintableText only builds a copy of its input for logging. PreparePool does its
 * work on the first call only and returns that first result on every later call.
 */
#include "framework/AddressLookup.h"

#include "platform/ModulePin.h"

#include <uv.h>

#include <cstdlib>
#include <string>

namespace Brannock::AddressLookup
{
    uint16_t ParsePort(std::string_view text)
    {
        if (text.empty())
            return 0;
        uint32_t value = 0;
        for (const char c : text)
        {
            if (c < '0' || c > '9')
                return 0;
            value = value * 10 + static_cast<uint32_t>(c - '0');
            // Checking after each digit keeps the value at most 655359, so it cannot overflow;
            // "65536" gives 0 and "00080" gives 80.
            if (value > 65535)
                return 0;
        }
        return static_cast<uint16_t>(value);
    }

    bool ParseAddressLiteral(const std::string& host, uint16_t port, SteamNetworkingIPAddr& address)
    {
        unsigned char bytes[16] = {};
        if (uv_inet_pton(AF_INET, host.c_str(), bytes) == 0)
        {
            address.SetIPv4(static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                                static_cast<uint32_t>(bytes[2]) << 8 | bytes[3],
                            port);
            return true;
        }
        if (uv_inet_pton(AF_INET6, host.c_str(), bytes) == 0)
        {
            address.SetIPv6(bytes, port);
            return true;
        }
        return false;
    }

    std::string PrintableText(std::string_view text, size_t maxBytes)
    {
        const bool cut = text.size() > maxBytes;
        if (cut)
        {
            // text[maxBytes] exists because the text is longer than maxBytes. With maxBytes 4 and
            // a 3-byte character in bytes 3 to 5, text[4] is a continuation byte, so end falls
            // back to 3 and "abc" is kept.
            size_t end = maxBytes;
            // Back to the first byte of the character that would be split.
            while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
                --end;
            text = text.substr(0, end);
        }
        std::string printable(text);
        for (char& c : printable)
        {
            const auto byte = static_cast<unsigned char>(c);
            // Bytes 0x80 and above are kept, so multi-byte UTF-8 characters pass through
            // unchanged.
            if (byte < 0x20 || byte == 0x7F)
                c = '?';
        }
        return cut ? printable + "..." : printable;
    }

    bool PreparePool()
    {
        // A function-local static is initialised once, even when threads race on the first call.
        static const bool outlivesLibrary = [] {
            const std::string threads = std::to_string(kPoolThreads);
#if defined(_WIN32)
            if (std::getenv("UV_THREADPOOL_SIZE") == nullptr)
                _putenv_s("UV_THREADPOOL_SIZE", threads.c_str());
#else
            // Passing 0 as the last argument leaves an existing value in place, as the getenv
            // check does on Windows.
            setenv("UV_THREADPOOL_SIZE", threads.c_str(), 0);
#endif
            return Platform::PinModuleHolding(reinterpret_cast<const void*>(&uv_getaddrinfo)) ==
                   Platform::ModulePin::Pinned;
        }();
        return outlivesLibrary;
    }
}
