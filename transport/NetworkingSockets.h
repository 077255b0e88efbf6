#pragma once

// The connection-oriented networking interface the framework talks to: a small
// library of our own over ENet that offers the operations, records and numbers
// of the GameNetworkingSockets interface that Farlink uses, under the same
// names, so that the framework builds unchanged against either. What goes on
// the wire is described in transport/WIRE_FORMAT.md; the knobs GameNetworking-
// Sockets does not have are in TransportTuning.h; only tests and benchmarks
// change them.
//
// Threads:
// - Every operation may be called from any thread; all of them take the
//   library's one lock. Status callbacks run only inside RunCallbacks, on the
//   thread that calls it; no other call ever calls into the application.
// - Who services a host is fixed when it is made. A listen socket is polled
//   by the application's loop: each RunCallbacks takes in what arrived on
//   every listen socket (one ENet service, which also sends what waits), and
//   FlushMessagesOnConnection at the end of the pass sends what the pass
//   gave the socket's connections (a flush within 3 ms of the last one
//   leaves it to the next pass's service, so that under load two passes'
//   sends share datagrams).
// - Every other host (outgoing connections, and closed ones that still
//   deliver their last data) is serviced by the library's service thread. It
//   waits on those hosts' sockets and on a loopback socket that a call
//   starting something sends a byte to; it waits at most 5 ms while any of
//   its hosts has data or a handshake on its way, 50 ms otherwise.
// - Should the loop make no pass for 50 ms, the service thread services its
//   listen sockets at its own pace until the passes come back, so that
//   resends, pings and timeouts go on.
// - A send without the no-Nagle or no-delay bit waits in ENet to share a
//   datagram until its host's next service or flush; one with either bit
//   leaves at once.
// - The library is started by GameNetworkingSockets_Init and stopped by
//   GameNetworkingSockets_Kill (the framework counts its uses): the first
//   makes everything the library keeps, the last frees it. Received messages
//   the application still holds keep what they need until released.

#include <cstddef>
#include <cstdint>

using HSteamNetConnection = uint32_t;
using HSteamListenSocket = uint32_t;
using HSteamNetPollGroup = uint32_t;

constexpr HSteamNetConnection k_HSteamNetConnection_Invalid = 0;
constexpr HSteamListenSocket k_HSteamListenSocket_Invalid = 0;
constexpr HSteamNetPollGroup k_HSteamNetPollGroup_Invalid = 0;

// The largest message SendMessageToConnection accepts.
constexpr uint32_t k_cbMaxSteamNetworkingSocketsMessageSizeSend = 512 * 1024;

enum EResult
{
    k_EResultNone = 0,
    k_EResultOK = 1,
    k_EResultFail = 2,
    k_EResultNoConnection = 3,
    k_EResultInvalidParam = 8,
    k_EResultInvalidState = 11,
    k_EResultLimitExceeded = 25,
};

enum ESteamNetworkingConnectionState
{
    k_ESteamNetworkingConnectionState_None = 0,
    k_ESteamNetworkingConnectionState_Connecting = 1,
    k_ESteamNetworkingConnectionState_FindingRoute = 2,
    k_ESteamNetworkingConnectionState_Connected = 3,
    k_ESteamNetworkingConnectionState_ClosedByPeer = 4,
    k_ESteamNetworkingConnectionState_ProblemDetectedLocally = 5,
};

// End reasons reported in SteamNetConnectionInfo_t::m_eEndReason.
enum ESteamNetConnectionEnd
{
    k_ESteamNetConnectionEnd_Invalid = 0,
    // Closed by the application without a code of its own.
    k_ESteamNetConnectionEnd_App_Generic = 1000,
    // The peer did not take what was sent to it (its send buffer stayed full).
    k_ESteamNetConnectionEnd_Misc_Generic = 5001,
    // The peer stopped answering.
    k_ESteamNetConnectionEnd_Misc_Timeout = 5002,
};

// Send flags: a bit set. Reliable messages arrive once and in order; without
// the no-Nagle or no-delay bit a message may wait a few milliseconds to share
// a datagram with others.
constexpr int k_nSteamNetworkingSend_Unreliable = 0;
constexpr int k_nSteamNetworkingSend_NoNagle = 1;
constexpr int k_nSteamNetworkingSend_UnreliableNoNagle = k_nSteamNetworkingSend_Unreliable | k_nSteamNetworkingSend_NoNagle;
constexpr int k_nSteamNetworkingSend_NoDelay = 4;
constexpr int k_nSteamNetworkingSend_UnreliableNoDelay = k_nSteamNetworkingSend_Unreliable | k_nSteamNetworkingSend_NoDelay | k_nSteamNetworkingSend_NoNagle;
constexpr int k_nSteamNetworkingSend_Reliable = 8;
constexpr int k_nSteamNetworkingSend_ReliableNoNagle = k_nSteamNetworkingSend_Reliable | k_nSteamNetworkingSend_NoNagle;

