// The recommended games end to end: the lists ask the maker's simulator for
// "RecommGames.zip" through the real HTTP downloader (its hidden window on
// this thread), unpack it into the user folder, fill the recommended list and
// write the games into the catalogue's table.
#include "uGameList.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "Platform/Base/DateTime.h"
#include "Platform/Base/Paths.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/WindowTable.h"
#include "support/MakerSim.h"
#include "support/Waiting.h"
#include "uInternetDownloader.h"
#include "uQXDbMgr.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lodratest::TMakerSim;

const auto* const gTable = testsupport::PrivateWindowTable("gamelist-int");

constexpr auto kDeadline = std::chrono::seconds(30);
constexpr const char* kPackagePath = "/api/ad/DownRecommandGames.aspx";
// The recommended games of the demo catalogue, in the package's order.
constexpr const char* kDemoRecommended = "1001,1002,2001,3001,3002";
constexpr int kDemoRecommendedCount = 5;

// Runs this thread's queue until Cond holds or the time is up.
bool PumpUntil(const std::function<bool()>& Cond) {
    return testsupport::PumpUntil(Cond, kDeadline);
}

std::string ReadFile(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class GameListIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(FSim.Running());
        char tmpl[] = "/tmp/lodra-gamelist-int-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        FDir = tmpl;
        FDataDir = FDir + "/user/";
        fs::create_directories(FDataDir);
        Platform::SetPathRootsForTesting(FDir + "/prog/", FDataDir);
        FDownloader = std::make_unique<TInternetDownloader>();
        FSim.ClearRequests();
    }
    void TearDown() override {
        Close();
        if (FDownloader) FDownloader->RemoveOwner(this);
        FDownloader.reset();
        Platform::SetPathRootsForTesting("", "");
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }

    // One start of the client, wired as the global manager wires it: the
    // package goes through DownloadToFile with the folder and name split.
    void Open() {
        FDb = std::make_unique<TQXDatabase>();
        ASSERT_TRUE(FDb->OpenDatabase(DbFile()));
        FGames = std::make_unique<TGameManager>(FDb.get(), [this] { return FNow; });
        FLists = std::make_unique<TGameListManager>(FDb.get(), FGames.get(), "", [this] { return FNow; });
        FLists->SetApiHost(FSim.BaseUrl() + "/");
        TInternetDownloader* downloader = FDownloader.get();
        FLists->SetRecommendedDownload([this, downloader](const std::string& Url, const std::string& FileName,
                                                          std::function<void(bool)> Done) {
            const size_t slash = FileName.rfind('/');
            const std::string folder = FileName.substr(0, slash + 1);
            const std::string name = FileName.substr(slash + 1);
            downloader->DownloadToFile(
                Url, folder, name, 0, 0, this,
                [Done](TInternetDownloader*, const TDownNotification&) { Done(true); },
                [Done](TInternetDownloader*, const TDownNotification&) { Done(false); }, {}, {});
        });
    }
    void Close() {
        FLists.reset();
        FGames.reset();
        if (FDb) {
            FDb->FlushSQLCache();
            FDb->Close();
        }
        FDb.reset();
    }

    // Runs the queue until the package request has ended either way.
    bool WaitForDownload() {
        return PumpUntil([this] { return !FLists->RecommendedDownloading(); });
    }

    std::string RecommendedIds() {
        TGameList* list = FLists->GetList(FLists->GetRecommendedListID());
        return list ? list->IdsText() : "<none>";
    }

    std::string DbFile() const { return FDir + "/NBGame.db"; }
    std::string PackageFolder() const { return FDataDir + "jpgs/"; }

    TMakerSim FSim;
    std::string FDir, FDataDir;
    Platform::TDateTime FNow = Platform::EncodeDateTime(2024, 3, 5, 9, 0, 0, 0);
    std::unique_ptr<TInternetDownloader> FDownloader;
    std::unique_ptr<TQXDatabase> FDb;
    std::unique_ptr<TGameManager> FGames;
    std::unique_ptr<TGameListManager> FLists;
};

