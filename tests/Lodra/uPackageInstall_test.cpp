// What the install of an unpacked package leaves on disk: the unpacker
// writes plain files without execute permission, so the install makes a
// client game's main program and installer runnable (for whoever may read
// them), and nothing else: not a Flash game's movie, not the other files of
// the package, and nothing of a package it refuses. A game counts as
// installed only once its install completed: a client that ends between the
// unpack and the install (a kill) leaves a game that is unpacked again.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "PackageTestParts.h"
#include "support/FileBytes.h"
#include "support/Rar4Writer.h"
#include "support/Waiting.h"
#include "uGameManager.h"
#include "uUnrar.h"

namespace {

namespace fs = std::filesystem;
using packagetest::TPackageFixture;
using testsupport::ReadAll;
using testsupport::WriteAll;

const auto* const gIsolation = ::testing::AddGlobalTestEnvironment(new packagetest::TIsolation("pkginstall"));

class PackageInstall : public TPackageFixture {
protected:
    void SetUp() override {
        TPackageFixture::SetUp();
        // Nothing listens there: downloads of pictures fail at once.
        Make("http://127.0.0.1:9");
    }
    // The game's folder with Files (path, text) written with Mode.
    std::string Package(int64_t Id, uint8_t Type, const std::string& Config,
                        const std::vector<std::string>& Files, fs::perms Mode = fs::perms(0644)) {
        EXPECT_NE(Manager->GetGameManager()->AddGame("游戏", "0123456789abcdef0123456789abcdef", 0, Type, Id),
                  nullptr);
        const std::string folder = Manager->InstalledGameFolder(Id) + "/";
        WriteAll(folder + "cfg.ini", Config);
        for (const std::string& file : Files) {
            WriteAll(folder + file, "#!/bin/sh\n");
            fs::permissions(folder + file, Mode);
        }
        return folder;
    }
    static fs::perms Mode(const std::string& File) { return fs::status(File).permissions(); }
    bool Installed(int64_t Id) {
        return Manager->CheckGameInstalled(Manager->GetGameManager()->FindGame(Id));
    }
};

constexpr const char* kHash = "0123456789abcdef0123456789abcdef";

// What the game's program prints when it is started.
std::string RunProgram(const std::string& Path) {
    std::string out;
    if (FILE* pipe = ::popen(("'" + Path + "' 2>&1").c_str(), "r")) {
        char buffer[256];
        while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, got);
        ::pclose(pipe);
    }
    return out;
}

std::string GameArchive(const std::string& Says, const std::string& Extra = {}) {
    std::vector<rar4::TEntry> entries = {{"cfg.ini", "[game]\r\nmain=game.sh\r\n"},
                                         {"game.sh", "#!/bin/sh\necho " + Says + "\n"}};
    if (!Extra.empty()) entries.push_back({InstallMarkFileName, Extra});
    return rar4::WriteArchive(entries);
}

TEST_F(PackageInstall, AClientGamesProgramAndInstallerBecomeRunnable) {
    const std::string folder =
        Package(31, gtClientGame, "[game]\nmain=bin\\game.sh\nisinstall=1\ninstall=setup.sh\n",
                {"bin/game.sh", "setup.sh", "readme.txt"});
    ASSERT_TRUE(Manager->InstallGamePackage(folder, 31));
    EXPECT_EQ(Mode(folder + "bin/game.sh"), fs::perms(0755));
    EXPECT_EQ(Mode(folder + "setup.sh"), fs::perms(0755));
    EXPECT_EQ(Mode(folder + "readme.txt"), fs::perms(0644));

    // Execute goes only to those who may read.
    const std::string own =
        Package(32, gtClientGame2, "[game]\nmain=game.sh\n", {"game.sh"}, fs::perms(0600));
    ASSERT_TRUE(Manager->InstallGamePackage(own, 32));
    EXPECT_EQ(Mode(own + "game.sh"), fs::perms(0700));
}

TEST_F(PackageInstall, AFlashMovieAndARefusedPackageStayAsTheyWere) {
    const std::string flash = Package(21, gtFlashGame, "[game]\nmain=game.swf\n", {"game.swf"});
    ASSERT_TRUE(Manager->InstallGamePackage(flash, 21));
    EXPECT_EQ(Mode(flash + "game.swf"), fs::perms(0644));

    // A program outside the folder is refused: the package goes, the outside file stays.
    const std::string outside = (Dir / "outside.sh").string();
    WriteAll(outside, "#!/bin/sh\n");
    fs::permissions(outside, fs::perms(0644));
    const std::string refused = Package(33, gtClientGame, "[game]\nmain=" + outside + "\n", {"game.sh"});
    EXPECT_FALSE(Manager->InstallGamePackage(refused, 33));
    EXPECT_EQ(Mode(outside), fs::perms(0644));
    EXPECT_FALSE(fs::exists(refused));
}

