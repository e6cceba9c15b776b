// The client's network stack in engine nodes (tools/engine-node --connect),
// against the simulator's ACK, login (with its NAT probe), relay, search and
// hash servers on loopback: each node finds its way to the servers by the
// ACK server alone, signs in with its own account and keeps the sign-in
// alive; a node the probe found reachable serves as relay for another; a file
// one node shares reaches the hash servers through its share library and is
// downloaded by the other through the search; a relay that ends tells its
// peers. A node whose servers do not answer keeps running and says it is
// offline; one told to use the session's proxy goes through the HTTP proxy
// that http_proxy names.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/FileBytes.h"
#include "support/MakerSim.h"
#include "support/ProtocolSim.h"
#include "support/TempDir.h"
#include "support/Tinyproxy.h"
#include "tools/engine-node/EngineNodeProcess.h"

namespace fs = std::filesystem;
using enginenode::TEvent;
using enginenode::TNodeProcess;
using lodratest::TMakerSim;
using std::chrono::seconds;

namespace {

// Connect tries its ACK server over UDP three times (2 s each), then over TCP (3 s).
constexpr auto kWait = seconds(30);
constexpr auto kStackDownloadWait = seconds(60);
constexpr int64_t kStackGameID = 7001;
constexpr size_t kFileSize = 1500001;
// The NAT types from which a client may serve as relay lie below this.
constexpr int64_t kFirstUnreachableNat = 2;
constexpr int kFoundStatus = 144;

std::string StackNodeProgram() {
    return (fs::read_symlink("/proc/self/exe").parent_path() / "engine-node").string();
}

struct TStackNode {
    std::unique_ptr<TNodeProcess> Proc;
    std::string IP;
    int32_t User = 0;
    int Port = 0;

    std::optional<TEvent> Wait(const std::string& Name, const std::string& Key = "",
                               const std::string& Value = "", std::chrono::milliseconds Timeout = kWait) {
        return Proc->WaitFor(
            [&](const TEvent& e) { return e.Name == Name && (Key.empty() || e.Get(Key) == Value); }, Timeout);
    }
};

class ClientNetworkStack : public ::testing::Test {
protected:
    TStackNode Start(const std::string& Name, const std::string& IP, int32_t User, const std::string& Ack,
                const std::vector<std::string>& More = {}) {
        TStackNode n;
        n.IP = IP;
        n.User = User;
        std::vector<std::string> args{"--connect", "--ip", IP, "--user", std::to_string(User), "--ack", Ack};
        args.insert(args.end(), More.begin(), More.end());
        n.Proc = std::make_unique<TNodeProcess>(StackNodeProgram(), Dir / ("nodes/" + Name), args);
        EXPECT_TRUE(n.Proc->Started()) << Name;
        const auto ready = n.Proc->WaitFor("ready", kWait);
        EXPECT_TRUE(ready.has_value()) << Name << ":\n" << n.Proc->Transcript();
        if (ready) n.Port = static_cast<int>(ready->Int("port"));
        return n;
    }

    // Connected by UDP and signed in as itself, with the address the login server saw.
    void ExpectSignedIn(TStackNode& N) {
        const auto connect = N.Wait("connect");
        ASSERT_TRUE(connect) << N.Proc->Transcript();
        EXPECT_EQ(connect->Int("result"), 0) << connect->Line;
        EXPECT_EQ(connect->Get("style"), "UDP") << connect->Line;
        EXPECT_TRUE(N.Wait("state", "value", "1")) << N.Proc->Transcript();
        const auto login = N.Wait("login");
        ASSERT_TRUE(login) << N.Proc->Transcript();
        EXPECT_EQ(login->Int("result"), 0) << login->Line;
        EXPECT_EQ(login->Int("user"), N.User) << login->Line;
        EXPECT_EQ(login->Get("public").rfind(N.IP + ":", 0), 0u) << login->Line;
    }

