#include "uQXThreadUtils.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Sync.h"
#include "Platform/Base/Tick.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/WindowTable.h"
#include "uQXCriticalSection.h"
#include "uQXExceptionLog.h"
#include "uQXLog.h"
#include "uQXObject.h"

using Platform::HWND;
using Platform::TComponent;
using Platform::TObject;
using Platform::TThread;

namespace {

constexpr const char* SWindowInvalid = "窗口无效, 不能执行 %s";
constexpr const char* SEventDeleted = "事件已经删除, 不能执行 %s";
constexpr const char* SComponentDestroying = "组件正在销毁, 不能执行 %s";
constexpr const char* SSyncWindowInvalid = "窗口无效, 不能执行: %p";
constexpr const char* SSyncNoMethod = "TQXThreadMgr.Sync_MainThread: not Assigned(AExecuteRecord.Method)";
constexpr const char* SNotWanted = "TQXThreadMgr: %s is no longer wanted, not executed";
constexpr const char* SMainThreadDidNotTake = "TQXThreadMgr: the main thread did not take the call of %s";
constexpr const char* SRemoveTasksLeft = "TQXThreadMgr.RemoveTasks: %s 未能结束";
constexpr const char* STerminateNewThreadsLeft = "TQXThreadMgr.TerminateNewThreads: %s 未能结束";
constexpr const char* SWorkerLeft = "TQXThreadMgr: worker %d, %s 未能结束";
constexpr const char* SWorkerPriority =
    "TQXThreadMgr: worker %d added; a priority above normal needs privileges this process does not have";
constexpr const char* SWindowLeft =
    "TQXThreadMgr: its window was not released (not destroyed in the main thread)";
constexpr const char* SNotMainThread = "TQXThreadMgr must be created in the main thread";
constexpr const char* SSyncLockName = "TQXThreadMgr.FSyncLock";
constexpr const char* SUnknownException = "Unknown exception";
constexpr const char* SUnknownClass = "Exception";

// The message through which a call reaches the main thread (wParam: the call's id).
constexpr Platform::UINT WM_EXECUTE_MAINTHREAD = Platform::WM_USER + 1;
// Waits that must notice progress look again at least this often.
constexpr uint32_t WaitSliceMs = 10;

std::atomic<TOwnerWindowFunc> g_OwnerWindowFunc{nullptr};
std::atomic<uint64_t> g_NextThreadSerial{1};

// Tasks and one-shot threads whose method the calling thread runs now, so
// that RemoveTasks called from inside one of them does not wait for itself.
thread_local std::vector<const void*> tl_RunningHere;

class TRunningHere {
public:
    explicit TRunningHere(const void* Work) { tl_RunningHere.push_back(Work); }
    ~TRunningHere() { tl_RunningHere.pop_back(); }
    TRunningHere(const TRunningHere&) = delete;
    TRunningHere& operator=(const TRunningHere&) = delete;
};

bool RunningHere(const void* Work) {
    return std::find(tl_RunningHere.begin(), tl_RunningHere.end(), Work) != tl_RunningHere.end();
}

// Called inside a catch handler.
void ReportCurrentException() {
    try {
        throw;
    } catch (const std::exception& e) {
        ReportException(e);
    } catch (...) {
        ReportException(0, 0, SUnknownException, SUnknownClass);
    }
}

std::vector<uint8_t> CopyBlock(const void* Param, int32_t ParamSize) {
    if (!Param || ParamSize <= 0) return {};
    const auto* bytes = static_cast<const uint8_t*>(Param);
    return std::vector<uint8_t>(bytes, bytes + ParamSize);
}

// Blocks of one size that go back to a shared stock when they are freed, up
// to Keep of them; the rest go back to the allocator.
template <size_t Size, size_t Keep>
class TBlockStock {
public:
    static constexpr size_t BlockSize = Size;

    static void* Take() {
        TBlockStock& stock = Instance();
        {
            std::lock_guard<std::mutex> guard(stock.FLock);
            if (!stock.FBlocks.empty()) {
                void* block = stock.FBlocks.back();
                stock.FBlocks.pop_back();
                return block;
            }
        }
        return ::operator new(Size);
    }

    static void Give(void* Block) {
        TBlockStock& stock = Instance();
        {
            std::lock_guard<std::mutex> guard(stock.FLock);
            if (stock.FBlocks.size() < Keep) {
                stock.FBlocks.push_back(Block);
                return;
            }
        }
        ::operator delete(Block);
    }

private:
    TBlockStock() { FBlocks.reserve(Keep); }
    // Never destroyed: tasks may still be freed while the process ends.
    static TBlockStock& Instance() {
        static TBlockStock* stock = new TBlockStock;
        return *stock;
    }

    std::mutex FLock;
    std::vector<void*> FBlocks;
};

// Room for one received datagram's message with its header, the most common
// parameter by far.
using TParamStock = TBlockStock<2048, 512>;

// Something that RemoveTasks or a shut-down may be waiting for has ended.
class TProgress {
public:
    uint64_t Generation() {
        std::lock_guard<std::mutex> guard(FLock);
        return FGeneration;
    }
    void Bump() {
        {
            std::lock_guard<std::mutex> guard(FLock);
            ++FGeneration;
        }
        FCond.notify_all();
    }
    void WaitForChange(uint64_t Seen, uint32_t TimeoutMs) {
        std::unique_lock<std::mutex> lock(FLock);
        FCond.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [&] { return FGeneration != Seen; });
    }

private:
    std::mutex FLock;
    std::condition_variable FCond;
    uint64_t FGeneration = 0;
};

// Waits (real time) until Done() or TimeoutMs. In the main thread its
// message queue runs meanwhile, so that a call handed to the main thread by
// the work being waited for can complete.
bool WaitUntil(const std::function<bool()>& Done, uint32_t TimeoutMs, TProgress& Progress) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        const uint64_t seen = Progress.Generation();
        if (Done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (Platform::IsMainThread()) {
            Platform::ProcessMessages();
            if (Done()) return true;
            Platform::MsgWaitForQueue(WaitSliceMs);
        } else {
            Progress.WaitForChange(seen, WaitSliceMs);
        }
    }
}

