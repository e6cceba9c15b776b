// What a stranger who forges the servers' datagrams gets from a client: the
// NAT probe (49) and the status request (65535) arrive from the servers
// unasked, so they count only from the very address and UDP port of a server
// of the table; the keep-alive's answer is matched by user id and sequence,
// so the sequence is one that cannot be guessed. The stranger writes its
// datagrams with raw sockets on the loopback network 127.0.77.0/24.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>
#include <zlib.h>

#include "Platform/Base/Paths.h"
#include "QXCmdStream.h"
#include "support/LoopbackUdp.h"
#include "support/ServerPackets.h"
#include "support/SpoofedUdp.h"
#include "uNetwork.h"
#include "uNetworkService.h"
#include "uProtocolManager.h"
#include "uQXCriticalSection.h"
#include "uQXMultiNotifier.h"
#include "uQXThreadUtils.h"

using TestSupport::Packet100;
using TestSupport::Packet101;
using TestSupport::TLoopbackUdp;
using TestSupport::TSpoofedUdp;

namespace {

using Bytes = std::vector<uint8_t>;

const uint32_t RealClientIP = MakeIP(127, 0, 77, 10);
const uint32_t RealServerIP = MakeIP(127, 0, 77, 11);
constexpr uint16_t KeepAliveGroup = 11;
constexpr uint16_t IPServerGroup = 17;




Bytes NatProbe(uint32_t Token, uint8_t Nat, bool Final) {
    Bytes P(10);
    TCmdStream S;
    S.AttachWrite(P.data(), static_cast<int32_t>(P.size()));
    S.WriteWord(CmdNatProbe);
    S.WriteDWord(Token);
    S.WriteByte(Nat);
    S.WriteByte(0);
    S.WriteByte(0);
    S.WriteByte(Final ? NatProbeFinal : 0);
    return P;
}

// A kind-110 echo request: the client sends its 21 bytes straight back.
Bytes ClientEchoRequest() {
    Bytes P(NatProbeSize, 0x33);
    P[0] = PacketKindNatProbe;
    return P;
}

// A keep-alive answer: dword, dword, word, long string, dword, NAT byte.
Bytes KeepAliveAnswer(uint32_t Value1, uint8_t NatByte) {
    Bytes P(32);
    TCmdStream S;
    S.AttachWrite(P.data(), static_cast<int32_t>(P.size()));
    S.WriteDWord(Value1);
    S.WriteDWord(0);
    S.WriteWord(0);
    S.WriteLongStr("");
    S.WriteDWord(0);
    S.WriteByte(NatByte);
    P.resize(static_cast<size_t>(S.Size));
    return P;
}

class ForgedServerAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Spoof.Available()) GTEST_SKIP() << TSpoofedUdp::SkipReason;
        Platform::SetPathRootsForTesting("/nonexistent-lodra-test", "/nonexistent-lodra-test");
        CreateCriticalSectionList();
        CreateThreadMgr();
        CreateMultiNotifierManager();
        const Bytes Reply = TestSupport::TableNaming(RealServerIP, Server.Port(), {KeepAliveGroup, IPServerGroup});
        ASSERT_TRUE(Helper.ParseServerReply(Reply.data(), static_cast<int32_t>(Reply.size()), 10));
        Net.SetBindAddress(RealClientIP);
        Net.SetServerHelper(&Helper);
        Helper.SetNetwork(&Net);
        Net.SetActive(true);
        ASSERT_TRUE(Net.Active());
        Net.SetNatType(ntNC);
        Service.SetNetwork(&Net);
        SetProtocolManager(&Protocol);
        Started = true;
    }
    void TearDown() override {
        if (!Started) return;
        SetProtocolManager(nullptr);
        Net.SetActive(false);
        Net.SetServerHelper(nullptr);
        FreeThreadMgr();
        FreeMultiNotifierManager();
        FreeCriticalSectionList();
        Platform::SetPathRootsForTesting("", "");
    }
    // A datagram to the client from From:Port, forged.
    void Forge(uint32_t From, uint16_t Port, const Bytes& Datagram) {
        ASSERT_TRUE(Spoof.Send(From, Port, RealClientIP, Net.UDPClient().Port(), Datagram));
    }
    // A datagram to the client in the server's own name, forged.
    void ForgeFromServer(const Bytes& Datagram) {
        Spoof.Send(RealServerIP, Server.Port(), RealClientIP, Net.UDPClient().Port(), Datagram);
    }
    // An echo request forged behind what went before it, and its echo
    // awaited: the client has taken in all that came first.
    void AwaitTakenIn() {
        ForgeFromServer(ClientEchoRequest());
        Bytes Echo;
        while (Server.Receive(Echo) &&
               !(Echo.size() == static_cast<size_t>(NatProbeSize) && Echo[0] == PacketKindNatProbe)) {
        }
    }
    // The server's side until Stop: Answer gets every framed request that
    // reaches the server, with the address it came from.
    std::thread ServeRequests(std::atomic<bool>& Stop,
                              std::function<void(const TDatagramInfo&, uint32_t, uint16_t)> Answer) {
        return std::thread([this, &Stop, Answer = std::move(Answer)] {
            while (!Stop.load()) {
                Bytes Request;
                uint32_t FromIP;
                uint16_t FromPort;
                if (!Server.Receive(Request, FromIP, FromPort, 100)) continue;
                TDatagramInfo Info;
                if (CheckDatagram(Request.data(), static_cast<int32_t>(Request.size()), Info) ==
                    TDatagramAction::Deliver)
                    Answer(Info, FromIP, FromPort);
            }
        });
    }

    TSpoofedUdp Spoof;
    bool Started = false;
    TLoopbackUdp Server{RealServerIP};
    // Another port of the server's address: anybody's.
    TLoopbackUdp OtherPort{RealServerIP};
    TServerHelper Helper{nullptr};
    TNetwork Net{nullptr};
    TProtocolManager Protocol{&Net, &Helper};
    TNetworkService Service{nullptr};
};

