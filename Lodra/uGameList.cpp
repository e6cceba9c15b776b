#include "uGameList.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <utility>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Text.h"
#include "Platform/Win/Messages.h"
#include "QXMD5.h"
#include "uGlobalFunc.h"
#include "uPexZip.h"
#include "uQXDbMgr.h"
#include "uQXLog.h"
#include "uQXThreadUtils.h"
#include "uUnrar.h"

namespace {

const std::string InsertListSQL =
    "Insert Into GameLists (ListID, UserID, ListName, ListType, SortID) Values (?, ?, ?, ?, ?)";
const std::string InsertItemSQL =
    "Insert Into GameListItems (ItemID, GameID, ListID, SortID, AddTime) Values (?, ?, ?, ?, ?)";
const std::string UpdateItemSQL = "Update GameListItems Set GameID=?, ListID=?, SortID=? Where ItemID=?";
const std::string SelectListsSQL = "Select * From GameLists Where UserID = ? Order By SortID";
const std::string SelectItemsSQL = "Select * From GameListItems Where ListID = ? Order By SortID";

constexpr const char* ListColumns[] = {"ListID", "UserID", "ListName", "ListType", "SortID"};
constexpr const char* ItemColumns[] = {"ItemID", "GameID", "ListID", "SortID", "AddTime"};

[[noreturn]] void AssertionFailed(const std::string& What) {
    throw Platform::EAssertionFailed("Assertion failure: " + What + " (uGameList)");
}

template <size_t N>
void CheckColumns(const TQXQuery& Query, const char* const (&Names)[N], const char* Table) {
    if (Query.FieldCount() < static_cast<int>(N)) AssertionFailed(std::string(Table) + " columns");
    for (size_t i = 0; i < N; ++i)
        if (!Platform::SameText(Query.FieldName(static_cast<int>(i)), Names[i]))
            AssertionFailed(std::string(Table) + " column " + Names[i]);
}

// Holds the connection lock for a walk over rows.
class TDbLockGuard {
public:
    explicit TDbLockGuard(TQXDatabase* Db) : FDb(Db) { FDb->Lock(); }
    ~TDbLockGuard() { FDb->Unlock(); }
    TDbLockGuard(const TDbLockGuard&) = delete;
    TDbLockGuard& operator=(const TDbLockGuard&) = delete;

private:
    TQXDatabase* FDb;
};

const char* ListNameOfType(uint8_t Type) {
    switch (Type) {
    case ltMyGames:
        return MyGamesListName;
    case ltRecommended:
        return RecommendedListName;
    case ltFavorites:
        return FavoritesListName;
    default:
        return LocalGamesListName;
    }
}

bool FileExists(const std::string& Path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(Path, ec);
}

std::string FileMd5Text(const std::string& FileName) {
    if (!FileExists(FileName)) return std::string();
    try {
        TMD5Digest digest{};
        MD5File(FileName, nullptr, false, {}, digest);
        return MD5DigestToStr(digest);
    } catch (const std::exception& e) {
        WriteLog("TGameListManager: cannot read " + FileName + ": " + e.what());
        return std::string();
    }
}

// Unpacks the package into a private folder beside Folder and moves its files
// over Folder only when the whole package came out right, so a damaged or
// oversized package leaves Folder as the last one left it. False then.
bool ExtractPackage(const std::string& ZipFile, const std::string& Folder) {
    std::string dest = Folder;
    while (dest.size() > 1 && dest.back() == '/')
        dest.pop_back();
    const size_t slash = dest.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 >= dest.size()) {
        WriteLog("TGameListManager: no place to unpack to: " + Folder);
        return false;
    }
    struct stat st {};
    if (::stat(ZipFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size > RecommendedMaxPackageSize) {
        WriteLog("TGameListManager: " + ZipFile + " is " + std::to_string(st.st_size) +
                 " bytes, more than a package may be; not unpacked");
        return false;
    }
    std::string aside;
    if (!UnrarMakePrivateFolder(dest.substr(0, slash), dest.substr(slash + 1), aside)) {
        WriteLog("TGameListManager: cannot make a folder beside " + dest);
        return false;
    }
    bool ok = false;
    try {
        ok = ExtractZipToFolder(ZipFile, aside);
        if (!ok) WriteLog("TGameListManager: cannot unpack " + ZipFile);
    } catch (const std::exception& e) {
        WriteLog("TGameListManager: cannot unpack " + ZipFile + ": " + e.what());
    }
    if (ok) {
        std::string error;
        ok = UnrarMoveIntoPlace(aside, dest, error);
        if (!ok) WriteLog("TGameListManager: cannot move " + ZipFile + " into place: " + error);
    }
    UnrarRemoveTree(aside);
    return ok;
}

bool LoadXml(pugi::xml_document& Doc, const std::string& FileName) {
    if (!FileExists(FileName)) return false;
    const pugi::xml_parse_result result = Doc.load_file(FileName.c_str());
    if (!result) WriteLog("TGameListManager: " + FileName + " does not read: " + result.description());
    return static_cast<bool>(result) && Doc.document_element();
}

// A whole decimal 64-bit number, or false.
bool ParseId(const char* Text, int64_t& Id) {
    return Platform::TryStrToInt64(Text, Id);
}

// A byte attribute; a value that does not fit reads as 0 (and is then refused
// as a type).
uint8_t ByteAttribute(pugi::xml_node Node, const char* Name) {
    const unsigned value = Node.attribute(Name).as_uint(0);
    return value <= 0xFF ? static_cast<uint8_t>(value) : 0;
}

void SetAttribute(pugi::xml_node Node, const char* Name, const std::string& Value) {
    pugi::xml_attribute attr = Node.attribute(Name);
    if (!attr) attr = Node.append_attribute(Name);
    attr.set_value(Value.c_str());
}

// How often the main thread, waiting for another thread's load, looks again
// while it runs its queue (ms).
constexpr uint32_t LoadWaitSliceMs = 10;

// The managers whose list-change handlers the calling thread runs now.
thread_local std::vector<const TGameListManager*> tl_InListChange;

class TInListChange {
public:
    explicit TInListChange(const TGameListManager* Manager) { tl_InListChange.push_back(Manager); }
    ~TInListChange() { tl_InListChange.pop_back(); }
    TInListChange(const TInListChange&) = delete;
    TInListChange& operator=(const TInListChange&) = delete;
};

bool InListChange(const TGameListManager* Manager) {
    return std::find(tl_InListChange.begin(), tl_InListChange.end(), Manager) != tl_InListChange.end();
}

} // namespace

