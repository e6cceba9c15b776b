// TFtpManager, the peer-to-peer transfer engine's owner object: the list of
// download tasks and the scheduler thread that runs them, the per-second rate
// pass that hands each running task its share of the download rate, the
// upload budget for serving peers, the engine's six peer messages on the
// network object, the persistent list of files whose deletion failed, and
// eight notifiers that report task events to the application.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DOWNObject.h"
#include "FtpMessages.h"
#include "Platform/Base/Component.h"
#include "Platform/Base/Sync.h"
#include "Platform/Base/Thread.h"
#include "Platform/Base/Tick.h"
#include "QXMD5.h"
#include "uQXCriticalSection.h"
#include "uQXFileUtils.h"
#include "uQXMultiNotifier.h"
#include "uQXThreadUtils.h"

class TNetwork;
class TQXDatabase;
class TServerHelper;
class TInternetDownloader;
class TFtpManager;
struct TNetMessage;
struct TUdpBlockDatagram;

// --- Constants -------------------------------------------------------------------------------

// The peer messages and their constants are in FtpMessages.h.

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
// What one destination address is served at most, in 1024-byte blocks per
// second, whatever the user's upload limit: 1 GiB/s, more than a single
// seeder sends to a loopback download, so that no real peer is held back (a
// requester past it gets no answer until the next second, and its owner
// record waits out a silent period) while one address named in forged block
// requests cannot make this client send without bound.
constexpr int64_t FtpPeerUploadLimit = 1048576;
// What an address is served at most (KiB/s) for requesters that have not
// shown the nonce of their connect exchange: peers of the older kind, and
// any block request forged in another's name.
constexpr int32_t FtpUnprovenPeerRate = 256;
// The nonces of owners' answers this client keeps for its block requests.
// An upload whose downloader asked nothing for this long yields its slot to
// a newcomer when all slots are taken.
constexpr uint32_t FtpUploadYieldIdleMs = UploadIdleMs / 2;
// Destinations whose rate is tracked at once; the least recently served gives way.
constexpr int FtpPeerRateSlots = 64;
// Connect exchanges remembered at once (answered with status 0, no upload yet).
constexpr size_t FtpMaxConnectGrants = 1024;
// The file calls the engine makes for its tasks, as OnDiskWork names them.
constexpr const char* DiskWorkFolder = "folder"; // a folder checked, made, and the room on its disk
constexpr const char* DiskWorkResume = "resume"; // a resume map read
constexpr const char* DiskWorkOpen = "open";     // a data file made or opened, and sized
constexpr const char* DiskWorkDelete = "delete"; // a file deleted
// Files of these extensions (and large files without one) get one upload more.
constexpr int64_t FtpApeChannelMinSize = 10485760;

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
// Sends a buffer to a peer through its relay (Sender: the file that asks).
using TSendByProxyEvent =
    std::function<void(TDownFile* Sender, int32_t UserID, uint32_t ProxyIP, uint16_t ProxyPort,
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

// One file served to one downloader. The file is opened for reading,
// shared with other readers and writers, and read on demand. A link at the
// path is not followed, and only a regular file of the located size is
// served: what was shared is what goes out, not what a link put in its
// place points to.
struct TUpFile {
    // Opens the file; without it the upload serves nothing (BlockCount 0).
    TUpFile(int32_t AUserID, const TMD5Digest& ADigest, const std::string& APath, int64_t ASize);
    ~TUpFile();
    TUpFile(const TUpFile&) = delete;
    TUpFile& operator=(const TUpFile&) = delete;

    // Reads the asked blocks in order and appends each one read as (dword
    // index, word length, bytes) to Out while it fits within Capacity.
    // Answers the bytes written; Blocks gets the number of blocks.
    int32_t ReadBlocks(const int32_t* Indices, int Count, uint8_t* Out, int32_t Capacity, int& Blocks);

    int32_t UserID = 0;
    TMD5Digest Digest{};
    std::string FullPath;
    int64_t FileSize = 0;
    int32_t BlockCount = 0;
    // The downloader's address (network order), and whether it has shown
    // the nonce of its connect exchange (or asks over TCP).
    uint32_t IP = 0;
    bool Proven = false;
    int Fd = -1; // the opened file, -1 when opening failed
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
    // How long an active owner may stay silent, times its tries, before it is
    // asked again (DownSilentPeriodMs; tools and tests may shorten it).
    uint32_t SilentPeriodMs() const { return FSilentPeriodMs.load(); }
    void SetSilentPeriodMs(uint32_t Value) { FSilentPeriodMs.store(Value > 0 ? Value : DownSilentPeriodMs); }
    // Every this many second-ticks the tasks write their rows and resume maps
    // (FtpSaveProgressTicks; tools and tests may shorten it).
    int SaveProgressTicks() const { return FSaveProgressTicks.load(); }
    void SetSaveProgressTicks(int Value) {
        FSaveProgressTicks.store(Value > 0 ? Value : FtpSaveProgressTicks);
    }
    // KiB/s; -1 unlimited (any negative value is read as -1).
    int32_t MaxUpBandwide() const { return FMaxUpBandwide.load(); }
    void SetMaxUpBandwide(int32_t Value);
    int32_t MaxDownBandwide() const { return FMaxDownBandwide.load(); }
    void SetMaxDownBandwide(int32_t Value);
    // Longer block requests between engines of this client's kind (see
    // LargeRequestBlocks): answers 51 announce them, served requests are cut
    // only to what the answer holds, and downloads ask owners that announced
    // them for that many. Cleared, the engine speaks the older rhythm alone
    // (tools and tests stand in for an older peer with it).
    bool LargeRequests() const { return FLargeRequests.load(); }
    void SetLargeRequests(bool Value) { FLargeRequests.store(Value); }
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
    // Hears of each file call the engine makes for its tasks (What is one of
    // the DiskWork names), on the thread that makes it; tests watch where
    // they run. Set before activation.
    std::function<void(const char* What, const std::string& Path)> OnDiskWork;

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
    // A resume map copied under the engine's locks (a file that stops); it is
    // written by WriteDeferredResume once the locks are left.
    void DeferResumeWrite(TDownFile::TResumeCopy Copy);
    void WriteDeferredResume();
    // Block runs taken under the engine's locks (a file's step), written by
    // WriteDeferredBlocks once the locks are left and handed back to their file.
    void DeferBlockWrites(TDownWriteBatch Batch);
    void WriteDeferredBlocks();
    // Writes a batch with no lock held and hands it back to its file.
    void CompleteWrites(TDownWriteBatch& Batch);
    // The running digests of the files' data and the thread that keeps them
    // (it runs while the engine is active).
    TDownDigests& Digests() { return FDigests; }

    // The openings of data files asked for under "DownObject" (their file
    // calls may block): the scheduler runs them after its pass, and each file
    // takes its result at its next step.
    void QueueOpenJob(std::shared_ptr<TDownOpenJob> Job);
    void RunOpenJobs();
    // Whether the calling thread holds "DownObject": what may block waits then.
    bool TaskListHeld() const;
    void DiskWork(const char* What, const std::string& Path) const {
        if (OnDiskWork) OnDiskWork(What, Path);
    }
    TFtpRateInfo GetRateInfo() const;
    // The share (KiB/s) that a task starting now would get from the current
    // limits and allocation, counted beside the tasks of the last rate pass.
    // A file that starts takes it as its first budget, so that the user's
    // limit holds from its first second and no unlimited download waits for
    // the next pass.
    int64_t StartShare(bool Seed) const;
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
    // Nothing when the file does not exist; else it is deleted, or listed when
    // that fails. Asked under "DownObject", the deletion waits until the lock
    // is free again (DeleteDeferredFiles, which the engine calls once it has
    // left the lock).
    void DeleteFileOrRemember(const std::string& Path);
    void DeleteDeferredFiles();
    // Deletes the listed files again; the ones that are gone leave the list.
    void RetryDeleteFiles();
    std::vector<std::string> DeleteFileList();

    // --- Peer messages: sending (the downloading side) ---
    // Search 257 through SendToService (command 44, key the digest's byte
    // sum, mode the unanswered count). ServerIP/ServerPort get the address
    // the answer will come from: the search server for UDP and a direct HTTP
    // post, the proxy or the transfer relay when the post goes through one.
    bool SendSearch(const TMD5Digest& Digest, int32_t UnansweredCount, uint32_t& ServerIP,
                    uint16_t& ServerPort);
    // Connect 50 to the owner: UDP while the network's UDP-usable flag is
    // set, else TCP; attempt 2 goes by the other transport.
    bool SendDirectConnect(uint32_t IP, uint16_t Port, const TMD5Digest& Digest, uint32_t FileSize,
                           int Attempt);
    // Connect 42: through OnSendByProxy when the entry has an address (an
    // unassigned handler is a failed send), else SendToService command 42
    // with the owner's id as key and mode 0.
    bool SendRelayedConnect(const TOwnerEntry& Owner, const TMD5Digest& Digest, uint32_t FileSize,
                            TDownFile* Sender);
    // Block request 52, transports as SendDirectConnect. Count 0 is the close
    // request (send it with attempt 0); more than LargeRequestBlocks fail.
    // Nonce: the owner's from its granting answer, echoed after the indices (0: none).
    bool SendBlockRequest(uint32_t IP, uint16_t Port, const TMD5Digest& Digest, const int32_t* Indices,
                          int Count, int Attempt, uint64_t Nonce = 0);

    // --- Peer messages: answering (worker 0) ---
    // Message is a received TNetMessage of Size bytes whose payload is a 42;
    // the application also calls it for relay data that begins with 42.
    void AnswerConnectRequest(const void* Message, int32_t Size);
    // Data that reached this client through its relay (the relay's OnRelayData):
    // connect requests (words 18 and 42) are answered like those that come
    // straight; anything else, or a broken request, changes nothing.
    void AnswerRelayData(const uint8_t* Data, uint16_t SourcePort, uint32_t SourceIP, int32_t Length);
    // Answers a connect request 50 (a TNetMessage of Size bytes).
    void NewCheckSUMID(const void* Message, int32_t Size);
    // The status of a connect answer for a local copy (Valid: the copy passed the check).
    uint8_t ConnectStatusFor(bool Valid, const std::string& Path, int64_t Size);
    // Files of extension ".APE", ".FLA" or ".FLAC", or without extension and of 10 MiB or more.
    static bool IsApeChannel(const std::string& Path, int64_t Size);
    // Block requests that wait for the next second's budget.
    int DeferredRequestCount();
    // Block data messages that arrived, and their bytes past the header,
    // before any check of the engine's (tools show them).
    int64_t BlockMessagesIn() const { return FBlockMessagesIn.load(std::memory_order_relaxed); }
    int64_t BlockBytesIn() const { return FBlockBytesIn.load(std::memory_order_relaxed); }
    // Bytes of the files that arrived new (from peers, servers and HTTP),
    // since the engine was made: what came twice counts once.
    int64_t ReceivedBytesTotal() const { return FReceivedBytesTotal.load(std::memory_order_relaxed); }
    // KiB/s an address is served at most for requesters that have not shown
    // their exchange's nonce (FtpUnprovenPeerRate; at least 1).
    int32_t UnprovenPeerRate() const { return static_cast<int32_t>(FLedger.PacedRate() / 1024); }
    void SetUnprovenPeerRate(int32_t KiBPerSecond) { FLedger.SetPacedRate(int64_t(KiBPerSecond) * 1024); }
    // With all upload slots taken, an upload held this long yields to a
    // newcomer whose address holds no more slots (ChooseYieldingPlace's
    // turns); 0, the default, gives no turns: idle and unproven holders and
    // addresses that hold more than their share yield all the same.
    uint32_t UploadTurnMs() const { return FUploadTurnMs.load(); }
    void SetUploadTurnMs(uint32_t Value) { FUploadTurnMs.store(Value); }
    // Block requests handled to their end, served or not (tools show them).
    int64_t BlockRequestsHandled() const { return FBlockRequestsHandled.load(std::memory_order_acquire); }
    // Whether IP:Port has answered a challenge (tools and tests show it).
    bool PeerAddressProven(uint32_t IP, uint16_t Port) {
        return FLedger.Proven(IP, Port, Platform::GetTickCount());
    }
    // Blocks per second one destination address is served at most (at least 1).
    int64_t PeerUploadLimit() const { return FPeerUploadLimit.load(); }
    void SetPeerUploadLimit(int64_t BlocksPerSecond);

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

    // Own IPv4 address and mask (network order), the local subnet of uploads:
    // those of the adapter that carries the default route. A mask of 0 means
    // no local subnet.
    uint32_t OwnIP() const { return FOwnIP.load(); }
    uint32_t OwnMask() const { return FOwnMask.load(); }
    void SetOwnAddress(uint32_t IP, uint32_t Mask);
    // Requests from the local subnet are served beyond the upload budget.
    bool IsLocalAddress(uint32_t IP) const;

private:
    friend class FtpManager::TWorker;

    TDownTask* FindTask(const TMD5Digest& Digest, int64_t GameID, int* ItemIndex = nullptr);
    TDownTask* FindTaskByID(int32_t TaskID);
    TDownTask* FindQueuedTask(uint8_t Status, uint64_t Now);
    void RemoveTask(TDownTask* Task);
    void StopAllTasks();
    void RatePass();
    void MaintainUploads();
    void LoadDeleteFiles();
    void FillInformation(TDownTask& Task, TDownTaskInformation& Info);
    void RegisterTo(TQXMultiNotifier& Notifier, Platform::TObject* Owner, int32_t EventID, int32_t Count,
                    uint8_t Mode, TExecuteMethod Handler);
    TQXMultiNotifier* NotifierOf(TFtpNotifyEvent Event);

    // The upload side; the ...Locked members run under FUpObject.
    struct TConnectGrant {
        int32_t UserID = 0;
        TMD5Digest Digest{};
        uint32_t IP = 0;
        uint16_t Port = 0;
        bool Tcp = false;
        uint32_t Tick = 0; // of the answer or of the last request served
        uint64_t Nonce = 0; // sent with the answer; its block requests echo it
    };
    struct TPeerRate {
        uint32_t IP = 0;
        uint32_t WindowTick = 0;
        int64_t Blocks = 0; // sent in the second from WindowTick on
        bool Used = false;
    };
    // True when the exchange was not remembered yet; Nonce is then its nonce.
    bool AddGrant(int32_t UserID, const TMD5Digest& Digest, uint32_t IP, uint16_t Port, bool Tcp,
                  uint64_t Nonce);
    // The nonce of a remembered exchange, else a new one.
    uint64_t GrantNonce(int32_t UserID, const TMD5Digest& Digest, uint32_t IP, uint16_t Port, bool Tcp);
    // Whether a requester from IP would be given a slot when all are taken
    // (counting it as one that will show its nonce).
    bool WouldYieldPlace(uint32_t IP, int32_t UserID);
    void DropGrant(int32_t UserID, const TMD5Digest& Digest, uint32_t IP, uint16_t Port, bool Tcp);
    TConnectGrant* FindGrantLocked(int32_t UserID, const TMD5Digest& Digest, const TNetMessage& M);
    void DropGrantsLocked(int32_t UserID, const TMD5Digest& Digest);
    TUpFile* FindUploadLocked(int32_t UserID, const TMD5Digest& Digest);
    bool HoldsUpload(int32_t RequesterID, const TMD5Digest& Digest);
    // Within MaxUpFileCount (or the APE channel's one more), or in the place
    // of a holder that yields to this requester (uFairPlaces.h).
    TUpFile* CreateUploadLocked(int32_t UserID, const TMD5Digest& Digest, bool AllowApeChannel, uint32_t IP,
                                bool Proven);
    // The index of the upload that yields its slot to the requester, or -1.
    int YieldingUploadLocked(uint32_t IP, int32_t UserID, bool Proven, uint32_t Now);
    int64_t PeerAllowanceLocked(uint32_t IP, uint32_t Now, TPeerRate*& Slot);
    // Serves one block request: reads its blocks into an answer of at most
    // AnswerSize bytes and sends them. Answers the blocks sent. Proven: the
    // request came over TCP or echoed its exchange's nonce.
    int ServeLocked(const TNetMessage& M, const TBlockRequest& R, bool AllowApeChannel, int32_t AnswerSize,
                    bool Proven);
    // Where an answer 51 goes: by UDP, on the request's TCP connection, or posted by TCP.
    enum class TAnswerRoute : uint8_t { Udp, Reply, Post };
    TDownFile* FileOfDigest(const TMD5Digest& Digest); // under FDownObject
    void SendBlocksLocked(const TNetMessage& M, const TUpFile& Up, const uint8_t* Entries, int32_t Length,
                          int Blocks, bool Proven);
    void ServeDeferredRequests();
    bool SendPeer(uint32_t IP, uint16_t Port, const void* Data, int32_t Len, int Attempt);
    // Sends an answer 51 and remembers the exchange when it allows downloading.
    // Checked: the local-copy check and the status rule decide; else status 2 without a copy.
    void SendConnectAnswer(const TNetMessage& M, TAnswerRoute Route, uint32_t IP, uint16_t Port,
                           int32_t RequesterID, const TMD5Digest& Digest, uint8_t Tag, bool Checked);
    // Sends IP:Port a challenge when it is unproven and one is due.
    void ChallengeAddress(uint32_t IP, uint16_t Port, uint32_t Now);

    // The six peer-message handlers.
    void HandleBlockRequest(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void HandleConnectRequest(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void HandleConnectAnswer(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void HandleRelayConnect(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void HandleSearchAnswer(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void HandleBlockData(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    // The block datagrams of one batch read, on the UDP listener's thread:
    // one pass under "DownObject" for all of them, their writes after it.
    void HandleBlockBatch(const TUdpBlockDatagram* Datagrams, int Count);
    void CountBlockMessage(int32_t PayloadLength);
    std::vector<TExecuteMethod> PeerHandlers();
    std::vector<uint16_t> PeerCommands() const;

    std::atomic<bool> FActive{false};
    Platform::TCriticalSection FActiveLock;
    // Handlers that run on the receiving threads (block data, block requests
    // and connect answers: no thread-manager task to wait for); deactivation
    // waits until none is left.
    std::atomic<bool> FTakeDirect{false};
    std::atomic<int32_t> FDirectCalls{0};
    std::atomic<int64_t> FBlockMessagesIn{0}, FBlockBytesIn{0}, FReceivedBytesTotal{0};
    std::atomic<int64_t> FBlockRequestsHandled{0};
    // Counts such a handler in; Allowed is false (nothing to do) once deactivated.
    class TDirectCall;
    bool FAutoSchedule = true;
    std::atomic<int32_t> FMaxSourceCount{5};
    std::atomic<int32_t> FMaxSeaFileCount{5};
    std::atomic<int32_t> FMaxUpFileCount{3};
    std::atomic<int32_t> FMaxDownFileCount{3};
    std::atomic<uint32_t> FSilentPeriodMs{DownSilentPeriodMs};
    std::atomic<int> FSaveProgressTicks{FtpSaveProgressTicks};
    std::atomic<int32_t> FMaxUpBandwide{-1};
    std::atomic<int32_t> FMaxDownBandwide{-1};
    std::atomic<bool> FDownLimitChanged{false};
    std::atomic<bool> FLargeRequests{true};
    uint16_t FClientVersion = 0;
    bool FDeleteOnCompleted = true;
    mutable Platform::TCriticalSection FHostLock;
    std::string FApiHost;

    TNetwork* FNetwork = nullptr;
    TQXDatabase* FDataBase = nullptr;
    TServerHelper* FServerListManager = nullptr;
    TInternetDownloader* FInternetDownloader = nullptr;

    // Declared before the tasks, so that it outlives every file's disk that calls it.
    TDownDigests FDigests;
    // The tasks, guarded by FDownObject.
    TQXCriticalSection FDownObject{DownObjectLockName};
    std::vector<std::unique_ptr<TDownTask>> FTasks;
    std::atomic<bool> FTasksLoaded{false};
    std::atomic<int32_t> FLocalTaskID{0};

    // Uploads and deferred block requests, guarded by FUpObject.
    TQXCriticalSection FUpObject{UpObjectLockName};
    std::vector<std::unique_ptr<TUpFile>> FUpFiles;
    // Whole receive records, newest first.
    std::deque<std::vector<uint8_t>> FDeferredRequests;
    std::vector<TConnectGrant> FGrants;
    // What UDP answers may go to an address, by what it has shown.
    TAddressLedger FLedger;
    std::atomic<uint32_t> FUploadTurnMs{0};
    std::array<TPeerRate, FtpPeerRateSlots> FPeerRates{};
    std::atomic<int64_t> FPeerUploadLimit{FtpPeerUploadLimit};
    // On the 64-bit tick count: a 32-bit deadline of 0 would not be reached
    // again for 2^31 ms once the count passed 2^31.
    uint64_t FNextUploadCheck = 0;
    std::mutex FDeferredResumeLock;
    std::vector<TDownFile::TResumeCopy> FDeferredResume;
    std::mutex FDeferredWritesLock;
    std::vector<TDownWriteBatch> FDeferredWrites;
    std::mutex FOpenJobsLock;
    std::vector<std::shared_ptr<TDownOpenJob>> FOpenJobs;
    std::mutex FDeferredDeletesLock;
    std::vector<std::string> FDeferredDeletes;
    // Held while queued openings or deletions run: a deletion waits for an
    // opening under way, which a file that went meanwhile has cancelled.
    std::mutex FDiskWorkLock;
    // The answer buffers, reused by every request.
    std::vector<uint8_t> FAnswer;
    std::vector<uint8_t> FTcpAnswer;
    std::vector<uint8_t> FDatagrams; // room for the datagrams of one answer
    std::atomic<int32_t> FUpFileCount{0};

    std::atomic<uint32_t> FOwnIP{0};
    std::atomic<uint32_t> FOwnMask{0};

    std::atomic<int32_t> FRunningNormal{0};
    std::atomic<int32_t> FRunningAll{0};

    // Counters since the last rate pass.
    std::atomic<int64_t> FCounterA{0}, FCounterB{0}, FCounterU{0};
    std::atomic<int64_t> FUploadBudget{0}, FUploadOverdraft{0};
    // The derived rate values; a leaf lock (nothing else is taken under it).
    mutable Platform::TCriticalSection FRateLock;
    // Running tasks and seed tasks at the last rate pass (guarded by FRateLock).
    int32_t FRatedTasks = 0;
    int32_t FRatedSeedTasks = 0;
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
    // Set while the scheduler waits out its long idle pause: only then does
    // WakeScheduler need to wake it (while tasks run it passes every 1 ms).
    std::atomic<bool> FSchedulerIdle{false};
};
