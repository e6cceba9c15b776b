#include "uNetPacket.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

#include "Platform/Base/Exceptions.h"
#include "QXEncrypt.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Datagrams written byte by byte from the layout tables, with the checks and
// scrambling worked out by hand with an independent implementation.
//
// Kind 100: user id 0x01020304, sequence 7, payload 0B 00 'h' 'i'.
const Bytes Kind100 = {0x64, 0xEB, 0xF5, 0x43, 0x2A, 0x38, 0x79, 0xE5, 0x85,
                       0x89, 0xD1, 0xCE, 0x30, 0xFC, 0xA5, 0x39, 0x05};
// Kind 101: user id 123456, sequence 42, payload 01 00 AA BB CC.
const Bytes Kind101 = {0x65, 0xB2, 0x6A, 0x95, 0x43, 0x20, 0x3D, 0x54, 0xDF,
                       0x4D, 0xA8, 0xEF, 0x8E, 0x6F, 0x31, 0xD3, 0x05, 0xA5};
// Kind 50: body 01 00 00 00 03 00 'a' 'b' 'c' (block 1, three bytes).
const Bytes Kind50 = {0x32, 0x12, 0x1D, 0x48, 0x83, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x61, 0x62, 0x63};
// Kind 103: user id 5, sequence 6, payload 30 00 01 02.
const Bytes Kind103 = {0x67, 0xCB, 0xEF, 0xD8, 0xDD, 0x05, 0x00, 0x00, 0x00,
                       0x06, 0x00, 0x00, 0x00, 0x30, 0x00, 0x01, 0x02};
// Kind 51: low CRC word, two ignored bytes 77 66, body 09 09 09.
const Bytes Kind51 = {0x33, 0x8F, 0x1E, 0x77, 0x66, 0x09, 0x09, 0x09};
// Kind 105: user id 77, sequence 88, total 5 with bit 15 set, fragment 1 of
// 2, dword DEADBEEF, data 01 02.
const Bytes Kind105 = {0x69, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x83, 0x16,
                       0x3F, 0x99, 0x9B, 0x7E, 0x93, 0xD1, 0xF9, 0xC4, 0xC2, 0xD8,
                       0x3D, 0xD2, 0xF3, 0xDD, 0xA0, 0x4F, 0xCA, 0x65, 0xD0, 0x65};

Bytes Payload(const TDatagramInfo& Info) {
    return Bytes(Info.Payload, Info.Payload + Info.PayloadLength);
}

TEST(PacketLayout, BuildersWriteTheTableLayouts) {
    uint8_t Out[PacketBufferSize];
    int32_t Len = 0;
    const uint8_t P100[] = {0x0B, 0x00, 'h', 'i'};
    ASSERT_TRUE(BuildPacket100(Out, sizeof Out, 0x01020304, 7, P100, sizeof P100, Len));
    EXPECT_EQ(Bytes(Out, Out + Len), Kind100);

    const uint8_t P101[] = {0x01, 0x00, 0xAA, 0xBB, 0xCC};
    ASSERT_TRUE(BuildPacket101(Out, sizeof Out, 123456, 42, P101, sizeof P101, Len));
    EXPECT_EQ(Bytes(Out, Out + Len), Kind101);

    const uint8_t Body[] = {0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 'a', 'b', 'c'};
    ASSERT_TRUE(BuildBlockPacket(Out, sizeof Out, Body, sizeof Body, Len));
    EXPECT_EQ(Bytes(Out, Out + Len), Kind50);
}

