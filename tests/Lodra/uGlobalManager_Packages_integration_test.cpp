// The game-package road end to end against the maker's simulator on
// 127.0.0.1, over the real transfer engine (by HTTP: "_HttpOnly.txt" in the
// program folder): the demo's client games are fetched (3001 part by part
// through its seed), unpacked and installed from their "cfg.ini"; and the
// application object's advertising lines and game pictures come from the
// simulator's API.
#include "uGlobalManager_Packages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "DOWNObject.h"
#include "FtpManager.h"
#include "PackageTestParts.h"
#include "support/FileBytes.h"
#include "support/MakerSim.h"
#include "uADLinkMgr.h"
#include "uGameManager.h"
#include "uImageManager.h"
#include "uUnrar.h"

namespace {

namespace fs = std::filesystem;
using packagetest::TPackageFixture;
using TState = packagetest::TRecordingHost::TState;

const auto* const gIsolation = ::testing::AddGlobalTestEnvironment(new packagetest::TIsolation("pkgint"));
constexpr auto kDownloadWait = std::chrono::seconds(90);

class PackagesIntegration : public TPackageFixture {
protected:
    void SetUp() override {
        TPackageFixture::SetUp();
        ASSERT_TRUE(Sim.Running());
        testsupport::WriteAll((Dir / "prog" / DownHttpOnlyFileName).string(), "");
        Make(Sim.BaseUrl(), false);
        // The engine's HTTP fall-back of seed parts asks the same API.
        Manager->GetFtpManager()->SetApiHost(Sim.BaseUrl() + "/");
    }

    // The game's record as the catalogue's description makes it.
    nlohmann::json AddFromCatalogue(int64_t Id) {
        const nlohmann::json info =
            nlohmann::json::parse(Sim.Control("/api/game/GetGameInfo.aspx?id=" + std::to_string(Id)));
        EXPECT_NE(Manager->GetGameManager()->AddGame(
                      info["Name"].get<std::string>(), info["Hash"].get<std::string>(),
                      info["downtype"].get<uint8_t>(), info["Type"].get<uint8_t>(), Id),
                  nullptr);
        return info;
    }
    // Downloads the game as a click would while its tab is the current one,
    // and waits for the unpack to end.
    void Fetch(int64_t Id) {
        const nlohmann::json info = AddFromCatalogue(Id);
        Host.CurrentTab = Id;
        Manager->OpenDownloadInfoPage(info["Type"].get<uint8_t>(), info["downtype"].get<uint8_t>(), true,
                                      info["Hash"].get<std::string>(), info["Name"].get<std::string>(), Id);
        ASSERT_TRUE(Host.Downloading[Id]);
        ASSERT_TRUE(Pump([&] { return UnpackEnded(Id); }, kDownloadWait));
    }
    std::vector<int> StatesOf(int64_t Id) const {
        std::vector<int> states;
        for (const TState& s : Host.States)
            if (s.GameID == Id && (states.empty() || states.back() != s.State)) states.push_back(s.State);
        return states;
    }

    lodratest::TMakerSim Sim;
};

TEST_F(PackagesIntegration, ASeedGameIsFetchedPartByPartUnpackedAndInstalled) {
    Fetch(3001);
    const std::string folder = Manager->InstalledGameFolder(3001) + "/";
    const TGameItemPtr game = Manager->GetGameManager()->FindGame(3001);
    EXPECT_EQ(game->GamePath, folder + "game.sh");
    EXPECT_TRUE(fs::exists(game->GamePath));
    EXPECT_EQ(game->CmdString, "--demo");
    EXPECT_EQ(game->GameState, 0);
    EXPECT_EQ(game->SourceFile, Games() + "Backup/3001/");
    // The page heard the download complete, the unpack and its end.
    const std::vector<int> states = StatesOf(3001);
    const std::vector<int> tail = {ppsDownloadComplete, ppsUnpacking, ppsUnpacked};
    ASSERT_GE(states.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), states.end() - 3)) << ::testing::PrintToString(states);
    // Its picture came from the package.
    EXPECT_TRUE(fs::exists(Manager->GetImageManager()->ImageFileName(3001)));

    // The package is complete on disk now: asked again, it is unpacked at once
    // (once the first unpack's thread has ended: one unpack per game runs at a time).
    ASSERT_TRUE(Pump([&] { return Manager->GetUnrar()->RunningCount() == 0; }));
    Host.AllStates.clear();
    Manager->DownloadGame(game->GameName, game->GameHash, false, 1, game->GameType, 3001);
    ASSERT_TRUE(Pump([&] { return UnpackEnded(3001); }, kDownloadWait));
    EXPECT_EQ(Host.AllStates.front(), (TState{ppsUnpacking, 0, 3001}));
}

