/*
 * Checks ResolvePath and SafePath against a tree of files and links that is built fresh in a temp
 * folder for each test. Both functions run through tables of named cases. Each case runs with mods
 * as the working folder and builds its call and its expectation from that test's own root and mods
 * paths. Separate tests cover a link loop, which must throw a filesystem_error rather than read as
 * missing, and the Paths folders, which are checked against /proc/self/exe.
 */
#include "server/Paths.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
    // root/
    //   srv/mods/            base of most cases
    //     a/b/               a folder
    //     init.lua           a file
    //     linked.lua -> init.lua
    //     dangling -> /root/missing (absolute target)
    //     relative -> a/b    (relative target)
    //     inside -> a        (folder link that stays inside)
    //     outside -> root/elsewhere
    //     loop -> loop
    //   elsewhere/secret.txt
    class PathsFixture : public testing::Test
    {
    protected:
        // Links are made after their targets, so the file and folder links point at things that
        // exist. The exceptions are dangling, whose target is never made, and loop, which points
        // at itself.
        void SetUp() override
        {
            root = temp.Path();
            mods = root / "srv" / "mods";
            fs::create_directories(mods / "a" / "b");
            fs::create_directories(root / "elsewhere");
            std::ofstream(mods / "init.lua") << "-- mod";
            std::ofstream(mods / "a" / "file.txt") << "x";
            std::ofstream(root / "elsewhere" / "secret.txt") << "x";
            fs::create_symlink(mods / "init.lua", mods / "linked.lua");
            fs::create_symlink(root / "missing", mods / "dangling");
            fs::create_symlink("a/b", mods / "relative");
            fs::create_directory_symlink(mods / "a", mods / "inside");
            fs::create_directory_symlink(root / "elsewhere", mods / "outside");
            fs::create_symlink(mods / "loop", mods / "loop");
        }

        ServerTesting::TempDir temp;
        fs::path root;
        fs::path mods;
    };

    struct PathCase
    {
        const char* name;
        // Given the fixture's root and mods folders, the call and its expected result.
        std::function<fs::path(const fs::path& root, const fs::path& mods)> call;
        std::function<fs::path(const fs::path& root, const fs::path& mods)> expected;
    };

    // The expected result for every refused case is an empty path.
    fs::path Empty(const fs::path&, const fs::path&) { return {}; }

    // The cases read the third argument as letting a missing path through and the fourth as
    // following links. Relative paths are joined to the base and normalized, and an empty base
    // falls back to the working folder. An absolute path comes back as given, dots and all.
    const PathCase kResolveCases[] = {
        {"EmptyPath", [](auto&, auto& m) { return ResolvePath("", m, true, true); }, Empty},
        {"RelativeJoinedToBase", [](auto&, auto& m) { return ResolvePath("a/b", m, false, true); },
         [](auto&, auto& m) { return m / "a" / "b"; }},
        {"DotsOfARelativePathRemoved", [](auto&, auto& m) { return ResolvePath("a/../a/./b", m, false, true); },
         [](auto&, auto& m) { return m / "a" / "b"; }},
        {"EmptyBaseUsesWorkingFolder", [](auto&, auto&) { return ResolvePath("init.lua", "", false, true); },
         [](auto&, auto& m) { return m / "init.lua"; }},
        {"MissingRefused", [](auto&, auto& m) { return ResolvePath("nothing", m, false, true); }, Empty},
        {"MissingAllowed", [](auto&, auto& m) { return ResolvePath("nothing/x", m, true, true); },
         [](auto&, auto& m) { return m / "nothing" / "x"; }},
        {"AbsoluteKeptAsGiven",
         [](auto& r, auto& m) { return ResolvePath(r / "srv" / ".." / "srv" / "mods", m, false, true); },
         [](auto& r, auto&) { return r / "srv" / ".." / "srv" / "mods"; }},
        {"LinkFollowedToMissingAbsoluteTarget", [](auto&, auto& m) { return ResolvePath("dangling", m, false, true); },
         [](auto& r, auto&) { return r / "missing"; }},
        {"RelativeLinkTargetReadFromTheLinksFolder",
         [](auto&, auto& m) { return ResolvePath(m / "relative", m, false, true); },
         [](auto&, auto& m) { return m / "a" / "b"; }},
        {"LinkNotFollowedIsRefusedEvenWhenMissingAllowed",
         [](auto&, auto& m) { return ResolvePath("linked.lua", m, true, false); }, Empty},
    };

    // SafePath results are relative to the working folder: with mods current and base mods/a,
    // file.txt comes back as a/file.txt. Refused cases are absolute or leading-separator paths, a
    // path that ends outside the base, a name starting with .., a final link, and a linked folder
    // leading outside. A linked folder inside the base resolves to its target.
    const PathCase kSafeCases[] = {
        {"PresentFile", [](auto&, auto& m) { return SafePath("init.lua", m, false); },
         [](auto&, auto&) { return fs::path("init.lua"); }},
        {"MissingFile", [](auto&, auto& m) { return SafePath("absent.lua", m, false); }, Empty},
        {"FinalLink", [](auto&, auto& m) { return SafePath("linked.lua", m, false); }, Empty},
        {"Absolute", [](auto&, auto& m) { return SafePath(m / "init.lua", m, false); }, Empty},
        {"LeadingSeparator", [](auto&, auto& m) { return SafePath("/init.lua", m, true); }, Empty},
        {"DotDot", [](auto&, auto& m) { return SafePath("../x", m, true); }, Empty},
        {"DotDotPrefixedName", [](auto&, auto& m) { return SafePath("..abc", m, true); }, Empty},
        {"EscapesThroughASubfolder", [](auto&, auto& m) { return SafePath("a/../../x", m, true); }, Empty},
        {"ParentOfBase", [](auto&, auto& m) { return SafePath("a/../..", m, false); }, Empty},
        {"DotThenDotDot", [](auto&, auto& m) { return SafePath("./../mods/init.lua", m, false); },
         [](auto&, auto&) { return fs::path("init.lua"); }},
        {"MissingAllowedInsideBase", [](auto&, auto& m) { return SafePath("sub/file.txt", m, true); },
         [](auto&, auto&) { return fs::path("sub/file.txt"); }},
        {"LinkedFolderInsideBase", [](auto&, auto& m) { return SafePath("inside/file.txt", m, false); },
         [](auto&, auto&) { return fs::path("a/file.txt"); }},
        {"LinkedFolderOutsideBase", [](auto&, auto& m) { return SafePath("outside/secret.txt", m, false); }, Empty},
        {"BaseIsNotTheWorkingFolder", [](auto&, auto& m) { return SafePath("file.txt", m / "a", false); },
         [](auto&, auto&) { return fs::path("a/file.txt"); }},
    };

    // Two classes give each table its own suite name; the test bodies are the same.
    class ResolvePathTable : public PathsFixture, public testing::WithParamInterface<PathCase>
    {
    };
    class SafePathTable : public PathsFixture, public testing::WithParamInterface<PathCase>
    {
    };

    TEST_P(ResolvePathTable, Resolves)
    {
        // The working folder matters here: EmptyBaseUsesWorkingFolder expects mods, and SafePath
        // results are read against it.
        ServerTesting::ScopedCurrentPath cwd(mods);
        EXPECT_EQ(GetParam().call(root, mods), GetParam().expected(root, mods));
    }

    TEST_P(SafePathTable, StaysInsideBase)
    {
        ServerTesting::ScopedCurrentPath cwd(mods);
        EXPECT_EQ(GetParam().call(root, mods), GetParam().expected(root, mods));
    }

    // Names each instance after its case. gtest accepts only letters, digits and underscores in
    // these names, so the case names keep to those.
    auto CaseName = [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); };
    INSTANTIATE_TEST_SUITE_P(Table, ResolvePathTable, testing::ValuesIn(kResolveCases), CaseName);
    INSTANTIATE_TEST_SUITE_P(Table, SafePathTable, testing::ValuesIn(kSafeCases), CaseName);

    TEST_F(PathsFixture, FileSystemErrorsThrowWithTheOperation)
    {
        // Looking through a link loop is a fault of the file system, not "not found".
        try
        {
            ResolvePath("loop/x", mods, true, true);
            FAIL() << "no exception";
        }
        catch (const fs::filesystem_error& error)
        {
            EXPECT_NE(std::string(error.what()).find("symlink_status"), std::string::npos) << error.what();
            // path1 is the full joined path being examined, not the base or the link alone.
            EXPECT_EQ(error.path1(), mods / "loop" / "x");
        }
        EXPECT_THROW(SafePath("loop/x", mods, true), fs::filesystem_error);
    }

    // The running program's path is read from /proc/self/exe, and mods is expected beside it.
    TEST(Paths, PointsBesideTheRunningExecutable)
    {
        const Paths paths;
        const fs::path exe = fs::read_symlink("/proc/self/exe");
        EXPECT_EQ(paths.GetExeDir(), exe.parent_path());
        EXPECT_EQ(paths.GetModsDir(), exe.parent_path() / "mods");
    }
}
