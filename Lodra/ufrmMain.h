// The client's main window: a borderless skinned form with a title band, the
// two tab strips (the two fixed tabs and the game tabs), the content panel
// that holds every tab's frame, and the advertising line. It owns the game
// tabs and their records, decides which Flash games run and which are
// paused, answers the boss key, minimise, close and the end of the session,
// runs the steps of its first show, rotates the advertising line, tells game
// pages the progress of their downloads, and takes the copied-data messages
// of the other programs (it holds the MainWindow slot of the shared window
// block).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Vcl/EscapeKeyFilter.h"
#include "Platform/Vcl/ExtCtrls.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/Menus.h"
#include "Platform/Win/WinTypes.h"
#include "uMainWindowParts.h"

class TPexForm;
class TPexButton;
class TPexCheckButton;
class TPexTabControl;
class TPexPanel;
class TPexLabel;
class TPexScrollLabel;
class TPexPopupMenu;
class TfmBottom;
class TfrmPlatform;
namespace Platform {
class TBitmap;
}

// --- Constants ------------------------------------------------------------------

constexpr const char* MainFormName = "frmMain";
constexpr const char* MainFormCaption = "Lodra游戏盒";
constexpr int MainFormWidth = 670;
constexpr int MainFormHeight = 520;

// The fixed tabs and their ids; they can never be closed.
constexpr const char* MyGamesTabCaption = "我的游戏";
constexpr const char* GameCenterTabCaption = "游戏中心";
constexpr int64_t MyGamesTabID = -1;
constexpr int64_t GameCenterTabID = -2;
constexpr int MyGamesTabIndex = 0;
constexpr int GameCenterTabIndex = 1;
// Pages without a game take the ids below this one, counting down.
constexpr int64_t FirstPageTabID = -10;

// The skin images of the fixed tabs' captions: strips of four states.
constexpr const char* GameListCaptionKey = "GameListCaption";
constexpr const char* GameHomeCaptionKey = "GameHomeCaption";

// Private messages of the window: pause the other games (WParam the game
// id, all 64 bits; LParam 0), and the steps after the first show.
constexpr Platform::UINT WM_PAUSEOTHERGAMES = 0x0600;
constexpr Platform::UINT WM_AFTERFIRSTSHOW = 0x0601;

// The boss key's hot-key id.
constexpr int BossKeyHotKeyID = 1001;

constexpr uint32_t AdLineInterval = 5000;
constexpr uint32_t DownProgressInterval = 1000;
// Hints of the tab strips show this soon.
constexpr int MainHintPause = 50;
// The tool-tip window shows in at most this many runs.
constexpr int ToolTipMaxRuns = 5;
// The logo menu shows this many played games and favourites at most.
constexpr int LogoMenuPlayedGames = 5;
constexpr int LogoMenuFavorites = 25;

// States of the page function "DownloadInfo" that the progress timer sends.
constexpr int DownInfoWaiting = 0;
constexpr int DownInfoDownloading = 1;
constexpr int DownInfoChecking = 11;
// The status of a task that is done (the transfer engine's).
constexpr uint8_t DownTaskDone = 6;

// Texts of the window.
constexpr const char* NotLoggedInText = "[未登录用户]";
constexpr const char* LogoutQuestion = "是否退出当前登录的账号？ ";
constexpr const char* PromptCaption = "提示";
constexpr const char* NoFlashPlayerText = "你可能没安装 Flash 控件，这将影响你玩游戏。";
constexpr const char* MaximizeHint = "最大化";
constexpr const char* RestoreHint = "还原";

// --- Records ----------------------------------------------------------------------

// One record per game tab (also for a game whose tab was removed: moved
// out or full screen). A tab of either strip carries a pointer to its
// record as its data.
struct TGameTabRec {
    // A game id (> 0), or a negative id of a page without a game.
    int64_t GameID = 0;
    // The Flash game frame, or nullptr.
    Platform::TWinControl* FlashFrame = nullptr;
    // The game has been moved out into its own window.
    bool Detached = false;
    // The stand-alone window of a detached or full-screen game, or nullptr.
    Platform::TCustomForm* GameWindow = nullptr;
    // The page frame: a web page, or for the fixed tabs the game list and
    // the game centre frames.
    Platform::TWinControl* WebFrame = nullptr;
    // The page of this tab shows a download in progress.
    bool Downloading = false;
};

