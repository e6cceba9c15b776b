#include "uShareLibrary.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "Platform/Base/Format.h"
#include "Platform/Base/Text.h"
#include "Platform/Base/Tick.h"
#include "uGlobalFunc.h"
#include "uNetwork.h"
#include "uQXDbMgr.h"
#include "uQXExceptionLog.h"
#include "uQXLog.h"
#include "uServerHelper.h"

using Platform::GetTickCount;
using Platform::TickElapsed;

namespace {

constexpr const char* SFolders = "ShareFolders";
constexpr const char* SFiles = "ShareFiles";
constexpr const char* SkippedFolderNames[] = {"up", "temp", "lyrics"};
// 1601-01-01 to 1970-01-01 in FILETIME units, and 1970-01-01 to 2000-01-01 in seconds.
constexpr int64_t FileTimeUnixEpoch = 116444736000000000LL;
constexpr int64_t UnixSeconds2000 = 946684800LL;

using Guard = std::lock_guard<TQXCriticalSection>;

std::string LastComponent(const std::string& FolderPath) {
    std::string p = FolderPath;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string ParentFolder(const std::string& NormalisedPath) {
    std::string p = NormalisedPath;
    if (p.size() > 1) p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

std::string HashText(const TMD5Digest& Digest) {
    return MD5DigestIsEmpty(Digest) ? std::string() : Platform::LowerCase(MD5DigestToStr(Digest));
}

struct TDirEntry {
    std::string Name;
    bool Directory = false;
};

// The entries of a folder other than "." and ".."; empty when it cannot be listed.
std::vector<TDirEntry> ListFolder(const std::string& Path) {
    std::vector<TDirEntry> entries;
    std::error_code ec;
    std::filesystem::directory_iterator it(Path, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        const auto status = it->symlink_status(typeError);
        if (typeError || std::filesystem::is_symlink(status)) continue;
        entries.push_back({it->path().filename().string(), std::filesystem::is_directory(status)});
        if (!std::filesystem::is_directory(status) && !std::filesystem::is_regular_file(status)) entries.pop_back();
    }
    return entries;
}

// Hidden entries on this system are those whose names start with ".".
bool IsHidden(const std::string& Name) {
    return !Name.empty() && Name[0] == '.';
}

} // namespace

// ------------------------------------------------------------------ rules

namespace ShareRules {

std::string NormaliseFolder(const std::string& Path) {
    std::string p = Platform::Trim(Path);
    if (p.empty() || p[0] != '/') return std::string();
    std::string s = std::filesystem::path(p).lexically_normal().string();
    if (s.empty() || s.back() != '/') s += '/';
    return s;
}

int FolderDepth(const std::string& NormalisedPath) {
    int depth = 0;
    bool inRun = false;
    for (size_t i = 0; i + 1 < NormalisedPath.size(); ++i) {
        if (NormalisedPath[i] == '/') {
            if (!inRun) ++depth;
            inRun = true;
        } else {
            inRun = false;
        }
    }
    return depth;
}

bool FoldersRelated(const std::string& A, int DepthA, const std::string& B, int DepthB) {
    if (DepthA == DepthB) return A == B;
    const std::string& deeper = DepthA > DepthB ? A : B;
    const std::string& other = DepthA > DepthB ? B : A;
    // Both end with "/", so a prefix ends at a separator.
    return deeper.size() > other.size() && deeper.compare(0, other.size(), other) == 0;
}

bool PassesFilter(const std::string& FileName) {
    const size_t dot = FileName.rfind('.');
    if (dot == std::string::npos || dot + 1 >= FileName.size()) return false;
    const std::string ext = Platform::UpperCase(FileName.substr(dot));
    std::vector<std::string> patterns;
    SplitString(ShareFileFilter, ";", patterns);
    for (const std::string& pattern : patterns)
        if (pattern.size() > 1 && pattern.substr(1) == ext) return true;
    return false;
}

bool IsSkippedFolderName(const std::string& Name) {
    for (const char* skipped : SkippedFolderNames)
        if (Platform::SameText(Name, skipped)) return true;
    return false;
}

bool IsDigestName(const std::string& FileName) {
    const size_t dot = FileName.rfind('.');
    const std::string base = dot == std::string::npos ? FileName : FileName.substr(0, dot);
    if (base.size() != static_cast<size_t>(MD5DigestTextLength)) return false;
    return std::all_of(base.begin(), base.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

uint8_t ShareTypeOf(const std::string& FileName) {
    return Platform::LowerCase(FileName).find(ShareTypeMark) != std::string::npos ? 1 : 0;
}

int64_t LastWriteTimeOf(const std::string& Path) {
    struct stat st;
    if (::stat(Path.c_str(), &st) != 0) return ShareNoFileTime;
    return FileTimeUnixEpoch + static_cast<int64_t>(st.st_mtim.tv_sec) * 10000000LL + st.st_mtim.tv_nsec / 100;
}

bool FileIdentityOf(const std::string& Path, TShareFileIdentity& Identity) {
    struct stat st;
    if (::lstat(Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    Identity.Device = static_cast<uint64_t>(st.st_dev);
    Identity.Inode = static_cast<uint64_t>(st.st_ino);
    Identity.Size = static_cast<int64_t>(st.st_size);
    Identity.LastWriteTime =
        FileTimeUnixEpoch + static_cast<int64_t>(st.st_mtim.tv_sec) * 10000000LL + st.st_mtim.tv_nsec / 100;
    return true;
}

bool IsRecordedFile(const std::string& Path, const TShareFile& File) {
    TShareFileIdentity now;
    if (!FileIdentityOf(Path, now)) return false;
    if (now.LastWriteTime != File.LastWriteTime || static_cast<uint32_t>(now.Size) != File.FileSize)
        return false;
    const bool known = File.Device != 0 || File.Inode != 0;
    return !known || (now.Device == File.Device && now.Inode == File.Inode);
}

uint32_t LocalSecondsSince2000() {
    const int64_t now = static_cast<int64_t>(std::time(nullptr)) - UnixSeconds2000;
    return now > 0 ? static_cast<uint32_t>(now) : 0;
}

} // namespace ShareRules

using namespace ShareRules;

std::string TShareFile::FullPath() const {
    return Folder ? Folder->Path + FileName : std::string();
}

// ------------------------------------------------------------------ the worker

namespace uShareLibrary {

TWorkerThread::TWorkerThread(TShareLibrary& AOwner) : Platform::TThread(true), FOwner(AOwner) {}

TWorkerThread::~TWorkerThread() {
    TerminateAndWait();
}

void TWorkerThread::Execute() {
    const uint32_t started = GetTickCount();
    uint32_t lastPass = started;
    bool first = true;
    while (!Terminated()) {
        try {
            FOwner.HandleRescans();
        } catch (...) {
            // A rescan that fails is tried again with the next pass.
        }
        const uint32_t due = first ? ShareFirstPassDelayMs : SharePassIntervalMs;
        if (!Terminated() && TickElapsed(lastPass, GetTickCount()) >= due) {
            try {
                FOwner.RunPass();
            } catch (...) {
                // The next pass starts an interval later.
            }
            first = false;
            lastPass = GetTickCount();
        }
        FWake.WaitFor(ShareIdleWaitMs);
    }
}

} // namespace uShareLibrary

// ------------------------------------------------------------------ the library

TShareLibrary::TShareLibrary(TNetwork* Network, TServerHelper* Servers, TQXDatabase* Database)
    : TShareLibrary(Network, Servers, Database, TOptions{}) {}

TShareLibrary::TShareLibrary(TNetwork* Network, TServerHelper* Servers, TQXDatabase* Database, TOptions Options)
    : FNetwork(Network), FServers(Servers), FDatabase(Database), FOptions(std::move(Options)) {
    FHashCalc = std::make_unique<THashCalcMgr>();
    FUpdater = std::make_unique<THashUpdater>(FNetwork);
    FUpdater->OnBatchSent = [this] { FReportAnswered = false; };
    FUpdater->OnAnswerReceived = [this](const std::vector<THashAnswerItem>& Items, bool NonePending) {
        AnswerReceived(Items, NonePending);
    };
    FUpdater->OnBatchesExpired = [this](const std::vector<int32_t>& FileIDs, bool NonePending) {
        BatchesExpired(FileIDs, NonePending);
    };
    if (FOptions.StartWorker) {
        FWorker = std::make_unique<uShareLibrary::TWorkerThread>(*this);
        FWorker->Start();
    }
}

TShareLibrary::~TShareLibrary() {
    FStopping = true;
    FStopEvent.SetEvent();
    BeginDestroy();
    // Every wait of the worker ends at its stop; a scan stops at its next entry.
    FWorker.reset();
    FUpdater.reset();
    FHashCalc.reset();
}

bool TShareLibrary::Stopping() const {
    return FStopping.load() || (FWorker && FWorker->Terminated());
}

bool TShareLibrary::WaitOrStop(uint32_t Ms) {
    if (Stopping()) return false;
    FStopEvent.WaitFor(Ms);
    return !Stopping();
}

bool TShareLibrary::FixedDrive(const std::string& Path) const {
    return FOptions.IsFixedDrive ? FOptions.IsFixedDrive(Path) : IsFixedDrivePath(Path);
}

// --- Public operations ---

int32_t TShareLibrary::AddShareFile(const std::string& Path) {
    const std::string p = Platform::Trim(Path);
    if (p.empty() || p[0] != '/' || !PassesFilter(WideExtractFileName(p)) || !FixedDrive(p)) return 0;
    TShareFileIdentity identity;
    if (!FileIdentityOf(p, identity)) return 0;
    const std::string folder = NormaliseFolder(WideExtractFilePath(p));
    const std::string name = WideExtractFileName(p);
    Guard guard(FLock);
    if (TShareFolder* f = FindFolder(folder))
        if (TShareFile* file = FindFileInFolder(f, name)) return file->ID;
    TShareFile* file = AddFile(folder + name);
    return file ? file->ID : 0;
}

std::string TShareLibrary::FindFileByHash(const TMD5Digest& Digest) {
    if (MD5DigestIsEmpty(Digest)) return std::string();
    Guard guard(FLock);
    for (const auto& f : FFiles)
        if (f->Hash == Digest && f->Folder) return f->FullPath();
    return std::string();
}

void TShareLibrary::LocateCurrentCopy(const TMD5Digest& Digest, std::string& Path, int64_t& Size,
                                      int32_t& TimeLength) {
    Path.clear();
    Size = 0;
    TimeLength = 0;
    if (!Active() || MD5DigestIsEmpty(Digest)) return;
    Guard guard(FLock);
    for (const auto& f : FFiles) {
        if (f->Hash != Digest || !f->Folder) continue;
        // Only the file that was recorded: not another put in its place,
        // nor a link to anything else.
        const std::string path = f->FullPath();
        if (f->LastWriteTime == ShareNoFileTime || !IsRecordedFile(path, *f)) return;
        Path = path;
        Size = f->FileSize;
        TimeLength = static_cast<int32_t>(f->TimeLength);
        return;
    }
}

bool TShareLibrary::LocateFile(const TMD5Digest& Digest, std::string& Path, int64_t& LastWriteTime, int64_t& Size,
                               int32_t& TimeLength) {
    Path.clear();
    LastWriteTime = ShareNoFileTime;
    Size = 0;
    TimeLength = 0;
    if (MD5DigestIsEmpty(Digest)) return false;
    Guard guard(FLock);
    for (const auto& f : FFiles) {
        if (f->Hash != Digest || !f->Folder) continue;
        Path = f->FullPath();
        LastWriteTime = f->LastWriteTime;
        Size = f->FileSize;
        TimeLength = static_cast<int32_t>(f->TimeLength);
        return true;
    }
    return false;
}

void TShareLibrary::RescanFolder(int32_t FolderID) {
    {
        std::lock_guard<std::mutex> guard(FRescanLock);
        FRescans.push_back(FolderID);
    }
    if (FWorker) FWorker->Wake();
}

void TShareLibrary::HandleRescans() {
    std::vector<int32_t> rescans;
    {
        std::lock_guard<std::mutex> guard(FRescanLock);
        rescans.swap(FRescans);
    }
    for (int32_t id : rescans) {
        TShareFolder* folder = nullptr;
        {
            Guard guard(FLock);
            folder = FindFolderByID(id);
        }
        if (!folder || Stopping()) continue;
        RefreshFolder(folder, true);
        QueueHashJobs();
    }
}

// --- The pass ---

void TShareLibrary::RunPass() {
    if (!FFirstPassDone) {
        try {
            LoadFolders();
            LoadFiles();
            CheckLoadedFiles();
        } catch (const std::exception& e) {
            WriteLog(std::string("TShareLibrary: first pass: ") + e.what());
        }
        FFirstPassDone = true;
    }
    if (!Stopping()) RefreshShareFolders();
    if (!Stopping()) QueueHashJobs();
    if (!Stopping()) {
        UpdateHashServer();
        // The answers come in on the network's workers, which need the
        // library's lock. Batches that expire are no longer waited for.
        for (int i = 0; i < ShareAnswerWaitSteps && !FReportAnswered.load(); ++i) {
            if (FUpdater->ExpirePending()) break;
            if (!WaitOrStop(ShareAnswerWaitStepMs)) break;
        }
    }
}

namespace {

// Runs Sql under the database's lock and hands each row to Row (nothing without a database).
void ForEachRow(TQXDatabase* Db, const char* Sql, const std::function<void(TQXQuery&)>& Row) {
    if (!Db) return;
    Db->Lock();
    try {
        TQXQuery q;
        if (Db->OpenQuery(Sql, &q)) {
            for (; !q.Eof(); q.Next())
                Row(q);
            q.Close();
        }
    } catch (...) {
        Db->Unlock();
        throw;
    }
    Db->Unlock();
}

} // namespace

void TShareLibrary::LoadFolders() {
    struct TRow {
        int32_t ID;
        std::string Path;
        int64_t Time;
        uint8_t Special;
    };
    std::vector<TRow> rows;
    ForEachRow(FDatabase, "Select ShareFolderID, FolderPath, LastModifyTime, Special From ShareFolders Order By FolderPath",
               [&](TQXQuery& q) {
                   rows.push_back({static_cast<int32_t>(q.AsInteger(0)), q.AsString(1), q.AsInteger(2),
                                   static_cast<uint8_t>(q.AsBoolean(3) ? 1 : 0)});
               });
    Guard guard(FLock);
    for (const TRow& row : rows) {
        // A folder made before the first pass (a download that saved a file)
        // may already have its row in the file.
        if (FindFolderByID(row.ID)) continue;
        const std::string path = NormaliseFolder(row.Path);
        const int depth = FolderDepth(path);
        bool repeated = false;
        for (const auto& f : FFolders)
            repeated = repeated || (f->Depth == depth && f->Path == path);
        if (path.empty() || repeated || !WideDirectoryExists(path)) {
            if (FDatabase) FDatabase->DeleteRecord(SFolders, row.ID);
            continue;
        }
        auto folder = std::make_unique<TShareFolder>();
        folder->ID = row.ID;
        folder->Path = path;
        folder->Depth = depth;
        folder->LastWriteTime = row.Time;
        folder->Special = row.Special;
        folder->Changed = LastWriteTimeOf(path) != row.Time;
        FLocalFolderID = std::max(FLocalFolderID.load(), row.ID);
        FFolders.push_back(std::move(folder));
    }
    RebuildFolderStructure();
    FFoldersLoaded = true;
}

void TShareLibrary::RebuildFolderStructure() {
    const uint32_t started = GetTickCount();
    FRoots.clear();
    for (const auto& f : FFolders) {
        f->Parent = nullptr;
        f->Children.clear();
    }
    for (size_t i = FFolders.size(); i-- > 0;) {
        TShareFolder* f = FFolders[i].get();
        // A root is a shared folder with no shared ancestor: one under a root
        // is none, and one above roots takes their place.
        const bool underRoot = std::any_of(FRoots.begin(), FRoots.end(), [&](TShareFolder* r) {
            return r->Depth < f->Depth && FoldersRelated(f->Path, f->Depth, r->Path, r->Depth);
        });
        if (!underRoot) {
            std::erase_if(FRoots, [&](TShareFolder* r) {
                return r->Depth >= f->Depth && FoldersRelated(f->Path, f->Depth, r->Path, r->Depth);
            });
            FRoots.push_back(f);
        }
        for (const auto& other : FFolders) {
            TShareFolder* g = other.get();
            if (g == f) continue;
            if (g->Depth == f->Depth + 1 && FoldersRelated(f->Path, f->Depth, g->Path, g->Depth)) {
                g->Parent = f;
                f->Children.push_back(g);
            } else if (g->Depth == f->Depth && g->Path == f->Path) {
                WriteLog(Platform::Format("共享文件夹记录重复了! %s and %s", f->Path.c_str(), g->Path.c_str()));
            }
        }
    }
    WriteLog(Platform::Format("=======RebuildFolderStructure used %d ms==========",
                              static_cast<int>(TickElapsed(started, GetTickCount()))));
}

void TShareLibrary::LoadFiles() {
    struct TRow {
        int32_t ID, FolderID;
        int64_t Time;
        std::string Name;
        int64_t Size;
        std::string Hash;
        uint8_t ShareType;
        int32_t Owners;
        int64_t UpdateTime;
    };
    std::vector<TRow> rows;
    ForEachRow(FDatabase,
               "Select ShareFileID, ShareFolderID, LastModifyTime, FileName, FileSize, Hash, ShareType, OwnerCount, "
               "ShareUpdateTime From ShareFiles Order By ShareFileID",
               [&](TQXQuery& q) {
                   rows.push_back({static_cast<int32_t>(q.AsInteger(0)), static_cast<int32_t>(q.AsInteger(1)),
                                   q.AsInteger(2), q.AsString(3), q.AsInteger(4), q.AsString(5),
                                   static_cast<uint8_t>(q.AsInteger(6)), static_cast<int32_t>(q.AsInteger(7)),
                                   q.AsInteger(8)});
               });
    Guard guard(FLock);
    for (const TRow& row : rows) {
        if (FFileByID.count(row.ID)) continue; // added before the first pass
        TShareFolder* folder = FindFolderByID(row.FolderID);
        if (!folder) {
            if (FDatabase) FDatabase->DeleteRecord(SFiles, row.ID);
            continue;
        }
        auto file = std::make_unique<TShareFile>();
        file->ID = row.ID;
        file->LastWriteTime = row.Time;
        file->FileName = row.Name;
        file->FileSize = static_cast<uint32_t>(row.Size);
        file->Hash = MD5StrToDigest(row.Hash);
        file->ShareType = row.ShareType;
        file->HashState = hsLoaded;
        file->OwnerCount = row.Owners;
        file->ShareUpdateTime = static_cast<uint32_t>(row.UpdateTime);
        file->Folder = folder;
        FLocalFileID = std::max(FLocalFileID.load(), row.ID);
        folder->Files.push_back(file.get());
        FFileByID[file->ID] = file.get();
        FFiles.push_back(std::move(file));
    }
    FFilesLoaded = true;
}

void TShareLibrary::CheckLoadedFiles() {
    // One file at a time, so that a large library does not load the disk at start.
    while (!Stopping()) {
        {
            Guard guard(FLock);
            auto it = std::find_if(FFiles.begin(), FFiles.end(),
                                   [](const auto& f) { return f->HashState == hsLoaded; });
            if (it == FFiles.end()) return;
            TShareFile* f = it->get();
            TShareFileIdentity now;
            const bool exists = FileIdentityOf(f->FullPath(), now);
            // The row has no device and inode: they are taken now.
            f->Device = now.Device;
            f->Inode = now.Inode;
            if (!exists) {
                RemoveFile(f);
            } else if (MD5DigestIsEmpty(f->Hash)) {
                f->HashState = hsNeedHash;
            } else if (now.LastWriteTime != f->LastWriteTime ||
                       static_cast<uint32_t>(now.Size) != f->FileSize) {
                if (IsDigestName(f->FileName)) {
                    f->LastWriteTime = now.LastWriteTime;
                    f->FileSize = static_cast<uint32_t>(now.Size);
                    f->HashState = hsNeedHash;
                } else {
                    RemoveFile(f);
                }
            } else {
                f->HashState = hsUpToDate;
            }
        }
        if (!WaitOrStop(ShareCheckFileIntervalMs)) return;
    }
}

void TShareLibrary::RefreshShareFolders() {
    WriteLog("===========RefreshShareFolders===============");
    std::vector<TShareFolder*> roots;
    {
        Guard guard(FLock);
        roots = FRoots;
    }
    try {
        for (size_t i = roots.size(); i-- > 0 && !Stopping();)
            RefreshFolder(roots[i], false);
    } catch (const std::exception& e) {
        WriteLog(std::string("TShareLibrary: RefreshShareFolders: ") + e.what());
    }
}

void TShareLibrary::RefreshFolder(TShareFolder* Folder, bool Force) {
    WriteLog("=================RefreshFolder===============");
    if (IsSkippedFolderName(LastComponent(Folder->Path))) return;
    const int64_t now = LastWriteTimeOf(Folder->Path);
    bool changed;
    uint8_t special;
    int depth;
    {
        Guard guard(FLock);
        changed = Force || now != Folder->LastWriteTime;
        Folder->Changed = changed;
        if (changed) Folder->LastWriteTime = now;
        special = Folder->Special;
        depth = Folder->Depth;
    }
    if (!changed) {
        RefreshShareTypes(Folder);
        // A folder's time tells only of its own entries: a file added deeper
        // down changes the time of its own folder alone.
        std::vector<TShareFolder*> children;
        {
            Guard guard(FLock);
            children = Folder->Children;
        }
        for (size_t i = children.size(); i-- > 0 && !Stopping();)
            RefreshFolder(children[i], false);
        return;
    }
    if (depth <= 0) {
        ScanFileEntries(Folder, true, true);
    } else {
        WriteLog("=================RefreshFolderAndFiles===============");
        FullScan(Folder, special);
    }
    Guard guard(FLock);
    UpdateFolderRow(*Folder);
}

void TShareLibrary::RefreshShareTypes(TShareFolder* Folder) {
    Guard guard(FLock);
    std::vector<TShareFolder*> walk{Folder};
    walk.insert(walk.end(), Folder->Children.begin(), Folder->Children.end());
    for (TShareFolder* f : walk)
        for (TShareFile* file : f->Files)
            file->ShareType = ShareTypeOf(file->FileName);
}

void TShareLibrary::ScanFileEntries(TShareFolder* Folder, bool UpdateRows, bool RefreshChildren) {
    for (const TDirEntry& e : ListFolder(Folder->Path)) {
        if (Stopping()) return;
        if (e.Directory || IsHidden(e.Name) || !PassesFilter(e.Name)) continue;
        Guard guard(FLock);
        if (TShareFile* f = FindFileInFolder(Folder, e.Name)) {
            if (CheckKnownFile(f) && UpdateRows) UpdateFileRow(*f);
        } else {
            AddFile(Folder->Path + e.Name);
        }
    }
    if (!RefreshChildren) return;
    std::vector<TShareFolder*> children;
    {
        Guard guard(FLock);
        children = Folder->Children;
    }
    for (size_t i = children.size(); i-- > 0 && !Stopping();)
        RefreshFolder(children[i], false);
}

void TShareLibrary::FullScan(TShareFolder* Folder, uint8_t Special) {
    ScanFileEntries(Folder, false, false);
    for (const TDirEntry& e : ListFolder(Folder->Path)) {
        if (Stopping()) return;
        if (!e.Directory || IsHidden(e.Name) || IsSkippedFolderName(e.Name)) continue;
        const std::string path = Folder->Path + e.Name + "/";
        TShareFolder* sub = nullptr;
        bool isNew = false;
        {
            Guard guard(FLock);
            sub = FindFolder(path);
            if (!sub) {
                sub = CreateFolder(path);
                isNew = sub != nullptr;
                if (sub && (Special || Platform::SameText(e.Name, ShareSpecialFolderName))) {
                    sub->Special = 1;
                    UpdateFolderRow(*sub);
                }
            }
        }
        if (sub) RefreshFolder(sub, isNew);
    }
}

void TShareLibrary::QueueHashJobs() {
    Guard guard(FLock);
    for (size_t i = FFiles.size(); i-- > 0 && !Stopping();) {
        TShareFile* f = FFiles[i].get();
        if (f->HashState != hsNeedHash || !f->Folder) continue;
        f->HashState = hsQueued;
        const std::string path = f->FullPath();
        WriteLog("准备计算文件 Hash: " + path);
        TCalcHashRec job;
        job.ItemID = f->ID;
        job.FileName = path;
        job.Yield = true;
        job.Priority = 0;
        job.OnDone = [this](THashCalcMgr*, int32_t, void*, void*, bool, bool, uint8_t Result, const TMD5Digest& Digest,
                            const std::string&, int32_t, int32_t ItemID) { HashDone(Result, Digest, ItemID); };
        FHashCalc->AddCalcHashJob(job);
    }
}

void TShareLibrary::HashDone(uint8_t Result, const TMD5Digest& Digest, int32_t ItemID) {
    if (Result != HashResultOk || MD5DigestIsEmpty(Digest)) {
        Guard guard(FLock);
        // An all-zero digest, or a job the thread's end cut short, is tried
        // again with the next pass; a missing or unfit file is not.
        if (TShareFile* f = FindFileByID(ItemID))
            if (Result == HashResultEmptyDigest || Result == HashResultTerminated || Result == HashResultOk)
                f->HashState = hsNeedHash;
        return;
    }
    std::string stale;
    TShareFile row;
    bool store = false;
    {
        Guard guard(FLock);
        TShareFile* f = FindFileByID(ItemID);
        if (!f) return;
        if (f->Folder && Platform::SameText(LastComponent(f->Folder->Path), ShareSpecialFolderName) &&
            IsDigestName(f->FileName)) {
            // A cached file is named after its digest: one whose content says
            // otherwise is broken.
            if (MD5StrToDigest(f->FileName.substr(0, MD5DigestTextLength)) != Digest) {
                stale = f->FullPath();
                RemoveFile(f);
                f = nullptr;
            }
        }
        if (f) {
            f->Hash = Digest;
            f->HashState = hsHashed;
            std::vector<TShareFile*> same;
            for (const auto& other : FFiles)
                if (other.get() != f && other->Hash == Digest) same.push_back(other.get());
            for (TShareFile* other : same)
                RemoveFile(other);
            row = *f;
            store = true;
        }
    }
    if (store) UpdateFileRow(row);
    if (!stale.empty()) {
        if (OnDeleteFile)
            OnDeleteFile(stale);
        else
            std::filesystem::remove(stale);
    }
}

// --- The report ---

uint32_t TShareLibrary::ReportNow() {
    const uint32_t server = FServers ? FServers->GetServerTime() : 0;
    return server != 0 ? server : LocalSecondsSince2000();
}

void TShareLibrary::UpdateHashServer() {
    WriteLog("Begin UpdateHashServer");
    // Batches of an earlier pass that were never answered give their files
    // back first, so that they join this report.
    FUpdater->ExpirePending();
    {
        Guard guard(FLock);
        FReportAnswered = true;
        if (FUpdater->SlotCount() > 0 || FUpdater->MakeSlots(FServers) > 0) {
            const int64_t now = ReportNow();
            for (const auto& f : FFiles) {
                if (Stopping()) break;
                if (!MD5DigestIsEmpty(f->Hash) && f->HashState != hsQueued &&
                    static_cast<int64_t>(f->ShareUpdateTime) < now - static_cast<int64_t>(ShareReportPeriodSeconds))
                    f->HashState = hsDue;
            }
            for (const auto& f : FFiles) {
                if (f->HashState != hsDue) continue;
                f->HashState = hsReported;
                if (!f->Folder) continue;
                TUpdateHashFileInfo info;
                info.ShareFileID = f->ID;
                info.Digest = f->Hash;
                info.FileSize = f->FileSize;
                info.Name = f->FileName;
                FUpdater->AddFile(info);
            }
            FUpdater->SendAll();
        }
    }
    WriteLog("End UpdateHashServer");
}

void TShareLibrary::AnswerReceived(const std::vector<THashAnswerItem>& Items, bool NonePending) {
    const uint32_t now = ReportNow();
    std::vector<TShareFile> rows;
    {
        Guard guard(FLock);
        for (const THashAnswerItem& item : Items) {
            TShareFile* f = FindFileByID(item.ShareFileID);
            if (!f) continue;
            f->OwnerCount = item.OwnerCount;
            f->ShareUpdateTime = now;
            f->HashState = hsUpToDate;
            rows.push_back(*f);
        }
    }
    for (const TShareFile& row : rows)
        UpdateFileRow(row);
    if (NonePending) FReportAnswered = true;
}

void TShareLibrary::BatchesExpired(const std::vector<int32_t>& FileIDs, bool NonePending) {
    {
        Guard guard(FLock);
        for (int32_t id : FileIDs) {
            TShareFile* f = FindFileByID(id);
            // A file whose state moved on since (a new digest, a scan) keeps it.
            if (f && f->HashState == hsReported) f->HashState = hsDue;
        }
    }
    if (NonePending) FReportAnswered = true;
}

// --- Lookups and changes (FLock held) ---

TShareFile* TShareLibrary::FindFileInFolder(TShareFolder* Folder, const std::string& Name) {
    for (TShareFile* f : Folder->Files)
        if (f->FileName == Name) return f;
    return nullptr;
}

TShareFile* TShareLibrary::FindFileByID(int32_t ID) {
    auto it = FFileByID.find(ID);
    return it == FFileByID.end() ? nullptr : it->second;
}

TShareFolder* TShareLibrary::FindFolder(const std::string& NormalisedPath) {
    const int depth = FolderDepth(NormalisedPath);
    for (const auto& f : FFolders)
        if (f->Depth == depth && f->Path == NormalisedPath) return f.get();
    return nullptr;
}

TShareFolder* TShareLibrary::FindFolderByID(int32_t ID) {
    for (const auto& f : FFolders)
        if (f->ID == ID) return f.get();
    return nullptr;
}

TShareFolder* TShareLibrary::CreateFolder(const std::string& NormalisedPath) {
    if (NormalisedPath.empty() || !FixedDrive(NormalisedPath)) return nullptr;
    auto folder = std::make_unique<TShareFolder>();
    folder->ID = FDatabase ? static_cast<int32_t>(FDatabase->GetTableNewId(SFolders)) : FLocalFolderID.fetch_add(1) + 1;
    folder->Path = NormalisedPath;
    folder->Depth = FolderDepth(NormalisedPath);
    TShareFolder* f = folder.get();
    const std::string parentPath = ParentFolder(NormalisedPath);
    for (const auto& other : FFolders) {
        TShareFolder* g = other.get();
        if (g->Depth == f->Depth - 1 && g->Path == parentPath) {
            f->Parent = g;
        } else if (g->Depth == f->Depth + 1 && FoldersRelated(f->Path, f->Depth, g->Path, g->Depth)) {
            f->Children.push_back(g);
        }
    }
    for (TShareFolder* child : f->Children) {
        child->Parent = f;
        std::erase(FRoots, child);
    }
    if (f->Parent)
        f->Parent->Children.push_back(f);
    else
        FRoots.push_back(f);
    FFolders.push_back(std::move(folder));
    if (FDatabase)
        FDatabase->AddInsertSQL(SFolders, f->ID,
                                "Insert Into ShareFolders (ShareFolderID, FolderPath, Special, LastModifyTime) Values "
                                "(?, ?, ?, ?)",
                                QXDbValues(int64_t(f->ID), f->Path, int64_t(f->Special), f->LastWriteTime));
    return f;
}

TShareFile* TShareLibrary::AddFile(const std::string& FullPath) {
    TShareFileIdentity identity;
    if (!FileIdentityOf(FullPath, identity)) return nullptr;
    const std::string folderPath = NormaliseFolder(WideExtractFilePath(FullPath));
    TShareFolder* folder = FindFolder(folderPath);
    if (!folder) folder = CreateFolder(folderPath);
    if (!folder) return nullptr;
    auto file = std::make_unique<TShareFile>();
    file->ID = FDatabase ? static_cast<int32_t>(FDatabase->GetTableNewId(SFiles)) : FLocalFileID.fetch_add(1) + 1;
    file->FileName = WideExtractFileName(FullPath);
    file->FileSize = static_cast<uint32_t>(identity.Size);
    file->LastWriteTime = identity.LastWriteTime;
    file->Device = identity.Device;
    file->Inode = identity.Inode;
    file->HashState = hsNeedHash;
    file->OwnerCount = 1;
    file->Folder = folder;
    TShareFile* f = file.get();
    folder->Files.push_back(f);
    FFileByID[f->ID] = f;
    FFiles.push_back(std::move(file));
    InsertFileRow(*f);
    return f;
}

void TShareLibrary::RemoveFile(TShareFile* File) {
    if (File->Folder) std::erase(File->Folder->Files, File);
    FFileByID.erase(File->ID);
    const int32_t id = File->ID;
    std::erase_if(FFiles, [File](const auto& f) { return f.get() == File; });
    if (FDatabase) FDatabase->DeleteRecord(SFiles, id);
}

bool TShareLibrary::CheckKnownFile(TShareFile* File) {
    if (!IsRecordedFile(File->FullPath(), *File)) {
        // It comes back as a new file with a later scan.
        RemoveFile(File);
        return false;
    }
    if (MD5DigestIsEmpty(File->Hash)) {
        if (File->HashState != hsQueued) File->HashState = hsNeedHash;
    } else if (File->HashState != hsDue && File->HashState != hsReported) {
        File->HashState = hsUpToDate;
    }
    File->ShareType = ShareTypeOf(File->FileName);
    return true;
}

void TShareLibrary::InsertFileRow(const TShareFile& File) {
    if (!FDatabase) return;
    FDatabase->AddInsertSQL(SFiles, File.ID,
                            "Insert Into ShareFiles (ShareFileID, ShareFolderID, FileName, Hash, FileSize, "
                            "LastModifyTime, OwnerCount, ShareUpdateTime, ShareType) Values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            QXDbValues(int64_t(File.ID), int64_t(File.Folder ? File.Folder->ID : 0), File.FileName,
                                       HashText(File.Hash), int64_t(File.FileSize), File.LastWriteTime,
                                       int64_t(File.OwnerCount), int64_t(File.ShareUpdateTime),
                                       int64_t(File.ShareType)));
}

void TShareLibrary::UpdateFileRow(const TShareFile& File) {
    if (!FDatabase) return;
    FDatabase->AddUpdateSQL(SFiles, File.ID,
                            "UPDATE ShareFiles SET FileName = ?, Hash = ?, FileSize = ?, LastModifyTime = ?, "
                            "OwnerCount = ?, ShareUpdateTime = ?, ShareType = ? WHERE ShareFileID = ?",
                            QXDbValues(File.FileName, HashText(File.Hash), int64_t(File.FileSize), File.LastWriteTime,
                                       int64_t(File.OwnerCount), int64_t(File.ShareUpdateTime),
                                       int64_t(File.ShareType), int64_t(File.ID)));
}

void TShareLibrary::UpdateFolderRow(const TShareFolder& Folder) {
    if (!FDatabase) return;
    FDatabase->AddUpdateSQL(SFolders, Folder.ID,
                            "Update ShareFolders Set LastModifyTime = ?, Special = ? Where ShareFolderID = ?",
                            QXDbValues(Folder.LastWriteTime, int64_t(Folder.Special), int64_t(Folder.ID)));
}

// --- Snapshots ---

std::vector<TShareLibrary::TFileView> TShareLibrary::Files() {
    Guard guard(FLock);
    std::vector<TFileView> out;
    for (const auto& f : FFiles)
        out.push_back({f->ID, f->Folder ? f->Folder->ID : 0, f->FullPath(), f->Hash, f->HashState, f->ShareType,
                       f->OwnerCount, f->ShareUpdateTime});
    return out;
}

std::vector<TShareLibrary::TFolderView> TShareLibrary::Folders() {
    Guard guard(FLock);
    std::vector<TFolderView> out;
    for (const auto& f : FFolders)
        out.push_back({f->ID, f->Path, f->Parent ? f->Parent->ID : 0, f->Special,
                       std::find(FRoots.begin(), FRoots.end(), f.get()) != FRoots.end()});
    return out;
}
