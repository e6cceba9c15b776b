// Controls in the class library's manner, on Qt widgets. Every control is a
// QWidget: a windowless control (TControl) is an alien widget that paints
// nothing itself and takes no mouse input from Qt; its windowed parent
// paints it (WM_PAINT with the parent's DC, moved to the control's origin)
// and hands it the mouse after asking its hit test (CM_HITTEST), so a
// control that answers 0 lets the point through to what lies below it. A
// windowed control (TWinControl) gets Qt's events and turns them into the
// messages the controls handle; once its Handle is asked for, it carries a
// native window and a handle of the layer's window table whose procedure is
// the control's WindowProc, so that posted and sent layer messages reach it
// on the main thread.
//
// Messages: Perform builds a TMessage and calls WindowProc (replaceable; by
// default WndProc), WndProc calls Dispatch, and Dispatch runs the handler
// registered for the number (TMessageTarget), else DefaultHandler.
//
// Everything here runs on the main thread, with a QApplication.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QRect>

#include "Platform/Base/Component.h"
#include "Platform/Gdip/Gdi.h"
#include "Platform/Vcl/Graphics.h"
#include "Platform/Vcl/Messages.h"
#include "Platform/Vcl/VclTypes.h"

class QWidget;
class QPaintEvent;
class QMouseEvent;
class QWheelEvent;
class QKeyEvent;
class QCloseEvent;

namespace Platform {

class TWinControl;
class TControlWidget;
class TPopupMenu;

// The padding of a windowed control: the margins inside its client area
// that aligned children keep free.
class TPadding {
public:
    int Left() const { return FLeft; }
    int Top() const { return FTop; }
    int Right() const { return FRight; }
    int Bottom() const { return FBottom; }
    void SetLeft(int v) { SetBounds(v, FTop, FRight, FBottom); }
    void SetTop(int v) { SetBounds(FLeft, v, FRight, FBottom); }
    void SetRight(int v) { SetBounds(FLeft, FTop, v, FBottom); }
    void SetBottom(int v) { SetBounds(FLeft, FTop, FRight, v); }
    // Sets all four; OnChange runs once when any changed.
    void SetBounds(int left, int top, int right, int bottom);
    // The owner realigns on change; clear it (and put it back) to change the
    // padding without realigning at that moment.
    std::function<void(TPadding* Sender)> OnChange;

private:
    int FLeft = 0, FTop = 0, FRight = 0, FBottom = 0;
};

// Size limits of a control; 0 means no limit.
class TSizeConstraints {
public:
    int MinWidth() const { return FMinWidth; }
    int MinHeight() const { return FMinHeight; }
    int MaxWidth() const { return FMaxWidth; }
    int MaxHeight() const { return FMaxHeight; }
    void SetMinWidth(int v);
    void SetMinHeight(int v);
    void SetMaxWidth(int v);
    void SetMaxHeight(int v);
    // Brings a size within the limits.
    void Apply(int& width, int& height) const;
    std::function<void(TSizeConstraints* Sender)> OnChange;

private:
    void Changed();
    int FMinWidth = 0, FMinHeight = 0, FMaxWidth = 0, FMaxHeight = 0;
};

// What a windowed control's window is made with (styles, class style, caption).
struct TCreateParams {
    std::string Caption;
    uint32_t Style = 0;
    uint32_t ExStyle = 0;
    int X = 0, Y = 0, Width = 0, Height = 0;
    HWND WndParent = 0;
    struct {
        uint32_t style = 0;
    } WindowClass;
};

class TControl : public TComponent, public TMessageTarget {
public:
    // A windowless control.
    explicit TControl(TComponent* AOwner);
    ~TControl() override;

    // --- Messages.
    // The procedure every message to the control goes through; replace it to
    // see messages first (keep the old one to pass them on). Default: WndProc.
    TWndMethod WindowProc;
    LRESULT Perform(UINT Msg, WPARAM WParam = 0, LPARAM LParam = 0);
    // The control's own handling: Dispatch by number.
    virtual void WndProc(TMessage& Message);

