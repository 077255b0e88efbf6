/*
 * Exposes the server's World, gear items, players and gear lists to Lua mods. It builds member
 * tables for the binding layer and registers them in RegisterLuaApi. Players cross into Lua only
 * as PlayerHandle holders, which keep a connection and an id and look the player up again on each
 * use instead of keeping a pointer.
 */
#include "scripting/LuaApi.h"

#include "scripting/LuaContainer.h"
#include "scripting/LuaUsertype.h"
#include "server/PlayerRegistry.h"
#include "server/RunningServer.h"
#include "server/World.h"

#include <string>

namespace
{
    using GearList = Brannock::Vector<Brannock::GearItem>;

    class PlayerHandle final : public Lua::Holder
    {
    public:
        explicit PlayerHandle(const Player& player) : connection(player.GetConnection()), id(player.GetId()) {}

        void* Resolve(lua_State*, int) override
        {
            // With no running server, the player counts as gone and the same error is raised.
            Player* player = g_FarlinkServer == nullptr ? nullptr : g_FarlinkServer->GetPlayers().Get(connection);
            // The id check tells a later player who took over the same connection apart from the
            // one this handle was made for.
            if (player == nullptr || player->GetId() != id)
                throw Lua::Error("Player " + std::to_string(id) + " has left the server");
            return player;
        }

    private:
        Brannock::ConnectionId connection;
        uint32_t id;
    };

    using WorldMembers = Lua::Members<World>;
    // Each property pairs a getter with a setter, so Lua can both read and assign these fields of
    // the world; RpcSet is offered as a method.
    constexpr Lua::Member kWorldMembers[] = {
        WorldMembers::Property<&World::GetHour, &World::SetHour>("hour"),
        WorldMembers::Property<&World::GetMinute, &World::SetMinute>("minute"),
        WorldMembers::Property<&World::GetSecond, &World::SetSecond>("second"),
        WorldMembers::Property<&World::GetDay, &World::SetDay>("day"),
        WorldMembers::Property<&World::GetMonth, &World::SetMonth>("month"),
        WorldMembers::Property<&World::GetYear, &World::SetYear>("year"),
        WorldMembers::Property<&World::GetSeason, &World::SetSeason>("season"),
        WorldMembers::Property<&World::GetWeather, &World::SetWeather>("weather"),
        WorldMembers::Method<&World::RpcSet>("RpcSet"),
    };
    // Passing Construct gives World a default constructor in Lua; kPlayerType below passes none,
    // so mods cannot create players.
    constexpr Lua::TypeInfo kWorldType{kWorldMembers, &WorldMembers::Construct};

    using GearMembers = Lua::Members<Brannock::GearItem>;
    constexpr Lua::Member kGearItemMembers[] = {
        GearMembers::Field<&Brannock::GearItem::id>("id"),
        GearMembers::Field<&Brannock::GearItem::variation>("variation"),
        GearMembers::Field<&Brannock::GearItem::equipped>("equipped"),
        GearMembers::Field<&Brannock::GearItem::slot>("slot"),
    };
    constexpr Lua::TypeInfo kGearItemType{kGearItemMembers, &GearMembers::Construct};

    // Assigning `movement` takes a value read from some player's `movement`
    // and sets both the pose and its time.
    void SetMovement(Player& player, const Player::TimePoint& point)
    {
        player.SetMovement(point.movement, point.tick);
    }

    using PlayerMembers = Lua::Members<Player>;
    constexpr Lua::Member kPlayerMembers[] = {
        PlayerMembers::Property<&Player::GetGender, &Player::SetGender>("gender"),
        PlayerMembers::Property<&Player::GetHouse, &Player::SetHouse>("house"),
        PlayerMembers::Property<&Player::GetId>("id"),
        PlayerMembers::Property<&Player::GetGear, &Player::SetGear>("gear"),
        PlayerMembers::Property<&Player::GetMovement, &SetMovement>("movement"),
    };
    constexpr Lua::TypeInfo kPlayerType{kPlayerMembers};

    // No member: a mod can keep and assign the value but read nothing of it.
    constexpr Lua::TypeInfo kOpaqueType{};
}

void RegisterLuaApi(lua_State* L)
{
    Lua::RegisterUsertype<World>(L, "World", kWorldType);
    Lua::RegisterUsertype<Brannock::GearItem>(L, "GearItem", kGearItemType);
    Lua::RegisterUsertype<Player>(L, "Player", kPlayerType);
    Lua::Container<GearList>::Register(L, "GearList");
    Lua::RegisterUsertype<Player::TimePoint>(L, "TimePoint", kOpaqueType, false);
}

namespace Lua
{
    void Value<Player*>::Push(lua_State* L, Player* player)
    {
        // The handle copies only the player's connection and id here, so the pointer is not kept
        // past this call.
        PushHolder<Player, PlayerHandle>(L, *player);
    }
}
