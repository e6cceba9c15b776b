#include "MessageQueue.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Thread.h"
#include "Platform/Base/Tick.h"
#include "Processes.h"

namespace Platform::MessageLayer {

namespace {

void SignalFd(int fd) {
    uint64_t one = 1;
    // A full counter still reads as readable; nothing is lost by a failed write.
    (void)!write(fd, &one, sizeof one);
}

void DrainFd(int fd) {
    uint64_t value;
    while (read(fd, &value, sizeof value) > 0) {
    }
}

uint32_t ClampInterval(uint32_t ms) {
    return std::clamp(ms, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
}

struct TQueueRegistry {
    std::mutex lock;
    std::map<HWND, std::shared_ptr<TWindowRecord>> windows;
};

TQueueRegistry& Registry() {
    static TQueueRegistry* registry = new TQueueRegistry; // lives until the process ends
    return *registry;
}

struct TExceptionHandlerSlot {
    std::mutex lock;
    std::shared_ptr<std::function<void(std::exception_ptr)>> handler;
};

TExceptionHandlerSlot& ExceptionSlot() {
    static TExceptionHandlerSlot* slot = new TExceptionHandlerSlot;
    return *slot;
}

void ReportProcException(std::exception_ptr e) {
    std::shared_ptr<std::function<void(std::exception_ptr)>> handler;
    {
        TExceptionHandlerSlot& slot = ExceptionSlot();
        std::lock_guard<std::mutex> g(slot.lock);
        handler = slot.handler;
    }
    if (handler && *handler) {
        try {
            (*handler)(e);
        } catch (...) {
            // The handler's own failure has nowhere left to go.
        }
        return;
    }
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "Exception in a window procedure: %s: %s\n", ExceptionClassName(ex).c_str(),
                     ex.what());
    } catch (...) {
        std::fprintf(stderr, "Exception in a window procedure\n");
    }
}

thread_local TDispatchContext tDispatch;

// The calling thread's queue; destroyed with the thread, and with it the
// thread's remaining windows.
struct TThreadQueue {
    std::shared_ptr<TMessageQueue> queue;
    ~TThreadQueue() {
        if (!queue) return;
        std::vector<HWND> owned;
        {
            TQueueRegistry& r = Registry();
            std::lock_guard<std::mutex> g(r.lock);
            for (const auto& [h, w] : r.windows)
                if (w->queue == queue) owned.push_back(h);
        }
        for (HWND h : owned) {
            try {
                ReleaseWindowHandle(h);
            } catch (...) {
                // The table is gone or broken; the handle dies with the process anyway.
            }
            RemoveWindow(h);
        }
        queue->Close();
    }
};
thread_local TThreadQueue tThreadQueue;

} // namespace

// ---------------------------------------------------------------------------
// TSentMessage

TSentMessage::TSentMessage(HWND h, UINT msg, WPARAM w, LPARAM l, pid_t sender)
    : hwnd(h), message(msg), wParam(w), lParam(l), senderPid(sender) {}

TSentMessage::~TSentMessage() {
    Complete(TWireStatus::NoWindow, 0);
}

void TSentMessage::SetCopyData(uint64_t dwData, std::string data) {
    hasCopyData_ = true;
    data_ = std::move(data);
    copyData_.dwData = static_cast<uintptr_t>(dwData);
    copyData_.cbData = static_cast<uint32_t>(data_.size());
    copyData_.lpData = data_.empty() ? nullptr : data_.data();
}

LPARAM TSentMessage::DispatchLParam() {
    return hasCopyData_ ? reinterpret_cast<LPARAM>(&copyData_) : lParam;
}

