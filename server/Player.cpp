/*
 * Holds one connection's player state (id, pose with tick, house, gender, gear) and sends messages
 * to it through the global running server.
 */
#include "server/Player.h"

#include "server/RunningServer.h"

#include <atomic>
#include <utility>

namespace
{
    // fetch_add hands out 0, 1, 2, … in creation order.
    std::atomic<uint32_t> g_nextPlayerId{0};
}

Player::Player(Brannock::ConnectionId connection)
    : id(g_nextPlayerId.fetch_add(1)), connection(connection)
{
}

void Player::SetMovement(const Brannock::Movement& pose, uint64_t tick)
{
    movement.movement = pose;
    movement.tick = tick;
}

void Player::SetGear(Brannock::Vector<Brannock::GearItem> items)
{
    gear = std::move(items);
}

void Player::Send(const Brannock::ServerMessage& message) const
{
    // Send is skipped when no server is running.
    if (g_FarlinkServer != nullptr)
        g_FarlinkServer->Send(connection, message);
}
