// The relay against strangers on its network (127.0.78.0/24, forged sources
// written with raw sockets): a registration in the name of this machine's
// own services makes it send them nothing, an answer from another port of
// the relay's address does not make that port the relay a client believes,
// and one address with made-up ids cannot take every relay place.
//
// Each node's relay messages are handled on the worker that checked their
// datagram, so that a kind-110 echo request sent after a message from the
// same source comes back only once that message was handled: the echo is
// how a test knows that nothing else came of it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/LoopbackUdp.h"
#include "support/ServerPackets.h"
#include "support/SpoofedUdp.h"
#include "uNetwork.h"
#include "uQXCriticalSection.h"
#include "uQXMultiNotifier.h"
#include "uTransmitProxy.h"

using TestSupport::Packet100;
using TestSupport::TLoopbackUdp;
using TestSupport::TMessageSink;
using TestSupport::TSpoofedUdp;

namespace {

using Bytes = std::vector<uint8_t>;

const uint32_t RelayNodeIP = MakeIP(127, 0, 78, 2);
const uint32_t BehindIP = MakeIP(127, 0, 78, 4);
const uint32_t AttackerIP = MakeIP(127, 0, 78, 9);
constexpr int32_t RelayUser = 7001;
constexpr int32_t BehindUser = 7002;


Bytes RelayMessage(uint8_t SubKind, int32_t UserID, size_t DataLength = 0) {
    Bytes M = {0x31, 0x01, SubKind};
    for (int I = 0; I < 4; ++I)
        M.push_back(static_cast<uint8_t>(static_cast<uint32_t>(UserID) >> (8 * I)));
    if (SubKind == RelayData) {
        M.insert(M.end(), 4, 0);
        M.push_back(static_cast<uint8_t>(DataLength));
        M.push_back(static_cast<uint8_t>(DataLength >> 8));
        M.insert(M.end(), DataLength, 0x5A);
    }
    return M;
}

Bytes EchoRequest() {
    Bytes P(NatProbeSize, 0x44);
    P[0] = PacketKindNatProbe;
    return P;
}

bool IsEcho(const Bytes& D) {
    return D.size() == static_cast<size_t>(NatProbeSize) && D[0] == PacketKindNatProbe;
}

// Reads the socket up to the echo; how many other datagrams came before it
// (-1 when the echo did not come).
int DatagramsBeforeEcho(const TLoopbackUdp& Socket) {
    int Before = 0;
    Bytes D;
    while (Socket.Receive(D)) {
        if (IsEcho(D)) return Before;
        ++Before;
    }
    return -1;
}

// The host of a client whose relay comes from a list the test gives instead
// of from the servers.
class TListedSparesHost final : public ITransmitProxyHost {
public:
    TListedSparesHost(TNetwork& ANet, std::vector<TRelayAddress> ASpares)
        : FInner(&ANet, nullptr, nullptr, [] { return 0u; }), FSpares(std::move(ASpares)) {}
    int32_t GetUserID() override { return FInner.GetUserID(); }
    uint8_t GetNatType() override { return FInner.GetNatType(); }
    bool SendMessage(uint32_t IP, uint16_t Port, const void* Data, int32_t Len) override {
        return FInner.SendMessage(IP, Port, Data, Len);
    }
    bool SendToLoginServer(const void*, int32_t) override { return true; }
    void QuerySpareRelays(const TGetWNetIPRequest&, TGetWNetIPResponse& Response) override {
        Response.Relays = FSpares;
    }
    uint32_t GetLoginKey() override { return 0; }
    TNetwork* Network() override { return FInner.Network(); }
    bool MaySendOnBehalf(uint32_t TargetIP, uint16_t TargetPort, uint32_t SourceIP) override {
        return FInner.MaySendOnBehalf(TargetIP, TargetPort, SourceIP);
    }

private:
    TNetworkTransmitProxyHost FInner;
    std::vector<TRelayAddress> FSpares;
};

// One client: its network on Address and its relay object, whose messages
// are handled on the datagram's worker; every other message goes to Sink.
struct TNode {
    TNode(uint32_t Address, int32_t User, uint8_t Nat, std::vector<TRelayAddress> Spares = {})
        : UserID(User) {
        Net.SetBindAddress(Address);
        Net.SetDefaultPort(17800);
        Net.OnGetUserID = [this](Platform::TObject*, int32_t& Id) { Id = UserID; };
        Net.SetActive(true);
        Net.SetNatType(Nat);
        TTransmitProxy::TOptions Options;
        Options.StartCheckThread = false;
        std::unique_ptr<ITransmitProxyHost> Host;
        if (Spares.empty())
            Host = std::make_unique<TNetworkTransmitProxyHost>(&Net, nullptr, nullptr, [] { return 0u; });
        else
            Host = std::make_unique<TListedSparesHost>(Net, std::move(Spares));
        Proxy = std::make_unique<TTransmitProxy>(std::move(Host), Options);
        Proxy->Start();
        Net.UDPClient().SetMessageHandler([this](TNetMessage& M) {
            if (M.Command() == CmdRelay)
                Proxy->HandleRelayMessage(M.IP, M.Port, M.Payload, M.PayloadLength);
            else
                Sink.Add(M);
        });
    }
    ~TNode() {
        Net.UDPClient().SetMessageHandler(nullptr);
        Proxy.reset();
        Net.SetActive(false);
    }
    uint16_t Port() { return Net.UDPClient().Port(); }

