#pragma once

#include "framework/NetworkingEndpoint.h"
#include "framework/Packet.h"
#include "framework/SynchronizedClock.h"
#include "framework/TimeSource.h"
#include "transport/NetworkingSockets.h"

#include <cstdint>
#include <string>
#include <string_view>

struct uv_loop_s;
struct uv_getaddrinfo_s;
struct addrinfo;

namespace Brannock
{
    // Why a lookup or a connection ended; shown to the player.
    enum DisconnectReason : int32_t
    {
        // The connection failed while connecting.
        kDisconnectConnectFailed = 0,
        // A local problem (timeout, broken connection), or the connect call failed.
        kDisconnectLocalProblem = 1,
        // The server closed the connection.
        kDisconnectClosedByServer = 2,
        // The address could not be resolved.
        kDisconnectUnresolvable = 3,
        // Closed here, by Close.
        kDisconnectClosedHere = 4,
    };

    // The connection client: resolves a typed server address without blocking,
    // connects, counts the connection as up once the server's first clock sync
    // arrived, keeps a clock that follows the server's, unwraps received
    // datagrams and sends packets.
    //
    // Threads: one thread (the game thread) calls everything; every callback to
    // the owner runs on it, inside Update or Close. One Update may run per
    // thread at a time.
    class Client
    {
    public:
        static constexpr const char* kDefaultPort = "25681";
        // What one Update hands to OnMessage at most: this many messages, and
        // no further message once this many bytes were handed over (so at
        // least one message). The rest waits in the connection's receive
        // buffer for the next Update, within the buffer's own limits (beyond
        // them the server resends later).
        static constexpr int kMessagesPerUpdate = 64;
        static constexpr size_t kMessageBytesPerUpdate = 1024 * 1024;

        // Takes a use of the networking library. `time` drives the clock and
        // must outlive the client.
        explicit Client(const TimeSource& time = TimeSource::Steady());
        // Closes an open connection and cancels pending lookups without
        // reporting them, then gives the use back. Never waits for a lookup:
        // while one still runs on libuv's pool (a name server that does not
        // answer), the loop and the lookups' requests are left allocated for
        // good, so that what the lookup writes when it ends lands in memory
        // that is still there; nothing runs that loop again, so no callback
        // follows. That costs the loop (under a kilobyte and four handles)
        // and a few hundred bytes per running lookup (at most
        // AddressLookup::kConcurrentLookups), once per client destroyed so:
        // once per library unload.
        virtual ~Client();

        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;

        // One received message: the payload after the kind byte, decompressed
        // when it came compressed. The bytes are valid only during the call.
        virtual void OnMessage(const uint8_t* data, uint32_t size) = 0;
        // The first clock sync of a connection arrived.
        virtual void OnConnected() = 0;
        // A lookup or connection ended; once for each.
        virtual void OnDisconnected(DisconnectReason reason) = 0;
        // At the end of every Update.
        virtual void OnUpdate() = 0;
        // The server sent a clock sync the clock refused (SynchronizedClock::
        // Sample::Refused); estimateMs is 0 while unsynchronised.
        virtual void OnClockSyncRefused(uint64_t /*serverTimeMs*/, uint64_t /*estimateMs*/) {}
        // Connect was given an address it will not look up; `address` and
        // `why` are printable and bounded (AddressLookup::PrintableText). The
        // attempt still ends in OnDisconnected(kDisconnectUnresolvable).
        virtual void OnAddressRefused(std::string_view /*address*/, std::string_view /*why*/) {}

        // Starts connecting to `address` ("host" or "host:port", split at the
        // last colon, port 25681 when none is given); the outcome follows in a
        // later Update. Always true.
        // - A port text that is not a whole number from 1 to 65535 ends the
        //   attempt as an unresolvable address (OnAddressRefused first), with
        //   no lookup and no connection.
        // - A host written as an IPv4 or IPv6 address is connected to without
        //   a lookup; a name is looked up on libuv's pool.
        // The attempt takes the place of the one before it: that one's lookup
        // is cancelled (or, already running, left to end unheard) and its
        // connection closed, so that no server keeps holding it. An attempt
        // that had not connected yet ends without a report of its own (the
        // new attempt's outcome stands for both); a connection that was up is
        // reported closed (kDisconnectClosedHere), as Close reports it.
        bool Connect(std::string_view address);

        struct HostAndPort
        {
            std::string host;
            std::string port;
        };
        // The split Connect makes: at the last colon, the port ending at a NUL,
        // kDefaultPort without a colon.
        static HostAndPort SplitAddress(std::string_view address);

        // Closes the connection (queued reliable data still goes out) and
        // reports kDisconnectClosedHere at once; cancels a pending lookup, which
        // a later Update reports, unless it was already running. An attempt
        // that needed no lookup and has not connected yet is cancelled the same
        // way.
        void Close();

        // Connected, and the clock synchronised.
        bool IsConnected() const;

        // Sends on the current connection: compressed in place when strictly
        // shorter, reliably for selector 0. Only while IsConnected; failures are
        // not reported.
        void Send(Packet& packet, int reliability);

        // Clock, library callbacks, finished lookups, received datagrams (at
        // most kMessagesPerUpdate and kMessageBytesPerUpdate), OnUpdate, then
        // what was sent since the last Update goes out. Never blocks.
        void Update();

        SynchronizedClock& GetClock() { return m_clock; }

    private:
        // An attempt that Connect settled without a lookup; the next Update
        // carries it out where finished lookups are handled.
        enum class SettledAttempt : uint8_t
        {
            None,
            // Connect to m_settledAddress.
            Connect,
            // Report kDisconnectUnresolvable.
            Unresolvable,
            // Close came first: report kDisconnectClosedHere.
            Cancelled,
        };

        static void OnLookupDone(uv_getaddrinfo_s* request, int status, addrinfo* result);
        void RunSettledAttempt();
        void ConnectTo(const SteamNetworkingIPAddr& address);
        void EndReplacedAttempt();
        void HandleStatusChanged(const NetworkingEndpoint::StatusChange& change);
        // Hands the waiting messages to OnMessage, oldest first, within the
        // limits of one Update, or all of them (a connection about to close).
        void ReceiveWaitingMessages(bool withinUpdateLimits);
        void HandleDatagram(const ReceivedDatagram& datagram);

        // First in, last out: the use of the library outlasts everything else.
        NetworkingEndpoint m_endpoint;
        HSteamNetConnection m_connection = k_HSteamNetConnection_Invalid;
        ISteamNetworkingSockets* m_sockets;
        SynchronizedClock m_clock;
        // The loop and the lookup requests come from the C heap, not the
        // framework's allocator: they may outlive this library (see ~Client).
        uv_loop_s* m_loop;
        uv_getaddrinfo_s* m_pendingLookup = nullptr;
        SettledAttempt m_settled = SettledAttempt::None;
        SteamNetworkingIPAddr m_settledAddress{};
        bool m_destroying = false;
    };
}
