/*
 * Runs the dedicated server. The constructor loads the settings, opens a port (counting upward
 * from the configured one), fills the handler table and starts the mods; Run then repeats Update
 * until Stop or until the server stops listening. Each accepted connection goes into
 * `unauthenticated` with its accept tick. OnUpdate kicks those that outlive the time-out, and
 * OnConnected kicks the oldest when listen slots run low. A join request creates the player and
 * exchanges join notices with everyone already in. Every line a peer can trigger goes through
 * `repeatedLines`, which limits it per connection and per address.
 */
#include "server/FarlinkServer.h"

#include "framework/Packet.h"
#include "server/LoggedText.h"
#include "server/SendBuffer.h"
#include "transport/TransportTuning.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <spdlog/spdlog.h>

std::atomic<int> FarlinkServer::exitCode{0};

namespace
{
    using Brannock::ConnectionId;

    constexpr size_t kAddressTextBytes = 1024;
    // Turns a steady-clock difference in nanoseconds into seconds: 16,666,667 ns gives about
    // 0.0167 s.
    constexpr float kSecondsPerNanosecond = 1e-9f;

    // The most bits one gear entry can take in a join notice.
    uint64_t GearEntryBoundBits(const Brannock::GearItem& item)
    {
        // An upper bound rather than the entry's actual size. MakeJoinNotice sums these bounds, so
        // the notice cannot pass kJoinNoticeBytes whatever the entries hold.
        Brannock::details::FieldBound bound;
        bound.Nested(item);
        return bound.GetBits();
    }
}

// The initializer list follows declaration order, so `paths` and `log` are built before the
// ScriptManager that takes them.
FarlinkServer::FarlinkServer(const Brannock::TimeSource& time, ServerListAnnouncer::Listing listing)
    : Brannock::Server(time),
      paths(),
      log(paths),
      players(),
      announcer(this, time, std::move(listing)),
      scripts(std::in_place, log, paths),
      world(),
      running(true),
      lastUpdate(Brannock::TimeSource::Steady().NowNs()),
      handlers(),
      settings(),
      repeatedLines()
{
    // Set before anything else in the body runs, so that code reached from here can already find
    // this server through the global.
    g_FarlinkServer = this;
    LoadOrCreateConfig(settings);
    const bool listening = Listen();
    BindMessageHandlers();
    // Here the constructor returns without calling Initialize; `scripts` still exists and is reset
    // by the destructor.
    if (!listening)
    {
        // Nothing to serve: the mods are not started, and the program ends
        // with kNoPortExitCode right away, this error being its last line.
        spdlog::error("No port could be opened: all 65536 were tried, from {} on; the server stops", settings.Port);
        exitCode.store(kNoPortExitCode);
        return;
    }
    spdlog::info("Server started on port {}", GetListenPort());
    scripts->Initialize();
}

FarlinkServer::~FarlinkServer()
{
    // The mods' shutdown handlers still see the world, the players and this
    // server; the remaining members then go in reverse order.
    scripts.reset();
    // Cleared only after the mods have ended, so their shutdown handlers can still reach the
    // server through it.
    g_FarlinkServer = nullptr;
}

bool FarlinkServer::Listen()
{
    // Port 65535 is followed by 0, since the cast wraps. Attempts 0 to 65535 make 65536 calls to
    // Host, one for each port, before the loop breaks.
    uint16_t port = settings.Port;
    // Every port is tried once: a server that can open none stops at once
    // instead of trying forever.
    for (uint32_t attempt = 0;; ++attempt)
    {
        if (Host(port, settings.TickRate, true))
            return true;
        if (attempt == UINT16_MAX)
            break;
        const uint16_t next = static_cast<uint16_t>(port + 1);
        spdlog::warn("Port {} is already in use, trying {}", port, next);
        port = next;
    }
    return false;
}

