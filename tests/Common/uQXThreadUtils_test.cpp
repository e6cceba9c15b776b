// The thread manager: workers, delayed and main-thread tasks, one-shot
// threads, and what happens to an owner's work when the owner goes.
#include "uQXThreadUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Thread.h"
#include "Platform/Base/Tick.h"
#include "Platform/Win/Messages.h"
#include "support/Waiting.h"
#include "uQXExceptionLog.h"
#include "uQXLog.h"

using Platform::TThread;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(10);

const auto* const gTable = testsupport::PrivateWindowTable("thrmgr");

using testsupport::WaitUntil;

// Waits for a condition while the calling (main) thread's queue runs.
bool PumpUntil(const std::function<bool()>& cond) {
    const auto deadline = Clock::now() + kDeadline;
    while (!cond()) {
        if (Clock::now() >= deadline) return false;
        Platform::ProcessMessages();
        Platform::MsgWaitForQueue(5);
    }
    return true;
}

size_t LogMark() {
    return QXLog().Entries().size();
}

// Whether Line was logged since Mark (the log may have started afresh since).
bool LoggedSince(size_t Mark, const std::string& Line) {
    const std::vector<TLogInfo> entries = QXLog().Entries();
    const size_t from = Mark <= entries.size() ? Mark : 0;
    for (size_t i = from; i < entries.size(); ++i)
        if (entries[i].Text == Line) return true;
    return false;
}

// A task owner that records its calls.
class TProbe : public Platform::TObject {
public:
    struct TCall {
        std::string Method;
        uint32_t ThreadId;
        TThread* Thread;
        int32_t Value; // the block's int32_t, -1 without a block
    };

    void Record(TThread* Thread, void* Param, int32_t ParamSize) { Add("Record", Thread, Param, ParamSize); }
    void Other(TThread* Thread, void* Param, int32_t ParamSize) { Add("Other", Thread, Param, ParamSize); }
    void Third(TThread* Thread, void* Param, int32_t ParamSize) { Add("Third", Thread, Param, ParamSize); }
    // Runs until Until() holds.
    void Block(TThread*, void*, int32_t) {
        BlockRunning = true;
        BlockDone = WaitUntil(Until);
    }
    // Runs until its thread is terminated, then makes a call in the main
    // thread, which completes only while the main thread runs its queue.
    void UntilTerminatedThenMain(TThread* Thread, void*, int32_t) {
        BlockRunning = true;
        if (!WaitUntil([Thread] { return Thread->Terminated(); })) return;
        ThreadMgr()->Sync_MainThread(
            TExecuteRecord{this, 0, MakeExecuteMethod<&TProbe::Third>(this), nullptr, 0});
        BlockDone = true;
    }
    void Raise(TThread*, void*, int32_t) { throw Platform::EAssertionFailed("task failed"); }

    std::vector<TCall> Calls() const {
        std::lock_guard<std::mutex> g(FLock);
        return FCalls;
    }
    size_t Count(const std::string& Method = "") const {
        std::lock_guard<std::mutex> g(FLock);
        size_t n = 0;
        for (const TCall& c : FCalls)
            if (Method.empty() || c.Method == Method) ++n;
        return n;
    }

    std::function<bool()> Until = [] { return true; };
    std::atomic<bool> BlockRunning{false};
    std::atomic<bool> BlockDone{false};

private:
    void Add(const char* Method, TThread* Thread, void* Param, int32_t ParamSize) {
        const int32_t value = Param && ParamSize == sizeof(int32_t) ? *static_cast<int32_t*>(Param) : -1;
        std::lock_guard<std::mutex> g(FLock);
        FCalls.push_back({Method, Platform::GetCurrentThreadId(), Thread, value});
    }

    mutable std::mutex FLock;
    std::vector<TCall> FCalls;
};

TExecuteMethod Record(TProbe& p) {
    return MakeExecuteMethod<&TProbe::Record>(&p);
}
TExecuteMethod Other(TProbe& p) {
    return MakeExecuteMethod<&TProbe::Other>(&p);
}
TExecuteMethod Third(TProbe& p) {
    return MakeExecuteMethod<&TProbe::Third>(&p);
}
TExecuteMethod Block(TProbe& p) {
    return MakeExecuteMethod<&TProbe::Block>(&p);
}

// The tick clock is fake in every test: only the tests move it.
class ThreadMgrTest : public testing::Test {
protected:
    static constexpr uint64_t StartTick = 5000000;

