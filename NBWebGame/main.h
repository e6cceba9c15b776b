// TfrmMain, the player's one form, in either of the program's two modes.
//
// The frame: a skinned window with a strip of game tabs over the pages of
// the games. It owns no browser: each tab has a host panel, and each page is
// a process of its own (this program in page mode) that puts its window
// into that panel; the page manager talks to them by copied data. The frame
// takes the argument texts of later starts of the program (505) and the
// settings of the main client (301 to 306). Hidden by the client's boss key
// (302), it ends with that client: nobody else could show it again.
//
// The page: a borderless window holding the browser, which navigates to
// the game's address and sits inside its tab's host panel in the frame
// process. It obeys the frame's codes (500 to 508) and tells the frame and
// the main client of a web login in its page (603, 402). It ends with its
// frame: when the frame's window goes (the X server destroys the page's
// window with it) or its parent window is no longer a window (checked every
// second).
//
// What the frame window does beyond its tabs and pages - its menus, the
// favourites and history menus, full screen, snapshots, desktop shortcuts,
// the advertising line, the prompts and the tip window - comes in through
// TFrameExtras, whose defaults do nothing.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NBWebGame/uPageMgr.h"
#include "NBWebGame/uPlayerValues.h"
#include "NBWebGame/uWebGameInfo.h"
#include "NBWebGame/uWebOptions.h"
#include "Platform/Vcl/EscapeKeyFilter.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Win/WinTypes.h"

namespace Platform {
class TTimer;
class TWebBrowser;
struct TWebExternalCall;
} // namespace Platform

class TPexButton;
class TPexCheckButton;
class TPexForm;
class TPexPanel;
class TPexTabControl;
class TTrustedHosts;

namespace NBWebGame {

class TfrmMain;

constexpr const char* FrameFormName = "frmMain";
constexpr const char* FrameCaption = "Lodra游戏盒";
constexpr int FrameClientWidth = 590;
constexpr int FrameClientHeight = 400;
constexpr int FrameMinWidth = 500;
constexpr int FrameMinHeight = 400;

// The frame's layout: the tab strip and the window buttons in the band at
// the top, the pages below it, the game buttons in the bar at the bottom.
constexpr int FrameEdge = 1;
constexpr int FrameBandHeight = 30;
constexpr int FrameTabStripTop = 4;
constexpr int FrameTabStripLeft = 6;
constexpr int FrameTabStripHeight = 26;
constexpr int FrameSysButtonWidth = 24;
constexpr int FrameSysButtonHeight = 20;
constexpr int FrameSysButtonGap = 2;
constexpr int FrameButtonBarHeight = 30;
constexpr int FrameGameButtonWidth = 64;
constexpr int FrameGameButtonHeight = 22;

// Posted by the frame to itself: open the oldest queued argument text.
constexpr Platform::UINT WM_OPENQUEUED = Platform::WM_USER + 1;
// How often a page looks whether its parent window is still there.
constexpr uint32_t ParentWatchIntervalMs = 1000;
// A page that cannot take the keyboard yet tries again this often, this many times.
constexpr uint32_t PageFocusRetryMs = 50;
constexpr int PageFocusTries = 40;
// The application's hint pause in both modes.
constexpr int PlayerHintPause = 50;

// The mute button's hints by its Checked state.
constexpr const char* MuteHint = "游戏静音";
constexpr const char* UnmuteHint = "取消游戏静音";

// The data of one tab: its page and the panel its page window sits in.
struct TPageInfo {
    TRoWebPanel* Page = nullptr;
    Platform::TWinControl* HostPanel = nullptr; // a child of pnlMain, owned by the form
    // The page's window is known and the page has been told its state.
    bool Reported = false;
};

// What the frame window does beyond its tabs and pages. Each default does nothing.
class TFrameExtras {
public:
    virtual ~TFrameExtras();
    // After the frame's own controls are made: the extras' controls.
    virtual void CreateControls(TfrmMain& Frame);
    // At the frame's first show, before its first page: the advertising line.
    virtual void StartAdLine(TfrmMain& Frame);
    // At the frame's first show, after its first page: the tip window.
    virtual void ShowWebToolTip(TfrmMain& Frame);
    // Before the tabs change: the tip window goes.
    virtual void CloseWebToolTip(TfrmMain& Frame);
    // Whether the frame may close now (the exit prompt); true by default.
    virtual bool CanClose(TfrmMain& Frame);
    // Escape in a page shown full screen (602): the full-screen window closes.
    virtual void PageEscape(TfrmMain& Frame);
    // The boss key hides (or reveals) what the frame shows beside itself: the full-screen window.
    virtual void BossHide(TfrmMain& Frame, bool Hide);
    // The page area's size changed: the tip window follows its corner.
    virtual void PageAreaResized(TfrmMain& Frame);
    // The frame goes: what the extras opened closes, before the pages go.
    virtual void FrameClosing(TfrmMain& Frame);
    // The right button released in the title band: the management menu at
    // that screen point.
    virtual void PopupManagementMenu(TfrmMain& Frame, int X, int Y);
    // The frame is about to take these bounds (screen): the tip window follows.
    virtual void FrameMoving(TfrmMain& Frame, const Platform::TRect& Bounds);
    // The page whose window the extras hold outside its tab (full screen),
    // which the tabs must not size; 0 when none.
    virtual int32_t FullScreenPageID() const;
};

class TfrmMain : public Platform::TForm {
public:
    // PageMode: the page of Arguments (whose parent window is live), else
    // the frame. Host starts the pages and reports their statistics (frame
    // only; the form keeps the reference). Trusted: the hosts whose pages
    // may sign in (page only).
    TfrmMain(Platform::TComponent* AOwner, const TPlayerArguments& Arguments, bool PageMode, IPageHost* Host,
             const TTrustedHosts* Trusted, std::unique_ptr<TFrameExtras> Extras = nullptr);
    ~TfrmMain() override;

