// The application object's game-package road: the download page and the
// download task of a game, the check of a package on disk, its unpack and
// install from "cfg.ini", the transfer engine's notifications, and the
// removal of packages and installed games. Also the makers of the lazy
// advertising, pop-up and picture managers.
//
// Files that packages name, and folders that the catalogue records, come from
// outside: every one is resolved inside the folder it belongs to before it is
// used, and nothing outside the game folder's "Games/<id>/" and "Backup/" is
// ever deleted.
#include "uGlobalManager_Packages.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include <QApplication>

#include "FtpManager.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "Platform/Vcl/Dialogs.h"
#include "uADLinkMgr.h"
#include "uAppSettings.h"
#include "uGameManager.h"
#include "uGlobalFunc.h"
#include "uGlobalManager.h"
#include "uImageManager.h"
#include "uInternetDownloader.h"
#include "uOptions.h"
#include "uPopupManager.h"
#include "uQXDbMgr.h"
#include "uQXExceptionLog.h"
#include "uQXFileUtils.h"
#include "uQXLog.h"
#include "uShareLibrary.h"
#include "uUnrar.h"
#include "udlgProgress.h"
#include "ufrmDownCompleteNotify.h"
#include "ufrmWebPopup.h"

namespace fs = std::filesystem;

// --- The defaults of the windows' side ---------------------------------------------

void IPackageHost::SendDownloadStateToPage(uint8_t, uint8_t, int64_t) {}
void IPackageHost::SetTabDownloading(bool, int64_t) {}
bool IPackageHost::HasGameTab(int64_t) {
    return false;
}
bool IPackageHost::IsCurrentGameTab(int64_t) {
    return false;
}
bool IPackageHost::IsFlashGamePlaying() {
    return false;
}
void IPackageHost::OpenPageTab(const std::string& Name, const std::string& Url, int64_t GameID) {
    if (GlobalManagerAssigned()) GlobalManager()->OpenPageTab(Name, Url, GameID);
}
void IPackageHost::PlayGame(int64_t GameID) {
    if (GlobalManagerAssigned()) GlobalManager()->PlayGame(GameID);
}
void IPackageHost::ShowDownCompleteNotify(int64_t GameID, const std::string& Name, const std::string& FirstFile,
                                          const std::string& Folders, uint8_t TaskType) {
    ::ShowDownCompleteNotify(GameID, Name, FirstFile, Folders, TaskType);
}
void IPackageHost::GameImageChanged(int64_t) {}
void IPackageHost::RefreshGameInfo(int64_t GameID, std::function<void(bool Ok)> Done) {
    if (!GlobalManagerAssigned()) {
        Done(false);
        return;
    }
    TGlobalManager* manager = GlobalManager();
    // The request belongs to the application object: it goes with its first teardown step.
    manager->RequestGameInfo(
        GameID, manager,
        [manager, GameID, Done](const std::string& Reply) {
            Done(manager->ParseGameInfo(Reply, GameID) != nullptr);
        },
        [Done] { Done(false); });
}
int IPackageHost::MessageBox(const std::string& Text, const std::string& Caption, uint32_t Flags) {
    return Platform::MessageBox(Text, Caption, Flags);
}
std::unique_ptr<IPackageProgress> IPackageHost::ShowProgressDialog(const std::string& Caption,
                                                                   const std::string& FileName, int Max,
                                                                   bool CanCancel) {
    // Without a widget application (headless runs) the job goes on without a dialog.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return nullptr;
    return ::ShowProgressDialog(FileName, Caption, CanCancel, Max);
}

namespace {

constexpr const char* SUnitPackages = "TGlobalManager";

// The engine's own task operations.
class TEnginePackageTransfer final : public IPackageTransfer {
public:
    explicit TEnginePackageTransfer(TFtpManager& Engine) : FEngine(Engine) {}
    bool AddTask(const std::string& TaskName, const std::string& FileName, uint8_t TaskType,
                 const std::string& DestFolder, const std::string& Url, int64_t FileSize,
                 const TMD5Digest& FileMD5, int64_t GameID) override {
        return FEngine.AddTask(TaskName, FileName, TaskType, DestFolder, Url, FileSize, FileMD5, GameID);
    }
    void StopTask(const TMD5Digest& FileMD5, int64_t GameID) override { FEngine.StopTask(FileMD5, GameID); }
    void DeleteTask(const TMD5Digest& FileMD5, int64_t GameID) override {
        FEngine.DeleteTask(FileMD5, GameID);
    }

private:
    TFtpManager& FEngine;
};

std::string IdText(int64_t GameID) {
    return Platform::Format("%lld", static_cast<long long>(GameID));
}

bool IsDirectoryNoFollow(const std::string& Path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(Path, ec));
}

