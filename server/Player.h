#pragma once

#include "framework/Containers.h"
#include "framework/Server.h"
#include "protocol/GearItem.h"
#include "protocol/Movement.h"

#include <cstdint>

namespace Brannock
{
    struct ServerMessage;
}

// The server's record of one authenticated connection. Owned by the
// PlayerRegistry; main thread only.
class Player
{
public:
    // A pose and when it was taken: milliseconds of the server's clock (as the
    // client's synchronised clock estimates it, for a reported move).
    struct TimePoint
    {
        uint64_t tick = 0;
        Brannock::Movement movement;
    };

    // Takes the next id of the process-wide counter (ids start at 0 and are
    // never reused). The creator logs the new player, so that it can limit
    // that line per source address as it does the other lines of a join.
    explicit Player(Brannock::ConnectionId connection);

    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    uint32_t GetId() const { return id; }
    Brannock::ConnectionId GetConnection() const { return connection; }

    const TimePoint& GetMovement() const { return movement; }
    void SetMovement(const Brannock::Movement& pose, uint64_t tick);

    uint8_t GetHouse() const { return house; }
    void SetHouse(uint8_t value) { house = value; }
    uint8_t GetGender() const { return gender; }
    void SetGender(uint8_t value) { gender = value; }

    const Brannock::Vector<Brannock::GearItem>& GetGear() const { return gear; }
    // Replaces the gear list; the old items are destroyed.
    void SetGear(Brannock::Vector<Brannock::GearItem> items);

    // Sends to this player's connection through the running server; nothing
    // happens when no server runs. Failures are not reported.
    void Send(const Brannock::ServerMessage& message) const;

private:
    uint32_t id;
    Brannock::ConnectionId connection;
    TimePoint movement;
    uint8_t house = 0;
    uint8_t gender = 0;
    Brannock::Vector<Brannock::GearItem> gear;
};
