#include "uNetwork.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include "Platform/Base/Paths.h"
#include "uStreamClient.h"

#include "QXCmdStream.h"
#include "support/FakeNetworkParts.h"
#include "support/LoopbackUdp.h"
#include "uQXCriticalSection.h"
#include "uQXMultiNotifier.h"

using TestSupport::TFakeServerTable;
using TestSupport::TFakeStream;
using TestSupport::TLoopbackUdp;
using Bytes = std::vector<uint8_t>;

namespace {

const uint32_t EndpointIP = MakeIP(127, 0, 0, 40);
const uint32_t Server1 = MakeIP(127, 0, 0, 41);
const uint32_t Server2 = MakeIP(127, 0, 0, 42);
const uint32_t Server3 = MakeIP(127, 0, 0, 43);
const uint32_t NetworkProxyIP = MakeIP(127, 0, 0, 44);
const uint32_t NetworkRelayIP = MakeIP(127, 0, 0, 45);
const uint32_t NetworkStrangerIP = MakeIP(127, 0, 0, 46);

class Network : public testing::Test {
protected:
    void SetUp() override {
        CreateCriticalSectionList();
        CreateThreadMgr();
        CreateMultiNotifierManager();
        auto S = std::make_unique<TFakeStream>();
        Stream = S.get();
        Net = std::make_unique<TNetwork>(nullptr, std::move(S));
        Net->SetServerTable(&Table);
        Net->SetBindAddress(EndpointIP);
        Net->SetDefaultPort(37000);
        Net->SetActive(true);
        ASSERT_TRUE(Net->Active());
    }
    void TearDown() override {
        Net.reset();
        FreeThreadMgr();
        FreeMultiNotifierManager();
    }

    // Routes the three addresses to three loopback servers.
    void RouteToServers() {
        Table.Addresses = {{Server1, S1.Port()}, {Server2, S2.Port()}, {Server3, S3.Port()}};
        Table.Servers = {Server1, Server2, Server3};
    }

