#include "uUdpClient.h"
#include "uQXThreadUtils.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Tick.h"
#include "QXEncrypt.h"
#include "support/FakeSocks5Proxy.h"
#include "support/LoopbackUdp.h"

using TestSupport::TLoopbackUdp;
using TestSupport::TMessageSink;
using Bytes = std::vector<uint8_t>;

namespace {

const uint32_t ClientIP = MakeIP(127, 0, 0, 20);
const uint32_t ServerIP = MakeIP(127, 0, 0, 21);
const uint32_t StrangerIP = MakeIP(127, 0, 0, 22);
const uint32_t TargetIP = MakeIP(127, 0, 0, 23);
const uint32_t RelayIP = MakeIP(127, 0, 0, 24);

class TFakeHost : public IUdpClientHost {
public:
    int32_t GetUserID() override { return UserID; }
    uint32_t NextSequence(bool Unpredictable) override { return Counter.Next(Unpredictable); }
    void SetEverPassed() override { ++Passed; }
    bool IsKnownServer(uint32_t IP) override {
        std::lock_guard<std::mutex> L(Lock);
        return Servers.count(IP) != 0;
    }
    bool IsOwnAddress(uint32_t IP) override {
        std::lock_guard<std::mutex> L(Lock);
        return Own.count(IP) != 0;
    }

    bool IsOwnRelay(uint32_t IP, uint16_t Port) override {
        std::lock_guard<std::mutex> L(Lock);
        return OwnRelay == std::make_pair(IP, Port);
    }

    int32_t UserID = 4242;
    std::pair<uint32_t, uint16_t> OwnRelay{0, 0};
    TSequenceCounter Counter{100};
    std::atomic<int> Passed{0};
    std::mutex Lock;
    std::set<uint32_t> Servers;
    std::set<uint32_t> Own;
};

void Put16(Bytes& B, size_t At, uint16_t V) {
    std::memcpy(B.data() + At, &V, 2);
}
void Put32(Bytes& B, size_t At, uint32_t V) {
    std::memcpy(B.data() + At, &V, 4);
}

// A kind-105 datagram laid out from the header table.
Bytes Fragment(int32_t UserID, uint32_t Seq, uint16_t Total, uint8_t Index, uint8_t Count, const Bytes& Data,
               uint8_t Flags = 0, uint32_t AddrIP = 0, uint16_t AddrPort = 0) {
    Bytes B(FragmentHeaderSize);
    B[0] = PacketKindFragment;
    B[1] = Flags;
    Put32(B, 2, AddrIP);
    Put16(B, 6, AddrPort);
    Put32(B, 12, static_cast<uint32_t>(UserID));
    Put32(B, 16, Seq);
    Put16(B, 20, Total);
    B[22] = Index;
    B[23] = Count;
    Put32(B, 24, 0x01020304);
    B.insert(B.end(), Data.begin(), Data.end());
    Put32(B, 8, ScrambleWithCrc(B.data() + 12, static_cast<int32_t>(B.size()) - 12));
    return B;
}

// A kind-50 datagram whose delivered payload is 06 00 followed by Body.
Bytes Block(const Bytes& Body) {
    Bytes B(BlockHeaderSize);
    B[0] = PacketKindBlock;
    B.insert(B.end(), Body.begin(), Body.end());
    Put32(B, 1, CalcCrc32(B.data() + BlockHeaderSize, static_cast<int32_t>(Body.size())));
    return B;
}

// Count block datagrams laid end to end as one batch send takes them, with
// their starts and lengths: each of 1024 bytes numbered N, the last one
// shorter (452), as the last block of a file is.
class TBlockBatch {
public:
    static constexpr size_t Size = BlockHeaderSize + 1024;
    explicit TBlockBatch(int Count) : FCount(Count) {
        for (int N = 0; N < Count; ++N) {
            const Bytes B = Block(Bytes(N + 1 < Count ? 1024 : 452, static_cast<uint8_t>(N)));
            FAll.insert(FAll.end(), B.begin(), B.end());
        }
        for (int N = 0; N < Count; ++N) {
            FDatas.push_back(FAll.data() + N * Size);
            FLens.push_back(static_cast<int32_t>(N + 1 < Count ? Size : FAll.size() - N * Size));
        }
    }
    TBlockBatch(const TBlockBatch&) = delete;
    TBlockBatch& operator=(const TBlockBatch&) = delete;

    // What SendRawBatch answers.
    int Send(TUDPClient& From, uint32_t IP, uint16_t Port) const {
        return From.SendRawBatch(IP, Port, FCount, FDatas.data(), FLens.data());
    }

private:
    int FCount;
    Bytes FAll;
    std::vector<const uint8_t*> FDatas;
    std::vector<int32_t> FLens;
};

Bytes Reply101(int32_t UserID, uint32_t Seq, const Bytes& Payload) {
    uint8_t Out[PacketBufferSize];
    int32_t Len = 0;
    EXPECT_TRUE(BuildPacket101(Out, sizeof Out, UserID, Seq, Payload.data(),
                               static_cast<int32_t>(Payload.size()), Len));
    return Bytes(Out, Out + Len);
}

// Another client, on the server's address.
struct TOtherClient {
    TOtherClient() {
        Client.SetBindIP(ServerIP);
        Client.SetPort(27100);
        Client.SetActive(true);
    }
    TFakeHost Host;
    TUDPClient Client{Host};
};

class UdpClient : public testing::Test {
protected:
    void SetUp() override {
        Client = std::make_unique<TUDPClient>(Host);
        Client->SetBindIP(ClientIP);
        Client->SetPort(27000);
        Client->SetMessageHandler([this](TNetMessage& M) { Sink.Add(M); });
        Client->SetActive(true);
        ASSERT_TRUE(Client->Active());
    }
    void TearDown() override { Client.reset(); }

    void SendToClient(const TLoopbackUdp& From, const Bytes& D) { From.SendTo(ClientIP, Client->Port(), D); }

