// The game lists over a real database file: loading, merging and saving the
// lists, the order of their items, the list-change event across threads, a
// load asked for again while it runs, readers of the lists while the records
// change, and the recommended package, imported once a day on a controlled
// clock.
#include "uGameList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <zlib.h>

#include "Platform/Base/DateTime.h"
#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "Platform/Base/Thread.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/WindowTable.h"
#include "QXMD5.h"
#include "support/Waiting.h"
#include "support/ZipWriter.h"
#include "uQXDbMgr.h"
#include "uQXThreadUtils.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const auto* const gTable = testsupport::PrivateWindowTable("gamelist");

// ---- a stored zip, written field by field -----------------------------------

void Put16(std::string& S, uint16_t V) {
    S += static_cast<char>(V & 0xFF);
    S += static_cast<char>(V >> 8);
}
void Put32(std::string& S, uint32_t V) {
    for (int i = 0; i < 4; ++i)
        S += static_cast<char>((V >> (8 * i)) & 0xFF);
}

std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& Files) {
    std::string out, central;
    for (const auto& [name, data] : Files) {
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        const uint32_t offset = static_cast<uint32_t>(out.size());
        Put32(out, 0x04034B50);
        Put16(out, 20);     // version needed
        Put16(out, 0x0800); // UTF-8 name
        Put16(out, 0);      // stored
        Put16(out, 0);
        Put16(out, 0x5821);
        Put32(out, crc);
        Put32(out, static_cast<uint32_t>(data.size()));
        Put32(out, static_cast<uint32_t>(data.size()));
        Put16(out, static_cast<uint16_t>(name.size()));
        Put16(out, 0);
        out += name + data;
        Put32(central, 0x02014B50);
        Put16(central, 20);
        Put16(central, 20);
        Put16(central, 0x0800);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0x5821);
        Put32(central, crc);
        Put32(central, static_cast<uint32_t>(data.size()));
        Put32(central, static_cast<uint32_t>(data.size()));
        Put16(central, static_cast<uint16_t>(name.size()));
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put32(central, 0);
        Put32(central, offset);
        central += name;
    }
    const uint32_t centralOffset = static_cast<uint32_t>(out.size());
    out += central;
    Put32(out, 0x06054B50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<uint16_t>(Files.size()));
    Put16(out, static_cast<uint16_t>(Files.size()));
    Put32(out, static_cast<uint32_t>(central.size()));
    Put32(out, centralOffset);
    Put16(out, 0);
    return out;
}

// Version 3; one entry without a readable id, one of an unknown type, one
// with id 0, a comment, and two good games.
std::string GamesXml(const std::string& Caption = "网页游戏") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<games version=\"3\" updatetime=\"2000-1-1\">\n"
           "  <game id=\"12x\" caption=\"broken\" type=\"5\"/>\n"
           "  <game id=\"901\" caption=\"odd\" type=\"9\"/>\n"
           "  <game id=\"0\" caption=\"zero\" type=\"5\"/>\n"
           "  <!-- a note -->\n"
           "  <game id=\"8589934593\" caption=\"" +
           Caption +
           "\" hash=\"\" type=\"5\" downtype=\"0\" version=\"1.2\" gameurl=\"http://web/g\" "
           "homepage=\"http://web/\" paypage=\"http://pay/\" supportpage=\"http://sup/\" "
           "bbspage=\"http://bbs/\" "
           "size=\"0\"/>\n"
           "  <game id=\"77\" caption=\"客户端\" hash=\"0123456789abcdef0123456789abcdef\" type=\"2\" "
           "downtype=\"1\" version=\"2.0\" gameurl=\"\" homepage=\"http://home/\" paypage=\"\" "
           "supportpage=\"\" "
           "bbspage=\"\" size=\"12345\"/>\n"
           "</games>\n";
}

std::string ReadFile(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t CountOf(const std::string& Text, const std::string& Part) {
    size_t n = 0;
    for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + 1))
        ++n;
    return n;
}

class GameListTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lodra-gamelist-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        FDir = tmpl;
        FDataDir = FDir + "/user/";
        Platform::SetPathRootsForTesting(FDir + "/prog", FDataDir);
        fs::create_directories(FDataDir);
        FPackage = StoredZip({{"Games.xml", GamesXml()}, {"8589934593.jpg", "JPEG"}});
        Open();
    }
    void TearDown() override {
        Close();
        Platform::SetPathRootsForTesting("", "");
        fs::remove_all(FDir);
    }

    // One start of the client: database, catalogue, lists.
    void Open() {
        FDb = std::make_unique<TQXDatabase>();
        ASSERT_TRUE(FDb->OpenDatabase(FDir + "/NBGame.db"));
        FGames = std::make_unique<TGameManager>(FDb.get(), [this] { return FNow; });
        FLists =
            std::make_unique<TGameListManager>(FDb.get(), FGames.get(), FDataDir, [this] { return FNow; });
        FLists->SetApiHost("http://api.test/");
        FLists->SetRecommendedDownload(
            [this](const std::string& Url, const std::string& FileName, std::function<void(bool)> Done) {
                if (FOnDownload) FOnDownload();
                FUrls.push_back(Url);
                if (!FServePackage) {
                    Done(false);
                    return;
                }
                std::ofstream(FileName, std::ios::binary) << FPackage;
                Done(true);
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
    void Restart() {
        Close();
        Open();
    }

    int64_t Scalar(const std::string& SQL, const TQXDbValues& Values = {}) {
        FDb->FlushSQLCache();
        FDb->Lock();
        auto query = FDb->CreateQuery(SQL, Values);
        const int64_t value = query && !query->Eof() ? query->AsInteger(0) : -1;
        query.reset();
        FDb->Unlock();
        return value;
    }

    std::string Ids(int64_t ListID) {
        TGameList* list = FLists->GetList(ListID);
        return list ? list->IdsText() : "<none>";
    }

    std::string XmlFile() const { return FDataDir + "jpgs/Games.xml"; }

    std::string FDir, FDataDir, FPackage;
    Platform::TDateTime FNow = Platform::EncodeDateTime(2024, 3, 5, 9, 0, 0, 0);
    bool FServePackage = true;
    std::function<void()> FOnDownload; // first thing of every package request
    std::vector<std::string> FUrls;
    std::unique_ptr<TQXDatabase> FDb;
    std::unique_ptr<TGameManager> FGames;
    std::unique_ptr<TGameListManager> FLists;
};

TEST_F(GameListTest, FirstLoadCreatesTheListsOnceAndTheyLoadAgain) {
    FServePackage = false;
    FLists->LoadLists();
    ASSERT_TRUE(FLists->Loaded());
    const int64_t my = FLists->GetMyGamesListID(), fav = FLists->GetFavoritesListID(),
                  rec = FLists->GetRecommendedListID();
    EXPECT_NE(my, 0);
    EXPECT_NE(fav, 0);
    EXPECT_NE(rec, 0);
    EXPECT_EQ(FLists->GetLocalGamesListID(), 0); // made on first use
    EXPECT_LT(my, fav);
    EXPECT_LT(fav, rec);
    EXPECT_EQ(FLists->GetList(fav)->ListName(), "我的收藏");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM GameLists"), 3);

    FGames->AddGame("a", "", 0, gtWebGame, 1);
    FLists->AddToLocalGames(1);
    EXPECT_NE(FLists->GetLocalGamesListID(), 0);
    Restart();
    FLists->LoadLists();
    EXPECT_EQ(FLists->GetMyGamesListID(), my);
    EXPECT_EQ(FLists->GetFavoritesListID(), fav);
    EXPECT_EQ(FLists->GetRecommendedListID(), rec);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM GameLists"), 4);
    // The local list is rebuilt every run; its items never reach the file.
    EXPECT_TRUE(FLists->IsListEmpty(FLists->GetLocalGamesListID()));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM GameListItems"), 0);
}

TEST_F(GameListTest, LoadSkipsUnknownTypesMergesDuplicatesAndDropsMissingGames) {
    FServePackage = false;
    for (int64_t id : {10, 20, 30})
        FGames->AddGame("g" + std::to_string(id), "", 0, gtWebGame, id);
    FGames->SetLastPlayTime(FNow - 3, 10);
    FGames->SetLastPlayTime(FNow - 1, 20);
    FGames->SetLastPlayTime(FNow - 2, 30);
    const std::string list =
        "INSERT INTO GameLists (ListID, UserID, ListName, ListType, SortID) VALUES (?, 0, ?, ?, ?)";
    FDb->AddExecSQL(list, QXDbValues(int64_t(101), "odd", int64_t(7), int64_t(0)));
    FDb->AddExecSQL(list, QXDbValues(int64_t(102), "我的收藏", int64_t(2), int64_t(1)));
    FDb->AddExecSQL(list, QXDbValues(int64_t(103), "我的收藏", int64_t(2), int64_t(2)));
    const std::string item =
        "INSERT INTO GameListItems (ItemID, GameID, ListID, SortID, AddTime) VALUES (?, ?, ?, ?, 0)";
    FDb->AddExecSQL(item, QXDbValues(int64_t(1), int64_t(10), int64_t(102), int64_t(0)));
    FDb->AddExecSQL(item, QXDbValues(int64_t(2), int64_t(999), int64_t(102), int64_t(1))); // no such game
    FDb->AddExecSQL(item, QXDbValues(int64_t(3), int64_t(20), int64_t(103), int64_t(0)));
    FDb->AddExecSQL(item, QXDbValues(int64_t(4), int64_t(30), int64_t(103), int64_t(1)));
    Restart();
    FLists->LoadLists();

    EXPECT_EQ(FLists->GetFavoritesListID(), 102);
    EXPECT_EQ(FLists->GetList(101), nullptr);
    EXPECT_EQ(FLists->GetList(103), nullptr);
    // The second list's items follow, in its own order (oldest play first).
    EXPECT_EQ(Ids(102), "10,30,20");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM GameLists WHERE ListID = 103"), 0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM GameLists WHERE ListID = 101"), 1);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM GameListItems WHERE ListID = 103"), 0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM GameListItems WHERE ListID = 102"), 4);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM GameListItems WHERE ItemID = 2"), 1); // the orphan's row stays

    Restart();
    FLists->LoadLists();
    EXPECT_EQ(Ids(102), "10,30,20");
}

