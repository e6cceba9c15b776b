// Download tasks and their files. A task (TDownTask) is one game file, one
// seed with every file listed in it, or one upgrade package; it owns its
// entries (TDownItemEx, one DownFiles row each) and, for the entries being
// worked on, a file object (TDownFile) that fetches one file into a data file
// in the destination's "Temp" folder, from peers in 1024-byte blocks or by
// HTTP, checks its MD5 digest on a hash thread (THashThread) and moves it to
// its destination. The seed file is read by TSeedFileParser.
//
// A file fetched from peers searches the owners of its digest, connects to
// them directly or through their relay, keeps up to MaxSourceCount of them
// active with two block requests in flight each, and writes arriving blocks
// at their offsets in runs of consecutive blocks, with no engine lock held;
// the engine's digest thread hashes what was written behind the writes
// (uDownDigest.h). When no owner is left the file falls back to HTTP or holds
// its task.
//
// Locks: the scheduler reaches tasks under "DownObject", then a task's
// "TDownTask", then a file's "TDownFile", always in that order. The hash
// thread and the HTTP downloader's handlers take only a file's lock; what they
// need of the task (its record, its hold) goes through leaf state that takes
// no other lock. A file's running digest (TDownDisk) has a leaf lock of its
// own, taken under the file's lock or under none.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FtpMessages.h"
#include "Platform/Base/Classes.h"
#include "Platform/Base/Sync.h"
#include "Platform/Base/Thread.h"
#include "QXMD5.h"
#include "uDownDigest.h"
#include "uQXCriticalSection.h"

class TFtpManager;
class TDownTask;
class TDownFile;
class TInternetDownloader;
struct TDownNotification;

// --- Task types, statuses, methods, file states and error codes ---------------------------

constexpr uint8_t DownTaskTypeGame = 0;
constexpr uint8_t DownTaskTypeSeed = 1; // first its seed file, then every file listed in it
constexpr uint8_t DownTaskTypeUpgrade = 3;

// Task statuses; files use 1 to 6 as their states.
constexpr uint8_t DownStatusQueued = 0;
constexpr uint8_t DownStatusWaiting = 1; // queued; the status of a new task
constexpr uint8_t DownStatusConnecting = 2;
constexpr uint8_t DownStatusDownloading = 3;
constexpr uint8_t DownStatusVerifying = 4;
constexpr uint8_t DownStatusStopped = 5;
constexpr uint8_t DownStatusDone = 6;
constexpr uint8_t DownStatusAnalysing = 7; // reported only: a running seed task with its seed file alone

// "等待", "连接", "下载", "校验", "停止", "完成", "分析"; "" for other values.
std::string DownStatusText(uint8_t Status);

constexpr uint8_t DownMethodP2P = 0;
constexpr uint8_t DownMethodHttp = 1;

// Error codes of a file (and of a task: DownErrorSeedInvalid, DownErrorNoDigest).
constexpr uint8_t DownErrorNone = 0;
constexpr uint8_t DownErrorSearchesUsedUp = 1;
constexpr uint8_t DownErrorServersSilent = 2;
constexpr uint8_t DownErrorNoOwner = 3;
constexpr uint8_t DownErrorDigestMismatch = 4;
constexpr uint8_t DownErrorHttpFailed = 5;
constexpr uint8_t DownErrorCannotCreate = 8;
// The seed file lists no file, or an item without a valid 32-digit "Hash".
constexpr uint8_t DownErrorSeedInvalid = 9;
// An entry without a digest: nothing is downloaded that cannot be checked.
constexpr uint8_t DownErrorNoDigest = 10;

// --- Sizes, times and names ----------------------------------------------------------------

constexpr int32_t DownBlockSize = 1024;
constexpr uint8_t DownBlockPresent = 255;
constexpr int DownFilesAtOnce = 3;
// Blocks a file may ask for in the second after a start.
constexpr int32_t DownStartBlockBudget = 300;
// A held task may start again (by itself) this long after it was held.
constexpr uint32_t DownHoldDelayMs = 900000;
constexpr uint32_t DownProgressIntervalMs = 1000;
// After this many failed digest checks the task is held.
constexpr int DownMaxFailedChecks = 2;
// Lines kept in each log list of a file.
constexpr size_t DownFileLogLines = 500;

constexpr const char* DownTempFolder = "Temp";
constexpr const char* DownDataFileSuffix = ".qx!";
constexpr const char* DownResumeFileSuffix = ".cfg";
constexpr const char* DownHttpFileSuffix = ".hqx";
constexpr const char* DownSeedPartSuffix = ".qx";
constexpr const char* DownBackupFolder = "Backup";
// In the program folder: every new file object downloads by HTTP.
constexpr const char* DownHttpOnlyFileName = "_HttpOnly.txt";
// Appended to the application's API host for the HTTP fallback of seed parts:
// game id, digest (hex), "isseed" 0, client version.
constexpr const char* DownSeedPartUrlFormat =
    "api/game/DownBigGame.aspx?id=%lld&hash=%s&isseed=%d&ClientVer=%d";

// The names of the locks.
constexpr const char* DownTaskLockName = "TDownTask";
constexpr const char* DownFileLockName = "TDownFile";

// --- Files on disk ---------------------------------------------------------------------------

