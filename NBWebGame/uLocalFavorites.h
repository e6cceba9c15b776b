// A favourite written straight into the main client's database, for when no
// client runs: the row goes into the user's favourites list ("ListType" 2)
// inside one immediate transaction, so that a client starting meanwhile
// cannot take the same item id, and only while slot 0 still names no live
// client (checked again inside the transaction: a client that came up since
// keeps the file to itself and gets the favourite by message instead).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace NBWebGame {

// The main client's database in the program folder.
constexpr const char* ClientDatabaseFileName = "NBGame.db";
// The favourites list of a user.
constexpr int32_t FavoriteListType = 2;

enum class TLocalFavoriteResult {
    lfWritten,
    lfNoDatabase, // no file, or it does not open with the password
    lfNoList,     // the user has no favourites list
    lfClientRuns, // a client came up: nothing written
    lfFailed,     // a statement failed: nothing written
};

// ClientRuns tells whether slot 0 names a live client now.
TLocalFavoriteResult AddFavoriteToLocalDatabase(const std::string& DbFile, const std::string& Password,
                                                int32_t UserID, int64_t GameID,
                                                const std::function<bool()>& ClientRuns);

} // namespace NBWebGame
