#include "uUpgradeMgr.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "DOWNObject.h"
#include "FtpManager.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "Platform/Win/NamedMutex.h"
#include "Platform/Win/Processes.h"
#include "uGlobalFunc.h"
#include "uQXExceptionLog.h"
#include "uQXFileUtils.h"
#include "uQXLog.h"
#include "uQXMultiNotifier.h"
#include "uQXThreadUtils.h"

namespace {

std::mutex gMutexLock;
Platform::TNamedMutex* gInstanceMutex = nullptr;
std::function<void()> gStartHook;

// Where the checked copy of a staged installer is started from: a folder of
// "UP/" that only the user can enter, made afresh for each start.
constexpr const char* RunFolderPrefix = ".run-";

// The resolved path, or empty when it does not exist.
std::string RealPath(const std::string& Path) {
    char buffer[PATH_MAX];
    return realpath(Path.c_str(), buffer) ? std::string(buffer) : std::string();
}

bool FileMatches(const std::string& Path, const TMD5Digest& Digest, int64_t Size) {
    if (MD5DigestIsEmpty(Digest) || Size <= 0) return false;
    struct stat st {};
    if (stat(Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != Size) return false;
    TMD5Digest actual;
    MD5File(Path, nullptr, false, {}, actual);
    return actual == Digest;
}

// Copies Source over Dest through a temporary file beside Dest that is
// renamed into place, so that a failed copy leaves Dest as it was.
bool CopyOver(const std::string& Source, const std::string& Dest, int Mode) {
    const int in = open(Source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const std::string temp = Dest + ".part";
    unlink(temp.c_str());
    const int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, Mode);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = fchmod(out, static_cast<mode_t>(Mode)) == 0;
    char buffer[65536];
    while (ok) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        for (ssize_t done = 0; ok && done < got;) {
            const ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0)
                ok = false;
            else
                done += put;
        }
    }
    ok = fsync(out) == 0 && ok;
    ok = close(out) == 0 && ok;
    close(in);
    if (ok) ok = rename(temp.c_str(), Dest.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}

// Reads Source once, through one open file, into a new private folder of
// Folder, and checks the digest and size of the bytes read. True and Copy
// (the copy's path) when they are the ones given; else nothing stays.
bool TakeCheckedCopy(const std::string& Source, const std::string& Folder, const TMD5Digest& Digest,
                     int64_t Size, std::string& Copy) {
    if (MD5DigestIsEmpty(Digest) || Size <= 0) return false;
    const int in = open(Source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st {};
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != Size) {
        close(in);
        return false;
    }
    // The copies of earlier starts: a program that still runs from one keeps its file.
    std::vector<std::string> earlier;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(Folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(RunFolderPrefix, 0) == 0) earlier.push_back(Folder + name);
    }
    for (const std::string& dir : earlier) {
        unlink((dir + "/" + Platform::NativeProgramName(UpgradeInstallerName)).c_str());
        rmdir(dir.c_str());
    }
    std::string dir = Folder + RunFolderPrefix + "XXXXXX";
    if (!mkdtemp(dir.data())) {
        close(in);
        return false;
    }
    const std::string copy = dir + "/" + Platform::NativeProgramName(UpgradeInstallerName);
    const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    bool ok = out >= 0 && fchmod(out, 0700) == 0;
    TMD5Context context;
    MD5Init(context);
    int64_t total = 0;
    char buffer[65536];
    while (ok) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        MD5Update(context, buffer, got);
        total += got;
        for (ssize_t done = 0; ok && done < got;) {
            const ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0)
                ok = false;
            else
                done += put;
        }
    }
    TMD5Digest actual;
    MD5Final(context, actual);
    if (out >= 0) ok = close(out) == 0 && ok;
    close(in);
    if (ok && total == Size && actual == Digest) {
        Copy = copy;
        return true;
    }
    unlink(copy.c_str());
    rmdir(dir.c_str());
    return false;
}

