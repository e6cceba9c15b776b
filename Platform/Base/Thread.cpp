#include "Platform/Base/Thread.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <new>
#include <thread>
#include <unistd.h>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"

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

constinit std::atomic<TThreadFaultHandler> g_threadFaultHandler{nullptr};

void ReportThreadFault(const std::string& Message) {
    if (TThreadFaultHandler handler = g_threadFaultHandler.load()) {
        handler(Message);
        return;
    }
    std::fprintf(stderr, "%s\n", Message.c_str());
#ifndef NDEBUG
    std::abort();
#endif
}

// What the thread procedure running on this OS thread knows about its object.
struct TOwnObject {
    // Set while the procedure deletes the object itself (FreeOnTerminate).
    bool selfFreeing = false;
    // Set when the object was destroyed on this thread by anybody else: the
    // procedure must not touch it again.
    bool gone = false;
    // The object's block, when it went with delete: freed when the procedure ends.
    bool deferFree = false;
    void* deferredBlock = nullptr;
};
thread_local TOwnObject tl_ownObject;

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

TThreadFaultHandler SetThreadFaultHandler(TThreadFaultHandler Handler) {
    return g_threadFaultHandler.exchange(Handler);
}

void* TThread::operator new(size_t Size) {
    return ::operator new(Size);
}

void TThread::operator delete(void* Block) noexcept {
    if (tl_ownObject.deferFree) {
        // The first thread object that goes with delete after the destructor
        // of this thread's own object ran on it is that object.
        tl_ownObject.deferFree = false;
        tl_ownObject.deferredBlock = Block;
        return;
    }
    ::operator delete(Block);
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
        if (tl_ownObject.selfFreeing) return;
        // Anybody else destroying the object here would leave the thread's
        // procedure running on freed memory once Execute or OnTerminate
        // returns. Nothing can wait here, so the procedure is told to let the
        // object be and the OS thread cleans up after itself.
        tl_ownObject.gone = true;
        tl_ownObject.deferFree = true;
        pthread_detach(handle_);
        ReportThreadFault(Format("TThread: the object of thread %u was destroyed on its own thread; "
                                 "FreeOnTerminate is the way for a thread to free itself",
                                 threadId_.load()));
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

    // From here on, Execute or OnTerminate may destroy the object (a fault the
    // destructor reports); the object is not touched again once it is gone.
    const TOwnObject& own = tl_ownObject;
    auto keepFailure = [&](std::string Message, std::string ClassName, bool Always) {
        if (own.gone || (!Always && !thread->FatalClassName.empty())) return;
        thread->FatalMessage = std::move(Message);
        thread->FatalClassName = std::move(ClassName);
    };

    // A thread that is destroyed before Start opens the gate without being
    // started and must not run Execute.
    const bool started = thread->started_.load();
    if (started) {
        try {
            thread->Execute();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const Exception& e) {
            keepFailure(e.Message, e.ClassName(), true);
        } catch (const std::exception& e) {
            keepFailure(e.what(), ExceptionClassName(e), true);
        } catch (...) {
            keepFailure("Unknown exception", "Exception", true);
        }
        if (!own.gone && thread->OnTerminate) {
            // Kept for the owner unless Execute's own failure is already there.
            try {
                thread->OnTerminate(thread);
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (const std::exception& e) {
                keepFailure(e.what(), ExceptionClassName(e), false);
            } catch (...) {
                keepFailure("Unknown exception", "Exception", false);
            }
        }
    }

    if (own.gone) {
        // Detached by the destructor; nobody waits for this thread.
        ::operator delete(tl_ownObject.deferredBlock);
        tl_ownObject = TOwnObject{};
        return nullptr;
    }
    if (started && thread->FreeOnTerminate.load()) {
        pthread_detach(pthread_self());
        thread->finished_.store(true);
        thread->done_.SetEvent();
        tl_ownObject.selfFreeing = true;
        delete thread;
        tl_ownObject = TOwnObject{};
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
