#include "uServerHelper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <sys/stat.h>

#include <zlib.h>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Tick.h"
#include "uGlobalFunc.h"
#include "uQXLog.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes Hex(const std::string& Text) {
    std::string Digits;
    for (char c : Text)
        if (c != ' ') Digits += c;
    const std::string Raw = HexToStr(Digits);
    EXPECT_FALSE(Raw.empty() && !Digits.empty()) << Text;
    return Bytes(Raw.begin(), Raw.end());
}

Bytes Compress(const Bytes& Plain) {
    uLongf Len = compressBound(static_cast<uLong>(Plain.size()));
    Bytes Out(Len);
    EXPECT_EQ(compress(Out.data(), &Len, Plain.data(), static_cast<uLong>(Plain.size())), Z_OK);
    Out.resize(Len);
    return Out;
}

Bytes Concat(std::initializer_list<Bytes> Parts) {
    Bytes Out;
    for (const Bytes& p : Parts)
        Out.insert(Out.end(), p.begin(), p.end());
    return Out;
}

const uint32_t Ip1 = MakeIP(10, 0, 0, 1);
const uint32_t Ip2 = MakeIP(10, 0, 0, 2);
const uint32_t Ip3 = MakeIP(10, 0, 0, 3);
const uint32_t Ip4 = MakeIP(10, 0, 0, 4);
const uint32_t AckIp = MakeIP(10, 0, 0, 5);
const uint32_t TransferIp = MakeIP(10, 0, 0, 9);
const uint32_t RelayIp = MakeIP(10, 0, 0, 10);

// A table reply, inflated, written from the reply's layout: serial 7, one
// recommend item, four groups (12 with two lists, 1 with one, 2 without
// lists, 3 with an empty list), one transfer server, one relay, one ACK server.
const char* const ReplyHeader = "9000 44332211 07000000 0100 010203";
const char* const ReplyTable = "0400"
                               "0c00 02"
                               "  01 0a000001 6122 6222 5000 01 02 05 06"
                               "  02 0a000002 6122 6222 5000 01 03 00 00  0a000003 6122 6222 5000 02 00 00 00"
                               "0100 01"
                               "  01 0a000004 6122 0000 0000 01 00 00 00"
                               "0200 00"
                               "0300 01 00"
                               "01 0a000009 5000 03 04 070809 02 6162 00"
                               "01 0a00000a 6122 03 05 000000 00 00"
                               "01 0a000005 6122 6222 5000 01 00 00 00";

Bytes FullReply() {
    return Concat({Hex(ReplyHeader), Hex(ReplyTable)});
}

// The header with another serial and server time, then Table.
constexpr uint32_t LaterTime = 0x11223355;
Bytes ReplyWithSerial(uint32_t Serial, const Bytes& Table, uint32_t Time = LaterTime) {
    Bytes Header = Hex(ReplyHeader);
    std::memcpy(Header.data() + 2, &Time, 4);
    std::memcpy(Header.data() + 6, &Serial, 4);
    return Concat({Header, Table});
}

class TFakeNetwork : public IServerNetwork {
public:
    struct TAnswer {
        bool Answered = true;
        Bytes Reply;
        uint32_t FromIPv4 = 0;
        uint16_t FromPort = 0;
    };
    struct TRequest {
        uint32_t IPv4;
        uint16_t Port;
        uint32_t TimeoutMs;
        Bytes Data;
    };

    uint8_t GetProxyKind() const override { return Kind; }
    bool GetUdpUsable() const override { return UdpUsable; }
    bool RequestDatagram(uint32_t IPv4, uint16_t Port, uint32_t TimeoutMs, const void* Data, int32_t Len,
                         std::vector<uint8_t>& Reply, uint32_t& FromIPv4, uint16_t& FromPort) override {
        const auto* p = static_cast<const uint8_t*>(Data);
        Requests.push_back({IPv4, Port, TimeoutMs, Bytes(p, p + Len)});
        if (Answers.empty()) return false;
        TAnswer a = Answers.front();
        Answers.pop_front();
        Reply = a.Reply;
        FromIPv4 = a.FromIPv4;
        FromPort = a.FromPort;
        return a.Answered;
    }

    uint8_t Kind = ProxyKindNone;
    bool UdpUsable = true;
    std::deque<TAnswer> Answers;
    std::vector<TRequest> Requests;
};

TServerEntry Server(uint32_t IPv4, uint16_t Udp, uint8_t LineNo = 0, uint8_t Operator = 1) {
    TServerEntry e;
    e.IPv4 = IPv4;
    e.UdpPort = Udp;
    e.TcpPort = static_cast<uint16_t>(Udp + 1);
    e.HttpPort = 80;
    e.LineNo = LineNo;
    e.Operator = Operator;
    return e;
}

TServices WithoutLevels(TServices s) {
    for (TRecommendEntry& e : s.RecommendTables)
        e.Level = 0;
    return s;
}

// The level of a SID's record; 0 when there is none.
uint8_t LevelOf(const TServerHelper& h, uint16_t SID) {
    for (const TSidRecord& r : h.SidRecords())
        if (r.SID == SID) return r.Level;
    return 0;
}

class ServerHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        Dir = fs::temp_directory_path() / ("lodra-serverhelper-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(Dir);
        fs::create_directories(Dir / "user");
        Platform::SetPathRootsForTesting(Dir.string(), (Dir / "user").string());
    }
    void TearDown() override {
        Platform::SetPathRootsForTesting("", "");
        fs::remove_all(Dir);
    }

    fs::path SvcPath() const { return Dir / ServicesFileName; }
    fs::path CfgPath() const { return Dir / NetworkConfigFileName; }
    std::string ReadFile(const fs::path& p) const {
        std::string s;
        Platform::ReadWholeFile(p.string(), s);
        return s;
    }
    void WriteTable(const TServerEntry& Ack, const TServices& S) const {
        ASSERT_TRUE(Platform::WriteFileAtomic(SvcPath().string(), EncodeServices(Ack, S)));
    }
    // A helper whose table is the full reply, as the answer of AckIp.
    std::unique_ptr<TServerHelper> Filled() {
        auto h = std::make_unique<TServerHelper>(nullptr);
        const Bytes r = Compress(FullReply());
        h->AcceptAckReply(Server(AckIp, 8801), PortIndexUdp, r.data(), static_cast<int32_t>(r.size()), 30);
        return h;
    }

    fs::path Dir;
};

TEST(ServerHelperFormats, LatencyLevels) {
    const std::pair<int32_t, uint8_t> Cases[] = {
        {0, 1},     {50, 1},     {51, 2},     {100, 2},    {101, 3},    {500, 4},
        {1000, 5},  {1500, 6},   {2500, 7},   {3500, 8},   {5000, 9},   {6500, 10},
        {8000, 11}, {10000, 12}, {12000, 13}, {15000, 14}, {15001, 15}, {-1, 15}};
    for (auto [Ms, Level] : Cases)
        EXPECT_EQ(LatencyLevel(Ms), Level) << Ms;
}

TEST(ServerHelperFormats, AckRequestBytes) {
    const auto r = BuildAckRequest(0x01020304);
    EXPECT_EQ(Bytes(r.begin(), r.end()), Hex("0900 00000000 00190000 04030201"));
}

TEST(ServerHelperFormats, ReplyItemsLandInTheirFields) {
    const Bytes r = Compress(FullReply());
    TAckReply a;
    DecodeAckReply(r.data(), static_cast<int32_t>(r.size()), 0, a);
    ASSERT_TRUE(a.HasTable);
    EXPECT_EQ(a.ServerTime, 0x11223344u);
    EXPECT_EQ(a.Serial, 7u);
    ASSERT_EQ(a.Recommend.size(), 1u);
    EXPECT_EQ(a.Recommend[0], (TRecommendEntry{0x0102, 3}));
    const TServices& t = a.Table;
    EXPECT_EQ(t.Serial, 7u);
    ASSERT_EQ(t.ServerGroup.size(), 4u);
    EXPECT_EQ(t.ServerGroup[0].GroupID, 12u);
    ASSERT_EQ(t.ServerGroup[0].Lists.size(), 2u);
    const TServerEntry& e = t.ServerGroup[0].Lists[0].at(0);
    EXPECT_EQ(e.IPv4, Ip1);
    EXPECT_EQ(e.UdpPort, 8801);
    EXPECT_EQ(e.TcpPort, 8802);
    EXPECT_EQ(e.HttpPort, 80);
    EXPECT_EQ(e.Operator, 1);
    EXPECT_EQ(e.LineNo, 2);
    EXPECT_EQ(e.SID(), 0x0102);
    EXPECT_EQ(e.Extra, 5);
    EXPECT_EQ(e.Flag, 6);
    EXPECT_EQ(t.ServerGroup[0].Lists[1].size(), 2u);
    EXPECT_TRUE(t.ServerGroup[2].Lists.empty());
    ASSERT_EQ(t.ServerGroup[3].Lists.size(), 1u);
    EXPECT_TRUE(t.ServerGroup[3].Lists[0].empty());
    // Transfer servers come first in the reply.
    ASSERT_EQ(t.TransferServers.Lists.size(), 1u);
    const TRelayEntry& x = t.TransferServers.Lists[0].at(0);
    EXPECT_EQ(x.IPv4, TransferIp);
    EXPECT_EQ(x.Port, 80);
    EXPECT_EQ(x.Operator, 3);
    EXPECT_EQ(x.LineNo, 4);
    EXPECT_EQ(x.Extra, (std::array<uint8_t, 3>{7, 8, 9}));
    EXPECT_EQ(x.Text1, "ab");
    EXPECT_EQ(x.Text2, "");
    ASSERT_EQ(t.RelayServers.Lists.size(), 1u);
    EXPECT_EQ(t.RelayServers.Lists[0].at(0).IPv4, RelayIp);
    ASSERT_EQ(t.AckServers.Lists.size(), 1u);
    EXPECT_EQ(t.AckServers.Lists[0].at(0).IPv4, AckIp);
}

