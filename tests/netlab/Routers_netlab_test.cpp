// The lab's routers behave as their kinds say, seen from both ends: which
// port a client's datagrams leave with, per destination; whether a stranger
// reaches the client through that port; whether TCP leaves; that the proxy
// of a proxy-only router is the way out; and that the routers' gates and
// counters see what passes their outside interface.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/NetLab.h"

using testsupport::TLabSite;
using testsupport::TNetLab;
using testsupport::TSiteKind;

namespace {

// How long a datagram or a connection that is meant to pass may take, and
// how long one that is meant to be dropped is waited for.
constexpr int kPassMs = 5000;
constexpr int kDropMs = 1000;

constexpr uint16_t kProbePort = 9000;
constexpr uint16_t kOtherProbePort = 9001;
constexpr uint16_t kStrangerPort = 9100;
constexpr uint16_t kTcpPort = 9002;
constexpr uint16_t kHttpPort = 9003;

// An address of the internet that the lab gives itself, and a second one.
const std::string kServerA = std::string(TNetLab::ServerNet) + "1";
const std::string kServerB = TNetLab::InternetGateway;

class TFd {
public:
    explicit TFd(int AFd = -1) : F(AFd) {}
    ~TFd() {
        if (F >= 0) close(F);
    }
    TFd(TFd&& O) noexcept : F(O.F) { O.F = -1; }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return F; }

private:
    int F;
};

sockaddr_in Address(const std::string& IP, uint16_t Port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    inet_pton(AF_INET, IP.c_str(), &a.sin_addr);
    return a;
}

std::string IPOf(const sockaddr_in& A) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &A.sin_addr, text, sizeof text);
    return text;
}

