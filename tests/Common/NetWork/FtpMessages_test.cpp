// The six peer messages against bytes written by hand from their layout
// tables; the block data's CRC-32 values were worked out with an independent
// implementation.
#include "FtpMessages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uNetPacket.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Digest 00 01 02 ... 0F.
TMD5Digest TestDigest() {
    TMD5Digest D{};
    for (int I = 0; I < 16; ++I)
        D[static_cast<size_t>(I)] = static_cast<uint8_t>(I);
    return D;
}

const Bytes DigestBytes = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                           0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

Bytes Cat(std::initializer_list<Bytes> Parts) {
    Bytes Out;
    for (const Bytes& P : Parts)
        Out.insert(Out.end(), P.begin(), P.end());
    return Out;
}

Bytes Head(const Bytes& B, size_t N) {
    return Bytes(B.begin(), B.begin() + static_cast<std::ptrdiff_t>(N));
}

// Search 257: user id 0x01020304, NAT type 3.
const Bytes Search = Cat({{0x01, 0x01}, DigestBytes, {0x04, 0x03, 0x02, 0x01, 0x03}});
// Connect 50: size 2500, downloader 0x11223344, tag 0, NAT type 1.
const Bytes Connect =
    Cat({{0x32, 0x00}, DigestBytes, {0xC4, 0x09, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11, 0x00, 0x01}});
// Relayed connect 42: size 65536, downloader 5, public 1.2.3.4:0x1234, owner 9, tag 0.
const Bytes Relayed = Cat({{0x2A, 0x00},
                           DigestBytes,
                           {0x00, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x34,
                            0x12, 0x09, 0x00, 0x00, 0x00, 0x00}});
// Answer 51: size 2500, owner 77, tag 6, status 2, name "x.flac".
const Bytes Answer =
    Cat({{0x33, 0x00},
         DigestBytes,
         {0xC4, 0x09, 0x00, 0x00, 0x4D, 0x00, 0x00, 0x00, 0x06, 0x02, 0x06, 'x', '.', 'f', 'l', 'a', 'c'}});
// Block request 52: downloader 5, tag 0, blocks 0, 2 and 256.
const Bytes Request = Cat({{0x34, 0x00},
                           DigestBytes,
                           {0x05, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,
                            0x00, 0x00, 0x01, 0x00, 0x00}});
// Raw '2' datagram for UDP: owner 77, tag 0, block 2, "abc".
const Bytes UdpBlock =
    Cat({{0x32, 0xBA, 0x7C, 0x91, 0x4F},
         DigestBytes,
         {0x4D, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 'a', 'b', 'c'}});
// Raw '2' datagram for TCP: owner 77, tag 0, two entries (block 0 "hi", block 5 "z"), 15 bytes.
const Bytes TcpEntries = {0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 'h', 'i',
                          0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 'z'};
const Bytes TcpBlock = Cat({{0x32, 0xA1, 0xA9, 0xAD, 0x66},
                            DigestBytes,
                            {0x4D, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0F, 0x00},
                            TcpEntries});

// Message 6 as the packet layer delivers a '2' datagram: word 6, then bytes 5 on.
Bytes AsMessage6(const Bytes& Datagram) {
    return Cat({{0x06, 0x00}, Bytes(Datagram.begin() + 5, Datagram.end())});
}

template <class F> Bytes Built(F Build) {
    uint8_t Out[2048];
    const int32_t N = Build(Out, static_cast<int32_t>(sizeof Out));
    return Bytes(Out, Out + N);
}

} // namespace

