// Windows, queues, sends, timers and the loop within one process.
#include "Platform/Win/Messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Platform/Base/Thread.h"
#include "Platform/Base/Tick.h"
#include "support/Waiting.h"

using namespace Platform;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDeadline = std::chrono::seconds(10);
constexpr UINT kPing = WM_USER + 1;
constexpr UINT kPong = WM_USER + 2;

const auto* const gTable = testsupport::PrivateWindowTable("msgtest");

using testsupport::PumpUntil;

// Waits, without serving anything, until a sent message waits in the calling thread's queue.
bool WaitForPendingSend() {
    auto deadline = Clock::now() + kDeadline;
    while (!(GetQueueStatus() & QS_SENDMESSAGE)) {
        if (Clock::now() >= deadline) return false;
        MsgWaitForQueue(10);
    }
    return true;
}

// A thread that owns one window and runs its queue until the object goes.
class TWindowThread {
public:
    explicit TWindowThread(TWindowProc proc) {
        std::promise<std::pair<HWND, uint32_t>> made;
        auto ready = made.get_future();
        thread_ = std::thread([this, proc, &made] {
            HWND h = RegisterWindowProc(proc);
            made.set_value({h, GetCurrentThreadId()});
            auto deadline = Clock::now() + kDeadline;
            while (!stop_ && Clock::now() < deadline) {
                MsgWaitForQueue(20);
                ProcessMessages();
            }
            DestroyWindow(h);
        });
        std::tie(hwnd, threadId) = ready.get();
    }
    ~TWindowThread() {
        stop_ = true;
        thread_.join();
    }
    HWND hwnd = 0;
    uint32_t threadId = 0;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A thread that owns a window but does not look at its queue until released.
class THungThread {
public:
    explicit THungThread(TWindowProc proc) {
        std::promise<HWND> made;
        auto ready = made.get_future();
        thread_ = std::thread([this, proc, &made] {
            HWND h = RegisterWindowProc(proc);
            made.set_value(h);
            release_.WaitFor(10000);
            if (destroyOnRelease) {
                DestroyWindow(h);
                return;
            }
            ProcessMessages();
            DestroyWindow(h);
        });
        hwnd = ready.get();
    }
    void Release() { release_.SetEvent(); }
    ~THungThread() {
        release_.SetEvent();
        thread_.join();
    }
    HWND hwnd = 0;
    std::atomic<bool> destroyOnRelease{false};

private:
    TEvent release_{true, false};
    std::thread thread_;
};

struct TCall {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    uint32_t threadId;
    bool inSend;
    pid_t sender;
};

// A window procedure that records what reaches it (from any thread).
class TRecorder {
public:
    TWindowProc Proc(LRESULT answer = 0) {
        return [this, answer](HWND, UINT msg, WPARAM w, LPARAM l) {
            std::lock_guard<std::mutex> g(lock_);
            calls_.push_back({msg, w, l, GetCurrentThreadId(), InSendMessage(), GetMessageSenderProcessId()});
            return answer;
        };
    }
    std::vector<TCall> Calls() {
        std::lock_guard<std::mutex> g(lock_);
        return calls_;
    }
    std::vector<UINT> Messages() {
        std::vector<UINT> out;
        for (const TCall& c : Calls())
            if (c.msg != WM_DESTROY) out.push_back(c.msg);
        return out;
    }

private:
    std::mutex lock_;
    std::vector<TCall> calls_;
};

} // namespace

TEST(Messages, SendOnTheOwningThreadCallsTheProcedureAtOnce) {
    TRecorder rec;
    HWND h = RegisterWindowProc(rec.Proc(42));
    EXPECT_EQ(SendMessage(h, kPing, 7, -9), 42);
    ASSERT_EQ(rec.Calls().size(), 1u);
    TCall c = rec.Calls()[0];
    EXPECT_EQ(c.msg, kPing);
    EXPECT_EQ(c.wParam, 7u);
    EXPECT_EQ(c.lParam, -9);
    EXPECT_FALSE(c.inSend); // a direct call is no inter-thread send
    EXPECT_EQ(c.sender, getpid());
    EXPECT_EQ(GetMessageSenderProcessId(), 0); // outside any dispatch
    EXPECT_TRUE(DestroyWindow(h));
}

