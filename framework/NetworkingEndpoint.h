#pragma once

#include "framework/Packet.h"
#include "transport/NetworkingSockets.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace Brannock
{
    // One object's end of the networking library, what the connection server
    // and the connection client share: a use of the library, the status
    // changes of the connections the object opened or accepted, the send rule
    // and the receive rule.
    //
    // The library hands every status change of the process to whichever
    // thread runs RunCallbacks. Each connection carries its endpoint as its
    // user data, so a change goes to its own endpoint's handler: at once when
    // that endpoint's RunCallbacks handed it out, otherwise in that
    // endpoint's next RunCallbacks, on its own thread.
    //
    // A handler may still meet changes of connections its owner has closed or
    // let go (a change left before the close, or one whose endpoint's memory a
    // later endpoint took over); it checks the handle against what it holds.
    //
    // Threads: one thread uses the endpoint; other threads' RunCallbacks only
    // leave changes for it, and never for one already destroyed.
    class NetworkingEndpoint
    {
    public:
        using StatusChange = SteamNetConnectionStatusChangedCallback_t;
        // Called with the `owner` given at construction, on the endpoint's
        // thread, inside RunCallbacks.
        using StatusHandler = void (*)(void* owner, const StatusChange& change);

        // Takes a use of the networking library.
        NetworkingEndpoint(void* owner, StatusHandler handler);
        // Forgets the changes left for it, then gives the use back. Changes
        // for it that other threads hand out from then on are dropped.
        ~NetworkingEndpoint();

        NetworkingEndpoint(const NetworkingEndpoint&) = delete;
        NetworkingEndpoint& operator=(const NetworkingEndpoint&) = delete;

        ISteamNetworkingSockets* Sockets() const { return m_sockets; }

        // The options for CreateListenSocketIP and ConnectByIPAddress that
        // bring the connections' status changes to this endpoint.
        using ConnectionOptions = std::array<SteamNetworkingConfigValue_t, 2>;
        ConnectionOptions MakeConnectionOptions();

        // Runs the library's callbacks, then `alsoInside`, then the changes
        // other threads left for this endpoint, oldest first; every change of
        // this endpoint's connections met on the way goes to its handler.
        template <class AlsoInside>
        void RunCallbacks(AlsoInside&& alsoInside)
        {
            const Running running(*this);
            m_sockets->RunCallbacks();
            alsoInside();
            HandleLeftChanges();
        }
        void RunCallbacks()
        {
            RunCallbacks([] {});
        }

        // The send rule: the packet is compressed in place when that is
        // strictly shorter, and goes reliably for selector 0, unreliably
        // otherwise. The packet is left as it was handed to the library, so
        // its datagram size tells what went. Failures are not reported.
        void Send(HSteamNetConnection connection, Packet& packet, int reliability);

        // Reads one received message under the receive rule, hands the result
        // and the message's connection to `handle`, and releases the message.
        // Decompressed bytes live in the endpoint until the next read.
        // Returns the bytes handed over: the message as decompressed, or the
        // datagram as received when that is larger.
        template <class Handle>
        size_t Deliver(SteamNetworkingMessage_t* message, Handle&& handle)
        {
            const ReceivedDatagram datagram = ReadDatagram(message->GetData(), message->GetSize(), m_decompressed);
            const size_t handed = std::max<size_t>(datagram.messageSize, static_cast<size_t>(message->GetSize()));
            handle(datagram, message->GetConnection());
            message->Release();
            return handed;
        }

        // Delivers the messages waiting on `connection`, oldest first, until
        // none is left or the connection was closed meanwhile. Before a close:
        // what the peer sent goes with the handle.
        template <class Handle>
        void DeliverWaiting(HSteamNetConnection connection, Handle&& handle)
        {
            DeliverWaiting(connection, std::numeric_limits<int>::max(), std::numeric_limits<size_t>::max(), handle);
        }
        // The same, but at most `messages` messages, and none once `bytes`
        // bytes were handed over (decompressed: a small datagram may stand
        // for a large message); the rest stays waiting.
        template <class Handle>
        void DeliverWaiting(HSteamNetConnection connection, int messages, size_t bytes, Handle&& handle)
        {
            SteamNetworkingMessage_t* message = nullptr;
            size_t delivered = 0;
            for (int taken = 0; taken < messages && delivered < bytes &&
                                m_sockets->ReceiveMessagesOnConnection(connection, &message, 1) > 0;
                 ++taken)
            {
                delivered += Deliver(message, handle);
            }
        }

    private:
        // Marks the endpoint as the one whose RunCallbacks runs on this thread.
        class Running
        {
        public:
            explicit Running(NetworkingEndpoint& endpoint);
            ~Running();

        private:
            NetworkingEndpoint* m_previous;
        };

        static void OnStatusChanged(StatusChange* change);
        // Another thread met a change of this endpoint; it waits here.
        static void LeaveChange(int64_t userData, const StatusChange& change);
        void HandleLeftChanges();

        void* m_owner;
        StatusHandler m_handler;
        ISteamNetworkingSockets* m_sockets;
        // Changes other threads met; guarded by the process-wide lock of the
        // live endpoints. The flag says whether there are any, so that a pass
        // that finds none takes no lock.
        std::vector<StatusChange> m_leftChanges;
        std::atomic<bool> m_changesLeft{false};
        std::string m_decompressed;
    };
}