void TSentMessage::Complete(TWireStatus status, LRESULT result) {
    std::lock_guard<std::mutex> g(completeLock_);
    if (done_.load(std::memory_order_relaxed)) return;
    status_ = status;
    result_ = result;
    done_.store(true, std::memory_order_release);
    if (replyFd >= 0) {
        // The sender may have given up and gone; its answer is then lost, as on a time-out.
        std::string reply = EncodeReply(status, result);
        (void)!send(replyFd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        close(replyFd);
        replyFd = -1;
    }
    if (auto q = replyQueue.lock()) q->Wake();
}

// ---------------------------------------------------------------------------
// TMessageQueue

TMessageQueue::TMessageQueue(uint32_t ownerThreadId) : ownerThreadId_(ownerThreadId) {
    internalFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    publicFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (internalFd_ < 0 || publicFd_ < 0) {
        int e = errno;
        if (internalFd_ >= 0) close(internalFd_);
        if (publicFd_ >= 0) close(publicFd_);
        RaiseLastOSError(e);
    }
}

TMessageQueue::~TMessageQueue() {
    close(internalFd_);
    close(publicFd_);
}

bool TMessageQueue::ChangedLocked(bool timersChanged, bool added) {
    if (added) SignalFd(internalFd_);
    bool want = !closed_ && (!posted_.empty() || !sent_.empty() || quit_);
    bool rose = false;
    if (want && !publicSignaled_) {
        SignalFd(publicFd_);
        publicSignaled_ = true;
        rose = true;
    } else if (!want && publicSignaled_) {
        DrainFd(publicFd_);
        publicSignaled_ = false;
    }
    return (rose || timersChanged) && wakeCallback_;
}

void TMessageQueue::RunWakeCallback(bool due) {
    if (!due) return;
    std::shared_ptr<std::function<void()>> callback;
    {
        std::lock_guard<std::mutex> g(lock_);
        callback = wakeCallback_;
    }
    if (callback && *callback) (*callback)();
}

bool TMessageQueue::Post(const TPostedMessage& m) {
    bool wake;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (closed_) return false;
        posted_.push_back(m);
        wake = ChangedLocked(false, true);
    }
    RunWakeCallback(wake);
    return true;
}

bool TMessageQueue::PushSent(const std::shared_ptr<TSentMessage>& m) {
    bool wake;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (closed_) return false;
        sent_.push_back(m);
        wake = ChangedLocked(false, true);
    }
    RunWakeCallback(wake);
    return true;
}

void TMessageQueue::Wake() {
    SignalFd(internalFd_);
}

void TMessageQueue::PostQuit(int exitCode) {
    bool wake;
    {
        std::lock_guard<std::mutex> g(lock_);
        quit_ = true;
        quitCode_ = exitCode;
        wake = ChangedLocked(false, true);
    }
    RunWakeCallback(wake);
}

std::shared_ptr<TSentMessage> TMessageQueue::TakeSent() {
    std::lock_guard<std::mutex> g(lock_);
    if (sent_.empty()) return nullptr;
    std::shared_ptr<TSentMessage> m = sent_.front();
    sent_.pop_front();
    ChangedLocked(false, false);
    return m;
}

bool TMessageQueue::TakeMessage(MSG& out, bool remove, bool leaveQuit) {
    std::lock_guard<std::mutex> g(lock_);
    if (!posted_.empty()) {
        const TPostedMessage& p = posted_.front();
        out = MSG{p.hwnd, p.message, p.wParam, p.lParam, p.time, p.senderPid};
        if (remove) {
            posted_.pop_front();
            ChangedLocked(false, false);
        }
        return true;
    }
    if (quit_) {
        if (leaveQuit) return false;
        out = MSG{0, WM_QUIT, static_cast<WPARAM>(quitCode_), 0, GetTickCount(), 0};
        if (remove) {
            quit_ = false;
            ChangedLocked(false, false);
        }
        return true;
    }
    uint32_t now = GetTickCount();
    TTimer* best = nullptr;
    for (TTimer& t : timers_)
        if (TickReached(now, t.due) && (!best || TickElapsed(t.due, now) > TickElapsed(best->due, now)))
            best = &t;
    if (!best) return false;
    out = MSG{best->hwnd, WM_TIMER, best->id, 0, now, 0};
    // The next expiry counts from now: a loop that fell behind gets one
    // WM_TIMER, not one for every interval it missed.
    if (remove) best->due = now + best->interval;
    return true;
}

bool TMessageQueue::HasWork() {
    return Status() != 0;
}