TEST(Messages, SendToAnotherThreadIsServedOnTheOwningThread) {
    TRecorder rec;
    TWindowThread t(rec.Proc(1234));
    LRESULT r = 0;
    ASSERT_TRUE(SendMessageTimeout(t.hwnd, kPing, 1, 2, 5000, &r));
    EXPECT_EQ(r, 1234);
    ASSERT_EQ(rec.Calls().size(), 1u);
    EXPECT_EQ(rec.Calls()[0].threadId, t.threadId);
    EXPECT_TRUE(rec.Calls()[0].inSend);
    EXPECT_EQ(rec.Calls()[0].sender, getpid());
    pid_t pid = 0;
    EXPECT_EQ(GetWindowThreadProcessId(t.hwnd, &pid), t.threadId);
    EXPECT_EQ(pid, getpid());
}

TEST(Messages, PostedMessagesKeepTheirOrderAndSentOnesGoFirst) {
    TRecorder rec;
    std::promise<HWND> made;
    TEvent posted(true, false);
    // The owner waits until three posts and one send from another thread are
    // in its queue, then pumps once.
    std::thread owner([&] {
        HWND h = RegisterWindowProc(rec.Proc());
        made.set_value(h);
        posted.WaitFor(10000);
        WaitForPendingSend();
        ProcessMessages();
        DestroyWindow(h);
    });
    HWND h = made.get_future().get();
    for (UINT m : {WM_USER + 10, WM_USER + 11, WM_USER + 12})
        EXPECT_TRUE(PostMessage(h, m, 0, 0));
    posted.SetEvent();
    EXPECT_TRUE(SendMessageTimeout(h, WM_USER + 20, 0, 0, 5000));
    owner.join();
    EXPECT_EQ(rec.Messages(), (std::vector<UINT>{WM_USER + 20, WM_USER + 10, WM_USER + 11, WM_USER + 12}));
    for (const TCall& c : rec.Calls()) {
        if (c.msg != WM_USER + 20 && c.msg != WM_DESTROY) {
            EXPECT_FALSE(c.inSend);
        }
    }
}