TEST_F(GameListTest, FavouritesKeepOrderAndMoveReaddedGamesToTheEnd) {
    FServePackage = false;
    FLists->LoadLists();
    for (int64_t id : {1, 2, 3})
        FGames->AddGame("g", "", 0, gtWebGame, id);
    for (int64_t id : {1, 2, 3})
        EXPECT_TRUE(FLists->AddToFavorites(id));
    EXPECT_FALSE(FLists->AddToFavorites(404));
    EXPECT_TRUE(FLists->AddToFavorites(1));
    const int64_t fav = FLists->GetFavoritesListID();
    EXPECT_EQ(Ids(fav), "2,3,1");
    TGameListItems items;
    ASSERT_EQ(FLists->GetListItems(fav, items), 3);
    EXPECT_EQ(items[0].Game->GameID, 1); // last first
    EXPECT_EQ(items[2].Game->GameID, 2);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM GameListItems WHERE ListID = ?", QXDbValues(fav)), 3);

    // Outside an update, changing a list is refused and changes nothing.
    TGameList* list = FLists->GetList(fav);
    EXPECT_THROW(list->AddGame(1), Platform::EAssertionFailed);
    EXPECT_THROW(list->Delete(0), Platform::EAssertionFailed);
    EXPECT_THROW(list->Clear(true), Platform::EAssertionFailed);
    EXPECT_EQ(list->Count(), 3);

    FLists->BeginListUpdate(fav);
    list->Delete(list->Count() - 1);
    FLists->EndListUpdate(fav);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM GameListItems WHERE ListID = ?", QXDbValues(fav)), 2);
}

TEST_F(GameListTest, PlayedGamesSortByLastPlayAfterALoad) {
    FServePackage = false;
    FLists->LoadLists();
    for (int64_t id : {5, 6, 7})
        FGames->AddGame("g", "", 0, gtWebGame, id);
    FNow += 1.0 / 24;
    FLists->AddToMyGames(6);
    FNow += 1.0 / 24;
    FLists->AddToMyGames(5);
    FNow += 1.0 / 24;
    FLists->AddToMyGames(7);
    FNow += 1.0 / 24;
    FLists->AddToMyGames(6);
    EXPECT_EQ(FGames->FindGame(6)->LastPlayTime, FNow);
    Restart();
    FLists->LoadLists();
    TGameListItems items;
    FLists->GetListItems(FLists->GetMyGamesListID(), items);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].Game->GameID, 6); // most recently played first
    EXPECT_EQ(items[1].Game->GameID, 7);
    EXPECT_EQ(items[2].Game->GameID, 5);
}

