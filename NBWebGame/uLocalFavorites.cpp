#include "NBWebGame/uLocalFavorites.h"

// The codec's key functions are declared only with SQLITE_HAS_CODEC.
#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1
#endif
#include <sqlite3.h>

#include <exception>

#include "Platform/Base/Format.h"
#include "uQXDbMgr.h"
#include "uQXFileUtils.h"
#include "uQXLog.h"

namespace NBWebGame {

namespace {

// How long the write waits for the client's own transaction to end.
constexpr int LocalFavoriteBusyMs = 2000;

class TConnection {
public:
    ~TConnection() {
        if (Db) sqlite3_close_v2(Db);
    }
    bool Exec(const char* SQL) { return sqlite3_exec(Db, SQL, nullptr, nullptr, nullptr) == SQLITE_OK; }
    sqlite3* Db = nullptr;
};

} // namespace

TLocalFavoriteResult AddFavoriteToLocalDatabase(const std::string& DbFile, const std::string& Password,
                                                int32_t UserID, int64_t GameID,
                                                const std::function<bool()>& ClientRuns) {
    if (!WideFileExists(DbFile)) return TLocalFavoriteResult::lfNoDatabase;
    TConnection c;
    // Never made here: only the client creates its database.
    if (sqlite3_open_v2(DbFile.c_str(), &c.Db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_key(c.Db, Password.data(), static_cast<int>(Password.size())) != SQLITE_OK)
        return TLocalFavoriteResult::lfNoDatabase;
    sqlite3_busy_timeout(c.Db, LocalFavoriteBusyMs);
    // The write lock first, so that the id read below is still free when the row goes in.
    if (!c.Exec("BEGIN IMMEDIATE TRANSACTION")) {
        WriteLog(std::string("AddFavoriteToLocalDatabase: ") + sqlite3_errmsg(c.Db));
        return TLocalFavoriteResult::lfNoDatabase;
    }
    TLocalFavoriteResult result = TLocalFavoriteResult::lfFailed;
    try {
        if (ClientRuns && ClientRuns()) {
            result = TLocalFavoriteResult::lfClientRuns;
        } else {
            TQXQuery lists;
            lists.Open(c.Db, "select ListID from GameLists where Userid=? and ListType=?",
                       QXDbValues(int64_t{UserID}, int64_t{FavoriteListType}));
            const int64_t listID = lists.Eof() ? 0 : lists.AsInteger(0);
            lists.Close();
            if (listID <= 0) {
                result = TLocalFavoriteResult::lfNoList;
            } else {
                TQXQuery items;
                items.Open(c.Db, "Select Max(ItemID) from GameListItems");
                // An empty table gives NULL, read as 0.
                const int64_t itemID = (items.Eof() ? 0 : items.AsInteger(0)) + 1;
                items.Close();
                TQXQuery insert;
                insert.Open(c.Db, "insert into GameListItems (ItemID, GameID, ListID) values(?, ?, ?)",
                            QXDbValues(itemID, GameID, listID));
                insert.Close();
                result = TLocalFavoriteResult::lfWritten;
            }
        }
    } catch (const std::exception& e) {
        WriteLog(Platform::Format("AddFavoriteToLocalDatabase: game %lld: %s", static_cast<long long>(GameID),
                                  e.what()));
        result = TLocalFavoriteResult::lfFailed;
    }
    if (result == TLocalFavoriteResult::lfWritten) {
        if (!c.Exec("COMMIT")) {
            WriteLog(std::string("AddFavoriteToLocalDatabase: commit: ") + sqlite3_errmsg(c.Db));
            c.Exec("ROLLBACK");
            return TLocalFavoriteResult::lfFailed;
        }
        return result;
    }
    c.Exec("ROLLBACK");
    return result;
}

} // namespace NBWebGame
