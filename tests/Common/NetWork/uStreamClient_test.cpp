#include "uStreamClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Base/Tick.h"
#include "QXEncrypt.h"
#include "support/Waiting.h"

namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> MakeBytes(std::initializer_list<int> L) {
    std::vector<uint8_t> V;
    for (int B : L)
        V.push_back(static_cast<uint8_t>(B));
    return V;
}

TEST(TcpFrame, LayoutsAgainstFixedBytes) {
    const uint8_t Payload[] = {0x09, 0x00, 0x41};
    const uint32_t Crc = CalcCrc32(Payload, 3);
    std::vector<uint8_t> Out;
    ASSERT_TRUE(BuildTcpFrame(FrameCheckCrc32, Payload, 3, Out));
    std::vector<uint8_t> Want = MakeBytes({0, 0, 3, 0, 0, 0});
    for (int I = 0; I < 4; ++I)
        Want.push_back(static_cast<uint8_t>(Crc >> (8 * I)));
    Want.insert(Want.end(), Payload, Payload + 3);
    EXPECT_EQ(Out, Want);

    Out.clear();
    ASSERT_TRUE(BuildTcpFrame(FrameCheckScheme2, Payload, 3, Out));
    ASSERT_EQ(Out.size(), 13u);
    EXPECT_EQ(Out[0], 1);
    uint32_t Check;
    std::memcpy(&Check, Out.data() + 6, 4);
    EXPECT_EQ(Check, Crc); // the CRC of the plain payload
    EXPECT_NE(0, std::memcmp(Out.data() + 10, Payload, 3));

    uint8_t* P;
    int32_t N;
    EXPECT_EQ(DecodeTcpFrame(Out.data(), 13, P, N), FrameCheckScheme2);
    EXPECT_EQ(N, 3);
    EXPECT_EQ(0, std::memcmp(P, Payload, 3));
    EXPECT_FALSE(BuildTcpFrame(FrameCheckCrc32, Payload, MaxTcpFramePayload + 1, Out));
}

TEST(TcpFrame, InvalidBodiesAreDeliveredWholeAsKind255) {
    const uint8_t Payload[] = {1, 2, 3, 4};
    struct TCase {
        const char* Name;
        uint8_t Kind;
        int Mutate; // 0: the length field, 1: a payload byte, 2: an unknown kind
    } Cases[] = {{"length disagrees", FrameCheckCrc32, 0},
                 {"CRC fails", FrameCheckCrc32, 1},
                 {"scrambled CRC fails", FrameCheckScheme2, 1},
                 {"unknown kind", FrameCheckCrc32, 2}};
    for (const TCase& C : Cases) {
        std::vector<uint8_t> F;
        ASSERT_TRUE(BuildTcpFrame(C.Kind, Payload, 4, F));
        if (C.Mutate == 0) F[2] = 5;
        if (C.Mutate == 1) F[11] ^= 0x40;
        if (C.Mutate == 2) F[0] = 7;
        const std::vector<uint8_t> Sent = F;
        uint8_t* P;
        int32_t N;
        EXPECT_EQ(DecodeTcpFrame(F.data(), static_cast<int32_t>(F.size()), P, N), FrameCheckInvalid)
            << C.Name;
        EXPECT_EQ(N, static_cast<int32_t>(Sent.size())) << C.Name;
        EXPECT_EQ(std::vector<uint8_t>(P, P + N), Sent) << C.Name;
    }
}

TEST(TcpFrame, BlockFrameRewritesItsCommand) {
    // A kind-50 packet: '2', CRC of bytes 5.., then the block.
    std::vector<uint8_t> Packet = MakeBytes({'2', 0, 0, 0, 0, 0xAA, 0xBB, 0xCC});
    const uint32_t Crc = CalcCrc32(Packet.data() + 5, 3);
    std::memcpy(Packet.data() + 1, &Crc, 4);
    std::vector<uint8_t> F;
    ASSERT_TRUE(BuildTcpFrame(FrameCheckBlock, Packet.data(), static_cast<int32_t>(Packet.size()), F));
    uint8_t* P;
    int32_t N;
    ASSERT_EQ(DecodeTcpFrame(F.data(), static_cast<int32_t>(F.size()), P, N), FrameCheckBlock);
    EXPECT_EQ(std::vector<uint8_t>(P, P + N), MakeBytes({6, 0, 0xAA, 0xBB, 0xCC}));
}