// The advertising line on show.
struct TAdInfo {
    int Index = -1; // -1: no line
    std::string Text;
    std::string Url;
};

// A game entry of the logo menu.
class TMyMenuItem : public Platform::TMenuItem {
public:
    using Platform::TMenuItem::TMenuItem;
    int64_t GameID = 0;
};

// The request of an argument text, run at the first show and on a hand-over.
struct TPendingStart {
    int64_t ID = 0;
    std::string Type;
    std::string Name;
    std::string OpenLink; // Base64
};

// --- The window ---------------------------------------------------------------------

class TfrmMain : public Platform::TForm {
public:
    // Parts nullptr: the client's own (CreateMainWindowParts).
    TfrmMain(Platform::TComponent* AOwner, std::unique_ptr<IMainWindowParts> Parts = nullptr);
    ~TfrmMain() override;

    // --- Operations of the other units (main thread).
    // Selects the id's game tab; else adds a page tab on a new page frame
    // whose remembered address is Url and selects it. An open tab keeps its
    // page. Id 0 takes a generated id.
    void OpenWebTab(const std::string& Name, const std::string& Url, int64_t GameID);
    // The id's Flash game frame in its tab (a page tab of the id turns into
    // the game tab); IsNew when the caller must start the game into it.
    // nullptr for a game moved out into its own window (brought forward)
    // and when no frame can be made.
    Platform::TWinControl* OpenFlashGameTab(const std::string& Name, bool& IsNew, int64_t GameID);
    TGameTabRec* FindTabRecord(int64_t GameID);
    bool IsCurrentGameTab(int64_t GameID);
    bool IsFlashGamePlaying();
    void SetTabDownloading(bool Value, int64_t GameID);
    void SendDownloadStateToPage(uint8_t State, uint8_t Percent, int64_t GameID);
    void ShowMyGames();
    void ShowGameCenter();
    // Makes the argument text the pending request; runs it with RunNow.
    void OpenFromArguments(const std::string& Text, bool RunNow);
    void RunPendingStart();
    void UpdateLoginInfo();
    Platform::TWinControl* GetGameListFrame();
    // Pauses every attached Flash game but the id's (id 0: all of them).
    void PauseOtherGames(int64_t GameID);
    // --- A game's operations (the tool bars call them): nothing for an id
    // without a record or a Flash frame, unless said otherwise.
    void PauseGame(int64_t GameID);
    void ResumeGame(int64_t GameID);
    // A Flash game reloads its movie; a page tab reloads its page.
    void ReloadGame(int64_t GameID);
    void SoundOn(int64_t GameID);
    void SoundOff(int64_t GameID);
    // The scale mode in force; Mode itself without a frame.
    int SetScaleMode(int Mode, int64_t GameID);
    void FocusGame(int64_t GameID);
    void FullScreenOn(int64_t GameID);
    void FullScreenOff(int64_t GameID);
    void FlyOut(int64_t GameID);
    void FlyIn(int64_t GameID);
    // Leaves full screen for the game last put there (the Escape key).
    void ExitFullScreen();
    // A picture of the tab's page frame, else of its Flash frame; false
    // when there is no frame or no picture.
    bool CaptureTabWindow(std::unique_ptr<Platform::TBitmap>& Bitmap, int64_t GameID);
    // The bar's buttons as the game stands.
    void SyncToolBar(Platform::TWinControl* Frame, TfmBottom* Bar);
    // The game window's close check: the game leaves full screen into its
    // tab, or a moved-out game ends; the record forgets its window. True.
    bool GameWindowClosed(int64_t GameID);
    // The application's message handler: Escape leaves full screen. Never
    // marks the message handled.
    void AppEventMessage(const Platform::MSG& Msg, bool& Handled);
    // Index must lie in the tab list; a detached game's record stays.
    void CloseTab(int Index, bool SelectNeighbour);
    void SelectAfterClose();
    void ShowToolTip();
    void HideToolTip();

