// The connectivity set-up (Connect) of a TServerHelper through a real
// TNetwork and stream transport against the maker's simulator on 127.0.0.x:
// with UDP blocked it chooses HTTP, through tinyproxy it goes the HTTP proxy
// way, a line without direct use goes through the transfer relay, an ACK
// server whose answer raises is a failed attempt, and the network service is
// connected only when Connect succeeded. Each way ends with a login that
// travels the chosen path.
#include "uServerHelper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Paths.h"
#include "support/LoopbackUdp.h"
#include "support/ProtocolSim.h"
#include "support/Tinyproxy.h"
#include "support/Waiting.h"
#include "uNetwork.h"
#include "uNetworkService.h"
#include "uProtocolManager.h"
#include "uQXCriticalSection.h"
#include "uQXMultiNotifier.h"
#include "uQXThreadUtils.h"
#include "uStreamClient.h"

namespace fs = std::filesystem;
using TestSupport::TProtocolSim;

namespace {

const uint32_t ClientIP = MakeIP(127, 0, 0, 50);
const char* const AckAt = "127.0.0.51:0";
const char* const LoginAt = "127.0.0.52:0";
const char* const TransferAt = "127.0.0.53:0";
const uint32_t BadAckIP = MakeIP(127, 0, 0, 54);

bool HasLine(const TConnectReport& R, const std::string& Line) {
    return std::find(R.StatusList.begin(), R.StatusList.end(), Line) != R.StatusList.end();
}

std::string Lines(const TConnectReport& R) {
    std::string All;
    for (const std::string& L : R.StatusList)
        All += L + "\n";
    return All;
}

class ConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        Dir = fs::temp_directory_path() / ("lodra-connect-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(Dir);
        fs::create_directories(Dir / "prog");
        fs::create_directories(Dir / "user");
        Platform::SetPathRootsForTesting((Dir / "prog").string(), (Dir / "user").string());
        CreateCriticalSectionList();
        CreateThreadMgr();
        CreateMultiNotifierManager();
    }
    void TearDown() override {
        Service.reset();
        Protocol.reset();
        // The balance report that Connect set off sends on the network: it
        // ends before the network goes, as the network service's stop does.
        if (Helper) Helper->StopBackgroundService();
        if (Network) Network->SetActive(false);
        Network.reset();
        Helper.reset();
        FreeThreadMgr();
        FreeMultiNotifierManager();
        Platform::SetPathRootsForTesting("", "");
        fs::remove_all(Dir);
    }

    // The simulator's TCP-only ACK server as the client's table would list it.
    static TServerEntry AckEntry(const TProtocolSim& Sim, uint8_t Operator, bool WithUdp) {
        const TProtocolSim::TEndpoint E = Sim.Endpoint("tcp_ack");
        TServerEntry S;
        S.IPv4 = E.IP;
        S.UdpPort = WithUdp ? E.Port : 0; // nothing answers UDP there
        S.TcpPort = E.Port;
        S.Operator = Operator;
        return S;
    }

    // A network on ClientIP with the real stream transport and a connection
    // manager whose ACK server is Ack.
    void MakeNetwork(const TServerEntry& Ack) {
        TServerHelperSettings Settings;
        Settings.DefaultAckServer = Ack;
        Helper = std::make_unique<TServerHelper>(nullptr, Settings);
        Network = std::make_unique<TNetwork>(nullptr, std::make_unique<TSTREAMClient>());
        Network->SetBindAddress(ClientIP);
        Network->SetServerHelper(Helper.get());
        Helper->SetNetwork(Network.get());
        Network->SetActive(true);
        ASSERT_TRUE(Network->Active());
        Protocol = std::make_unique<TProtocolManager>(Network.get(), Helper.get());
    }

    // Connect never runs on the main thread.
    int RunConnect(uint8_t Mode, TConnectReport& Report) {
        int Result = 1;
        std::thread T([&] { Result = Helper->Connect(Mode, Report, [] { return false; }); });
        T.join();
        return Result;
    }

    // A temporary login on the way Connect chose; the login server's event of it.
    std::string LoginThroughChosenWay(const TProtocolSim& Sim) {
        TLoginRequest R;
        R.LoginKind = LoginKindMachine;
        R.LocalIP = Network->GetLocalIP();
        R.LocalPort = Network->GetLocalPort();
        R.MachineDigest.fill(0x5A);
        TLoginResponse Answer;
        Protocol->SendLoginRequest(R, Answer);
        EXPECT_EQ(Answer.Result, 0);
        EXPECT_GT(Answer.ReplyLength, 0);
        const auto Logins = TProtocolSim::WaitForEvents(Sim.Endpoint("login"), "/__login/log", "login");
        return Logins.empty() ? std::string() : Logins.back();
    }

    fs::path Dir;
    std::unique_ptr<TServerHelper> Helper;
    std::unique_ptr<TNetwork> Network;
    std::unique_ptr<TProtocolManager> Protocol;
    std::unique_ptr<TNetworkService> Service;
};