    TFakeServerTable Table;
    TFakeStream* Stream = nullptr;
    std::unique_ptr<TNetwork> Net;
    TLoopbackUdp S1{Server1}, S2{Server2}, S3{Server3};
};

using TCall = TFakeStream::TCall;

TCall Http(char What, TStreamRoute Route, uint32_t IP, uint16_t Port, uint32_t ViaIP = 0,
           uint16_t ViaPort = 0) {
    TCall C;
    C.What = What;
    C.Route = Route;
    C.IP = IP;
    C.Port = Port;
    C.Frame = FrameCheckScheme2;
    C.ViaIP = ViaIP;
    C.ViaPort = ViaPort;
    return C;
}

// The calls without their data, for comparing routes.
std::vector<TCall> Routes(std::vector<TCall> Calls) {
    for (TCall& C : Calls)
        C.Data.clear();
    return Calls;
}

TEST_F(Network, FallbackRequestsFollowTheProxyKind) {
    RouteToServers();
    const uint16_t P1 = S1.Port(), P2 = S2.Port(), P3 = S3.Port();
    struct TCase {
        const char* Name;
        uint8_t Kind;
        bool UseProxy;
        bool Relay;
        int Datagrams; // sent to each of the three servers
        std::vector<TCall> Http;
    };
    const TCase Cases[] = {
        {"SOCKS5: datagrams only", ProxyKindSocks5, true, true, 1, {}},
        {"HTTP proxy: no datagram",
         ProxyKindHttp,
         true,
         false,
         0,
         {Http('R', TStreamRoute::ViaProxy, Server1, P1, NetworkProxyIP, 3128),
          Http('R', TStreamRoute::ViaProxy, Server2, P2, NetworkProxyIP, 3128),
          Http('R', TStreamRoute::Direct, Server1, P1)}},
        {"HTTP proxy and relay",
         ProxyKindHttp,
         true,
         true,
         0,
         {Http('R', TStreamRoute::ViaProxyAndTransfer, Server1, P1, NetworkProxyIP, 3128),
          Http('R', TStreamRoute::ViaProxyAndTransfer, Server2, P2, NetworkProxyIP, 3128),
          Http('R', TStreamRoute::Direct, Server1, P1)}},
        {"browser proxy unknown, relay",
         ProxyKindBrowser,
         true,
         true,
         0,
         {Http('R', TStreamRoute::ViaTransfer, Server1, P1, NetworkRelayIP, 8080),
          Http('R', TStreamRoute::ViaTransfer, Server2, P2, NetworkRelayIP, 8080),
          Http('R', TStreamRoute::Direct, Server1, P1)}},
        {"no proxy",
         ProxyKindNone,
         false,
         false,
         1,
         {Http('R', TStreamRoute::Direct, Server1, P1), Http('R', TStreamRoute::Direct, Server2, P2),
          Http('R', TStreamRoute::Direct, Server3, P3), Http('R', TStreamRoute::Direct, Server1, P1)}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        auto S = std::make_unique<TFakeStream>();
        TFakeStream* Fake = S.get();
        TNetwork N(nullptr, std::move(S));
        N.SetServerTable(&Table);
        N.SetBindAddress(EndpointIP);
        N.SetDefaultPort(37100);
        N.SetActive(true);
        TProxySettings P;
        P.Kind = C.Kind;
        P.Host = "127.0.0.44";
        P.Port = 3128;
        N.SetProxySettings(P);
        N.SetUseProxy(C.UseProxy);
        N.SetTransferRelay(NetworkRelayIP, 8080, C.Relay);
        Bytes Reply(64);
        int32_t ReplyLen = 64;
        const Bytes Request = {1, 0, 'L'};
        EXPECT_FALSE(N.SendRequestWithFallback(1, 1, 1, ReplyLen, Reply.data(), 3, Request.data()));
        EXPECT_EQ(ReplyLen, 0);
        EXPECT_EQ(Routes(Fake->Calls()), C.Http);
        for (const TLoopbackUdp* Server : {&S1, &S2, &S3}) {
            Bytes Got;
            int Count = 0;
            while (Server->Receive(Got, 0))
                ++Count;
            EXPECT_EQ(Count, C.Datagrams);
        }
    }
}

TEST_F(Network, FallbackStopsAtTheFirstReply) {
    RouteToServers();
    TProxySettings P;
    P.Kind = ProxyKindHttp;
    P.Host = "127.0.0.44";
    P.Port = 3128;
    Net->SetProxySettings(P);
    Net->SetUseProxy(true);
    Stream->AnswerAtCall = 2;
    Stream->Answer = {0x90, 0x00, 7};
    Bytes Reply(16);
    int32_t ReplyLen = 16;
    const Bytes Request = {1, 0};
    ASSERT_TRUE(Net->SendRequestWithFallback(1, 1, 100, ReplyLen, Reply.data(), 2, Request.data()));
    EXPECT_EQ(Bytes(Reply.begin(), Reply.begin() + ReplyLen), Stream->Answer);
    const auto Calls = Stream->Calls();
    ASSERT_EQ(Calls.size(), 2u);
    EXPECT_EQ(Calls[1].IP, Server2);
    EXPECT_EQ(Calls[1].Data, Request);
}

TEST_F(Network, SendBufferRoutesByTheRecordedStyle) {
    const uint32_t Dest = Server1;
    const uint16_t Port = S1.Port();
    const Bytes Data = {5, 0, 'x'};
    struct TCase {
        const char* Name;
        uint8_t Style;
        bool UdpUsable;
        bool Relay;
        uint8_t Kind;
        bool ByUdp;
        TCall Expected;
    };
    const TCase Cases[] = {
        {"transfer style", csHTTPQXTransfer, true, false, PacketKindScheme2, false,
         Http('P', TStreamRoute::ViaTransfer, Dest, Port, MakeIP(127, 0, 0, 47), 8000)},
        {"HTTP style while UDP is usable", csHTTP, true, true, PacketKindScheme1, false,
         Http('P', TStreamRoute::Direct, Dest, Port)},
        {"UDP style while UDP is not usable", csUDP, false, false, PacketKindScheme2, true, {}},
        {"unknown address, UDP usable", csNULL, true, false, PacketKindScheme2, true, {}},
        {"unknown address through the relay", csNULL, false, true, PacketKindScheme2, false,
         Http('P', TStreamRoute::ViaTransfer, Dest, Port, NetworkRelayIP, 8080)},
        {"unframed", csNULL, false, false, PacketKindRaw, false, Http('P', TStreamRoute::Direct, Dest, Port)},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        auto S = std::make_unique<TFakeStream>();
        TFakeStream* Fake = S.get();
        TNetwork N(nullptr, std::move(S));
        TFakeServerTable T;
        T.Styles[Dest] = {C.Style, MakeIP(127, 0, 0, 47), 8000};
        N.SetServerTable(&T);
        N.SetBindAddress(EndpointIP);
        N.SetDefaultPort(37200);
        N.SetActive(true);
        N.SetUdpUsable(C.UdpUsable);
        N.SetTransferRelay(NetworkRelayIP, 8080, C.Relay);
        int32_t None = 0;
        ASSERT_TRUE(N.SendBuffer(Dest, Port, 0, 1, 0, 0, C.Kind, None, nullptr, 3, Data.data()));
        Bytes Got;
        if (C.ByUdp) {
            EXPECT_TRUE(Fake->Calls().empty());
            ASSERT_TRUE(S1.Receive(Got));
            EXPECT_EQ(Got[0], C.Kind);
        } else {
            TCall E = C.Expected;
            E.Frame = C.Kind == PacketKindRaw ? FrameNone : FrameCheckScheme2;
            E.Data = Data;
            ASSERT_EQ(Fake->Calls().size(), 1u);
            EXPECT_EQ(Fake->Calls()[0], E);
            EXPECT_FALSE(S1.Receive(Got, 0));
        }
    }
    int32_t None = 0;
    EXPECT_FALSE(Net->SendBuffer(Dest, 0, 0, 1, 0, 0, PacketKindScheme2, None, nullptr, 3, Data.data()));
    Net->SetActive(false);
    EXPECT_FALSE(Net->Send3(Dest, Port, 0, 0, 3, Data.data()));
}

TEST_F(Network, Kind100NumbersAreDrawnAtRandomAndLeaveTheCounterAlone) {
    const Bytes Data = {1, 0};
    // A kind-101 send, a kind-100 send, a kind-101 send.
    ASSERT_TRUE(Net->Send3(Server1, S1.Port(), 0, 0, 2, Data.data()));
    ASSERT_TRUE(Net->Send2(Server1, S1.Port(), 0, 0, 2, Data.data()));
    ASSERT_TRUE(Net->Send3(Server1, S1.Port(), 0, 0, 2, Data.data()));
    TDatagramInfo Before, First, After;
    Bytes Got[3];
    for (auto [I, Info] : {std::pair{0, &Before}, std::pair{1, &First}, std::pair{2, &After}}) {
        ASSERT_TRUE(S1.Receive(Got[I]));
        ASSERT_EQ(CheckDatagram(Got[I].data(), static_cast<int32_t>(Got[I].size()), *Info),
                  TDatagramAction::Deliver);
    }
    EXPECT_EQ(First.Kind, PacketKindScheme1);
    EXPECT_NE(First.Sequence, 0u);
    // The counter runs on past the kind-100 send, which neither took a
    // number of it nor pulled it down.
    EXPECT_EQ(After.Sequence, Before.Sequence + 1);
    EXPECT_EQ(First.UserID, Net->GetUserID());
    EXPECT_GE(Net->GetUserID(), 10);
    EXPECT_LE(Net->GetUserID(), 139999999);
    // An explicit user id and sequence travel as given.
    ASSERT_TRUE(Net->Send3(Server1, S1.Port(), 55, 66, 2, Data.data()));
    ASSERT_TRUE(S1.Receive(Got[0]));
    ASSERT_EQ(CheckDatagram(Got[0].data(), static_cast<int32_t>(Got[0].size()), First),
              TDatagramAction::Deliver);
    EXPECT_EQ(First.UserID, 55);
    EXPECT_EQ(First.Sequence, 66u);
}

TEST_F(Network, StatusCommandAnswersKnownServersOnly) {
    Table.Servers = {Server1};
    Table.ServerPorts = {{Server1, S1.Port()}};
    Net->SetPublicIP(MakeIP(1, 2, 3, 4));
    Net->SetPublicPort(4000);
    Net->SetNatType(ntNB);
    Net->OnGetRelayRecord = [](uint32_t& User, uint32_t& IP, uint16_t& Port) {
        User = 900;
        IP = MakeIP(9, 8, 7, 6);
        Port = 8801;
    };
    const Bytes Status = {0xFF, 0xFF, 0x01, 0x00};
    uint8_t Packet[PacketBufferSize];
    int32_t Len = 0;
    ASSERT_TRUE(BuildPacket101(Packet, sizeof Packet, 31, 32, Status.data(), 4, Len));
    TLoopbackUdp Stranger(NetworkStrangerIP);
    Stranger.SendTo(EndpointIP, Net->DefaultPort(), Bytes(Packet, Packet + Len));
    S1.SendTo(EndpointIP, Net->DefaultPort(), Bytes(Packet, Packet + Len));

    Bytes Got;
    ASSERT_TRUE(S1.Receive(Got));
    TDatagramInfo Info;
    ASSERT_EQ(CheckDatagram(Got.data(), static_cast<int32_t>(Got.size()), Info), TDatagramAction::Deliver);
    ASSERT_EQ(Info.PayloadLength, NetworkStatusSize);
    Bytes Expected(NetworkStatusSize);
    TCmdStream W;
    W.AttachWrite(Expected.data(), NetworkStatusSize);
    W.WriteWord(65535);
    W.WriteWord(4);
    W.WriteDWord(static_cast<uint32_t>(Net->GetUserID()));
    W.WriteDWord(EndpointIP);
    W.WriteWord(Net->DefaultPort());
    W.WriteWord(Stream->Port());
    W.WriteDWord(MakeIP(1, 2, 3, 4));
    W.WriteWord(4000);
    W.WriteByte(ntNB);
    W.WriteDWord(900);
    W.WriteDWord(MakeIP(9, 8, 7, 6));
    W.WriteWord(8801);
    ASSERT_EQ(W.Size, NetworkStatusSize);
    EXPECT_EQ(Bytes(Info.Payload, Info.Payload + Info.PayloadLength), Expected);
    EXPECT_FALSE(Stranger.Receive(Got, 200));

    // Over TCP the answer goes back on the connection in a kind-1 frame.
    auto M = std::make_unique<TNetMessage>();
    M->Kind = FrameCheckScheme2;
    M->IP = Server1;
    M->Port = 80;
    M->Connection = 12;
    M->PayloadLength = 4;
    std::memcpy(M->Payload, Status.data(), 4);
    Stream->Deliver(*M);
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return !Stream->Calls().empty(); }));
    const auto C = Stream->Calls()[0];
    EXPECT_EQ(C.What, 'A');
    EXPECT_EQ(C.Frame, FrameCheckScheme2);
    EXPECT_EQ(C.Data.size(), static_cast<size_t>(NetworkStatusSize));
}

