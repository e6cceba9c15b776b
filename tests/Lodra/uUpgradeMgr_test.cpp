// The upgrade manager on a fake date with a fake check answer: how often it
// asks, what it tells, how a package is staged and checked, and the staged
// installer started once at the next start (a stub installer records it).
#include "uUpgradeMgr.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Base/DateTime.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/IniFiles.h"
#include "QXMD5.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"
#include "support/Waiting.h"

namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;
namespace fs = std::filesystem;

std::string Md5Of(const std::string& Bytes) {
    TMD5Digest d;
    MD5String(Bytes, d);
    return MD5DigestToStr(d);
}

// A stub installer: appends a line to the marker file named beside it.
std::string StubInstaller(const std::string& Marker) {
    return "#!/bin/sh\necho started >> '" + Marker + "'\n";
}

class Upgrade : public ::testing::Test {
protected:
    void SetUp() override {
        Prog = Dir / "prog/";
        fs::create_directories(Prog);
        fs::create_directories(Dir / "games");
    }
    std::unique_ptr<TUpgradeMgr> Make() {
        TUpgradeSetup setup;
        setup.ProgramFolder = Prog;
        setup.ApiHost = "http://api.test";
        setup.Now = [this] { return Today; };
        setup.GameFolder = [this] { return Dir / "games/"; };
        setup.Fetch = [this](const std::string& Url, std::function<void(bool, const std::string&)> Done) {
            Requests.push_back(Url);
            Pending = std::move(Done);
        };
        setup.LocateFile = [this](const TMD5Digest& Digest, std::string& Path) {
            if (LocalCopy.empty() || MD5DigestToStr(Digest) != LocalHash) return false;
            Path = LocalCopy;
            return true;
        };
        setup.MessageBox = [this](const std::string& Text, const std::string& Caption) {
            Boxes.push_back(Caption + ":" + Text);
        };
        setup.ExitApplication = [this] { ++Exits; };
        setup.Restart = [this] {
            ++Restarts;
            return true;
        };
        return std::make_unique<TUpgradeMgr>(setup);
    }
    std::string Answer(int Version, const std::string& Hash, int64_t Size) {
        return Platform::Format(
            R"({"version": %d, "hash": "%s", "url": "http://api.test/p", "description": "新版", "size": %lld})",
            Version, Hash.c_str(), static_cast<long long>(Size));
    }
    // A package offered as a local copy, with the answer that announces it.
    std::string Offer(const std::string& Bytes, const std::string& AnnouncedHash = "",
                      int64_t AnnouncedSize = -1, int Version = 1300) {
        LocalCopy = Dir / "local.bin";
        WriteAll(LocalCopy, Bytes);
        LocalHash = AnnouncedHash.empty() ? Md5Of(Bytes) : AnnouncedHash;
        return Answer(Version, LocalHash,
                      AnnouncedSize < 0 ? static_cast<int64_t>(Bytes.size()) : AnnouncedSize);
    }
    std::string Installer() const { return UpgradeInstallerPath(Prog); }
    std::string IniFile() const { return Prog + UpgradeIniName; }

    testsupport::TempDir Dir;
    std::string Prog;
    Platform::TDateTime Today = Platform::EncodeDateTime(2024, 5, 1, 10, 0, 0, 0);
    std::vector<std::string> Requests;
    std::function<void(bool, const std::string&)> Pending;
    std::vector<std::string> Boxes;
    std::string LocalCopy, LocalHash;
    int Exits = 0, Restarts = 0;
};

