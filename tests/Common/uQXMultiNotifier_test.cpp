// The event notifier: matching, counts, repeats, delivery modes, and the
// registry that takes an owner out of every notifier.
#include "uQXMultiNotifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Platform/Base/Format.h"
#include "Platform/Base/Thread.h"
#include "Platform/Win/Messages.h"
#include "support/Waiting.h"
#include "uQXLog.h"

using Platform::TThread;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(10);

const auto* const gTable = testsupport::PrivateWindowTable("notifier");

using testsupport::WaitUntil;

// Waits while the calling (main) thread's queue runs.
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

bool LoggedSince(size_t Mark, const std::string& Line) {
    const std::vector<TLogInfo> entries = QXLog().Entries();
    for (size_t i = Mark <= entries.size() ? Mark : 0; i < entries.size(); ++i)
        if (entries[i].Text == Line) return true;
    return false;
}

struct TDelivery {
    int Handler;
    uint32_t ThreadId;
    TThread* Thread;
    bool ThreadIsCaller; // Thread names the thread that made the call
    int32_t Value;
};

// An owner with six distinct handlers (Handler<N>), recording each delivery.
class THandlers : public Platform::TObject {
public:
    template <int N> void Handler(TThread* Thread, void* Param, int32_t ParamSize) {
        if (OnDelivery) OnDelivery();
        const int32_t value = Param && ParamSize == sizeof(int32_t) ? *static_cast<int32_t*>(Param) : -1;
        const uint32_t self = Platform::GetCurrentThreadId();
        // Asked here: a one-shot thread frees itself once the call returns.
        const bool isCaller = Thread && Thread->ThreadID() == self;
        std::lock_guard<std::mutex> g(FLock);
        FDeliveries.push_back({N, self, Thread, isCaller, value});
    }
    template <int N> TExecuteMethod M() { return MakeExecuteMethod<&THandlers::Handler<N>>(this); }
    std::vector<TDelivery> Deliveries() const {
        std::lock_guard<std::mutex> g(FLock);
        return FDeliveries;
    }
    size_t Count() const { return Deliveries().size(); }

    std::function<void()> OnDelivery;

private:
    mutable std::mutex FLock;
    std::vector<TDelivery> FDeliveries;
};

class Notifier : public testing::Test {
protected:
    void SetUp() override {
        CreateCriticalSectionList();
        Mgr = CreateThreadMgr();
        CreateMultiNotifierManager();
        N = std::make_unique<TQXMultiNotifier>();
    }
    void TearDown() override {
        N.reset();
        FreeThreadMgr();
        FreeMultiNotifierManager();
    }

    // Returns once worker Index has served everything queued for it before.
    void Flush(int32_t Index) {
        THandlers marker;
        Mgr->QueueTask(&marker, nullptr, marker.M<0>(), 0, 0, 0, Index);
        ASSERT_TRUE(WaitUntil([&] { return marker.Count() == 1; }));
    }

    bool IsWorkerThread(TThread* Thread) {
        for (int i = 0; i < Mgr->WorkerCount(); ++i)
            if (Thread == Mgr->Worker(i)->Thread()) return true;
        return false;
    }

    TQXThreadMgr* Mgr = nullptr;
    std::unique_ptr<TQXMultiNotifier> N;
};

