// The game catalogue over a real database file: records are added, found,
// changed and deleted in memory, and what was queued reaches the file and
// loads again.
#include "uGameManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Base/DateTime.h"
#include "Platform/Base/Paths.h"
#include "uQXDbMgr.h"

namespace {

namespace fs = std::filesystem;

class GameManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lodra-games-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        FDir = tmpl;
        Platform::SetPathRootsForTesting(FDir + "/prog", FDir + "/user");
        Reopen();
    }
    void TearDown() override {
        FDb.reset();
        Platform::SetPathRootsForTesting("", "");
        fs::remove_all(FDir);
    }

    // Flushes, closes and opens the file again.
    void Reopen() {
        if (FDb) {
            FDb->FlushSQLCache();
            FDb->Close();
        }
        FDb = std::make_unique<TQXDatabase>();
        ASSERT_TRUE(FDb->OpenDatabase(FDir + "/NBGame.db"));
    }

    int64_t Scalar(const std::string& SQL, const TQXDbValues& Values = {}) {
        FDb->Lock();
        auto query = FDb->CreateQuery(SQL, Values);
        const int64_t value = query && !query->Eof() ? query->AsInteger(0) : -1;
        query.reset();
        FDb->Unlock();
        return value;
    }

    TNowFunc Clock() {
        return [this] { return FNow; };
    }

    std::string FDir;
    std::unique_ptr<TQXDatabase> FDb;
    Platform::TDateTime FNow = Platform::EncodeDateTime(2024, 3, 5, 10, 30, 15, 250);
};

TEST_F(GameManagerTest, AddRefusesInvalidIdsAndTypes) {
    TGameManager games(FDb.get());
    const struct {
        int64_t Id;
        uint8_t Type;
    } bad[] = {{0, gtWebGame}, {-5, gtWebGame}, {7, 0}, {7, 6}};
    for (const auto& c : bad)
        EXPECT_EQ(games.AddGame("x", "", 0, c.Type, c.Id), nullptr) << c.Id << "/" << int(c.Type);
    EXPECT_EQ(games.Count(), 0);
    EXPECT_TRUE(FDb->CachedSQL().empty());
}

TEST_F(GameManagerTest, ReaddingAnIdUpdatesItsRecordAtAnyPosition) {
    TGameManager games(FDb.get(), Clock());
    // Descending inserts put every record at the front; 300 passes the first 256.
    std::vector<TGameItem*> made;
    for (int64_t id = 300; id >= 1; --id)
        made.push_back(games.AddGame("g" + std::to_string(id), "", 0, gtWebGame, id * 1000));
    ASSERT_EQ(games.Count(), 300);
    for (int64_t id : {1000LL, 257000LL, 300000LL}) {
        TGameItem* before = games.FindGame(id);
        ASSERT_NE(before, nullptr);
        TGameItem* again = games.AddGame("renamed", "ABC", 1, gtClientGame, id);
        EXPECT_EQ(again, before);
        EXPECT_EQ(again->GameName, "renamed");
        EXPECT_EQ(again->GameType, gtClientGame);
        EXPECT_EQ(again->DownType, 1);
    }
    EXPECT_EQ(games.Count(), 300);
    const std::vector<int64_t> ids = games.GameIds();
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(games.FindGame(1500), nullptr);
}

TEST_F(GameManagerTest, RecordsReachTheFileAndLoadAgain) {
    const int64_t bigId = (int64_t(1) << 40) + 7; // beyond 32 bits
    {
        TGameManager games(FDb.get(), Clock());
        TGameItem* g =
            games.AddGame("游戏 'quoted'", "0123456789abcdef0123456789abcdef", 1, gtClientGame, bigId);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->UpdateTime, FNow);
        EXPECT_EQ(g->BestWidth, NoBestSize);
        games.SetTipsAndInfo("tips", "info; DROP TABLE GameItems", bigId);
        games.SetBestSize(800, 600, bigId);
        games.SetSourceFile("/a/b.zip\n/a/c", bigId);
        games.IncPlayCount(bigId);
        games.AddGame("web", "", 0, gtWebGame, 42);
    }
    Reopen();
    TGameManager loaded(FDb.get());
    ASSERT_EQ(loaded.Count(), 2);
    const TGameItem* g = loaded.FindGame(bigId);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->GameName, "游戏 'quoted'");
    EXPECT_EQ(g->GameHash, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(g->GameType, gtClientGame);
    EXPECT_EQ(g->DownType, 1);
    EXPECT_EQ(g->Tips, "tips");
    EXPECT_EQ(g->Infors, "info; DROP TABLE GameItems");
    EXPECT_EQ(g->BestWidth, 800);
    EXPECT_EQ(g->BestHeight, 600);
    EXPECT_EQ(g->SourceFile, "/a/b.zip\n/a/c");
    EXPECT_EQ(g->PlayCount, 1);
    // Date-times keep their fraction whatever the locale (they are bound, not formatted).
    EXPECT_DOUBLE_EQ(g->UpdateTime, FNow);
    EXPECT_DOUBLE_EQ(g->LastPlayTime, FNow);
}

