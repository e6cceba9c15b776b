#include "Platform/Base/Thread.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Base/Exceptions.h"

using namespace Platform;

namespace {

constexpr uint32_t Deadline = 5000;

bool WaitUntil(const std::function<bool()>& Cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Deadline);
    while (!Cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Whether the kernel still knows the thread of this process with that id.
bool ThreadAlive(uint32_t Id) {
    return std::filesystem::exists("/proc/self/task/" + std::to_string(Id));
}

TEST(Thread, NeverStartedEndsWithoutExecute) {
    std::atomic<bool> ran{false};
    uint32_t id = 0;
    {
        TAnonymousThread t([&](TThread&) { ran = true; });
        id = t.ThreadID();
        EXPECT_NE(id, 0u);
        EXPECT_NE(id, GetCurrentThreadId());
        EXPECT_FALSE(t.Started());
        EXPECT_FALSE(t.WaitFor(0));
    }
    EXPECT_FALSE(ran);
}

TEST(Thread, RunsExecuteThenOnTerminateOnItsOwnThread) {
    uint32_t executeId = 0, terminateId = 0;
    bool executedFirst = false;
    TAnonymousThread t([&](TThread& self) {
        executeId = GetCurrentThreadId();
        self.ReturnValue = 7;
    });
    t.OnTerminate = [&](TThread* self) {
        terminateId = GetCurrentThreadId();
        executedFirst = self->ReturnValue == 7;
    };
    t.Start();
    t.Start(); // a second Start does nothing
    ASSERT_TRUE(t.WaitFor(Deadline));
    EXPECT_TRUE(t.Finished());
    EXPECT_EQ(executeId, t.ThreadID());
    EXPECT_EQ(terminateId, t.ThreadID());
    EXPECT_TRUE(executedFirst);
    EXPECT_TRUE(t.FatalClassName.empty());
    EXPECT_NE(executeId, MainThreadID());
}

TEST(Thread, ExceptionEscapingExecuteIsKept) {
    struct Case {
        std::function<void()> thrower;
        const char* message;
        const char* className;
    } cases[] = {
        {[] { throw EFOpenError("Cannot open file"); }, "Cannot open file", "EFOpenError"},
        {[] { throw std::runtime_error("boom"); }, "boom", "std::runtime_error"},
        {[] { throw 42; }, "Unknown exception", "Exception"},
    };
    for (const auto& c : cases) {
        TAnonymousThread t([&](TThread&) { c.thrower(); });
        t.Start();
        ASSERT_TRUE(t.WaitFor(Deadline));
        EXPECT_EQ(t.FatalMessage, c.message);
        EXPECT_EQ(t.FatalClassName, c.className);
    }
}

// Blocks on its own event until Terminate wakes it.
class TBlockedThread : public TThread {
public:
    ~TBlockedThread() override { TerminateAndWait(); }
    TEvent wake{true, false};
    std::atomic<bool> sawTerminated{false};

protected:
    void Execute() override {
        wake.WaitFor(INFINITE);
        sawTerminated = Terminated();
    }
    void TerminatedSet() override { wake.SetEvent(); }
};

TEST(Thread, WaitForTimesOutWhileBlockedAndTerminateWakesIt) {
    TBlockedThread t;
    t.Start();
    EXPECT_FALSE(t.WaitFor(20));
    EXPECT_FALSE(t.Finished());
    t.Terminate();
    ASSERT_TRUE(t.WaitFor(Deadline));
    EXPECT_TRUE(t.sawTerminated);
}

TEST(Thread, DestructorTerminatesAndWaits) {
    std::atomic<bool> ended{false};
    {
        auto t = std::make_unique<TBlockedThread>();
        t->OnTerminate = [&](TThread*) { ended = true; };
        t->Start();
    }
    EXPECT_TRUE(ended);
}

class TSelfFreeingThread : public TThread {
public:
    explicit TSelfFreeingThread(TEvent& destroyed) : destroyed_(destroyed) {}
    ~TSelfFreeingThread() override { destroyed_.SetEvent(); }

protected:
    void Execute() override {}

private:
    TEvent& destroyed_;
};

TEST(Thread, FreeOnTerminateDeletesTheObject) {
    TEvent destroyed(true, false);
    auto* t = new TSelfFreeingThread(destroyed);
    t->FreeOnTerminate = true;
    t->Start();
    EXPECT_EQ(destroyed.WaitFor(Deadline), TWaitResult::wrSignaled);
}

// Collects the thread faults reported while it is installed.
class TFaultRecorder {
public:
    TFaultRecorder() : previous_(SetThreadFaultHandler(&Record)) { Clear(); }
    ~TFaultRecorder() { SetThreadFaultHandler(previous_); }
    TFaultRecorder(const TFaultRecorder&) = delete;
    TFaultRecorder& operator=(const TFaultRecorder&) = delete;

    static std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }

private:
    static void Clear() {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.clear();
    }
    static void Record(const std::string& Line) {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(Line);
    }
    static inline std::mutex lock_;
    static inline std::vector<std::string> lines_;
    TThreadFaultHandler previous_;
};

// The destructor cannot wait for the thread it runs on. Reported, and the
// thread's procedure never touches the object again (ASan sees any use of
// the freed object; the release build would run OnTerminate from freed memory).
TEST(Thread, ObjectDestroyedOnItsOwnThreadIsAFaultAndIsNotTouchedAgain) {
    const struct {
        const char* name;
        bool inOnTerminate;
    } cases[] = {{"deleted in Execute", false}, {"deleted in OnTerminate", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TFaultRecorder faults;
        std::atomic<bool> afterwards{false};
        auto* t = new TAnonymousThread([&c](TThread& self) {
            if (!c.inOnTerminate) delete &self;
        });
        if (c.inOnTerminate)
            t->OnTerminate = [](TThread* self) { delete self; };
        else
            t->OnTerminate = [&afterwards](TThread*) { afterwards = true; };
        const uint32_t id = t->ThreadID();
        t->Start();
        ASSERT_TRUE(WaitUntil([&] { return !ThreadAlive(id); })) << "the thread did not end";
        const std::vector<std::string> lines = TFaultRecorder::Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("thread " + std::to_string(id) + " was destroyed on its own thread"),
                  std::string::npos)
            << lines[0];
        EXPECT_FALSE(afterwards) << "OnTerminate ran on the destroyed object";
    }
}

TEST(Thread, FreeOnTerminateSetOnTheThreadItselfFreesTheObject) {
    TFaultRecorder faults;
    TEvent destroyed(true, false);
    class TLettingGo : public TThread {
    public:
        explicit TLettingGo(TEvent& destroyed) : destroyed_(destroyed) {}
        ~TLettingGo() override { destroyed_.SetEvent(); }

    protected:
        void Execute() override { FreeOnTerminate = true; }

    private:
        TEvent& destroyed_;
    };
    (new TLettingGo(destroyed))->Start();
    EXPECT_EQ(destroyed.WaitFor(Deadline), TWaitResult::wrSignaled);
    EXPECT_TRUE(TFaultRecorder::Lines().empty());
}

#ifndef NDEBUG
// Without a handler a debug build stops at the fault.
TEST(ThreadDeathTest, ObjectDestroyedOnItsOwnThreadAbortsADebugBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            (new TAnonymousThread([](TThread& self) { delete &self; }))->Start();
            WaitUntil([] { return false; });
        },
        "was destroyed on its own thread");
}
#endif

TEST(Thread, MainThreadAndMessageLoopYield) {
    static std::atomic<int> pumped{0};
    pumped = 0;
    SetMessageLoopYield([] { ++pumped; });
    EXPECT_TRUE(IsMainThread());
    EXPECT_EQ(MainThreadID(), GetCurrentThreadId());
    YieldToMessageLoop();
    EXPECT_EQ(pumped, 1);

    bool mainThere = true;
    TAnonymousThread t([&](TThread&) {
        mainThere = IsMainThread();
        YieldToMessageLoop();
    });
    t.Start();
    ASSERT_TRUE(t.WaitFor(Deadline));
    EXPECT_FALSE(mainThere);
    EXPECT_EQ(pumped, 1) << "only the main thread pumps";
    SetMessageLoopYield(nullptr);
    YieldToMessageLoop();
    EXPECT_EQ(pumped, 1);
}

} // namespace
