#pragma once

#include "framework/Containers.h"
#include "protocol/GearItem.h"
#include "protocol/Movement.h"

#include <cstddef>
#include <cstdint>
#include <list>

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
        ~RemotePlayer();

        RemotePlayer(const RemotePlayer&) = delete;
        RemotePlayer& operator=(const RemotePlayer&) = delete;

        // Inserts the pose in time order (after poses of the same time).
        void AddSnapshot(std::uint64_t time, const Brannock::Movement& movement);

        // Takes off every piece the character wears, then puts on `gear` in
        // order, each piece in its own slot.
        void ApplyGear(const Brannock::Vector<Brannock::GearItem>& gear);

        // Moves the character to its pose at now - kRenderDelayMs (now: the
        // synchronised clock's tick). Nothing with fewer than two snapshots.
        // Allocates nothing; drops only snapshots already passed.
        void Update(std::uint64_t now);

        // The spawned character, or null.
        void* Actor() const { return m_actor; }
        std::size_t SnapshotCount() const { return m_snapshots.size(); }

    private:
        struct MovementSnapshot
        {
            std::uint64_t time;
            Brannock::Movement movement;
        };

        void* m_actor = nullptr;
        std::list<MovementSnapshot> m_snapshots;
        float m_lastSpeed = 0.0f;
    };
}
