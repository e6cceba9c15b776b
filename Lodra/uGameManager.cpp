#include "uGameManager.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <filesystem>
#include <system_error>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Thread.h"
#include "Platform/Base/Text.h"
#include "uQXDbMgr.h"
#include "uQXLog.h"

namespace {

// The columns of GameItems in the order the loader expects them.
constexpr const char* GameItemColumns[] = {
    "GameID",    "GameName",  "GameHash",   "GameType",   "GroupType",  "GamePath",     "SourceFile",
    "GameUrl",   "GameVer",   "HomePage",   "PayPage",    "UpdateTime", "FileSize",     "Tips",
    "Infors",    "BestWidth", "BestHeight", "BBSUrl",     "SupportUrl", "LastPlayTime", "PlayCount",
    "CmdString", "DownType",  "GameState",  "InstallName"};
constexpr int GameItemColumnCount = static_cast<int>(std::size(GameItemColumns));

const std::string InsertGameSQL =
    "Insert Into GameItems (GameID, GameName, GameHash, GameType, GroupType, GamePath, SourceFile, GameUrl, "
    "GameVer, HomePage, PayPage, UpdateTime, FileSize, Tips, Infors, BestWidth, BestHeight, BBSUrl, "
    "SupportUrl, LastPlayTime, PlayCount, CmdString, DownType, GameState, InstallName) Values (?, ?, ?, ?, "
    "?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const std::string UpdateGameSQL =
    "Update GameItems Set GameName=?, GameHash=?, GameType=?, GroupType=?, GamePath=?, SourceFile=?, "
    "GameUrl=?, GameVer=?, HomePage=?, PayPage=?, UpdateTime=?, FileSize=?, Tips=?, Infors=?, BestWidth=?, "
    "BestHeight=?, BBSUrl=?, SupportUrl=?, LastPlayTime=?, PlayCount=?, CmdString=?, DownType=?, "
    "GameState=?, InstallName=? Where GameID=?";
// Every row, in id order, a batch at a time: those after the last id read.
const std::string SelectGamesSQL = "Select * From GameItems Where GameID > ? Order By GameID Limit ?";

[[noreturn]] void GameManagerAssertionFailed(const std::string& What) {
    throw Platform::EAssertionFailed("Assertion failure: " + What + " (uGameManager)");
}

bool ValidGameType(int64_t Type) {
    return Type >= gtFirst && Type <= gtLast;
}

uint8_t Clamped(int64_t Value, uint8_t Max) {
    return Value >= 0 && Value <= Max ? static_cast<uint8_t>(Value) : 0;
}

// A row's values in the column order of the INSERT (the key first) or of the
// UPDATE (the key last, for its WHERE).
TQXDbValues RowValues(const TGameItem& G, bool KeyFirst) {
    TQXDbValues v;
    v.reserve(GameItemColumnCount);
    if (KeyFirst) v.emplace_back(G.GameID);
    v.emplace_back(G.GameName);
    v.emplace_back(G.GameHash);
    v.emplace_back(int64_t(G.GameType));
    v.emplace_back(int64_t(G.GroupType));
    v.emplace_back(G.GamePath);
    v.emplace_back(G.SourceFile);
    v.emplace_back(G.GameUrl);
    v.emplace_back(G.GameVer);
    v.emplace_back(G.HomePage);
    v.emplace_back(G.PayPage);
    v.emplace_back(G.UpdateTime);
    v.emplace_back(int64_t(G.FileSize));
    v.emplace_back(G.Tips);
    v.emplace_back(G.Infors);
    v.emplace_back(int64_t(G.BestWidth));
    v.emplace_back(int64_t(G.BestHeight));
    v.emplace_back(G.BBSUrl);
    v.emplace_back(G.SupportUrl);
    v.emplace_back(G.LastPlayTime);
    v.emplace_back(int64_t(G.PlayCount));
    v.emplace_back(G.CmdString);
    v.emplace_back(int64_t(G.DownType));
    v.emplace_back(int64_t(G.GameState));
    v.emplace_back(G.InstallName);
    if (!KeyFirst) v.emplace_back(G.GameID);
    return v;
}

} // namespace

bool IsGameInstalled(const TGameItem* Game) {
    if (!Game) return false;
    if (Game->GameType >= gtFlashGame && Game->GameType <= gtLocalGame) {
        if (Game->GamePath.empty()) return false;
        std::error_code ec;
        return std::filesystem::is_regular_file(Game->GamePath, ec);
    }
    return !Game->GameUrl.empty();
}

