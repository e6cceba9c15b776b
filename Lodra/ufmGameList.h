// The frame of the main window's fixed tab "我的游戏": on the left the big
// list of the user's games (TfmList, with the kind filter and the history
// button above it), on the right the favourites and the multi-open groups
// (TfmSimpleList, with the favourites button above it). And IGameListHost,
// what the three list views read and call outside themselves.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Win/WinTypes.h"

class TfmList;
class TfmSimpleList;
class TMessageRedirector;
class TPexPanel;
class TPexButton;
class TPexCheckButton;
class TGameListManager;
class TGameManager;
class TUserWebGameGroupManager;

// The message that hands the frame a changed list (LParam: the list id).
constexpr Platform::UINT WM_GAMELISTCHANGED = Platform::WM_USER + 0x400;

constexpr const char* GameListFrameName = "fmGameList";
// The width of the side list.
constexpr int GameListRightWidth = 170;
constexpr int GameListTopBarHeight = 30;

// Texts.
constexpr const char* KindAllCaption = "全部";
constexpr const char* KindFlashCaption = "Mini游戏";
constexpr const char* KindLocalCaption = "单机游戏";
constexpr const char* KindOnlineCaption = "网络游戏";
constexpr const char* ClearHistoryCaption = "清除本页历史记录";
constexpr const char* ManageFavoritesCaption = "管理收藏夹";
constexpr const char* ClearHistoryQuestion = "删除本页游戏历史记录吗？";
constexpr const char* ClearHistoryCaptionText = "删除记录";

// What the list views need of the application object, its managers and
// windows. Every method has the client's own behaviour by default (the
// application object when it exists, else nothing); tests give their own.
// Operations whose windows or managers are not part of the client yet do
// nothing by default.
class IGameListHost {
public:
    virtual ~IGameListHost();

    // --- Data (nullptr when it does not exist).
    virtual TGameListManager* Lists();
    virtual TGameManager* Games();
    virtual TUserWebGameGroupManager* Groups();
    // The image manager's picture of the game (the default picture while it has none).
    virtual Platform::TGPImage* GetGameImage(int64_t GameID);
    // The picture loaded again; nullptr when there is none.
    virtual Platform::TGPImage* ReloadGameImage(int64_t GameID);
    // The application object's fast-machine flag: pages slide only then.
    virtual bool FastMachine();
    // The window that owns the questions about the user's files.
    virtual Platform::HWND MainWindow();

    // --- The application object's operations.
    virtual void PlayGame(int64_t GameID);
    virtual void CreateDesktopShortcut(int64_t GameID);
    virtual void AddToFavorites(int64_t GameID);
    // Rescans the games of this computer (their list changes afterwards).
    virtual void RefreshLocalGames();
    // Opens every account of the multi-open group.
    virtual void OpenGroup(int32_t GroupID);
    // The game's download-info page, without starting a download.
    virtual void OpenDownloadInfoPage(int64_t GameID);
    virtual void RedownloadGame(int64_t GameID);
    virtual bool UninstallGameByID(int64_t GameID);
    // The player is told that the web game left the favourites (code 305;
    // only while the player runs).
    virtual void FavoriteRemoved(int64_t GameID);

    // --- Windows.
    virtual void ShowGameCenter();
    virtual void ShowFavoritesWindow();
    virtual void ShowAddToGroup(int64_t GameID);
    virtual void ShowGroupManager(int32_t GroupID);

    // Changed runs after every change of the multi-open groups (on the main
    // thread), for as long as the host's group manager lives.
    virtual void WatchGroups(std::function<void()> Changed);
};

// The client's own host: every method as its default above.
std::unique_ptr<IGameListHost> CreateGameListHost();

class TfmGameList : public Platform::TFrame {
public:
    // Parent is set before the lists are made, so that the skin finds them
    // where they live; Host nullptr: the client's own.
    TfmGameList(Platform::TComponent* AOwner, Platform::TWinControl* AParent = nullptr,
                std::unique_ptr<IGameListHost> Host = nullptr);
    ~TfmGameList() override;

    // Once: the lists are filled and shown, with every kind of game.
    void ShowFirstTime();
    // The big list shows the played games, else the recommended ones, else
    // the games of this computer, else nothing (and the games of this
    // computer are looked for once per run).
    void LoadMainList();
    // A list changed: the favourites go to the side list, any other list
    // makes the big list choose again.
    void ListChanged(int64_t ListID);
    // A list is about to change: the list view that shows it is emptied.
    void RefreshList(int64_t ListID);
    bool HasListFrame() const { return FList != nullptr; }
    // The big list (made when missing).
    TfmList* GetListFrame();
    TfmSimpleList* GetSimpleListFrame() const { return FSide; }
    void SetKindFilter(int Kind);

    IGameListHost& Host() { return *FHost; }
    bool FirstShown() const { return FFirstShown; }
    bool LocalScanned() const { return FLocalScanned; }

    // What the buttons run (the tests press them too).
    void ClearClick();

    // Form parts.
    TPexPanel* pnlMain = nullptr;
    TPexPanel* pnlMainTop = nullptr;
    TPexPanel* pnlRight = nullptr;
    TPexPanel* pnlRightTop = nullptr;
    TPexCheckButton* btnAll = nullptr;
    TPexCheckButton* btnMini = nullptr;
    TPexCheckButton* btnLocal = nullptr;
    TPexCheckButton* btnWeb = nullptr;
    TPexButton* btnClear = nullptr;
    TPexButton* btnFavor = nullptr;
    TMessageRedirector* Skin = nullptr;

private:
    void CreateControls();
    void CreateListFrame();
    void SetKindButtonsEnabled(bool Value);

    std::unique_ptr<IGameListHost> FHost;
    TfmList* FList = nullptr;       // owned as a component
    TfmSimpleList* FSide = nullptr; // owned as a component
    bool FFirstShown = false;
    bool FLocalScanned = false;
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};

// What the application object does with a change of the game list
// manager's lists (Kind 1 the begin, 2 the end of an update; ids of 0 or
// less are ignored) for the game list frame; nothing without a frame.
void GameListChanged(TfmGameList* Frame, int64_t ListID, uint8_t Kind);