UINT TMessageQueue::Status() {
    std::lock_guard<std::mutex> g(lock_);
    UINT status = 0;
    if (!posted_.empty() || quit_) status |= QS_POSTMESSAGE;
    if (!sent_.empty()) status |= QS_SENDMESSAGE;
    uint32_t now = GetTickCount();
    if (std::any_of(timers_.begin(), timers_.end(), [&](const TTimer& t) { return TickReached(now, t.due); }))
        status |= QS_TIMER;
    return status;
}

uint32_t TMessageQueue::NextTimerDue() {
    std::lock_guard<std::mutex> g(lock_);
    uint32_t now = GetTickCount();
    uint32_t next = INFINITE;
    for (const TTimer& t : timers_)
        next = std::min(next, TickReached(now, t.due) ? 0 : t.due - now);
    return next;
}

void TMessageQueue::DrainInternal() {
    DrainFd(internalFd_);
}

bool TMessageQueue::SetTimer(HWND h, uintptr_t id, uint32_t intervalMs) {
    bool wake;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (closed_) return false;
        uint32_t interval = ClampInterval(intervalMs);
        uint32_t due = GetTickCount() + interval;
        auto it = std::find_if(timers_.begin(), timers_.end(),
                               [&](const TTimer& t) { return t.hwnd == h && t.id == id; });
        if (it != timers_.end())
            *it = TTimer{h, id, interval, due};
        else
            timers_.push_back(TTimer{h, id, interval, due});
        wake = ChangedLocked(true, true);
    }
    RunWakeCallback(wake);
    return true;
}

bool TMessageQueue::KillTimer(HWND h, uintptr_t id) {
    bool wake;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = std::find_if(timers_.begin(), timers_.end(),
                               [&](const TTimer& t) { return t.hwnd == h && t.id == id; });
        if (it == timers_.end()) return false;
        timers_.erase(it);
        wake = ChangedLocked(true, true);
    }
    RunWakeCallback(wake);
    return true;
}

void TMessageQueue::DropWindow(HWND h) {
    std::vector<std::shared_ptr<TSentMessage>> orphaned;
    {
        std::lock_guard<std::mutex> g(lock_);
        posted_.erase(std::remove_if(posted_.begin(), posted_.end(),
                                     [&](const TPostedMessage& m) { return m.hwnd == h; }),
                      posted_.end());
        timers_.erase(
            std::remove_if(timers_.begin(), timers_.end(), [&](const TTimer& t) { return t.hwnd == h; }),
            timers_.end());
        for (auto it = sent_.begin(); it != sent_.end();) {
            if ((*it)->hwnd == h) {
                orphaned.push_back(*it);
                it = sent_.erase(it);
            } else {
                ++it;
            }
        }
        ChangedLocked(false, false);
    }
    // Answered outside the lock: completing wakes other threads.
    for (auto& m : orphaned)
        m->Complete(TWireStatus::NoWindow, 0);
}

void TMessageQueue::Close() {
    std::deque<std::shared_ptr<TSentMessage>> orphaned;
    {
        std::lock_guard<std::mutex> g(lock_);
        closed_ = true;
        orphaned.swap(sent_);
        posted_.clear();
        timers_.clear();
        quit_ = false;
        wakeCallback_.reset();
        ChangedLocked(false, true);
    }
    for (auto& m : orphaned)
        m->Complete(TWireStatus::NoWindow, 0);
}

void TMessageQueue::SetWakeCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> g(lock_);
    wakeCallback_ = callback ? std::make_shared<std::function<void()>>(std::move(callback)) : nullptr;
}

// ---------------------------------------------------------------------------

std::shared_ptr<TMessageQueue> CurrentQueue() {
    if (!tThreadQueue.queue) tThreadQueue.queue = std::make_shared<TMessageQueue>(GetCurrentThreadId());
    return tThreadQueue.queue;
}

TMessageQueue* ExistingQueue() {
    return tThreadQueue.queue.get();
}

std::shared_ptr<TWindowRecord> FindWindowRecord(HWND h) {
    TQueueRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.windows.find(h);
    return it == r.windows.end() ? nullptr : it->second;
}

void AddWindow(const std::shared_ptr<TWindowRecord>& window) {
    TQueueRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.windows[window->handle] = window;
}

