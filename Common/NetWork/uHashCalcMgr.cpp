#include "uHashCalcMgr.h"

#include <map>
#include <mutex>
#include <utility>

#include "Platform/Win/Messages.h"
#include "uGlobalFunc.h"
#include "uQXExceptionLog.h"
#include "uQXFileUtils.h"
#include "uQXLog.h"

using namespace Platform;

// What the manager and its threads share. The thread keeps it alive, so that
// a thread that outlives its manager (one left to end by itself) still has it.
struct TCalcHashThread::TShared {
    TCalcHashList Jobs;
    HWND Window = 0;

    // Guards everything below.
    std::mutex Lock;
    // nullptr once the manager's destruction has begun.
    THashCalcMgr* Manager = nullptr;
    TCalcHashThread* Thread = nullptr;
    // Jobs the thread has taken and the window has not yet handed to OnDone.
    // The window's messages carry their keys, never the records.
    std::map<uint64_t, TCalcHashJob> Taken;
    uint64_t LastKey = 0;

    // Posts a result or progress message for a taken job; false when the
    // manager is gone or the window takes no more messages.
    bool Post(UINT Msg, uint64_t Key, LPARAM LParam) {
        std::lock_guard<std::mutex> lock(Lock);
        if (!Manager) return false;
        return PostMessage(Window, Msg, static_cast<WPARAM>(Key), LParam);
    }
};

using TShared = TCalcHashThread::TShared;

// ------------------------------------------------------------------ the job list

void TCalcHashList::Add(TCalcHashJob Job) {
    TLockGuard guard(FLock);
    int lo = 0;
    int hi = static_cast<int>(FItems.size()) - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const uint8_t compared = FItems[static_cast<size_t>(mid)]->Priority;
        if (compared == Job->Priority) {
            lo = mid;
            break;
        }
        if (Job->Priority > compared)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    FItems.insert(FItems.begin() + lo, std::move(Job));
}

TCalcHashJob TCalcHashList::TakeFirst() {
    TLockGuard guard(FLock);
    if (FItems.empty()) return nullptr;
    TCalcHashJob job = std::move(FItems.front());
    FItems.pop_front();
    return job;
}

void TCalcHashList::Clear() {
    std::deque<TCalcHashJob> dropped;
    {
        TLockGuard guard(FLock);
        dropped.swap(FItems);
    }
}

int TCalcHashList::Count() {
    TLockGuard guard(FLock);
    return static_cast<int>(FItems.size());
}

const std::deque<TCalcHashJob>& TCalcHashList::LockList() {
    FLock.Enter();
    return FItems;
}

void TCalcHashList::UnlockList() {
    FLock.Leave();
}

// ------------------------------------------------------------------ the thread

TCalcHashThread* TCalcHashThread::Create(const std::shared_ptr<TShared>& Shared) {
    auto* thread = new TCalcHashThread(Shared);
    thread->FreeOnTerminate.store(true);
    thread->OnTerminate = &TCalcHashThread::Ended;
    thread->Start();
    return thread;
}

// While the manager exists, a new thread takes the ending one's place and
// the ending one frees itself.
void TCalcHashThread::Ended(TThread* Thread) {
    auto* self = static_cast<TCalcHashThread*>(Thread);
    // The copy keeps the lock alive until it is left.
    std::shared_ptr<TShared> shared = self->FShared;
    std::lock_guard<std::mutex> lock(shared->Lock);
    self->FEnded = true;
    if (!shared->Manager || shared->Thread != self) return;
    shared->Thread = nullptr;
    try {
        shared->Thread = Create(shared);
    } catch (const std::exception& e) {
        // The next job added tries again.
        WriteLogFmt("THashCalcMgr: no new hash thread: %s", e.what());
    }
}

TCalcHashThread::TCalcHashThread(std::shared_ptr<TShared> Shared) : FShared(std::move(Shared)) {}

TCalcHashThread::~TCalcHashThread() {
    TerminateAndWait();
}

void TCalcHashThread::NewJob() {
    FNewJobEvent.SetEvent();
}

void TCalcHashThread::Stop() {
    FStopEvent.SetEvent();
    // The idle thread waits on the new-job event alone; this wakes it.
    FNewJobEvent.SetEvent();
}

void TCalcHashThread::TerminatedSet() {
    FCancel.store(true);
    Stop();
}

void TCalcHashThread::Execute() {
    while (!Terminated()) {
        try {
            TCalcHashJob job = FShared->Jobs.TakeFirst();
            if (!job) {
                if (FStopEvent.IsSet() || FNewJobEvent.WaitFor(INFINITE) != TWaitResult::wrSignaled ||
                    FStopEvent.IsSet()) {
                    Terminate();
                    break;
                }
                // Reset before the list is looked at again: a job added from
                // now on sets the event again.
                FNewJobEvent.ResetEvent();
                continue;
            }
            uint64_t key;
            {
                std::lock_guard<std::mutex> lock(FShared->Lock);
                key = ++FShared->LastKey;
                FShared->Taken[key] = job;
            }
            FJob = job;
            Compute(*job, key);
            FJob.reset();
            if (!FShared->Post(WM_HASHCALC_DONE, key, 0)) {
                std::lock_guard<std::mutex> lock(FShared->Lock);
                FShared->Taken.erase(key);
            }
        } catch (const std::exception& e) {
            FJob.reset();
            ReportException(e);
        }
    }
}