TEST(PeerMessages, BuildersWriteTheTableLayouts) {
    const TMD5Digest D = TestDigest();
    EXPECT_EQ(Built([&](void* O, int32_t C) {
                  return BuildSearchRequest({D, 0x01020304, 3}, O, C);
              }),
              Search);
    EXPECT_EQ(Built([&](void* O, int32_t C) {
                  return BuildConnectRequest({D, 2500, 0x11223344, 0, 1}, O, C);
              }),
              Connect);
    EXPECT_EQ(Built([&](void* O, int32_t C) {
                  return BuildRelayedConnectRequest({D, 65536, 5, MakeIP(1, 2, 3, 4), 0x1234, 9, 0}, O, C);
              }),
              Relayed);
    EXPECT_EQ(Built([&](void* O, int32_t C) {
                  return BuildConnectAnswer({D, 2500, 77, 6, 2, "x.flac"}, O, C);
              }),
              Answer);
    const int32_t Indices[] = {0, 2, 256};
    EXPECT_EQ(Built([&](void* O, int32_t C) { return BuildBlockRequest(D, 5, 0, Indices, 3, O, C); }),
              Request);
    EXPECT_EQ(Built([&](void* O, int32_t C) { return BuildBlockDatagram(D, 77, 0, 2, "abc", 3, O, C); }),
              UdpBlock);
    EXPECT_EQ(Built([&](void* O, int32_t C) {
                  return BuildBlockDatagramTcp(D, 77, 0, 2, TcpEntries.data(), 15, O, C);
              }),
              TcpBlock);

    // A buffer one byte short gives nothing.
    uint8_t Small[64];
    EXPECT_EQ(BuildConnectRequest({D, 2500, 0x11223344, 0, 1}, Small, ConnectRequestSize - 1), 0);
    EXPECT_EQ(BuildBlockDatagram(D, 77, 0, 2, "abc", 3, Small, 34), 0);
}

TEST(PeerMessages, ParsersReadTheTableLayouts) {
    const TMD5Digest D = TestDigest();
    TConnectRequest C;
    ASSERT_TRUE(ParseConnectRequest(Connect.data(), static_cast<int32_t>(Connect.size()), C));
    EXPECT_EQ(C.Digest, D);
    EXPECT_EQ(C.FileSize, 2500);
    EXPECT_EQ(C.UserID, 0x11223344);
    EXPECT_EQ(C.NatType, 1);

    TRelayedConnectRequest R;
    ASSERT_TRUE(ParseRelayedConnectRequest(Relayed.data(), static_cast<int32_t>(Relayed.size()), R));
    EXPECT_EQ(R.FileSize, 65536);
    EXPECT_EQ(R.UserID, 5);
    EXPECT_EQ(R.PublicIP, MakeIP(1, 2, 3, 4));
    EXPECT_EQ(R.PublicPort, 0x1234);
    EXPECT_EQ(R.OwnerID, 9);

    TConnectAnswer A;
    ASSERT_TRUE(ParseConnectAnswer(Answer.data(), static_cast<int32_t>(Answer.size()), A));
    EXPECT_EQ(A.Size, 2500);
    EXPECT_EQ(A.OwnerID, 77);
    EXPECT_EQ(A.Tag, 6);
    EXPECT_EQ(A.Status, ConnectStatusNoSlot);
    EXPECT_EQ(A.FileName, "x.flac");

    TBlockRequest Q;
    ASSERT_TRUE(ParseBlockRequest(Request.data(), static_cast<int32_t>(Request.size()), Q));
    EXPECT_EQ(Q.UserID, 5);
    EXPECT_EQ(Q.Indices, (std::vector<int32_t>{0, 2, 256}));

    TSearchRequest S;
    ASSERT_TRUE(ParseSearchRequest(Search.data(), static_cast<int32_t>(Search.size()), S));
    EXPECT_EQ(S.UserID, 0x01020304);
    EXPECT_EQ(S.NatType, 3);

    // Another message number is not this message.
    EXPECT_FALSE(ParseConnectAnswer(Connect.data(), static_cast<int32_t>(Connect.size()), A));
    EXPECT_FALSE(ParseBlockRequest(Request.data(), 1, Q));
}

