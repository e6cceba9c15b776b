// The web games the player's frame remembers: its favourites and its
// history, each an ordered list of game records, and the JSON line lists
// the main client fills them with (one game object per line).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace NBWebGame {

// One game: its id and the six texts a tab and a menu entry need.
struct TWebGameInfo {
    int64_t GameID = 0;
    std::string Name;
    std::string Url;
    std::string Pay;
    std::string Home;
    std::string Support;
    std::string Bbs;
};

class TWebGameInfoList {
public:
    // Nothing for an id not above 0, an empty name or an empty address; an
    // entry of that id gets the new texts and moves to the end; else the game
    // is appended.
    void Add(const std::string& Name, const std::string& Url, int64_t GameID, const std::string& Pay,
             const std::string& Home, const std::string& Support, const std::string& Bbs);
    // The entry of that id goes (ids above 0 only).
    void Remove(int64_t GameID);
    // The last entry of that id; nullptr when none.
    const TWebGameInfo* Find(int64_t GameID) const;
    int Count() const { return static_cast<int>(FItems.size()); }
    // nullptr for an index out of range.
    const TWebGameInfo* GetItem(int Index) const;

private:
    std::vector<std::unique_ptr<TWebGameInfo>> FItems;
};

// Each line of Text that is a JSON object adds its game ("gid", "name",
// "url", "pay", "home", "support", "bbs") to List; other lines are skipped.
// The list is not cleared first.
void LoadGameListFromJson(const std::string& Text, TWebGameInfoList& List);
// Each line that is a JSON object removes its "gid" from List.
void RemoveGamesFromJson(const std::string& Text, TWebGameInfoList& List);

} // namespace NBWebGame