// Step 4 of running a task, in whichever thread makes the call.
void CallTask(TTaskItem& Task, TThread* Thread) {
    if (Task.Window != 0 && !Platform::IsWindow(Task.Window)) {
        WriteLogFmt(SWindowInvalid, Task.Method.CodeText().c_str());
        return;
    }
    if (OwnerIsDestroying(Task.Owner.load())) {
        WriteLogFmt(SComponentDestroying, Task.Method.CodeText().c_str());
        return;
    }
    if (Task.Deleted.load()) {
        WriteLogFmt(SEventDeleted, Task.Method.CodeText().c_str());
        return;
    }
    if (!Task.Guard.Allows()) {
        WriteLogFmt(SNotWanted, Task.Method.CodeText().c_str());
        return;
    }
    TRunningHere mark(&Task);
    try {
        Task.Method(Thread, Task.Param(), Task.ParamSize());
    } catch (...) {
        ReportCurrentException();
    }
}

// The first task of List that is due and that WorkerIndex may take, taken
// out of the list; nullptr when there is none. The caller holds the list's lock.
std::unique_ptr<TTaskItem> TakeDueTask(std::deque<std::unique_ptr<TTaskItem>>& List, int32_t WorkerIndex) {
    const uint32_t now = Platform::GetTickCount();
    for (auto it = List.begin(); it != List.end(); ++it) {
        TTaskItem& task = **it;
        if (!task.IsDue(now)) continue;
        if (task.WorkerIndex >= 0 && task.WorkerIndex != WorkerIndex) continue;
        std::unique_ptr<TTaskItem> taken = std::move(*it);
        List.erase(it);
        return taken;
    }
    return nullptr;
}

bool SameWork(TObject* TaskOwner, const TExecuteMethod& TaskMethod, TObject* Owner,
              const TExecuteMethod& Method) {
    return TaskOwner == Owner && (!Method.Assigned() || TaskMethod.Code == Method.Code);
}

// A call handed to the main thread; the sender waits for it to be done, or
// withdraws it when the main thread never took it.
struct TMainCall {
    enum TState { Pending, Running, Done, Withdrawn };
    std::function<void()> Body;
    TState State = Pending;
    std::exception_ptr Error;
};

} // namespace

// --- Execute methods, records and tasks --------------------------------------------

std::string TExecuteMethod::CodeText() const {
    return Platform::Format("%p", CodeAddress());
}

void SetOwnerWindowFunc(TOwnerWindowFunc Func) {
    g_OwnerWindowFunc.store(Func);
}

HWND ResolveTaskWindow(TObject* Owner, HWND Window) {
    if (Window != 0 && Window != OwnerWindowHandle) return Window;
    TOwnerWindowFunc func = g_OwnerWindowFunc.load();
    return func && Owner ? func(Owner) : 0;
}

bool OwnerIsDestroying(TObject* Owner) {
    if (!Owner) return false;
    if (auto* component = dynamic_cast<TComponent*>(Owner)) return component->IsDestroying();
    if (auto* object = dynamic_cast<TQXObject*>(Owner)) return object->Destroying();
    return false;
}

namespace {

uint32_t DueTickAfter(uint32_t Delay) {
    if (Delay == 0) return 0;
    const uint32_t due = Platform::GetTickCount() + Delay;
    // 0 means "due at once"; a due tick that lands on it waits one tick more.
    return due == 0 ? 1 : due;
}

} // namespace

TTaskItem::TTaskItem(const TExecuteRecord& ARecord, bool ASync, uint32_t Delay, int32_t AWorkerIndex,
                     const TTaskGuard& AGuard)
    : Owner(ARecord.Owner), Window(ResolveTaskWindow(ARecord.Owner, ARecord.Window)), Method(ARecord.Method),
      Sync(ASync), DueTick(DueTickAfter(Delay)), WorkerIndex(AWorkerIndex), Guard(AGuard),
      FParamSize(ARecord.ParamSize) {
    if (!ARecord.Param || FParamSize <= 0) return;
    const auto size = static_cast<size_t>(FParamSize);
    FParam = size <= TParamStock::BlockSize ? static_cast<uint8_t*>(TParamStock::Take()) : new uint8_t[size];
    std::memcpy(FParam, ARecord.Param, size);
}

TTaskItem::~TTaskItem() {
    if (!FParam) return;
    if (static_cast<size_t>(FParamSize) <= TParamStock::BlockSize)
        TParamStock::Give(FParam);
    else
        delete[] FParam;
}

namespace {
using TTaskStock = TBlockStock<sizeof(TTaskItem), 512>;
}

void* TTaskItem::operator new(size_t Size) {
    return Size == TTaskStock::BlockSize ? TTaskStock::Take() : ::operator new(Size);
}

void TTaskItem::operator delete(void* Block, size_t Size) {
    if (Size == TTaskStock::BlockSize)
        TTaskStock::Give(Block);
    else
        ::operator delete(Block);
}

bool TTaskItem::IsDue(uint32_t Now) const {
    return DueTick == 0 || Platform::TickReached(Now, DueTick);
}

// --- The private worker's state ------------------------------------------------------

// Shared by a TQXAsyncWorkingThread and its thread, so that a thread that
// outlives its object still finds what it works on.
class TQXAsyncWorkerState {
public:
    void Run(TThread* Thread, void* Param, int32_t ParamSize);

    std::shared_ptr<TQXThreadMgrCore> Core;
    Platform::TCriticalSection Lock;
    std::deque<std::unique_ptr<TTaskItem>> Tasks; // guarded by Lock
    TTaskItem* Held = nullptr;                    // guarded by Lock
    Platform::TEvent WakeEvent{false, false};
    std::unique_ptr<TQXNewThread> Thread;
};

// --- The manager's core --------------------------------------------------------------

