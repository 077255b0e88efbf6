#pragma once

// One simulated game (the simulated plug-in host with the real Farlink
// library) run as a process of its own for a test, and what its trace shows.

#include "server/ServerProcess.h"
#include "sim/SessionTrace.h"

#include <chrono>
#include <cmath>
#include <sstream>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace SessionTesting
{
    using Farlink::Sim::TraceLine;

    struct GameSettings
    {
        std::string name;
        std::string address;
        int house = 0;
        int gender = 0;
        std::string gear;
        std::string path;
        double speed = 300;
        double joinAt = 0.5;
        double stay = -1;
        double rejoinAfter = -1;
        double runFor = 10;
    };

    class SimulatedGameProcess
    {
    public:
        SimulatedGameProcess(const std::filesystem::path& folder, GameSettings settings)
            : m_settings(std::move(settings)), m_gameDir(folder / m_settings.name)
        {
            std::filesystem::create_directories(m_gameDir);
        }
        ~SimulatedGameProcess() { Kill(); }

        SimulatedGameProcess(const SimulatedGameProcess&) = delete;
        SimulatedGameProcess& operator=(const SimulatedGameProcess&) = delete;

        bool Start()
        {
            std::vector<std::string> arguments = {
                FARLINK_SIM_HOST_EXECUTABLE, "--library", FARLINK_LIBRARY, "--game-dir", m_gameDir.string(),
                "--name", m_settings.name, "--address", m_settings.address, "--house", std::to_string(m_settings.house),
                "--gender", std::to_string(m_settings.gender), "--gear", m_settings.gear, "--path", m_settings.path,
                "--speed", std::to_string(m_settings.speed), "--join-at", std::to_string(m_settings.joinAt),
                "--stay", std::to_string(m_settings.stay), "--rejoin-after", std::to_string(m_settings.rejoinAfter),
                "--run-for", std::to_string(m_settings.runFor)};
            std::vector<char*> argv;
            for (std::string& argument : arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            const std::string console = ConsolePath().string();
            posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
            const int result = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            return result == 0;
        }

        // The exit code once the game ended by itself, or nothing when it
        // outlived the deadline (it is then killed).
        std::optional<int> Wait(std::chrono::steady_clock::time_point deadline)
        {
            while (std::chrono::steady_clock::now() < deadline)
            {
                int status = 0;
                if (m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
                {
                    m_pid = 0;
                    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            Kill();
            return std::nullopt;
        }

        void Kill()
        {
            if (m_pid <= 0)
                return;
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = 0;
        }

        const GameSettings& Settings() const { return m_settings; }
        std::filesystem::path ConsolePath() const { return m_gameDir / "console.txt"; }
        std::filesystem::path TracePath() const { return m_gameDir / "trace.txt"; }
        std::filesystem::path LogPath() const { return m_gameDir / "Kestrel" / "logs" / "Farlink.log"; }
        std::string Console() const { return ServerTesting::ReadFile(ConsolePath()); }
        std::string Log() const { return ServerTesting::ReadFile(LogPath()); }
        std::vector<TraceLine> Trace() const { return Farlink::Sim::ReadTrace(TracePath().string()); }

        // The appearance text the others' games spawn this player's character with.
        std::string Appearance() const
        {
            static const char* const kHouses[] = {"Gryphon_", "Stag_", "Raven_", "Boar_"};
            const std::string house =
                m_settings.house >= 0 && m_settings.house < 4 ? kHouses[m_settings.house] : "Unsworn_";
            return "/Game/Riders/Looks/Rider_" + house + (m_settings.gender == 0 ? "M_" : "F_") + "1";
        }

    private:
        GameSettings m_settings;
        std::filesystem::path m_gameDir;
        pid_t m_pid = 0;
    };

    // Events of a trace whose text starts with `prefix`.
    inline std::vector<TraceLine> Events(const std::vector<TraceLine>& trace, const std::string& prefix)
    {
        std::vector<TraceLine> found;
        for (const TraceLine& line : trace)
            if (line.kind == 'E' && line.event.rfind(prefix, 0) == 0)
                found.push_back(line);
        return found;
    }

    // How far a game placed another player's character from where that
    // player's own game had it 300 ms earlier, on the machine's shared clock.
    struct FollowError
    {
        int samples = 0;
        int within = 0; // samples within the tolerance given
        double worst = 0;
        std::int64_t worstMs = 0;
    };

    // Compares every placed pose of the spawns whose appearance is the
    // sender's, from settleMs after each spawn on, with the sender's own pose.
    inline FollowError MeasureFollowing(const std::vector<TraceLine>& receiver, const std::vector<TraceLine>& sender,
                                        const std::string& senderAppearance, std::int64_t settleMs, double tolerance)
    {
        std::map<int, std::int64_t> spawnedAt;
        for (const TraceLine& spawn : Events(receiver, "spawn "))
        {
            std::istringstream words(spawn.event.substr(6));
            int index = -1;
            std::string appearance;
            words >> index >> appearance;
            if (appearance == senderAppearance)
                spawnedAt[index] = spawn.ms;
        }
        std::vector<const TraceLine*> own;
        for (const TraceLine& line : sender)
            if (line.kind == 'T')
                own.push_back(&line);

        // Once the sender's game stops ticking it reports no more moves: its
        // character then rightly stays where the last report put it.
        const std::int64_t lastReported = own.empty() ? 0 : own.back()->ms - 100;

        FollowError error;
        std::size_t cursor = 0;
        for (const TraceLine& placed : receiver)
        {
            auto spawn = spawnedAt.find(placed.spawn);
            if (placed.kind != 'R' || spawn == spawnedAt.end() || placed.ms < spawn->second + settleMs)
                continue;
            const std::int64_t wanted = placed.ms - 300;
            if (wanted > lastReported)
                continue;
            while (cursor + 1 < own.size() && own[cursor + 1]->ms <= wanted)
                ++cursor;
            while (cursor > 0 && own[cursor]->ms > wanted)
                --cursor;
            if (own.empty() || own[cursor]->ms > wanted)
                continue;
            const TraceLine& then = *own[cursor];
            const double distance = std::hypot(placed.pose.x - then.pose.x, placed.pose.y - then.pose.y,
                                               placed.pose.z - then.pose.z);
            ++error.samples;
            error.within += distance <= tolerance ? 1 : 0;
            if (distance > error.worst)
            {
                error.worst = distance;
                error.worstMs = placed.ms;
            }
        }
        return error;
    }
}
