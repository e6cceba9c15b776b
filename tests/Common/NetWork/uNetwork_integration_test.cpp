// Endpoints talking to each other over loopback, directly and through a real
// SOCKS5 server; and an endpoint's TCP side answering a plain HTTP peer.
#include "uNetwork.h"

#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Platform/Base/Tick.h"
#include "support/Danted.h"
#include "support/FakeNetworkParts.h"
#include "support/LoopbackUdp.h"
#include "uQXCriticalSection.h"
#include "uQXMultiNotifier.h"
#include "uStreamClient.h"

using Bytes = std::vector<uint8_t>;

namespace {

const uint32_t IPA = MakeIP(127, 0, 0, 2);
const uint32_t IPB = MakeIP(127, 0, 0, 3);
constexpr uint16_t EchoCommand = 300;
// Each test its own ports, so that tests running side by side do not meet.
constexpr uint16_t CommonPort = 47000;
constexpr uint16_t DantedTestPort = 47100;
constexpr uint16_t HttpPeerTestPort = 47200;

// What a plain HTTP/1.0 peer got for one request.
struct THttpExchange {
    bool Closed = false; // the endpoint closed the connection (else the wait ran out)
    Bytes Answer;        // the payload of the response's frame; empty without one
};

// A request of a peer on From that asks to close after it: Payload in a
// kind-1 frame, posted over a new TCP connection to To:Port; then everything
// the endpoint sends, up to its close.
THttpExchange PostAndClose(uint32_t From, uint32_t To, uint16_t Port, const Bytes& Payload) {
    THttpExchange Got;
    const int S = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = From;
    if (bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) ADD_FAILURE() << "bind";
    A.sin_addr.s_addr = To;
    A.sin_port = htons(Port);
    if (connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        ADD_FAILURE() << "connect";
        close(S);
        return Got;
    }
    timeval Tv{10, 0};
    setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &Tv, sizeof Tv);
    std::vector<uint8_t> Frame;
    BuildTcpFrame(FrameCheckScheme2, Payload.data(), static_cast<int32_t>(Payload.size()), Frame);
    std::string Request =
        "POST / HTTP/1.0\r\nConnection: close\r\nContent-Length: " + std::to_string(Frame.size()) +
        "\r\n\r\n";
    Request.append(Frame.begin(), Frame.end());
    send(S, Request.data(), Request.size(), MSG_NOSIGNAL);
    std::string In;
    for (;;) {
        char Buf[4096];
        const ssize_t N = recv(S, Buf, sizeof Buf, 0);
        if (N > 0) {
            In.append(Buf, static_cast<size_t>(N));
            continue;
        }
        Got.Closed = N == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    close(S);
    const size_t Head = In.find("\r\n\r\n");
    if (Head == std::string::npos) return Got;
    std::vector<uint8_t> Body(In.begin() + static_cast<std::ptrdiff_t>(Head + 4), In.end());
    uint8_t* P;
    int32_t N;
    if (DecodeTcpFrame(Body.data(), static_cast<int32_t>(Body.size()), P, N) == FrameCheckScheme2)
        Got.Answer.assign(P, P + N);
    return Got;
}

// Answers command 300 with "pong" and the request's bytes after the command.
class TEcho : public Platform::TObject {
public:
    explicit TEcho(TNetwork& ANet) : FNet(ANet) {
        FNet.RegisterCommand(this, EchoCommand, -1, NotifyModeDefault, MakeExecuteMethod<&TEcho::On>(this));
    }
    ~TEcho() override { FNet.UnregisterCommand(this, MakeExecuteMethod<&TEcho::On>(this)); }