// A package as the check's answer announced it.
struct TAnnouncedPackage {
    int64_t Version = 0;
    TMD5Digest Hash{};
    int64_t Size = 0;
    std::string Description;
};

// The record of the package expected in the download folder; false when
// there is none that could still be staged.
bool ReadDownloadRecord(const Platform::TCustomIniFile& Ini, TAnnouncedPackage& Package, std::string& Path) {
    Package.Version = Ini.ReadInteger(UpgradeDownloadSection, UpgradeVersionKey, 0);
    Package.Hash = MD5StrToDigest(Ini.ReadString(UpgradeDownloadSection, UpgradeHashKey, ""));
    Package.Size = Ini.ReadInteger(UpgradeDownloadSection, UpgradeSizeKey, 0);
    Package.Description = Ini.ReadString(UpgradeDownloadSection, UpgradeDescriptionKey, "");
    Path = Ini.ReadString(UpgradeDownloadSection, UpgradeDownloadPathKey, "");
    return Package.Version > UpgradeClientVersion && !MD5DigestIsEmpty(Package.Hash) && Package.Size > 0 &&
           !Path.empty();
}

// Copies File, when it is the announced package, over the installer in
// "UP/" of Folder and writes its record. True when it was staged.
bool StagePackage(const std::string& Folder, const std::string& File, const TAnnouncedPackage& Package) {
    if (!FileMatches(File, Package.Hash, Package.Size)) {
        WriteLog("TUpgradeMgr: " + File + " is not the announced package (digest or size); not staged");
        return false;
    }
    const std::string folder = Folder + UpgradeFolderName;
    if (!WideForceDirectories(folder)) {
        WriteLog("TUpgradeMgr: cannot create " + folder);
        return false;
    }
    const std::string installer = UpgradeInstallerPath(Folder);
    if (!CopyOver(File, installer, UpgradeInstallerMode) ||
        !FileMatches(installer, Package.Hash, Package.Size)) {
        WriteLog("TUpgradeMgr: the package could not be staged as " + installer);
        return false;
    }
    // One write of the whole record: it names the new file or the old one, never half of each.
    Platform::TMemIniFile ini(Folder + UpgradeIniName);
    ini.WriteInteger(UpgradeSection, UpgradeVersionKey, Package.Version);
    ini.WriteString(UpgradeSection, UpgradeDestFileNameKey, installer);
    ini.WriteString(UpgradeSection, UpgradeDescriptionKey, Package.Description);
    ini.WriteInteger(UpgradeSection, UpgradeUpTimesKey, 0);
    ini.WriteString(UpgradeSection, UpgradeHashKey, MD5DigestToStr(Package.Hash));
    ini.WriteInteger(UpgradeSection, UpgradeSizeKey, Package.Size);
    // A download of this version or an older one is no longer waited for:
    // the next start must not stage it again once its installer has run.
    if (ini.ReadInteger(UpgradeDownloadSection, UpgradeVersionKey, 0) <= Package.Version)
        ini.EraseSection(UpgradeDownloadSection);
    if (!ini.UpdateFile()) {
        WriteLog("TUpgradeMgr: " + Folder + UpgradeIniName + " cannot be written");
        return false;
    }
    WriteLog(Platform::Format("TUpgradeMgr: version %lld staged", static_cast<long long>(Package.Version)));
    return true;
}

// The package that the transfer engine finished when no upgrade manager of
// its run was there to hear it (the run that asked for it had ended, or the
// manager was not made yet) is staged now, so that it runs at this start
// rather than after the next check, days later.
void StageFinishedDownload(const std::string& Folder) {
    try {
        TAnnouncedPackage package;
        std::string path;
        {
            const Platform::TMemIniFile ini(Folder + UpgradeIniName);
            if (!ReadDownloadRecord(ini, package, path)) return;
            if (ini.ReadInteger(UpgradeSection, UpgradeVersionKey, 0) >= package.Version) return;
        }
        // Not there yet: still on its way.
        if (!WideFileExists(path)) return;
        StagePackage(Folder, path, package);
    } catch (const std::exception& e) {
        WriteLog(std::string("RunPendingUpgrade: the finished download: ") + e.what());
    }
}