TEST_F(GameListIntegrationTest, FirstStartFetchesThePackageIntoTheListTheFolderAndTheTable) {
    Open();
    FLists->LoadLists();
    ASSERT_TRUE(FLists->Loaded());
    ASSERT_TRUE(WaitForDownload());
    EXPECT_EQ(RecommendedIds(), kDemoRecommended);

    // Nothing on disk yet: version 0 is asked for, once.
    const auto requests = FSim.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "GET");
    EXPECT_EQ(requests[0].Path, kPackagePath);
    EXPECT_EQ(requests[0].Query, "version=0&ClientVer=1201");
    EXPECT_EQ(requests[0].Status, 200);

    // The package and its unpacked files sit in the user folder.
    EXPECT_TRUE(fs::exists(FDataDir + "RecommGames.zip"));
    const std::string xml = ReadFile(PackageFolder() + "Games.xml");
    EXPECT_NE(xml.find("packagemd5="), std::string::npos);
    EXPECT_NE(xml.find("updatetime=\"2024-3-5\""), std::string::npos);
    for (const char* id : {"1001", "1002", "2001", "3001", "3002"}) {
        const std::string icon = ReadFile(TMakerSim::DemoDir() + "/icons/" + id + ".jpg");
        EXPECT_FALSE(icon.empty()) << id;
        EXPECT_EQ(ReadFile(PackageFolder() + id + ".jpg"), icon) << id;
    }

    // The games reached the file: a fresh connection reads them back.
    Close();
    TQXDatabase db;
    ASSERT_TRUE(db.OpenDatabase(DbFile()));
    db.Lock();
    {
        auto count = db.CreateQuery("SELECT COUNT(*) FROM GameItems");
        ASSERT_TRUE(count && !count->Eof());
        EXPECT_EQ(count->AsInteger(0), kDemoRecommendedCount);
        auto web = db.CreateQuery("SELECT * FROM GameItems WHERE GameID = ?", QXDbValues(int64_t(1001)));
        ASSERT_TRUE(web && !web->Eof());
        EXPECT_EQ(web->AsString("GameName"), "星海弹珠");
        EXPECT_EQ(web->AsInteger("GameType"), gtWebGame);
        EXPECT_EQ(web->AsString("GameUrl"), FSim.Url("/webgames/1001/index.html"));
        EXPECT_EQ(web->AsString("HomePage"), FSim.Url("/webgames/site/home.html"));
        auto client = db.CreateQuery("SELECT * FROM GameItems WHERE GameID = ?", QXDbValues(int64_t(3002)));
        ASSERT_TRUE(client && !client->Eof());
        EXPECT_EQ(client->AsString("GameName"), "古堡探险");
        EXPECT_EQ(client->AsInteger("GameType"), gtClientGame2);
    }
    db.Unlock();
    db.Close();

    // A second start on the same day takes the list from disk and asks nothing.
    FSim.ClearRequests();
    Open();
    FLists->LoadLists();
    EXPECT_FALSE(FLists->RecommendedDownloading());
    EXPECT_EQ(RecommendedIds(), kDemoRecommended);
    EXPECT_EQ(FGames->FindGame(2001)->GameName, "彩虹泡泡");
    EXPECT_TRUE(FSim.Requests().empty());
}

TEST_F(GameListIntegrationTest, AFailedFetchLeavesTheListEmptyAndTheNextStartFetchesAgain) {
    ASSERT_TRUE(FSim.Set(kPackagePath, "error", "code=500"));
    Open();
    FLists->LoadLists();
    ASSERT_TRUE(WaitForDownload());
    EXPECT_EQ(RecommendedIds(), "");
    EXPECT_FALSE(fs::exists(PackageFolder() + "Games.xml"));
    EXPECT_EQ(FGames->Count(), 0);
    auto requests = FSim.Requests(true);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Status, 500);

    ASSERT_TRUE(FSim.Clear());
    Close();
    Open();
    FLists->LoadLists();
    ASSERT_TRUE(WaitForDownload());
    EXPECT_EQ(RecommendedIds(), kDemoRecommended);
    EXPECT_EQ(FGames->Count(), kDemoRecommendedCount);
    requests = FSim.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Status, 200);
}

} // namespace