TEST_F(Notifier, EachModeDeliversInItsThread) {
    enum TWhere { FiringThread, NewThread, AnyWorker, Worker0, MainThread };
    const struct {
        uint8_t mode;
        TWhere where;
        bool firerWaits; // whether the firing thread is still in DoNotifier when the handler runs
    } cases[] = {
        {1, FiringThread, true}, {2, NewThread, false}, {3, AnyWorker, false},
        {4, Worker0, false},     {5, MainThread, true}, {6, MainThread, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        THandlers h;
        std::atomic<bool> fired{false};
        std::atomic<int> firerStillInside{-1};
        h.OnDelivery = [&] { firerStillInside = fired ? 0 : 1; };
        N->RegisterNotify(&h, 7, h.M<1>(), c.mode);
        uint32_t firerId = 0;
        Platform::TAnonymousThread firer([&](TThread&) {
            firerId = Platform::GetCurrentThreadId();
            int32_t block = 70 + c.mode;
            N->DoNotifier(7, block);
            fired = true;
        });
        firer.Start();
        // Mode 6 must not make the firer wait for the main thread: the main
        // thread runs its queue only once the firer has returned.
        if (!c.firerWaits) {
            ASSERT_TRUE(WaitUntil([&] { return fired.load(); }));
        }
        ASSERT_TRUE(PumpUntil([&] { return h.Count() == 1 && fired; }));
        ASSERT_TRUE(firer.WaitFor(10000));

        const TDelivery d = h.Deliveries()[0];
        EXPECT_EQ(d.Value, 70 + c.mode);
        if (c.firerWaits) {
            EXPECT_EQ(firerStillInside, 1);
        }
        switch (c.where) {
        case FiringThread:
            EXPECT_EQ(d.ThreadId, firerId);
            EXPECT_EQ(d.Thread, nullptr);
            break;
        case NewThread:
            EXPECT_TRUE(d.ThreadIsCaller);
            EXPECT_FALSE(IsWorkerThread(d.Thread));
            EXPECT_NE(d.ThreadId, firerId);
            break;
        case AnyWorker:
            EXPECT_TRUE(IsWorkerThread(d.Thread));
            break;
        case Worker0:
            EXPECT_EQ(d.Thread, Mgr->Worker(0)->Thread());
            break;
        case MainThread:
            EXPECT_EQ(d.ThreadId, Platform::MainThreadID());
            break;
        }
        EXPECT_EQ(N->UnregisterNotify(&h), 1);
        // The one-shot thread of mode 2 may still be on its way out.
        Mgr->RemoveTasks(&h);
    }
}

TEST_F(Notifier, DefaultModeAppliesToRegistrationsWithModeZero) {
    THandlers h;
    N->SetDefaultMode(0);
    EXPECT_EQ(N->DefaultMode(), 1) << "0 is stored as 1";
    N->SetDefaultMode(4);
    N->RegisterNotify(&h, 3, h.M<1>(), 0);
    N->DoNotifier(3, nullptr, 0, false);
    ASSERT_TRUE(WaitUntil([&] { return h.Count() == 1; }));
    EXPECT_EQ(h.Deliveries()[0].Thread, Mgr->Worker(0)->Thread());
}

TEST_F(Notifier, UnknownModeIsLoggedAndNotDelivered) {
    THandlers h;
    const size_t mark = LogMark();
    N->RegisterNotify(&h, 3, h.M<1>(), 7);
    N->RegisterNotify(&h, 3, h.M<2>(), 0x80 | 1); // only the low 7 bits count: mode 1
    N->DoNotifier(3, nullptr, 0, false);
    EXPECT_TRUE(LoggedSince(mark, "未实现的事件消息模型"));
    ASSERT_EQ(h.Count(), 1u);
    EXPECT_EQ(h.Deliveries()[0].Handler, 2);
}

TEST_F(Notifier, CountLimitsDeliveries) {
    const struct {
        int32_t count;
        int firings;
        size_t delivered;
        size_t registered;
    } cases[] = {{1, 3, 1, 0}, {2, 3, 2, 0}, {-1, 3, 3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE("Count " + std::to_string(c.count));
        THandlers h;
        N->RegisterNotify(&h, 5, h.M<1>(), 1, c.count);
        for (int i = 0; i < c.firings; ++i)
            N->DoNotifier(5, nullptr, 0, false);
        EXPECT_EQ(h.Count(), c.delivered);
        EXPECT_EQ(N->Registrations().size(), c.registered);
        N->UnregisterNotify(&h);
    }
}

TEST_F(Notifier, NegativeEventsMatchEverything) {
    THandlers h;
    N->RegisterNotify(&h, 5, h.M<1>(), 1);
    N->RegisterNotify(&h, 6, h.M<2>(), 1);
    N->RegisterNotify(&h, -1, h.M<3>(), 1);
    const struct {
        int32_t event;
        std::vector<int> handlers; // in registration order
    } cases[] = {{5, {1, 3}}, {6, {2, 3}}, {9, {3}}, {-1, {1, 2, 3}}};
    for (const auto& c : cases) {
        SCOPED_TRACE("event " + std::to_string(c.event));
        const size_t before = h.Count();
        N->DoNotifier(c.event, nullptr, 0, false);
        std::vector<int> got;
        const std::vector<TDelivery> all = h.Deliveries();
        for (size_t i = before; i < all.size(); ++i)
            got.push_back(all[i].Handler);
        EXPECT_EQ(got, c.handlers);
    }
}

TEST_F(Notifier, RepeatedRegistrationUpdatesInPlaceAndIsLogged) {
    THandlers h;
    const size_t mark = LogMark();
    N->RegisterNotify(&h, 50, h.M<1>(), 1);
    N->RegisterNotify(&h, 51, h.M<1>(), 3, 2);
    const std::vector<TNotifyRegistration> regs = N->Registrations();
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].EventID, 51);
    EXPECT_EQ(regs[0].Mode, 3);
    EXPECT_EQ(regs[0].Count, 2);
    EXPECT_TRUE(LoggedSince(mark, Platform::Format("重复注册的消息通知, %" PRIXPTR ".THandlers, KeyID 50->51",
                                                   reinterpret_cast<uintptr_t>(&h))));
}

TEST_F(Notifier, UnregisteringOneMethodKeepsTheOthers) {
    THandlers h, other;
    N->RegisterNotify(&h, 1, h.M<1>());
    N->RegisterNotify(&h, 1, h.M<2>());
    N->RegisterNotify(&h, 1, h.M<3>());
    N->RegisterNotify(&h, 1, h.M<4>());
    N->RegisterNotify(&h, 1, h.M<5>());
    N->RegisterNotify(&h, 1, h.M<6>());
    N->RegisterNotify(&other, 1, other.M<3>());
    EXPECT_EQ(N->UnregisterNotify(&h, h.M<3>()), 1);
    EXPECT_EQ(N->Registrations().size(), 6u);
    N->DoNotifier(1, nullptr, 0, false);
    std::vector<int> got;
    for (const TDelivery& d : h.Deliveries())
        got.push_back(d.Handler);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 4, 5, 6}));
    EXPECT_EQ(other.Count(), 1u) << "another owner's registration of the same method stays";
    EXPECT_EQ(N->UnregisterNotify(&h), 5);
    EXPECT_EQ(N->UnregisterNotify(nullptr), 0);
}