void FarlinkServer::Run()
{
    while (running.load() && IsListening())
        Update();
    // Close is called only after a requested stop; if the loop ended because the server stopped
    // listening, it is not called.
    if (!running.load())
        Close();
}

void FarlinkServer::Stop()
{
    // The loop reads the flag once per pass, so the Update already under way finishes first.
    running.store(false);
}

void FarlinkServer::Exit(int code)
{
    // Stored before Stop, so the code is already in place when Run returns.
    exitCode.store(code);
    Stop();
}

void FarlinkServer::OnUpdate()
{
    // Uses the steady clock, as the constructor does for `lastUpdate`. The first delta therefore
    // also covers construction, including the mods' Initialize.
    const int64_t now = Brannock::TimeSource::Steady().NowNs();
    const float delta = static_cast<float>(now - lastUpdate) * kSecondsPerNanosecond;
    lastUpdate = now;
    announcer.Update();
    CloseUnauthenticated();
    repeatedLines.Flush();
    scripts->Update(delta);
}

void FarlinkServer::CloseUnauthenticated()
{
    // Collected first so that the vector is not walked while Kick runs. Only OnConnected and
    // ForgetUnauthenticated change it.
    const int64_t now = GetTick();
    Brannock::Vector<ConnectionId> expired;
    for (const auto& [connection, acceptedMs] : unauthenticated)
    {
        // A connection accepted at tick 10,000 is closed from tick 70,000 on, since 60,000 >=
        // 60,000.
        if (now - acceptedMs >= kAuthenticationTimeoutMs)
            expired.push_back(connection);
    }
    for (ConnectionId connection : expired)
    {
        repeatedLines.LogPerAddress(spdlog::level::info, connection, "Closing unauthenticated connection",
                                    "Closing {:x}: not authenticated within {} s", connection,
                                    kAuthenticationTimeoutMs / 1000);
        Kick(connection);
    }
}

void FarlinkServer::MakeRoomForNewConnections()
{
    const size_t slots = FarlinkTransport::GetListenLimits().peers;
    // With 1024 peers, at most 992 connections are kept. With 32 peers or fewer, the limit is 1,
    // which keeps the unsigned subtraction from wrapping.
    const size_t most = slots > kSlotsKeptFree ? slots - kSlotsKeptFree : 1;
    while (GetClientCount() > most && !unauthenticated.empty())
    {
        // The vector is not in accept order, because ForgetUnauthenticated moves the last entry
        // into the gap. So the oldest entry is found by its tick; on a tie, the first in the
        // vector wins.
        const auto oldest = std::min_element(unauthenticated.begin(), unauthenticated.end(),
                                             [](const auto& a, const auto& b) { return a.second < b.second; });
        const ConnectionId connection = oldest->first;
        repeatedLines.Log(spdlog::level::info, connection, "Closing unauthenticated connection to make room",
                          "Closing {:x}: not authenticated, and the listen slots are nearly all taken", connection);
        Kick(connection);
    }
}

void FarlinkServer::ForgetUnauthenticated(ConnectionId connection)
{
    // Removes only the first match and does not keep the order. An unknown connection is a no-op.
    // When the match is the last entry, it is assigned to itself and then popped.
    for (auto& entry : unauthenticated)
    {
        if (entry.first != connection)
            continue;
        entry = unauthenticated.back();
        unauthenticated.pop_back();
        return;
    }
}