// An IP address with port. IPv4 addresses are held in IPv4-mapped IPv6 form
// (::ffff:a.b.c.d): bytes 10 and 11 are 0xFF, bytes 12 to 15 the address in
// network order. The port is in host order.
struct SteamNetworkingIPAddr
{
    // Text of an address with port: "a.b.c.d:port" or "[v6]:port".
    static constexpr size_t k_cchMaxString = 48;

    uint8_t m_ipv6[16];
    uint16_t m_port;

    void Clear();
    bool IsIPv6AllZeros() const;
    void SetIPv6(const uint8_t* ipv6, uint16_t port);
    // `ip` in host order, 0x7F000001 for 127.0.0.1.
    void SetIPv4(uint32_t ip, uint16_t port);
    bool IsIPv4() const;
    // The address in host order, 0 when it is not IPv4.
    uint32_t GetIPv4() const;
    void SetIPv6LocalHost(uint16_t port = 0);
    bool IsLocalHost() const;

    // Writes the address as text into `buffer` (always NUL-terminated when
    // `bufferSize` is not 0, cut short when it does not fit): an IPv4 address
    // as a dotted quad, any other as RFC 5952 text, with ":port" when
    // `withPort` is set and IPv6 text then in square brackets.
    void ToString(char* buffer, size_t bufferSize, bool withPort) const;

    bool operator==(const SteamNetworkingIPAddr& other) const;
};

// Who a peer is. This layer knows peers only by address; the identity exists
// for the signature of GameNetworkingSockets_Init.
struct SteamNetworkingIdentity
{
};

enum ESteamNetworkingConfigValue
{
    k_ESteamNetworkingConfig_Invalid = 0,
    // Int64: the user data of a connection (-1 when not set), reported in
    // SteamNetConnectionInfo_t::m_nUserData, and so in every status change,
    // and in SteamNetworkingMessage_t::m_nConnUserData. Given to a listen
    // socket, it becomes the user data of every connection the socket accepts.
    k_ESteamNetworkingConfig_ConnectionUserData = 40,
    // Pointer to an FnSteamNetConnectionStatusChanged.
    k_ESteamNetworkingConfig_Callback_ConnectionStatusChanged = 201,
};

enum ESteamNetworkingConfigDataType
{
    k_ESteamNetworkingConfig_Int32 = 1,
    k_ESteamNetworkingConfig_Int64 = 2,
    k_ESteamNetworkingConfig_Float = 3,
    k_ESteamNetworkingConfig_String = 4,
    k_ESteamNetworkingConfig_Ptr = 5,
};

// One configuration option handed to CreateListenSocketIP or
// ConnectByIPAddress. Options this layer does not know are ignored.
struct SteamNetworkingConfigValue_t
{
    ESteamNetworkingConfigValue m_eValue;
    ESteamNetworkingConfigDataType m_eDataType;
    union
    {
        int32_t m_int32;
        int64_t m_int64;
        float m_float;
        const char* m_string;
        void* m_ptr;
    } m_val;

    void SetPtr(ESteamNetworkingConfigValue value, void* pointer)
    {
        m_eValue = value;
        m_eDataType = k_ESteamNetworkingConfig_Ptr;
        m_val.m_ptr = pointer;
    }
    void SetInt32(ESteamNetworkingConfigValue value, int32_t number)
    {
        m_eValue = value;
        m_eDataType = k_ESteamNetworkingConfig_Int32;
        m_val.m_int32 = number;
    }
    void SetInt64(ESteamNetworkingConfigValue value, int64_t number)
    {
        m_eValue = value;
        m_eDataType = k_ESteamNetworkingConfig_Int64;
        m_val.m_int64 = number;
    }
};

// What the library knows of one connection.
struct SteamNetConnectionInfo_t
{
    SteamNetworkingIdentity m_identityRemote;
    // k_ESteamNetworkingConfig_ConnectionUserData; -1 when not set.
    int64_t m_nUserData;
    // The listen socket that accepted the connection; 0 for outgoing ones.
    HSteamListenSocket m_hListenSocket;
    SteamNetworkingIPAddr m_addrRemote;
    ESteamNetworkingConnectionState m_eState;
    // An ESteamNetConnectionEnd, or the peer's code when it closed.
    int m_eEndReason;
    char m_szEndDebug[128];
    char m_szConnectionDescription[128];
};