TEST_F(ConnectTest, WithUdpBlockedTheClientChoosesHttpAndSignsInOverIt) {
    TProtocolSim Sim({"--tcp-ack", AckAt, "--login", LoginAt});
    ASSERT_TRUE(Sim.Running());
    const TServerEntry Ack = AckEntry(Sim, DirectOperator, true);
    MakeNetwork(Ack);

    TConnectReport Report;
    ASSERT_EQ(RunConnect(ConnectModeAuto, Report), 0) << Lines(Report);
    EXPECT_EQ(Report.Summary, "HTTP");
    EXPECT_TRUE(HasLine(Report, "不使用代理。"));
    // The UDP port was tried first and failed.
    EXPECT_NE(Lines(Report).find("连接ACK(127.0.0.51)失败"), std::string::npos) << Lines(Report);
    EXPECT_TRUE(HasLine(Report, "HTTP方式建立连接成功。")) << Lines(Report);
    EXPECT_NE(Lines(Report).find("[HTTP])成功"), std::string::npos) << Lines(Report);
    EXPECT_FALSE(Network->UdpUsable());
    EXPECT_EQ(Helper->StyleOfSID(Ack.SID()), csHTTP);
    EXPECT_EQ(Helper->CurrentAckServer().PortIndex, PortIndexTcp);

    const std::string Login = LoginThroughChosenWay(Sim);
    EXPECT_EQ(TProtocolSim::Field(Login, "transport"), "tcp") << Login;
    EXPECT_EQ(TProtocolSim::Field(Login, "kind_code"), "4") << Login;
}

TEST_F(ConnectTest, TheHttpProxyModeGoesThroughTinyproxy) {
    if (!TestSupport::TTinyproxy::Available()) GTEST_SKIP() << "tinyproxy is not installed";
    TProtocolSim Sim({"--tcp-ack", AckAt, "--login", LoginAt});
    ASSERT_TRUE(Sim.Running());
    TestSupport::TTinyproxy Proxy;
    const TServerEntry Ack = AckEntry(Sim, DirectOperator, true);
    MakeNetwork(Ack);
    TProxySettings S;
    S.Kind = ProxyKindHttp;
    S.Host = "127.0.0.1";
    S.Port = Proxy.Port();
    Network->SetProxySettings(S);

    TConnectReport Report;
    ASSERT_EQ(RunConnect(ConnectModeHttpProxy, Report), 0) << Lines(Report);
    EXPECT_EQ(Report.Summary, "HTTP代理");
    EXPECT_TRUE(HasLine(Report, "HTTP代理方式建立连接成功。")) << Lines(Report);
    // The mode tries no UDP port; the ACK request went through the proxy.
    EXPECT_EQ(Lines(Report).find("[UDP]"), std::string::npos) << Lines(Report);
    const TProtocolSim::TEndpoint AckServer = Sim.Endpoint("tcp_ack");
    const auto Acks = TProtocolSim::WaitForEvents(AckServer, "/__ack/log", "ack");
    ASSERT_FALSE(Acks.empty());
    EXPECT_EQ(TProtocolSim::Field(Acks.front(), "proxy"), "true") << Acks.front();
    EXPECT_NE(Proxy.Log().find("POST http://127.0.0.51:" + std::to_string(AckServer.Port) + "/"),
              std::string::npos)
        << Proxy.Log();
    EXPECT_EQ(Helper->StyleOfSID(Ack.SID()), csHTTPProxy);

    const std::string Login = LoginThroughChosenWay(Sim);
    EXPECT_EQ(TProtocolSim::Field(Login, "transport"), "tcp") << Login;
    const TProtocolSim::TEndpoint LoginServer = Sim.Endpoint("login");
    EXPECT_NE(Proxy.Log().find("POST http://127.0.0.52:" + std::to_string(LoginServer.Port) + "/"),
              std::string::npos)
        << Proxy.Log();
}