void FarlinkServer::Send(ConnectionId connection, const Brannock::ServerMessage& message)
{
    // One buffer per thread, overwritten by each Serialize, so nothing here keeps it past this
    // call.
    SendBuffer& buffer = SendBuffer::ThisThread();
    const SendBuffer::Result result = buffer.Serialize(message);
    if (result == SendBuffer::Result::NoMemory)
    {
        repeatedLines.Log(spdlog::level::err, connection, "No memory to send message",
                          "No memory to send message {} to {:x}", message.GetOpcode(), connection);
        return;
    }
    if (result == SendBuffer::Result::TooLarge)
    {
        // A message cut short would be refused by the client as malformed.
        // Join notices are kept within the buffer (MakeJoinNotice); what else
        // gets this large comes from a mod, such as a world update with a
        // weather name of megabytes.
        repeatedLines.Log(spdlog::level::err, connection, "Message does not fit the send buffer",
                          "Message {} to {:x} does not fit the {}-byte send buffer; not sent", message.GetOpcode(),
                          connection, kSendBufferBytes);
        return;
    }
    // The view is passed to the base Send below, which may change it in place; its size is read
    // afterwards.
    Brannock::PacketView packet(buffer.Datagram(), buffer.DatagramSize());
    Brannock::Server::Send(connection, packet, 0);
    // The send rule compressed the packet in place, so its size is what the
    // networking layer was given; the layer refuses a larger one and says so
    // only in a result that the send rule does not look at.
    if (packet.GetDatagramSize() > k_cbMaxSteamNetworkingSocketsMessageSizeSend)
        repeatedLines.Log(spdlog::level::err, connection, "Message larger than the networking layer takes",
                          "Message {} to {:x} takes {} bytes, more than the {} a message may; not sent",
                          message.GetOpcode(), connection, packet.GetDatagramSize(),
                          k_cbMaxSteamNetworkingSocketsMessageSizeSend);
}

void FarlinkServer::OnMessage(const uint8_t* data, uint32_t size, ConnectionId connection)
{
    // A join request from a player only earns a warning, so it is not built:
    // a few bytes can announce a gear list of many megabytes. This is the one
    // check for it; the join request's handler runs only without a player.
    const uint8_t opcode = size == 0 ? 0 : data[0];
    if (opcode == Brannock::AuthenticationRequest::Opcode && players.Get(connection) != nullptr)
    {
        repeatedLines.Log(spdlog::level::warn, connection, "Authentication Request from an authenticated connection",
                          "Authentication Request received from {}, id: {:X} but is already authenticated!",
                          AddressText(connection), connection);
        return;
    }

    // Catching bad_alloc means one packet that cannot be built is only logged, and the loop keeps
    // going. Other exceptions pass through.
    try
    {
        // False also when a String or list of the message could not grow.
        if (!handlers.Dispatch(data, size, connection))
            repeatedLines.Log(spdlog::level::err, connection, "Couldn't parse packet", "Couldn't parse packet from {:x}",
                              connection);
    }
    catch (const std::bad_alloc&)
    {
        repeatedLines.Log(spdlog::level::err, connection, "Out of memory while handling a packet",
                          "Out of memory while handling a packet from {:x}", connection);
    }
}

void FarlinkServer::OnConnected(ConnectionId connection)
{
    // Registers the peer's address with the limiter before the first per-address line about it.
    // Forget in OnDisconnected ends that registration on both of its paths.
    repeatedLines.Connected(connection, GetConnectionInfo(connection).m_addrRemote);
    repeatedLines.LogPerAddress(spdlog::level::info, connection, "Connection received", "Connection received {:x}",
                                connection);
    // The tick is recorded before room is made. The new entry has the latest tick, so it is picked
    // as oldest only on a tie.
    unauthenticated.emplace_back(connection, GetTick());
    MakeRoomForNewConnections();
}

void FarlinkServer::OnDisconnected(ConnectionId connection, uint32_t)
{
    repeatedLines.LogPerAddress(spdlog::level::info, connection, "Connection ended", "Connection ended {:x}",
                                connection);
    ForgetUnauthenticated(connection);
    Player* player = players.Get(connection);
    if (player == nullptr)
    {
        repeatedLines.Forget(connection);
        return;
    }

    Brannock::NotifyPlayerLeft notice;
    notice.id = player->GetId();
    // The mods see the player before Remove takes it out of the registry.
    scripts->OnPlayerLeft(player);
    players.Remove(player);
    players.SendToAll(notice);
    repeatedLines.LogPerAddress(spdlog::level::info, connection, "Players online", "{}/{} player(s) online",
                                players.Size(), settings.MaxPlayers);
    repeatedLines.Forget(connection);
}