TEST(ServerHelperFormats, ServicesFileBytes) {
    TServerEntry Ack = Server(AckIp, 8801);
    Ack.PortIndex = PortIndexTcp;
    TServices s;
    s.Serial = 7;
    s.RecommendTables = {{0x0102, 3}};
    TServerEntry e = Server(Ip1, 8801, 2, 1);
    e.Flag = 6;
    e.Preference = 1;
    e.Extra = 5;
    s.ServerGroup = {{12, {{e}}}};
    TRelayEntry r;
    r.LineNo = 4;
    r.Operator = 3;
    r.IPv4 = TransferIp;
    r.Port = 80;
    r.Text1 = "ab";
    r.Extra = {7, 8, 9};
    s.TransferServers.Lists = {{r}};
    s.AckServers.Lists = {{Ack}};
    const Bytes Want = Hex("0000 00 01 0a000005 6122 6222 5000 01 00 00 00" // current ACK server
                           "0100 07000000"                                  // version, serial
                           "0100 00000201 03"                               // recommend table
                           "0100 0c000000 0100 0100"                        // group 12: one list of one
                           "  0000 02 01 0a000001 6122 6222 5000 00 06 01 05"
                           "0000"                                                   // no relays
                           "0100 0100 00000403 0a000009 5000 0200 6162 0000 070809" // one transfer server
                           "ffffffff 0100 0100"                                     // ACK servers
                           "  0000 00 01 0a000005 6122 6222 5000 01 00 00 00");
    const std::string Bytes_ = EncodeServices(Ack, s);
    EXPECT_EQ(Bytes(Bytes_.begin(), Bytes_.end()), Want);

    TServerEntry ReadAck;
    TServices Read;
    DecodeServices(std::string(Want.begin(), Want.end()), ReadAck, Read);
    EXPECT_EQ(ReadAck, Ack);
    EXPECT_EQ(Read, s);
}

TEST(ServerHelperFormats, SidRecordText) {
    TSidRecord r;
    r.SID = 0x0102;
    r.Why = WhyTransferForTcp;
    r.Level = 3;
    r.Style = csHTTPQXTransfer;
    r.Transfer.LineNo = 4;
    r.Transfer.Operator = 3;
    r.Transfer.IPv4 = TransferIp;
    r.Transfer.Port = 80;
    r.Transfer.Text1 = "ab";
    r.Transfer.Extra = {7, 8, 9};
    const std::string Want = "01000000"
                             "0201"
                             "0201"
                             "03"
                             "07"
                             "00000403"
                             "0A000009"
                             "5000"
                             "0200"
                             "6162"
                             "0000"
                             "070809";
    EXPECT_EQ(EncodeSidRecord(r), Want);

    const TSidRecord Back = DecodeSidRecord(Want);
    EXPECT_EQ(Back.SID, 0x0102);
    EXPECT_EQ(Back.Why, WhyTransferForTcp);
    EXPECT_EQ(Back.Level, 3);
    EXPECT_EQ(Back.Style, csHTTPQXTransfer);
    EXPECT_EQ(Back.Transfer, r.Transfer);

    // Not whole hex, a wrong mark, or cut short: an empty record.
    for (const std::string& Bad : {std::string("ZZ") + Want.substr(2), "02000000" + Want.substr(8),
                                   Want.substr(0, Want.size() - 2), Want.substr(1), std::string()}) {
        const TSidRecord e = DecodeSidRecord(Bad);
        EXPECT_EQ(e.SID, EmptySID) << Bad;
        EXPECT_TRUE(e.Servers.empty());
    }
}

TEST_F(ServerHelperTest, AckReplyFillsTableAndFile) {
    Platform::TScopedFakeClock Clock(1000);
    TFakeNetwork Net;
    TServerHelper h(nullptr);
    h.SetNetwork(&Net);
    EXPECT_EQ(h.GetServerTime(), 0u);
    const TServerEntry Ack = Server(AckIp, 8801);
    Net.Answers.push_back({true, Compress(FullReply()), AckIp, 8801});
    int32_t Latency = 0;
    ASSERT_TRUE(h.AckUdp(Ack, Latency));

    ASSERT_EQ(Net.Requests.size(), 1u);
    EXPECT_EQ(Net.Requests[0].Data, Hex("0900 00000000 00190000 00000000"));
    EXPECT_EQ(Net.Requests[0].TimeoutMs, AckUdpTimeoutMs);
    EXPECT_EQ(h.Services().Serial, 7u);
    EXPECT_EQ(h.CurrentAckServer(), Ack);
    EXPECT_TRUE(h.ReportDue());
    Clock.clock.Advance(2500);
    EXPECT_EQ(h.GetServerTime(), 0x11223344u + 2);

    // The file holds the table as it came (the recommend levels as the
    // servers gave them); a second helper starts from it.
    TServerHelper Again(nullptr);
    EXPECT_EQ(WithoutLevels(Again.Services()), WithoutLevels(h.Services()));
    EXPECT_EQ(Again.Services().RecommendTables.at(0).Level, 3);
    EXPECT_EQ(Again.CurrentAckServer(), Ack);

    // The next request names the serial; an answer with that serial keeps the table.
    Net.Answers.push_back({true, Compress(ReplyWithSerial(7, {})), AckIp, 8801});
    const TServices Before = h.Services();
    ASSERT_TRUE(h.AckUdp(Ack, Latency));
    EXPECT_EQ(Net.Requests[1].Data, Hex("0900 00000000 00190000 07000000"));
    EXPECT_EQ(WithoutLevels(h.Services()), WithoutLevels(Before));
    // Its recommend item merged into the line's level, which the table follows.
    EXPECT_EQ(LevelOf(h, 0x0102), 3);
    EXPECT_EQ(h.Services().RecommendTables.at(0).Level, 3);
}

