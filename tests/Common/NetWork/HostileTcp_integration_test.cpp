// The engine's TCP side against hostile peers on loopback: a client (the
// endpoint with its stream transport and the transfer engine sharing one
// file) under 256 connections that pipeline block requests and never read
// their answers, while legitimate requesters keep coming on fresh
// connections; and relayed connect requests over TCP that name where the
// client is to connect.
//
// The client sits on 127.90.0.1 (or .2); hostile peers on 127.90.1.x, legitimate ones
// on 127.90.2.x, the targets that 42s name on 127.90.4.x.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "FtpManager.h"
#include "FtpMessages.h"
#include "Platform/Base/Tick.h"
#include "support/FakeNetworkParts.h"
#include "support/PeakMemory.h"
#include "support/SilentTcpPort.h"
#include "support/TempDir.h"
#include "support/Waiting.h"
#include "uNetwork.h"
#include "uQXCriticalSection.h"
#include "uQXMultiNotifier.h"
#include "uStreamClient.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LODRA_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LODRA_TEST_ASAN 1
#endif

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

const auto* const gTable = testsupport::PrivateWindowTable("hostile-tcp-test");

constexpr uint16_t ClientPort = 37500;
// Each case runs in a process of its own, side by side with the other: its
// client on an address of its own.
uint32_t ClientIP() {
    const std::string Name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return MakeIP(127, 90, 0, Name.rfind("Relayed", 0) == 0 ? 2 : 1);
}
constexpr int HostileConnections = 256;
constexpr int HostileAddresses = 8;
constexpr int64_t SharedSize = 4 << 20;
constexpr long MiB = 1 << 20;
// The client's memory bound under the attack, and where a run without it
// stops attacking so that it does not take the machine down with it. Under
// AddressSanitizer freed memory is held back and shadowed: there only the
// transport's own figures are bounded.
#ifdef LODRA_TEST_ASAN
constexpr long AttackCeiling = 1024 * MiB;
#else
constexpr long MemoryBound = 100 * MiB;
constexpr long AttackCeiling = 400 * MiB;
#endif
constexpr auto AttackTime = 8s;

long ResidentBytes(const char* Field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(Field, 0) == 0) return std::stol(line.substr(std::strlen(Field))) * 1024;
    return 0;
}

// A request of the own protocol as a peer posts it: Payload in a kind-1
// frame, "Connection: keep-alive".
std::string PostOf(const Bytes& Payload) {
    Bytes Frame;
    BuildTcpFrame(FrameCheckScheme2, Payload.data(), static_cast<int32_t>(Payload.size()), Frame);
    return "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: " + std::to_string(Frame.size()) +
           "\r\n\r\n" + std::string(Frame.begin(), Frame.end());
}

// A connection from From to the client; -1 when it fails.
int ConnectFrom(uint32_t From, int RcvBuf = 0) {
    const int S = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (RcvBuf > 0) setsockopt(S, SOL_SOCKET, SO_RCVBUF, &RcvBuf, sizeof RcvBuf);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = From;
    if (bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        close(S);
        return -1;
    }
    A.sin_addr.s_addr = ClientIP();
    A.sin_port = htons(ClientPort);
    if (connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        close(S);
        return -1;
    }
    timeval Tv{10, 0};
    setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &Tv, sizeof Tv);
    return S;
}

// The payload of the first answer on S (empty when none came whole).
Bytes ReadAnswer(int S) {
    std::string In;
    for (;;) {
        const size_t Head = In.find("\r\n\r\n");
        if (Head != std::string::npos) {
            const size_t At = In.find("Content-Length: ");
            if (At != std::string::npos && At < Head) {
                const size_t Length = std::stoul(In.substr(At + 16));
                if (In.size() >= Head + 4 + Length) {
                    Bytes Body(In.begin() + static_cast<std::ptrdiff_t>(Head + 4),
                               In.begin() + static_cast<std::ptrdiff_t>(Head + 4 + Length));
                    uint8_t* P;
                    int32_t N;
                    if (DecodeTcpFrame(Body.data(), static_cast<int32_t>(Body.size()), P, N) ==
                        FrameCheckInvalid)
                        return {};
                    return Bytes(P, P + N);
                }
            }
        }
        char Buf[4096];
        const ssize_t N = recv(S, Buf, sizeof Buf, 0);
        if (N <= 0) return {};
        In.append(Buf, static_cast<size_t>(N));
    }
}

TMD5Digest SharedDigest() {
    TMD5Digest D{};
    D[0] = 0x42;
    D[15] = 0x5A;
    return D;
}

Bytes ConnectRequest(int32_t UserID) {
    uint8_t Out[ConnectRequestSize];
    const int32_t N = BuildConnectRequest({SharedDigest(), 0, UserID, 0, ntWA}, Out, sizeof Out);
    return Bytes(Out, Out + N);
}