// --- TGameList -----------------------------------------------------------------

TGameList::TGameList(TGameListManager* AOwner, uint8_t AListType, int64_t AListID, std::string AListName)
    : FOwner(AOwner), FListType(AListType), FListID(AListID), FListName(std::move(AListName)) {}

TGameList::~TGameList() = default;

void TGameList::CheckUpdating() const {
    if (FUpdateCount <= 0)
        AssertionFailed(Platform::Format("list %lld is not being updated", (long long)FListID));
}

TGameListItems TGameList::Resolve(const TEntries& Entries) const {
    std::vector<int64_t> ids;
    ids.reserve(Entries.size());
    for (const TEntry& entry : Entries)
        ids.push_back(entry.GameID);
    const std::vector<TGameItemPtr> games = FOwner->Games()->FindGames(ids);
    TGameListItems items;
    items.reserve(Entries.size());
    for (size_t i = 0; i < Entries.size(); ++i) {
        const TEntry& entry = Entries[i];
        items.push_back(TGameListItem{entry.ItemID, entry.SortID, entry.GameID, games[i], entry.AddTime});
    }
    return items;
}

void TGameList::InsertItemRow(const TEntry& Item) {
    if (!StoresRows()) return;
    try {
        FOwner->Database()->AddInsertSQL(
            GameListItemsTable, Item.ItemID, InsertItemSQL,
            QXDbValues(Item.ItemID, Item.GameID, FListID, int64_t(Item.SortID), Item.AddTime));
    } catch (const std::exception& e) {
        WriteLog(std::string("TGameList insert ") + e.what());
    }
}

