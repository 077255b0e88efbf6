#pragma once

#include "sim/SimulatedGame.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Farlink::Sim
{
    struct Waypoint
    {
        float x = 0, y = 0, z = 0;
    };

    struct Pose
    {
        float x = 0, y = 0, z = 0;
        float speed = 0;
        float yaw = 0;
    };

    // A path walked round and round at a steady speed: from each waypoint
    // straight to the next, from the last back to the first. A path of one
    // point (or a speed of 0) stands still.
    class WalkedPath
    {
    public:
        WalkedPath(std::vector<Waypoint> points, float unitsPerSecond);

        // "x,y,z x,y,z ..." (blanks or semicolons between points).
        static std::vector<Waypoint> Parse(const std::string& text);
        // The same from a file: one point a line, "x y z" or "x,y,z"; blank
        // lines and lines starting with '#' skipped.
        static std::vector<Waypoint> ReadFile(const std::string& path);

        // The pose seconds after the start; yaw in degrees along the path.
        Pose At(double seconds) const;

    private:
        std::vector<Waypoint> m_points;
        std::vector<double> m_lengths;
        double m_loop = 0;
        float m_speed;
    };

    // One gear piece as the player wears it.
    struct WornGear
    {
        std::u16string id;
        std::u16string variation;
        std::uint8_t slot = 0;
        bool equipped = true;
    };

    // The local player: in each world, a character of the player-character
    // class with its house, gender and gear, and its controller; walks its
    // path, in a world or not.
    class ScriptedPlayer
    {
    public:
        // Enters the world loaded now.
        ScriptedPlayer(SimulatedGame& game, WalkedPath path, std::uint8_t house, std::uint8_t gender,
                       std::vector<WornGear> gear);

        // "id:variation:slot,..." ("id:variation:slot:0" for a piece not equipped).
        static std::vector<WornGear> ParseGear(const std::string& text);

        // A new character and controller in the world that began, standing
        // at the pose seconds after the start.
        void EnterWorld(double seconds);
        // The world ended and took the character and controller with it.
        void LeaveWorld();

        // The pose seconds after the start; the character, if any, moves there.
        Pose Walk(double seconds);

        // Null between worlds.
        void* Character() const { return m_character; }
        void* Controller() const { return m_controller; }

    private:
        SimulatedGame& m_game;
        WalkedPath m_path;
        std::uint8_t m_house;
        std::uint8_t m_gender;
        std::vector<WornGear> m_gear;
        void* m_character = nullptr;
        void* m_controller = nullptr;
    };
}