    bool PageMode() const { return FPageMode; }

    // --- The frame.
    // Selects the tab of that game and user, or opens a new one (nothing for
    // an id not above 0 or an empty address).
    void OpenGamePage(const std::string& Name, const std::string& Url, int64_t GameID,
                      const std::string& Home, const std::string& Pay, const std::string& Support,
                      const std::string& Bbs, int32_t UserID);
    void RestoreAndActivate();
    void UpdatePagesSound(bool Minimized);
    void UpdateTabCloseButtons();
    void SetBossHidden(bool Hide);
    void ToggleActivePageMute();
    void RefreshActivePage();
    void MuteAllPages();
    // The tab's data; nullptr for an index outside the tabs.
    TPageInfo* PageInfo(int Index) const;
    TPageInfo* CurrentPageInfo() const;
    TFrameExtras& Extras() const { return *FExtras; }
    // The index of the tab of the page; -1 when none.
    int TabOfPage(int32_t PageID) const;
    int TabCount() const;
    int CurrentTab() const;
    std::string TabCaption(int Index) const;
    TRoPageManager* PageManager() const { return FPageManager.get(); }
    TWebGameInfoList& Favorites() { return FFavorites; }
    TWebGameInfoList& History() { return FHistory; }
    // Made on first use from "WebGame.xml"; saved when the form goes.
    TWebGameOptions& GetWebGameOptions();
    const std::string& SnapshotFolder() const { return FSnapshotFolder; }
    // Whether the screen point lies in the band at the top of the frame:
    // its width, from its top down to the page area.
    bool IsInTitleArea(int X, int Y) const;
    // The index of the tab under the mouse; -1 when none.
    int HintTab() const { return FHintTab; }
    bool BossHidden() const { return FBossHidden; }
    // Argument texts handed over (505) and not yet opened.
    size_t QueuedTexts() const { return FQueue.size(); }
    // After every change of the tabs or of a page's window or user (for the
    // test build's record; none by default).
    std::function<void(TfrmMain& Frame)> OnTabsChanged;

