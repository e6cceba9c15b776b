#include "FtpManager.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "Platform/Base/Format.h"
#include "Platform/Base/Text.h"
#include "Platform/Base/Tick.h"
#include "uFairPlaces.h"
#include "uGlobalFunc.h"
#include "uNetwork.h"
#include "uQXDbMgr.h"
#include "uQXExceptionLog.h"
#include "uQXFileUtils.h"
#include "uQXLog.h"

using TQXLock = std::lock_guard<TQXCriticalSection>;
using TPlainLock = std::lock_guard<Platform::TCriticalSection>;

namespace {

constexpr const char* STaskExists = "下载已经存在!";
constexpr const char* SApeChannelCheck = "Check SUMID - 使用APE特有通道";
constexpr const char* SApeChannelCreate = "Create Uploader - 使用APE特有通道 [ID: %d]";
constexpr const char* SUploaderDestroy = "Uploader Destroy [ID: %d]";
constexpr const char* SCanBuffer = "FUploaderCount small, but can buffer!";
constexpr const char* SCannotBuffer = "FUploaderCount small, can't buffer!";
constexpr const char* SGameIDAssertion = "GetTaskInformation: GameID must be above 0";
constexpr const char* SColumnOrder = "LoadTasks: the columns of %s are not in the schema's order";
constexpr const char* STaskRowSkipped = "LoadTasks: task row with ID %d skipped";
constexpr const char* STaskNoDigest = "LoadTasks: task %d skipped: its file row %d has no digest";

constexpr const char* SelectTasksSQL = "Select * from DownTasks";
constexpr const char* CountFilesSQL = "Select count(*) from DownFiles where TaskID=?";
constexpr const char* SelectFilesSQL = "Select * from DownFiles where TaskID=? order by FileOrder asc";
constexpr const char* SelectDeleteFilesSQL = "Select * From DeleteFile";
constexpr const char* InsertDeleteFileSQL = "Insert Into DeleteFile(Id, FileName) Values (?, ?)";
constexpr const char* DeleteDeleteFileSQL = "Delete From DeleteFile Where FileName = ?";
constexpr const char* DeleteFileTable = "DeleteFile";

const char* const TaskColumns[] = {"ID", "GameID", "TaskName", "TaskType"};
const char* const FileColumns[] = {"ID",       "FileOrder", "TaskID", "FileName", "DestFileName", "FileSize",
                                   "FileHash", "Url",       "Method", "RecvSize", "Finish",       "InetSize"};

template <size_t N>
void CheckColumns(const TQXQuery& Query, const char* const (&Names)[N], const char* Table) {
    bool ok = Query.FieldCount() >= static_cast<int>(N);
    for (size_t i = 0; ok && i < N; ++i)
        ok = Platform::SameText(Query.FieldName(static_cast<int>(i)), Names[i]);
    QXAssert(ok, Platform::Format(SColumnOrder, Table));
}

// Banker's rounding of Value x Tenths / 10, in whole numbers.
int64_t RoundTenths(int64_t Value, int64_t Tenths) {
    const int64_t scaled = Value * Tenths;
    int64_t whole = scaled / 10;
    const int64_t rest = scaled % 10;
    if (rest > 5 || (rest == 5 && (whole & 1) != 0)) ++whole;
    return whole;
}

bool RemovePath(const std::string& Path) {
    std::error_code ec;
    std::filesystem::permissions(Path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove(Path, ec);
    return !ec && !WideFileExists(Path);
}

// Calls Body under the database's connection lock.
template <class F> void WithDbLock(TQXDatabase& Db, F Body) {
    Db.Lock();
    try {
        Body();
    } catch (...) {
        Db.Unlock();
        throw;
    }
    Db.Unlock();
}

} // namespace

// ------------------------------------------------------------------ the bandwidth split

TBandwidthSplit SplitBandwidth(const TBandwidthInput& In) {
    TBandwidthSplit out;
    const int64_t i = std::max(In.RunningTasks, 0);
    const int64_t s = std::clamp<int64_t>(In.RunningSeedTasks, 0, i);
    const int64_t j = i - s;

    const int64_t up = In.MaxUpBandwide < 0 ? FtpUnlimitedRate : In.MaxUpBandwide;
    int64_t cap = up > FtpUnlimitedUpThreshold ? FtpUnlimitedRate : up * FtpUpToDownFactor;
    if (In.MaxDownBandwide >= 0 && In.MaxDownBandwide < cap) cap = In.MaxDownBandwide;
    out.UploadBudget = up;
    out.Cap = cap;

    int64_t allocation = In.Allocation;
    int64_t averageB = In.AverageB;
    if (In.DownLimitChanged) {
        out.ResetAverages = true;
        averageB = 0;
        allocation = cap;
    }
    if (i == 0) {
        out.ResetAverages = true;
        out.ResetPeaks = true;
        out.Allocation = cap;
        return out;
    }
    const int64_t difference = averageB > cap ? averageB - cap : cap - averageB;
    const int64_t step = difference <= 10 ? i : difference <= 20 ? 3 * i : 5 * i;
    if (cap < averageB) {
        allocation -= step;
    } else if (averageB < cap) {
        allocation = std::min(allocation, FtpMaxAllocation) + step;
    }
    allocation = std::max(allocation, cap);
    allocation = std::min({allocation, FtpMaxAllocation, cap * 100 / 65});
    out.Allocation = allocation;

    int64_t normal, seed;
    if (j <= 0 || s <= 0) {
        normal = seed = allocation / i;
    } else if (cap == FtpUnlimitedRate) {
        normal = (allocation - FtpSeedReserveUnlimited) / j;
        seed = FtpSeedReserveUnlimited / s;
    } else {
        normal = RoundTenths(allocation, 8) / j;
        seed = RoundTenths(allocation, 2) / s;
    }
    out.NormalShare = std::max(normal, FtpMinNormalShare);
    out.SeedShare = std::max(seed, FtpMinSeedShare);
    return out;
}

// ------------------------------------------------------------------ the worker

namespace FtpManager {

TWorker::~TWorker() {
    TerminateAndWait();
}

void TWorker::Execute() {
    Platform::SetCurrentThreadName("ftp-sched");
    uint32_t lastSecond = Platform::GetTickCount();
    while (!Terminated()) {
        bool busy = false;
        try {
            FOwner.Schedule();
            busy = FOwner.RunningNormalCount() > 0;
            if (Platform::TickElapsed(lastSecond, Platform::GetTickCount()) >= FtpRateIntervalMs) {
                FOwner.SecondTick();
                lastSecond = Platform::GetTickCount();
            }
        } catch (const std::exception& e) {
            ReportException(e);
        } catch (...) {
            WriteLog("TFtpManager: the scheduler pass raised an unknown exception");
        }
        if (!Terminated()) {
            FOwner.FSchedulerIdle.store(!busy);
            FOwner.FSchedulerWake.WaitFor(busy ? FtpBusyPauseMs : FtpIdlePauseMs);
            FOwner.FSchedulerIdle.store(false);
        }
    }
}

void TWorker::TerminatedSet() {
    FOwner.FSchedulerWake.SetEvent();
}

} // namespace FtpManager

// ------------------------------------------------------------------ construction

TFtpManager::TFtpManager(Platform::TComponent* AOwner)
    : Platform::TComponent(AOwner), FAnswer(UploadAnswerSize), FTcpAnswer(TcpBlockMessageSize),
      FDatagrams(static_cast<size_t>(MaxServedBlocks) * BlockDatagramMaxSize) {
    // The local subnet is the one of the adapter the machine speaks from.
    const TLocalAddress own = ChooseLocalAddress(0);
    SetOwnAddress(own.IP, own.Mask);
    for (auto* n :
         {&FVerifyStartNotifier, &FVerifyOKNotifier, &FVerifyFailedNotifier, &FFileCreateFailNotifier,
          &FTaskRemovedNotifier, &FTaskCompleteNotifier, &FFileSavedNotifier, &FTaskHeldNotifier}) {
        *n = std::make_unique<TQXMultiNotifier>();
        (*n)->SetDefaultMode(NotifyModeMainQueued);
    }
}

TFtpManager::~TFtpManager() {
    Destroying();
    try {
        SetActive(false);
    } catch (const std::exception& e) {
        ReportException(e);
    }
    // Peer messages queued for worker 0 are dropped, a running one is waited for.
    if (TQXThreadMgr* mgr = ThreadMgr()) mgr->RemoveTasks(this);
    for (auto* n :
         {&FVerifyStartNotifier, &FVerifyOKNotifier, &FVerifyFailedNotifier, &FFileCreateFailNotifier,
          &FTaskRemovedNotifier, &FTaskCompleteNotifier, &FFileSavedNotifier, &FTaskHeldNotifier})
        n->reset();
    std::vector<std::unique_ptr<TDownTask>> tasks;
    std::vector<TDownFile::TResumeCopy> resume;
    {
        TQXLock g(FDownObject);
        for (auto& t : FTasks) {
            try {
                t->SaveProgress(&resume);
            } catch (const std::exception& e) {
                ReportException(e);
            }
        }
        tasks.swap(FTasks);
    }
    DeleteDeferredFiles();
    for (const auto& copy : resume)
        TDownFile::WriteResumeCopy(copy);
    while (!tasks.empty()) {
        try {
            tasks.pop_back();
        } catch (const std::exception& e) {
            ReportException(e);
        }
    }
    WriteDeferredResume();
    TQXLock g(FUpObject);
    FUpFiles.clear();
    FDeferredRequests.clear();
    FGrants.clear();
}

void TFtpManager::SetOwnAddress(uint32_t IP, uint32_t Mask) {
    FOwnIP.store(IP);
    FOwnMask.store(Mask);
}

bool TFtpManager::IsLocalAddress(uint32_t IP) const {
    const uint32_t mask = FOwnMask.load();
    return mask != 0 && (FOwnIP.load() & mask) == (IP & mask);
}

// ------------------------------------------------------------------ properties

void TFtpManager::SetMaxUpBandwide(int32_t Value) {
    FMaxUpBandwide.store(Value < 0 ? -1 : Value);
    FUploadOverdraft.store(0);
}

void TFtpManager::SetMaxDownBandwide(int32_t Value) {
    int32_t v = Value < 0 ? -1 : Value;
    if (v == 0) v = -1;
    if (v > 0 && v < FtpMinDownLimit) v = FtpMinDownLimit;
    const int32_t up = FMaxUpBandwide.load();
    if (up != -1 && int64_t(up) * FtpDownPerUpLimit < v)
        v = static_cast<int32_t>(int64_t(up) * FtpDownPerUpLimit);
    FMaxDownBandwide.store(v);
    FDownLimitChanged.store(true);
}

std::string TFtpManager::ApiHost() const {
    TPlainLock g(FHostLock);
    return FApiHost;
}

void TFtpManager::SetApiHost(const std::string& Value) {
    TPlainLock g(FHostLock);
    FApiHost = Value.empty() || Value.back() == '/' ? Value : Value + "/";
}

std::vector<uint16_t> TFtpManager::PeerCommands() const {
    return {PeerCmdBlockRequest, PeerCmdConnect, PeerCmdConnectAnswer,
            PeerCmdRelayConnect, PeerCmdSearch,  PeerCmdBlockData};
}

std::vector<TExecuteMethod> TFtpManager::PeerHandlers() {
    return {MakeExecuteMethod<&TFtpManager::HandleBlockRequest>(this),
            MakeExecuteMethod<&TFtpManager::HandleConnectRequest>(this),
            MakeExecuteMethod<&TFtpManager::HandleConnectAnswer>(this),
            MakeExecuteMethod<&TFtpManager::HandleRelayConnect>(this),
            MakeExecuteMethod<&TFtpManager::HandleSearchAnswer>(this),
            MakeExecuteMethod<&TFtpManager::HandleBlockData>(this)};
}

void TFtpManager::SetActive(bool Value) {
    TPlainLock g(FActiveLock);
    if (Value == FActive.load()) return;
    if (Value) {
        FCounterA.store(0);
        FCounterB.store(0);
        FCounterU.store(0);
        FUploadBudget.store(FtpStartBudget);
        FUploadOverdraft.store(0);
        FRunningNormal.store(0);
        FRunningAll.store(0);
        {
            TPlainLock r(FRateLock);
            FRate = TFtpRateInfo();
            FRate.Cap = FtpStartBudget;
            FRate.UploadBudget = FtpStartBudget;
            FSumA = FSumB = FElapsedMs = 0;
            FLastRateTick = Platform::GetTickCount();
            FSecondTicks = 0;
        }
        if (FNetwork) {
            const auto commands = PeerCommands();
            const auto handlers = PeerHandlers();
            // Block data, block requests and connect answers are taken on the
            // thread that received them: a hand-over to worker 0 for every
            // 1 KiB block (a task, a wake-up and a queue shared with every
            // other message) cost more than the block itself, and lengthened
            // every request's round trip. The receive path keeps each
            // sender's datagrams in order, so a peer's answer to a challenge
            // is taken before its next block request; the file's lock and
            // "UpObject" order the rest.
            for (size_t i = 0; i < commands.size(); ++i) {
                const bool direct = commands[i] == PeerCmdBlockData || commands[i] == PeerCmdBlockRequest ||
                                    commands[i] == PeerCmdConnectAnswer;
                FNetwork->RegisterCommand(this, commands[i], -1,
                                          direct ? NotifyModeDirect : NotifyModeWorker0, handlers[i]);
            }
        }
        FTakeDirect.store(true);
        // Block datagrams come straight from the UDP listener, a batch read at a time.
        if (FNetwork)
            FNetwork->UDPClient().SetBlockHandler([this](const TUdpBlockDatagram* Datagrams, int Count) {
                HandleBlockBatch(Datagrams, Count);
            });
        // Hashes the files' data behind their writes, off the thread that receives it.
        FDigests.Start();
        FActive.store(true);
        if (FAutoSchedule) {
            FWorker = std::make_unique<FtpManager::TWorker>(*this);
            FWorker->Start();
        }
    } else {
        FActive.store(false);
        if (FNetwork)
            for (const TExecuteMethod& h : PeerHandlers())
                FNetwork->UnregisterCommand(this, h);
        // A block handler already under way finishes first (each is short).
        if (FNetwork) FNetwork->UDPClient().SetBlockHandler(nullptr);
        FTakeDirect.store(false);
        while (FDirectCalls.load() > 0)
            std::this_thread::yield();
        FWorker.reset();
        // Runs the scheduler did not come to: their blocks wait for them.
        WriteDeferredBlocks();
        StopAllTasks();
        // What it did not come to is read by the files' checks.
        FDigests.Stop();
    }
}

void TFtpManager::WakeScheduler() {
    // Waking a scheduler that passes every millisecond anyway would only make
    // it contend for the task list with the message handlers, block by block.
    if (FSchedulerIdle.load()) FSchedulerWake.SetEvent();
}

// ------------------------------------------------------------------ tasks

TDownTask* TFtpManager::FindTask(const TMD5Digest& Digest, int64_t GameID, int* ItemIndex) {
    for (auto& t : FTasks) {
        if (MD5DigestIsEmpty(Digest)) {
            if (GameID != 0 && t->GameID() == GameID) {
                if (ItemIndex) *ItemIndex = -1;
                return t.get();
            }
            continue;
        }
        const int index = t->FindItem(Digest);
        if (index >= 0) {
            if (ItemIndex) *ItemIndex = index;
            return t.get();
        }
    }
    return nullptr;
}

TDownTask* TFtpManager::FindTaskByID(int32_t TaskID) {
    for (auto& t : FTasks)
        if (t->TaskID() == TaskID) return t.get();
    return nullptr;
}

TDownTask* TFtpManager::FindQueuedTask(uint8_t Status, uint64_t Now) {
    for (auto& t : FTasks) {
        if (t->Status() != Status || !IsNormalDownTask(*t)) continue;
        if (t->StartMode() == DownStartModeSentBack || t->MayStartAt(Now)) {
            t->SetStatus(DownStatusDownloading);
            return t.get();
        }
    }
    return nullptr;
}

bool TFtpManager::AddTask(const std::string& TaskName, const std::string& FileName, uint8_t TaskType,
                          const std::string& DestFolder, const std::string& Url, int64_t FileSize,
                          const TMD5Digest& FileMD5, int64_t GameID) {
    if (MD5DigestIsEmpty(FileMD5)) return false;
    if (!Active()) SetActive(true);
    if (!FTasksLoaded) LoadTasks();

    TDownTaskParams params;
    params.TaskID = -1;
    params.GameID = GameID;
    params.TaskType = TaskType;
    params.TaskName = TaskName;
    TDownItemEx item;
    item.ID = -1;
    item.FileOrder = 0;
    item.TaskID = -1;
    item.FileName = FileName;
    item.FileSize = 0;
    item.InetSize = FileSize;
    item.FileHash = FileMD5;
    item.DestFileName = WideIncludeTrailingBackslash(DestFolder) + FileName;
    item.Method = TaskType == DownTaskTypeSeed ? DownMethodHttp : DownMethodP2P;
    item.Url = Url;
    item.RecvSize = 0;
    item.Finish = false;
    params.Items.push_back(item);

    TQXLock g(FDownObject);
    if (TDownTask* t = FindTask(FileMD5, GameID)) {
        t->SetHeld(false);
        if (t->TaskType() == DownTaskTypeUpgrade && GameID == 1) t->SetGameID(1);
        if (t->Status() == DownStatusWaiting || t->Status() == DownStatusStopped) t->Resume();
        WriteLog(STaskExists);
        return true;
    }
    auto task = std::make_unique<TDownTask>(*this, params);
    task->SetStatus(DownStatusWaiting);
    FTasks.push_back(std::move(task));
    WakeScheduler();
    return false;
}

void TFtpManager::StopTask(const TMD5Digest& FileMD5, int64_t GameID) {
    {
        TQXLock g(FDownObject);
        if (TDownTask* t = FindTask(FileMD5, GameID)) t->Stop();
    }
    WriteDeferredResume();
}

void TFtpManager::StopTaskByID(int32_t TaskID) {
    {
        TQXLock g(FDownObject);
        if (TDownTask* t = FindTaskByID(TaskID)) t->Stop();
    }
    WriteDeferredResume();
}

void TFtpManager::ResumeTask(int32_t TaskID) {
    TQXLock g(FDownObject);
    TDownTask* t = FindTaskByID(TaskID);
    if (t && t->Status() == DownStatusStopped) t->Resume();
    WakeScheduler();
}

void TFtpManager::StopAllTasks() {
    {
        TQXLock g(FDownObject);
        for (auto& t : FTasks)
            t->Stop();
    }
    WriteDeferredResume();
}

void TFtpManager::RemoveTask(TDownTask* Task) {
    std::unique_ptr<TDownTask> victim;
    std::vector<uint8_t> record;
    {
        TQXLock g(FDownObject);
        auto it = std::find_if(FTasks.begin(), FTasks.end(), [&](const auto& t) { return t.get() == Task; });
        if (it == FTasks.end()) return;
        Task->Delete();
        record = Task->TaskRecord();
        victim = std::move(*it);
        FTasks.erase(it);
    }
    Notify(fnTaskRemoved, record);
    // Freed outside the list's lock: the files wait for their hash threads and handlers.
    victim.reset();
    DeleteDeferredFiles();
}

void TFtpManager::DeleteTask(const TMD5Digest& FileMD5, int64_t GameID) {
    TDownTask* t;
    {
        TQXLock g(FDownObject);
        t = FindTask(FileMD5, GameID);
    }
    if (t) RemoveTask(t);
}

void TFtpManager::DeleteTaskByID(int32_t TaskID) {
    TDownTask* t;
    {
        TQXLock g(FDownObject);
        t = FindTaskByID(TaskID);
    }
    if (t) RemoveTask(t);
}

void TFtpManager::DeleteObsoleteUpgradeTasks(const TMD5Digest& FileMD5) {
    std::vector<TDownTask*> obsolete;
    {
        TQXLock g(FDownObject);
        for (auto& t : FTasks)
            if (t->TaskType() == DownTaskTypeUpgrade && t->FindItem(FileMD5) < 0) obsolete.push_back(t.get());
    }
    for (TDownTask* t : obsolete)
        RemoveTask(t);
}

void TFtpManager::FillInformation(TDownTask& Task, TDownTaskInformation& Info) {
    Task.GetInformation(Info);
}

bool TFtpManager::GetTaskInformation(int64_t GameID, TDownTaskInformation& Info) {
    QXAssert(GameID > 0, SGameIDAssertion);
    TQXLock g(FDownObject);
    TDownTask* t = FindTask(TMD5Digest{}, GameID);
    if (!t) return false;
    FillInformation(*t, Info);
    return true;
}

bool TFtpManager::GetTaskInformationByIndex(int Index, TDownTaskInformation& Info) {
    TQXLock g(FDownObject);
    if (Index < 0 || Index >= static_cast<int>(FTasks.size())) return false;
    FillInformation(*FTasks[static_cast<size_t>(Index)], Info);
    return true;
}

void TFtpManager::ForEachTask(const std::function<void(TDownTask& Task)>& Visit) {
    TQXLock g(FDownObject);
    for (auto& t : FTasks)
        Visit(*t);
}

int TFtpManager::GetTaskCount() {
    if (!FTasksLoaded) LoadTasks();
    TQXLock g(FDownObject);
    return static_cast<int>(FTasks.size());
}

void TFtpManager::LoadTasks() {
    if (!FDataBase) return;
    TQXLock g(FDownObject);
    if (FTasksLoaded.exchange(true)) return;
    try {
        WithDbLock(*FDataBase, [&] {
            struct TTaskRow {
                int32_t ID;
                int64_t GameID;
                std::string Name;
                uint8_t Type;
            };
            std::vector<TTaskRow> rows;
            {
                std::unique_ptr<TQXQuery> q = FDataBase->CreateQuery(SelectTasksSQL);
                if (!q) return;
                CheckColumns(*q, TaskColumns, "DownTasks");
                for (; !q->Eof(); q->Next())
                    rows.push_back({static_cast<int32_t>(q->AsInteger(0)), q->AsInteger(1), q->AsString(2),
                                    static_cast<uint8_t>(q->AsInteger(3))});
            }
            for (const TTaskRow& row : rows) {
                try {
                    if (row.ID < 1) {
                        WriteLogFmt(STaskRowSkipped, row.ID);
                        continue;
                    }
                    std::unique_ptr<TQXQuery> count =
                        FDataBase->CreateQuery(CountFilesSQL, QXDbValues(row.ID));
                    if (!count || count->Eof() || count->AsInteger(0) <= 0) continue;
                    count.reset();
                    std::unique_ptr<TQXQuery> q = FDataBase->CreateQuery(SelectFilesSQL, QXDbValues(row.ID));
                    if (!q) continue;
                    CheckColumns(*q, FileColumns, "DownFiles");
                    TDownTaskParams params;
                    params.TaskID = row.ID;
                    params.GameID = row.GameID;
                    params.TaskName = row.Name;
                    params.TaskType = row.Type;
                    bool complete = true;
                    for (; !q->Eof(); q->Next()) {
                        TDownItemEx item;
                        item.ID = static_cast<int32_t>(q->AsInteger(0));
                        item.FileOrder = static_cast<int32_t>(q->AsInteger(1));
                        item.TaskID = static_cast<int32_t>(q->AsInteger(2));
                        if (item.ID < 1 || item.TaskID != row.ID) continue;
                        item.FileName = q->AsString(3);
                        item.DestFileName = q->AsString(4);
                        item.FileSize = q->AsInteger(5);
                        item.FileHash = MD5StrToDigest(q->AsString(6));
                        item.Url = q->AsString(7);
                        item.Method = static_cast<uint8_t>(q->AsInteger(8));
                        item.RecvSize = q->AsInteger(9);
                        item.Finish = q->AsBoolean(10);
                        item.InetSize = q->AsInteger(11);
                        // Without a digest a file could never be checked: the
                        // task is not taken rather than finished unverified.
                        if (MD5DigestIsEmpty(item.FileHash)) {
                            WriteLogFmt(STaskNoDigest, row.ID, item.ID);
                            complete = false;
                            break;
                        }
                        params.Items.push_back(std::move(item));
                    }
                    if (!complete || params.Items.empty()) continue;
                    auto task = std::make_unique<TDownTask>(*this, params);
                    task->SetStatus(DownStatusStopped);
                    task->DeriveBorrowed();
                    task->UpdateProgress(true);
                    FTasks.push_back(std::move(task));
                } catch (const std::exception& e) {
                    ReportException(e);
                }
            }
        });
    } catch (const std::exception& e) {
        ReportException(e);
    }
}

// ------------------------------------------------------------------ the scheduler

bool TFtpManager::Schedule() {
    std::vector<std::vector<uint8_t>> completed;
    std::vector<std::unique_ptr<TDownTask>> finished;
    bool remain;
    {
        TQXLock g(FDownObject);
        int waiting = 0, running = 0, normal = 0;
        for (int i = static_cast<int>(FTasks.size()) - 1; i >= 0; --i) {
            TDownTask& t = *FTasks[static_cast<size_t>(i)];
            switch (t.Status()) {
            case DownStatusQueued:
            case DownStatusWaiting:
                ++waiting;
                break;
            case DownStatusDownloading:
                try {
                    t.Execute();
                } catch (const std::exception& e) {
                    ReportException(e);
                }
                ++running;
                if (IsNormalDownTask(t)) ++normal;
                break;
            case DownStatusDone:
                t.DeleteRows();
                completed.push_back(t.TaskRecord());
                finished.push_back(std::move(FTasks[static_cast<size_t>(i)]));
                FTasks.erase(FTasks.begin() + i);
                break;
            default:
                break;
            }
        }
        const uint64_t now = Platform::GetTickCount64();
        const int limit = FMaxDownFileCount.load();
        // Only game and seed tasks count against the limit, so only they go back.
        for (int i = static_cast<int>(FTasks.size()) - 1; i >= 0 && normal > limit; --i) {
            TDownTask& t = *FTasks[static_cast<size_t>(i)];
            if (t.Status() != DownStatusDownloading || !IsNormalDownTask(t)) continue;
            t.SendBack(DownStartModeSentBack, DownSendBackDelayMs);
            --normal;
            --running;
            ++waiting;
        }
        while (normal < limit && waiting > 0) {
            TDownTask* t = FindQueuedTask(DownStatusWaiting, now);
            if (!t) break;
            t->SetHeld(false);
            t->SetStatus(DownStatusDownloading);
            t->SetNotBefore(0);
            ++normal;
            ++running;
            --waiting;
        }
        FRunningNormal.store(normal);
        FRunningAll.store(running);
        // Upgrade tasks start beside the others once their time has come.
        for (auto& t : FTasks) {
            if (t->TaskType() <= DownTaskTypeSeed || t->Status() >= DownStatusConnecting ||
                !t->MayStartAt(now))
                continue;
            t->SetHeld(false);
            t->SetStatus(DownStatusDownloading);
        }
        remain = !FTasks.empty();
    }
    finished.clear();
    // The disk work of the pass, now that "DownObject" is free again.
    DeleteDeferredFiles();
    WriteDeferredBlocks();
    RunOpenJobs();
    WriteDeferredResume();
    for (const auto& record : completed)
        Notify(fnTaskComplete, record);
    return remain;
}

void TFtpManager::SecondTick() {
    // The new second's budget first: the requests that waited for it are
    // served from it at once, not a second later.
    RatePass();
    MaintainUploads();
    ++FSecondTicks;
    if (FSecondTicks % FSaveProgressTicks.load() == 0) SaveAllProgress();
    if (FSecondTicks % FtpDeleteRetryTicks == 0) {
        try {
            RetryDeleteFiles();
        } catch (const std::exception& e) {
            ReportException(e);
        }
    }
}

void TFtpManager::SaveAllProgress() {
    std::vector<TDownFile::TResumeCopy> resume;
    {
        TQXLock g(FDownObject);
        for (auto& t : FTasks)
            t->SaveProgress(&resume);
    }
    // The disk work waits until "DownObject" is free again.
    DeleteDeferredFiles();
    for (const auto& copy : resume)
        TDownFile::WriteResumeCopy(copy);
    WriteDeferredResume();
}

void TFtpManager::DeferResumeWrite(TDownFile::TResumeCopy Copy) {
    if (!Copy.Writer) return;
    std::lock_guard<std::mutex> g(FDeferredResumeLock);
    FDeferredResume.push_back(std::move(Copy));
}

void TFtpManager::WriteDeferredResume() {
    // A deletion asked before a copy was taken goes first, so that it never takes a newer map.
    DeleteDeferredFiles();
    std::vector<TDownFile::TResumeCopy> copies;
    {
        std::lock_guard<std::mutex> g(FDeferredResumeLock);
        copies.swap(FDeferredResume);
    }
    // In the order they were taken; one that a later write or a drop made stale is skipped.
    for (const auto& copy : copies)
        TDownFile::WriteResumeCopy(copy);
}

void TFtpManager::DeferBlockWrites(TDownWriteBatch Batch) {
    if (Batch.Empty()) return;
    std::lock_guard<std::mutex> g(FDeferredWritesLock);
    FDeferredWrites.push_back(std::move(Batch));
}

void TFtpManager::WriteDeferredBlocks() {
    std::vector<TDownWriteBatch> batches;
    {
        std::lock_guard<std::mutex> g(FDeferredWritesLock);
        batches.swap(FDeferredWrites);
    }
    for (TDownWriteBatch& batch : batches)
        CompleteWrites(batch);
}

void TFtpManager::CompleteWrites(TDownWriteBatch& Batch) {
    if (Batch.Empty()) return;
    TDownFile::PerformWrites(Batch);
    TQXLock g(FDownObject);
    // The file may have gone meanwhile; its successor (if any) tells a batch that is not its own.
    if (TDownFile* file = FileOfDigest(Batch.Digest)) file->FinishWrites(Batch);
}

bool TFtpManager::TaskListHeld() const {
    return FDownObject.OwningThread() == Platform::GetCurrentThreadId();
}

void TFtpManager::QueueOpenJob(std::shared_ptr<TDownOpenJob> Job) {
    std::lock_guard<std::mutex> g(FOpenJobsLock);
    FOpenJobs.push_back(std::move(Job));
}

void TFtpManager::RunOpenJobs() {
    std::vector<std::shared_ptr<TDownOpenJob>> jobs;
    {
        std::lock_guard<std::mutex> g(FOpenJobsLock);
        jobs.swap(FOpenJobs);
    }
    if (jobs.empty()) return;
    {
        std::lock_guard<std::mutex> g(FDiskWorkLock);
        for (const auto& job : jobs)
            job->Run(*this);
    }
    // The files that waited take their data files at the next pass.
    FSchedulerWake.SetEvent();
}

void TFtpManager::RatePass() {
    TQXLock g(FDownObject);
    TBandwidthInput input;
    input.MaxUpBandwide = FMaxUpBandwide.load();
    input.MaxDownBandwide = FMaxDownBandwide.load();
    input.DownLimitChanged = FDownLimitChanged.exchange(false);
    for (const auto& t : FTasks) {
        if (t->Status() != DownStatusDownloading) continue;
        ++input.RunningTasks;
        if (t->TaskType() == DownTaskTypeSeed) ++input.RunningSeedTasks;
    }
    TBandwidthSplit split;
    {
        TPlainLock r(FRateLock);
        const uint32_t now = Platform::GetTickCount();
        const int64_t dt = std::max<int64_t>(Platform::TickElapsed(FLastRateTick, now), 1);
        FLastRateTick = now;
        const int64_t a = FCounterA.exchange(0);
        const int64_t b = FCounterB.exchange(0);
        const int64_t u = FCounterU.exchange(0);
        FRate.RateA = a * 1000 / dt;
        FRate.RateB = b * 1000 / dt;
        FRate.RateUp = u * 1000 / dt;
        FSumA += a;
        FSumB += b;
        FElapsedMs += dt;
        FRate.AverageA = FSumA / 1024 * 1000 / FElapsedMs;
        FRate.AverageB = FSumB / 1024 * 1000 / FElapsedMs;
        FRate.PeakA = std::max(FRate.PeakA, FRate.RateA);
        FRate.PeakB = std::max(FRate.PeakB, FRate.RateB);

        input.Allocation = FRate.Allocation;
        input.AverageB = FRate.AverageB;
        split = SplitBandwidth(input);
        FRatedTasks = input.RunningTasks;
        FRatedSeedTasks = input.RunningSeedTasks;

        const int64_t budget = split.UploadBudget + std::min<int64_t>(FUploadOverdraft.exchange(0), 0);
        FUploadBudget.store(budget);
        if (split.ResetAverages) {
            FSumA = FSumB = FElapsedMs = 0;
            FRate.AverageA = FRate.AverageB;
            FRate.AverageB = 0;
        }
        if (split.ResetPeaks) FRate.PeakA = FRate.PeakB = 0;
        FRate.Cap = split.Cap;
        FRate.Allocation = split.Allocation;
        FRate.UploadBudget = budget;
    }
    if (input.RunningTasks == 0) return;
    for (auto& t : FTasks) {
        if (t->Status() != DownStatusDownloading) continue;
        t->SetRate(t->TaskType() == DownTaskTypeSeed ? split.SeedShare : split.NormalShare);
    }
}

int64_t TFtpManager::StartShare(bool Seed) const {
    TBandwidthInput input;
    input.MaxUpBandwide = FMaxUpBandwide.load();
    input.MaxDownBandwide = FMaxDownBandwide.load();
    TPlainLock r(FRateLock);
    input.Allocation = FRate.Allocation;
    input.AverageB = FRate.AverageB;
    input.RunningTasks = FRatedTasks + 1;
    input.RunningSeedTasks = FRatedSeedTasks + (Seed ? 1 : 0);
    const TBandwidthSplit split = SplitBandwidth(input);
    return Seed ? split.SeedShare : split.NormalShare;
}

TFtpRateInfo TFtpManager::GetRateInfo() const {
    TPlainLock r(FRateLock);
    return FRate;
}

void TFtpManager::ResetDownloadAverages() {
    TPlainLock r(FRateLock);
    FSumA = FSumB = FElapsedMs = 0;
    FRate.AverageA = FRate.AverageB;
    FRate.AverageB = 0;
}

void TFtpManager::AddReceivedBytes(int64_t Bytes, bool FromServer) {
    if (Bytes <= 0) return;
    FReceivedBytesTotal.fetch_add(Bytes, std::memory_order_relaxed);
    FCounterA.fetch_add(Bytes);
    if (!FromServer) FCounterB.fetch_add(Bytes);
}

bool TFtpManager::CheckLocalCopy(const TMD5Digest& Digest, std::string& Path, int64_t& Size,
                                 int32_t& TimeLength) {
    Path.clear();
    Size = 0;
    TimeLength = 0;
    if (OnLocateFile) OnLocateFile(this, Digest, Path, Size, TimeLength);
    if (!Path.empty() && Size > 0 && WideFileExists(Path) && GetFileSizeByName(Path) == Size) return true;
    Path.clear();
    Size = 0;
    TimeLength = 0;
    return false;
}

// ------------------------------------------------------------------ notifications

TQXMultiNotifier* TFtpManager::NotifierOf(TFtpNotifyEvent Event) {
    switch (Event) {
    case fnVerifyStart:
        return FVerifyStartNotifier.get();
    case fnVerifyOK:
        return FVerifyOKNotifier.get();
    case fnVerifyFailed:
        return FVerifyFailedNotifier.get();
    case fnFileCreateFail:
        return FFileCreateFailNotifier.get();
    case fnTaskRemoved:
        return FTaskRemovedNotifier.get();
    case fnTaskComplete:
        return FTaskCompleteNotifier.get();
    case fnFileSaved:
        return FFileSavedNotifier.get();
    case fnTaskHeld:
        return FTaskHeldNotifier.get();
    }
    return nullptr;
}

void TFtpManager::Notify(TFtpNotifyEvent Event, const std::vector<uint8_t>& Payload) {
    if (TQXMultiNotifier* n = NotifierOf(Event))
        n->DoNotifier(Event, Payload.data(), static_cast<int32_t>(Payload.size()), true);
}

void TFtpManager::RegisterTo(TQXMultiNotifier& Notifier, Platform::TObject* Owner, int32_t EventID,
                             int32_t Count, uint8_t Mode, TExecuteMethod Handler) {
    Notifier.RegisterNotify(Owner, EventID, Handler, Mode, Count);
}

void TFtpManager::RegisterVerifyStartNotify(Platform::TObject* Owner, int32_t EventID, int32_t Count,
                                            uint8_t Mode, TExecuteMethod Handler) {
    RegisterTo(*FVerifyStartNotifier, Owner, EventID, Count, Mode, Handler);
}

void TFtpManager::RegisterVerifyOKNotify(Platform::TObject* Owner, int32_t EventID, int32_t Count,
                                         uint8_t Mode, TExecuteMethod Handler) {
    RegisterTo(*FVerifyOKNotifier, Owner, EventID, Count, Mode, Handler);
}

void TFtpManager::RegisterVerifyFailedNotify(Platform::TObject* Owner, int32_t EventID, int32_t Count,
                                             uint8_t Mode, TExecuteMethod Handler) {
    RegisterTo(*FVerifyFailedNotifier, Owner, EventID, Count, Mode, Handler);
}

void TFtpManager::RegisterFileCreateFailNotify(Platform::TObject* Owner, int32_t EventID, int32_t Count,
                                               uint8_t Mode, TExecuteMethod Handler) {
    RegisterTo(*FFileCreateFailNotifier, Owner, EventID, Count, Mode, Handler);
}

void TFtpManager::RegisterTaskRemovedNotify(Platform::TObject* Owner, int32_t EventID, int32_t Count,
                                            uint8_t Mode, TExecuteMethod Handler) {
    RegisterTo(*FTaskRemovedNotifier, Owner, EventID, Count, Mode, Handler);
}

void TFtpManager::RegisterTaskCompleteNotify(Platform::TObject* Owner, int32_t EventID, int32_t Count,
                                             uint8_t Mode, TExecuteMethod Handler) {
    RegisterTo(*FTaskCompleteNotifier, Owner, EventID, Count, Mode, Handler);
}

void TFtpManager::RegisterFileSavedNotify(Platform::TObject* Owner, int32_t EventID, int32_t Count,
                                          uint8_t Mode, TExecuteMethod Handler) {
    RegisterTo(*FFileSavedNotifier, Owner, EventID, Count, Mode, Handler);
}

void TFtpManager::RegisterTaskHeldNotify(Platform::TObject* Owner, int32_t EventID, int32_t Count,
                                         uint8_t Mode, TExecuteMethod Handler) {
    RegisterTo(*FTaskHeldNotifier, Owner, EventID, Count, Mode, Handler);
}

// ------------------------------------------------------------------ the DeleteFile list

void TFtpManager::LoadDeleteFiles() {
    if (FDeleteFilesLoaded) return;
    FDeleteFilesLoaded = true;
    if (!FDataBase) return;
    WithDbLock(*FDataBase, [&] {
        std::unique_ptr<TQXQuery> q = FDataBase->CreateQuery(SelectDeleteFilesSQL);
        if (!q) return;
        for (; !q->Eof(); q->Next()) {
            try {
                const std::string name = q->AsString("FileName");
                if (!name.empty() &&
                    std::find(FDeleteFiles.begin(), FDeleteFiles.end(), name) == FDeleteFiles.end())
                    FDeleteFiles.push_back(name);
            } catch (const std::exception& e) {
                ReportException(e);
            }
        }
    });
}

void TFtpManager::DeleteFileOrRemember(const std::string& Path) {
    if (Path.empty()) return;
    if (TaskListHeld()) {
        // A deletion may block: it waits until "DownObject" is free again.
        std::lock_guard<std::mutex> g(FDeferredDeletesLock);
        FDeferredDeletes.push_back(Path);
        return;
    }
    DiskWork(DiskWorkDelete, Path);
    if (!WideFileExists(Path)) return;
    if (RemovePath(Path)) return;
    TPlainLock g(FDeleteFileLock);
    try {
        LoadDeleteFiles();
    } catch (const std::exception& e) {
        ReportException(e);
    }
    if (std::find(FDeleteFiles.begin(), FDeleteFiles.end(), Path) != FDeleteFiles.end()) return;
    FDeleteFiles.push_back(Path);
    if (FDataBase) {
        const int64_t id = FDataBase->GetTableNewId(DeleteFileTable);
        FDataBase->AddInsertSQL(DeleteFileTable, id, InsertDeleteFileSQL, QXDbValues(id, Path));
    }
}

void TFtpManager::DeleteDeferredFiles() {
    std::vector<std::string> paths;
    {
        std::lock_guard<std::mutex> g(FDeferredDeletesLock);
        paths.swap(FDeferredDeletes);
    }
    if (paths.empty()) return;
    // After an opening under way: a file that went meanwhile leaves no data file behind.
    std::lock_guard<std::mutex> g(FDiskWorkLock);
    // In the order they were asked for.
    for (const std::string& path : paths) {
        try {
            DeleteFileOrRemember(path);
        } catch (const std::exception& e) {
            ReportException(e);
        }
    }
}

void TFtpManager::RetryDeleteFiles() {
    TPlainLock g(FDeleteFileLock);
    LoadDeleteFiles();
    for (int i = static_cast<int>(FDeleteFiles.size()) - 1; i >= 0; --i) {
        try {
            const std::string path = FDeleteFiles[static_cast<size_t>(i)];
            if (WideFileExists(path) && !RemovePath(path)) continue;
            if (FDataBase) FDataBase->AddExecSQL(DeleteDeleteFileSQL, QXDbValues(path));
            FDeleteFiles.erase(FDeleteFiles.begin() + i);
        } catch (const std::exception& e) {
            ReportException(e);
        }
    }
}

std::vector<std::string> TFtpManager::DeleteFileList() {
    TPlainLock g(FDeleteFileLock);
    try {
        LoadDeleteFiles();
    } catch (const std::exception& e) {
        ReportException(e);
    }
    return FDeleteFiles;
}

// ------------------------------------------------------------------ peer messages

namespace {

// The received record a handler was given, when it is whole.
const TNetMessage* MessageOf(const void* Param, int32_t ParamSize) {
    if (Param == nullptr || ParamSize < NetMessageHeaderSize) return nullptr;
    const auto* m = static_cast<const TNetMessage*>(Param);
    if (m->PayloadLength < CommandWordSize || m->PayloadLength > MaxNetPayload ||
        NetMessageHeaderSize + m->PayloadLength > ParamSize)
        return nullptr;
    return m;
}

bool CameByTcp(const TNetMessage& M) {
    return M.Connection != UdpConnection;
}

constexpr uint32_t PeerRateWindowMs = 1000;
static_assert(TAddressLedger::DefaultPacedRate == int64_t(FtpUnprovenPeerRate) * 1024);
constexpr int32_t MaxServiceMode = 255;

} // namespace

// --- Sending ---

bool TFtpManager::SendPeer(uint32_t IP, uint16_t Port, const void* Data, int32_t Len, int Attempt) {
    if (!FNetwork || !FNetwork->Active() || Port == 0 || Len <= 0) return false;
    bool udp = FNetwork->UdpUsable();
    if (Attempt == 2) udp = !udp;
    if (udp) return FNetwork->UDPClient().Send3(IP, Port, Len, Data);
    IStreamTransport* stream = FNetwork->StreamClient();
    return stream && stream->Post(TStreamPath{}, IP, Port, FrameCheckScheme2, Len, Data);
}

bool TFtpManager::SendSearch(const TMD5Digest& Digest, int32_t UnansweredCount, uint32_t& ServerIP,
                             uint16_t& ServerPort) {
    ServerIP = 0;
    ServerPort = 0;
    if (!FNetwork) return false;
    TSearchRequest request;
    request.Digest = Digest;
    request.UserID = FNetwork->GetUserID();
    request.NatType = FNetwork->GetNatType();
    uint8_t buffer[SearchRequestSize];
    const int32_t length = BuildSearchRequest(request, buffer, sizeof buffer);
    const auto mode = static_cast<uint8_t>(std::clamp(UnansweredCount, 0, MaxServiceMode));
    TServiceTarget target;
    const bool sent = length > 0 && FNetwork->SendToService(DigestByteSum(Digest), SearchServiceCommand, mode,
                                                            length, buffer, &target);
    // The answer is labelled with the server's address also when it comes
    // back through a proxy or a transfer relay.
    ServerIP = target.ServerIP;
    ServerPort = target.ServerPort;
    return sent;
}

bool TFtpManager::SendDirectConnect(uint32_t IP, uint16_t Port, const TMD5Digest& Digest, uint32_t FileSize,
                                    int Attempt) {
    if (!FNetwork) return false;
    TConnectRequest request;
    request.Digest = Digest;
    request.FileSize = FileSize;
    request.UserID = FNetwork->GetUserID();
    request.NatType = FNetwork->GetNatType();
    uint8_t buffer[ConnectRequestSize];
    const int32_t length = BuildConnectRequest(request, buffer, sizeof buffer);
    return SendPeer(IP, Port, buffer, length, Attempt);
}

bool TFtpManager::SendRelayedConnect(const TOwnerEntry& Owner, const TMD5Digest& Digest, uint32_t FileSize,
                                     TDownFile* Sender) {
    if (!FNetwork) return false;
    TRelayedConnectRequest request;
    request.Digest = Digest;
    request.FileSize = FileSize;
    request.UserID = FNetwork->GetUserID();
    request.PublicIP = FNetwork->GetPublicIP();
    request.PublicPort = FNetwork->GetPublicPort();
    request.OwnerID = Owner.UserID;
    uint8_t buffer[RelayedConnectRequestSize];
    const int32_t length = BuildRelayedConnectRequest(request, buffer, sizeof buffer);
    if (length <= 0) return false;
    if (Owner.IP != 0 && Owner.Port != 0) {
        if (!OnSendByProxy) return false;
        bool sent = false;
        OnSendByProxy(Sender, Owner.UserID, Owner.IP, Owner.Port, buffer, length, sent);
        return sent;
    }
    return FNetwork->SendToService(static_cast<uint32_t>(Owner.UserID), RelayServiceCommand, 0, length,
                                   buffer);
}

bool TFtpManager::SendBlockRequest(uint32_t IP, uint16_t Port, const TMD5Digest& Digest,
                                   const int32_t* Indices, int Count, int Attempt, uint64_t Nonce) {
    if (!FNetwork || Count < 0 || Count > LargeRequestBlocks) return false;
    uint8_t buffer[BlockRequestHeaderSize + LargeRequestBlocks * 4 + ExchangeNonceSize];
    const int32_t length = BuildBlockRequest(Digest, FNetwork->GetUserID(), 0, Indices, Count, buffer,
                                             sizeof buffer, Nonce);
    return SendPeer(IP, Port, buffer, length, Attempt);
}

// --- The downloading side's answers ---

TDownFile* TFtpManager::FileOfDigest(const TMD5Digest& Digest) {
    int index = -1;
    TDownTask* task = FindTask(Digest, 0, &index);
    return task && index >= 0 ? task->FileOf(index) : nullptr;
}

class TFtpManager::TDirectCall {
public:
    explicit TDirectCall(TFtpManager& AOwner) : FOwner(AOwner) { FOwner.FDirectCalls.fetch_add(1); }
    ~TDirectCall() { FOwner.FDirectCalls.fetch_sub(1); }
    TDirectCall(const TDirectCall&) = delete;
    TDirectCall& operator=(const TDirectCall&) = delete;
    bool Allowed() const { return FOwner.FTakeDirect.load(); }

private:
    TFtpManager& FOwner;
};

void TFtpManager::HandleSearchAnswer(Platform::TThread*, void* Param, int32_t ParamSize) {
    const uint32_t received = Platform::GetTickCount();
    const TNetMessage* m = MessageOf(Param, ParamSize);
    TSearchAnswer answer;
    if (!m || !ParseSearchAnswer(m->Payload, m->PayloadLength, answer)) return;
    TQXLock g(FDownObject);
    if (TDownFile* file = FileOfDigest(answer.Digest)) {
        WakeScheduler();
        file->HandleSearchAnswer(m->IP, m->Port, received, answer);
    }
}

void TFtpManager::HandleConnectAnswer(Platform::TThread*, void* Param, int32_t ParamSize) {
    const TDirectCall call(*this);
    if (!call.Allowed()) return;
    const uint32_t received = Platform::GetTickCount();
    const TNetMessage* m = MessageOf(Param, ParamSize);
    TConnectAnswer answer;
    if (!m || !ParseConnectAnswer(m->Payload, m->PayloadLength, answer)) return;
    // The answer to a challenge proves its address; what waited for that goes now.
    std::function<void()> held;
    if (!CameByTcp(*m) && FLedger.Answered(m->IP, m->Port, answer.Digest, received, held)) {
        if (held) held();
        return;
    }
    TQXLock g(FDownObject);
    if (TDownFile* file = FileOfDigest(answer.Digest)) {
        WakeScheduler();
        file->HandleConnectAnswer(m->IP, m->Port, received, answer);
    }
}

void TFtpManager::HandleBlockData(Platform::TThread*, void* Param, int32_t ParamSize) {
    const TDirectCall call(*this);
    if (!call.Allowed()) return;
    const TNetMessage* m = MessageOf(Param, ParamSize);
    // One record per thread: its list of pieces keeps its room from message to message.
    thread_local TBlockData data;
    if (m) CountBlockMessage(m->PayloadLength);
    if (!m || !ParseBlockData(m->Payload, m->PayloadLength, CameByTcp(*m), data)) return;
    TDownWriteBatch writes;
    {
        TQXLock g(FDownObject);
        TDownFile* file = FileOfDigest(data.Digest);
        if (!file) return;
        WakeScheduler();
        file->HandleBlockData(m->IP, m->Port, data);
        writes = file->TakeWrites();
    }
    // Written with no engine lock held; the file counts the blocks once they are on disk.
    CompleteWrites(writes);
}

void TFtpManager::CountBlockMessage(int32_t PayloadLength) {
    FBlockMessagesIn.fetch_add(1, std::memory_order_relaxed);
    if (PayloadLength > BlockMessageHeaderSize)
        FBlockBytesIn.fetch_add(PayloadLength - BlockMessageHeaderSize, std::memory_order_relaxed);
}

void TFtpManager::HandleBlockBatch(const TUdpBlockDatagram* Datagrams, int Count) {
    const TDirectCall call(*this);
    if (!call.Allowed()) return;
    thread_local TBlockData data;
    std::vector<TDownWriteBatch> writes;
    {
        TQXLock g(FDownObject);
        // The datagrams of one file come in runs: its file is looked up once per run.
        TDownFile* file = nullptr;
        TMD5Digest digest{};
        bool looked = false;
        for (int i = 0; i < Count; ++i) {
            const TUdpBlockDatagram& d = Datagrams[i];
            CountBlockMessage(d.Length);
            if (!ParseBlockData(d.Payload, d.Length, false, data)) continue;
            if (!looked || data.Digest != digest) {
                if (file) writes.push_back(file->TakeWrites());
                digest = data.Digest;
                looked = true;
                file = FileOfDigest(digest);
            }
            if (file) file->HandleBlockData(d.IP, d.Port, data);
        }
        if (file) writes.push_back(file->TakeWrites());
        if (looked) WakeScheduler();
    }
    // Written with no engine lock held (here: a hand-over to another thread
    // cost more CPU than it saved); each file counts its blocks once they are on disk.
    for (TDownWriteBatch& w : writes)
        CompleteWrites(w);
}

// --- Connect answers ---

bool TFtpManager::IsApeChannel(const std::string& Path, int64_t Size) {
    const std::string ext = WideExtractFileExt(Path);
    if (ext.empty()) return Size >= FtpApeChannelMinSize;
    return Platform::SameText(ext, ".APE") || Platform::SameText(ext, ".FLA") ||
           Platform::SameText(ext, ".FLAC");
}

uint8_t TFtpManager::ConnectStatusFor(bool Valid, const std::string& Path, int64_t Size) {
    if (!Valid) return ConnectStatusNoFile;
    const int32_t count = FUpFileCount.load();
    const int32_t limit = FMaxUpFileCount.load();
    if (count < limit) return ConnectStatusOK;
    if (IsApeChannel(Path, Size) && count < limit + 1) {
        WriteLog(SApeChannelCheck);
        return ConnectStatusOK;
    }
    return ConnectStatusNoSlot;
}

void TFtpManager::SendConnectAnswer(const TNetMessage& M, TAnswerRoute Route, uint32_t IP, uint16_t Port,
                                    int32_t RequesterID, const TMD5Digest& Digest, uint8_t Tag,
                                    bool Checked) {
    if (!FNetwork) return;
    TConnectAnswer answer;
    answer.Digest = Digest;
    answer.OwnerID = FNetwork->GetUserID();
    answer.Tag = Tag;
    answer.Status = ConnectStatusNoSlot;
    answer.Size = 0;
    if (Checked) {
        std::string path;
        int64_t size = 0;
        int32_t timeLength = 0;
        // A copy too large for the answer's size field is not offered: a
        // downloader would take the cut size for the file's. It comes by HTTP.
        const bool valid = CheckLocalCopy(Digest, path, size, timeLength) && size <= PeerMaxFileSize;
        // A requester that still holds an upload of this file (it came back
        // after losing its connection) is served by that upload: it needs no
        // new slot.
        answer.Status =
            valid && HoldsUpload(RequesterID, Digest) ? ConnectStatusOK : ConnectStatusFor(valid, path, size);
        // With every slot taken, a holder may yield to this requester when
        // its first block request comes.
        if (answer.Status == ConnectStatusNoSlot && WouldYieldPlace(IP, RequesterID))
            answer.Status = ConnectStatusOK;
        if (valid) {
            answer.Size = static_cast<uint32_t>(size);
            answer.FileName = Platform::Utf8ToGbk(WideExtractFileName(path));
        }
    }
    const bool tcp = Route != TAnswerRoute::Udp;
    if (answer.Status == ConnectStatusOK && FLargeRequests.load()) {
        answer.MaxBlocks = LargeRequestBlocks;
        answer.Nonce = GrantNonce(RequesterID, Digest, IP, Port, tcp);
    }
    uint8_t buffer[ConnectAnswerMaxSize];
    const int32_t length = BuildConnectAnswer(answer, buffer, sizeof buffer);
    if (length <= 0) return;
    bool sent = false;
    if (Route == TAnswerRoute::Udp) {
        // A datagram names any sender: an address that has not shown it is
        // a peer gets at most twice what came in its name, and a grant
        // waits for its challenge's answer when the 51 does not fit that.
        const uint32_t now = Platform::GetTickCount();
        if (answer.Status == ConnectStatusOK) ChallengeAddress(IP, Port, now);
        if (!FLedger.Spend(IP, Port, length + IdHeaderSize, now)) {
            // A proven address whose pace is spent asks again.
            if (answer.Status == ConnectStatusOK && !FLedger.Proven(IP, Port, now)) {
                auto resend = [this, IP, Port, RequesterID, Digest, Tag, Checked] {
                    static const TNetMessage none{};
                    SendConnectAnswer(none, TAnswerRoute::Udp, IP, Port, RequesterID, Digest, Tag, Checked);
                };
                // The challenge's answer is taken on the receiving thread and
                // may have come before this: then the address is proven and
                // the grant goes now, or it would wait for nothing.
                if (!FLedger.Hold(IP, Port, resend, now)) resend();
            }
            return;
        }
    }
    // Only a requester that was told it may download is served blocks. The
    // exchange is remembered before the answer goes: block requests are
    // handled on the receiving threads, and the first one may come back
    // before this thread would have come to it.
    const bool fresh =
        answer.Status == ConnectStatusOK && AddGrant(RequesterID, Digest, IP, Port, tcp, answer.Nonce);
    switch (Route) {
    case TAnswerRoute::Reply:
        sent = FNetwork->Reply(M, buffer, length);
        break;
    case TAnswerRoute::Post:
        if (IStreamTransport* stream = FNetwork->StreamClient())
            sent = Port != 0 && stream->Post(TStreamPath{}, IP, Port, FrameCheckScheme2, length, buffer);
        break;
    case TAnswerRoute::Udp:
        sent = FNetwork->Send3(IP, Port, 0, 0, length, buffer);
        break;
    }
    if (!sent && fresh) DropGrant(RequesterID, Digest, IP, Port, tcp);
}

void TFtpManager::ChallengeAddress(uint32_t IP, uint16_t Port, uint32_t Now) {
    TConnectRequest challenge;
    if (!FNetwork || !FLedger.TakeChallenge(IP, Port, Now, challenge.Digest)) return;
    challenge.UserID = FNetwork->GetUserID();
    challenge.NatType = FNetwork->GetNatType();
    uint8_t buffer[ConnectRequestSize];
    const int32_t length = BuildConnectRequest(challenge, buffer, sizeof buffer);
    if (length > 0) FNetwork->Send3(IP, Port, 0, 0, length, buffer);
}

void TFtpManager::NewCheckSUMID(const void* Message, int32_t Size) {
    const TNetMessage* m = MessageOf(Message, Size);
    if (!m || m->PayloadLength <= ConnectRequestMinIgnored) return;
    if (!CameByTcp(*m)) FLedger.Received(m->IP, m->Port, m->PayloadLength + IdHeaderSize, Platform::GetTickCount());
    TConnectRequest request;
    if (!ParseConnectRequest(m->Payload, m->PayloadLength, request)) return;
    SendConnectAnswer(*m, CameByTcp(*m) ? TAnswerRoute::Reply : TAnswerRoute::Udp, m->IP, m->Port,
                      request.UserID, request.Digest, request.Tag, true);
}

void TFtpManager::AnswerRelayData(const uint8_t* Data, uint16_t SourcePort, uint32_t SourceIP, int32_t Length) {
    try {
        if (Data == nullptr || Length < static_cast<int32_t>(sizeof(uint16_t)) || Length > MaxNetPayload) return;
        const uint16_t command = static_cast<uint16_t>(Data[0] | Data[1] << 8);
        // The two words of the engine's requests that travel as relay data.
        constexpr uint16_t RelayedRequestWord = 18;
        if (command != RelayedRequestWord && command != PeerCmdRelayConnect) return;
        auto message = std::make_unique<TNetMessage>();
        message->IP = SourceIP;
        message->Port = SourcePort;
        message->PayloadLength = Length;
        std::memcpy(message->Payload, Data, static_cast<size_t>(Length));
        AnswerConnectRequest(message.get(), NetMessageSize(*message));
    } catch (...) {
        // A broken request changes nothing.
    }
}

void TFtpManager::AnswerConnectRequest(const void* Message, int32_t Size) {
    const TNetMessage* m = MessageOf(Message, Size);
    TRelayedConnectRequest request;
    if (!m || !ParseRelayedConnectRequest(m->Payload, m->PayloadLength, request)) return;
    // The request names where the answer goes: only where anybody may make
    // this client send (never its own services, a broadcast, or a private
    // network named by a stranger).
    if (!FNetwork || !FNetwork->MaySendOnBehalf(request.PublicIP, request.PublicPort, m->IP)) return;
    // The answer goes to the address the request names: that address is credited.
    if (!CameByTcp(*m))
        FLedger.Received(request.PublicIP, request.PublicPort, m->PayloadLength + IdHeaderSize,
                         Platform::GetTickCount());
    const bool slot = FUpFileCount.load() < FMaxUpFileCount.load() ||
                      HoldsUpload(request.UserID, request.Digest) ||
                      WouldYieldPlace(request.PublicIP, request.UserID);
    SendConnectAnswer(*m, CameByTcp(*m) ? TAnswerRoute::Post : TAnswerRoute::Udp, request.PublicIP,
                      request.PublicPort, request.UserID, request.Digest, request.Tag, slot);
}

void TFtpManager::HandleConnectRequest(Platform::TThread*, void* Param, int32_t ParamSize) {
    NewCheckSUMID(Param, ParamSize);
}

void TFtpManager::HandleRelayConnect(Platform::TThread*, void* Param, int32_t ParamSize) {
    AnswerConnectRequest(Param, ParamSize);
}

// --- Connect exchanges ---

void TFtpManager::DropGrant(int32_t UserID, const TMD5Digest& Digest, uint32_t IP, uint16_t Port, bool Tcp) {
    TQXLock g(FUpObject);
    std::erase_if(FGrants, [&](const TConnectGrant& grant) {
        return grant.UserID == UserID && grant.Digest == Digest && grant.IP == IP && grant.Port == Port &&
               grant.Tcp == Tcp;
    });
}

uint64_t TFtpManager::GrantNonce(int32_t UserID, const TMD5Digest& Digest, uint32_t IP, uint16_t Port,
                                 bool Tcp) {
    {
        TQXLock g(FUpObject);
        for (const TConnectGrant& grant : FGrants)
            if (grant.UserID == UserID && grant.Digest == Digest && grant.IP == IP && grant.Port == Port &&
                grant.Tcp == Tcp && grant.Nonce != 0)
                return grant.Nonce;
    }
    return DrawExchangeNonce();
}

bool TFtpManager::AddGrant(int32_t UserID, const TMD5Digest& Digest, uint32_t IP, uint16_t Port, bool Tcp,
                           uint64_t Nonce) {
    const uint32_t now = Platform::GetTickCount();
    TQXLock g(FUpObject);
    for (TConnectGrant& grant : FGrants)
        if (grant.UserID == UserID && grant.Digest == Digest && grant.IP == IP && grant.Port == Port &&
            grant.Tcp == Tcp) {
            grant.Tick = now;
            if (Nonce != 0) grant.Nonce = Nonce;
            return false;
        }
    if (FGrants.size() >= FtpMaxConnectGrants) {
        auto oldest = std::max_element(FGrants.begin(), FGrants.end(), [&](const auto& a, const auto& b) {
            return Platform::TickElapsed(a.Tick, now) < Platform::TickElapsed(b.Tick, now);
        });
        FGrants.erase(oldest);
    }
    FGrants.push_back(TConnectGrant{UserID, Digest, IP, Port, Tcp, now, Nonce});
    return true;
}

TFtpManager::TConnectGrant* TFtpManager::FindGrantLocked(int32_t UserID, const TMD5Digest& Digest,
                                                         const TNetMessage& M) {
    // A TCP exchange or request comes from a port of the moment: the address alone counts then.
    for (TConnectGrant& grant : FGrants)
        if (grant.UserID == UserID && grant.Digest == Digest && grant.IP == M.IP &&
            (grant.Port == M.Port || grant.Tcp || CameByTcp(M))) {
            grant.Tick = Platform::GetTickCount();
            return &grant;
        }
    return nullptr;
}

void TFtpManager::DropGrantsLocked(int32_t UserID, const TMD5Digest& Digest) {
    std::erase_if(FGrants, [&](const TConnectGrant& g) { return g.UserID == UserID && g.Digest == Digest; });
}

// --- Uploads ---

TUpFile::TUpFile(int32_t AUserID, const TMD5Digest& ADigest, const std::string& APath, int64_t ASize)
    : UserID(AUserID), Digest(ADigest), FullPath(APath), FileSize(ASize) {
    CreationTick = LastActivityTick = Platform::GetTickCount();
    try {
        Fd = ::open(FullPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (Fd < 0)
            throw Platform::EFOpenError(Platform::Format("Cannot open file \"%s\". %s", FullPath.c_str(),
                                                         Platform::SysErrorMessage(errno).c_str()));
        struct stat st;
        if (::fstat(Fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<int64_t>(st.st_size) != FileSize)
            throw Platform::EFOpenError(
                Platform::Format("Cannot open file \"%s\". Not the shared file", FullPath.c_str()));
        BlockCount = static_cast<int32_t>(std::min<int64_t>((FileSize + PeerBlockSize - 1) / PeerBlockSize,
                                                            std::numeric_limits<int32_t>::max()));
    } catch (const std::exception& e) {
        ReportException(e);
        if (Fd >= 0) ::close(Fd);
        Fd = -1;
        BlockCount = 0;
    }
}

TUpFile::~TUpFile() {
    if (Fd >= 0) ::close(Fd);
}

int32_t TUpFile::ReadBlocks(const int32_t* Indices, int Count, uint8_t* Out, int32_t Capacity, int& Blocks) {
    Blocks = 0;
    int32_t length = 0;
    const uint32_t now = Platform::GetTickCount();
    const auto put = [&](int32_t Index, ssize_t Got) {
        const auto blockLength = static_cast<uint16_t>(Got);
        std::memcpy(Out + length, &Index, sizeof Index);
        std::memcpy(Out + length + sizeof Index, &blockLength, sizeof blockLength);
        length += BlockEntryHeaderSize + static_cast<int32_t>(Got);
        BytesServed += Got;
        ++Blocks;
    };
    const auto wantedOf = [&](int32_t Index) {
        if (Fd < 0 || Index < 0 || Index >= BlockCount) return int32_t{0};
        return static_cast<int32_t>(
            std::min<int64_t>(PeerBlockSize, FileSize - int64_t(Index) * PeerBlockSize));
    };
    constexpr int MaxRun = 64;
    for (int i = 0; i < Count;) {
        LastActivityTick = now;
        const int32_t first = Indices[i];
        const int32_t wanted = wantedOf(first);
        if (wanted <= 0) {
            ++i;
            continue;
        }
        // A request for more than the answer holds is cut to what fits.
        if (length + BlockEntryHeaderSize + wanted > Capacity) break;
        // The run of consecutive blocks from here is read with one positioned
        // read, straight into the entries' places (and without moving a
        // shared file position).
        iovec parts[MaxRun];
        int n = 0;
        int32_t at = length;
        int64_t total = 0;
        while (i + n < Count && n < MaxRun && Indices[i + n] == first + n) {
            const int32_t w = wantedOf(first + n);
            if (w <= 0 || at + BlockEntryHeaderSize + w > Capacity) break;
            parts[n] = {Out + at + BlockEntryHeaderSize, static_cast<size_t>(w)};
            at += BlockEntryHeaderSize + w;
            total += w;
            ++n;
        }
        const ssize_t got = preadv(Fd, parts, n, static_cast<off_t>(int64_t(first) * PeerBlockSize));
        if (got == total) {
            for (int k = 0; k < n; ++k) {
                LastActivityTick = now;
                put(first + k, static_cast<ssize_t>(parts[k].iov_len));
            }
            i += n;
            continue;
        }
        // A short read: the run's blocks one at a time, so that what can be read is.
        for (int k = 0; k < n; ++k, ++i) {
            const int32_t index = first + k;
            const int32_t w = wantedOf(index);
            const ssize_t one = pread(Fd, Out + length + BlockEntryHeaderSize, static_cast<size_t>(w),
                                      static_cast<off_t>(int64_t(index) * PeerBlockSize));
            if (one > 0) put(index, one);
        }
    }
    return length;
}

bool TFtpManager::HoldsUpload(int32_t RequesterID, const TMD5Digest& Digest) {
    TQXLock g(FUpObject);
    return FindUploadLocked(RequesterID, Digest) != nullptr;
}

TUpFile* TFtpManager::FindUploadLocked(int32_t UserID, const TMD5Digest& Digest) {
    for (auto& up : FUpFiles)
        if (up->UserID == UserID && up->Digest == Digest) return up.get();
    return nullptr;
}

int TFtpManager::YieldingUploadLocked(uint32_t IP, int32_t UserID, bool Proven, uint32_t Now) {
    std::vector<TPlaceHolder> holders;
    holders.reserve(FUpFiles.size());
    for (const auto& up : FUpFiles)
        holders.push_back(
            TPlaceHolder{up->IP, up->UserID, up->Proven, up->LastActivityTick, up->CreationTick});
    return ChooseYieldingPlace(holders, TPlaceRequest{IP, UserID, Proven}, Now,
                               TFairPlacesRules{FtpUploadYieldIdleMs, FUploadTurnMs.load()});
}

bool TFtpManager::WouldYieldPlace(uint32_t IP, int32_t UserID) {
    TQXLock g(FUpObject);
    if (static_cast<int32_t>(FUpFiles.size()) < FMaxUpFileCount.load()) return true;
    return YieldingUploadLocked(IP, UserID, true, Platform::GetTickCount()) >= 0;
}

TUpFile* TFtpManager::CreateUploadLocked(int32_t UserID, const TMD5Digest& Digest, bool AllowApeChannel,
                                         uint32_t IP, bool Proven) {
    if (MD5DigestIsEmpty(Digest)) return nullptr;
    std::string path;
    int64_t size = 0;
    int32_t timeLength = 0;
    if (OnLocateFile) OnLocateFile(this, Digest, path, size, timeLength);
    if (path.empty() || size <= 0 || !WideFileExists(path)) return nullptr;
    const auto count = static_cast<int32_t>(FUpFiles.size());
    const int32_t limit = FMaxUpFileCount.load();
    if (count >= limit) {
        if (AllowApeChannel && IsApeChannel(path, size) && count < limit + 1) {
            WriteLogFmt(SApeChannelCreate, UserID);
        } else {
            // Every slot is taken: one whose holder yields to this requester
            // is handed over, else the requester waits. The holder's exchange
            // ends with it, so its later requests do not take the slot back.
            const int yielding = YieldingUploadLocked(IP, UserID, Proven, Platform::GetTickCount());
            if (yielding < 0) return nullptr;
            const TUpFile& gone = *FUpFiles[static_cast<size_t>(yielding)];
            WriteLogFmt(SUploaderDestroy, gone.UserID);
            DropGrantsLocked(gone.UserID, gone.Digest);
            FUpFiles.erase(FUpFiles.begin() + yielding);
        }
    }
    FUpFiles.push_back(std::make_unique<TUpFile>(UserID, Digest, path, size));
    FUpFiles.back()->IP = IP;
    FUpFiles.back()->Proven = Proven;
    FUpFileCount.store(static_cast<int32_t>(FUpFiles.size()));
    return FUpFiles.back().get();
}

int64_t TFtpManager::PeerAllowanceLocked(uint32_t IP, uint32_t Now, TPeerRate*& Slot) {
    Slot = nullptr;
    TPeerRate* oldest = nullptr;
    for (TPeerRate& p : FPeerRates) {
        if (p.Used && p.IP == IP) {
            Slot = &p;
            break;
        }
        if (!p.Used) {
            if (!oldest || oldest->Used) oldest = &p;
        } else if (!oldest || (oldest->Used && Platform::TickElapsed(p.WindowTick, Now) >
                                                   Platform::TickElapsed(oldest->WindowTick, Now))) {
            oldest = &p;
        }
    }
    if (!Slot) {
        Slot = oldest;
        *Slot = TPeerRate{IP, Now, 0, true};
    }
    if (Platform::TickElapsed(Slot->WindowTick, Now) >= PeerRateWindowMs) {
        Slot->WindowTick = Now;
        Slot->Blocks = 0;
    }
    return std::max<int64_t>(FPeerUploadLimit.load() - Slot->Blocks, 0);
}

void TFtpManager::SetPeerUploadLimit(int64_t BlocksPerSecond) {
    FPeerUploadLimit.store(std::max<int64_t>(BlocksPerSecond, 1));
}

int TFtpManager::ServeLocked(const TNetMessage& M, const TBlockRequest& R, bool AllowApeChannel,
                             int32_t AnswerSize, bool Proven) {
    const uint32_t now = Platform::GetTickCount();
    if (!Proven) {
        // Nothing is read for an address that has no room for a block.
        ChallengeAddress(M.IP, M.Port, now);
        if (FLedger.Allowance(M.IP, M.Port, now) <= BlockDataHeaderSize) return 0;
    }
    TUpFile* up = FindUploadLocked(R.UserID, R.Digest);
    if (!up) up = CreateUploadLocked(R.UserID, R.Digest, AllowApeChannel, M.IP, Proven);
    if (!up) return 0;
    up->Tag = R.Tag;
    up->LastActivityTick = now;
    up->Proven = up->Proven || Proven;
    TPeerRate* rate = nullptr;
    const int64_t allowance = PeerAllowanceLocked(M.IP, now, rate);
    // A longer request than the answer holds is cut to what fits. Longer
    // requests than the older kind's belong to the exchange that announced
    // them: without its nonce, and for an engine of the older kind, a request
    // is cut to the older limit.
    const int64_t most = FLargeRequests.load() && Proven ? MaxServedBlocks : MaxRequestBlocks;
    const auto count =
        static_cast<int>(std::min<int64_t>({static_cast<int64_t>(R.Indices.size()), most, allowance}));
    int32_t capacity = std::min<int32_t>(AnswerSize, static_cast<int32_t>(FAnswer.size()));
    if (CameByTcp(M))
        capacity = std::min({capacity, TcpBlockTotalMax, TcpBlockMessageSize - BlockDataHeaderSize});
    int blocks = 0;
    const int32_t length = up->ReadBlocks(R.Indices.data(), count, FAnswer.data(), capacity, blocks);
    rate->Blocks += blocks;
    if (blocks > 0) SendBlocksLocked(M, *up, FAnswer.data(), length, blocks, Proven);
    return blocks;
}

void TFtpManager::SendBlocksLocked(const TNetMessage& M, const TUpFile& Up, const uint8_t* Entries,
                                   int32_t Length, int Blocks, bool Proven) {
    if (!FNetwork) return;
    const int32_t own = FNetwork->GetUserID();
    int64_t sent = 0;
    if (CameByTcp(M)) {
        IStreamTransport* stream = FNetwork->StreamClient();
        const int32_t size =
            BuildBlockDatagramTcp(Up.Digest, own, Up.Tag, Blocks, Entries, Length, FTcpAnswer.data(),
                                  static_cast<int32_t>(FTcpAnswer.size()));
        if (size > 0 && stream && stream->ReplyOnConnection(M, FrameCheckBlock, size, FTcpAnswer.data()))
            sent = Length - int64_t(Blocks) * BlockEntryHeaderSize;
    } else {
        // One datagram per block (the wire is unchanged), all of them handed
        // to the socket at once.
        TUDPClient& udp = FNetwork->UDPClient();
        const uint8_t* datas[MaxServedBlocks];
        int32_t sizes[MaxServedBlocks];
        int32_t lengths[MaxServedBlocks];
        int count = 0;
        const uint32_t now = Platform::GetTickCount();
        int64_t total = 0;
        for (int32_t at = 0; at + BlockEntryHeaderSize <= Length && count < MaxServedBlocks;) {
            int32_t index;
            uint16_t blockLength;
            std::memcpy(&index, Entries + at, sizeof index);
            std::memcpy(&blockLength, Entries + at + sizeof index, sizeof blockLength);
            const uint8_t* data = Entries + at + BlockEntryHeaderSize;
            at += BlockEntryHeaderSize + blockLength;
            uint8_t* out = FDatagrams.data() + size_t(count) * BlockDatagramMaxSize;
            const int32_t size = BuildBlockDatagram(Up.Digest, own, Up.Tag, index, data, blockLength, out,
                                                    BlockDatagramMaxSize);
            if (size <= 0) continue;
            datas[count] = out;
            sizes[count] = size;
            lengths[count] = blockLength;
            total += size;
            ++count;
        }
        // A proven requester takes the whole answer at once; any other as
        // many datagrams as its address's allowance holds.
        if (!FLedger.Spend(M.IP, M.Port, total, now, Proven)) {
            int allowed = 0;
            while (allowed < count && FLedger.Spend(M.IP, M.Port, sizes[allowed], now))
                ++allowed;
            count = allowed;
        }
        const int done = udp.SendRawBatch(M.IP, M.Port, count, datas, sizes);
        for (int i = 0; i < done; ++i)
            sent += lengths[i];
    }
    if (sent > 0) AddServedBytes(sent);
}

void TFtpManager::HandleBlockRequest(Platform::TThread*, void* Param, int32_t ParamSize) {
    const TDirectCall call(*this);
    if (!call.Allowed()) return;
    const TNetMessage* m = MessageOf(Param, ParamSize);
    if (!m) return;
    struct TCounted {
        std::atomic<int64_t>& Count;
        ~TCounted() { Count.fetch_add(1, std::memory_order_release); }
    } counted{FBlockRequestsHandled};
    // One record per thread: its index list keeps its room from request to request.
    thread_local TBlockRequest request;
    if (!ParseBlockRequest(m->Payload, m->PayloadLength, request) || request.UserID < 0) return;
    if (!CameByTcp(*m)) FLedger.Received(m->IP, m->Port, m->PayloadLength + IdHeaderSize, Platform::GetTickCount());
    if (request.Indices.size() == 1 &&
        (request.Indices[0] == BlockIndexProbeA || request.Indices[0] == BlockIndexProbeB))
        return;
    std::unique_ptr<TUpFile> closed;
    {
        TQXLock g(FUpObject);
        // Blocks go only where a connect exchange allowed them; at full
        // speed only to a requester that echoes the exchange's nonce.
        const TConnectGrant* grant = FindGrantLocked(request.UserID, request.Digest, *m);
        if (!grant) return;
        const bool proven = CameByTcp(*m) || (request.Nonce != 0 && request.Nonce == grant->Nonce);
        if (request.Indices.empty()) {
            auto it = std::find_if(FUpFiles.begin(), FUpFiles.end(), [&](const auto& up) {
                return up->UserID == request.UserID && up->Digest == request.Digest;
            });
            if (it != FUpFiles.end()) {
                closed = std::move(*it);
                FUpFiles.erase(it);
                FUpFileCount.store(static_cast<int32_t>(FUpFiles.size()));
            }
            DropGrantsLocked(request.UserID, request.Digest);
        } else {
            const bool local = IsLocalAddress(m->IP);
            if (FUploadBudget.load() > 0 || local) {
                const int blocks = ServeLocked(*m, request, true, UploadAnswerSize, proven);
                if (!local && blocks > 0) {
                    const int64_t left = FUploadBudget.fetch_sub(blocks) - blocks;
                    if (left < 0) FUploadOverdraft.store(left);
                }
            } else if (request.Indices.size() >= 2 &&
                       FDeferredRequests.size() < static_cast<size_t>(MaxDeferredRequests)) {
                const auto* bytes = reinterpret_cast<const uint8_t*>(m);
                FDeferredRequests.emplace_front(bytes, bytes + NetMessageSize(*m));
                WriteLog(SCanBuffer);
            } else {
                WriteLog(SCannotBuffer);
            }
        }
    }
    if (!closed) return;
    TUpFileNotification notification;
    notification.FullPath = closed->FullPath;
    notification.FileSize = closed->FileSize;
    notification.Digest = closed->Digest;
    closed.reset();
    if (OnUpFinish) OnUpFinish(this, notification);
}

void TFtpManager::MaintainUploads() {
    const uint64_t now64 = Platform::GetTickCount64();
    const uint32_t now = static_cast<uint32_t>(now64);
    {
        TQXLock g(FUpObject);
        if (now64 >= FNextUploadCheck) {
            uint32_t idlest = 0;
            for (size_t i = FUpFiles.size(); i-- > 0;) {
                TUpFile& up = *FUpFiles[i];
                const uint32_t idle = Platform::TickElapsed(up.LastActivityTick, now);
                if (idle > UploadIdleMs) {
                    WriteLogFmt(SUploaderDestroy, up.UserID);
                    DropGrantsLocked(up.UserID, up.Digest);
                    FUpFiles.erase(FUpFiles.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                idlest = std::max(idlest, idle);
            }
            FNextUploadCheck = now64 - idlest + UploadIdleMs;
            FUpFileCount.store(static_cast<int32_t>(FUpFiles.size()));
        }
        // Exchanges that no upload followed are forgotten after the same idle time.
        std::erase_if(FGrants, [&](const TConnectGrant& grant) {
            return Platform::TickElapsed(grant.Tick, now) > UploadIdleMs &&
                   !FindUploadLocked(grant.UserID, grant.Digest);
        });
    }
    ServeDeferredRequests();
}

void TFtpManager::ServeDeferredRequests() {
    TQXLock g(FUpObject);
    thread_local TBlockRequest request;
    while (!FDeferredRequests.empty()) {
        const TNetMessage* waiting =
            MessageOf(FDeferredRequests.back().data(), static_cast<int32_t>(FDeferredRequests.back().size()));
        const bool local = waiting && IsLocalAddress(waiting->IP);
        if (waiting && !local && FUploadBudget.load() <= 0) break;
        const std::vector<uint8_t> record = std::move(FDeferredRequests.back());
        FDeferredRequests.pop_back();
        if (!waiting) continue;
        const auto* m = reinterpret_cast<const TNetMessage*>(record.data());
        int blocks = 0;
        const TConnectGrant* grant = nullptr;
        if (ParseBlockRequest(m->Payload, m->PayloadLength, request) && !request.Indices.empty() &&
            (grant = FindGrantLocked(request.UserID, request.Digest, *m)) != nullptr) {
            const bool proven = CameByTcp(*m) || (request.Nonce != 0 && request.Nonce == grant->Nonce);
            blocks = ServeLocked(*m, request, false, DeferredAnswerSize, proven);
        }
        if (local) continue;
        const int64_t left = FUploadBudget.fetch_sub(blocks) - blocks;
        if (left < 1) {
            FUploadOverdraft.store(std::min<int64_t>(left, 0));
            break;
        }
    }
}

int TFtpManager::DeferredRequestCount() {
    TQXLock g(FUpObject);
    return static_cast<int>(FDeferredRequests.size());
}
