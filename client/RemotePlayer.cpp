/*
 * Keeps each remote player as a ring of time-ordered movement snapshots plus an optional engine
 * character. AddSnapshot inserts relayed poses, and Update replays them 300 ms behind the
 * synchronised clock, interpolating position, speed and yaw between the two snapshots around the
 * render time. Spawn builds the look path from house and gender and asks the engine for a
 * character once, and ApplyGear rebuilds its gear under a byte budget. Without a character,
 * snapshots are still trimmed but no engine call is made.
 */
#include "client/RemotePlayer.h"

#include "client/Math.h"
#include "engine/ActorFunctions.h"
#include "engine/EngineCall.h"
#include "engine/EngineString.h"
#include "engine/EngineWrappers.h"
#include "engine/GameObjectFields.h"
#include "engine/ScrambledText.h"
#include "engine/TextConversion.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

namespace Farlink
{
    namespace
    {
        namespace Fields = GameObjectFields;

        // Identifiers of the game's remote-character class and looks.
        constexpr ScrambledText kRiderType(u"BP_RemoteRider_C");
        constexpr ScrambledText kLookPrefix(u"/Game/Riders/Looks/Rider_");
        constexpr ScrambledText kHouse0(u"Gryphon_");
        constexpr ScrambledText kHouse1(u"Stag_");
        constexpr ScrambledText kHouse2(u"Raven_");
        constexpr ScrambledText kHouse3(u"Boar_");
        constexpr ScrambledText kHouseOther(u"Unsworn_");

        // The t used when two snapshots share one time.
        const float kSameTimeFactor = std::bit_cast<float>(0x38D1B717u);
        // Degrees to radians, one unit in the last place above the nearest f32.
        const float kRadiansPerDegree = std::bit_cast<float>(0x3C8EFA36u);

        // Houses 0 to 3 each have their own part; any other value, such as 7, falls back to the
        // unsworn part.
        std::u16string HousePart(std::uint8_t house)
        {
            switch (house)
            {
            case 0:
                return kHouse0.Reveal();
            case 1:
                return kHouse1.Reveal();
            case 2:
                return kHouse2.Reveal();
            case 3:
                return kHouse3.Reveal();
            default:
                return kHouseOther.Reveal();
            }
        }

        // Fixed part, house part, gender part, then the variant.
        std::u16string AppearanceText(std::uint8_t gender, std::uint8_t house)
        {
            // For gender 0 and house 2 this yields the prefix, then Raven_, then M_1; any nonzero
            // gender gives F.
            std::u16string text = kLookPrefix.Reveal();
            text += HousePart(house);
            // The gender letter and the variant are single units, too short
            // to hide: they are written as units, not held as texts.
            text += gender == 0 ? u'M' : u'F';
            text += u'_';
            text += u'1';
            return text;
        }

        float Lerp(float from, float to, float t)
        {
            return (to - from) * t + from;
        }

        // Saturating: a clock younger than the delay renders at its start.
        std::uint64_t RenderTime(std::uint64_t now)
        {
            // With the 300 ms delay, now 1000 renders at 700 and now 200 at 0, rather than
            // wrapping the unsigned subtraction.
            return now > RemotePlayer::kRenderDelayMs ? now - RemotePlayer::kRenderDelayMs : 0;
        }
    }

    RemotePlayer::RemotePlayer(std::uint32_t, const Brannock::Movement& movement, std::uint64_t time,
                               void* playerController, std::uint8_t gender, std::uint8_t house)
        : RemotePlayer(movement, time)
    {
        Spawn(playerController, gender, house);
    }

    RemotePlayer::RemotePlayer(const Brannock::Movement& movement, std::uint64_t time)
    {
        m_ring[0] = MovementSnapshot{time, movement};
        m_count = 1;
        m_spawnPosition = movement;
    }