TEST(HttpHead, ServerAddrAndRequestHead) {
    EXPECT_EQ(ServerAddrText(MakeIP(127, 0, 0, 1), 7000), "7F000001581B");
    uint32_t IP;
    uint16_t Port;
    ASSERT_TRUE(ParseServerAddr("7F000001581B", IP, Port));
    EXPECT_EQ(IP, MakeIP(127, 0, 0, 1));
    EXPECT_EQ(Port, 7000);
    EXPECT_FALSE(ParseServerAddr("7F000001581", IP, Port));

    THttpRequestFields F;
    F.URI = "http://10.0.0.1:8801/ ";
    F.ProxyConnection = "keep-alive";
    F.ContentLength = 20;
    F.HostIP = MakeIP(10, 0, 0, 1);
    F.HostPort = 8801;
    F.ServerAddr = true;
    F.ServerAddrIP = MakeIP(127, 0, 0, 1);
    F.ServerAddrPort = 7000;
    F.ProxyUser = "qxagent";
    F.ProxyPassword = "pw";
    EXPECT_EQ(BuildRequestHead(F), "POST http://10.0.0.1:8801/ HTTP/1.0\r\n"
                                   "Proxy-Connection: keep-alive\r\n"
                                   "Content-Type: */*\r\n"
                                   "Content-Length: 20\r\n"
                                   "Host: 10.0.0.1:8801\r\n"
                                   "ServerAddr: 7F000001581B\r\n"
                                   "Proxy-Authorization: Basic cXhhZ2VudDpwdw==\r\n\r\n");
    THttpRequestFields D;
    D.Connection = "close";
    D.HostIP = MakeIP(1, 2, 3, 4);
    D.HostPort = 80;
    D.ContentLength = -5;
    EXPECT_EQ(BuildRequestHead(D), "POST / HTTP/1.0\r\nConnection: close\r\nContent-Type: */*\r\n"
                                   "Content-Length: 0\r\nHost: 1.2.3.4\r\n\r\n");
    EXPECT_EQ(HttpDateText(2006, 1, 2, 1, 15, 4, 5), "Mon, 02 Jan 2006 15:04:05 GMT");
}

TEST(HttpHead, ParsingAndLimits) {
    THttpHead H;
    const std::string R = "HTTP/1.0 404 Not Found\r\nConnection: Keep-Alive\r\nContent-Length: 3\r\n\r\nabc";
    ASSERT_EQ(ParseHttpHead(reinterpret_cast<const uint8_t*>(R.data()), R.size(), H), THeadParse::Complete);
    EXPECT_EQ(H.Verb, HttpVerbResponse);
    EXPECT_EQ(H.StatusCode, 404);
    EXPECT_EQ(H.Reason, "Not Found");
    EXPECT_EQ(H.ConnectionMode, ConnectionModeKeepAlive);
    EXPECT_EQ(H.ContentLength, 3);
    EXPECT_EQ(H.HeadLength, static_cast<int32_t>(R.size()) - 3);

    struct TCase {
        std::string Text;
        THeadParse Want;
    } Cases[] = {
        {"PUT / HTTP/1.0\r\n\r\n", THeadParse::BadVerb},
        {"POST / HTTP/1.0\r\nContent-Length: 10", THeadParse::Incomplete},
        {"POST / HTTP/1.0\r\nContent-Length: 262145\r\n\r\n", THeadParse::TooLarge},
        {"POST / HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\n", THeadParse::TooLarge},
        {"POST / HTTP/1.0\r\nX: " + std::string(MaxHttpHeadSize, 'a'), THeadParse::TooLarge},
        {"POST / HTTP/1.1\r\nContent-Length: -4\r\n\r\n", THeadParse::Complete},
    };
    for (const TCase& C : Cases)
        EXPECT_EQ(ParseHttpHead(reinterpret_cast<const uint8_t*>(C.Text.data()), C.Text.size(), H), C.Want)
            << C.Text.substr(0, 40);
    EXPECT_EQ(H.ContentLength, 0);
    EXPECT_EQ(H.VersionIndex, 1);
}

TEST(TBufferTest, GrowsByKilobytesAndShrinksBack) {
    uStreamClient::TBuffer B;
    B.Reserve(1);
    EXPECT_EQ(B.Capacity(), 1024u);
    B.Reserve(600000);
    EXPECT_EQ(B.Capacity(), 600064u);
    B.Reserve(1000);
    EXPECT_EQ(B.Capacity(), 262144u);
    EXPECT_THROW(B.Reserve(size_t(1) << 31), std::exception);
}

// A raw loopback socket to poke the transport with.
int ConnectTo(uint16_t Port) {
    const int S = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(Port);
    if (connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        close(S);
        return -1;
    }
    timeval Tv{10, 0};
    setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &Tv, sizeof Tv);
    return S;
}

