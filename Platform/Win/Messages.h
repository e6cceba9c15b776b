// Windows and messages: window handles tied to a procedure and an owning
// thread, posted and sent messages within and between processes (WM_COPYDATA
// with its data block), timers, and the message loop. Headless: a window
// here is a handle and a procedure; a real on-screen window is a handle whose
// X11 id the GUI layer sets.
//
// Rules the callers rely on:
// - A window's messages are handled on the thread that made it. Each thread
//   that makes windows or sends has one queue (made on first use); sent
//   messages are served before posted ones, posted ones before the quit
//   request, and timers last.
// - SendMessage to a window of the calling thread calls its procedure
//   directly; to another thread or process it queues the message and waits,
//   and while it waits the thread serves the messages sent to its own
//   windows, so two threads or programs that send to each other both get
//   their answers. Every send that waits has a time-out: SendMessage uses
//   kDefaultSendTimeoutMs and answers 0 when it expires.
// - Messages from other processes (only from the same user: the socket peer
//   is checked) reach a window only when admitted for it by
//   AllowWindowMessage; WM_NULL and WM_CLOSE are always admitted. Refused
//   sends fail and refused posts are dropped by the receiver.
// - A WM_COPYDATA whose wParam names a sender window is delivered only when
//   that window belongs to the process that really sent it; else it is
//   dropped (the send fails, the procedure never sees it).
// - WM_COPYDATA can only be sent, never posted. Other messages carry their
//   wParam and lParam values as they are (a pointer means nothing to another process).
// - An exception that escapes a window procedure is handed to the handler
//   set with SetWindowProcExceptionHandler (default: a line on stderr) and the
//   message is answered 0.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <sys/types.h>

#include "Platform/Base/Sync.h"
#include "WinTypes.h"
#include "WindowTable.h"

namespace Platform {

// A hidden message window's procedure, and a general one that also gets the handle.
using TWndProc = std::function<LRESULT(UINT, WPARAM, LPARAM)>;
using TWindowProc = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// The time-out of SendMessage when the target is another thread or process.
constexpr uint32_t kDefaultSendTimeoutMs = 30000;
// Timer intervals are kept within these bounds.
constexpr uint32_t USER_TIMER_MINIMUM = 10;
constexpr uint32_t USER_TIMER_MAXIMUM = 0x7FFFFFFF;

// --- Windows ---------------------------------------------------------------

// A window owned by the calling thread, with a procedure and, for a window
// that stands for an on-screen one, its X11 id. Starts the process's message
// socket on first use. Raises EOSError when no handle can be had.
HWND RegisterWindowProc(TWindowProc proc, uint64_t x11Window = 0);
// A hidden message window of the calling thread.
HWND AllocateHWnd(TWndProc wndProc);

// Only the owning thread destroys a window: its procedure gets WM_DESTROY,
// then the handle dies, its posted messages and timers are dropped and
// sends still waiting for it fail. False when h is not a window of the
// calling thread. A thread that ends destroys its remaining windows (without
// WM_DESTROY); a process that ends leaves its handles behind as dead.
bool DestroyWindow(HWND h);
bool DeallocateHWnd(HWND h);

// Replaces a window's procedure (any thread of the owning process); returns
// the previous one, empty when h is not a window of this process.
TWindowProc SetWindowProc(HWND h, TWindowProc proc);

// What a procedure does with a message it does not handle: WM_CLOSE destroys
// the window (on its owning thread); everything else answers 0.
LRESULT DefWindowProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam);

// Admits msg to h from other processes of the same user. False when h is
// not a window of this process or msg is 0.
bool AllowWindowMessage(HWND h, UINT msg);

// --- Messages --------------------------------------------------------------

// Queues the message for the window's thread and returns at once. False
// when h is not a window, for WM_COPYDATA, or when it could not be handed to
// the owning process.
bool PostMessage(HWND h, UINT msg, WPARAM wParam, LPARAM lParam);

// The procedure's answer; 0 when h is not a window, the send was refused or
// it timed out (kDefaultSendTimeoutMs).
LRESULT SendMessage(HWND h, UINT msg, WPARAM wParam, LPARAM lParam);
// True with the procedure's answer in *result; false when h is not a window,
// the message was refused or not answered within timeoutMs (real time).
bool SendMessageTimeout(HWND h, UINT msg, WPARAM wParam, LPARAM lParam, uint32_t timeoutMs,
                        LRESULT* result = nullptr);

// During the dispatch of a message: whether another thread or process sent
// it (false for a direct call on the same thread, as for posted messages),
// and the process id of its real sender (this process's for local ones; 0
// outside any dispatch).
bool InSendMessage();
pid_t GetMessageSenderProcessId();

// --- Timers ----------------------------------------------------------------

// A timer of a window of this process; WM_TIMER (wParam = id) reaches its
// procedure each time the interval has passed on GetTickCount's clock. At
// most one WM_TIMER of a timer is pending: a late loop gets one, not many.
// Setting an existing id starts it again with the new interval.
bool SetTimer(HWND h, uintptr_t id, uint32_t intervalMs);
// No WM_TIMER of the timer arrives after it is killed.
bool KillTimer(HWND h, uintptr_t id);

// --- The message loop (each call works on the calling thread's queue) -------

// Serves sent messages and waits for a posted message, timer or the quit
// request; false (msg.message WM_QUIT, wParam the exit code) for the latter.
bool GetMessage(MSG& msg);
// The same without waiting: false when nothing is there; with remove false
// the message stays in the queue.
bool PeekMessage(MSG& msg, bool remove);
// Calls the procedure of msg.hwnd when it is a window of the calling thread.
LRESULT DispatchMessage(const MSG& msg);
// Handles everything that is due now, then returns; a pending quit request
// stays for GetMessage.
void ProcessMessages();
void PostQuitMessage(int exitCode);
// Waits (real time) until the queue has something to serve or handle, without serving it.
TWaitResult MsgWaitForQueue(uint32_t timeoutMs);

// What the calling thread's queue holds now, without taking anything: posted
// messages (or the quit request), due timers, sent messages waiting to be served.
constexpr UINT QS_POSTMESSAGE = 0x0008;
constexpr UINT QS_TIMER = 0x0010;
constexpr UINT QS_SENDMESSAGE = 0x0040;
UINT GetQueueStatus();

// --- For an outside event loop (the GUI layer) -----------------------------

// An eventfd that is readable while the calling thread's queue holds posted
// or sent work or a quit request; the loop then calls ProcessMessages (which
// does not read it). Timers do not make it readable: QueueNextTimerDue tells
// when to call ProcessMessages for them.
int QueueEventFd();
uint32_t QueueNextTimerDue();
// Called (on whichever thread adds it) when work arrives for the calling
// thread's queue or its timers change; must be quick and thread-safe.
void SetQueueWakeCallback(std::function<void()> callback);

// --- Diagnostics -------------------------------------------------------------

void SetWindowProcExceptionHandler(std::function<void(std::exception_ptr)> handler);

// What the layer of this process refused to deliver.
struct TMessageCounters {
    uint64_t notAdmitted = 0;  // from another process, not admitted for the window
    uint64_t forgedSender = 0; // WM_COPYDATA naming a window that is not the sender's
    uint64_t foreignUser = 0;  // connection from another user
    uint64_t malformed = 0;    // broken request frames
    uint64_t unfinished = 0;   // requests dropped before they had fully arrived
};
TMessageCounters MessageCounters();

} // namespace Platform
