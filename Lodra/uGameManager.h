// The catalogue of games: every game the user has met is one TGameItem, kept
// in memory sorted by game id and mirrored row for row in the table GameItems.
// Writes go through the database's queue; the table is read once, in batches
// in id order: a small first batch while the manager is made, the others by the
// manager's loader thread. An operation on an id waits until the loader has
// passed that id, one on the whole catalogue until it has read every row, so
// nobody sees a catalogue without a row the table holds; the rows a start
// needs first (the few games of its lists) are there long before the last of
// a big table. Lock order: the loader holds the database's connection lock
// for the walk over one batch and takes the manager's lock after it; no
// operation waits for the loader while it holds the connection lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Base/Component.h"
#include "Platform/Base/DateTime.h"
#include "Platform/Base/Sync.h"

class TQXDatabase;

namespace Platform {
class TThread;
}

// Game types.
constexpr uint8_t gtFlashGame = 1;
constexpr uint8_t gtClientGame = 2;
constexpr uint8_t gtClientGame2 = 3;
constexpr uint8_t gtLocalGame = 4;
constexpr uint8_t gtWebGame = 5;
constexpr uint8_t gtFirst = gtFlashGame;
constexpr uint8_t gtLast = gtWebGame;

// Ranges the loader clamps to (values outside read as 0).
constexpr uint8_t GroupTypeMax = 2;
constexpr uint8_t DownTypeMax = 1;  // 0 one archive, 1 a seed file with parts
constexpr uint8_t GameStateMax = 1; // 1 the installer still has to run

// A game type or download kind handed over from outside, as a record takes it.
inline uint8_t CheckedGameType(int64_t Type) {
    return Type >= gtFirst && Type <= gtLast ? static_cast<uint8_t>(Type) : 0;
}
inline uint8_t ClampedDownType(int64_t DownType) {
    return DownType >= 0 && DownType <= DownTypeMax ? static_cast<uint8_t>(DownType) : 0;
}

// Best window size when the game gave none.
constexpr int32_t NoBestSize = -1;

constexpr const char* GameItemsTable = "GameItems";

// The clock the catalogue stamps its records with.
using TNowFunc = std::function<Platform::TDateTime()>;

// One row of GameItems; the fields are in the table's column order. The
// catalogue hands records out as shared, read-only snapshots (TGameItemPtr):
// a change makes a new snapshot, so a snapshot never changes under its reader.
struct TGameItem {
    int64_t GameID = 0;
    std::string GameName;
    std::string GameHash;
    uint8_t GameType = 0;
    uint8_t GroupType = 0;
    std::string GamePath;
    std::string SourceFile;
    std::string GameUrl;
    std::string GameVer;
    std::string HomePage;
    std::string PayPage;
    Platform::TDateTime UpdateTime = 0;
    int32_t FileSize = 0;
    std::string Tips;
    std::string Infors;
    int32_t BestWidth = NoBestSize;
    int32_t BestHeight = NoBestSize;
    std::string BBSUrl;
    std::string SupportUrl;
    Platform::TDateTime LastPlayTime = 0;
    int32_t PlayCount = 0;
    std::string CmdString;
    uint8_t DownType = 0;
    uint8_t GameState = 0;
    std::string InstallName;
};
using TGameItemPtr = std::shared_ptr<const TGameItem>;

// Types 1 to 4: the file GamePath exists; other types: GameUrl is not empty.
bool IsGameInstalled(const TGameItem* Game);
inline bool IsGameInstalled(const TGameItemPtr& Game) {
    return IsGameInstalled(Game.get());
}

// Every operation holds the manager's lock while it touches the records, so
// the catalogue may be used from any thread. Readers get snapshots and never
// see a record being written; writers go through the operations below.
class TGameManager : public Platform::TObject {
public:
    // Asserts a database and loads every valid row of GameItems (see above:
    // the first batch at once, the rest behind). Now stamps new records and
    // plays (Platform::Now when empty).
    explicit TGameManager(TQXDatabase* ADatabase, TNowFunc ANow = {});
    ~TGameManager() override;
    TGameManager(const TGameManager&) = delete;
    TGameManager& operator=(const TGameManager&) = delete;