TEST_F(GameListTest, ListChangesOfAWorkerReachTheHandlerOnTheMainThread) {
    FServePackage = false;
    ASSERT_NE(CreateThreadMgr(), nullptr);
    FLists->LoadLists();
    FGames->AddGame("g", "", 0, gtWebGame, 1);
    std::vector<std::pair<uint8_t, bool>> seen; // kind, on the main thread
    FLists->SetOnListChange([&](TGameListManager*, int64_t, uint8_t Kind) {
        seen.emplace_back(Kind, Platform::IsMainThread());
        // A handler reads the list it is told about.
        TGameListItems items;
        FLists->GetListItems(FLists->GetFavoritesListID(), items);
    });
    std::atomic<bool> done{false};
    Platform::TAnonymousThread worker([&](Platform::TThread&) {
        FLists->AddToFavorites(1);
        done = true;
    });
    worker.Start();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!done && Clock::now() < deadline) {
        Platform::ProcessMessages();
        Platform::MsgWaitForQueue(5);
    }
    worker.WaitFor();
    ASSERT_TRUE(done);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(lcBeginUpdate, true));
    EXPECT_EQ(seen[1], std::make_pair(lcEndUpdate, true));
    FLists.reset();
    FreeThreadMgr();
}

TEST_F(GameListTest, ALoadAskedForWhileItRunsWaitsOnOtherThreadsAndReturnsInItsHandlers) {
    // A first start leaves two favourites and a played game in the file.
    FServePackage = false;
    FLists->LoadLists();
    for (int64_t id : {1, 2, 3}) {
        FNow += 1.0 / 24;
        FGames->AddGame("g", "", 0, gtWebGame, id);
    }
    FLists->AddToFavorites(1);
    FLists->AddToFavorites(2);
    FLists->AddToMyGames(3);
    const int64_t fav = FLists->GetFavoritesListID(), my = FLists->GetMyGamesListID();
    Restart();

    // The first event of the load: another thread asks for the lists and
    // must wait; the handler asks too and must come back at once.
    std::thread other;
    std::atomic<bool> otherFoundThemLoaded{false};
    bool otherWaited = false, handlerCameBack = false;
    FLists->SetOnListChange([&](TGameListManager*, int64_t, uint8_t) {
        if (other.joinable()) return;
        other = std::thread([&] {
            FLists->LoadLists();
            otherFoundThemLoaded = FLists->Loaded();
        });
        otherWaited = testsupport::WaitUntil([&] { return FLists->LoadWaiters() == 1; });
        FLists->LoadLists();
        handlerCameBack = !FLists->Loaded();
    });
    FLists->LoadLists();
    ASSERT_TRUE(other.joinable());
    other.join();
    EXPECT_TRUE(otherWaited);
    EXPECT_TRUE(handlerCameBack);
    EXPECT_TRUE(otherFoundThemLoaded);
    EXPECT_EQ(FLists->LoadWaiters(), 0);
    // One load: one package request, and the lists with their rows as the
    // first start left them (a second load would merge them into themselves).
    EXPECT_EQ(FUrls.size(), 2u);
    EXPECT_EQ(FLists->GetFavoritesListID(), fav);
    EXPECT_EQ(FLists->GetMyGamesListID(), my);
    EXPECT_EQ(Ids(fav), "1,2");
    EXPECT_EQ(Ids(my), "3");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM GameLists"), 3);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM GameListItems"), 3);
}

