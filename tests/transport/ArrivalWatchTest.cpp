// The watch that tells the server's pass whether a receive call would find
// anything: each arrival is told, nothing else is, a burst does not blind it,
// and once it is gone the socket's port is free at once.

#include "transport/ArrivalWatch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

using FarlinkTransport::Enet::ArrivalWatch;
using namespace std::chrono_literals;

namespace
{
    // A bound, non-blocking loopback UDP socket whose descriptor is handed to the watch, and which
    // sends and drains one-byte datagrams.
    class UdpSocket
    {
    public:
        // Port 0 lets the system pick a free port, and getsockname then reads back the one it
        // chose into m_port.
        explicit UdpSocket(uint16_t port = 0)
        {
            m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            // A bind failure is kept in m_bound rather than reported at once, so a test can assert
            // on it, as the port reuse test does.
            m_bound = bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
            socklen_t length = sizeof(address);
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
            m_port = ntohs(address.sin_port);
        }
        ~UdpSocket() { Close(); }

        void Close()
        {
            if (m_fd >= 0)
                close(m_fd);
            // Resetting to -1 makes a second Close, such as the destructor after an explicit
            // Close, do nothing.
            m_fd = -1;
        }

        bool Bound() const { return m_bound; }
        int Fd() const { return m_fd; }
        uint16_t Port() const { return m_port; }

        void SendTo(uint16_t port) const
        {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            const char byte = 'x';
            sendto(m_fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        }

        // Because the socket is non-blocking, recv fails once the queue is empty and the loop ends
        // instead of waiting. Each one-byte datagram counts once, so three sends give 3.
        int Drain() const
        {
            int taken = 0;
            char buffer[64];
            while (recv(m_fd, buffer, sizeof(buffer), 0) > 0)
                ++taken;
            return taken;
        }

    private:
        int m_fd = -1;
        bool m_bound = false;
        uint16_t m_port = 0;
    };

    // Loopback delivers within the send call as a rule; a loaded machine may
    // hand it to another core.
    bool ToldWithin(ArrivalWatch& watch, std::chrono::milliseconds limit)
    {
        // Polls every millisecond until limit passes, returning as soon as one TakeArrivals call
        // reports something.
        for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;)
        {
            if (watch.TakeArrivals())
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
}

TEST(ArrivalWatch, TellsOfEachArrivalOnceAndOfNothingElse)
{
    UdpSocket receiver;
    UdpSocket sender;
    ASSERT_TRUE(receiver.Bound());
    std::unique_ptr<ArrivalWatch> watch = ArrivalWatch::Start(receiver.Fd());
    // Start gives null where no watch can be made, and the test then skips rather than fails.
    if (!watch)
        GTEST_SKIP() << "this system offers no io_uring; the pass then receives every time";
    EXPECT_EQ(watch->Owner(), std::this_thread::get_id());
    // Nothing has been sent yet, so a report here would be a false alarm.
    EXPECT_FALSE(watch->TakeArrivals());
    for (int round = 0; round < 3; ++round)
    {
        sender.SendTo(receiver.Port());
        ASSERT_TRUE(ToldWithin(*watch, 2s)) << "round " << round;
        // Exactly one datagram arrived, so the single report matched a single arrival.
        EXPECT_EQ(receiver.Drain(), 1);
        EXPECT_FALSE(watch->TakeArrivals()) << "round " << round;
        // The same arrival must not be reported again, either at once or after a short wait.
        std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(watch->TakeArrivals()) << "round " << round;
    }
}

TEST(ArrivalWatch, ABurstIsToldAndTheWatchGoesOnAfterIt)
{
    UdpSocket receiver;
    UdpSocket sender;
    std::unique_ptr<ArrivalWatch> watch = ArrivalWatch::Start(receiver.Fd());
    if (!watch)
        GTEST_SKIP() << "this system offers no io_uring";
    // Far more arrivals than the ring holds completions, none taken between.
    for (int burst = 0; burst < 4; ++burst)
    {
        // Each burst is 1000 one-byte sends with no TakeArrivals call between them.
        for (int i = 0; i < 1000; ++i)
            sender.SendTo(receiver.Port());
        ASSERT_TRUE(ToldWithin(*watch, 2s)) << "burst " << burst;
        receiver.Drain();
    }
    // Whatever the bursts left to tell is told; then only new arrivals are.
    for (int i = 0; i < 10 && watch->TakeArrivals(); ++i)
        receiver.Drain();
    // After at most ten rounds of taking reports and draining leftovers, no stale report may
    // remain.
    EXPECT_FALSE(watch->TakeArrivals());
    sender.SendTo(receiver.Port());
    // A fresh arrival after the bursts must still be reported, showing the watch kept working.
    EXPECT_TRUE(ToldWithin(*watch, 2s));
}

TEST(ArrivalWatch, OnceItIsGoneTheSocketsPortIsFreeAtOnce)
{
    auto receiver = std::make_unique<UdpSocket>();
    const uint16_t port = receiver->Port();
    std::unique_ptr<ArrivalWatch> watch = ArrivalWatch::Start(receiver->Fd());
    if (!watch)
        GTEST_SKIP() << "this system offers no io_uring";
    // The watch is dropped before the socket is closed, and binding the same port right after must
    // succeed with no wait.
    watch.reset();
    receiver->Close();
    UdpSocket again(port);
    EXPECT_TRUE(again.Bound());
}