    void RemotePlayer::Spawn(void* playerController, std::uint8_t gender, std::uint8_t house)
    {
        // The flag is set before the engine is asked, so a refused or skipped spawn is not retried
        // and the proxy stays inert.
        if (m_spawned)
            return;
        m_spawned = true;

        EngineTransform transform;
        transform.translation[0] = m_spawnPosition.x;
        transform.translation[1] = m_spawnPosition.y;
        transform.translation[2] = m_spawnPosition.z;

        const std::u16string appearanceText = AppearanceText(gender, house);
        const std::u16string typeText = kRiderType.Reveal();
        EngineString appearance = MakeEngineString(appearanceText.c_str());
        EngineName typeName;
        MakeEngineName(&typeName, typeText.c_str(), 1);

        // Without destroy a spawned character could never be removed again.
        if (ActorFunctionsReady())
            m_actor = SpawnActor(PlayerControllerWorld(playerController), transform, typeName, appearance);
        ReleaseEngineString(&appearance);
    }

    RemotePlayer::~RemotePlayer()
    {
        if (m_actor != nullptr)
            DestroyActor(m_actor);
    }

    void RemotePlayer::DropOldest()
    {
        // The mask wraps the index: with 64 slots, oldest 63 becomes 0.
        m_oldest = (m_oldest + 1) & (kMaxSnapshots - 1);
        --m_count;
    }

    void RemotePlayer::DropPassed(std::uint64_t render)
    {
        // Times 100, 200, 300 with render 250 drop only 100, leaving 200 and 300 to bracket the
        // render time.
        while (m_count > 2 && At(1).time < render)
            DropOldest();
    }

    void RemotePlayer::AddSnapshot(std::uint64_t time, const Brannock::Movement& movement, std::uint64_t now)
    {
        DropPassed(RenderTime(now));
        std::size_t at = m_count;
        // Only strictly later poses are stepped over; a pose arriving in order stops the search at
        // once with at equal to m_count.
        while (at > 0 && At(at - 1).time > time)
            --at;
        if (m_count == kMaxSnapshots)
        {
            // When full, a pose newer than every kept one is itself discarded; otherwise the
            // shorter count lets the shift below overwrite the newest kept slot.
            if (at == m_count)
                return;
            --m_count;
        }
        // Moves later snapshots one slot toward the newest to open slot at; when not full,
        // At(m_count) is the free slot past the end.
        for (std::size_t i = m_count; i > at; --i)
            At(i) = At(i - 1);
        At(at) = MovementSnapshot{time, movement};
        ++m_count;
    }

    bool RemotePlayer::AcceptsPose(const Brannock::Movement& movement)
    {
        for (const float value : {movement.x, movement.y, movement.z, movement.speed, movement.yaw})
        {
            // The negated less-or-equal also rejects NaN, for which every comparison is false, as
            // well as infinities.
            if (!(std::fabs(value) <= kLargestPoseValue))
                return false;
        }
        return true;
    }