    // --- State the other units and tests read.
    IMainWindowParts& Parts() { return *FParts; }
    TPexForm* PexForm() const { return FPexForm; }
    TPexTabControl* TabList() const { return tbList; }
    TPexTabControl* TabFixed() const { return tbFixed; }
    Platform::TWinControl* MainPanel() const;
    TPexLabel* LoginInfoLabel() const { return lblLoginInfo; }
    TPexScrollLabel* AdLabel() const { return lblAd; }
    TPexButton* LogoButton() const { return btnLogo; }
    TPexButton* OptionButton() const { return btnOption; }
    TPexButton* MinimizeButton() const { return btnMinimize; }
    TPexCheckButton* MaximizeButton() const { return btnMaximize; }
    TPexButton* CloseButton() const { return btnClose; }
    Platform::TTimer* AdTimer() const { return tmrAd; }
    Platform::TTimer* DownProgressTimer() const { return tmrDownProgress; }
    TPexPopupMenu* TabMenu() const { return pmTab; }
    TPexPopupMenu* OptionMenu() const { return pmOption; }
    TPexPopupMenu* LogoMenu() const { return pmLog; }
    const std::vector<std::unique_ptr<TGameTabRec>>& Records() const { return FRecords; }
    const TAdInfo& AdInfo() const { return FAdInfo; }
    bool FirstShown() const { return FFirstShown; }
    int LastTabIndex() const { return FLastTabIndex; }
    int64_t TabIDCounter() const { return FTabIDCounter; }
    int64_t FullScreenGameID() const { return FFullScreenGameID; }
    void SetFullScreenGameID(int64_t GameID) { FFullScreenGameID = GameID; }
    bool ToolTipShown() const { return FToolTipShown; }
    const TPendingStart& PendingStart() const { return FPending; }
    // The caption band (screen coordinates).
    Platform::TRect CaptionBand() const;

    // --- What the user does (the controls' handlers; tests call them too).
    void ShowAdLine(int Index);
    void AdLineClick();
    void DownProgressTick();
    void LoginInfoClick();
    void LogoClick();
    void OptionClick();
    void MinimizeClick();
    void MaximizeClick();
    void CloseClick(bool ShiftDown);
    // The tab menu for the tab at Index of the game tabs (remembered as its id).
    void PopupTabMenu(int Index, int X, int Y);

    // Called for every code 10 handled, with its text and the sender's
    // process id (the test build of the program records them).
    std::function<void(const std::string& Text, pid_t SenderPid)> OnCommandLine;

protected:
    void CreateWnd() override;

private:
    struct TCopyDataBlock {
        uintptr_t Code = 0;
        std::string Data;
        pid_t SenderPid = 0;
        TCopyDataSenderKind Sender = TCopyDataSenderKind::Other;
    };

    void CreateControls();
    void CreateMenus();
    void RegisterHandlers();
    void FormCreate();
    void FormShow();
    void FormClose();
    void FormDestroy();
    void AfterFirstShow();
    void AddFixedTab(const std::string& Caption, Platform::TWinControl* Frame, int64_t GameID);
    void AddWebTab(const std::string& Caption, Platform::TWinControl* Frame, int64_t GameID);
    TGameTabRec* FindOrAddRecord(int64_t GameID);
    int FindListTab(int64_t GameID) const;
    TGameTabRec* ListRecord(int Index) const;
    TGameTabRec* FixedRecord(int Index) const;
    void FreeRecord(TGameTabRec* Record);
    void FreeFrame(Platform::TWinControl*& Frame);
    void FreeGameWindow(Platform::TCustomForm*& Window);
    void RetitleTab(Platform::TWinControl* Page, const std::string& Title);
    void ListTabChanging(int NewIndex);
    void ListTabChanged();
    void FixedTabChanging();
    void FixedTabChanged();
    void ShowFrame(Platform::TWinControl* Frame);
    void UpdateToolBars(int64_t GameID, bool FlashBar);
    void DetachGameTab(Platform::TWinControl* Sender, int Kind, bool Value, int64_t GameID);
    // The tool bar in force for the record's game (see SyncToolBar).
    void SyncGameToolBar(const TGameTabRec& Record);
    TfrmPlatform* CreateGameWindow(TGameTabRec& Record, const std::string& Name);
    void CopyAdLineTo(TfrmPlatform* Window);
    std::string GameName(const TGameTabRec& Record) const;
    void FreeGameWindowLater(Platform::TCustomForm*& Window);
    void TabMouseMove(TPexTabControl* Strip, int X, int Y);
    void TabMouseDown(TPexTabControl* Strip);
    void TabMouseLeave(TPexTabControl* Strip);
    void ListMouseUp(Platform::TMouseButton Button, int X, int Y);
    void DrawFixedCaption(Platform::TGPGraphics& G, const Platform::TGPRect& Rect, int Index, bool Selected);
    void FixedSkinChanged();
    void TabMenuPopup();
    void DeleteThisClick();
    void DeleteOtherClick();
    void OptionMenuPopup();
    void LogoMenuPopup();
    void LoginMenuClick();
    void PlaceLoginInfo();
    void PlaceToolTip();
    bool ToolTipPoint(Platform::TPoint& BottomRight) const;
    void HideToTray();
    void BossKey();
    void SysCommand(Platform::TMessage& Message, const Platform::TWndMethod& Inherited);
    void GetMinMaxInfo(Platform::TMessage& Message);
    void Activated();
    void CopyData(Platform::TMessage& Message);
    void HandleCopyData(Platform::WPARAM SenderWindow, uint64_t Key);
    void CaptionDblClick();
    void CaptionMouseUp(Platform::TMouseButton Button, int X, int Y);