TGameManager::TGameManager(TQXDatabase* ADatabase, TNowFunc ANow)
    : FDatabase(ADatabase), FNow(std::move(ANow)), FLoadedUpTo(std::numeric_limits<int64_t>::min()) {
    if (!FDatabase) GameManagerAssertionFailed("ADatabase <> nil");
    // The first batch here, so that its column check and its errors reach
    // the caller; a table that fits into it needs no loader at all.
    if (!LoadBatch(FirstLoadBatchRows)) {
        EndLoad();
        return;
    }
    FLoader = std::make_unique<Platform::TAnonymousThread>([this](Platform::TThread&) { LoadRest(); });
    FLoader->Start();
}

TGameManager::~TGameManager() {
    StopLoading();
}

bool TGameManager::LoadBatch(int Rows) {
    int64_t after = 0;
    {
        std::lock_guard lock(FLoadLock);
        after = FLoadedUpTo;
    }
    std::vector<TGameItemPtr> batch;
    batch.reserve(static_cast<size_t>(Rows));
    int rows = 0;
    int64_t last = after;
    {
        // The connection lock only for the walk over the batch's rows; the
        // lists' lock is taken afterwards, never inside it.
        FDatabase->Lock();
        try {
            TQXQuery query;
            if (FDatabase->OpenQuery(SelectGamesSQL, &query, QXDbValues(after, int64_t(Rows)))) {
                if (query.FieldCount() < GameItemColumnCount) GameManagerAssertionFailed("GameItems columns");
                for (int i = 0; i < GameItemColumnCount; ++i)
                    if (!Platform::SameText(query.FieldName(i), GameItemColumns[i]))
                        GameManagerAssertionFailed(std::string("GameItems column ") + GameItemColumns[i]);
                for (; !query.Eof(); query.Next()) {
                    ++rows;
                    const int64_t id = query.AsInteger(0);
                    last = id;
                    const int64_t type = query.AsInteger(3);
                    if (id <= 0 || !ValidGameType(type)) continue;
                    auto game = std::make_shared<TGameItem>();
                    game->GameID = id;
                    game->GameName = query.AsString(1);
                    game->GameHash = query.AsString(2);
                    game->GameType = static_cast<uint8_t>(type);
                    game->GroupType = Clamped(query.AsInteger(4), GroupTypeMax);
                    game->GamePath = query.AsString(5);
                    game->SourceFile = query.AsString(6);
                    game->GameUrl = query.AsString(7);
                    game->GameVer = query.AsString(8);
                    game->HomePage = query.AsString(9);
                    game->PayPage = query.AsString(10);
                    game->UpdateTime = query.AsFloat(11);
                    game->FileSize = static_cast<int32_t>(query.AsInteger(12));
                    game->Tips = query.AsString(13);
                    game->Infors = query.AsString(14);
                    game->BestWidth = static_cast<int32_t>(query.AsInteger(15));
                    game->BestHeight = static_cast<int32_t>(query.AsInteger(16));
                    game->BBSUrl = query.AsString(17);
                    game->SupportUrl = query.AsString(18);
                    game->LastPlayTime = query.AsFloat(19);
                    game->PlayCount = static_cast<int32_t>(query.AsInteger(20));
                    game->CmdString = query.AsString(21);
                    game->DownType = Clamped(query.AsInteger(22), DownTypeMax);
                    game->GameState = Clamped(query.AsInteger(23), GameStateMax);
                    game->InstallName = query.AsString(24);
                    batch.push_back(std::move(game));
                }
            }
            query.Close();
        } catch (...) {
            FDatabase->Unlock();
            throw;
        }
        FDatabase->Unlock();
    }
    {
        Platform::TLockGuard guard(FLock);
        // The rows come in id order, after every row read before. Records
        // added meanwhile have ids the loader had passed, so the batch goes
        // to the end; a row the catalogue has already is not taken again.
        for (TGameItemPtr& game : batch) {
            if (FGames.empty() || FGames.back()->GameID < game->GameID) {
                FGames.push_back(std::move(game));
                continue;
            }
            size_t index = 0;
            if (!Locate(game->GameID, index))
                FGames.insert(FGames.begin() + static_cast<std::ptrdiff_t>(index), std::move(game));
        }
    }
    {
        std::lock_guard lock(FLoadLock);
        FLoadedUpTo = last;
    }
    FLoadChanged.notify_all();
    return rows == Rows;
}

