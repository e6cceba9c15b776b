// The game-package road of the application object: the package files' rules
// (names that must stay inside their folder, "cfg.ini" in any encoding), the
// check of a package on disk, the download task, unpack and install, the
// transfer engine's notifications, and the removal of packages and games,
// with a recording package host and transfer engine in temporary folders.
#include "uGlobalManager_Packages.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FtpManager.h"
#include "PackageTestParts.h"
#include "Platform/Base/Text.h"
#include "QXMD5.h"
#include "support/FileBytes.h"
#include "support/Rar4Writer.h"
#include "support/TempDir.h"
#include "uGameManager.h"
#include "uImageManager.h"

namespace {

namespace fs = std::filesystem;
using packagetest::TPackageFixture;
using packagetest::TRecordingHost;
using testsupport::ReadAll;
using testsupport::WriteAll;
using TState = TRecordingHost::TState;

const auto* const gIsolation = ::testing::AddGlobalTestEnvironment(new packagetest::TIsolation("pkgtest"));

// Nothing listens there: downloads of pictures and descriptions fail at once.
constexpr const char* kApiHost = "http://127.0.0.1:9";
const std::string kHash = "0123456789abcdef0123456789abcdef";

std::string Md5Hex(const std::string& Data) {
    TMD5Digest digest;
    MD5String(Data, digest);
    return MD5DigestToStr(digest);
}

std::string SeedXml(const std::vector<std::string>& Parts) {
    std::string xml = "<Seed Count=\"" + std::to_string(Parts.size()) + "\">";
    for (size_t i = 0; i < Parts.size(); ++i)
        xml += "<File" + std::to_string(i + 1) + " Hash=\"" + Md5Hex(Parts[i]) + "\" FileSize=\"" +
               std::to_string(Parts[i].size()) + "\"/>";
    return xml + "</Seed>";
}

std::string PictureBytes() {
    return ReadAll(std::string(LODRA_SOURCE_DIR) + "/tools/maker-sim/demo/icons/3001.jpg");
}

// A package whose program lies in a sub-folder, named with "\" and in another case.
std::vector<rar4::TEntry> GamePackage() {
    return {{"cfg.ini", "[game]\r\nmain=bin\\Game.sh\r\nParamstr=--demo\r\nBestw=640\r\nBesth=480\r\n"},
            {"BIN\\game.sh", "#!/bin/sh\necho game\n"},
            {"preview.jpg", PictureBytes()}};
}

// --- Package files ----------------------------------------------------------------

TEST(PackageFiles, NamesResolveInsideTheirFolderOrAreRefused) {
    testsupport::TempDir dir;
    const std::string folder = dir / "game";
    WriteAll(folder + "/Bin/Game.SH", "x");
    WriteAll(folder + "/cfg.ini", "x");
    WriteAll(dir / "outside/secret.txt", "x");
    ASSERT_EQ(symlink((dir / "outside").c_str(), (folder + "/link").c_str()), 0);
    struct TCase {
        const char* Relative;
        bool Ok;
        std::string Path; // expected when Ok
        bool Error;       // a refusal (not just an empty name)
    };
    const TCase cases[] = {
        {"bin\\game.sh", true, folder + "/Bin/Game.SH", false},
        {"BIN/GAME.sh", true, folder + "/Bin/Game.SH", false},
        {".\\CFG.INI", true, folder + "/cfg.ini", false},
        {"bin\\missing.exe", true, folder + "/Bin/missing.exe", false},
        {"new\\dir\\x.exe", true, folder + "/new/dir/x.exe", false},
        {"", false, "", false},
        {"..\\x", false, "", true},
        {"bin\\..\\..\\x", false, "", true},
        {"/etc/passwd", false, "", true},
        {"\\etc\\passwd", false, "", true},
        {"C:\\Windows\\x.exe", false, "", true},
        {"link\\secret.txt", false, "", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Relative);
        std::string path, error;
        EXPECT_EQ(ResolvePackageFile(folder, c.Relative, path, error), c.Ok);
        EXPECT_EQ(path, c.Path);
        EXPECT_EQ(!error.empty(), c.Error) << error;
    }
}

TEST(PackageFiles, ConfigReadsInAnyEncoding) {
    testsupport::TempDir dir;
    const std::string text = "[game]\r\nmain=游戏\\开始.exe\r\nParamstr=-w 全屏\r\nBestw=800\r\nBesth=600\r\n"
                             "isinstall=2\r\ninstall=安装.exe\r\n";
    struct TCase {
        const char* Name;
        std::string Bytes;
    };
    const TCase cases[] = {
        {"GBK", Platform::Utf8ToGbk(text)},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + text},
        {"UTF-8 without one", text},
        {"UTF-16 with a byte-order mark", "\xFF\xFE" + Platform::Utf8ToUtf16LEBytes(text)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteAll(dir / "cfg.ini", c.Bytes);
        TPackageConfig config;
        ASSERT_TRUE(ReadPackageConfig(dir / "cfg.ini", config));
        EXPECT_EQ(config.Main, "游戏\\开始.exe");
        EXPECT_EQ(config.Params, "-w 全屏");
        EXPECT_EQ(config.BestWidth, 800);
        EXPECT_EQ(config.BestHeight, 600);
        EXPECT_EQ(config.IsInstall, 0) << "values above 1 count as 0";
        EXPECT_EQ(config.Install, "安装.exe");
    }
    TPackageConfig missing;
    EXPECT_FALSE(ReadPackageConfig(dir / "none.ini", missing));
}

TEST(PackageFiles, FoldersAndDiskNames) {
    EXPECT_EQ(PackageFoldersText({"/g/Backup/5/a.qx", "/G/backup/5/b.qx", "/other/c.qx", "/g/Backup/5/d.qx"}),
              "/g/Backup/5/\r\n/other/");
    EXPECT_EQ(PackageFolders("/g/Backup/5/\r\n\r\n /other \n"),
              (std::vector<std::string>{"/g/Backup/5/", "/other/"}));

    testsupport::TempDir dir;
    bool exists = false;
    const std::string mount = PackageDiskName(dir / "file.qx", exists);
    EXPECT_TRUE(exists);
    const std::vector<TMountEntry> mounts = ParseMounts(ReadAll("/proc/self/mounts"));
    const TMountEntry* expected = FindMountFor(mounts, fs::canonical(dir.Path()).string());
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(mount, expected->MountPoint);
    // A folder on a file system of its own names that file system's mount point.
    EXPECT_EQ(PackageDiskName("/proc/self/x.qx", exists), "/proc");
    EXPECT_EQ(PackageDiskName(dir / "gone/deeper/file.qx", exists), dir / "gone");
    EXPECT_FALSE(exists);
}

// --- The road on an application object ---------------------------------------------------

class PackagesTest : public TPackageFixture {
protected:
    void SetUp() override {
        TPackageFixture::SetUp();
        Make(kApiHost);
    }
    TGameManager& Games_() { return *Manager->GetGameManager(); }
    TGameItemPtr Game(int64_t Id) { return Games_().FindGame(Id); }
    void AddGame(int64_t Id, uint8_t Type, uint8_t DownType, const std::string& Hash = kHash) {
        ASSERT_NE(Games_().AddGame("游戏" + std::to_string(Id), Hash, DownType, Type, Id), nullptr);
    }
    void SetGame(int64_t Id, const std::function<void(TGameItem&)>& Change) {
        ASSERT_TRUE(Games_().UpdateGame(Id, [&](TGameItem& G) {
            Change(G);
            return true;
        }));
    }
    // Runs the notification through the engine's own notifier, as the engine fires it.
    void Fire(TFtpNotifyEvent Event, const std::vector<uint8_t>& Payload) {
        Manager->GetFtpManager()->Notify(Event, Payload);
    }
    std::string Folder(int64_t Id) { return Manager->InstalledGameFolder(Id); }
};

TEST_F(PackagesTest, CheckGamePackageFindsEveryPartOrNone) {
    const std::string a = Games() + "Backup/7/", b = Dir / "elsewhere/";
    const std::string p1 = "part one", p2 = "part two", p3 = "part three";
    const std::string seed = a + "7" + kHash + ".qx";
    WriteAll(seed, SeedXml({p1, p2, p3}));
    WriteAll(a + Md5Hex(p1) + ".qx", p1);
    WriteAll(b + Platform::UpperCase(Md5Hex(p2)) + ".QX", p2); // found without regard to case
    WriteAll(a + Md5Hex(p3) + ".qx", p3);
    WriteAll(b + Md5Hex(p3) + ".qx", p3); // the last folder that has it wins
    WriteAll(Games() + "Backup/8" + kHash + ".qx", "archive");
    WriteAll(a + "empty.qx", "<Seed Count=\"0\"></Seed>");
    const std::string folders = a + "\r\n" + b;

    std::vector<std::string> parts;
    EXPECT_TRUE(Manager->CheckGamePackage(seed, 1, parts, folders));
    EXPECT_EQ(parts,
              (std::vector<std::string>{a + Md5Hex(p1) + ".qx", b + Platform::UpperCase(Md5Hex(p2)) + ".QX",
                                        b + Md5Hex(p3) + ".qx"}));
    struct TCase {
        const char* Name;
        std::string Path;
        uint8_t DownType;
        std::string Folders;
        bool Complete;
    };
    const TCase cases[] = {
        {"archive there", Games() + "Backup/8" + kHash + ".qx", 0, "", true},
        {"archive missing", Games() + "Backup/9" + kHash + ".qx", 0, "", false},
        {"a part lies only in a folder that is not listed", seed, 1, "", false},
        {"the seed is missing", a + "9" + kHash + ".qx", 1, folders, false},
        {"a seed that lists no part", a + "empty.qx", 1, "", false},
        {"no such download type", seed, 2, folders, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        parts = {"stale"};
        EXPECT_EQ(Manager->CheckGamePackage(c.Path, c.DownType, parts, c.Folders), c.Complete);
        EXPECT_EQ(parts.empty(), !c.Complete);
    }
}

TEST_F(PackagesTest, DownloadGameAddsTheTaskOfItsPackage) {
    AddGame(3001, gtClientGame, 1);
    AddGame(3002, gtClientGame2, 0);
    Manager->OpenDownloadInfoPage(gtClientGame, 1, true, kHash, "赛道飞车", 3001);
    ASSERT_EQ(Host.PageTabs.size(), 1u);
    EXPECT_EQ(Host.PageTabs[0], std::string("赛道飞车|") + kApiHost +
                                    "/api/game/DownGameInfo.aspx?id=3001&ClientVer=1201|3001");
    EXPECT_TRUE(Manager->DownloadGame("古堡探险", kHash, false, 0, gtClientGame2, 3002));
    ASSERT_EQ(Transfer.Adds.size(), 2u);
    const auto& seed = Transfer.Adds[0];
    EXPECT_EQ(seed.TaskName, "赛道飞车");
    EXPECT_EQ(seed.FileName, "3001" + kHash + ".qx");
    EXPECT_EQ(seed.TaskType, 1);
    EXPECT_EQ(seed.DestFolder, Games() + "Backup/3001/");
    EXPECT_EQ(seed.Url,
              std::string(kApiHost) + "/api/game/DownBigGame.aspx?id=3001&hash=&isseed=1&ClientVer=1201");
    EXPECT_EQ(seed.Digest, kHash);
    EXPECT_EQ(seed.GameID, 3001);
    EXPECT_TRUE(Host.Downloading[3001]) << "the page hears the download's states";
    const auto& archive = Transfer.Adds[1];
    EXPECT_EQ(archive.FileName, "3002" + kHash + ".qx");
    EXPECT_EQ(archive.TaskType, 0);
    EXPECT_EQ(archive.DestFolder, Games() + "Backup/");
    EXPECT_EQ(archive.Url, std::string(kApiHost) + "/api/game/DownGame.aspx?id=3002&ClientVer=1201");
    EXPECT_TRUE(fs::is_directory(Games() + "Backup/3001"));
}

// A hash names the package's files: anything but 32 hexadecimal digits
// starts no download, and the page hears state 10 while its flag ends cleared.
TEST_F(PackagesTest, AHashThatIsNoDigestStartsNoDownload) {
    for (const std::string& bad :
         {std::string("../../../../tmp/x"), std::string(""), kHash + "0", kHash.substr(1) + "g"}) {
        SCOPED_TRACE(bad);
        Host = TRecordingHost();
        AddGame(5, gtClientGame, 0, "");
        Manager->OpenDownloadInfoPage(gtClientGame, 0, true, bad, "x", 5);
        EXPECT_TRUE(Transfer.Adds.empty());
        EXPECT_EQ(Host.States, (std::vector<TState>{{ppsCheckFailed, 0, 5}}));
        EXPECT_FALSE(Host.Downloading[5]);
    }
    EXPECT_FALSE(fs::exists(Dir / "tmp"));
}

// The application object is not running (no main window in these tests):
// the package is installed, and the game is played only by a running client.
TEST_F(PackagesTest, APackageOnDiskIsUnpackedAndInstalled) {
    AddGame(41, gtClientGame, 0);
    const std::string archive = Games() + "Backup/41" + kHash + ".qx";
    WriteAll(archive, rar4::WriteArchive(GamePackage()));
    // The page hears the unpack from its first state on.
    Manager->OpenDownloadInfoPage(gtClientGame, 0, true, kHash, "g", 41);
    EXPECT_TRUE(Transfer.Adds.empty()) << "a complete package is not fetched again";
    ASSERT_TRUE(Pump([&] { return UnpackEnded(41); }));
    EXPECT_TRUE(Host.Played.empty()) << "only a running client plays the game";
    EXPECT_EQ(Host.States, Host.AllStates) << "the page heard every state";
    EXPECT_EQ(Host.States.front(), (TState{ppsUnpacking, 0, 41}));
    EXPECT_EQ(Host.States.back(), (TState{ppsUnpacked, 100, 41}));
    const TGameItemPtr game = Game(41);
    EXPECT_EQ(game->GamePath, Folder(41) + "/BIN/game.sh");
    EXPECT_EQ(game->GameUrl, game->GamePath);
    EXPECT_EQ(game->CmdString, "--demo");
    EXPECT_EQ(game->BestWidth, 640);
    EXPECT_EQ(game->BestHeight, 480);
    EXPECT_EQ(game->GameState, 0);
    EXPECT_TRUE(game->InstallName.empty());
    // The preview became the game's picture.
    EXPECT_FALSE(fs::exists(Folder(41) + "/preview.jpg"));
    EXPECT_EQ(ReadAll(Manager->GetImageManager()->ImageFileName(41)), PictureBytes());
    EXPECT_EQ(Host.ImagesChanged, std::vector<int64_t>{41});

    // Forced, the same package is fetched again.
    EXPECT_TRUE(Manager->DownloadGame("g", kHash, true, 0, gtClientGame, 41));
    EXPECT_EQ(Transfer.Adds.size(), 1u);
}

TEST_F(PackagesTest, InstallGamePackageTable) {
    struct TCase {
        const char* Name;
        std::string Config; // empty: no "cfg.ini"
        std::vector<std::string> Files;
        bool Installed;
        uint8_t GameState;
        const char* InstallName; // relative; "" for none
        int32_t BestWidth;
    };
    const TCase cases[] = {
        {"no cfg.ini", "", {"game.exe"}, false, 0, "", -1},
        {"isinstall 0 with its program",
         "[game]\nmain=game.exe\nBestw=0\nBesth=300\n",
         {"game.exe"},
         true,
         0,
         "",
         -1},
        {"isinstall 0 without it", "[game]\nmain=game.exe\n", {}, false, 0, "", -1},
        {"isinstall 1 with its installer",
         "[game]\nmain=game.exe\nisinstall=1\ninstall=Setup\\setup.exe\n",
         {"setup/SETUP.EXE"},
         true,
         1,
         "setup/SETUP.EXE",
         -1},
        {"isinstall 1 without it",
         "[game]\nmain=game.exe\nisinstall=1\ninstall=setup.exe\n",
         {"game.exe"},
         false,
         0,
         "",
         -1},
        {"isinstall 2 counts as 0",
         "[game]\nmain=game.exe\nisinstall=2\nBestw=9\nBesth=8\n",
         {"game.exe"},
         true,
         0,
         "",
         9},
        {"a main program outside the folder",
         "[game]\nmain=..\\..\\game.exe\n",
         {"game.exe"},
         false,
         0,
         "",
         -1},
        {"an absolute main program", "[game]\nmain=/bin/sh\n", {"game.exe"}, false, 0, "", -1},
        {"an installer outside the folder",
         "[game]\nmain=game.exe\ninstall=..\\setup.exe\n",
         {"game.exe"},
         false,
         0,
         "",
         -1},
    };
    int64_t id = 100;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ++id;
        AddGame(id, gtClientGame, 0);
        const std::string folder = Folder(id) + "/";
        for (const std::string& file : c.Files)
            WriteAll(folder + file, "program");
        if (!c.Config.empty()) WriteAll(folder + "CFG.ini", c.Config);
        WriteAll(Dir / "game.exe", "a program outside");
        EXPECT_EQ(Manager->InstallGamePackage(folder, id), c.Installed);
        const TGameItemPtr game = Game(id);
        if (c.Installed) {
            EXPECT_EQ(game->GamePath, folder + "game.exe");
            EXPECT_EQ(game->GameState, c.GameState);
            EXPECT_EQ(game->InstallName, *c.InstallName ? folder + c.InstallName : std::string());
            EXPECT_EQ(game->BestWidth, c.BestWidth) << "sizes only when both are above 0";
        } else {
            EXPECT_TRUE(game->GamePath.empty());
            // Without "cfg.ini" nothing happens; a package that names a missing
            // or outside program is deleted.
            EXPECT_EQ(fs::exists(folder), c.Config.empty());
        }
        EXPECT_TRUE(fs::exists(Dir / "game.exe"));
    }
}

// Removal deletes only the package files in "Backup/" and the game's own
// "Games/<id>/": folders and programs outside them, local games and folders
// that are links stay whatever the record says.
TEST_F(PackagesTest, RemovalTouchesOnlyTheGamesOwnFolders) {
    const std::string outside = Dir / "outside/";
    WriteAll(outside + "keep.txt", "sentinel");
    WriteAll(outside + "linked/game.sh", "sentinel");
    WriteAll(outside + "local/game.exe", "sentinel");
    WriteAll(outside + "archive.qx", "sentinel");
    const auto record = [&](int64_t Id, uint8_t Type, uint8_t DownType, const std::string& Source,
                            const std::string& Path) {
        AddGame(Id, Type, DownType);
        SetGame(Id, [&](TGameItem& G) {
            G.SourceFile = Source;
            G.GamePath = Path;
        });
    };
    // A seed package with a part that the share library found outside.
    WriteAll(Games() + "Backup/1/1" + kHash + ".qx", "seed");
    WriteAll(Folder(1) + "/game.sh", "x");
    record(1, gtClientGame, 1, Games() + "Backup/1/\r\n" + outside, Folder(1) + "/game.sh");
    // An archive outside "Backup/", and a program outside the game's folder.
    record(2, gtClientGame, 0, outside + "archive.qx", outside + "keep.txt");
    // The installed folder is a link to somewhere else.
    fs::create_directories(Games() + "Games");
    ASSERT_EQ(symlink((outside + "linked").c_str(), Folder(3).c_str()), 0);
    record(3, gtClientGame, 0, "", Folder(3) + "/game.sh");
    // A local game and a web game.
    record(4, gtLocalGame, 0, outside, outside + "local/game.exe");
    record(5, gtWebGame, 0, outside, outside + "local/game.exe");
    // An archive of the game's own.
    WriteAll(Games() + "Backup/6" + kHash + ".qx", "archive");
    WriteAll(Folder(6) + "/sub/game.exe", "x");
    record(6, gtFlashGame, 0, Games() + "Backup/6" + kHash + ".qx", Folder(6) + "/sub/game.exe");

    for (int64_t id = 1; id <= 6; ++id)
        EXPECT_TRUE(Manager->UninstallGameByID(id));
    EXPECT_FALSE(Manager->UninstallGameByID(99));

    EXPECT_FALSE(fs::exists(Games() + "Backup/1"));
    EXPECT_FALSE(fs::exists(Folder(1)));
    EXPECT_FALSE(fs::exists(Games() + "Backup/6" + kHash + ".qx"));
    EXPECT_FALSE(fs::exists(Folder(6)));
    for (const char* kept : {"keep.txt", "linked/game.sh", "local/game.exe", "archive.qx"})
        EXPECT_EQ(ReadAll(outside + kept), "sentinel") << kept;
    EXPECT_TRUE(Game(1)->SourceFile.empty());
    EXPECT_EQ(Game(4)->SourceFile, outside) << "a local game is left as it is";
    // The tasks of the client's own games went; local and web games have none.
    EXPECT_EQ(Transfer.Deletes,
              (std::vector<std::string>{kHash + "/1", kHash + "/2", kHash + "/3", kHash + "/6"}));
}

TEST_F(PackagesTest, ClearOldGamesRemovesOnlyInstalledFoldersAndStopsWhenCancelled) {
    const std::string outside = Dir / "outside/";
    WriteAll(outside + "game.exe", "sentinel");
    const Platform::TDateTime old = Games_().Now() - 40;
    for (int64_t id : {11, 12, 13, 14}) {
        AddGame(id, id == 12 ? gtLocalGame : gtClientGame, 0);
        const std::string path = id == 12 ? outside + "game.exe" : Folder(id) + "/game.exe";
        if (id != 12) WriteAll(path, "x");
        SetGame(id, [&](TGameItem& G) {
            G.GamePath = path;
            G.LastPlayTime = id == 14 ? Games_().Now() : old;
        });
    }
    Host.CancelAfter = 2;
    Manager->ClearOldGames(30);
    EXPECT_EQ(Host.ProgressLines, (std::vector<std::string>{"清除历史进度/3/cancel", "正在清除：游戏11@1",
                                                            "正在清除：游戏12@2"}));
    EXPECT_FALSE(fs::exists(Folder(11)));
    EXPECT_TRUE(Game(11)->GamePath.empty());
    EXPECT_EQ(Game(12)->GamePath, outside + "game.exe") << "a local game is the user's own";
    EXPECT_EQ(ReadAll(outside + "game.exe"), "sentinel");
    EXPECT_TRUE(fs::exists(Folder(13))) << "the dialog was cancelled before";
    EXPECT_TRUE(fs::exists(Folder(14))) << "played lately";
}

TEST_F(PackagesTest, RedownloadAsksRemovesAndFetchesAgain) {
    AddGame(21, gtClientGame, 0);
    WriteAll(Folder(21) + "/game.exe", "x");
    SetGame(21, [&](TGameItem& G) { G.GamePath = Folder(21) + "/game.exe"; });
    WriteAll(Games() + "Backup/21" + kHash + ".qx", "complete archive");

    Host.BoxAnswer = Platform::IDCANCEL;
    Manager->RedownloadGame(21);
    ASSERT_EQ(Host.Boxes.size(), 1u);
    EXPECT_EQ(Host.Boxes[0], std::string(RedownloadCaption) + ": " + RedownloadMessage);
    EXPECT_TRUE(fs::exists(Folder(21)));
    EXPECT_TRUE(Transfer.Adds.empty() && Transfer.Deletes.empty() && Host.Refreshed.empty());

    Host.BoxAnswer = Platform::IDOK;
    Manager->RedownloadGame(21);
    EXPECT_FALSE(fs::exists(Folder(21)));
    EXPECT_EQ(Host.Refreshed, std::vector<int64_t>{21});
    ASSERT_EQ(Transfer.Adds.size(), 1u) << "forced, although the archive is there";
    EXPECT_EQ(Transfer.Adds[0].FileName, "21" + kHash + ".qx");
    EXPECT_TRUE(Host.Downloading[21]);
}

TEST_F(PackagesTest, StopAndDeleteDownloadTask) {
    Manager->StopDownloadTask("not a digest", 3);
    Manager->StopDownloadTask(kHash, 3);
    Manager->DeleteDownloadTask("", 3);
    EXPECT_EQ(Transfer.Stops, std::vector<std::string>{kHash + "/3"});
    EXPECT_EQ(Transfer.Deletes, std::vector<std::string>{std::string(32, '0') + "/3"}) << "by the game's id";
}

TEST_F(PackagesTest, TaskNotificationsBecomePageStatesAndDiskMessages) {
    const int64_t id = 5000000001; // beyond 32 bits
    Host.Downloading[id] = true;
    const std::vector<uint8_t> record = BuildDownTaskRecord(1, id, 0, {Games() + "Backup/a.qx"});
    Fire(fnTaskHeld, record);
    Fire(fnTaskRemoved, record);
    Fire(fnVerifyStart, record);
    Fire(fnVerifyOK, record);
    Fire(fnVerifyFailed, record);
    ASSERT_TRUE(Pump([&] { return Host.States.size() == 5; }));
    EXPECT_EQ(Host.States, (std::vector<TState>{{ppsTaskActive, 0, id},
                                                {ppsTaskRemoved, 0, id},
                                                {ppsCheckStarted, 100, id},
                                                {ppsCheckPassed, 100, id},
                                                {ppsCheckFailed, 0, id}}));

    bool exists = false;
    const std::string mount = PackageDiskName(Games() + "x.qx", exists);
    const std::string missing = "/lodra-no-such-disk-" + std::to_string(getpid());
    Fire(fnFileCreateFail, BuildDownPathRecord(Games() + "x.qx"));
    Fire(fnFileCreateFail, BuildDownPathRecord(missing + "/LodraGames/Backup/x.qx"));
    ASSERT_TRUE(Pump([&] { return Host.Boxes.size() == 2; }));
    EXPECT_EQ(Host.Boxes[0], "磁盘空间不足: 磁盘" + mount + " 剩余空间不足，\r\n请清理磁盘后进行下载。");
    EXPECT_EQ(Host.Boxes[1], "磁盘不存在: 磁盘" + missing + " 不存在，\r\n请重新设置下载路径。");
}

// A finished seed download: the folders of its files become SourceFile; the
// current tab unpacks at once, any other tab gets the toast when DownNotify is on.
TEST_F(PackagesTest, TaskCompleteUnpacksTheCurrentTabsGameOrShowsTheToast) {
    const std::vector<std::string> volumes = rar4::WriteVolumes(GamePackage(), 2000);
    ASSERT_GE(volumes.size(), 2u);
    const std::string a = Games() + "Backup/", b = Dir / "shared/";
    const auto place = [&](int64_t Id) {
        std::vector<std::string> paths = {a + std::to_string(Id) + "/" + std::to_string(Id) + kHash + ".qx"};
        WriteAll(paths[0], SeedXml(volumes));
        for (size_t i = 0; i < volumes.size(); ++i) {
            // The share library found the last part elsewhere.
            const std::string folder = i + 1 == volumes.size() ? b : a + std::to_string(Id) + "/";
            paths.push_back(folder + Md5Hex(volumes[i]) + ".qx");
            WriteAll(paths.back(), volumes[i]);
        }
        return paths;
    };
    const int64_t current = 7000000001, other = 7000000002;
    AddGame(current, gtClientGame, 1);
    AddGame(other, gtClientGame, 1);
    Host.CurrentTab = current;
    Host.Tabs[other] = true;
    Host.Downloading[current] = Host.Downloading[other] = true;
    const std::vector<std::string> first = place(current), second = place(other);

    Fire(fnTaskComplete, BuildDownTaskRecord(1, current, 1, first));
    ASSERT_TRUE(Pump([&] { return UnpackEnded(current); }));
    EXPECT_EQ(Game(current)->SourceFile, a + std::to_string(current) + "/\r\n" + b);
    EXPECT_EQ(Host.States.front(), (TState{ppsDownloadComplete, 100, current}));
    EXPECT_EQ(Host.States[1], (TState{ppsUnpacking, 0, current}));
    EXPECT_EQ(Host.States.back(), (TState{ppsUnpacked, 100, current}));
    EXPECT_TRUE(fs::exists(Folder(current) + "/BIN/game.sh"));
    EXPECT_TRUE(Host.Toasts.empty());

    Host.States.clear();
    Manager->GetOptions()->General().DownNotify = false;
    Fire(fnTaskComplete, BuildDownTaskRecord(2, other, 1, second));
    ASSERT_TRUE(Pump([&] { return Host.States.size() == 1; }));
    EXPECT_TRUE(Host.Toasts.empty());
    Manager->GetOptions()->General().DownNotify = true;
    Fire(fnTaskComplete, BuildDownTaskRecord(3, other, 1, second));
    ASSERT_TRUE(Pump([&] { return Host.States.size() == 2; }));
    ASSERT_EQ(Host.Toasts.size(), 1u) << "only with DownNotify";
    EXPECT_EQ(Host.Toasts[0].GameID, other);
    EXPECT_EQ(Host.Toasts[0].Name, "游戏" + std::to_string(other));
    EXPECT_EQ(Host.Toasts[0].FirstFile, second[0]);
    EXPECT_EQ(Host.Toasts[0].Folders, Game(other)->SourceFile);
    EXPECT_EQ(Host.Toasts[0].TaskType, 1);
    EXPECT_EQ(Host.States,
              (std::vector<TState>{{ppsDownloadComplete, 100, other}, {ppsDownloadComplete, 100, other}}))
        << "nothing is unpacked for a tab that is not the current one";
    EXPECT_FALSE(fs::exists(Folder(other)));
}

// An upgrade package's task carries id 1 (a manual check), which is no game.
TEST_F(PackagesTest, AnUpgradeTaskTouchesNoGame) {
    AddGame(1, gtClientGame, 0);
    SetGame(1, [](TGameItem& G) { G.SourceFile = "kept"; });
    Host.Downloading[1] = true;
    Host.CurrentTab = 1;
    Fire(fnTaskComplete, BuildDownTaskRecord(9, 1, 3, {Games() + "Backup/NewUpLodra.qx"}));
    Fire(fnTaskHeld, BuildDownTaskRecord(9, 1, 0, {}));
    ASSERT_TRUE(Pump([&] { return !Host.States.empty(); }));
    EXPECT_EQ(Host.States, (std::vector<TState>{{ppsTaskActive, 0, 1}}));
    EXPECT_EQ(Game(1)->SourceFile, "kept");
}

} // namespace
