/*
 * Writes one text trace per simulated game and reads traces back. The constructor truncates the
 * file and writes a header; after that, Event appends one E line and Tick appends the own T line,
 * spawn events, one R line per live remote character and events only for values that changed.
 * Between ticks, m_spawnsSeen holds the number of spawns already handled, m_live maps each
 * reported actor pointer to its spawn number, and m_shown holds the last time, weather, season and
 * status count written. ReadTrace turns T, R and E lines back into TraceLine values.
 */
#include "sim/SessionTrace.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>

namespace Farlink::Sim
{
    namespace
    {
        // Only units 0x21 to 0x7F pass unchanged; spaces, controls and anything wider become '?',
        // so a narrowed text never holds a space and stays one field of its line, e.g. u"a b"
        // gives "a?b". An empty result becomes "-" so that the field is never missing.
        std::string Narrow(const std::u16string& text)
        {
            std::string narrow;
            for (char16_t unit : text)
                narrow += unit < 0x80 && unit > 0x20 ? static_cast<char>(unit) : '?';
            return narrow.empty() ? "-" : narrow;
        }
    }

    // An unopenable path throws here, so a constructed trace always has a stream that opened.
    SessionTrace::SessionTrace(const std::string& path, const std::string& name) : m_out(path, std::ios::trunc)
    {
        if (!m_out)
            throw std::runtime_error("cannot write the trace " + path);
        m_out << "# farlink simulated game " << name << "\n";
    }

    // Steady time does not jump when the wall clock is set; only differences between two readings
    // have meaning.
    std::int64_t SessionTrace::SteadyMilliseconds()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void SessionTrace::Event(std::int64_t tick, const std::string& text)
    {
        m_out << "E " << SteadyMilliseconds() << ' ' << tick << ' ' << text << '\n';
    }

    void SessionTrace::Tick(std::int64_t tick, const Pose& own, SimulatedGame& game, SimulatedWidgets& widgets)
    {
        // One reading serves the T line and every R line of this tick, so they all carry the same
        // milliseconds.
        const std::int64_t ms = SteadyMilliseconds();
        m_out << "T " << ms << ' ' << tick << ' ' << own.x << ' ' << own.y << ' ' << own.z << ' ' << own.yaw << '\n';

        // The spawns since the last tick that the game still keeps.
        const auto& spawns = game.State().spawns;
        // The spawn list keeps only its latest size() entries of the Total() ever made; e.g. Total
        // 10 and size 4 keep spawns 6 to 9, with spawn 6 at index 0.
        const std::uint64_t firstKept = spawns.Total() - spawns.size();
        // If the trace fell further behind than the list keeps, the max jumps past the lost
        // spawns: m_spawnsSeen 3 with firstKept 6 starts at 6, and spawns 3 to 5 are never
        // reported.
        for (m_spawnsSeen = std::max<std::uint64_t>(m_spawnsSeen, firstKept); m_spawnsSeen < spawns.Total();
             ++m_spawnsSeen)
        {
            void* actor = spawns[static_cast<std::size_t>(m_spawnsSeen - firstKept)].result;
            // A refused or null spawn, or an actor the game has already let go, is skipped, but
            // the counter still advances so spawn numbers keep the game's spawn order.
            if (actor == nullptr || !game.IsActor(actor))
                continue;
            // This spawn number names the character in every later R line and in its despawn
            // event.
            m_live[actor] = m_spawnsSeen;
            std::ostringstream gear;
            for (const GameGearEntry& entry : game.Actor(actor).gear)
                gear << (gear.tellp() > 0 ? "," : "") << Narrow(game.NameText(entry.id)) << '/'
                     << Narrow(game.NameText(entry.variation)) << '/' << int(entry.slot);
            Event(tick, "spawn " + std::to_string(m_spawnsSeen) + ' ' +
                            Narrow(spawns[static_cast<std::size_t>(m_spawnsSeen - firstKept)].appearance) + " gear " +
                            (gear.str().empty() ? "-" : gear.str()));
        }
        // erase returns the next iterator, so the loop advances only when the character is kept.
        for (auto live = m_live.begin(); live != m_live.end();)
        {
            // A character destroyed long enough ago is no actor any more.
            if (!game.IsActor(live->first) || game.Actor(live->first).destroyed)
            {
                Event(tick, "despawn " + std::to_string(live->second));
                live = m_live.erase(live);
                continue;
            }
            const ActorState& actor = game.Actor(live->first);
            m_out << "R " << ms << ' ' << tick << ' ' << live->second << ' ' << actor.position.x << ' '
                  << actor.position.y << ' ' << actor.position.z << ' ' << actor.rotation.yaw << '\n';
            ++live;
        }

        const WorldState& world = game.State();
        // The -1 starting values make the first tick report the time unless the game also holds
        // -1.
        if (world.hour != m_shown.hour || world.minute != m_shown.minute || world.second != m_shown.second)
        {
            m_shown.hour = world.hour;
            m_shown.minute = world.minute;
            m_shown.second = world.second;
            Event(tick, "time " + std::to_string(world.hour) + ' ' + std::to_string(world.minute) + ' ' +
                            std::to_string(world.second));
        }
        if (world.weather != m_shown.weather)
        {
            m_shown.weather = world.weather;
            Event(tick, "weather " + Narrow(world.weather));
        }
        if (world.globalSeason != m_shown.season)
        {
            m_shown.season = world.globalSeason;
            Event(tick, "season " + std::to_string(world.globalSeason));
        }
        void* status = widgets.Shown(SimulatedWidgets::Kind::Status);
        // A status widget not on screen counts as -1, so hiding it is reported as "status-count
        // -1".
        const int count = status != nullptr ? widgets.PlayerCount(status) : -1;
        if (count != m_shown.statusCount)
        {
            m_shown.statusCount = count;
            Event(tick, "status-count " + std::to_string(count));
        }
    }

    std::vector<TraceLine> ReadTrace(const std::string& path)
    {
        // A path that cannot be opened yields an empty vector rather than an exception.
        std::ifstream in(path);
        std::vector<TraceLine> lines;
        for (std::string text; std::getline(in, text);)
        {
            if (text.empty() || text[0] == '#')
                continue;
            std::istringstream fields(text);
            TraceLine line;
            fields >> line.kind >> line.ms >> line.tick;
            if (line.kind == 'T')
                fields >> line.pose.x >> line.pose.y >> line.pose.z >> line.pose.yaw;
            else if (line.kind == 'R')
                fields >> line.spawn >> line.pose.x >> line.pose.y >> line.pose.z >> line.pose.yaw;
            else
                std::getline(fields >> std::ws, line.event);
            // A line whose fields do not parse is dropped without notice.
            if (fields.fail())
                continue;
            lines.push_back(line);
        }
        return lines;
    }
}
