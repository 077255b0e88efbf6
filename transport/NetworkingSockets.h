#pragma once

// The connection-oriented networking interface the framework talks to: a small
// library of our own over ENet that offers the operations, records and numbers
// of the GameNetworkingSockets interface that Farlink uses, under the same
// names, so that the framework builds unchanged against either. What goes on
// the wire is described in transport/WIRE_FORMAT.md; the knobs GameNetworking-
// Sockets does not have are in TransportTuning.h; only tests and benchmarks
// change them.
//
// Every operation may be called from any thread. When what happens, by kind
// of host (one ENet host per listen socket and per outgoing connection; the
// rules R1 to R9 below name the function that keeps each):
//
// | host           | serviced by               | its sends leave                 | its callbacks run          |
// |----------------|---------------------------|---------------------------------|----------------------------|
// | listen socket, | the thread calling        | reliable or unreliable: wait in | inside RunCallbacks, on    |
// | with the       | RunCallbacks, once per    | the connection, and go to ENet  | the thread calling it:     |
// | connections it | call (R3), in the order   | with the pass's flush or the    | the changes the service    |
// | accepted       | of the loop's pass (R4);  | next pass's service, whichever  | of that call found, and    |
// |                | the service thread while  | comes first 3 ms or more after  | those the service thread   |
// |                | no call came for 50 ms    | the last hand-over (R1, R2);    | found meanwhile (R9)       |
// |                | (R5)                      | no-Nagle or no-delay: at once   |                            |
// |                |                           | (R6)                            |                            |
// | outgoing       | the service thread (R3)   | handed to ENet at once, sent by | inside the next            |
// | connection     |                           | the service thread's next       | RunCallbacks on any        |
// |                |                           | service, within 5 ms (a send    | thread; the framework      |
// |                |                           | ends a longer wait); no-Nagle   | routes each to its owner's |
// |                |                           | or no-delay: at once (R6)       | thread (R9)                |
// | closed         | the service thread, until | only what was queued before a   | none                       |
// | outgoing       | the peer has the close or | close with linger               |                            |
// | connection     | its timeout passed        |                                 |                            |
//
// R1 Waiting sends: a send to a listen socket's connection without the
//    no-Nagle or no-delay bit waits, in order, in the connection rather than
//    in ENet. EnetSockets::QueueSendLocked.
// R2 The 3 ms hand-over: a listen socket's waiting sends go to ENet at the
//    first FlushMessagesOnConnection or service at least kFlushSharingSpan
//    after the last hand-over, so that under load two passes' sends share
//    datagrams. EnetSockets::HandOverDueSendsLocked.
// R3 The pass's service: each RunCallbacks services every listen socket once
//    (sends what was handed over, takes in what arrived, answers, resends,
//    checks half-open handshakes and silent peers). EnetSockets::RunCallbacks
//    and ServiceListenSocketLocked. Every other host is the service thread's:
//    it waits on their sockets at most 5 ms while anything of theirs is on
//    its way, 50 ms otherwise, and a call that starts something wakes it.
//    EnetSockets::ServiceLoop, WakeServiceLocked.
// R4 The pass's order and its sleep: the server's loop runs RunCallbacks,
//    takes the received messages, sends the clock sync and runs OnUpdate
//    when due, flushes every connection, then sleeps 2 ms.
//    Brannock::Server::Update.
// R5 The stalled-loop take-over: while no RunCallbacks came for
//    kLoopStalledMs, the service thread services the listen sockets at its
//    own pace, so that resends, pings and timeouts go on.
//    EnetSockets::ServiceLoop.
// R6 The no-Nagle flush: a send with either bit goes to ENet behind what its
//    connection has waiting, and its host is flushed at once.
//    EnetSockets::QueueSendLocked.
// R7 One mutex: every operation, and so every ENet call, holds
//    EnetSockets::m_mutex; ENet's free callback of a sent packet
//    (EnetSockets::OnSentPacketFreed) runs under it and calls nothing back.
//    Status callbacks run without it (EnetSockets::RunCallbacks).
// R8 The peerCount scope: around each service and flush of a listen socket's
//    host, ENet walks only the slots in use; a datagram for no peer yet (a
//    connect request) shows it all of them. EnetSockets::SlotsInUseScope,
//    EnetSockets::FilterDatagramLocked.
// R9 The routing of status changes: queued under the lock where they happen
//    (a service on either thread, or a call), handed out by the next
//    RunCallbacks on the thread calling it, dropped for a connection closed
//    meanwhile
//    (EnetSockets::RunCallbacks); the framework gives each to the endpoint
//    that owns the connection, at once or in that endpoint's next
//    RunCallbacks (Brannock::NetworkingEndpoint::OnStatusChanged).
//
// The library is started by GameNetworkingSockets_Init and stopped by
// GameNetworkingSockets_Kill (the framework counts its uses): the first makes
// everything the library keeps, the last frees it. Received messages the
// application still holds keep what they need until released.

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

// A received message. The application owns it from the receive call until it
// calls Release, on any thread; the bytes stay valid until then, also after
// the connection closed or the library was shut down.
struct SteamNetworkingMessage_t
{
    void* m_pData;
    int m_cbSize;
    // The connection it came on.
    HSteamNetConnection m_conn;
    // The connection's user data when the message arrived.
    int64_t m_nConnUserData;
    // Microseconds of the steady clock when the message arrived.
    int64_t m_usecTimeReceived;
    int64_t m_nMessageNumber;
    void (*m_pfnRelease)(SteamNetworkingMessage_t* message);
    // The send flags the message travelled with (reliable or not).
    int m_nFlags;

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
