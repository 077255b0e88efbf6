// The system's name lookup as a test stands it in: getaddrinfo asks the
// stand-in name server named by FARLINK_TEST_NAME_SERVER ("127.0.0.1:port")
// with a real DNS query over UDP and waits for its answer as a resolver
// waits for a silent name server, up to FARLINK_TEST_RESOLVER_WAIT_MS
// (default 5000), then fails as a resolver that timed out does (EAI_AGAIN).
// Any answer means the name does not exist (EAI_NONAME). When the lookup has
// ended, "ended <name>" goes to the stand-in, so that a test sees when a
// hung lookup returned. The machine's own resolver is never asked while the
// variable is set; without it every call goes to the system's getaddrinfo.
//
// Built into a test program (whose exported definition takes the place of the
// C library's for libuv too) and as a library to preload into another one.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
    bool StandInAddress(sockaddr_in& address)
    {
        const char* text = std::getenv("FARLINK_TEST_NAME_SERVER");
        if (text == nullptr)
            return false;
        const std::string value = text;
        const size_t colon = value.rfind(':');
        address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(std::atoi(value.c_str() + colon + 1)));
        return colon != std::string::npos && inet_pton(AF_INET, value.substr(0, colon).c_str(), &address.sin_addr) == 1;
    }

    int WaitMs()
    {
        const char* text = std::getenv("FARLINK_TEST_RESOLVER_WAIT_MS");
        return text != nullptr ? std::atoi(text) : 5000;
    }

    // A DNS query for the A record of `name`; empty when the name has no
    // wire form (an empty label, a label over 63 bytes, over 253 bytes).
    std::string Query(uint16_t id, const std::string& name)
    {
        if (name.empty() || name.size() > 253)
            return {};
        std::string query = {static_cast<char>(id >> 8), static_cast<char>(id & 0xFF), 0x01, 0x00, 0, 1, 0, 0, 0, 0,
                             0, 0};
        size_t start = 0;
        while (start <= name.size())
        {
            size_t end = name.find('.', start);
            if (end == std::string::npos)
                end = name.size();
            const size_t length = end - start;
            if (length == 0 && end != name.size())
                return {};
            if (length > 63)
                return {};
            if (length > 0)
                query += static_cast<char>(length) + name.substr(start, length);
            start = end + 1;
        }
        query += std::string("\0\0\x01\0\x01", 5);
        return query;
    }

    int AskStandIn(const sockaddr_in& server, const char* node)
    {
        static uint16_t nextId = 1;
        const uint16_t id = __atomic_fetch_add(&nextId, 1, __ATOMIC_RELAXED);
        const std::string name = node != nullptr ? node : "";
        const std::string query = Query(id, name);
        if (query.empty())
            return EAI_NONAME;
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0)
            return EAI_SYSTEM;
        const auto* to = reinterpret_cast<const sockaddr*>(&server);
        sendto(fd, query.data(), query.size(), 0, to, sizeof server);
        int status = EAI_AGAIN;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs());
        for (;;)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                break;
            unsigned char answer[512];
            const ssize_t got = recv(fd, answer, sizeof answer, 0);
            if (got >= 12 && answer[0] == (id >> 8) && answer[1] == (id & 0xFF) && (answer[2] & 0x80) != 0)
            {
                status = EAI_NONAME;
                break;
            }
        }
        const std::string ended = "ended " + name;
        sendto(fd, ended.data(), ended.size(), 0, to, sizeof server);
        close(fd);
        return status;
    }
}

extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                                   const addrinfo* hints, addrinfo** result)
{
    sockaddr_in server;
    if (!StandInAddress(server))
    {
        using Function = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
        static const auto system = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "getaddrinfo"));
        return system(node, service, hints, result);
    }
    *result = nullptr;
    return AskStandIn(server, node);
}
