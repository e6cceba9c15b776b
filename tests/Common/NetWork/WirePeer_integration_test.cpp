// A peer that knows this engine only by its wire formats trades a file with
// an engine node, both ways, over UDP and over TCP. The peer
// (tests/support/wire_peer.py) has its own checksums, scrambling, packets and
// HTTP wrapping, shares no code with the engine, and announces nothing beyond
// the protocol's messages; it reports every message that breaks their
// layout. So these cases show that the engine keeps to the format, not
// merely that two engines agree with each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "FtpMessages.h"
#include "QXMD5.h"
#include "support/FileBytes.h"
#include "support/MakerSim.h"
#include "support/TempDir.h"
#include "tools/engine-node/EngineNodeProcess.h"

namespace fs = std::filesystem;
using enginenode::TEvent;
using enginenode::TNodeProcess;
using std::chrono::seconds;
using testsupport::PatternedContent;
using testsupport::ReadAll;
using testsupport::WriteAll;

namespace {

// A few hundred KiB ending inside a block: 293 blocks, the last of 993 bytes.
constexpr size_t kWireFileSize = 300001;
constexpr const char* kFileName = "trade.bin";
constexpr int32_t kPeerUser = 8001;
constexpr int32_t kEngineUser = 8101;
// The peer's requests carry a tag of their own: answers must copy it back.
constexpr const char* kPeerTag = "90";

constexpr auto kWireReadyWait = seconds(30);
constexpr auto kTransferWait = seconds(60);
// A closed upload goes at once; an idle one only after UploadIdleMs.
constexpr auto kCloseWait = std::chrono::milliseconds(UploadIdleMs - 2000);

enum class TFetcher { Engine, Peer };

struct TCase {
    const char* Name;
    TFetcher Fetcher;
    const char* Via;  // "udp" or "tcp"
    const char* Kind; // the packet kind of the peer's UDP requests
    int Host;         // the peer on <kNetwork><Host>, the engine on the next address
};

// A loopback network of these cases' own, apart from the other tests' nodes
// that run beside them; each case has its own two addresses in it.
constexpr const char* kNetwork = "127.80.0.";

const TCase kCases[] = {
    {"EngineFetchesOverUdp", TFetcher::Engine, "udp", "101", 81},
    {"EngineFetchesOverTcp", TFetcher::Engine, "tcp", "101", 83},
    {"PeerFetchesOverUdp", TFetcher::Peer, "udp", "101", 85},
    {"PeerFetchesOverUdpInScheme1Packets", TFetcher::Peer, "udp", "100", 87},
    {"PeerFetchesOverTcp", TFetcher::Peer, "tcp", "101", 89},
};

void PrintTo(const TCase& C, std::ostream* Out) {
    *Out << C.Name;
}

std::string TestBinary(const char* Name) {
    return (fs::read_symlink("/proc/self/exe").parent_path() / Name).string();
}

std::string PeerProgram() {
    return std::string(LODRA_SOURCE_DIR) + "/tests/support/wire_peer.py";
}

std::vector<TEvent> EventsNamed(const TNodeProcess& P, const std::string& Name) {
    std::vector<TEvent> out;
    for (const TEvent& e : P.Events())
        if (e.Name == Name) out.push_back(e);
    return out;
}

class WirePeerTrade : public ::testing::TestWithParam<TCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(Sim.Running());
        ASSERT_TRUE(fs::exists(TestBinary("engine-node")));
        Data = PatternedContent(kWireFileSize, 7);
        Source = Dir / (std::string("src/") + kFileName);
        WriteAll(Source, Data);
        TMD5Digest digest{};
        MD5Buffer(Data.data(), static_cast<int64_t>(Data.size()), digest);
        Digest = MD5DigestToStr(digest);
    }

    std::string PeerIP() const { return kNetwork + std::to_string(GetParam().Host); }
    std::string EngineIP() const { return kNetwork + std::to_string(GetParam().Host + 1); }

    // A process ready to trade, and the port it took.
    std::unique_ptr<TNodeProcess> Start(const std::string& Exe, const std::string& Name,
                                        std::vector<std::string> Args, int& Port) {
        auto p = std::make_unique<TNodeProcess>(Exe, Dir / Name, Args);
        EXPECT_TRUE(p->Started()) << Name;
        const auto ready = p->WaitFor("ready", kWireReadyWait);
        EXPECT_TRUE(ready) << Name << ":\n" << p->Transcript();
        Port = ready ? static_cast<int>(ready->Int("port")) : 0;
        return p;
    }
    void StartPeer(std::vector<std::string> Args) {
        Args.insert(Args.begin(), {"--ip", PeerIP(), "--user", std::to_string(kPeerUser), "--tag", kPeerTag,
                                   "--kind", GetParam().Kind});
        Peer = Start(PeerProgram(), "peer", Args, PeerPort);
    }
    void StartEngine(std::vector<std::string> Args) {
        Args.insert(Args.begin(), {"--ip", EngineIP(), "--user", std::to_string(kEngineUser), "--ack",
                                   Sim.AckServers().front().Text(), "--api", Sim.BaseUrl() + "/"});
        Engine = Start(TestBinary("engine-node"), "engine", Args, EnginePort);
    }

    std::string Describe() const {
        std::string out;
        if (Peer) out += "== peer\n" + Peer->Transcript(60) + ReadAll(Peer->Dir() + "/stderr.txt");
        if (Engine) out += "== engine\n" + Engine->Transcript(60) + ReadAll(Engine->Dir() + "/stderr.txt");
        return out;
    }

    void ExpectNoDeviation() const {
        for (const TEvent& e : EventsNamed(*Peer, "deviation"))
            ADD_FAILURE() << "off the wire format: " << e.Line;
    }

    lodratest::TMakerSim Sim{lodratest::TMakerSimOptions{"", true, {}}};
    testsupport::TempDir Dir;
    std::string Data, Source, Digest;
    std::unique_ptr<TNodeProcess> Peer, Engine;
    int PeerPort = 0, EnginePort = 0;
};