    const int32_t UserID;
    TNetwork Net{nullptr};
    std::unique_ptr<TTransmitProxy> Proxy;
    TMessageSink Sink;
};

class TransmitProxyForgery : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Spoof.Available()) GTEST_SKIP() << TSpoofedUdp::SkipReason;
        CreateCriticalSectionList();
        CreateMultiNotifierManager();
        Relay = std::make_unique<TNode>(RelayNodeIP, RelayUser, ntNA);
        ASSERT_TRUE(Relay->Net.Active());
    }
    void TearDown() override {
        if (!Relay) return;
        Relay.reset();
        FreeMultiNotifierManager();
        FreeCriticalSectionList();
    }
    // A kind-100 datagram to Port at To, from From:FromPort, forged, then an echo request from there.
    void ForgeThenEcho(uint32_t From, uint16_t FromPort, uint32_t To, uint16_t ToPort, const Bytes& Payload) {
        ASSERT_TRUE(Spoof.Send(From, FromPort, To, ToPort, Packet100(7777, ++Sequence, Payload)));
        ASSERT_TRUE(Spoof.Send(From, FromPort, To, ToPort, EchoRequest()));
    }

    TSpoofedUdp Spoof;
    uint32_t Sequence = 0;
    std::unique_ptr<TNode> Relay;
};

// A registration in the name of a service of the relay's machine (on
// 127.0.0.1, or another port of the relay's own address) would make the
// relay answer it and then hand it whatever a stranger sends to that "peer".
TEST_F(TransmitProxyForgery, ARegistrationInTheNameOfThisMachinesServicesMakesNoReflector) {
    TLoopbackUdp Attacker(AttackerIP);
    int Reflected = 0;
    int32_t FakeID = 9000;
    for (const uint32_t VictimIP : {LoopbackIP, RelayNodeIP}) {
        SCOPED_TRACE(IPToStr(VictimIP));
        TLoopbackUdp Victim(VictimIP);
        ++FakeID;
        ForgeThenEcho(VictimIP, Victim.Port(), RelayNodeIP, Relay->Port(),
                      RelayMessage(RelayRegister, FakeID));
        const int Answers = DatagramsBeforeEcho(Victim);
        ASSERT_GE(Answers, 0);
        Reflected += Answers;
        // The stranger's data for the made-up peer, with an echo behind it.
        Attacker.SendTo(RelayNodeIP, Relay->Port(),
                        Packet100(7778, ++Sequence, RelayMessage(RelayData, FakeID, RelayMaxData)));
        Attacker.SendTo(RelayNodeIP, Relay->Port(), EchoRequest());
        ASSERT_EQ(DatagramsBeforeEcho(Attacker), 0);
        Bytes Got;
        while (Victim.Receive(Got, 100))
            ++Reflected;
    }
    EXPECT_EQ(Reflected, 0) << "datagrams the relay sent to this machine's services";
    EXPECT_TRUE(Relay->Proxy->Peers().empty());

    // A peer elsewhere on the network is still served, and gets the stranger's data.
    TLoopbackUdp Peer(MakeIP(127, 0, 78, 3));
    Peer.SendTo(RelayNodeIP, Relay->Port(), Packet100(4242, 1, RelayMessage(RelayRegister, 4242)));
    Bytes Got;
    ASSERT_TRUE(Peer.Receive(Got));
    Attacker.SendTo(RelayNodeIP, Relay->Port(),
                    Packet100(7778, ++Sequence, RelayMessage(RelayData, 4242, 10)));
    ASSERT_TRUE(Peer.Receive(Got));
    EXPECT_EQ(Got.size(), static_cast<size_t>(IdHeaderSize + RelayDataHeaderSize + 10));
}