// Whether the peer closed: recv gives 0 (or an error) within the socket's time-out.
bool PeerClosed(int S) {
    char C;
    const ssize_t R = recv(S, &C, 1, 0);
    return R == 0 || (R < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::string PostOf(const std::vector<uint8_t>& Body, const std::string& Connection = "") {
    return "POST / HTTP/1.0\r\n" + (Connection.empty() ? "" : "Connection: " + Connection + "\r\n") +
           "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" +
           std::string(Body.begin(), Body.end());
}

std::vector<uint8_t> FrameOf(std::initializer_list<int> Payload) {
    const std::vector<uint8_t> P = MakeBytes(Payload);
    std::vector<uint8_t> F;
    BuildTcpFrame(FrameCheckCrc32, P.data(), static_cast<int32_t>(P.size()), F);
    return F;
}

// Everything the transport sends on S up to its close; Closed tells whether
// it closed within the socket's time-out.
std::string ReadToEnd(int S, bool& Closed) {
    std::string In;
    for (;;) {
        char Buf[4096];
        const ssize_t N = recv(S, Buf, sizeof Buf, 0);
        if (N <= 0) {
            Closed = N == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            return In;
        }
        In.append(Buf, static_cast<size_t>(N));
    }
}

class StreamClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        Client.SetBindAddress(htonl(INADDR_LOOPBACK));
        Client.SetPort(20000 + static_cast<uint16_t>(getpid() % 20000));
        Client.SetMessageHandler([this](TNetMessage& M) {
            std::lock_guard<std::mutex> L(Lock);
            Received.emplace_back(M.Payload, M.Payload + M.PayloadLength);
            Kinds.push_back(M.Kind);
        });
        Client.SetActive(true);
        ASSERT_TRUE(Client.Active());
    }
    void TearDown() override { Client.SetActive(false); }
    size_t Count() {
        std::lock_guard<std::mutex> L(Lock);
        return Received.size();
    }

    TSTREAMClient Client;
    std::mutex Lock;
    std::vector<std::vector<uint8_t>> Received;
    std::vector<uint8_t> Kinds;
};

TEST_F(StreamClientTest, PostsOfNineBytesWaitTenAreDeliveredAndPipelinedInOrder) {
    const int S = ConnectTo(Client.Port());
    ASSERT_GE(S, 0);
    const std::string Short = "POST / HTTP/1.0\r\nContent-Length: 9\r\n\r\n123456789";
    ASSERT_EQ(send(S, Short.data(), Short.size(), 0), static_cast<ssize_t>(Short.size()));
    close(S);

    const int K = ConnectTo(Client.Port());
    std::vector<uint8_t> A, B;
    const uint8_t One[] = {7, 0, 1}, Two[] = {8, 0, 2, 2};
    BuildTcpFrame(FrameCheckCrc32, One, 3, A);
    BuildTcpFrame(FrameCheckScheme2, Two, 4, B);
    const std::string Both = PostOf(A) + PostOf(B);
    ASSERT_EQ(send(K, Both.data(), Both.size(), 0), static_cast<ssize_t>(Both.size()));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Count() == 2; }));
    std::lock_guard<std::mutex> L(Lock);
    EXPECT_EQ(Received[0], std::vector<uint8_t>(One, One + 3));
    EXPECT_EQ(Received[1], std::vector<uint8_t>(Two, Two + 4));
    EXPECT_EQ(Kinds, MakeBytes({FrameCheckCrc32, FrameCheckScheme2}));
    close(K);
}

