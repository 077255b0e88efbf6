#pragma once

// A name server on loopback for the stand-in resolver (tests/tools/
// StandInResolver.cpp): it notes every query it gets and every lookup that
// reports its end, answers "no such name" at once to names that do not begin
// with "hang", and never answers the others, as a name server that is down.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ResolverTesting
{
    class StandInNameServer
    {
    public:
        using Clock = std::chrono::steady_clock;

        struct Note
        {
            // "query" or "ended".
            std::string kind;
            std::string name;
            Clock::time_point at;
        };

        StandInNameServer()
        {
            m_socket = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
            socklen_t length = sizeof address;
            getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
            m_port = ntohs(address.sin_port);
            m_thread = std::thread([this] { Serve(); });
        }
        ~StandInNameServer()
        {
            m_stop = true;
            m_thread.join();
            close(m_socket);
        }

        StandInNameServer(const StandInNameServer&) = delete;
        StandInNameServer& operator=(const StandInNameServer&) = delete;

        // The value of FARLINK_TEST_NAME_SERVER that points the stand-in
        // resolver here.
        std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }

        // Points the stand-in resolver of this process here; lookups wait up
        // to `waitMs` for an answer that does not come.
        void UseInThisProcess(int waitMs) const
        {
            setenv("FARLINK_TEST_NAME_SERVER", Address().c_str(), 1);
            setenv("FARLINK_TEST_RESOLVER_WAIT_MS", std::to_string(waitMs).c_str(), 1);
        }

        std::vector<Note> Notes() const
        {
            std::lock_guard lock(m_mutex);
            return m_notes;
        }

        size_t Count(const std::string& kind) const
        {
            size_t count = 0;
            for (const Note& note : Notes())
                count += note.kind == kind;
            return count;
        }

        // When the first note of `kind` about `name` came, if one did.
        std::optional<Clock::time_point> First(const std::string& kind, const std::string& name) const
        {
            for (const Note& note : Notes())
                if (note.kind == kind && note.name == name)
                    return note.at;
            return std::nullopt;
        }

        // Waits up to `limit` for a note of `kind` about `name`.
        std::optional<Clock::time_point> WaitFor(const std::string& kind, const std::string& name,
                                                 std::chrono::milliseconds limit) const
        {
            const auto deadline = Clock::now() + limit;
            for (;;)
            {
                if (auto at = First(kind, name))
                    return at;
                if (Clock::now() > deadline)
                    return std::nullopt;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }

    private:
        void Serve()
        {
            while (!m_stop)
            {
                pollfd ready{m_socket, POLLIN, 0};
                if (poll(&ready, 1, 20) <= 0)
                    continue;
                unsigned char datagram[600];
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                const ssize_t got = recvfrom(m_socket, datagram, sizeof datagram, 0,
                                             reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (got <= 0)
                    continue;
                const std::string text(reinterpret_cast<const char*>(datagram), static_cast<size_t>(got));
                if (text.rfind("ended ", 0) == 0)
                {
                    Add("ended", text.substr(6));
                    continue;
                }
                const std::string name = QueriedName(text);
                Add("query", name);
                if (name.rfind("hang", 0) == 0 || got < 12)
                    continue;
                std::string answer = text;
                answer[2] = static_cast<char>(0x81); // an answer, recursion desired
                answer[3] = static_cast<char>(0x83); // recursion available, no such name
                sendto(m_socket, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
            }
        }

        static std::string QueriedName(const std::string& query)
        {
            std::string name;
            for (size_t at = 12; at < query.size() && query[at] != 0;)
            {
                const size_t length = static_cast<unsigned char>(query[at]);
                if (!name.empty())
                    name += '.';
                name += query.substr(at + 1, length);
                at += length + 1;
            }
            return name;
        }

        void Add(const std::string& kind, const std::string& name)
        {
            std::lock_guard lock(m_mutex);
            m_notes.push_back({kind, name, Clock::now()});
        }

        int m_socket = -1;
        uint16_t m_port = 0;
        std::atomic<bool> m_stop{false};
        mutable std::mutex m_mutex;
        std::vector<Note> m_notes;
        std::thread m_thread;
    };
}
