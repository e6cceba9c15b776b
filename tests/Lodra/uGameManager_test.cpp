// The game catalogue over a real database file: records are added, found,
// changed and deleted in memory, and what was queued reaches the file and
// loads again; readers on other threads see whole records while they change.
#include "uGameManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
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
    for (int64_t id = 300; id >= 1; --id)
        games.AddGame("g" + std::to_string(id), "", 0, gtWebGame, id * 1000);
    ASSERT_EQ(games.Count(), 300);
    for (int64_t id : {1000LL, 257000LL, 300000LL}) {
        const TGameItemPtr before = games.FindGame(id);
        ASSERT_NE(before, nullptr);
        const TGameItemPtr again = games.AddGame("renamed", "ABC", 1, gtClientGame, id);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(games.FindGame(id), again);
        EXPECT_EQ(again->GameName, "renamed");
        EXPECT_EQ(again->GameType, gtClientGame);
        EXPECT_EQ(again->DownType, 1);
        // Whoever held the record before keeps it as it was.
        EXPECT_EQ(before->GameName, "g" + std::to_string(id / 1000));
        EXPECT_EQ(before->GameType, gtWebGame);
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
        const TGameItemPtr g =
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
    const TGameItemPtr g = loaded.FindGame(bigId);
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
    const TGameItemPtr clamped = games.FindGame(2);
    ASSERT_NE(clamped, nullptr);
    EXPECT_EQ(clamped->GroupType, 0);
    EXPECT_EQ(clamped->DownType, 0);
    EXPECT_EQ(clamped->GameState, 0);
    const TGameItemPtr kept = games.FindGame(3);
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
    // A change cannot move a record away from its id.
    EXPECT_TRUE(games.UpdateGame(5, [](TGameItem& G) {
        G.GameID = 6;
        return true;
    }));
    ASSERT_NE(games.FindGame(5), nullptr);
    EXPECT_EQ(games.FindGame(5)->GameID, 5);
    EXPECT_EQ(games.FindGame(6), nullptr);
}

TEST_F(GameManagerTest, DeletedRecordsStayValidAndLeaveTheFile) {
    TGameManager games(FDb.get());
    const TGameItemPtr g = games.AddGame("gone", "", 0, gtWebGame, 77);
    FDb->FlushSQLCache();
    ASSERT_EQ(Scalar("SELECT COUNT(*) FROM GameItems WHERE GameID = 77"), 1);
    games.DeleteGame(77);
    EXPECT_EQ(games.FindGame(77), nullptr);
    EXPECT_EQ(g->GameName, "gone"); // still readable by whoever holds it
    FDb->FlushSQLCache();
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM GameItems WHERE GameID = 77"), 0);
}

// A table of more rows than one batch: the manager is there at once, and
// every row is found, counted, changed and deleted as in a small table,
// whether the loader has reached it yet or not; an id past the table's last
// row is new, and an id the table holds is never taken twice.
TEST_F(GameManagerTest, EveryRowOfABigTableIsReachedWhileTheRestLoads) {
    const int64_t rows = TGameManager::LoadBatchRows * 5 / 2;
    const int64_t first = int64_t(3000000000);
    const std::string insert = "INSERT INTO GameItems (GameID, GameName, GameType) VALUES (?, ?, ?)";
    for (int64_t i = 0; i < rows; ++i)
        FDb->AddExecSQL(insert, QXDbValues(first + i, "game " + std::to_string(i), int64_t(i % 5 + 1)));
    FDb->AddExecSQL(insert, QXDbValues(int64_t(7), "early", int64_t(gtWebGame)));
    Reopen();

    struct TCase {
        const char* What;
        std::function<void(TGameManager&)> Act;
        int Count;
    };
    const int64_t last = first + rows - 1;
    const TCase cases[] = {
        {"the last row is found",
         [&](TGameManager& G) {
             const TGameItemPtr g = G.FindGame(last);
             ASSERT_NE(g, nullptr);
             EXPECT_EQ(g->GameName, "game " + std::to_string(rows - 1));
         },
         int(rows) + 1},
        {"a late row that is added again is updated",
         [&](TGameManager& G) {
             ASSERT_NE(G.AddGame("again", "", 0, gtWebGame, last - 1), nullptr);
             EXPECT_EQ(G.FindGame(last - 1)->GameName, "again");
         },
         int(rows) + 1},
        {"an id past the last row is new",
         [&](TGameManager& G) { ASSERT_NE(G.AddGame("new", "", 0, gtWebGame, last + 1), nullptr); },
         int(rows) + 2},
        {"a late row is deleted",
         [&](TGameManager& G) {
             G.DeleteGame(last);
             EXPECT_EQ(G.FindGame(last), nullptr);
         },
         int(rows)},
        {"an early row is there while the rest loads",
         [&](TGameManager& G) { EXPECT_EQ(G.FindGame(7)->GameName, "early"); }, int(rows) + 1},
    };
    FDb->Close();
    // Each case on a copy of its own, so that none sees another's writes.
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string file = FDir + "/case" + std::to_string(++n) + ".db";
        fs::copy_file(FDir + "/NBGame.db", file);
        TQXDatabase db;
        ASSERT_TRUE(db.OpenDatabase(file));
        TGameManager games(&db);
        c.Act(games);
        EXPECT_EQ(games.Count(), c.Count);
        EXPECT_TRUE(games.Loaded());
        const std::vector<int64_t> ids = games.GameIds();
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    }
}