TEST_F(StreamClientTest, AnswersFromAnotherThreadOutlastThePeersEnd) {
    std::mutex L;
    std::vector<std::unique_ptr<TNetMessage>> Got;
    Client.SetMessageHandler([&](TNetMessage& M) {
        auto Copy = std::make_unique<TNetMessage>(M);
        std::lock_guard<std::mutex> G(L);
        Got.push_back(std::move(Copy));
    });
    const auto Next = [&]() -> std::unique_ptr<TNetMessage> {
        if (!testsupport::WaitUntil([&] {
                std::lock_guard<std::mutex> G(L);
                return !Got.empty();
            }))
            return nullptr;
        std::lock_guard<std::mutex> G(L);
        std::unique_ptr<TNetMessage> M = std::move(Got.front());
        Got.erase(Got.begin());
        return M;
    };
    const uint8_t Answer[] = {8, 0, 2};
    std::vector<uint8_t> AnswerFrame;
    BuildTcpFrame(FrameCheckCrc32, Answer, 3, AnswerFrame);
    const std::string Request = PostOf(FrameOf({7, 0, 1}), "close");

    // The answer is written after the peer's end was read, then the
    // connection ends; an answer after the last one cannot go.
    struct TCase {
        const char* Name;
        std::string Request;
        bool HalfClose; // the peer shuts its sending side after the request
    } Cases[] = {{"asks to close", Request, false},
                 {"shuts its side", PostOf(FrameOf({7, 0, 1}), "Keep-Alive"), true}};
    for (const TCase& C : Cases) {
        const int S = ConnectTo(Client.Port());
        ASSERT_GE(S, 0);
        send(S, C.Request.data(), C.Request.size(), MSG_NOSIGNAL);
        if (C.HalfClose) shutdown(S, SHUT_WR);
        const std::unique_ptr<TNetMessage> M = Next();
        ASSERT_TRUE(M) << C.Name;
        EXPECT_TRUE(Client.ReplyOnConnection(*M, FrameCheckCrc32, 3, Answer)) << C.Name;
        bool Closed = false;
        const std::string In = ReadToEnd(S, Closed);
        EXPECT_TRUE(Closed) << C.Name;
        const size_t Body = In.find("\r\n\r\n");
        ASSERT_NE(Body, std::string::npos) << C.Name;
        EXPECT_EQ(In.substr(0, 15), "HTTP/1.0 200 OK") << C.Name;
        EXPECT_EQ(In.substr(Body + 4), std::string(AnswerFrame.begin(), AnswerFrame.end())) << C.Name;
        EXPECT_FALSE(Client.ReplyOnConnection(*M, FrameCheckCrc32, 3, Answer)) << C.Name;
        close(S);
        EXPECT_TRUE(testsupport::WaitUntil([&] { return Client.IncomingCount() == 0; })) << C.Name;
    }

    // A peer that resets is let go at once: its answer cannot go.
    const int S = ConnectTo(Client.Port());
    ASSERT_GE(S, 0);
    send(S, Request.data(), Request.size(), MSG_NOSIGNAL);
    const std::unique_ptr<TNetMessage> M = Next();
    ASSERT_TRUE(M);
    const linger Reset{1, 0};
    setsockopt(S, SOL_SOCKET, SO_LINGER, &Reset, sizeof Reset);
    close(S);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Client.IncomingCount() == 0; }));
    EXPECT_FALSE(Client.ReplyOnConnection(*M, FrameCheckCrc32, 3, Answer));
}

TEST_F(StreamClientTest, BadVerbsAndOversizedHeadsCloseTheConnection) {
    const std::vector<std::string> Texts = {
        "PUT / HTTP/1.0\r\n\r\n", "POST / HTTP/1.0\r\nContent-Length: 900000\r\n\r\n",
        "POST / HTTP/1.0\r\nX: " + std::string(MaxHttpHeadSize + 10, 'a')};
    for (const std::string& Text : Texts) {
        const int S = ConnectTo(Client.Port());
        ASSERT_GE(S, 0);
        send(S, Text.data(), Text.size(), MSG_NOSIGNAL);
        EXPECT_TRUE(PeerClosed(S)) << Text.substr(0, 30);
        close(S);
    }
    EXPECT_EQ(Count(), 0u);
}

TEST_F(StreamClientTest, SlowLorisIsFreedByTheIdleRule) {
    Platform::TScopedFakeClock Clock{0xFFFFF000u}; // the tick count wraps meanwhile
    std::atomic<int> Reads{0};
    Client.OnDataReceived = [&] { ++Reads; };
    const int S = ConnectTo(Client.Port());
    ASSERT_GE(S, 0);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Client.IncomingCount() == 1; }));
    // A head that never ends, dripped in: every byte is activity.
    const char Head[] = "POST / HTTP/1.0\r\nContent-Length: 20\r\n";
    int Sent = 0;
    for (size_t I = 0; I + 1 < sizeof Head; I += 10) {
        send(S, Head + I, std::min<size_t>(10, sizeof Head - 1 - I), 0);
        ++Sent;
        ASSERT_TRUE(testsupport::WaitUntil([&] { return Reads.load() >= Sent; }));
        Clock.clock.Advance(StreamIdleMs / 3);
    }
    // Still open: activity came within the idle time all along.
    EXPECT_EQ(Client.IncomingCount(), 1);
    Clock.clock.Advance(StreamIdleMs);
    EXPECT_TRUE(PeerClosed(S));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Client.IncomingCount() == 0; }));
    close(S);
}