    void SetUp() override { Mgr = CreateThreadMgr(); }
    void TearDown() override { FreeThreadMgr(); }

    // Returns once worker Index has looked at the queue after this call: a
    // marker task for it, queued now, has run.
    void Flush(int32_t Index) {
        TProbe marker;
        Mgr->QueueTask(&marker, nullptr, Record(marker), 0, 0, 0, Index);
        ASSERT_TRUE(WaitUntil([&] { return marker.Count() == 1; }));
    }

    TThread* WorkerThread(int32_t Index) { return Mgr->Worker(Index)->Thread(); }

    Platform::TScopedFakeClock Ticks{StartTick};
    TQXThreadMgr* Mgr = nullptr;
};

TEST_F(ThreadMgrTest, WorkersGrowWithTheQueueUpToSix) {
    TProbe probe;
    // Queue length after which the worker count is checked, and the count then.
    const struct {
        int tasks;
        int workers;
    } checks[] = {{1, 2}, {10, 2}, {11, 3}, {15, 3}, {16, 4}, {20, 4}, {21, 5}, {25, 5}, {26, 6}, {200, 6}};
    int queued = 0;
    for (const auto& c : checks) {
        // Delayed on the still clock: nothing leaves the queue.
        while (queued < c.tasks) {
            Mgr->QueueTask(&probe, nullptr, Record(probe), 0, 1000);
            ++queued;
        }
        EXPECT_EQ(Mgr->WorkerCount(), c.workers) << "after " << c.tasks << " tasks";
    }
    for (int i = 0; i < TQXThreadMgr::MaxWorkerCount; ++i)
        EXPECT_NE(Mgr->Worker(i), nullptr) << i;
    EXPECT_EQ(Mgr->GetTaskCount(&probe), 200);
    Mgr->RemoveTasks(&probe);
    EXPECT_EQ(Mgr->GetTaskCount(&probe), 0);
    EXPECT_EQ(probe.Count(), 0u);
}

