/*
 * Runs a background thread that receives datagrams from one client on a front socket and from the
 * server on a back socket, and resends each one after a set delay, unless it is dropped,
 * duplicated or held back 20 ms longer. The constructor binds both sockets to loopback ports the
 * system picks and starts the thread. The destructor stops and joins the thread before closing the
 * sockets. The client's address is taken from the latest datagram on the front socket, and server
 * datagrams are discarded until one has arrived. Faults come from a seeded generator, so the same
 * seed and arrival order give the same faults.
 */
#pragma once

// A loopback UDP relay between one client and a server that delays, drops,
// duplicates and reorders a share of the datagrams, or swallows all of them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <map>
#include <random>
#include <string>
#include <thread>

namespace TransportTests
{
    class UdpRelay
    {
    public:
        // Each percentage is compared with a draw from 0 to 99, so 0 never fires and 100 or more
        // always fires.
        struct Faults
        {
            int dropPercent = 0;
            int duplicatePercent = 0;
            int reorderPercent = 0;
            // One-way delay added to every datagram.
            int latencyMs = 0;
        };

        // The sockets are bound before the thread starts, because Run reads m_front and m_back
        // without any locking.
        UdpRelay(uint16_t serverPort, Faults faults, uint32_t seed) : m_faults(faults), m_random(seed)
        {
            m_server.sin_family = AF_INET;
            m_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            m_server.sin_port = htons(serverPort);
            m_front = BoundSocket();
            m_back = BoundSocket();
            m_thread = std::thread([this] { Run(); });
        }

        ~UdpRelay()
        {
            // Run checks m_stop after each poll of at most 1 ms, so join returns promptly;
            // datagrams still queued are discarded.
            m_stop = true;
            m_thread.join();
            close(m_front);
            close(m_back);
        }

        // The port clients connect to.
        uint16_t Port() const
        {
            sockaddr_in address{};
            socklen_t length = sizeof(address);
            // Both sockets were bound to port 0, so the system chose the port and getsockname
            // reads it back.
            getsockname(m_front, reinterpret_cast<sockaddr*>(&address), &length);
            return ntohs(address.sin_port);
        }

        // From now on nothing passes in either direction.
        void Blackhole() { m_blackhole = true; }

        // Incremented on the relay thread and atomic, so the test thread can read them while the
        // relay runs.
        std::atomic<int> dropped{0};
        std::atomic<int> duplicated{0};
        std::atomic<int> reordered{0};

    private:
        using TimePoint = std::chrono::steady_clock::time_point;

        struct Direction
        {
            int socket;
            // For the client direction this points at m_client, so each send uses the address from
            // the latest front receive.
            sockaddr_in* to;
            // Datagrams on their way, by the time they are due.
            std::multimap<TimePoint, std::string> inFlight;
        };

        static int BoundSocket()
        {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Port 0 lets the system pick a free port.
            bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            return fd;
        }

        void Run()
        {
            Direction toServer{m_back, &m_server, {}};
            Direction toClient{m_front, &m_client, {}};
            // 64 KiB holds any UDP datagram, so recvfrom never truncates one.
            char buffer[65536];
            while (!m_stop)
            {
                pollfd sockets[2] = {{m_front, POLLIN, 0}, {m_back, POLLIN, 0}};
                // The 1 ms timeout bounds how late a due datagram goes out and how long stopping
                // takes.
                poll(sockets, 2, 1);
                if (sockets[0].revents & POLLIN)
                {
                    // Every front datagram overwrites m_client, so replies go to whichever client
                    // sent last.
                    socklen_t length = sizeof(m_client);
                    const ssize_t size =
                        recvfrom(m_front, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&m_client), &length);
                    if (size >= 0)
                        Forward(toServer, std::string(buffer, static_cast<size_t>(size)));
                }
                if (sockets[1].revents & POLLIN)
                {
                    const ssize_t size = recv(m_back, buffer, sizeof(buffer), 0);
                    // Until a client has sent, m_client's port is still 0, so server datagrams are
                    // dropped.
                    if (size >= 0 && m_client.sin_port != 0)
                        Forward(toClient, std::string(buffer, static_cast<size_t>(size)));
                }
                for (Direction* direction : {&toServer, &toClient})
                {
                    const TimePoint now = std::chrono::steady_clock::now();
                    // The multimap is ordered by due time, so only its front needs checking; equal
                    // times keep their insertion order.
                    while (!direction->inFlight.empty() && direction->inFlight.begin()->first <= now)
                    {
                        const std::string& datagram = direction->inFlight.begin()->second;
                        // Blackhole also discards datagrams already queued, not only new arrivals.
                        if (!m_blackhole)
                            sendto(direction->socket, datagram.data(), datagram.size(), 0,
                                   reinterpret_cast<sockaddr*>(direction->to), sizeof(sockaddr_in));
                        direction->inFlight.erase(direction->inFlight.begin());
                    }
                }
            }
        }

        // Example: percent 30 fires for draws 0 to 29, which is 30 of the 100 values.
        bool Chance(int percent) { return static_cast<int>(m_random() % 100) < percent; }

        void Forward(Direction& direction, const std::string& datagram)
        {
            if (m_blackhole)
                return;
            if (Chance(m_faults.dropPercent))
            {
                ++dropped;
                return;
            }
            // Example: with latency 50, a held-back datagram is due in 70 ms, so one arriving 10
            // ms later and due at 60 ms leaves first.
            auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_faults.latencyMs);
            // Held back long enough for the datagrams behind it to overtake.
            if (Chance(m_faults.reorderPercent))
            {
                ++reordered;
                due += std::chrono::milliseconds(20);
            }
            direction.inFlight.emplace(due, datagram);
            if (Chance(m_faults.duplicatePercent))
            {
                ++duplicated;
                // The copy gets the same due time, so it leaves right after the original.
                direction.inFlight.emplace(due, datagram);
            }
        }

        Faults m_faults;
        std::mt19937 m_random;
        sockaddr_in m_server{};
        // Zeroed, so a port of 0 means no client has sent yet.
        sockaddr_in m_client{};
        int m_front = -1;
        int m_back = -1;
        std::atomic<bool> m_stop{false};
        std::atomic<bool> m_blackhole{false};
        std::thread m_thread;
    };
}