// A POST too short to be processed waits for the idle rule; whatever the
// peer sends behind it is not read meanwhile, however much that is.
TEST_F(StreamClientTest, WhatFollowsAShortPostIsNotReadWhileItWaits) {
    Platform::TScopedFakeClock Clock{0xFFFFF000u}; // the tick count wraps meanwhile
    const int S = ConnectTo(Client.Port());
    ASSERT_GE(S, 0);
    const int Small = 4096;
    setsockopt(S, SOL_SOCKET, SO_SNDBUF, &Small, sizeof Small);
    const std::string Short = "POST / HTTP/1.0\r\nContent-Length: 9\r\n\r\n123456789";
    ASSERT_EQ(send(S, Short.data(), Short.size(), 0), static_cast<ssize_t>(Short.size()));
    // Pushed until the transport takes no more for a while, or far beyond
    // what it may hold.
    constexpr size_t Limit = size_t(16) << 20;
    const std::string Junk(65536, 'x');
    size_t Pushed = 0;
    while (Pushed < Limit) {
        pollfd P{S, POLLOUT, 0};
        if (poll(&P, 1, 300) <= 0) break;
        const ssize_t N = send(S, Junk.data(), Junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (N > 0) Pushed += static_cast<size_t>(N);
    }
    EXPECT_LT(Pushed, size_t(8) << 20);
    EXPECT_EQ(Count(), 0u);
    Clock.clock.Advance(StreamIdleMs + 1);
    EXPECT_TRUE(PeerClosed(S));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Client.IncomingCount() == 0; }));
    close(S);
}

TEST_F(StreamClientTest, RequestGetsTheBodyAndErrorStatusesGiveTheirNegation) {
    // A small server on a raw socket answering the first request with Status.
    for (const int Status : {200, 404}) {
        const int L = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(L, reinterpret_cast<sockaddr*>(&A), sizeof A);
        listen(L, 1);
        socklen_t Len = sizeof A;
        getsockname(L, reinterpret_cast<sockaddr*>(&A), &Len);
        std::thread Server([&] {
            const int C = accept(L, nullptr, nullptr);
            char Buf[4096];
            recv(C, Buf, sizeof Buf, 0);
            std::vector<uint8_t> Body;
            const uint8_t Answer[] = {0x90, 0, 5};
            BuildTcpFrame(FrameCheckScheme2, Answer, 3, Body);
            const std::string Head = "HTTP/1.0 " + std::to_string(Status) + " X\r\nContent-Length: " +
                                     std::to_string(Status == 200 ? Body.size() : 0) + "\r\n\r\n";
            std::string Out = Head;
            if (Status == 200) Out.append(Body.begin(), Body.end());
            send(C, Out.data(), Out.size(), MSG_NOSIGNAL);
            close(C);
        });
        const uint8_t Ask[] = {9, 0, 1, 2};
        uint8_t Reply[64];
        int32_t ReplyLen = sizeof Reply;
        const bool Ok = Client.Request(TStreamPath{}, A.sin_addr.s_addr, ntohs(A.sin_port), 5000,
                                       FrameCheckScheme2, ReplyLen, Reply, 4, Ask);
        Server.join();
        close(L);
        if (Status == 200) {
            EXPECT_TRUE(Ok);
            ASSERT_EQ(ReplyLen, 3);
            EXPECT_EQ(Reply[0], 0x90);
        } else {
            EXPECT_FALSE(Ok);
            EXPECT_EQ(ReplyLen, -404);
        }
    }
}

TEST_F(StreamClientTest, ServerAddrIsBelievedOnlyFromRelays) {
    std::atomic<uint32_t> FromIP{0};
    Client.SetMessageHandler([&](TNetMessage& M) { FromIP = M.IP; });
    const uint8_t One[] = {7, 0, 1};
    std::vector<uint8_t> F;
    BuildTcpFrame(FrameCheckCrc32, One, 3, F);
    const std::string Relayed =
        "POST / HTTP/1.0\r\nServerAddr: 0A000009581B\r\nContent-Length: " + std::to_string(F.size()) +
        "\r\n\r\n" + std::string(F.begin(), F.end());
    for (const bool Relay : {false, true}) {
        Client.IsRelayAddress = [Relay](uint32_t) { return Relay; };
        FromIP = 0;
        const int S = ConnectTo(Client.Port());
        send(S, Relayed.data(), Relayed.size(), 0);
        ASSERT_TRUE(testsupport::WaitUntil([&] { return FromIP.load() != 0; }));
        EXPECT_EQ(FromIP.load(), Relay ? MakeIP(10, 0, 0, 9) : MakeIP(127, 0, 0, 1));
        close(S);
    }
}

// A loopback socket from From (any 127.x address) to the transport; -1 when
// the connection fails. RcvBuf > 0 makes its receive buffer small.
int ConnectFrom(uint32_t From, uint16_t Port, int RcvBuf = 0) {
    const int S = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (RcvBuf > 0) setsockopt(S, SOL_SOCKET, SO_RCVBUF, &RcvBuf, sizeof RcvBuf);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = From;
    if (bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        close(S);
        return -1;
    }
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(Port);
    if (connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        close(S);
        return -1;
    }
    timeval Tv{10, 0};
    setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &Tv, sizeof Tv);
    return S;
}