// For a destination D/N.E and the digest H in lower-case hex: D/Temp/NH.qx!,
// that + ".cfg" (peer downloads) and that + ".hqx" (HTTP downloads).
std::string DownDataFileName(const std::string& Dest, const TMD5Digest& Digest);
std::string DownResumeFileName(const std::string& Dest, const TMD5Digest& Digest);
std::string DownHttpFileName(const std::string& Dest, const TMD5Digest& Digest);

// The resume file: the CRC-32 (start $FFFFFFFF, no final inversion) of the
// block map, little-endian, then the map, one byte per block, 255 for a block
// present. Parse gives false (Map untouched) for 4 bytes or fewer or a CRC
// that does not match.
std::string BuildResumeFile(const std::vector<uint8_t>& Map);
bool ParseResumeFile(std::string_view Bytes, std::vector<uint8_t>& Map);

// --- Records ---------------------------------------------------------------------------------

// One DownFiles row.
struct TDownItemEx {
    int32_t ID = -1;       // row id; -1 for a new entry
    int32_t FileOrder = 0; // 0 for the first
    int32_t TaskID = -1;
    std::string FileName;
    int64_t FileSize = 0; // 0 until learnt
    int64_t InetSize = 0; // announced by the catalogue or the seed
    TMD5Digest FileHash{};
    std::string DestFileName;
    uint8_t Method = DownMethodP2P;
    std::string Url;
    int64_t RecvSize = 0;
    bool Finish = false;
    // The destination is a local copy that the share library located; it
    // belongs to somebody else, so the task never deletes it.
    bool Borrowed = false;
};

// What a task is made from.
struct TDownTaskParams {
    int32_t TaskID = -1; // -1: a new task, which writes its rows
    int64_t GameID = 0;
    uint8_t TaskType = DownTaskTypeGame;
    std::string TaskName;
    std::vector<TDownItemEx> Items;
};

// The task record, the payload of six notifications (little-endian, packed):
// dword task id, Int64 game id, byte task type, dword file count n, dword 0,
// then the n destination paths in UTF-16 with their terminating zeros, one
// after the other. The block is exactly as long as its paths need, so a path
// of any length travels whole.
constexpr int32_t DownTaskRecordHeaderSize = 21;
std::vector<uint8_t> BuildDownTaskRecord(int32_t TaskID, int64_t GameID, uint8_t TaskType,
                                         const std::vector<std::string>& Paths);
struct TDownTaskRecordView {
    int32_t TaskID = 0;
    int64_t GameID = 0;
    uint8_t TaskType = 0;
    std::vector<std::string> Paths;
};
// False for a block that is too short or whose paths run past its end.
bool ReadDownTaskRecord(const void* Param, int32_t ParamSize, TDownTaskRecordView& Record);

// The file record, the payload of the file-saved notification: dword task id,
// dword low 32 bits of the game id, byte task type, then the destination path
// in UTF-16 with its terminating zero; as long as the path needs.
constexpr int32_t DownFileRecordHeaderSize = 9;
std::vector<uint8_t> BuildDownFileRecord(int32_t TaskID, int64_t GameID, uint8_t TaskType,
                                         const std::string& Path);
struct TDownFileRecordView {
    int32_t TaskID = 0;
    uint32_t GameIDLow = 0;
    uint8_t TaskType = 0;
    std::string Path;
};
bool ReadDownFileRecord(const void* Param, int32_t ParamSize, TDownFileRecordView& Record);

// The destination path of the file-create-fail notification: UTF-16 with its terminator.
std::vector<uint8_t> BuildDownPathRecord(const std::string& Path);

// The snapshot of a task that the windows read.
struct TDownTaskInformation {
    int32_t TaskID = 0;
    int64_t GameID = 0;
    std::string TaskName;
    int64_t TotalSize = 0;
    int64_t RecvSize = 0;
    uint8_t TaskType = 0;
    uint8_t Status = 0; // DownStatusAnalysing for a running seed task with its seed file alone
    uint32_t Speed = 0; // bytes per second
    bool Held = false;
    uint8_t ErrorCode = DownErrorNone; // DownErrorSeedInvalid or DownErrorNoDigest, else 0
};

// --- The seed file ---------------------------------------------------------------------------

struct TSeedItem {
    TMD5Digest Digest{};
    int64_t FileSize = 0;
};

// Reads a seed file: XML as UTF-8, the root's "Count" gives n, the elements
// "File1" to "Filen" under the root each carry "Hash" (32 hexadecimal digits)
// and "FileSize" (0 when absent). A missing element drops every item (the
// seed counts as empty); an item whose "Hash" is no digest makes the seed invalid.
class TSeedFileParser {
public:
    explicit TSeedFileParser(std::string AFileName) : FFileName(std::move(AFileName)) {}

    int GetCount();
    // False (Item untouched) out of range.
    bool GetItem(int Index, TSeedItem& Item);
    // The seed lists at least one file and every item has a digest.
    bool Valid();

    // The parse of a seed text: false when it lists no file or an item has no
    // valid digest; Items holds what a valid seed lists, else nothing.
    static bool ParseText(std::string_view Text, std::vector<TSeedItem>& Items);

private:
    void Parse();

    std::string FFileName;
    bool FParsed = false;
    bool FValid = false;
    std::vector<TSeedItem> FItems;
};

