// A client behind each kind of router finds its way to the servers as the
// connectivity set-up says it should (UDP where UDP passes, the HTTP-wrapped
// transport where only TCP does, the HTTP proxy or the SOCKS5 server the
// environment names where that is the only way out), signs in, and learns
// from the servers' NAT check what kind of router it sits behind.
#include <gtest/gtest.h>

#include <iostream>

#include "LabWorld.h"

namespace netlab {
namespace {

struct TConnectCase {
    TSiteKind Kind;
    std::vector<std::string> Styles; // the connection styles that are right for it
    int NatType;                     // what the NAT check must report; -1: it cannot check (no UDP)
};

void PrintTo(const TConnectCase& C, std::ostream* Out) {
    *Out << testsupport::SiteKindName(C.Kind);
}

class Connectivity : public ::testing::TestWithParam<TConnectCase> {
protected:
    void SetUp() override {
        if (!TLabWorld::Unavailable().empty()) GTEST_SKIP() << TLabWorld::Unavailable();
        World = std::make_unique<TLabWorld>();
        ASSERT_TRUE(World->SimRunning());
    }
    std::unique_ptr<TLabWorld> World;
};

TEST_P(Connectivity, PicksTheWayOutAndLearnsItsNatType) {
    const TConnectCase c = GetParam();
    const TLabSite& site = World->Lab.AddHome(c.Kind);
    const auto start = std::chrono::steady_clock::now();
    TLabClient& client = World->Start("client", site);
    const auto connected = client.Wait("connect", kConnectWait);
    ASSERT_TRUE(connected.has_value()) << client.Describe();
    std::cout << testsupport::SiteKindName(c.Kind) << ": " << connected->Line << " within "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
              << " s of the start\n";
    EXPECT_EQ(connected->Int("result"), 0) << client.Describe();
    EXPECT_NE(std::find(c.Styles.begin(), c.Styles.end(), connected->Get("style")), c.Styles.end())
        << connected->Line;
    ASSERT_TRUE(TLabWorld::Online(client)) << client.Describe();
    const auto login = client.Wait("login", kSignInWait);
    ASSERT_TRUE(login.has_value());
    // The servers saw the client at its router's address.
    EXPECT_EQ(login->Get("public").substr(0, site.PublicIP.size() + 1), site.PublicIP + ":") << login->Line;
    if (c.NatType >= 0) {
        EXPECT_TRUE(client.Wait(
            [&](const TEvent& e) { return e.Name == "nat" && e.Int("type") == c.NatType; }, kStepWait))
            << client.Describe();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lab, Connectivity,
    ::testing::Values(TConnectCase{TSiteKind::Public, {"UDP"}, 0},
                      TConnectCase{TSiteKind::FullCone, {"UDP"}, 1},
                      TConnectCase{TSiteKind::Restricted, {"UDP"}, 2},
                      TConnectCase{TSiteKind::Symmetric, {"UDP"}, 3},
                      TConnectCase{TSiteKind::UdpBlocked, {"HTTP", "HTTPQXTransfer"}, -1},
                      TConnectCase{TSiteKind::HttpProxyOnly, {"HTTPProxy", "HTTPQXTransfer"}, -1},
                      TConnectCase{TSiteKind::Socks5Only, {"UDPSocks"}, -1}),
    [](const auto& Info) {
        std::string name = testsupport::SiteKindName(Info.param.Kind);
        std::erase(name, '-');
        return name;
    });

} // namespace
} // namespace netlab