// Live figures of one connection.
struct SteamNetConnectionRealTimeStatus_t
{
    ESteamNetworkingConnectionState m_eState;
    // Smoothed round trip time in milliseconds.
    int m_nPing;
    float m_flConnectionQualityLocal;
    float m_flConnectionQualityRemote;
    // Reliable bytes sent and not yet acknowledged.
    int m_cbSentUnackedReliable;
};

// Per-lane figures; this layer has one lane per connection and fills none.
struct SteamNetConnectionRealTimeLaneStatus_t
{
    int m_cbPendingUnreliable;
    int m_cbPendingReliable;
};

// Handed to the status callback: the connection, its information after the
// change, and the state before it. Valid only during the call.
struct SteamNetConnectionStatusChangedCallback_t
{
    HSteamNetConnection m_hConn;
    SteamNetConnectionInfo_t m_info;
    ESteamNetworkingConnectionState m_eOldState;
};

using FnSteamNetConnectionStatusChanged = void (*)(SteamNetConnectionStatusChangedCallback_t* info);

// A received message, or one to send (ISteamNetworkingUtils::AllocateMessage,
// ISteamNetworkingSockets::SendMessages). The application owns a received
// message from the receive call until it calls Release, on any thread; the
// bytes stay valid until then, also after the connection closed or the
// library was shut down.
struct SteamNetworkingMessage_t
{
    void* m_pData;
    int m_cbSize;
    // Received: the connection it came on. To send: the one it goes to.
    HSteamNetConnection m_conn;
    // The connection's user data when the message arrived.
    int64_t m_nConnUserData;
    // Microseconds of the steady clock when the message arrived.
    int64_t m_usecTimeReceived;
    int64_t m_nMessageNumber;
    // Called with the message when it is released, to let go of m_pData; may
    // be null. For a message being sent, it runs on whichever thread the
    // library lets go of the message, possibly with the library's lock held:
    // it must not call into the library.
    void (*m_pfnFreeData)(SteamNetworkingMessage_t* message);
    void (*m_pfnRelease)(SteamNetworkingMessage_t* message);
    // Received: the send flags the message travelled with (reliable or not).
    // To send: the k_nSteamNetworkingSend_* flags to send it with.
    int m_nFlags;
    // The sender's own, for m_pfnFreeData; received messages carry 0.
    int64_t m_nUserData;

    void Release() { m_pfnRelease(this); }
    const void* GetData() const { return m_pData; }
    uint32_t GetSize() const { return static_cast<uint32_t>(m_cbSize); }
    HSteamNetConnection GetConnection() const { return m_conn; }
};

using SteamNetworkingErrMsg = char[1024];

// The connection operations. Handles are 32-bit numbers, never 0, and a
// connection handle is not reused while the process runs. An operation given
// an unknown handle fails as its comment says and changes nothing.
class ISteamNetworkingSockets
{
public:
    // Listens on `localAddress` (port 0: any free port). The status callback
    // among `options` receives every incoming connection as Connecting; the
    // application accepts it with AcceptConnection. A connection not accepted
    // within the connection timeout is closed (ProblemDetectedLocally).
    // Returns 0 when the address cannot be bound.
    virtual HSteamListenSocket CreateListenSocketIP(const SteamNetworkingIPAddr& localAddress, int optionCount,
                                                    const SteamNetworkingConfigValue_t* options) = 0;

    // Starts a connection to `address`. Returns its handle at once (state
    // Connecting), or 0 when the address cannot be reached from here. The
    // outcome is reported to the status callback among `options`.
    virtual HSteamNetConnection ConnectByIPAddress(const SteamNetworkingIPAddr& address, int optionCount,
                                                   const SteamNetworkingConfigValue_t* options) = 0;

    // Accepts an incoming connection that is still Connecting. k_EResultOK, or
    // k_EResultInvalidParam for an unknown handle, k_EResultInvalidState for a
    // connection that is outgoing, already accepted or already closed.
    virtual EResult AcceptConnection(HSteamNetConnection connection) = 0;

    // Closes the connection and frees its handle; messages not yet received are
    // discarded and no callback follows. `reason` (0: none) reaches the peer.
    // With `linger`, reliable data already queued is still delivered first.
    // False for an unknown handle.
    virtual bool CloseConnection(HSteamNetConnection connection, int reason, const char* debug, bool linger) = 0;

    // Closes the listen socket and, without linger and without callbacks,
    // every connection it accepted. False for an unknown handle.
    virtual bool CloseListenSocket(HSteamListenSocket socket) = 0;

    // Queues `size` bytes for the peer with k_nSteamNetworkingSend_* flags.
    // k_EResultOK; k_EResultInvalidParam for an unknown handle or a message
    // above k_cbMaxSteamNetworkingSocketsMessageSizeSend;
    // k_EResultInvalidState unless the connection is Connected;
    // k_EResultLimitExceeded when the connection's data not yet delivered
    // would grow beyond its send buffer (FarlinkTransport::kPendingSendBytes
    // and kPendingSendMessages); a peer that stays behind is dropped
    // (kBehindLimitMs).
    virtual EResult SendMessageToConnection(HSteamNetConnection connection, const void* data, uint32_t size,
                                            int sendFlags, int64_t* messageNumber) = 0;

