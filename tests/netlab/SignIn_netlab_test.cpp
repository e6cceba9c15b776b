// A client that starts while its router lets nothing through keeps trying:
// once the router opens, it finds the servers, signs in, registers with a
// relay and keeps its sign-in alive, all within a minute.
#include <gtest/gtest.h>

#include <iostream>

#include "LabWorld.h"

namespace netlab {
namespace {

// From the router's opening to the client's first answered keep-alive.
constexpr auto kAfterOpening = seconds(60);
// Failed set-ups the client makes before the router opens.
constexpr int kFailedConnects = 2;

TEST(SignIn, AClientStartedBehindAClosedRouterIsOnlineWithinAMinuteOfItsOpening) {
    if (!TLabWorld::Unavailable().empty()) GTEST_SKIP() << TLabWorld::Unavailable();
    TLabWorld world;
    ASSERT_TRUE(world.SimRunning());
    const TLabSite& host = world.Lab.AddPublicHost();
    const TLabSite& home = world.Lab.AddHome(TSiteKind::Symmetric);
    // A client reachable from outside, which the servers offer as a relay.
    TLabClient& relay = world.Start("relay", host);
    ASSERT_TRUE(TLabWorld::Online(relay)) << relay.Describe();
    ASSERT_TRUE(relay.Wait([](const TEvent& e) { return e.Name == "nat" && e.Int("type") < 2; }, kStepWait));

    world.Lab.SetOpen(home, false);
    TLabClient& late = world.Start("late", home);
    size_t from = 0;
    for (int i = 0; i < kFailedConnects; ++i) {
        size_t at = 0;
        const auto failed =
            late.Proc->WaitFor([](const TEvent& e) { return e.Name == "connect"; }, kConnectWait, from, &at);
        ASSERT_TRUE(failed.has_value()) << late.Describe();
        ASSERT_NE(failed->Int("result"), 0) << "through a closed router: " << failed->Line;
        from = at + 1;
    }
    world.Lab.SetOpen(home, true);
    const auto opened = std::chrono::steady_clock::now();
    const auto deadline = opened + kAfterOpening;
    const auto left = [&] {
        return std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    const auto since = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    };

    const auto login = late.Wait(
        [&](const TEvent& e) {
            return e.Name == "login" && e.Int("result") == 0 && e.Int("user") == late.User;
        },
        left(), from);
    ASSERT_TRUE(login.has_value()) << late.Describe();
    std::cout << "signed in " << since() << " s after the router opened: " << login->Line << "\n";
    const auto registered = late.Wait(
        [&](const TEvent& e) { return e.Name == "relay" && e.Get("ip") == host.PublicIP; }, left(), from);
    ASSERT_TRUE(registered.has_value()) << late.Describe() << relay.Describe();
    std::cout << "registered with the relay " << since() << " s after: " << registered->Line << "\n";
    const auto alive =
        late.Wait([](const TEvent& e) { return e.Name == "keepalive" && e.Int("ok") == 1; }, left(), from);
    ASSERT_TRUE(alive.has_value()) << late.Describe();
    std::cout << "first keep-alive answered " << since() << " s after: " << alive->Line << "\n";
    EXPECT_EQ(relay
                  .Wait([](const TEvent& e) { return e.Name == "stats" && e.Int("relay_peers") == 1; },
                        kStepWait, relay.Mark())
                  .has_value(),
              true)
        << "the relay does not count the client among its peers";
}

} // namespace
} // namespace netlab
