// The NAT checker and the address report: probes are answered for the
// servers of the table only, the final one sets the NAT type, and the
// address report it sets off waits for the public port of the login. The
// service loop: a client that starts while its servers cannot be reached
// tries again, less often each time, until it is connected, and then no more.
#include "uNetworkService.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>
#include <zlib.h>

#include "Platform/Base/Paths.h"
#include "Platform/Base/Tick.h"
#include "QXCmdStream.h"
#include "support/LoopbackUdp.h"
#include "support/ServerPackets.h"
#include "support/TempDir.h"
#include "support/Waiting.h"
#include "uNetwork.h"
#include "uProtocolManager.h"
#include "uQXCriticalSection.h"
#include "uQXMultiNotifier.h"
#include "uQXThreadUtils.h"

using TestSupport::TLoopbackUdp;

namespace {

const uint32_t ServiceClientIP = MakeIP(127, 0, 0, 60);
const uint32_t ServiceServerIP = MakeIP(127, 0, 0, 61);
const uint32_t ServiceStrangerIP = MakeIP(127, 0, 0, 62);
constexpr uint8_t GroupOfCommand43 = 17;

// A table reply whose group of command 43 (the IP server of commands 54 and
// 57) is the one server at IP:Port.
std::vector<uint8_t> TableNaming(uint32_t IP, uint16_t Port) {
    return TestSupport::TableNaming(IP, Port, {GroupOfCommand43});
}


// A probe (command 49) as the network hands it to its handlers.
std::unique_ptr<TNetMessage> Probe(uint32_t From, uint16_t Port, uint8_t Kind, uint32_t Token, uint8_t Nat,
                                   bool Final, bool Short = false) {
    auto M = std::make_unique<TNetMessage>();
    M->Kind = Kind;
    M->IP = From;
    M->Port = Port;
    TCmdStream S;
    S.AttachWrite(M->Payload, sizeof M->Payload);
    S.WriteWord(CmdNatProbe);
    S.WriteDWord(Token);
    S.WriteByte(Nat);
    S.WriteByte(0);
    S.WriteByte(0);
    if (!Short) S.WriteByte(Final ? NatProbeFinal : 0);
    M->PayloadLength = S.Size;
    return M;
}

// The payload of the next datagram the server gets; empty when none came.
std::vector<uint8_t> NextPayload(const TLoopbackUdp& Server) {
    std::vector<uint8_t> Data;
    if (!Server.Receive(Data)) return {};
    TDatagramInfo Info;
    if (CheckDatagram(Data.data(), static_cast<int32_t>(Data.size()), Info) != TDatagramAction::Deliver)
        return {};
    return std::vector<uint8_t>(Info.Payload, Info.Payload + Info.PayloadLength);
}

class NatCheckerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::SetPathRootsForTesting("/nonexistent-lodra-test", "/nonexistent-lodra-test");
        CreateThreadMgr();
        CreateMultiNotifierManager();
        const std::vector<uint8_t> Reply = TableNaming(ServiceServerIP, Server.Port());
        ASSERT_TRUE(Helper.ParseServerReply(Reply.data(), static_cast<int32_t>(Reply.size()), 10));
        Net.SetBindAddress(ServiceClientIP);
        Net.SetServerHelper(&Helper);
        Helper.SetNetwork(&Net);
        Net.SetActive(true);
        ASSERT_TRUE(Net.Active());
        Net.SetNatType(ntNC);
        Service.SetNetwork(&Net);
        SetProtocolManager(&Protocol);
    }
    void TearDown() override {
        SetProtocolManager(nullptr);
        Net.SetActive(false);
        Net.SetServerHelper(nullptr);
        FreeThreadMgr();
        FreeMultiNotifierManager();
        Platform::SetPathRootsForTesting("", "");
    }

    TLoopbackUdp Server{ServiceServerIP};
    TServerHelper Helper{nullptr};
    TNetwork Net{nullptr};
    TProtocolManager Protocol{&Net, &Helper};
    TNetworkService Service{nullptr};
};

