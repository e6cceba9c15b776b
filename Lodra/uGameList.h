// The game lists of the client (played games, recommended games, favourites,
// local games) over the catalogue's records, kept in the tables GameLists and
// GameListItems, and the daily refresh of the recommended list from the
// package "RecommGames.zip".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pugixml.hpp>

#include "Platform/Base/DateTime.h"
#include "Platform/Base/Thread.h"
#include "uGameManager.h"
#include "uQXCriticalSection.h"
#include "uQXObject.h"

class TQXDatabase;
class TGameListManager;

// List types.
constexpr uint8_t ltMyGames = 0;
constexpr uint8_t ltRecommended = 1;
constexpr uint8_t ltFavorites = 2;
constexpr uint8_t ltLocalGames = 3;
constexpr uint8_t ltLast = ltLocalGames;

constexpr const char* MyGamesListName = "我的游戏";
constexpr const char* RecommendedListName = "热门游戏推荐";
constexpr const char* FavoritesListName = "我的收藏";
constexpr const char* LocalGamesListName = "本地游戏";

constexpr const char* GameListsTable = "GameLists";
constexpr const char* GameListItemsTable = "GameListItems";
constexpr const char* GameListManagerLockName = "TGameListManager";

// Kinds of the list-change event.
constexpr uint8_t lcBeginUpdate = 1;
constexpr uint8_t lcEndUpdate = 2;

// Sort kinds and orders of TGameList::Sort.
constexpr uint8_t skSortID = 0;
constexpr uint8_t skPlayCount = 1;
constexpr uint8_t skLastPlayTime = 2;
constexpr uint8_t soAscending = 0;
constexpr uint8_t soDescending = 1;

// The recommended-games package and where it is unpacked, in the data folder.
constexpr const char* RecommendedPackageName = "RecommGames.zip";
constexpr const char* RecommendedFolderName = "jpgs/";
constexpr const char* RecommendedGamesFile = "Games.xml";
// A package larger than this is not read: the zip reader holds it whole in memory.
constexpr int64_t RecommendedMaxPackageSize = int64_t(32) << 20;
constexpr const char* RecommendedDownloadPath = "/api/ad/DownRecommandGames.aspx?version=%d&ClientVer=%d";
constexpr int32_t RecommendedClientVersion = 1201;
// "updatetime" of Games.xml.
constexpr const char* RecommendedDateFormat = "yyyy-m-d";
// How long a LoadLists waits for the load that another thread runs (ms).
constexpr uint32_t LoadListsWaitMs = 30000;

// An item of a list as handed out: Game is the catalogue's snapshot of the
// record when the item was copied (nullptr when the record is gone).
struct TGameListItem {
    int64_t ItemID = 0;
    int32_t SortID = -1;
    int64_t GameID = 0;
    TGameItemPtr Game;
    Platform::TDateTime AddTime = 0;
};
using TGameListItems = std::vector<TGameListItem>;

// One GameLists row while loading.
struct TListInfor {
    int64_t ListID = 0;
    std::string ListName;
    uint8_t ListType = 0;
    int32_t SortID = -1;
};

// One list. Its operations take the owner's lock; adding, deleting and
// clearing need the list to be in an update (TGameListManager::BeginListUpdate).
// A list holds game ids, not records: the records' values are the
// catalogue's, read through it whenever they are needed.
class TGameList : public Platform::TObject {
public:
    TGameList(TGameListManager* AOwner, uint8_t AListType, int64_t AListID, std::string AListName);
    ~TGameList() override;

    // The record must exist; the game moves to (or is appended at) the end.
    // The new last index, or -1.
    int AddGame(int64_t GameID);
    void Delete(int Index);
    void Clear(bool DeleteRows);
    bool Contains(int64_t GameID);
    int IndexOfItem(int64_t ItemID);
    // A copy of the item; false when there is none.
    bool FindItem(int64_t ItemID, TGameListItem& Item);
    // Raises EAssertionFailed for an index outside 0..Count-1.
    TGameListItem GetItem(int Index);
    int Count();
    // The game ids in list order, joined by ",".
    std::string IdsText();
    // Quicksort (not stable). When anything moved and the kind is not 0,
    // SortID becomes each item's index and the changed rows are updated.
    bool Sort(uint8_t Kind, uint8_t Order);

    uint8_t ListType() const { return FListType; }
    int64_t ListID() const { return FListID; }
    const std::string& ListName() const { return FListName; }
    int32_t SortID() const { return -1; }

private:
    friend class TGameListManager;

    // An item as the list keeps it.
    struct TEntry {
        int64_t ItemID = 0;
        int32_t SortID = -1;
        int64_t GameID = 0;
        Platform::TDateTime AddTime = 0;
    };
    using TEntries = std::vector<TEntry>;

    bool StoresRows() const { return FListType == ltMyGames || FListType == ltFavorites; }
    void CheckUpdating() const;
    // Copies of the entries with the catalogue's records; outside the lock.
    TGameListItems Resolve(const TEntries& Entries) const;
    int AddLocked(int64_t GameID);
    void DeleteLocked(int Index, bool DeleteRow);
    void ClearLocked(bool DeleteRows);
    bool SortLocked(uint8_t Kind, uint8_t Order);
    void InsertItemRow(const TEntry& Item);
    void UpdateItemRow(const TEntry& Item);