TEST_P(WirePeerTrade, FileArrivesWhole) {
    const TCase& c = GetParam();
    const std::string size = std::to_string(kWireFileSize);

    if (c.Fetcher == TFetcher::Engine) {
        // The peer owns the file, and the search server names it.
        StartPeer({"--serve", Source});
        ASSERT_GT(PeerPort, 0) << Describe();
        ASSERT_TRUE(Sim.AddOwner(Digest, kPeerUser, PeerIP(), PeerPort));
        const std::string folder = Dir / "got";
        std::vector<std::string> args = {"--cmd",
                                         "get 7001 " + Digest + " " + size + " " + folder + " " + kFileName};
        if (std::string(c.Via) == "tcp") args.push_back("--no-udp");
        StartEngine(args);
        ASSERT_GT(EnginePort, 0) << Describe();

        const auto outcome = Engine->WaitFor(
            [](const TEvent& e) { return e.Name == "done" || e.Name == "held"; }, kTransferWait);
        ASSERT_TRUE(outcome && outcome->Name == "done") << Describe();
        EXPECT_TRUE(ReadAll(folder + "/" + kFileName) == Data) << "the file differs";

        // The engine's first connect and first block request took the
        // transport it was told to use, and a peer that announced nothing
        // was never asked for more blocks than the format allows.
        const auto connects = EventsNamed(*Peer, "connect");
        const auto first = std::find_if(connects.begin(), connects.end(),
                                        [&](const TEvent& e) { return e.Get("digest") == Digest; });
        ASSERT_NE(first, connects.end()) << Describe();
        EXPECT_EQ(first->Get("via"), c.Via);
        EXPECT_EQ(first->Int("user"), kEngineUser);
        const auto requests = EventsNamed(*Peer, "request");
        ASSERT_FALSE(requests.empty()) << Describe();
        EXPECT_EQ(requests.front().Get("via"), c.Via);
        for (const TEvent& r : requests)
            EXPECT_LE(r.Int("n"), MaxRequestBlocks) << r.Line;
    } else {
        // The engine owns the file; the peer is given its address.
        StartEngine({"--share", Dir / "src", "--log-requests"});
        ASSERT_GT(EnginePort, 0) << Describe();
        ASSERT_TRUE(Engine->WaitFor("share-done", kWireReadyWait)) << Describe();
        StartPeer({"--cmd", std::string("get ") + c.Via + " " + Digest + " " + size + " " + EngineIP() + " " +
                                std::to_string(EnginePort) + " " + std::to_string(kEngineUser) + " " +
                                kFileName});
        ASSERT_GT(PeerPort, 0) << Describe();

        const auto outcome = Peer->WaitFor(
            [](const TEvent& e) { return e.Name == "done" || e.Name == "failed"; }, kTransferWait);
        ASSERT_TRUE(outcome && outcome->Name == "done") << Describe();
        EXPECT_TRUE(ReadAll(Peer->Dir() + "/" + kFileName) == Data) << "the file differs";
        EXPECT_EQ(outcome->Get("via"), c.Via);
        // Over TCP every request is answered on its connection: none may go unanswered.
        if (std::string(c.Via) == "tcp")
            for (const TEvent& e : EventsNamed(*Peer, "lost"))
                ADD_FAILURE() << "unanswered: " << e.Line;

        // The peer's closing request ended the upload at once.
        const size_t from = Engine->EventCount();
        EXPECT_TRUE(Engine->WaitFor(
            [](const TEvent& e) { return e.Name == "stats" && e.Get("uploads") == "0"; }, kCloseWait, from))
            << Describe();
    }
    ExpectNoDeviation();
}

INSTANTIATE_TEST_SUITE_P(BothWays, WirePeerTrade, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TCase>& Info) {
                             return std::string(Info.param.Name);
                         });

} // namespace