// Everything the workers and one-shot threads use. Shared with them, so that
// a thread that is left running at shut-down never touches freed memory.
// Its members' types are this file's own; gcc warns of that when the file is
// compiled inside another one, as it would of a class in a header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
class TQXThreadMgrCore : public std::enable_shared_from_this<TQXThreadMgrCore> {
public:
    explicit TQXThreadMgrCore(TQXThreadMgr* AFacade) : FFacade(AFacade) {}

    void Start();
    void Shutdown();

    void Queue(const TExecuteRecord& Record, bool Sync, uint32_t Delay, int32_t WorkerIndex,
               const TTaskGuard& Guard);
    TQXNewThread* RunInNewThread(const TExecuteRecord& Record, bool CreateSuspended, bool CopyParam,
                                 const TTaskGuard& Guard);
    void SyncMainThread(const TExecuteRecord& Record, bool CopyParam, const TTaskGuard& Guard);
    // Runs Body in the main thread and waits; false when the main thread did
    // not take it in time. Body's exception is raised here.
    bool CallInMainThread(const std::function<void()>& Body);
    void RemoveTasks(TObject* Owner, bool Terminate, const TExecuteMethod& Method);
    int32_t GetTaskCount(TObject* Owner, const TExecuteMethod& Method);
    void StopWorkers();
    void TerminateNewThreads();
    void Wake() {
        Platform::TLockGuard guard(FQueueLock);
        WakeWorkersLocked(-1);
    }
    int32_t WorkerCount() const { return FWorkerCount.load(); }
    TQXThreadMgrWorkingThread* Worker(int32_t Index);
    HWND Handle() const { return FWindow.load(); }

    // For the workers and threads.
    TTaskItem* TakeTask(TQXThreadMgrWorkingThread& Worker, TThread& Thread);
    void ReleaseTask(TQXThreadMgrWorkingThread& Worker);
    void RunTask(TTaskItem& Task, TThread* Thread);
    // Whether a listed thread may run its method (not cancelled); from then
    // on it counts as running. Under the one-shot list's lock.
    bool BeginRun(TQXNewThread* Thread);
    void Unlist(TQXNewThread* Thread);
    void AddAsyncWorker(const std::shared_ptr<TQXAsyncWorkerState>& State);
    TProgress& Progress() { return FProgress; }

private:
    Platform::LRESULT WndProc(Platform::UINT Msg, Platform::WPARAM WParam);
    void AddWorkerLocked();
    std::vector<std::shared_ptr<TQXAsyncWorkerState>> AsyncWorkers();
    void RegisterFreeNotification(TObject* Owner);
    // A listed thread that has not begun its method never will; it leaves
    // the list at once. Its creator may still hold it suspended, so it is
    // neither started nor freed here: when started it ends without running
    // its method. The caller holds FNewThreadLock.
    void CancelLocked(TQXNewThread* Thread);