TEST(PacketLayout, ChecksReadEveryKindDeliveredFromItsTable) {
    struct TCase {
        const char* Name;
        Bytes Datagram;
        int32_t UserID;
        uint32_t Sequence;
        Bytes Payload;
    };
    const TCase Cases[] = {
        {"100", Kind100, 0x01020304, 7, {0x0B, 0x00, 'h', 'i'}},
        {"101", Kind101, 123456, 42, {0x01, 0x00, 0xAA, 0xBB, 0xCC}},
        {"103", Kind103, 5, 6, {0x30, 0x00, 0x01, 0x02}},
        // Kinds 50 and 51 are delivered from byte 3 with their command over bytes 3-4.
        {"50", Kind50, 0, 0, {0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 'a', 'b', 'c'}},
        {"51", Kind51, 0, 0, {90, 0x00, 0x09, 0x09, 0x09}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        Bytes D = C.Datagram;
        TDatagramInfo Info;
        ASSERT_EQ(CheckDatagram(D.data(), static_cast<int32_t>(D.size()), Info), TDatagramAction::Deliver);
        EXPECT_EQ(Info.Kind, C.Datagram[0]);
        EXPECT_EQ(Info.UserID, C.UserID);
        EXPECT_EQ(Info.Sequence, C.Sequence);
        EXPECT_EQ(Payload(Info), C.Payload);
    }
}

TEST(PacketLayout, FragmentHeaderFields) {
    Bytes D = Kind105;
    TDatagramInfo Info;
    ASSERT_EQ(CheckDatagram(D.data(), static_cast<int32_t>(D.size()), Info), TDatagramAction::Fragment);
    EXPECT_EQ(Info.UserID, 77);
    EXPECT_EQ(Info.Sequence, 88u);
    EXPECT_EQ(Info.TotalWord, 0x8005);
    EXPECT_EQ(Info.FragmentIndex, 1);
    EXPECT_EQ(Info.FragmentCount, 2);
    EXPECT_EQ(Info.Extra, 0xDEADBEEFu);
    EXPECT_EQ(Payload(Info), (Bytes{0x01, 0x02}));
}

TEST(PacketLayout, DamagedOrUnknownDatagramsAreDropped) {
    for (const Bytes& Good : {Kind100, Kind101, Kind103, Kind50, Kind51, Kind105}) {
        SCOPED_TRACE(static_cast<int>(Good[0]));
        Bytes D = Good;
        D.back() ^= 0x01;
        TDatagramInfo Info;
        EXPECT_EQ(CheckDatagram(D.data(), static_cast<int32_t>(D.size()), Info), TDatagramAction::Drop);
    }
    Bytes Unknown = Kind101;
    Unknown[0] = 102;
    TDatagramInfo Info;
    EXPECT_EQ(CheckDatagram(Unknown.data(), static_cast<int32_t>(Unknown.size()), Info),
              TDatagramAction::Drop);
}

TEST(PacketLayout, ShortDatagramsAreDroppedBeforeAHeaderIsRead) {
    // Each datagram is cut from a buffer that has nothing behind it, so a read
    // past the given length would show under the address sanitizer.
    struct TCase {
        uint8_t Kind;
        int32_t Len;
    };
    const TCase Cases[] = {
        {PacketKindBlock, 1},     {PacketKindBlock, 4},     {PacketKindBlockAck, 4}, {PacketKindScheme1, 12},
        {PacketKindScheme1, 14}, // header, but no command word
        {PacketKindScheme2, 12},  {PacketKindScheme2, 14},  {PacketKindPlain, 12},   {PacketKindPlain, 14},
        {PacketKindFragment, 27}, {PacketKindNatProbe, 20}, {PacketKindScheme1, 0},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(testing::Message() << int(C.Kind) << " of " << C.Len);
        auto D = std::make_unique<uint8_t[]>(static_cast<size_t>(std::max(C.Len, 1)));
        std::memset(D.get(), 0, static_cast<size_t>(std::max(C.Len, 1)));
        D[0] = C.Kind;
        TDatagramInfo Info;
        EXPECT_EQ(CheckDatagram(D.get(), C.Len, Info), TDatagramAction::Drop);
    }
    // A 14-byte kind-103 datagram with a valid check still lacks a command word.
    Bytes Short = {PacketKindPlain, 0, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 0x30};
    const uint32_t Crc = CalcCrc32(Short.data() + 5, static_cast<int64_t>(Short.size()) - 5);
    std::memcpy(Short.data() + 1, &Crc, sizeof Crc);
    TDatagramInfo Info;
    EXPECT_EQ(CheckDatagram(Short.data(), static_cast<int32_t>(Short.size()), Info), TDatagramAction::Drop);
}

TEST(PacketLayout, NatProbeAnswerAndForwardRewrite) {
    Bytes Probe(NatProbeSize);
    for (int I = 0; I < NatProbeSize; ++I)
        Probe[I] = static_cast<uint8_t>(I + 1);
    Probe[0] = PacketKindNatProbe;
    TDatagramInfo Info;
    ASSERT_EQ(CheckDatagram(Probe.data(), NatProbeSize, Info), TDatagramAction::NatProbe);
    MakeNatProbeAnswer(Probe.data());
    const Bytes Answer = {110, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 0, 0, 0, 0};
    EXPECT_EQ(Probe, Answer);

    // Forward request to 10.1.2.3:8801 (0x2261); after the rewrite the flags
    // say "forwarded" and bytes 2-7 name the first sender 1.2.3.4:7000 (0x1B58).
    Bytes F = Kind105;
    F[1] = FragmentFlagForwardRequest;
    const Bytes Target = {10, 1, 2, 3, 0x61, 0x22};
    std::copy(Target.begin(), Target.end(), F.begin() + 2);
    ASSERT_EQ(CheckDatagram(F.data(), static_cast<int32_t>(F.size()), Info), TDatagramAction::Forward);
    EXPECT_EQ(Info.AddressIP, MakeIP(10, 1, 2, 3));
    EXPECT_EQ(Info.AddressPort, 8801);
    MakeForwardedFragment(F.data(), MakeIP(1, 2, 3, 4), 7000);
    EXPECT_EQ(Bytes(F.begin(), F.begin() + 8), (Bytes{0x69, 0x02, 1, 2, 3, 4, 0x58, 0x1B}));
    EXPECT_TRUE(std::equal(F.begin() + 8, F.end(), Kind105.begin() + 8));
    // The forwarded datagram checks like any fragment at its target.
    ASSERT_EQ(CheckDatagram(F.data(), static_cast<int32_t>(F.size()), Info), TDatagramAction::Fragment);
    EXPECT_EQ(Info.AddressIP, MakeIP(1, 2, 3, 4));
    EXPECT_EQ(Info.AddressPort, 7000);
}

TEST(PacketLayout, PayloadLimits) {
    std::vector<uint8_t> Data(MaxIdPacketPayload + 1, 0x5A);
    uint8_t Out[PacketBufferSize];
    int32_t Len = 0;
    EXPECT_TRUE(BuildPacket100(Out, sizeof Out, 1, 1, Data.data(), MaxIdPacketPayload, Len));
    EXPECT_EQ(Len, 1432);
    try {
        BuildPacket100(Out, sizeof Out, 1, 1, Data.data(), MaxIdPacketPayload + 1, Len);
        ADD_FAILURE() << "no exception";
    } catch (const Platform::Exception& E) {
        EXPECT_STREQ(E.what(), "Send2 too long");
    }
    try {
        BuildPacket101(Out, sizeof Out, 1, 1, Data.data(), MaxIdPacketPayload + 1, Len);
        ADD_FAILURE() << "no exception";
    } catch (const Platform::Exception& E) {
        EXPECT_STREQ(E.what(), "Send3 too long");
    }
    // An output smaller than payload + 13 is refused, not overrun.
    EXPECT_FALSE(BuildPacket101(Out, 20, 1, 1, Data.data(), 8, Len));
    EXPECT_TRUE(BuildPacket101(Out, 21, 1, 1, Data.data(), 8, Len));
    EXPECT_FALSE(BuildBlockPacket(Out, 8, Data.data(), 4, Len));
}

TEST(Sequence, Kind100NumbersAreRandomAndNeverTouchTheCounter) {
    TSequenceCounter Counter(0x1FFFFFF0);
    std::set<uint32_t> Drawn;
    for (int I = 0; I < 1000; ++I) {
        const uint32_t N = Counter.Next(true);
        EXPECT_NE(N, 0u);
        Drawn.insert(N);
    }
    // 1000 draws from 2^32 - 1 values: a repeat is a one in eight thousand
    // chance; a small range or a counter would give hundreds.
    EXPECT_GE(Drawn.size(), 999u);
    EXPECT_GT(*Drawn.rbegin(), 0x00FFFFFFu) << "the numbers use the whole field";
    EXPECT_EQ(Counter.Next(false), 0x1FFFFFF1u);
}

TEST(Sequence, ConcurrentCallersNeverShareANumber) {
    constexpr int Threads = 4;
    constexpr int PerThread = 240;
    TSequenceCounter Counter(0xFFFFFF00u); // across the wrap of the 32-bit counter
    std::vector<std::vector<uint32_t>> Taken(Threads);
    std::vector<std::thread> Pool;
    for (int T = 0; T < Threads; ++T)
        Pool.emplace_back([&, T] {
            for (int I = 0; I < PerThread; ++I)
                Taken[T].push_back(Counter.Next(false));
        });
    for (auto& T : Pool)
        T.join();
    std::set<uint32_t> All;
    for (const auto& V : Taken)
        All.insert(V.begin(), V.end());
    EXPECT_EQ(All.size(), static_cast<size_t>(Threads * PerThread));
}

TEST(NetMessage, AddressTextIsCutToItsField) {
    auto M = std::make_unique<TNetMessage>();
    std::memset(M->Zero2, 0x11, sizeof M->Zero2);
    M->PayloadLength = 0x22;
    const std::string Long(2000, 'u');
    M->SetURI(Long);
    EXPECT_EQ(std::strlen(M->URI), static_cast<size_t>(NetMessageURISize - 1));
    // Nothing after the field was touched.
    EXPECT_EQ(M->Zero2[0], 0x11);
    EXPECT_EQ(M->PayloadLength, 0x22);
    M->SetURI("/a");
    EXPECT_STREQ(M->URI, "/a");
    EXPECT_EQ(M->URI[3], '\0');
}

TEST(Address, ClassifyIPv4) {
    struct TCase {
        uint32_t IP;
        int Class;
    };
    const TCase Cases[] = {
        {MakeIP(0, 0, 0, 0), -1},     {MakeIP(255, 255, 255, 255), -1}, {MakeIP(127, 0, 0, 1), -1},
        {MakeIP(169, 254, 9, 9), -1}, {MakeIP(10, 0, 0, 1), 0},         {MakeIP(172, 16, 0, 1), 0},
        {MakeIP(172, 31, 255, 1), 0}, {MakeIP(172, 32, 0, 1), 1},       {MakeIP(192, 168, 1, 1), 0},
        {MakeIP(127, 0, 0, 2), -1},   {MakeIP(127, 0, 1, 1), -1},       {MakeIP(127, 255, 255, 254), -1},
        {MakeIP(128, 0, 0, 1), 1},    {MakeIP(8, 8, 4, 4), 1},
    };
    for (const TCase& C : Cases)
        EXPECT_EQ(ClassifyIPv4(C.IP), C.Class) << IPToStr(C.IP);
}

TEST(Address, NamedTargetRule) {
    struct TCase {
        const char* Name;
        uint32_t Target;
        uint16_t Port;
        bool TargetOwn;
        uint32_t Source;
        bool SourceServer;
        bool Allowed;
    };
    const uint32_t Public = MakeIP(198, 51, 100, 7), OtherPublic = MakeIP(203, 0, 113, 9);
    const uint32_t Lan = MakeIP(192, 168, 1, 20), OtherLan = MakeIP(10, 1, 2, 3);
    const TCase Cases[] = {
        {"public to public", OtherPublic, 7000, false, Public, false, true},
        {"port 0", OtherPublic, 0, false, Public, false, false},
        {"0.0.0.0", 0, 7000, false, Public, false, false},
        {"broadcast", BroadcastIP, 7000, false, Public, false, false},
        {"multicast", MakeIP(239, 1, 2, 3), 7000, false, Public, false, false},
        {"127.0.0.1", LoopbackIP, 7000, false, MakeIP(127, 0, 0, 2), false, false},
        {"127.0.0.1 even for a server", LoopbackIP, 7000, false, Public, true, false},
        {"own address", Lan, 7000, true, OtherLan, false, false},
        {"stranger on a public address into the LAN", Lan, 7000, false, Public, false, false},
        {"a known server into the LAN", Lan, 7000, false, Public, true, true},
        {"LAN to LAN", Lan, 7000, false, OtherLan, false, true},
        {"a peer of a loopback network to another", MakeIP(127, 0, 9, 2), 7000, false, MakeIP(127, 0, 9, 3),
         false, true},
    };
    for (const TCase& C : Cases)
        EXPECT_EQ(NamedTargetAllowed(C.Target, C.Port, C.TargetOwn, C.Source, C.SourceServer), C.Allowed) << C.Name;
}

TEST(Address, ResolveHost) {
    EXPECT_EQ(ResolveHost("LocalHost"), "127.0.0.1");
    EXPECT_EQ(ResolveHost("127.0.0.3"), "127.0.0.3");
    EXPECT_EQ(ResolveHost("no-such-host.invalid"), "");
    uint32_t IP = 0;
    ASSERT_TRUE(StrToIP("1.2.3.4", IP));
    EXPECT_EQ(IP, MakeIP(1, 2, 3, 4));
    EXPECT_EQ(IPToStr(IP), "1.2.3.4");
    EXPECT_FALSE(StrToIP("1.2.3", IP));
}

} // namespace
