#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace Brannock::Testing
{
    struct ChildTestResult
    {
        bool spawned = false;
        // False when the child outlived the deadline and was killed.
        bool finished = false;
        int status = 0;
    };

    // Runs one test of a test program (disabled tests included) in a child
    // process whose working folder is `workDir`, with standard output and error
    // written to `consolePath` and `extraEnvironment` added to ours. Waits until
    // the child ends or `deadline` has passed, then kills it.
    inline ChildTestResult RunChildTest(const std::string& executable, const std::string& testName,
                                        const std::string& workDir, const std::string& consolePath,
                                        std::chrono::milliseconds deadline,
                                        const std::vector<std::string>& extraEnvironment = {})
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());

        std::string program = executable;
        std::string filter = "--gtest_filter=" + testName;
        std::string alsoDisabled = "--gtest_also_run_disabled_tests";
        char* argv[] = {program.data(), filter.data(), alsoDisabled.data(), nullptr};

        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry)
            environment.emplace_back(*entry);
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        ChildTestResult result;
        pid_t child = 0;
        result.spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
        if (!result.spawned)
            return result;

        const auto end = std::chrono::steady_clock::now() + deadline;
        while (::waitpid(child, &result.status, WNOHANG) != child)
        {
            if (std::chrono::steady_clock::now() > end)
            {
                ::kill(child, SIGKILL);
                ::waitpid(child, &result.status, 0);
                return result;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        result.finished = true;
        return result;
    }
}
