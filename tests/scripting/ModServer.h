#pragma once

// A copy of the real server executable with a mods folder made by the test:
// writes mods, starts the server on a free port, joins bare clients, and
// reads the logs (files for warnings and errors, which are flushed at once;
// the console, which every logger writes line by line, for info lines).

#include "server/ServerProcess.h"
#include "server/TestClient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace ScriptTesting
{
    using namespace ServerTesting;

    class ModServer
    {
    public:
        std::filesystem::path ModsDir() const { return process.BinDir() / "mods"; }

        // Writes `text` to `path`, making its folders.
        static void WriteFile(const std::filesystem::path& path, const std::string& text)
        {
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << text;
        }

        void WriteMod(const std::string& name, const std::string& init) const
        {
            WriteFile(ModsDir() / name / "init.lua", init);
        }

        // Starts the server and waits until it listens (its mods load right
        // after); the port it took, which may follow the configured one when
        // another test took that meanwhile.
        bool Start()
        {
            process.WriteConfig(FreePort());
            port = process.StartAndWait();
            return port != 0;
        }

        std::string ScriptLog(const std::string& mod) const
        {
            return ReadFile(process.BinDir() / "logs" / ("Script:" + mod + ".log"));
        }
        std::string ScriptingLog() const { return ReadFile(process.BinDir() / "logs" / "Scripting.log"); }

        // The messages of the file log's lines at warning or error level.
        static std::vector<std::string> Problems(const std::string& fileLog)
        {
            std::vector<std::string> problems;
            std::istringstream lines(fileLog);
            for (std::string line; std::getline(lines, line);)
                for (const char* level : {"] [warning] ", "] [error] "})
                    if (size_t at = line.find(level); at != std::string::npos)
                        problems.push_back(line.substr(at + std::string(level).size()));
            return problems;
        }

        // Waits until a console line of `logger` at `level` contains `text`.
        bool ConsoleShows(const std::string& logger, const std::string& level, const std::string& text,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5))
        {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            do
            {
                if (ConsoleHas(logger, level, text))
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } while (std::chrono::steady_clock::now() < deadline);
            return false;
        }

        bool ConsoleHas(const std::string& logger, const std::string& level, const std::string& text) const
        {
            const std::string tag = "[" + logger + "] [" + level + "] ";
            std::istringstream lines(process.Console());
            for (std::string line; std::getline(lines, line);)
                if (line.find(tag) != std::string::npos && line.find(text) != std::string::npos)
                    return true;
            return false;
        }

        // Waits until `file` holds `text`.
        static bool FileShows(const std::filesystem::path& file, const std::string& text,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5))
        {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            do
            {
                if (ReadFile(file).find(text) != std::string::npos)
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } while (std::chrono::steady_clock::now() < deadline);
            return false;
        }

        // Connects and authenticates; the response and the world update are
        // read off.
        std::unique_ptr<TestClient> Join() const
        {
            auto client = std::make_unique<TestClient>();
            EXPECT_TRUE(client->Connect(port));
            Brannock::AuthenticationRequest request = MakeJoinRequest();
            request.house = 3;
            request.gear.resize(2);
            request.gear[0].id = "hat";
            request.gear[1].id = "coat";
            client->Send(request);
            EXPECT_NE(client->NextAs<Brannock::AuthenticationResponse>(), nullptr);
            EXPECT_NE(client->NextAs<Brannock::NotifyWorldUpdate>(), nullptr);
            return client;
        }

        ServerProcess process;
        uint16_t port = 0;
    };
}
