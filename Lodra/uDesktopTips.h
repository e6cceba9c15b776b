// The desktop exit tip: after the main client has ended, a translucent
// picture next to the program's desktop icon, kept at the bottom of the
// z-order and never activated, with a close area and a don't-show-again
// area of its own. The process ends once it is gone; the next start of the
// client closes it through the shared window block.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Gdip/GdiTypes.h"
#include "Platform/Win/WinTypes.h"

class QWidget;
class QEventLoop;

// The hit codes of the tip's two areas.
constexpr Platform::LRESULT DesktopTipHitClose = 20;
constexpr Platform::LRESULT DesktopTipHitNoShow = 1000;
// How far the tip overlaps the icon.
constexpr int DesktopTipOverlap = 10;
// The answer to WM_MOUSEACTIVATE: do not activate.
constexpr Platform::LRESULT DesktopTipNoActivate = 3;

// One row of the quadrant table: the picture (relative to the program
// folder) and its two areas in the picture's coordinates.
struct TDesktopTipLayout {
    const char* Picture;
    Platform::TRect CloseArea;
    Platform::TRect NoShowArea;
};
// Quadrants 0 left/upper, 1 right/upper, 2 left/lower, 3 right/lower.
extern const std::array<TDesktopTipLayout, 4> DesktopTipLayouts;

// Where the icon lies against the work area's centre (ties go right and lower).
uint8_t DesktopTipQuadrant(const Platform::TRect& Icon, const Platform::TRect& WorkArea);
// The tip's top-left corner for a picture W x H.
Platform::TPoint DesktopTipPosition(uint8_t Quadrant, const Platform::TRect& Icon, int W, int H);
// The full path of a quadrant's picture (program folder).
std::string DesktopTipPicture(uint8_t Quadrant);

// Finds the rectangle of the desktop icon labelled Name (GetDesktopIconRect
// by default); tests give a fake. Empty: the default again.
using TDesktopIconLocator = std::function<bool(const std::string& Name, Platform::TRect& Rect)>;
void SetDesktopIconLocatorForTesting(TDesktopIconLocator Locator);

class TDesktopTips {
public:
    explicit TDesktopTips(const Platform::TRect& IconRect);
    ~TDesktopTips();
    TDesktopTips(const TDesktopTips&) = delete;
    TDesktopTips& operator=(const TDesktopTips&) = delete;

    // Loads the picture and shows the window; false (no tip) when the
    // picture does not load or the window cannot be shown.
    bool ShowTip();
    // Runs until the window is gone.
    void RunLoop();

    // The window procedure bound to the object. Points in lParam are client
    // coordinates of the picture.
    Platform::LRESULT WndProc(Platform::UINT Msg, Platform::WPARAM WParam, Platform::LPARAM LParam);
    // DesktopTipHitClose, DesktopTipHitNoShow or 0 for a point of the picture.
    Platform::LRESULT HitTest(const Platform::TPoint& Client) const;

    uint8_t Quadrant() const { return FQuadrant; }
    const std::string& PictureFile() const { return FPictureFile; }
    Platform::HWND TipWindow() const { return FHandle; }
    QWidget* Widget() const;
    bool WindowAlive() const { return FHandle != 0; }

private:
    void DestroyTip();

    Platform::TRect FIconRect;
    Platform::HWND FHandle = 0;
    uint8_t FQuadrant = 0;
    Platform::TRect FCloseArea;
    Platform::TRect FNoShowArea;
    std::string FPictureFile;
    std::unique_ptr<QWidget> FWidget;
    QEventLoop* FLoop = nullptr;
};

// Shows the tip next to the icon labelled Name and returns when it is gone
// (at once when there is no icon or no picture).
void ShowDesktopTip(const std::string& Name);
// "DesktopIcoNotify" := False in the options file.
void DisableDesktopTip();