// --- The hash thread -------------------------------------------------------------------------

// Runs one digest check of a file. Freeing it cancels a check still running.
class THashThread : public Platform::TThread {
public:
    explicit THashThread(TDownFile& AFile) : FFile(AFile) {}
    ~THashThread() override;

protected:
    void Execute() override;
    void TerminatedSet() override { FCancel.store(true); }

private:
    TDownFile& FFile;
    std::atomic<bool> FCancel{false};
};

// --- The peer machinery of a file --------------------------------------------------------------

// Owners of kinds up to this one (and servers, OwnerKindServer) are reached
// directly; the others through their relay.
constexpr uint8_t DownLastDirectKind = 1;
// Candidates waiting at most; owners beyond them are left out of an answer.
constexpr size_t DownMaxCandidates = 1024;
// Addresses of unanswered searches remembered at most.
constexpr size_t DownMaxSearchAddresses = 8;

// States of an owner record.
constexpr uint8_t DownSourceRelayPending = 0;  // relayed connect sent, no answer yet
constexpr uint8_t DownSourceDirectPending = 1; // direct connect sent, no answer yet
constexpr uint8_t DownSourceConnected = 2;     // answered "may download"
constexpr uint8_t DownSourceActive = 3;
constexpr uint8_t DownSourceDropping = 4;

// Block map values between "missing" (0) and "present" (DownBlockPresent):
// just requested, then raised by every selection scan that passes the block
// without taking it, up to DownBlockAgeMax. A block that arrived from an
// owner is DownBlockStaged while it waits in memory for its write; it counts
// as present (and reaches the resume map as present) only once it is on disk.
constexpr uint8_t DownBlockRequested = 1;
constexpr uint8_t DownBlockAgeMax = 253;
constexpr uint8_t DownBlockStaged = 254;

// Arriving blocks are gathered per stretch of DownStageBlocks consecutive
// blocks and written in runs, one write per run instead of one per block.
// A file buffers at most DownStageStretches stretches; one that got no block
// for DownStageIdleMs is written as it stands.
constexpr int32_t DownStageBlocks = 64;
constexpr int DownStageStretches = 16;
constexpr uint32_t DownStageIdleMs = 50;

// Request slots and their states: an owner that announced longer requests
// (an engine of this client's kind) is asked for up to DownRequestSlots
// blocks at once, any other for MaxRequestBlocks at most.
constexpr int DownRequestSlots = LargeRequestBlocks;
constexpr uint8_t DownSlotFree = 0;
constexpr uint8_t DownSlotRequested = 1;
constexpr uint8_t DownSlotAnswered = 255;

// The request window, in steps: a step is one block, or DownLargeWindowStep
// blocks for an owner that announced longer requests (up to what it announced).
constexpr int32_t DownStartWindow = 8;
constexpr int32_t DownMinWindow = 1;
constexpr int32_t DownMaxWindow = MaxRequestBlocks;
constexpr int32_t DownLargeWindowStep = 8;
constexpr uint32_t DownWindowIntervalMs = 1000;

// Searches.
constexpr int32_t DownManyOwners = 50;         // an answer listing this many may have left some out
constexpr uint32_t DownSearchTimeoutMs = 5000; // a search unanswered this long counts as unanswered
constexpr int32_t DownMaxUnanswered = 5;       // more unanswered searches than this slow searching down
constexpr uint32_t DownSilentServersPauseMs = 60000;
constexpr uint32_t DownSearchStepMs = 5000;   // the pause between searches grows by this per search
constexpr uint32_t DownSearchRestMs = 300000; // after an answer that needs no second search
constexpr int DownSearchIndexModulo = 12;     // the search server index logged with a search
constexpr int32_t DownHttpSearchIndex = -2;

// Connecting and feeding owners.
constexpr uint32_t DownConnectRetryMs = 2500;
constexpr int32_t DownRelayedTries = 2;
constexpr int32_t DownDirectTries = 3;
constexpr int DownConnectingPerNeed = 3; // owners still connecting, per active place free, before feeding
constexpr int DownFeedPerNeed = 5;       // owners added at most, per active place free

// An active owner without data is looked at again after tries x this.
constexpr uint32_t DownSilentPeriodMs = 2500;

// An owner that refused for want of an upload slot is busy, not gone: it is
// asked again after a pause that doubles with each refusal in a row, from
// DownRefusedRetryMs up to DownRefusedRetryMaxMs, each pause drawn from its
// upper half so that the downloaders a seeder refused together do not come
// back together. A file whose owners all wait so keeps waiting; with a URL it
// goes on by HTTP instead. At most DownMaxWaitingOwners wait at once.
constexpr uint32_t DownRefusedRetryMs = 250;
constexpr uint32_t DownRefusedRetryMaxMs = 2000;
constexpr size_t DownMaxWaitingOwners = 64;

// Selection: a block in flight is asked for again once its map value reaches
// DownAgeThresholdNear, or DownAgeThresholdFar when the highest present block
// lies more than D blocks past the prefix end (D by the transport).
constexpr uint8_t DownAgeThresholdNear = 64;
constexpr uint8_t DownAgeThresholdFar = 32;
constexpr int32_t DownFarBlocksUdp = 255;
constexpr int32_t DownFarBlocksTcp = 4080;