// A block request for Count blocks from First on.
Bytes BlockRequest(int32_t UserID, int32_t First, int32_t Count) {
    std::vector<int32_t> Indices;
    for (int32_t I = 0; I < Count; ++I)
        Indices.push_back((First + I) % static_cast<int32_t>(SharedSize / PeerBlockSize));
    Bytes Out(BlockRequestHeaderSize + 4 * static_cast<size_t>(Count));
    const int32_t N = BuildBlockRequest(SharedDigest(), UserID, 0, Indices.data(), Count, Out.data(),
                                        static_cast<int32_t>(Out.size()));
    Out.resize(static_cast<size_t>(std::max(N, 0)));
    return Out;
}

class HostileTcp : public ::testing::Test {
protected:
    void SetUp() override {
        CreateCriticalSectionList();
        CreateThreadMgr();
        CreateMultiNotifierManager();
        {
            std::ofstream Out(Dir / "shared.bin", std::ios::binary);
            const std::string Block(PeerBlockSize, 'x');
            for (int64_t At = 0; At < SharedSize; At += PeerBlockSize)
                Out.write(Block.data(), static_cast<std::streamsize>(Block.size()));
        }
        auto S = std::make_unique<TSTREAMClient>();
        Stream = S.get();
        Net = std::make_unique<TNetwork>(nullptr, std::move(S));
        Net->SetServerTable(&Table);
        Net->SetBindAddress(ClientIP());
        Net->SetDefaultPort(ClientPort);
        Net->SetActive(true);
        ASSERT_TRUE(Net->Active());
        ASSERT_EQ(Net->DefaultPort(), ClientPort);
        Mgr = std::make_unique<TFtpManager>();
        Mgr->SetAutoSchedule(false);
        Mgr->SetNetwork(Net.get());
        // Every loopback peer is in the local subnet: served without a budget.
        Mgr->SetOwnAddress(ClientIP(), MakeIP(255, 0, 0, 0));
        Mgr->SetMaxUpFileCount(64);
        const std::string Path = Dir / "shared.bin";
        Mgr->OnLocateFile = [Path](TFtpManager*, const TMD5Digest& D, std::string& P, int64_t& Size,
                                   int32_t&) {
            if (D != SharedDigest()) return;
            P = Path;
            Size = SharedSize;
        };
        Mgr->SetActive(true);
    }
    void TearDown() override {
        Mgr.reset();
        Net.reset();
        FreeThreadMgr();
        FreeMultiNotifierManager();
    }

    testsupport::TempDir Dir;
    TestSupport::TFakeServerTable Table;
    TSTREAMClient* Stream = nullptr;
    std::unique_ptr<TNetwork> Net;
    std::unique_ptr<TFtpManager> Mgr;
};

} // namespace