    TestSupport::TMessageSink Seen;

private:
    void On(Platform::TThread*, void* Param, int32_t) {
        const auto& M = *static_cast<const TNetMessage*>(Param);
        Seen.Add(M);
        Bytes Answer = {'p', 'o', 'n', 'g'};
        Answer.insert(Answer.end(), M.Payload + CommandWordSize, M.Payload + M.PayloadLength);
        FNet.Reply(M, Answer.data(), static_cast<int32_t>(Answer.size()));
    }
    TNetwork& FNet;
};

class Endpoints : public testing::Test {
protected:
    void SetUp() override {
        CreateCriticalSectionList();
        CreateThreadMgr();
        CreateMultiNotifierManager();
    }
    void TearDown() override {
        A.reset();
        B.reset();
        FreeThreadMgr();
        FreeMultiNotifierManager();
    }
    // Endpoint A on 127.0.0.2 and B on 127.0.0.3, both wanting Port.
    void Start(uint16_t Port) {
        A = Make(IPA, Port);
        B = Make(IPB, Port);
    }
    std::unique_ptr<TNetwork> Make(uint32_t IP, uint16_t Port) {
        auto N = std::make_unique<TNetwork>(nullptr, std::make_unique<TestSupport::TFakeStream>(IP));
        N->SetBindAddress(IP);
        N->SetDefaultPort(Port);
        N->SetActive(true);
        EXPECT_TRUE(N->Active());
        return N;
    }
    // A request of command 300 from From to To, checked for its echo.
    void ExpectEcho(TNetwork& From, TNetwork& To, uint32_t ToIP, bool Kind100, const std::string& Text) {
        Bytes Request = {EchoCommand & 0xFF, EchoCommand >> 8};
        Request.insert(Request.end(), Text.begin(), Text.end());
        Bytes Reply(256);
        int32_t ReplyLen = static_cast<int32_t>(Reply.size());
        const auto Req = Kind100 ? &TNetwork::Request2 : &TNetwork::Request3;
        ASSERT_TRUE((From.*Req)(ToIP, To.DefaultPort(), 5000, 1, 0, 0, ReplyLen, Reply.data(),
                                static_cast<int32_t>(Request.size()), Request.data()));
        EXPECT_EQ(std::string(Reply.begin(), Reply.begin() + ReplyLen), "pong" + Text);
    }

    std::unique_ptr<TNetwork> A, B;
};

TEST_F(Endpoints, TwoEndpointsExchangeRequests) {
    Start(CommonPort);
    // Same port, different addresses: each endpoint has its own.
    EXPECT_EQ(A->DefaultPort(), CommonPort);
    EXPECT_EQ(B->DefaultPort(), CommonPort);
    EXPECT_NE(A->GetUserID(), B->GetUserID());
    TEcho EchoA(*A), EchoB(*B);
    ExpectEcho(*A, *B, IPB, true, "kind 100 to B");
    ExpectEcho(*A, *B, IPB, false, "kind 101 to B");
    ExpectEcho(*B, *A, IPA, false, "kind 101 to A");
    ASSERT_EQ(EchoB.Seen.Count(), 2u);
    const auto Seen = EchoB.Seen.List();
    EXPECT_EQ(Seen[0].Kind, PacketKindScheme1); // the reply kept the request's kind
    EXPECT_EQ(Seen[1].Kind, PacketKindScheme2);
    EXPECT_EQ(Seen[0].IP, IPA);
    EXPECT_EQ(Seen[0].UserID, A->GetUserID());

    // Requests from several threads at once each get their own answer.
    std::vector<std::thread> Pool;
    std::atomic<int> Good{0};
    for (int T = 0; T < 4; ++T)
        Pool.emplace_back([&, T] {
            for (int I = 0; I < 20; ++I) {
                const std::string Text = "t" + std::to_string(T) + "-" + std::to_string(I);
                Bytes Request = {EchoCommand & 0xFF, EchoCommand >> 8};
                Request.insert(Request.end(), Text.begin(), Text.end());
                Bytes Reply(64);
                int32_t ReplyLen = 64;
                if (A->Request3(IPB, B->DefaultPort(), 5000, 1, 0, 0, ReplyLen, Reply.data(),
                                static_cast<int32_t>(Request.size()), Request.data()) &&
                    std::string(Reply.begin(), Reply.begin() + ReplyLen) == "pong" + Text)
                    ++Good;
            }
        });
    for (auto& T : Pool)
        T.join();
    EXPECT_EQ(Good.load(), 80);
}

TEST_F(Endpoints, UdpThroughDanted) {
    if (!TestSupport::TDanted::Available()) GTEST_SKIP() << "danted is not installed";
    TestSupport::TDanted Proxy;
    Start(DantedTestPort);
    TEcho EchoB(*B);

    TProxySettings S;
    S.Kind = ProxyKindSocks5;
    S.Host = "127.0.0.1";
    S.Port = Proxy.Port();
    A->SetProxySettings(S);
    std::mutex Lock;
    std::condition_variable Done;
    int Results = 0;
    bool Success = false;
    A->ApplySocksProxy(
        [&](void*, TUDPClient*, bool Ok) {
            std::lock_guard<std::mutex> L(Lock);
            ++Results;
            Success = Ok;
            Done.notify_all();
        },
        nullptr);
    {
        std::unique_lock<std::mutex> L(Lock);
        ASSERT_TRUE(Done.wait_for(L, std::chrono::seconds(10), [&] { return Results == 1; }));
    }
    ASSERT_TRUE(Success);
    ASSERT_TRUE(A->UDPClient().IsSocksMode());

    ExpectEcho(*A, *B, IPB, false, "through the relay");
    ExpectEcho(*A, *B, IPB, true, "again");
    // B saw the relay's address, not A's: the datagrams went through danted.
    const auto Seen = EchoB.Seen.List();
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0].IP, LoopbackIP);
    EXPECT_EQ(Seen[0].UserID, A->GetUserID());

    // A new local port sets the association up again; requests still pass.
    A->SetLocalPort(DantedTestPort + 5);
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return A->UDPClient().IsSocksMode(); }, 10000));
    ExpectEcho(*A, *B, IPB, false, "after the move");
}

