#pragma once

// One simulated game (the simulated plug-in host with the real Farlink
// library) run as a process of its own for a test, and what its trace shows.

#include "server/ServerProcess.h"
#include "sim/SessionTrace.h"
#include "sim/SimulatedGame.h"
#include "sim/TraceAnalysis.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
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
        // Game functions whose code does not match the library's patterns.
        std::string missing;
        // Seconds the game goes on after unloading the library.
        double linger = 0;
        // Variables the game's process gets on top of this process's own
        // ("NAME=value").
        std::vector<std::string> environment;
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
                "--world-begin-at", std::to_string(m_settings.worldBeginAt), "--missing", m_settings.missing,
                "--linger", std::to_string(m_settings.linger)};
            std::vector<char*> argv;
            for (std::string& argument : arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            const std::string console = ConsolePath().string();
            posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
            std::vector<std::string> variables = m_settings.environment;
            for (char** variable = environ; *variable != nullptr; ++variable)
            {
                const std::string entry = *variable;
                const std::string name = entry.substr(0, entry.find('='));
                const bool replaced = std::any_of(variables.begin(), variables.end(), [&](const std::string& own) {
                    return own.compare(0, name.size() + 1, name + "=") == 0;
                });
                if (!replaced)
                    variables.push_back(entry);
            }
            std::vector<char*> envp;
            for (std::string& variable : variables)
                envp.push_back(variable.data());
            envp.push_back(nullptr);
            const int result = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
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
            return Farlink::Sim::RiderLook(static_cast<std::uint8_t>(m_settings.house),
                                           static_cast<std::uint8_t>(m_settings.gender));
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

    using Farlink::Sim::FollowError;
    using Farlink::Sim::MeasureFollowing;
    using Farlink::Sim::TraceEvents;
}
