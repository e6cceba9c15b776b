// TFtpManager, the peer-to-peer transfer engine's owner object: the list of
// download tasks and the scheduler thread that runs them, the per-second rate
// pass that hands each running task its share of the download rate, the
// upload budget for serving peers, the engine's six peer messages on the
// network object, the persistent list of files whose deletion failed, and
// eight notifiers that report task events to the application.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DOWNObject.h"
#include "Platform/Base/Component.h"
#include "Platform/Base/Sync.h"
#include "Platform/Base/Thread.h"
#include "QXMD5.h"
#include "uQXCriticalSection.h"
#include "uQXMultiNotifier.h"
#include "uQXThreadUtils.h"

class TNetwork;
class TQXDatabase;
class TServerHelper;
class TInternetDownloader;
class TFtpManager;

// --- Constants -------------------------------------------------------------------------------

// The peer messages, registered in this order.
constexpr uint16_t PeerCmdBlockRequest = 52;
constexpr uint16_t PeerCmdConnect = 50;
constexpr uint16_t PeerCmdConnectAnswer = 51;
constexpr uint16_t PeerCmdRelayConnect = 42;
constexpr uint16_t PeerCmdSearch = 257;
constexpr uint16_t PeerCmdBlockData = 6;

constexpr const char* DownObjectLockName = "DownObject";
constexpr const char* UpObjectLockName = "UpObject";

// A task that the scheduler sends back to the queue.
constexpr uint8_t DownStartModeSentBack = 2;
constexpr uint32_t DownSendBackDelayMs = 60000;
// The worker's pause between passes: while tasks of type 0 or 1 run, and otherwise.
constexpr uint32_t FtpBusyPauseMs = 1;
constexpr uint32_t FtpIdlePauseMs = 100;
// The rate pass runs at most once per this many ms.
constexpr uint32_t FtpRateIntervalMs = 1000;
// Every this many second-ticks: progress rows, and the retry of the DeleteFile list.
constexpr int FtpSaveProgressTicks = 30;
constexpr int FtpDeleteRetryTicks = 20;
// The upload budget and download cap right after activation (KiB/s).
constexpr int64_t FtpStartBudget = 65535;

// Bandwidth split: KiB/s; the largest Integer stands for "unlimited".
constexpr int64_t FtpUnlimitedRate = 0x7FFFFFFF;
constexpr int64_t FtpUnlimitedUpThreshold = 0x0FFFFFFF;
constexpr int64_t FtpMaxAllocation = 0x7FFFFF00;
constexpr int64_t FtpUpToDownFactor = 8;        // without a download limit the cap is 8 x the upload limit
constexpr int64_t FtpDownPerUpLimit = 5;        // the download limit is at most 5 x the upload limit
constexpr int32_t FtpMinDownLimit = 15;         // 1 to 14 KiB/s become this
constexpr int64_t FtpSeedReserveUnlimited = 25; // KiB/s of seed tasks without a cap
constexpr int64_t FtpMinNormalShare = 10;
constexpr int64_t FtpMinSeedShare = 5;

// --- Events and records ----------------------------------------------------------------------

// One upload that ended (handed to OnUpFinish).
struct TUpFileNotification {
    std::string FullPath;
    int64_t FileSize = 0;
    TMD5Digest Digest{};
};

using TUpFileNotify = std::function<void(TFtpManager* Sender, const TUpFileNotification& Notification)>;
// Finds a local copy of a file by its digest: its path, size and play time.
using TLocateFileEvent = std::function<void(TFtpManager* Sender, const TMD5Digest& FullMD5,
                                            std::string& FileName, int64_t& FileSize, int32_t& TimeLength)>;
// Sends a buffer to a peer through its relay.
using TSendByProxyEvent =
    std::function<void(Platform::TObject* Sender, int32_t UserID, uint32_t ProxyIP, uint16_t ProxyPort,
                       const void* Buffer, int32_t BufferLength, bool& Sended)>;
// The download folder (for the backup path).
using TGetDownPath = std::function<void(TFtpManager* Sender, std::string& ADownPath)>;

// The event numbers the eight notifiers fire with.
enum TFtpNotifyEvent : int32_t {
    fnVerifyStart = 1,
    fnVerifyOK,
    fnVerifyFailed,
    fnFileCreateFail,
    fnTaskRemoved,
    fnTaskComplete,
    fnFileSaved,
    fnTaskHeld,
};

// The rate values the status windows read.
struct TFtpRateInfo {
    int64_t RateA = 0; // bytes per second from all sources over the last interval
    int64_t RateB = 0; // from peers that are not servers, plus HTTP
    int64_t RateUp = 0;
    int64_t AverageA = 0; // KiB/s since the last reset
    int64_t AverageB = 0;
    int64_t PeakA = 0;
    int64_t PeakB = 0;
    int64_t Cap = 0;
    int64_t Allocation = 0;
    int64_t UploadBudget = 0;
};