TEST_F(Upgrade, AutomaticChecksComeOnceInThreeDaysManualOnesAlways) {
    auto m = Make();
    m->CheckUpgrade(false);
    ASSERT_EQ(Requests.size(), 1u);
    EXPECT_EQ(Requests[0], "http://api.test/api/update/CheckUpgrade.aspx?version=1201");
    EXPECT_TRUE(m->Busy());
    m->CheckUpgrade(true);
    EXPECT_EQ(Requests.size(), 1u) << "busy";
    Pending(false, "");
    EXPECT_FALSE(m->Busy());

    Today += 2.9;
    m->CheckUpgrade(false);
    EXPECT_EQ(Requests.size(), 1u) << "within 3 days of the last check";
    m = Make();
    m->CheckUpgrade(false);
    EXPECT_EQ(Requests.size(), 1u) << "the last check is kept in upgrade.ini";
    m->CheckUpgrade(true);
    ASSERT_EQ(Requests.size(), 2u);
    Pending(true, "<html>not json</html>");
    EXPECT_FALSE(m->Busy());
    EXPECT_EQ(m->MaxVersion(), 0);
    Today += 3;
    m->CheckUpgrade(false);
    EXPECT_EQ(Requests.size(), 3u);
}

TEST_F(Upgrade, TheNewestVersionIsToldOnlyWhenAsked) {
    auto m = Make();
    m->CheckUpgrade(false);
    Pending(true, Answer(1201, "", 0));
    EXPECT_TRUE(Boxes.empty());
    m->CheckUpgrade(true);
    Pending(true, Answer(1201, "", 0));
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0], "提示:您当前使用的已是最新版本。");
}

TEST_F(Upgrade, AGoodPackageIsStagedAndRunOnceAtTheNextStart) {
    const std::string marker = Dir / "installer-ran";
    {
        auto m = Make();
        m->CheckUpgrade(true);
        Pending(true, Offer(StubInstaller(marker)));
        EXPECT_EQ(Boxes, std::vector<std::string>{"提示:正在下载最新版本, 下载完成后将自动开始安装。"});
        EXPECT_EQ(m->MaxVersion(), 1300);
        EXPECT_EQ(m->InstallPath(), LocalCopy);
        EXPECT_EQ(ReadAll(Installer()), StubInstaller(marker));
        struct stat st {};
        ASSERT_EQ(stat(Installer().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        Platform::TIniFile ini(IniFile());
        EXPECT_EQ(ini.ReadInteger("upgrade", "version", 0), 1300);
        EXPECT_EQ(ini.ReadString("upgrade", "DestFileName", ""), Installer());
        EXPECT_EQ(ini.ReadString("upgrade", "Description", ""), "新版");
        EXPECT_EQ(ini.ReadInteger("upgrade", "UpTimes", -1), 0);
        EXPECT_EQ(Exits, 1) << "a manual check restarts at once";
        EXPECT_TRUE(m->RestartRequested());
    }
    EXPECT_EQ(Restarts, 1);

    EXPECT_TRUE(RunPendingUpgrade(Prog));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(marker); }, std::chrono::seconds(20)));
    EXPECT_EQ(Platform::TIniFile(IniFile()).ReadInteger("upgrade", "UpTimes", 0), 1);
    EXPECT_FALSE(RunPendingUpgrade(Prog)) << "started once per staged package";
}