TEST_F(Network, AForgedForwardedBitMakesNoOneAKnownServer) {
    Table.Servers = {Server1};
    Table.ServerPorts = {{Server1, S1.Port()}};
    const Bytes Status = {0xFF, 0xFF, 0x01, 0x00};
    // A stranger hands on a "forwarded" status request in the server's name.
    uint8_t Forged[PacketBufferSize];
    int32_t Len = 0;
    ASSERT_TRUE(BuildForwardRequest(Forged, sizeof Forged, 0, 0, 31, 33, Status.data(), 4, Len));
    MakeForwardedFragment(Forged, Server1, S1.Port());
    TLoopbackUdp Stranger(NetworkStrangerIP);
    Stranger.SendTo(EndpointIP, Net->DefaultPort(), Bytes(Forged, Forged + Len));
    // The server's own request behind it is answered, once.
    uint8_t Packet[PacketBufferSize];
    ASSERT_TRUE(BuildPacket101(Packet, sizeof Packet, 31, 34, Status.data(), 4, Len));
    S1.SendTo(EndpointIP, Net->DefaultPort(), Bytes(Packet, Packet + Len));
    Bytes Got;
    ASSERT_TRUE(S1.Receive(Got));
    EXPECT_FALSE(S1.Receive(Got, 200)) << "the forgery was answered too";
    EXPECT_FALSE(Stranger.Receive(Got, 0));
}

