/*
 * Tests ClientPaths against a game laid out in a temporary folder. The fixture places an
 * executable three folders below `root`, with or without the Paks folder, and each test constructs
 * ClientPaths from that executable. The tests check that every folder is derived from the
 * executable by three ".." steps that are kept as written. They also check that construction
 * creates Kestrel and the Mods folder and leaves an existing Kestrel as it is. A folder that
 * cannot be created makes construction throw a filesystem_error that names create_directory and
 * the failing path.
 */
#include "client/ClientPaths.h"
#include "server/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace
{
    class ClientPathsTest : public ::testing::Test
    {
    protected:
        // A game installed at root/A/B/C/game.exe (its content folder optional).
        fs::path Install(bool withPaks)
        {
            // The executable sits in root/A/B/C, so three ".." steps from its folder lead back to
            // `root`, where Phoenix and Kestrel are expected.
            const fs::path executable = root / "A" / "B" / "C" / "game.exe";
            fs::create_directories(executable.parent_path());
            if (withPaks)
                fs::create_directories(root / "Phoenix" / "Content" / "Paks");
            return executable;
        }

        // `temp` must be declared before `root`, because members are initialized in declaration
        // order and `root` is built from temp.Path().
        ServerTesting::TempDir temp;
        fs::path root = temp.Path() / "R";
    };
}

TEST_F(ClientPathsTest, FoldersLieThreeLevelsAboveTheExecutableWithTheDotsKept)
{
    const ClientPaths paths(Install(true));
    // The expected root keeps its three ".." steps, so the string comparisons show that
    // ClientPaths does not normalize the paths. The is_directory checks use the resolved folders
    // instead.
    const fs::path gameRoot = root / "A" / "B" / "C" / ".." / ".." / "..";
    EXPECT_EQ(paths.GetGameRoot().string(), gameRoot.string());
    EXPECT_EQ(paths.GetHostDir().string(), (gameRoot / "Kestrel").string());
    EXPECT_EQ(paths.GetModsDir().string(), (gameRoot / "Phoenix" / "Content" / "Paks" / "Mods").string());
    EXPECT_TRUE(fs::is_directory(root / "Kestrel"));
    EXPECT_TRUE(fs::is_directory(root / "Phoenix" / "Content" / "Paks" / "Mods"));
}

TEST_F(ClientPathsTest, ASecondStartWithBothFoldersPresentChangesNothing)
{
    const fs::path executable = Install(true);
    { const ClientPaths first(executable); }
    std::ofstream(root / "Kestrel" / "kept.txt") << "kept";
    // A directory's write time changes when an entry is added or removed, so an unchanged stamp,
    // together with kept.txt, shows that the second construction neither recreated nor emptied
    // Kestrel.
    const auto stamp = fs::last_write_time(root / "Kestrel");
    const ClientPaths second(executable);
    EXPECT_TRUE(fs::exists(root / "Kestrel" / "kept.txt"));
    EXPECT_EQ(fs::last_write_time(root / "Kestrel"), stamp);
}

TEST_F(ClientPathsTest, AFolderThatCannotBeMadeStopsConstructionWithCreateDirectory)
{
    struct Case
    {
        const char* name;
        bool withPaks;
        bool fileWhereHostDirGoes;
        fs::path failing;
        bool hostDirMade;
    };
    // Without Paks, Kestrel is made first and Mods then fails because its parent is missing. With
    // a file named Kestrel, the host folder fails first and Mods is never attempted. The expected
    // paths carry the ".." steps, which is why they are compared lexically normalized.
    const Case cases[] = {
        {"no Paks folder", false, false, root / "A/B/C/../../../Phoenix/Content/Paks/Mods", true},
        {"a file named Kestrel", true, true, root / "A/B/C/../../../Kestrel", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case starts from a bare install, so nothing from the previous case carries over.
        fs::remove_all(root);
        const fs::path executable = Install(c.withPaks);
        if (c.fileWhereHostDirGoes)
            std::ofstream(root / "Kestrel") << "in the way";
        try
        {
            ClientPaths paths(executable);
            ADD_FAILURE() << "no error";
        }
        catch (const fs::filesystem_error& error)
        {
            EXPECT_NE(std::string(error.what()).find("create_directory"), std::string::npos) << error.what();
            EXPECT_EQ(error.path1().lexically_normal(), c.failing.lexically_normal());
            EXPECT_NE(error.code().value(), 0);
        }
        EXPECT_EQ(fs::is_directory(root / "Kestrel"), c.hostDirMade);
        // In both cases the failure leaves no Mods folder behind.
        EXPECT_FALSE(fs::exists(root / "Phoenix" / "Content" / "Paks" / "Mods"));
    }
}