void TGameList::UpdateItemRow(const TEntry& Item) {
    if (!StoresRows()) return;
    try {
        FOwner->Database()->AddUpdateSQL(GameListItemsTable, Item.ItemID, UpdateItemSQL,
                                         QXDbValues(Item.GameID, FListID, int64_t(Item.SortID), Item.ItemID));
    } catch (const std::exception& e) {
        WriteLog(std::string("TGameList update ") + e.what());
    }
}

int TGameList::AddLocked(int64_t GameID) {
    for (size_t i = 0; i < FItems.size(); ++i) {
        if (FItems[i].GameID != GameID) continue;
        TEntry item = FItems[i];
        FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(i));
        item.SortID = -1;
        FItems.push_back(item);
        UpdateItemRow(item);
        return static_cast<int>(FItems.size()) - 1;
    }
    TEntry item;
    item.ItemID = FOwner->Database()->GetTableNewId(GameListItemsTable);
    item.SortID = -1;
    item.GameID = GameID;
    item.AddTime = FOwner->Now();
    FItems.push_back(item);
    InsertItemRow(item);
    return static_cast<int>(FItems.size()) - 1;
}

int TGameList::AddGame(int64_t GameID) {
    const bool known = FOwner->Games()->FindGame(GameID) != nullptr;
    std::lock_guard guard(FOwner->Lock());
    CheckUpdating();
    if (!known) return -1;
    return AddLocked(GameID);
}

void TGameList::DeleteLocked(int Index, bool DeleteRow) {
    const TEntry item = FItems[static_cast<size_t>(Index)];
    FItems.erase(FItems.begin() + Index);
    if (!DeleteRow || !StoresRows()) return;
    try {
        FOwner->Database()->DeleteRecord(GameListItemsTable, item.ItemID);
    } catch (const std::exception& e) {
        WriteLog(std::string("TGameList delete ") + e.what());
    }
}

void TGameList::Delete(int Index) {
    std::lock_guard guard(FOwner->Lock());
    CheckUpdating();
    if (Index < 0 || Index >= static_cast<int>(FItems.size())) AssertionFailed("list index out of range");
    DeleteLocked(Index, true);
}

void TGameList::ClearLocked(bool DeleteRows) {
    while (!FItems.empty())
        DeleteLocked(static_cast<int>(FItems.size()) - 1, DeleteRows);
}

void TGameList::Clear(bool DeleteRows) {
    std::lock_guard guard(FOwner->Lock());
    CheckUpdating();
    ClearLocked(DeleteRows);
}

bool TGameList::Contains(int64_t GameID) {
    std::lock_guard guard(FOwner->Lock());
    for (const auto& item : FItems)
        if (item.GameID == GameID) return true;
    return false;
}

int TGameList::IndexOfItem(int64_t ItemID) {
    std::lock_guard guard(FOwner->Lock());
    for (size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i].ItemID == ItemID) return static_cast<int>(i);
    return -1;
}

bool TGameList::FindItem(int64_t ItemID, TGameListItem& Item) {
    TEntries found;
    {
        std::lock_guard guard(FOwner->Lock());
        for (const auto& item : FItems)
            if (item.ItemID == ItemID) {
                found.push_back(item);
                break;
            }
    }
    if (found.empty()) return false;
    Item = Resolve(found).front();
    return true;
}

TGameListItem TGameList::GetItem(int Index) {
    TEntries found;
    {
        std::lock_guard guard(FOwner->Lock());
        if (Index < 0 || Index >= static_cast<int>(FItems.size())) AssertionFailed("list index out of range");
        found.push_back(FItems[static_cast<size_t>(Index)]);
    }
    return Resolve(found).front();
}

int TGameList::Count() {
    std::lock_guard guard(FOwner->Lock());
    return static_cast<int>(FItems.size());
}

std::string TGameList::IdsText() {
    std::lock_guard guard(FOwner->Lock());
    std::string text;
    for (const auto& item : FItems) {
        if (!text.empty()) text += ',';
        text += std::to_string(item.GameID);
    }
    return text;
}

