/*
 * Owns Player records in a map keyed by connection id and creates, looks up, removes and
 * broadcasts to them.
 */
#include "server/PlayerRegistry.h"

#include <utility>

Player* PlayerRegistry::Create(Brannock::ConnectionId connection)
{
    // A second Create for the same connection returns the first player, so no connection gets two.
    if (Player* existing = Get(connection))
        return existing;
    Brannock::UniquePtr<Player> player = Brannock::MakeUnique<Player>(connection);
    // A null result here means the allocation failed; the map is left unchanged.
    if (!player)
        return nullptr;
    // The raw pointer is taken before ownership moves into the map, and stays valid until Remove.
    Player* created = player.get();
    players.emplace(connection, std::move(player));
    return created;
}

Player* PlayerRegistry::Get(Brannock::ConnectionId connection) const
{
    const auto found = players.find(connection);
    return found == players.end() ? nullptr : found->second.get();
}

void PlayerRegistry::Remove(Player* player)
{
    // Erasing by the player's connection destroys the record through its UniquePtr.
    if (player != nullptr)
        players.erase(player->GetConnection());
}

void PlayerRegistry::SendToAll(const Brannock::ServerMessage& message) const
{
    for (const auto& entry : players)
        entry.second->Send(message);
}