    TFakeHost Host;
    TMessageSink Sink;
    std::unique_ptr<TUDPClient> Client;
};

// --- Fragment joining --------------------------------------------------------------------

TEST(FragmentJoiner, FortyFragmentsJoinOnlyWhenAllArrived) {
    TFragmentJoiner J;
    constexpr int Count = 40;
    constexpr int Size = 30;
    std::vector<int> Order(Count);
    for (int I = 0; I < Count; ++I)
        Order[I] = I;
    std::shuffle(Order.begin(), Order.end(), std::mt19937(7));
    Bytes Joined;
    for (int N = 0; N < Count; ++N) {
        const int I = Order[N];
        Bytes Data(Size, static_cast<uint8_t>(I));
        TFragmentJoiner::TFragment F{9, 1, Count * Size, static_cast<uint8_t>(I), Count, Data.data(), Size};
        const bool Done = J.Add(F, Joined);
        // Fragments 32 and above must count like the others.
        ASSERT_EQ(Done, N == Count - 1) << "after " << N + 1 << " fragments";
    }
    ASSERT_EQ(Joined.size(), static_cast<size_t>(Count * Size));
    for (int I = 0; I < Count; ++I)
        EXPECT_EQ(Joined[I * Size], I);
    EXPECT_EQ(J.EntryCount(), 0);
    EXPECT_EQ(J.StoredBytes(), 0);
}

TEST(FragmentJoiner, InterleavedMessagesAndARepeatedFragment) {
    TFragmentJoiner J;
    const Bytes A0 = {'a', 'a'}, A1 = {'A'}, B0 = {'b'}, B1 = {'B', 'B'}, Wrong = {'x'};
    Bytes Out;
    EXPECT_FALSE(J.Add({1, 10, 3, 0, 2, Wrong.data(), 1}, Out));
    EXPECT_FALSE(J.Add({1, 11, 3, 1, 2, B1.data(), 2}, Out));
    // The repeat overwrites its slot.
    EXPECT_FALSE(J.Add({1, 10, 3, 0, 2, A0.data(), 2}, Out));
    EXPECT_EQ(J.EntryCount(), 2);
    ASSERT_TRUE(J.Add({1, 10, 3, 1, 2, A1.data(), 1}, Out));
    EXPECT_EQ(Out, (Bytes{'a', 'a', 'A'}));
    ASSERT_TRUE(J.Add({1, 11, 3, 0, 2, B0.data(), 1}, Out));
    EXPECT_EQ(Out, (Bytes{'b', 'B', 'B'}));
}

TEST(FragmentJoiner, JoinedLengthMustEqualTheTotal) {
    TFragmentJoiner J;
    const Bytes D(4, 1);
    Bytes Out;
    EXPECT_FALSE(J.Add({1, 5, 10, 0, 2, D.data(), 4}, Out));
    EXPECT_FALSE(J.Add({1, 5, 10, 1, 2, D.data(), 4}, Out));
    EXPECT_EQ(J.EntryCount(), 0); // freed all the same
}

TEST(FragmentJoiner, MalformedFragmentsAreIgnored) {
    const Bytes Big(MaxFragmentData + 1, 1);
    struct TCase {
        const char* Name;
        TFragmentJoiner::TFragment F;
    };
    const TCase Cases[] = {
        {"index not below count", {1, 1, 100, 2, 2, Big.data(), 10}},
        {"more fragments than bytes", {1, 1, 3, 0, 4, Big.data(), 1}},
        {"too few fragments for the total", {1, 1, 3001, 0, 2, Big.data(), 1500}},
        {"fragment above 1500 bytes", {1, 1, 3100, 0, 3, Big.data(), MaxFragmentData + 1}},
        {"fragment above the total", {1, 1, 10, 0, 2, Big.data(), 11}},
        {"empty fragment", {1, 1, 10, 0, 2, Big.data(), 0}},
        {"count 1", {1, 1, 10, 0, 1, Big.data(), 10}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TFragmentJoiner J;
        Bytes Out;
        EXPECT_FALSE(J.Add(C.F, Out));
        EXPECT_EQ(J.EntryCount(), 0);
    }
    // A later fragment that disagrees with its entry's count or total.
    TFragmentJoiner J;
    Bytes Out;
    EXPECT_FALSE(J.Add({1, 1, 4, 0, 2, Big.data(), 2}, Out));
    EXPECT_FALSE(J.Add({1, 1, 4, 1, 3, Big.data(), 2}, Out));
    EXPECT_FALSE(J.Add({1, 1, 5, 1, 2, Big.data(), 2}, Out));
    // More data than the total across fragments.
    EXPECT_FALSE(J.Add({1, 1, 4, 1, 2, Big.data(), 3}, Out));
    ASSERT_TRUE(J.Add({1, 1, 4, 1, 2, Big.data(), 2}, Out));
    EXPECT_EQ(Out.size(), 4u);
}

TEST(FragmentJoiner, AnEntryIsFreed60000msAfterItsCreation) {
    Platform::TScopedFakeClock Clock(5000);
    TFragmentJoiner J;
    const Bytes D(2, 1);
    Bytes Out;
    J.Add({1, 1, 4, 0, 2, D.data(), 2}, Out);
    Clock.clock.Advance(TFragmentJoiner::EntryLifetimeMs);
    J.Add({1, 2, 4, 0, 2, D.data(), 2}, Out);
    EXPECT_EQ(J.EntryCount(), 2); // exactly 60000 ms old: kept
    Clock.clock.Advance(1);
    J.Add({1, 3, 4, 0, 2, D.data(), 2}, Out);
    EXPECT_EQ(J.EntryCount(), 2); // the first went when the third walked past it
    EXPECT_FALSE(J.Add({1, 1, 4, 1, 2, D.data(), 2}, Out));
}

TEST(FragmentJoiner, FloodOfForgedFirstFragmentsStaysBounded) {
    TFragmentJoiner J;
    constexpr int Size = 1400;
    constexpr uint8_t Count = 23;
    const Bytes D(Size, 7);
    Bytes Out;
    for (uint32_t Seq = 1; Seq <= 10000; ++Seq) {
        J.Add({666, Seq, Count * Size, 0, Count, D.data(), Size}, Out);
        ASSERT_LE(J.EntryCount(), TFragmentJoiner::MaxEntries);
        ASSERT_LE(J.StoredBytes(), TFragmentJoiner::MaxStoredBytes);
    }
    EXPECT_EQ(J.StoredBytes(), static_cast<int64_t>(J.EntryCount()) * Size);
    // A real message still gets through after the flood.
    const Bytes A = {1, 2}, B = {3};
    EXPECT_FALSE(J.Add({5, 1, 3, 0, 2, A.data(), 2}, Out));
    EXPECT_TRUE(J.Add({5, 1, 3, 1, 2, B.data(), 1}, Out));
}

// --- The client over loopback ----------------------------------------------------------

TEST_F(UdpClient, NatProbeIsAnsweredWithItsOwnBytes) {
    TLoopbackUdp Server(ServerIP);
    Bytes Probe(NatProbeSize, 0xAB);
    Probe[0] = PacketKindNatProbe;
    SendToClient(Server, Probe);
    Bytes Answer;
    uint32_t FromIP;
    uint16_t FromPort;
    ASSERT_TRUE(Server.Receive(Answer, FromIP, FromPort));
    Bytes Expected = Probe;
    std::fill(Expected.begin() + NatProbeClearedOffset, Expected.end(), 0);
    EXPECT_EQ(Answer, Expected);
    EXPECT_EQ(FromIP, ClientIP);
    EXPECT_EQ(FromPort, Client->Port());
}

TEST_F(UdpClient, DatagramsFrom1480BytesOnAreDropped) {
    TLoopbackUdp Server(ServerIP);
    const Bytes TooLong = Block(Bytes(TUDPClient::MaxDatagramLength - BlockHeaderSize, 1));
    const Bytes Longest = Block(Bytes(TUDPClient::MaxDatagramLength - 1 - BlockHeaderSize, 2));
    ASSERT_EQ(TooLong.size(), 1480u);
    // The listener reads in order, so the first is gone before the second is queued.
    SendToClient(Server, TooLong);
    SendToClient(Server, Longest);
    ASSERT_TRUE(Sink.WaitForCount(1));
    const auto L = Sink.List();
    ASSERT_EQ(L.size(), 1u);
    EXPECT_EQ(L[0].Payload.size(), 1479u - BlockDeliverOffset);
    EXPECT_EQ(L[0].Payload[0], BlockDataCommand);
    EXPECT_EQ(L[0].Payload[2], 2);
    EXPECT_EQ(L[0].Connection, UdpConnection);
    EXPECT_EQ(L[0].IP, ServerIP);
    EXPECT_GT(Host.Passed.load(), 0);
}

// Two workers share the datagrams, but each sender's go through one of them,
// so that one peer's messages reach the handler in the order they came.
TEST_F(UdpClient, OneSendersDatagramsKeepTheirOrder) {
    constexpr int Senders = 4, Each = 30;
    std::vector<std::unique_ptr<TLoopbackUdp>> From;
    for (int S = 0; S < Senders; ++S)
        From.push_back(std::make_unique<TLoopbackUdp>(MakeIP(127, 0, 0, static_cast<uint8_t>(31 + S))));
    for (int N = 0; N < Each; ++N)
        for (const auto& F : From)
            SendToClient(*F, Block(Bytes(64, static_cast<uint8_t>(N))));
    ASSERT_TRUE(Sink.WaitForCount(Senders * Each));
    std::map<uint32_t, std::vector<int>> Seen;
    for (const auto& M : Sink.List())
        Seen[M.IP].push_back(M.Payload[2]);
    ASSERT_EQ(Seen.size(), size_t(Senders));
    for (const auto& [IP, Order] : Seen) {
        ASSERT_EQ(Order.size(), size_t(Each));
        EXPECT_TRUE(std::is_sorted(Order.begin(), Order.end())) << IP;
    }
}

TEST_F(UdpClient, ABatchOfRawDatagramsArrivesWholeAndInOrder) {
    TLoopbackUdp Server(ServerIP);
    // More than one system call's worth (64), of two lengths, and few enough
    // for the receiver's socket buffer to hold them all.
    constexpr int Count = 70;
    std::vector<Bytes> Sent;
    for (int N = 0; N < Count; ++N)
        Sent.push_back(Bytes(N % 2 ? 1056 : 300, static_cast<uint8_t>(N)));
    std::vector<const uint8_t*> Datas;
    std::vector<int32_t> Lens;
    for (const Bytes& D : Sent) {
        Datas.push_back(D.data());
        Lens.push_back(static_cast<int32_t>(D.size()));
    }
    ASSERT_EQ(Client->SendRawBatch(Server.IP(), Server.Port(), Count, Datas.data(), Lens.data()), Count);
    for (const Bytes& D : Sent) {
        Bytes Got;
        uint32_t FromIP;
        uint16_t FromPort;
        ASSERT_TRUE(Server.Receive(Got, FromIP, FromPort));
        EXPECT_EQ(Got, D);
        EXPECT_EQ(FromPort, Client->Port());
    }
    // Nowhere to send, or nothing: nothing is sent.
    EXPECT_EQ(Client->SendRawBatch(0, Server.Port(), Count, Datas.data(), Lens.data()), 0);
    EXPECT_EQ(Client->SendRawBatch(Server.IP(), 0, Count, Datas.data(), Lens.data()), 0);
    EXPECT_EQ(Client->SendRawBatch(Server.IP(), Server.Port(), 0, Datas.data(), Lens.data()), 0);
}

// Between two clients a batch of equal datagrams may travel joined (one
// send, one read); the receiver still hands on each datagram alone, in order.
TEST_F(UdpClient, ABatchOfEqualDatagramsReachesAnotherClientOneByOne) {
    TOtherClient Sender;
    ASSERT_TRUE(Sender.Client.Active());
    constexpr int Count = 16;
    const TBlockBatch Batch(Count);
    ASSERT_EQ(Batch.Send(Sender.Client, ClientIP, Client->Port()), Count);
    ASSERT_TRUE(Sink.WaitForCount(Count));
    const auto L = Sink.List();
    ASSERT_EQ(L.size(), size_t(Count));
    for (int N = 0; N < Count; ++N) {
        EXPECT_EQ(L[N].IP, ServerIP);
        EXPECT_EQ(L[N].Payload.size(), (N + 1 < Count ? 1024u : 452u) + BlockHeaderSize - BlockDeliverOffset)
            << N;
        EXPECT_EQ(L[N].Payload.back(), static_cast<uint8_t>(N));
    }
}

// With a block handler installed, checked block datagrams go to it straight
// from the listener, a batch read at a time and in their order, and every
// other kind (and every block with a bad check) stays off it.
TEST_F(UdpClient, BlockDatagramsGoToTheBlockHandlerAndOtherKindsKeepTheirWay) {
    struct TGot {
        uint32_t IP;
        uint16_t Port;
        Bytes Payload;
    };
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<TGot> Got;
    int Calls = 0;
    Client->SetBlockHandler([&](const TUdpBlockDatagram* D, int N) {
        std::lock_guard<std::mutex> L(Lock);
        ++Calls;
        for (int I = 0; I < N; ++I)
            Got.push_back({D[I].IP, D[I].Port, Bytes(D[I].Payload, D[I].Payload + D[I].Length)});
        Changed.notify_all();
    });
    EXPECT_TRUE(Client->HasBlockHandler());
    const auto WaitForBlocks = [&](size_t Count) {
        std::unique_lock<std::mutex> L(Lock);
        return Changed.wait_for(L, std::chrono::milliseconds(TestSupport::DefaultWaitMs),
                                [&] { return Got.size() >= Count; });
    };

    // Equal blocks from another client travel joined; a shorter one ends them.
    TOtherClient Sender;
    ASSERT_TRUE(Sender.Client.Active());
    constexpr int Count = 2 * TUdpSocket::MaxSegments + 3;
    const TBlockBatch Batch(Count);
    ASSERT_EQ(Batch.Send(Sender.Client, ClientIP, Client->Port()), Count);
    ASSERT_TRUE(WaitForBlocks(Count));

    // A block with a bad check, a kind-101 message and a good block from a stranger.
    TLoopbackUdp Stranger(StrangerIP);
    Bytes Bad = Block(Bytes(100, 0xEE));
    Bad.back() ^= 1;
    SendToClient(Stranger, Bad);
    SendToClient(Stranger, Reply101(77, 5, Bytes{42, 0, 1, 2}));
    SendToClient(Stranger, Block(Bytes(100, 0xAB)));
    ASSERT_TRUE(WaitForBlocks(Count + 1));
    ASSERT_TRUE(Sink.WaitForCount(1));
    {
        std::lock_guard<std::mutex> L(Lock);
        ASSERT_EQ(Got.size(), size_t(Count + 1));
        EXPECT_LE(Calls, Count + 1);
        for (int N = 0; N < Count; ++N) {
            EXPECT_EQ(Got[N].IP, ServerIP) << N;
            EXPECT_EQ(Got[N].Port, Sender.Client.Port()) << N;
            ASSERT_EQ(Got[N].Payload.size(),
                      (N + 1 < Count ? 1024u : 452u) + BlockHeaderSize - BlockDeliverOffset)
                << N;
            EXPECT_EQ(Got[N].Payload[0], BlockDataCommand);
            EXPECT_EQ(Got[N].Payload.back(), static_cast<uint8_t>(N)) << "in their order";
        }
        EXPECT_EQ(Got[Count].IP, StrangerIP);
        EXPECT_EQ(Got[Count].Payload.back(), 0xAB);
    }
    const auto L = Sink.List();
    ASSERT_EQ(L.size(), 1u) << "only the kind-101 message reaches the message handler";
    EXPECT_EQ(L[0].Kind, PacketKindScheme2);
    EXPECT_GT(Host.Passed.load(), 0);

    // Without the handler, blocks go the workers' way again.
    Client->SetBlockHandler(nullptr);
    EXPECT_FALSE(Client->HasBlockHandler());
    SendToClient(Stranger, Block(Bytes(100, 0xCD)));
    ASSERT_TRUE(Sink.WaitForCount(2));
    EXPECT_EQ(Sink.List()[1].Payload.back(), 0xCD);
    std::lock_guard<std::mutex> G(Lock);
    EXPECT_EQ(Got.size(), size_t(Count + 1));
}

// Replacing the block handler waits for a call of it that is running: the
// running call gives the replacer time to come back first, which it must not.
TEST_F(UdpClient, ReplacingTheBlockHandlerWaitsForItsRunningCall) {
    constexpr int GraceMs = 300;
    std::mutex Lock;
    std::condition_variable Changed;
    bool Inside = false, Replaced = false;
    std::vector<std::string> Order;
    Client->SetBlockHandler([&](const TUdpBlockDatagram*, int) {
        std::unique_lock<std::mutex> L(Lock);
        Inside = true;
        Changed.notify_all();
        Changed.wait_for(L, std::chrono::milliseconds(GraceMs), [&] { return Replaced; });
        Order.push_back("handler returned");
    });
    TLoopbackUdp Server(ServerIP);
    SendToClient(Server, Block(Bytes(10, 1)));
    {
        std::unique_lock<std::mutex> L(Lock);
        ASSERT_TRUE(Changed.wait_for(L, std::chrono::milliseconds(TestSupport::DefaultWaitMs),
                                     [&] { return Inside; }));
    }
    std::thread Replacer([&] {
        Client->SetBlockHandler(nullptr);
        std::lock_guard<std::mutex> L(Lock);
        Replaced = true;
        Order.push_back("replaced");
        Changed.notify_all();
    });
    Replacer.join();
    EXPECT_EQ(Order, (std::vector<std::string>{"handler returned", "replaced"}));
}

TEST_F(UdpClient, ReplyIsTakenOnlyFromTheRequestedAddressWithItsIds) {
    TLoopbackUdp Server(ServerIP);
    TLoopbackUdp Stranger(StrangerIP);
    const Bytes Request = {0x09, 0x00, 'q'};
    Bytes Reply(64);
    int32_t ReplyLen = static_cast<int32_t>(Reply.size());
    bool Ok = false;
    std::thread Requester([&] {
        Ok = Client->Request3(ServerIP, Server.Port(), 5000, 1, 0, 0, ReplyLen, Reply.data(),
                              static_cast<int32_t>(Request.size()), Request.data());
    });
    Bytes Got;
    ASSERT_TRUE(Server.Receive(Got));
    TDatagramInfo Info;
    ASSERT_EQ(CheckDatagram(Got.data(), static_cast<int32_t>(Got.size()), Info), TDatagramAction::Deliver);
    EXPECT_EQ(Info.UserID, Host.UserID);
    EXPECT_EQ(Bytes(Info.Payload, Info.Payload + Info.PayloadLength), Request);
    // Right ids from the wrong address, the wrong user id from the right one, then the real reply.
    SendToClient(Stranger, Reply101(Info.UserID, Info.Sequence, {'S', 'S'}));
    SendToClient(Server, Reply101(Info.UserID + 1, Info.Sequence, {'U', 'U'}));
    SendToClient(Server, Reply101(Info.UserID, Info.Sequence, {'O', 'K', '!'}));
    Requester.join();
    ASSERT_TRUE(Ok);
    EXPECT_EQ(Bytes(Reply.begin(), Reply.begin() + ReplyLen), (Bytes{'O', 'K', '!'}));
    // The two impostors went to the handler like any message.
    ASSERT_TRUE(Sink.WaitForCount(2));
    std::set<uint8_t> Firsts;
    for (const auto& M : Sink.List())
        Firsts.insert(M.Payload[0]);
    EXPECT_EQ(Firsts, (std::set<uint8_t>{'S', 'U'}));
    EXPECT_EQ(Client->PendingRequestCount(), 0);
}

TEST_F(UdpClient, RequestTimesOutAndLateReplyGoesToTheHandler) {
    TLoopbackUdp Server(ServerIP);
    const Bytes Request = {0x09, 0x00};
    Bytes Reply(16);
    int32_t ReplyLen = 16;
    EXPECT_FALSE(
        Client->Request2(ServerIP, Server.Port(), 1, 2, 0, 0, ReplyLen, Reply.data(), 2, Request.data()));
    EXPECT_EQ(ReplyLen, 0);
    Bytes Got;
    ASSERT_TRUE(Server.Receive(Got)); // two tries, two datagrams
    ASSERT_TRUE(Server.Receive(Got));
    TDatagramInfo Info;
    ASSERT_EQ(CheckDatagram(Got.data(), static_cast<int32_t>(Got.size()), Info), TDatagramAction::Deliver);
    EXPECT_EQ(Info.Kind, PacketKindScheme1);
    EXPECT_NE(Info.Sequence, 0u);
    SendToClient(Server, Reply101(Info.UserID, Info.Sequence, {'L', 'T'}));
    ASSERT_TRUE(Sink.WaitForCount(1));
    // Nothing is sent to address 0 or port 0, and overlapping buffers are refused.
    ReplyLen = 16;
    EXPECT_FALSE(Client->Request3(0, 7000, 10, 1, 0, 0, ReplyLen, Reply.data(), 2, Request.data()));
    ReplyLen = 16;
    EXPECT_THROW(
        Client->Request3(ServerIP, Server.Port(), 10, 1, 0, 0, ReplyLen, Reply.data(), 4, Reply.data() + 2),
        Platform::EAssertionFailed);
}

TEST_F(UdpClient, FortyFragmentsArriveAsOneMessage) {
    TLoopbackUdp Server(ServerIP);
    constexpr int Count = 40;
    constexpr int Size = 35;
    Bytes Whole;
    for (int I = 0; I < Count * Size; ++I)
        Whole.push_back(static_cast<uint8_t>(I * 7));
    std::vector<int> Order(Count);
    for (int I = 0; I < Count; ++I)
        Order[I] = I;
    std::shuffle(Order.begin(), Order.end(), std::mt19937(3));
    for (int I : Order)
        SendToClient(Server, Fragment(77, 501, Count * Size, static_cast<uint8_t>(I), Count,
                                      Bytes(Whole.begin() + I * Size, Whole.begin() + (I + 1) * Size)));
    ASSERT_TRUE(Sink.WaitForCount(1));
    const auto M = Sink.List()[0];
    EXPECT_EQ(M.Kind, PacketKindFragment);
    EXPECT_EQ(M.UserID, 77);
    EXPECT_EQ(M.Sequence, 501u);
    EXPECT_EQ(M.Payload, Whole);
}

TEST_F(UdpClient, ForwardRequestsFromAnyoneButNeverTowardsThisMachine) {
    TLoopbackUdp Server(ServerIP);
    TLoopbackUdp Stranger(StrangerIP);
    TLoopbackUdp Target(TargetIP);
    TLoopbackUdp Local(LoopbackIP);
    {
        std::lock_guard<std::mutex> L(Host.Lock);
        Host.Servers = {ServerIP};
        Host.Own = {MakeIP(127, 0, 0, 25)};
    }
    const auto Forward = [&](uint8_t Marker, uint32_t To, uint16_t ToPort) {
        return Fragment(1, Marker, 2, 0, 1, {Marker, 0}, FragmentFlagForwardRequest, To, ToPort);
    };
    struct TCase {
        const char* Name;
        const TLoopbackUdp& From;
        uint32_t To;
        uint16_t ToPort;
    };
    const TCase Refused[] = {
        {"to 127.0.0.1", Server, LoopbackIP, Local.Port()},
        {"to an own address", Server, MakeIP(127, 0, 0, 25), Target.Port()},
        {"to port 0", Server, TargetIP, 0},
        {"to a multicast group", Server, MakeIP(239, 1, 2, 3), 9},
        {"to the broadcast address", Server, BroadcastIP, 9},
    };
    uint8_t Marker = 1;
    for (const TCase& C : Refused)
        SendToClient(C.From, Forward(Marker++, C.To, C.ToPort));
    {
        // A stranger from a public address does not reach into the networks
        // behind this client.
        Bytes Public = Forward(Marker++, TargetIP, Target.Port());
        auto M = std::make_unique<TNetMessage>();
        Client->DispatchDatagram(MakeIP(8, 8, 4, 4), 5000, Public.data(), static_cast<int32_t>(Public.size()), *M,
                                 nullptr);
    }
    for (const TLoopbackUdp* From : {&Server, &Stranger}) {
        const Bytes Request = Forward(Marker++, TargetIP, Target.Port());
        SendToClient(*From, Request);
        Bytes Got;
        ASSERT_TRUE(Target.Receive(Got));
        // Bit 1 set, bit 0 cleared, the first sender in bytes 2-7, the rest as it was.
        Bytes Expected = Request;
        Expected[1] = FragmentFlagForwarded;
        Put32(Expected, 2, From->IP());
        Put16(Expected, 6, From->Port());
        EXPECT_EQ(Got, Expected);
    }
    Bytes Got;
    EXPECT_FALSE(Target.Receive(Got, 100));
    EXPECT_FALSE(Local.Receive(Got, 0));
    EXPECT_EQ(Sink.Count(), 0u);
}

TEST_F(UdpClient, AForwardedFragmentIsBelievedOnlyFromARelayEntitledToForward) {
    TLoopbackUdp Relay(RelayIP);
    TLoopbackUdp Server(ServerIP);
    const uint32_t PeerIP = MakeIP(127, 0, 0, 26);
    const uint16_t PeerPort = 8801;
    {
        std::lock_guard<std::mutex> L(Host.Lock);
        Host.Servers = {ServerIP};
    }
    const auto Forwarded = [&](uint8_t Marker, uint32_t First, uint16_t FirstPort) {
        return Fragment(3, Marker, 2, 0, 1, {Marker, 0x00}, FragmentFlagForwarded, First, FirstPort);
    };
    // Forged: a stranger claims to hand on what the peer (or a server) sent.
    SendToClient(Relay, Forwarded(1, PeerIP, PeerPort));
    SendToClient(Relay, Forwarded(2, ServerIP, Server.Port()));
    // A plain packet behind them on the same lane: once it is delivered the
    // forgeries were handled.
    uint8_t Plain[PacketBufferSize];
    int32_t PlainLen = 0;
    const Bytes Mark = {0x10, 0x00};
    ASSERT_TRUE(BuildPacket101(Plain, sizeof Plain, 3, 9, Mark.data(), 2, PlainLen));
    SendToClient(Relay, Bytes(Plain, Plain + PlainLen));
    ASSERT_TRUE(Sink.WaitForCount(1));
    EXPECT_EQ(Sink.List()[0].Payload, Mark);
    // This client asks the relay to forward to the peer: the relay may hand
    // on the peer's answer, and only the peer's.
    const Bytes Hello = {0x77, 0x00};
    ASSERT_TRUE(Client->SendThroughRelay(RelayIP, Relay.Port(), PeerIP, PeerPort, 2, Hello.data()));
    Bytes Got;
    ASSERT_TRUE(Relay.Receive(Got));
    TDatagramInfo Info;
    ASSERT_EQ(CheckDatagram(Got.data(), static_cast<int32_t>(Got.size()), Info), TDatagramAction::Forward);
    EXPECT_EQ(Info.AddressIP, PeerIP);
    EXPECT_EQ(Info.AddressPort, PeerPort);
    SendToClient(Relay, Forwarded(3, ServerIP, Server.Port()));
    SendToClient(Relay, Forwarded(4, PeerIP, PeerPort));
    // A known server forwards unasked.
    SendToClient(Server, Forwarded(5, MakeIP(127, 0, 0, 27), 8802));
    ASSERT_TRUE(Sink.WaitForCount(3));
    EXPECT_FALSE(Sink.WaitForCount(4, 100));
    const auto L = Sink.List();
    ASSERT_EQ(L.size(), 3u);
    std::vector<std::pair<uint8_t, uint32_t>> Seen;
    for (size_t I = 1; I < L.size(); ++I)
        Seen.emplace_back(L[I].Payload[0], L[I].IP);
    std::sort(Seen.begin(), Seen.end());
    EXPECT_EQ(Seen, (std::vector<std::pair<uint8_t, uint32_t>>{{4, PeerIP}, {5, MakeIP(127, 0, 0, 27)}}));
}

TEST_F(UdpClient, TwoPeersTalkThroughARelayingClient) {
    // The fixture's client is the relay: an ordinary client that forwards.
    const uint32_t AIP = MakeIP(127, 0, 0, 28), BIP = MakeIP(127, 0, 0, 29);
    TFakeHost HostA, HostB;
    HostA.UserID = 7001;
    HostB.UserID = 7002;
    HostB.OwnRelay = {ClientIP, Client->Port()};
    TMessageSink SinkA, SinkB;
    TUDPClient A(HostA), B(HostB);
    A.SetBindIP(AIP);
    B.SetBindIP(BIP);
    A.SetPort(27100);
    B.SetPort(27200);
    A.SetMessageHandler([&](TNetMessage& M) { SinkA.Add(M); });
    B.SetMessageHandler([&](TNetMessage& M) { SinkB.Add(M); });
    A.SetActive(true);
    B.SetActive(true);
    ASSERT_TRUE(A.Active() && B.Active());

    const Bytes Question = {0x32, 0x00, 'q'};
    ASSERT_TRUE(A.SendThroughRelay(ClientIP, Client->Port(), BIP, B.Port(), 3, Question.data()));
    ASSERT_TRUE(SinkB.WaitForCount(1));
    const auto Got = SinkB.List()[0];
    EXPECT_EQ(Got.IP, AIP);
    EXPECT_EQ(Got.Port, A.Port());
    EXPECT_EQ(Got.UserID, 7001);
    EXPECT_EQ(Got.Payload, Question);

    const Bytes Answer = {0x33, 0x00, 'a'};
    ASSERT_TRUE(B.SendThroughRelay(ClientIP, Client->Port(), Got.IP, Got.Port, 3, Answer.data()));
    ASSERT_TRUE(SinkA.WaitForCount(1));
    const auto Back = SinkA.List()[0];
    EXPECT_EQ(Back.IP, BIP);
    EXPECT_EQ(Back.Port, B.Port());
    EXPECT_EQ(Back.Payload, Answer);
    EXPECT_EQ(Sink.Count(), 0u) << "the relay keeps nothing for itself";
}

TEST_F(UdpClient, AForwardExchangeEndsWithItsTimeOutAlsoAcrossTheTickWrap) {
    TLoopbackUdp Relay(RelayIP);
    const uint32_t PeerIP = MakeIP(127, 0, 0, 26);
    for (const uint64_t Start : {uint64_t{0}, (uint64_t{1} << 31) - 500, (uint64_t{1} << 32) - 500}) {
        Platform::TScopedFakeClock Clock(Start);
        const Bytes Hello = {0x77, 0x00};
        ASSERT_TRUE(Client->SendThroughRelay(RelayIP, Relay.Port(), PeerIP, 8801, 2, Hello.data(), 1000));
        Bytes Got;
        ASSERT_TRUE(Relay.Receive(Got));
        EXPECT_TRUE(Client->MayForward(RelayIP, Relay.Port(), PeerIP, 8801)) << Start;
        EXPECT_FALSE(Client->MayForward(RelayIP, Relay.Port(), PeerIP, 8802)) << Start;
        EXPECT_FALSE(Client->MayForward(RelayIP, Relay.Port() + 1, PeerIP, 8801)) << Start;
        Clock.clock.Set(Start + 1000);
        EXPECT_TRUE(Client->MayForward(RelayIP, Relay.Port(), PeerIP, 8801)) << Start;
        Clock.clock.Set(Start + 1001);
        EXPECT_FALSE(Client->MayForward(RelayIP, Relay.Port(), PeerIP, 8801)) << Start;
    }
}

TEST_F(UdpClient, InSocksModeOnlyTheRelaySpeaks) {
    TLoopbackUdp Relay(RelayIP);
    TLoopbackUdp Stranger(StrangerIP);
    Client->Socket()->SetSocksRelay(true, RelayIP, Relay.Port());
    ASSERT_TRUE(Client->IsSocksMode());
    const Bytes Packet = Block({'p'});
    Bytes Wrapped(Socks5UdpHeaderSize);
    WriteSocks5UdpHeader(Wrapped.data(), ServerIP, 8801);
    Wrapped.insert(Wrapped.end(), Packet.begin(), Packet.end());
    Bytes Fragmented = Wrapped;
    Fragmented[2] = 1;

    SendToClient(Stranger, Wrapped); // not the relay
    SendToClient(Stranger, Packet);  // not wrapped, not the relay
    SendToClient(Relay, Packet);     // the relay, not wrapped
    SendToClient(Relay, Fragmented); // fragment 1
    SendToClient(Relay, Wrapped);    // the one that counts
    ASSERT_TRUE(Sink.WaitForCount(1));
    const auto L = Sink.List();
    ASSERT_EQ(L.size(), 1u);
    EXPECT_EQ(L[0].IP, ServerIP);
    EXPECT_EQ(L[0].Port, 8801);

    // Sending wraps the destination in front of the data.
    const Bytes Raw = {'r', 'a', 'w'};
    ASSERT_TRUE(Client->SendRaw(ServerIP, 8801, 3, Raw.data()));
    Bytes Got;
    ASSERT_TRUE(Relay.Receive(Got));
    Bytes Expected(Socks5UdpHeaderSize);
    WriteSocks5UdpHeader(Expected.data(), ServerIP, 8801);
    Expected.insert(Expected.end(), Raw.begin(), Raw.end());
    EXPECT_EQ(Got, Expected);
}

TEST_F(UdpClient, ClosingWakesPendingRequests) {
    TLoopbackUdp Server(ServerIP);
    Bytes Reply(16);
    int32_t ReplyLen = 16;
    const Bytes Request = {1, 0};
    bool Ok = true;
    std::thread Requester([&] {
        Ok = Client->Request3(ServerIP, Server.Port(), Platform::INFINITE, 1, 0, 0, ReplyLen, Reply.data(), 2,
                              Request.data());
    });
    Bytes Got;
    ASSERT_TRUE(Server.Receive(Got));
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return Client->PendingRequestCount() == 1; }));
    Client->SetActive(false);
    Requester.join();
    EXPECT_FALSE(Ok);
    EXPECT_EQ(ReplyLen, 0);
}

