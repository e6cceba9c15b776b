#include "Platform/Base/Thread.h"

#include <chrono>
#include <cstring>
#include <cxxabi.h>
#include <thread>
#include <unistd.h>

#include "Platform/Base/Exceptions.h"

namespace Platform {

namespace {

constinit std::atomic<uint32_t> g_mainThreadId{0};
constinit std::atomic<bool> g_mainThreadMarked{false};
constinit std::atomic<void (*)()> g_messageLoopYield{nullptr};

// Static initialisation runs on the thread that starts the process.
const bool g_mainThreadCaptured = [] {
    uint32_t none = 0;
    g_mainThreadId.compare_exchange_strong(none, GetCurrentThreadId());
    return true;
}();

} // namespace

uint32_t GetCurrentThreadId() {
    // A thread's id never changes, and gettid is a system call: ask once.
    thread_local const uint32_t id = static_cast<uint32_t>(gettid());
    return id;
}

void MarkMainThread() {
    if (!g_mainThreadMarked.exchange(true)) g_mainThreadId.store(GetCurrentThreadId());
}

uint32_t MainThreadID() {
    uint32_t id = g_mainThreadId.load();
    if (id == 0) {
        // Asked during static initialisation, before this unit's own initialiser
        // ran: that is still the initial thread.
        g_mainThreadId.compare_exchange_strong(id, GetCurrentThreadId());
        id = g_mainThreadId.load();
    }
    return id;
}

bool IsMainThread() {
    return GetCurrentThreadId() == MainThreadID();
}

void YieldToMessageLoop() {
    auto pump = g_messageLoopYield.load();
    if (pump && IsMainThread()) pump();
}

void SetMessageLoopYield(void (*pump)()) {
    g_messageLoopYield.store(pump);
}

void SetCurrentThreadName(const char* Name) {
    char Short[16] = {};
    std::strncpy(Short, Name, sizeof Short - 1);
    pthread_setname_np(pthread_self(), Short);
}

void Sleep(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TThread::TThread(bool /*CreateSuspended: every thread waits for Start*/) {
    (void)g_mainThreadCaptured;
    int rc = pthread_create(&handle_, nullptr, &TThread::ThreadProc, this);
    if (rc != 0) RaiseLastOSError(rc);
    idKnown_.WaitFor(INFINITE);
}

TThread::~TThread() {
    if (pthread_equal(pthread_self(), handle_)) {
        // FreeOnTerminate: the thread deletes its own object; it was detached
        // before, and nothing waits for it.
        return;
    }
    // TerminateAndWait without TerminatedSet: the derived part is gone, and
    // the base's own TerminatedSet does nothing.
    terminated_.store(true);
    gate_.SetEvent();
    done_.WaitFor(INFINITE);
    pthread_join(handle_, nullptr);
}

void TThread::Start() {
    if (!started_.load() && !started_.exchange(true)) gate_.SetEvent();
}

void TThread::Terminate() {
    terminated_.store(true);
    TerminatedSet();
}

bool TThread::WaitFor(uint32_t timeoutMs) {
    return done_.WaitFor(timeoutMs) == TWaitResult::wrSignaled;
}

void TThread::TerminateAndWait() {
    if (pthread_equal(pthread_self(), handle_)) return;
    Terminate();
    gate_.SetEvent();
    done_.WaitFor(INFINITE);
}

void* TThread::ThreadProc(void* self) {
    auto* thread = static_cast<TThread*>(self);
    thread->threadId_.store(GetCurrentThreadId());
    thread->idKnown_.SetEvent();
    thread->gate_.WaitFor(INFINITE);

    // A thread that is destroyed before Start opens the gate without being
    // started and must not run Execute.
    if (thread->started_.load()) {
        try {
            thread->Execute();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const Exception& e) {
            thread->FatalMessage = e.Message;
            thread->FatalClassName = e.ClassName();
        } catch (const std::exception& e) {
            thread->FatalMessage = e.what();
            thread->FatalClassName = ExceptionClassName(e);
        } catch (...) {
            thread->FatalMessage = "Unknown exception";
            thread->FatalClassName = "Exception";
        }
        if (thread->OnTerminate) {
            try {
                thread->OnTerminate(thread);
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (const std::exception& e) {
                // Kept for the owner unless Execute's own failure is already there.
                if (thread->FatalClassName.empty()) {
                    thread->FatalMessage = e.what();
                    thread->FatalClassName = ExceptionClassName(e);
                }
            } catch (...) {
                if (thread->FatalClassName.empty()) {
                    thread->FatalMessage = "Unknown exception";
                    thread->FatalClassName = "Exception";
                }
            }
        }
    }

    if (thread->FreeOnTerminate.load() && thread->started_.load()) {
        pthread_detach(pthread_self());
        thread->finished_.store(true);
        thread->done_.SetEvent();
        delete thread;
        return nullptr;
    }
    thread->finished_.store(true);
    thread->done_.SetEvent();
    return nullptr;
}

TAnonymousThread::~TAnonymousThread() {
    TerminateAndWait();
}

} // namespace Platform
