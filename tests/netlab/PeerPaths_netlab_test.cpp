// A file goes from one client to another across the lab's routers by the
// path their routers leave: directly by UDP between two full-cone routers
// (and not at all between them once that traffic is blocked), with the
// connect request through the sharer's relay when the sharer sits behind a
// symmetric router, over the HTTP-wrapped TCP transport when UDP is
// blocked, and through the only HTTP proxy of its home. Every file is
// compared byte for byte; the routers' counters tell the path, which each
// test prints with the time the file took.
#include <gtest/gtest.h>

#include <iostream>

#include "LabWorld.h"

namespace netlab {
namespace {

constexpr const char* kFile = "game.qx";
constexpr size_t kFileSize = 3 * 1024 * 1024 + 777; // ends inside a block
constexpr int64_t kGameID = 7001;
constexpr auto kFetchWait = seconds(90);

// The file's bytes crossed between two addresses: at least as many bytes
// as the file holds (the packets' headers come on top).
bool Crossed(uint64_t Bytes) {
    return Bytes >= kFileSize;
}

void Report(const char* Path, const TLabWorld::TFetch& F) {
    std::cout << "the file took the path: " << Path << ", in " << F.Seconds << " s\n";
}

class PeerPaths : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TLabWorld::Unavailable().empty()) GTEST_SKIP() << TLabWorld::Unavailable();
        World = std::make_unique<TLabWorld>();
        ASSERT_TRUE(World->SimRunning());
    }
    // The client, online and signed in.
    TLabClient& Online(const std::string& Name, const TLabSite& Site, size_t Index = 0) {
        TLabClient& c = World->Start(Name, Site, Index);
        EXPECT_TRUE(TLabWorld::Online(c)) << c.Describe();
        return c;
    }
    std::unique_ptr<TLabWorld> World;
};

TEST_F(PeerPaths, TwoConeRoutersTradeDirectlyAndNotOnceBlocked) {
    const TLabSite& a = World->Lab.AddHome(TSiteKind::FullCone);
    const TLabSite& b = World->Lab.AddHome(TSiteKind::FullCone);
    const TLabSite& c = World->Lab.AddHome(TSiteKind::FullCone);
    TLabClient& seeder = Online("seeder", a);
    TLabClient& fetcher = Online("fetcher", b);
    const std::string digest = World->Share(seeder, kFile, kFileSize, 1);
    ASSERT_FALSE(digest.empty()) << seeder.Describe();

    const TLabWorld::TFetch f = World->Fetch(fetcher, kFile, digest, kFetchWait, kGameID);
    ASSERT_TRUE(f.Done) << f.Outcome << "\n" << World->DescribeAll();
    EXPECT_TRUE(World->Arrived(fetcher, kFile));
    const testsupport::TTraffic atA = World->Lab.Traffic(a), atB = World->Lab.Traffic(b);
    EXPECT_TRUE(Crossed(atA.Sum(b.PublicIP, "udp", true))) << atA.Text();
    EXPECT_TRUE(Crossed(atB.Sum(a.PublicIP, "udp", false))) << atB.Text();
    Report("direct UDP between the routers", f);

    // The same between A and C with their traffic blocked: C tries A, its
    // router drops that, nothing passes, and the file comes from the maker's
    // HTTP server instead.
    World->Lab.Block(a, c);
    ASSERT_TRUE(World->Sim->AddGamePackage(kGameID, World->SharedPath(seeder, kFile)).Ok);
    TLabClient& blocked = Online("blocked", c);
    const std::string url = "http://" + TServerPlan::At(TServerPlan::Http, TServerPlan::HttpPort) +
                            "/api/game/DownGame.aspx?id=" + std::to_string(kGameID);
    const TLabWorld::TFetch g = World->Fetch(blocked, kFile, digest, kFetchWait, kGameID, url);
    ASSERT_TRUE(g.Done) << g.Outcome << "\n" << blocked.Describe();
    EXPECT_TRUE(World->Arrived(blocked, kFile));
    const testsupport::TTraffic atC = World->Lab.Traffic(c);
    EXPECT_GT(World->Lab.Dropped(c, a.PublicIP), 0u) << "the blocked fetcher never tried the sharer";
    EXPECT_EQ(atC.Bytes(a.PublicIP, "udp") + atC.Bytes(a.PublicIP, "tcp"), 0u) << atC.Text();
    EXPECT_TRUE(Crossed(atC.Bytes(TServerPlan::Http, "tcp"))) << atC.Text();
    Report("HTTP from the maker's server, the direct path being blocked", g);
}

