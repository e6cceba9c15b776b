// The process-wide task manager: a queue of tasks served by two to six worker
// threads, one-shot threads for long jobs, and calls handed to the main
// thread. A task is a method of an owner object; when the owner goes away its
// queued work is dropped and its running work is waited for, so that no
// method runs on a freed object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "Platform/Base/Component.h"
#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Thread.h"
#include "Platform/Win/WinTypes.h"

// A call handed to the main thread that the main thread did not take in time
// (or that could no longer be handed over); the call never runs.
LODRA_DECLARE_EXCEPTION(EQXMainThreadTimeout, Platform::Exception);

// --- Execute methods -------------------------------------------------------------

// A method pointer as (object, code). Code is one static thunk per member
// function (see MakeExecuteMethod), so comparing Code compares methods.
// Thread is the TQXNewThread that runs the call, nullptr when the call runs
// in the main thread or directly in the caller's thread.
struct TExecuteMethod {
    using TCode = void (*)(void* Self, Platform::TThread* Thread, void* Param, int32_t ParamSize);

    void* Object = nullptr;
    TCode Code = nullptr;

    bool Assigned() const { return Code != nullptr; }
    void operator()(Platform::TThread* Thread, void* Param, int32_t ParamSize) const {
        Code(Object, Thread, Param, ParamSize);
    }
    // The code address, as the log lines show it ("%p").
    void* CodeAddress() const { return reinterpret_cast<void*>(Code); }
    std::string CodeText() const;
};

namespace ExecuteMethodDetail {
template <auto Method> struct TThunk;
template <class C, void (C::*Method)(Platform::TThread*, void*, int32_t)> struct TThunk<Method> {
    using Class = C;
    static void Call(void* Self, Platform::TThread* Thread, void* Param, int32_t ParamSize) {
        (static_cast<C*>(Self)->*Method)(Thread, Param, ParamSize);
    }
};
} // namespace ExecuteMethodDetail

// MakeExecuteMethod<&TClass::Method>(object) for a member
// void Method(Platform::TThread* Thread, void* Param, int32_t ParamSize).
template <auto Method>
TExecuteMethod MakeExecuteMethod(typename ExecuteMethodDetail::TThunk<Method>::Class* Object) {
    return TExecuteMethod{Object, &ExecuteMethodDetail::TThunk<Method>::Call};
}

// A window value of a task that, like 0, means "the owner's window".
constexpr Platform::HWND OwnerWindowHandle = static_cast<Platform::HWND>(-1);

// A typed parameter block; pointers go to the (Param, ParamSize) overloads.
template <class T>
concept TTaskBlock = !std::is_pointer_v<T> && !std::is_null_pointer_v<T>;

// What callers describe a task with.
struct TExecuteRecord {
    Platform::TObject* Owner = nullptr;
    Platform::HWND Window = 0;
    TExecuteMethod Method;
    void* Param = nullptr;
    int32_t ParamSize = 0;
};

// Resolves a task's window 0 or OwnerWindowHandle to the owner's own window:
// the handle of a windowed control whose handle exists. The control layer
// installs it; without it such tasks have no window to check.
using TOwnerWindowFunc = Platform::HWND (*)(Platform::TObject* Owner);
void SetOwnerWindowFunc(TOwnerWindowFunc Func);
Platform::HWND ResolveTaskWindow(Platform::TObject* Owner, Platform::HWND Window);

// Asked right before a task's call whether the call is still wanted (the
// notifier's deliveries ask whether their registration still exists). A
// task without a guard is always wanted.
struct TTaskGuard {
    bool (*StillWanted)(uint64_t Key) = nullptr;
    uint64_t Key = 0;
    bool Allows() const { return !StillWanted || StillWanted(Key); }
};

// Whether the owner is being destroyed: a component with csDestroying, or a
// TQXObject whose destruction has begun. Work for such an owner is refused.
bool OwnerIsDestroying(Platform::TObject* Owner);

// A queued task, owned by its queue.
class TTaskItem {
public:
    TTaskItem(const TExecuteRecord& ARecord, bool ASync, uint32_t Delay, int32_t AWorkerIndex,
              const TTaskGuard& AGuard);
    ~TTaskItem();
    TTaskItem(const TTaskItem&) = delete;
    TTaskItem& operator=(const TTaskItem&) = delete;

