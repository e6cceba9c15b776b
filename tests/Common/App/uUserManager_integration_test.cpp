// The network sign-in as the client runs it, against the maker's simulator
// on 127.0.0.x: the network service finds the ACK server, the user manager
// logs in with a temporary account once the service reports the servers
// reachable, answers the login server's NAT probes, and the address report
// (54) that the final probe sets off carries the public port of the login.
#include "uUserManager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/Base/Paths.h"
#include "support/ProtocolSim.h"
#include "support/Waiting.h"
#include "uNetwork.h"
#include "uNetworkService.h"
#include "uProtocolManager.h"
#include "uQXCriticalSection.h"
#include "uQXMultiNotifier.h"
#include "uQXThreadUtils.h"
#include "uServerHelper.h"
#include "uStreamClient.h"

namespace fs = std::filesystem;
using TestSupport::TProtocolSim;

namespace {

const uint32_t ClientIP = MakeIP(127, 0, 0, 70);

class SignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        Dir = fs::temp_directory_path() / ("lodra-signin-sim-" + std::to_string(getpid()));
        fs::remove_all(Dir);
        fs::create_directories(Dir / "prog");
        fs::create_directories(Dir / "user");
        Platform::SetPathRootsForTesting((Dir / "prog").string(), (Dir / "user").string());
        CreateCriticalSectionList();
        CreateThreadMgr();
        CreateMultiNotifierManager();
    }
    void TearDown() override {
        // The order of the application object: the sign-in's threads, the
        // service, the protocol manager, the network, the connection manager.
        if (Users) Users->StopThreads();
        if (Network) Network->SetActive(false);
        Service.reset();
        SetProtocolManager(nullptr);
        Protocol.reset();
        Network.reset();
        Helper.reset();
        Users.reset();
        Host.reset();
        FreeThreadMgr();
        FreeMultiNotifierManager();
        Platform::SetPathRootsForTesting("", "");
        fs::remove_all(Dir);
    }

    fs::path Dir;
    std::unique_ptr<TServerHelper> Helper;
    std::unique_ptr<TNetwork> Network;
    std::unique_ptr<TProtocolManager> Protocol;
    std::unique_ptr<TNetworkService> Service;
    std::unique_ptr<TUserManagerNetworkHost> Host;
    std::unique_ptr<TUserManager> Users;
};

TEST_F(SignInTest, TheClientSignsInAndItsAddressReportCarriesTheLoginsPort) {
    TProtocolSim Sim({"--udp-ack", "127.0.0.71:0", "--login", "127.0.0.72:0", "--nat-probe"});
    ASSERT_TRUE(Sim.Running());
    const TProtocolSim::TEndpoint Ack = Sim.Endpoint("udp_ack");
    const TProtocolSim::TEndpoint Login = Sim.Endpoint("login");

    TServerHelperSettings Settings;
    Settings.DefaultAckServer.IPv4 = Ack.IP;
    Settings.DefaultAckServer.UdpPort = Ack.Port;
    Settings.DefaultAckServer.Operator = DirectOperator;
    Helper = std::make_unique<TServerHelper>(nullptr, Settings);
    Network = std::make_unique<TNetwork>(nullptr, std::make_unique<TSTREAMClient>());
    Network->SetBindAddress(ClientIP);
    Network->SetServerHelper(Helper.get());
    Helper->SetNetwork(Network.get());
    Network->OnGetUserID = [this](Platform::TObject*, int32_t& ID) { ID = Users ? Users->UserID() : 0; };
    Protocol = std::make_unique<TProtocolManager>(Network.get(), Helper.get());
    SetProtocolManager(Protocol.get());
    Service = std::make_unique<TNetworkService>(nullptr);
    Service->SetNetwork(Network.get());
    Service->SetServerHelper(Helper.get());
    Host = std::make_unique<TUserManagerNetworkHost>(
        Network.get(), Service.get(), [] { return uint8_t{1}; }, [this] { return Helper->GetServerTime(); });
    Users = std::make_unique<TUserManager>((Dir / "prog" / LoginHistoryFileName).string(), *Host);
    Service->RegisterStateNotify(Users.get(), -1, -1, NotifyModeDefault,
                                 MakeExecuteMethod<&TUserManager::NetworkStateChanged>(Users.get()));
    Users->AutoLocalLogin();
    Service->Start();

    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return Users->State() == lsTmpLogined; }, std::chrono::seconds(20)))
        << "state " << int(Users->State()) << ", network " << int(Service->State());
    EXPECT_EQ(Service->State(), NetworkStateConnected);
    const int32_t ID = Users->UserID();
    EXPECT_GE(ID, 500000) << "the simulator's temporary ids";
    // The login server answers with the port it saw the login come from: the
    // one the client's socket is bound to (7000, or a higher one when taken).
    const uint16_t PublicPort = Network->GetLocalPort();
    EXPECT_EQ(Network->GetPublicPort(), PublicPort);
    const auto Logins = TProtocolSim::WaitForEvents(Login, "/__login/log", "login");
    ASSERT_FALSE(Logins.empty());
    EXPECT_EQ(TProtocolSim::Field(Logins.front(), "kind_code"), "4");

    // Both probes are answered; the final one sets off the report, which
    // names the signed-in user and the login's public port, never port 0.
    EXPECT_EQ(TProtocolSim::WaitForEvents(Login, "/__login/log", "nat_answer", 2).size(), 2u);
    const auto Reports = TProtocolSim::WaitForEvents(Login, "/__login/log", "update_ip");
    ASSERT_FALSE(Reports.empty());
    for (const std::string& R : Reports) {
        EXPECT_EQ(TProtocolSim::Field(R, "port"), std::to_string(PublicPort)) << R;
        EXPECT_EQ(TProtocolSim::Field(R, "user_id"), std::to_string(ID)) << R;
        EXPECT_EQ(TProtocolSim::Field(R, "lost"), "0") << R;
    }
    EXPECT_TRUE(Helper->ConnectDone());
}

} // namespace
