#include "uGameManager.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "Platform/Base/Exceptions.h"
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
const std::string SelectGamesSQL = "Select * From GameItems Order By GameID";

[[noreturn]] void AssertionFailed(const std::string& What) {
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
    : FDatabase(ADatabase), FNow(std::move(ANow)) {
    if (!FDatabase) AssertionFailed("ADatabase <> nil");
    LoadGames();
}

TGameManager::~TGameManager() = default;

void TGameManager::LoadGames() {
    std::vector<TGameItemPtr> loaded;
    {
        // The connection lock only for the walk over the rows; the lists'
        // lock is taken afterwards, never inside it.
        FDatabase->Lock();
        try {
            TQXQuery query;
            if (FDatabase->OpenQuery(SelectGamesSQL, &query)) {
                if (query.FieldCount() < GameItemColumnCount) AssertionFailed("GameItems columns");
                for (int i = 0; i < GameItemColumnCount; ++i)
                    if (!Platform::SameText(query.FieldName(i), GameItemColumns[i]))
                        AssertionFailed(std::string("GameItems column ") + GameItemColumns[i]);
                for (; !query.Eof(); query.Next()) {
                    const int64_t id = query.AsInteger(0);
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
                    loaded.push_back(std::move(game));
                }
            }
            query.Close();
        } catch (...) {
            FDatabase->Unlock();
            throw;
        }
        FDatabase->Unlock();
    }
    std::stable_sort(loaded.begin(), loaded.end(),
                     [](const auto& A, const auto& B) { return A->GameID < B->GameID; });
    Platform::TLockGuard guard(FLock);
    FGames.swap(loaded);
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
    Platform::TLockGuard guard(FLock);
    return FindLocked(GameID);
}

std::vector<TGameItemPtr> TGameManager::FindGames(const std::vector<int64_t>& GameIDs) const {
    std::vector<TGameItemPtr> games;
    games.reserve(GameIDs.size());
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
    Platform::TLockGuard guard(FLock);
    const TGameItemPtr game = FindLocked(GameID);
    return game && SaveLocked(*game);
}

bool TGameManager::UpdateGame(int64_t GameID, const std::function<bool(TGameItem& Game)>& Change) {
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
    Platform::TLockGuard guard(FLock);
    return static_cast<int>(FGames.size());
}

std::vector<int64_t> TGameManager::GameIds() const {
    Platform::TLockGuard guard(FLock);
    std::vector<int64_t> ids;
    ids.reserve(FGames.size());
    for (const auto& game : FGames)
        ids.push_back(game->GameID);
    return ids;
}
