// The ACK exchange of a TServerHelper through a real TNetwork against the
// maker's simulator on 127.0.0.x: the table is filled, routes follow it, it
// survives in "Ziridoz.SVC", and the simulator's status request is answered.
#include "uServerHelper.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "Platform/Win/Processes.h"
#include "uNetwork.h"
#include "uQXThreadUtils.h"

namespace fs = std::filesystem;

namespace {

constexpr auto StartDeadline = std::chrono::seconds(20);
constexpr auto EventDeadline = std::chrono::seconds(10);
constexpr uint32_t PollMs = 20;
constexpr uint32_t StopWaitMs = 5000;

const uint32_t HelperClientIP = MakeIP(127, 0, 0, 30);
const char* const AckHost1 = "127.0.0.31";
const char* const AckHost2 = "127.0.0.32";

std::string ReadText(const fs::path& p) {
    std::string s;
    Platform::ReadWholeFile(p.string(), s);
    return s;
}

// The simulator with ACK servers on two loopback addresses (free ports),
// started by this test because the shared simulator helper starts the HTTP
// part alone.
class TAckSim {
public:
    TAckSim(const fs::path& Dir, const std::string& TableJson) : FDir(Dir) {
        fs::create_directories(Dir);
        std::ofstream(Dir / "table.json") << TableJson;
        const fs::path Ready = Dir / "ready.json";
        const std::string Tool = fs::path(LODRA_MAKER_SIM).parent_path().string();
        const std::vector<std::string> Argv = {LODRA_PYTHON,
                                               LODRA_MAKER_SIM,
                                               "--host",
                                               "127.0.0.1",
                                               "--port",
                                               "0",
                                               "--data",
                                               Tool + "/demo",
                                               "--ready-file",
                                               Ready.string(),
                                               "--exit-with-parent",
                                               "--udp-ack",
                                               std::string(AckHost1) + ":0",
                                               "--udp-ack",
                                               std::string(AckHost2) + ":0",
                                               "--ack-table",
                                               (Dir / "table.json").string(),
                                               "--ack-log",
                                               LogPath().string(),
                                               "--ack-status-probe"};
        if (!Platform::CreateProcess(Argv, Platform::TProcessOptions{}, FProc)) return;
        const auto Deadline = std::chrono::steady_clock::now() + StartDeadline;
        while (std::chrono::steady_clock::now() < Deadline) {
            if (fs::exists(Ready)) {
                ReadEndpoints(ReadText(Ready));
                break;
            }
            // Waiting on the child's end is the pause between looks.
            if (Platform::WaitForProcess(FProc.pid, PollMs)) {
                FProc.pid = 0;
                break;
            }
        }
    }
    ~TAckSim() {
        if (FProc.pid > 0) {
            kill(FProc.pid, SIGTERM);
            if (!Platform::WaitForProcess(FProc.pid, StopWaitMs)) {
                kill(FProc.pid, SIGKILL);
                Platform::WaitForProcess(FProc.pid, StopWaitMs);
            }
        }
        Platform::CloseProcessInfo(FProc);
    }
    TAckSim(const TAckSim&) = delete;
    TAckSim& operator=(const TAckSim&) = delete;

    bool Running() const { return Endpoints.size() == 2; }
    fs::path LogPath() const { return FDir / "ack.log"; }

    // The ACK server at endpoint i as the client's table would list it.
    TServerEntry Entry(size_t i) const {
        TServerEntry e;
        e.IPv4 = Endpoints.at(i).first;
        e.UdpPort = Endpoints.at(i).second;
        e.Operator = 1;
        e.LineNo = static_cast<uint8_t>(i);
        return e;
    }

    // The event lines of the log that contain every one of Parts, waiting
    // up to the deadline for the first.
    std::vector<std::string> WaitForEvent(const std::vector<std::string>& Parts) const {
        const auto Deadline = std::chrono::steady_clock::now() + EventDeadline;
        for (;;) {
            std::vector<std::string> Found;
            std::istringstream In(ReadText(LogPath()));
            for (std::string Line; std::getline(In, Line);) {
                bool All = true;
                for (const std::string& p : Parts)
                    All = All && Line.find(p) != std::string::npos;
                if (All) Found.push_back(Line);
            }
            if (!Found.empty() || std::chrono::steady_clock::now() >= Deadline) return Found;
            Platform::WaitForProcess(FProc.pid, PollMs);
        }
    }