TEST_F(NatCheckerTest, ProbesCountOnlyFromTheServersOfTheTable) {
    TNatChecker Checker(Service);
    // A stranger, and a body that failed its check, change nothing and get no answer.
    for (auto& M : {Probe(ServiceStrangerIP, 4000, PacketKindScheme1, 1, ntWA, true),
                    Probe(ServiceServerIP, Server.Port(), FrameCheckInvalid, 2, ntWA, true)}) {
        Checker.HandleProbe(nullptr, M.get(), NetMessageSize(*M));
        EXPECT_EQ(Net.GetNatType(), ntNC);
        EXPECT_FALSE(Checker.HasResult());
    }
    // A probe of 9 bytes is answered but never final.
    auto First = Probe(ServiceServerIP, Server.Port(), PacketKindScheme1, 0x01020304, ntWA, false, true);
    ASSERT_EQ(First->PayloadLength, NatProbeFinalOffset);
    Checker.HandleProbe(nullptr, First.get(), NetMessageSize(*First));
    std::vector<uint8_t> Answer = NextPayload(Server);
    ASSERT_EQ(Answer.size(), static_cast<size_t>(NatAnswerSize));
    uint16_t Word;
    uint32_t Token;
    std::memcpy(&Word, Answer.data(), 2);
    std::memcpy(&Token, Answer.data() + 6, 4);
    EXPECT_EQ(Word, CmdNatAnswer);
    EXPECT_EQ(Token, 0x01020304u) << "the first answer is to the first probe of the server";
    EXPECT_FALSE(Checker.HasResult());
    EXPECT_EQ(Net.GetNatType(), ntNC);

    auto Final = Probe(ServiceServerIP, Server.Port(), PacketKindScheme1, 7, ntNA, true);
    Checker.HandleProbe(nullptr, Final.get(), NetMessageSize(*Final));
    EXPECT_EQ(NextPayload(Server).size(), static_cast<size_t>(NatAnswerSize));
    EXPECT_TRUE(Checker.HasResult());
    EXPECT_EQ(Net.GetNatType(), ntNA);
}

// The final probe sets off the address report (54). Before the login's
// answer gave the public port it is held back, and it goes out with that port.
TEST_F(NatCheckerTest, TheAddressReportWaitsForThePublicPortOfTheLogin) {
    TNatChecker Checker(Service);
    ASSERT_EQ(Net.GetPublicPort(), 0);
    auto Final = Probe(ServiceServerIP, Server.Port(), PacketKindScheme1, 7, ntNA, true);
    Checker.HandleProbe(nullptr, Final.get(), NetMessageSize(*Final));
    ASSERT_EQ(NextPayload(Server).size(), static_cast<size_t>(NatAnswerSize)); // the probe's answer

    Net.SetPublicPort(7123);
    Protocol.PublicAddressKnown();
    const std::vector<uint8_t> Report = NextPayload(Server);
    ASSERT_EQ(Report.size(), 15u) << "the report comes now, and only now";
    uint16_t Command, Port;
    std::memcpy(&Command, Report.data(), 2);
    std::memcpy(&Port, Report.data() + 8, 2);
    EXPECT_EQ(Command, CmdUpdateIP);
    EXPECT_EQ(Port, 7123);
    EXPECT_EQ(Report[10], 0) << "not lost";

    // Once the port is known, reports go at once, and an announcement with
    // nothing held back sends nothing: the next report is the lost one.
    Protocol.PublicAddressKnown();
    Protocol.UpdateIPToIPServer(true);
    for (int Copy = 0; Copy < 2; ++Copy) {
        const std::vector<uint8_t> Lost = NextPayload(Server);
        ASSERT_EQ(Lost.size(), 15u);
        std::memcpy(&Port, Lost.data() + 8, 2);
        EXPECT_EQ(Port, 7123);
        EXPECT_EQ(Lost[10], 1) << "the lost report goes twice";
    }
}

// At exit the thread manager terminates every one-shot thread and lets go of
// their owners; a fence still counts its thread until the thread has ended.
TEST(ThreadFence, CountsItsThreadUntilItEndsAfterTheManagerLetGo) {
    CreateThreadMgr();
    struct TWork : Platform::TObject {
        std::atomic<bool> Began{false};
        std::promise<void> Release;
        std::shared_future<void> Released{Release.get_future().share()};
        void Run(Platform::TThread*, void*, int32_t) {
            Began = true;
            Released.wait();
        }
    } Work;
    TThreadFence Fence;
    ASSERT_NE(Fence.Run(*ThreadMgr(), &Work, MakeExecuteMethod<&TWork::Run>(&Work)), nullptr);
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return Work.Began.load(); }));
    ThreadMgr()->TerminateNewThreads(); // gives up on the thread after its short wait
    EXPECT_EQ(ThreadMgr()->GetTaskCount(&Work), 0) << "the manager no longer counts it for its owner";
    EXPECT_EQ(Fence.Count(), 1);
    Work.Release.set_value();
    EXPECT_TRUE(Fence.Close(TestSupport::DefaultWaitMs, "test"));
    EXPECT_EQ(Fence.Count(), 0);
    EXPECT_EQ(Fence.Run(*ThreadMgr(), &Work, MakeExecuteMethod<&TWork::Run>(&Work)), nullptr) << "closed";
    FreeThreadMgr();
}

// The way to the servers of a connection manager in the service tests: its
// ACK requests go unanswered until the servers come within reach, and are
// then answered with a table by the server asked.
class TServersReachableLater : public IServerNetwork {
public:
    uint8_t GetProxyKind() const override { return ProxyKindNone; }
    bool GetUdpUsable() const override { return true; }
    bool RequestDatagram(uint32_t IPv4, uint16_t Port, uint32_t, const void*, int32_t,
                         std::vector<uint8_t>& Reply, uint32_t& FromIPv4, uint16_t& FromPort) override {
        ++Requests;
        if (!Reachable.load()) return false;
        Reply = Table;
        FromIPv4 = IPv4;
        FromPort = Port;
        return true;
    }