// Forged final probes from another port of the server's address set the NAT
// type to 0, 3 or 4 at will, unless only the server's own port counts.
TEST_F(ForgedServerAnswers, AFinalNatProbeCountsOnlyFromTheServersOwnPort) {
    TNatChecker Checker(Service);
    // Handled on the datagram's worker, so that the echo behind a probe shows it was handled.
    Net.RegisterCommand(&Checker, CmdNatProbe, -1, NotifyModeDirect,
                        MakeExecuteMethod<&TNatChecker::HandleProbe>(&Checker));
    int Believed = 0;
    for (const uint8_t Nat : {ntWA, ntNC, ntWB}) {
        SCOPED_TRACE(int(Nat));
        Net.SetNatType(ntNB);
        Forge(RealServerIP, OtherPort.Port(), Packet100(0, 77, NatProbe(0xAB, Nat, true)));
        Forge(RealServerIP, OtherPort.Port(), ClientEchoRequest());
        Bytes Got;
        ASSERT_TRUE(OtherPort.Receive(Got));
        if (Got.size() != static_cast<size_t>(NatProbeSize) || Got[0] != PacketKindNatProbe) {
            ++Believed; // the probe's answer came before the echo
            ASSERT_TRUE(OtherPort.Receive(Got));
        }
        if (Net.GetNatType() != ntNB) ++Believed;
    }
    EXPECT_EQ(Believed, 0) << "forged probes answered or believed";
    EXPECT_FALSE(Checker.HasResult());

    // The server's own final probe, from its port, still sets the type.
    Server.SendTo(RealClientIP, Net.UDPClient().Port(), Packet100(0, 78, NatProbe(0xAC, ntNA, true)));
    Bytes Answer;
    ASSERT_TRUE(Server.Receive(Answer));
    // The answer goes out before the type is taken.
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return Checker.HasResult(); }));
    EXPECT_EQ(Net.GetNatType(), ntNA);
}

TEST_F(ForgedServerAnswers, AStatusRequestIsAnsweredOnlyToTheServersOwnPort) {
    const Bytes Status = {0xFF, 0xFF, 0x01, 0x00};
    Forge(RealServerIP, OtherPort.Port(), Packet100(31, 32, Status));
    Server.SendTo(RealClientIP, Net.UDPClient().Port(), Packet100(31, 33, Status));
    Bytes Got;
    ASSERT_TRUE(Server.Receive(Got));
    TDatagramInfo Info;
    ASSERT_EQ(CheckDatagram(Got.data(), static_cast<int32_t>(Got.size()), Info), TDatagramAction::Deliver);
    EXPECT_EQ(Info.PayloadLength, NetworkStatusSize);
    // Both requests were on their way together; the forged one gets nothing.
    EXPECT_FALSE(OtherPort.Receive(Got, 500)) << "the status went to another port of the server";
}

