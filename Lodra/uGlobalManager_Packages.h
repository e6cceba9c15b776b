// What the application object's game-package road (download, unpack,
// install and remove; uGlobalManager_Packages.cpp) needs from the windows and
// from the transfer engine, and the rules it applies to package files.
//
// The windows reach it through IPackageHost: the main window says which game
// tabs exist and which one is current, passes the download states on to the
// page of the game's tab ("DownloadInfo"), starts games and shows messages.
// Every method has a default that does without a main window, so the road
// runs (and is tested) before one is wired; pages, plays and descriptions go
// to the application object's game road by default.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QXMD5.h"

// --- Constants -------------------------------------------------------------------

// The client version the package addresses carry.
constexpr int32_t PackageClientVersion = 1201;
// Joined to the application API host: game id, client version.
constexpr const char* DownGameInfoUrlFormat = "/api/game/DownGameInfo.aspx?id=%lld&ClientVer=%d";
// Game id, hash (empty for the seed), seed flag 1, client version.
constexpr const char* DownBigGameUrlFormat =
    "/api/game/DownBigGame.aspx?id=%lld&hash=%s&isseed=%d&ClientVer=%d";
constexpr const char* DownGameUrlFormat = "/api/game/DownGame.aspx?id=%lld&ClientVer=%d";
// The game's description, fetched again before a new download.
constexpr const char* GameInfoUrlFormat = "/api/game/GetGameInfo.aspx?id=%lld";

// Inside the option GamePath: packages, and installed games (one folder per id).
constexpr const char* PackageBackupFolderName = "Backup/";
constexpr const char* InstalledGamesFolderName = "Games/";
// A package file: the decimal id, the hash and this ending (seed parts: the digest and it).
constexpr const char* PackageFileSuffix = ".qx";

// The package's configuration file in the installed folder.
constexpr const char* PackageConfigFileName = "cfg.ini";
constexpr const char* PackageConfigSection = "game";
constexpr const char* PackageMainKey = "main";
constexpr const char* PackageBestWidthKey = "Bestw";
constexpr const char* PackageBestHeightKey = "Besth";
constexpr const char* PackageParamsKey = "Paramstr";
constexpr const char* PackageIsInstallKey = "isinstall";
constexpr const char* PackageInstallKey = "install";
// The game's picture in the package.
constexpr const char* PackagePreviewFileName = "preview.jpg";

// The install state of a game's folder: an unpack writes "unpacking" into it
// before its files go over the folder (with their execute bits already set),
// and the install writes "installed" once the record holds the package. A
// folder whose mark says anything else is an install that never completed.
constexpr const char* InstallMarkFileName = ".lodra-install";
constexpr const char* InstallMarkUnpacking = "unpacking";
constexpr const char* InstallMarkInstalled = "installed";

// The download states that the game's page receives.
enum TPackagePageState : uint8_t {
    ppsDownloadComplete = 2, // 100 %
    ppsTaskActive = 3,       // 0 %
    ppsTaskRemoved = 4,      // 0 %
    ppsUnpacking = 5,        // 0 %, then the unpack's progress
    ppsUnpacked = 6,         // 100 %
    ppsUnpackFailed = 7,     // 0 %
    ppsCheckStarted = 8,     // 100 %
    ppsCheckPassed = 9,      // 100 %
    ppsCheckFailed = 10,     // 0 %; also a download that cannot be added
};

// Messages. The disk messages name the mount point between their two parts.
constexpr const char* DiskMessagePrefix = "磁盘";
constexpr const char* DiskFullMessageTail = " 剩余空间不足，\r\n请清理磁盘后进行下载。";
constexpr const char* DiskFullCaption = "磁盘空间不足";
constexpr const char* DiskMissingMessageTail = " 不存在，\r\n请重新设置下载路径。";
constexpr const char* DiskMissingCaption = "磁盘不存在";
constexpr const char* RedownloadMessage = "重新下载本游戏将会删除已下载\r\n的游戏文件，是否继续？";
constexpr const char* RedownloadCaption = "操作确认";
constexpr const char* ClearOldGamesCaption = "清除历史进度";
constexpr const char* ClearOldGamesInfo = "正在清除：";

// --- What the windows give the road ------------------------------------------------

// The progress dialog of a long job.
class IPackageProgress {
public:
    virtual ~IPackageProgress() = default;
    // Shows Info, FileName and Position (ProcessMessages: the application's
    // pending messages run afterwards); false once the dialog is no longer
    // shown (cancelled, or Position reached the maximum).
    virtual bool UpdateProgress(const std::string& Info, const std::string& FileName, int Position,
                                bool ProcessMessages) = 0;
};

class IPackageHost {
public:
    virtual ~IPackageHost() = default;

    // --- The main window's game tabs
    // The page of the game's tab gets "DownloadInfo"(State, speed 0, Percent)
    // while its tab is flagged as downloading and the page is ready.
    virtual void SendDownloadStateToPage(uint8_t State, uint8_t Percent, int64_t GameID);
    virtual void SetTabDownloading(bool Value, int64_t GameID);
    // The game has a tab record (with or without a tab).
    virtual bool HasGameTab(int64_t GameID);
    // Its tab is the selected game tab and no Flash game is being played.
    virtual bool IsCurrentGameTab(int64_t GameID);
    virtual bool IsFlashGamePlaying();
    // Shows the main window and opens or selects the web tab of the game.
    // Default: TGlobalManager::OpenPageTab.
    virtual void OpenPageTab(const std::string& Name, const std::string& Url, int64_t GameID);