    // Tasks are made on one thread and freed on another, thousands a second;
    // their memory is kept in a stock of its own instead of crossing the
    // allocator's per-thread arenas.
    static void* operator new(size_t Size);
    static void operator delete(void* Block, size_t Size);

    // Cleared when the owner's work is removed while a worker holds the task.
    std::atomic<Platform::TObject*> Owner;
    const Platform::HWND Window; // resolved at queue time
    const TExecuteMethod Method;
    const bool Sync;
    // Set when the owner's tasks are removed while a worker holds this task.
    std::atomic<bool> Deleted{false};
    // 0: due at once; else the tick count at which the task becomes due.
    const uint32_t DueTick;
    // -1: any worker; else the one worker that may take it.
    int32_t WorkerIndex;
    const TTaskGuard Guard;

    // The private copy of the caller's block (nullptr without one).
    void* Param() { return FParam; }
    int32_t ParamSize() const { return FParamSize; }
    // Wrap-safe: due once the tick count has reached DueTick.
    bool IsDue(uint32_t Now) const;

private:
    const int32_t FParamSize;
    uint8_t* FParam = nullptr;
};

// --- Threads ---------------------------------------------------------------------

class TQXThreadMgrCore;
class TQXAsyncWorkerState;

// A thread that runs one execute record: a one-shot thread of the manager,
// or the loop of a worker. One-shot threads are listed with the manager from
// their creation until their method has returned (or they were cancelled
// before it began), and free themselves unless FreeOnTerminate is cleared.
// A one-shot thread made suspended belongs to its creator until the creator
// starts it (or frees it): the manager never starts or frees it meanwhile; a
// cancelled one ends without running its method when it is started.
class TQXNewThread : public Platform::TThread {
public:
    ~TQXNewThread() override;

    bool CopyParam() const { return FCopyParam; }
    Platform::TObject* Owner() const { return FOwner.load(); }
    const TExecuteMethod& Method() const { return FRecord.Method; }

protected:
    void Execute() override;

private:
    friend class TQXThreadMgrCore;
    friend class TQXThreadMgrWorkingThread;
    friend class TQXAsyncWorkingThread;

    TQXNewThread(std::shared_ptr<TQXThreadMgrCore> ACore, const TExecuteRecord& ARecord, bool ACopyParam,
                 bool AListed, const TTaskGuard& AGuard);

    std::shared_ptr<TQXThreadMgrCore> FCore;
    TExecuteRecord FRecord;
    std::atomic<Platform::TObject*> FOwner;
    std::vector<uint8_t> FParamCopy;
    const bool FCopyParam;
    const bool FListed;
    const TTaskGuard FGuard;
    std::atomic<bool> FCancelled{false};
    // A listed thread that has begun its method (guarded by the manager's one-shot list lock).
    bool FRunning = false;
    const uint64_t FSerial; // tells threads apart where a freed one's address may come back
    // Keeps what the thread's method works on alive until the thread is gone.
    std::shared_ptr<void> FKeepAlive;
};

// One worker of the manager: its index, its thread, the task it holds.
class TQXThreadMgrWorkingThread : public Platform::TObject {
public:
    // Terminates its thread and waits for it to end.
    ~TQXThreadMgrWorkingThread() override;

    int32_t Index() const { return FIndex; }
    TQXNewThread* Thread() const { return FThread.get(); }

private:
    friend class TQXThreadMgrCore;

    TQXThreadMgrWorkingThread(std::shared_ptr<TQXThreadMgrCore> ACore, int32_t AIndex);
    void Run(Platform::TThread* Thread, void* Param, int32_t ParamSize);

    std::shared_ptr<TQXThreadMgrCore> FCore;
    const int32_t FIndex;
    std::unique_ptr<TQXNewThread> FThread;
    TTaskItem* FTask = nullptr; // guarded by the queue's lock
};

// --- The manager ---------------------------------------------------------------------