// One request buffer of an owner: the blocks of one request and how many of them came back.
struct TDownRequestBuffer {
    struct TSlot {
        int32_t Index = 0;
        uint8_t State = DownSlotFree;
    };
    TSlot Slots[DownRequestSlots];
    int32_t Used = 0; // slots of the request it holds (the rest are free)
    int32_t Next = 0; // where the next answered block is looked for first
    int32_t Answers = 0;
    // The requested slot of block Index, or the answered one when Answered; null for none.
    TSlot* Find(int32_t Index, uint8_t State);
};

// An owner of the file's digest (in memory only).
struct TDownSource {
    int32_t UserID = 0;
    uint32_t IP = 0; // network order
    uint16_t Port = 0;
    uint8_t Kind = 0;
    std::string FileName; // the file's name until a connect answer gives the owner's
    uint8_t State = DownSourceDirectPending;
    uint32_t NextAction = 0; // tick; 0: at once
    int32_t Tries = 0;       // connect attempts, later silent periods
    int32_t RequestsSent = 0;
    int32_t Window = DownStartWindow; // steps
    // The most blocks it serves in one request, and the blocks of a window step.
    int32_t MaxBlocks = MaxRequestBlocks;
    int32_t WindowStep = 1;
    // The nonce of the answer that let this client in (0: none); its block
    // requests echo it.
    uint64_t Nonce = 0;
    // Buffers[A] holds the request named A, the other one B; they swap names.
    TDownRequestBuffer Buffers[2];
    int A = 0;
    int64_t BytesReceived = 0;
    uint32_t AdjustTick = 0;
    int64_t AdjustBytes = 0;
    int64_t Speed = 0; // bytes per second
    uint32_t ConnectTick = 0;
    int32_t Rtt = INT32_MAX; // ms; the largest value until answered
    int32_t RequestsSinceAdjust = 0;
    int32_t RepeatsSinceAdjust = 0;
    int32_t Refusals = 0; // refusals for want of a slot in a row before this connect
    // Whether a request with blocks went out to it, and when the first did.
    bool Asked = false;
    uint32_t FirstAskTick = 0;

    // The blocks a request of the current window asks for.
    int32_t RequestBlocks() const { return std::min(Window * WindowStep, MaxBlocks); }
    TDownRequestBuffer& BufferA() { return Buffers[A]; }
    TDownRequestBuffer& BufferB() { return Buffers[A ^ 1]; }
};

// An owner that refused for want of a slot, until it is asked again.
struct TWaitingOwner {
    TOwnerEntry Owner;
    uint32_t RetryTick = 0;
    int32_t Refusals = 0; // in a row
};

// The pause before a refused owner is asked again, after its Refusals-th
// refusal in a row; Draw in [0, 1) picks it within the upper half.
uint32_t DownRefusedRetryDelay(int32_t Refusals, double Draw);

// What the peer machinery of a file sends and reads of the engine. Files use
// the engine's own unless one is set (tests set theirs).
class IDownPeerLink {
public:
    virtual ~IDownPeerLink() = default;
    // The server the search went to comes back in ServerIP and ServerPort.
    virtual bool SendSearch(const TMD5Digest& Digest, int32_t UnansweredCount, uint32_t& ServerIP,
                            uint16_t& ServerPort) = 0;
    // FileSize: the size the file is known to have, 0 while it is not.
    virtual bool SendDirectConnect(uint32_t IP, uint16_t Port, const TMD5Digest& Digest, uint32_t FileSize,
                                   int Attempt) = 0;
    virtual bool SendRelayedConnect(const TOwnerEntry& Owner, const TMD5Digest& Digest, uint32_t FileSize,
                                    TDownFile* Sender) = 0;
    // Count 0 closes the owner's upload. Nonce: the owner's from its answer, 0 for none.
    virtual bool SendBlockRequest(uint32_t IP, uint16_t Port, const TMD5Digest& Digest,
                                  const int32_t* Indices, int Count, int Attempt, uint64_t Nonce) = 0;
    // The network's UDP-usable flag.
    virtual bool UdpUsable() = 0;
    // Running tasks of type 0 or 1.
    virtual int32_t RunningNormalTasks() = 0;
};

// --- A file being downloaded -----------------------------------------------------------------

// Orders the writes of one file's resume map (DOWNObject.cpp).
struct TResumeWriter;
// An open descriptor of a data file, closed when the last holder lets it go.
struct TDownFd {
    explicit TDownFd(int AFd) : Fd(AFd) {}
    ~TDownFd();
    TDownFd(const TDownFd&) = delete;
    TDownFd& operator=(const TDownFd&) = delete;
    const int Fd;
};

// One run of consecutive blocks to write at its offset.
struct TDownWriteRun {
    int32_t First = 0;
    int32_t Count = 0;
    std::vector<uint8_t> Bytes;
    bool Written = false;
};

// The disk work of opening a peer file's data file, prepared under the
// file's lock and done with no engine lock held (the scheduler runs it after
// its pass): the destination's folder, or the backup's when that one cannot
// be made or its disk has no room, the resume map beside the data file (when
// asked for), and the data file itself, made or opened and sized. The file
// takes the result under its lock at its next step.
struct TDownOpenJob {
    std::string Dest;   // the file's destination when the job was made
    std::string Backup; // its backup destination; empty when it has none
    TMD5Digest Digest{};
    int64_t Size = 0; // 0: not known yet, the data file keeps its length
    bool ReadResume = false;
    // Set by a file that no longer wants the result (it stopped or went).
    std::atomic<bool> Cancelled{false};