TEST(Messages, TwoThreadsSendingToEachOtherAtOnceBothGetAnswers) {
    HWND mine = RegisterWindowProc(
        [](HWND, UINT msg, WPARAM w, LPARAM) -> LRESULT { return msg == kPong ? w * 2 : 0; });
    std::promise<HWND> made;
    std::promise<LRESULT> theirAnswer;
    std::thread other([&] {
        HWND theirs = RegisterWindowProc(
            [](HWND, UINT msg, WPARAM w, LPARAM) -> LRESULT { return msg == kPing ? w + 1 : 0; });
        made.set_value(theirs);
        LRESULT r = 0;
        SendMessageTimeout(mine, kPong, 21, 0, 5000, &r);
        theirAnswer.set_value(r);
        DestroyWindow(theirs);
    });
    HWND theirs = made.get_future().get();
    // Their send waits in our queue, unserved, while we start ours: both
    // threads are now blocked in a send to the other.
    ASSERT_TRUE(WaitForPendingSend());
    LRESULT r = 0;
    EXPECT_TRUE(SendMessageTimeout(theirs, kPing, 99, 0, 5000, &r));
    EXPECT_EQ(r, 100);
    auto answer = theirAnswer.get_future();
    ASSERT_EQ(answer.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(answer.get(), 42);
    other.join();
    DestroyWindow(mine);
}

TEST(Messages, AProcedureMaySendBackToItsWaitingSender) {
    HWND mine = RegisterWindowProc([](HWND, UINT, WPARAM w, LPARAM) -> LRESULT { return w * 10; });
    TWindowThread t(
        [mine](HWND, UINT, WPARAM w, LPARAM) -> LRESULT { return SendMessage(mine, kPong, w, 0) + 1; });
    LRESULT r = 0;
    EXPECT_TRUE(SendMessageTimeout(t.hwnd, kPing, 5, 0, 5000, &r));
    EXPECT_EQ(r, 51);
    DestroyWindow(mine);
}

TEST(Messages, SendToAHungThreadTimesOutAndIsStillServedLater) {
    TRecorder rec;
    THungThread hung(rec.Proc(5));
    auto start = Clock::now();
    LRESULT r = -1;
    EXPECT_FALSE(SendMessageTimeout(hung.hwnd, kPing, 0, 0, 150, &r));
    auto took = Clock::now() - start;
    EXPECT_EQ(r, 0);
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_LT(took, std::chrono::seconds(5));
    hung.Release();
    EXPECT_TRUE(PumpUntil([&] { return !rec.Messages().empty(); }));
    EXPECT_EQ(rec.Messages(), std::vector<UINT>{kPing});
}

TEST(Messages, DestroyWindowDropsItsPostsAndFailsSendsWaitingForIt) {
    TRecorder rec;
    std::promise<HWND> made;
    TEvent go(true, false);
    std::thread owner([&] {
        HWND h = RegisterWindowProc(rec.Proc());
        made.set_value(h);
        go.WaitFor(10000);
        WaitForPendingSend();
        EXPECT_TRUE(DestroyWindow(h));
        ProcessMessages();
    });
    HWND h = made.get_future().get();
    EXPECT_TRUE(PostMessage(h, kPing, 0, 0));
    EXPECT_TRUE(SetTimer(h, 1, USER_TIMER_MINIMUM));
    EXPECT_FALSE(DestroyWindow(h)); // not the owning thread
    go.SetEvent();
    auto start = Clock::now();
    EXPECT_FALSE(SendMessageTimeout(h, kPong, 0, 0, 8000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    owner.join();
    EXPECT_EQ(rec.Messages(), std::vector<UINT>{}); // neither the post, the timer nor the send
    ASSERT_FALSE(rec.Calls().empty());
    EXPECT_EQ(rec.Calls().back().msg, WM_DESTROY);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(PostMessage(h, kPing, 0, 0));
    EXPECT_EQ(GetWindowThreadProcessId(h), 0u);
}

TEST(Messages, AThreadThatEndsTakesItsWindowsWithIt) {
    HWND h = 0;
    std::thread([&] { h = AllocateHWnd([](UINT, WPARAM, LPARAM) -> LRESULT { return 1; }); }).join();
    EXPECT_NE(h, 0u);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(SendMessageTimeout(h, kPing, 0, 0, 1000));
}

TEST(Messages, GetMessageReturnsPostsThenEndsOnQuit) {
    HWND h = AllocateHWnd(nullptr);
    ASSERT_TRUE(PostMessage(h, kPing, 1, 2));
    PostQuitMessage(3);
    // ProcessMessages handles the post but leaves the quit request for the loop.
    ProcessMessages();
    MSG msg;
    EXPECT_FALSE(GetMessage(msg));
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_FALSE(PeekMessage(msg, true)); // taken once only

    ASSERT_TRUE(PostMessage(h, kPong, 5, 6));
    PostQuitMessage(0);
    ASSERT_TRUE(GetMessage(msg));
    EXPECT_EQ(msg.hwnd, h);
    EXPECT_EQ(msg.message, kPong);
    EXPECT_EQ(msg.wParam, 5u);
    EXPECT_EQ(msg.lParam, 6);
    EXPECT_FALSE(GetMessage(msg));
    DeallocateHWnd(h);
}

TEST(Messages, PeekMessageWithoutRemoveLeavesTheMessage) {
    TRecorder rec;
    HWND h = RegisterWindowProc(rec.Proc());
    ASSERT_TRUE(PostMessage(h, kPing, 0, 0));
    MSG msg;
    ASSERT_TRUE(PeekMessage(msg, false));
    EXPECT_EQ(msg.message, kPing);
    ASSERT_TRUE(PeekMessage(msg, true));
    EXPECT_EQ(msg.message, kPing);
    EXPECT_EQ(msg.senderPid, getpid());
    EXPECT_FALSE(PeekMessage(msg, true));
    EXPECT_EQ(rec.Messages(), std::vector<UINT>{}); // nothing was dispatched
    DispatchMessage(msg);
    EXPECT_EQ(rec.Messages(), std::vector<UINT>{kPing});
    DestroyWindow(h);
}

TEST(Messages, MessagesThatCannotBeDelivered) {
    HWND h = AllocateHWnd(nullptr);
    COPYDATASTRUCT cds{1, 0, nullptr};
    EXPECT_FALSE(PostMessage(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)));
    EXPECT_FALSE(PostMessage(0, kPing, 0, 0));
    EXPECT_FALSE(PostMessage(0x7FFFFFFF, kPing, 0, 0));
    EXPECT_FALSE(SendMessageTimeout(0x7FFFFFFF, kPing, 0, 0, 100));
    EXPECT_EQ(SendMessage(0, kPing, 0, 0), 0);
    EXPECT_FALSE(AllowWindowMessage(h, 0));
    EXPECT_FALSE(AllowWindowMessage(0x7FFFFFFF, WM_COPYDATA));
    EXPECT_FALSE(SetTimer(0x7FFFFFFF, 1, 100));
    DeallocateHWnd(h);
    EXPECT_FALSE(DestroyWindow(h));
}

TEST(Messages, CopyDataReachesAnotherThreadAsAPrivateCopy) {
    std::string seen;
    const void* seenPointer = nullptr;
    uintptr_t seenCode = 0;
    TWindowThread t([&](HWND, UINT msg, WPARAM, LPARAM l) -> LRESULT {
        if (msg != WM_COPYDATA) return 0;
        auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(l);
        seenCode = cds->dwData;
        seenPointer = cds->lpData;
        seen.assign(static_cast<const char*>(cds->lpData), cds->cbData);
        return 100;
    });
    HWND me = AllocateHWnd(nullptr);
    const char payload[] = "a\0b\xff";
    COPYDATASTRUCT cds{10, sizeof payload, payload};
    LRESULT r = 0;
    ASSERT_TRUE(SendMessageTimeout(t.hwnd, WM_COPYDATA, me, reinterpret_cast<LPARAM>(&cds), 5000, &r));
    EXPECT_EQ(r, 100);
    EXPECT_EQ(seenCode, 10u);
    EXPECT_EQ(seen, std::string(payload, sizeof payload));
    EXPECT_NE(seenPointer, static_cast<const void*>(payload));
    DeallocateHWnd(me);
}

TEST(Messages, CopyDataNamingAWindowThatIsNotTheSendersIsDropped) {
    TRecorder rec;
    TWindowThread t(rec.Proc(1));
    COPYDATASTRUCT cds{1, 0, nullptr};
    uint64_t before = MessageCounters().forgedSender;
    // 0x7FFFFFFF was never handed out: no process owns it.
    EXPECT_FALSE(SendMessageTimeout(t.hwnd, WM_COPYDATA, 0x7FFFFFFF, reinterpret_cast<LPARAM>(&cds), 5000));
    EXPECT_EQ(MessageCounters().forgedSender, before + 1);
    EXPECT_TRUE(SendMessageTimeout(t.hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), 5000));
    EXPECT_EQ(rec.Messages(), std::vector<UINT>{WM_COPYDATA});
    COPYDATASTRUCT broken{1, 4, nullptr};
    EXPECT_FALSE(SendMessageTimeout(t.hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&broken), 5000));
}

