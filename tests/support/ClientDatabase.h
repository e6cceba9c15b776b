// Looks into a client's database file from outside the client, with the
// database key and SQLite's own reader, never through the client's database
// layer (which would repair what it finds): the first number of a query, the
// rows of a query as texts, and the integrity check. A file that cannot be
// read (missing, locked past the busy time-out, not a database, a wrong key)
// reads as -1, no rows, and an empty check result.
#pragma once

#define SQLITE_HAS_CODEC 1
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "uQXDbMgr.h"

namespace testsupport {

// Runs Each on every row of SQL; false when the file or the query could not be read.
template <typename TEach>
bool ForEachClientRow(const std::filesystem::path& File, const std::string& SQL, int Flags, TEach&& Each) {
    if (!std::filesystem::exists(File)) return false;
    sqlite3* db = nullptr;
    bool ok = false;
    const std::string password = QXDefaultDbPassword;
    if (sqlite3_open_v2(File.c_str(), &db, Flags, nullptr) == SQLITE_OK &&
        sqlite3_key(db, password.data(), static_cast<int>(password.size())) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, SQL.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            int rc;
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
                Each(stmt);
            ok = rc == SQLITE_DONE;
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return ok;
}

// The first column of the first row of SQL, or -1.
inline int64_t QueryNumber(const std::filesystem::path& File, const std::string& SQL) {
    int64_t value = -1;
    bool first = true;
    ForEachClientRow(File, SQL, SQLITE_OPEN_READONLY, [&](sqlite3_stmt* Stmt) {
        if (first) value = sqlite3_column_int64(Stmt, 0);
        first = false;
    });
    return value;
}

// Every row of SQL, each column as text (NULL as an empty text).
inline std::vector<std::vector<std::string>> QueryRows(const std::filesystem::path& File,
                                                       const std::string& SQL) {
    std::vector<std::vector<std::string>> rows;
    ForEachClientRow(File, SQL, SQLITE_OPEN_READONLY, [&](sqlite3_stmt* Stmt) {
        std::vector<std::string>& row = rows.emplace_back();
        for (int i = 0; i < sqlite3_column_count(Stmt); ++i) {
            const unsigned char* text = sqlite3_column_text(Stmt, i);
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
    });
    return rows;
}

// What PRAGMA integrity_check says ("ok" for a sound file). The file is
// opened for writing, as the client opens it, so that a journal a killed
// writer left is rolled back first.
inline std::string IntegrityCheck(const std::filesystem::path& File) {
    std::string result;
    ForEachClientRow(File, "PRAGMA integrity_check", SQLITE_OPEN_READWRITE, [&](sqlite3_stmt* Stmt) {
        if (result.empty()) result = reinterpret_cast<const char*>(sqlite3_column_text(Stmt, 0));
    });
    return result;
}

} // namespace testsupport