TEST_F(GameManagerTest, LoadSkipsInvalidRowsAndClampsSmallFields) {
    const std::string insert =
        "INSERT INTO GameItems (GameID, GameName, GameType, GroupType, DownType, GameState) "
        "VALUES (?, ?, ?, ?, ?, ?)";
    FDb->AddExecSQL(insert,
                    QXDbValues(int64_t(1), "bad type", int64_t(9), int64_t(0), int64_t(0), int64_t(0)));
    FDb->AddExecSQL(insert,
                    QXDbValues(int64_t(2), "clamped", int64_t(5), int64_t(7), int64_t(3), int64_t(4)));
    FDb->AddExecSQL(insert, QXDbValues(int64_t(3), "kept", int64_t(2), int64_t(2), int64_t(1), int64_t(1)));
    Reopen();
    TGameManager games(FDb.get());
    EXPECT_EQ(games.Count(), 2);
    EXPECT_EQ(games.FindGame(1), nullptr);
    const TGameItem* clamped = games.FindGame(2);
    ASSERT_NE(clamped, nullptr);
    EXPECT_EQ(clamped->GroupType, 0);
    EXPECT_EQ(clamped->DownType, 0);
    EXPECT_EQ(clamped->GameState, 0);
    const TGameItem* kept = games.FindGame(3);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->GroupType, 2);
    EXPECT_EQ(kept->DownType, 1);
    EXPECT_EQ(kept->GameState, 1);
    // The skipped row stays in the file.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM GameItems WHERE GameID = 1"), 1);
}

TEST_F(GameManagerTest, SettersQueueOnlyChanges) {
    TGameManager games(FDb.get(), Clock());
    games.AddGame("g", "", 0, gtWebGame, 5);
    games.SetTipsAndInfo("t", "i", 5);
    games.SetBestSize(1, 2, 5);
    games.SetSourceFile("s", 5);
    games.SetLastPlayTime(FNow - 1, 5);
    FDb->FlushSQLCache();
    // The same values again, a differently cased source file, and an unknown id.
    games.SetTipsAndInfo("t", "i", 5);
    games.SetBestSize(1, 2, 5);
    games.SetSourceFile("s", 5);
    games.SetLastPlayTime(FNow - 1, 5);
    games.SetTipsAndInfo("x", "y", 6);
    EXPECT_TRUE(FDb->CachedSQL().empty());
    EXPECT_FALSE(games.SaveGame(6));
    games.SetSourceFile("S", 5);
    EXPECT_EQ(FDb->CachedSQL().size(), 1u);
    EXPECT_TRUE(games.SaveGame(5));
}

TEST_F(GameManagerTest, DeletedRecordsStayValidAndLeaveTheFile) {
    TGameManager games(FDb.get());
    TGameItem* g = games.AddGame("gone", "", 0, gtWebGame, 77);
    FDb->FlushSQLCache();
    ASSERT_EQ(Scalar("SELECT COUNT(*) FROM GameItems WHERE GameID = 77"), 1);
    games.DeleteGame(77);
    EXPECT_EQ(games.FindGame(77), nullptr);
    EXPECT_EQ(g->GameName, "gone"); // still readable by whoever holds it
    FDb->FlushSQLCache();
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM GameItems WHERE GameID = 77"), 0);
}

TEST_F(GameManagerTest, OldGamesAreInstalledAndPlayedLongAgo) {
    TGameManager games(FDb.get(), Clock());
    const std::string exe = FDir + "/game.bin";
    std::ofstream(exe) << "x";
    struct {
        int64_t Id;
        uint8_t Type;
        std::string Path, Url;
        double DaysAgo;
    } rows[] = {
        {1, gtClientGame, exe, "", 30},            // installed, old
        {2, gtClientGame, FDir + "/none", "", 30}, // its program is gone
        {3, gtWebGame, "", "http://g", 30},        // a web game with its page
        {4, gtWebGame, "", "", 30},                // a web game without one
        {5, gtWebGame, "", "http://g", 3},         // played lately
    };
    for (const auto& r : rows) {
        games.AddGame("g", "", 0, r.Type, r.Id);
        games.UpdateGame(r.Id, [&](TGameItem& G) {
            G.GamePath = r.Path;
            G.GameUrl = r.Url;
            return true;
        });
        games.SetLastPlayTime(FNow - r.DaysAgo, r.Id);
    }
    EXPECT_EQ(games.GetOldGames(10), (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(games.GetOldGames(2), (std::vector<int64_t>{1, 3, 5}));
}

} // namespace