namespace {

// What a sort compares of an item: its own SortID, or its record's values
// (0 for an item whose record is gone).
struct TSortKey {
    int32_t SortID = -1;
    int32_t PlayCount = 0;
    Platform::TDateTime LastPlayTime = 0;
};

int CompareKeys(const TSortKey& A, const TSortKey& B, uint8_t Kind) {
    auto cmp = [](auto X, auto Y) { return X < Y ? -1 : (Y < X ? 1 : 0); };
    switch (Kind) {
    case skPlayCount:
        return cmp(A.PlayCount, B.PlayCount);
    case skLastPlayTime:
        return cmp(A.LastPlayTime, B.LastPlayTime);
    default:
        return cmp(A.SortID, B.SortID);
    }
}

// Hoare partition around the middle element over rows that carry a Key;
// Moved is set by every swap of two different places.
template <typename TRow>
void QuickSort(std::vector<TRow>& Rows, int L, int R, uint8_t Kind, bool Descending, bool& Moved) {
    auto compare = [&](const TSortKey& A, const TSortKey& B) {
        return Descending ? CompareKeys(B, A, Kind) : CompareKeys(A, B, Kind);
    };
    int i = L;
    do {
        i = L;
        int j = R;
        const TSortKey pivot = Rows[static_cast<size_t>((L + R) / 2)].Key;
        do {
            while (compare(Rows[static_cast<size_t>(i)].Key, pivot) < 0)
                ++i;
            while (compare(Rows[static_cast<size_t>(j)].Key, pivot) > 0)
                --j;
            if (i <= j) {
                if (i != j) {
                    std::swap(Rows[static_cast<size_t>(i)], Rows[static_cast<size_t>(j)]);
                    Moved = true;
                }
                ++i;
                --j;
            }
        } while (i <= j);
        if (L < j) QuickSort(Rows, L, j, Kind, Descending, Moved);
        L = i;
    } while (i < R);
}

} // namespace

bool TGameList::SortLocked(uint8_t Kind, uint8_t Order) {
    if (FItems.size() < 2) return false;
    std::vector<TGameItemPtr> games;
    if (Kind != skSortID) {
        std::vector<int64_t> ids;
        ids.reserve(FItems.size());
        for (const TEntry& item : FItems)
            ids.push_back(item.GameID);
        // The catalogue's lock inside the list lock, as the lock order allows.
        games = FOwner->Games()->FindGames(ids);
    }
    struct TRow {
        TEntry Entry;
        TSortKey Key;
    };
    std::vector<TRow> rows;
    rows.reserve(FItems.size());
    for (size_t i = 0; i < FItems.size(); ++i) {
        TSortKey key;
        key.SortID = FItems[i].SortID;
        if (i < games.size() && games[i]) {
            key.PlayCount = games[i]->PlayCount;
            key.LastPlayTime = games[i]->LastPlayTime;
        }
        rows.push_back(TRow{FItems[i], key});
    }
    bool moved = false;
    QuickSort(rows, 0, static_cast<int>(rows.size()) - 1, Kind, Order == soDescending, moved);
    for (size_t i = 0; i < rows.size(); ++i)
        FItems[i] = rows[i].Entry;
    if (moved && Kind != skSortID) {
        for (size_t i = 0; i < FItems.size(); ++i) {
            if (FItems[i].SortID == static_cast<int32_t>(i)) continue;
            FItems[i].SortID = static_cast<int32_t>(i);
            UpdateItemRow(FItems[i]);
        }
    }
    return moved;
}

bool TGameList::Sort(uint8_t Kind, uint8_t Order) {
    std::lock_guard guard(FOwner->Lock());
    return SortLocked(Kind, Order);
}

// --- TGameListManager ----------------------------------------------------------

TGameListManager::TGameListManager(TQXDatabase* ADatabase, TGameManager* AGames, std::string ADataDir,
                                   TNowFunc ANow)
    : FDatabase(ADatabase), FGames(AGames),
      FDataDir(ADataDir.empty() ? GetAppDataDir() : AddBackslash(ADataDir)), FNow(std::move(ANow)) {
    if (!FDatabase) AssertionFailed("ADatabase <> nil");
    if (!FGames) AssertionFailed("AGames <> nil");
}

TGameListManager::~TGameListManager() {
    // Main-thread deliveries that are still queued must not find a half-freed object.
    BeginDestroy();
}

void TGameListManager::SetOnListChange(TListChangeEvent Handler) {
    std::lock_guard guard(FLock);
    FOnListChange = std::move(Handler);
}