TEST_F(ServerHelperTest, SameSerialKeepsTableAndUpdatesTime) {
    Platform::TScopedFakeClock Clock(5000);
    auto h = Filled();
    const TServices Before = h->Services();
    // Same serial, and a full table behind it that must not be read.
    Bytes Later = FullReply();
    const uint32_t Time = 0x11223399;
    std::memcpy(Later.data() + 2, &Time, 4);
    Later[Later.size() - ServerItemSize + 3] = 0x99; // another ACK server's address in the unread part
    const Bytes r = Compress(Later);
    EXPECT_TRUE(h->ParseServerReply(r.data(), static_cast<int32_t>(r.size()), 40));
    EXPECT_EQ(h->Services(), Before);
    EXPECT_EQ(h->GetServerTime(), Time);
    EXPECT_EQ(h->AckLatency(), 40);
}

TEST_F(ServerHelperTest, ReplyOnlyFromTheAskedServer) {
    TFakeNetwork Net;
    TServerHelper h(nullptr);
    h.SetNetwork(&Net);
    const TServerEntry Ack = Server(AckIp, 8801);
    // Another address, the right address from another port, then no answer at all.
    Net.Answers.push_back({true, Compress(FullReply()), Ip1, 8801});
    Net.Answers.push_back({true, Compress(FullReply()), AckIp, 8802});
    Net.Answers.push_back({false, {}, 0, 0});
    int32_t Latency = 0;
    EXPECT_FALSE(h.AckUdp(Ack, Latency));
    EXPECT_EQ(Net.Requests.size(), static_cast<size_t>(AckUdpTries));
    EXPECT_EQ(h.Services(), TServices{});
    EXPECT_FALSE(fs::exists(SvcPath()));
    EXPECT_EQ(h.CurrentAckServer(), TServerEntry{});
    EXPECT_EQ(h.GetServerTime(), 0u);

    // The asked server's answer on a later try counts.
    Net.Answers.push_back({true, Compress(FullReply()), Ip1, 8801});
    Net.Answers.push_back({true, Compress(FullReply()), AckIp, 8801});
    EXPECT_TRUE(h.AckUdp(Ack, Latency));
    EXPECT_EQ(h.Services().Serial, 7u);
}

TEST_F(ServerHelperTest, MalformedRepliesLeaveTableAckServerAndFile) {
    std::string NineServers = "0100 0c00 01 09";
    for (int i = 0; i < 9; ++i)
        NineServers += " 0a000001 6122 6222 5000 01 02 00 00";
    NineServers += "00 00 00";
    std::string ManyGroups = "4100";
    for (int i = 0; i < 65; ++i)
        ManyGroups += " 0c00 00";
    ManyGroups += "00 00 00";
    struct TCase {
        const char* Name;
        Bytes Inflated;
        bool HeaderTaken; // the server time and report flag are taken before the fault
    };
    const TCase Cases[] = {
        {"one extra byte", ReplyWithSerial(8, Concat({Hex(ReplyTable), Hex("00")})), true},
        {"nine servers in a list", ReplyWithSerial(8, Hex(NineServers)), true},
        {"65 groups", ReplyWithSerial(8, Hex(ManyGroups)), true},
        {"list count past the end",
         ReplyWithSerial(8, Hex("0100 0c00 02 01 0a000001 6122 6222 5000 01 02 00 00")), true},
        {"server count past the end",
         ReplyWithSerial(8, Hex("0100 0c00 01 02 0a000001 6122 6222 5000 01 02 00 00")), true},
        {"relay text past the end", ReplyWithSerial(8, Hex("0000 01 0a000009 5000 03 04 070809 05 6162")),
         true},
        {"ACK items missing", ReplyWithSerial(8, Hex("0000 00 00")), true},
        {"recommend count past the end", Hex("9000 55332211 08000000 0500 010203"), false},
        {"no whole header", Hex("9000 55332211 0800"), false},
    };
    for (const TCase& c : Cases) {
        SCOPED_TRACE(c.Name);
        Platform::TScopedFakeClock Clock(0);
        auto h = Filled();
        const TServices Before = h->Services();
        const TServerEntry AckBefore = h->CurrentAckServer();
        const std::string FileBefore = ReadFile(SvcPath());
        const uint32_t TimeBefore = h->GetServerTime();
        TFakeNetwork Net;
        h->SetNetwork(&Net);
        const TServerEntry Other = Server(Ip4, 9901);
        Net.Answers.push_back({true, Compress(c.Inflated), Ip4, 9901});
        int32_t Latency = 0;
        EXPECT_THROW(h->AckUdp(Other, Latency), Platform::EAssertionFailed);
        EXPECT_EQ(h->Services(), Before);
        EXPECT_EQ(h->CurrentAckServer(), AckBefore);
        EXPECT_EQ(ReadFile(SvcPath()), FileBefore);
        if (c.HeaderTaken)
            EXPECT_EQ(h->GetServerTime(), LaterTime);
        else
            EXPECT_EQ(h->GetServerTime(), TimeBefore);
    }
}

