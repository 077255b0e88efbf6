/*
 * Implements the client's half of the protocol on top of the framework Client. Incoming bytes go
 * through a table of per-opcode handlers, which only record joins, leaves, moves and world
 * updates. At the end of each connection update, OnUpdate turns recorded joins into spawned
 * characters and applies the latest world update, but only while a world and a player controller
 * exist. GameTick, run before the update each host tick, drains queued tasks such as the
 * authentication request queued on connect, sends movement reports on an interval once
 * authenticated, and advances each remote character by the synchronised clock. Lines the server
 * can provoke repeatedly go through a limiter keyed by player id or a server-wide source.
 */
#include "client/FarlinkClient.h"

#include "engine/EngineCall.h"
#include "engine/EngineString.h"
#include "engine/EngineWrappers.h"
#include "engine/GameObjectFields.h"
#include "engine/GameValueRanges.h"
#include "engine/HostCallbacks.h"
#include "engine/TextConversion.h"
#include "framework/Buffer.h"
#include "framework/Packet.h"
#include "framework/ScratchAllocator.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include <spdlog/spdlog.h>

namespace Farlink
{
    namespace
    {
        namespace Fields = GameObjectFields;

        // The gender sent when the character's looks sub-object is missing.
        constexpr std::uint8_t kUnknownGender = 0;

        // The limiter's source for lines about the server as a whole; player
        // ids are 32 bits wide, so it names none of them.
        constexpr std::uint64_t kServerSource = UINT64_MAX;

        // Only maxGroups is changed; every other budget field keeps its default.
        RepeatedLineBudget LineBudget()
        {
            RepeatedLineBudget budget;
            budget.maxGroups = FarlinkClient::kLineGroups;
            return budget;
        }

        // Names a limiter source in the lines it writes: the server-wide source reads as the
        // server, any other value as a player id.
        std::string LineSource(std::uint64_t source)
        {
            return source == kServerSource ? std::string("the server") : "player " + std::to_string(source);
        }

        // The UTF-8 text of an engine string, into a framework string.
        Brannock::String Utf8Text(const EngineString& text)
        {
            // A failed conversion (null result) yields an empty string instead of passing a null
            // pointer on.
            const Utf8Conversion conversion(text.Text());
            return Brannock::String(conversion.result != nullptr ? conversion.result : "");
        }

        // The UTF-8 text of an engine name.
        Brannock::String NameText(const EngineName& name)
        {
            EngineString text = NameToString(&name);
            Brannock::String result = Utf8Text(text);
            // The engine string from NameToString is released only after its text was copied into
            // result.
            ReleaseEngineString(&text);
            return result;
        }
    }

    FarlinkClient::FarlinkClient(ClientOwner* owner, const Brannock::TimeSource& time)
        : Brannock::Client(time), m_time(time), m_handlers(), m_lastMovementReportNs(time.NowNs()), m_tasks(),
          m_owner(owner), m_remotePlayers(), m_lines(&LineSource, nullptr, time, LineBudget())
    {
        // Lets the map fill to 90% before it grows.
        m_remotePlayers.max_load_factor(0.9f);
        // Bound in the constructor body, after every member exists, since each handler captures
        // this.
        BindMessageHandlers();
    }

    FarlinkClient::~FarlinkClient() = default;

    void FarlinkClient::BindMessageHandlers()
    {
        // Visit calls the lambda once per server message type with a tag naming that type. Each
        // opcode thus gets a handler that casts to its exact type, and overload resolution picks
        // the matching HandleMessage, or the ServerMessage overload for types without one.
        Brannock::ServerMessageTypes::Visit([this](auto tag) {
            using Message = typename decltype(tag)::Type;
            m_handlers[Message::Opcode] = [this](Brannock::UniquePtr<Brannock::ServerMessage>& received) {
                // Takes the message from the dispatcher's pointer, so it is destroyed when this
                // handler returns, including when HandleMessage throws.
                Brannock::UniquePtr<Message> message(static_cast<Message*>(received.release()));
                HandleMessage(*message);
            };
        });
    }

    void FarlinkClient::OnMessage(const std::uint8_t* data, std::uint32_t size)
    {
        try
        {
            // A false result means no message could be built from the bytes; the line is limited
            // under the server source.
            if (!m_handlers.Dispatch(data, size))
                m_lines.Log(spdlog::level::err, kServerSource, "Couldn't parse packet from server",
                            "Couldn't parse packet from server");
        }
        catch (const std::bad_alloc&)
        {
            // The handler's objects are released on the way out; the host
            // must not see the exception.
            const int opcode = size == 0 ? 0 : data[0];
            // The first byte is logged as the opcode; an empty packet logs 0.
            m_lines.Log(spdlog::level::err, kServerSource, "Out of memory while handling a message",
                        "Out of memory while handling message {} from server; dropped", opcode);
        }
    }

