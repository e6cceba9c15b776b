// A tracking tool tip window: a frameless top-most window that shows a text
// (with an optional title, title icon and close button) at a point it is
// told, as a balloon or a plain rectangle, without taking the focus. Its
// caller positions it and switches it on and off; when it hides itself (its
// close button) it tells its window procedure with WM_SHOWWINDOW (0, 0), so
// that a procedure put in front of WindowProc hears of it.
#pragma once

#include <string>

#include "Platform/Vcl/Forms.h"

namespace Platform {

// Title icons.
constexpr int TTI_NONE = 0;
constexpr int TTI_INFO = 1;
constexpr int TTI_WARNING = 2;
constexpr int TTI_ERROR = 3;

// The answer to WM_MOUSEACTIVATE that keeps a window from being activated by a click.
constexpr LRESULT MA_NOACTIVATE = 3;

class TToolTipWindow : public TCustomForm {
public:
    explicit TToolTipWindow(TComponent* AOwner);

    bool Balloon() const { return FBalloon; }
    void SetBalloon(bool Value);
    bool CloseButton() const { return FCloseButton; }
    void SetCloseButton(bool Value);
    void SetTitle(const std::string& Title, int Icon);
    const std::string& Title() const { return FTitle; }
    int TitleIcon() const { return FIcon; }
    void SetTipText(const std::string& Text);
    const std::string& TipText() const { return FText; }
    void SetMaxTipWidth(int Width);
    // The extent of the text as the window draws it (word-wrapped at the
    // maximum width), without the window's margins.
    TSize TextExtent(const std::string& Text) const;
    // Where the window's top-left goes while tracking (screen coordinates).
    void TrackPosition(int X, int Y);
    // Shows (at the tracked point, sized to its contents) or hides the window.
    void TrackActivate(bool Active);
    bool Tracking() const { return FTracking; }
    // The close button's rectangle in the window (empty without one).
    TRect CloseButtonRect() const;

protected:
    void PaintWindow(TDC& DC) override;
    void MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) override;

private:
    TSize ContentSize() const;
    void Relayout();

    bool FBalloon = true;
    bool FCloseButton = true;
    std::string FTitle;
    int FIcon = TTI_NONE;
    std::string FText;
    int FMaxWidth = 300;
    TPoint FTrackPoint;
    bool FTracking = false;
};

} // namespace Platform