TEST_F(ServerHelperTest, RepliesThatAreNotTables) {
    auto h = Filled();
    const TServices Before = h->Services();
    // Not zlib; zlib cut short; another status word; another serial with nothing after the items.
    const Bytes Raw = FullReply();
    Bytes Cut = Compress(FullReply());
    Cut.resize(Cut.size() / 2);
    EXPECT_THROW(h->ParseServerReply(Raw.data(), static_cast<int32_t>(Raw.size()), 1), EZDecompressionError);
    EXPECT_THROW(h->ParseServerReply(Cut.data(), static_cast<int32_t>(Cut.size()), 1), EZDecompressionError);
    const Bytes Other = Compress(Hex("9100 44332211"));
    EXPECT_FALSE(h->ParseServerReply(Other.data(), static_cast<int32_t>(Other.size()), 1));
    const Bytes Empty = Compress(ReplyWithSerial(9, {}));
    EXPECT_TRUE(h->ParseServerReply(Empty.data(), static_cast<int32_t>(Empty.size()), 1));
    EXPECT_EQ(h->Services(), Before);
}

TEST_F(ServerHelperTest, RoutesByCommandAndKey) {
    auto h = Filled();
    uint16_t Port;
    uint32_t IP;
    // Command 9 lies in group 12 (two lists): the key picks the list.
    ASSERT_TRUE(h->GetRoute(0, 9, Port, IP));
    EXPECT_EQ(IP, Ip1);
    EXPECT_EQ(Port, 8801);
    ASSERT_TRUE(h->GetRoute(3, 15, Port, IP));
    EXPECT_EQ(IP, Ip2);
    EXPECT_EQ(h->GetListCount(9), 2);
    ASSERT_TRUE(h->GetRoute(12345, 4, Port, IP)); // group 1
    EXPECT_EQ(IP, Ip4);
    ASSERT_TRUE(h->GetSecondAddress(1, 9, Port, IP));
    EXPECT_EQ(IP, Ip2);
    ASSERT_TRUE(h->GetThirdAddress(1, 9, Port, IP));
    EXPECT_EQ(IP, Ip3);

    // No route: no group for the command, a group missing from the table, a
    // group without lists, a list without servers, a list without a third entry.
    struct TNone {
        uint64_t Key;
        uint16_t Command;
    };
    for (TNone n :
         {TNone{0, 271}, TNone{0, 161}, TNone{0, 0}, TNone{0, 12}, TNone{0, 5}, TNone{7, 1}, TNone{7, 17}}) {
        EXPECT_FALSE(h->GetRoute(n.Key, n.Command, Port, IP)) << n.Command;
        EXPECT_EQ(Port, 0);
        EXPECT_EQ(IP, 0u);
        EXPECT_FALSE(h->GetSecondAddress(n.Key, n.Command, Port, IP)) << n.Command;
    }
    EXPECT_FALSE(h->GetThirdAddress(0, 9, Port, IP));
    EXPECT_EQ(h->GetListCount(1), 0);
    EXPECT_EQ(h->GetListCount(271), 0);

    // An empty table routes nothing.
    fs::remove(SvcPath());
    TServerHelper Empty(nullptr);
    EXPECT_FALSE(Empty.GetRoute(0, 9, Port, IP));
    EXPECT_EQ(Empty.GetListCount(9), 0);
}

TEST_F(ServerHelperTest, RoutePortByProxyKind) {
    TServerEntry e = Server(Ip1, 1001);
    e.TcpPort = 1002;
    e.HttpPort = 1003;
    struct TCase {
        uint8_t Kind;
        bool Udp;
        uint8_t Index;
        uint16_t Http;
        uint16_t Want;
    };
    const TCase Cases[] = {
        {ProxyKindSocks5, false, PortIndexHttp, 1003, 1001},
        {ProxyKindHttp, true, PortIndexUdp, 1003, 1002},
        {ProxyKindHttp, true, PortIndexTcp, 1003, 1002},
        {ProxyKindHttp, true, PortIndexHttp, 1003, 1003},
        {ProxyKindHttp, true, PortIndexHttp, 0, 1002}, // the index names port 0: TCP
        {ProxyKindBrowser, true, 5, 1003, 1001},       // an index above 2 names the UDP port
        {ProxyKindNone, true, PortIndexHttp, 1003, 1001},
        {ProxyKindNone, false, PortIndexHttp, 1003, 1003},
        {ProxyKindNone, false, PortIndexUdp, 1003, 1002},
        {7, true, PortIndexTcp, 1003, 1002},
        {7, true, PortIndexUdp, 1003, 1001},
    };
    TFakeNetwork Net;
    for (const TCase& c : Cases) {
        e.PortIndex = c.Index;
        e.HttpPort = c.Http;
        TServices s;
        s.ServerGroup = {{12, {{e}}}};
        WriteTable(TServerEntry{}, s);
        TServerHelper h(nullptr);
        h.SetNetwork(&Net);
        Net.Kind = c.Kind;
        Net.UdpUsable = c.Udp;
        uint16_t Port;
        uint32_t IP;
        EXPECT_TRUE(h.GetRoute(0, 9, Port, IP));
        EXPECT_EQ(Port, c.Want) << int(c.Kind) << " " << c.Udp << " " << int(c.Index);
    }

    // Port 0 is no route, and logged.
    e.UdpPort = 0;
    TServices s;
    s.ServerGroup = {{12, {{e}}}};
    WriteTable(TServerEntry{}, s);
    TServerHelper h(nullptr);
    h.SetNetwork(&Net);
    Net.Kind = ProxyKindSocks5;
    uint16_t Port;
    uint32_t IP;
    EXPECT_FALSE(h.GetRoute(0, 9, Port, IP));
    const auto Log = QXLog().Entries();
    ASSERT_FALSE(Log.empty());
    EXPECT_EQ(Log.back().Text, "Port Error: NetType -> 1 IP -> 10.0.0.1");
}

