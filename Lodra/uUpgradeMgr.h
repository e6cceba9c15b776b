// TUpgradeMgr: asks the application API whether a newer client exists,
// fetches the package through the transfer engine, stages it as the
// installer "UP/NewUpLodra.exe" with its record in "upgrade.ini", and
// restarts the client, which runs the installer at its next start. A package
// is staged only when its MD5 digest and size are the ones announced, and the
// staged installer is started only from "UP/" and only while its digest and
// size are still the ones recorded: its bytes are read once, through one open
// file, into a private folder, checked there and started from there, so that
// what runs is what was checked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Base/DateTime.h"
#include "QXMD5.h"
#include "uQXObject.h"

class TFtpManager;
namespace Platform {
class TNamedMutex;
class TThread;
} // namespace Platform

constexpr int32_t UpgradeClientVersion = 1201;
constexpr const char* UpgradeCheckPath = "/api/update/CheckUpgrade.aspx?version=%d";
// Automatic checks come at most this often (days).
constexpr double UpgradeCheckIntervalDays = 3.0;

constexpr const char* UpgradeIniName = "upgrade.ini";
constexpr const char* UpgradeSection = "upgrade";
constexpr const char* UpgradeLastCheckKey = "LastCheck";
constexpr const char* UpgradeVersionKey = "version";
constexpr const char* UpgradeDestFileNameKey = "DestFileName";
constexpr const char* UpgradeDescriptionKey = "Description";
constexpr const char* UpgradeUpTimesKey = "UpTimes";
// What the staged file must still be when it is started.
constexpr const char* UpgradeHashKey = "hash";
constexpr const char* UpgradeSizeKey = "size";
// The announced package while it is expected in the download folder, kept
// apart from the staged one: the transfer engine may finish it in a later
// run, after the manager that asked for it is gone. The keys are those of
// the staged record ("version", "hash", "size", "Description") and "path".
constexpr const char* UpgradeDownloadSection = "download";
constexpr const char* UpgradeDownloadPathKey = "path";

constexpr const char* UpgradeFolderName = "UP/";
constexpr const char* UpgradeInstallerName = "NewUpLodra.exe";
// The staged installer is a program of the user's own.
constexpr int UpgradeInstallerMode = 0700;

constexpr const char* UpgradeTaskName = "软件升级";
constexpr const char* UpgradeBackupFolder = "Backup/";
constexpr const char* UpgradePackageExtension = ".qx";
// The game id of the upgrade task: 1 for a manual check (restart when done).
constexpr int64_t UpgradeManualGameID = 1;

constexpr const char* UpgradeCaption = "提示";
constexpr const char* UpgradeNewestMessage = "您当前使用的已是最新版本。";
constexpr const char* UpgradeDownloadingMessage = "正在下载最新版本, 下载完成后将自动开始安装。";

// The single-instance mutex of the client, once the program entry holds it.
void SetInstanceMutex(Platform::TNamedMutex* Mutex);
// Releases the single-instance mutex when it is held; errors are ignored.
void ReleaseInstanceMutex();

// "UP/NewUpLodra" in Folder (the program folder with a trailing "/").
std::string UpgradeInstallerPath(const std::string& Folder);

// At the program start: when "upgrade.ini" of Folder records a newer package
// staged in "UP/" whose digest and size still match, and it was not started
// yet, the mutex is released, "UpTimes" counted and the installer started
// (from its path, no shell). True when it was started: the client then ends.
// An announced package that was downloaded but never staged (it finished
// when no manager of its run was there to hear it) is staged first, when
// it is newer than the staged one and its digest and size are the announced.
bool RunPendingUpgrade(const std::string& Folder);
// The same for the program folder.
bool RunPendingUpgrade();
// Runs between the check of the staged installer and its start (tests only).
void SetUpgradeStartHookForTesting(std::function<void()> Hook);

// What the upgrade manager is made with.
struct TUpgradeSetup {
    std::string ProgramFolder; // holds "upgrade.ini" and "UP/"
    std::string ApiHost;       // "http://host[:port]"; empty: no check
    std::function<Platform::TDateTime()> Now;
    // The download folder (the option GamePath, with a trailing "/").
    std::function<std::string()> GameFolder;
    // The transfer engine (nullptr: packages come only as local copies).
    TFtpManager* FtpManager = nullptr;
    // A GET into memory; Done later gets the outcome and the body.
    std::function<void(const std::string& Url, std::function<void(bool Ok, const std::string& Body)> Done)>
        Fetch;
    // A local copy of the digest (the share library); false when none.
    std::function<bool(const TMD5Digest& Digest, std::string& Path)> LocateFile;
    std::function<void(const std::string& Text, const std::string& Caption)> MessageBox;
    // The orderly exit of the application.
    std::function<void()> ExitApplication;
    // Starts the client's own program again; empty: the running program's file.
    std::function<bool()> Restart;
};

// Main thread only.
class TUpgradeMgr : public TQXObject {
public:
    // Takes up the announced package that an earlier run was downloading, so
    // that its task's completion in this run stages it.
    explicit TUpgradeMgr(TUpgradeSetup Setup);
    // When a restart was asked for: the mutex is released and the client's
    // own program started again.
    ~TUpgradeMgr() override;

    void CheckUpgrade(bool Manual);
    // Stages File when it is the expected package (path, digest and size);
    // with RestartNow the application then exits and starts again.
    void InstallPackage(const std::string& File, bool RestartNow);

    bool Busy() const { return FBusy; }
    int32_t MaxVersion() const { return FMaxVersion; }
    const TMD5Digest& PackageHash() const { return FPackageHash; }
    const std::string& PackageUrl() const { return FPackageUrl; }
    int64_t PackageSize() const { return FPackageSize; }
    const std::string& Description() const { return FDescription; }
    const std::string& InstallPath() const { return FInstallPath; }
    bool RestartRequested() const { return FRestartRequested; }

private:
    Platform::TDateTime Now() const;
    void HandleAnswer(bool Manual, const std::string& Body);
    void ShowMessage(const char* Text);
    void TaskComplete(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void RestoreDownload();
    void RecordDownload();

    TUpgradeSetup FSetup;
    bool FBusy = false;
    int32_t FMaxVersion = 0;
    TMD5Digest FPackageHash{};
    std::string FPackageUrl;
    int64_t FPackageSize = 0;
    std::string FDescription;
    std::string FInstallPath;
    bool FRestartRequested = false;
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};