TEST_F(Endpoints, StatusRequestsOfPeersThatCloseAreAnsweredOverTcp) {
    // The idle rule never frees a connection on a clock that stands still:
    // a connection closes here only when its answer is done.
    Platform::TScopedFakeClock Clock{1000};
    const uint32_t ServerIP = MakeIP(127, 0, 0, 4);
    const uint32_t StrangerIP = MakeIP(127, 0, 0, 5);
    TestSupport::TFakeServerTable Table;
    Table.Servers = {ServerIP};
    auto Stream = std::make_unique<TSTREAMClient>();
    Stream->SetBindAddress(IPA);
    auto N = std::make_unique<TNetwork>(nullptr, std::move(Stream));
    N->SetServerTable(&Table);
    N->SetBindAddress(IPA);
    N->SetDefaultPort(HttpPeerTestPort);
    N->SetActive(true);
    ASSERT_TRUE(N->Active());
    const Bytes StatusRequest = {0xFF, 0xFF, NetworkStatusRequest, 0};

    // Handled on a thread-manager worker, after the peer's last request was read.
    int Answered = 0;
    for (int I = 0; I < 20; ++I) {
        const THttpExchange X = PostAndClose(ServerIP, IPA, N->DefaultPort(), StatusRequest);
        EXPECT_TRUE(X.Closed) << I;
        Answered +=
            X.Answer.size() == size_t(NetworkStatusSize) && X.Answer[0] == 0xFF && X.Answer[1] == 0xFF;
    }
    EXPECT_EQ(Answered, 20);

    // Not from a server the request is declined: the connection closes
    // without an answer, and without waiting for the idle rule.
    const THttpExchange Stranger = PostAndClose(StrangerIP, IPA, N->DefaultPort(), StatusRequest);
    EXPECT_TRUE(Stranger.Closed);
    EXPECT_TRUE(Stranger.Answer.empty());
    // Nobody takes command 301: declined as well.
    const THttpExchange Unknown = PostAndClose(ServerIP, IPA, N->DefaultPort(), {0x2D, 0x01, 1, 0});
    EXPECT_TRUE(Unknown.Closed);
    EXPECT_TRUE(Unknown.Answer.empty());
    N.reset();
}

} // namespace