TEST_F(ServerHelperTest, RouteTakesThePreferredEntry) {
    TServerEntry a = Server(Ip1, 1001), b = Server(Ip2, 1001), c = Server(Ip3, 1001);
    c.Preference = 1;
    TServices s;
    s.ServerGroup = {{12, {{a, b, c}}}};
    WriteTable(TServerEntry{}, s);
    TServerHelper h(nullptr);
    uint16_t Port;
    uint32_t IP;
    ASSERT_TRUE(h.GetRoute(0, 9, Port, IP));
    EXPECT_EQ(IP, Ip3);
}

TEST_F(ServerHelperTest, BrokenOrShortServicesFile) {
    { auto h = Filled(); }
    const std::string Good = ReadFile(SvcPath());
    // Shorter than one entry: ignored, the default ACK server stays.
    TServerHelperSettings Settings;
    Settings.DefaultAckServer = Server(Ip4, 8801);
    ASSERT_TRUE(Platform::WriteFileAtomic(SvcPath().string(), Good.substr(0, ServerEntrySize - 1)));
    EXPECT_EQ(TServerHelper(nullptr, Settings).CurrentAckServer(), Settings.DefaultAckServer);
    // Cut inside the table, or a list of 9 servers: the table is cleared.
    std::string TooMany = Good;
    // Entry, version, serial, one recommend entry, group count, group 12's
    // number and list count: then the first list's server count.
    const size_t ServerCountAt = ServerEntrySize + 2 + 4 + 2 + 5 + 2 + 4 + 2;
    TooMany[ServerCountAt] = 9;
    for (const std::string& Bad : {Good.substr(0, Good.size() - 1), TooMany}) {
        ASSERT_TRUE(Platform::WriteFileAtomic(SvcPath().string(), Bad));
        TServerHelper h(nullptr, Settings);
        EXPECT_EQ(h.Services(), TServices{});
        EXPECT_EQ(h.CurrentAckServer(), Settings.DefaultAckServer);
        uint16_t Port;
        uint32_t IP;
        EXPECT_FALSE(h.GetRoute(0, 9, Port, IP));
    }
}

