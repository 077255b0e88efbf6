/*
 * Turns waypoints from text or a file into a closed loop walked at constant speed, and keeps a
 * game character on that loop. WalkedPath precomputes each segment's length and the loop total, so
 * At can map any time to a point and a heading. ScriptedPlayer creates a character and controller
 * through SimulatedGame, gives the character gear, and on each Walk copies the pose into its actor
 * state. Between LeaveWorld and the next EnterWorld it holds no character, and Walk only computes
 * the pose.
 */
#include "sim/ScriptedPlayer.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Farlink::Sim
{
    namespace
    {
        constexpr double kDegreesPerRadian = 57.29577951308232;

        std::u16string Wide(const std::string& text)
        {
            // Each byte becomes one char16_t code unit.
            return std::u16string(text.begin(), text.end());
        }

        Waypoint ParsePoint(const std::string& text)
        {
            std::string spaced = text;
            // Commas become blanks, so the stream reads three numbers from "1,2,3" or "1 2 3".
            // Fewer than three numbers, or a non-number, throws, and anything after the third is
            // ignored.
            for (char& c : spaced)
                if (c == ',')
                    c = ' ';
            std::istringstream in(spaced);
            Waypoint point;
            if (!(in >> point.x >> point.y >> point.z))
                throw std::invalid_argument("not a point \"x,y,z\": " + text);
            return point;
        }
    }

    WalkedPath::WalkedPath(std::vector<Waypoint> points, float unitsPerSecond)
        : m_points(std::move(points)), m_speed(unitsPerSecond)
    {
        // An empty list becomes one point at the origin, so At always has m_points[0] to fall back
        // on.
        if (m_points.empty())
            m_points.push_back(Waypoint{});
        for (std::size_t i = 0; i < m_points.size(); ++i)
        {
            const Waypoint& a = m_points[i];
            // The modulo makes the last segment run back to the first point, and one point gives a
            // single zero-length segment and a loop of 0. Example: (0,0,0) and (3,4,0) give
            // lengths 5 and 5, loop 10.
            const Waypoint& b = m_points[(i + 1) % m_points.size()];
            const double length = std::hypot(b.x - a.x, b.y - a.y, b.z - a.z);
            m_lengths.push_back(length);
            m_loop += length;
        }
    }

    std::vector<Waypoint> WalkedPath::Parse(const std::string& text)
    {
        std::string spaced = text;
        for (char& c : spaced)
            if (c == ';')
                c = ' ';
        std::istringstream in(spaced);
        std::vector<Waypoint> points;
        // Points are split on blanks once semicolons become blanks, so a point itself has to use
        // commas. "1,2,3;4,5,6" gives two points, and empty text gives none.
        for (std::string point; in >> point;)
            points.push_back(ParsePoint(point));
        return points;
    }

    std::vector<Waypoint> WalkedPath::ReadFile(const std::string& path)
    {
        std::ifstream in(path);
        if (!in)
            throw std::runtime_error("cannot read the path file " + path);
        std::vector<Waypoint> points;
        for (std::string line; std::getline(in, line);)
        {
            const auto first = line.find_first_not_of(" \t\r");
            if (first == std::string::npos || line[first] == '#')
                continue;
            points.push_back(ParsePoint(line));
        }
        return points;
    }

    Pose WalkedPath::At(double seconds) const
    {
        Pose pose;
        if (m_loop <= 0 || m_speed <= 0)
        {
            pose.x = m_points[0].x;
            pose.y = m_points[0].y;
            pose.z = m_points[0].z;
            return pose;
        }
        // Example with (0,0,0),(3,4,0), speed 2, at 4 seconds: 8 mod 10 = 8. That passes segment 0
        // (length 5) and leaves 3 into segment 1, from (3,4,0) back to (0,0,0). Then t = 0.6, the
        // position is (1.2,1.6,0), and yaw is atan2(-4,-3) ≈ -126.87° + 360 ≈ 233.13°.
        double distance = std::fmod(seconds * m_speed, m_loop);
        std::size_t segment = 0;
        // The bound makes the last segment catch any leftover distance, so rounding in fmod cannot
        // walk past the end.
        while (segment + 1 < m_lengths.size() && distance >= m_lengths[segment])
            distance -= m_lengths[segment++];
        const Waypoint& a = m_points[segment];
        const Waypoint& b = m_points[(segment + 1) % m_points.size()];
        // A zero-length segment, from a repeated point, gives t = 0 and no division by zero.
        const double t = m_lengths[segment] > 0 ? distance / m_lengths[segment] : 0;
        pose.x = static_cast<float>(a.x + (b.x - a.x) * t);
        pose.y = static_cast<float>(a.y + (b.y - a.y) * t);
        pose.z = static_cast<float>(a.z + (b.z - a.z) * t);
        pose.speed = m_speed;
        // The heading uses x and y only; a change in z does not tilt it.
        double yaw = std::atan2(b.y - a.y, b.x - a.x) * kDegreesPerRadian;
        if (yaw < 0)
            yaw += 360;
        pose.yaw = static_cast<float>(yaw);
        return pose;
    }

    ScriptedPlayer::ScriptedPlayer(SimulatedGame& game, WalkedPath path, std::uint8_t house, std::uint8_t gender,
                                   std::vector<WornGear> gear)
        : m_game(game), m_path(std::move(path)), m_house(house), m_gender(gender), m_gear(std::move(gear))
    {
        EnterWorld(0);
    }

    void ScriptedPlayer::EnterWorld(double seconds)
    {
        const Pose start = m_path.At(seconds);
        // The character exists before its controller is created, and its gear is attached before
        // Walk places it.
        m_character = m_game.CreateCharacter({start.x, start.y, start.z}, m_gender, m_house);
        m_controller = m_game.CreatePlayerController(m_character);
        ActorState& actor = m_game.Actor(m_character);
        for (const WornGear& piece : m_gear)
        {
            GameGearEntry entry;
            entry.id = m_game.Name(piece.id);
            entry.variation = m_game.Name(piece.variation);
            entry.equipped = piece.equipped ? 1 : 0;
            entry.slot = piece.slot;
            actor.gear.push_back(entry);
        }
        Walk(seconds);
    }

    void ScriptedPlayer::LeaveWorld()
    {
        m_character = nullptr;
        m_controller = nullptr;
    }

    std::vector<WornGear> ScriptedPlayer::ParseGear(const std::string& text)
    {
        std::vector<WornGear> gear;
        std::istringstream pieces(text);
        for (std::string piece; std::getline(pieces, piece, ',');)
        {
            if (piece.empty())
                continue;
            std::istringstream fields(piece);
            std::string id, variation, slot, equipped;
            std::getline(fields, id, ':');
            std::getline(fields, variation, ':');
            std::getline(fields, slot, ':');
            std::getline(fields, equipped, ':');
            WornGear worn;
            worn.id = Wide(id);
            worn.variation = Wide(variation);
            // Digits only, at most three of them, value at most 255: "300", "-1" and "2a" throw,
            // and an empty slot means 0.
            if (slot.size() > 3 || slot.find_first_not_of("0123456789") != std::string::npos ||
                (!slot.empty() && std::stoi(slot) > 255))
                throw std::invalid_argument("the slot of \"" + piece + "\" is not a whole number from 0 to 255");
            worn.slot = static_cast<std::uint8_t>(slot.empty() ? 0 : std::stoi(slot));
            // Any text but "0", including a missing fourth field, counts as equipped.
            worn.equipped = equipped != "0";
            gear.push_back(worn);
        }
        return gear;
    }

    Pose ScriptedPlayer::Walk(double seconds)
    {
        const Pose pose = m_path.At(seconds);
        if (m_character == nullptr)
            return pose;
        ActorState& actor = m_game.Actor(m_character);
        actor.position = {pose.x, pose.y, pose.z};
        actor.rotation = {0, pose.yaw, 0};
        m_game.SetCharacterSpeed(m_character, pose.speed);
        return pose;
    }
}