TEST_F(PeerPaths, BehindASymmetricRouterTheConnectRequestGoesThroughTheRelay) {
    const TLabSite& host = World->Lab.AddPublicHost();
    const TLabSite& sym = World->Lab.AddHome(TSiteKind::Symmetric);
    const TLabSite& cone = World->Lab.AddHome(TSiteKind::FullCone);
    // A client reachable from outside: the one relay the servers know.
    TLabClient& relay = Online("relay", host);
    ASSERT_TRUE(relay.Wait([](const TEvent& e) { return e.Name == "nat" && e.Int("type") == 0; }, kStepWait));
    TLabClient& seeder = Online("seeder", sym);
    const auto registered = seeder.Wait(
        [&](const TEvent& e) { return e.Name == "relay" && e.Get("ip") == host.PublicIP; }, kConnectWait);
    ASSERT_TRUE(registered.has_value()) << seeder.Describe() << relay.Describe();
    const std::string digest = World->Share(seeder, kFile, kFileSize, 3);
    ASSERT_FALSE(digest.empty()) << seeder.Describe();
    TLabClient& fetcher = Online("fetcher", cone);

    const testsupport::TTraffic before = World->Lab.Traffic(host);
    const TLabWorld::TFetch f = World->Fetch(fetcher, kFile, digest, kFetchWait, kGameID);
    ASSERT_TRUE(f.Done) << f.Outcome << "\n" << World->DescribeAll();
    EXPECT_TRUE(World->Arrived(fetcher, kFile));
    // The fetcher sent its connect request to the sharer's relay (it has
    // nothing else to tell the relay), which passed it on; the blocks came
    // straight from the sharer's router, on the way its answer opened.
    const testsupport::TTraffic atHost = World->Lab.Traffic(host), atCone = World->Lab.Traffic(cone);
    EXPECT_GT(atHost.Sum(cone.PublicIP, "udp", false), before.Sum(cone.PublicIP, "udp", false))
        << atHost.Text();
    EXPECT_GT(atHost.Sum(sym.PublicIP, "udp", true), before.Sum(sym.PublicIP, "udp", true)) << atHost.Text();
    EXPECT_TRUE(Crossed(atCone.Sum(sym.PublicIP, "udp", false))) << atCone.Text();
    EXPECT_FALSE(Crossed(atHost.Bytes(cone.PublicIP, "udp"))) << "the blocks went through the relay";
    Report("connect request through the relay, blocks direct by UDP", f);
}

TEST_F(PeerPaths, WithUdpBlockedTheFileComesOverTcp) {
    const TLabSite& host = World->Lab.AddPublicHost();
    const TLabSite& home = World->Lab.AddHome(TSiteKind::UdpBlocked);
    TLabClient& seeder = Online("seeder", host);
    const std::string digest = World->Share(seeder, kFile, kFileSize, 4);
    ASSERT_FALSE(digest.empty()) << seeder.Describe();
    TLabClient& fetcher = Online("fetcher", home);

    const TLabWorld::TFetch f = World->Fetch(fetcher, kFile, digest, kFetchWait, kGameID);
    ASSERT_TRUE(f.Done) << f.Outcome << "\n" << World->DescribeAll();
    EXPECT_TRUE(World->Arrived(fetcher, kFile));
    const testsupport::TTraffic t = World->Lab.Traffic(home);
    EXPECT_TRUE(Crossed(t.Sum(host.PublicIP, "tcp", false))) << t.Text();
    EXPECT_EQ(t.Bytes("", "udp"), 0u) << t.Text();
    Report("HTTP-wrapped TCP, straight to the sharer", f);
}

TEST_F(PeerPaths, ThroughTheOnlyHttpProxyTheSearchIsAnsweredAndTheFileComes) {
    const TLabSite& host = World->Lab.AddPublicHost();
    const TLabSite& home = World->Lab.AddHome(TSiteKind::HttpProxyOnly);
    TLabClient& seeder = Online("seeder", host);
    const std::string digest = World->Share(seeder, kFile, kFileSize, 5);
    ASSERT_FALSE(digest.empty()) << seeder.Describe();
    TLabClient& fetcher = Online("fetcher", home);
    World->Sim->SearchLog(true);

    const TLabWorld::TFetch f = World->Fetch(fetcher, kFile, digest, kFetchWait, kGameID);
    ASSERT_TRUE(f.Done) << f.Outcome << "\n" << World->DescribeAll();
    EXPECT_TRUE(World->Arrived(fetcher, kFile));
    // The search server answered the search with the sharer, and the answer
    // reached the fetcher (it asked no more than once).
    int searches = 0;
    for (const auto& e : World->Sim->SearchLog())
        if (e.Event == "search" && e.Requester == fetcher.User) {
            ++searches;
            EXPECT_EQ(e.Status, 144) << e.Json;
            EXPECT_EQ(e.Owners, 1) << e.Json;
        }
    EXPECT_EQ(searches, 1);
    // Everything of the fetcher went through its router's proxy.
    const testsupport::TTraffic t = World->Lab.Traffic(home);
    EXPECT_TRUE(Crossed(t.Sum(host.PublicIP, "tcp", false))) << t.Text();
    EXPECT_EQ(t.Bytes("", "udp"), 0u) << t.Text();
    const std::string proxyLog = testsupport::ReadAll(home.ProxyLogPath);
    EXPECT_NE(proxyLog.find(host.PublicIP), std::string::npos) << proxyLog;
    Report("HTTP-wrapped TCP through the home's HTTP proxy", f);
}

} // namespace
} // namespace netlab
