#include "Platform/Base/Sync.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace Platform;
using namespace std::chrono;

namespace {

// Waits (with a deadline) until pred holds.
template <typename Pred> bool Eventually(Pred pred) {
    auto deadline = steady_clock::now() + seconds(5);
    while (!pred()) {
        if (steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(Event, ManualResetStaysSetUntilReset) {
    TEvent e(true, false);
    EXPECT_FALSE(e.IsSet());
    e.SetEvent();
    EXPECT_EQ(e.WaitFor(0), TWaitResult::wrSignaled);
    EXPECT_EQ(e.WaitFor(INFINITE), TWaitResult::wrSignaled);
    EXPECT_TRUE(e.IsSet());
    e.ResetEvent();
    auto t0 = steady_clock::now();
    EXPECT_EQ(e.WaitFor(20), TWaitResult::wrTimeout);
    EXPECT_GE(steady_clock::now() - t0, milliseconds(20));
}

TEST(Event, AutoResetLetsOneWaiterThrough) {
    TEvent initial(false, true);
    EXPECT_TRUE(initial.IsSet()) << "IsSet does not consume";
    EXPECT_EQ(initial.WaitFor(0), TWaitResult::wrSignaled);
    EXPECT_EQ(initial.WaitFor(0), TWaitResult::wrTimeout);

    TEvent e(false, false);
    std::atomic<int> through{0};
    std::thread a([&] {
        if (e.WaitFor(INFINITE) == TWaitResult::wrSignaled) ++through;
    });
    std::thread b([&] {
        if (e.WaitFor(INFINITE) == TWaitResult::wrSignaled) ++through;
    });
    e.SetEvent();
    ASSERT_TRUE(Eventually([&] { return through.load() == 1; }));
    // The one signal was consumed: nobody else gets it.
    EXPECT_FALSE(e.IsSet());
    EXPECT_EQ(through.load(), 1);
    e.SetEvent();
    ASSERT_TRUE(Eventually([&] { return through.load() == 2; }));
    a.join();
    b.join();
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
    TCriticalSection cs;
    cs.Enter();
    {
        TLockGuard again(cs);
        bool other = true;
        std::thread([&] { other = cs.TryEnter(); }).join();
        EXPECT_FALSE(other);
    }
    cs.Leave();
    bool other = false;
    std::thread([&] {
        other = cs.TryEnter();
        if (other) cs.Leave();
    }).join();
    EXPECT_TRUE(other);
}

} // namespace