TEST_F(ConnectTest, ALineWithoutDirectUseGoesThroughTheTransferRelay) {
    TProtocolSim Sim({"--tcp-ack", AckAt, "--login", LoginAt, "--transfer", TransferAt});
    ASSERT_TRUE(Sim.Running());
    // Operator 3: direct HTTP is not allowed for the line.
    const TServerEntry Ack = AckEntry(Sim, 3, false);
    MakeNetwork(Ack);

    TConnectReport Report;
    ASSERT_EQ(RunConnect(ConnectModeAuto, Report), 0) << Lines(Report);
    const TProtocolSim::TEndpoint Relay = Sim.Endpoint("transfer");
    EXPECT_EQ(Report.Summary, "HTTP中转");
    EXPECT_TRUE(HasLine(Report, "使用中转服务器(127.0.0.53:" + std::to_string(Relay.Port) + ")"))
        << Lines(Report);
    EXPECT_TRUE(HasLine(Report, "HTTP中转方式建立连接成功。")) << Lines(Report);
    // The relay was measured with an ACK request through it.
    EXPECT_FALSE(TProtocolSim::WaitForEvents(Relay, "/__transfer/log", "forward").empty());

    // The login goes to its server through the relay, which names the destination.
    const std::string Login = LoginThroughChosenWay(Sim);
    EXPECT_EQ(TProtocolSim::Field(Login, "transport"), "tcp") << Login;
    const TProtocolSim::TEndpoint LoginServer = Sim.Endpoint("login");
    const auto Forwards =
        TProtocolSim::WaitForEvents(Relay, "/__transfer/log", "forward", 1, [&](const std::string& E) {
            return TProtocolSim::Field(E, "target") == "127.0.0.52:" + std::to_string(LoginServer.Port);
        });
    ASSERT_FALSE(Forwards.empty());
    EXPECT_EQ(TProtocolSim::Field(Forwards.front(), "status"), "200");
}

// An ACK server that answers with something that does not inflate: the
// attempt fails (reported) and the next server of the table is asked.
TEST_F(ConnectTest, AnAckServerWhoseAnswerRaisesCountsAsAFailedAttempt) {
    TProtocolSim Sim({"--tcp-ack", AckAt});
    ASSERT_TRUE(Sim.Running());
    TestSupport::TLoopbackUdp Bad(BadAckIP);
    std::atomic<bool> Asked{false};
    std::thread BadServer([&] {
        std::vector<uint8_t> In;
        uint32_t FromIP;
        uint16_t FromPort;
        if (!Bad.Receive(In, FromIP, FromPort)) return;
        TDatagramInfo Info;
        if (CheckDatagram(In.data(), static_cast<int32_t>(In.size()), Info) != TDatagramAction::Deliver)
            return;
        Asked = true;
        const uint8_t NotZlib[] = {1, 2, 3, 4, 5, 6};
        std::vector<uint8_t> Out(64);
        int32_t Len = 0;
        BuildPacket100(Out.data(), static_cast<int32_t>(Out.size()), Info.UserID, Info.Sequence, NotZlib,
                       sizeof NotZlib, Len);
        Out.resize(static_cast<size_t>(Len));
        Bad.SendTo(FromIP, FromPort, Out);
    });
    // "Ziridoz.SVC" names the bad server as the current one and the
    // simulator's as the table's ACK server.
    TServerEntry BadEntry;
    BadEntry.IPv4 = BadAckIP;
    BadEntry.UdpPort = Bad.Port();
    BadEntry.Operator = DirectOperator;
    TServices Table;
    Table.Serial = 3;
    Table.AckServers.Lists = {{AckEntry(Sim, DirectOperator, false)}};
    ASSERT_TRUE(Platform::WriteFileAtomic((Dir / "prog" / ServicesFileName).string(),
                                          EncodeServices(BadEntry, Table)));
    MakeNetwork(TServerEntry{});
    ASSERT_EQ(Helper->CurrentAckServer().IPv4, BadAckIP);

    TConnectReport Report;
    const int Result = RunConnect(ConnectModeAuto, Report);
    BadServer.join();
    EXPECT_TRUE(Asked.load());
    ASSERT_EQ(Result, 0) << Lines(Report);
    EXPECT_NE(Lines(Report).find("连接ACK(127.0.0.54)失败"), std::string::npos) << Lines(Report);
    EXPECT_EQ(Helper->CurrentAckServer().IPv4, Sim.Endpoint("tcp_ack").IP);
}

TEST_F(ConnectTest, TheNetworkServiceIsConnectedOnlyWhenConnectSucceeded) {
    TProtocolSim Sim({"--tcp-ack", AckAt});
    ASSERT_TRUE(Sim.Running());
    for (const bool Reachable : {false, true}) {
        SCOPED_TRACE(Reachable ? "an ACK server answers" : "no ACK server is known");
        Service.reset();
        Protocol.reset();
        if (Helper) Helper->StopBackgroundService();
        Network.reset();
        Helper.reset();
        fs::remove(Dir / "prog" / ServicesFileName);
        MakeNetwork(Reachable ? AckEntry(Sim, DirectOperator, false) : TServerEntry{});
        Service = std::make_unique<TNetworkService>(nullptr);
        Service->SetNetwork(Network.get());
        Service->SetServerHelper(Helper.get());
        Service->Start();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return Service->State() != NetworkStateUnknown; }));
        EXPECT_EQ(Service->ConnectedOK(), Reachable);
        EXPECT_EQ(Service->State(), Reachable ? NetworkStateConnected : NetworkStateNotConnected);
        EXPECT_EQ(Network->Online(), Reachable);
        EXPECT_EQ(Service->Report().Summary, Reachable ? "HTTP" : "自动连接失败");
    }
}

} // namespace