// --- The bandwidth split ---------------------------------------------------------------------

struct TBandwidthInput {
    int32_t MaxUpBandwide = -1;
    int32_t MaxDownBandwide = -1;
    int64_t Allocation = 0; // the current allocation
    int64_t AverageB = 0;   // KiB/s
    int32_t RunningTasks = 0;
    int32_t RunningSeedTasks = 0;
    bool DownLimitChanged = false;
};

struct TBandwidthSplit {
    int64_t UploadBudget = 0; // this second's upload budget before the overdraft
    int64_t Cap = 0;
    int64_t Allocation = 0;
    int64_t NormalShare = 0; // for each running task of type 0, 2 or 3
    int64_t SeedShare = 0;   // for each running task of type 1
    bool ResetAverages = false;
    bool ResetPeaks = false;
};

// The split of one second's download allocation among the running tasks; no state.
TBandwidthSplit SplitBandwidth(const TBandwidthInput& Input);

// --- Uploads (served to peers) ---------------------------------------------------------------

// One file served to one downloader.
struct TUpFile {
    int32_t UserID = 0;
    TMD5Digest Digest{};
    std::string FullPath;
    int64_t FileSize = 0;
    int32_t BlockCount = 0;
    std::unique_ptr<Platform::TStream> Stream;
    uint8_t Tag = 0;
    int64_t BytesServed = 0;
    uint32_t CreationTick = 0;
    uint32_t LastActivityTick = 0;
};

namespace FtpManager {

// The scheduler thread: a scheduling pass, and every second the upload
// maintenance, the rate pass and the periodic writes.
class TWorker : public Platform::TThread {
public:
    explicit TWorker(TFtpManager& AOwner) : FOwner(AOwner) {}
    ~TWorker() override;

protected:
    void Execute() override;
    void TerminatedSet() override;

private:
    TFtpManager& FOwner;
};

} // namespace FtpManager

// --- The engine ------------------------------------------------------------------------------

class TFtpManager : public Platform::TComponent {
public:
    explicit TFtpManager(Platform::TComponent* AOwner = nullptr);
    ~TFtpManager() override;

    // --- Properties ---
    bool Active() const { return FActive.load(); }
    void SetActive(bool Value);
    // When cleared before activation, no scheduler thread runs: the owner
    // calls Schedule and SecondTick itself (tests drive the engine this way).
    bool AutoSchedule() const { return FAutoSchedule; }
    void SetAutoSchedule(bool Value) { FAutoSchedule = Value; }

    int32_t MaxSourceCount() const { return FMaxSourceCount.load(); }
    void SetMaxSourceCount(int32_t Value) { FMaxSourceCount.store(Value); }
    int32_t MaxSeaFileCount() const { return FMaxSeaFileCount.load(); }
    void SetMaxSeaFileCount(int32_t Value) { FMaxSeaFileCount.store(Value); }
    int32_t MaxUpFileCount() const { return FMaxUpFileCount.load(); }
    void SetMaxUpFileCount(int32_t Value) { FMaxUpFileCount.store(Value); }
    int32_t MaxDownFileCount() const { return FMaxDownFileCount.load(); }
    void SetMaxDownFileCount(int32_t Value) { FMaxDownFileCount.store(Value); }
    // KiB/s; -1 unlimited (any negative value is read as -1).
    int32_t MaxUpBandwide() const { return FMaxUpBandwide.load(); }
    void SetMaxUpBandwide(int32_t Value);
    int32_t MaxDownBandwide() const { return FMaxDownBandwide.load(); }
    void SetMaxDownBandwide(int32_t Value);
    uint16_t ClientVersion() const { return FClientVersion; }
    void SetClientVersion(uint16_t Value) { FClientVersion = Value; }
    bool DeleteOnCompleted() const { return FDeleteOnCompleted; }
    void SetDeleteOnCompleted(bool Value) { FDeleteOnCompleted = Value; }
    // The application's API host, for the HTTP fallback of seed parts
    // ("http://host/"; a missing final "/" is added).
    std::string ApiHost() const;
    void SetApiHost(const std::string& Value);

    // Not owned; set before activation.
    TNetwork* Network() const { return FNetwork; }
    void SetNetwork(TNetwork* Value) { FNetwork = Value; }
    TQXDatabase* DataBase() const { return FDataBase; }
    void SetDataBase(TQXDatabase* Value) { FDataBase = Value; }
    TServerHelper* ServerListManager() const { return FServerListManager; }
    void SetServerListManager(TServerHelper* Value) { FServerListManager = Value; }
    TInternetDownloader* InternetDownloader() const { return FInternetDownloader; }
    void SetInternetDownloader(TInternetDownloader* Value) { FInternetDownloader = Value; }

