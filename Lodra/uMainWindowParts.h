// What the main window reaches outside itself, behind one interface: the
// application object's services, the page frames of its tabs, and the
// windows and frames that come with other units (the game list frame, the
// Flash game frames and their stand-alone windows, the tool bars, the
// dialogs and the tool-tip window). The defaults are the client's own: the
// services go to the application object, the pages are TfmWeb frames and
// the game centre is TfmGameHall; a window whose unit is not part of the
// client yet has an empty default (no frame, no dialog: the choice a user
// would make with that dialog switched off). Tests give the main window
// parts of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Platform/Gdip/GdipTypes.h"
#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Win/WinTypes.h"

class TfmBottom;
class TfrmMain;
class TOptions;
struct TGameTabRec;

// The names of the main window's two tool bars.
constexpr const char* MainWebBottomName = "fmWebBottom";
constexpr const char* MainFlashBottomName = "fmFlashBottom";

// The two game lists of the logo menu.
enum class TMainGameList { Played, Favorites };

// An entry of a game list as the logo menu reads it.
struct TMainListEntry {
    int64_t GameID = 0;
    // Whether the catalogue holds the game's record (entries without one are left out).
    bool HasRecord = false;
    std::string Name;
};

// An advertising line.
struct TMainAdLine {
    std::string Text;
    std::string Url;
    Platform::ARGB Color = 0xFF000000;
    // Bits 1 bold, 2 italic, 4 underline, 8 strike-out.
    int Style = 0;
};

// What the progress timer reads of a game's download task.
struct TMainDownProgress {
    int64_t TotalSize = 0;
    int64_t RecvSize = 0;
    uint32_t Speed = 0; // bytes per second
    uint8_t Status = 0;
    // The task waits out its hold: nothing is told to the page meanwhile.
    bool Held = false;
};

// A Flash game frame asks to change where its game is shown (Kind 0 full
// screen, 1 moved out into its own window; Value on or off).
using TGameModeChangeEvent =
    std::function<void(Platform::TWinControl* Sender, int Kind, bool Value, int64_t GameID)>;
// A page frame's new title.
using TPageTitleEvent = std::function<void(Platform::TWinControl* Page, const std::string& Title)>;

// The program a copied-data message came from, judged while its sender
// waited inside its send.
enum class TCopyDataSenderKind : uint8_t {
    Other,  // any other process, or one that could not be judged
    Client, // our client program, from our program folder
    Player, // our web-game player program, from our program folder
};

// The answers of the exit question: exit, to the tray, cancel.
constexpr int NotifyExitQuit = 0;
constexpr int NotifyExitToTray = 1;
constexpr int NotifyExitCancel = 2;

class IMainWindowParts {
public:
    virtual ~IMainWindowParts();

    // --- The application object.
    virtual TOptions& Options();
    virtual uint8_t AppState();
    virtual bool WebLoggedIn();
    virtual std::string WebUserName();
    virtual bool BossHidden();
    virtual void SetBossKeyHidden(bool Hidden);
    virtual void SetMainWindowHidden(bool Hidden);
    virtual int GetMainWindowState();
    virtual void SetMainWindowState(int State);
    virtual void ExitApplication();
    virtual void PlayGame(int64_t GameID);
    virtual void OpenLink(const std::string& Link);
    virtual void StartWebLoginCheck();
    virtual void WebLogout();
    virtual void CreateDesktopShortcut(int64_t GameID);
    virtual void AddToFavorites(int64_t GameID);
    virtual void CheckUpgrade();
    virtual void ReportLiveTime();
    // Skin 0 of the skin manager (the main window's first show).
    virtual void SelectDefaultSkin();
    // "官方网站": the web host's home address, opened by the shell.
    virtual void OpenWebHome();
    // The list's entries in list order; Exists false (and no entries) when
    // the list is not there.
    virtual std::vector<TMainListEntry> GameList(TMainGameList Which, bool& Exists);
    virtual int AdLineCount();
    virtual TMainAdLine AdLine(int Index);
    virtual void RefreshAdLines();
    // The game's download task; false when it has none.
    virtual bool GetDownProgress(int64_t GameID, TMainDownProgress& Progress);
    // Whether Flash movies can be played (the pinned player files are there).
    virtual bool FlashPlayerAvailable();
    // A modal message box (Platform::MessageBox flags); its answer.
    virtual int MessageBox(const std::string& Text, const std::string& Caption, uint32_t Flags);
    virtual void HideBalloonTip();
    // Whether a tray host runs, so that a window hidden to the tray can be found again.
    virtual bool TrayHostAvailable();
    // Which of our programs, if any, the process runs from our program folder.
    virtual TCopyDataSenderKind JudgeCopyDataSender(pid_t Pid);
    // The copied-data messages other than code 10, later on the main thread:
    // SenderPid as the layer verified it, Sender as judged on arrival,
    // SenderWindow the message's WParam. The client's own handling of the
    // codes by default.
    virtual void HandleCopyData(uintptr_t Code, const std::string& Data, pid_t SenderPid,
                                TCopyDataSenderKind Sender, Platform::HWND SenderWindow);