// Whether the answer to one request sent on S comes back whole.
bool Answered(int S, const std::string& Request, size_t AnswerSize) {
    if (send(S, Request.data(), Request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(Request.size()))
        return false;
    std::string In;
    for (;;) {
        const size_t Head = In.find("\r\n\r\n");
        if (Head != std::string::npos && In.size() >= Head + 4 + AnswerSize) return true;
        char Buf[4096];
        const ssize_t N = recv(S, Buf, sizeof Buf, 0);
        if (N <= 0) return false;
        In.append(Buf, static_cast<size_t>(N));
    }
}

// A peer that pipelines requests and never reads their answers: the
// transport reads from it only while less than MaxUnsentBytes wait for it,
// and closes it when that lasts.
TEST_F(StreamClientTest, APeerThatReadsNoAnswersIsHeldAtTheCapAndThenClosed) {
    Platform::TScopedFakeClock Clock{0xFFFFF000u}; // the tick count wraps meanwhile
    const std::vector<uint8_t> Big(60000, 0x5A);
    std::atomic<int> Handled{0};
    Client.SetMessageHandler([&](TNetMessage& M) {
        ++Handled;
        Client.ReplyOnConnection(M, FrameCheckCrc32, static_cast<int32_t>(Big.size()), Big.data());
    });
    const int S = ConnectFrom(MakeIP(127, 92, 0, 2), Client.Port(), 4096);
    ASSERT_GE(S, 0);
    // 1000 requests ask for 60 MB of answers; all of them fit the socket at once.
    const std::string One = PostOf(FrameOf({7, 0, 1}), "Keep-Alive");
    std::string All;
    for (int I = 0; I < 1000; ++I)
        All += One;
    ASSERT_EQ(send(S, All.data(), All.size(), MSG_NOSIGNAL), static_cast<ssize_t>(All.size()));
    size_t Most = 0;
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        Most = std::max(Most, Client.UnsentBytes());
        return Most >= MaxUnsentBytes;
    }));
    // Held: what the kernel took, the cap and the answers of the requests
    // read in the step that reached it; far from the 1000.
    const size_t Answer = Big.size() + 100;
    EXPECT_LE(Client.UnsentBytes(), MaxUnsentBytes + Answer);
    // The kernel may still take a little now and then; once the backlog
    // stands, it lasts, and the connection goes.
    for (int I = 0; I < 40 && Client.IncomingCount() > 0; ++I) {
        Clock.clock.Advance(StreamIdleMs / 2);
        testsupport::WaitUntil([&] { return Client.IncomingCount() == 0; }, 200ms);
    }
    EXPECT_EQ(Client.IncomingCount(), 0);
    EXPECT_LT(Handled.load(), 200);
    EXPECT_EQ(Client.UnsentBytes(), 0u);
    close(S);
}

// Outgoing connections are counted: posts beyond the limits fail, whether
// they all name one address or each another one.
TEST_F(StreamClientTest, OutgoingConnectionsAreCappedInAllAndPerAddress) {
    Platform::TScopedFakeClock Clock{0xFFFFF000u}; // the tick count wraps meanwhile
    // Listens on every loopback address and accepts nothing: connections stay.
    const int L = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    ASSERT_EQ(bind(L, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
    ASSERT_EQ(listen(L, 1), 0);
    socklen_t Len = sizeof A;
    getsockname(L, reinterpret_cast<sockaddr*>(&A), &Len);
    const uint16_t Port = ntohs(A.sin_port);
    const std::vector<uint8_t> Frame = FrameOf({42, 0, 1});
    int Posted = 0;
    for (int I = 0; I < 3000; ++I)
        Posted += Client.Post(TStreamPath{}, MakeIP(127, 92, 1, 1), Port, FrameNone,
                              static_cast<int32_t>(Frame.size()), Frame.data());
    EXPECT_EQ(Posted, MaxOutgoingPerAddress);
    EXPECT_EQ(Client.OutgoingCount(), MaxOutgoingPerAddress);
    Posted = 0;
    for (int I = 0; I < 3000; ++I)
        Posted +=
            Client.Post(TStreamPath{},
                        MakeIP(127, 92, static_cast<uint8_t>(2 + I / 250), static_cast<uint8_t>(1 + I % 250)),
                        Port, FrameNone, static_cast<int32_t>(Frame.size()), Frame.data());
    EXPECT_EQ(Posted, MaxOutgoingConnections - MaxOutgoingPerAddress);
    EXPECT_EQ(Client.OutgoingCount(), MaxOutgoingConnections);
    // Connected or not, they go by the idle rule, and the places with them.
    Clock.clock.Advance(StreamIdleMs + 1);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Client.OutgoingCount() == 0; }));
    EXPECT_TRUE(Client.Post(TStreamPath{}, MakeIP(127, 92, 1, 1), Port, FrameNone,
                            static_cast<int32_t>(Frame.size()), Frame.data()));
    Client.SetActive(false);
    close(L);
}