    std::atomic<TQXThreadMgr*> FFacade;
    // One wake-up event per worker. A worker resets its own event under the
    // queue's lock before it waits, and a queued task sets the event of the
    // worker it is pinned to (or of every worker) under the same lock, so no
    // wake-up is lost to another worker that found nothing for itself.
    void WakeWorkersLocked(int32_t WorkerIndex);
    Platform::TEvent& WorkEvent(const TQXThreadMgrWorkingThread& Worker) {
        return *FWorkEvents[static_cast<size_t>(Worker.FIndex)];
    }
    std::array<std::unique_ptr<Platform::TEvent>, TQXThreadMgr::MaxWorkerCount> FWorkEvents = [] {
        std::array<std::unique_ptr<Platform::TEvent>, TQXThreadMgr::MaxWorkerCount> events;
        for (auto& event : events) event = std::make_unique<Platform::TEvent>(true, false);
        return events;
    }();
    mutable Platform::TCriticalSection FQueueLock;
    std::deque<std::unique_ptr<TTaskItem>> FQueue; // guarded by FQueueLock
    std::array<std::unique_ptr<TQXThreadMgrWorkingThread>, TQXThreadMgr::MaxWorkerCount>
        FWorkers; // guarded by FQueueLock
    std::atomic<int32_t> FWorkerCount{0};
    Platform::TCriticalSection FNewThreadLock;
    std::vector<TQXNewThread*> FNewThreads; // guarded by FNewThreadLock
    std::mutex FAsyncLock;
    std::vector<std::weak_ptr<TQXAsyncWorkerState>> FAsyncWorkers; // guarded by FAsyncLock
    std::atomic<bool> FStopping{false};
    TQXCriticalSection FSyncLock{SSyncLockName};
    std::atomic<HWND> FWindow{0};
    std::mutex FCallLock;
    std::condition_variable FCallDone;
    std::map<uint64_t, std::shared_ptr<TMainCall>> FCalls; // guarded by FCallLock
    uint64_t FNextCallId = 1;                              // guarded by FCallLock
    TProgress FProgress;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void TQXThreadMgrCore::Start() {
    FWindow = Platform::AllocateHWnd([this](Platform::UINT Msg, Platform::WPARAM WParam, Platform::LPARAM) {
        return WndProc(Msg, WParam);
    });
    Platform::TLockGuard guard(FQueueLock);
    for (int32_t i = 0; i < TQXThreadMgr::InitialWorkerCount; ++i)
        AddWorkerLocked();
}

void TQXThreadMgrCore::AddWorkerLocked() {
    const int32_t index = FWorkerCount.load();
    if (index >= TQXThreadMgr::MaxWorkerCount) return;
    FWorkers[static_cast<size_t>(index)].reset(new TQXThreadMgrWorkingThread(shared_from_this(), index));
    FWorkerCount.store(index + 1);
    // The first workers run at normal priority, the added ones one step above;
    // an unprivileged process on this system cannot raise a thread's priority.
    if (index >= TQXThreadMgr::InitialWorkerCount) WriteLogFmt(SWorkerPriority, index);
}

TQXThreadMgrWorkingThread* TQXThreadMgrCore::Worker(int32_t Index) {
    if (Index < 0 || Index >= TQXThreadMgr::MaxWorkerCount) return nullptr;
    Platform::TLockGuard guard(FQueueLock);
    return FWorkers[static_cast<size_t>(Index)].get();
}

void TQXThreadMgrCore::RegisterFreeNotification(TObject* Owner) {
    auto* component = dynamic_cast<TComponent*>(Owner);
    TQXThreadMgr* facade = FFacade.load();
    if (component && facade) component->FreeNotification(facade);
}

void TQXThreadMgrCore::Queue(const TExecuteRecord& Record, bool Sync, uint32_t Delay, int32_t WorkerIndex,
                             const TTaskGuard& Guard) {
    if (FStopping.load() || !Record.Method.Assigned()) return;
    if (OwnerIsDestroying(Record.Owner)) return;
    RegisterFreeNotification(Record.Owner);
    auto task = std::make_unique<TTaskItem>(Record, Sync, Delay, WorkerIndex, Guard);
    {
        Platform::TLockGuard guard(FQueueLock);
        // Checked again under the lock that RemoveTasks takes: an owner whose
        // destruction began after the first check has had its queue swept
        // already, or will find this task when it sweeps.
        if (FStopping.load() || OwnerIsDestroying(Record.Owner)) return;
        if (Sync) task->WorkerIndex = FWorkerCount.load() - 1;
        FQueue.push_back(std::move(task));
        if (static_cast<double>(FQueue.size()) / FWorkerCount.load() > TQXThreadMgr::TasksPerWorker)
            AddWorkerLocked();
        WakeWorkersLocked(FQueue.back()->WorkerIndex);
        for (const auto& worker : FWorkers)
            if (worker) worker->Thread()->Start();
    }
}

void TQXThreadMgrCore::WakeWorkersLocked(int32_t WorkerIndex) {
    if (WorkerIndex >= 0 && WorkerIndex < TQXThreadMgr::MaxWorkerCount) {
        FWorkEvents[static_cast<size_t>(WorkerIndex)]->SetEvent();
        return;
    }
    for (const auto& event : FWorkEvents) event->SetEvent();
}

TTaskItem* TQXThreadMgrCore::TakeTask(TQXThreadMgrWorkingThread& Worker, TThread& Thread) {
    for (int look = 0; look < 2; ++look) {
        {
            Platform::TLockGuard guard(FQueueLock);
            if (std::unique_ptr<TTaskItem> task = TakeDueTask(FQueue, Worker.FIndex)) {
                Worker.FTask = task.release();
                return Worker.FTask;
            }
            if (look == 0) WorkEvent(Worker).ResetEvent();
        }
        if (look == 0 &&
            (WorkEvent(Worker).WaitFor(TQXThreadMgr::WorkerWaitMs) != Platform::TWaitResult::wrSignaled ||
             Thread.Terminated()))
            return nullptr;
    }
    return nullptr;
}

void TQXThreadMgrCore::ReleaseTask(TQXThreadMgrWorkingThread& Worker) {
    std::unique_ptr<TTaskItem> done;
    {
        Platform::TLockGuard guard(FQueueLock);
        done.reset(Worker.FTask);
        Worker.FTask = nullptr;
    }
    // Out of everybody's reach now: freed outside the queue's lock.
    done.reset();
    FProgress.Bump();
}

void TQXThreadMgrCore::RunTask(TTaskItem& Task, TThread* Thread) {
    if (Task.Window != 0 && !Platform::IsWindow(Task.Window)) {
        WriteLogFmt(SWindowInvalid, Task.Method.CodeText().c_str());
    } else if (Task.Deleted.load()) {
        WriteLogFmt(SEventDeleted, Task.Method.CodeText().c_str());
    } else if (Task.Sync && !Platform::IsMainThread()) {
        if (!CallInMainThread([&] { CallTask(Task, Thread); }))
            WriteLogFmt(SMainThreadDidNotTake, Task.Method.CodeText().c_str());
    } else {
        CallTask(Task, Thread);
    }
}

bool TQXThreadMgrCore::CallInMainThread(const std::function<void()>& Body) {
    auto call = std::make_shared<TMainCall>();
    call->Body = Body;
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> guard(FCallLock);
        id = FNextCallId++;
        FCalls[id] = call;
    }
    auto pending = [&] {
        std::lock_guard<std::mutex> guard(FCallLock);
        return call->State == TMainCall::Pending;
    };
    // The layer serves the sends to the main thread's windows whenever the
    // main thread runs its queue or waits in a send of its own. The wait is
    // measured on the tick clock, so the send is cut into slices and made
    // again after each: the main thread runs the call at the first copy it
    // serves, and the later copies find it taken.
    const uint32_t start = Platform::GetTickCount();
    while (pending()) {
        const HWND window = FWindow.load();
        if (window == 0 || !Platform::IsWindow(window)) break;
        const uint32_t waited = Platform::TickElapsed(start, Platform::GetTickCount());
        if (waited >= TQXThreadMgr::MainThreadCallWaitMs) break;
        Platform::SendMessageTimeout(
            window, WM_EXECUTE_MAINTHREAD, static_cast<Platform::WPARAM>(id), 0,
            std::min(TQXThreadMgr::MainThreadCallSliceMs, TQXThreadMgr::MainThreadCallWaitMs - waited));
    }
    std::unique_lock<std::mutex> lock(FCallLock);
    FCalls.erase(id);
    if (call->State == TMainCall::Pending) {
        // Not taken: a late delivery of the message finds nothing to run.
        call->State = TMainCall::Withdrawn;
        return false;
    }
    // Taken: the send may have timed out while the call runs; it still uses
    // the caller's data, so wait for it.
    FCallDone.wait(lock, [&] { return call->State == TMainCall::Done; });
    lock.unlock();
    if (call->Error) std::rethrow_exception(call->Error);
    return true;
}

Platform::LRESULT TQXThreadMgrCore::WndProc(Platform::UINT Msg, Platform::WPARAM WParam) {
    if (Msg != WM_EXECUTE_MAINTHREAD) return 0;
    std::shared_ptr<TMainCall> call;
    {
        std::lock_guard<std::mutex> guard(FCallLock);
        auto it = FCalls.find(static_cast<uint64_t>(WParam));
        if (it == FCalls.end() || it->second->State != TMainCall::Pending) return 0;
        call = it->second;
        call->State = TMainCall::Running;
    }
    try {
        call->Body();
    } catch (...) {
        call->Error = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> guard(FCallLock);
        call->State = TMainCall::Done;
    }
    FCallDone.notify_all();
    return 1;
}