    // --- Parent.
    TWinControl* Parent() const { return FParent; }
    virtual void SetParent(TWinControl* AParent);

    // --- Geometry (in the parent's client coordinates; a form's in screen coordinates).
    int Left() const { return FLeft; }
    int Top() const { return FTop; }
    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    void SetLeft(int v) { SetBounds(v, FTop, FWidth, FHeight); }
    void SetTop(int v) { SetBounds(FLeft, v, FWidth, FHeight); }
    void SetWidth(int v) { SetBounds(FLeft, FTop, v, FHeight); }
    void SetHeight(int v) { SetBounds(FLeft, FTop, FWidth, v); }
    // Sends WM_WINDOWPOSCHANGING (which may change the values; constraints
    // apply there), moves the control, then WM_WINDOWPOSCHANGED, WM_MOVE and
    // WM_SIZE (windowed controls), OnResize, and realigns what depends on it.
    virtual void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);
    TRect BoundsRect() const { return Bounds(FLeft, FTop, FWidth, FHeight); }
    void SetBoundsRect(const TRect& r) { SetBounds(r.Left, r.Top, r.Width(), r.Height()); }
    virtual TRect ClientRect() const { return Rect(0, 0, FWidth, FHeight); }
    int ClientWidth() const { return ClientRect().Width(); }
    int ClientHeight() const { return ClientRect().Height(); }
    void SetClientWidth(int v) { SetWidth(v); }
    void SetClientHeight(int v) { SetHeight(v); }
    TPoint ClientOrigin() const { return ClientToScreen(TPoint()); }
    TPoint ClientToScreen(const TPoint& p) const;
    TPoint ScreenToClient(const TPoint& p) const;

    TAlign Align() const { return FAlign; }
    void SetAlign(TAlign value);
    TAnchors Anchors() const { return FAnchors; }
    void SetAnchors(TAnchors value);
    TSizeConstraints& Constraints() { return FConstraints; }
    bool AutoSize() const { return FAutoSize; }
    virtual void SetAutoSize(bool value);
    // With AutoSize: asks CanAutoSize for the size and takes it.
    virtual void AdjustSize();
    // Called once code that builds the control has set its properties.
    virtual void Loaded();

    // --- State.
    bool Visible() const { return FVisible; }
    virtual void SetVisible(bool value);
    void Show() { SetVisible(true); }
    void Hide() { SetVisible(false); }
    // Visible, and every parent up to a form visible too.
    bool Showing() const;
    bool Enabled() const { return FEnabled; }
    virtual void SetEnabled(bool value);
    const std::string& Caption() const { return FText; }
    void SetCaption(const std::string& value) { SetText(value); }
    const std::string& Text() const { return FText; }
    void SetText(const std::string& value);
    TColor Color() const { return FColor; }
    void SetColor(TColor value);
    TFont& Font() { return FFont; }
    const TFont& Font() const { return FFont; }
    TCursor Cursor() const { return FCursor; }
    void SetCursor(TCursor value);
    const std::string& Hint() const { return FHint; }
    void SetHint(const std::string& value) { FHint = value; }
    bool ShowHint() const { return FShowHint; }
    void SetShowHint(bool value) { FShowHint = value; }
    intptr_t Tag() const { return FTag; }
    void SetTag(intptr_t value) { FTag = value; }
    // Shown on WM_CONTEXTMENU (after a right-button release) when its
    // AutoPopup is on; a control without one hands the message to its parent.
    TPopupMenu* PopupMenu() const { return FPopupMenu; }
    void SetPopupMenu(TPopupMenu* value);
    TControlStyle ControlStyle() const { return FControlStyle; }
    void SetControlStyle(TControlStyle value) { FControlStyle = value; }
    TControlState ControlState() const { return FControlState; }
    void SetControlState(TControlState value) { FControlState = value; }

    // --- Painting and order.
    // A windowless control invalidates its bounds in its parent.
    virtual void Invalidate();
    // Paints what is invalid now.
    void Update();
    void Repaint();
    void Refresh() { Repaint(); }
    void BringToFront();
    void SendToBack();