class TQXThreadMgr : public Platform::TComponent {
public:
    static constexpr int32_t MaxWorkerCount = 6;
    static constexpr int32_t InitialWorkerCount = 2;
    // A worker is added when the queue holds more than this many tasks per worker.
    static constexpr int32_t TasksPerWorker = 5;
    // How long an idle worker waits for the work event before it looks again.
    static constexpr uint32_t WorkerWaitMs = 50;
    // TerminateNewThreads waits this many times this long for the one-shot threads.
    static constexpr int32_t NewThreadsWaitCount = 50;
    static constexpr uint32_t NewThreadsWaitMs = 20;
    // How long RemoveTasks and the destructor wait for running work before
    // they log it and leave it to end on its own.
    static constexpr uint32_t RunningWorkWaitMs = 30000;
    // How long a call handed to the main thread waits to be taken (on the
    // tick clock), and how often the waiting caller looks at the clock.
    static constexpr uint32_t MainThreadCallWaitMs = 30000;
    static constexpr uint32_t MainThreadCallSliceMs = 50;

    // Makes its hidden window for main-thread calls, so it must be created in
    // the main thread; starts (suspended) workers 0 and 1.
    explicit TQXThreadMgr(Platform::TComponent* AOwner = nullptr);
    // TerminateNewThreads, StopWorkers, waits for the workers, frees the queue.
    ~TQXThreadMgr() override;

    // Queues a task for a worker (WorkerIndex -1: any). Ignored after
    // StopWorkers, without a method, or for an owner that is being destroyed.
    // A sync task that the main thread does not take in time is dropped with
    // a log line, since no caller waits for it.
    void QueueTask(Platform::TObject* Owner, const void* Param, TExecuteMethod Method, int32_t ParamSize,
                   uint32_t Delay = 0, Platform::HWND Window = 0, int32_t WorkerIndex = -1,
                   const TTaskGuard& Guard = {});
    // A task that the last worker hands to the main thread and waits for.
    void QueueSyncTask(Platform::TObject* Owner, const void* Param, TExecuteMethod Method, int32_t ParamSize,
                       uint32_t Delay = 0, Platform::HWND Window = 0, int32_t WorkerIndex = -1,
                       const TTaskGuard& Guard = {});
    // Starts a one-shot thread that runs the method once. Its block is copied
    // with CopyParam, else the caller's pointer is passed on. nullptr (and no
    // thread) without a method, for an owner that is being destroyed, or
    // after StopWorkers. The thread frees itself, so the pointer is for a
    // thread made suspended only: its creator may use it until it starts the
    // thread (or deletes it; or clears FreeOnTerminate first and deletes it
    // later, which waits for its end). Nobody else starts or frees it; when
    // its owner's work is removed meanwhile it runs nothing once started.
    TQXNewThread* RunInNewThread(Platform::TObject* Owner, const void* Param, TExecuteMethod Method,
                                 int32_t ParamSize, bool CreateSuspended = false, bool CopyParam = true,
                                 const TTaskGuard& Guard = {});
    // Runs the record's method in the main thread and returns when it has run
    // (in the main thread: at once, with Thread nil, without a window check).
    // From another thread the call goes through the manager's window and
    // waits; its exception reaches the caller. When the main thread has not
    // taken the call within MainThreadCallWaitMs (tick clock), or the
    // manager's window is gone, the call is withdrawn, never runs, and
    // EQXMainThreadTimeout is raised. RunInMainThread does the same.
    void Sync_MainThread(const TExecuteRecord& AExecuteRecord, bool CopyParam = false,
                         const TTaskGuard& Guard = {});
    void RunInMainThread(Platform::TObject* Owner, const void* Param, TExecuteMethod Method,
                         int32_t ParamSize, bool CopyParam = false, Platform::HWND Window = 0,
                         const TTaskGuard& Guard = {});
    // Cancels the owner's work; with a Method only that method's. Without a
    // Method it returns once the owner's running tasks and one-shot threads
    // have ended (in the main thread its message queue runs meanwhile), or,
    // after RunningWorkWaitMs, logs what still runs and leaves it.
    void RemoveTasks(Platform::TObject* Owner, bool Terminate = true, TExecuteMethod Method = {});
    // The owner's queued and running work; 0 for a nil owner.
    int32_t GetTaskCount(Platform::TObject* Owner, TExecuteMethod Method = {}) const;
    void StopWorkers();
    // Terminates every one-shot thread and waits a little for them; the ones
    // that do not end are logged and left to end on their own.
    void TerminateNewThreads();
    // Lets idle workers look at the queue at once (after the tick clock moved).
    void Wake();

