// TPexToolTip: a component around one tracking tool tip window (a balloon or
// a rectangle with an optional title, icon and close button), shown at a
// point, kept on its monitor, and hidden after an interval on GetTickCount's
// clock.
#pragma once

#include <memory>
#include <string>

#include "Platform/Base/Component.h"
#include "Platform/Vcl/ToolTips.h"

enum TTipIcon { ttNoneIcon, ttInformationIcon, ttWarningIcon, ttStopIcon };
enum TTipAlignment { ttaLeft, ttaCenter, ttaRight };

class TPexToolTip : public Platform::TComponent {
public:
    explicit TPexToolTip(Platform::TComponent* AOwner);
    ~TPexToolTip() override;

    // Hides, then shows the text at (X, Y), moved back onto the monitor it
    // would leave; the interval's timer starts.
    void Show(int X, int Y);
    void Hide();

    Platform::HWND Handle() const;
    Platform::TToolTipWindow* Window() const { return FWindow; }
    const std::string& Text() const { return FText; }
    void SetText(const std::string& Value);
    const std::string& Title() const { return FTitle; }
    void SetTitle(const std::string& Value);
    TTipIcon ICON() const { return FIcon; }
    void SetICON(TTipIcon Value) { FIcon = Value; }
    bool Balloon() const { return FBalloon; }
    void SetBalloon(bool Value) { FBalloon = Value; }
    TTipAlignment Alignment() const { return FAlignment; }
    void SetAlignment(TTipAlignment Value) { FAlignment = Value; }
    // Milliseconds until the tip hides itself; 0 or less: never.
    int Interval() const { return FInterval; }
    void SetInterval(int Value) { FInterval = Value; }
    bool Absolute() const { return FAbsolute; }
    void SetAbsolute(bool Value) { FAbsolute = Value; }
    bool CenterTip() const { return FCenterTip; }
    void SetCenterTip(bool Value) { FCenterTip = Value; }
    bool Visible() const { return FVisible; }
    bool ShowCloseButton() const { return FShowCloseButton; }
    void SetShowCloseButton(bool Value) { FShowCloseButton = Value; }
    // What the application's hint timing is told when it asks to hide the hint.
    bool CanHide() const { return FCanHide; }
    void SetCanHide(bool Value) { FCanHide = Value; }
    bool Transparent() const { return FTransparent; }
    void SetTransparent(bool Value);

private:
    void WindowProc(Platform::TMessage& Message);

    Platform::TToolTipWindow* FWindow = nullptr; // owned through the component tree
    Platform::TWndMethod FSavedWindowProc;
    Platform::HWND FUtility = 0;
    std::string FText;
    std::string FTitle;
    TTipIcon FIcon = ttNoneIcon;
    bool FBalloon = true;
    TTipAlignment FAlignment = ttaLeft;
    int FInterval = 3000;
    bool FAbsolute = false;
    bool FCenterTip = false;
    bool FVisible = false;
    bool FShowCloseButton = true;
    bool FCanHide = true;
    bool FTransparent = false;
};

// The width a tip's text wraps at.
constexpr int kToolTipMaxWidth = 1000;
// The margin the monitor check adds around the text on every side.
constexpr int kToolTipTextMargin = 10;