TEST_F(Network, ReplyOverTcpKeepsTheRequestsFrame) {
    struct TCase {
        uint8_t Kind;
        uint8_t Frame;
    };
    const TCase Cases[] = {{FrameCheckScheme2, FrameCheckScheme2},
                           {FrameCheckInvalid, FrameCheckScheme2},
                           {FrameCheckBlock, FrameCheckBlock},
                           {FrameCheckCrc32, FrameNone}};
    auto M = std::make_unique<TNetMessage>();
    M->Connection = 9;
    const Bytes Data = {1, 2};
    for (const TCase& C : Cases) {
        M->Kind = C.Kind;
        ASSERT_TRUE(Net->Reply(*M, Data.data(), 2));
        EXPECT_EQ(Stream->Calls().back().Frame, C.Frame) << int(C.Kind);
    }
}

TEST_F(Network, ActivationPutsBothEndpointsOnOneFreePort) {
    // Port 37300 is taken for TCP only: UDP gets it, TCP moves on, and the
    // second try puts both on 37301.
    TFakeStream Blocker(EndpointIP);
    Blocker.SetAutoIncrement(false);
    Blocker.SetPort(37300);
    Blocker.SetActive(true);
    auto S = std::make_unique<TFakeStream>(EndpointIP);
    TFakeStream* Tcp = S.get();
    TNetwork N(nullptr, std::move(S));
    N.SetBindAddress(EndpointIP);
    N.SetDefaultPort(37300);
    N.SetActive(true);
    EXPECT_EQ(N.DefaultPort(), 37301);
    EXPECT_EQ(N.UDPClient().Port(), 37301);
    EXPECT_EQ(Tcp->Port(), 37301);
    EXPECT_EQ(N.GetLocalPort(), 37301);
    EXPECT_EQ(N.GetLocalIP(), EndpointIP);

    // A new port reopens both and is announced.
    int Changed = 0;
    N.OnLocalPortChanged = [&](Platform::TObject*) { ++Changed; };
    N.SetLocalPort(37310);
    EXPECT_EQ(Changed, 1);
    EXPECT_EQ(N.DefaultPort(), 37310);
    EXPECT_EQ(Tcp->Port(), 37310);
    EXPECT_TRUE(N.Active());
}