void TQXThreadMgrCore::SyncMainThread(const TExecuteRecord& Record, bool CopyParam, const TTaskGuard& Guard) {
    if (!Record.Method.Assigned()) {
        WriteLog(SSyncNoMethod);
        return;
    }
    if (Platform::IsMainThread()) {
        if (!Guard.Allows()) {
            WriteLogFmt(SNotWanted, Record.Method.CodeText().c_str());
            return;
        }
        Record.Method(nullptr, Record.Param, Record.ParamSize);
        return;
    }
    std::lock_guard<TQXCriticalSection> serialised(FSyncLock);
    TExecuteRecord sync = Record;
    sync.Window = ResolveTaskWindow(Record.Owner, Record.Window);
    std::vector<uint8_t> copy;
    if (CopyParam) {
        copy = CopyBlock(Record.Param, Record.ParamSize);
        sync.Param = copy.empty() ? nullptr : copy.data();
    }
    const bool taken = CallInMainThread([&] {
        if (sync.Window != 0 && !Platform::IsWindow(sync.Window)) {
            WriteLogFmt(SSyncWindowInvalid, sync.Method.CodeAddress());
            return;
        }
        if (!Guard.Allows()) {
            WriteLogFmt(SNotWanted, sync.Method.CodeText().c_str());
            return;
        }
        sync.Method(nullptr, sync.Param, sync.ParamSize);
    });
    if (!taken) {
        // The caller goes on as if the call had run unless it is told.
        const std::string message = Platform::Format(SMainThreadDidNotTake, Record.Method.CodeText().c_str());
        WriteLog(message);
        throw EQXMainThreadTimeout(message);
    }
}

TQXNewThread* TQXThreadMgrCore::RunInNewThread(const TExecuteRecord& Record, bool CreateSuspended,
                                               bool CopyParam, const TTaskGuard& Guard) {
    if (FStopping.load() || !Record.Method.Assigned() || OwnerIsDestroying(Record.Owner)) return nullptr;
    RegisterFreeNotification(Record.Owner);
    TExecuteRecord record = Record;
    record.Window = ResolveTaskWindow(Record.Owner, Record.Window);
    std::unique_ptr<TQXNewThread> thread(
        new TQXNewThread(shared_from_this(), record, CopyParam, true, Guard));
    thread->FreeOnTerminate = true;
    {
        // Listed from its creation, so that RemoveTasks and TerminateNewThreads
        // find it before it has started; refused under the same lock as RemoveTasks.
        Platform::TLockGuard guard(FNewThreadLock);
        // The thread ends unstarted when the unique_ptr frees it.
        if (FStopping.load() || OwnerIsDestroying(Record.Owner)) return nullptr;
        FNewThreads.push_back(thread.get());
    }
    TQXNewThread* result = thread.release();
    if (!CreateSuspended) result->Start();
    return result;
}

bool TQXThreadMgrCore::BeginRun(TQXNewThread* Thread) {
    Platform::TLockGuard guard(FNewThreadLock);
    if (Thread->FCancelled.load()) return false;
    Thread->FRunning = true;
    return true;
}

void TQXThreadMgrCore::CancelLocked(TQXNewThread* Thread) {
    Thread->FCancelled.store(true);
    Thread->Terminate();
    std::erase(FNewThreads, Thread);
}

void TQXThreadMgrCore::Unlist(TQXNewThread* Thread) {
    {
        Platform::TLockGuard guard(FNewThreadLock);
        auto it = std::find(FNewThreads.begin(), FNewThreads.end(), Thread);
        if (it == FNewThreads.end()) return;
        FNewThreads.erase(it);
    }
    FProgress.Bump();
}

void TQXThreadMgrCore::AddAsyncWorker(const std::shared_ptr<TQXAsyncWorkerState>& State) {
    std::lock_guard<std::mutex> guard(FAsyncLock);
    std::erase_if(FAsyncWorkers, [](const std::weak_ptr<TQXAsyncWorkerState>& w) { return w.expired(); });
    FAsyncWorkers.push_back(State);
}

std::vector<std::shared_ptr<TQXAsyncWorkerState>> TQXThreadMgrCore::AsyncWorkers() {
    std::vector<std::shared_ptr<TQXAsyncWorkerState>> live;
    std::lock_guard<std::mutex> guard(FAsyncLock);
    for (const auto& weak : FAsyncWorkers)
        if (auto state = weak.lock()) live.push_back(std::move(state));
    return live;
}