    // Mouse messages go to this control until released, wherever the mouse is.
    bool MouseCapture() const;
    void SetMouseCapture(bool value);

    // --- Events.
    TNotifyEvent OnClick;
    TNotifyEvent OnDblClick;
    TNotifyEvent OnResize;
    TNotifyEvent OnMouseEnter;
    TNotifyEvent OnMouseLeave;
    TMouseEvent OnMouseDown;
    TMouseEvent OnMouseUp;
    TMouseMoveEvent OnMouseMove;
    TMouseWheelEvent OnMouseWheel;
    TCanResizeEvent OnCanResize;

    // The control's widget (for the layer: a web view or an embedded window goes in here).
    QWidget* Widget() const;

protected:
    enum class TKind { Windowless, Windowed, TopLevel };
    TControl(TComponent* AOwner, TKind kind);

    virtual void Click();
    virtual void DblClick();
    virtual void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y);
    virtual void MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y);
    virtual void MouseMove(TShiftState Shift, int X, int Y);
    // True when handled; unhandled wheel messages go on to the parent.
    virtual bool DoMouseWheel(TShiftState Shift, int WheelDelta, const TPoint& MousePos);
    virtual void Resize();
    virtual bool CanResize(int& NewWidth, int& NewHeight);
    virtual bool CanAutoSize(int& NewWidth, int& NewHeight);
    void Notification(TComponent* AComponent, TOperation Operation) override;

    // SetBounds with explicit SetWindowPos flags (SWP_NOMOVE, SWP_NOSIZE,
    // SWP_SHOWWINDOW, SWP_HIDEWINDOW, ...).
    void SetWindowPosition(int ALeft, int ATop, int AWidth, int AHeight, UINT Flags);
    // The widget's visibility follows Visible and the parent.
    virtual void UpdateWidgetVisibility();
    void UpdateAnchorRules();
    bool IsWindowed() const { return FKind != TKind::Windowless; }

private:
    friend class TWinControl;
    friend class TControlWidget;

    void RegisterDefaultHandlers();
    void UpdateWidgetGeometry();
    bool CheckNewSize(int& width, int& height);
    void HandleMouseButton(TMessage& m, TMouseButton button, bool down, bool doubleClick);

    TKind FKind;
    TControlWidget* FWidget = nullptr; // owned
    TWinControl* FParent = nullptr;
    int FLeft = 0, FTop = 0, FWidth = 0, FHeight = 0;
    TAlign FAlign = alNone;
    TAnchors FAnchors{akLeft, akTop};
    // The distances to the parent's edges that the anchors keep, and the
    // parent's client size when they were taken.
    bool FAnchorValid = false;
    int FAnchorLeft = 0, FAnchorTop = 0, FAnchorRight = 0, FAnchorBottom = 0;
    int FAnchorWidth = 0, FAnchorHeight = 0, FAnchorParentWidth = 0, FAnchorParentHeight = 0;
    TSizeConstraints FConstraints;
    bool FAutoSize = false;
    bool FAdjustingSize = false;
    bool FVisible = true;
    bool FEnabled = true;
    std::string FText;
    TColor FColor = clBtnFace;
    TFont FFont;
    TCursor FCursor = crDefault;
    std::string FHint;
    bool FShowHint = false;
    intptr_t FTag = 0;
    TPopupMenu* FPopupMenu = nullptr;
    TControlStyle FControlStyle{csCaptureMouse, csClickEvents, csSetCaption, csDoubleClicks};
    TControlState FControlState;
};

class TWinControl : public TControl {
public:
    explicit TWinControl(TComponent* AOwner);
    ~TWinControl() override;

    // --- Children: windowless ones first (in their order), then windowed ones.
    int ControlCount() const { return static_cast<int>(FControls.size()); }
    TControl* Controls(int Index) const { return FControls.at(static_cast<size_t>(Index)); }
    const std::vector<TControl*>& ControlList() const { return FControls; }
    // The top-most child at Pos (client coordinates) that is visible,
    // enabled (unless AllowDisabled) and whose hit test answers non-zero;
    // windowed children only with AllowWinControls.
    TControl* ControlAtPos(const TPoint& Pos, bool AllowDisabled, bool AllowWinControls = false);
    // Sends the message to each child in turn until one answers non-zero.
    void Broadcast(TMessage& Message);
    bool ContainsControl(const TControl* Control) const;