class TFixedAddresses : public ILocalAddressSource {
public:
    std::string Routes;
    std::vector<TInterfaceAddress> Addresses;
    std::string ReadRouteTable() override { return Routes; }
    std::vector<TInterfaceAddress> ReadAddresses() override { return Addresses; }
};

TEST_F(Network, TheOwnAddressIsTheDefaultRoutesAdapterAndLoopbackIsNeverPublic) {
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n";
    const std::string viaEth1 = header + "eth1\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\n";
    const TInterfaceAddress lo{"lo", MakeIP(127, 0, 0, 1), MakeIP(255, 0, 0, 0), true};
    // A stock system names itself 127.0.1.1: that is loopback too.
    const TInterfaceAddress hostName{"lo", MakeIP(127, 0, 1, 1), MakeIP(255, 0, 0, 0), false};
    const TInterfaceAddress eth0{"eth0", MakeIP(8, 8, 4, 4), MakeIP(255, 255, 255, 0), false};
    const TInterfaceAddress eth1{"eth1", MakeIP(10, 0, 0, 5), MakeIP(255, 255, 255, 0), false};
    struct {
        const char* Name;
        std::vector<TInterfaceAddress> Addresses;
        std::string Routes;
        uint32_t Local, Public;
        uint8_t Nat;
    } cases[] = {
        {"loopback only", {lo, hostName}, header, MakeIP(127, 0, 0, 1), MakeIP(127, 0, 0, 1), ntNC},
        {"private default route", {lo, hostName, eth0, eth1}, viaEth1, MakeIP(10, 0, 0, 5), MakeIP(10, 0, 0, 5),
         ntNC},
        {"public first adapter", {lo, hostName, eth0, eth1}, header, MakeIP(8, 8, 4, 4), MakeIP(8, 8, 4, 4), ntWA},
    };
    for (const auto& c : cases) {
        TFixedAddresses source;
        source.Addresses = c.Addresses;
        source.Routes = c.Routes;
        TNetwork N(nullptr, std::make_unique<TFakeStream>(EndpointIP));
        N.SetLocalAddressSource(&source);
        N.SetDefaultPort(37320);
        N.SetActive(true);
        ASSERT_TRUE(N.Active()) << c.Name;
        EXPECT_EQ(N.GetLocalIP(), c.Local) << c.Name;
        EXPECT_EQ(N.GetPublicIP(), c.Public) << c.Name;
        EXPECT_EQ(N.GetNatType(), c.Nat) << c.Name;
        N.SetActive(false);
    }
}