TEST_F(ThreadMgrTest, DelayedTaskRunsWhenItsTickIsReachedAlsoAcrossTheWrap) {
    const struct {
        const char* name;
        uint64_t start;
    } cases[] = {{"ordinary", StartTick},
                 {"across 2^31, where a signed tick count turns negative", (uint64_t{1} << 31) - 500},
                 {"across the 32-bit wrap", (uint64_t{1} << 32) - 500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ticks.clock.Set(c.start);
        TProbe probe;
        int32_t block = 42;
        Mgr->QueueTask(&probe, block, Record(probe), 1000, 0, 0);
        block = 0; // the block was copied at queueing
        // Before the wrap an unsigned comparison takes the due tick (500) as
        // long past at +1; after it (+500) as reached.
        for (uint64_t at : {1, 499, 500, 999}) {
            Ticks.clock.Set(c.start + at);
            Flush(0);
            EXPECT_EQ(probe.Count(), 0u) << "+" << at << " ms";
        }
        Ticks.clock.Set(c.start + 1000);
        Mgr->Wake();
        ASSERT_TRUE(WaitUntil([&] { return probe.Count() == 1; }));
        const TProbe::TCall call = probe.Calls()[0];
        EXPECT_EQ(call.Value, 42);
        EXPECT_EQ(call.Thread, WorkerThread(0));
    }
}

TEST_F(ThreadMgrTest, SyncTaskRunsInTheMainThreadThroughTheLastWorkerOnly) {
    TProbe filler, sync;
    for (int i = 0; i < 11; ++i)
        Mgr->QueueTask(&filler, nullptr, Record(filler), 0, 1000);
    ASSERT_EQ(Mgr->WorkerCount(), 3);
    int32_t block = 7;
    // The caller's worker index is replaced by the last worker's.
    Mgr->QueueSyncTask(&sync, &block, Record(sync), sizeof block, 0, 0, 0);
    for (int i = 0; i < 5; ++i)
        Mgr->QueueTask(&filler, nullptr, Record(filler), 0, 1000);
    ASSERT_EQ(Mgr->WorkerCount(), 4);

    ASSERT_TRUE(PumpUntil([&] { return sync.Count() == 1; }));
    const TProbe::TCall call = sync.Calls()[0];
    EXPECT_EQ(call.ThreadId, Platform::MainThreadID());
    EXPECT_EQ(call.Thread, WorkerThread(2)) << "handed over by worker 2, even with a fourth worker there";
    EXPECT_EQ(call.Value, 7);
    Mgr->RemoveTasks(&filler);
}

TEST_F(ThreadMgrTest, RemoveTasksWaitsForTheRunningTaskAndDropsTheQueuedOne) {
    TProbe probe;
    // The running task ends once RemoveTasks has swept the queue: then only
    // the task it runs itself is left of the owner's work.
    std::atomic<bool> removing{false};
    probe.Until = [&] { return removing && Mgr->GetTaskCount(&probe, Other(probe)) == 1; };
    Mgr->QueueTask(&probe, nullptr, Block(probe), 0, 0, 0, 0);
    Mgr->QueueTask(&probe, nullptr, Other(probe), 0, 0, 0, 0);
    ASSERT_TRUE(WaitUntil([&] { return probe.BlockRunning.load(); }));
    EXPECT_EQ(Mgr->GetTaskCount(&probe), 2);

    removing = true;
    Mgr->RemoveTasks(&probe, true);
    EXPECT_TRUE(probe.BlockDone) << "returned before the running call completed";
    EXPECT_EQ(Mgr->GetTaskCount(&probe), 0);
    Flush(0);
    EXPECT_EQ(probe.Count("Other"), 0u) << "the queued task ran";
}

TEST_F(ThreadMgrTest, RemoveTasksWithAMethodDropsItsQueuedTasksAndFencesTheRunningOne) {
    TProbe probe;
    Mgr->QueueTask(&probe, nullptr, Record(probe), 0, 1000);
    Mgr->QueueTask(&probe, nullptr, Record(probe), 0, 1000);
    Mgr->QueueTask(&probe, nullptr, Other(probe), 0, 1000);
    // The last worker takes the sync task and waits for the main thread,
    // which does not serve it yet.
    const size_t mark = LogMark();
    Mgr->QueueSyncTask(&probe, nullptr, Third(probe), 0);
    ASSERT_TRUE(WaitUntil([] {
        Platform::MsgWaitForQueue(5);
        return (Platform::GetQueueStatus() & Platform::QS_SENDMESSAGE) != 0;
    }));
    EXPECT_EQ(Mgr->GetTaskCount(&probe), 4);

    Mgr->RemoveTasks(&probe, true, Record(probe));
    EXPECT_EQ(Mgr->GetTaskCount(&probe, Record(probe)), 0);
    EXPECT_EQ(Mgr->GetTaskCount(&probe, Other(probe)), 1)
        << "other methods stay; the held task left the owner";

    // Whatever its method, the held task is skipped once the main thread serves it.
    ASSERT_TRUE(
        PumpUntil([&] { return LoggedSince(mark, "事件已经删除, 不能执行 " + Third(probe).CodeText()); }));
    EXPECT_EQ(probe.Count(), 0u);
    Mgr->RemoveTasks(&probe);
}

TEST_F(ThreadMgrTest, TaskWhoseWindowWasDestroyedIsSkipped) {
    const Platform::HWND window = Platform::AllocateHWnd(
        [](Platform::UINT, Platform::WPARAM, Platform::LPARAM) { return Platform::LRESULT{0}; });
    TProbe probe;
    const size_t mark = LogMark();
    Mgr->QueueTask(&probe, nullptr, Record(probe), 0, 1000, window, 0);
    ASSERT_TRUE(Platform::DeallocateHWnd(window));
    Ticks.clock.Advance(1000);
    Mgr->Wake();
    EXPECT_TRUE(
        WaitUntil([&] { return LoggedSince(mark, "窗口无效, 不能执行 " + Record(probe).CodeText()); }));
    Flush(0);
    EXPECT_EQ(probe.Count(), 0u);
}

TEST_F(ThreadMgrTest, SyncMainThreadInTheMainThreadCallsDirectlyWithoutWindowCheck) {
    const Platform::HWND gone = Platform::AllocateHWnd({});
    ASSERT_TRUE(Platform::DeallocateHWnd(gone));
    TProbe probe;
    int32_t block = 5;
    Mgr->Sync_MainThread(TExecuteRecord{&probe, gone, Record(probe), &block, sizeof block});
    ASSERT_EQ(probe.Count(), 1u) << "returns when the call has run";
    const TProbe::TCall call = probe.Calls()[0];
    EXPECT_EQ(call.ThreadId, Platform::GetCurrentThreadId());
    EXPECT_EQ(call.Thread, nullptr);
    EXPECT_EQ(call.Value, 5);

    const size_t mark = LogMark();
    Mgr->Sync_MainThread(TExecuteRecord{&probe, 0, TExecuteMethod{}, nullptr, 0});
    EXPECT_TRUE(LoggedSince(mark, "TQXThreadMgr.Sync_MainThread: not Assigned(AExecuteRecord.Method)"));
}

TEST_F(ThreadMgrTest, SyncMainThreadFromAnotherThreadRunsInTheMainThread) {
    const Platform::HWND gone = Platform::AllocateHWnd({});
    ASSERT_TRUE(Platform::DeallocateHWnd(gone));
    TProbe probe;
    const struct {
        const char* name;
        Platform::HWND window;
        TExecuteMethod method;
        size_t calls;
        const char* logged;      // prefix of the expected line, the method's address follows
        const char* raisedClass; // what reaches the calling thread
    } cases[] = {
        {"runs", 0, Record(probe), 1, nullptr, ""},
        {"window gone", gone, Record(probe), 0, "窗口无效, 不能执行: ", ""},
        {"raises", 0, MakeExecuteMethod<&TProbe::Raise>(&probe), 0, nullptr, "EAssertionFailed"},
    };
    size_t callsBefore = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t mark = LogMark();
        std::atomic<bool> returned{false};
        std::string raised;
        int32_t block = 9;
        Platform::TAnonymousThread caller([&](TThread&) {
            try {
                Mgr->Sync_MainThread(TExecuteRecord{&probe, c.window, c.method, &block, sizeof block}, true);
            } catch (const Platform::Exception& e) {
                raised = e.ClassName();
            }
            returned = true;
        });
        caller.Start();
        ASSERT_TRUE(PumpUntil([&] { return returned.load(); }));
        EXPECT_EQ(raised, c.raisedClass);
        ASSERT_EQ(probe.Count(), callsBefore + c.calls);
        if (c.calls) {
            const TProbe::TCall call = probe.Calls().back();
            EXPECT_EQ(call.ThreadId, Platform::MainThreadID());
            EXPECT_EQ(call.Thread, nullptr);
            EXPECT_EQ(call.Value, 9);
        }
        if (c.logged) {
            EXPECT_TRUE(LoggedSince(mark, c.logged + c.method.CodeText()));
        }
        callsBefore = probe.Count();
    }
}