TEST_F(ServerHelperTest, FilesAreReplacedNotRewritten) {
    auto h = Filled();
    h->SetGatewayMac({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
    ASSERT_TRUE(h->SaveSIDs(Platform::EncodeDateTime(2024, 5, 6, 7, 8, 9, 0)));
    struct stat Svc1, Cfg1;
    ASSERT_EQ(stat(SvcPath().c_str(), &Svc1), 0);
    ASSERT_EQ(stat(CfgPath().c_str(), &Cfg1), 0);
    // A reader that opened the old files keeps reading them whole.
    const std::string OldSvc = ReadFile(SvcPath());
    FILE* Held = fopen(SvcPath().c_str(), "rb");
    ASSERT_NE(Held, nullptr);

    ASSERT_TRUE(h->SaveServices());
    ASSERT_TRUE(h->SaveSIDs(Platform::EncodeDateTime(2024, 5, 7, 7, 8, 9, 0)));
    struct stat Svc2, Cfg2;
    ASSERT_EQ(stat(SvcPath().c_str(), &Svc2), 0);
    ASSERT_EQ(stat(CfgPath().c_str(), &Cfg2), 0);
    EXPECT_NE(Svc1.st_ino, Svc2.st_ino);
    EXPECT_NE(Cfg1.st_ino, Cfg2.st_ino);
    std::string Seen(OldSvc.size() + 1, '\0');
    Seen.resize(fread(Seen.data(), 1, Seen.size(), Held));
    fclose(Held);
    EXPECT_EQ(Seen, OldSvc);
    // Nothing but the two files is left in the folder.
    std::vector<std::string> Names;
    for (const auto& e : fs::directory_iterator(Dir))
        if (e.is_regular_file()) Names.push_back(e.path().filename().string());
    std::sort(Names.begin(), Names.end());
    EXPECT_EQ(Names, (std::vector<std::string>{NetworkConfigFileName, ServicesFileName}));
}

TEST_F(ServerHelperTest, SidRecordsFollowTheTable) {
    auto h = Filled();
    // One record per SID of the table's servers and ACK servers.
    std::map<uint16_t, size_t> Servers;
    for (const TSidRecord& r : h->SidRecords()) {
        Servers[r.SID] = r.Servers.size();
        EXPECT_EQ(r.Level, UnknownLevel);
        EXPECT_EQ(r.Style, csNULL);
    }
    EXPECT_EQ(Servers, (std::map<uint16_t, size_t>{{0x0102, 1}, {0x0103, 1}, {0x0200, 1}, {0x0100, 2}}));
    uint8_t Style = 9;
    TRelayEntry Transfer;
    Transfer.Port = 1;
    EXPECT_TRUE(h->GetStyleOf(AckIp, Style, Transfer));
    EXPECT_EQ(Style, csNULL);
    EXPECT_FALSE(h->GetStyleOf(MakeIP(10, 9, 9, 9), Style, Transfer));
    EXPECT_EQ(Transfer, TRelayEntry{});

    EXPECT_TRUE(h->IsServer(Ip3));
    EXPECT_FALSE(h->IsServer(AckIp));
    EXPECT_TRUE(h->IsRelayServer(RelayIp));
    EXPECT_FALSE(h->IsRelayServer(TransferIp));
    EXPECT_TRUE(h->IsKnownServer(AckIp));
    EXPECT_FALSE(h->IsKnownServer(TransferIp));
}

TEST_F(ServerHelperTest, LevelsMergeAndFailuresLower) {
    struct TCase {
        uint8_t Old, Given, Want;
    };
    for (TCase c : {TCase{UnknownLevel, 4, 4}, TCase{0, 4, 4}, TCase{6, 3, 4}, TCase{14, 15, 14}}) {
        auto h = Filled();
        if (c.Old != UnknownLevel) {
            TSidRecord r;
            r.SID = 0x0102;
            r.Level = c.Old;
            ASSERT_TRUE(Platform::WriteFileAtomic(
                CfgPath().string(), "[000000000000]\nSIDCount=1\nSID0=" + EncodeSidRecord(r) + "\n"));
            h = std::make_unique<TServerHelper>(nullptr);
            h->LoadSIDs();
            h->RebuildSIDs();
        }
        h->SetLevel(0x0102, c.Given);
        EXPECT_EQ(LevelOf(*h, 0x0102), c.Want) << int(c.Old) << " " << int(c.Given);
    }
    auto h = Filled();
    EXPECT_THROW(h->SetLevel(EmptySID, 3), Platform::EAssertionFailed);
    h->SetLevel(0x7777, 3); // no such record: nothing

    // Failures: 7 from unknown, then halfway to 7, and the recommend table follows.
    const std::pair<uint8_t, uint8_t> Failures[] = {{UnknownLevel, 7}, {1, 4}, {15, 11}};
    for (auto [Old, Want] : Failures) {
        auto f = Filled();
        if (Old != UnknownLevel) f->SetLevel(0x0102, Old);
        f->ReportFailure(Ip1);
        EXPECT_EQ(LevelOf(*f, 0x0102), Want) << int(Old);
        EXPECT_EQ(f->Services().RecommendTables.at(0), (TRecommendEntry{0x0102, Want}));
    }
}

TEST_F(ServerHelperTest, NetworkConfigSection) {
    const TMacAddress Mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    const std::string Section = "001A2B3C4D5E";
    auto h = Filled();
    h->SetGatewayMac(Mac);
    ASSERT_TRUE(h->SaveSIDs(Platform::EncodeDateTime(2024, 5, 6, 7, 8, 9, 0)));
    Platform::TMemIniFile Ini(CfgPath().string());
    EXPECT_EQ(Ini.ReadString(Section, "ChangeDateTime", ""), "2024-05-06 07:08:09");
    EXPECT_EQ(Ini.ReadString(Section, "NetworkStyle", ""), "0");
    EXPECT_EQ(Ini.ReadString(Section, "FoceTransfer", ""), "0");
    EXPECT_EQ(Ini.ReadString(Section, "SIDCount", ""), "4");
    const auto Records = h->SidRecords();
    for (size_t i = 0; i < Records.size(); ++i)
        EXPECT_EQ(Ini.ReadString(Section, "SID" + std::to_string(i), ""), EncodeSidRecord(Records[i]));

    // Read back: the records, the date and the saved values.
    auto g = std::make_unique<TServerHelper>(nullptr);
    g->SetGatewayMac(Mac);
    g->LoadSIDs();
    EXPECT_EQ(g->SidRecords().size(), 4u);
    EXPECT_EQ(g->LastReportDate(), Platform::EncodeDateTime(2024, 5, 6, 7, 8, 9, 0));
    EXPECT_EQ(g->SavedNetworkStyle(), 0);
    EXPECT_FALSE(g->SavedForceTransfer());
}

TEST_F(ServerHelperTest, OlderAndBrokenConfigLines) {
    const std::string Section = "001A2B3C4D5E";
    TSidRecord Kept;
    Kept.SID = 0x0102;
    Kept.Level = 5;
    Kept.Style = csUDP;
    TSidRecord Stale;
    Stale.SID = 0x0999; // no server of the table has it
    Stale.Style = csHTTP;
    ASSERT_TRUE(Platform::WriteFileAtomic(
        CfgPath().string(), "[" + Section + "]\nChangeDateTime=garbage\nSIDCount=2000000000\nSID0=" +
                                EncodeSidRecord(Stale) + "\nSID1=NOTHEX\nACKCount=1\nACK0=" +
                                EncodeSidRecord(Kept) + "\nSID7=" + EncodeSidRecord(Kept) + "\n"));
    auto h = Filled();
    h->SetGatewayMac({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
    h->LoadSIDs();
    EXPECT_EQ(h->LastReportDate(), 0.0);
    h->RebuildSIDs();
    // The old "ACK" record joined its server; the stale and the broken ones went.
    std::map<uint16_t, uint8_t> Styles;
    for (const TSidRecord& r : h->SidRecords())
        Styles[r.SID] = r.Style;
    EXPECT_EQ(Styles, (std::map<uint16_t, uint8_t>{{0x0102, csUDP}, {0x0103, 0}, {0x0200, 0}, {0x0100, 0}}));
    uint8_t Style;
    TRelayEntry Transfer;
    ASSERT_TRUE(h->GetStyleOf(Ip1, Style, Transfer));
    EXPECT_EQ(Style, csUDP);

    ASSERT_TRUE(h->SaveSIDs(Platform::EncodeDateTime(2024, 1, 2, 3, 4, 5, 0)));
    Platform::TMemIniFile Ini(CfgPath().string());
    EXPECT_FALSE(Ini.ValueExists(Section, "ACKCount"));
    EXPECT_FALSE(Ini.ValueExists(Section, "ACK0"));
    EXPECT_FALSE(Ini.ValueExists(Section, "SID7"));
    EXPECT_EQ(Ini.ReadString(Section, "SIDCount", ""), "4");
}

TEST_F(ServerHelperTest, ReportDueOnLoad) {
    {
        auto h = Filled(); // writes the table, whose ACK server has SID 0x0100
    }
    const TMacAddress Mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    auto Config = [](const std::string& Section, uint8_t Style) {
        TSidRecord r;
        r.SID = 0x0100;
        r.Style = Style;
        return "[" + Section + "]\nSIDCount=1\nSID0=" + EncodeSidRecord(r) + "\n";
    };
    struct TCase {
        const char* Name;
        std::string File; // empty: no "Network.cfg"
        TMacAddress Gateway;
        bool Due;
    };
    const TCase Cases[] = {
        {"no file", "", Mac, true},
        {"decided", Config("001A2B3C4D5E", csUDP), Mac, false},
        {"ACK server's line undecided", Config("001A2B3C4D5E", csNULL), Mac, true},
        {"gateway unknown", Config("000000000000", csUDP), TMacAddress{}, true},
    };
    for (const TCase& c : Cases) {
        SCOPED_TRACE(c.Name);
        fs::remove(CfgPath());
        if (!c.File.empty()) {
            ASSERT_TRUE(Platform::WriteFileAtomic(CfgPath().string(), c.File));
        }
        TServerHelper h(nullptr);
        h.SetGatewayMac(c.Gateway);
        EXPECT_FALSE(h.ReportDue());
        h.LoadSIDs();
        EXPECT_EQ(h.ReportDue(), c.Due);
    }
}

TEST_F(ServerHelperTest, HelpersKeepTheirOwnTables) {
    TServerHelperSettings Settings;
    Settings.FallbackIPs = {MakeIP(127, 0, 0, 2), MakeIP(127, 0, 0, 3)};
    TServerHelper a(nullptr, Settings), b(nullptr);
    const Bytes r = Compress(FullReply());
    a.AcceptAckReply(Server(AckIp, 8801), PortIndexUdp, r.data(), static_cast<int32_t>(r.size()), 10);
    uint16_t Port;
    uint32_t IP;
    EXPECT_TRUE(a.GetRoute(0, 9, Port, IP));
    EXPECT_FALSE(b.GetRoute(0, 9, Port, IP));
    EXPECT_TRUE(a.IsKnownServer(MakeIP(127, 0, 0, 3)));
    EXPECT_FALSE(b.IsKnownServer(MakeIP(127, 0, 0, 3)));

    // The fallback servers: settings for the addresses, the rest built in.
    const auto F = a.FallbackServers();
    EXPECT_EQ(F[0].IPv4, MakeIP(127, 0, 0, 2));
    EXPECT_EQ(F[2].IPv4, 0u);
    const std::array<uint16_t, FallbackServerCount> Sids = {0x0100, 0x0101, 0x0102, 0x0103,
                                                            0x0104, 0x0105, 0x0300, 0x0200};
    const std::array<uint8_t, FallbackServerCount> Flags = {0, 0, 0, 1, 1, 0, 0, 1};
    const std::array<uint8_t, FallbackServerCount> Extras = {1, 2, 1, 2, 1, 2, 1, 3};
    for (int i = 0; i < FallbackServerCount; ++i) {
        EXPECT_EQ(F[i].SID(), Sids[i]) << i;
        EXPECT_EQ(F[i].Flag, Flags[i]) << i;
        EXPECT_EQ(F[i].Extra, Extras[i]) << i;
        EXPECT_EQ(F[i].UdpPort, 8801);
        EXPECT_EQ(F[i].TcpPort, 8801);
        EXPECT_EQ(F[i].HttpPort, 80);
    }
}

} // namespace