TEST_F(Network, HandlersGetMessagesByTheirCommandWord) {
    struct THandler : Platform::TObject {
        TestSupport::TMessageSink Sink;
        void On(Platform::TThread*, void* Param, int32_t Size) {
            const auto& M = *static_cast<const TNetMessage*>(Param);
            EXPECT_EQ(Size, NetMessageSize(M));
            Sink.Add(M);
        }
    } H;
    Net->RegisterCommand(&H, 77, -1, NotifyModeDefault, MakeExecuteMethod<&THandler::On>(&H));
    const Bytes Other = {78, 0, 'n'}, Mine = {77, 0, 'y'};
    ASSERT_TRUE(Net->UDPClient().Send3(EndpointIP, Net->DefaultPort(), 3, Other.data()));
    ASSERT_TRUE(Net->UDPClient().Send3(EndpointIP, Net->DefaultPort(), 3, Mine.data()));
    ASSERT_TRUE(H.Sink.WaitForCount(1));
    const auto M = H.Sink.List()[0];
    EXPECT_EQ(M.Payload, Mine);
    EXPECT_EQ(M.Kind, PacketKindScheme2);
    EXPECT_TRUE(Net->EverPassed());
    Net->UnregisterCommand(&H, MakeExecuteMethod<&THandler::On>(&H));
}

} // namespace

TEST(BrowserProxy, SettingTextIsReadAsHostAndPort) {
    struct TCase {
        const char* Text;
        bool Ok;
        const char* Host;
        const char* Port;
    };
    const TCase Cases[] = {
        {"proxy.example:8080", true, "proxy.example", "8080"},
        {"ftp=f:21;http=web.proxy:3128 https=s:1", true, "web.proxy", "3128"},
        {" hostonly ", true, "hostonly", "80"},
        {"h:", true, "h", ""},
        {"", false, "", ""},
    };
    for (const TCase& C : Cases) {
        std::string Host, Port;
        EXPECT_EQ(TNetwork::ParseProxyText(C.Text, Host, Port), C.Ok) << C.Text;
        EXPECT_EQ(Host, C.Host) << C.Text;
        EXPECT_EQ(Port, C.Port) << C.Text;
    }
}