// --- SOCKS5 association of the client ---------------------------------------------------

const uint32_t ProxyIP = MakeIP(127, 0, 0, 26);

// Answers every set-up with relay 127.0.0.24 and the given port.
std::vector<TestSupport::TFakeSocks5Proxy::TStep> RelayScript(uint16_t RelayPort) {
    return {
        {3, {5, 0}},
        {10,
         {5, 0, 0, 1, 127, 0, 0, 24, static_cast<uint8_t>(RelayPort >> 8), static_cast<uint8_t>(RelayPort)}}};
}

struct TCompletion {
    std::mutex Lock;
    std::condition_variable Done;
    std::vector<bool> Results;
    TSocksCompletion Method() {
        return [this](void*, TUDPClient*, bool Ok) {
            std::lock_guard<std::mutex> L(Lock);
            Results.push_back(Ok);
            Done.notify_all();
        };
    }
    bool WaitFor(size_t N) {
        std::unique_lock<std::mutex> L(Lock);
        return Done.wait_for(L, std::chrono::seconds(10), [&] { return Results.size() >= N; });
    }
};

TEST_F(UdpClient, SocksAssociationIsReusedAndRenewedForANewPort) {
    TLoopbackUdp Relay(RelayIP);
    // On 127.0.0.1, so that the proxy's host can be named, in two spellings.
    TestSupport::TFakeSocks5Proxy Proxy(MakeIP(127, 0, 0, 1), RelayScript(Relay.Port()));
    TProxySettings S;
    S.Kind = ProxyKindSocks5;
    S.Host = "localhost";
    S.Port = Proxy.Port();
    TCompletion C;
    Client->SetSocksProxy(S, C.Method(), nullptr);
    ASSERT_TRUE(C.WaitFor(1));
    EXPECT_TRUE(C.Results[0]);
    EXPECT_TRUE(Client->IsSocksMode());
    EXPECT_EQ(Client->SocksRelayIP(), RelayIP);
    EXPECT_EQ(Client->SocksRelayPort(), Relay.Port());
    const uint16_t FirstPort = Client->Port();
    EXPECT_EQ(Proxy.Received(0).back(), static_cast<uint8_t>(FirstPort));

    // The same host (in another case) and port again: no new connection.
    S.Host = "LocalHost";
    Client->SetSocksProxy(S, C.Method(), nullptr);
    ASSERT_TRUE(C.WaitFor(2));
    EXPECT_TRUE(C.Results[1]);
    EXPECT_EQ(Proxy.Accepted(), 1);

    // Reopened on another port, the client asks the proxy again for that port,
    // and the old control connection closes once the new one replaces it.
    Client->SetActive(false);
    Client->SetPort(FirstPort + 10);
    Client->SetActive(true);
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return Client->IsSocksMode(); }));
    ASSERT_EQ(Proxy.Accepted(), 2);
    const Bytes Second = Proxy.Received(1);
    ASSERT_GE(Second.size(), 13u);
    EXPECT_EQ(Second[Second.size() - 2], static_cast<uint8_t>(Client->Port() >> 8));
    EXPECT_EQ(Second.back(), static_cast<uint8_t>(Client->Port()));
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return Proxy.ClosedByClient(0); }));
    EXPECT_FALSE(Proxy.ClosedByClient(1));

    // Leaving SOCKS mode closes the association.
    Client->ClearSocksProxy();
    EXPECT_FALSE(Client->IsSocksMode());
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return Proxy.ClosedByClient(1); }));
}

