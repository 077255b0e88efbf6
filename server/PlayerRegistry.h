#pragma once

#include "framework/Containers.h"
#include "framework/Map.h"
#include "server/Player.h"

#include <cstddef>

// The server's players by connection id, at most one per connection. Owns
// every Player; records come from the default allocator and go back to it.
// Main thread only.
class PlayerRegistry
{
public:
    using Entries = Brannock::Map<Brannock::ConnectionId, Brannock::UniquePtr<Player>>;

    PlayerRegistry() = default;
    PlayerRegistry(const PlayerRegistry&) = delete;
    PlayerRegistry& operator=(const PlayerRegistry&) = delete;

    // The player of `connection`: the existing one unchanged, or a new one.
    // Null when the memory for a new player cannot be had.
    Player* Create(Brannock::ConnectionId connection);
    // Null when the connection has no player.
    Player* Get(Brannock::ConnectionId connection) const;
    // Destroys the player; pointers to it are invalid afterwards.
    void Remove(Player* player);

    // Player::Send to every player, in iteration order.
    void SendToAll(const Brannock::ServerMessage& message) const;

    size_t Size() const { return players.size(); }

    // Iteration follows the map's internal order (the hash of the connection
    // id), not the order of joining. Each element is a pair whose second is
    // the UniquePtr<Player>. The registry must not change during iteration.
    Entries::const_iterator begin() const { return players.cbegin(); }
    Entries::const_iterator end() const { return players.cend(); }

private:
    Entries players;
};