void FarlinkServer::BindMessageHandlers()
{
    // Visit calls the lambda once per client message type, and `if constexpr` picks each handler's
    // form at compile time.
    Brannock::ClientMessageTypes::Visit([this](auto tag) {
        using Message = typename decltype(tag)::Type;
        if constexpr (std::is_same_v<Message, Brannock::AuthenticationRequest>)
        {
            // A joining connection has no player yet.
            handlers[Message::Opcode] = [this](Brannock::UniquePtr<Brannock::ClientMessage>& message,
                                               ConnectionId connection) {
                // The cast relies on the table building a message of this type for this opcode.
                HandleAuthenticationRequest(connection, static_cast<Message&>(*message));
            };
        }
        else
        {
            handlers[Message::Opcode] = [this](Brannock::UniquePtr<Brannock::ClientMessage>& message,
                                               ConnectionId connection) {
                Player* player = players.Get(connection);
                if (player == nullptr)
                {
                    repeatedLines.Log(spdlog::level::err, connection, "Connection is not associated with a player",
                                      "Connection {:x} is not associated with a player.", connection);
                    Kick(connection);
                    return;
                }
                // Overload resolution picks the handler. A client message type without a matching
                // HandlePlayerMessage fails to compile.
                HandlePlayerMessage(connection, *player, static_cast<Message&>(*message));
            };
        }
    });
}

Brannock::NotifyPlayerJoined FarlinkServer::MakeJoinNotice(const Player& player)
{
    Brannock::NotifyPlayerJoined notice;
    notice.id = player.GetId();
    notice.movement = player.GetMovement().movement;
    notice.tick = player.GetMovement().tick;
    notice.house = player.GetHouse();
    notice.gender = player.GetGender();

    // Only gear lists that mods set get this large; the player is still
    // spawned everywhere, with the entries that fit.
    const Brannock::Vector<Brannock::GearItem>& gear = player.GetGear();
    // Capped at kMaxGearItems, whatever the mod set.
    const size_t sent = std::min<size_t>(gear.size(), Brannock::Serialization::kMaxGearItems);
    constexpr uint64_t kKindBits = 8;
    // The notice's gear is still empty here, so this counts 8 kind bits plus the fixed fields.
    uint64_t bits = kKindBits + notice.GetBoundBits();
    size_t kept = 0;
    while (kept < sent)
    {
        const uint64_t entryBits = GearEntryBoundBits(gear[kept]);
        // Whole entries are kept in order, stopping at the first that does not fit, even if a
        // later, smaller one would. For example, with a 32,768-bit limit, a base of 200 bits and
        // entries of 1,000 bits, 32 entries are kept: 32,200 bits fit, and 33,200 would not.
        if (bits + entryBits > 8 * uint64_t{kJoinNoticeBytes})
            break;
        bits += entryBits;
        ++kept;
    }
    notice.gear.reserve(kept);
    notice.gear.insert(notice.gear.end(), gear.begin(), gear.begin() + static_cast<ptrdiff_t>(kept));
    if (kept < sent)
        repeatedLines.Log(spdlog::level::warn, player.GetConnection(), "Join notice without all of the gear",
                          "Gear of player {} does not fit a join notice of {} bytes; its first {} of {} entries are "
                          "sent",
                          player.GetId(), kJoinNoticeBytes, kept, sent);
    return notice;
}

std::string FarlinkServer::AddressText(ConnectionId connection) const
{
    // Zeroed, so the string stops at the first NUL even if ToString writes nothing.
    char address[kAddressTextBytes] = {};
    GetConnectionInfo(connection).m_addrRemote.ToString(address, sizeof(address), true);
    return address;
}