    std::vector<std::pair<uint32_t, uint16_t>> Endpoints;

private:
    // "udp_ack": ["127.0.0.31:40001", "127.0.0.32:40002"]
    void ReadEndpoints(const std::string& Json) {
        const size_t Key = Json.find("\"udp_ack\"");
        if (Key == std::string::npos) return;
        const size_t Open = Json.find('[', Key);
        const std::string List = Json.substr(Open + 1, Json.find(']', Open) - Open - 1);
        for (size_t i = List.find('"'); i != std::string::npos; i = List.find('"', i + 1)) {
            const size_t j = List.find('"', i + 1);
            if (j == std::string::npos) return;
            const std::string Text = List.substr(i + 1, j - i - 1);
            const size_t Colon = Text.rfind(':');
            uint32_t IP = 0;
            if (Colon == std::string::npos || !StrToIP(Text.substr(0, Colon), IP)) return;
            Endpoints.emplace_back(IP, static_cast<uint16_t>(std::stoi(Text.substr(Colon + 1))));
            i = j;
        }
    }

    fs::path FDir;
    Platform::TProcessInfo FProc;
};

class ServerHelperSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        Dir = fs::temp_directory_path() / ("lodra-ackexchange-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(Dir);
        fs::create_directories(Dir / "prog");
        fs::create_directories(Dir / "user");
        Platform::SetPathRootsForTesting((Dir / "prog").string(), (Dir / "user").string());
        CreateThreadMgr();
    }
    void TearDown() override {
        FreeThreadMgr();
        Platform::SetPathRootsForTesting("", "");
        fs::remove_all(Dir);
    }

    // A network on HelperClientIP whose connection manager knows Ack as its ACK server.
    void Connect(const TServerEntry& Ack) {
        TServerHelperSettings Settings;
        Settings.DefaultAckServer = Ack;
        Helper = std::make_unique<TServerHelper>(nullptr, Settings);
        Network = std::make_unique<TNetwork>(nullptr);
        Network->SetBindAddress(HelperClientIP);
        Network->SetServerHelper(Helper.get());
        Helper->SetNetwork(Network.get());
        Network->SetActive(true);
        ASSERT_TRUE(Network->Active());
    }
    void Disconnect() {
        // Whatever the helper still sends on the network ends before it goes.
        if (Helper) Helper->StopBackgroundService();
        if (Network) Network->SetActive(false);
        Network.reset();
        Helper.reset();
    }

    fs::path SvcPath() const { return Dir / "prog" / ServicesFileName; }

    fs::path Dir;
    std::unique_ptr<TServerHelper> Helper;
    std::unique_ptr<TNetwork> Network;
};

const char* const Table = R"({
  "serial": 5,
  "recommend": [[256, 2]],
  "groups": [
    {"group": 12, "lists": [[{"endpoint": 0, "line": 0}], [{"endpoint": 1, "line": 1}]]},
    {"group": 1, "lists": [[{"ip": "127.0.0.40", "udp": 9001, "tcp": 9002, "http": 80,
                             "operator": 1, "line": 5, "extra": 2, "flag": 1}]]}],
  "transfer": [{"ip": "127.0.0.41", "port": 80, "operator": 1, "line": 6, "text1": "中转", "text2": "x"}],
  "relay": [{"ip": "127.0.0.42", "port": 8000, "operator": 1, "line": 7, "extra": [1, 2, 3]}]
})";

