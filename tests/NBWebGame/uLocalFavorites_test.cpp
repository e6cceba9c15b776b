// A favourite written into the client's database while no client runs: the
// next item id of the user's favourites list inside a write transaction
// taken before slot 0 is looked at again; nothing for a missing file, a
// wrong password, a user without a favourites list or a client that came up.
#include "NBWebGame/uLocalFavorites.h"

#include <gtest/gtest.h>

#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1
#endif
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "support/FileBytes.h"
#include "support/TempDir.h"
#include "uQXDbMgr.h"

using namespace NBWebGame;

namespace {

constexpr const char* kPassword = "pw-of-the-test";

class LocalFavorites : public ::testing::Test {
protected:
    void SetUp() override {
        file = dir.Path() + "/" + ClientDatabaseFileName;
        TQXDatabase db;
        db.SetDatabasePassword(kPassword);
        ASSERT_TRUE(db.OpenDatabase(file));
        for (const auto& [list, user, type] : {std::tuple{5, 0, 2}, {6, 0, 1}, {7, 9, 2}})
            db.AddExecSQL("insert into GameLists (ListID, UserID, ListName, ListType) values (?, ?, 'l', ?)",
                          QXDbValues(int64_t{list}, int64_t{user}, int64_t{type}));
        for (int item : {1, 2, 3})
            db.AddExecSQL("insert into GameListItems (ItemID, GameID, ListID) values (?, 100, 6)",
                          QXDbValues(int64_t{item}));
        ASSERT_TRUE(db.FlushSQLCache());
        db.Close();
    }

    // ItemID, GameID, ListID of every item, in id order.
    std::vector<std::vector<int64_t>> Items() {
        TQXDatabase db;
        db.SetDatabasePassword(kPassword);
        EXPECT_TRUE(db.OpenDatabase(file));
        std::vector<std::vector<int64_t>> rows;
        TQXQuery q;
        db.Lock();
        if (db.OpenQuery("select ItemID, GameID, ListID from GameListItems order by ItemID", &q))
            for (; !q.Eof(); q.Next())
                rows.push_back({q.AsInteger(0), q.AsInteger(1), q.AsInteger(2)});
        q.Close();
        db.Unlock();
        db.Close();
        return rows;
    }

    testsupport::TempDir dir;
    std::string file;
};

TEST_F(LocalFavorites, TheRowGoesInWithTheNextIdWhileTheWriteLockIsHeld) {
    bool lockedWhileAsked = false;
    const auto clientRuns = [&] {
        // Another connection (a client starting now) cannot write meanwhile.
        sqlite3* other = nullptr;
        sqlite3_open_v2(file.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_key(other, kPassword, static_cast<int>(std::string(kPassword).size()));
        lockedWhileAsked = sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_BUSY;
        sqlite3_close_v2(other);
        return false;
    };
    EXPECT_EQ(AddFavoriteToLocalDatabase(file, kPassword, 0, 1001, clientRuns),
              TLocalFavoriteResult::lfWritten);
    EXPECT_TRUE(lockedWhileAsked);
    EXPECT_EQ(AddFavoriteToLocalDatabase(file, kPassword, 9, 1002, [] { return false; }),
              TLocalFavoriteResult::lfWritten);
    EXPECT_EQ(Items(), (std::vector<std::vector<int64_t>>{
                           {1, 100, 6}, {2, 100, 6}, {3, 100, 6}, {4, 1001, 5}, {5, 1002, 7}}));
}

TEST_F(LocalFavorites, NothingIsWrittenWithoutAFileAListOrWhenAClientCameUp) {
    const std::vector<std::vector<int64_t>> before = Items();
    const std::string bytes = testsupport::ReadAll(file);
    EXPECT_EQ(AddFavoriteToLocalDatabase(file, kPassword, 0, 1001, [] { return true; }),
              TLocalFavoriteResult::lfClientRuns);
    EXPECT_EQ(AddFavoriteToLocalDatabase(file, kPassword, 3, 1001, [] { return false; }),
              TLocalFavoriteResult::lfNoList);
    EXPECT_EQ(AddFavoriteToLocalDatabase(file, "another password", 0, 1001, [] { return false; }),
              TLocalFavoriteResult::lfNoDatabase);
    EXPECT_EQ(testsupport::ReadAll(file), bytes);
    EXPECT_EQ(Items(), before);
    EXPECT_EQ(AddFavoriteToLocalDatabase(dir.Path() + "/none.db", kPassword, 0, 1001, [] { return false; }),
              TLocalFavoriteResult::lfNoDatabase);
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/none.db")) << "only the client makes its database";
}

} // namespace