// A fake tick clock that also counts how often one thread has read it, so
// that a test knows when that thread has looked at a time it was set to.
class TWatchedClock final : public Platform::IClock {
public:
    explicit TWatchedClock(uint64_t Start) : FNow(Start) {}
    uint64_t NowMs() override {
        // Counted before the value is read: a read counted after a Set sees it.
        if (Platform::GetCurrentThreadId() == Watched.load()) ++Reads;
        return FNow.load();
    }
    void Set(uint64_t Ms) { FNow.store(Ms); }

    std::atomic<uint32_t> Watched{0};
    std::atomic<uint64_t> Reads{0};

private:
    std::atomic<uint64_t> FNow;
};

// A call for the main thread waits MainThreadCallWaitMs on the tick clock,
// also where the tick count passes 2^31 or wraps at 2^32: taken at the last
// millisecond it runs; not taken by then, it is withdrawn and raises in the
// caller, and a late serving of its message runs nothing.
TEST_F(ThreadMgrTest, MainThreadCallNotTakenInTimeRaisesInTheCaller) {
    const uint64_t starts[] = {StartTick, (uint64_t{1} << 31) - 10000, (uint64_t{1} << 32) - 10000};
    const uint32_t wait = TQXThreadMgr::MainThreadCallWaitMs;
    for (const uint64_t start : starts) {
        for (const bool taken : {true, false}) {
            SCOPED_TRACE(testing::Message() << "start " << start << (taken ? ", taken" : ", not taken"));
            TWatchedClock clock(start);
            Platform::SetTickClock(&clock);
            struct TRestore {
                Platform::TFakeClock& Fixture;
                ~TRestore() { Platform::SetTickClock(&Fixture); }
            } restore{Ticks.clock};
            TProbe probe;
            std::atomic<bool> returned{false};
            std::string raised;
            Platform::TAnonymousThread caller([&](TThread&) {
                try {
                    Mgr->RunInMainThread(&probe, nullptr, Record(probe), 0);
                } catch (const Platform::Exception& e) {
                    raised = e.ClassName();
                }
                returned = true;
            });
            // Whatever happens below, the caller gives up before it is joined.
            struct TRelease {
                TWatchedClock& Clock;
                uint64_t Late;
                ~TRelease() { Clock.Set(Late); }
            } release{clock, start + wait};
            clock.Watched = caller.ThreadID();
            const size_t mark = LogMark();
            caller.Start();

            // Returns once the caller has read the clock set to At and gone on
            // waiting: of three reads after the Set, the second surely saw At,
            // and the third shows that the caller did not give up at it.
            auto lookedAt = [&](uint64_t At) {
                clock.Set(start + At);
                const uint64_t seen = clock.Reads.load();
                return WaitUntil([&] { return clock.Reads.load() >= seen + 3 || returned; });
            };
            ASSERT_TRUE(lookedAt(0));
            ASSERT_TRUE(lookedAt(wait - 1));
            EXPECT_FALSE(returned) << "gave up before its time";
            if (taken) {
                ASSERT_TRUE(PumpUntil([&] { return returned.load(); }));
                EXPECT_EQ(raised, "");
                ASSERT_EQ(probe.Count(), 1u);
                EXPECT_EQ(probe.Calls()[0].ThreadId, Platform::MainThreadID());
                continue;
            }
            clock.Set(start + wait);
            ASSERT_TRUE(WaitUntil([&] { return returned.load(); }));
            EXPECT_EQ(raised, "EQXMainThreadTimeout");
            EXPECT_TRUE(LoggedSince(mark, "TQXThreadMgr: the main thread did not take the call of " +
                                              Record(probe).CodeText()));
            Platform::ProcessMessages();
            EXPECT_EQ(probe.Count(), 0u) << "the withdrawn call ran when its message was served";
        }
    }
}