TEST_F(GameListTest, TheMainThreadWaitingForAWorkersLoadServesTheLoadsEvents) {
    ASSERT_NE(CreateThreadMgr(), nullptr);
    // On a first start the package request comes before any event; the
    // recommended list's events then go to this thread, and the worker's
    // load waits for them.
    std::atomic<bool> requested{false};
    FOnDownload = [&] { requested = true; };
    std::vector<std::pair<uint8_t, bool>> seen; // kind, on the main thread
    int handlerCameBack = 0;
    FLists->SetOnListChange([&](TGameListManager*, int64_t, uint8_t Kind) {
        seen.emplace_back(Kind, Platform::IsMainThread());
        FLists->LoadLists();
        if (!FLists->Loaded()) ++handlerCameBack;
    });
    std::thread worker([&] { FLists->LoadLists(); });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return requested.load(); }));
    FLists->LoadLists();
    EXPECT_TRUE(FLists->Loaded());
    worker.join();
    EXPECT_EQ(seen, (std::vector<std::pair<uint8_t, bool>>{{lcBeginUpdate, true}, {lcEndUpdate, true}}));
    EXPECT_EQ(handlerCameBack, 2);
    EXPECT_EQ(FUrls.size(), 1u);
    EXPECT_EQ(Ids(FLists->GetRecommendedListID()), "8589934593,77");
    FLists.reset();
    FreeThreadMgr();
}

TEST_F(GameListTest, ListOperationsNeverWaitForTheConnectionLock) {
    FServePackage = false;
    FLists->LoadLists();
    for (int64_t id : {1, 2, 3})
        FGames->AddGame("g", "", 0, gtWebGame, id);
    // A reader of the database holds its connection lock for a long walk;
    // meanwhile the lists are changed, sorted and read on another thread.
    FDb->Lock();
    std::atomic<bool> done{false};
    std::atomic<size_t> favourites{0};
    std::thread worker([&] {
        FLists->AddToFavorites(1);
        FLists->AddToFavorites(2);
        FLists->AddToMyGames(3);
        FLists->AddToLocalGames(3);
        TGameList* played = FLists->GetList(FLists->GetMyGamesListID());
        played->Sort(skLastPlayTime, soDescending);
        TGameListItems items;
        FLists->GetListItems(FLists->GetFavoritesListID(), items);
        FLists->BeginListUpdate(FLists->GetFavoritesListID());
        FLists->GetList(FLists->GetFavoritesListID())->Delete(0);
        FLists->EndListUpdate(FLists->GetFavoritesListID());
        favourites = items.size();
        done = true;
    });
    const bool finished = testsupport::WaitUntil([&] { return done.load(); });
    FDb->Unlock();
    worker.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(favourites.load(), 2u);
    EXPECT_EQ(Ids(FLists->GetFavoritesListID()), "2");
}

// A name or address of one version of a game, longer than the small-string
// buffer so that a read of a text being rewritten touches freed memory.
std::string VersionText(const char* Kind, int64_t Id, int Round) {
    return std::string(Kind) + "-" + std::to_string(Id) + "-" + std::to_string(Round) + "-" +
           std::string(48, Kind[0]);
}

bool WholeVersion(const TGameListItem& Item) {
    if (!Item.Game || Item.Game->GameID != Item.GameID) return false;
    for (int round = 0; round < 1000; ++round)
        if (Item.Game->GameName == VersionText("name", Item.GameID, round))
            return Item.Game->GameUrl == VersionText("url", Item.GameID, round);
    return false;
}

TEST_F(GameListTest, ListReadersSeeWholeRecordsWhileRecordsAndListsChange) {
    FServePackage = false;
    FLists->LoadLists();
    constexpr int64_t kGames = 6;
    constexpr int kRounds = 150;
    constexpr int kReaders = 2;
    constexpr int kMaxPasses = 1000000;
    for (int64_t id = 1; id <= kGames; ++id) {
        FGames->AddGame(VersionText("name", id, 0), "", 0, gtWebGame, id);
        FGames->UpdateGame(id, [&](TGameItem& G) {
            G.GameUrl = VersionText("url", id, 0);
            return true;
        });
        FLists->AddToFavorites(id);
        FLists->AddToMyGames(id);
    }
    const int64_t fav = FLists->GetFavoritesListID(), my = FLists->GetMyGamesListID();
    TGameList* played = FLists->GetList(my);
    ASSERT_NE(played, nullptr);
    const Platform::TDateTime base = FNow;

    std::latch start(kReaders + 1);
    std::atomic<bool> writing{true};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&] {
            start.arrive_and_wait();
            for (int pass = 0; pass < kMaxPasses && (pass == 0 || writing.load()); ++pass) {
                for (int64_t list : {fav, my}) {
                    TGameListItems items;
                    if (FLists->GetListItems(list, items) != kGames) ++bad;
                    for (const TGameListItem& item : items)
                        if (!WholeVersion(item)) ++bad;
                }
                if (!WholeVersion(played->GetItem(0))) ++bad;
            }
        });
    // Renames change the records under the lists, plays change what the
    // played list sorts by, favourites move their items.
    std::thread writer([&] {
        start.arrive_and_wait();
        for (int round = 1; round <= kRounds; ++round) {
            for (int64_t id = 1; id <= kGames; ++id) {
                FGames->UpdateGame(id, [&](TGameItem& G) {
                    G.GameName = VersionText("name", id, round);
                    G.GameUrl = VersionText("url", id, round);
                    return true;
                });
                FGames->SetLastPlayTime(base + round + (id * 7 % kGames) / 10.0, id);
                FLists->AddToFavorites(id);
            }
            played->Sort(skLastPlayTime, round % 2 ? soAscending : soDescending);
        }
        writing = false;
    });
    writer.join();
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(bad.load(), 0);
    TGameListItems items;
    ASSERT_EQ(FLists->GetListItems(fav, items), kGames);
    for (const TGameListItem& item : items)
        EXPECT_EQ(item.Game->GameName, VersionText("name", item.GameID, kRounds));
}