    TUpFileNotify OnUpFinish;
    TLocateFileEvent OnLocateFile;
    TSendByProxyEvent OnSendByProxy;
    TGetDownPath OnGetDownPath;

    // --- Tasks ---
    // False at once for an all-zero digest. True only when a task for that
    // file already existed (it is then resumed when queued or stopped).
    bool AddTask(const std::string& TaskName, const std::string& FileName, uint8_t TaskType,
                 const std::string& DestFolder, const std::string& Url, int64_t FileSize,
                 const TMD5Digest& FileMD5, int64_t GameID);
    // The matching task: by digest, or by game id when the digest is all zero.
    void StopTask(const TMD5Digest& FileMD5, int64_t GameID);
    void StopTaskByID(int32_t TaskID);
    // A task in status 5 resumes.
    void ResumeTask(int32_t TaskID);
    void DeleteTask(const TMD5Digest& FileMD5, int64_t GameID);
    void DeleteTaskByID(int32_t TaskID);
    // Every task of type 3 none of whose files has that digest.
    void DeleteObsoleteUpgradeTasks(const TMD5Digest& FileMD5);
    // GameID must be above 0 (an assertion failure otherwise).
    bool GetTaskInformation(int64_t GameID, TDownTaskInformation& Info);
    bool GetTaskInformationByIndex(int Index, TDownTaskInformation& Info);
    // Loads the tasks first when they are not loaded yet.
    int GetTaskCount();
    int GetUpFileCount() const { return FUpFileCount.load(); }
    // Reads the tasks of the database (once); loaded tasks are stopped (status 5).
    void LoadTasks();
    // Visit for every task in list order, under the list's lock (the
    // download window reads the files of a task this way).
    void ForEachTask(const std::function<void(TDownTask& Task)>& Visit);

    // --- The scheduler ---
    // One scheduling pass; true while tasks remain.
    bool Schedule();
    // The work of one second: upload maintenance, rate pass and split, and
    // every FtpSaveProgressTicks / FtpDeleteRetryTicks ticks the periodic writes.
    void SecondTick();
    void SaveAllProgress();
    TFtpRateInfo GetRateInfo() const;
    // Running counts of the last scheduling pass: tasks of type 0 or 1, and all.
    int32_t RunningNormalCount() const { return FRunningNormal.load(); }
    int32_t RunningCount() const { return FRunningAll.load(); }
    // Lets the scheduler thread make its next pass at once.
    void WakeScheduler();

    // --- For the tasks and files ---
    // Counter A grows by Bytes; counter B too unless the bytes came from a server.
    void AddReceivedBytes(int64_t Bytes, bool FromServer);
    void AddServedBytes(int64_t Bytes) { FCounterU.fetch_add(Bytes); }
    void ResetDownloadAverages();
    // A local copy of the digest whose size on disk is the located size; else
    // path, size and time length are cleared and the answer is false.
    bool CheckLocalCopy(const TMD5Digest& Digest, std::string& Path, int64_t& Size, int32_t& TimeLength);
    void Notify(TFtpNotifyEvent Event, const std::vector<uint8_t>& Payload);
    // Task ids of an engine without a database.
    int32_t NextLocalTaskID() { return FLocalTaskID.fetch_add(1) + 1; }

    // --- The DeleteFile list ---
    // Nothing when the file does not exist; else it is deleted, or listed when that fails.
    void DeleteFileOrRemember(const std::string& Path);
    // Deletes the listed files again; the ones that are gone leave the list.
    void RetryDeleteFiles();
    std::vector<std::string> DeleteFileList();

    // --- Peer messages (worker 0) ---
    void AnswerConnectRequest(const void* Message, int32_t Size);

    // --- Subscriptions (owner, event -1 for all, count -1, mode 0 for the default, handler) ---
    void RegisterVerifyStartNotify(Platform::TObject* Owner, int32_t EventID, int32_t Count, uint8_t Mode,
                                   TExecuteMethod Handler);
    void RegisterVerifyOKNotify(Platform::TObject* Owner, int32_t EventID, int32_t Count, uint8_t Mode,
                                TExecuteMethod Handler);
    void RegisterVerifyFailedNotify(Platform::TObject* Owner, int32_t EventID, int32_t Count, uint8_t Mode,
                                    TExecuteMethod Handler);
    void RegisterFileCreateFailNotify(Platform::TObject* Owner, int32_t EventID, int32_t Count, uint8_t Mode,
                                      TExecuteMethod Handler);
    void RegisterTaskRemovedNotify(Platform::TObject* Owner, int32_t EventID, int32_t Count, uint8_t Mode,
                                   TExecuteMethod Handler);
    void RegisterTaskCompleteNotify(Platform::TObject* Owner, int32_t EventID, int32_t Count, uint8_t Mode,
                                    TExecuteMethod Handler);
    void RegisterFileSavedNotify(Platform::TObject* Owner, int32_t EventID, int32_t Count, uint8_t Mode,
                                 TExecuteMethod Handler);
    void RegisterTaskHeldNotify(Platform::TObject* Owner, int32_t EventID, int32_t Count, uint8_t Mode,
                                TExecuteMethod Handler);