namespace {

// A compressed table reply with one server (group 1) and one relay.
std::vector<uint8_t> TableWithServerAndRelay(uint32_t Server, uint32_t Relay) {
    std::vector<uint8_t> Plain(512);
    TCmdStream S;
    S.AttachWrite(Plain.data(), static_cast<int32_t>(Plain.size()));
    S.WriteWord(AckReplyTable);
    S.WriteDWord(0); // server time
    S.WriteDWord(1); // serial
    S.WriteWord(0);  // recommend items
    S.WriteWord(1);  // groups
    S.WriteWord(1);
    S.WriteByte(1); // lists
    S.WriteByte(1); // servers
    S.WriteDWord(Server);
    S.WriteWord(8801);
    S.WriteWord(8801);
    S.WriteWord(80);
    S.WriteByte(1); // operator
    S.WriteByte(0); // line
    S.WriteByte(0);
    S.WriteByte(0);
    S.WriteByte(0); // transfer servers
    S.WriteByte(1); // relays
    S.WriteDWord(Relay);
    S.WriteWord(3128);
    S.WriteByte(1);
    S.WriteByte(1);
    const uint8_t Three[3] = {};
    S.WriteBytes(Three, 3);
    S.WriteByte(0);
    S.WriteByte(0);
    S.WriteByte(0); // ACK servers
    Plain.resize(static_cast<size_t>(S.Size));
    std::vector<uint8_t> Out(compressBound(static_cast<uLong>(Plain.size())));
    uLongf Len = static_cast<uLongf>(Out.size());
    compress(Out.data(), &Len, Plain.data(), static_cast<uLong>(Plain.size()));
    Out.resize(Len);
    return Out;
}

} // namespace

// Direct posts and requests go through the user's HTTP proxy when the
// use-proxy flag is set and a proxy host is configured, unless that proxy is
// a relay of the table and the destination is not one of its servers.
TEST(DirectPostsAndTheUserProxy, TheRuleOfTheStreamTransport) {
    CreateThreadMgr();
    CreateMultiNotifierManager();
    Platform::SetPathRootsForTesting("/nonexistent-lodra-test", "/nonexistent-lodra-test");
    TServerHelper Helper(nullptr);
    const std::vector<uint8_t> Reply = TableWithServerAndRelay(Server1, NetworkRelayIP);
    ASSERT_TRUE(Helper.ParseServerReply(Reply.data(), static_cast<int32_t>(Reply.size()), 10));
    ASSERT_TRUE(Helper.IsServer(Server1));
    ASSERT_TRUE(Helper.IsRelayServer(NetworkRelayIP));
    TNetwork N(nullptr, std::make_unique<TSTREAMClient>());
    N.SetServerHelper(&Helper);
    auto* Stream = dynamic_cast<TSTREAMClient*>(N.StreamClient());
    ASSERT_NE(Stream, nullptr);
    ASSERT_TRUE(Stream->DirectViaProxy);

    struct TCase {
        const char* Name;
        bool UseProxy;
        uint8_t Kind;
        uint32_t Proxy;
        uint32_t To;
        bool Through;
    } Cases[] = {
        {"no use-proxy flag", false, ProxyKindHttp, NetworkProxyIP, NetworkStrangerIP, false},
        {"SOCKS5 carries no HTTP", true, ProxyKindSocks5, NetworkProxyIP, NetworkStrangerIP, false},
        {"the user's HTTP proxy", true, ProxyKindHttp, NetworkProxyIP, NetworkStrangerIP, true},
        {"the browser's proxy", true, ProxyKindBrowser, NetworkProxyIP, NetworkStrangerIP, true},
        {"a relay as proxy, to a stranger", true, ProxyKindHttp, NetworkRelayIP, NetworkStrangerIP, false},
        {"a relay as proxy, to a server", true, ProxyKindHttp, NetworkRelayIP, Server1, true},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TProxySettings S;
        S.Kind = C.Kind;
        S.Host = IPToStr(C.Proxy);
        S.Port = 3128;
        S.User = "u";
        S.Password = "p";
        N.SetProxySettings(S);
        N.SetUseProxy(C.UseProxy);
        TStreamPath Path;
        EXPECT_EQ(Stream->DirectViaProxy(C.To, Path), C.Through);
        if (!C.Through) continue;
        EXPECT_EQ(Path.Route, TStreamRoute::ViaProxy);
        EXPECT_EQ(Path.ProxyIP, C.Proxy);
        EXPECT_EQ(Path.ProxyPort, 3128);
        // Only the user's own proxy gets the user's credentials.
        EXPECT_EQ(Path.ProxyUser, C.Kind == ProxyKindHttp ? "u" : "");
    }
    // No host configured: direct.
    TProxySettings None;
    None.Kind = ProxyKindHttp;
    N.SetProxySettings(None);
    TStreamPath Path;
    EXPECT_FALSE(Stream->DirectViaProxy(NetworkStrangerIP, Path));
    N.SetServerHelper(nullptr);
    Platform::SetPathRootsForTesting("", "");
    FreeThreadMgr();
    FreeMultiNotifierManager();
}