TGameList*& TGameListManager::SlotOfType(uint8_t Type) {
    switch (Type) {
    case ltMyGames:
        return FMyGames;
    case ltRecommended:
        return FRecommended;
    case ltFavorites:
        return FFavorites;
    default:
        return FLocalGames;
    }
}

TGameList* TGameListManager::ListOfType(uint8_t Type) {
    std::lock_guard guard(FLock);
    return SlotOfType(Type);
}

TGameList* TGameListManager::CreateList(uint8_t Type) {
    const int64_t id = FDatabase->GetTableNewId(GameListsTable);
    auto list = std::make_unique<TGameList>(this, Type, id, ListNameOfType(Type));
    try {
        FDatabase->AddInsertSQL(
            GameListsTable, id, InsertListSQL,
            QXDbValues(id, int64_t(UserID()), list->ListName(), int64_t(Type), int64_t(-1)));
    } catch (const std::exception& e) {
        WriteLog(std::string("TGameListManager.CreateList ") + e.what());
    }
    TGameList* result = list.get();
    FLists.push_back(std::move(list));
    SlotOfType(Type) = result;
    return result;
}

TGameList* TGameListManager::EnsureList(uint8_t Type) {
    std::lock_guard guard(FLock);
    TGameList* list = SlotOfType(Type);
    return list ? list : CreateList(Type);
}

void TGameListManager::ReadLists(std::vector<TLoadedList>& Lists) {
    {
        TDbLockGuard dbLock(FDatabase);
        TQXQuery query;
        if (FDatabase->OpenQuery(SelectListsSQL, &query, QXDbValues(int64_t(UserID())))) {
            CheckColumns(query, ListColumns, GameListsTable);
            for (; !query.Eof(); query.Next()) {
                const int64_t type = query.AsInteger(3);
                if (type < 0 || type > ltLast) continue;
                TLoadedList list;
                list.Infor.ListID = query.AsInteger(0);
                list.Infor.ListName = query.AsString(2);
                list.Infor.ListType = static_cast<uint8_t>(type);
                list.Infor.SortID = static_cast<int32_t>(query.AsInteger(4));
                if (list.Infor.ListID != 0) Lists.push_back(std::move(list));
            }
        }
        query.Close();
    }
    for (auto& list : Lists)
        ReadListItems(list);
}

void TGameListManager::ReadListItems(TLoadedList& List) {
    TGameList::TEntries rows;
    {
        TDbLockGuard dbLock(FDatabase);
        TQXQuery query;
        if (FDatabase->OpenQuery(SelectItemsSQL, &query, QXDbValues(List.Infor.ListID))) {
            CheckColumns(query, ItemColumns, GameListItemsTable);
            for (; !query.Eof(); query.Next()) {
                TGameList::TEntry item;
                item.ItemID = query.AsInteger(0);
                item.GameID = query.AsInteger(1);
                item.SortID = static_cast<int32_t>(query.AsInteger(3));
                item.AddTime = query.AsFloat(4);
                rows.push_back(item);
            }
        }
        query.Close();
    }
    // Items of games that left the catalogue stay out of memory; their rows stay.
    std::vector<int64_t> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows)
        ids.push_back(row.GameID);
    const std::vector<TGameItemPtr> games = FGames->FindGames(ids);
    for (size_t i = 0; i < rows.size(); ++i)
        if (games[i]) List.Items.push_back(rows[i]);
}

void TGameListManager::LoadLists() {
    if (FLoaded.load()) return;
    {
        std::unique_lock lock(FLoadLock);
        if (FLoadState == TLoadState::Loading) {
            // The loading thread, or a handler of the load's events on any
            // thread: the load waits for it, so it must not wait for the load.
            if (FLoader == std::this_thread::get_id() || InListChange(this)) return;
            if (!WaitForLoad(lock)) {
                WriteLog("TGameListManager.LoadLists: the load of another thread did not end in time");
                return;
            }
        }
        if (FLoadState == TLoadState::Done) return;
        FLoadState = TLoadState::Loading;
        FLoader = std::this_thread::get_id();
    }
    auto endLoad = [this] {
        {
            std::lock_guard lock(FLoadLock);
            FLoadState = TLoadState::Done;
            FLoader = std::thread::id();
        }
        FLoadEnded.notify_all();
    };
    // A load that failed stays done: a second pass over the rows would merge
    // the lists it made into themselves and delete their rows.
    try {
        LoadOnce();
    } catch (...) {
        endLoad();
        throw;
    }
    endLoad();
}

