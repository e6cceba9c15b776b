// Two clients in this process talk through a relay: the simulator's NAT check
// makes the one at 127.0.0.2 reachable and the one at 127.0.0.3 not; the
// second gets the first as spare relay from the simulator, registers with it,
// reports it (command 66), and data goes both ways through relay messages. A
// registration in the second one's name from 127.0.0.4 changes nothing, and
// when the relay goes away its peer hears of it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Base/Paths.h"
#include "Platform/Win/WindowTable.h"
#include "support/MakerSim.h"
#include "support/TempDir.h"
#include "support/Waiting.h"
#include "uNetwork.h"
#include "uNetworkService.h"
#include "uProtocolManager.h"
#include "uQXCriticalSection.h"
#include "uQXMultiNotifier.h"
#include "uQXThreadUtils.h"
#include "uServerHelper.h"
#include "uTransmitProxy.h"

namespace {

const auto* const gTable = testsupport::PrivateWindowTable("relay-e2e");
constexpr auto kWait = std::chrono::seconds(30);

uint32_t IPv4(const char* Text) {
    in_addr a{};
    inet_pton(AF_INET, Text, &a);
    return a.s_addr;
}

// One client: network, server table, NAT check, protocol manager and relay.
struct TClient {
    TClient(const lodratest::TMakerSim& Sim, const char* IP, uint16_t Port, int32_t User)
        : Address(IPv4(IP)), UserID(User) {
        Net.SetBindAddress(Address);
        Net.SetDefaultPort(Port);
        Net.OnGetUserID = [this](Platform::TObject*, int32_t& Id) { Id = UserID; };
        Net.SetActive(true);
        TServerEntry ack;
        ack.IPv4 = IPv4(Sim.AckServers().front().Host.c_str());
        ack.UdpPort = static_cast<uint16_t>(Sim.AckServers().front().Port);
        ack.Operator = 1;
        TServerHelperSettings settings;
        settings.DefaultAckServer = ack;
        Helper = std::make_unique<TServerHelper>(nullptr, settings);
        Helper->SetNetwork(&Net);
        Helper->SetUserID(UserID);
        Net.SetServerHelper(Helper.get());
        int32_t latency = -1;
        Acked = Helper->AckUdp(ack, latency);
        Service.SetNetwork(&Net);
        Service.SetServerHelper(Helper.get());
        Nat = std::make_unique<TNatChecker>(Service);
        Protocol = std::make_unique<TProtocolManager>(&Net, Helper.get());
        Proxy = std::make_unique<TTransmitProxy>(std::make_unique<TNetworkTransmitProxyHost>(
            &Net, Helper.get(), Protocol.get(), [] { return 0x5A5A0001u; }));
        Proxy->OnRelayData = [this](TTransmitProxy*, const uint8_t* Data, uint16_t, uint32_t,
                                    int32_t Length) {
            std::lock_guard<std::mutex> guard(Lock);
            Received.emplace_back(reinterpret_cast<const char*>(Data), static_cast<size_t>(Length));
        };
    }
    ~TClient() {
        Proxy.reset();
        Nat.reset();
        Net.SetActive(false);
    }
    uint16_t Port() { return Net.UDPClient().Port(); }
    bool Got(const std::string& Text) {
        std::lock_guard<std::mutex> guard(Lock);
        return std::find(Received.begin(), Received.end(), Text) != Received.end();
    }