    RemotePlayer::GearLeftOut RemotePlayer::ApplyGear(const Brannock::Vector<Brannock::GearItem>& gear)
    {
        GearLeftOut left;
        // Which pieces go on, in order: the same whether or not there is a character.
        std::size_t nameBytes = 0;
        const auto wearable = [&](const Brannock::GearItem& item) {
            if (!FitsEngineName(item.id.c_str()) || !FitsEngineName(item.variation.c_str()))
            {
                ++left.tooLong;
                return false;
            }
            const std::size_t bytes = item.id.size() + item.variation.size();
            // Comparing against the remaining budget cannot overflow, and nameBytes never exceeds
            // kGearNameBytes. A rejected piece does not stop later ones: with 8100 bytes used, 100
            // bytes is left out but 50 still fits.
            if (bytes > kGearNameBytes - nameBytes)
            {
                ++left.pastNameBytes;
                return false;
            }
            nameBytes += bytes;
            return true;
        };
        if (m_actor == nullptr)
        {
            for (const Brannock::GearItem& item : gear)
                wearable(item);
            return left;
        }
        EngineArray<GearEntry> entries = GetGearEntries(m_actor);
        // Every listed slot is cleared before new gear goes on; the list is released only after
        // the loop.
        for (std::int32_t i = 0; i < entries.count; ++i)
            RemoveGearSlot(m_actor, entries.data[i].slot, true);
        for (const Brannock::GearItem& item : gear)
        {
            if (!wearable(item))
                continue;
            EngineNameText id = MakeEngineNameFromUtf8(item.id.c_str());
            EngineNameText variation = MakeEngineNameFromUtf8(item.variation.c_str());
            GearEntry entry;
            entry.id = id.name;
            entry.variation = variation.name;
            entry.equipped = item.equipped ? 1 : 0;
            entry.slot = item.slot;
            entry.extra1 = item.extra1;
            entry.extra2 = item.extra2;
            AddGearEntry(m_actor, entry, true);
            // The entry holds id.name and variation.name; the texts built alongside them are
            // released once the entry is added.
            ReleaseEngineString(&id.text);
            ReleaseEngineString(&variation.text);
        }
        entries.Release();
        return left;
    }

    void RemotePlayer::Update(std::uint64_t now)
    {
        // A single snapshot gives nothing to interpolate, and nothing is dropped.
        if (m_count < 2)
            return;
        const std::uint64_t render = RenderTime(now);
        // An inert proxy still lets passed snapshots go.
        DropPassed(render);
        if (m_actor == nullptr)
            return;
        const MovementSnapshot& a = At(0);
        const MovementSnapshot& b = At(1);

        float t = kSameTimeFactor;
        // Snapshots stay in time order, so b.time is never below a.time and the difference cannot
        // wrap.
        const auto span = static_cast<float>(b.time - a.time);
        if (span > 0)
            // Before the oldest pose the character waits there: no extrapolation backwards.
            t = render > a.time ? static_cast<float>(render - a.time) / span : 0.0f;
        // Clamping at 1 holds the character on the newest pose once rendering passes it, instead
        // of extrapolating forward.
        t = Math::Min(t, 1.0f);

        const Brannock::Movement& from = a.movement;
        const Brannock::Movement& to = b.movement;
        const EngineVector position{Lerp(from.x, to.x, t), Lerp(from.y, to.y, t), Lerp(from.z, to.z, t)};
        const float speed = Lerp(from.speed, to.speed, t);
        // Yaw turns the shorter way: 350 to 10 at t 0.5 gives 20 * 0.5 + 350 = 360, and the
        // remainder brings it to 0.
        const float yaw = Math::Mod(Math::DeltaAngle(from.yaw, to.yaw, false) * t + from.yaw, 360.0f);
        const float radians = yaw * kRadiansPerDegree;
        const EngineVector direction{std::cos(radians), std::sin(radians), 0.0f};

        // Only a strict crossing switches state; m_lastSpeed starts at 0, so the first update
        // above 30 selects the fast state, and exactly 30 switches nothing.
        if (m_lastSpeed > kMovementStateSpeed && speed < kMovementStateSpeed)
            SwitchMovementState(m_actor, Fields::Read<std::uint64_t>(m_actor, Fields::kCharacterSlowState), true);
        else if (m_lastSpeed < kMovementStateSpeed && speed > kMovementStateSpeed)
            SwitchMovementState(m_actor, Fields::Read<std::uint64_t>(m_actor, Fields::kCharacterFastState), true);
        m_lastSpeed = speed;

        HitRecord hit;
        // The character is placed, then turned to the yaw, then driven at the interpolated speed
        // along the yaw's horizontal direction.
        PlaceActor(m_actor, position, false, hit, true);
        TurnActor(m_actor, EngineRotation{0.0f, yaw, 0.0f}, true);
        DriveCharacter(m_actor, speed, direction);
    }
}