// The transfer engine finishes the package only after the run that asked
// for it has ended: the next start stages it and runs it once; other bytes
// at the expected path never run. A manager of the later run knows the
// package it waits for, so that its task's completion stages it there.
TEST_F(Upgrade, APackageFinishedInALaterRunIsInstalledAtTheNextStart) {
    const std::string marker = Dir / "ran";
    const std::string package = StubInstaller(marker);
    std::string expected;
    {
        auto m = Make();
        m->CheckUpgrade(false);
        Pending(true, Answer(1300, Md5Of(package), static_cast<int64_t>(package.size())));
        expected = m->InstallPath();
        EXPECT_EQ(expected, Dir / ("games/Backup/" + Md5Of(package) + ".qx"));
    }
    EXPECT_FALSE(RunPendingUpgrade(Prog)) << "still on its way";
    {
        auto later = Make();
        EXPECT_EQ(later->InstallPath(), expected);
        EXPECT_EQ(later->MaxVersion(), 1300);
        EXPECT_EQ(MD5DigestToStr(later->PackageHash()), Md5Of(package));
    }
    fs::create_directories(fs::path(expected).parent_path());
    WriteAll(expected, package + "echo other\n");
    EXPECT_FALSE(RunPendingUpgrade(Prog)) << "not the announced bytes";
    EXPECT_FALSE(fs::exists(Installer()));

    WriteAll(expected, package);
    EXPECT_TRUE(RunPendingUpgrade(Prog));
    // The whole line: the shell makes the file before it writes.
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return ReadAll(marker) == "started\n"; }, std::chrono::seconds(20)));
    const Platform::TIniFile ini(IniFile());
    EXPECT_EQ(ini.ReadInteger("upgrade", "version", 0), 1300);
    EXPECT_EQ(ini.ReadInteger("upgrade", "UpTimes", 0), 1);
    EXPECT_FALSE(RunPendingUpgrade(Prog)) << "started once: the download is not staged again";
    EXPECT_EQ(ReadAll(marker), "started\n");

    // Heard by a manager of the later run: staged there, without a restart.
    fs::remove(IniFile());
    {
        auto m = Make();
        m->CheckUpgrade(false);
        Pending(true, Answer(1300, Md5Of(package), static_cast<int64_t>(package.size())));
    }
    auto later = Make();
    later->InstallPackage(expected, false); // what the completion of its task does
    EXPECT_EQ(Platform::TIniFile(IniFile()).ReadInteger("upgrade", "version", 0), 1300);
    EXPECT_EQ(Platform::TIniFile(IniFile()).ReadInteger("upgrade", "UpTimes", -1), 0);
    EXPECT_EQ(Exits, 0);
}

TEST_F(Upgrade, APackageThatIsNotTheAnnouncedOneIsNeverStaged) {
    auto m = Make();
    m->CheckUpgrade(true);
    Pending(true, Offer("the bytes", Md5Of("other bytes")));
    EXPECT_FALSE(fs::exists(Installer()));
    EXPECT_FALSE(fs::exists(IniFile()) &&
                 Platform::TIniFile(IniFile()).ReadInteger("upgrade", "version", 0) != 0);

    m->CheckUpgrade(true);
    Pending(true, Offer("the bytes", "", 4, 1301)); // the right digest, another size
    EXPECT_EQ(m->MaxVersion(), 1301);
    EXPECT_FALSE(fs::exists(Installer()));
    // A file elsewhere, even with the right bytes, is not the expected path.
    m->InstallPackage(Dir / "local.bin.copy", false);
    EXPECT_FALSE(fs::exists(Installer()));
    EXPECT_EQ(Exits, 0);
    EXPECT_FALSE(m->RestartRequested());
}

TEST_F(Upgrade, AFailedCopyLeavesTheRecordAsItWas) {
    const std::string before = "[upgrade]\nLastCheck=1\nversion=1250\nDestFileName=old\nUpTimes=1\n";
    WriteAll(IniFile(), before);
    auto m = Make();
    m->CheckUpgrade(true);
    const std::string answer = Offer(std::string(4096, 'p'));
    const std::string withCheck = ReadAll(IniFile());
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Pending(true, answer);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(ReadAll(IniFile()), withCheck);
    EXPECT_FALSE(fs::exists(Installer()));
    EXPECT_EQ(Exits, 0);
    EXPECT_FALSE(m->RestartRequested());
}

