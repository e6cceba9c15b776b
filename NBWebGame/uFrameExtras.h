// What the player's frame window does beyond its tabs and pages: the game
// buttons (full screen, snapshot, favourite, pay), the advertising line
// under them, the exit prompt, the full-screen window and the boss key's
// hiding of it. Made by the application object for its frame.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "NBWebGame/main.h"

class QImage;
class TADLinkMgr;
class TPexButton;
class TPexPopupMenu;
class TPexScrollLabel;

namespace Platform {
class TMenuItem;
class TTimer;
} // namespace Platform

namespace NBWebGame {

class TfrmFullScreen;

constexpr uint32_t AdLinkIntervalMs = 5000;
// The JPEG quality a snapshot is saved with (the encoder's usual default).
constexpr int SnapshotJpegQuality = 75;
// Snapshots of one second are numbered up to this.
constexpr int SnapshotMaxNumber = 99;
constexpr const char* SnapshotSavedText = "保存至: ";
constexpr const char* SnapshotFailedText = "截屏失败，没有保存文件";

// The snapshot's file for the local time Now in Folder (which ends with a
// separator): "yyyymmdd-hhmmss.jpg", or with "-1", "-2", ... before the
// ending when a snapshot of that second is there already. Empty when every
// number up to SnapshotMaxNumber is taken.
std::string SnapshotFileName(const std::string& Folder, std::time_t Now);
// Saves Picture as a JPEG snapshot in Folder (made when missing); the
// file's name, empty when nothing was written (no folder, no picture, a
// failed write).
std::string SaveSnapshot(const QImage& Picture, const std::string& Folder, std::time_t Now);

struct TFrameExtrasSetup {
    std::string DatabasePassword; // of the main client's database
    std::string DataFolder;       // the per-user data folder ("AdLink2.dat"), with a trailing "/"
    std::string WebHost;          // "http://host[:port]": the register and support pages
    std::string PayHost;          // the direct pay page
};

class TPlayerFrameExtras : public TFrameExtras {
public:
    explicit TPlayerFrameExtras(TFrameExtrasSetup Setup);
    ~TPlayerFrameExtras() override;

    void CreateControls(TfrmMain& Frame) override;
    void StartAdLine(TfrmMain& Frame) override;
    bool CanClose(TfrmMain& Frame) override;
    void PageEscape(TfrmMain& Frame) override;
    void BossHide(TfrmMain& Frame, bool Hide) override;
    void FrameClosing(TfrmMain& Frame) override;
    void ShowWebToolTip(TfrmMain& Frame) override;
    void CloseWebToolTip(TfrmMain& Frame) override;
    void PageAreaResized(TfrmMain& Frame) override;
    void PopupManagementMenu(TfrmMain& Frame, int X, int Y) override;
    void FrameMoving(TfrmMain& Frame, const Platform::TRect& Bounds) override;
    // A visible tip window goes with its bottom-right corner to that of the
    // page area, for the frame where it is, or where it goes (Bounds).
    void PlaceWebToolTip();
    void PlaceWebToolTip(const Platform::TRect& FrameBounds);

    // Needs a current tab; nothing while a full-screen window is open.
    void EnterFullScreen();
    void CloseFullScreen();
    TfrmFullScreen* FullScreen() const { return FFullScreen; }
    // The page shown full screen; 0 when none.
    int32_t FullScreenPageID() const override { return FFullScreenPageID; }
    // The file written; empty when none was.
    std::string TakeSnapshot();
    // False for an index outside the tabs or a game already among the favourites.
    bool AddTabToFavorites(int Index);
    // A desktop shortcut that starts the client on the tab's game; false for
    // an index outside the tabs or a shortcut not written.
    bool CreateDesktopShortcut(int Index);
    const std::string& LastShortcutFile() const { return FLastShortcutFile; }
    void ShowAdLine(int Index);
    void AdLineClick();
    void PayClick();
    // A page of a host of ours in the desktop's browser; nothing without the host.
    void OpenHostPage(const std::string& Host, const std::string& PathAndQuery);
    int AdIndex() const { return FAdIndex; }
    // The logo menu's entries: the newest history entries and every favourite, newest first.
    void MainMenuPopup();
    // A favourite's or history entry's game: the client opens it when it
    // runs, else the frame, with the texts it has for it.
    void OpenListedGame(int64_t GameID, bool Favorite);
    // Closes every tab but Index (asking first with more than two open).
    void CloseOtherTabs(int Index);

    TPexButton* btnFullScreen = nullptr;
    TPexButton* btnSnapshoot = nullptr;
    TPexButton* btnFavorite = nullptr;
    TPexButton* btnPay = nullptr;
    TPexButton* btnRegister = nullptr;
    TPexButton* btnSupport = nullptr;
    TPexButton* btnOtherPay = nullptr;
    TPexScrollLabel* lblAd = nullptr;
    TPexButton* btnLogo = nullptr;
    TPexButton* btnManagement = nullptr;
    TPexPopupMenu* pmMainMenu = nullptr;
    TPexPopupMenu* pmManagement = nullptr;
    TPexPopupMenu* pmTabMenu = nullptr;
    Platform::TMenuItem* miFavor = nullptr;
    Platform::TMenuItem* miN1 = nullptr;
    Platform::TMenuItem* miN2 = nullptr;
    Platform::TMenuItem* miCloseTab = nullptr;
    Platform::TMenuItem* miCloseOtherTabs = nullptr;
    Platform::TTimer* tmrAdLink = nullptr;

    // Each step the test build records (full screen on and off, snapshots).
    std::function<void(const std::string& Line)> OnRecord;

private:
    void Record(const std::string& Line);
    // Refocus: the frame takes the keyboard back for the page (not while it goes).
    void FullScreenClosing(TfrmFullScreen& Window, bool Refocus = true);
    void SnapshotClick(Platform::TControl* Anchor);
    void FavoriteClick(Platform::TControl* Anchor, bool FullScreenLook);
    void OpenOutsideLink(const std::string& Link);
    void CreateMenus(TfrmMain& Frame);
    void MenuButtonClick(TPexButton* Button, TPexPopupMenu* Menu, bool& Open);

    TFrameExtrasSetup FSetup;
    TfrmMain* FFrame = nullptr;
    TfrmFullScreen* FFullScreen = nullptr;
    int32_t FFullScreenPageID = 0;
    std::unique_ptr<TADLinkMgr> FAdLinks;
    int FAdIndex = -1;
    std::string FLastShortcutFile;
    std::string FAdLink;
    bool FTipShown = false;
    bool FMainMenuOpen = false;
    bool FManagementOpen = false;
};

} // namespace NBWebGame
