#pragma once

#include "sim/ScriptedPlayer.h"
#include "sim/SimulatedGame.h"
#include "sim/SimulatedWidgets.h"

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace Farlink::Sim
{
    // What one simulated game showed, tick by tick, as text lines:
    //   T <ms> <tick> <x> <y> <z> <yaw>            the player's own character
    //   R <ms> <tick> <spawn> <x> <y> <z> <yaw>    a remote character, as placed
    //   E <ms> <tick> <words...>                   something that happened
    // <ms> is the machine's steady clock in milliseconds, which every game on
    // one machine shares; <spawn> numbers the remote characters in the order
    // the game spawned them. Events: "spawn <spawn> <appearance> gear
    // <id>/<variation>/<slot>,...", "despawn <spawn>", "status-count <n>",
    // "time <h> <m> <s>", "weather <name>", "season <n>", and the user's own.
    class SessionTrace
    {
    public:
        SessionTrace(const std::string& path, const std::string& name);

        static std::int64_t SteadyMilliseconds();

        void Event(std::int64_t tick, const std::string& text);
        // Writes the own pose and every remote character, and the changes of
        // what the game shows since the last tick.
        void Tick(std::int64_t tick, const Pose& own, SimulatedGame& game, SimulatedWidgets& widgets);
        void Flush() { m_out.flush(); }

    private:
        struct Shown
        {
            std::int32_t hour = -1, minute = -1, second = -1;
            std::u16string weather;
            int season = -1;
            int statusCount = -1;
        };

        std::ofstream m_out;
        std::map<void*, std::size_t> m_live;
        std::uint64_t m_spawnsSeen = 0;
        Shown m_shown;
    };

    // A trace read back.
    struct TraceLine
    {
        char kind = 0;
        std::int64_t ms = 0;
        std::int64_t tick = 0;
        int spawn = -1;
        Pose pose;
        std::string event;
    };

    std::vector<TraceLine> ReadTrace(const std::string& path);
}