bool TGameListManager::WaitForLoad(std::unique_lock<std::mutex>& Lock) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LoadListsWaitMs);
    struct TWaiting {
        std::atomic<int>& Count;
        explicit TWaiting(std::atomic<int>& ACount) : Count(ACount) { ++Count; }
        ~TWaiting() { --Count; }
        TWaiting(const TWaiting&) = delete;
        TWaiting& operator=(const TWaiting&) = delete;
    } waiting(FLoadWaiters);
    while (FLoadState == TLoadState::Loading) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (Platform::IsMainThread()) {
            // A load on a worker hands its list events to this thread and
            // waits for them: serve them while waiting.
            Lock.unlock();
            Platform::ProcessMessages();
            Platform::MsgWaitForQueue(LoadWaitSliceMs);
            Lock.lock();
        } else {
            FLoadEnded.wait_until(Lock, deadline);
        }
    }
    return true;
}

void TGameListManager::LoadOnce() {
    // Rows queued so far must be in the file before it is read.
    FDatabase->FlushSQLCache();
    // Every read happens before the list lock is taken: the connection lock
    // is never taken inside it.
    std::vector<TLoadedList> rows;
    ReadLists(rows);
    std::vector<int64_t> loadedIds;
    {
        std::lock_guard guard(FLock);
        for (auto& row : rows) {
            auto list =
                std::make_unique<TGameList>(this, row.Infor.ListType, row.Infor.ListID, row.Infor.ListName);
            list->FItems = std::move(row.Items);
            list->SortLocked(skLastPlayTime, soAscending);
            TGameList*& slot = SlotOfType(row.Infor.ListType);
            if (slot) {
                // A second list of a type merges into the first one.
                for (const TGameList::TEntry& item : list->FItems)
                    slot->AddLocked(item.GameID);
                list->ClearLocked(true);
                try {
                    FDatabase->DeleteRecord(GameListsTable, list->ListID());
                } catch (const std::exception& e) {
                    WriteLog(std::string("TGameListManager.LoadLists ") + e.what());
                }
                continue;
            }
            slot = list.get();
            loadedIds.push_back(list->ListID());
            FLists.push_back(std::move(list));
        }
        for (uint8_t type : {ltMyGames, ltFavorites, ltRecommended})
            if (!SlotOfType(type)) CreateList(type);
    }
    for (int64_t id : loadedIds)
        FireListChange(id, lcEndUpdate);
    LoadRecommended();
    FLoaded = true;
}

TGameList* TGameListManager::GetList(int64_t ListID) {
    std::lock_guard guard(FLock);
    for (const auto& list : FLists)
        if (list->ListID() == ListID) return list.get();
    return nullptr;
}

int64_t TGameListManager::GetMyGamesListID() {
    TGameList* list = ListOfType(ltMyGames);
    return list ? list->ListID() : 0;
}

int64_t TGameListManager::GetRecommendedListID() {
    TGameList* list = ListOfType(ltRecommended);
    return list ? list->ListID() : 0;
}

int64_t TGameListManager::GetFavoritesListID() {
    TGameList* list = ListOfType(ltFavorites);
    return list ? list->ListID() : 0;
}

int64_t TGameListManager::GetLocalGamesListID() {
    TGameList* list = ListOfType(ltLocalGames);
    return list ? list->ListID() : 0;
}

void TGameListManager::AddToMyGames(int64_t GameID) {
    TGameList* list = EnsureList(ltMyGames);
    FGames->SetLastPlayTime(Now(), GameID);
    BeginListUpdate(list->ListID());
    list->AddGame(GameID);
    EndListUpdate(list->ListID());
}

bool TGameListManager::AddToFavorites(int64_t GameID) {
    TGameList* list = EnsureList(ltFavorites);
    BeginListUpdate(list->ListID());
    list->AddGame(GameID);
    EndListUpdate(list->ListID());
    return list->Contains(GameID);
}