// Runs with a program folder holding a stand-in crash reporter that records
// the report it is handed, so that a report can be seen.
class ThreadMgrReportTest : public ThreadMgrTest {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lodra-thrmgr-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        Dir = tmpl;
        fs::create_directories(Dir / "user");
        Platform::SetPathRootsForTesting(Dir.string(), (Dir / "user").string());
        ResetCrashReporterLimitForTesting();
        const fs::path reporter = Dir / Platform::NativeProgramName("CrashReporter.exe");
        std::ofstream(reporter)
            << "#!/bin/sh\n"
               "dir=$(dirname \"$0\")\n"
               "fd=\n"
               "rfd=\n"
               "while [ $# -gt 0 ]; do\n"
               "  if [ \"$1\" = --event-fd ]; then fd=$2; fi\n"
               "  if [ \"$1\" = --report-fd ]; then rfd=$2; fi\n"
               "  shift\n"
               "done\n"
               "eval \"cat <&$rfd\" > \"$dir/report.tmp\" && mv \"$dir/report.tmp\" \"$dir/report\"\n"
               "eval \"printf x >&$fd\"\n";
        ASSERT_EQ(chmod(reporter.c_str(), 0755), 0);
        ThreadMgrTest::SetUp();
    }
    void TearDown() override {
        ThreadMgrTest::TearDown();
        Platform::SetPathRootsForTesting("", "");
        std::error_code ec;
        fs::remove_all(Dir, ec);
    }

    // The report the reporter was handed; empty when it never ran.
    std::string ReporterReport() {
        const fs::path report = Dir / "report";
        if (!WaitUntil([&] { return fs::exists(report); })) return {};
        std::ifstream in(report, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path Dir;
};

TEST_F(ThreadMgrReportTest, ExceptionInATaskIsReportedAndTheWorkerGoesOn) {
    TProbe probe;
    Mgr->QueueTask(&probe, nullptr, MakeExecuteMethod<&TProbe::Raise>(&probe), 0, 0, 0, 0);
    int32_t block = 1;
    Mgr->QueueTask(&probe, &block, Record(probe), sizeof block, 0, 0, 0);
    ASSERT_TRUE(WaitUntil([&] { return probe.Count() == 1; }));
    EXPECT_EQ(probe.Calls()[0].Thread, WorkerThread(0));

    EXPECT_EQ(ReporterReport(), "EAssertionFailed|task failed");
}

TEST_F(ThreadMgrTest, OneShotThreadsAreListedFromCreationAndRemoveTasksWaitsForThem) {
    TProbe probe;
    TQXNewThread* suspended = Mgr->RunInNewThread(&probe, nullptr, Record(probe), 0, true);
    ASSERT_NE(suspended, nullptr);
    EXPECT_EQ(Mgr->GetTaskCount(&probe, Record(probe)), 1);
    Mgr->RunInNewThread(&probe, nullptr, MakeExecuteMethod<&TProbe::UntilTerminatedThenMain>(&probe), 0);
    EXPECT_EQ(Mgr->GetTaskCount(&probe), 2) << "counted before it has started";
    ASSERT_TRUE(WaitUntil([&] { return probe.BlockRunning.load(); }));

    Mgr->RemoveTasks(&probe, true);
    EXPECT_TRUE(probe.BlockDone) << "returned before the thread's method ended";
    EXPECT_EQ(probe.Count("Third"), 1u) << "its main-thread call ran while RemoveTasks waited";
    EXPECT_EQ(Mgr->GetTaskCount(&probe), 0);

    // The suspended one is cancelled but still its creator's: started, it ends without its method.
    std::atomic<bool> ended{false};
    suspended->OnTerminate = [&](TThread*) { ended = true; };
    suspended->Start();
    ASSERT_TRUE(WaitUntil([&] { return ended.load(); }));
    EXPECT_EQ(probe.Count("Record"), 0u) << "a thread cancelled before it started ran its method";
}

// A suspended one-shot thread belongs to its creator until the creator
// starts it: cancelling it from elsewhere neither starts nor frees it (ASan
// sees a freed one being touched; the release build sees it started).
TEST_F(ThreadMgrTest, SuspendedOneShotThreadStaysWithItsCreatorWhenItsWorkIsCancelled) {
    const struct {
        const char* name;
        std::function<void(TQXThreadMgr*&, TProbe&)> cancel;
    } cases[] = {
        {"RemoveTasks in another thread",
         [](TQXThreadMgr*& mgr, TProbe& probe) {
             std::thread other([&] { mgr->RemoveTasks(&probe); });
             other.join();
         }},
        {"TerminateNewThreads in another thread",
         [](TQXThreadMgr*& mgr, TProbe&) {
             std::thread other([&] { mgr->TerminateNewThreads(); });
             other.join();
         }},
        {"the manager freed",
         [](TQXThreadMgr*& mgr, TProbe&) {
             FreeThreadMgr();
             mgr = CreateThreadMgr();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TProbe probe;
        TQXNewThread* thread = Mgr->RunInNewThread(&probe, nullptr, Record(probe), 0, true);
        ASSERT_NE(thread, nullptr);
        c.cancel(Mgr, probe);
        EXPECT_EQ(Mgr->GetTaskCount(&probe), 0);
        EXPECT_FALSE(thread->Started());
        EXPECT_TRUE(thread->Terminated());
        std::atomic<bool> ended{false};
        thread->OnTerminate = [&](TThread*) { ended = true; };
        thread->Start();
        ASSERT_TRUE(WaitUntil([&] { return ended.load(); }));
        EXPECT_EQ(probe.Count(), 0u);
    }

    // Freed by its creator while suspended: it ends without its method.
    TProbe probe;
    delete Mgr->RunInNewThread(&probe, nullptr, Record(probe), 0, true);
    EXPECT_EQ(Mgr->GetTaskCount(&probe), 0);
    EXPECT_EQ(probe.Count(), 0u);
}

// The creator starts its thread while another thread removes the owner's
// work: either RemoveTasks finds the method running and waits for it, or the
// method never runs. It never begins after RemoveTasks has returned.
TEST_F(ThreadMgrTest, OneShotThreadStartedWhileItsWorkIsRemovedNeverRunsAfterwards) {
    class TFenced : public Platform::TObject {
    public:
        void Run(TThread*, void*, int32_t) {
            if (Gone.load()) RanLate = true;
            ++Runs;
        }
        std::atomic<bool> Gone{false}, RanLate{false};
        std::atomic<int> Runs{0};
    };
    constexpr int Rounds = 200;
    for (int round = 0; round < Rounds; ++round) {
        TFenced owner;
        TQXNewThread* thread =
            Mgr->RunInNewThread(&owner, nullptr, MakeExecuteMethod<&TFenced::Run>(&owner), 0, true);
        ASSERT_NE(thread, nullptr);
        std::atomic<bool> ended{false};
        thread->OnTerminate = [&](TThread*) { ended = true; };
        std::thread remover([&] {
            Mgr->RemoveTasks(&owner);
            owner.Gone = true;
        });
        thread->Start();
        remover.join();
        ASSERT_TRUE(WaitUntil([&] { return ended.load(); }));
        ASSERT_FALSE(owner.RanLate) << "round " << round;
        ASSERT_LE(owner.Runs.load(), 1) << "round " << round;
    }
}

TEST_F(ThreadMgrTest, TerminateNewThreadsLogsAThreadThatDoesNotEndAndLeavesIt) {
    TProbe probe;
    std::atomic<bool> release{false};
    probe.Until = [&] { return release.load(); };
    const size_t mark = LogMark();
    Mgr->RunInNewThread(&probe, nullptr, Block(probe), 0);
    ASSERT_TRUE(WaitUntil([&] { return probe.BlockRunning.load(); }));

    Mgr->TerminateNewThreads(); // gives up after its 50 waits of 20 ms
    EXPECT_TRUE(
        LoggedSince(mark, "TQXThreadMgr.TerminateNewThreads: " + Block(probe).CodeText() + " 未能结束"));
    EXPECT_EQ(Mgr->GetTaskCount(&probe), 0) << "its owner was cleared";
    EXPECT_FALSE(probe.BlockDone);
    release = true;
    EXPECT_TRUE(WaitUntil([&] { return probe.BlockDone.load(); })) << "left to end on its own";
}

std::atomic<int> g_ComponentCalls{0};

class TComponentOwner : public Platform::TComponent {
public:
    TComponentOwner() : TComponent(nullptr) {}
    ~TComponentOwner() override { Destroying(); }
    void Run(TThread*, void*, int32_t) { ++g_ComponentCalls; }
};

TEST_F(ThreadMgrTest, ComponentOwnerTakesItsTasksWhenItGoes) {
    g_ComponentCalls = 0;
    auto* owner = new TComponentOwner;
    const TExecuteMethod run = MakeExecuteMethod<&TComponentOwner::Run>(owner);
    Mgr->QueueTask(owner, nullptr, run, 0, 1000, 0, 0);
    EXPECT_EQ(Mgr->GetTaskCount(owner), 1);

    owner->Destroying(); // its free notification reaches the manager
    EXPECT_EQ(Mgr->GetTaskCount(owner), 0);
    Mgr->QueueTask(owner, nullptr, run, 0, 0, 0, 0); // refused while it is being destroyed
    EXPECT_EQ(Mgr->RunInNewThread(owner, nullptr, run, 0), nullptr);
    EXPECT_EQ(Mgr->GetTaskCount(owner), 0);
    delete owner;

    Ticks.clock.Advance(1000);
    Flush(0);
    EXPECT_EQ(g_ComponentCalls, 0);
}

// Keeps the blocks its tasks were given.
class TBlockKeeper : public Platform::TObject {
public:
    void Keep(TThread*, void* Param, int32_t ParamSize) {
        const auto* bytes = static_cast<const uint8_t*>(Param);
        std::lock_guard<std::mutex> g(FLock);
        Blocks.emplace_back(bytes, bytes + (Param ? ParamSize : 0));
    }
    size_t Count() const {
        std::lock_guard<std::mutex> g(FLock);
        return Blocks.size();
    }
    std::vector<std::vector<uint8_t>> Blocks;

private:
    mutable std::mutex FLock;
};

TEST_F(ThreadMgrTest, EveryTaskRunsWithItsOwnCopyOfItsBlockWhateverItsSize) {
    // Sizes around the kept block size, many times over so that kept blocks
    // come back into use; the caller's buffer changes after each queueing.
    const int32_t sizes[] = {4, 1100, 2047, 2048, 2049, 70000};
    constexpr int rounds = 300;
    TBlockKeeper keeper;
    std::vector<uint8_t> buffer;
    std::vector<std::vector<uint8_t>> expected;
    for (int round = 0; round < rounds; ++round)
        for (int32_t size : sizes) {
            buffer.assign(static_cast<size_t>(size), 0);
            for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 7 + round + size);
            Mgr->QueueTask(&keeper, buffer.data(), MakeExecuteMethod<&TBlockKeeper::Keep>(&keeper), size, 0, 0, 0);
            expected.push_back(buffer);
            std::fill(buffer.begin(), buffer.end(), uint8_t{0xEE});
        }
    Mgr->QueueTask(&keeper, nullptr, MakeExecuteMethod<&TBlockKeeper::Keep>(&keeper), 100, 0, 0, 0);
    expected.emplace_back();
    ASSERT_TRUE(WaitUntil([&] { return keeper.Count() == expected.size(); }));
    // Worker 0 runs its tasks in queue order.
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(keeper.Blocks[i], expected[i]) << "task " << i;
}

TEST_F(ThreadMgrTest, NothingIsQueuedOrStartedWithoutAMethodOrAfterStopWorkers) {
    TProbe probe;
    Mgr->QueueTask(&probe, nullptr, TExecuteMethod{}, 0, 1000);
    EXPECT_EQ(Mgr->RunInNewThread(&probe, nullptr, TExecuteMethod{}, 0), nullptr);
    EXPECT_EQ(Mgr->GetTaskCount(&probe), 0);
    Mgr->StopWorkers();
    Mgr->QueueTask(&probe, nullptr, Record(probe), 0, 1000);
    Mgr->QueueSyncTask(&probe, nullptr, Record(probe), 0, 1000);
    EXPECT_EQ(Mgr->RunInNewThread(&probe, nullptr, Record(probe), 0), nullptr);
    EXPECT_EQ(Mgr->RunInNewThread(&probe, nullptr, Record(probe), 0, true), nullptr);
    EXPECT_EQ(Mgr->GetTaskCount(&probe), 0) << "a refused thread is neither listed nor running";
    EXPECT_EQ(Mgr->GetTaskCount(nullptr), 0);
    EXPECT_EQ(probe.Count(), 0u);
}

TEST_F(ThreadMgrTest, ManagerIsMadeOnlyInTheMainThread) {
    std::string raised;
    Platform::TAnonymousThread other([&](TThread&) {
        try {
            TQXThreadMgr elsewhere;
        } catch (const Platform::Exception& e) {
            raised = e.ClassName();
        }
    });
    other.Start();
    ASSERT_TRUE(other.WaitFor(10000));
    EXPECT_EQ(raised, "EAssertionFailed");
}

TEST_F(ThreadMgrTest, PrivateWorkerRunsItsOwnListAndItsOwnersWorkIsRemovable) {
    TProbe probe;
    TQXAsyncWorkingThread async;
    int32_t block = 3;
    async.AddTask(&probe, &block, Record(probe), sizeof block);
    ASSERT_TRUE(WaitUntil([&] { return probe.Count() == 1; }));
    EXPECT_EQ(probe.Calls()[0].Thread, async.Thread());
    EXPECT_EQ(probe.Calls()[0].Value, 3);
    ASSERT_TRUE(WaitUntil([&] { return Mgr->GetTaskCount(&probe) == 0; }))
        << "the private worker let go of it";

    async.AddTask(&probe, nullptr, Other(probe), 0, 1000);
    EXPECT_EQ(Mgr->GetTaskCount(&probe), 1);
    Mgr->RemoveTasks(&probe);
    EXPECT_EQ(Mgr->GetTaskCount(&probe), 0);

    Ticks.clock.Advance(1000);
    async.AddTask(&probe, nullptr, Record(probe), 0); // taken after anything due before it
    ASSERT_TRUE(WaitUntil([&] { return probe.Count() == 2; }));
    EXPECT_EQ(probe.Count("Other"), 0u);
}

// A task of the private worker that destroys the worker: the thread cannot
// wait for itself, so it ends once the task has returned and frees itself.
TEST_F(ThreadMgrTest, PrivateWorkerDestroyedByItsOwnTaskEndsWhenTheTaskReturns) {
    class TDestroyer : public Platform::TObject {
    public:
        void Run(TThread*, void*, int32_t) {
            delete Async.exchange(nullptr);
            Returned = true;
        }
        std::atomic<TQXAsyncWorkingThread*> Async{nullptr};
        std::atomic<bool> Returned{false};
    };
    TDestroyer owner;
    auto* async = new TQXAsyncWorkingThread;
    owner.Async = async;
    const uint32_t id = async->Thread()->ThreadID();
    async->AddTask(&owner, nullptr, MakeExecuteMethod<&TDestroyer::Run>(&owner), 0);
    ASSERT_TRUE(WaitUntil([&] { return owner.Returned.load(); }))
        << "the destructor waited for its own thread";
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists("/proc/self/task/" + std::to_string(id)); }))
        << "its thread did not end";
    EXPECT_EQ(Mgr->GetTaskCount(&owner), 0);
}

} // namespace
