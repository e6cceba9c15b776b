// A download whose owner is found only through the share library: a seeding
// client in this process shares a folder, hashes it and reports its files to
// the simulator's hash server; a downloading engine node (tools/engine-node)
// then searches the game's parts, finds the seeder among the owners the
// search server learned from those reports, and takes every part from it.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "FtpManager.h"
#include "Platform/Base/Paths.h"
#include "Platform/Win/WindowTable.h"
#include "support/FileBytes.h"
#include "support/MakerSim.h"
#include "support/TempDir.h"
#include "support/Waiting.h"
#include "tools/engine-node/EngineNodeProcess.h"
#include "uInternetDownloader.h"
#include "uNetwork.h"
#include "uQXCriticalSection.h"
#include "uQXDbMgr.h"
#include "uQXMultiNotifier.h"
#include "uQXThreadUtils.h"
#include "uServerHelper.h"
#include "uShareLibrary.h"

namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

const auto* const gTable = testsupport::PrivateWindowTable("sharelib-e2e");

constexpr int64_t kGameID = 6101;
constexpr int64_t kPartSizes[] = {300001, 1048576, 5000};
constexpr int32_t kSeederUser = 3001;
constexpr int32_t kDownloaderUser = 3002;
constexpr const char* kSeederIP = "127.0.0.81";
constexpr auto kWait = seconds(60);

std::string NodeProgram() {
    return (fs::read_symlink("/proc/self/exe").parent_path() / "engine-node").string();
}

uint32_t IPv4(const char* Text) {
    in_addr a{};
    inet_pton(AF_INET, Text, &a);
    return a.s_addr;
}

TEST(ShareLibraryEndToEnd, DownloadFindsTheOwnerThroughItsReports) {
    lodratest::TMakerSim sim(lodratest::TMakerSimOptions{"", true, {"--udp-hash", "127.0.0.1:0"}});
    ASSERT_TRUE(sim.Running());
    ASSERT_TRUE(fs::exists(NodeProgram())) << NodeProgram();
    testsupport::TempDir dir;
    const std::string shared = dir / "seeder/games/6101/";
    std::map<std::string, std::string> data;
    for (size_t i = 0; i < std::size(kPartSizes); ++i) {
        const std::string name = "part" + std::to_string(i + 1) + ".qx";
        data[name] = testsupport::PatternedContent(static_cast<size_t>(kPartSizes[i]), static_cast<uint32_t>(i + 7));
        testsupport::WriteAll(shared + name, data[name]);
    }
    const auto game = sim.AddGameParts(kGameID, shared);
    ASSERT_TRUE(game.Ok);

    // The seeding client: network, server table, transfer engine and share library.
    Platform::SetPathRootsForTesting(dir / "seeder/prog", dir / "seeder/user");
    fs::create_directories(dir / "seeder/prog");
    fs::create_directories(dir / "seeder/user");
    CreateCriticalSectionList();
    CreateThreadMgr();
    CreateMultiNotifierManager();
    {
        TQXDatabase db;
        ASSERT_TRUE(db.OpenDatabase(dir / "seeder/prog/NBGame.db"));
        TNetwork net(nullptr);
        net.SetBindAddress(IPv4(kSeederIP));
        net.SetDefaultPort(17081);
        net.OnGetUserID = [](Platform::TObject*, int32_t& Id) { Id = kSeederUser; };
        net.SetActive(true);
        ASSERT_TRUE(net.Active());
        TServerEntry ack;
        ack.IPv4 = IPv4(sim.AckServers().front().Host.c_str());
        ack.UdpPort = static_cast<uint16_t>(sim.AckServers().front().Port);
        ack.Operator = 1;
        TServerHelperSettings settings;
        settings.DefaultAckServer = ack;
        TServerHelper helper(nullptr, settings);
        helper.SetNetwork(&net);
        helper.SetUserID(kSeederUser);
        net.SetServerHelper(&helper);
        int32_t latency = -1;
        ASSERT_TRUE(helper.AckUdp(ack, latency));
        ASSERT_EQ(helper.GetListCount(HashServerService), 2) << "a search and a hash server";

        TInternetDownloader http;
        TFtpManager engine;
        engine.SetNetwork(&net);
        engine.SetDataBase(&db);
        engine.SetServerListManager(&helper);
        engine.SetInternetDownloader(&http);
        engine.SetClientVersion(ClientProtocolVersion);

        TShareLibrary::TOptions options;
        options.StartWorker = false;
        TShareLibrary library(&net, &helper, &db, options);
        // What the application answers: the recorded file, while it is unchanged.
        engine.OnLocateFile = [&library](TFtpManager*, const TMD5Digest& Digest, std::string& Name, int64_t& Size,
                                         int32_t& TimeLength) {
            int64_t recorded = 0;
            if (!library.LocateFile(Digest, Name, recorded, Size, TimeLength) ||
                ShareRules::LastWriteTimeOf(Name) != recorded) {
                Name.clear();
                Size = 0;
                TimeLength = 0;
            }
        };
        engine.SetActive(true);

        // A saved download makes its folder shared; the pass finds the rest,
        // the digests come in, and the next pass reports them.
        ASSERT_GT(library.AddShareFile(shared + "part1.qx"), 0);
        library.RunPass();
        ASSERT_TRUE(testsupport::PumpUntil(
            [&] {
                const auto files = library.Files();
                return files.size() == std::size(kPartSizes) &&
                       std::all_of(files.begin(), files.end(), [](const auto& f) { return f.HashState == hsHashed; });
            },
            kWait));
        library.RunPass();
        ASSERT_TRUE(library.ReportAnswered()) << sim.SearchControl("/__search/log");
        for (const auto& f : library.Files()) {
            EXPECT_EQ(f.HashState, hsUpToDate) << f.Path;
            EXPECT_EQ(f.OwnerCount, 1) << f.Path << ": the seeder alone";
        }

        // The downloader knows no owner but what the search server learned.
        const std::string folder = dir / "down";
        enginenode::TNodeProcess node(NodeProgram(), dir / "node",
                                      {"--ip", "127.0.0.82", "--user", std::to_string(kDownloaderUser), "--ack",
                                       sim.AckServers().front().Text(), "--api", sim.BaseUrl() + "/", "--cmd",
                                       "seed " + std::to_string(kGameID) + " " + game.Hash + " " + folder});
        ASSERT_TRUE(node.Started());
        ASSERT_TRUE(node.WaitFor("ready", kWait)) << node.Transcript();
        const auto outcome = node.WaitFor(
            [](const enginenode::TEvent& e) { return e.Name == "done" || e.Name == "held"; }, kWait * 2);
        ASSERT_TRUE(outcome.has_value()) << node.Transcript();
        EXPECT_EQ(outcome->Name, "done") << node.Transcript();
        for (const auto& p : game.Parts)
            EXPECT_TRUE(testsupport::ReadAll(folder + "/" + p.Hash + ".qx") == data[p.Name]) << p.Name;
        // No part came by HTTP.
        int partRequests = 0;
        for (const auto& r : sim.Requests())
            if (r.Query.find("isseed=0") != std::string::npos) ++partRequests;
        EXPECT_EQ(partRequests, 0);

        engine.SetActive(false);
        net.SetActive(false);
    }
    FreeThreadMgr();
    FreeMultiNotifierManager();
    FreeCriticalSectionList();
}

} // namespace
