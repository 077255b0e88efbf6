#pragma once

#include "scripting/LuaValue.h"
#include "server/Player.h"

// The server's own types as mods see them. Main thread only, like every Lua
// state of the server.

// Registers the usertypes World, GearItem and Player as globals of those
// names (World and GearItem with a default constructor under "new"), the gear
// list container and the opaque value that reading a player's `movement`
// gives. Throws Lua::Error on a Lua error while registering.
void RegisterLuaApi(lua_State* L);

namespace Lua
{
    // A Player crosses into Lua as a handle on the player of its connection:
    // every use looks the player up in the running server's registry and raises
    // "Player <id> has left the server" once that player is gone (a later
    // player on the same connection has another id), so a kept value never
    // reaches a removed record. The pointer must be a live player.
    template <>
    struct Value<Player*>
    {
        static void Push(lua_State* L, Player* player);
    };
}