    // --- Page frames (TfmWeb) and the game centre (TfmGameHall).
    // A hidden page frame in Parent whose remembered address is Url; it
    // navigates when it is first shown (ReloadPage with Force false).
    virtual Platform::TWinControl* CreateWebPage(TfrmMain& Main, Platform::TWinControl* Parent,
                                                 const std::string& Url);
    virtual Platform::TWinControl* CreateGameHall(TfrmMain& Main, Platform::TWinControl* Parent);
    // Whether the frame is a page frame (the game centre is not).
    virtual bool IsWebPage(Platform::TWinControl* Frame);
    // Pages and the game centre: navigates to the remembered address when
    // the frame never navigated, or always with Force.
    virtual void ReloadPage(Platform::TWinControl* Frame, bool Force);
    virtual bool IsPageReady(Platform::TWinControl* Frame);
    virtual void CallDownloadInfo(Platform::TWinControl* Frame, int State, float Speed, float Percent);
    virtual void SetPageTitleHandler(Platform::TWinControl* Frame, TPageTitleEvent Handler);
    virtual void ShowLoginDialog(TfrmMain& Main);

    // --- The game list frame of "我的游戏" (TfmGameList); refreshing it fills
    // its lists the first time.
    virtual Platform::TWinControl* CreateGameListFrame(TfrmMain& Main, Platform::TWinControl* Parent);
    virtual void RefreshGameListFrame(Platform::TWinControl* Frame);

    // --- Flash game frames (TfmGameFlash) on the application object's Flash
    // game hosts.
    virtual Platform::TWinControl* CreateFlashFrame(TfrmMain& Main, const std::string& Name, int64_t GameID,
                                                    TGameModeChangeEvent OnModeChange);
    virtual bool IsGamePaused(Platform::TWinControl* FlashFrame);
    virtual void PauseGameFrame(Platform::TWinControl* FlashFrame);
    virtual void ResumeGameFrame(Platform::TWinControl* FlashFrame);
    // The game takes the keyboard focus.
    virtual void FocusGameFrame(Platform::TWinControl* FlashFrame);
    // The frame now lives in the main window (MoveTo pnlMain, owner the main window).
    virtual void MoveFlashFrame(Platform::TWinControl* FlashFrame, TfrmMain& Main,
                                Platform::TWinControl* Panel);
    // The game's best size (0 x 0 when it has none).
    virtual void GetFlashGameSize(int64_t GameID, int& Width, int& Height);
    // A game was moved out of its tab into its own window.
    virtual void ReportGameDetached(int64_t GameID);
    // The catalogue record's introduction and operating tips; false without a record.
    virtual bool GameTexts(int64_t GameID, std::string& Infors, std::string& Tips);

    // --- Stand-alone game windows (TfrmPlatform).
    // Restores the window to the state it was in and brings it forward.
    virtual void BringGameWindowForward(Platform::TCustomForm* Window);
    virtual bool IsGameWindowFullScreen(Platform::TCustomForm* Window);
    virtual void ShowAdLineInGameWindow(Platform::TCustomForm* Window, const TMainAdLine& Line, bool Shown);

    // --- The two tool bars ("fmWebBottom", "fmFlashBottom", TfmBottom).
    // Made on first use, hidden.
    virtual void CreateToolBars(TfrmMain& Main);
    // Both take the id; the Flash bar is shown and the page bar hidden when
    // FlashBar is set, else the reverse.
    virtual void ShowToolBars(int64_t GameID, bool FlashBar);
    // The main window's bar of Flash games; nullptr while it is not made.
    TfmBottom* FlashToolBar() const { return FFlashBottom; }
    TfmBottom* WebToolBar() const { return FWebBottom; }

    // --- Dialogs and windows of one task.
    // The exit question's answer (NotifyExit*); -1 without the dialog.
    virtual int AskNotifyExit();
    // Whether the user confirms closing the other tabs (true without the dialog).
    virtual bool ConfirmCloseOtherTabs();
    virtual void ShowOptionsDialog();
    // "下载管理...": the download manager window (ufrmDownMgr).
    virtual void ShowDownloadManager();
    virtual void ShowAbout();
    virtual void ShowFavoritesWindow();
    // The tool-tip window: its bottom-right corner placed on BottomRight
    // (screen). False when there is no such window to show.
    virtual bool ShowToolTipWindow(const Platform::TPoint& BottomRight);
    virtual bool ToolTipWindowVisible();
    virtual void PlaceToolTipWindow(const Platform::TPoint& BottomRight);
    virtual void HideToolTipWindow();

private:
    // Owned by the main window as components.
    TfmBottom* FWebBottom = nullptr;
    TfmBottom* FFlashBottom = nullptr;
};

// The client's parts: every method as its default above.
std::unique_ptr<IMainWindowParts> CreateMainWindowParts();

// Gives the application object's game road and package road the main
// window's operations, and takes them back before the window goes.
class TGlobalManager;
void ConnectMainWindow(TGlobalManager& Manager, TfrmMain& Main);
void DisconnectMainWindow(TGlobalManager& Manager);