bool StartProgram(const std::string& Path) {
    Platform::TProcessOptions options;
    // The new program outlives this one.
    options.newSession = true;
    Platform::TProcessInfo info;
    if (!Platform::CreateProcess({Path}, options, info)) return false;
    Platform::CloseProcessInfo(info);
    return true;
}

} // namespace

void SetInstanceMutex(Platform::TNamedMutex* Mutex) {
    std::lock_guard<std::mutex> guard(gMutexLock);
    gInstanceMutex = Mutex;
}

void ReleaseInstanceMutex() {
    std::lock_guard<std::mutex> guard(gMutexLock);
    if (!gInstanceMutex) return;
    try {
        gInstanceMutex->Release();
    } catch (...) {
    }
    // Released once: the program entry's own release at its end finds nothing.
    gInstanceMutex = nullptr;
}

std::string UpgradeInstallerPath(const std::string& Folder) {
    return Folder + UpgradeFolderName + Platform::NativeProgramName(UpgradeInstallerName);
}

bool RunPendingUpgrade(const std::string& Folder) {
    const std::string iniName = Folder + UpgradeIniName;
    if (!WideFileExists(iniName)) return false;
    StageFinishedDownload(Folder);
    try {
        Platform::TIniFile ini(iniName);
        const int64_t version = ini.ReadInteger(UpgradeSection, UpgradeVersionKey, 0);
        const std::string dest = ini.ReadString(UpgradeSection, UpgradeDestFileNameKey, "");
        const int64_t upTimes = ini.ReadInteger(UpgradeSection, UpgradeUpTimesKey, 0);
        const TMD5Digest hash = MD5StrToDigest(ini.ReadString(UpgradeSection, UpgradeHashKey, ""));
        const int64_t size = ini.ReadInteger(UpgradeSection, UpgradeSizeKey, 0);
        if (version <= UpgradeClientVersion || upTimes > 0) return false;
        const std::string installer = UpgradeInstallerPath(Folder);
        if (dest.empty() || !WideFileExists(dest) || !WideFileExists(installer)) return false;
        // Only a file of the staging folder runs, and only as it was staged.
        const std::string folder = RealPath(Folder + UpgradeFolderName);
        const std::string real = RealPath(dest);
        if (folder.empty() || real.compare(0, folder.size() + 1, folder + "/") != 0) {
            WriteLog("RunPendingUpgrade: " + dest + " lies outside the staging folder; not started");
            return false;
        }
        // What is started is the copy whose bytes were checked, not the
        // staged path, which may name another file by then.
        std::string copy;
        if (!TakeCheckedCopy(real, folder + "/", hash, size, copy)) {
            WriteLog("RunPendingUpgrade: " + dest + " is not the package that was staged; not started");
            return false;
        }
        if (gStartHook) gStartHook();
        ReleaseInstanceMutex();
        // Counted first: an installer that brings the client down is not started again.
        ini.WriteInteger(UpgradeSection, UpgradeUpTimesKey, upTimes + 1);
        if (!StartProgram(copy)) {
            WriteLog("RunPendingUpgrade: " + copy + " could not be started");
            return false;
        }
        WriteLog(Platform::Format("RunPendingUpgrade: the installer of version %lld started",
                                  static_cast<long long>(version)));
        return true;
    } catch (const std::exception& e) {
        WriteLog(std::string("RunPendingUpgrade: ") + e.what());
        return false;
    }
}

bool RunPendingUpgrade() {
    return RunPendingUpgrade(Platform::ProgramDataDir());
}