namespace {

// The listener's bind: refuses what the case says, else binds.
std::atomic<int> gRefuseBelow{0};     // EACCES below this port (not root)
std::atomic<bool> gOnlyPort80{false}; // every other port unavailable; 80 EACCES
int CaseBind(int S, const sockaddr* A, socklen_t L) {
    const int Port = ntohs(reinterpret_cast<const sockaddr_in*>(A)->sin_port);
    if (gOnlyPort80.load()) {
        errno = Port == 80 ? EACCES : EADDRNOTAVAIL;
        return -1;
    }
    if (Port < gRefuseBelow.load()) {
        errno = EACCES;
        return -1;
    }
    return bind(S, A, L);
}

} // namespace

// Tests run as root, where low ports never give EACCES: the listener's bind
// is made to say so. A move of the common port below 1024 (the login's port
// moves) and the port-80 fallback go on, logged, never raised.
TEST(NetworkPorts, PortsThatAreNotOursToTakeAreLeftLikeTakenOnes) {
    if (geteuid() != 0) GTEST_SKIP() << "the UDP side binds low ports only as root";
    CreateThreadMgr();
    CreateMultiNotifierManager();
    SetStreamBindFunctionForTesting(&CaseBind);
    const uint32_t Here = MakeIP(127, 0, 0, 47);
    {
        gRefuseBelow = 1024;
        TNetwork N(nullptr, std::make_unique<TSTREAMClient>());
        N.SetBindAddress(Here);
        N.SetDefaultPort(static_cast<uint16_t>(37400 + getpid() % 1000));
        N.SetActive(true);
        ASSERT_TRUE(N.Active());
        // UDP may take 1010; TCP may not, and both end together above it.
        EXPECT_NO_THROW(N.SetLocalPort(1010));
        EXPECT_TRUE(N.Active());
        EXPECT_EQ(N.DefaultPort(), 1024);
        EXPECT_EQ(N.UDPClient().Port(), 1024);
        EXPECT_EQ(N.StreamClient()->Port(), 1024);
        EXPECT_TRUE(N.StreamClient()->Active());
        gRefuseBelow = 0;
    }
    {
        // No port joins UDP's, and 80 is refused too: the network is active
        // without a listener; HTTP still goes out.
        gOnlyPort80 = true;
        TNetwork N(nullptr, std::make_unique<TSTREAMClient>());
        N.SetBindAddress(Here);
        N.SetDefaultPort(static_cast<uint16_t>(37400 + getpid() % 1000));
        EXPECT_NO_THROW(N.SetActive(true));
        EXPECT_TRUE(N.Active());
        EXPECT_TRUE(N.UDPClient().Active());
        EXPECT_FALSE(N.StreamClient()->Active());
        EXPECT_TRUE(dynamic_cast<TSTREAMClient*>(N.StreamClient())->Running());
        gOnlyPort80 = false;
    }
    SetStreamBindFunctionForTesting(nullptr);
    FreeThreadMgr();
    FreeMultiNotifierManager();
}
