#include "Platform/Base/Thread.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>

#include "Platform/Base/Exceptions.h"

using namespace Platform;

namespace {

constexpr uint32_t Deadline = 5000;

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