    // Results, valid once Done.
    std::atomic<bool> Done{false};
    bool Opened = false;
    bool TookBackup = false; // the data file lies under Backup
    bool HasResume = false;
    std::vector<uint8_t> Resume; // read beside the data file that was opened
    std::unique_ptr<Platform::TStream> Stream;
    Platform::THandleStream* Handle = nullptr;
    std::shared_ptr<TDownFd> Fd;

    // The disk work; Manager's OnDiskWork hears of each file call.
    void Run(TFtpManager& Manager);
};

// Runs taken from a file under its lock, written with no lock held
// (TDownFile::PerformWrites) and handed back to the file (FinishWrites),
// which only then counts their blocks as present.
struct TDownWriteBatch {
    TMD5Digest Digest{}; // the file's: where the engine finds it again
    std::shared_ptr<TDownDisk> Disk;
    std::shared_ptr<TDownFd> Fd;
    uint64_t Generation = 0; // of the block map the runs belong to
    std::vector<TDownWriteRun> Runs;
    bool Empty() const { return Runs.empty(); }
};

class TDownFile {
public:
    // Copies the entry; a missing file name is taken from the destination;
    // when the destination folder cannot be created, the backup path is tried.
    TDownFile(TDownTask& ATask, const TDownItemEx& Item);
    // Stops the file; no handler of the HTTP downloader runs on it afterwards,
    // and a digest check still running is cancelled and waited for.
    ~TDownFile();
    TDownFile(const TDownFile&) = delete;
    TDownFile& operator=(const TDownFile&) = delete;

    // One step on the scheduler thread; answers the finished flag.
    bool Step();
    // Back to work after a resume of the task (a file in state 5 or 1).
    void Restart();
    void Stop();
    // Deletes the file's data: its data file, resume file and HTTP file.
    void Delete();
    // Queues the update of its DownFiles row (a row id above 0 only).
    void WriteRow();

    // A copy of the resume map taken under the file's lock, to be written to
    // disk after every engine lock is left (WriteResumeCopy). Copies are
    // written in the order they were taken; one taken before the file's data
    // was dropped (completed, deleted, started again) is never written.
    struct TResumeCopy {
        std::shared_ptr<TResumeWriter> Writer;
        std::string Path;
        std::string Bytes;
        uint64_t Sequence = 0;
    };
    // Empty (no Writer) for a file with nothing to resume: HTTP, no map yet, verifying or done.
    TResumeCopy CopyResume();
    static void WriteResumeCopy(const TResumeCopy& Copy);

    // Builds the block map for the file's size from the resume map (or
    // none); a data file opened for another size is opened again by the next
    // step. A file that does not know its size yet keeps the resume map until
    // it learns it. Takes no file call.
    void ApplyResume(const std::vector<uint8_t>* Resume);
    // Opens the data file and reads the resume map beside it, the first time
    // with the map applied. Called under "DownObject" the disk work waits for
    // the scheduler, after its pass, and the file for a later step (Pending);
    // called without it, the work is done at once.
    enum class TOpenResult { Opened, Failed, Pending };
    TOpenResult OpenDataFile();
    // The size an owner reported, for a file that did not know it yet; a
    // resume map kept from the file's creation is applied with it, so that a
    // download whose row had not recorded the size yet resumes as well.
    bool LearnFileSize(int64_t Size);
    // One block arrived: written at its offset and counted when it was not
    // present yet. Only while the data stream is open, the file is not
    // complete and its state is 2 or 3. Answers whether it was new. It comes
    // from no owner, so no owner and no rate counter takes it into account
    // (blocks of owners arrive through HandleBlockData).
    bool ReceiveBlock(int32_t Index, const void* Data, int32_t Length);
    // The runs ready for their write (with All: every block waiting in
    // memory). Under the file's lock.
    TDownWriteBatch TakeWrites(bool All = false);
    // Writes the runs at their offsets and tells the running digest what
    // they filled (the engine's digest thread hashes it); takes no engine lock.
    static void PerformWrites(TDownWriteBatch& Batch);
    // The blocks of runs written become present, the others missing again
    // (and the data file is opened again). A batch of a block map or data
    // file the file no longer has changes nothing of it.
    void FinishWrites(const TDownWriteBatch& Batch);
    // Every block waiting in memory written at once (the caller holds no engine lock).
    void WriteStagedBlocks();
    // Blocks that arrived and wait in memory or in a write in flight.
    int32_t StagedBlocks() const;
    // The bytes from the file's start that its running digest covers.
    int64_t DigestedBytes() const { return FDisk->Hashed(); }

    // Peers exhausted and the file has a URL: it goes on by HTTP.
    void SwitchToHttp();
    // This second's share in KiB/s: a peer file's block budget, an HTTP file's limit.
    void SetRate(int64_t KBps);
    int32_t BlockBudget() const;
    // The budget a start gives: the share of a task starting now.
    int32_t StartBlockBudget() const;

    // Under the file's lock for the peer machinery.
    TQXCriticalSection& Lock() { return FLock; }
    TDownTask& Task() { return FTask; }

