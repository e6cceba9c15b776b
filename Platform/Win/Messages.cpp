#include "Messages.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <unistd.h>

#include "MessageQueue.h"
#include "MessageTransport.h"
#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Thread.h"
#include "Platform/Base/Tick.h"

namespace Platform {

using namespace MessageLayer;

namespace {

// Tests move the fake tick clock without telling a waiting loop, so a loop
// with timers looks at them again at least this often.
constexpr uint32_t kTimerRecheckMs = 50;

Deadline WaitDeadlineAfter(uint32_t ms) {
    if (ms == INFINITE) return Deadline::max();
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

int PollTimeout(Deadline deadline, uint32_t nextTimer) {
    int64_t ms = -1;
    if (deadline != Deadline::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ms = std::max<int64_t>(0, left.count());
    }
    if (nextTimer != INFINITE) {
        int64_t t = std::min(nextTimer, kTimerRecheckMs);
        ms = ms < 0 ? t : std::min(ms, t);
    }
    return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

void WaitOnQueue(TMessageQueue& q, int timeoutMs) {
    pollfd fd{q.InternalFd(), POLLIN, 0};
    if (poll(&fd, 1, timeoutMs) < 0 && errno != EINTR) RaiseLastOSError();
}

void ServeAllSent(TMessageQueue& q) {
    while (std::shared_ptr<TSentMessage> s = q.TakeSent())
        ServeSentMessage(*s);
}

// The table's owner of a live window.
bool LiveOwner(HWND h, TWindowOwner& owner) {
    return IsWindow(h) && LookupWindowOwner(h, owner) && owner.alive;
}

// Base's YieldToMessageLoop runs the calling thread's queue, when it has one.
void PumpCallingThread() {
    if (ExistingQueue()) ProcessMessages();
}

struct TInstallYield {
    TInstallYield() { SetMessageLoopYield(&PumpCallingThread); }
} gInstallYield;

} // namespace

// --- Windows -------------------------------------------------------------------

HWND RegisterWindowProc(TWindowProc proc, uint64_t x11Window) {
    // The socket must listen before anyone can learn the handle.
    EnsureMessageService();
    auto w = std::make_shared<TWindowRecord>();
    w->queue = CurrentQueue();
    w->ownerThreadId = GetCurrentThreadId();
    w->proc = std::make_shared<const TWindowProc>(std::move(proc));
    w->handle = AllocateWindowHandle(w->ownerThreadId, x11Window);
    AddWindow(w);
    return w->handle;
}

HWND AllocateHWnd(TWndProc wndProc) {
    if (!wndProc) return RegisterWindowProc(TWindowProc{});
    return RegisterWindowProc([proc = std::move(wndProc)](HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
        return proc(msg, wParam, lParam);
    });
}

bool DestroyWindow(HWND h) {
    std::shared_ptr<TWindowRecord> w = FindWindowRecord(h);
    if (!w || w->ownerThreadId != GetCurrentThreadId()) return false;
    {
        std::lock_guard<std::mutex> g(RegistryLock());
        if (w->destroying) return false;
        w->destroying = true;
    }
    InvokeWindowProc(*w, WM_DESTROY, 0, 0, getpid(), false);
    ReleaseWindowHandle(h);
    RemoveWindow(h);
    return true;
}

bool DeallocateHWnd(HWND h) {
    return DestroyWindow(h);
}

TWindowProc SetWindowProc(HWND h, TWindowProc proc) {
    std::shared_ptr<TWindowRecord> w = FindWindowRecord(h);
    if (!w) return {};
    auto replacement = std::make_shared<const TWindowProc>(std::move(proc));
    std::lock_guard<std::mutex> g(RegistryLock());
    TWindowProc previous = w->proc ? *w->proc : TWindowProc{};
    w->proc = std::move(replacement);
    return previous;
}

LRESULT DefWindowProc(HWND h, UINT msg, WPARAM, LPARAM) {
    if (msg == WM_CLOSE) DestroyWindow(h);
    return 0;
}

bool AllowWindowMessage(HWND h, UINT msg) {
    if (msg == 0) return false;
    std::shared_ptr<TWindowRecord> w = FindWindowRecord(h);
    if (!w) return false;
    std::lock_guard<std::mutex> g(RegistryLock());
    w->admitted.insert(msg);
    return true;
}

// --- Messages ----------------------------------------------------------------

bool PostMessage(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Its data block would not outlive the call.
    if (msg == WM_COPYDATA) return false;
    TWindowOwner owner;
    if (!LiveOwner(h, owner)) return false;
    if (owner.pid == getpid()) {
        std::shared_ptr<TWindowRecord> w = FindWindowRecord(h);
        return w && w->queue->Post(TPostedMessage{h, msg, wParam, lParam, GetTickCount(), getpid()});
    }
    TWireRequest r;
    r.kind = TWireKind::Post;
    r.hwnd = h;
    r.message = msg;
    r.wParam = wParam;
    r.lParam = lParam;
    r.time = GetTickCount();
    return PostAcrossProcess(owner.pid, r);
}

bool SendMessageTimeout(HWND h, UINT msg, WPARAM wParam, LPARAM lParam, uint32_t timeoutMs, LRESULT* result) {
    if (result) *result = 0;
    TWindowOwner owner;
    if (!LiveOwner(h, owner)) return false;
    const COPYDATASTRUCT* cds = nullptr;
    if (msg == WM_COPYDATA && lParam != 0) {
        cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (cds->cbData != 0 && !cds->lpData) return false;
    }
    auto block = [cds] {
        return cds && cds->cbData ? std::string(static_cast<const char*>(cds->lpData), cds->cbData)
                                  : std::string();
    };

    if (owner.pid != getpid()) {
        if (cds && cds->cbData > kMaxCopyDataSize) return false;
        TWireRequest r;
        r.kind = TWireKind::Send;
        r.hwnd = h;
        r.message = msg;
        r.wParam = wParam;
        r.lParam = cds ? 0 : lParam;
        r.time = GetTickCount();
        if (cds) {
            r.hasCopyData = true;
            r.dwData = cds->dwData;
            r.data = block();
        }
        return SendAcrossProcess(owner.pid, r, timeoutMs, result);
    }

    std::shared_ptr<TWindowRecord> w = FindWindowRecord(h);
    if (!w || CheckDelivery(*w, msg, wParam, getpid(), false) != TWireStatus::Handled) return false;
    if (w->ownerThreadId == GetCurrentThreadId()) {
        LRESULT r = InvokeWindowProc(*w, msg, wParam, lParam, getpid(), false);
        if (result) *result = r;
        return true;
    }
    std::shared_ptr<TMessageQueue> mine = CurrentQueue();
    auto m = std::make_shared<TSentMessage>(h, msg, wParam, lParam, getpid());
    // A copy, so that a receiver that serves the message after the sender
    // gave up never reads the sender's freed block.
    if (cds) m->SetCopyData(cds->dwData, block());
    m->replyQueue = mine;
    if (!w->queue->PushSent(m)) return false;
    if (WaitServingSent(*mine, WaitDeadlineAfter(timeoutMs), [&] { return m->Done(); }) != TWaitOutcome::Done)
        return false;
    if (result) *result = m->Result();
    return m->Status() == TWireStatus::Handled;
}

LRESULT SendMessage(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
    LRESULT r = 0;
    SendMessageTimeout(h, msg, wParam, lParam, kDefaultSendTimeoutMs, &r);
    return r;
}

bool InSendMessage() {
    return CurrentDispatch().inSend;
}

pid_t GetMessageSenderProcessId() {
    return CurrentDispatch().senderPid;
}

// --- Timers ------------------------------------------------------------------

bool SetTimer(HWND h, uintptr_t id, uint32_t intervalMs) {
    std::shared_ptr<TWindowRecord> w = FindWindowRecord(h);
    return w && w->queue->SetTimer(h, id, intervalMs);
}

bool KillTimer(HWND h, uintptr_t id) {
    std::shared_ptr<TWindowRecord> w = FindWindowRecord(h);
    return w && w->queue->KillTimer(h, id);
}

// --- The message loop --------------------------------------------------------

bool GetMessage(MSG& msg) {
    std::shared_ptr<TMessageQueue> q = CurrentQueue();
    for (;;) {
        q->DrainInternal();
        ServeAllSent(*q);
        if (q->TakeMessage(msg, true, false)) return msg.message != WM_QUIT;
        WaitOnQueue(*q, PollTimeout(Deadline::max(), q->NextTimerDue()));
    }
}

bool PeekMessage(MSG& msg, bool remove) {
    std::shared_ptr<TMessageQueue> q = CurrentQueue();
    q->DrainInternal();
    ServeAllSent(*q);
    return q->TakeMessage(msg, remove, false);
}

LRESULT DispatchMessage(const MSG& msg) {
    if (msg.hwnd == 0) return 0;
    std::shared_ptr<TWindowRecord> w = FindWindowRecord(msg.hwnd);
    if (!w || w->ownerThreadId != GetCurrentThreadId()) return 0;
    pid_t sender = msg.senderPid != 0 ? msg.senderPid : getpid();
    return InvokeWindowProc(*w, msg.message, msg.wParam, msg.lParam, sender, false);
}

void ProcessMessages() {
    TMessageQueue* q = ExistingQueue();
    if (!q) return;
    MSG msg;
    for (;;) {
        q->DrainInternal();
        ServeAllSent(*q);
        if (!q->TakeMessage(msg, true, true)) break;
        DispatchMessage(msg);
    }
}

void PostQuitMessage(int exitCode) {
    CurrentQueue()->PostQuit(exitCode);
}

TWaitResult MsgWaitForQueue(uint32_t timeoutMs) {
    std::shared_ptr<TMessageQueue> q = CurrentQueue();
    Deadline deadline = WaitDeadlineAfter(timeoutMs);
    for (;;) {
        q->DrainInternal();
        if (q->HasWork()) return TWaitResult::wrSignaled;
        if (std::chrono::steady_clock::now() >= deadline) return TWaitResult::wrTimeout;
        WaitOnQueue(*q, PollTimeout(deadline, q->NextTimerDue()));
    }
}

UINT GetQueueStatus() {
    return CurrentQueue()->Status();
}

// --- For an outside event loop -----------------------------------------------

int QueueEventFd() {
    return CurrentQueue()->PublicFd();
}

uint32_t QueueNextTimerDue() {
    return CurrentQueue()->NextTimerDue();
}

void SetQueueWakeCallback(std::function<void()> callback) {
    CurrentQueue()->SetWakeCallback(std::move(callback));
}

// --- Diagnostics ---------------------------------------------------------------

void SetWindowProcExceptionHandler(std::function<void(std::exception_ptr)> handler) {
    SetExceptionHandler(std::move(handler));
}

TMessageCounters MessageCounters() {
    TCounters& c = Counters();
    TMessageCounters out;
    out.notAdmitted = c.notAdmitted.load();
    out.forgedSender = c.forgedSender.load();
    out.foreignUser = c.foreignUser.load();
    out.malformed = c.malformed.load();
    out.unfinished = c.unfinishedDropped.load();
    return out;
}

} // namespace Platform