void RemoveWindow(HWND h) {
    std::shared_ptr<TWindowRecord> gone;
    {
        TQueueRegistry& r = Registry();
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.windows.find(h);
        if (it == r.windows.end()) return;
        gone = std::move(it->second);
        r.windows.erase(it);
    }
    gone->queue->DropWindow(h);
}

std::mutex& RegistryLock() {
    return Registry().lock;
}

const TDispatchContext& CurrentDispatch() {
    return tDispatch;
}

LRESULT InvokeWindowProc(TWindowRecord& window, UINT message, WPARAM wParam, LPARAM lParam, pid_t senderPid,
                         bool inSend) {
    std::shared_ptr<const TWindowProc> proc;
    {
        std::lock_guard<std::mutex> g(RegistryLock());
        proc = window.proc;
    }
    if (!proc || !*proc) return 0;
    TDispatchContext saved = tDispatch;
    tDispatch = TDispatchContext{senderPid, inSend};
    LRESULT result = 0;
    try {
        result = (*proc)(window.handle, message, wParam, lParam);
    } catch (...) {
        ReportProcException(std::current_exception());
        result = 0;
    }
    tDispatch = saved;
    return result;
}

void SetExceptionHandler(std::function<void(std::exception_ptr)> handler) {
    TExceptionHandlerSlot& slot = ExceptionSlot();
    std::lock_guard<std::mutex> g(slot.lock);
    slot.handler =
        handler ? std::make_shared<std::function<void(std::exception_ptr)>>(std::move(handler)) : nullptr;
}

TWireStatus CheckDelivery(TWindowRecord& window, UINT message, WPARAM wParam, pid_t senderPid,
                          bool crossProcess) {
    if (crossProcess) {
        bool admitted = message == WM_NULL || message == WM_CLOSE;
        if (!admitted) {
            std::lock_guard<std::mutex> g(RegistryLock());
            admitted = window.admitted.count(message) != 0;
        }
        if (!admitted) {
            Counters().notAdmitted++;
            return TWireStatus::Refused;
        }
    }
    if (message == WM_COPYDATA && wParam != 0) {
        // The sender window in wParam is what receivers judge a copied-data
        // message by, so it must really be a window of the sending process.
        TWindowOwner owner;
        bool genuine = wParam <= UINT32_MAX && LookupWindowOwner(static_cast<HWND>(wParam), owner) &&
                       owner.pid == senderPid && owner.startTime == ProcessStartTime(senderPid);
        if (!genuine) {
            Counters().forgedSender++;
            return TWireStatus::Refused;
        }
    }
    return TWireStatus::Handled;
}

void ServeSentMessage(TSentMessage& m) {
    std::shared_ptr<TWindowRecord> w = FindWindowRecord(m.hwnd);
    if (!w || w->ownerThreadId != GetCurrentThreadId()) {
        m.Complete(TWireStatus::NoWindow, 0);
        return;
    }
    LRESULT r = InvokeWindowProc(*w, m.message, m.wParam, m.DispatchLParam(), m.senderPid, true);
    m.Complete(TWireStatus::Handled, r);
}

TWaitOutcome WaitServingSent(TMessageQueue& queue, Deadline deadline, const std::function<bool()>& done,
                             int extraFd, short extraEvents) {
    for (;;) {
        // Drained before looking, so that anything arriving later wakes the poll.
        queue.DrainInternal();
        while (std::shared_ptr<TSentMessage> s = queue.TakeSent())
            ServeSentMessage(*s);
        if (done && done()) return TWaitOutcome::Done;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return TWaitOutcome::Timeout;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        int ms = static_cast<int>(std::min<int64_t>(left, INT_MAX));
        pollfd fds[2] = {{queue.InternalFd(), POLLIN, 0}, {extraFd, extraEvents, 0}};
        int r = poll(fds, extraFd >= 0 ? 2 : 1, ms);
        if (r < 0 && errno != EINTR) RaiseLastOSError();
        if (extraFd >= 0 && fds[1].revents != 0) return TWaitOutcome::FdReady;
    }
}

TCounters& Counters() {
    static TCounters* counters = new TCounters;
    return *counters;
}

} // namespace Platform::MessageLayer
