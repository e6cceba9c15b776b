// Inside of the message layer: the message queue of a thread, the records of
// this process's windows and the dispatch of a message to its procedure.
// Messages.h is the interface; this header is shared by Messages.cpp and the
// cross-process transport.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "MessageWire.h"
#include "Messages.h"

namespace Platform::MessageLayer {

using Deadline = std::chrono::steady_clock::time_point;

struct TPostedMessage {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    uint32_t time;
    pid_t senderPid;
};

class TMessageQueue;

// A message sent to a window of another thread (of this process or, through
// the socket, of another one). The thread that owns the window serves it and
// completes it once; whoever waits learns the answer from it.
class TSentMessage {
public:
    TSentMessage(HWND h, UINT msg, WPARAM w, LPARAM l, pid_t sender);
    ~TSentMessage(); // completes as "no window" when nobody served it
    TSentMessage(const TSentMessage&) = delete;
    TSentMessage& operator=(const TSentMessage&) = delete;

    // Keeps a private copy of the copied-data block; the procedure gets a
    // COPYDATASTRUCT that points into it.
    void SetCopyData(uint64_t dwData, std::string data);
    LPARAM DispatchLParam();

    void Complete(TWireStatus status, LRESULT result);
    bool Done() const { return done_.load(std::memory_order_acquire); }
    TWireStatus Status() const { return status_; }
    LRESULT Result() const { return result_; }

    const HWND hwnd;
    const UINT message;
    const WPARAM wParam;
    const LPARAM lParam;
    const pid_t senderPid;
    // The waiting thread of this process (woken on completion), or the
    // connection of a waiting process (the answer is written to it and it is closed).
    std::weak_ptr<TMessageQueue> replyQueue;
    int replyFd = -1;

private:
    bool hasCopyData_ = false;
    COPYDATASTRUCT copyData_{};
    std::string data_;
    std::mutex completeLock_;
    std::atomic<bool> done_{false};
    TWireStatus status_ = TWireStatus::NoWindow;
    LRESULT result_ = 0;
};

// The queue of one thread: posted messages, sent messages waiting to be
// served (served first), timers, and the quit request. Other threads add
// work; only the owning thread takes it. Two eventfds: an internal one that
// is written on every change (the owner's waits drain it), and one for an
// outside event loop that stays readable while posted or sent work or a
// quit request is pending.
class TMessageQueue : public std::enable_shared_from_this<TMessageQueue> {
public:
    explicit TMessageQueue(uint32_t ownerThreadId);
    ~TMessageQueue();
    TMessageQueue(const TMessageQueue&) = delete;
    TMessageQueue& operator=(const TMessageQueue&) = delete;

    uint32_t OwnerThreadId() const { return ownerThreadId_; }

    bool Post(const TPostedMessage& m);                    // false once closed
    bool PushSent(const std::shared_ptr<TSentMessage>& m); // false once closed
    void Wake();                                           // a reply for a waiting send arrived
    void PostQuit(int exitCode);

    // Owner thread only.
    std::shared_ptr<TSentMessage> TakeSent();
    // The next posted message, else the quit request (unless leaveQuit), else
    // a due timer; with remove false it stays where it is.
    bool TakeMessage(MSG& out, bool remove, bool leaveQuit);
    bool HasWork();
    UINT Status(); // QS_* bits
    // Milliseconds until the next timer is due (0: due now), INFINITE without timers.
    uint32_t NextTimerDue();
    void DrainInternal();
    int InternalFd() const { return internalFd_; }
    int PublicFd() const { return publicFd_; }

    bool SetTimer(HWND h, uintptr_t id, uint32_t intervalMs);
    bool KillTimer(HWND h, uintptr_t id);
    // Drops the window's posted messages and timers; its sent messages are answered "no window".
    void DropWindow(HWND h);
    // The thread ends: nothing more is accepted and pending sends are answered "no window".
    void Close();

    void SetWakeCallback(std::function<void()> callback);

private:
    struct TTimer {
        HWND hwnd;
        uintptr_t id;
        uint32_t interval;
        uint32_t due;
    };
    // Called with the lock held: writes the internal fd when work was added
    // and brings the outside fd in line with the pending work. True when the
    // outside fd just became readable or the timers changed (the wake callback is due).
    bool ChangedLocked(bool timersChanged, bool added);
    void RunWakeCallback(bool due);

    const uint32_t ownerThreadId_;
    std::mutex lock_;
    std::deque<TPostedMessage> posted_;
    std::deque<std::shared_ptr<TSentMessage>> sent_;
    std::vector<TTimer> timers_;
    bool quit_ = false;
    int quitCode_ = 0;
    bool closed_ = false;
    int internalFd_ = -1;
    int publicFd_ = -1;
    bool publicSignaled_ = false;
    std::shared_ptr<std::function<void()>> wakeCallback_;
};

// The calling thread's queue, made on first use; it lives until the thread
// ends, which also destroys the thread's remaining windows.
std::shared_ptr<TMessageQueue> CurrentQueue();
// The calling thread's queue when it has one.
TMessageQueue* ExistingQueue();

// One window of this process.
struct TWindowRecord {
    HWND handle = 0;
    uint32_t ownerThreadId = 0;
    std::shared_ptr<TMessageQueue> queue;
    // Guarded by the registry's lock.
    std::shared_ptr<const TWindowProc> proc;
    std::set<UINT> admitted;
    bool destroying = false;
};

// This process's windows. The registry's lock guards the mutable fields of the records.
std::shared_ptr<TWindowRecord> FindWindowRecord(HWND h);
void AddWindow(const std::shared_ptr<TWindowRecord>& window);
void RemoveWindow(HWND h);
std::mutex& RegistryLock();

// The message being dispatched on the calling thread.
struct TDispatchContext {
    pid_t senderPid = 0;
    bool inSend = false;
};
const TDispatchContext& CurrentDispatch();

// Calls the window's procedure on the calling thread with the dispatch
// context set. An exception from the procedure goes to the exception handler
// and the answer is 0; so is the answer of a window without a procedure.
LRESULT InvokeWindowProc(TWindowRecord& window, UINT message, WPARAM wParam, LPARAM lParam, pid_t senderPid,
                         bool inSend);
void SetExceptionHandler(std::function<void(std::exception_ptr)> handler);

// Whether a message from another process (crossProcess) or from senderPid
// may reach the window: admission, and the sender window named by a
// WM_COPYDATA's wParam. Counts what it refuses.
TWireStatus CheckDelivery(TWindowRecord& window, UINT message, WPARAM wParam, pid_t senderPid,
                          bool crossProcess);

// Serves one sent message on the calling (owning) thread and completes it.
void ServeSentMessage(TSentMessage& m);

// Waits until done() or the deadline while serving the sent messages that
// reach the calling thread. With extraFd, also returns (true) as soon as it
// reports extraEvents. Returns false on time-out.
enum class TWaitOutcome { Done, FdReady, Timeout };
TWaitOutcome WaitServingSent(TMessageQueue& queue, Deadline deadline, const std::function<bool()>& done,
                             int extraFd = -1, short extraEvents = 0);

// Counters of what the layer refused.
struct TCounters {
    std::atomic<uint64_t> notAdmitted{0};
    std::atomic<uint64_t> forgedSender{0};
    std::atomic<uint64_t> foreignUser{0};
    std::atomic<uint64_t> malformed{0};
    std::atomic<uint64_t> unfinishedDropped{0};
};
TCounters& Counters();

} // namespace Platform::MessageLayer
