// One seeder with the engine's default three upload slots and more
// downloaders than slots, end to end: engine nodes (tools/engine-node), each
// a process with its own endpoint on a loopback network of this test's own,
// find the seeder through the simulator's search server. Three slow
// downloaders take the three slots; the others are refused for want of a
// slot, wait, ask again and complete once slots come free.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/FileBytes.h"
#include "support/MakerSim.h"
#include "support/TempDir.h"
#include "tools/engine-node/EngineNodeProcess.h"

namespace fs = std::filesystem;
using enginenode::TEvent;
using enginenode::TNodeProcess;
using std::chrono::seconds;

namespace {

// Nodes of this test sit on 127.96.0.x, apart from every other test's.
constexpr const char* kBusyNetwork = "127.96.0.";
constexpr int64_t kBusyFileSize = 512 * 1024 + 300;
constexpr int kSlowDownloaders = 3; // as many as the seeder has upload slots
constexpr int kOtherDownloaders = 5;
// Slow enough that the slots are still taken when the others ask (KiB/s).
constexpr const char* kBusySlowLimit = "150";
constexpr int64_t kBusyUnderWayBytes = 32 * 1024;
constexpr auto kBusyReadyWait = seconds(30);
constexpr auto kBusyDownloadWait = seconds(90);
constexpr int32_t kBusySeederUser = 1101;
constexpr int32_t kBusyDownloaderUser = 2101;

std::string BusyNodeProgram() {
    return (fs::read_symlink("/proc/self/exe").parent_path() / "engine-node").string();
}

class BusySeeder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Sim.Running());
        ASSERT_TRUE(fs::exists(BusyNodeProgram())) << BusyNodeProgram();
        Content = testsupport::PatternedContent(static_cast<size_t>(kBusyFileSize), 7);
        testsupport::WriteAll(Dir / "share/game.bin", Content);
    }

    std::unique_ptr<TNodeProcess> Start(const std::string& Name, int Host, int32_t User,
                                        std::vector<std::string> Args) {
        std::vector<std::string> argv = {"--ip",     kBusyNetwork + std::to_string(Host),
                                         "--user",   std::to_string(User),
                                         "--search", Sim.SearchServers().front().Text()};
        argv.insert(argv.end(), Args.begin(), Args.end());
        auto node = std::make_unique<TNodeProcess>(BusyNodeProgram(), Dir / ("nodes/" + Name), argv);
        EXPECT_TRUE(node->WaitFor("ready", kBusyReadyWait)) << Name << ":\n" << node->Transcript();
        return node;
    }

    // A downloader of the file (no URL: peers are its only source).
    std::unique_ptr<TNodeProcess> StartDownloader(int I, std::vector<std::string> Args = {}) {
        const std::string name = "down" + std::to_string(I);
        Args.insert(Args.end(), {"--cmd", "get 1 " + Digest + " " + std::to_string(kBusyFileSize) + " " +
                                              (Dir / (name + "/files")) + " game.bin"});
        return Start(name, 10 + I, kBusyDownloaderUser + I, Args);
    }

    std::string Describe(TNodeProcess& N) {
        const size_t from = N.EventCount();
        std::string out = N.Transcript(30);
        if (N.Send("dump") && N.WaitFor("dumped", seconds(10), from))
            out += testsupport::ReadAll(N.Dir() + "/dump.txt");
        return out;
    }

    lodratest::TMakerSim Sim{lodratest::TMakerSimOptions{"", true, {}}};
    testsupport::TempDir Dir;
    std::string Content;
    std::string Digest;
};

TEST_F(BusySeeder, DownloadersRefusedForWantOfASlotWaitAndAllComplete) {
    auto seeder = Start("seeder", 1, kBusySeederUser, {"--share", Dir / "share"});
    const auto shared = seeder->WaitFor("shared", kBusyReadyWait);
    ASSERT_TRUE(shared) << seeder->Transcript();
    Digest = shared->Get("digest");
    const auto ready = seeder->Last("ready");
    ASSERT_TRUE(ready);
    ASSERT_TRUE(
        Sim.AddOwner(Digest, kBusySeederUser, kBusyNetwork + std::string("1"), int(ready->Int("port"))));

    std::vector<std::unique_ptr<TNodeProcess>> downloaders;
    for (int i = 0; i < kSlowDownloaders; ++i)
        downloaders.push_back(StartDownloader(i, {"--down-limit", kBusySlowLimit}));
    // Every slot is taken before the others ask.
    for (auto& d : downloaders)
        ASSERT_TRUE(d->WaitFor(
            [](const TEvent& e) { return e.Name == "stats" && e.Int("block_bytes") >= kBusyUnderWayBytes; },
            kBusyDownloadWait))
            << Describe(*d);
    ASSERT_TRUE(seeder->WaitFor([](const TEvent& e) { return e.Name == "stats" && e.Int("uploads") == 3; },
                                kBusyReadyWait));
    for (int i = 0; i < kOtherDownloaders; ++i)
        downloaders.push_back(StartDownloader(kSlowDownloaders + i));

    for (size_t i = 0; i < downloaders.size(); ++i) {
        TNodeProcess& d = *downloaders[i];
        const auto outcome = d.WaitFor(
            [](const TEvent& e) { return e.Name == "done" || e.Name == "held" || e.Name == "error"; },
            kBusyDownloadWait);
        ASSERT_TRUE(outcome && outcome->Name == "done") << "downloader " << i << ":\n" << Describe(d);
        EXPECT_TRUE(testsupport::ReadAll(Dir / ("down" + std::to_string(i) + "/files/game.bin")) == Content)
            << "downloader " << i << " got other bytes";
    }
}

} // namespace