    // --- Games and their pictures
    // Default: TGlobalManager::PlayGame.
    virtual void PlayGame(int64_t GameID);
    // The download-complete toast of a game whose tab is not the current one.
    virtual void ShowDownCompleteNotify(int64_t GameID, const std::string& Name, const std::string& FirstFile,
                                        const std::string& Folders, uint8_t TaskType);
    // The game's picture changed: the lists that show it draw it again.
    virtual void GameImageChanged(int64_t GameID);
    // Fetches the game's description again into its record (the game road's
    // RequestGameInfo and ParseGameInfo); Done(true) once the record took the
    // answer, Done(false) when there was none. Done runs on the main thread,
    // at once or later, while the application object lives.
    virtual void RefreshGameInfo(int64_t GameID, std::function<void(bool Ok)> Done);

    // --- Dialogs
    // Default: the layer's message box, owned by no window.
    virtual int MessageBox(const std::string& Text, const std::string& Caption, uint32_t Flags);
    // Default: none (the job runs without a dialog).
    virtual std::unique_ptr<IPackageProgress>
    ShowProgressDialog(const std::string& Caption, const std::string& FileName, int Max, bool CanCancel);
};

// The transfer engine's task operations the road uses (the engine itself by
// default; tests give a fake).
class IPackageTransfer {
public:
    virtual ~IPackageTransfer() = default;
    virtual bool AddTask(const std::string& TaskName, const std::string& FileName, uint8_t TaskType,
                         const std::string& DestFolder, const std::string& Url, int64_t FileSize,
                         const TMD5Digest& FileMD5, int64_t GameID) = 0;
    virtual void StopTask(const TMD5Digest& FileMD5, int64_t GameID) = 0;
    virtual void DeleteTask(const TMD5Digest& FileMD5, int64_t GameID) = 0;
};

// --- Package files -------------------------------------------------------------------

struct TGameItem;

// Whether Text is a package hash: exactly 32 hexadecimal digits.
bool IsPackageHash(const std::string& Text);

// A file named in a package, relative to its folder: "\" becomes "/", every
// step is looked up without regard to case (the first entry that matches; the
// name as given when none does), and the result must stay inside Folder. An
// empty name gives false with no Error; an absolute name, a drive, a ".."
// step or a path that leaves Folder through a link gives false and Error.
bool ResolvePackageFile(const std::string& Folder, const std::string& Relative, std::string& Path,
                        std::string& Error);

// The text of an INI file whatever its encoding: a byte-order mark (UTF-8 or
// UTF-16) or valid UTF-8 is read as such, anything else as GBK.
std::string DecodePackageText(const std::string& Bytes);

// "cfg.ini" as the road reads it.
struct TPackageConfig {
    std::string Main;
    std::string Params;
    int64_t BestWidth = 0;
    int64_t BestHeight = 0;
    int IsInstall = 0; // 0 or 1: values other than 1 count as 0
    std::string Install;
};
// False when the file cannot be read.
bool ReadPackageConfig(const std::string& FileName, TPackageConfig& Config);

// The first bytes of the file say it is a Windows program (started through
// the Wine command, so it needs no execute bit).
bool IsWindowsProgram(const std::string& Path);

// Writes the install mark State into Folder (which must exist), whole or not at all.
bool WriteInstallMark(const std::string& Folder, const char* State);

// What an unpack does to the files in Unpacked (a private folder) before they
// go over Dest: drops a mark the package may bring, makes the main program
// and the installer that its "cfg.ini" names runnable (MakeRunnable false: a
// Flash game, whose main file is a movie), and marks Dest (made when missing)
// as unpacking. False when Dest cannot be marked.
bool PrepareUnpackedPackage(const std::string& Unpacked, const std::string& Dest, bool MakeRunnable);

// Whether the install of a package game whose folder is Folder (its folder
// under "Games/") completed: its mark says "installed". A folder without a
// mark was installed by an earlier version, which wrote none: it counts when
// its program can start (a client game's main program is a Windows program or
// has its execute bit).
// Games of other types, and a GamePath outside Folder, always count.
bool PackageInstallComplete(const TGameItem& Game, const std::string& Folder);

// Path lies inside Folder, both taken with their links resolved (Path need
// not exist); Folder itself does not count.
bool IsPathInsideFolder(const std::string& Path, const std::string& Folder);

// The distinct folders of Paths (compared without regard to case, in the
// order first seen), each with its trailing "/", one per line.
std::string PackageFoldersText(const std::vector<std::string>& Paths);
// The folders of a folders text, each with its trailing "/".
std::vector<std::string> PackageFolders(const std::string& Text);

// Where the disk messages point: the mount point of Path when its folder
// exists (Exists true), else the first folder on its way that is missing.
std::string PackageDiskName(const std::string& Path, bool& Exists);
