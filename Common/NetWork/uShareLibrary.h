// The share library: the local game files this client offers to other peers,
// the folders that hold them, and their digests, mirrored into the tables
// ShareFolders and ShareFiles. A worker thread rescans the folders every five
// minutes, has the digests of new or changed files computed by the hash job
// queue, and once a day reports each digest to its hash server through the
// THashUpdater, which stores the owner counts the servers answer. The
// transfer engine asks it where the local copy of a digest lies.
//
// Folder paths are kept normalised with a trailing "/" and compared exactly
// (Linux file systems tell case apart); one folder contains another when its
// path is a prefix of the other's, which the trailing "/" keeps at a
// separator boundary.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Base/Sync.h"
#include "Platform/Base/Thread.h"
#include "QXMD5.h"
#include "uHashCalcMgr.h"
#include "uHashUpdater.h"
#include "uQXCriticalSection.h"
#include "uQXObject.h"

class TNetwork;
class TServerHelper;
class TQXDatabase;
class TShareLibrary;

// Hash states of a shared file.
enum TShareHashState : uint8_t {
    hsLoaded = 0,   // loaded from the database, not yet looked at
    hsNeedHash = 1, // a digest is needed
    hsQueued = 2,   // a digest job is queued
    hsHashed = 3,   // digest computed, not yet reported
    hsDue = 4,      // report due
    hsReported = 5, // reported, answer awaited
    hsUpToDate = 6,
};

// Timing of the worker (ms), and the report's period (s).
constexpr uint32_t ShareFirstPassDelayMs = 1000;
constexpr uint32_t SharePassIntervalMs = 300000;
constexpr uint32_t ShareIdleWaitMs = 50;
constexpr uint32_t ShareCheckFileIntervalMs = 50;
constexpr uint32_t ShareAnswerWaitStepMs = 100;
constexpr int ShareAnswerWaitSteps = 100;
constexpr uint32_t ShareReportPeriodSeconds = 86400;
// How long the destructor waits for the worker.
constexpr uint32_t ShareWorkerStopWaitMs = 10000;

// The share filter and the folder rules.
constexpr const char* ShareFileFilter = "*.QX;*.QRS";
constexpr const char* ShareTypeMark = "varlu3up";
constexpr const char* ShareSpecialFolderName = "cache";

// A FILETIME (100 ns since 1601) that no file has: the time of a missing one.
constexpr int64_t ShareNoFileTime = -1;

struct TShareFile;

struct TShareFolder {
    int32_t ID = 0;
    std::string Path; // normalised, with a trailing "/"
    int Depth = 0;
    int64_t LastWriteTime = ShareNoFileTime;
    bool Changed = false;
    uint8_t Special = 0;
    TShareFolder* Parent = nullptr;
    std::vector<TShareFile*> Files;
    std::vector<TShareFolder*> Children;
};

struct TShareFile {
    int32_t ID = 0;
    int64_t LastWriteTime = ShareNoFileTime;
    std::string FileName; // without folder
    uint32_t FileSize = 0;
    uint32_t TimeLength = 0;
    TMD5Digest Hash{};
    uint8_t ShareType = 0;
    uint8_t HashState = hsLoaded;
    int32_t OwnerCount = 0;
    uint32_t ShareUpdateTime = 0; // seconds since 2000-01-01
    TShareFolder* Folder = nullptr;
    // The file's device and inode, in memory only: taken when the file is
    // added, or at the first check of a row loaded from the database (the
    // table has no columns for them); 0 and 0 until then.
    uint64_t Device = 0;
    uint64_t Inode = 0;

    std::string FullPath() const;
};

// What tells a shared file from another put in its place: a file swapped for
// another of the same size and last-write time has another device or inode,
// and a symbolic link is no regular file.
struct TShareFileIdentity {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    int64_t Size = -1;
    int64_t LastWriteTime = ShareNoFileTime;
};