// Every incoming place taken by one address: newcomers from elsewhere take
// the places of that address, one from the same address the place of a
// holder that has gone idle.
TEST_F(StreamClientTest, APlaceGrabOfOneAddressYieldsToOthersAndToIdleness) {
    Platform::TScopedFakeClock Clock{0x7FFFF000u}; // near 2^31
    const uint8_t Answer[] = {8, 0, 2};
    std::atomic<int> Handled{0};
    Client.SetMessageHandler([&](TNetMessage& M) {
        ++Handled;
        Client.ReplyOnConnection(M, FrameCheckCrc32, 3, Answer);
    });
    const size_t AnswerSize = TcpFrameHeaderSize + 3;
    const std::string Request = PostOf(FrameOf({7, 0, 1}), "Keep-Alive");
    const uint32_t Grabber = MakeIP(127, 92, 0, 2);
    std::vector<int> Open;
    for (int I = 0; I < MaxIncomingConnections; ++I) {
        const int S = ConnectFrom(Grabber, Client.Port());
        ASSERT_GE(S, 0) << I;
        Open.push_back(S);
        ASSERT_TRUE(Answered(S, Request, AnswerSize)) << I;
    }
    ASSERT_EQ(Client.IncomingCount(), MaxIncomingConnections);

    struct TCase {
        const char* Name;
        uint32_t From;
        int Count;
        uint32_t AdvanceMs; // the fake clock moves on before
        int Answered;
    } Cases[] = {
        {"the grabber's address, all its holders active", Grabber, 1, 0, 0},
        {"another address", MakeIP(127, 92, 0, 3), 30, 0, 30},
        {"the grabber's address, its holders idle", Grabber, 1, IncomingIdleYieldMs, 1},
    };
    for (const TCase& C : Cases) {
        Clock.clock.Advance(C.AdvanceMs);
        int Got = 0;
        for (int I = 0; I < C.Count; ++I) {
            const int S = ConnectFrom(C.From, Client.Port());
            ASSERT_GE(S, 0) << C.Name;
            Open.push_back(S);
            Got += Answered(S, Request, AnswerSize);
        }
        EXPECT_EQ(Got, C.Answered) << C.Name;
        EXPECT_LE(Client.IncomingCount(), MaxIncomingConnections) << C.Name;
    }
    for (const int S : Open)
        close(S);
}

// Multiplexed posts to a peer that reads slowly: the first go straight to
// the socket, the later ones wait behind what it did not take and go out
// together; all arrive whole, each in its own request, in the order posted.
TEST_F(StreamClientTest, PostsQueuedBehindASlowReaderArriveWholeAndInOrder) {
    const int L = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int Small = 4096; // taken over by the accepted socket
    setsockopt(L, SOL_SOCKET, SO_RCVBUF, &Small, sizeof Small);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(L, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
    ASSERT_EQ(listen(L, 1), 0);
    socklen_t Len = sizeof A;
    getsockname(L, reinterpret_cast<sockaddr*>(&A), &Len);
    const uint16_t Port = ntohs(A.sin_port);

    // Blocks of their own contents: the first opens the connection; then
    // they are posted until some wait in the transport, and eight more.
    constexpr int32_t Block = 16384;
    constexpr int MaxPosts = 1000;
    std::vector<std::vector<uint8_t>> Posted;
    const auto Post = [&] {
        std::vector<uint8_t> B(Block);
        for (size_t I = 0; I < B.size(); ++I)
            B[I] = static_cast<uint8_t>(Posted.size() * 7 + I);
        const bool Ok = Client.PostMultiplexed(A.sin_addr.s_addr, Port, FrameCheckScheme2, Block, B.data());
        Posted.push_back(std::move(B));
        return Ok;
    };
    ASSERT_TRUE(Post());
    const int S = accept(L, nullptr, nullptr);
    ASSERT_GE(S, 0);
    timeval Tv{10, 0};
    setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &Tv, sizeof Tv);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Client.UnsentBytes() == 0; }));
    int After = -1;
    while (static_cast<int>(Posted.size()) < MaxPosts && After < 8) {
        ASSERT_TRUE(Post()) << Posted.size();
        if (After >= 0 || Client.UnsentBytes() > 0) ++After;
    }
    ASSERT_GE(After, 8) << "the peer's socket took every post";

    THttpRequestFields F;
    F.Connection = "keep-alive";
    F.HostIP = A.sin_addr.s_addr;
    F.HostPort = Port;
    F.ContentLength = TcpFrameLength(FrameCheckScheme2, Block);
    const std::string Head = BuildRequestHead(F);
    const size_t Message = Head.size() + static_cast<size_t>(F.ContentLength);
    // Read a little at a time, as a slow peer does.
    std::string In;
    while (In.size() < Message * Posted.size()) {
        char Buf[1000];
        const ssize_t N = recv(S, Buf, sizeof Buf, 0);
        ASSERT_GT(N, 0) << In.size() << " of " << Message * Posted.size() << " bytes";
        In.append(Buf, static_cast<size_t>(N));
    }
    EXPECT_EQ(In.size(), Message * Posted.size());
    for (size_t K = 0; K < Posted.size(); ++K) {
        std::string One = In.substr(K * Message, Message);
        ASSERT_EQ(One.substr(0, Head.size()), Head) << K;
        uint8_t* Body = reinterpret_cast<uint8_t*>(One.data()) + Head.size();
        uint8_t* Payload;
        int32_t PayloadLen;
        ASSERT_EQ(DecodeTcpFrame(Body, F.ContentLength, Payload, PayloadLen), FrameCheckScheme2) << K;
        ASSERT_EQ(std::vector<uint8_t>(Payload, Payload + PayloadLen), Posted[K]) << K;
    }
    EXPECT_EQ(Client.UnsentBytes(), 0u);
    close(S);
    close(L);
}