TEST_F(PackagesIntegration, AnArchiveWithAnInstallerAndAFlashGameWithItsBestSize) {
    Fetch(3002);
    const std::string folder = Manager->InstalledGameFolder(3002) + "/";
    const TGameItemPtr castle = Manager->GetGameManager()->FindGame(3002);
    EXPECT_EQ(castle->GameState, 1);
    EXPECT_EQ(castle->InstallName, folder + "setup.sh");
    EXPECT_EQ(castle->GamePath, folder + "game.sh");
    EXPECT_EQ(castle->SourceFile, Games() + "Backup/3002" + castle->GameHash + ".qx");

    // Downloaded again: the package goes, the description is asked for, and
    // the package comes and installs once more.
    ASSERT_TRUE(Pump([&] { return Manager->GetUnrar()->RunningCount() == 0; }));
    Host.RefreshFromApi = true;
    Host.AllStates.clear();
    Host.Downloading[3002] = false;
    Manager->RedownloadGame(3002);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(castle->SourceFile));
    ASSERT_TRUE(Pump([&] { return UnpackEnded(3002); }, kDownloadWait));
    EXPECT_TRUE(Host.Downloading[3002]) << "the description came, so the page hears the download";
    EXPECT_TRUE(fs::exists(folder + "setup.sh"));
    EXPECT_EQ(Manager->GetGameManager()->FindGame(3002)->GameState, 1);

    Fetch(2001);
    const TGameItemPtr bubbles = Manager->GetGameManager()->FindGame(2001);
    EXPECT_EQ(bubbles->GamePath, Manager->InstalledGameFolder(2001) + "/game.swf");
    EXPECT_EQ(bubbles->BestWidth, 400);
    EXPECT_EQ(bubbles->BestHeight, 300);
}

// A package game whose record names no digest (added from a page or the
// favourites, or a catalogue row with a bad digest) is downloaded by a
// click: its description is asked for first and gives the digest. Without a
// description its page hears the failed check.
TEST_F(PackagesIntegration, AGameWithoutADigestIsDownloadedWithTheDigestOfItsDescription) {
    struct TCase {
        int64_t Id;
        std::string Hash;
    };
    for (const TCase& c : {TCase{3001, ""}, TCase{2001, "not-a-digest"}}) {
        SCOPED_TRACE(c.Id);
        const nlohmann::json info = AddFromCatalogue(c.Id);
        Manager->GetGameManager()->UpdateGame(c.Id, [&](TGameItem& G) {
            G.GameHash = c.Hash;
            return true;
        });
        Host.CurrentTab = c.Id;
        Manager->PlayGame(c.Id);
        ASSERT_TRUE(Pump([&] { return UnpackEnded(c.Id); }, kDownloadWait))
            << ::testing::PrintToString(StatesOf(c.Id));
        EXPECT_EQ(Manager->GetGameManager()->FindGame(c.Id)->GameHash, info["Hash"].get<std::string>());
        const std::vector<int> states = StatesOf(c.Id);
        EXPECT_EQ(states.back(), ppsUnpacked) << ::testing::PrintToString(states);
        EXPECT_EQ(std::count(states.begin(), states.end(), ppsCheckFailed), 0);
        EXPECT_TRUE(fs::exists(Manager->GetGameManager()->FindGame(c.Id)->GamePath));
    }

    AddFromCatalogue(3002);
    Sim.Control("/__sim/set?path=/api/game/GetGameInfo.aspx&mode=error&code=500");
    Manager->GetGameManager()->UpdateGame(3002, [](TGameItem& G) {
        G.GameHash.clear();
        return true;
    });
    Manager->PlayGame(3002);
    ASSERT_TRUE(Pump([&] { return !StatesOf(3002).empty(); })) << "the page heard nothing";
    EXPECT_EQ(StatesOf(3002), std::vector<int>{ppsCheckFailed});
    EXPECT_FALSE(Host.Downloading[3002]);
    ASSERT_FALSE(Host.PageTabs.empty());
    EXPECT_NE(Host.PageTabs.back().find("DownGameInfo.aspx?id=3002"), std::string::npos);
}

TEST_F(PackagesIntegration, AdvertisingLinesAndPicturesComeFromTheApi) {
    TADLinkMgr* links = Manager->GetADLinkMgr();
    ASSERT_NE(links, nullptr);
    EXPECT_EQ(Manager->GetADLinkMgr(), links) << "made once";
    links->RefreshLinks();
    ASSERT_TRUE(Pump([&] { return links->Count() > 0; }));
    EXPECT_EQ(links->GetItem(links->Count() - 1)->Url, Sim.BaseUrl() + "/webgames/site/home.html");

    TImageManager* images = Manager->GetImageManager();
    EXPECT_EQ(images->Folder(), (Dir / "user").string() + "/jpgs/");
    EXPECT_EQ(images->GetGameImage(1001), images->DefaultImage());
    EXPECT_EQ(images->GetGameImage(1001), images->DefaultImage());
    ASSERT_TRUE(Pump([&] { return !Host.ImagesChanged.empty(); }));
    EXPECT_EQ(Host.ImagesChanged, std::vector<int64_t>{1001});
    EXPECT_NE(images->GetGameImage(1001), images->DefaultImage());
    const std::string log = Sim.Control("/__sim/log");
    size_t requests = 0;
    for (size_t at = log.find("DownGameIcon.aspx"); at != std::string::npos;
         at = log.find("DownGameIcon.aspx", at + 1))
        ++requests;
    EXPECT_EQ(requests, 1u) << "two requests for a missing picture make one download";
}

} // namespace