void SetUpgradeStartHookForTesting(std::function<void()> Hook) {
    gStartHook = std::move(Hook);
}

// --- TUpgradeMgr -------------------------------------------------------------------

TUpgradeMgr::TUpgradeMgr(TUpgradeSetup Setup) : FSetup(std::move(Setup)) {
    RestoreDownload();
    // A package that the transfer engine finished is staged at once.
    if (FSetup.FtpManager)
        FSetup.FtpManager->RegisterTaskCompleteNotify(this, -1, -1, NotifyModeDefault,
                                                      MakeExecuteMethod<&TUpgradeMgr::TaskComplete>(this));
}

TUpgradeMgr::~TUpgradeMgr() {
    BeginDestroy();
    *FAlive = false;
    if (!FRestartRequested) return;
    ReleaseInstanceMutex();
    const bool started = FSetup.Restart ? FSetup.Restart() : StartProgram(Platform::GetModuleFileName());
    if (!started) WriteLog("TUpgradeMgr: the client could not be started again");
}

void TUpgradeMgr::RestoreDownload() {
    const std::string iniName = FSetup.ProgramFolder + UpgradeIniName;
    if (!WideFileExists(iniName)) return;
    try {
        const Platform::TMemIniFile ini(iniName);
        TAnnouncedPackage package;
        std::string path;
        if (!ReadDownloadRecord(ini, package, path)) return;
        FMaxVersion = static_cast<int32_t>(std::min<int64_t>(package.Version, INT32_MAX));
        FPackageHash = package.Hash;
        FPackageSize = package.Size;
        FDescription = package.Description;
        FInstallPath = path;
    } catch (const std::exception& e) {
        WriteLog(std::string("TUpgradeMgr: the download record: ") + e.what());
    }
}

void TUpgradeMgr::RecordDownload() {
    try {
        Platform::TMemIniFile ini(FSetup.ProgramFolder + UpgradeIniName);
        ini.WriteInteger(UpgradeDownloadSection, UpgradeVersionKey, FMaxVersion);
        ini.WriteString(UpgradeDownloadSection, UpgradeHashKey, MD5DigestToStr(FPackageHash));
        ini.WriteInteger(UpgradeDownloadSection, UpgradeSizeKey, FPackageSize);
        ini.WriteString(UpgradeDownloadSection, UpgradeDescriptionKey, FDescription);
        ini.WriteString(UpgradeDownloadSection, UpgradeDownloadPathKey, FInstallPath);
        if (!ini.UpdateFile())
            WriteLog("TUpgradeMgr: " + FSetup.ProgramFolder + UpgradeIniName + " cannot be written");
    } catch (const std::exception& e) {
        WriteLog(std::string("TUpgradeMgr: the download record: ") + e.what());
    }
}

Platform::TDateTime TUpgradeMgr::Now() const {
    return FSetup.Now ? FSetup.Now() : Platform::Now();
}

void TUpgradeMgr::ShowMessage(const char* Text) {
    if (FSetup.MessageBox) FSetup.MessageBox(Text, UpgradeCaption);
}

void TUpgradeMgr::CheckUpgrade(bool Manual) {
    if (FBusy) return;
    const std::string iniName = FSetup.ProgramFolder + UpgradeIniName;
    const Platform::TDateTime now = Now();
    try {
        Platform::TIniFile ini(iniName);
        if (!Manual && now - ini.ReadFloat(UpgradeSection, UpgradeLastCheckKey, 0) < UpgradeCheckIntervalDays)
            return;
        if (FSetup.ApiHost.empty() || !FSetup.Fetch) return;
        FBusy = true;
        ini.WriteFloat(UpgradeSection, UpgradeLastCheckKey, now);
    } catch (const std::exception& e) {
        // Without the record the check still runs; it only comes again sooner.
        WriteLog(std::string("TUpgradeMgr.CheckUpgrade: ") + e.what());
        if (FSetup.ApiHost.empty() || !FSetup.Fetch) return;
        FBusy = true;
    }
    std::weak_ptr<bool> alive = FAlive;
    FSetup.Fetch(FSetup.ApiHost + Platform::Format(UpgradeCheckPath, UpgradeClientVersion),
                 [this, alive, Manual](bool Ok, const std::string& Body) {
                     const auto live = alive.lock();
                     if (!live || !*live) return;
                     if (Ok) {
                         try {
                             HandleAnswer(Manual, Body);
                         } catch (const std::exception& e) {
                             WriteLog(std::string("TUpgradeMgr: the answer failed: ") + e.what());
                         }
                     }
                     FBusy = false;
                 });
}

