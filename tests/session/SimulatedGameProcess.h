#pragma once

// One simulated game (the simulated plug-in host with the real Farlink
// library) run as a process of its own for a test, and what its trace shows.

#include "server/ServerProcess.h"
#include "sim/SessionTrace.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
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
        double worldEndAt = -1;
        double worldBeginAt = -1;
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
                "--run-for", std::to_string(m_settings.runFor), "--world-end-at", std::to_string(m_settings.worldEndAt),
                "--world-begin-at", std::to_string(m_settings.worldBeginAt)};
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
                NotePeakRss();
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
        // The game's peak resident memory as Wait last saw it (its process's
        // high-water mark, sampled while it ran).
        long PeakRssKb() const { return m_peakRssKb; }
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
        // The kernel's rusage of a spawned child counts the spawning process's
        // memory too (the child shares it until it runs the game), so the
        // game's own high-water mark is read from /proc instead.
        void NotePeakRss()
        {
            std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
            for (std::string line; m_pid > 0 && std::getline(status, line);)
                if (line.rfind("VmHWM:", 0) == 0)
                    m_peakRssKb = std::max(m_peakRssKb, std::stol(line.substr(6)));
        }

        GameSettings m_settings;
        std::filesystem::path m_gameDir;
        pid_t m_pid = 0;
        long m_peakRssKb = 0;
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

    // How a game placed another player's character against that player's own
    // game: how far from the path the player walked (its own poses, tick by
    // tick, joined by straight lines), and how long ago the player was at
    // the closest point, on the machine's shared clock.
    struct FollowError
    {
        int samples = 0;
        double worst = 0;          // farthest from the path
        std::int64_t worstMs = 0;
        std::int64_t medianLagMs = 0;
    };

    // Looks at every placed pose of the spawns whose appearance is the
    // sender's, from settleMs after each spawn on, while the sender's game
    // still ticked (a game that stopped reports no more moves).
    inline FollowError MeasureFollowing(const std::vector<TraceLine>& receiver, const std::vector<TraceLine>& sender,
                                        const std::string& senderAppearance, std::int64_t settleMs)
    {
        constexpr std::int64_t kLookBackMs = 2000;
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
        if (own.size() < 2)
            return {};
        const std::int64_t lastTicked = own.back()->ms;

        FollowError error;
        std::vector<std::int64_t> lags;
        std::size_t first = 0;
        for (const TraceLine& placed : receiver)
        {
            auto spawn = spawnedAt.find(placed.spawn);
            if (placed.kind != 'R' || spawn == spawnedAt.end() || placed.ms < spawn->second + settleMs ||
                placed.ms > lastTicked)
                continue;
            while (first + 1 < own.size() && own[first]->ms < placed.ms - kLookBackMs)
                ++first;
            double closest = 1e30;
            double closestMs = 0;
            for (std::size_t i = first; i + 1 < own.size() && own[i]->ms <= placed.ms; ++i)
            {
                const Farlink::Sim::Pose& a = own[i]->pose;
                const Farlink::Sim::Pose& b = own[i + 1]->pose;
                const double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
                const double length2 = dx * dx + dy * dy + dz * dz;
                double t = length2 > 0 ? ((placed.pose.x - a.x) * dx + (placed.pose.y - a.y) * dy +
                                          (placed.pose.z - a.z) * dz) / length2
                                       : 0;
                t = t < 0 ? 0 : (t > 1 ? 1 : t);
                const double distance = std::hypot(a.x + dx * t - placed.pose.x, a.y + dy * t - placed.pose.y,
                                                   a.z + dz * t - placed.pose.z);
                // Among equally close points (a player standing, or walking
                // back along its path) the latest counts.
                if (distance <= closest + 1e-3)
                {
                    closest = distance;
                    closestMs = own[i]->ms + t * static_cast<double>(own[i + 1]->ms - own[i]->ms);
                }
            }
            if (closest > 1e29)
                continue;
            ++error.samples;
            lags.push_back(placed.ms - static_cast<std::int64_t>(closestMs));
            if (closest > error.worst)
            {
                error.worst = closest;
                error.worstMs = placed.ms;
            }
        }
        if (!lags.empty())
        {
            std::nth_element(lags.begin(), lags.begin() + static_cast<std::ptrdiff_t>(lags.size() / 2), lags.end());
            error.medianLagMs = lags[lags.size() / 2];
        }
        return error;
    }
}