    int32_t WorkerCount() const;
    TQXThreadMgrWorkingThread* Worker(int32_t Index) const;
    // The hidden window through which calls reach the main thread.
    Platform::HWND Handle() const;

    // Typed blocks: copied byte for byte, so they must be trivially copyable.
    template <TTaskBlock T>
    void QueueTask(Platform::TObject* Owner, const T& Block, TExecuteMethod Method, uint32_t Delay = 0,
                   Platform::HWND Window = 0, int32_t WorkerIndex = -1) {
        static_assert(std::is_trivially_copyable_v<T>, "task parameter blocks are copied byte for byte");
        QueueTask(Owner, &Block, Method, static_cast<int32_t>(sizeof(T)), Delay, Window, WorkerIndex);
    }
    template <TTaskBlock T>
    void QueueSyncTask(Platform::TObject* Owner, const T& Block, TExecuteMethod Method, uint32_t Delay = 0,
                       Platform::HWND Window = 0) {
        static_assert(std::is_trivially_copyable_v<T>, "task parameter blocks are copied byte for byte");
        QueueSyncTask(Owner, &Block, Method, static_cast<int32_t>(sizeof(T)), Delay, Window);
    }
    template <TTaskBlock T>
    TQXNewThread* RunInNewThread(Platform::TObject* Owner, const T& Block, TExecuteMethod Method,
                                 bool CreateSuspended = false) {
        static_assert(std::is_trivially_copyable_v<T>, "task parameter blocks are copied byte for byte");
        return RunInNewThread(Owner, &Block, Method, static_cast<int32_t>(sizeof(T)), CreateSuspended, true);
    }
    template <TTaskBlock T>
    void RunInMainThread(Platform::TObject* Owner, const T& Block, TExecuteMethod Method,
                         Platform::HWND Window = 0) {
        static_assert(std::is_trivially_copyable_v<T>, "task parameter blocks are copied byte for byte");
        RunInMainThread(Owner, &Block, Method, static_cast<int32_t>(sizeof(T)), true, Window);
    }

protected:
    // A linked component that goes away takes its work with it.
    void Notification(Platform::TComponent* AComponent, Platform::TOperation Operation) override;

private:
    friend class TQXAsyncWorkingThread;
    std::shared_ptr<TQXThreadMgrCore> FCore;
};

// A private worker with its own task list, served by one thread of its own.
// Its tasks follow the queueing rules of TQXThreadMgr::QueueTask (never
// Sync, no worker index) and are part of their owner's work for RemoveTasks
// and GetTaskCount of the global manager.
class TQXAsyncWorkingThread : public Platform::TObject {
public:
    // How long its thread waits when no task is due.
    static constexpr uint32_t IdleWaitMs = 50;

    TQXAsyncWorkingThread();
    // Terminates the thread, frees the queued tasks, then waits for the thread
    // (destroyed by one of its own tasks: the thread frees itself once that
    // task has returned).
    ~TQXAsyncWorkingThread() override;

    void AddTask(Platform::TObject* Owner, const void* Param, TExecuteMethod Method, int32_t ParamSize,
                 uint32_t Delay = 0, Platform::HWND Window = 0);
    template <TTaskBlock T>
    void AddTask(Platform::TObject* Owner, const T& Block, TExecuteMethod Method, uint32_t Delay = 0,
                 Platform::HWND Window = 0) {
        static_assert(std::is_trivially_copyable_v<T>, "task parameter blocks are copied byte for byte");
        AddTask(Owner, &Block, Method, static_cast<int32_t>(sizeof(T)), Delay, Window);
    }
    // Lets the thread look at its list at once (after the tick clock moved).
    void Wake();
    TQXNewThread* Thread() const;

private:
    std::shared_ptr<TQXAsyncWorkerState> FState;
};

// --- The global manager ------------------------------------------------------------

// nullptr until CreateThreadMgr, and again after FreeThreadMgr.
TQXThreadMgr* ThreadMgr();
// Makes the global manager (in the main thread) when there is none; returns it.
TQXThreadMgr* CreateThreadMgr();
// Frees the global manager and sets it to nil.
void FreeThreadMgr();