// An installed game gets a new package, and the client ends after the new
// files are in place but before its install step ran (the unpack's done
// message is never handled: the client exits before it comes). At the next start the game does not count as
// installed (its folder says the install did not complete, although the
// package itself brings a mark that says otherwise), so it is unpacked
// again; its program was runnable from the moment it was in place, and
// after the new unpack the game counts and its new program starts.
TEST_F(PackageInstall, AClientThatEndsBetweenUnpackAndInstallUnpacksTheGameAgain) {
    ASSERT_NE(Manager->GetGameManager()->AddGame("游戏", kHash, 0, gtClientGame, 51), nullptr);
    const std::string archive = Games() + "Backup/51" + kHash + ".qx";
    WriteAll(archive, GameArchive("one"));
    ASSERT_TRUE(Manager->DownloadGame("游戏", kHash, false, 0, gtClientGame, 51));
    ASSERT_TRUE(Pump([&] { return UnpackEnded(51); }));
    ASSERT_TRUE(Installed(51));
    const std::string program = Manager->GetGameManager()->FindGame(51)->GamePath;
    EXPECT_EQ(RunProgram(program), "one\n");

    WriteAll(archive, GameArchive("two", std::string(InstallMarkInstalled) + "\n"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Manager->GetUnrar()->RunningCount() == 0; }));
    Manager->UnpackGame({archive}, 51);
    // The unpack's thread ends once its files are in place; its done message waits unhandled.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Manager->GetUnrar()->RunningCount() == 0; }));
    ASSERT_NE(ReadAll(program).find("two"), std::string::npos) << "the new files are in place";
    const std::string mark = (fs::path(program).parent_path() / InstallMarkFileName).string();
    EXPECT_EQ(ReadAll(mark), std::string(InstallMarkUnpacking) + "\n");
    // The client ends there: what it does on its way out handles no unpack's end.
    Manager->ExitApplication();
    Manager->SetPackageHost(nullptr);
    FreeGlobalManager();
    packagetest::TakeQuitRequest();
    Host = packagetest::TRecordingHost();
    Make("http://127.0.0.1:9");

    EXPECT_NE(Mode(program) & fs::perms::owner_exec, fs::perms::none) << "runnable once in place";
    EXPECT_FALSE(Installed(51)) << "an install that never completed does not count";
    ASSERT_TRUE(Manager->DownloadGame("游戏", kHash, false, 0, gtClientGame, 51));
    ASSERT_TRUE(Pump([&] { return UnpackEnded(51); }));
    EXPECT_EQ(Host.AllStates.back().State, ppsUnpacked);
    EXPECT_TRUE(Installed(51));
    EXPECT_EQ(RunProgram(program), "two\n");
}

// Games installed by an earlier version have no mark: such a game counts
// when its program can start, and one whose program lacks its execute bit
// (the earlier version's interrupted install) is unpacked again.
TEST_F(PackageInstall, AFolderWithoutAMarkCountsWhenItsProgramCanStart) {
    struct TCase {
        const char* Name;
        const char* Mark; // null: none
        const char* Program;
        fs::perms Mode;
        bool Installed;
    } const cases[] = {
        {"installed", InstallMarkInstalled, "#!/bin/sh\n", fs::perms(0755), true},
        {"unpacked, not installed", InstallMarkUnpacking, "#!/bin/sh\n", fs::perms(0755), false},
        {"an earlier version's install", nullptr, "#!/bin/sh\n", fs::perms(0755), true},
        {"an earlier version's install without execute bits", nullptr, "#!/bin/sh\n", fs::perms(0644), false},
        {"an earlier version's Windows program, started through Wine", nullptr, "MZ\x90", fs::perms(0644),
         true},
    };
    int64_t id = 60;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string folder = Package(++id, gtClientGame, "[game]\nmain=game.sh\n", {"game.sh"});
        WriteAll(folder + "game.sh", c.Program);
        ASSERT_TRUE(Manager->InstallGamePackage(folder, id));
        ASSERT_TRUE(fs::remove(folder + InstallMarkFileName));
        if (c.Mark) WriteAll(folder + InstallMarkFileName, std::string(c.Mark) + "\n");
        fs::permissions(folder + "game.sh", c.Mode);
        EXPECT_EQ(Installed(id), c.Installed);
    }
}

} // namespace
