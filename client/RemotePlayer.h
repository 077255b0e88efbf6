#pragma once

#include "framework/Containers.h"
#include "protocol/GearItem.h"
#include "protocol/Movement.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace Farlink
{
    // The local character standing in for one other player: spawned in the
    // game on construction, removed on destruction, and placed every tick
    // where the player was 300 ms earlier, interpolated between the relayed
    // poses around that moment. Game thread only.
    //
    // When the game gives no character (spawn missing or refused), the proxy
    // is inert: it keeps its snapshots but makes no further engine call.
    class RemotePlayer
    {
    public:
        // How far behind the synchronised clock characters are shown.
        static constexpr std::uint64_t kRenderDelayMs = 300;
        // Crossing this speed switches the character's movement state.
        static constexpr float kMovementStateSpeed = 30.0f;

        // Spawns the character at the movement's position, with the look of
        // house and gender, in the controller's world; the first snapshot is
        // {time, movement}. The player id is not kept.
        RemotePlayer(std::uint32_t playerId, const Brannock::Movement& movement, std::uint64_t time,
                     void* playerController, std::uint8_t gender, std::uint8_t house);
        // A proxy whose character is not spawned yet: it keeps its snapshots
        // (the first {time, movement}) and makes no engine call until Spawn.
        RemotePlayer(const Brannock::Movement& movement, std::uint64_t time);
        ~RemotePlayer();

        // Spawns the character at the first snapshot's position with the look
        // of house and gender in the controller's world; only once.
        void Spawn(void* playerController, std::uint8_t gender, std::uint8_t house);
        bool IsSpawned() const { return m_spawned; }

        RemotePlayer(const RemotePlayer&) = delete;
        RemotePlayer& operator=(const RemotePlayer&) = delete;

        // The poses a character keeps at most. Rendering 300 ms behind needs
        // the last pose before the render time and those after it: at the 10
        // moves a second a player reports, a handful.
        static constexpr std::size_t kMaxSnapshots = 64;

        // Inserts the pose in time order (after poses of the same time),
        // searching from the newest, so that a pose arriving in order costs
        // the same however many are kept. First lets go of the poses that
        // rendering at `now` (the synchronised clock's tick; 0 while it is
        // not known) has passed, as Update does, so that poses do not pile up
        // while the game does not update the character. When kMaxSnapshots are
        // kept, the latest of them and the new one is dropped: the earliest
        // are the ones rendering reaches first.
        void AddSnapshot(std::uint64_t time, const Brannock::Movement& movement, std::uint64_t now = 0);

        // The gear names one character wears at most, in UTF-8 bytes of ids
        // and variations together: every name becomes an engine name, which the
        // engine keeps for the rest of the process. A character of the game
        // wears a few dozen pieces with names of a few dozen bytes.
        static constexpr std::size_t kGearNameBytes = 8 * 1024;

        struct GearLeftOut
        {
            // Pieces whose id or variation is longer than the engine makes a name of.
            std::size_t tooLong = 0;
            // Pieces past kGearNameBytes.
            std::size_t pastNameBytes = 0;
        };
        // Takes off every piece the character wears, then puts on `gear` in
        // order, each piece in its own slot. A piece whose id or variation is
        // longer than the engine makes a name of is left out, and so is every
        // piece whose names would take the character's gear past
        // kGearNameBytes.
        GearLeftOut ApplyGear(const Brannock::Vector<Brannock::GearItem>& gear);

        // Whether a relayed pose can be shown: every value finite and no larger
        // than kLargestPoseValue, so that whatever Update interpolates between
        // two such poses stays finite.
        static bool AcceptsPose(const Brannock::Movement& movement);
        static constexpr float kLargestPoseValue = 8.5e37f; // a quarter of the largest float

        // Moves the character to its pose at now - kRenderDelayMs (now: the
        // synchronised clock's tick). Nothing with fewer than two snapshots.
        // Allocates nothing; drops only snapshots already passed.
        void Update(std::uint64_t now);

        // The spawned character, or null.
        void* Actor() const { return m_actor; }
        std::size_t SnapshotCount() const { return m_count; }

    private:
        struct MovementSnapshot
        {
            std::uint64_t time;
            Brannock::Movement movement;
        };
        static_assert((kMaxSnapshots & (kMaxSnapshots - 1)) == 0, "the ring wraps by a mask");

        // The i-th snapshot, oldest first.
        MovementSnapshot& At(std::size_t i) { return m_ring[(m_oldest + i) & (kMaxSnapshots - 1)]; }
        void DropOldest();
        // Lets go of the oldest snapshots while the second-oldest lies before
        // `render`; two always stay.
        void DropPassed(std::uint64_t render);

        void* m_actor = nullptr;
        bool m_spawned = false;
        // The joining pose, where Spawn places the character.
        Brannock::Movement m_spawnPosition{};
        // The snapshots in time order, in a ring that never allocates.
        std::array<MovementSnapshot, kMaxSnapshots> m_ring{};
        std::size_t m_oldest = 0;
        std::size_t m_count = 0;
        float m_lastSpeed = 0.0f;
    };
}