void TGameListManager::AddToLocalGames(int64_t GameID) {
    TGameList* list = EnsureList(ltLocalGames);
    BeginListUpdate(list->ListID());
    list->AddGame(GameID);
    EndListUpdate(list->ListID());
}

void TGameListManager::BeginListUpdate(int64_t ListID) {
    {
        std::lock_guard guard(FLock);
        if (TGameList* list = GetList(ListID)) ++list->FUpdateCount;
    }
    FireListChange(ListID, lcBeginUpdate);
}

void TGameListManager::EndListUpdate(int64_t ListID) {
    {
        std::lock_guard guard(FLock);
        if (TGameList* list = GetList(ListID); list && list->FUpdateCount > 0) --list->FUpdateCount;
    }
    FireListChange(ListID, lcEndUpdate);
}

int TGameListManager::GetListItems(int64_t ListID, TGameListItems& Items) {
    Items.clear();
    TGameList* list = nullptr;
    TGameList::TEntries entries;
    {
        std::lock_guard guard(FLock);
        list = GetList(ListID);
        if (!list) return 0;
        entries.assign(list->FItems.rbegin(), list->FItems.rend());
    }
    for (TGameListItem& item : list->Resolve(entries))
        if (item.Game) Items.push_back(std::move(item));
    return static_cast<int>(Items.size());
}

bool TGameListManager::IsListEmpty(int64_t ListID) {
    std::lock_guard guard(FLock);
    TGameList* list = GetList(ListID);
    return !list || list->FItems.empty();
}

void TGameListManager::FireListChange(int64_t ListID, uint8_t Kind) {
    {
        std::lock_guard guard(FLock);
        if (!FOnListChange) return;
    }
    TQXThreadMgr* threads = ThreadMgr();
    if (Platform::IsMainThread() || !threads) {
        TListChangeBlock block{ListID, Kind};
        DeliverListChange(nullptr, &block, sizeof block);
        return;
    }
    // Windows live on the main thread; the call waits there, so the events
    // of one update arrive in order. No list lock is held across it.
    try {
        threads->RunInMainThread(this, TListChangeBlock{ListID, Kind},
                                 MakeExecuteMethod<&TGameListManager::DeliverListChange>(this));
    } catch (const std::exception& e) {
        WriteLog(std::string("TGameListManager list change ") + e.what());
    }
}

void TGameListManager::DeliverListChange(Platform::TThread*, void* Param, int32_t ParamSize) {
    if (!Param || ParamSize != static_cast<int32_t>(sizeof(TListChangeBlock))) return;
    const TListChangeBlock block = *static_cast<const TListChangeBlock*>(Param);
    TListChangeEvent handler;
    {
        std::lock_guard guard(FLock);
        handler = FOnListChange;
    }
    if (!handler) return;
    TInListChange inHandler(this);
    handler(this, block.ListID, block.Kind);
}

// --- The recommended package ---------------------------------------------------

std::string TGameListManager::Today() const {
    return Platform::FormatDateTime(RecommendedDateFormat, Now());
}

bool TGameListManager::StampDocument(pugi::xml_document& Doc, const std::string& Md5) {
    pugi::xml_node root = Doc.document_element();
    const bool due = std::string(root.attribute("updatetime").as_string()) != Today();
    SetAttribute(root, "updatetime", Today());
    if (!Md5.empty()) SetAttribute(root, "packagemd5", Md5);
    const std::string file = PackageFolder() + RecommendedGamesFile;
    if (!Doc.save_file(file.c_str(), "  ", pugi::format_default, pugi::encoding_utf8))
        WriteLog("TGameListManager: cannot write " + file);
    return due;
}