TEST_F(ServerHelperSimTest, AckFillsAndPersistsTheTable) {
    TAckSim Sim(Dir / "sim", Table);
    ASSERT_TRUE(Sim.Running());
    Connect(Sim.Entry(0));

    int32_t Latency = -1;
    ASSERT_TRUE(Helper->AckUdp(Sim.Entry(0), Latency));
    EXPECT_GE(Latency, 0);
    const TServices Got = Helper->Services();
    EXPECT_EQ(Got.Serial, 5u);
    EXPECT_NE(Helper->GetServerTime(), 0u);
    EXPECT_EQ(Helper->CurrentAckServer().IPv4, Sim.Endpoints[0].first);

    // Routes follow the table.
    uint16_t Port;
    uint32_t IP;
    ASSERT_TRUE(Helper->GetRoute(0, 9, Port, IP));
    EXPECT_EQ(IP, Sim.Endpoints[0].first);
    EXPECT_EQ(Port, Sim.Endpoints[0].second);
    ASSERT_TRUE(Helper->GetRoute(1, 9, Port, IP));
    EXPECT_EQ(IP, Sim.Endpoints[1].first);
    ASSERT_TRUE(Helper->GetRoute(42, 4, Port, IP));
    EXPECT_EQ(IP, MakeIP(127, 0, 0, 40));
    EXPECT_EQ(Port, 9001);
    EXPECT_TRUE(Helper->IsRelayServer(MakeIP(127, 0, 0, 42)));
    ASSERT_EQ(Got.TransferServers.Lists.size(), 1u);
    EXPECT_EQ(Got.TransferServers.Lists[0].at(0).Text1, Platform::Utf8ToGbk("中转"));
    ASSERT_EQ(Got.AckServers.Lists.size(), 2u);
    EXPECT_EQ(Got.AckServers.Lists[1].at(0).UdpPort, Sim.Endpoints[1].second);

    // The simulator asked for the status record, and the network answered it.
    const std::string Uid = "\"user_id\": " + std::to_string(Network->GetUserID());
    const auto Status = Sim.WaitForEvent({"\"event\": \"status\"", Uid});
    ASSERT_EQ(Status.size(), 1u) << ReadText(Sim.LogPath());
    EXPECT_NE(Status[0].find("\"udp_port\": " + std::to_string(Network->DefaultPort())), std::string::npos)
        << Status[0];

    // The other ACK server, asked with the table's serial, keeps the table.
    ASSERT_TRUE(Helper->AckUdp(Sim.Entry(1), Latency));
    EXPECT_FALSE(Sim.WaitForEvent({"\"event\": \"ack\"", "\"serial\": 5", "\"full\": false"}).empty());
    EXPECT_EQ(Helper->Services().ServerGroup, Got.ServerGroup);
    EXPECT_EQ(Helper->CurrentAckServer().IPv4, Sim.Endpoints[1].first);
    Disconnect();

    // A new start finds the table in "Ziridoz.SVC".
    TServerHelper Again(nullptr);
    EXPECT_EQ(Again.Services().ServerGroup, Got.ServerGroup);
    EXPECT_EQ(Again.Services().TransferServers, Got.TransferServers);
    EXPECT_EQ(Again.Services().RelayServers, Got.RelayServers);
    EXPECT_EQ(Again.Services().AckServers, Got.AckServers);
    EXPECT_EQ(Again.CurrentAckServer().IPv4, Sim.Endpoints[1].first);
    EXPECT_EQ(Again.CurrentAckServer().PortIndex, PortIndexUdp);
    ASSERT_TRUE(Again.GetRoute(1, 9, Port, IP));
    EXPECT_EQ(Port, Sim.Endpoints[1].second);
}

TEST_F(ServerHelperSimTest, ExtraByteLeavesTheTable) {
    std::string WithFault = Table;
    WithFault.insert(WithFault.rfind('}'), R"(, "fault": "extra_byte")");
    TAckSim Sim(Dir / "sim", WithFault);
    ASSERT_TRUE(Sim.Running());
    Connect(Sim.Entry(0));
    int32_t Latency;
    EXPECT_THROW(Helper->AckUdp(Sim.Entry(0), Latency), Platform::EAssertionFailed);
    EXPECT_EQ(Helper->Services(), TServices{});
    EXPECT_FALSE(fs::exists(SvcPath()));
    uint16_t Port;
    uint32_t IP;
    EXPECT_FALSE(Helper->GetRoute(0, 9, Port, IP));
    Disconnect();
}

TEST_F(ServerHelperSimTest, AnswerFromAnotherServerIsRefused) {
    std::string Stray = Table;
    Stray.insert(Stray.rfind('}'), R"(, "answer_from": 1)");
    TAckSim Sim(Dir / "sim", Stray);
    ASSERT_TRUE(Sim.Running());
    Connect(Sim.Entry(0));
    int32_t Latency;
    EXPECT_FALSE(Helper->AckUdp(Sim.Entry(0), Latency));
    // Every try was answered, from the wrong server.
    EXPECT_EQ(Sim.WaitForEvent({"\"event\": \"ack\""}).size(), static_cast<size_t>(AckUdpTries));
    EXPECT_EQ(Helper->Services(), TServices{});
    EXPECT_FALSE(fs::exists(SvcPath()));
    Disconnect();
}

} // namespace