TEST(Messages, SetWindowProcReplacesTheProcedureAndHandsBackTheOldOne) {
    HWND h = RegisterWindowProc([](HWND, UINT, WPARAM w, LPARAM) -> LRESULT { return w; });
    TWindowProc old = SetWindowProc(h, nullptr);
    ASSERT_TRUE(old);
    SetWindowProc(h, [old](HWND hw, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        return m == kPing ? -1 : old(hw, m, w, l);
    });
    EXPECT_EQ(SendMessage(h, kPing, 5, 0), -1);
    EXPECT_EQ(SendMessage(h, kPong, 5, 0), 5);
    EXPECT_FALSE(SetWindowProc(0x7FFFFFFF, nullptr));
    DestroyWindow(h);
}

TEST(Messages, DefWindowProcDestroysAWindowOnClose) {
    HWND h = RegisterWindowProc(&DefWindowProc);
    ASSERT_TRUE(PostMessage(h, WM_CLOSE, 0, 0));
    EXPECT_TRUE(IsWindow(h));
    ProcessMessages();
    EXPECT_FALSE(IsWindow(h));
}

TEST(Messages, AnExceptionInAProcedureGoesToTheHandlerAndTheLoopGoesOn) {
    std::vector<std::string> reported;
    SetWindowProcExceptionHandler([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            reported.push_back(ex.what());
        }
    });
    TRecorder rec;
    auto record = rec.Proc();
    HWND h = RegisterWindowProc([&](HWND hw, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m == kPing) throw std::runtime_error("boom");
        return record(hw, m, w, l);
    });
    EXPECT_EQ(SendMessage(h, kPing, 0, 0), 0);
    PostMessage(h, kPing, 0, 0);
    PostMessage(h, kPong, 0, 0);
    ProcessMessages();
    EXPECT_EQ(reported, (std::vector<std::string>{"boom", "boom"}));
    EXPECT_EQ(rec.Messages(), std::vector<UINT>{kPong});
    SetWindowProcExceptionHandler(nullptr);
    DestroyWindow(h);
}