// A client behind a relay believes forwarded datagrams from the relay it
// registered with. A forged registration answer from another port of the
// relay's address must not make that port the relay.
TEST_F(TransmitProxyForgery, AnAnswerFromAnotherPortOfTheRelayMovesNothing) {
    TNode Behind(BehindIP, BehindUser, ntNC, {{RelayNodeIP, Relay->Port()}});
    Behind.Proxy->GetSpareIPFromServer();
    Behind.Proxy->WorkStep(); // registers with the relay
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return Behind.Proxy->Relay().Registered; }));
    ASSERT_TRUE(Behind.Net.IsOwnRelay(RelayNodeIP, Relay->Port()));

    TLoopbackUdp OtherPort(RelayNodeIP); // anybody's port on the relay's address
    ForgeThenEcho(RelayNodeIP, OtherPort.Port(), BehindIP, Behind.Port(),
                  RelayMessage(RelayRegisterOK, RelayUser));
    ASSERT_EQ(DatagramsBeforeEcho(OtherPort), 0);
    // A forwarded datagram from that port in the name of a first sender.
    const Bytes Payload = {0x42, 0x42, 'f', 'o', 'r', 'g', 'e', 'd'};
    Bytes Forwarded(PacketBufferSize);
    int32_t Len = 0;
    ASSERT_TRUE(BuildForwardRequest(Forwarded.data(), static_cast<int32_t>(Forwarded.size()), 0, 0, 55, 56,
                                    Payload.data(), static_cast<int32_t>(Payload.size()), Len));
    Forwarded.resize(static_cast<size_t>(Len));
    MakeForwardedFragment(Forwarded.data(), MakeIP(127, 0, 78, 77), 4000);
    ASSERT_TRUE(Spoof.Send(RelayNodeIP, OtherPort.Port(), BehindIP, Behind.Port(), Forwarded));
    ASSERT_TRUE(Spoof.Send(RelayNodeIP, OtherPort.Port(), BehindIP, Behind.Port(), EchoRequest()));
    ASSERT_EQ(DatagramsBeforeEcho(OtherPort), 0);

    EXPECT_EQ(Behind.Sink.Count(), 0u) << "a forged forwarded datagram was believed";
    EXPECT_FALSE(Behind.Net.IsOwnRelay(RelayNodeIP, OtherPort.Port()));
    EXPECT_TRUE(Behind.Net.IsOwnRelay(RelayNodeIP, Relay->Port()));
    EXPECT_EQ(Behind.Proxy->Relay().Port, Relay->Port());
}

// Ten made-up ids from one address take every place of the relay; clients
// from other addresses that come afterwards are still answered.
TEST_F(TransmitProxyForgery, OneAddressWithMadeUpIdsLeavesPlacesForOthers) {
    TLoopbackUdp Attacker(AttackerIP);
    for (int32_t Id = 1; Id <= RelayDefaultPeerLimit; ++Id)
        Attacker.SendTo(RelayNodeIP, Relay->Port(), Packet100(Id, 1, RelayMessage(RelayRegister, Id)));
    Attacker.SendTo(RelayNodeIP, Relay->Port(), EchoRequest());
    ASSERT_EQ(DatagramsBeforeEcho(Attacker), RelayDefaultPeerLimit);

    constexpr int Newcomers = 4;
    int Served = 0;
    for (uint8_t N = 0; N < Newcomers; ++N) {
        TLoopbackUdp Client(MakeIP(127, 0, 78, static_cast<uint8_t>(20 + N)));
        Client.SendTo(RelayNodeIP, Relay->Port(),
                      Packet100(300 + N, 1, RelayMessage(RelayRegister, 300 + N)));
        Client.SendTo(RelayNodeIP, Relay->Port(), EchoRequest());
        const int Answers = DatagramsBeforeEcho(Client);
        ASSERT_GE(Answers, 0);
        Served += Answers;
    }
    EXPECT_EQ(Served, Newcomers) << "clients of other addresses answered after one address took every place";
    // And the attacker's further ids take none of theirs.
    for (int32_t Id = 100; Id < 120; ++Id)
        Attacker.SendTo(RelayNodeIP, Relay->Port(), Packet100(Id, 1, RelayMessage(RelayRegister, Id)));
    Attacker.SendTo(RelayNodeIP, Relay->Port(), EchoRequest());
    EXPECT_EQ(DatagramsBeforeEcho(Attacker), 0);
}

} // namespace