void TGameManager::LoadRest() {
    try {
        while (!FStopLoad.load() && LoadBatch(LoadBatchRows)) {
        }
    } catch (const std::exception& e) {
        WriteLog("TGameManager: the catalogue's rows stop loading: " + std::string(e.what()));
    }
    EndLoad();
}

void TGameManager::EndLoad() {
    {
        std::lock_guard lock(FLoadLock);
        FLoadDone = true;
    }
    FLoadChanged.notify_all();
}

bool TGameManager::Loaded() const {
    std::lock_guard lock(FLoadLock);
    return FLoadDone;
}

bool TGameManager::WaitLoaded(uint32_t TimeoutMs) const {
    std::unique_lock lock(FLoadLock);
    return FLoadChanged.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [this] { return FLoadDone; });
}

void TGameManager::StopLoading() {
    FStopLoad = true;
    if (FLoader) {
        FLoader->WaitFor();
        FLoader.reset();
    }
    // A load that ended early leaves the operations to go on with what it read.
    EndLoad();
}

void TGameManager::AwaitLoaded(int64_t GameID) const {
    std::unique_lock lock(FLoadLock);
    if (FLoadDone || FLoadedUpTo >= GameID) return;
    if (!FLoadChanged.wait_for(lock, std::chrono::milliseconds(LoadWaitMs),
                               [&] { return FLoadDone || FLoadedUpTo >= GameID; }))
        WriteLog(Platform::Format("TGameManager: the catalogue's rows did not load within %u ms; going on "
                                  "with those read",
                                  static_cast<unsigned>(LoadWaitMs)));
}

void TGameManager::AwaitAll() const {
    AwaitLoaded(std::numeric_limits<int64_t>::max());
}

bool TGameManager::Locate(int64_t GameID, size_t& Index) const {
    auto it = std::lower_bound(FGames.begin(), FGames.end(), GameID,
                               [](const TGameItemPtr& G, int64_t Id) { return G->GameID < Id; });
    Index = static_cast<size_t>(it - FGames.begin());
    return it != FGames.end() && (*it)->GameID == GameID;
}

TGameItemPtr TGameManager::FindLocked(int64_t GameID) const {
    size_t index = 0;
    return Locate(GameID, index) ? FGames[index] : nullptr;
}

TGameItemPtr TGameManager::FindGame(int64_t GameID) const {
    AwaitLoaded(GameID);
    Platform::TLockGuard guard(FLock);
    return FindLocked(GameID);
}

std::vector<TGameItemPtr> TGameManager::FindGames(const std::vector<int64_t>& GameIDs) const {
    std::vector<TGameItemPtr> games;
    games.reserve(GameIDs.size());
    if (!GameIDs.empty()) AwaitLoaded(*std::max_element(GameIDs.begin(), GameIDs.end()));
    Platform::TLockGuard guard(FLock);
    for (int64_t id : GameIDs)
        games.push_back(FindLocked(id));
    return games;
}

bool TGameManager::SaveLocked(const TGameItem& Game) {
    try {
        FDatabase->AddUpdateSQL(GameItemsTable, Game.GameID, UpdateGameSQL, RowValues(Game, false));
        return true;
    } catch (const std::exception& e) {
        WriteLog("TGameManager.SaveGame " + std::string(e.what()));
        return false;
    }
}

void TGameManager::InsertRow(const TGameItem& Game) {
    try {
        FDatabase->AddInsertSQL(GameItemsTable, Game.GameID, InsertGameSQL, RowValues(Game, true));
    } catch (const std::exception& e) {
        WriteLog("TGameManager.AddGame " + std::string(e.what()));
    }
}

TGameItemPtr TGameManager::AddGame(const std::string& Name, const std::string& Hash, uint8_t DownType,
                                   uint8_t GameType, int64_t GameID) {
    if (GameID <= 0 || !ValidGameType(GameType)) return nullptr;
    // Only once the loader has passed the id does the catalogue know whether
    // the table holds it.
    AwaitLoaded(GameID);
    Platform::TLockGuard guard(FLock);
    size_t index = 0;
    if (Locate(GameID, index)) {
        auto game = std::make_shared<TGameItem>(*FGames[index]);
        game->GameName = Name;
        game->GameHash = Hash;
        game->GameType = GameType;
        game->DownType = DownType;
        FGames[index] = game;
        SaveLocked(*game);
        return game;
    }
    auto game = std::make_shared<TGameItem>();
    game->GameID = GameID;
    game->GameName = Name;
    game->GameHash = Hash;
    game->GameType = GameType;
    game->DownType = DownType;
    game->UpdateTime = Now();
    game->LastPlayTime = game->UpdateTime;
    FGames.insert(FGames.begin() + static_cast<std::ptrdiff_t>(index), game);
    InsertRow(*game);
    return game;
}