TEST(Messages, YieldToMessageLoopRunsTheMainThreadsQueue) {
    ASSERT_TRUE(IsMainThread());
    TRecorder rec;
    HWND h = RegisterWindowProc(rec.Proc());
    PostMessage(h, kPing, 0, 0);
    YieldToMessageLoop();
    EXPECT_EQ(rec.Messages(), std::vector<UINT>{kPing});
    DestroyWindow(h);
}

TEST(Messages, TheQueueFdIsReadableWhileWorkWaitsAndTheWakeCallbackFires) {
    TRecorder rec;
    HWND h = RegisterWindowProc(rec.Proc());
    int fd = QueueEventFd();
    auto readable = [fd] {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    };
    std::atomic<int> wakes{0};
    SetQueueWakeCallback([&] { wakes++; });
    EXPECT_FALSE(readable());
    std::thread([h] { PostMessage(h, kPing, 0, 0); }).join();
    EXPECT_TRUE(readable());
    EXPECT_EQ(wakes.load(), 1);
    PostMessage(h, kPong, 0, 0);
    EXPECT_EQ(wakes.load(), 1); // already readable: no new wake
    EXPECT_TRUE(readable());
    ProcessMessages();
    EXPECT_FALSE(readable());
    EXPECT_EQ(rec.Messages(), (std::vector<UINT>{kPing, kPong}));
    SetQueueWakeCallback(nullptr);
    DestroyWindow(h);
}

// --- Timers on the fake clock ------------------------------------------------

class TimerTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(TimerTest, FiresOnTheTickClockCoalescedAndNotAfterKill) {
    TScopedFakeClock fake(GetParam());
    std::vector<WPARAM> fired;
    HWND h = RegisterWindowProc([&](HWND, UINT m, WPARAM w, LPARAM) -> LRESULT {
        if (m == WM_TIMER) fired.push_back(w);
        return 0;
    });
    ASSERT_TRUE(SetTimer(h, 7, 100));
    EXPECT_EQ(QueueNextTimerDue(), 100u);
    fake.clock.Advance(99);
    ProcessMessages();
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(GetQueueStatus() & QS_TIMER, 0u);
    fake.clock.Advance(1);
    EXPECT_NE(GetQueueStatus() & QS_TIMER, 0u);
    EXPECT_EQ(QueueNextTimerDue(), 0u);
    ProcessMessages();
    EXPECT_EQ(fired, std::vector<WPARAM>{7});
    // A loop that falls behind by several intervals gets one WM_TIMER.
    fake.clock.Advance(350);
    ProcessMessages();
    EXPECT_EQ(fired.size(), 2u);
    fake.clock.Advance(100);
    ProcessMessages();
    EXPECT_EQ(fired.size(), 3u);
    EXPECT_TRUE(KillTimer(h, 7));
    EXPECT_FALSE(KillTimer(h, 7));
    fake.clock.Advance(1000);
    ProcessMessages();
    EXPECT_EQ(fired.size(), 3u);
    EXPECT_EQ(QueueNextTimerDue(), INFINITE);
    DestroyWindow(h);
}

// Near the 32-bit wrap of GetTickCount the due tick lies past 0.
INSTANTIATE_TEST_SUITE_P(Starts, TimerTest, ::testing::Values(uint64_t(1000), (uint64_t(1) << 32) - 50));

TEST(Timers, ResettingAnIdRestartsItAndIntervalsHaveAFloor) {
    TScopedFakeClock fake(5000);
    std::vector<WPARAM> fired;
    HWND h = RegisterWindowProc([&](HWND, UINT m, WPARAM w, LPARAM) -> LRESULT {
        if (m == WM_TIMER) fired.push_back(w);
        return 0;
    });
    ASSERT_TRUE(SetTimer(h, 1, 100));
    ASSERT_TRUE(SetTimer(h, 2, 0)); // raised to USER_TIMER_MINIMUM
    fake.clock.Advance(60);
    ASSERT_TRUE(SetTimer(h, 1, 100)); // starts again from now
    ProcessMessages();
    EXPECT_EQ(fired, std::vector<WPARAM>{2});
    fake.clock.Advance(50);
    ProcessMessages();
    EXPECT_EQ(fired, (std::vector<WPARAM>{2, 2}));
    fake.clock.Advance(50);
    ProcessMessages();
    EXPECT_EQ(fired, (std::vector<WPARAM>{2, 2, 2, 1}));
    DestroyWindow(h);
}
