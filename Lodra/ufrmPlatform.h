// The stand-alone window of a Flash game: the game moved out of its tab
// ("飞出窗口") or shown in full screen. A borderless skinned top-level window
// of its own (with its own task-bar button) that holds the game frame and two
// tool bars: one beside the frame outside full screen, one on the bottom
// panel in full screen.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Platform/Vcl/Forms.h"

class TfrmMain;
class TfmBottom;
class TPexButton;
class TPexCheckButton;
class TPexForm;
class TPexLabel;
class TPexPanel;

constexpr int PlatformClientWidth = 434;
constexpr int PlatformClientHeight = 320;
constexpr int PlatformBottomPanelHeight = 31;
// In full screen the frame leaves this much room below it.
constexpr int PlatformFullScreenBottom = 40;
// In full screen the window reaches this far past every edge of its monitor.
constexpr int PlatformFullScreenOverlap = 2;
constexpr const char* PlatformAdCaption = "广告位置显示 详情请点>>";
constexpr const char* BottomNotFullName = "fmBottomNotFull";
constexpr const char* BottomFullName = "fmBottomFull";

// The size a moved-out game's window takes on a work area of W x H (both
// above 0): a game larger than the area is fitted to it by its proportions,
// the side with the larger whole quotient deciding.
void FitGameWindowSize(int& Width, int& Height, int WorkWidth, int WorkHeight);

class TfrmPlatform : public Platform::TForm {
public:
    // Main: the window whose per-game operations the tool bars call.
    TfrmPlatform(Platform::TComponent* AOwner, TfrmMain& Main, const std::string& Caption, int64_t GameID);
    ~TfrmPlatform() override;

    int64_t GameID() const { return FGameID; }
    // Asked on closing: true frees the window, false only hides it.
    std::function<bool(int64_t GameID)> OnCloseCheck;
    bool IsFullScreen() const { return FIsFullScreen; }
    const Platform::TRect& NormalBounds() const { return FNormalBounds; }
    int WantedState() const { return FWantedState; }

    void SetFullScreen(bool On);
    // 0 normal, 1 minimised, 2 maximised.
    void SetState(int State);
    void BringForward();
    // Closes the window unless it is closing already (a close may start
    // another one on the way: leaving full screen closes the window).
    void CloseWindow();
    bool Closing() const { return FClosing; }

    TfmBottom* BottomNotFull();
    TfmBottom* BottomFull();
    Platform::TWinControl* MainPanel() const;
    Platform::TWinControl* BottomPanel() const;
    TPexForm* SkinForm() const { return FSkinForm; }
    TPexLabel* AdLabel() const { return lblAd; }
    TPexButton* CloseButton() const { return btnClose; }
    TPexButton* MinimizeButton() const { return btnMinimize; }
    TPexCheckButton* MaximizeButton() const { return btnMaximize; }

    // The buttons' handlers (tests call them too).
    void MinimizeClick();
    void MaximizeClick();

private:
    void Layout();
    void UpdateSysButtons();
    void ApplySkinAgain();

    TfrmMain& FMain;
    int64_t FGameID = 0;
    bool FIsFullScreen = false;
    Platform::TRect FNormalBounds;
    int FWantedState = 0;
    bool FClosing = false;

    TPexForm* FSkinForm = nullptr;
    TPexLabel* lblCaption = nullptr;
    TPexButton* btnClose = nullptr;
    TPexButton* btnMinimize = nullptr;
    TPexCheckButton* btnMaximize = nullptr;
    TPexButton* btnOption = nullptr;
    TPexPanel* pnlMain = nullptr;
    TPexPanel* pnlBottom = nullptr;
    TPexLabel* lblAd = nullptr;
    TPexButton* btnTip = nullptr;
    TfmBottom* FBottomNotFull = nullptr;
    TfmBottom* FBottomFull = nullptr;
};