    const uint32_t Address;
    const int32_t UserID;
    TNetwork Net{nullptr};
    std::unique_ptr<TServerHelper> Helper;
    bool Acked = false;
    TNetworkService Service{nullptr};
    std::unique_ptr<TNatChecker> Nat;
    std::unique_ptr<TProtocolManager> Protocol;
    std::unique_ptr<TTransmitProxy> Proxy;
    std::mutex Lock;
    std::vector<std::string> Received;
};

// A datagram socket of a stranger, sending kind-100 packets.
struct TStranger {
    explicit TStranger(const char* IP) {
        Socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = IPv4(IP);
        bind(Socket, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~TStranger() { close(Socket); }
    void Send(uint32_t IP, uint16_t Port, int32_t UserID, const std::vector<uint8_t>& Payload) {
        uint8_t packet[PacketBufferSize];
        int32_t length = 0;
        ASSERT_TRUE(BuildPacket100(packet, sizeof packet, UserID, ++Sequence, Payload.data(),
                                   static_cast<int32_t>(Payload.size()), length));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = IP;
        to.sin_port = htons(Port);
        sendto(Socket, packet, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    bool AnythingArrived() {
        uint8_t buffer[2048];
        return recv(Socket, buffer, sizeof buffer, MSG_DONTWAIT) >= 0;
    }
    int Socket = -1;
    uint32_t Sequence = 0;
};

std::vector<uint8_t> RelayMessage(uint8_t SubKind, int32_t UserID, const std::string& Data = std::string()) {
    std::vector<uint8_t> m = {0x31, 0x01, SubKind};
    for (int i = 0; i < 4; ++i)
        m.push_back(static_cast<uint8_t>(static_cast<uint32_t>(UserID) >> (8 * i)));
    if (SubKind == RelayData) {
        m.insert(m.end(), 4, 0);
        m.push_back(static_cast<uint8_t>(Data.size()));
        m.push_back(static_cast<uint8_t>(Data.size() >> 8));
        m.insert(m.end(), Data.begin(), Data.end());
    }
    return m;
}

TEST(TransmitProxyEndToEnd, TwoClientsTalkThroughTheRelayAndAHijackChangesNothing) {
    lodratest::TMakerSim sim(lodratest::TMakerSimOptions{"", true, {"--udp-relay", "127.0.0.1:0"}});
    ASSERT_TRUE(sim.Running());
    // The server tables the clients keep go to a folder of this test.
    testsupport::TempDir dir;
    Platform::SetPathRootsForTesting(dir / "prog", dir / "user");
    std::filesystem::create_directories(dir / "prog");
    std::filesystem::create_directories(dir / "user");
    CreateCriticalSectionList();
    CreateThreadMgr();
    CreateMultiNotifierManager();
    {
        TClient relay(sim, "127.0.0.2", 17102, 4001);
        TClient behind(sim, "127.0.0.3", 17103, 4002);
        ASSERT_TRUE(relay.Acked && behind.Acked);

        // The servers' NAT check: reachable and not.
        for (auto [client, nat] : {std::pair{&relay, 1}, std::pair{&behind, 3}})
            ASSERT_NE(sim.SearchControl("/__search/relay/probe?ip=" + IPToStr(client->Address) + "&port=" +
                                        std::to_string(client->Port()) + "&nat=" + std::to_string(nat))
                          .find("\"ok\": true"),
                      std::string::npos);
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return relay.Net.GetNatType() == ntNA && behind.Net.GetNatType() == ntNC; }, kWait));
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] {
                return sim.SearchControl("/__search/relay/relays").find("127.0.0.2") != std::string::npos;
            },
            kWait));

        relay.Proxy->Start();
        behind.Proxy->Start();
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] {
                const auto peers = relay.Proxy->Peers();
                return behind.Proxy->Relay().Registered && peers.size() == 1 && peers[0].UserID == 4002;
            },
            kWait))
            << sim.SearchControl("/__search/relay/log");
        EXPECT_EQ(behind.Proxy->Relay().UserID, 4001u);
        // Reported to the server, and believed when it forwards.
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] {
                return sim.SearchControl("/__search/relay/log")
                           .find("\"relay\": \"127.0.0.2:" + std::to_string(relay.Port())) !=
                       std::string::npos;
            },
            kWait));
        EXPECT_TRUE(behind.Net.UDPClient().MayForward(relay.Address, relay.Port(), IPv4("127.0.0.9"), 4000));
        EXPECT_FALSE(
            behind.Net.UDPClient().MayForward(IPv4("127.0.0.4"), relay.Port(), IPv4("127.0.0.9"), 4000));
        EXPECT_TRUE(relay.Proxy->Relay().UserID == 0 && !relay.Proxy->Relay().Registered)
            << "nobody relays for the reachable one";

        // Both ways through relay data.
        ASSERT_TRUE(relay.Proxy->SendByProxy(relay.Address, relay.Port(), 4002, "ping", 4));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return behind.Got("ping"); }, kWait));
        ASSERT_TRUE(behind.Proxy->SendByProxy(relay.Address, relay.Port(), 4001, "pong", 4));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return relay.Got("pong"); }, kWait));

        // A stranger registers in the peer's name; its data afterwards shows it was handled.
        TStranger stranger("127.0.0.4");
        stranger.Send(relay.Address, relay.Port(), 4002, RelayMessage(RelayRegister, 4002));
        stranger.Send(relay.Address, relay.Port(), 4099, RelayMessage(RelayData, 4001, "marker"));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return relay.Got("marker"); }, kWait));
        const auto peers = relay.Proxy->Peers();
        ASSERT_EQ(peers.size(), 1u);
        EXPECT_EQ(peers[0].IP, behind.Address);
        EXPECT_EQ(peers[0].Port, behind.Port());
        EXPECT_FALSE(stranger.AnythingArrived());
        ASSERT_TRUE(relay.Proxy->SendByProxy(relay.Address, relay.Port(), 4002, "still", 5));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return behind.Got("still"); }, kWait));

        // The relay goes away and says so.
        relay.Proxy.reset();
        EXPECT_TRUE(testsupport::WaitUntil([&] { return !behind.Proxy->Relay().Registered; }, kWait));
        EXPECT_FALSE(behind.Net.IsOwnRelay(relay.Address, relay.Port()));
    }
    FreeThreadMgr();
    FreeMultiNotifierManager();
    FreeCriticalSectionList();
}

} // namespace