// Path helpers of the library (exposed for their tests).
namespace ShareRules {
// The absolute folder path normalised ("." and ".." resolved, runs of "/"
// made one) with one trailing "/".
std::string NormaliseFolder(const std::string& Path);
// Separators of a normalised folder path, not counting its last character.
int FolderDepth(const std::string& NormalisedPath);
// Whether one of two normalised folders contains the other (equal depths:
// equal paths).
bool FoldersRelated(const std::string& A, int DepthA, const std::string& B, int DepthB);
// The file's extension, in upper case, is one of the filter's.
bool PassesFilter(const std::string& FileName);
// "up", "temp", "lyrics", without regard to case.
bool IsSkippedFolderName(const std::string& Name);
// The name without its extension is 32 hexadecimal digits.
bool IsDigestName(const std::string& FileName);
uint8_t ShareTypeOf(const std::string& FileName);
// The FILETIME of the entry's last write; ShareNoFileTime when missing.
int64_t LastWriteTimeOf(const std::string& Path);
// The identity of the regular file at Path, not following a link there;
// false for a missing file, a link or anything else.
bool FileIdentityOf(const std::string& Path, TShareFileIdentity& Identity);
// Whether the file at Path is still File: a regular file (no link) of its
// recorded size and last-write time, and of its device and inode once known.
bool IsRecordedFile(const std::string& Path, const TShareFile& File);
// Seconds since 2000-01-01 by the local clock.
uint32_t LocalSecondsSince2000();
} // namespace ShareRules

namespace uShareLibrary {

// The library's worker: a pass one second after start and every five
// minutes, and the rescans asked for in between.
class TWorkerThread : public Platform::TThread {
public:
    explicit TWorkerThread(TShareLibrary& AOwner);
    ~TWorkerThread() override;
    void Wake() { FWake.SetEvent(); }

protected:
    void Execute() override;
    void TerminatedSet() override { FWake.SetEvent(); }

private:
    TShareLibrary& FOwner;
    Platform::TEvent FWake{false, false};
};

} // namespace uShareLibrary

class TShareLibrary : public TQXObject {
public:
    // Deletes a file from the disk (the transfer engine remembers files whose
    // deletion failed).
    using TDeleteFile = std::function<void(const std::string& Path)>;
    // Whether a path lies on a local block-device file system.
    using TFixedDriveCheck = std::function<bool(const std::string& Path)>;

    struct TOptions {
        // False: no worker; passes run only through RunPass (tests).
        bool StartWorker = true;
        TFixedDriveCheck IsFixedDrive; // empty: IsFixedDrivePath
    };

    // Creates the hash job queue on the calling thread (which then runs its
    // results and must run its message loop), the updater and, unless told
    // otherwise, the worker. Every argument may be null.
    TShareLibrary(TNetwork* Network, TServerHelper* Servers, TQXDatabase* Database);
    TShareLibrary(TNetwork* Network, TServerHelper* Servers, TQXDatabase* Database, TOptions Options);
    ~TShareLibrary() override;
    TShareLibrary(const TShareLibrary&) = delete;
    TShareLibrary& operator=(const TShareLibrary&) = delete;

    // The file's id in the library, added when it is not there yet; 0 when
    // it is not shared (no such file, not on a fixed drive, filtered out).
    int32_t AddShareFile(const std::string& Path);
    // Full path of the file with that digest; empty for none or the zero digest.
    std::string FindFileByHash(const TMD5Digest& Digest);
    bool LocateFile(const TMD5Digest& Digest, std::string& Path, int64_t& LastWriteTime, int64_t& Size,
                    int32_t& TimeLength);
    // The engine's local copy of a digest (its OnLocateFile): found only while
    // the library runs and the file is the one it recorded, there now with the
    // recorded last-write time; else Path empty and Size 0.
    void LocateCurrentCopy(const TMD5Digest& Digest, std::string& Path, int64_t& Size, int32_t& TimeLength);
    // The worker runs and the library is not going away.
    bool Active() const { return FWorker != nullptr && !Destroying(); }

    // One pass of the worker, on the calling thread.
    void RunPass();
    // Asks the worker to scan the folder again with its subfolders.
    void RescanFolder(int32_t FolderID);
    // The daily report, alone (a step of the pass).
    void UpdateHashServer();