void TQXThreadMgrCore::RemoveTasks(TObject* Owner, bool Terminate, const TExecuteMethod& Method) {
    if (!Owner) return;
    const bool ownerGoes = !Method.Assigned();

    // 1. One-shot threads: they keep running to their end, without an owner.
    std::vector<uint64_t> threads;
    {
        Platform::TLockGuard guard(FNewThreadLock);
        std::vector<TQXNewThread*> cancelled;
        for (auto it = FNewThreads.rbegin(); it != FNewThreads.rend(); ++it) {
            TQXNewThread* thread = *it;
            if (!SameWork(thread->Owner(), thread->Method(), Owner, Method)) continue;
            thread->FOwner.store(nullptr);
            if (!thread->FRunning) {
                // A thread that has not begun its method must not begin it for
                // an owner that goes away; it is not started here either.
                if (Terminate || ownerGoes) cancelled.push_back(thread);
                continue;
            }
            if (Terminate) thread->Terminate();
            if (ownerGoes && !RunningHere(thread)) threads.push_back(thread->FSerial);
        }
        for (TQXNewThread* thread : cancelled)
            CancelLocked(thread);
    }

    // 2. and 3. Queued tasks, and the tasks the workers hold.
    {
        Platform::TLockGuard guard(FQueueLock);
        std::erase_if(FQueue, [&](const std::unique_ptr<TTaskItem>& task) {
            return SameWork(task->Owner.load(), task->Method, Owner, Method);
        });
        for (const auto& worker : FWorkers) {
            if (!worker) continue;
            TTaskItem* held = worker->FTask;
            if (held && held->Owner.load() == Owner) {
                held->Deleted.store(true);
                if (!ownerGoes) held->Owner.store(nullptr);
            }
            worker->Thread()->Start();
        }
    }
    const std::vector<std::shared_ptr<TQXAsyncWorkerState>> asyncWorkers = AsyncWorkers();
    for (const auto& state : asyncWorkers) {
        Platform::TLockGuard guard(state->Lock);
        std::erase_if(state->Tasks, [&](const std::unique_ptr<TTaskItem>& task) {
            return SameWork(task->Owner.load(), task->Method, Owner, Method);
        });
        if (state->Held && state->Held->Owner.load() == Owner) {
            state->Held->Deleted.store(true);
            if (!ownerGoes) state->Held->Owner.store(nullptr);
        }
    }
    if (!ownerGoes) return;

    // The owner is going away: wait for its running work.
    auto heldHere = [&](TTaskItem* held) {
        return held && held->Owner.load() == Owner && !RunningHere(held);
    };
    auto running = [&](std::vector<std::string>* what) {
        bool any = false;
        {
            Platform::TLockGuard guard(FNewThreadLock);
            for (TQXNewThread* thread : FNewThreads) {
                if (std::find(threads.begin(), threads.end(), thread->FSerial) == threads.end()) continue;
                any = true;
                if (what) what->push_back(thread->Method().CodeText());
            }
        }
        {
            Platform::TLockGuard guard(FQueueLock);
            for (const auto& worker : FWorkers) {
                if (!worker || !heldHere(worker->FTask)) continue;
                any = true;
                if (what) {
                    what->push_back(worker->FTask->Method.CodeText());
                    worker->FTask->Owner.store(nullptr);
                }
            }
        }
        for (const auto& state : asyncWorkers) {
            Platform::TLockGuard guard(state->Lock);
            if (!heldHere(state->Held)) continue;
            any = true;
            if (what) {
                what->push_back(state->Held->Method.CodeText());
                state->Held->Owner.store(nullptr);
            }
        }
        return any;
    };
    if (WaitUntil([&] { return !running(nullptr); }, TQXThreadMgr::RunningWorkWaitMs, FProgress)) return;
    std::vector<std::string> left;
    running(&left);
    for (const std::string& method : left)
        WriteLogFmt(SRemoveTasksLeft, method.c_str());
}

int32_t TQXThreadMgrCore::GetTaskCount(TObject* Owner, const TExecuteMethod& Method) {
    if (!Owner) return 0;
    int32_t count = 0;
    {
        Platform::TLockGuard guard(FNewThreadLock);
        for (TQXNewThread* thread : FNewThreads)
            if (SameWork(thread->Owner(), thread->Method(), Owner, Method)) ++count;
    }
    {
        Platform::TLockGuard guard(FQueueLock);
        for (const auto& task : FQueue)
            if (SameWork(task->Owner.load(), task->Method, Owner, Method)) ++count;
        for (const auto& worker : FWorkers)
            if (worker && worker->FTask && worker->FTask->Owner.load() == Owner) ++count;
    }
    for (const auto& state : AsyncWorkers()) {
        Platform::TLockGuard guard(state->Lock);
        for (const auto& task : state->Tasks)
            if (SameWork(task->Owner.load(), task->Method, Owner, Method)) ++count;
        if (state->Held && state->Held->Owner.load() == Owner) ++count;
    }
    return count;
}

void TQXThreadMgrCore::StopWorkers() {
    FStopping.store(true);
    {
        Platform::TLockGuard guard(FQueueLock);
        for (const auto& worker : FWorkers)
            if (worker) worker->Thread()->Terminate();
        WakeWorkersLocked(-1);
    }
}

void TQXThreadMgrCore::TerminateNewThreads() {
    {
        Platform::TLockGuard guard(FNewThreadLock);
        std::vector<TQXNewThread*> cancelled;
        for (TQXNewThread* thread : FNewThreads) {
            thread->FOwner.store(nullptr);
            if (thread->FRunning)
                thread->Terminate();
            else
                cancelled.push_back(thread);
        }
        for (TQXNewThread* thread : cancelled)
            CancelLocked(thread);
    }
    auto othersListed = [&](bool log) {
        Platform::TLockGuard guard(FNewThreadLock);
        bool any = false;
        for (TQXNewThread* thread : FNewThreads) {
            if (RunningHere(thread)) continue;
            any = true;
            if (log) WriteLogFmt(STerminateNewThreadsLeft, thread->Method().CodeText().c_str());
        }
        return any;
    };
    const uint32_t waitMs = TQXThreadMgr::NewThreadsWaitCount * TQXThreadMgr::NewThreadsWaitMs;
    if (!WaitUntil([&] { return !othersListed(false); }, waitMs, FProgress)) othersListed(true);
}

void TQXThreadMgrCore::Shutdown() {
    // Nothing new from here on: a one-shot thread started between the two
    // steps below would outlive the manager unterminated.
    FStopping.store(true);
    TerminateNewThreads();
    StopWorkers();
    // Workers are no longer added once the stopping flag is set.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(TQXThreadMgr::RunningWorkWaitMs);
    for (auto& slot : FWorkers) {
        TQXThreadMgrWorkingThread* worker = nullptr;
        {
            Platform::TLockGuard guard(FQueueLock);
            worker = slot.get();
        }
        if (!worker) continue;
        TQXNewThread* thread = worker->Thread();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
            deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
        if (thread->Started() && !WaitUntil([thread] { return thread->Finished(); },
                                            static_cast<uint32_t>(left.count()), FProgress)) {
            // Left in its slot: it keeps this core alive until the process ends.
            Platform::TLockGuard guard(FQueueLock);
            WriteLogFmt(SWorkerLeft, worker->FIndex, worker->FTask ? worker->FTask->Method.CodeText().c_str() : "");
            continue;
        }
        std::unique_ptr<TQXThreadMgrWorkingThread> finished;
        {
            Platform::TLockGuard guard(FQueueLock);
            finished = std::move(slot);
        }
    }
    {
        Platform::TLockGuard guard(FQueueLock);
        FQueue.clear();
    }
    if (const HWND window = FWindow.exchange(0); window != 0) {
        if (!Platform::DeallocateHWnd(window)) WriteLog(SWindowLeft);
    }
    FFacade.store(nullptr);
}

