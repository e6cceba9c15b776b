// What the install of an unpacked package leaves on disk: the unpacker
// writes plain files without execute permission, so the install makes a
// client game's main program and installer runnable (for whoever may read
// them), and nothing else: not a Flash game's movie, not the other files of
// the package, and nothing of a package it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "PackageTestParts.h"
#include "support/FileBytes.h"
#include "uGameManager.h"

namespace {

namespace fs = std::filesystem;
using packagetest::TPackageFixture;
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
};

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

} // namespace