    std::unique_ptr<IMainWindowParts> FParts;

    // --- Window parts.
    TPexForm* FPexForm = nullptr;
    TPexButton* btnLogo = nullptr;
    TPexTabControl* tbList = nullptr;
    TPexTabControl* tbFixed = nullptr;
    TPexPanel* pnlMain = nullptr;
    TPexLabel* lblLoginInfo = nullptr;
    TPexButton* btnOption = nullptr;
    TPexButton* btnMinimize = nullptr;
    TPexCheckButton* btnMaximize = nullptr;
    TPexButton* btnClose = nullptr;
    TPexScrollLabel* lblAd = nullptr;
    TPexButton* btnAdTip = nullptr;
    Platform::TTimer* tmrAd = nullptr;
    Platform::TTimer* tmrDownProgress = nullptr;
    TPexPopupMenu* pmTab = nullptr;
    TPexPopupMenu* pmOption = nullptr;
    TPexPopupMenu* pmLog = nullptr;
    // Items of the menus the window changes.
    Platform::TMenuItem* miDeleteThis = nullptr;
    Platform::TMenuItem* miDeleteOther = nullptr;
    Platform::TMenuItem* miLink = nullptr;
    Platform::TMenuItem* miAddFavor = nullptr;
    Platform::TMenuItem* miLogin = nullptr;
    Platform::TMenuItem* miLogLogin = nullptr;
    Platform::TMenuItem* mnuFavorite = nullptr;
    Platform::TMenuItem* miManager = nullptr;
    Platform::TMenuItem* miIndexManager1 = nullptr;
    Platform::TMenuItem* miIndexManager2 = nullptr;
    Platform::TMenuItem* miMoreFavor = nullptr;
    Platform::TMenuItem* miIndex1 = nullptr;
    Platform::TMenuItem* miIndex2 = nullptr;

    // --- State.
    std::vector<std::unique_ptr<TGameTabRec>> FRecords;
    bool FFirstShown = false;
    int FLastTabIndex = -1;
    int64_t FTabIDCounter = FirstPageTabID;
    int64_t FFullScreenGameID = 0;
    bool FLogoMenuOpen = false;
    bool FOptionMenuOpen = false;
    bool FToolTipShown = false;
    int FHintTab = -1;
    TPexTabControl* FHintStrip = nullptr;
    Platform::TGPImage* FGameListCaption = nullptr; // owned by the skin manager
    Platform::TGPImage* FGameHomeCaption = nullptr;
    TAdInfo FAdInfo;
    TPendingStart FPending;
    int64_t FTabMenuGameID = 0;
    Platform::TWinControl* FGameListFrame = nullptr;
    Platform::TWinControl* FGameHallFrame = nullptr;
    std::map<uint64_t, TCopyDataBlock> FCopies; // posted, not handled yet
    uint64_t FNextCopy = 1;
    // Escape typed in any window of the client (AppEventMessage).
    std::unique_ptr<Platform::TEscapeKeyFilter> FKeyFilter;
};

// Whether a decoded "openlink" may be opened: a "lodra://" link, or an
// http or https address with a host.
bool IsOpenableLink(const std::string& Link);