// --- TQXNewThread ----------------------------------------------------------------------

TQXNewThread::TQXNewThread(std::shared_ptr<TQXThreadMgrCore> ACore, const TExecuteRecord& ARecord,
                           bool ACopyParam, bool AListed, const TTaskGuard& AGuard)
    : TThread(true), FCore(std::move(ACore)), FRecord(ARecord), FOwner(ARecord.Owner), FCopyParam(ACopyParam),
      FListed(AListed), FGuard(AGuard), FSerial(g_NextThreadSerial.fetch_add(1)) {
    if (FCopyParam) {
        FParamCopy = CopyBlock(ARecord.Param, ARecord.ParamSize);
        FRecord.Param = FParamCopy.empty() ? nullptr : FParamCopy.data();
    }
}

TQXNewThread::~TQXNewThread() {
    TerminateAndWait();
    // A thread freed before it ran is still listed.
    if (FListed && FCore) FCore->Unlist(this);
}

void TQXNewThread::Execute() {
    // A listed thread decides under the list's lock whether it runs, so that
    // RemoveTasks either finds it running and waits for it, or cancels it
    // before it runs anything.
    const bool run = FListed && FCore ? FCore->BeginRun(this) : !FCancelled.load();
    if (run && FRecord.Method.Assigned()) {
        if (!FGuard.Allows()) {
            WriteLogFmt(SNotWanted, FRecord.Method.CodeText().c_str());
        } else {
            TRunningHere mark(this);
            try {
                FRecord.Method(this, FRecord.Param, FRecord.ParamSize);
            } catch (...) {
                ReportCurrentException();
            }
        }
    }
    // The last use of the list: a thread that frees itself is gone right after.
    if (FListed && FCore) FCore->Unlist(this);
}

// --- TQXThreadMgrWorkingThread ----------------------------------------------------------

TQXThreadMgrWorkingThread::TQXThreadMgrWorkingThread(std::shared_ptr<TQXThreadMgrCore> ACore, int32_t AIndex)
    : FCore(std::move(ACore)), FIndex(AIndex) {
    TExecuteRecord loop;
    loop.Method = MakeExecuteMethod<&TQXThreadMgrWorkingThread::Run>(this);
    FThread.reset(new TQXNewThread(FCore, loop, false, false, {}));
}

TQXThreadMgrWorkingThread::~TQXThreadMgrWorkingThread() {
    FThread.reset();
}

void TQXThreadMgrWorkingThread::Run(TThread* Thread, void*, int32_t) {
    Platform::SetCurrentThreadName(("qx-worker" + std::to_string(FIndex)).c_str());
    struct TRelease {
        TQXThreadMgrWorkingThread& Worker;
        ~TRelease() { Worker.FCore->ReleaseTask(Worker); }
    };
    try {
        while (!Thread->Terminated()) {
            TTaskItem* task = FCore->TakeTask(*this, *Thread);
            if (!task) continue;
            TRelease release{*this};
            FCore->RunTask(*task, Thread);
        }
    } catch (...) {
        // Only taking or freeing a task gets here; the worker's loop ends.
        ReportCurrentException();
    }
}

// --- TQXThreadMgr ----------------------------------------------------------------------

TQXThreadMgr::TQXThreadMgr(Platform::TComponent* AOwner) : TComponent(AOwner) {
    QXAssert(Platform::IsMainThread(), SNotMainThread);
    FCore = std::make_shared<TQXThreadMgrCore>(this);
    FCore->Start();
}

TQXThreadMgr::~TQXThreadMgr() {
    Destroying();
    FCore->Shutdown();
}

void TQXThreadMgr::QueueTask(TObject* Owner, const void* Param, TExecuteMethod Method, int32_t ParamSize,
                             uint32_t Delay, HWND Window, int32_t WorkerIndex, const TTaskGuard& Guard) {
    FCore->Queue(TExecuteRecord{Owner, Window, Method, const_cast<void*>(Param), ParamSize}, false, Delay,
                 WorkerIndex, Guard);
}

void TQXThreadMgr::QueueSyncTask(TObject* Owner, const void* Param, TExecuteMethod Method, int32_t ParamSize,
                                 uint32_t Delay, HWND Window, int32_t WorkerIndex, const TTaskGuard& Guard) {
    FCore->Queue(TExecuteRecord{Owner, Window, Method, const_cast<void*>(Param), ParamSize}, true, Delay,
                 WorkerIndex, Guard);
}

TQXNewThread* TQXThreadMgr::RunInNewThread(TObject* Owner, const void* Param, TExecuteMethod Method,
                                           int32_t ParamSize, bool CreateSuspended, bool CopyParam,
                                           const TTaskGuard& Guard) {
    return FCore->RunInNewThread(TExecuteRecord{Owner, 0, Method, const_cast<void*>(Param), ParamSize},
                                 CreateSuspended, CopyParam, Guard);
}

void TQXThreadMgr::Sync_MainThread(const TExecuteRecord& AExecuteRecord, bool CopyParam,
                                   const TTaskGuard& Guard) {
    FCore->SyncMainThread(AExecuteRecord, CopyParam, Guard);
}

void TQXThreadMgr::RunInMainThread(TObject* Owner, const void* Param, TExecuteMethod Method,
                                   int32_t ParamSize, bool CopyParam, HWND Window, const TTaskGuard& Guard) {
    Sync_MainThread(TExecuteRecord{Owner, Window, Method, const_cast<void*>(Param), ParamSize}, CopyParam,
                    Guard);
}