void TCalcHashThread::Compute(TCalcHashRec& Job, uint64_t Key) {
    if (!WideFileExists(Job.FileName)) {
        Job.Result = HashResultFileMissing;
        return;
    }
    const int64_t size = GetFileSizeByName(Job.FileName);
    if (size <= 0 || size >= MaxHashFileSize) {
        Job.Result = HashResultBadSize;
        return;
    }
    Job.Digest = {};
    TMD5ProgressEvent progress;
    if (Job.OnProgress)
        progress = [this, Key](int Percent) {
            FShared->Post(WM_HASHCALC_PROGRESS, Key, static_cast<LPARAM>(static_cast<uint8_t>(Percent)));
        };
    MD5File(Job.FileName, &FCancel, Job.Yield, progress, Job.Digest);
    if (Terminated())
        Job.Result = HashResultTerminated;
    else if (MD5DigestIsEmpty(Job.Digest))
        Job.Result = HashResultEmptyDigest;
    else
        Job.Result = HashResultOk;
}

// ------------------------------------------------------------------ the manager

THashCalcMgr::THashCalcMgr() : FShared(std::make_shared<TShared>()) {
    FShared->Window = AllocateHWnd([this](UINT Msg, WPARAM W, LPARAM L) { return WndProc(Msg, W, L); });
    try {
        std::lock_guard<std::mutex> lock(FShared->Lock);
        FShared->Manager = this;
        FShared->Thread = TCalcHashThread::Create(FShared);
    } catch (...) {
        DeallocateHWnd(FShared->Window);
        throw;
    }
}

THashCalcMgr::~THashCalcMgr() {
    TCalcHashThread* thread;
    {
        std::lock_guard<std::mutex> lock(FShared->Lock);
        FShared->Manager = nullptr;
        thread = FShared->Thread;
        FShared->Thread = nullptr;
        if (thread) thread->FreeOnTerminate.store(false);
    }
    if (thread) {
        thread->Terminate();
        bool ended = thread->WaitFor(HashThreadStopWaitMs);
        if (!ended) {
            std::lock_guard<std::mutex> lock(FShared->Lock);
            // Past its end handler the thread no longer reads
            // FreeOnTerminate and ends at once; before it, it frees itself.
            ended = thread->FEnded;
            if (!ended) {
                thread->FreeOnTerminate.store(true);
                WriteLogFmt("THashCalcMgr: the hash thread did not end within %u ms; left to end by itself",
                            HashThreadStopWaitMs);
            }
        }
        if (ended) delete thread;
    }
    DeallocateHWnd(FShared->Window);
    std::map<uint64_t, TCalcHashJob> taken;
    {
        std::lock_guard<std::mutex> lock(FShared->Lock);
        taken.swap(FShared->Taken);
    }
    FShared->Jobs.Clear();
}

void THashCalcMgr::AddCalcHashJob(const TCalcHashRec& Rec) {
    FShared->Jobs.Add(std::make_shared<TCalcHashRec>(Rec));
    std::lock_guard<std::mutex> lock(FShared->Lock);
    if (!FShared->Manager) return;
    if (FShared->Thread) {
        FShared->Thread->NewJob();
        return;
    }
    FShared->Thread = TCalcHashThread::Create(FShared);
}

void THashCalcMgr::RestartThread() {
    std::lock_guard<std::mutex> lock(FShared->Lock);
    // Under the lock the thread cannot pass its end handler, so it is still there.
    if (FShared->Thread) FShared->Thread->Terminate();
}

TCalcHashList& THashCalcMgr::Jobs() {
    return FShared->Jobs;
}

HWND THashCalcMgr::Handle() const {
    return FShared->Window;
}

LRESULT THashCalcMgr::WndProc(UINT Msg, WPARAM WParam, LPARAM LParam) {
    try {
        switch (Msg) {
        case WM_HASHCALC_DONE: {
            TCalcHashJob job;
            {
                std::lock_guard<std::mutex> lock(FShared->Lock);
                auto it = FShared->Taken.find(static_cast<uint64_t>(WParam));
                if (it == FShared->Taken.end()) return 0;
                job = std::move(it->second);
                FShared->Taken.erase(it);
            }
            if (job->OnDone)
                job->OnDone(this, job->Tag, job->FollowUpCode, job->FollowUpData, job->Flag1, job->Flag2,
                            job->Result, job->Digest, job->FileName, job->Param, job->ItemID);
            return 0;
        }
        case WM_HASHCALC_PROGRESS: {
            TCalcHashProgressEvent handler;
            int32_t tag = 0;
            {
                std::lock_guard<std::mutex> lock(FShared->Lock);
                auto it = FShared->Taken.find(static_cast<uint64_t>(WParam));
                if (it == FShared->Taken.end()) return 0;
                // The thread never changes the handler or the tag of its job.
                handler = it->second->OnProgress;
                tag = it->second->Tag;
            }
            if (handler) handler(this, tag, static_cast<uint8_t>(LParam));
            return 0;
        }
        default:
            return DefWindowProc(FShared->Window, Msg, WParam, LParam);
        }
    } catch (const std::exception& e) {
        ReportException(e);
    }
    return 0;
}