// A manager freed, or stopped, while its loader runs leaves the database to
// close at once; what was read stays usable.
TEST_F(GameManagerTest, StoppingTheLoadLetsTheDatabaseClose) {
    const std::string insert = "INSERT INTO GameItems (GameID, GameName, GameType) VALUES (?, ?, ?)";
    for (int64_t i = 1; i <= TGameManager::LoadBatchRows * 3; ++i)
        FDb->AddExecSQL(insert, QXDbValues(i, "game", int64_t(gtWebGame)));
    Reopen();
    {
        TGameManager games(FDb.get());
        games.StopLoading();
        EXPECT_TRUE(games.Loaded());
        EXPECT_NE(games.FindGame(1), nullptr);
        EXPECT_GE(games.Count(), TGameManager::FirstLoadBatchRows);
    }
    { TGameManager freedWhileLoading(FDb.get()); }
    FDb->Close();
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

// Texts of one version of a record, longer than the small-string buffer so
// that a read of a text being rewritten touches memory that is being freed.
std::string VersionText(const char* Kind, int64_t Id, int Round) {
    return std::string(Kind) + "-" + std::to_string(Id) + "-" + std::to_string(Round) + "-" +
           std::string(48, Kind[0]);
}

// The round a name of VersionText stands for, or -1.
int RoundOf(const std::string& Name) {
    long long id = 0;
    int round = -1;
    return std::sscanf(Name.c_str(), "name-%lld-%d-", &id, &round) == 2 ? round : -1;
}

TEST_F(GameManagerTest, ReadersSeeWholeRecordsWhileOtherThreadsRewriteThem) {
    TGameManager games(FDb.get(), Clock());
    constexpr int64_t kGames = 8;
    constexpr int kRounds = 300;
    constexpr int kReaders = 3;
    constexpr int kMaxPasses = 1000000;
    for (int64_t id = 1; id <= kGames; ++id) {
        games.AddGame(VersionText("name", id, 0), VersionText("hash", id, 0), 0, gtWebGame, id);
        games.UpdateGame(id, [&](TGameItem& G) {
            G.GameUrl = VersionText("url", id, 0);
            return true;
        });
    }
    std::latch start(kReaders + 1);
    std::atomic<bool> writing{true};
    std::atomic<int> torn{0};
    std::atomic<int> passes{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&] {
            start.arrive_and_wait();
            for (int pass = 0; pass < kMaxPasses && (pass == 0 || writing.load()); ++pass) {
                for (int64_t id = 1; id <= kGames; ++id) {
                    const TGameItemPtr g = games.FindGame(id);
                    if (!g) {
                        ++torn;
                        continue;
                    }
                    const std::string name = g->GameName;
                    const int round = RoundOf(name);
                    // Name and hash change together; the address follows in
                    // odd rounds only, so it is of this round or the one before.
                    const bool whole = round >= 0 && g->GameHash == VersionText("hash", id, round) &&
                                       (g->GameUrl == VersionText("url", id, round) ||
                                        g->GameUrl == VersionText("url", id, round - 1));
                    if (!whole || g->GameName != name) ++torn;
                }
                ++passes;
            }
        });
    std::thread writer([&] {
        start.arrive_and_wait();
        for (int round = 1; round <= kRounds; ++round)
            for (int64_t id = 1; id <= kGames; ++id) {
                if (round % 2 == 0) {
                    games.AddGame(VersionText("name", id, round), VersionText("hash", id, round), 0,
                                  gtWebGame, id);
                    continue;
                }
                games.UpdateGame(id, [&](TGameItem& G) {
                    G.GameName = VersionText("name", id, round);
                    G.GameHash = VersionText("hash", id, round);
                    G.GameUrl = VersionText("url", id, round);
                    return true;
                });
            }
        writing = false;
    });
    writer.join();
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GE(passes.load(), kReaders);
    for (int64_t id = 1; id <= kGames; ++id) {
        ASSERT_NE(games.FindGame(id), nullptr);
        EXPECT_EQ(games.FindGame(id)->GameName, VersionText("name", id, kRounds));
    }
}

} // namespace