TEST_F(GameListTest, RecommendedPackageIsImportedOnceADay) {
    // First start: nothing on disk, so the package is asked for with version 0.
    FLists->LoadLists();
    ASSERT_EQ(FUrls.size(), 1u);
    EXPECT_EQ(FUrls[0], "http://api.test/api/ad/DownRecommandGames.aspx?version=0&ClientVer=1201");
    EXPECT_FALSE(FLists->RecommendedDownloading());
    const int64_t rec = FLists->GetRecommendedListID();
    // Entries that do not read, of an unknown type or with id 0 are left out.
    EXPECT_EQ(Ids(rec), "8589934593,77");
    EXPECT_EQ(FGames->FindGame(901), nullptr);
    const TGameItemPtr web = FGames->FindGame(8589934593LL);
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(web->GameName, "网页游戏");
    EXPECT_EQ(web->GameUrl, "http://web/g");
    EXPECT_EQ(web->BBSUrl, "http://bbs/");
    EXPECT_EQ(web->GameVer, "1.2");
    const TGameItemPtr client = FGames->FindGame(77);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->DownType, 1);
    EXPECT_EQ(client->FileSize, 12345);
    EXPECT_TRUE(fs::exists(FDataDir + "jpgs/8589934593.jpg"));
    // The recommended list stores no rows.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM GameListItems WHERE ListID = ?", QXDbValues(rec)), 0);

    TMD5Digest digest{};
    MD5File(FDataDir + "RecommGames.zip", nullptr, false, {}, digest);
    const std::string md5 = MD5DigestToStr(digest);
    std::string xml = ReadFile(XmlFile());
    EXPECT_NE(xml.find("updatetime=\"2024-3-5\""), std::string::npos) << xml;
    EXPECT_EQ(CountOf(xml, "packagemd5="), 1u);
    EXPECT_NE(Platform::LowerCase(xml).find(Platform::LowerCase(md5)), std::string::npos);

    // Later the same day, twice: no download, the list rebuilt from the file.
    for (int start = 0; start < 2; ++start) {
        FNow += 0.3;
        Restart();
        FLists->LoadLists();
        EXPECT_EQ(FUrls.size(), 1u);
        EXPECT_EQ(Ids(FLists->GetRecommendedListID()), "8589934593,77");
        xml = ReadFile(XmlFile());
        EXPECT_EQ(CountOf(xml, "packagemd5="), 1u);
    }

    // The next day asks again with the package's version.
    FNow += 1;
    FServePackage = false;
    Restart();
    FLists->LoadLists();
    ASSERT_EQ(FUrls.size(), 2u);
    EXPECT_EQ(FUrls[1], "http://api.test/api/ad/DownRecommandGames.aspx?version=3&ClientVer=1201");
    EXPECT_FALSE(FLists->RecommendedDownloading()); // the failure cleared the flag
    EXPECT_EQ(Ids(FLists->GetRecommendedListID()), "8589934593,77");
}