    std::atomic<bool> Reachable{false};
    std::atomic<int> Requests{0};
    std::vector<uint8_t> Table;
};

// The loop's pauses run on the tick clock, which only this test moves; it
// starts far from, and just before, the wraps of 2^31 and 2^32 ms.
class NetworkServiceLoop : public ::testing::TestWithParam<uint64_t> {};

TEST_P(NetworkServiceLoop, AClientThatStartsOfflineTriesAgainUntilItIsConnectedAndThenNoMore) {
    Platform::TScopedFakeClock Clock(GetParam());
    testsupport::TempDir Dir;
    Platform::SetPathRootsForTesting(Dir.Path(), Dir.Path());
    CreateCriticalSectionList();
    CreateThreadMgr();
    CreateMultiNotifierManager();
    constexpr uint16_t AckPort = 8801;
    TServersReachableLater Servers;
    Servers.Table = TableNaming(ServiceServerIP, AckPort);
    TServerHelperSettings Settings;
    Settings.DefaultAckServer.IPv4 = ServiceServerIP;
    Settings.DefaultAckServer.UdpPort = AckPort;
    Settings.DefaultAckServer.Operator = DirectOperator;
    {
        struct TStateChanges : Platform::TObject {
            std::atomic<int> Count{0};
            void On(Platform::TThread*, void*, int32_t) { ++Count; }
        } Changes;
        std::atomic<int> RelayStarts{0};
        TServerHelper Helper(nullptr, Settings);
        Helper.SetNetwork(&Servers);
        TNetwork Net(nullptr);
        Net.SetBindAddress(ServiceClientIP);
        TNetworkService Service(nullptr);
        Service.SetNetwork(&Net);
        Service.SetServerHelper(&Helper);
        Service.StartTransmitProxy = [&] { ++RelayStarts; };
        Service.RegisterStateNotify(&Changes, NetworkStateEvent, -1, NotifyModeDefault,
                                    MakeExecuteMethod<&TStateChanges::On>(&Changes));
        // Two full passes after this call: the loop has seen the clock as it
        // is now and finished what it began on it.
        auto Settle = [&] {
            const uint32_t Passes = Service.LoopPasses();
            ASSERT_TRUE(testsupport::WaitUntil([&] { return Service.LoopPasses() >= Passes + 2; }));
        };

        Service.Start();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return Service.State() == NetworkStateNotConnected; }));
        Settle();
        EXPECT_EQ(Service.ConnectAttempts(), 1u);
        for (const uint32_t Pause : {2000u, 4000u, 8000u, 16000u, 32000u, 60000u, 60000u}) {
            SCOPED_TRACE(Pause);
            const uint32_t Attempts = Service.ConnectAttempts();
            Clock.clock.Advance(Pause - 1);
            Settle();
            EXPECT_EQ(Service.ConnectAttempts(), Attempts) << "not before the pause is over";
            Clock.clock.Advance(1);
            ASSERT_TRUE(testsupport::WaitUntil([&] { return Service.ConnectAttempts() == Attempts + 1; }));
            Settle();
            EXPECT_EQ(Service.State(), NetworkStateNotConnected);
        }
        EXPECT_EQ(RelayStarts.load(), 0);
        EXPECT_FALSE(Net.Online());

        Servers.Reachable = true;
        Clock.clock.Advance(NetworkConnectRetryMaxMs);
        ASSERT_TRUE(testsupport::WaitUntil([&] { return Service.State() == NetworkStateConnected; }));
        EXPECT_TRUE(Service.ConnectedOK());
        EXPECT_TRUE(Net.Online());
        ASSERT_TRUE(testsupport::WaitUntil([&] { return RelayStarts.load() == 1; }));
        // Unknown to not connected, then to connected: two notifications.
        EXPECT_TRUE(testsupport::WaitUntil([&] { return Changes.Count.load() == 2; }));

        // Connected, it neither runs Connect nor asks the ACK servers again.
        const uint32_t Attempts = Service.ConnectAttempts();
        const int Requests = Servers.Requests.load();
        Clock.clock.Advance(10 * NetworkConnectRetryMaxMs);
        Settle();
        EXPECT_EQ(Service.ConnectAttempts(), Attempts);
        EXPECT_EQ(Servers.Requests.load(), Requests);
        EXPECT_EQ(RelayStarts.load(), 1);
        EXPECT_EQ(Changes.Count.load(), 2);
        Service.Stop();
        Net.SetActive(false);
    }
    FreeThreadMgr();
    FreeMultiNotifierManager();
    FreeCriticalSectionList();
    Platform::SetPathRootsForTesting("", "");
}

INSTANTIATE_TEST_SUITE_P(AcrossTheTickWrap, NetworkServiceLoop,
                         ::testing::Values(uint64_t{1000000}, (uint64_t{1} << 31) - 7000,
                                           (uint64_t{1} << 32) - 7000));

} // namespace
