/*
 * Tests that the platform's executable path lookup returns the running program's file, even when
 * the file sits in a folder whose name has characters outside the ANSI code page. The
 * parameterised test builds a game folder tree under the temp folder and copies this test program
 * into it. It then starts the copy through RunChild, running only the disabled child test, and
 * passes the expected path in an environment variable that the child inherits. The child checks
 * the reported name and builds the client's folders. The parent then checks that those folders
 * exist in the tree and removes the tree.
 */
#include "client/ClientPaths.h"
#include "platform/ExecutablePath.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace fs = std::filesystem;

namespace
{
    // Set only around CreateProcessW, so the child inherits it and later tests in this process do
    // not see it.
    constexpr const wchar_t* kExpectedVariable = L"FARLINK_EXPECTED_EXECUTABLE";
    // The DISABLED_ prefix keeps the child out of normal runs; RunChild turns it on with
    // --gtest_also_run_disabled_tests.
    constexpr const char* kChildTest = "ExecutablePathChild.DISABLED_ReportsTheFileItWasStartedFrom";

    fs::path OwnExecutable()
    {
        wchar_t name[MAX_PATH * 4];
        // The buffer allows paths longer than MAX_PATH; length is the count of characters written,
        // without the terminator.
        const DWORD length = GetModuleFileNameW(nullptr, name, static_cast<DWORD>(std::size(name)));
        return fs::path(std::wstring(name, length));
    }

    struct ChildRun
    {
        bool started = false;
        // Stays at STILL_ACTIVE, which is not 0, when the child never starts.
        DWORD exitCode = STILL_ACTIVE;
        std::string console;
    };

    // Starts a copy of this test program as executable, running only the
    // child test, with kExpectedVariable naming the file; waits at most 30 s.
    ChildRun RunChild(const fs::path& executable, const fs::path& consoleFile)
    {
        ChildRun run;
        // The file handle is inheritable, and CreateProcessW is given TRUE for inheritance, so the
        // child writes its output straight into the file.
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        HANDLE console = CreateFileW(consoleFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        if (console == INVALID_HANDLE_VALUE)
            return run;
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = console;
        startup.hStdError = console;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        // The path is quoted because the folder names contain spaces.
        std::wstring commandLine = L"\"" + executable.wstring() + L"\" --gtest_also_run_disabled_tests --gtest_filter=" +
                                   fs::path(kChildTest).wstring();
        SetEnvironmentVariableW(kExpectedVariable, executable.c_str());
        PROCESS_INFORMATION process{};
        run.started = CreateProcessW(executable.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                     nullptr, &startup, &process) != 0;
        SetEnvironmentVariableW(kExpectedVariable, nullptr);
        // The parent closes its handle once the child is started, so only the child still writes
        // to the file.
        CloseHandle(console);
        if (!run.started)
            return run;
        // A child that runs past 30 s is ended with exit code 99, which fails the exit code check.
        if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0)
            TerminateProcess(process.hProcess, 99);
        GetExitCodeProcess(process.hProcess, &run.exitCode);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        std::ifstream text(consoleFile);
        run.console.assign(std::istreambuf_iterator<char>(text), std::istreambuf_iterator<char>());
        return run;
    }

    class ExecutablePathTest : public ::testing::TestWithParam<const wchar_t*>
    {
    };
}

// Runs only inside RunChild's copy of the program: the file name the system
// reports, and the client's folders built from it.
TEST(ExecutablePathChild, DISABLED_ReportsTheFileItWasStartedFrom)
{
    const wchar_t* expected = _wgetenv(kExpectedVariable);
    ASSERT_NE(expected, nullptr);
    const fs::path name = Platform::GetExecutableFileName();
    EXPECT_EQ(name.wstring(), std::wstring(expected));
    EXPECT_EQ(name.parent_path().wstring(), fs::path(expected).parent_path().wstring());
    EXPECT_NO_THROW(ClientPaths::Get());
}

TEST_P(ExecutablePathTest, TheFolderComesFromTheModuleFileName)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The process id in the folder name keeps runs in parallel from sharing one tree.
    const fs::path root = fs::path(temp) / (L"farlink-exe-" + std::to_wstring(GetCurrentProcessId()));
    // A game installed in the folder under test: the executable three levels
    // below the game's root, whose Paks folder exists.
    const fs::path game = root / GetParam();
    const fs::path folder = game / L"Phoenix" / L"Binaries" / L"Win64";
    fs::create_directories(folder);
    // Paks must exist before the child runs, because the test expects a Mods folder to be created
    // inside it.
    fs::create_directories(game / L"Phoenix" / L"Content" / L"Paks");
    const fs::path executable = folder / L"Game.exe";
    // Overwrite, so that a copy left over from an earlier run with the same process id does not
    // stop this one.
    fs::copy_file(OwnExecutable(), executable, fs::copy_options::overwrite_existing);

    const ChildRun run = RunChild(executable, root / L"console.txt");
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0u) << run.console;
    EXPECT_TRUE(fs::is_directory(game / L"Kestrel"));
    EXPECT_TRUE(fs::is_directory(game / L"Phoenix" / L"Content" / L"Paks" / L"Mods"));

    std::error_code ignored;
    // Errors are ignored so that a file still held open does not fail the test after its checks
    // have passed.
    fs::remove_all(root, ignored);
}

// Plain, accented Latin letters that the ANSI code page holds, and letters it
// does not hold.
INSTANTIATE_TEST_SUITE_P(Folders, ExecutablePathTest,
                         ::testing::Values(L"Plain Game", L"Spiel \u00C6r\u00F8sk\u00F8bing",
                                           L"\u30B2\u30FC\u30E0 \u0418\u0433\u0440\u0430"));

TEST(ExecutablePath, IsThisProgramsFile)
{
    // With no copy involved, the lookup must agree with GetModuleFileNameW for this test program.
    EXPECT_EQ(Platform::GetExecutableFileName().wstring(), OwnExecutable().wstring());
}