// The unpacker writes plain files without execute permission (archives made
// on the system the packages come from carry none): a game's program and its
// installer get it for whoever may read them, so that they can be started.
void MakeRunnable(const std::string& Path) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(Path, ec);
    if (ec || !fs::is_regular_file(st)) return;
    fs::perms add = fs::perms::owner_exec;
    if ((st.permissions() & fs::perms::group_read) != fs::perms::none) add |= fs::perms::group_exec;
    if ((st.permissions() & fs::perms::others_read) != fs::perms::none) add |= fs::perms::others_exec;
    fs::permissions(Path, add, fs::perm_options::add, ec);
    if (ec) WriteLog("MakeRunnable: " + Path + ": " + ec.message());
}

bool EntryExists(const std::string& Path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(Path, ec));
}

// The entry of Folder named Name: the name as it is when there is one, else
// the first (in name order) that matches without regard to case; empty when
// none does.
std::string FindEntryNoCase(const std::string& Folder, const std::string& Name) {
    const std::string exact = WideIncludeTrailingBackslash(Folder) + Name;
    if (EntryExists(exact)) return exact;
    std::vector<std::string> matches;
    std::error_code ec;
    for (fs::directory_iterator it(Folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (Platform::SameText(entry, Name)) matches.push_back(entry);
    }
    if (matches.empty()) return {};
    std::sort(matches.begin(), matches.end());
    return WideIncludeTrailingBackslash(Folder) + matches.front();
}

bool IsValidUtf8(const std::string& Bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(Bytes.data());
    const size_t n = Bytes.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        size_t extra = 0;
        uint32_t min = 0, cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= n) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// The layer's INI reader over a text decoded here.
class TPackageIniFile final : public Platform::TMemIniFile {
public:
    explicit TPackageIniFile(const std::string& Text) : Platform::TMemIniFile(std::string()) {
        content_.Parse(Text);
    }
};

std::string CanonicalText(const std::string& Path) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(fs::path(Path), ec);
    if (ec) return {};
    return canonical.lexically_normal().string();
}

bool SamePath(const std::string& A, const std::string& B) {
    const std::string a = CanonicalText(WideExcludeTrailingBackslash(A));
    return !a.empty() && a == CanonicalText(WideExcludeTrailingBackslash(B));
}

std::string ReadMountTable() {
    std::string text;
    Platform::ReadWholeFile("/proc/self/mounts", text);
    return text;
}

} // namespace

// --- Package files --------------------------------------------------------------------