TEST(PeerMessages, SizeFieldsCarryUnsigned32Bits) {
    // The size of 50, 42 and 51 sits at offset 18, little-endian; a file of
    // 2 GiB or more must not read back negative.
    const TMD5Digest D = TestDigest();
    struct {
        uint32_t Size;
        Bytes Wire;
    } Cases[] = {
        {0, {0x00, 0x00, 0x00, 0x00}},          {0x7FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
        {0x80000000, {0x00, 0x00, 0x00, 0x80}}, {0xC0000000, {0x00, 0x00, 0x00, 0xC0}}, // 3 GiB
        {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    const auto SizeBytes = [](const Bytes& Message) {
        return Bytes(Message.begin() + 18, Message.begin() + 22);
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Size);
        const Bytes Connect50 = Built([&](void* O, int32_t N) {
            return BuildConnectRequest({D, C.Size, 5, 0, 1}, O, N);
        });
        const Bytes Relayed42 = Built([&](void* O, int32_t N) {
            return BuildRelayedConnectRequest({D, C.Size, 5, MakeIP(1, 2, 3, 4), 80, 9, 0}, O, N);
        });
        const Bytes Answer51 = Built([&](void* O, int32_t N) {
            return BuildConnectAnswer({D, C.Size, 77, 0, 0, "a.rar"}, O, N);
        });
        EXPECT_EQ(SizeBytes(Connect50), C.Wire);
        EXPECT_EQ(SizeBytes(Relayed42), C.Wire);
        EXPECT_EQ(SizeBytes(Answer51), C.Wire);

        TConnectRequest Q;
        TRelayedConnectRequest R;
        TConnectAnswer A;
        ASSERT_TRUE(ParseConnectRequest(Connect50.data(), static_cast<int32_t>(Connect50.size()), Q));
        ASSERT_TRUE(ParseRelayedConnectRequest(Relayed42.data(), static_cast<int32_t>(Relayed42.size()), R));
        ASSERT_TRUE(ParseConnectAnswer(Answer51.data(), static_cast<int32_t>(Answer51.size()), A));
        EXPECT_EQ(int64_t(Q.FileSize), int64_t(C.Size));
        EXPECT_EQ(int64_t(R.FileSize), int64_t(C.Size));
        EXPECT_EQ(int64_t(A.Size), int64_t(C.Size));
        EXPECT_EQ(A.FileName, "a.rar");
    }
}

TEST(PeerMessages, ShortPayloadsTakeTheDefaults) {
    TConnectRequest C;
    ASSERT_TRUE(ParseConnectRequest(Connect.data(), 27, C));
    EXPECT_EQ(C.UserID, 0x11223344);
    EXPECT_EQ(C.NatType, NatTypeUnknown);
    // A field that does not fit is not read from the bytes before it either.
    ASSERT_TRUE(ParseConnectRequest(Connect.data(), 24, C));
    EXPECT_EQ(C.FileSize, 2500);
    EXPECT_EQ(C.UserID, 0);
    EXPECT_EQ(C.Tag, 0);
    EXPECT_EQ(C.NatType, NatTypeUnknown);

    TConnectAnswer A;
    ASSERT_TRUE(ParseConnectAnswer(Answer.data(), 27, A));
    EXPECT_EQ(A.Tag, 6);
    EXPECT_EQ(A.Status, ConnectStatusNoFile);
    EXPECT_EQ(A.FileName, "");
    // A name longer than what is left reads empty.
    ASSERT_TRUE(ParseConnectAnswer(Answer.data(), static_cast<int32_t>(Answer.size()) - 1, A));
    EXPECT_EQ(A.Status, ConnectStatusNoSlot);
    EXPECT_EQ(A.FileName, "");

    TBlockRequest Q;
    ASSERT_TRUE(ParseBlockRequest(Request.data(), static_cast<int32_t>(Request.size()) - 2, Q));
    EXPECT_EQ(Q.Indices, (std::vector<int32_t>{0, 2, -1}));
    ASSERT_TRUE(ParseBlockRequest(Request.data(), 23, Q));
    EXPECT_TRUE(Q.Indices.empty());

    TRelayedConnectRequest R;
    ASSERT_TRUE(ParseRelayedConnectRequest(Relayed.data(), 2, R));
    EXPECT_EQ(R.Digest, TMD5Digest{});
    EXPECT_EQ(R.PublicIP, 0u);

    TBlockData B;
    const Bytes Short = Head(AsMessage6(UdpBlock), 24);
    ASSERT_TRUE(ParseBlockData(Short.data(), static_cast<int32_t>(Short.size()), false, B));
    EXPECT_EQ(B.OwnerID, 77);
    EXPECT_TRUE(B.Blocks.empty());
}

TEST(PeerMessages, SearchAnswerYieldsAtMost256OwnersUntilANegativeID) {
    // Status 144 and 300 owners: user id n, 10.0.0.2, port 7000, kind 1.
    Bytes Many = Cat({{0x01, 0x01}, DigestBytes, {0x90, 0x00}});
    for (int N = 0; N < 300; ++N)
        Many.insert(Many.end(), {static_cast<uint8_t>(N), static_cast<uint8_t>(N >> 8), 0x00, 0x00, 0x0A,
                                 0x00, 0x00, 0x02, 0x58, 0x1B, 0x01});
    TSearchAnswer A;
    ASSERT_TRUE(ParseSearchAnswer(Many.data(), static_cast<int32_t>(Many.size()), A));
    EXPECT_EQ(A.Status, SearchStatusFound);
    ASSERT_EQ(A.Owners.size(), 256u);
    EXPECT_EQ(A.Owners[255], (TOwnerEntry{255, MakeIP(10, 0, 0, 2), 7000, 1}));

    struct {
        const char* Name;
        Bytes Payload;
        size_t Owners;
    } Cases[] = {
        {"stops at a negative id",
         Cat({Head(Many, 20 + 2 * 11), {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0}, Head(Many, 31)}), 2},
        {"a partial entry is left out", Head(Many, 20 + 11 + 10), 1},
        {"another status lists nobody",
         Cat({{0x01, 0x01}, DigestBytes, {0x01, 0x00}, Bytes(Many.begin() + 20, Many.begin() + 31)}), 0},
    };
    for (const auto& C : Cases) {
        ASSERT_TRUE(ParseSearchAnswer(C.Payload.data(), static_cast<int32_t>(C.Payload.size()), A)) << C.Name;
        EXPECT_EQ(A.Owners.size(), C.Owners) << C.Name;
    }
}

TEST(PeerMessages, BlockDataKeepsOnlyWholeBlocksOfOneTo1024Bytes) {
    TBlockData B;
    const Bytes Udp = AsMessage6(UdpBlock);
    ASSERT_TRUE(ParseBlockData(Udp.data(), static_cast<int32_t>(Udp.size()), false, B));
    EXPECT_EQ(B.Digest, TestDigest());
    EXPECT_EQ(B.OwnerID, 77);
    ASSERT_EQ(B.Blocks.size(), 1u);
    EXPECT_EQ(B.Blocks[0].Index, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(B.Blocks[0].Data), 3), "abc");
    EXPECT_EQ(B.Blocks[0].Data, Udp.data() + BlockMessageHeaderSize);

    const Bytes Tcp = AsMessage6(TcpBlock);
    ASSERT_TRUE(ParseBlockData(Tcp.data(), static_cast<int32_t>(Tcp.size()), true, B));
    EXPECT_TRUE(B.Tcp);
    ASSERT_EQ(B.Blocks.size(), 2u);
    EXPECT_EQ(B.Blocks[0].Index, 0);
    EXPECT_EQ(B.Blocks[0].Length, 2);
    EXPECT_EQ(B.Blocks[1].Index, 5);
    EXPECT_EQ(B.Blocks[1].Data[0], 'z');

    // UDP header: ... index at 23, length word at 27, data at 29.
    Bytes Long = Udp; // length 1025 with 1025 bytes present
    Long[27] = 0x01;
    Long[28] = 0x04;
    Long.resize(29 + 1025, 'x');
    Bytes PastEnd = Udp; // says 4 bytes, has 3
    PastEnd[27] = 4;
    Bytes Empty = Head(Udp, 29);
    Empty[27] = 0;
    // TCP: three entries announced, the second index -1 ends them.
    Bytes Ended = Cat({Head(Tcp, 23),
                       {0x03, 0, 0, 0, 0x0F, 0},
                       Head(TcpEntries, 8),
                       {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 'z'},
                       Head(TcpEntries, 8)});
    // TCP: the second entry's length runs past the payload.
    Bytes Cut = Head(Tcp, Tcp.size() - 1);
    struct {
        const char* Name;
        const Bytes& Payload;
        bool Tcp;
        size_t Blocks;
    } Cases[] = {
        {"UDP block above 1024 bytes", Long, false, 0}, {"UDP block past the payload", PastEnd, false, 0},
        {"UDP block of no bytes", Empty, false, 0},     {"TCP index -1 ends the entries", Ended, true, 1},
        {"TCP entry past the payload", Cut, true, 1},
    };
    for (const auto& C : Cases) {
        ASSERT_TRUE(ParseBlockData(C.Payload.data(), static_cast<int32_t>(C.Payload.size()), C.Tcp, B))
            << C.Name;
        EXPECT_EQ(B.Blocks.size(), C.Blocks) << C.Name;
    }
}

// The nonce of a connect exchange: after the most blocks of an answer 51, and
// after the indices of a block request, each behind its tag byte. A reader
// that stops at the file name or at the indices sees the older layout.
TEST(PeerMessages, TheExchangeNonceFollowsWhatOlderReadersRead) {
    const uint64_t nonce = 0x0102030405060708ull;
    const Bytes nonceBytes = {0x4E, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    TConnectAnswer a;
    a.Digest = TestDigest();
    a.Size = 2500;
    a.OwnerID = 77;
    a.Tag = 6;
    a.Status = ConnectStatusNoSlot;
    a.FileName = "x.flac";
    a.MaxBlocks = 124;
    a.Nonce = nonce;
    const Bytes answer = Built([&](void* Out, int32_t Cap) { return BuildConnectAnswer(a, Out, Cap); });
    EXPECT_EQ(answer, Cat({Answer, {0x4C, 124}, nonceBytes}));
    TConnectAnswer back;
    ASSERT_TRUE(ParseConnectAnswer(answer.data(), static_cast<int32_t>(answer.size()), back));
    EXPECT_EQ(back.Nonce, nonce);
    EXPECT_EQ(back.FileName, "x.flac");

    const int32_t indices[] = {0, 2, 256};
    const Bytes request = Built([&](void* Out, int32_t Cap) {
        return BuildBlockRequest(TestDigest(), 5, 0, indices, 3, Out, Cap, nonce);
    });
    EXPECT_EQ(request, Cat({Request, nonceBytes}));
    TBlockRequest q;
    ASSERT_TRUE(ParseBlockRequest(request.data(), static_cast<int32_t>(request.size()), q));
    EXPECT_EQ(q.Indices, (std::vector<int32_t>{0, 2, 256}));
    EXPECT_EQ(q.Nonce, nonce);

    // Cut short, or under another tag, a nonce is none.
    struct {
        const char* Name;
        Bytes Payload;
    } none[] = {{"no nonce", Request},
                {"one byte short", Head(request, request.size() - 1)},
                {"another tag", Cat({Request, {0x4F}, Bytes(nonceBytes.begin() + 1, nonceBytes.end())})}};
    for (const auto& c : none) {
        q.Nonce = 1;
        ASSERT_TRUE(ParseBlockRequest(c.Payload.data(), static_cast<int32_t>(c.Payload.size()), q)) << c.Name;
        EXPECT_EQ(q.Nonce, 0u) << c.Name;
        EXPECT_EQ(q.Indices, (std::vector<int32_t>{0, 2, 256})) << c.Name;
    }
    // Without the most blocks, no nonce is written.
    a.MaxBlocks = 0;
    EXPECT_EQ(Built([&](void* Out, int32_t Cap) { return BuildConnectAnswer(a, Out, Cap); }), Answer);
    EXPECT_NE(DrawExchangeNonce(), 0u);
    EXPECT_NE(DrawExchangeNonce(), DrawExchangeNonce());
}