    uint8_t State() const { return FState.load(); }
    void SetState(uint8_t Value) { FState.store(Value); }
    uint8_t ErrorCode() const { return FErrorCode.load(); }
    uint8_t Method() const;
    int64_t FileSize() const;
    int64_t RecvSize() const { return FRecvSize.load(); }
    std::string DestFileName() const;
    const TMD5Digest& FileHash() const { return FFileHash; }
    bool Complete() const;
    bool Finished() const;
    int32_t BlockCount() const;
    int32_t PrefixEnd() const;
    int32_t HighestPresent() const;
    std::vector<uint8_t> BlockMap() const;
    int FailedChecks() const;
    // The information and connection logs, newest first.
    std::vector<std::string> InfoLog() const;
    std::vector<std::string> ConnectLog() const;

    // --- Peer messages (thread-manager worker 0, under "DownObject"; each takes the file's lock) ---
    // A search answer counts only from the server the last search went to.
    void HandleSearchAnswer(uint32_t FromIP, uint16_t FromPort, uint32_t ReceiveTick,
                            const TSearchAnswer& Answer);
    // A connect answer counts only from the address the connect went to; an
    // owner reached through its relay (state 0) may answer from another
    // address, which it then keeps.
    void HandleConnectAnswer(uint32_t FromIP, uint16_t FromPort, uint32_t ReceiveTick,
                             const TConnectAnswer& Answer);
    // Blocks count only from an active owner (user id and address) and only
    // for blocks that stand in one of its request slots.
    void HandleBlockData(uint32_t FromIP, uint16_t FromPort, const TBlockData& Data);

    // What the peer machinery sends through; nullptr: the engine's. Set it
    // before the file's first step.
    void SetPeerLink(IDownPeerLink* Link);

    // Snapshots of the owners, in list order.
    // Candidates are entries of search answers waiting to be tried.
    std::vector<TOwnerEntry> Candidates() const;
    std::vector<TDownSource> ConnectingSources() const;
    std::vector<TDownSource> ActiveSources() const;
    // Owners that refused for want of a slot, waiting to be asked again.
    std::vector<TWaitingOwner> WaitingOwners() const;
    bool SearchPending() const { return FSearchPending.load(); }
    int32_t SearchesSent() const { return FSearchesSent.load(); }
    int32_t UnansweredSearches() const { return FUnanswered.load(); }
    // The smoothed delay of the search answers in ms; -1 before the first.
    int32_t SearchAnswerTime() const;
    // A server is among the active owners: the file's data is not limited.
    bool ServerActive() const;

    // Statistics counters the windows show.
    std::atomic<int64_t> BlocksRequested{0}, BlocksArrived{0}, BlocksArrivedAgain{0};
    std::atomic<int64_t> SearchAnswers{0}, OwnersReported{0}, FailedConnects{0}, Refusals{0},
        AnswersWithoutFile{0}, SuccessfulConnects{0};

private:
    friend class THashThread;
    struct THttpLink;
    class TEngineLink;
    using TSourceList = std::deque<std::unique_ptr<TDownSource>>;
    enum class TStoreResult { Written, Again, Failed };

    IDownPeerLink& Link() { return FLink ? *FLink : *FEngineLink; }
    void ConnectionSteps(uint32_t Now);
    // False when the owner is to be dropped.
    bool ConnectingStep(TDownSource& Source, uint32_t Now);
    bool ActiveStep(TDownSource& Source, uint32_t Now);
    void SourceManagement(uint32_t Now);
    void StartSearch(uint32_t Now);
    bool Exhausted() const;
    void DropSource(TDownSource& Source);
    void SendRequest(TDownSource& Source, TDownRequestBuffer& Buffer, uint32_t Now);
    void AdjustWindow(TDownSource& Source, uint32_t Now);
    // Chooses up to Wanted blocks into Out (the four scans); answers how many.
    int ChooseBlocks(int Wanted, int32_t* Out);
    int ScanBlocks(int Wanted, bool Forced, int32_t* Out);
    // Writes a block of the map (index checked by the caller) at its offset.
    TStoreResult StoreBlock(int32_t Index, const void* Data, int32_t Length, int32_t& Written);
    // Keeps a block of the map in its stretch buffer until its run is written.
    TStoreResult StageBlock(int32_t Index, const void* Data, int32_t Length, int32_t& Staged);
    struct TStretch;
    // Moves a stretch's blocks, as runs, to the writes ready to go.
    void CutStretch(TStretch& Stretch);
    // Blocks waiting in memory are missing again (the file stops or its data goes).
    void DiscardStaged();
    // The stretches a step writes: idle ones, or all once every block has arrived.
    void CutIdleStretches(uint32_t Now);
    void MarkPresent(int32_t Index, int64_t Length);
    void UpdatePrefix();
    void ReportBlockPastEnd(int32_t Index, int32_t Length);
    TDownSource* FindConnecting(int32_t UserID);
    bool Knows(int32_t UserID) const;
    // A refused owner waits; one whose pause is over becomes a candidate again.
    void AddWaiting(const TDownSource& Source, uint32_t Now);
    void WakeWaiting(uint32_t Now);
    void RemoveSource(TSourceList& List, TDownSource& Source);