    // Own IPv4 address and mask (network order), the local subnet of uploads.
    uint32_t OwnIP() const { return FOwnIP; }
    uint32_t OwnMask() const { return FOwnMask; }

private:
    friend class FtpManager::TWorker;

    TDownTask* FindTask(const TMD5Digest& Digest, int64_t GameID, int* ItemIndex = nullptr);
    TDownTask* FindTaskByID(int32_t TaskID);
    TDownTask* FindQueuedTask(uint8_t Status, uint32_t Now);
    void RemoveTask(TDownTask* Task);
    void StopAllTasks();
    void RatePass();
    void MaintainUploads();
    void LoadDeleteFiles();
    void FillInformation(TDownTask& Task, TDownTaskInformation& Info);
    void RegisterTo(TQXMultiNotifier& Notifier, Platform::TObject* Owner, int32_t EventID, int32_t Count,
                    uint8_t Mode, TExecuteMethod Handler);
    TQXMultiNotifier* NotifierOf(TFtpNotifyEvent Event);
    void TakeOwnAddress();

    // The six peer-message handlers.
    void HandleBlockRequest(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void HandleConnectRequest(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void HandleConnectAnswer(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void HandleRelayConnect(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void HandleSearchAnswer(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void HandleBlockData(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    std::vector<TExecuteMethod> PeerHandlers();
    std::vector<uint16_t> PeerCommands() const;

    std::atomic<bool> FActive{false};
    Platform::TCriticalSection FActiveLock;
    bool FAutoSchedule = true;
    std::atomic<int32_t> FMaxSourceCount{5};
    std::atomic<int32_t> FMaxSeaFileCount{5};
    std::atomic<int32_t> FMaxUpFileCount{3};
    std::atomic<int32_t> FMaxDownFileCount{3};
    std::atomic<int32_t> FMaxUpBandwide{-1};
    std::atomic<int32_t> FMaxDownBandwide{-1};
    std::atomic<bool> FDownLimitChanged{false};
    uint16_t FClientVersion = 0;
    bool FDeleteOnCompleted = true;
    mutable Platform::TCriticalSection FHostLock;
    std::string FApiHost;

    TNetwork* FNetwork = nullptr;
    TQXDatabase* FDataBase = nullptr;
    TServerHelper* FServerListManager = nullptr;
    TInternetDownloader* FInternetDownloader = nullptr;

    // The tasks, guarded by FDownObject.
    TQXCriticalSection FDownObject{DownObjectLockName};
    std::vector<std::unique_ptr<TDownTask>> FTasks;
    std::atomic<bool> FTasksLoaded{false};
    std::atomic<int32_t> FLocalTaskID{0};

    // Uploads and deferred block requests, guarded by FUpObject.
    TQXCriticalSection FUpObject{UpObjectLockName};
    std::vector<std::unique_ptr<TUpFile>> FUpFiles;
    std::vector<std::vector<uint8_t>> FDeferredRequests;
    std::atomic<int32_t> FUpFileCount{0};

    uint32_t FOwnIP = 0;
    uint32_t FOwnMask = 0;

    std::atomic<int32_t> FRunningNormal{0};
    std::atomic<int32_t> FRunningAll{0};

    // Counters since the last rate pass.
    std::atomic<int64_t> FCounterA{0}, FCounterB{0}, FCounterU{0};
    std::atomic<int64_t> FUploadBudget{0}, FUploadOverdraft{0};
    // The derived rate values; a leaf lock (nothing else is taken under it).
    mutable Platform::TCriticalSection FRateLock;
    TFtpRateInfo FRate;
    int64_t FSumA = 0, FSumB = 0, FElapsedMs = 0;
    uint32_t FLastRateTick = 0;
    int FSecondTicks = 0;

    // The DeleteFile list.
    Platform::TCriticalSection FDeleteFileLock;
    std::vector<std::string> FDeleteFiles;
    bool FDeleteFilesLoaded = false;

    std::unique_ptr<TQXMultiNotifier> FVerifyStartNotifier, FVerifyOKNotifier, FVerifyFailedNotifier,
        FFileCreateFailNotifier, FTaskRemovedNotifier, FTaskCompleteNotifier, FFileSavedNotifier,
        FTaskHeldNotifier;

    std::unique_ptr<FtpManager::TWorker> FWorker;
    // Ends the worker's pause between passes; owned here so that any thread may set it at any time.
    Platform::TEvent FSchedulerWake{false, false};
};
