// The hash job queue: MD5 digests of files, computed one after another on a
// thread of the queue's own, highest priority first, each result handed back
// on the thread that created the queue (through its hidden window).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Base/Sync.h"
#include "Platform/Base/Thread.h"
#include "Platform/Win/WinTypes.h"
#include "QXMD5.h"

class THashCalcMgr;

// Result codes of a job.
constexpr uint8_t HashResultOk = 0;          // digest computed
constexpr uint8_t HashResultFileMissing = 1; // no such file
constexpr uint8_t HashResultBadSize = 2;     // empty, or MaxHashFileSize bytes and more
constexpr uint8_t HashResultTerminated = 3;  // the thread was terminated while hashing
constexpr uint8_t HashResultEmptyDigest = 4; // the computation gave the all-zero digest

// Files of this size and above are not hashed (100 MiB).
constexpr int64_t MaxHashFileSize = 104857600;

// Messages of the manager's hidden window. WM_HASHCALC_DONE: wParam names a
// finished job. WM_HASHCALC_PROGRESS: wParam names the job being computed,
// lParam the percentage.
constexpr Platform::UINT WM_HASHCALC_DONE = Platform::WM_USER + 1;
constexpr Platform::UINT WM_HASHCALC_PROGRESS = Platform::WM_USER + 2;

// How long the destructor waits for the thread to end after terminating it;
// a thread that takes longer (a hung read) is left to free itself.
constexpr uint32_t HashThreadStopWaitMs = 10000;

// Called with (Sender, Tag, FollowUpCode, FollowUpData, Flag1, Flag2, Result,
// Digest, FileName, Param, ItemID) of the finished job.
using TCalcHashDoneEvent = std::function<void(
    THashCalcMgr* Sender, int32_t Tag, void* FollowUpCode, void* FollowUpData, bool Flag1, bool Flag2,
    uint8_t Result, const TMD5Digest& Digest, const std::string& FileName, int32_t Param, int32_t ItemID)>;
// Called with (Sender, Tag, Percent) while the job is computed.
using TCalcHashProgressEvent = std::function<void(THashCalcMgr* Sender, int32_t Tag, uint8_t Percent)>;

// One job. It only passes between the threads of this process.
struct TCalcHashRec {
    int32_t Tag = 0;      // handed back to both handlers (the share library passes 0)
    int32_t ItemID = 0;   // the owner's item id (the share library's share-file id)
    int32_t Param = 0;    // spare value handed back to OnDone
    std::string FileName; // full path
    bool Flag1 = false;   // spare flags handed back to OnDone
    bool Flag2 = false;
    bool Yield = false;   // the digest routine sleeps 1 ms after every fifth read
    uint8_t Priority = 0; // a higher value runs earlier
    int32_t Reserved = 0; // spare value, not handed back
    TCalcHashDoneEvent OnDone;
    TCalcHashProgressEvent OnProgress;
    // Handed back to OnDone (the share library's optional follow-up call and
    // its object; both nullptr in use).
    void* FollowUpCode = nullptr;
    void* FollowUpData = nullptr;
    TMD5Digest Digest{}; // the result digest
    uint8_t Result = HashResultOk;
};

using TCalcHashJob = std::shared_ptr<TCalcHashRec>;

// The job list, kept in descending order of priority. Thread-safe: every
// insert and take holds the list's (recursive) lock; LockList holds it for
// the caller, as a thread list does, until UnlockList.
class TCalcHashList {
public:
    // The place is found by halving the list: a job of the same priority as
    // the one compared goes right before it; otherwise the search goes on in
    // the half the priority points to and the job goes where it closes.
    void Add(TCalcHashJob Job);
    // The first job, or nullptr when the list is empty.
    TCalcHashJob TakeFirst();
    void Clear();
    int Count();

    const std::deque<TCalcHashJob>& LockList();
    void UnlockList();

private:
    Platform::TCriticalSection FLock;
    std::deque<TCalcHashJob> FItems;
};

// The queue's worker: takes the first job, hashes its file and posts the
// result to the manager's window; waits for the new-job or the stop event
// while the list is empty. Frees itself when it ends.
class TCalcHashThread : public Platform::TThread {
public:
    struct TShared;
    // A started thread that frees itself when it ends. The caller holds the
    // shared lock and installs it as the manager's thread before leaving it.
    static TCalcHashThread* Create(const std::shared_ptr<TShared>& Shared);
    ~TCalcHashThread() override;

    // Sets the new-job event (the list has a new job).
    void NewJob();
    // Sets the stop event: the thread ends once it sees it.
    void Stop();

protected:
    void Execute() override;
    void TerminatedSet() override;

private:
    friend class THashCalcMgr;
    explicit TCalcHashThread(std::shared_ptr<TShared> Shared);
    // The end handler, on the ending thread.
    static void Ended(Platform::TThread* Thread);
    void Compute(TCalcHashRec& Job, uint64_t Key);

    std::shared_ptr<TShared> FShared;
    // Set by the end handler, under the shared lock: from then on the thread
    // no longer reads FreeOnTerminate.
    bool FEnded = false;
    TCalcHashJob FJob; // the job being computed
    Platform::TEvent FStopEvent{true, false};
    Platform::TEvent FNewJobEvent{true, false};
    // The digest routine's cancel flag: set when the thread is terminated.
    std::atomic<bool> FCancel{false};
};

class THashCalcMgr {
public:
    // Creates the hidden window on the calling thread, which then runs every
    // handler and must run its message loop, and starts the thread.
    THashCalcMgr();
    // On the creating thread. The thread is terminated while it hashes and
    // waited for; no handler runs afterwards and queued jobs are dropped.
    ~THashCalcMgr();
    THashCalcMgr(const THashCalcMgr&) = delete;
    THashCalcMgr& operator=(const THashCalcMgr&) = delete;

    // Queues a copy of the job (any thread). The thread gets the new-job
    // event; when there is no thread, one is created.
    void AddCalcHashJob(const TCalcHashRec& Rec);

    // Ends the thread: a job it is hashing ends with HashResultTerminated, and
    // the new thread that replaces it (as any thread that ends while its
    // manager exists) goes on with the list.
    void RestartThread();

    TCalcHashList& Jobs();
    Platform::HWND Handle() const;

private:
    Platform::LRESULT WndProc(Platform::UINT Msg, Platform::WPARAM WParam, Platform::LPARAM LParam);

    std::shared_ptr<TCalcHashThread::TShared> FShared;
};