TFd Bound(const std::string& Ns, int Type, const std::string& IP, uint16_t Port) {
    TFd fd(TNetLab::Socket(Ns, Type));
    const int on = 1;
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in a = Address(IP, Port);
    EXPECT_EQ(bind(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0)
        << Ns << " " << IP << ":" << Port;
    if (Type == SOCK_STREAM) listen(fd.Get(), 4);
    return fd;
}

bool Readable(int Fd, int TimeoutMs) {
    pollfd p{Fd, POLLIN, 0};
    return poll(&p, 1, TimeoutMs) == 1;
}

struct TDatagram {
    std::string FromIP;
    uint16_t FromPort = 0;
    std::string Data;
};

void SendTo(int Fd, const std::string& IP, uint16_t Port, const std::string& Data) {
    const sockaddr_in a = Address(IP, Port);
    sendto(Fd, Data.data(), Data.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

std::optional<TDatagram> Receive(int Fd, int TimeoutMs) {
    if (!Readable(Fd, TimeoutMs)) return std::nullopt;
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(Fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    return TDatagram{IPOf(from), ntohs(from.sin_port), std::string(buf, static_cast<size_t>(n))};
}

// A TCP connection from Ns to IP:Port within TimeoutMs; -1 when none.
TFd Connect(const std::string& Ns, const std::string& IP, uint16_t Port, int TimeoutMs) {
    TFd fd(TNetLab::Socket(Ns, SOCK_STREAM | SOCK_NONBLOCK));
    const sockaddr_in a = Address(IP, Port);
    if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
        return TFd();
    pollfd p{fd.Get(), POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    if (poll(&p, 1, TimeoutMs) != 1 || getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 ||
        error != 0)
        return TFd();
    return fd;
}

// Everything the peer sends until it closes, or what came within TimeoutMs.
std::string ReadAll(int Fd, int TimeoutMs) {
    std::string out;
    char buf[4096];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (!Readable(Fd, static_cast<int>(std::max<int64_t>(1, left.count())))) break;
        const ssize_t n = recv(Fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Exactly N bytes, waiting up to TimeoutMs in all; fewer when the peer closes or the time is up.
std::string ReadExactly(int Fd, size_t N, int TimeoutMs) {
    std::string out;
    char buf[256];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (out.size() < N) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !Readable(Fd, static_cast<int>(left.count()))) break;
        const ssize_t n = recv(Fd, buf, std::min(sizeof buf, N - out.size()), 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

bool SendAll(int Fd, const std::string& Data) {
    return send(Fd, Data.data(), Data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(Data.size());
}

std::string Bytes(std::initializer_list<int> List) {
    std::string s;
    for (int b : List)
        s.push_back(static_cast<char>(b));
    return s;
}

struct TRouterCase {
    TSiteKind Kind;
    bool UdpOut;   // a client's datagrams leave
    bool OnePort;  // one public port for every destination
    bool Stranger; // an unknown sender reaches the client through that port
    bool TcpOut;   // a client's TCP connections leave
};

void PrintTo(const TRouterCase& C, std::ostream* Out) {
    *Out << testsupport::SiteKindName(C.Kind);
}

class RouterKinds : public ::testing::TestWithParam<TRouterCase> {
protected:
    void SetUp() override {
        if (!TNetLab::Unavailable().empty()) GTEST_SKIP() << TNetLab::Unavailable();
        Lab = std::make_unique<TNetLab>();
    }
    std::unique_ptr<TNetLab> Lab;
};

TEST_P(RouterKinds, MapFilterAndLetOutAsTheirKindSays) {
    const TRouterCase c = GetParam();
    // Two clients: the second one shows that a router tells its clients apart.
    const TLabSite& site = Lab->AddHome(c.Kind, 2);
    const size_t client = 1;
    const std::string& inet = Lab->Internet();
    TFd a = Bound(inet, SOCK_DGRAM, kServerA, kProbePort);
    TFd b = Bound(inet, SOCK_DGRAM, kServerB, kProbePort);
    TFd b2 = Bound(inet, SOCK_DGRAM, kServerB, kOtherProbePort);
    TFd stranger = Bound(inet, SOCK_DGRAM, kServerA, kStrangerPort);
    TFd home = Bound(site.Namespace, SOCK_DGRAM, site.ClientIPs[client], TNetLab::ClientPort);

    std::vector<TDatagram> seen;
    for (const auto& [fd, ip, port] :
         {std::tuple{a.Get(), kServerA, kProbePort}, std::tuple{b.Get(), kServerB, kProbePort},
          std::tuple{b2.Get(), kServerB, kOtherProbePort}}) {
        SendTo(home.Get(), ip, port, "probe");
        const auto got = Receive(fd, c.UdpOut ? kPassMs : kDropMs);
        ASSERT_EQ(got.has_value(), c.UdpOut) << "a datagram to " << ip << ":" << port;
        if (got) seen.push_back(*got);
    }
    if (c.UdpOut) {
        std::set<uint16_t> ports;
        for (const TDatagram& d : seen) {
            EXPECT_EQ(d.FromIP, site.PublicIP);
            ports.insert(d.FromPort);
        }
        // Three destinations: a symmetric router's random ports differ at
        // least once, but for a chance of one in billions.
        EXPECT_EQ(ports.size() == 1, c.OnePort) << "public ports: " << ports.size();
        if (site.PublicPort(client) != 0) {
            EXPECT_EQ(seen.front().FromPort, site.PublicPort(client));
        }
        if (c.Kind == TSiteKind::Restricted) {
            EXPECT_EQ(seen.front().FromPort, TNetLab::ClientPort);
        }

        SendTo(stranger.Get(), site.PublicIP, seen.front().FromPort, "stranger");
        const auto got = Receive(home.Get(), c.Stranger ? kPassMs : kDropMs);
        EXPECT_EQ(got.has_value(), c.Stranger) << "a stranger's datagram";
        // The client's answer goes back the way the router knows.
        SendTo(home.Get(), kServerA, kProbePort, "again");
        const auto again = Receive(a.Get(), kPassMs);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->FromPort, seen.front().FromPort);
        SendTo(a.Get(), again->FromIP, again->FromPort, "answer");
        const auto answer = Receive(home.Get(), kPassMs);
        ASSERT_TRUE(answer.has_value()) << "the answer to a datagram that went out";
        EXPECT_EQ(answer->FromIP, kServerA);
    }
    const testsupport::TTraffic traffic = Lab->Traffic(site);
    EXPECT_EQ(traffic.Sum(kServerA, "udp", true) > 0, c.UdpOut) << traffic.Text();

    TFd listener = Bound(inet, SOCK_STREAM, kServerA, kTcpPort);
    TFd out = Connect(site.Namespace, kServerA, kTcpPort, c.TcpOut ? kPassMs : kDropMs);
    EXPECT_EQ(out.Get() >= 0, c.TcpOut) << "a TCP connection";
    if (c.TcpOut) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        ASSERT_TRUE(Readable(listener.Get(), kPassMs));
        TFd in(accept(listener.Get(), reinterpret_cast<sockaddr*>(&peer), &len));
        EXPECT_EQ(IPOf(peer), site.PublicIP);
    }
}

INSTANTIATE_TEST_SUITE_P(Lab, RouterKinds,
                         ::testing::Values(TRouterCase{TSiteKind::FullCone, true, true, true, true},
                                           TRouterCase{TSiteKind::Restricted, true, true, false, true},
                                           TRouterCase{TSiteKind::Symmetric, true, false, false, true},
                                           TRouterCase{TSiteKind::UdpBlocked, false, false, false, true},
                                           TRouterCase{TSiteKind::HttpProxyOnly, false, false, false, false},
                                           TRouterCase{TSiteKind::Socks5Only, false, false, false, false}),
                         [](const auto& Info) {
                             std::string name = testsupport::SiteKindName(Info.param.Kind);
                             std::erase(name, '-');
                             return name;
                         });

class LabWays : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TNetLab::Unavailable().empty()) GTEST_SKIP() << TNetLab::Unavailable();
        Lab = std::make_unique<TNetLab>();
    }
    std::unique_ptr<TNetLab> Lab;
};

TEST_F(LabWays, TheHttpProxyIsTheWayOutOfItsHome) {
    const TLabSite& site = Lab->AddHome(TSiteKind::HttpProxyOnly);
    TFd listener = Bound(Lab->Internet(), SOCK_STREAM, kServerA, kHttpPort);
    std::string request, peer;
    std::thread server([&] {
        if (!Readable(listener.Get(), kPassMs)) return;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        TFd in(accept(listener.Get(), reinterpret_cast<sockaddr*>(&from), &len));
        peer = IPOf(from);
        // The head of the request is enough: it ends with an empty line.
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos && Readable(in.Get(), kPassMs)) {
            const ssize_t n = recv(in.Get(), buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        SendAll(in.Get(), "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    });
    TFd proxy = Connect(site.Namespace, site.RouterIP, TNetLab::HttpProxyPort, kPassMs);
    ASSERT_GE(proxy.Get(), 0);
    EXPECT_EQ(site.ProxyUrl, "http://" + site.RouterIP + ":" + std::to_string(TNetLab::HttpProxyPort));
    SendAll(proxy.Get(), "GET http://" + kServerA + ":" + std::to_string(kHttpPort) + "/ HTTP/1.0\r\n\r\n");
    const std::string answer = ReadAll(proxy.Get(), kPassMs);
    server.join();
    EXPECT_NE(answer.find("hello"), std::string::npos) << answer;
    EXPECT_EQ(peer, site.PublicIP);
    EXPECT_EQ(request.rfind("GET / HTTP/1.", 0), 0u) << request;
}

TEST_F(LabWays, TheSocksServerRelaysTheHomesDatagrams) {
    const TLabSite& site = Lab->AddHome(TSiteKind::Socks5Only);
    EXPECT_EQ(site.ProxyUrl, "socks5://" + site.RouterIP + ":" + std::to_string(TNetLab::Socks5Port));
    TFd server = Bound(Lab->Internet(), SOCK_DGRAM, kServerA, kProbePort);
    TFd udp = Bound(site.Namespace, SOCK_DGRAM, site.ClientIPs[0], TNetLab::ClientPort);
    TFd control = Connect(site.Namespace, site.RouterIP, TNetLab::Socks5Port, kPassMs);
    ASSERT_GE(control.Get(), 0);
    // Greeting without authentication, then UDP ASSOCIATE for the client's port (RFC 1928).
    SendAll(control.Get(), Bytes({5, 1, 0}));
    ASSERT_EQ(ReadExactly(control.Get(), 2, kPassMs), Bytes({5, 0}));
    in_addr client{};
    inet_pton(AF_INET, site.ClientIPs[0].c_str(), &client);
    std::string associate = Bytes({5, 3, 0, 1});
    associate.append(reinterpret_cast<const char*>(&client), 4);
    associate += Bytes({TNetLab::ClientPort >> 8, TNetLab::ClientPort & 0xFF});
    SendAll(control.Get(), associate);
    const std::string reply = ReadExactly(control.Get(), 10, kPassMs);
    ASSERT_EQ(reply.size(), 10u);
    ASSERT_EQ(reply.substr(0, 2), Bytes({5, 0}));
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, reply.data() + 4, 4);
    std::memcpy(&relay.sin_port, reply.data() + 8, 2);

    in_addr target{};
    inet_pton(AF_INET, kServerA.c_str(), &target);
    std::string datagram = Bytes({0, 0, 0, 1});
    datagram.append(reinterpret_cast<const char*>(&target), 4);
    datagram += Bytes({kProbePort >> 8, kProbePort & 0xFF}) + "through";
    sendto(udp.Get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&relay),
           sizeof relay);
    const auto got = Receive(server.Get(), kPassMs);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Data, "through");
    EXPECT_EQ(got->FromIP, site.PublicIP);
    SendTo(server.Get(), got->FromIP, got->FromPort, "back");
    const auto back = Receive(udp.Get(), kPassMs);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Data.substr(10), "back");
}

TEST_F(LabWays, GatesCloseAndBlockAndCountersSeeOnlyWhatPassed) {
    const TLabSite& home = Lab->AddHome(TSiteKind::FullCone);
    const TLabSite& host = Lab->AddPublicHost();
    TFd atHost = Bound(host.Namespace, SOCK_DGRAM, host.PublicIP, kProbePort);
    TFd atHome = Bound(home.Namespace, SOCK_DGRAM, home.ClientIPs[0], TNetLab::ClientPort);
    const std::string payload(1000, 'x');

    SendTo(atHome.Get(), host.PublicIP, kProbePort, payload);
    ASSERT_TRUE(Receive(atHost.Get(), kPassMs).has_value());
    Lab->Block(home, host);
    SendTo(atHome.Get(), host.PublicIP, kProbePort, payload);
    SendTo(atHost.Get(), home.PublicIP, home.PublicPort(0), payload);
    EXPECT_FALSE(Receive(atHost.Get(), kDropMs).has_value());
    EXPECT_FALSE(Receive(atHome.Get(), kDropMs).has_value());
    EXPECT_EQ(Lab->Dropped(home, host.PublicIP), 1u);
    EXPECT_EQ(Lab->Dropped(host, home.PublicIP), 1u);
    // One datagram of each side passed; its IP and UDP headers count too.
    const testsupport::TTraffic homeSide = Lab->Traffic(home), hostSide = Lab->Traffic(host);
    EXPECT_EQ(homeSide.Sum(host.PublicIP, "udp", true), payload.size() + 28) << homeSide.Text();
    EXPECT_EQ(homeSide.Sum(host.PublicIP, "udp", false), 0u) << homeSide.Text();
    EXPECT_EQ(hostSide.Sum(home.PublicIP, "udp", false), payload.size() + 28) << hostSide.Text();

    Lab->SetOpen(home, false);
    TFd server = Bound(Lab->Internet(), SOCK_DGRAM, kServerA, kProbePort);
    SendTo(atHome.Get(), kServerA, kProbePort, payload);
    EXPECT_FALSE(Receive(server.Get(), kDropMs).has_value()) << "through a closed router";
    Lab->SetOpen(home, true);
    SendTo(atHome.Get(), kServerA, kProbePort, payload);
    EXPECT_TRUE(Receive(server.Get(), kPassMs).has_value()) << "through the router opened again";
}

} // namespace