// Stopping the transport while its worker is in a slow handler: the
// transport is gone only once the handler has returned, whether another
// thread stops it or the handler itself does.
TEST(StreamClientStop, TheWorkerNeverOutlivesItsTransport) {
    for (const bool ByHandler : {false, true}) {
        auto Client = std::make_unique<TSTREAMClient>();
        Client->SetBindAddress(htonl(INADDR_LOOPBACK));
        Client->SetPort(static_cast<uint16_t>(40000 + getpid() % 20000));
        // Late from the start: the worker is still in the handler.
        Client->SetThreadStopWarning(20);
        std::atomic<bool> InHandler{false}, Gone{false}, GoneBeforeReturn{false};
        Client->SetMessageHandler([&](TNetMessage&) {
            InHandler = true;
            if (ByHandler) {
                Client.reset();
                Gone = true;
                return;
            }
            // Returns once the transport is gone, or after a while: the
            // transport must still be there then.
            testsupport::WaitUntil([&] { return Gone.load(); }, 300ms);
            GoneBeforeReturn = Gone.load();
        });
        Client->SetActive(true);
        ASSERT_TRUE(Client->Active());
        const int S = ConnectTo(Client->Port());
        ASSERT_GE(S, 0);
        const std::string Request = PostOf(FrameOf({7, 0, 1}));
        send(S, Request.data(), Request.size(), MSG_NOSIGNAL);
        ASSERT_TRUE(testsupport::WaitUntil([&] { return InHandler.load(); })) << ByHandler;
        if (!ByHandler) {
            std::thread Closer([&] {
                Client.reset();
                Gone = true;
            });
            Closer.join();
            EXPECT_FALSE(GoneBeforeReturn.load());
        } else {
            EXPECT_TRUE(testsupport::WaitUntil([&] { return Gone.load(); }));
        }
        close(S);
    }
}

std::atomic<int> gRefusedPort{0};
int RefuseOnePort(int S, const sockaddr* A, socklen_t L) {
    if (ntohs(reinterpret_cast<const sockaddr_in*>(A)->sin_port) == gRefusedPort.load()) {
        errno = EACCES;
        return -1;
    }
    return bind(S, A, L);
}

TEST(StreamBind, AnAccessDeniedPortMovesOnLikeATakenOne) {
    // An address of its own, so that no other program holds the next port.
    const uint32_t Here = MakeIP(127, 0, 0, 49);
    const uint16_t Port = static_cast<uint16_t>(30000 + getpid() % 20000);
    gRefusedPort = Port;
    SetStreamBindFunctionForTesting(&RefuseOnePort);
    TSTREAMClient C;
    C.SetBindAddress(Here);
    C.SetPort(Port);
    C.SetActive(true);
    EXPECT_TRUE(C.Active());
    EXPECT_EQ(C.Port(), Port + 1);
    C.SetActive(false);

    // Without auto-increment the listener fails; outgoing connections still work.
    TSTREAMClient D;
    D.SetBindAddress(Here);
    D.SetAutoIncrement(false);
    D.SetPort(Port);
    D.SetActive(true);
    EXPECT_FALSE(D.Active());
    EXPECT_TRUE(D.Running());
    D.SetActive(false);
    SetStreamBindFunctionForTesting(nullptr);
}

} // namespace