void TUpgradeMgr::HandleAnswer(bool Manual, const std::string& Body) {
    const nlohmann::json answer = nlohmann::json::parse(Body, nullptr, false);
    if (!answer.is_object()) return;
    auto integer = [&](const char* Key) -> int64_t {
        const auto found = answer.find(Key);
        if (found == answer.end()) return 0;
        if (found->is_number_integer() || found->is_number_unsigned()) return found->get<int64_t>();
        if (found->is_string()) return Platform::StrToInt64Def(found->get<std::string>(), 0);
        return 0;
    };
    auto text = [&](const char* Key) -> std::string {
        const auto found = answer.find(Key);
        return found != answer.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    const int64_t version = integer("version");
    if (version <= UpgradeClientVersion) {
        if (Manual) ShowMessage(UpgradeNewestMessage);
        return;
    }
    if (version > FMaxVersion) {
        FMaxVersion = static_cast<int32_t>(std::min<int64_t>(version, INT32_MAX));
        FPackageHash = MD5StrToDigest(text("hash"));
        FPackageUrl = text("url");
        FDescription = text("description");
        FPackageSize = integer("size");
    }
    if (Manual) ShowMessage(UpgradeDownloadingMessage);
    if (MD5DigestIsEmpty(FPackageHash)) return;
    const std::string hashText = MD5DigestToStr(FPackageHash);
    std::string local;
    if (FSetup.LocateFile && FSetup.LocateFile(FPackageHash, local) && !local.empty()) {
        FInstallPath = local;
        InstallPackage(local, Manual);
        return;
    }
    const std::string folder =
        AddBackslash(FSetup.GameFolder ? FSetup.GameFolder() : std::string()) + UpgradeBackupFolder;
    FInstallPath = folder + hashText + UpgradePackageExtension;
    RecordDownload();
    if (!FSetup.FtpManager) return;
    FSetup.FtpManager->DeleteObsoleteUpgradeTasks(FPackageHash);
    FSetup.FtpManager->AddTask(UpgradeTaskName, hashText + UpgradePackageExtension, DownTaskTypeUpgrade,
                               folder, FPackageUrl, FPackageSize, FPackageHash,
                               Manual ? UpgradeManualGameID : 0);
}

void TUpgradeMgr::TaskComplete(Platform::TThread*, void* Param, int32_t ParamSize) {
    try {
        TDownTaskRecordView task;
        if (!ReadDownTaskRecord(Param, ParamSize, task) || task.TaskType != DownTaskTypeUpgrade) return;
        if (task.Paths.empty()) return;
        InstallPackage(task.Paths.front(), task.GameID == UpgradeManualGameID);
    } catch (const std::exception& e) {
        ReportException(e);
    }
}

void TUpgradeMgr::InstallPackage(const std::string& File, bool RestartNow) {
    if (File.empty() || !WideFileExists(File) || !Platform::SameText(File, FInstallPath)) return;
    const TAnnouncedPackage package{FMaxVersion, FPackageHash, FPackageSize, FDescription};
    if (!StagePackage(FSetup.ProgramFolder, File, package)) return;
    if (!RestartNow) return;
    FRestartRequested = true;
    if (FSetup.ExitApplication) FSetup.ExitApplication();
}