    void FarlinkClient::OnConnected()
    {
        spdlog::info("Connected to server.");
        // The owner is told first, so the connect widget closes and the status widget appears.
        // Authentication is queued instead of sent here because it needs the local character,
        // which GameTick checks before draining the queue.
        m_owner->OnConnected();
        m_tasks.Add([this] { SendAuthenticationRequest(); });
    }

    void FarlinkClient::OnDisconnected(Brannock::DisconnectReason reason)
    {
        spdlog::info("Disconnected from server {}", static_cast<int>(reason));
        m_owner->OnDisconnected(reason);
        // Clearing the players and resetting both flags means the next connection authenticates
        // again and can log the player cap once more.
        ClearRemotePlayers();
        m_authenticated = false;
        m_remotePlayerCapLogged = false;
    }

    void FarlinkClient::OnUpdate()
    {
        // Between worlds nothing is there to spawn in or set the weather of:
        // what arrived waits for the first update of a world with a player
        // controller.
        if (m_inWorld && m_owner->PlayerController() != nullptr)
            ApplyPending();
        // Flush runs on every update, in a world or not, so held-back counts are written when due.
        m_lines.Flush();
    }

    void FarlinkClient::ApplyPending()
    {
        try
        {
            ApplyPendingSpawns();
            ApplyPendingWorldUpdate();
        }
        catch (const std::bad_alloc&)
        {
            // A player left unspawned would stay invisible: a repeated join
            // for a known id changes nothing. Forgotten, its next join spawns it.
            for (const PendingSpawn& pending : m_pendingSpawns)
            {
                auto found = m_remotePlayers.find(pending.id);
                if (found != m_remotePlayers.end() && !found.value()->IsSpawned())
                    m_remotePlayers.erase(found);
            }
            // This also drops entries for players that were spawned or removed, which need nothing
            // more.
            m_pendingSpawns.clear();
            m_lines.Log(spdlog::level::err, kServerSource, "Out of memory while applying messages",
                        "Out of memory while applying the server's messages; some were dropped");
        }
    }

    void FarlinkClient::ApplyPendingSpawns()
    {
        for (PendingSpawn& pending : m_pendingSpawns)
        {
            auto found = m_remotePlayers.find(pending.id);
            // Skips a join whose player left meanwhile or whose character already exists.
            if (found == m_remotePlayers.end() || found.value()->IsSpawned())
                continue;
            RemotePlayer& player = *found.value();
            player.Spawn(m_owner->PlayerController(), pending.gender, pending.house);
            // ApplyGear reports the pieces it left out as two counts; each non-zero count is
            // logged under the player's own source.
            const RemotePlayer::GearLeftOut left = player.ApplyGear(pending.gear);
            if (left.tooLong != 0)
                m_lines.Log(spdlog::level::warn, pending.id, "Gear with a name longer than the game takes",
                            "Gear of player {}: {} piece(s) with a name longer than the game takes left out",
                            pending.id, left.tooLong);
            if (left.pastNameBytes != 0)
                m_lines.Log(spdlog::level::warn, pending.id, "Gear with more names than a character wears",
                            "Gear of player {}: {} piece(s) past the {} bytes of gear names a character wears left "
                            "out",
                            pending.id, left.pastNameBytes, RemotePlayer::kGearNameBytes);
        }
        // Cleared only once every entry was handled; a throw midway leaves the list for
        // ApplyPending's handler.
        m_pendingSpawns.clear();
    }

    void FarlinkClient::ApplyPendingWorldUpdate()
    {
        if (!m_worldUpdatePending)
            return;
        // Cleared before applying, so a field that fails its check is not retried on later
        // updates.
        m_worldUpdatePending = false;
        // A field out of the game's range is not applied; the others are.
        ApplyTimeOfDay(m_pendingWorldUpdate);
        ApplyWeather(m_pendingWorldUpdate);
        ApplySeason(m_pendingWorldUpdate);
        // Not held at the size of the largest weather a server sent.
        m_pendingWorldUpdate.weather.clear();
        m_pendingWorldUpdate.weather.shrink_to_fit();
    }