bool TGameManager::SaveGame(int64_t GameID) {
    AwaitLoaded(GameID);
    Platform::TLockGuard guard(FLock);
    const TGameItemPtr game = FindLocked(GameID);
    return game && SaveLocked(*game);
}

bool TGameManager::UpdateGame(int64_t GameID, const std::function<bool(TGameItem& Game)>& Change) {
    AwaitLoaded(GameID);
    Platform::TLockGuard guard(FLock);
    size_t index = 0;
    if (!Locate(GameID, index)) return false;
    // Readers may hold the current snapshot: the change goes into a copy
    // that takes its place.
    auto game = std::make_shared<TGameItem>(*FGames[index]);
    if (!Change(*game)) return false;
    // The key is the manager's, whatever Change did to it.
    game->GameID = GameID;
    FGames[index] = game;
    return SaveLocked(*game);
}

void TGameManager::DeleteGame(int64_t GameID) {
    AwaitLoaded(GameID);
    Platform::TLockGuard guard(FLock);
    size_t index = 0;
    if (!Locate(GameID, index)) return;
    FGames.erase(FGames.begin() + static_cast<std::ptrdiff_t>(index));
    try {
        FDatabase->DeleteRecord(GameItemsTable, GameID);
    } catch (const std::exception& e) {
        WriteLog("TGameManager.DeleteGame " + std::string(e.what()));
    }
}

void TGameManager::IncPlayCount(int64_t GameID) {
    UpdateGame(GameID, [&](TGameItem& G) {
        ++G.PlayCount;
        G.LastPlayTime = Now();
        return true;
    });
}

void TGameManager::SetLastPlayTime(Platform::TDateTime Time, int64_t GameID) {
    UpdateGame(GameID, [&](TGameItem& G) {
        if (G.LastPlayTime == Time) return false;
        G.LastPlayTime = Time;
        return true;
    });
}

void TGameManager::SetTipsAndInfo(const std::string& Tips, const std::string& Infors, int64_t GameID) {
    UpdateGame(GameID, [&](TGameItem& G) {
        if (G.Tips == Tips && G.Infors == Infors) return false;
        G.Tips = Tips;
        G.Infors = Infors;
        return true;
    });
}

void TGameManager::SetBestSize(int32_t Width, int32_t Height, int64_t GameID) {
    UpdateGame(GameID, [&](TGameItem& G) {
        if (G.BestWidth == Width && G.BestHeight == Height) return false;
        G.BestWidth = Width;
        G.BestHeight = Height;
        return true;
    });
}

void TGameManager::SetSourceFile(const std::string& Text, int64_t GameID) {
    UpdateGame(GameID, [&](TGameItem& G) {
        if (G.SourceFile == Text) return false;
        G.SourceFile = Text;
        return true;
    });
}

std::vector<int64_t> TGameManager::GetOldGames(int Days) {
    const Platform::TDateTime limit = Now() - Days;
    std::vector<TGameItemPtr> old;
    AwaitAll();
    {
        Platform::TLockGuard guard(FLock);
        for (const auto& game : FGames)
            if (game->LastPlayTime < limit) old.push_back(game);
    }
    // The file checks run on the snapshots, outside the lock.
    std::vector<int64_t> ids;
    for (const auto& game : old)
        if (IsGameInstalled(game)) ids.push_back(game->GameID);
    return ids;
}

int TGameManager::Count() const {
    AwaitAll();
    Platform::TLockGuard guard(FLock);
    return static_cast<int>(FGames.size());
}

std::vector<int64_t> TGameManager::GameIds() const {
    AwaitAll();
    Platform::TLockGuard guard(FLock);
    std::vector<int64_t> ids;
    ids.reserve(FGames.size());
    for (const auto& game : FGames)
        ids.push_back(game->GameID);
    return ids;
}