// With a thread manager the completion is a task of it, never a call on the
// set-up thread: a completion that leaves SOCKS mode (which joins the set-up
// thread) and starts a new set-up comes back and is called again.
TEST_F(UdpClient, SocksCompletionRunsAsATaskNotOnTheSetUpThread) {
    CreateThreadMgr();
    TLoopbackUdp Relay(RelayIP);
    TestSupport::TFakeSocks5Proxy Proxy(ProxyIP, RelayScript(Relay.Port()));
    TProxySettings S;
    S.Kind = ProxyKindSocks5;
    S.Host = "127.0.0.26";
    S.Port = Proxy.Port();
    std::mutex Lock;
    std::condition_variable Done;
    std::vector<bool> Results;
    bool OnWorker = true;
    TSocksCompletion Again;
    TSocksCompletion First = [&](void*, TUDPClient* C, bool Ok) {
        bool worker = false;
        for (int32_t I = 0; I < ThreadMgr()->WorkerCount(); ++I)
            if (const auto* W = ThreadMgr()->Worker(I); W && W->Thread())
                worker = worker || W->Thread()->ThreadID() == Platform::GetCurrentThreadId();
        OnWorker = OnWorker && worker;
        C->ClearSocksProxy();
        C->SetSocksProxy(S, Again, nullptr);
        std::lock_guard<std::mutex> L(Lock);
        Results.push_back(Ok);
        Done.notify_all();
    };
    Again = [&](void*, TUDPClient*, bool Ok) {
        std::lock_guard<std::mutex> L(Lock);
        Results.push_back(Ok);
        Done.notify_all();
    };
    Client->SetSocksProxy(S, First, nullptr);
    {
        std::unique_lock<std::mutex> L(Lock);
        ASSERT_TRUE(Done.wait_for(L, std::chrono::seconds(10), [&] { return Results.size() >= 2; }));
    }
    EXPECT_TRUE(Results[0]);
    EXPECT_TRUE(Results[1]);
    EXPECT_TRUE(OnWorker);
    EXPECT_TRUE(Client->IsSocksMode());
    EXPECT_EQ(Proxy.Accepted(), 2);
    Client->ClearSocksProxy();
    Client.reset();
    FreeThreadMgr();
}

TEST_F(UdpClient, FailedSocksSetUpLeavesDatagramsDirect) {
    TestSupport::TFakeSocks5Proxy Proxy(ProxyIP, {{3, {5, 0}}, {10, {5, 5, 0, 1, 0, 0, 0, 0, 0, 0}}});
    TProxySettings S;
    S.Kind = ProxyKindSocks5;
    S.Host = "127.0.0.26";
    S.Port = Proxy.Port();
    TCompletion C;
    Client->SetSocksProxy(S, C.Method(), nullptr);
    ASSERT_TRUE(C.WaitFor(1));
    EXPECT_FALSE(C.Results[0]);
    EXPECT_FALSE(Client->IsSocksMode());
    TLoopbackUdp Server(ServerIP);
    const Bytes Raw = {'d'};
    ASSERT_TRUE(Client->SendRaw(ServerIP, Server.Port(), 1, Raw.data()));
    Bytes Got;
    ASSERT_TRUE(Server.Receive(Got));
    EXPECT_EQ(Got, Raw);
}

} // namespace