    // --- Layout.
    TPadding& Padding() { return FPadding; }
    void DisableAlign() { ++FAlignLevel; }
    void EnableAlign();
    bool AlignDisabled() const { return FAlignLevel > 0; }
    // Lays the children out by Align and Anchors (later, while disabled).
    void Realign();
    void Loaded() override;

    // --- The window.
    // The handle in the layer's window table; asking for it gives the
    // control a native window (WM_CREATE follows).
    HWND Handle();
    bool HandleAllocated() const { return FHandle != 0; }
    void HandleNeeded() { Handle(); }
    // A window of another component or process that this control's window is a child of (X11).
    HWND ParentWindow() const { return FParentWindow; }
    void SetParentWindow(HWND value);

    bool Focused() const;
    virtual void SetFocus();
    bool CanFocus() const;
    // A top-level window maximised takes the place its WM_GETMINMAXINFO
    // gives (by default the work area of its monitor) before the window
    // manager is asked; without one that is the only place it gets. Restored,
    // it takes its bounds from before. Other controls only change state.
    void ShowMaximizedPlaced();
    void ShowNormalPlaced();
    bool TabStop() const { return FTabStop; }
    void SetTabStop(bool value);
    bool DoubleBuffered() const { return FDoubleBuffered; }
    // Qt paints every widget double-buffered; kept for the callers.
    void SetDoubleBuffered(bool value) { FDoubleBuffered = value; }

    // Window styles (GWL_STYLE, GWL_EXSTYLE, the class style). On a top-level
    // window, caption and frame bits choose a framed or frameless window,
    // WS_EX_TOOLWINDOW a tool window, WS_EX_TOPMOST stays on top,
    // WS_EX_TRANSPARENT lets the mouse through (a transparent child window
    // still takes it).
    uint32_t WindowStyle();
    void SetWindowStyle(uint32_t style);
    uint32_t WindowExStyle();
    void SetWindowExStyle(uint32_t exStyle);
    uint32_t ClassStyle();
    void SetClassStyle(uint32_t classStyle);
    // The window's shape; nullptr restores the whole rectangle.
    void SetWindowRegion(const TRgn* region, bool redraw);

    // Paints the control and its children into DC with its top-left at (X, Y).
    void PaintTo(TDC& DC, int X, int Y);
    // Paints the windowless children into DC (from First, or all), each
    // moved to its origin and clipped to its bounds.
    void PaintControls(TDC& DC, TControl* First = nullptr);

    TKeyEvent OnKeyDown;
    TKeyEvent OnKeyUp;
    TKeyPressEvent OnKeyPress;
    TNotifyEvent OnEnter;
    TNotifyEvent OnExit;

protected:
    TWinControl(TComponent* AOwner, TKind kind);

    virtual void CreateParams(TCreateParams& Params);
    virtual void AlignControls(TControl* AControl, TRect& Rect);
    virtual void AdjustClientRect(TRect& Rect);
    bool CanAutoSize(int& NewWidth, int& NewHeight) override;
    // The control's own painting after the background (WM_PAINT's default).
    virtual void PaintWindow(TDC& DC);
    virtual void KeyDown(uint16_t& Key, TShiftState Shift);
    virtual void KeyUp(uint16_t& Key, TShiftState Shift);
    virtual void KeyPress(char16_t& Key);
    virtual void DoEnter();
    virtual void DoExit();
    // Window flags from the styles (top-level windows).
    void ApplyWindowStyles();
    // Makes the styles anew from CreateParams (after a property they depend
    // on changed) and, when the window exists, sends WM_CREATE again, as a
    // recreated window would get it.
    void RecreateWnd();
    // The window's life: CreateWnd makes the native window and its handle
    // (WM_CREATE follows) when Handle is first asked for; DestroyWnd takes
    // them away again. Overrides call the base and then publish or forget
    // the handle (a message filter that swallows WM_CREATE leaves this as the
    // one place to learn of it). A form's DestroyWnd runs while the form is
    // still whole (see TCustomForm::DoDestroy); another control's runs from
    // ~TWinControl unless its own destructor calls DestroyHandle first. Once
    // the handle is gone, nothing posted or sent to it reaches the control.
    virtual void CreateWnd();
    virtual void DestroyWnd();
    void DestroyHandle();
    void UpdateWidgetVisibility() override;
    // Runs the sizing (edge 1..8, WMSZ_*) or moving (edge 0) loop with the
    // mouse until the button is released, sending WM_SIZING or WM_MOVING.
    void RunSizeMoveLoop(int edge);

private:
    friend class TControl;
    friend class TControlWidget;