void TQXThreadMgr::RemoveTasks(TObject* Owner, bool Terminate, TExecuteMethod Method) {
    FCore->RemoveTasks(Owner, Terminate, Method);
}

int32_t TQXThreadMgr::GetTaskCount(TObject* Owner, TExecuteMethod Method) const {
    return FCore->GetTaskCount(Owner, Method);
}

void TQXThreadMgr::StopWorkers() {
    FCore->StopWorkers();
}

void TQXThreadMgr::TerminateNewThreads() {
    FCore->TerminateNewThreads();
}

void TQXThreadMgr::Wake() {
    FCore->Wake();
}

int32_t TQXThreadMgr::WorkerCount() const {
    return FCore->WorkerCount();
}

TQXThreadMgrWorkingThread* TQXThreadMgr::Worker(int32_t Index) const {
    return FCore->Worker(Index);
}

HWND TQXThreadMgr::Handle() const {
    return FCore->Handle();
}

void TQXThreadMgr::Notification(TComponent* AComponent, Platform::TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    if (Operation == Platform::opRemove && AComponent) RemoveTasks(AComponent, true, {});
}

// --- TQXAsyncWorkingThread ---------------------------------------------------------------

void TQXAsyncWorkerState::Run(TThread* AThread, void*, int32_t) {
    struct TRelease {
        TQXAsyncWorkerState& State;
        ~TRelease() {
            std::unique_ptr<TTaskItem> done;
            {
                Platform::TLockGuard guard(State.Lock);
                done.reset(State.Held);
                State.Held = nullptr;
            }
            done.reset();
            if (State.Core) State.Core->Progress().Bump();
        }
    };
    try {
        while (!AThread->Terminated()) {
            TTaskItem* task = nullptr;
            {
                Platform::TLockGuard guard(Lock);
                if (std::unique_ptr<TTaskItem> due = TakeDueTask(Tasks, -1)) {
                    Held = task = due.release();
                }
            }
            if (!task) {
                WakeEvent.WaitFor(TQXAsyncWorkingThread::IdleWaitMs);
                continue;
            }
            TRelease release{*this};
            if (Core)
                Core->RunTask(*task, AThread);
            else
                CallTask(*task, AThread);
        }
    } catch (...) {
        ReportCurrentException();
    }
}

TQXAsyncWorkingThread::TQXAsyncWorkingThread() : FState(std::make_shared<TQXAsyncWorkerState>()) {
    if (TQXThreadMgr* mgr = ThreadMgr()) FState->Core = mgr->FCore;
    TExecuteRecord loop;
    loop.Method = MakeExecuteMethod<&TQXAsyncWorkerState::Run>(FState.get());
    FState->Thread.reset(new TQXNewThread(FState->Core, loop, false, false, {}));
    FState->Thread->FKeepAlive = FState;
    if (FState->Core) FState->Core->AddAsyncWorker(FState);
}

TQXAsyncWorkingThread::~TQXAsyncWorkingThread() {
    TQXAsyncWorkerState& state = *FState;
    TQXNewThread* thread = state.Thread.get();
    thread->Terminate();
    state.WakeEvent.SetEvent();
    {
        Platform::TLockGuard guard(state.Lock);
        state.Tasks.clear();
    }
    TProgress local;
    TProgress& progress = state.Core ? state.Core->Progress() : local;
    // Destroyed by one of its own tasks, the thread cannot be waited for: it
    // ends when that task returns and frees itself.
    const bool fromItsOwnTask = thread->ThreadID() == Platform::GetCurrentThreadId();
    if (fromItsOwnTask || (thread->Started() && !WaitUntil([thread] { return thread->Finished(); },
                                                           TQXThreadMgr::RunningWorkWaitMs, progress))) {
        if (!fromItsOwnTask) {
            Platform::TLockGuard guard(state.Lock);
            WriteLogFmt(SWorkerLeft, -1, state.Held ? state.Held->Method.CodeText().c_str() : "");
        }
        // Left to end on its own: it frees itself, and with it the state it keeps alive.
        thread->FreeOnTerminate = true;
        (void)state.Thread.release();
    } else {
        state.Thread.reset();
    }
    FState.reset();
}

void TQXAsyncWorkingThread::AddTask(TObject* Owner, const void* Param, TExecuteMethod Method,
                                    int32_t ParamSize, uint32_t Delay, HWND Window) {
    if (!Method.Assigned() || OwnerIsDestroying(Owner)) return;
    if (auto* component = dynamic_cast<TComponent*>(Owner))
        if (TQXThreadMgr* mgr = ThreadMgr()) component->FreeNotification(mgr);
    auto task = std::make_unique<TTaskItem>(
        TExecuteRecord{Owner, Window, Method, const_cast<void*>(Param), ParamSize}, false, Delay, -1,
        TTaskGuard{});
    {
        Platform::TLockGuard guard(FState->Lock);
        if (OwnerIsDestroying(Owner)) return;
        FState->Tasks.push_back(std::move(task));
    }
    FState->WakeEvent.SetEvent();
    FState->Thread->Start();
}

void TQXAsyncWorkingThread::Wake() {
    FState->WakeEvent.SetEvent();
}

TQXNewThread* TQXAsyncWorkingThread::Thread() const {
    return FState->Thread.get();
}

// --- The global manager --------------------------------------------------------------------

namespace {

std::mutex g_ThreadMgrLock;
std::atomic<TQXThreadMgr*> g_ThreadMgr{nullptr};

} // namespace

TQXThreadMgr* ThreadMgr() {
    return g_ThreadMgr.load();
}

TQXThreadMgr* CreateThreadMgr() {
    std::lock_guard<std::mutex> guard(g_ThreadMgrLock);
    if (!g_ThreadMgr.load()) g_ThreadMgr.store(new TQXThreadMgr(nullptr));
    return g_ThreadMgr.load();
}

void FreeThreadMgr() {
    TQXThreadMgr* mgr = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_ThreadMgrLock);
        mgr = g_ThreadMgr.exchange(nullptr);
    }
    delete mgr;
}
