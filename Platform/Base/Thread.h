// TThread: a thread object in the class library's manner. The OS thread is
// created with the object and waits at a start gate (in place of "create
// suspended") until Start. No thread is ever killed: Terminate only asks, and
// the destructor waits for Execute to return.
//
// A thread object is never destroyed on its own thread (inside its Execute
// or OnTerminate), since the destructor cannot wait there for Execute to
// return; code on the thread that wants its object gone sets
// FreeOnTerminate, and the thread frees it after OnTerminate.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <pthread.h>
#include <string>

#include "Sync.h"

namespace Platform {

// Kernel thread id of the calling thread (gettid), 32 bits as on Windows.
uint32_t GetCurrentThreadId();
// The main thread is the one that first called MarkMainThread, or, when none
// did, the thread that initialised the process (the one running main).
void MarkMainThread();
uint32_t MainThreadID();
bool IsMainThread();
// Lets the calling thread's message loop run once when the platform's message
// layer has installed a pump for it; otherwise does nothing.
void YieldToMessageLoop();
void SetMessageLoopYield(void (*pump)());
// Sleeps the calling thread for real time (never used by tests to wait for something).
void Sleep(uint32_t ms);
// Names the calling thread for debuggers, profilers and /proc (at most 15 characters are kept).
void SetCurrentThreadName(const char* Name);

// A misuse of a thread object that the layer survives but that is a fault of
// its caller: a thread object destroyed on its own thread. The handler gets
// a line that says what happened. Without one the line goes to stderr, and a
// debug build aborts. The handler must not raise (it runs in a destructor).
// Returns the previous handler; nullptr restores the default.
using TThreadFaultHandler = void (*)(const std::string& Message);
TThreadFaultHandler SetThreadFaultHandler(TThreadFaultHandler Handler);

class TThread {
public:
    // Creates the OS thread, which waits at the start gate. With
    // CreateSuspended false the thread still needs Start(): C++ cannot run a
    // derived class's Execute before its constructor has finished.
    explicit TThread(bool CreateSuspended = true);
    // Asks the thread to end, opens the gate and waits for Execute to return.
    // A thread that was never started ends without running Execute.
    // Destroyed on its own thread (other than by FreeOnTerminate), it cannot
    // wait: that is reported as a thread fault, the thread then touches the
    // object no more, and a block freed with delete is handed back only when
    // the thread's procedure has returned.
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Thread objects come from new and go with delete through these, so
    // that one destroyed on its own thread keeps its memory until the
    // thread's procedure no longer runs on it.
    static void* operator new(size_t Size);
    static void operator delete(void* Block) noexcept;

    void Start();                 // opens the start gate; further calls do nothing
    void Terminate();             // sets Terminated and calls TerminatedSet
    bool WaitFor(uint32_t timeoutMs = INFINITE); // true once Execute has returned
    bool Terminated() const { return terminated_.load(); }
    bool Started() const { return started_.load(); }
    bool Finished() const { return finished_.load(); }
    uint32_t ThreadID() const { return threadId_.load(); }

    // When set before OnTerminate returns, the object deletes itself after
    // Execute and OnTerminate; nobody may touch or WaitFor it then. Setting
    // it on the thread itself is how the thread's own code lets go of its object.
    std::atomic<bool> FreeOnTerminate{false};
    int ReturnValue = 0;
    // Runs on the thread itself after Execute (the platform's message layer
    // can hand it on to the main thread).
    std::function<void(TThread*)> OnTerminate;
    // The exception that escaped Execute, if any (its message and class name).
    std::string FatalMessage;
    std::string FatalClassName;

protected:
    virtual void Execute() = 0;
    // Called by Terminate, on the terminating thread, so that a thread blocked
    // in a wait can be woken.
    virtual void TerminatedSet() {}
    // Terminate, open the gate and wait for Execute to return. A derived class
    // whose Execute uses its own members calls this first in its destructor,
    // since the base destructor runs after those members are gone.
    void TerminateAndWait();

private:
    static void* ThreadProc(void* self);

    pthread_t handle_{};
    std::atomic<uint32_t> threadId_{0};
    std::atomic<bool> terminated_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> finished_{false};
    TEvent gate_{true, false};
    TEvent done_{true, false};
    TEvent idKnown_{true, false};
};

// A thread running a function object; Execute calls Body(this).
class TAnonymousThread final : public TThread {
public:
    explicit TAnonymousThread(std::function<void(TThread&)> body, bool CreateSuspended = true)
        : TThread(CreateSuspended), body_(std::move(body)) {}
    ~TAnonymousThread() override;

protected:
    void Execute() override { body_(*this); }

private:
    std::function<void(TThread&)> body_;
};

} // namespace Platform