// A package that does not unpack whole changes nothing: not the list, not a
// picture, and it is not stamped as unpacked, whether it lay on disk at the
// start or has just been downloaded. One with a damaged last entry, and one
// larger than a package may be (not read at all).
TEST_F(GameListTest, APackageThatDoesNotUnpackWholeChangesNoPictureAndIsNotStamped) {
    testsupport::TEntrySpec bad = testsupport::Deflated("bad.jpg", std::string(5000, 'b'));
    bad.Crc ^= 1; // found when the entry is inflated, after the others
    const std::string damaged = testsupport::Package({testsupport::Stored("Games.xml", GamesXml("新名字")),
                                                      testsupport::Stored("8589934593.jpg", "NEWJPEG"), bad});
    const std::string oversized = StoredZip({{"Games.xml", GamesXml("新名字")},
                                             {"8589934593.jpg", "NEWJPEG"},
                                             {"big.jpg", std::string(size_t(RecommendedMaxPackageSize), 'x')}});
    struct Case {
        const char* name;
        const std::string& package;
        bool downloaded;
    } cases[] = {
        {"damaged, on disk", damaged, false},
        {"damaged, downloaded", damaged, true},
        {"oversized, on disk", oversized, false},
        {"oversized, downloaded", oversized, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(FDataDir);
        fs::create_directories(FDataDir);
        FPackage = StoredZip({{"Games.xml", GamesXml()}, {"8589934593.jpg", "JPEG"}});
        FServePackage = true;
        FNow += 1;
        Restart();
        FLists->LoadLists();
        ASSERT_EQ(FGames->FindGame(8589934593LL)->GameName, "网页游戏");
        const std::string stamped = ReadFile(XmlFile());

        if (c.downloaded) {
            FPackage = c.package;
            FNow += 1; // the next day asks for the package again
        } else {
            std::ofstream(FDataDir + "RecommGames.zip", std::ios::binary) << c.package;
            FServePackage = false;
            FNow += 0.1;
        }
        const size_t asked = FUrls.size();
        Restart();
        FLists->LoadLists();
        if (c.downloaded) {
            ASSERT_EQ(FUrls.size(), asked + 1);
        }
        EXPECT_EQ(FGames->FindGame(8589934593LL)->GameName, "网页游戏");
        EXPECT_EQ(ReadFile(FDataDir + "jpgs/8589934593.jpg"), "JPEG");
        EXPECT_FALSE(fs::exists(FDataDir + "jpgs/bad.jpg"));
        EXPECT_FALSE(fs::exists(FDataDir + "jpgs/big.jpg"));
        // Still the old package's stamp, so the next start tries the new one again.
        const std::string xml = ReadFile(XmlFile());
        const std::string mark = "packagemd5=";
        EXPECT_EQ(xml.substr(xml.find(mark), mark.size() + 34), stamped.substr(stamped.find(mark), mark.size() + 34));
        // Only the package, its folder, and nothing unpacked aside.
        for (const auto& entry : fs::directory_iterator(FDataDir))
            EXPECT_TRUE(entry.path().filename() == "jpgs" || entry.path().filename() == "RecommGames.zip")
                << entry.path();
    }
}

TEST_F(GameListTest, AChangedPackageIsUnpackedAgainAndADamagedOneIsIgnored) {
    FLists->LoadLists();
    ASSERT_EQ(FUrls.size(), 1u);
    // A new package lies beside the folder (another start fetched it).
    std::ofstream(FDataDir + "RecommGames.zip", std::ios::binary)
        << StoredZip({{"Games.xml", GamesXml("新名字")}});
    FServePackage = false;
    FNow += 0.1;
    Restart();
    FLists->LoadLists();
    EXPECT_EQ(FGames->FindGame(8589934593LL)->GameName, "新名字");
    // The unpacked file carries the package's own date, so the check is due again.
    EXPECT_EQ(FUrls.size(), 2u);

    // A damaged package leaves the list as the last Games.xml describes it.
    std::ofstream(FDataDir + "RecommGames.zip", std::ios::binary) << "PK\x03\x04 broken";
    FNow += 0.1;
    Restart();
    FLists->LoadLists();
    EXPECT_EQ(Ids(FLists->GetRecommendedListID()), "8589934593,77");
    EXPECT_EQ(FGames->FindGame(8589934593LL)->GameName, "新名字");
}

} // namespace