    void AddInfoLog(const std::string& Line);
    void AddConnectLog(const std::string& Line);
    TOpenResult TakeOpenJob(TDownOpenJob& Job);
    // The map for the current size; from Resume when it fits the block count.
    void BuildBlockMap(const std::vector<uint8_t>* Resume);
    // Where the file goes when its own folder will not do: the download
    // folder's "Backup" (and the game id for a seed's part); empty when the
    // application gives no download folder or that is where the file goes
    // already. Takes no file call.
    std::string BackupDestination() const;
    // The destination becomes the backup destination; false when there is
    // none. The folder is made by whoever writes there first.
    bool TakeBackupPath();
    void CompletionCheck();
    void CheckFileHash(const std::atomic<bool>& Cancel);
    bool Save();
    void RemoveFile(const std::string& Path);
    void RemoveDataFiles(bool CancelHttp);
    void CloseStream();
    void DropAllOwners();
    void PeerSteps();
    void ResetBlocks();

    void PostHttpRequest();
    void ProcessHttpEvents();
    void HttpDone(uint64_t Generation);
    void HttpFailed(uint64_t Generation);
    void HttpFileError(uint64_t Generation, const TDownNotification& Notification);
    void HttpProgress(uint64_t Generation, int64_t Received, int64_t Total);

    // Removes the resume file; no copy taken before is written afterwards.
    void DropResumeFile();

    std::string DataFileName() const { return DownDataFileName(FDestFileName, FFileHash); }
    std::string ResumeFileName() const { return DownResumeFileName(FDestFileName, FFileHash); }
    std::string HttpFileName() const { return DownHttpFileName(FDestFileName, FFileHash); }

    TDownTask& FTask;
    TFtpManager& FManager;
    mutable TQXCriticalSection FLock{DownFileLockName};
    mutable Platform::TCriticalSection FLogLock;
    const std::shared_ptr<TResumeWriter> FResumeWriter;
    std::deque<std::string> FInfoLog, FConnectLog;

    // Guarded by FLock.
    std::string FFileName;
    int64_t FFileSize = 0;
    int64_t FInetSize = 0;
    const TMD5Digest FFileHash;
    std::string FUrl;
    std::string FDestFileName;
    int32_t FRowID = -1;
    int32_t FFileOrder = 0;
    int32_t FTaskID = -1;
    uint8_t FMethod = DownMethodP2P;
    std::unique_ptr<Platform::TStream> FDataStream;
    // A descriptor of the data file for writes made with no lock held; null
    // without a peer data stream.
    std::shared_ptr<TDownFd> FDataFd;
    const std::shared_ptr<TDownDisk> FDisk;
    // Bumped whenever the block map is built anew or dropped.
    uint64_t FGeneration = 0;
    std::vector<std::unique_ptr<TStretch>> FStretches;
    std::vector<TDownWriteRun> FReadyRuns;
    int32_t FStagedBlocks = 0;
    // The resume map of a file created before its size was known.
    std::vector<uint8_t> FPendingResume;
    bool FHasPendingResume = false;
    std::vector<uint8_t> FBlockMap;
    int32_t FPresentBlocks = 0;
    int32_t FPrefixEnd = -1;
    int32_t FHighestPresent = 0;
    int32_t FBlockBudget = DownStartBlockBudget;
    bool FComplete = false;
    bool FFinished = false;
    bool FDeleted = false;
    bool FPosted = false;
    int FFailedChecks = 0;
    bool FBackupTaken = false;
    // The opening under way, and whether the resume map was read yet.
    std::shared_ptr<TDownOpenJob> FOpenJob;
    bool FResumeRead = false;
    int64_t FStreamSize = 0; // the size the data file was opened for

    // What the HTTP downloader's handlers reported, taken by the next step.
    // Each post has its own generation; reports of an earlier one are dropped.
    uint64_t FHttpGeneration = 0;
    bool FHttpDone = false;
    bool FHttpFailed = false;
    bool FHttpFileError = false;
    std::string FHttpErrorPath;
    int64_t FHttpLastProgress = -1;
    std::unique_ptr<Platform::TStream> FHttpStream; // the finished HTTP file, opened by the done handler
    std::shared_ptr<THttpLink> FHttpLink;

    std::atomic<uint8_t> FState{DownStatusWaiting};
    std::atomic<uint8_t> FErrorCode{DownErrorNone};
    std::atomic<int64_t> FRecvSize{0};
    std::unique_ptr<THashThread> FHashThread;

    // The peer machinery, guarded by FLock (the search flag and counters are atomic).
    std::unique_ptr<IDownPeerLink> FEngineLink;
    IDownPeerLink* FLink = nullptr;
    // The data file as a handle, for writes at their offsets; null when the
    // stream is none or not a file.
    Platform::THandleStream* FDataHandle = nullptr;
    std::deque<TOwnerEntry> FCandidates;
    std::deque<TWaitingOwner> FWaiting;
    TSourceList FConnecting;
    TSourceList FActive;
    std::atomic<bool> FSearchPending{false};
    std::atomic<int32_t> FSearchesSent{0};
    std::atomic<int32_t> FUnanswered{0};
    uint32_t FSearchTick = 0;
    uint32_t FNextSearch = 0; // 0: at once
    int32_t FAnswerTime = -1;
    bool FManyOwners = false;
    // Where the searches since the last answer went (each one's first hop):
    // an answer counts only from one of them while a search is pending.
    std::vector<std::pair<uint32_t, uint16_t>> FSearchAddresses;
    bool FServerActive = false;
};

