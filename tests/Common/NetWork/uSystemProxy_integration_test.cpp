// The proxy of the session reaches the connectivity set-up as the
// application object wires it: with all_proxy naming a real SOCKS5 server
// (danted) the network service's Connect runs in the SOCKS5 mode and the ACK
// goes through the UDP association; with http_proxy naming a real HTTP proxy
// (tinyproxy) it runs in the HTTP proxy mode and the ACK goes through the
// proxy. The ACK servers are the maker's simulator's, on 127.0.0.x.
#include "uSystemProxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "Platform/Base/Paths.h"
#include "support/Danted.h"
#include "support/ProtocolSim.h"
#include "support/TempDir.h"
#include "support/Tinyproxy.h"
#include "support/Waiting.h"
#include "uNetwork.h"
#include "uNetworkService.h"
#include "uQXCriticalSection.h"
#include "uQXMultiNotifier.h"
#include "uQXThreadUtils.h"
#include "uServerHelper.h"
#include "uStreamClient.h"

using TestSupport::TProtocolSim;

namespace {

const uint32_t ProxyClientIP = MakeIP(127, 0, 0, 90);
constexpr auto ConnectWait = std::chrono::seconds(20);

bool HasStatusLine(const TConnectReport& R, const std::string& Line) {
    return std::find(R.StatusList.begin(), R.StatusList.end(), Line) != R.StatusList.end();
}

std::string StatusLines(const TConnectReport& R) {
    std::string All;
    for (const std::string& L : R.StatusList)
        All += L + "\n";
    return All;
}

std::string ReadFileText(const std::string& Path) {
    std::ifstream In(Path);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
}

class SessionProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::SetPathRootsForTesting(Dir.Path(), Dir.Path());
        CreateCriticalSectionList();
        CreateThreadMgr();
        CreateMultiNotifierManager();
        // Only what a case sets names a proxy.
        for (const char* Name : {"all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY"}) {
            const char* Old = std::getenv(Name);
            Saved.emplace_back(Name, Old ? std::optional<std::string>(Old) : std::nullopt);
            unsetenv(Name);
        }
    }
    void TearDown() override {
        if (Service) Service->Stop();
        if (Network) Network->SetActive(false);
        Service.reset();
        Network.reset();
        Helper.reset();
        FreeThreadMgr();
        FreeMultiNotifierManager();
        FreeCriticalSectionList();
        for (const auto& [Name, Value] : Saved) {
            if (Value)
                setenv(Name.c_str(), Value->c_str(), 1);
            else
                unsetenv(Name.c_str());
        }
        Platform::SetPathRootsForTesting("", "");
    }

    // The client's network objects with Ack as the ACK server, given the
    // session's proxy as the application object gives it, and started; the
    // mode it chose.
    uint8_t StartClient(const TServerEntry& Ack) {
        TServerHelperSettings Settings;
        Settings.DefaultAckServer = Ack;
        Helper = std::make_unique<TServerHelper>(nullptr, Settings);
        Network = std::make_unique<TNetwork>(nullptr, std::make_unique<TSTREAMClient>());
        Network->SetBindAddress(ProxyClientIP);
        Network->SetServerHelper(Helper.get());
        Helper->SetNetwork(Network.get());
        Service = std::make_unique<TNetworkService>(nullptr);
        Service->SetNetwork(Network.get());
        Service->SetServerHelper(Helper.get());
        const uint8_t Mode = UseSystemProxy(*Network, *Service);
        Service->Start();
        return Mode;
    }

    testsupport::TempDir Dir;
    std::vector<std::pair<std::string, std::optional<std::string>>> Saved;
    std::unique_ptr<TServerHelper> Helper;
    std::unique_ptr<TNetwork> Network;
    std::unique_ptr<TNetworkService> Service;
};

TEST_F(SessionProxyTest, AllProxyNamingASocks5ServerCarriesTheAckThroughItsAssociation) {
    if (!TestSupport::TDanted::Available()) GTEST_SKIP() << "danted is not installed";
    TestSupport::TDanted Proxy;
    const std::string AckLog = Dir / "ack.log";
    TProtocolSim Sim({"--udp-ack", "127.0.0.91:0", "--ack-log", AckLog});
    ASSERT_TRUE(Sim.Running());
    const TProtocolSim::TEndpoint AckAt = Sim.Endpoint("udp_ack");
    TServerEntry Ack;
    Ack.IPv4 = AckAt.IP;
    Ack.UdpPort = AckAt.Port;
    Ack.Operator = DirectOperator;
    setenv("all_proxy", ("socks5://127.0.0.1:" + std::to_string(Proxy.Port())).c_str(), 1);

    EXPECT_EQ(StartClient(Ack), ConnectModeSocks5);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Service->State() != NetworkStateUnknown; }, ConnectWait));
    const TConnectReport Report = Service->Report();
    ASSERT_EQ(Service->State(), NetworkStateConnected) << StatusLines(Report);
    EXPECT_TRUE(HasStatusLine(Report, "SOCKS5代理。")) << StatusLines(Report);
    EXPECT_EQ(Report.Summary, "SOCKS5代理") << StatusLines(Report);
    EXPECT_TRUE(Network->UDPClient().IsSocksMode());
    EXPECT_EQ(Helper->StyleOfSID(Ack.SID()), csUDPSocks);
    // The ACK server was asked by the proxy's relay, not by the client's address.
    const std::string Log = ReadFileText(AckLog);
    ASSERT_NE(Log.find("\"event\": \"ack\""), std::string::npos) << Log;
    EXPECT_NE(Log.find("\"peer\": \"127.0.0.1:"), std::string::npos) << Log;
    EXPECT_EQ(Log.find("\"peer\": \"127.0.0.90:"), std::string::npos) << Log;
}

TEST_F(SessionProxyTest, HttpProxyNamingAnHttpProxyCarriesTheAckThroughIt) {
    if (!TestSupport::TTinyproxy::Available()) GTEST_SKIP() << "tinyproxy is not installed";
    TestSupport::TTinyproxy Proxy;
    TProtocolSim Sim({"--tcp-ack", "127.0.0.92:0"});
    ASSERT_TRUE(Sim.Running());
    const TProtocolSim::TEndpoint AckAt = Sim.Endpoint("tcp_ack");
    TServerEntry Ack;
    Ack.IPv4 = AckAt.IP;
    Ack.UdpPort = AckAt.Port; // nothing answers UDP there
    Ack.TcpPort = AckAt.Port;
    Ack.Operator = DirectOperator;
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(Proxy.Port()) + "/").c_str(), 1);

    EXPECT_EQ(StartClient(Ack), ConnectModeHttpProxy);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Service->State() != NetworkStateUnknown; }, ConnectWait));
    const TConnectReport Report = Service->Report();
    ASSERT_EQ(Service->State(), NetworkStateConnected) << StatusLines(Report);
    EXPECT_TRUE(HasStatusLine(Report, "HTTP代理")) << StatusLines(Report);
    EXPECT_EQ(Report.Summary, "HTTP代理") << StatusLines(Report);
    EXPECT_EQ(StatusLines(Report).find("[UDP]"), std::string::npos) << StatusLines(Report);
    const auto Acks = TProtocolSim::WaitForEvents(AckAt, "/__ack/log", "ack");
    ASSERT_FALSE(Acks.empty());
    EXPECT_EQ(TProtocolSim::Field(Acks.front(), "proxy"), "true") << Acks.front();
    EXPECT_NE(Proxy.Log().find("POST http://127.0.0.92:" + std::to_string(AckAt.Port) + "/"),
              std::string::npos)
        << Proxy.Log();
}

} // namespace