    void FarlinkClient::OnClockSyncRefused(std::uint64_t serverTimeMs, std::uint64_t estimateMs)
    {
        m_lines.Log(spdlog::level::warn, kServerSource, "Refused a clock sync",
                    "Refused a clock sync of {} ms from the server: further than {} ms from the estimate of {} ms",
                    serverTimeMs, Brannock::SynchronizedClock::kLargestStepMs, estimateMs);
    }

    void FarlinkClient::OnAddressRefused(std::string_view address, std::string_view why)
    {
        spdlog::warn("Not connecting to {}: {}", address, why);
    }

    void FarlinkClient::OnWorldBegin(void*)
    {
        // Only marks the world; spawning waits until OnUpdate also sees a controller.
        m_inWorld = true;
    }

    void FarlinkClient::OnWorldEnd(void*)
    {
        ClearRemotePlayers();
        m_inWorld = false;
    }

    void FarlinkClient::ClearRemotePlayers()
    {
        // Pending spawns go first: each names an id in the map, which the next line empties.
        m_pendingSpawns.clear();
        m_remotePlayers.clear();
    }

    const RemotePlayer* FarlinkClient::FindRemotePlayer(std::uint32_t id) const
    {
        auto found = m_remotePlayers.find(id);
        return found != m_remotePlayers.end() ? found->second.get() : nullptr;
    }

    void* FarlinkClient::LocalCharacter() const
    {
        return Fields::ControlledPawn(m_owner->PlayerController());
    }

    void FarlinkClient::GameTick(void* playerController)
    {
        void* pawn = Fields::ControlledPawn(playerController);
        // Ticks with no pawn, or a pawn that is not a player character, do nothing at all, not
        // even draining tasks.
        if (pawn == nullptr || !Fields::IsOfClass(pawn, PlayerCharacterClass()))
            return;
        if (!m_inWorld || !IsConnected())
            return;

        try
        {
            m_tasks.Drain();
        }
        catch (const std::exception& failure)
        {
            // The tasks behind it stay queued for the next tick.
            spdlog::error("A queued task failed: {}", failure.what());
        }

        const std::int64_t now = m_time.NowNs();
        // With the mark at 1.00 s, a tick at 1.05 s sends nothing, and one at 1.10 s sends and
        // moves the mark to 1.10 s. The mark also advances before authentication, so the first
        // report after it can wait up to one interval.
        if (now - m_lastMovementReportNs >= kMovementReportIntervalNs)
        {
            if (m_authenticated)
                SendMovementReport();
            m_lastMovementReportNs = now;
        }

        // Read once, so every remote character advances to the same tick.
        const std::uint64_t tick = GetClock().GetTick();
        for (auto entry = m_remotePlayers.begin(); entry != m_remotePlayers.end(); ++entry)
            entry.value()->Update(tick);
    }

    void FarlinkClient::SendMovementReport()
    {
        void* character = LocalCharacter();
        if (character == nullptr)
            return;
        const EngineVector position = ReadActorPosition(character);
        const EngineRotation rotation = ReadActorRotation(character);
        Brannock::CharacterMoveRequest report;
        report.movement = Brannock::Movement{position.x, position.y, position.z, Fields::CharacterSpeed(character),
                                             rotation.yaw};
        // Stamped with the same synchronised clock that advances the remote characters.
        report.tick = GetClock().GetTick();
        Send(report);
    }

    void FarlinkClient::SendAuthenticationRequest()
    {
        // Guards a request that runs after the response already arrived in this connection.
        if (m_authenticated)
            return;
        void* character = LocalCharacter();
        // Without a character nothing is sent, and this function queues no second attempt.
        if (character == nullptr)
            return;

        const EngineRotation rotation = ReadActorRotation(character);
        const EngineVector position = ReadActorPosition(character);
        Brannock::AuthenticationRequest request;
        request.version = kVersion;
        request.movement = Brannock::Movement{position.x, position.y, position.z, Fields::CharacterSpeed(character),
                                              rotation.yaw};
        request.gender = Fields::CharacterGender(character, kUnknownGender);
        request.house = GetPlayerHouse(character);
        request.clientState = GetClientStateByte();

        EngineName tag;
        GetCharacterTag(character, tag);
        EngineString tagText = NameToString(&tag);
        EngineArray<GearEntry> entries = GetGearEntries(character);
        for (std::int32_t i = 0; i < entries.count; ++i)
        {
            const GearEntry& entry = entries.data[i];
            Brannock::GearItem item;
            // Each slot is resolved against the character's tag; an empty result (first unit zero)
            // falls back to the entry's own id name.
            EngineString resolved = ResolveGearId(MakeEngineString(tagText.Text()), entry.slot);
            item.id = resolved.Text()[0] != 0 ? Utf8Text(resolved) : NameText(entry.id);
            // Each engine string is released right after its text was copied into the item.
            ReleaseEngineString(&resolved);
            item.variation = NameText(entry.variation);
            item.equipped = entry.equipped != 0;
            item.slot = entry.slot;
            item.extra1 = entry.extra1;
            item.extra2 = entry.extra2;
            request.gear.push_back(std::move(item));
        }
        // The entries and tagText are released only after the loop, since every resolution reads
        // tagText.
        entries.Release();
        ReleaseEngineString(&tagText);

        Send(request);
    }