    TGameListManager* const FOwner;
    const uint8_t FListType;
    const int64_t FListID;
    const std::string FListName;
    TEntries FItems;
    int FUpdateCount = 0; // under the owner's lock
};

// Hands "RecommGames.zip" in: fetch Url into FileName, then call Done with
// the outcome (on any thread, at once or later).
using TRecommendedDownload = std::function<void(const std::string& Url, const std::string& FileName,
                                                std::function<void(bool Ok)> Done)>;

// Lock order: the list lock ("TGameListManager") may be held while the
// catalogue's lock and then the database queue's lock are taken; the
// database's connection lock is never taken inside any of them.
class TGameListManager : public TQXObject {
public:
    using TListChangeEvent = std::function<void(TGameListManager* Sender, int64_t ListID, uint8_t Kind)>;

    // DataDir: the folder of the package (GetAppDataDir when empty).
    TGameListManager(TQXDatabase* ADatabase, TGameManager* AGames, std::string ADataDir = "",
                     TNowFunc ANow = {});
    ~TGameListManager() override;
    TGameListManager(const TGameListManager&) = delete;
    TGameListManager& operator=(const TGameListManager&) = delete;

    // Set before LoadLists. The download runs only with a host and a function.
    void SetApiHost(std::string Host) { FApiHost = std::move(Host); }
    void SetRecommendedDownload(TRecommendedDownload Download) { FDownload = std::move(Download); }
    // Handlers that show lists run on the main thread: a change made on
    // another thread reaches them through the thread manager.
    void SetOnListChange(TListChangeEvent Handler);

    // Once: flushes the database queue, loads and merges the lists, creates
    // the missing ones and loads the recommended package. A call while the
    // load runs on another thread waits for it (in the main thread its queue
    // runs meanwhile, so the load's events reach their handlers); a call from
    // the loading thread itself, or from a handler of this manager's list
    // events, returns at once. A load that failed is not repeated.
    void LoadLists();
    bool Loaded() const { return FLoaded.load(); }
    // Callers of LoadLists now waiting for another thread's load.
    int LoadWaiters() const { return FLoadWaiters.load(); }
    bool RecommendedDownloading() const { return FDownloading.load(); }

    TGameList* GetList(int64_t ListID);
    int64_t GetMyGamesListID();
    int64_t GetRecommendedListID();
    int64_t GetFavoritesListID();
    int64_t GetLocalGamesListID();

    void AddToMyGames(int64_t GameID);
    bool AddToFavorites(int64_t GameID);
    void AddToLocalGames(int64_t GameID);

    void BeginListUpdate(int64_t ListID);
    void EndListUpdate(int64_t ListID);
    // The list's items that have a record, last item first.
    int GetListItems(int64_t ListID, TGameListItems& Items);
    bool IsListEmpty(int64_t ListID);

    // Reads "Games.xml" of the package folder into the recommended list;
    // false when it does not read.
    bool ImportRecommendedGames();

    TQXDatabase* Database() const { return FDatabase; }
    TGameManager* Games() const { return FGames; }
    TQXCriticalSection& Lock() { return FLock; }
    uint32_t UserID() const { return 0; }
    Platform::TDateTime Now() const { return FNow ? FNow() : Platform::Now(); }
    std::string PackageFile() const { return FDataDir + RecommendedPackageName; }
    std::string PackageFolder() const { return FDataDir + RecommendedFolderName; }

private:
    struct TLoadedList {
        TListInfor Infor;
        TGameList::TEntries Items;
    };
    enum class TLoadState { None, Loading, Done };
    struct TListChangeBlock {
        int64_t ListID;
        uint8_t Kind;
    };

    TGameList* ListOfType(uint8_t Type);
    TGameList*& SlotOfType(uint8_t Type);
    TGameList* CreateList(uint8_t Type);
    TGameList* EnsureList(uint8_t Type);
    // Waits (with the load lock held by Lock) until the load is no longer
    // running; false when LoadListsWaitMs passed first.
    bool WaitForLoad(std::unique_lock<std::mutex>& Lock);
    void LoadOnce();
    void ReadLists(std::vector<TLoadedList>& Lists);
    void ReadListItems(TLoadedList& List);
    void LoadRecommended();
    void StartDownload(int Version);
    void DownloadDone(bool Ok);
    void ImportDocument(const pugi::xml_document& Doc);
    bool StampDocument(pugi::xml_document& Doc, const std::string& Md5);
    std::string Today() const;
    void FireListChange(int64_t ListID, uint8_t Kind);
    void DeliverListChange(Platform::TThread* Thread, void* Param, int32_t ParamSize);

    TQXDatabase* const FDatabase;
    TGameManager* const FGames;
    const std::string FDataDir;
    const TNowFunc FNow;
    TQXCriticalSection FLock{GameListManagerLockName};
    std::vector<std::unique_ptr<TGameList>> FLists;
    TGameList* FMyGames = nullptr;
    TGameList* FRecommended = nullptr;
    TGameList* FFavorites = nullptr;
    TGameList* FLocalGames = nullptr;
    TListChangeEvent FOnListChange;
    std::atomic<bool> FLoaded{false};
    std::mutex FLoadLock;
    std::condition_variable FLoadEnded;
    TLoadState FLoadState = TLoadState::None; // under FLoadLock
    std::thread::id FLoader;                  // under FLoadLock
    std::atomic<int> FLoadWaiters{0};
    std::atomic<bool> FDownloading{false};
    std::string FApiHost;
    TRecommendedDownload FDownload;
};