    void RegisterWinHandlers();
    void EnsureParams();
    void InsertControl(TControl* control);
    void RemoveControl(TControl* control);
    void ChildChanged(TControl* child, bool alignRelevant);
    void ApplyAnchors();

    // Qt's events, turned into messages.
    void QtPaint(QPaintEvent* event);
    void QtMouse(QMouseEvent* event, int kind);
    void QtWheel(QWheelEvent* event);
    void QtKey(QKeyEvent* event, bool down);
    void QtResized();
    void QtMoved();
    void QtLeave();
    void QtClose(QCloseEvent* event);
    void QtFocus(bool in);
    void QtActivation(bool active);
    void QtWindowState();
    // The window manager asks for a new state (minimised, maximised,
    // normal): true when the control takes the request as a system command.
    bool QtWindowStateRequest(int requestedStates);
    TControl* MouseTarget(const TPoint& screen, LRESULT& hitTest);
    TWinControl* WindowBelow(const TPoint& screen);

    std::vector<TControl*> FControls;
    // The bounds of a top-level window before it was maximised (invalid when it is not).
    QRect FNormalPlace;
    TPadding FPadding;
    int FAlignLevel = 0;
    bool FAlignPending = false;
    bool FAligning = false;
    HWND FHandle = 0;
    HWND FParentWindow = 0;
    bool FParamsMade = false;
    uint32_t FStyle = 0;
    uint32_t FExStyle = 0;
    uint32_t FClassStyle = 0;
    bool FTabStop = false;
    bool FDoubleBuffered = false;
};

// The windowed control of this process that a handle stands for, else nullptr.
TWinControl* FindControl(HWND handle);
// The control that holds the mouse (from a press to the release, or by MouseCapture), if any.
TControl* CaptureControl();
// Sets the mouse cursor shape over the window whose WM_SETCURSOR is being
// handled (else over the window under the mouse).
void SetCursor(TCursor cursor);
// Keys: the high bit (0x8000) is set while the key is down. GetKeyState
// answers as of the input handled last, GetAsyncKeyState as of now; Shift,
// Ctrl, Alt and the mouse buttons come from Qt, other keys from the key
// messages of this process's windows.
int16_t GetKeyState(int vk);
int16_t GetAsyncKeyState(int vk);
// For the layer: a key went down or up in one of our windows.
void NoteKeyState(uint16_t vk, bool down);
// The windowed control of this process under a screen point (the class
// library's FindVCLWindow), and the control under it, windowless ones
// included (what lies "under the cursor" for hints and drops).
TWinControl* FindVCLWindow(const TPoint& screen);
TControl* FindControlAtPos(const TPoint& screen);
// Where exceptions that escape a control's handling of a Qt event go
// (Application.HandleException).
void HandleControlException(std::exception_ptr exception);
// Runs f, a control's handling of a Qt event or a handler of its owner run
// from Qt's loop; what it raises goes to HandleControlException, since
// nothing above Qt's call could catch it.
template <class F> void CallGuarded(F&& f) {
    try {
        f();
    } catch (...) {
        HandleControlException(std::current_exception());
    }
}

} // namespace Platform
