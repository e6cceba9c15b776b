// The frame's pages: one TRoWebPanel per tab, each a page process of its
// own (the player program in page mode) that puts its window into the tab's
// host panel, and TRoPageManager, which lists them and serves the codes the
// pages send (600 to 603) on a hidden window of its own, whose handle the
// pages know as their "callback".
//
// Who may send what is decided by the sender the message layer verified: 600
// only from the process started for that page, 602 and 603 only from a
// window recorded as a page's window. A page that was closed before it
// reported its window is told to close (500) when its report comes.
//
// Main thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Platform/Win/WinTypes.h"

namespace NBWebGame {

class TRoPageManager;

// What the page manager needs of its program.
class IPageHost {
public:
    virtual ~IPageHost();
    // Starts the player program in page mode with the argument text; its
    // process id, 0 when it did not start.
    virtual pid_t StartPageProcess(const std::string& ArgumentText) = 0;
    // Statistics events 51 and 52.
    virtual void ReportGameStart(int64_t GameID) = 0;
    virtual void ReportPlayTime(uint32_t Seconds, int64_t GameID) = 0;
};

// PageWindow of a page that has been closed.
constexpr Platform::HWND ClosedPageWindow = 0xFFFFFFFF;
// How long a message to a page may take before the frame goes on without it.
constexpr uint32_t PageSendTimeoutMs = 5000;

// The game a page shows.
struct TPageGame {
    int64_t GameID = 0;
    std::string Name;
    std::string Url;
    std::string Home, Pay, Support, Bbs;
};

class TRoWebPanel {
public:
    TRoWebPanel(TRoPageManager& Manager, int32_t PageID, TPageGame Game, Platform::HWND HostWindow,
                int32_t UserID);
    // ClosePage: every page's play time is reported once.
    ~TRoWebPanel();
    TRoWebPanel(const TRoWebPanel&) = delete;
    TRoWebPanel& operator=(const TRoWebPanel&) = delete;

    // Each sends nothing once the page is closed.
    void SendSoundState(bool On);
    void SendResize(int Width, int Height);
    void SendFocus();
    void SendRefresh();
    // 507 (On, sent by the frame) or 508 (sent by the full-screen window): Sender names the window.
    void SendFullScreen(bool On, Platform::HWND Sender);
    // 500, then closed, and the play time is reported.
    void ClosePage();
    // Starts the page's process; the start counts (time and statistics) also when it fails.
    void StartPageProcess();

    TRoPageManager& Manager() const { return FManager; }
    int32_t PageID() const { return FPageID; }
    // 0 until the page reports it, ClosedPageWindow once closed.
    Platform::HWND PageWindow() const { return FPageWindow; }
    bool Closed() const { return FPageWindow == ClosedPageWindow; }
    const TPageGame& Game() const { return FGame; }
    int64_t GameID() const { return FGame.GameID; }
    const std::string& Name() const { return FGame.Name; }
    Platform::HWND HostWindow() const { return FHostWindow; }
    // The process started for the page; 0 when it did not start.
    pid_t ProcessID() const { return FProcessID; }
    uint32_t StartTick() const { return FStartTick; }
    // The web user of the page: 0 for a game opened from the player's own
    // menus, the "uid" of a web login in the page once it signed in.
    int32_t UserID() const { return FUserID; }
    bool Muted = false;

private:
    friend class TRoPageManager;
    bool Send(uintptr_t Code, uint32_t Size = 0, const void* Data = nullptr);

    TRoPageManager& FManager;
    int32_t FPageID;
    TPageGame FGame;
    Platform::HWND FHostWindow;
    int32_t FUserID;
    Platform::HWND FPageWindow = 0;
    pid_t FProcessID = 0;
    uint32_t FStartTick = 0;
};

using TPageClosedEvent = std::function<void(TRoPageManager* Sender, int32_t PageID)>;
using TPageLoginEvent =
    std::function<void(TRoPageManager* Sender, int32_t PageID, int32_t UserID, const std::string& Name)>;
using TPageEscapeEvent = std::function<void(TRoPageManager* Sender)>;

class TRoPageManager {
public:
    explicit TRoPageManager(IPageHost& Host);
    // Every remaining page is closed (500) and freed; then the window goes.
    ~TRoPageManager();
    TRoPageManager(const TRoPageManager&) = delete;
    TRoPageManager& operator=(const TRoPageManager&) = delete;

    // Lists a new page with the next page id and starts its process.
    TRoWebPanel* NewPage(const TPageGame& Game, Platform::HWND HostWindow, int32_t UserID);
    TRoWebPanel* FindPage(int32_t PageID) const;
    void ResizeAllPages(int Width, int Height);
    void ClosePageByID(int32_t PageID);
    int Count() const { return static_cast<int>(FPages.size()); }

    // The pages' "callback".
    Platform::HWND Handle() const { return FHandle; }
    IPageHost& Host() const { return FHost; }
    int32_t LastPageID() const { return FLastPageID.load(); }

    // Passed to new pages as "allmute".
    bool AllMute = false;
    // A listed page ended (601); the page is freed right after.
    TPageClosedEvent OnPageClosed;
    // A page signed in on the web (603).
    TPageLoginEvent OnPageLogin;
    // Escape in a page shown full screen (602).
    TPageEscapeEvent OnPageEscape;
    // A listed page's window became known (600) or its user changed (603).
    TPageClosedEvent OnPageChanged;

private:
    Platform::LRESULT WndProc(Platform::UINT Msg, Platform::WPARAM WParam, Platform::LPARAM LParam);
    void CopyData(Platform::HWND Sender, uintptr_t Code, const void* Data, uint32_t Size);
    TRoWebPanel* FindPageByWindow(Platform::HWND Window) const;
    void RemovePage(int32_t PageID);

    IPageHost& FHost;
    Platform::HWND FHandle = 0;
    std::atomic<int32_t> FLastPageID{0};
    std::vector<std::unique_ptr<TRoWebPanel>> FPages;
};

} // namespace NBWebGame