TEST_F(Upgrade, AStagedInstallerRunsOnlyFromTheStagingFolderAndUnchanged) {
    const std::string marker = Dir / "ran";
    {
        auto m = Make();
        m->CheckUpgrade(false);
        Pending(true, Offer(StubInstaller(marker)));
        EXPECT_EQ(Exits, 0) << "an automatic check stages without a restart";
    }
    EXPECT_EQ(Restarts, 0);
    const std::string staged = ReadAll(Installer());
    const std::string record = ReadAll(IniFile());

    // Changed after it was staged.
    WriteAll(Installer(), staged + "echo more\n");
    fs::permissions(Installer(), fs::perms::owner_all);
    EXPECT_FALSE(RunPendingUpgrade(Prog));
    WriteAll(Installer(), staged);

    // A record that names a file outside "UP/" (the same bytes).
    const std::string outside = Dir / "elsewhere";
    WriteAll(outside, staged);
    fs::permissions(outside, fs::perms::owner_all);
    Platform::TIniFile(IniFile()).WriteString("upgrade", "DestFileName", outside);
    EXPECT_FALSE(RunPendingUpgrade(Prog));
    Platform::TIniFile(IniFile()).WriteString("upgrade", "DestFileName", Prog + "UP/../elsewhere-link");
    fs::create_symlink(outside, Prog + "elsewhere-link");
    EXPECT_FALSE(RunPendingUpgrade(Prog));

    // No newer version, or already started.
    WriteAll(IniFile(), record);
    Platform::TIniFile(IniFile()).WriteInteger("upgrade", "version", 1201);
    EXPECT_FALSE(RunPendingUpgrade(Prog));
    WriteAll(IniFile(), record);
    Platform::TIniFile(IniFile()).WriteInteger("upgrade", "UpTimes", 1);
    EXPECT_FALSE(RunPendingUpgrade(Prog));
    EXPECT_FALSE(fs::exists(marker));

    WriteAll(IniFile(), record);
    EXPECT_TRUE(RunPendingUpgrade(Prog));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return fs::exists(marker); }, std::chrono::seconds(20)));
}

// The staged installer is swapped for another program after it was checked
// and before it starts (by a rename over its path, and by a write into the
// file itself): the program that starts is the one that was checked, and the
// other one never runs.
TEST_F(Upgrade, AnInstallerSwappedAfterItsCheckNeverRuns) {
    const std::string good = Dir / "good-ran", swapped = Dir / "swapped-ran";
    {
        auto m = Make();
        m->CheckUpgrade(false);
        Pending(true, Offer(StubInstaller(good)));
    }
    const std::string record = ReadAll(IniFile());
    const std::string other = StubInstaller(swapped);
    const struct {
        const char* Name;
        std::function<void()> Swap;
    } swaps[] = {
        {"renamed over the path",
         [&] {
             const std::string temp = Installer() + ".swap";
             WriteAll(temp, other);
             fs::permissions(temp, fs::perms::owner_all);
             fs::rename(temp, Installer());
         }},
        {"written into the file", [&] { WriteAll(Installer(), other); }},
    };
    for (const auto& s : swaps) {
        SCOPED_TRACE(s.Name);
        const std::string staged = StubInstaller(good);
        WriteAll(Installer(), staged);
        fs::permissions(Installer(), fs::perms::owner_all);
        WriteAll(IniFile(), record);
        fs::remove(good);
        fs::remove(swapped);
        SetUpgradeStartHookForTesting(s.Swap);
        EXPECT_TRUE(RunPendingUpgrade(Prog));
        SetUpgradeStartHookForTesting({});
        EXPECT_EQ(ReadAll(Installer()), other) << "the swap happened";
        EXPECT_TRUE(testsupport::WaitUntil([&] { return fs::exists(good); }, std::chrono::seconds(20)));
        EXPECT_FALSE(fs::exists(swapped));
    }
    // Each start leaves its copy; the next start removes the earlier ones.
    int copies = 0;
    std::string names;
    for (const auto& entry : fs::directory_iterator(Prog + UpgradeFolderName)) {
        copies += entry.path().filename().string().rfind(".run-", 0) == 0;
        names += entry.path().filename().string() + " ";
    }
    EXPECT_EQ(copies, 1) << names;
}

} // namespace