    testsupport::TempDir Dir;
};

TEST_F(ClientNetworkStack, NodesSignInRelayForEachOtherAndTradeASharedFile) {
    TMakerSim sim{lodratest::TMakerSimOptions{"",
                                              true,
                                              {"--udp-hash", "127.0.0.1:0", "--login", "127.0.0.1:0",
                                               "--nat-probe", "--udp-relay", "127.0.0.1:0"}}};
    ASSERT_TRUE(sim.Running());
    ASSERT_TRUE(fs::exists(StackNodeProgram())) << StackNodeProgram();
    const std::string ack = sim.AckServers().front().Text();

    TStackNode a = Start("a", "127.0.0.101", 1101, ack);
    ExpectSignedIn(a);
    // The probe after the login makes it reachable; it then tells the
    // servers its address, which makes it a spare relay for others.
    const auto nat = a.Proc->WaitFor(
        [](const TEvent& e) { return e.Name == "nat" && e.Int("type") < kFirstUnreachableNat; }, kWait);
    ASSERT_TRUE(nat) << a.Proc->Transcript();

    TStackNode b = Start("b", "127.0.0.102", 1102, ack);
    ExpectSignedIn(b);
    const auto relay = b.Wait("relay", "ip", a.IP);
    ASSERT_TRUE(relay) << b.Proc->Transcript();
    EXPECT_EQ(relay->Int("port"), a.Port);
    EXPECT_EQ(relay->Int("user"), a.User);
    EXPECT_TRUE(a.Proc->WaitFor(
        [](const TEvent& e) { return e.Name == "stats" && e.Int("relay_peers") >= 1; }, kWait))
        << a.Proc->Transcript();

    // One step of the sign-in now: a keep-alive, answered.
    ASSERT_TRUE(b.Proc->Send("keepalive"));
    EXPECT_TRUE(b.Wait("keepalive", "ok", "1")) << b.Proc->Transcript();

    const std::string data = testsupport::PatternedContent(kFileSize, 7);
    testsupport::WriteAll(Dir / "share/game.qx", data);
    ASSERT_TRUE(a.Proc->Send("share " + Dir / "share"));
    const auto shared = a.Wait("shared");
    ASSERT_TRUE(shared) << a.Proc->Transcript();
    EXPECT_EQ(shared->Int("size"), static_cast<int64_t>(kFileSize));
    // Answered by the hash server, which now knows the node as an owner.
    const auto reported = a.Wait("share-reported");
    ASSERT_TRUE(reported) << a.Proc->Transcript();
    EXPECT_EQ(reported->Int("answered"), 1) << reported->Line;

    const std::string digest = shared->Get("digest");
    ASSERT_TRUE(b.Proc->Send("get " + std::to_string(kStackGameID) + " " + digest + " " +
                             std::to_string(kFileSize) + " " + Dir / "down" + " game.qx"));
    const auto done = b.Proc->WaitFor([](const TEvent& e) { return e.Name == "done" || e.Name == "held"; },
                                      kStackDownloadWait);
    ASSERT_TRUE(done && done->Name == "done") << b.Proc->Transcript();
    EXPECT_TRUE(testsupport::ReadAll(Dir / "down/game.qx") == data) << "the file differs";
    bool found = false;
    for (const auto& e : sim.SearchLog())
        found = found ||
                (e.Event == "search" && e.Requester == b.User && e.Status == kFoundStatus && e.Owners >= 1);
    EXPECT_TRUE(found) << "no search of the downloader was answered with an owner";

    // A relay that ends tells its peers, which lose their registration.
    EXPECT_TRUE(a.Proc->Stop()) << a.Proc->Transcript();
    EXPECT_TRUE(b.Wait("relay-lost")) << b.Proc->Transcript();
    EXPECT_TRUE(b.Proc->Stop()) << b.Proc->Transcript();
}

TEST_F(ClientNetworkStack, ANodeWhoseServersDoNotAnswerKeepsRunningOffline) {
    // Nothing listens there: every ACK attempt fails.
    TStackNode n = Start("alone", "127.0.0.103", 1103, "127.0.0.103:9");
    const auto connect = n.Wait("connect");
    ASSERT_TRUE(connect) << n.Proc->Transcript();
    EXPECT_NE(connect->Int("result"), 0) << connect->Line;
    EXPECT_EQ(connect->Get("style"), "NULL") << connect->Line;
    EXPECT_TRUE(n.Wait("state", "value", "2")) << n.Proc->Transcript();
    const size_t from = n.Proc->EventCount();
    ASSERT_TRUE(n.Proc->Send("status"));
    const auto status = n.Proc->WaitFor("status", kWait, from);
    ASSERT_TRUE(status) << n.Proc->Transcript();
    EXPECT_EQ(status->Get("online"), "0") << status->Line;
    EXPECT_TRUE(n.Proc->Stop()) << n.Proc->Transcript();
}

TEST_F(ClientNetworkStack, ANodeTakesTheSessionsHttpProxy) {
    if (!TestSupport::TTinyproxy::Available()) GTEST_SKIP() << "tinyproxy is not installed";
    TestSupport::TTinyproxy proxy;
    // The ACK server answers HTTP-wrapped TCP only: the node gets through by the proxy or not at all.
    TestSupport::TProtocolSim sim({"--tcp-ack", "127.0.0.104:0", "--login", "127.0.0.104:0"});
    ASSERT_TRUE(sim.Running());
    const TestSupport::TProtocolSim::TEndpoint ack = sim.Endpoint("tcp_ack");
    // The node inherits this process's environment.
    for (const char* name : {"all_proxy", "ALL_PROXY", "HTTP_PROXY"})
        unsetenv(name);
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
    TStackNode n = Start("proxied", "127.0.0.105", 1105, IPToStr(ack.IP) + ":" + std::to_string(ack.Port),
                    {"--proxy-from-env"});
    unsetenv("http_proxy");

    const auto told = n.Wait("proxy");
    ASSERT_TRUE(told) << n.Proc->Transcript();
    EXPECT_EQ(told->Int("mode"), ProxyKindHttp) << told->Line;
    EXPECT_EQ(told->Int("port"), proxy.Port()) << told->Line;
    const auto connect = n.Wait("connect");
    ASSERT_TRUE(connect) << n.Proc->Transcript();
    EXPECT_EQ(connect->Int("result"), 0) << connect->Line;
    EXPECT_EQ(connect->Get("style"), "HTTPProxy") << connect->Line;
    const auto login = n.Wait("login");
    ASSERT_TRUE(login) << n.Proc->Transcript();
    EXPECT_EQ(login->Int("result"), 0) << login->Line;
    EXPECT_NE(proxy.Log().find("POST http://" + IPToStr(ack.IP)), std::string::npos) << proxy.Log();
    EXPECT_TRUE(n.Proc->Stop()) << n.Proc->Transcript();
}

} // namespace