    bool FarlinkClient::Send(const Brannock::ClientMessage& message)
    {
        Brannock::ScratchAllocator& scratch = Brannock::ScratchAllocator::ForThisThread();
        // The thread's scratch allocator is reset on every path, even when nothing was built.
        if (!IsConnected())
        {
            scratch.Reset();
            return false;
        }
        bool sent = false;
        // The kind byte and the most the message's field list can take.
        const std::uint64_t boundBytes = (8 + message.GetBoundBits() + 7) / 8;
        if (boundBytes <= kSendBufferBytes)
        {
            // Allocations in this scope come from the scratch allocator, which the Reset below
            // empties in one step.
            Brannock::ScopedAllocator current(scratch);
            Brannock::Buffer buffer(kSendBufferBytes);
            // A null buffer means the scratch memory could not hold it; it is treated as not
            // fitting.
            if (buffer.GetData() != nullptr)
            {
                Brannock::Buffer::Writer writer(buffer);
                writer.WriteBits(static_cast<std::uint64_t>(Brannock::PacketKind::Raw), 8);
                message.Serialize(writer);
                // Only the bytes written are sent, not the whole buffer.
                Brannock::PacketView view(buffer.GetData(), static_cast<std::uint32_t>(writer.GetBytePosition()));
                Client::Send(view, 0);
                sent = true;
            }
        }
        scratch.Reset();
        if (!sent)
            spdlog::error("Message {} does not fit the send buffer; not sent", static_cast<int>(message.GetOpcode()));
        return sent;
    }

    void FarlinkClient::HandleAuthenticationResponse(Brannock::AuthenticationResponse&)
    {
        m_authenticated = true;
    }

    // Message types with no handling of their own end here and are destroyed when the handler
    // returns.
    void FarlinkClient::HandleIgnored(Brannock::ServerMessage&)
    {
    }

    void FarlinkClient::HandleNotifyPlayerLeft(Brannock::NotifyPlayerLeft& message)
    {
        // A join of this update that the leave undoes costs no spawn.
        std::erase_if(m_pendingSpawns, [&](const PendingSpawn& pending) { return pending.id == message.id; });
        m_remotePlayers.erase(message.id);
    }

    void FarlinkClient::HandleNotifyPlayerJoined(Brannock::NotifyPlayerJoined& message)
    {
        // A second join for a known id keeps the first character, spawned or
        // still to be: it changes nothing.
        if (m_remotePlayers.count(message.id) != 0)
            return;
        // Tested after the duplicate check, so a repeated join at the cap returns quietly.
        if (m_remotePlayers.size() >= kMaxRemotePlayers)
        {
            if (!m_remotePlayerCapLogged)
                spdlog::warn("The server announced more than {} other players; player {} and those after it are "
                             "not shown",
                             kMaxRemotePlayers, message.id);
            m_remotePlayerCapLogged = true;
            return;
        }
        if (!RemotePlayer::AcceptsPose(message.movement))
        {
            m_lines.Log(spdlog::level::warn, message.id, "Join with a pose the game cannot take",
                        "Join of player {} with a pose the game cannot take; not shown", message.id);
            return;
        }
        // The character is spawned and dressed at the end of the update
        // (OnUpdate), or between worlds at the end of the first update of the
        // next one, unless a later message removes it first; moves that come
        // meanwhile are kept.
        Brannock::UniquePtr<RemotePlayer> player = Brannock::MakeUnique<RemotePlayer>(message.movement, message.tick);
        // The shown check treats a null result as the failure, with no exception.
        if (!player)
        {
            m_lines.Log(spdlog::level::err, message.id, "No memory for the character",
                        "No memory for the character of player {}; not shown", message.id);
            return;
        }
        // The pending entry takes the message's gear by move; the message itself is destroyed when
        // its handler returns.
        m_pendingSpawns.push_back(PendingSpawn{message.id, message.gender, message.house, std::move(message.gear)});
        m_remotePlayers.try_emplace(message.id, std::move(player));
    }

