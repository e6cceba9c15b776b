#include "uPexToolTip.h"

#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/WinApi.h"
#include "Platform/Win/Messages.h"

using namespace Platform;

namespace {

constexpr uintptr_t kHideTimer = 1;

int TitleIconOf(TTipIcon Icon) {
    switch (Icon) {
    case ttInformationIcon:
        return TTI_INFO;
    case ttWarningIcon:
        return TTI_WARNING;
    case ttStopIcon:
        return TTI_ERROR;
    default:
        return TTI_NONE;
    }
}

} // namespace

TPexToolTip::TPexToolTip(TComponent* AOwner) : TComponent(AOwner) {
    FUtility = AllocateHWnd([this](UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg == WM_TIMER) Hide();
        return 0;
    });
    FWindow = new TToolTipWindow(this);
    FWindow->SetMaxTipWidth(kToolTipMaxWidth);
    FSavedWindowProc = FWindow->WindowProc;
    FWindow->WindowProc = [this](TMessage& m) { WindowProc(m); };
}

TPexToolTip::~TPexToolTip() {
    Destroying();
    if (FUtility) {
        KillTimer(FUtility, kHideTimer);
        DeallocateHWnd(FUtility);
    }
    if (FWindow) {
        FWindow->WindowProc = FSavedWindowProc;
        delete FWindow;
        FWindow = nullptr;
    }
}

HWND TPexToolTip::Handle() const {
    return FWindow ? FWindow->Handle() : 0;
}

void TPexToolTip::WindowProc(TMessage& Message) {
    if (Message.Msg == WM_MOUSEACTIVATE) {
        Message.Result = MA_NOACTIVATE;
        return;
    }
    if (FSavedWindowProc) FSavedWindowProc(Message);
    if (Message.Msg == WM_PAINT && Message.WParam && !FBalloon) {
        auto& dc = *reinterpret_cast<TDC*>(Message.WParam);
        dc.FrameRect(Rect(0, 0, FWindow->Width(), FWindow->Height()), RGB(0, 0, 0));
    }
    // The tip hid itself (its close button).
    if (Message.Msg == WM_SHOWWINDOW && Message.WParam == 0 && Message.LParam == 0) Hide();
}

void TPexToolTip::SetText(const std::string& Value) {
    if (Value == FText) return;
    FText = Value;
    if (FWindow) FWindow->SetTipText(Value);
}

void TPexToolTip::SetTitle(const std::string& Value) {
    if (Value == FTitle) return;
    FTitle = Value;
    if (FWindow) FWindow->SetTitle(Value, TitleIconOf(FIcon));
}

void TPexToolTip::SetTransparent(bool Value) {
    FTransparent = Value;
    if (!FWindow) return;
    const uint32_t ex = FWindow->WindowExStyle();
    FWindow->SetWindowExStyle(Value ? ex | WS_EX_TRANSPARENT : ex & ~WS_EX_TRANSPARENT);
}

void TPexToolTip::Hide() {
    try {
        if (FWindow) FWindow->TrackActivate(false);
        FVisible = false;
        if (FUtility) KillTimer(FUtility, kHideTimer);
    } catch (...) {
        Application().HandleException(std::current_exception());
    }
}

void TPexToolTip::Show(int X, int Y) {
    Hide();
    if (!FWindow) return;
    FWindow->SetBalloon(FBalloon);
    FWindow->SetCloseButton(FShowCloseButton);
    FWindow->SetTitle(FTitle, TitleIconOf(FIcon));
    FWindow->SetTipText(FText);
    FWindow->TrackActivate(false);
    // Kept on the monitor nearest the point: a tip that would pass its right
    // or bottom edge moves back (above the cursor when it passes the bottom).
    const TMonitor monitor = Screen().MonitorFromPoint(TPoint(X, Y));
    const TRect area = monitor.BoundsRect;
    const TSize text = FWindow->TextExtent(FText);
    const int w = text.cx + 2 * kToolTipTextMargin, h = text.cy + 2 * kToolTipTextMargin;
    bool movedX = false;
    if (X + w > area.Right) {
        X -= X + w - area.Right;
        movedX = true;
    }
    if (Y + h > area.Bottom) {
        TPoint cursor;
        if (!GetCursorPos(cursor)) cursor = TPoint(X, Y);
        Y = cursor.Y - h;
        if (movedX) X = cursor.X - w;
    }
    FWindow->TrackPosition(X, Y);
    FWindow->TrackActivate(true);
    FVisible = true;
    if (FInterval > 0) SetTimer(FUtility, kHideTimer, static_cast<uint32_t>(FInterval));
}