    // --- The page.
    Platform::TWebBrowser* Browser() const { return FBrowser; }
    bool InFullScreen() const { return FInFullScreen; }
    // After each DoWebCall of the page: its command and whether it was served
    // (for the test build's record; none by default).
    std::function<void(TfrmMain& Page, int32_t CmdID, bool Served)> OnWebCallHandled;

    TPexTabControl* tbList = nullptr;
    TPexPanel* pnlMain = nullptr;
    TPexPanel* pnlButtons = nullptr;
    TPexButton* btnMinimize = nullptr;
    TPexCheckButton* btnMaximize = nullptr;
    TPexButton* btnClose = nullptr;
    TPexCheckButton* btnMute = nullptr;
    TPexButton* btnRefresh = nullptr;

protected:
    void CreateWnd() override;

private:
    void CreateFrameControls();
    void FrameCreate();
    void FrameShow();
    void FrameDestroy();
    void FrameCopyData(Platform::TMessage& Message);
    void ClientCopyData(uintptr_t Code, const void* Data, uint32_t Size);
    void OpenQueued();
    void TabChanged();
    void PageClosed(int32_t PageID);
    void MainPanelResized();
    void MaximizeClick();
    void GetMinMaxInfo(Platform::TMessage& Message);
    void WindowPosChanging(Platform::TMessage& Message);
    void TitleDblClick();
    void TitleMouseUp(Platform::TMouseButton Button, int X, int Y);
    void TabStripMouseMove(int X, int Y);
    void TabStripHintOff();
    void TabsChanged();
    void WatchHidingClient();
    void PageChanged(int32_t PageID);

    void PageCreate();
    void PageCopyData(Platform::TMessage& Message);
    void PageCall(const Platform::TWebExternalCall& Call);
    bool PageLogin(const Platform::TWebExternalCall& Call);
    void PageResize(int Width, int Height);
    void PageFocus();
    void SetSound(bool On);
    void PageDestroy();
    void WatchParent();
    void PageEscape();

    TPlayerArguments FArguments;
    bool FPageMode;
    IPageHost* FHost;
    const TTrustedHosts* FTrusted;
    std::unique_ptr<TFrameExtras> FExtras;
    TPexForm* FPexForm = nullptr;

    // The frame.
    std::unique_ptr<TRoPageManager> FPageManager;
    std::vector<std::unique_ptr<TPageInfo>> FPageInfos;
    std::deque<std::string> FQueue;
    TWebGameInfoList FFavorites;
    TWebGameInfoList FHistory;
    std::unique_ptr<TWebGameOptions> FOptions;
    std::string FSnapshotFolder;
    bool FBossHidden = false;
    // While the boss key hides the frame: the client's window that hid it,
    // looked at every ParentWatchIntervalMs.
    Platform::HWND FHidingClient = 0;
    Platform::TTimer* FClientWatch = nullptr;
    bool FHidingClientGone = false;
    bool FFirstShown = false;
    int FHintTab = -1;

    // The page.
    Platform::TWebBrowser* FBrowser = nullptr;
    Platform::TTimer* FParentWatch = nullptr;
    // A focus request the window could not take yet, tried again.
    Platform::TTimer* FFocusRetry = nullptr;
    int FFocusTries = 0;
    // Escape while the page shows full screen, wherever in the page (or, for
    // the frame, in its windows) it is typed.
    std::unique_ptr<Platform::TEscapeKeyFilter> FEscapeFilter;
    pid_t FFramePid = 0;
    int FDestroyWatch = 0;
    bool FInFullScreen = false;
    bool FClosing = false;
    bool FClosedSent = false;
};

} // namespace NBWebGame