void FarlinkServer::HandleAuthenticationRequest(ConnectionId connection, Brannock::AuthenticationRequest& request)
{
    const std::string address = AddressText(connection);
    repeatedLines.LogPerAddress(spdlog::level::info, connection, "Authentication Request received",
                                "Authentication Request received from {}, id: {:X}", address, connection);

    // An exact byte comparison, length included, so a version with trailing bytes is refused.
    if (std::string_view(request.version.data(), request.version.size()) != kVersion)
    {
        repeatedLines.Log(spdlog::level::warn, connection, "> Bad version", "> Bad version {}, id: {:X}",
                          LoggedText(std::string_view(request.version.data(), request.version.size())), connection);
        Kick(connection);
        return;
    }

    // Only players in the world count: connections that have not
    // authenticated hold no place a player could take.
    const size_t count = players.Size();
    // With MaxPlayers 4 and 4 players in the world, the fifth joiner is kicked.
    if (count >= settings.MaxPlayers)
    {
        repeatedLines.Log(spdlog::level::warn, connection, "> Kicking, player limit reached",
                          "> Kicking {:x}, player limit reached {}/{}", connection, count, settings.MaxPlayers);
        Kick(connection);
        return;
    }

    Player* player = players.Create(connection);
    if (player == nullptr)
    {
        repeatedLines.Log(spdlog::level::err, connection, "> Kicking, no memory for a player",
                          "> Kicking {:x}, no memory for a player", connection);
        Kick(connection);
        return;
    }
    repeatedLines.LogPerAddress(spdlog::level::info, connection, "Create player",
                                "Create player with id {} and connection {}", player->GetId(), connection);
    // Removed from the time-out list only once a player exists. Each failed path above kicks the
    // connection instead.
    ForgetUnauthenticated(connection);
    // With GetTick at 5,000, the first pose is stamped 4,900.
    player->SetMovement(request.movement, static_cast<uint64_t>(GetTick() - kJoinPoseAgeMs));
    player->SetGender(request.gender);
    player->SetHouse(request.house);
    // The request's gear is moved out rather than copied.
    player->SetGear(std::move(request.gear));

    // Built once and sent to every other player. Each of the others' notices to the joiner is
    // built inside the loop.
    const Brannock::NotifyPlayerJoined joinNotice = MakeJoinNotice(*player);
    const Brannock::NotifyWorldUpdate worldUpdate = world.MakeUpdate();
    const Brannock::AuthenticationResponse response;

    // The response and world update go out before any join notice about the others.
    Send(connection, response);
    Send(connection, worldUpdate);

    for (const auto& entry : players)
    {
        const Player& other = *entry.second;
        if (&other == player)
            continue;
        other.Send(joinNotice);
        Send(connection, MakeJoinNotice(other));
    }

    // The mods hear of the joiner only after every notice has been sent.
    scripts->OnPlayerJoined(player);
    repeatedLines.LogPerAddress(spdlog::level::info, connection, "Players online", "{}/{} player(s) online",
                                players.Size(), settings.MaxPlayers);
}

void FarlinkServer::HandleCharacterMoveRequest(ConnectionId, Player& player, Brannock::CharacterMoveRequest& request)
{
    player.SetMovement(request.movement, request.tick);

    Brannock::NotifyCharacterMove move;
    move.id = player.GetId();
    move.tick = request.tick;
    // Read back from the player rather than copied from the request, so the notice carries what
    // SetMovement stored.
    move.movement = player.GetMovement().movement;

    for (const auto& entry : players)
    {
        if (entry.second.get() != &player)
            Send(entry.second->GetConnection(), move);
    }
}

void FarlinkServer::HandleSendChatMessageRequest(ConnectionId, Player&, Brannock::SendChatMessageRequest&)
{
    // Chat is accepted from players and goes nowhere.
}