    // The record as it is now, or nullptr. The snapshot stays valid and
    // unchanged for as long as it is held (also after DeleteGame).
    TGameItemPtr FindGame(int64_t GameID) const;
    // FindGame for many ids under one lock; nullptr where there is no record.
    std::vector<TGameItemPtr> FindGames(const std::vector<int64_t>& GameIDs) const;
    // nullptr when the id is not above 0 or the type is not 1..5; else the
    // record with this id, updated, or a new one, inserted.
    TGameItemPtr AddGame(const std::string& Name, const std::string& Hash, uint8_t DownType, uint8_t GameType,
                         int64_t GameID);
    // Queues the UPDATE of the record; false when there is none or queueing failed.
    bool SaveGame(int64_t GameID);
    // Runs Change on a copy of the record; when Change answers true the copy
    // becomes the record and is saved. Change runs under the manager's lock:
    // it must not call into the game lists or take other locks. False when
    // there is no such record or nothing was saved.
    bool UpdateGame(int64_t GameID, const std::function<bool(TGameItem& Game)>& Change);
    void DeleteGame(int64_t GameID);

    void IncPlayCount(int64_t GameID);
    void SetLastPlayTime(Platform::TDateTime Time, int64_t GameID);
    void SetTipsAndInfo(const std::string& Tips, const std::string& Infors, int64_t GameID);
    void SetBestSize(int32_t Width, int32_t Height, int64_t GameID);
    void SetSourceFile(const std::string& Text, int64_t GameID);
    // Ids of installed records last played more than Days days ago.
    std::vector<int64_t> GetOldGames(int Days);

    int Count() const;
    // The live records' ids in ascending order.
    std::vector<int64_t> GameIds() const;
    TQXDatabase* Database() const { return FDatabase; }
    Platform::TDateTime Now() const { return FNow ? FNow() : Platform::Now(); }

    // True once every row has been read (or the load ended early).
    bool Loaded() const;
    // Waits for the load to end; false when it did not within TimeoutMs.
    bool WaitLoaded(uint32_t TimeoutMs) const;
    // Ends the load where it is and joins the loader; the database may then
    // close. Called before the database goes; the destructor does it too.
    void StopLoading();

    // Rows read in one batch, and how long an operation waits for the loader
    // before it goes on with what is loaded (the loader ends by itself; this
    // only bounds a stuck database). The first batch is read on the thread
    // that makes the manager, which is the start's main thread: it is only
    // as big as the few games of a start's lists need.
    static constexpr int FirstLoadBatchRows = 100;
    static constexpr int LoadBatchRows = 1000;
    static constexpr uint32_t LoadWaitMs = 60000;

private:
    // Reads the batch of up to Rows rows after the last row read into the
    // catalogue; false when it was the last one.
    bool LoadBatch(int Rows);
    void LoadRest();
    void EndLoad();
    // Until the loader has passed GameID (every row up to it is in the
    // catalogue) or has ended. Never called with the connection lock held.
    void AwaitLoaded(int64_t GameID) const;
    void AwaitAll() const;
    // Binary search: true and the record's index, or false and the insertion index.
    bool Locate(int64_t GameID, size_t& Index) const;
    TGameItemPtr FindLocked(int64_t GameID) const;
    bool SaveLocked(const TGameItem& Game);
    void InsertRow(const TGameItem& Game);

    TQXDatabase* const FDatabase;
    const TNowFunc FNow;
    // Sorted by GameID. A deleted or replaced snapshot lives on with its
    // last holder, so nothing needs to keep the deleted records.
    std::vector<TGameItemPtr> FGames;
    mutable Platform::TCriticalSection FLock;

    // The load's progress: every row with an id up to FLoadedUpTo is in
    // FGames; FLoadDone once no row is left to read.
    mutable std::mutex FLoadLock;
    mutable std::condition_variable FLoadChanged;
    int64_t FLoadedUpTo;
    bool FLoadDone = false;
    std::atomic<bool> FStopLoad{false};
    std::unique_ptr<Platform::TThread> FLoader;
};