// --- A task ----------------------------------------------------------------------------------

class TDownTask {
public:
    // Copies id, game id, type, name and entries; writes its rows when its id is below 1.
    TDownTask(TFtpManager& AOwner, const TDownTaskParams& Params);
    // Frees the file objects.
    ~TDownTask();
    TDownTask(const TDownTask&) = delete;
    TDownTask& operator=(const TDownTask&) = delete;

    // One work step (scheduler thread, under "DownObject"); true when the task just completed.
    bool Execute();
    // This second's share of the download rate, in KiB/s.
    void SetRate(int64_t KBps);
    // The progress pass, at most once per DownProgressIntervalMs unless forced.
    void UpdateProgress(bool Force = false);
    void Resume();
    void Stop();
    // Stores the start mode; a running task stops and waits until now + Delay.
    void SendBack(uint8_t StartMode, uint32_t Delay);
    // Only on a change: a task put on hold waits DownHoldDelayMs and the
    // task-held notification goes out. Any thread; takes no task or file lock.
    void SetHeld(bool Value);
    // Status 5; the files' data, the rows and every destination the task
    // itself made are deleted. Located copies (borrowed entries) stay.
    void Delete();
    // Queues the removal of its rows (an id above 0 only).
    void DeleteRows();
    // The index of the entry with that digest; -1 for none or an all-zero digest.
    int FindItem(const TMD5Digest& Digest, TDownItemEx* Item = nullptr) const;
    // The task record as it stands; any thread.
    std::vector<uint8_t> TaskRecord() const;
    // Every file object writes its row and its resume map. With Resume the
    // maps are only copied there, for the caller to write once it has left
    // its locks (TDownFile::WriteResumeCopy).
    void SaveProgress(std::vector<TDownFile::TResumeCopy>* Resume = nullptr);
    void GetInformation(TDownTaskInformation& Info) const;

    TFtpManager& Owner() { return FOwner; }
    int32_t TaskID() const { return FTaskID; }
    int64_t GameID() const { return FGameID.load(); }
    void SetGameID(int64_t Value);
    uint8_t TaskType() const { return FTaskType; }
    const std::string& TaskName() const { return FTaskName; }
    uint8_t Status() const { return FStatus.load(); }
    void SetStatus(uint8_t Value) { FStatus.store(Value); }
    bool Held() const { return FHeld.load(); }
    uint8_t ErrorCode() const { return FErrorCode.load(); }
    // Held with an error code the windows show.
    void Fail(uint8_t ErrorCode);
    uint8_t StartMode() const { return FStartMode.load(); }
    // The 64-bit tick count before which the task does not start by itself;
    // 0 for none. 64 bits, so that a time set long ago never looks ahead again.
    uint64_t NotBefore() const { return FNotBefore.load(); }
    // Whether the not-before time has come (none set counts as come).
    bool MayStartAt(uint64_t Now) const;
    void SetNotBefore(uint64_t Tick);

    int ItemCount() const;
    TDownItemEx Item(int Index) const;
    // The file object of an entry while it is worked on (not owned), or null.
    TDownFile* FileOf(int Index) const;
    // Running files (state 2 or 3).
    int ActiveFileCount() const;
    int64_t TotalSize() const;
    int64_t RecvSize() const;

    // After loading: the entries of a seed task whose destination is neither
    // the task's own place nor its backup place are located copies.
    void DeriveBorrowed();

private:
    struct TEntry {
        TDownItemEx Item;
        std::unique_ptr<TDownFile> File;
    };

    void WriteRows();
    void InsertRow(TDownItemEx& Item);
    bool MakeFile(TEntry& Entry);
    // The first entry of Entry's digest when it is not Entry itself.
    const TEntry* FirstOfDigest(const TEntry& Entry) const;
    // The entry follows its file's destination and method.
    void SyncEntry(TEntry& Entry);
    void ExpandSeed();
    void RefreshRecord();
    std::string OwnPathOf(const TDownItemEx& Item) const;

    TFtpManager& FOwner;
    int32_t FTaskID;
    std::atomic<int64_t> FGameID;
    const uint8_t FTaskType;
    const std::string FTaskName;
    std::atomic<uint8_t> FStatus{DownStatusWaiting};
    std::atomic<bool> FHeld{false};
    std::atomic<uint8_t> FErrorCode{DownErrorNone};
    std::atomic<uint64_t> FNotBefore{0}; // 0: none
    std::atomic<uint8_t> FStartMode{0};

    mutable TQXCriticalSection FLock{DownTaskLockName};
    std::vector<TEntry> FEntries; // guarded by FLock
    int64_t FTotalSize = 0;
    int64_t FRecvSize = 0;
    int64_t FSpeed = 0;
    int64_t FRemain = 0;
    uint32_t FLastProgressTick = 0;
    int64_t FLastProgressRecv = 0;
    bool FProgressTaken = false;

    // The task record, kept whole so that threads that may not take the task
    // lock can read it.
    mutable Platform::TCriticalSection FRecordLock;
    std::vector<uint8_t> FRecord;
};

// Tasks of types 0 and 1: the ones MaxDownFileCount limits.
bool IsNormalDownTask(const TDownTask& Task);