TEST_F(Notifier, NobodyRegisteredIsLogged) {
    THandlers h;
    N->RegisterNotify(&h, 1, h.M<1>());
    const size_t mark = LogMark();
    N->DoNotifier(77, nullptr, 0, false);
    EXPECT_TRUE(LoggedSince(mark, "TQXMultiNotifier.DoNotifier: 没有注册77事件通知函数"));
    EXPECT_EQ(h.Count(), 0u);
}

TEST_F(Notifier, OneFiringDeliversAtMostAThousand) {
    std::vector<std::unique_ptr<THandlers>> owners;
    for (int i = 0; i < TQXMultiNotifier::MaxNotifyCount + 1; ++i) {
        owners.push_back(std::make_unique<THandlers>());
        N->RegisterNotify(owners.back().get(), 2, owners.back()->M<1>());
    }
    const size_t mark = LogMark();
    N->DoNotifier(2, nullptr, 0, false);
    EXPECT_TRUE(LoggedSince(mark, "TQXMultiNotifier.DoNotifier: 有太多的事件通知函数"));
    size_t delivered = 0;
    for (const auto& o : owners)
        delivered += o->Count();
    EXPECT_EQ(delivered, static_cast<size_t>(TQXMultiNotifier::MaxNotifyCount));
    EXPECT_EQ(owners.front()->Count(), 0u) << "the newest thousand are taken";
}

TEST_F(Notifier, QueuedDeliveryDoesNotRunOnceItsRegistrationIsGone) {
    THandlers h, blocker;
    std::atomic<bool> blocking{false}, release{false};
    blocker.OnDelivery = [&] {
        blocking = true;
        WaitUntil([&] { return release.load(); });
    };
    // Worker 0 is busy while the delivery waits in the queue.
    Mgr->QueueTask(&blocker, nullptr, blocker.M<1>(), 0, 0, 0, 0);
    ASSERT_TRUE(WaitUntil([&] { return blocking.load(); }));
    N->RegisterNotify(&h, 4, h.M<1>(), 4);
    N->DoNotifier(4, nullptr, 0, false);
    EXPECT_EQ(N->UnregisterNotify(&h), 1);
    release = true;
    Flush(0);
    EXPECT_EQ(h.Count(), 0u);
}

TEST_F(Notifier, HandlerMayUnregisterALaterOneOfTheSameFiring) {
    THandlers h;
    h.OnDelivery = [&] { N->UnregisterNotify(&h, h.M<2>()); };
    N->RegisterNotify(&h, 1, h.M<1>());
    N->RegisterNotify(&h, 1, h.M<2>());
    N->DoNotifier(1, nullptr, 0, false);
    ASSERT_EQ(h.Count(), 1u);
    EXPECT_EQ(h.Deliveries()[0].Handler, 1);
}

class TComponentHandlers : public Platform::TComponent {
public:
    TComponentHandlers() : TComponent(nullptr) {}
    ~TComponentHandlers() override { Destroying(); }
    void Handler(TThread*, void*, int32_t) {}
};

TEST_F(Notifier, ComponentOwnerLeavesEveryNotifierWhenItGoes) {
    TQXMultiNotifier second;
    auto* owner = new TComponentHandlers;
    N->RegisterNotify(owner, 1, MakeExecuteMethod<&TComponentHandlers::Handler>(owner));
    second.RegisterNotify(owner, 1, MakeExecuteMethod<&TComponentHandlers::Handler>(owner));
    delete owner;
    EXPECT_TRUE(N->Registrations().empty());
    EXPECT_TRUE(second.Registrations().empty());
}

TEST_F(Notifier, RegistryKnowsTheLiveNotifiersAndUnregistersFromAll) {
    const int32_t before = MultiNotifierManager()->Count();
    THandlers h;
    {
        TQXMultiNotifier second;
        EXPECT_EQ(MultiNotifierManager()->Count(), before + 1);
        N->RegisterNotify(&h, 1, h.M<1>());
        N->RegisterNotify(&h, 1, h.M<2>());
        second.RegisterNotify(&h, 1, h.M<1>());
        MultiNotifierManager()->UnregisterAll(&h, h.M<1>());
        EXPECT_EQ(N->Registrations().size(), 1u);
        EXPECT_TRUE(second.Registrations().empty());
        UnregisterFromAllNotifiers(&h);
        EXPECT_TRUE(N->Registrations().empty());
    }
    EXPECT_EQ(MultiNotifierManager()->Count(), before);
}

} // namespace
