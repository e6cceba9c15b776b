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

TEST(SpinPolicy, PollsAsLongAsRecentSignalsTookAndStopsAfterLongWaits) {
    constexpr int64_t us = 1000;
    struct Step {
        int64_t waited;
        bool signaled;
        int64_t limitAfter;
    };
    // One policy through a run of waits, each line what it learns from one.
    const Step steps[] = {
        {3 * us, true, 10 * us},     // a quick signal starts polling at the shortest poll
        {8 * us, true, 10 * us},     // caught within the poll: no change
        {40 * us, true, 80 * us},    // a later one: twice that wait
        {150 * us, true, 200 * us},  // never past the longest poll
        {190 * us, true, 200 * us},
        {900 * us, true, 100 * us},  // too long to poll for: halved
        {50 * us, false, 50 * us},   // a timeout counts as long, however short
        {5000 * us, true, 25 * us},
        {5000 * us, true, 12500},
        {5000 * us, true, 0},        // below the shortest poll it sleeps at once
        {5000 * us, true, 0},
        {201 * us, true, 0},         // a wait it could not have polled for teaches nothing
        {200 * us, true, 200 * us},
    };
    TSpinPolicy policy;
    EXPECT_EQ(policy.LimitNs(), 0);
    int64_t clock = 0;
    for (const Step& step : steps) {
        policy.Learn(clock, clock + step.waited, step.signaled);
        clock += step.waited;
        EXPECT_EQ(policy.LimitNs(), step.limitAfter) << "after a wait of " << step.waited << " ns";
    }
}

TEST(SpinPolicy, SpinEndsWhenReadyOrWhenItsTimeIsUp) {
    int calls = 0;
    EXPECT_TRUE(TSpinPolicy::Spin(1'000'000'000, [&] { return ++calls == 40; }));
    EXPECT_EQ(calls, 40);
    calls = 0;
    EXPECT_FALSE(TSpinPolicy::Spin(0, [&] { return ++calls > 0; })) << "no poll at all";
    EXPECT_EQ(calls, 0);
    const auto t0 = steady_clock::now();
    EXPECT_FALSE(TSpinPolicy::Spin(2'000'000, [] { return false; }));
    EXPECT_GE(steady_clock::now() - t0, milliseconds(2));
}

TEST(Event, SignalsPassedBackAndForthAreNeitherLostNorDoubled) {
    // Quick turns teach both events to poll; every turn must still take
    // exactly one signal.
    TEvent ping(false, false), pong(false, false);
    constexpr int turns = 2000;
    std::atomic<int> lost{0};
    std::thread other([&] {
        for (int i = 0; i < turns; ++i) {
            if (ping.WaitFor(5000) != TWaitResult::wrSignaled) ++lost;
            pong.SetEvent();
        }
    });
    for (int i = 0; i < turns; ++i) {
        ping.SetEvent();
        if (pong.WaitFor(5000) != TWaitResult::wrSignaled) ++lost;
    }
    other.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_FALSE(ping.IsSet());
    EXPECT_FALSE(pong.IsSet());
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
