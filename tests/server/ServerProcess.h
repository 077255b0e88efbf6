#pragma once

// Runs the real FarlinkServer executable for a test: a copy of it in a folder
// of its own (so that its logs and mods folders are the test's), a working
// folder of its own with the test's config.json, its console output in a file.

#include "ServerConfigFile.h"
#include "TempDir.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ServerTesting
{
    inline std::string ReadFile(const std::filesystem::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // A line of /proc/`process`/status ("self" or a process id) such as
    // "VmRSS" or "VmHWM", in KiB; 0 when there is no such process.
    inline size_t ProcessStatusKiB(const std::string& process, const std::string& field)
    {
        std::ifstream status("/proc/" + process + "/status");
        std::string line;
        while (std::getline(status, line))
        {
            if (line.rfind(field + ":", 0) == 0)
                return std::stoul(line.substr(field.size() + 1));
        }
        return 0;
    }

    // A UDP socket bound to a port on the IPv6 any-address (dual stack), as
    // the server binds it, so that the port counts as taken.
    class PortBlocker
    {
    public:
        explicit PortBlocker(uint16_t port)
        {
            m_socket = ::socket(AF_INET6, SOCK_DGRAM, 0);
            int no = 0;
            ::setsockopt(m_socket, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            address.sin6_addr = in6addr_any;
            m_bound = ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
            socklen_t length = sizeof(address);
            ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
            m_port = ntohs(address.sin6_port);
        }
        ~PortBlocker() { ::close(m_socket); }

        PortBlocker(const PortBlocker&) = delete;
        PortBlocker& operator=(const PortBlocker&) = delete;

        bool Bound() const { return m_bound; }
        uint16_t Port() const { return m_port; }

    private:
        int m_socket = -1;
        bool m_bound = false;
        uint16_t m_port = 0;
    };

    // A port that is free now, with `following` more free ports after it.
    inline uint16_t FreePort(int following = 0)
    {
        for (int attempt = 0; attempt < 100; ++attempt)
        {
            PortBlocker first(0);
            const uint16_t port = first.Port();
            if (port == 0 || port > 65535 - following)
                continue;
            bool free = true;
            for (int i = 1; i <= following && free; ++i)
                free = PortBlocker(static_cast<uint16_t>(port + i)).Bound();
            if (free)
                return port;
        }
        return 0;
    }

    class ServerProcess
    {
    public:
        ServerProcess() : ServerProcess(FARLINK_SERVER_EXECUTABLE, {"ignored-argument"}) {}
        // A copy of another program that runs a server as the real one does
        // (a test program running one of its tests, say), given `arguments`.
        ServerProcess(const std::filesystem::path& executable, std::vector<std::string> arguments)
            : m_arguments(std::move(arguments))
        {
            m_binDir = m_temp.Path() / "bin";
            m_workDir = m_temp.Path() / "work";
            std::filesystem::create_directories(m_binDir);
            std::filesystem::create_directories(m_workDir);
            std::filesystem::copy_file(executable, m_binDir / "FarlinkServer");
        }
        ~ServerProcess() { Kill(); }

        ServerProcess(const ServerProcess&) = delete;
        ServerProcess& operator=(const ServerProcess&) = delete;

        const std::filesystem::path& BinDir() const { return m_binDir; }
        const std::filesystem::path& WorkDir() const { return m_workDir; }
        std::filesystem::path LogFile() const { return m_binDir / "logs" / "FarlinkServer.log"; }

        void WriteConfig(const std::string& text) const
        {
            std::ofstream(m_workDir / "config.json", std::ios::binary) << text;
        }
        void WriteConfig(uint16_t port, int tickRate = 60) const { WriteServerConfig(m_workDir, port, tickRate); }

        // Sets (or replaces) a variable of the environment the next Start gives
        // the server.
        void SetEnvironment(const std::string& name, const std::string& value) { m_environment[name] = value; }

        // Starts the server; false when it could not be spawned.
        bool Start()
        {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            const std::string console = (m_temp.Path() / "console.txt").string();
            posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
            posix_spawn_file_actions_addchdir_np(&actions, m_workDir.c_str());
            const std::string exe = (m_binDir / "FarlinkServer").string();
            std::vector<char*> argv{const_cast<char*>(exe.c_str())};
            for (std::string& argument : m_arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            std::vector<std::string> variables;
            for (char** each = environ; *each != nullptr; ++each)
            {
                const std::string variable = *each;
                const std::string name = variable.substr(0, variable.find('='));
                if (!m_environment.contains(name))
                    variables.push_back(variable);
            }
            for (const auto& [name, value] : m_environment)
                variables.push_back(name + "=" + value);
            std::vector<char*> environment;
            for (std::string& variable : variables)
                environment.push_back(variable.data());
            environment.push_back(nullptr);
            const int result = posix_spawn(&m_pid, exe.c_str(), &actions, nullptr, argv.data(), environment.data());
            posix_spawn_file_actions_destroy(&actions);
            return result == 0;
        }

        // A line of /proc/<pid>/status such as "VmRSS" or "VmHWM", in KiB; 0
        // when the process is gone.
        size_t StatusKiB(const std::string& field) const { return ProcessStatusKiB(std::to_string(m_pid), field); }

        bool IsRunning() { return !HasExited(); }

        // What the server printed on its console so far, and the file it goes to.
        std::string Console() const { return ReadFile(ConsoleFile()); }
        std::filesystem::path ConsoleFile() const { return m_temp.Path() / "console.txt"; }

        // Waits until the console shows `pattern`; returns its first match.
        std::optional<std::smatch> WaitForConsole(const std::string& pattern,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(10))
        {
            const std::regex expression(pattern);
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            while (std::chrono::steady_clock::now() < deadline)
            {
                m_lastConsole = Console();
                std::smatch match;
                if (std::regex_search(m_lastConsole, match, expression))
                    return match;
                if (HasExited())
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return std::nullopt;
        }

        // Starts the server and waits for "Server started on port {}"; the
        // bound port, or 0.
        uint16_t StartAndWait()
        {
            if (!Start())
                return 0;
            const auto match = WaitForConsole("Server started on port (\\d+)");
            return match ? static_cast<uint16_t>(std::stoi((*match)[1])) : 0;
        }

        // Waits for the process to end by itself; its exit code, or nothing.
        std::optional<int> WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10))
        {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            while (std::chrono::steady_clock::now() < deadline)
            {
                if (HasExited())
                    return m_exitCode;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return std::nullopt;
        }

        // Sends `signal` to the running server.
        void Signal(int signal)
        {
            if (!HasExited())
                ::kill(m_pid, signal);
        }

        void Kill()
        {
            if (m_pid <= 0 || HasExited())
                return;
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = 0;
        }

    private:
        bool HasExited()
        {
            if (m_pid <= 0)
                return true;
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) != m_pid)
                return false;
            m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            m_pid = 0;
            return true;
        }

        TempDir m_temp;
        std::vector<std::string> m_arguments;
        std::filesystem::path m_binDir;
        std::filesystem::path m_workDir;
        std::map<std::string, std::string> m_environment;
        std::string m_lastConsole;
        pid_t m_pid = 0;
        std::optional<int> m_exitCode;
    };
}
