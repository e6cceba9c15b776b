// TTimer: a component that raises OnTimer every Interval milliseconds, on
// the layer's timers (a hidden window of the thread that made it and
// WM_TIMER), so that it follows the tick clock and fires while that
// thread's queue is pumped (in GUI programs by the application's loop).
// And the layered pop-up window that shows a picture with per-pixel alpha.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Platform/Base/Component.h"
#include "Platform/Gdip/GdiTypes.h"
#include "Platform/Vcl/VclTypes.h"
#include "Platform/Win/WinTypes.h"

class QImage;
class QWidget;

namespace Platform {

class TTimer : public TComponent {
public:
    explicit TTimer(TComponent* AOwner);
    ~TTimer() override;

    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool value);
    // Milliseconds; 0 stops the timer.
    uint32_t Interval() const { return FInterval; }
    void SetInterval(uint32_t value);
    // Setting it (or clearing it) starts (or stops) the timer as Enabled says.
    void SetOnTimer(TNotifyEvent handler);
    const TNotifyEvent& OnTimer() const { return FOnTimer; }

protected:
    virtual void Timer();

private:
    void UpdateTimer();

    bool FEnabled = true;
    uint32_t FInterval = 1000;
    TNotifyEvent FOnTimer;
    HWND FWindow = 0;
    bool FRunning = false;
};

// Whether the desktop blends translucent windows with what lies below them:
// on X11 while a compositing manager holds its selection (_NET_WM_CM_S<n>
// of the screen), on other platforms always.
bool CompositingManagerRunning();

// A layered pop-up window: a frameless tool window that never takes the
// activation or the focus and shows a 32-bit picture with per-pixel alpha.
// Where no compositing manager runs, the window is shaped to the picture's
// visible pixels (alpha from half up) and shows their colours opaque. A
// window with a parent stays above it and goes when the parent goes
// (OnDestroyed tells of that).
class TLayeredWindow {
public:
    explicit TLayeredWindow(QWidget* Parent = nullptr);
    // The window goes at once (without OnDestroyed).
    ~TLayeredWindow();
    TLayeredWindow(const TLayeredWindow&) = delete;
    TLayeredWindow& operator=(const TLayeredWindow&) = delete;

    // The picture (any format; taken as ARGB) with the window's top-left at
    // Pos (screen); the window takes the picture's size.
    void UpdateLayered(const QImage& Picture, const TPoint& Pos);
    void MoveTo(const TPoint& Pos);
    void ShowNoActivate();
    void Hide();
    // False once the window went with its parent.
    bool Exists() const;
    bool Visible() const;
    // True when the window is shaped rather than translucent.
    bool Shaped() const { return FShaped; }
    // The screen rectangle.
    TRect BoundsRect() const;
    void SetCursor(TCursor Cursor);
    // The window's widget while it exists (for the layer and tests).
    QWidget* Widget() const;

    // Window coordinates.
    std::function<void(TMouseButton Button, const TPoint& Pos)> OnMouseDown;
    std::function<void(const TPoint& Pos)> OnMouseMove;
    std::function<void()> OnDestroyed;

private:
    class TWidget;
    struct TLink;
    std::shared_ptr<TLink> FLink;
    bool FShaped = false;
};

} // namespace Platform
