// The host cache: lookups that never hold a caller past what it allows,
// answers and failures kept (failures until their retry time, on the fake
// clock), and the SOCKS5 set-up's lookups within its deadline.
#include "uHostCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Tick.h"
#include "support/LoopbackUdp.h"
#include "uSocks5.h"

namespace {

// A resolver that answers only once it is released, and counts its calls.
// Its state outlives the gate: a lookup thread may still be leaving it.
class TGate {
public:
    THostCache::TResolver Resolver() {
        return [S = FState](const std::string& Host) {
            std::unique_lock<std::mutex> L(S->Lock);
            ++S->Calls;
            S->Changed.wait(L, [&] { return S->Open; });
            return Host == "good.example" ? std::string("127.0.0.45") : std::string();
        };
    }
    void Open() {
        std::lock_guard<std::mutex> G(FState->Lock);
        FState->Open = true;
        FState->Changed.notify_all();
    }
    int Calls() {
        std::lock_guard<std::mutex> G(FState->Lock);
        return FState->Calls;
    }
    ~TGate() { Open(); }

private:
    struct TState {
        std::mutex Lock;
        std::condition_variable Changed;
        bool Open = false;
        int Calls = 0;
    };
    std::shared_ptr<TState> FState = std::make_shared<TState>();
};

constexpr uint32_t LongWaitMs = 10000;

} // namespace

TEST(HostCache, ACallThatMayNotWaitReturnsAtOnceAndOneLookupServesAll) {
    Platform::TScopedFakeClock Clock(1000);
    TGate Gate;
    THostCache Cache(Gate.Resolver());
    EXPECT_EQ(Cache.Lookup("good.example"), 0u) << "answered before the lookup could run";
    EXPECT_EQ(Cache.Lookup("GOOD.example", 50), 0u) << "waited for a lookup that is held";
    EXPECT_TRUE(Cache.Running("good.example"));
    Gate.Open();
    EXPECT_EQ(Cache.Lookup("good.example", LongWaitMs), MakeIP(127, 0, 0, 45));
    EXPECT_EQ(Gate.Calls(), 1) << "every call started a lookup of its own";
    // Dotted addresses and localhost need no lookup.
    EXPECT_EQ(Cache.Lookup("127.0.0.9"), MakeIP(127, 0, 0, 9));
    EXPECT_EQ(Cache.Lookup("LocalHost"), LoopbackIP);
    EXPECT_EQ(Cache.Lookup(""), 0u);
    EXPECT_EQ(Gate.Calls(), 1);
}

TEST(HostCache, AFailureIsKeptUntilItsRetryTime) {
    Platform::TScopedFakeClock Clock(1000);
    TGate Gate;
    Gate.Open();
    THostCache Cache(Gate.Resolver());
    EXPECT_EQ(Cache.Lookup("bad.example", LongWaitMs), 0u);
    EXPECT_FALSE(Cache.Running("bad.example"));
    Clock.clock.Advance(HostCacheRetryMs - 1);
    EXPECT_EQ(Cache.Lookup("bad.example", LongWaitMs), 0u);
    EXPECT_EQ(Gate.Calls(), 1) << "a failed host was looked up again before its retry time";
    Clock.clock.Advance(1);
    EXPECT_EQ(Cache.Lookup("bad.example", LongWaitMs), 0u);
    EXPECT_EQ(Gate.Calls(), 2);
    // A found address is kept as well.
    EXPECT_NE(Cache.Lookup("good.example", LongWaitMs), 0u);
    Clock.clock.Advance(HostCacheRetryMs);
    EXPECT_NE(Cache.Lookup("good.example"), 0u);
    EXPECT_EQ(Gate.Calls(), 3);
}

TEST(HostCache, TheSocksSetUpGivesUpOnAHangingLookupAtItsDeadline) {
    Platform::TScopedFakeClock Clock(1000);
    TGate Gate;
    THostCache Cache(Gate.Resolver());
    TProxySettings S;
    S.Kind = ProxyKindSocks5;
    S.Host = "hanging.example";
    S.Port = 1080;
    std::atomic<bool> Failed{false};
    std::thread Setup([&] {
        try {
            Socks5Associate(S, 0, 7000, Socks5SetupTimeoutMs, nullptr, &Cache);
        } catch (const Platform::Exception&) {
            Failed = true;
        }
    });
    // The lookup has started and the set-up still waits for it.
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return Gate.Calls() == 1; }));
    EXPECT_FALSE(Failed.load());
    Clock.clock.Advance(Socks5SetupTimeoutMs);
    Setup.join(); // returns although the lookup never ends
    EXPECT_TRUE(Failed.load());
}