bool IsPackageHash(const std::string& Text) {
    return Text.size() == static_cast<size_t>(MD5DigestTextLength) &&
           std::all_of(Text.begin(), Text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool IsPathInsideFolder(const std::string& Path, const std::string& Folder) {
    const std::string folder = CanonicalText(WideExcludeTrailingBackslash(Folder));
    const std::string path = CanonicalText(Path);
    if (folder.empty() || path.empty()) return false;
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

bool ResolvePackageFile(const std::string& Folder, const std::string& Relative, std::string& Path,
                        std::string& Error) {
    Path.clear();
    Error.clear();
    std::string relative = Platform::Trim(Relative);
    if (relative.empty()) return false;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    if (relative.front() == '/' ||
        (relative.size() >= 2 && std::isalpha(static_cast<unsigned char>(relative[0])) &&
         relative[1] == ':')) {
        Error = "\"" + Relative + "\" is an absolute path";
        return false;
    }
    std::vector<std::string> steps;
    SplitString(relative, "/", steps);
    std::string current = WideIncludeTrailingBackslash(Folder);
    bool found = true;
    std::string last;
    for (const std::string& step : steps) {
        if (step.empty() || step == ".") continue;
        if (step == ".." || step.find('\0') != std::string::npos) {
            Error = "\"" + Relative + "\" leaves the package's folder";
            return false;
        }
        std::string next;
        if (found) next = FindEntryNoCase(current, step);
        if (next.empty()) {
            // Missing from here on: the rest keeps the names as given.
            found = false;
            next = current + step;
        }
        last = next;
        current = next + "/";
    }
    if (last.empty()) return false;
    if (!IsPathInsideFolder(last, Folder)) {
        Error = "\"" + Relative + "\" leads outside the package's folder";
        return false;
    }
    Path = last;
    return true;
}

std::string DecodePackageText(const std::string& Bytes) {
    const std::string_view bytes(Bytes);
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::string(bytes.substr(3));
    if (bytes.substr(0, 2) == "\xFF\xFE") return Platform::Utf16LEBytesToUtf8(bytes.substr(2));
    if (bytes.substr(0, 2) == "\xFE\xFF") {
        std::string swapped(bytes.substr(2));
        for (size_t i = 0; i + 1 < swapped.size(); i += 2)
            std::swap(swapped[i], swapped[i + 1]);
        return Platform::Utf16LEBytesToUtf8(swapped);
    }
    if (IsValidUtf8(Bytes)) return Bytes;
    return Platform::GbkToUtf8(Bytes);
}

bool ReadPackageConfig(const std::string& FileName, TPackageConfig& Config) {
    std::string bytes;
    if (!Platform::ReadWholeFile(FileName, bytes)) return false;
    const TPackageIniFile ini(DecodePackageText(bytes));
    Config = TPackageConfig();
    Config.Main = ini.ReadString(PackageConfigSection, PackageMainKey, "");
    Config.BestWidth = ini.ReadInteger(PackageConfigSection, PackageBestWidthKey, 0);
    Config.BestHeight = ini.ReadInteger(PackageConfigSection, PackageBestHeightKey, 0);
    Config.Params = ini.ReadString(PackageConfigSection, PackageParamsKey, "");
    // Only 1 asks for an installer; every other value counts as 0.
    Config.IsInstall = ini.ReadInteger(PackageConfigSection, PackageIsInstallKey, 0) == 1 ? 1 : 0;
    Config.Install = ini.ReadString(PackageConfigSection, PackageInstallKey, "");
    return true;
}

std::string PackageFoldersText(const std::vector<std::string>& Paths) {
    std::vector<std::string> folders;
    for (const std::string& path : Paths) {
        const std::string folder = WideIncludeTrailingBackslash(WideExtractFileDir(path));
        const bool seen = std::any_of(folders.begin(), folders.end(),
                                      [&](const std::string& f) { return Platform::SameText(f, folder); });
        if (!seen) folders.push_back(folder);
    }
    std::string text;
    for (const std::string& folder : folders)
        text += (text.empty() ? "" : "\r\n") + folder;
    return text;
}

std::vector<std::string> PackageFolders(const std::string& Text) {
    std::vector<std::string> lines, folders;
    SplitString(Text, "\n", lines);
    for (const std::string& line : lines) {
        const std::string folder = Platform::Trim(line);
        if (!folder.empty()) folders.push_back(WideIncludeTrailingBackslash(folder));
    }
    return folders;
}

std::string PackageDiskName(const std::string& Path, bool& Exists) {
    fs::path folder = fs::path(Path).parent_path();
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
        Exists = true;
        const std::vector<TMountEntry> mounts = ParseMounts(ReadMountTable());
        const std::string full = CanonicalText(folder.string());
        const TMountEntry* mount = FindMountFor(mounts, full.empty() ? folder.string() : full);
        return mount ? mount->MountPoint : std::string("/");
    }
    // The first folder on the way that is not there: where the disk would be.
    Exists = false;
    while (folder.has_parent_path() && folder.parent_path() != folder &&
           !fs::exists(folder.parent_path(), ec))
        folder = folder.parent_path();
    return folder.string();
}

bool IsWindowsProgram(const std::string& Path) {
    // The first bytes of a Windows executable image.
    constexpr std::string_view WindowsImageMark = "MZ";
    std::ifstream in(Path, std::ios::binary);
    char head[2] = {};
    return in.read(head, sizeof head) && std::string_view(head, sizeof head) == WindowsImageMark;
}

bool WriteInstallMark(const std::string& Folder, const char* State) {
    const std::string mark = WideIncludeTrailingBackslash(Folder) + InstallMarkFileName;
    if (Platform::WriteFileAtomic(mark, std::string(State) + "\n", 0644)) return true;
    WriteLog(std::string(SUnitPackages) + ": cannot write " + mark);
    return false;
}

bool PrepareUnpackedPackage(const std::string& Unpacked, const std::string& Dest, bool Runnable) {
    const std::string folder = WideIncludeTrailingBackslash(Unpacked);
    std::error_code ec;
    // Only the client says whether an install completed.
    fs::remove_all(folder + InstallMarkFileName, ec);
    if (Runnable) {
        std::string config, error, path;
        TPackageConfig cfg;
        if (ResolvePackageFile(folder, PackageConfigFileName, config, error) &&
            ReadPackageConfig(config, cfg)) {
            if (ResolvePackageFile(folder, cfg.Main, path, error)) MakeRunnable(path);
            if (ResolvePackageFile(folder, cfg.Install, path, error)) MakeRunnable(path);
        }
    }
    return (WideDirectoryExists(Dest) || WideForceDirectories(Dest)) &&
           WriteInstallMark(Dest, InstallMarkUnpacking);
}

bool PackageInstallComplete(const TGameItem& Game, const std::string& Folder) {
    if (Game.GameType != gtFlashGame && Game.GameType != gtClientGame && Game.GameType != gtClientGame2)
        return true;
    if (Game.GamePath.empty() || !IsPathInsideFolder(Game.GamePath, Folder)) return true;
    const std::string mark = WideIncludeTrailingBackslash(Folder) + InstallMarkFileName;
    std::string state;
    if (Platform::ReadWholeFile(mark, state)) return Platform::Trim(state) == InstallMarkInstalled;
    if (EntryExists(mark)) return false;
    if (Game.GameType == gtFlashGame) return true;
    struct stat st {};
    return ::stat(Game.GamePath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ((st.st_mode & S_IXUSR) != 0 || IsWindowsProgram(Game.GamePath));
}

// --- The application object's road ------------------------------------------------------

IPackageHost& TGlobalManager::PackageHost() {
    static IPackageHost defaults;
    return FPackageHost ? *FPackageHost : defaults;
}

IPackageTransfer& TGlobalManager::PackageTransfer() {
    if (FPackageTransfer) return *FPackageTransfer;
    if (!FEngineTransfer) FEngineTransfer = std::make_shared<TEnginePackageTransfer>(*GetFtpManager());
    return *FEngineTransfer;
}

std::string TGlobalManager::GameFolderOption() {
    return WideIncludeTrailingBackslash(GetOptions()->PathOption().GamePath());
}

std::string TGlobalManager::InstalledGameFolder(int64_t GameID) {
    return GameFolderOption() + InstalledGamesFolderName + IdText(GameID);
}

void TGlobalManager::SendPackageState(uint8_t State, uint8_t Percent, int64_t GameID) {
    PackageHost().SendDownloadStateToPage(State, Percent, GameID);
}

void TGlobalManager::OpenDownloadInfoPage(uint8_t GameType, uint8_t DownType, bool StartDownload,
                                          const std::string& Hash, const std::string& Name, int64_t GameID) {
    const std::string url =
        JoinApiUrl(FSettings->ApiHost, Platform::Format(DownGameInfoUrlFormat, static_cast<long long>(GameID),
                                                     PackageClientVersion));
    PackageHost().OpenPageTab(Name, url, GameID);
    if (!StartDownload) return;
    // The page hears of the download only while its tab is flagged, so the
    // flag comes first: a package found whole on disk starts unpacking at
    // once. A download that could not be made has told the page and cleared
    // the flag.
    PackageHost().SetTabDownloading(true, GameID);
    DownloadGame(Name, Hash, false, DownType, GameType, GameID);
}

// The game type plays no part in how its package is fetched.
bool TGlobalManager::DownloadGame(const std::string& Name, const std::string& Hash, bool Force,
                                  uint8_t DownType, uint8_t /*GameType*/, int64_t GameID) {
    IPackageHost& host = PackageHost();
    // The hash names the package's files and is its digest: anything but 32
    // hexadecimal digits could name a file anywhere, and checks nothing.
    if (!IsPackageHash(Hash)) {
        WriteLog(Platform::Format("%s.DownloadGame: game %lld has no valid package hash (\"", SUnitPackages,
                                  static_cast<long long>(GameID)) +
                 Hash + "\"); nothing is downloaded");
        host.SetTabDownloading(true, GameID);
        SendPackageState(ppsCheckFailed, 0, GameID);
        host.SetTabDownloading(false, GameID);
        return false;
    }
    const bool seed = DownType != 0;
    const uint8_t taskType = seed ? DownTaskTypeSeed : DownTaskTypeGame;
    std::string url, folder = GameFolderOption() + PackageBackupFolderName;
    if (seed) {
        url =
            JoinApiUrl(FSettings->ApiHost, Platform::Format(DownBigGameUrlFormat, static_cast<long long>(GameID),
                                                         "", 1, PackageClientVersion));
        folder += IdText(GameID) + "/";
    } else {
        url = JoinApiUrl(FSettings->ApiHost, Platform::Format(DownGameUrlFormat, static_cast<long long>(GameID),
                                                           PackageClientVersion));
    }
    const std::string fileName = IdText(GameID) + Hash + PackageFileSuffix;
    if (!WideDirectoryExists(folder) && !WideForceDirectories(folder))
        WriteLog(std::string(SUnitPackages) + ".DownloadGame: cannot create " + folder);
    const std::string packagePath = folder + fileName;

    const TGameItemPtr game = GetGameManager()->FindGame(GameID);
    std::vector<std::string> parts;
    const bool complete =
        CheckGamePackage(packagePath, taskType, parts, game ? game->SourceFile : std::string());
    if (!complete || Force) {
        PackageTransfer().AddTask(Name, fileName, taskType, folder, url, 0, MD5StrToDigest(Hash), GameID);
    } else {
        UnpackGame(parts, GameID);
    }
    return true;
}

bool TGlobalManager::CheckGamePackage(const std::string& PackagePath, uint8_t DownType,
                                      std::vector<std::string>& Parts, const std::string& Folders) {
    Parts.clear();
    if (DownType == DownTaskTypeGame) {
        if (!WideFileExists(PackagePath)) return false;
        Parts.push_back(PackagePath);
        return true;
    }
    if (DownType != DownTaskTypeSeed) return false;
    std::vector<std::string> candidates = PackageFolders(Folders);
    if (candidates.empty())
        candidates.push_back(WideIncludeTrailingBackslash(WideExtractFileDir(PackagePath)));
    // In every candidate folder; the last one that holds the file wins.
    const auto locate = [&](const std::string& Name) {
        std::string found;
        for (const std::string& folder : candidates) {
            const std::string path = FindEntryNoCase(folder, Name);
            if (!path.empty() && WideFileExists(path) && !IsDirectoryNoFollow(path)) found = path;
        }
        return found;
    };
    const std::string seedFile = locate(WideExtractFileName(PackagePath));
    if (seedFile.empty()) return false;
    TSeedFileParser seed(seedFile);
    const int count = seed.GetCount();
    if (!seed.Valid() || count <= 0) return false;
    for (int i = 0; i < count; ++i) {
        TSeedItem item;
        if (!seed.GetItem(i, item)) {
            Parts.clear();
            return false;
        }
        const std::string part = locate(MD5DigestToStr(item.Digest) + PackageFileSuffix);
        if (part.empty()) {
            Parts.clear();
            return false;
        }
        Parts.push_back(part);
    }
    return true;
}

void TGlobalManager::UnpackGame(const std::vector<std::string>& Parts, int64_t GameID) {
    const std::string dest = InstalledGameFolder(GameID);
    SendPackageState(ppsUnpacking, 0, GameID);
    if (Parts.empty()) {
        SendPackageState(ppsUnpackFailed, 0, GameID);
        return;
    }
    TUnrarRec rec;
    rec.GameId = GameID;
    rec.Volumes = Parts;
    rec.DestFolder = dest;
    rec.Owner = this;
    rec.OnProgress = [this](TUnrar*, const TUnrarNotification& N) {
        if (!IsExitingState(State())) SendPackageState(ppsUnpacking, N.Percent, N.GameId);
    };
    rec.OnFail = [this](TUnrar*, const TUnrarNotification& N) {
        WriteLog(Platform::Format("%s.UnpackGame: game %lld did not unpack", SUnitPackages,
                                  static_cast<long long>(N.GameId)));
        if (!IsExitingState(State())) SendPackageState(ppsUnpackFailed, 0, N.GameId);
    };
    rec.OnDone = [this](TUnrar*, const TUnrarNotification& N) { UnpackDone(N.GameId, N.DestFolder); };
    // The files are whole the moment they are in place, and the folder says
    // that its install has not completed until the install step marks it.
    const TGameItemPtr game = GetGameManager()->FindGame(GameID);
    const bool runnable = game && game->GameType != gtFlashGame;
    rec.BeforeMove = [dest, runnable](const std::string& Unpacked) {
        return PrepareUnpackedPackage(Unpacked, dest, runnable);
    };
    GetUnrar()->Extract(rec);
}

void TGlobalManager::UnpackDone(int64_t GameID, const std::string& DestFolder) {
    try {
        // The catalogue and its database go during the exit.
        if (IsExitingState(State())) return;
        SendPackageState(ppsUnpacked, 100, GameID);
        IPackageHost& host = PackageHost();
        if (!host.IsFlashGamePlaying()) SetMainWindowHidden(false);
        if (InstallGamePackage(WideIncludeTrailingBackslash(DestFolder), GameID) &&
            State() == AppStateRunning)
            host.PlayGame(GameID);
    } catch (const std::exception& e) {
        ReportException(e);
    }
}

bool TGlobalManager::InstallGamePackage(const std::string& Folder, int64_t GameID) {
    const std::string folder = WideIncludeTrailingBackslash(Folder);
    std::string error;
    std::string preview;
    if (ResolvePackageFile(folder, PackagePreviewFileName, preview, error) && WideFileExists(preview)) {
        if (TImageManager* images = GetImageManager()) {
            if (FileOperation(preview, images->ImageFileName(GameID))) {
                images->ReloadGameImage(GameID);
                PackageHost().GameImageChanged(GameID);
            }
        }
    }
    std::string config;
    TPackageConfig cfg;
    if (!ResolvePackageFile(folder, PackageConfigFileName, config, error) || !WideFileExists(config) ||
        !ReadPackageConfig(config, cfg))
        return false;

    std::string main, installer, mainError, installError;
    const bool mainNamed = ResolvePackageFile(folder, cfg.Main, main, mainError);
    const bool installerNamed = ResolvePackageFile(folder, cfg.Install, installer, installError);
    const bool refused = !mainError.empty() || !installError.empty();
    if (refused)
        WriteLog(Platform::Format("%s.InstallGamePackage: game %lld: \"cfg.ini\" is refused: ", SUnitPackages,
                                  static_cast<long long>(GameID)) +
                 mainError + (mainError.empty() || installError.empty() ? "" : "; ") + installError);
    if (!mainNamed && mainError.empty()) main = folder;
    const bool mainExists = mainNamed && WideFileExists(main);
    const bool installerExists = installerNamed && WideFileExists(installer);

    TGameManager* games = GetGameManager();
    const bool hasRecord = games->FindGame(GameID) != nullptr;
    if (!refused && (cfg.IsInstall != 0 || mainExists) && (cfg.IsInstall != 1 || installerExists) &&
        hasRecord) {
        // A Flash game's main file is a movie, opened by the Flash host.
        if (const TGameItemPtr record = games->FindGame(GameID); record && record->GameType != gtFlashGame) {
            if (mainExists) MakeRunnable(main);
            if (installerExists) MakeRunnable(installer);
        }
        const Platform::TDateTime now = games->Now();
        const bool saved = games->UpdateGame(GameID, [&](TGameItem& Game) {
            Game.GamePath = main;
            Game.GameUrl = main;
            Game.UpdateTime = now;
            Game.CmdString = cfg.Params;
            if (cfg.BestWidth > 0 && cfg.BestHeight > 0) {
                Game.BestWidth = static_cast<int32_t>(std::min<int64_t>(cfg.BestWidth, INT32_MAX));
                Game.BestHeight = static_cast<int32_t>(std::min<int64_t>(cfg.BestHeight, INT32_MAX));
            }
            Game.GameState = static_cast<uint8_t>(cfg.IsInstall);
            Game.InstallName = cfg.IsInstall == 1 ? installer : std::string();
            return true;
        });
        if (!saved) return false;
        // The mark comes last, once the record is on disk: a kill before it
        // leaves a game that is unpacked again.
        if (TQXDatabase* database = GetDatabase()) database->FlushSQLCache();
        return WriteInstallMark(folder, InstallMarkInstalled);
    }
    WriteLog(Platform::Format("%s.InstallGamePackage: game %lld is not installed (%s); its folder goes",
                              SUnitPackages, static_cast<long long>(GameID),
                              refused       ? "a refused path"
                              : !hasRecord  ? "no record"
                              : !mainExists ? "no main program"
                                            : "no installer"));
    DeleteInstalledFolder(GameID, folder);
    return false;
}

bool TGlobalManager::DeleteInstalledFolder(int64_t GameID, const std::string& Path) {
    const std::string folder = InstalledGameFolder(GameID);
    if (!SamePath(Path, folder) && !IsPathInsideFolder(Path, folder)) {
        WriteLog(Platform::Format("%s: %s is not inside the folder of game %lld; nothing is deleted",
                                  SUnitPackages, Path.c_str(), static_cast<long long>(GameID)));
        return false;
    }
    if (!IsDirectoryNoFollow(folder)) return false;
    if (!FolderOperation(folder, "", false, true)) {
        WriteLog(std::string(SUnitPackages) + ": cannot delete " + folder);
        return false;
    }
    return true;
}

void TGlobalManager::UninstallGame(const TGameItem& Game) {
    // Web games have no package, and a local game's files are the user's own.
    if (Game.GameType == gtWebGame || Game.GameType == gtLocalGame) return;
    DeleteDownloadTask(Game.GameHash, Game.GameID);
    // The catalogue's folders are deleted only inside the packages' own folder.
    const std::string backup = GameFolderOption() + PackageBackupFolderName;
    if (Game.DownType == 0) {
        if (!Game.SourceFile.empty() && WideFileExists(Game.SourceFile)) {
            if (IsPathInsideFolder(Game.SourceFile, backup))
                FileOperation(Game.SourceFile, "");
            else
                WriteLog(std::string(SUnitPackages) + ".UninstallGame: " + Game.SourceFile +
                         " lies outside the packages' folder; it stays");
        }
    } else {
        for (const std::string& folder : PackageFolders(Game.SourceFile)) {
            if (!IsDirectoryNoFollow(WideExcludeTrailingBackslash(folder))) continue;
            if (IsPathInsideFolder(folder, backup))
                FolderOperation(folder, "", false, false);
            else
                WriteLog(std::string(SUnitPackages) + ".UninstallGame: " + folder +
                         " lies outside the packages' folder; it stays");
        }
    }
    GetGameManager()->SetSourceFile("", Game.GameID);
    if (!Game.GamePath.empty()) DeleteInstalledFolder(Game.GameID, Game.GamePath);
}

bool TGlobalManager::UninstallGameByID(int64_t GameID) {
    if (!FGameManager) return false;
    const TGameItemPtr game = FGameManager->FindGame(GameID);
    if (!game) return false;
    UninstallGame(*game);
    return true;
}

void TGlobalManager::RedownloadGame(int64_t GameID) {
    IPackageHost& host = PackageHost();
    if (host.MessageBox(RedownloadMessage, RedownloadCaption,
                        Platform::MB_ICONINFORMATION | Platform::MB_OKCANCEL) != Platform::IDOK)
        return;
    if (const TGameItemPtr game = GetGameManager()->FindGame(GameID)) UninstallGame(*game);
    // The description may name a new package; without an answer the stored one is fetched again.
    host.RefreshGameInfo(GameID, [this, GameID](bool Ok) {
        const TGameItemPtr game = GetGameManager()->FindGame(GameID);
        if (!game) return;
        if (DownloadGame(game->GameName, game->GameHash, true, game->DownType, game->GameType, GameID) && Ok)
            PackageHost().SetTabDownloading(true, GameID);
    });
}

void TGlobalManager::ClearOldGames(int Days) {
    TGameManager* games = GetGameManager();
    const std::vector<int64_t> ids = games->GetOldGames(Days);
    if (ids.empty()) return;
    std::unique_ptr<IPackageProgress> dialog =
        PackageHost().ShowProgressDialog(ClearOldGamesCaption, "", static_cast<int>(ids.size()), true);
    int done = 0;
    for (int64_t id : ids) {
        const TGameItemPtr game = games->FindGame(id);
        // Only the client's own installs go: web games have no folder, local
        // games are the user's programs.
        if (game && game->GameType != gtWebGame && game->GameType != gtLocalGame && !game->GamePath.empty() &&
            DeleteInstalledFolder(id, game->GamePath)) {
            games->UpdateGame(id, [](TGameItem& Game) {
                Game.GamePath.clear();
                return true;
            });
        }
        ++done;
        if (dialog &&
            !dialog->UpdateProgress(ClearOldGamesInfo, game ? game->GameName : std::string(), done, true))
            break;
    }
}

void TGlobalManager::StopDownloadTask(const std::string& Hash, int64_t GameID) {
    const TMD5Digest digest = MD5StrToDigest(Hash);
    if (MD5DigestIsEmpty(digest)) return;
    PackageTransfer().StopTask(digest, GameID);
}

void TGlobalManager::DeleteDownloadTask(const std::string& Hash, int64_t GameID) {
    PackageTransfer().DeleteTask(MD5StrToDigest(Hash), GameID);
}

void TGlobalManager::OnDownloadComplete(int64_t GameID, uint8_t TaskType,
                                        const std::vector<std::string>& Paths) {
    // An upgrade task's id (1 for a manual check) is no game; the upgrade
    // manager takes its own completions.
    const bool gameTask = GameID > 0 && (TaskType == DownTaskTypeGame || TaskType == DownTaskTypeSeed);
    if (gameTask) {
        std::string sourceFile;
        if (!Paths.empty()) {
            sourceFile = TaskType == DownTaskTypeSeed ? PackageFoldersText(Paths) : Paths.front();
            GetGameManager()->SetSourceFile(sourceFile, GameID);
        }
        // The page hears that the download is complete before the unpack's states.
        SendPackageState(ppsDownloadComplete, 100, GameID);
        if (!Paths.empty()) {
            IPackageHost& host = PackageHost();
            if (host.HasGameTab(GameID) && host.IsCurrentGameTab(GameID)) {
                std::vector<std::string> parts;
                if (CheckGamePackage(Paths.front(), TaskType, parts, sourceFile)) UnpackGame(parts, GameID);
            } else if (const TGameItemPtr game = GetGameManager()->FindGame(GameID);
                       game && GetOptions()->General().DownNotify) {
                host.ShowDownCompleteNotify(GameID, game->GameName, Paths.front(), sourceFile, TaskType);
            }
        }
    }
    if (TShareLibrary* library = std::atomic_ref<TShareLibrary*>(FShareLibrary).load())
        for (const std::string& path : Paths)
            library->AddShareFile(path);
}

// --- The transfer engine's notifications (main thread) ---------------------------------

void TGlobalManager::FtpFileCreateFail(Platform::TThread*, void* Param, int32_t ParamSize) {
    try {
        const std::string path =
            Param && ParamSize > 0
                ? CopyDataText(std::string(static_cast<const char*>(Param), static_cast<size_t>(ParamSize)))
                : std::string();
        WriteLog("Transfer: the file cannot be created: " + path);
        if (path.empty()) return;
        bool exists = false;
        const std::string disk = PackageDiskName(path, exists);
        if (exists)
            PackageHost().MessageBox(DiskMessagePrefix + disk + DiskFullMessageTail, DiskFullCaption,
                                     Platform::MB_OK);
        else
            PackageHost().MessageBox(DiskMessagePrefix + disk + DiskMissingMessageTail, DiskMissingCaption,
                                     Platform::MB_OK);
    } catch (const std::exception& e) {
        ReportException(e);
    }
}

void TGlobalManager::FtpTaskComplete(Platform::TThread*, void* Param, int32_t ParamSize) {
    try {
        LogTaskEvent("task complete", Param, ParamSize);
        TDownTaskRecordView task;
        if (ReadDownTaskRecord(Param, ParamSize, task))
            OnDownloadComplete(task.GameID, task.TaskType, task.Paths);
    } catch (const std::exception& e) {
        ReportException(e);
    }
}

void TGlobalManager::FtpFileSaved(Platform::TThread*, void* Param, int32_t ParamSize) {
    try {
        TDownFileRecordView file;
        if (!ReadDownFileRecord(Param, ParamSize, file)) {
            WriteLog("Transfer: file saved: a record that does not read");
            return;
        }
        WriteLog(Platform::Format("Transfer: file saved: task %d: ", file.TaskID) + file.Path);
        // A finished file is offered to other peers at once.
        TShareLibrary* library = std::atomic_ref<TShareLibrary*>(FShareLibrary).load();
        if (library && WideFileExists(file.Path)) library->AddShareFile(file.Path);
    } catch (const std::exception& e) {
        ReportException(e);
    }
}

namespace {

// The page state of a task notification for the task's game.
template <class Send> void SendTaskState(const void* Param, int32_t ParamSize, Send&& SendState) {
    TDownTaskRecordView task;
    if (ReadDownTaskRecord(Param, ParamSize, task) && task.GameID > 0) SendState(task.GameID);
}

} // namespace

void TGlobalManager::FtpTaskHeld(Platform::TThread*, void* Param, int32_t ParamSize) {
    LogTaskEvent("task active", Param, ParamSize);
    SendTaskState(Param, ParamSize, [this](int64_t Id) { SendPackageState(ppsTaskActive, 0, Id); });
}

void TGlobalManager::FtpTaskRemoved(Platform::TThread*, void* Param, int32_t ParamSize) {
    LogTaskEvent("task removed", Param, ParamSize);
    SendTaskState(Param, ParamSize, [this](int64_t Id) { SendPackageState(ppsTaskRemoved, 0, Id); });
}

void TGlobalManager::FtpVerifyStart(Platform::TThread*, void* Param, int32_t ParamSize) {
    LogTaskEvent("check started", Param, ParamSize);
    SendTaskState(Param, ParamSize, [this](int64_t Id) { SendPackageState(ppsCheckStarted, 100, Id); });
}

void TGlobalManager::FtpVerifyOK(Platform::TThread*, void* Param, int32_t ParamSize) {
    LogTaskEvent("check passed", Param, ParamSize);
    SendTaskState(Param, ParamSize, [this](int64_t Id) { SendPackageState(ppsCheckPassed, 100, Id); });
}

void TGlobalManager::FtpVerifyFailed(Platform::TThread*, void* Param, int32_t ParamSize) {
    LogTaskEvent("check failed", Param, ParamSize);
    SendTaskState(Param, ParamSize, [this](int64_t Id) { SendPackageState(ppsCheckFailed, 0, Id); });
}

// --- The lazy managers of the advertising lines, the pop-up and the pictures -----------------

namespace {

// A GET into a file through the HTTP downloader; Done on the main thread
// while Owner's requests are not removed.
void DownloadFile(TInternetDownloader* Downloader, void* Owner, const std::string& Url,
                  const std::string& Folder, const std::string& FileName, std::function<void(bool)> Done) {
    if (!Downloader) {
        Done(false);
        return;
    }
    Downloader->DownloadToFile(
        Url, Folder, FileName, 0, 0, Owner,
        [Done](TInternetDownloader*, const TDownNotification&) { Done(true); },
        [Done](TInternetDownloader*, const TDownNotification&) { Done(false); }, {},
        [Done](TInternetDownloader*, const TDownNotification&) { Done(false); });
}

std::string DataFolder() {
    const std::string folder = GetAppDataDir();
    return folder.empty() ? WideIncludeTrailingBackslash(Platform::UserDataDir()) : folder;
}

} // namespace

TImageManager* TGlobalManager::MakeImageManager() {
    TImageManagerSetup setup;
    setup.Folder = DataFolder() + GameImageFolderName;
    setup.ApiHost = FSettings->ApiHost;
    setup.Download = [this](const std::string& Url, const std::string& Folder, const std::string& FileName,
                            std::function<void(bool)> Done) {
        DownloadFile(FInternetDownloader.get(), this, Url, Folder, FileName, std::move(Done));
    };
    auto* images = new TImageManager(std::move(setup));
    images->OnImageDownloaded = [this](TImageManager*, int64_t GameID) {
        PackageHost().GameImageChanged(GameID);
    };
    return images;
}

TADLinkMgr* TGlobalManager::MakeADLinkMgr() {
    TADLinkSetup setup;
    setup.DataFolder = DataFolder();
    setup.ApiHost = FSettings->ApiHost;
    setup.Download = [this](const std::string& Url, const std::string& Folder, const std::string& FileName,
                            std::function<void(bool)> Done) {
        DownloadFile(FInternetDownloader.get(), this, Url, Folder, FileName, std::move(Done));
    };
    return new TADLinkMgr(std::move(setup));
}

TPopupManager* TGlobalManager::MakePopupManager() {
    // The pop-up window of the page frames shows the page.
    return new TPopupManager(FSettings->ApiHost,
                             [](const std::string& Url, int Width, int Height, uint32_t ShowTimeMs) {
                                 ShowWebPopup(Url, Width, Height, ShowTimeMs);
                             });
}