    TDeleteFile OnDeleteFile;

    // A snapshot for tests and the debug window.
    struct TFileView {
        int32_t ID = 0;
        int32_t FolderID = 0;
        std::string Path;
        TMD5Digest Hash{};
        uint8_t HashState = 0;
        uint8_t ShareType = 0;
        int32_t OwnerCount = 0;
        uint32_t ShareUpdateTime = 0;
    };
    std::vector<TFileView> Files();
    struct TFolderView {
        int32_t ID = 0;
        std::string Path;
        int32_t ParentID = 0;
        uint8_t Special = 0;
        bool Root = false;
    };
    std::vector<TFolderView> Folders();
    THashUpdater& Updater() { return *FUpdater; }
    THashCalcMgr& HashCalcMgr() { return *FHashCalc; }
    bool ReportAnswered() const { return FReportAnswered.load(); }
    // Seconds since 2000-01-01 the report counts with (server time, else local).
    uint32_t ReportNow();

private:
    friend class uShareLibrary::TWorkerThread;

    bool Stopping() const;
    bool WaitOrStop(uint32_t Ms);
    void HandleRescans();

    // First pass.
    void LoadFolders();
    void LoadFiles();
    void CheckLoadedFiles();
    void RebuildFolderStructure(); // with FLock held

    // Scanning, with FLock taken inside as needed.
    void RefreshShareFolders();
    void RefreshFolder(TShareFolder* Folder, bool Force);
    void ScanFileEntries(TShareFolder* Folder, bool UpdateRows, bool RefreshChildren);
    void FullScan(TShareFolder* Folder, uint8_t Special);
    void RefreshShareTypes(TShareFolder* Folder);
    void QueueHashJobs();

    // With FLock held.
    TShareFile* FindFileInFolder(TShareFolder* Folder, const std::string& Name);
    TShareFile* FindFileByID(int32_t ID);
    TShareFolder* FindFolder(const std::string& NormalisedPath);
    TShareFolder* FindFolderByID(int32_t ID);
    TShareFolder* CreateFolder(const std::string& NormalisedPath);
    TShareFile* AddFile(const std::string& FullPath);
    // Removes the file from the library with its row.
    void RemoveFile(TShareFile* File);
    // False when the file left the library.
    bool CheckKnownFile(TShareFile* File);
    void InsertFileRow(const TShareFile& File);
    void UpdateFileRow(const TShareFile& File);
    void UpdateFolderRow(const TShareFolder& Folder);
    bool FixedDrive(const std::string& Path) const;

    void HashDone(uint8_t Result, const TMD5Digest& Digest, int32_t ItemID);
    void AnswerReceived(const std::vector<THashAnswerItem>& Items, bool NonePending);
    void BatchesExpired(const std::vector<int32_t>& FileIDs, bool NonePending);

    TNetwork* FNetwork;
    TServerHelper* FServers;
    TQXDatabase* FDatabase;
    TOptions FOptions;

    TQXCriticalSection FLock{"TShareLibrary"};
    std::vector<std::unique_ptr<TShareFolder>> FFolders;
    std::vector<TShareFolder*> FRoots;
    std::vector<std::unique_ptr<TShareFile>> FFiles;
    std::unordered_map<int32_t, TShareFile*> FFileByID;
    std::atomic<int32_t> FLocalFolderID{0};
    std::atomic<int32_t> FLocalFileID{0};

    bool FFoldersLoaded = false;
    bool FFilesLoaded = false;
    bool FFirstPassDone = false;
    std::atomic<bool> FReportAnswered{true};
    std::atomic<bool> FStopping{false};
    // Set once the library goes: every wait of a pass ends then.
    Platform::TEvent FStopEvent{true, false};

    std::mutex FRescanLock;
    std::vector<int32_t> FRescans;

    std::unique_ptr<THashCalcMgr> FHashCalc;
    std::unique_ptr<THashUpdater> FUpdater;
    std::unique_ptr<uShareLibrary::TWorkerThread> FWorker;
};