    void FarlinkClient::HandleNotifyCharacterMove(Brannock::NotifyCharacterMove& message)
    {
        auto found = m_remotePlayers.find(message.id);
        if (found == m_remotePlayers.end())
        {
            // The server goes on relaying the moves of players dropped at the
            // world's end until they join again.
            m_lines.Log(spdlog::level::err, message.id, "Received movement update for player",
                        "Received movement update for player {} that does not exist locally", message.id);
            return;
        }
        if (!RemotePlayer::AcceptsPose(message.movement))
        {
            m_lines.Log(spdlog::level::warn, message.id, "Movement update with a value the game cannot take",
                        "Movement update for player {} with a value the game cannot take; dropped", message.id);
            return;
        }
        // The snapshot carries both the server's tick and the local clock's tick at arrival.
        found.value()->AddSnapshot(message.tick, message.movement, GetClock().GetTick());
    }

    void FarlinkClient::HandleNotifyWorldUpdate(Brannock::NotifyWorldUpdate& message)
    {
        // Only the latest world update of an update reaches the game (OnUpdate).
        m_pendingWorldUpdate.hour = message.hour;
        m_pendingWorldUpdate.minute = message.minute;
        m_pendingWorldUpdate.second = message.second;
        m_pendingWorldUpdate.day = message.day;
        m_pendingWorldUpdate.month = message.month;
        m_pendingWorldUpdate.year = message.year;
        // The weather string is copied; ApplyPendingWorldUpdate frees its capacity once applied.
        m_pendingWorldUpdate.weather = message.weather;
        m_pendingWorldUpdate.season = message.season;
        m_worldUpdatePending = true;
    }

    void FarlinkClient::ApplyTimeOfDay(const Brannock::NotifyWorldUpdate& message)
    {
        if (!GameValueRanges::IsTimeOfDay(message.hour, message.minute, message.second))
        {
            m_lines.Log(spdlog::level::warn, kServerSource, "World update with a time of day out of range",
                        "World update with the time of day {}:{}:{}, out of range; the time was not applied",
                        message.hour, message.minute, message.second);
            return;
        }
        // The game keeps its own date; only the time of day comes from the server.
        void* timeObject = GetTimeObject();
        if (timeObject == nullptr)
        {
            m_lines.Log(spdlog::level::warn, kServerSource, "The game has no time object",
                        "The game has no time object; the time of day was not applied");
            return;
        }
        // Read one by one: the order of evaluation of call arguments is the compiler's.
        const std::int32_t day = GetDay();
        const std::int32_t month = GetMonth();
        const std::int32_t year = GetYear();
        SetTimeAndDate(timeObject, message.hour, message.minute, message.second, day, month, year);
    }

    void FarlinkClient::ApplyWeather(const Brannock::NotifyWorldUpdate& message)
    {
        // A name the game cannot hold is rejected whole rather than cut.
        if (!FitsEngineName(message.weather.c_str()))
        {
            m_lines.Log(spdlog::level::warn, kServerSource, "World update with a weather name too long",
                        "World update with a weather name of {} bytes, longer than the game takes ({} units); the "
                        "weather was not applied",
                        message.weather.size(), GameValueRanges::kLongestNameUnits);
            return;
        }
        void* world = PlayerControllerWorld(m_owner->PlayerController());
        if (world == nullptr)
        {
            m_lines.Log(spdlog::level::warn, kServerSource, "The player controller has no world",
                        "The player controller has no world; the weather was not applied");
            return;
        }
        void* weatherObject = nullptr;
        // Looked up before SetWeather so its field can be cleared afterwards; a missing weather
        // object only skips that write.
        GetWeatherObject(world, weatherObject);
        EngineNameText weather = MakeEngineNameFromUtf8(message.weather.c_str());
        SetWeather(world, weather.name, true);
        // The name's text is released after SetWeather used the name.
        ReleaseEngineString(&weather.text);
        if (weatherObject != nullptr)
            Fields::Write<std::uint64_t>(weatherObject, Fields::kWeatherPending, 0);
    }

    void FarlinkClient::ApplySeason(const Brannock::NotifyWorldUpdate& message)
    {
        if (!GameValueRanges::IsSeason(message.season))
        {
            m_lines.Log(spdlog::level::warn, kServerSource, "World update with a season out of range",
                        "World update with season {}, out of range (0 to {}); the season was not applied",
                        message.season, GameValueRanges::kLargestSeason);
            return;
        }
        // The checked season goes both to the global and to the season object.
        SetSeasonGlobal(message.season);
        SetSeason(GetSeasonObject(), message.season);
    }
}