TEST_F(HostileTcp, PipelinedBlockRequestsThatAreNeverReadLeaveMemoryBoundedAndOthersServed) {
    // Each hostile connection is let in by a connect exchange, then pipelines
    // block requests of 63 blocks (a 64 KiB answer each), a few at a time.
    std::vector<int> Hostile;
    for (int I = 0; I < HostileConnections; ++I) {
        const int32_t User = 100 + I % HostileAddresses;
        const int S = ConnectFrom(MakeIP(127, 90, 1, static_cast<uint8_t>(1 + I % HostileAddresses)), 4096);
        ASSERT_GE(S, 0) << I;
        Hostile.push_back(S);
        const std::string Connect = PostOf(ConnectRequest(User));
        ASSERT_EQ(send(S, Connect.data(), Connect.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(Connect.size()));
        TConnectAnswer A;
        const Bytes Got = ReadAnswer(S);
        ASSERT_TRUE(ParseConnectAnswer(Got.data(), static_cast<int32_t>(Got.size()), A)) << I;
        ASSERT_EQ(A.Status, ConnectStatusOK) << I;
        fcntl(S, F_SETFL, O_NONBLOCK);
    }
    const long Before = ResidentBytes("VmRSS:");
    std::atomic<bool> Stop{false}, Ceiling{false};
    std::atomic<long> Requests{0};
    int Legit = 0, Answered = 0;
    const long Growth = testsupport::PeakGrowth([&] {
        std::thread Attacker([&] {
            const auto Deadline = std::chrono::steady_clock::now() + AttackTime;
            std::vector<pollfd> Fds;
            for (const int S : Hostile)
                Fds.push_back({S, POLLOUT, 0});
            for (int Round = 0; !Stop.load() && std::chrono::steady_clock::now() < Deadline; ++Round) {
                // On as soon as any connection takes more.
                if (poll(Fds.data(), Fds.size(), 10) <= 0) continue;
                for (size_t I = 0; I < Hostile.size(); ++I) {
                    if (!(Fds[I].revents & POLLOUT)) continue;
                    std::string Batch;
                    for (int K = 0; K < 4; ++K)
                        Batch += PostOf(BlockRequest(100 + static_cast<int32_t>(I) % HostileAddresses,
                                                     (Round * 4 + K) * 63, 63));
                    const ssize_t N = send(Hostile[I], Batch.data(), Batch.size(), MSG_NOSIGNAL);
                    if (N > 0) Requests += N;
                }
                if (ResidentBytes("VmRSS:") - Before > AttackCeiling) {
                    Ceiling = true;
                    break;
                }
            }
        });
        // Once the backlog has built up, requesters on fresh connections are
        // still answered.
        testsupport::WaitUntil([&] { return Stream->UnsentBytes() >= 8 * size_t(MiB) || Ceiling.load(); },
                               30s);
        for (int K = 0; K < 10 && !Ceiling.load(); ++K) {
            ++Legit;
            const int S = ConnectFrom(MakeIP(127, 90, 2, static_cast<uint8_t>(1 + K)));
            if (S < 0) continue;
            const std::string Connect = PostOf(ConnectRequest(500 + K));
            send(S, Connect.data(), Connect.size(), MSG_NOSIGNAL);
            const Bytes Got = ReadAnswer(S);
            TConnectAnswer A;
            Answered += ParseConnectAnswer(Got.data(), static_cast<int32_t>(Got.size()), A) ? 1 : 0;
            close(S);
        }
        Attacker.join();
    });
    const long Peak = ResidentBytes("VmHWM:");
    std::printf("hostile TCP: %ld bytes of requests sent, peak growth %ld MiB, peak %ld MiB, unsent %zu, "
                "%d of %d legitimate requests answered\n",
                Requests.load(), Growth / MiB, Peak / MiB, Stream->UnsentBytes(), Answered, Legit);
    EXPECT_FALSE(Ceiling.load()) << "the client's memory grew past " << AttackCeiling / MiB << " MiB";
#ifndef LODRA_TEST_ASAN
    EXPECT_LT(Peak, MemoryBound);
#endif
    // The backlog in all: the cap, and at most one answer more for each
    // connection that had none queued when it was reached.
    EXPECT_LE(Stream->UnsentBytes(), MaxTotalUnsentBytes + size_t(HostileConnections) * 70 * 1024);
    EXPECT_EQ(Legit, 10);
    EXPECT_EQ(Answered, Legit);
    EXPECT_LE(Stream->IncomingCount(), MaxIncomingConnections);
    for (const int S : Hostile)
        close(S);
}

TEST_F(HostileTcp, RelayedConnectsOverTcpOpenFewConnectionsAndNoneToThisMachine) {
    // The target the 42s name listens and never accepts: connections to it stay.
    const uint32_t TargetIP = MakeIP(127, 90, 4, 9);
    const int L = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = TargetIP;
    ASSERT_EQ(bind(L, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
    ASSERT_EQ(listen(L, 1), 0);
    socklen_t Len = sizeof A;
    getsockname(L, reinterpret_cast<sockaddr*>(&A), &Len);
    const uint16_t TargetPort = ntohs(A.sin_port);
    testsupport::TSilentTcpPort Local; // a service on this machine's 127.0.0.1
    ASSERT_NE(Local.Port(), 0);
    // The last request names a peer that reads its answer: once that has
    // come, worker 0 has handled every 42 before it.
    const uint32_t MarkerIP = MakeIP(127, 90, 4, 10);
    TSTREAMClient Marker;
    std::atomic<int> MarkerGot{0};
    Marker.SetBindAddress(MarkerIP);
    Marker.SetPort(ClientPort + 1);
    Marker.SetMessageHandler([&](TNetMessage&) { ++MarkerGot; });
    Marker.SetActive(true);
    ASSERT_TRUE(Marker.Active());

    const auto Relayed = [](uint32_t IP, uint16_t Port) {
        uint8_t Out[RelayedConnectRequestSize];
        const int32_t N = BuildRelayedConnectRequest({SharedDigest(), 0, 7, IP, Port, 0, 0}, Out, sizeof Out);
        return PostOf(Bytes(Out, Out + N));
    };
    // 300 relayed connects on 20 connections, each naming the target.
    constexpr int Connections = 20, PerConnection = 15;
    std::vector<int> Open;
    for (int C = 0; C < Connections; ++C) {
        const int S = ConnectFrom(MakeIP(127, 90, 3, static_cast<uint8_t>(1 + C)));
        ASSERT_GE(S, 0);
        Open.push_back(S);
        std::string All;
        for (int I = 0; I < PerConnection; ++I)
            All += Relayed(TargetIP, TargetPort);
        ASSERT_EQ(send(S, All.data(), All.size(), MSG_NOSIGNAL), static_cast<ssize_t>(All.size()));
    }
    // On one connection, after its others: one naming 127.0.0.1, then the marker.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Stream->IncomingCount() == Connections; }));
    const std::string Last =
        Relayed(LoopbackIP, static_cast<uint16_t>(Local.Port())) + Relayed(MarkerIP, Marker.Port());
    send(Open.back(), Last.data(), Last.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return MarkerGot.load() > 0; }, 60s));
    const int Outgoing = Stream->OutgoingCount();
    std::printf("%d relayed connects over TCP: %d outgoing connections\n", Connections * PerConnection + 2,
                Outgoing);
    // The target's connections, and perhaps the marker's still open.
    EXPECT_LE(Outgoing, MaxOutgoingPerAddress + 1);
    EXPECT_FALSE(Local.Reached());
    for (const int S : Open)
        close(S);
    Marker.SetActive(false);
    close(L);
}