    // Sends what the connection has waiting to share a datagram at the next
    // chance: at once, or for a listen socket's connection flushed within
    // 3 ms of the last flush, with the loop's next pass. k_EResultOK, or
    // k_EResultInvalidParam for an unknown handle.
    virtual EResult FlushMessagesOnConnection(HSteamNetConnection connection) = 0;

    // Sends each message to its m_conn as SendMessageToConnection sends its
    // bytes, but without copying them: messages may share their m_pData
    // (one encoded payload for many connections, freed by m_pfnFreeData once
    // the last is released). Takes every message over, sent or not, and
    // releases it once the peer has it (reliable) or it went out. Writes to
    // `results` (when not null) each message's number, or the negated
    // EResult of a send that failed.
    virtual void SendMessages(int messageCount, SteamNetworkingMessage_t* const* messages, int64_t* results) = 0;

    // Takes up to `maxMessages` received messages of the connection, oldest
    // first. Returns their count, or -1 for an unknown handle.
    virtual int ReceiveMessagesOnConnection(HSteamNetConnection connection, SteamNetworkingMessage_t** messages,
                                            int maxMessages) = 0;

    // Fills `info`; false (and `info` untouched) for an unknown handle.
    virtual bool GetConnectionInfo(HSteamNetConnection connection, SteamNetConnectionInfo_t* info) = 0;

    // Fills `status` (lanes are not filled). k_EResultOK, or
    // k_EResultNoConnection for an unknown handle.
    virtual EResult GetConnectionRealTimeStatus(HSteamNetConnection connection,
                                                SteamNetConnectionRealTimeStatus_t* status, int laneCount,
                                                SteamNetConnectionRealTimeLaneStatus_t* lanes) = 0;

    // The address the socket is bound to, with the port actually in use.
    // False for an unknown handle.
    virtual bool GetListenSocketAddress(HSteamListenSocket socket, SteamNetworkingIPAddr* address) = 0;

    // A new, empty poll group: a queue that collects the received messages of
    // every connection put in it. 0 when the library is not running.
    virtual HSteamNetPollGroup CreatePollGroup() = 0;

    // Destroys the group; its connections leave it and keep their messages.
    // False for an unknown handle.
    virtual bool DestroyPollGroup(HSteamNetPollGroup group) = 0;

    // Moves the connection into `group` (0: out of any group), together with
    // the messages it received so far. False for an unknown handle.
    virtual bool SetConnectionPollGroup(HSteamNetConnection connection, HSteamNetPollGroup group) = 0;

    // Takes up to `maxMessages` messages of the group's connections, one of
    // each connection that has any in turn, each connection's in order of
    // arrival. Returns their count, or -1 for an unknown handle.
    virtual int ReceiveMessagesOnPollGroup(HSteamNetPollGroup group, SteamNetworkingMessage_t** messages,
                                           int maxMessages) = 0;

    // Delivers the status changes queued since the last call to their
    // callbacks, on the calling thread. Changes of connections closed since
    // they were queued are dropped.
    virtual void RunCallbacks() = 0;

protected:
    ~ISteamNetworkingSockets() = default;
};

// Helpers of the library.
class ISteamNetworkingUtils
{
public:
    // A message to send with SendMessages, with m_pfnRelease set and every
    // other field zero. With `bufferSize` above 0, m_pData is a block of that
    // size that the message owns (and m_cbSize its size); with 0, the caller
    // sets m_pData, m_cbSize and, to let go of the bytes, m_pfnFreeData. Null
    // when no memory is left. Any thread.
    virtual SteamNetworkingMessage_t* AllocateMessage(int bufferSize) = 0;

protected:
    ~ISteamNetworkingUtils() = default;
};

// Starts the library for the process (nothing happens while it runs).
// Returns false with a reason in `errorMessage` when it cannot start.
// `identity` is ignored (may be null).
bool GameNetworkingSockets_Init(const SteamNetworkingIdentity* identity, SteamNetworkingErrMsg& errorMessage);

// Stops the library: closes every socket and connection without callbacks and
// joins the service thread. Messages the application still holds stay valid.
void GameNetworkingSockets_Kill();

// The interface; never null. Its operations fail (0, false, -1 or an error
// result) while the library is not started.
ISteamNetworkingSockets* SteamNetworkingSockets();

// The helpers; never null, and usable whether the library runs or not.
ISteamNetworkingUtils* SteamNetworkingUtils();