// The stranger cannot see the keep-alive, but it knows the client's user id
// and sends, from the server's own address and port, an answer for every
// sequence a guess could name (kind 100 used to run in 1..999) before the
// server answers. Counted over several keep-alives.
TEST_F(ForgedServerAnswers, AForgedKeepAliveAnswerNeverWins) {
    constexpr int Tries = 12;
    constexpr uint32_t Genuine = 0x600D;
    constexpr uint32_t Forged = 0x0BAD;
    constexpr uint8_t ForgedNat = ntWB + 1; // would set the type to 4
    constexpr uint32_t ForgedChunk = 100;
    std::atomic<bool> Stop{false};
    std::thread ServerSide = ServeRequests(Stop, [&](const TDatagramInfo& Info, uint32_t FromIP, uint16_t FromPort) {
        // The forgeries go out first: they come from the same source, so the
        // client takes them in before the true answer. They go in chunks that
        // fit the client's receive buffers, each one taken in before the next.
        const Bytes Lie = KeepAliveAnswer(Forged, ForgedNat);
        for (uint32_t Seq = 1; Seq <= 999;) {
            for (const uint32_t End = Seq + ForgedChunk; Seq < End && Seq <= 999; ++Seq)
                ForgeFromServer(Packet100(Info.UserID, Seq, Lie));
            AwaitTakenIn();
        }
        Server.SendTo(FromIP, FromPort, Packet100(Info.UserID, Info.Sequence, KeepAliveAnswer(Genuine, 0)));
    });
    int Won = 0, Answered = 0;
    for (int I = 0; I < Tries; ++I) {
        TKeepLiveResponse R;
        Protocol.SendLoginKeepAlive(Net.GetUserID(), ntNC, 0x1234, R);
        if (R.ReplyLength > 0) ++Answered;
        if (R.Value1 == Forged) ++Won;
    }
    Stop = true;
    ServerSide.join();
    EXPECT_EQ(Won, 0) << "forged answers won " << Won << " of " << Tries << " keep-alives";
    EXPECT_EQ(Answered, Tries);
    EXPECT_EQ(Net.GetNatType(), ntNC);
}

// The counter of kind 101 shows in every such datagram the client sends (an
// answer to the stranger, say). A stranger who reads it answers a request of
// that kind from the server's address and port with the next numbers before
// the server does; the request still takes the server's answer.
TEST_F(ForgedServerAnswers, ARequestsSequenceCannotBeToldFromTheCounterItsDatagramsShow) {
    constexpr int Tries = 8;
    constexpr uint32_t Ahead = 64;
    const Bytes Genuine = {0x10, 0x00, 'o', 'k'};
    const Bytes Forged = {0x10, 0x00, 'n', 'o'};
    std::atomic<bool> Stop{false};
    std::atomic<uint32_t> Seen{0};
    std::thread ServerSide = ServeRequests(Stop, [&](const TDatagramInfo& Info, uint32_t FromIP, uint16_t FromPort) {
        const uint32_t Base = Seen.load();
        for (uint32_t Seq = Base + 1; Seq <= Base + Ahead; ++Seq)
            ForgeFromServer(Packet101(Info.UserID, Seq, Forged));
        AwaitTakenIn();
        Server.SendTo(FromIP, FromPort, Packet101(Info.UserID, Info.Sequence, Genuine));
    });
    int Won = 0, Answered = 0;
    const Bytes Ask = {0x10, 0x00, '?', '?'};
    for (int I = 0; I < Tries; ++I) {
        // A datagram of the client's that the stranger gets shows the counter.
        const Bytes Hello = {0x11, 0x00};
        ASSERT_TRUE(Net.UDPClient().Send3(RealServerIP, OtherPort.Port(), static_cast<int32_t>(Hello.size()),
                                          Hello.data()));
        Bytes Shown;
        ASSERT_TRUE(OtherPort.Receive(Shown));
        TDatagramInfo Info;
        ASSERT_EQ(CheckDatagram(Shown.data(), static_cast<int32_t>(Shown.size()), Info), TDatagramAction::Deliver);
        Seen = Info.Sequence;
        uint8_t Reply[64];
        int32_t ReplyLen = sizeof Reply;
        if (Net.UDPClient().Request3(RealServerIP, Server.Port(), 3000, 1, 0, 0, ReplyLen, Reply,
                                     static_cast<int32_t>(Ask.size()), Ask.data())) {
            ++Answered;
            if (ReplyLen == static_cast<int32_t>(Forged.size()) && std::memcmp(Reply, Forged.data(), Forged.size()) == 0)
                ++Won;
        }
    }
    Stop = true;
    ServerSide.join();
    EXPECT_EQ(Won, 0) << "forged replies won " << Won << " of " << Tries << " requests";
    EXPECT_EQ(Answered, Tries);
}

} // namespace
