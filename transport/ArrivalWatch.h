// Whether datagrams have arrived on a socket since the last look, told
// without a system call.

#pragma once

#include <cstdint>
#include <memory>
#include <thread>

namespace FarlinkTransport::Enet
{
    // An io_uring multishot poll on the socket: an arrival raises a flag in
    // the ring that this process shares with the kernel, without waking
    // anyone, so that a loop that runs anyway learns from one load whether a
    // receive call would find anything; only after an arrival does it enter
    // the kernel, to take the poll's completions and lower the flag. The ring
    // admits one thread, the one that started the watch: only its calls are
    // answered.
    //
    // Not thread-safe; the caller serialises its calls.
    class ArrivalWatch
    {
    public:
        // Watches `socket` from the calling thread; null where the system has
        // no such ring (an old kernel, a sandbox that forbids it).
        static std::unique_ptr<ArrivalWatch> Start(int socket);

        // Stops the poll and waits until the kernel has let go of the socket,
        // so that closing the socket afterwards frees its port at once.
        ~ArrivalWatch();

        ArrivalWatch(const ArrivalWatch&) = delete;
        ArrivalWatch& operator=(const ArrivalWatch&) = delete;

        // True when anything arrived since the last call, and whenever the
        // watch cannot tell (its completions overflowed, or the poll ended and
        // could not be started again). Call it before receiving: what arrives
        // during the receive is then reported by the next call.
        bool TakeArrivals();

        std::thread::id Owner() const { return m_owner; }

    private:
        struct Ring;

        ArrivalWatch(int socket, std::unique_ptr<Ring> ring);

        // Submits the multishot poll; false when the kernel refuses it.
        bool Arm();

        int m_socket;
        std::unique_ptr<Ring> m_ring;
        std::thread::id m_owner;
        bool m_blind = false;
    };
}