void TGameListManager::LoadRecommended() {
    const std::string zip = PackageFile();
    const std::string xmlFile = PackageFolder() + RecommendedGamesFile;
    const bool haveZip = FileExists(zip);
    const std::string md5 = FileMd5Text(zip);

    bool unpack = false;
    {
        pugi::xml_document doc;
        if (LoadXml(doc, xmlFile))
            unpack = haveZip &&
                     !Platform::SameText(md5, doc.document_element().attribute("packagemd5").as_string());
        else
            unpack = haveZip;
    }
    // A package that did not unpack is not stamped: the next start tries it again.
    const bool unpacked = !unpack || ExtractPackage(zip, PackageFolder());

    pugi::xml_document doc;
    bool due = true;
    int version = 0;
    if (LoadXml(doc, xmlFile)) {
        version = doc.document_element().attribute("version").as_int(0);
        due = StampDocument(doc, unpacked ? md5 : std::string());
        // The list as the package on disk describes it, before any download
        // replaces it: a download that ends at once must not be overwritten.
        ImportDocument(doc);
    }
    if (due) StartDownload(version < 0 ? 0 : version);
}

void TGameListManager::StartDownload(int Version) {
    if (FApiHost.empty() || !FDownload) {
        WriteLog("TGameListManager: no address for the recommended games");
        return;
    }
    if (FDownloading.exchange(true)) return;
    std::string host = FApiHost;
    while (!host.empty() && host.back() == '/')
        host.pop_back();
    const std::string url =
        host + Platform::Format(RecommendedDownloadPath, Version, RecommendedClientVersion);
    try {
        FDownload(url, PackageFile(), [this](bool Ok) { DownloadDone(Ok); });
    } catch (const std::exception& e) {
        WriteLog(std::string("TGameListManager: download not started: ") + e.what());
        FDownloading = false;
    }
}

void TGameListManager::DownloadDone(bool Ok) {
    if (!Ok) {
        FDownloading = false;
        return;
    }
    try {
        const std::string zip = PackageFile();
        pugi::xml_document doc;
        if (ExtractPackage(zip, PackageFolder()) && LoadXml(doc, PackageFolder() + RecommendedGamesFile)) {
            ImportDocument(doc);
            StampDocument(doc, FileMd5Text(zip));
        }
    } catch (const std::exception& e) {
        WriteLog(std::string("TGameListManager: recommended package ") + e.what());
    }
    FDownloading = false;
}

bool TGameListManager::ImportRecommendedGames() {
    pugi::xml_document doc;
    if (!LoadXml(doc, PackageFolder() + RecommendedGamesFile)) return false;
    ImportDocument(doc);
    return true;
}

void TGameListManager::ImportDocument(const pugi::xml_document& Doc) {
    pugi::xml_node root = Doc.document_element();
    if (!root) AssertionFailed("Games.xml");
    TGameList* list = ListOfType(ltRecommended);
    if (!list) AssertionFailed("FRecommendedList <> nil");
    const int64_t listId = list->ListID();
    BeginListUpdate(listId);
    try {
        list->Clear(false);
        for (pugi::xml_node node = root.first_child(); node; node = node.next_sibling()) {
            if (node.type() != pugi::node_element) continue;
            int64_t id = 0;
            // An entry whose id or type does not read is left out.
            if (!ParseId(node.attribute("id").as_string(), id) || id == 0) continue;
            const TGameItemPtr game =
                FGames->AddGame(node.attribute("caption").as_string(), node.attribute("hash").as_string(),
                                ByteAttribute(node, "downtype"), ByteAttribute(node, "type"), id);
            if (!game) continue;
            const std::string gameUrl = node.attribute("gameurl").as_string();
            const std::string homePage = node.attribute("homepage").as_string();
            const std::string payPage = node.attribute("paypage").as_string();
            const std::string supportPage = node.attribute("supportpage").as_string();
            const std::string bbsPage = node.attribute("bbspage").as_string();
            FGames->UpdateGame(id, [&](TGameItem& G) {
                if (G.GameUrl == gameUrl && G.HomePage == homePage && G.PayPage == payPage &&
                    G.SupportUrl == supportPage && G.BBSUrl == bbsPage)
                    return false;
                G.GameVer = node.attribute("version").as_string();
                G.GameUrl = gameUrl;
                G.HomePage = homePage;
                G.PayPage = payPage;
                G.SupportUrl = supportPage;
                G.BBSUrl = bbsPage;
                G.FileSize = node.attribute("size").as_int(0);
                return true;
            });
            list->AddGame(id);
        }
    } catch (...) {
        EndListUpdate(listId);
        throw;
    }
    EndListUpdate(listId);
}
