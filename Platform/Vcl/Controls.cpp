#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/ForeignWindows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QWheelEvent>
#include <QWindow>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Thread.h"
#include "Platform/Gdip/Rounding.h"
#include "Platform/Vcl/ControlWidget.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/Menus.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/WindowTable.h"

namespace Platform {

namespace {

// Nesting of windows that HTTRANSPARENT may pass a point through.
constexpr int kMaxHitTestHops = 64;
constexpr int kSizeEdgeOffset = 9; // HTLEFT..HTBOTTOMRIGHT - 9 = WMSZ_LEFT..WMSZ_BOTTOMRIGHT
constexpr WPARAM kSysCommandMask = 0xFFF0;

std::unordered_map<HWND, TWinControl*>& HandleMap() {
    static std::unordered_map<HWND, TWinControl*> map;
    return map;
}

// Where the mouse goes: the control that holds it from a press to the
// release (or by MouseCapture), the control under it, and the widget whose
// WM_SETCURSOR is being handled.
struct TMouseRouting {
    TControl* capture = nullptr;
    bool explicitCapture = false;
    QPointer<QWidget> grabbed;
    TControl* hover = nullptr;
    QWidget* cursorWidget = nullptr;
    TPoint lastScreen;
};

TMouseRouting& Mouse() {
    static TMouseRouting routing;
    return routing;
}

void ReleaseGrab() {
    TMouseRouting& mr = Mouse();
    if (mr.grabbed) mr.grabbed->releaseMouse();
    mr.grabbed = nullptr;
}

WPARAM KeysOf(Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers) {
    WPARAM keys = 0;
    if (buttons & Qt::LeftButton) keys |= MK_LBUTTON;
    if (buttons & Qt::RightButton) keys |= MK_RBUTTON;
    if (buttons & Qt::MiddleButton) keys |= MK_MBUTTON;
    if (modifiers & Qt::ShiftModifier) keys |= MK_SHIFT;
    if (modifiers & Qt::ControlModifier) keys |= MK_CONTROL;
    return keys;
}

TShiftState ShiftFromKeys(WPARAM keys) {
    TShiftState s;
    if (keys & MK_SHIFT) s.Include(ssShift);
    if (keys & MK_CONTROL) s.Include(ssCtrl);
    if (keys & MK_LBUTTON) s.Include(ssLeft);
    if (keys & MK_RBUTTON) s.Include(ssRight);
    if (keys & MK_MBUTTON) s.Include(ssMiddle);
    if (QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier) s.Include(ssAlt);
    return s;
}

TShiftState KeyboardShift() {
    const Qt::KeyboardModifiers m = QGuiApplication::queryKeyboardModifiers();
    TShiftState s;
    if (m & Qt::ShiftModifier) s.Include(ssShift);
    if (m & Qt::ControlModifier) s.Include(ssCtrl);
    if (m & Qt::AltModifier) s.Include(ssAlt);
    return s;
}

bool ButtonOf(Qt::MouseButton b, TMouseButton& out) {
    switch (b) {
    case Qt::LeftButton:
        out = mbLeft;
        return true;
    case Qt::RightButton:
        out = mbRight;
        return true;
    case Qt::MiddleButton:
        out = mbMiddle;
        return true;
    default:
        return false;
    }
}

UINT ButtonMessage(TMouseButton b, int kind) {
    static constexpr UINT table[3][3] = {{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK},
                                         {WM_RBUTTONDOWN, WM_RBUTTONUP, WM_RBUTTONDBLCLK},
                                         {WM_MBUTTONDOWN, WM_MBUTTONUP, WM_MBUTTONDBLCLK}};
    return table[b][kind];
}

UINT NcButtonMessage(TMouseButton b, bool down, bool dbl) {
    if (b == mbLeft) return dbl ? WM_NCLBUTTONDBLCLK : down ? WM_NCLBUTTONDOWN : WM_NCLBUTTONUP;
    if (b == mbRight) return down ? WM_NCRBUTTONDOWN : WM_NCRBUTTONUP;
    return down ? WM_NCMBUTTONDOWN : WM_NCMBUTTONUP;
}

} // namespace

Qt::CursorShape CursorShapeOf(int c) {
    switch (c) {
    case crNone:
        return Qt::BlankCursor;
    case crCross:
        return Qt::CrossCursor;
    case crIBeam:
        return Qt::IBeamCursor;
    case crSizeNESW:
        return Qt::SizeBDiagCursor;
    case crSizeNS:
        return Qt::SizeVerCursor;
    case crSizeNWSE:
        return Qt::SizeFDiagCursor;
    case crSizeWE:
        return Qt::SizeHorCursor;
    case crUpArrow:
        return Qt::UpArrowCursor;
    case crHourGlass:
    case crSQLWait:
        return Qt::WaitCursor;
    case crDrag:
    case crMultiDrag:
        return Qt::DragCopyCursor;
    case crNoDrop:
    case crNo:
        return Qt::ForbiddenCursor;
    case crHSplit:
        return Qt::SplitHCursor;
    case crVSplit:
        return Qt::SplitVCursor;
    case crAppStart:
        return Qt::BusyCursor;
    case crHelp:
        return Qt::WhatsThisCursor;
    case crHandPoint:
        return Qt::PointingHandCursor;
    case crSizeAll:
        return Qt::SizeAllCursor;
    default:
        return Qt::ArrowCursor;
    }
}

namespace {

uint16_t VirtualKeyOf(const QKeyEvent* e) {
    const int k = e->key();
    if (k >= Qt::Key_A && k <= Qt::Key_Z) return static_cast<uint16_t>(k);
    if (k >= Qt::Key_0 && k <= Qt::Key_9) {
        if (e->modifiers() & Qt::KeypadModifier) return static_cast<uint16_t>(VK_NUMPAD0 + (k - Qt::Key_0));
        return static_cast<uint16_t>(k);
    }
    if (k >= Qt::Key_F1 && k <= Qt::Key_F24) return static_cast<uint16_t>(VK_F1 + (k - Qt::Key_F1));
    switch (k) {
    case Qt::Key_Escape:
        return VK_ESCAPE;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return VK_TAB;
    case Qt::Key_Backspace:
        return VK_BACK;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return VK_RETURN;
    case Qt::Key_Insert:
        return VK_INSERT;
    case Qt::Key_Delete:
        return VK_DELETE;
    case Qt::Key_Pause:
        return VK_PAUSE;
    case Qt::Key_Print:
        return VK_SNAPSHOT;
    case Qt::Key_Home:
        return VK_HOME;
    case Qt::Key_End:
        return VK_END;
    case Qt::Key_Left:
        return VK_LEFT;
    case Qt::Key_Up:
        return VK_UP;
    case Qt::Key_Right:
        return VK_RIGHT;
    case Qt::Key_Down:
        return VK_DOWN;
    case Qt::Key_PageUp:
        return VK_PRIOR;
    case Qt::Key_PageDown:
        return VK_NEXT;
    case Qt::Key_Shift:
        return VK_SHIFT;
    case Qt::Key_Control:
        return VK_CONTROL;
    case Qt::Key_Alt:
        return VK_MENU;
    case Qt::Key_Meta:
        return VK_LWIN;
    case Qt::Key_CapsLock:
        return VK_CAPITAL;
    case Qt::Key_NumLock:
        return VK_NUMLOCK;
    case Qt::Key_ScrollLock:
        return VK_SCROLL;
    case Qt::Key_Space:
        return VK_SPACE;
    case Qt::Key_Menu:
        return VK_APPS;
    case Qt::Key_Asterisk:
        return VK_MULTIPLY;
    case Qt::Key_Plus:
        return VK_ADD;
    case Qt::Key_Minus:
        return VK_SUBTRACT;
    case Qt::Key_Slash:
        return VK_DIVIDE;
    default:
        return 0;
    }
}

// The DLGC_ bit that keeps a key from being a dialog key; 0 for other keys.
LRESULT DialogKeyMask(uint16_t vk) {
    switch (vk) {
    case VK_TAB:
        return DLGC_WANTTAB;
    case VK_LEFT:
    case VK_RIGHT:
    case VK_UP:
    case VK_DOWN:
        return DLGC_WANTARROWS;
    case VK_RETURN:
    case VK_EXECUTE:
    case VK_ESCAPE:
    case VK_CANCEL:
        return DLGC_WANTALLKEYS;
    default:
        return 0;
    }
}

TWinControl* WindowedOf(TControl* c) {
    if (auto* w = dynamic_cast<TWinControl*>(c)) return w;
    return c->Parent();
}

void Deliver(TControl* c, UINT msg, WPARAM keys, const TPoint& screen) {
    c->Perform(msg, keys, PointToLParam(c->ScreenToClient(screen)));
}

void SetHover(TControl* now) {
    TMouseRouting& mr = Mouse();
    if (mr.capture || now == mr.hover) return;
    TControl* old = mr.hover;
    mr.hover = now;
    if (old) old->Perform(CM_MOUSELEAVE);
    if (now && mr.hover == now) now->Perform(CM_MOUSEENTER);
    if (mr.hover == now) Application().HintMouseMessage(now);
}

// Moves a window with the mouse (edge 0) or sizes it by an edge until the
// button is released; Escape puts it back.
class TSizeMoveFilter : public QObject {
public:
    TSizeMoveFilter(TWinControl* control, int edge, QEventLoop* loop, std::function<void(TRect&)> step)
        : FEdge(edge), FLoop(loop), FStep(std::move(step)), FStart(control->BoundsRect()),
          FCursor(QCursor::pos()) {}
    TRect Start() const { return FStart; }

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        switch (e->type()) {
        case QEvent::MouseMove: {
            const QPoint d = static_cast<QMouseEvent*>(e)->globalPosition().toPoint() - FCursor;
            TRect r = FStart;
            if (FEdge == 0) r = OffsetRect(r, d.x(), d.y());
            if (FEdge == WMSZ_LEFT || FEdge == WMSZ_TOPLEFT || FEdge == WMSZ_BOTTOMLEFT) r.Left += d.x();
            if (FEdge == WMSZ_RIGHT || FEdge == WMSZ_TOPRIGHT || FEdge == WMSZ_BOTTOMRIGHT) r.Right += d.x();
            if (FEdge == WMSZ_TOP || FEdge == WMSZ_TOPLEFT || FEdge == WMSZ_TOPRIGHT) r.Top += d.y();
            if (FEdge == WMSZ_BOTTOM || FEdge == WMSZ_BOTTOMLEFT || FEdge == WMSZ_BOTTOMRIGHT)
                r.Bottom += d.y();
            FStep(r);
            return true;
        }
        case QEvent::MouseButtonRelease:
            FLoop->quit();
            return true;
        case QEvent::KeyPress:
            if (static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape) {
                TRect r = FStart;
                FStep(r);
                FLoop->quit();
            }
            return true;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            return true;
        default:
            return false;
        }
    }

private:
    int FEdge;
    QEventLoop* FLoop;
    std::function<void(TRect&)> FStep;
    TRect FStart;
    QPoint FCursor;
};

} // namespace

// --- TPadding, TSizeConstraints ---------------------------------------------------------

void TPadding::SetBounds(int left, int top, int right, int bottom) {
    if (left == FLeft && top == FTop && right == FRight && bottom == FBottom) return;
    FLeft = left;
    FTop = top;
    FRight = right;
    FBottom = bottom;
    if (OnChange) OnChange(this);
}

void TSizeConstraints::Changed() {
    if (OnChange) OnChange(this);
}

void TSizeConstraints::SetMinWidth(int v) {
    if (v == FMinWidth) return;
    FMinWidth = std::max(0, v);
    Changed();
}

void TSizeConstraints::SetMinHeight(int v) {
    if (v == FMinHeight) return;
    FMinHeight = std::max(0, v);
    Changed();
}

void TSizeConstraints::SetMaxWidth(int v) {
    if (v == FMaxWidth) return;
    FMaxWidth = std::max(0, v);
    Changed();
}

void TSizeConstraints::SetMaxHeight(int v) {
    if (v == FMaxHeight) return;
    FMaxHeight = std::max(0, v);
    Changed();
}

void TSizeConstraints::Apply(int& width, int& height) const {
    if (FMaxWidth > 0 && width > FMaxWidth) width = FMaxWidth;
    if (FMaxHeight > 0 && height > FMaxHeight) height = FMaxHeight;
    if (width < FMinWidth) width = FMinWidth;
    if (height < FMinHeight) height = FMinHeight;
}

// --- TControl -------------------------------------------------------------------------------

TControl::TControl(TComponent* AOwner) : TControl(AOwner, TKind::Windowless) {}

TControl::TControl(TComponent* AOwner, TKind kind) : TComponent(AOwner), FKind(kind) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        throw Exception("Controls need a QApplication on the main thread");
    if (!IsMainThread()) throw Exception("Controls are made on the main thread only");
    Application().Initialize();
    FWidget = new TControlWidget(this, kind != TKind::Windowless, kind == TKind::TopLevel);
    FWidget->hide();
    WindowProc = [this](TMessage& m) { WndProc(m); };
    FFont.OnChange = [this](TFont*) {
        Perform(CM_FONTCHANGED);
        Invalidate();
    };
    FConstraints.OnChange = [this](TSizeConstraints*) {
        if (FKind == TKind::TopLevel) {
            FWidget->setMinimumSize(FConstraints.MinWidth(), FConstraints.MinHeight());
            FWidget->setMaximumSize(FConstraints.MaxWidth() > 0 ? FConstraints.MaxWidth() : QWIDGETSIZE_MAX,
                                    FConstraints.MaxHeight() > 0 ? FConstraints.MaxHeight()
                                                                 : QWIDGETSIZE_MAX);
        }
        SetBounds(FLeft, FTop, FWidth, FHeight);
    };
    RegisterDefaultHandlers();
}

TControl::~TControl() {
    Destroying();
    TMouseRouting& mr = Mouse();
    if (mr.capture == this) {
        mr.capture = nullptr;
        mr.explicitCapture = false;
        ReleaseGrab();
    }
    if (mr.hover == this) mr.hover = nullptr;
    // Owned components go while the control is still whole.
    for (;;) {
        std::vector<TComponent*> owned = Components();
        if (owned.empty()) break;
        delete owned.back();
    }
    if (FParent) FParent->RemoveControl(this);
    FWidget->Detach();
    delete FWidget;
    FWidget = nullptr;
}

QWidget* TControl::Widget() const {
    return FWidget;
}

LRESULT TControl::Perform(UINT Msg, WPARAM WParam, LPARAM LParam) {
    TMessage m{Msg, WParam, LParam, 0};
    if (WindowProc)
        WindowProc(m);
    else
        WndProc(m);
    return m.Result;
}

void TControl::WndProc(TMessage& Message) {
    Dispatch(Message);
}

void TControl::RegisterDefaultHandlers() {
    SetMessageHandler(WM_CONTEXTMENU, [this](TMessage& m) {
        if (FPopupMenu && FPopupMenu->AutoPopup) {
            TPoint at = LParamToPoint(m.LParam);
            if (at.X == -1 && at.Y == -1) at = ClientToScreen(TPoint(0, 0));
            FPopupMenu->PopupComponent = this;
            FPopupMenu->Popup(at.X, at.Y);
            m.Result = 1;
            return;
        }
        if (FParent) m.Result = FParent->Perform(WM_CONTEXTMENU, m.WParam, m.LParam);
    });
    const struct {
        UINT msg;
        TMouseButton button;
        bool down;
        bool dbl;
    } buttons[] = {
        {WM_LBUTTONDOWN, mbLeft, true, false},    {WM_LBUTTONUP, mbLeft, false, false},
        {WM_LBUTTONDBLCLK, mbLeft, true, true},   {WM_RBUTTONDOWN, mbRight, true, false},
        {WM_RBUTTONUP, mbRight, false, false},    {WM_RBUTTONDBLCLK, mbRight, true, true},
        {WM_MBUTTONDOWN, mbMiddle, true, false},  {WM_MBUTTONUP, mbMiddle, false, false},
        {WM_MBUTTONDBLCLK, mbMiddle, true, true},
    };
    for (const auto& b : buttons)
        SetMessageHandler(b.msg, [this, b](TMessage& m) { HandleMouseButton(m, b.button, b.down, b.dbl); });
    SetMessageHandler(WM_MOUSEMOVE, [this](TMessage& m) {
        const TPoint p = LParamToPoint(m.LParam);
        MouseMove(ShiftFromKeys(m.WParam), p.X, p.Y);
    });
    SetMessageHandler(WM_MOUSEWHEEL, [this](TMessage& m) {
        const TPoint screen = LParamToPoint(m.LParam);
        if (DoMouseWheel(ShiftFromKeys(LOWORD(m.WParam)), GET_WHEEL_DELTA_WPARAM(m.WParam), screen))
            m.Result = 1;
        else if (FParent)
            m.Result = FParent->Perform(WM_MOUSEWHEEL, m.WParam, m.LParam);
    });
    SetMessageHandler(CM_MOUSEENTER, [this](TMessage&) {
        if (OnMouseEnter) OnMouseEnter(this);
    });
    SetMessageHandler(CM_MOUSELEAVE, [this](TMessage&) {
        if (OnMouseLeave) OnMouseLeave(this);
    });
    SetMessageHandler(CM_HITTEST, [](TMessage& m) { m.Result = HTCLIENT; });
    SetMessageHandler(WM_WINDOWPOSCHANGING, [this](TMessage& m) {
        auto* wp = reinterpret_cast<WINDOWPOS*>(m.LParam);
        if (wp && !(wp->flags & SWP_NOSIZE)) FConstraints.Apply(wp->cx, wp->cy);
    });
}

void TControl::HandleMouseButton(TMessage& m, TMouseButton button, bool down, bool doubleClick) {
    const TPoint p = LParamToPoint(m.LParam);
    TShiftState shift = ShiftFromKeys(m.WParam);
    if (down) {
        if (button == mbLeft) {
            FControlState.Include(csLButtonDown);
            if (FControlStyle.Contains(csClickEvents) && !doubleClick) FControlState.Include(csClicked);
        }
        if (doubleClick) {
            shift.Include(ssDouble);
            if (FControlStyle.Contains(csClickEvents)) DblClick();
        }
        MouseDown(button, shift, p.X, p.Y);
        return;
    }
    if (button == mbLeft) {
        const bool clicked = FControlState.Contains(csClicked);
        FControlState.Exclude(csLButtonDown).Exclude(csClicked);
        if (clicked && ClientRect().Contains(p)) Click();
    }
    QPointer<QWidget> alive(FWidget);
    MouseUp(button, shift, p.X, p.Y);
    if (button == mbRight && alive) Perform(WM_CONTEXTMENU, 0, PointToLParam(ClientToScreen(p)));
}

void TControl::SetPopupMenu(TPopupMenu* value) {
    if (value == FPopupMenu) return;
    if (FPopupMenu) RemoveFreeNotification(FPopupMenu);
    FPopupMenu = value;
    if (value) FreeNotification(value);
}

void TControl::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent == FPopupMenu) FPopupMenu = nullptr;
}

void TControl::Click() {
    if (OnClick) OnClick(this);
}

void TControl::DblClick() {
    if (OnDblClick) OnDblClick(this);
}

void TControl::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
    if (OnMouseDown) OnMouseDown(this, Button, Shift, X, Y);
}

void TControl::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) {
    if (OnMouseUp) OnMouseUp(this, Button, Shift, X, Y);
}

void TControl::MouseMove(TShiftState Shift, int X, int Y) {
    if (OnMouseMove) OnMouseMove(this, Shift, X, Y);
}

bool TControl::DoMouseWheel(TShiftState Shift, int WheelDelta, const TPoint& MousePos) {
    bool handled = false;
    if (OnMouseWheel) OnMouseWheel(this, Shift, WheelDelta, MousePos, handled);
    return handled;
}

void TControl::Resize() {
    if (OnResize) OnResize(this);
}

bool TControl::CanResize(int&, int&) {
    return true;
}

bool TControl::CanAutoSize(int&, int&) {
    return false;
}

bool TControl::CheckNewSize(int& width, int& height) {
    bool resize = CanResize(width, height);
    if (OnCanResize) OnCanResize(this, width, height, resize);
    return resize;
}

void TControl::SetParent(TWinControl* AParent) {
    if (AParent == FParent) return;
    if (AParent == this) throw Exception("A control cannot have itself as its parent");
    if (auto* self = dynamic_cast<TWinControl*>(this); self && AParent && self->ContainsControl(AParent))
        throw Exception("A control cannot have itself as its parent");
    if (FParent) FParent->RemoveControl(this);
    if (AParent) AParent->InsertControl(this);
    const Qt::WindowFlags flags = FKind == TKind::TopLevel && !AParent ? FWidget->windowFlags() | Qt::Window
                                                                       : Qt::WindowFlags(Qt::Widget);
    FWidget->setParent(AParent ? AParent->FWidget : nullptr, flags);
    UpdateWidgetGeometry();
    UpdateWidgetVisibility();
    UpdateAnchorRules();
    if (AParent) AParent->ChildChanged(this, true);
}

void TControl::UpdateWidgetGeometry() {
    FWidget->setGeometry(FLeft, FTop, FWidth, FHeight);
}

void TControl::UpdateWidgetVisibility() {
    FWidget->setVisible(FVisible && FParent != nullptr);
}

void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
    SetWindowPosition(ALeft, ATop, AWidth, AHeight, SWP_NOZORDER | SWP_NOACTIVATE);
}

void TControl::SetWindowPosition(int ALeft, int ATop, int AWidth, int AHeight, UINT Flags) {
    if (!(Flags & SWP_NOSIZE) && !CheckNewSize(AWidth, AHeight)) {
        AWidth = FWidth;
        AHeight = FHeight;
    }
    auto* self = dynamic_cast<TWinControl*>(this);
    WINDOWPOS wp{self ? self->FHandle : 0, 0, ALeft, ATop, AWidth, AHeight, Flags};
    Perform(WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&wp));
    const int l = (wp.flags & SWP_NOMOVE) ? FLeft : wp.x;
    const int t = (wp.flags & SWP_NOMOVE) ? FTop : wp.y;
    const int w = (wp.flags & SWP_NOSIZE) ? FWidth : std::max(0, wp.cx);
    const int h = (wp.flags & SWP_NOSIZE) ? FHeight : std::max(0, wp.cy);
    const bool moved = l != FLeft || t != FTop;
    const bool sized = w != FWidth || h != FHeight;
    if (moved || sized) {
        const TRect old = BoundsRect();
        FLeft = l;
        FTop = t;
        FWidth = w;
        FHeight = h;
        UpdateWidgetGeometry();
        if (!IsWindowed() && FParent && FVisible) {
            FParent->FWidget->update(QRect(old.Left, old.Top, old.Width(), old.Height()));
            Invalidate();
        }
        Perform(WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&wp));
        if (IsWindowed() && moved) Perform(WM_MOVE, 0, MAKELPARAM(FLeft, FTop));
        if (IsWindowed() && sized) Perform(WM_SIZE, SIZE_RESTORED, MAKELPARAM(FWidth, FHeight));
        if (!FParent || !FParent->FAligning) UpdateAnchorRules();
        if (sized) {
            if (self) self->Realign();
            Resize();
        }
        if (FParent) FParent->ChildChanged(this, FAlign != alNone);
    }
    if (Flags & SWP_HIDEWINDOW) FWidget->hide();
    if (Flags & SWP_SHOWWINDOW) {
        FWidget->setAttribute(Qt::WA_ShowWithoutActivating, (Flags & SWP_NOACTIVATE) != 0);
        FWidget->show();
    }
}

void TControl::UpdateAnchorRules() {
    if (!FParent) {
        FAnchorValid = false;
        return;
    }
    const int pw = FParent->ClientWidth(), ph = FParent->ClientHeight();
    FAnchorLeft = FLeft;
    FAnchorTop = FTop;
    FAnchorWidth = FWidth;
    FAnchorHeight = FHeight;
    FAnchorRight = pw - FLeft - FWidth;
    FAnchorBottom = ph - FTop - FHeight;
    FAnchorParentWidth = pw;
    FAnchorParentHeight = ph;
    FAnchorValid = true;
}

void TControl::SetAlign(TAlign value) {
    if (value == FAlign) return;
    FAlign = value;
    if (FParent) FParent->ChildChanged(this, true);
}

void TControl::SetAnchors(TAnchors value) {
    if (value == FAnchors) return;
    FAnchors = value;
    UpdateAnchorRules();
}

void TControl::SetAutoSize(bool value) {
    if (value == FAutoSize) return;
    FAutoSize = value;
    if (value) AdjustSize();
}

void TControl::AdjustSize() {
    if (!FAutoSize || FAdjustingSize || IsDestroying()) return;
    int w = FWidth, h = FHeight;
    if (!CanAutoSize(w, h) || (w == FWidth && h == FHeight)) return;
    FAdjustingSize = true;
    try {
        SetBounds(FLeft, FTop, w, h);
    } catch (...) {
        FAdjustingSize = false;
        throw;
    }
    FAdjustingSize = false;
}

void TControl::Loaded() {
    UpdateAnchorRules();
    AdjustSize();
}

TPoint TControl::ClientToScreen(const TPoint& p) const {
    if (IsWindowed()) {
        const QPoint g = FWidget->mapToGlobal(QPoint(p.X, p.Y));
        return {g.x(), g.y()};
    }
    if (FParent) return FParent->ClientToScreen({p.X + FLeft, p.Y + FTop});
    return {p.X + FLeft, p.Y + FTop};
}

TPoint TControl::ScreenToClient(const TPoint& p) const {
    const TPoint origin = ClientToScreen(TPoint());
    return {p.X - origin.X, p.Y - origin.Y};
}

void TControl::SetVisible(bool value) {
    if (value == FVisible) return;
    FVisible = value;
    UpdateWidgetVisibility();
    Perform(CM_VISIBLECHANGED, value ? 1 : 0);
    if (!IsWindowed() && FParent) FParent->FWidget->update(QRect(FLeft, FTop, FWidth, FHeight));
    if (FParent) FParent->ChildChanged(this, FAlign != alNone);
}

bool TControl::Showing() const {
    if (!FVisible) return false;
    if (FParent) return FParent->Showing();
    return FKind == TKind::TopLevel && FWidget->isVisible();
}

void TControl::SetEnabled(bool value) {
    if (value == FEnabled) return;
    FEnabled = value;
    FWidget->setEnabled(value);
    Perform(CM_ENABLEDCHANGED);
    Invalidate();
}

void TControl::SetText(const std::string& value) {
    if (value == FText) return;
    FText = value;
    if (FKind == TKind::TopLevel) FWidget->setWindowTitle(QString::fromStdString(value));
    Perform(CM_TEXTCHANGED);
}

void TControl::SetColor(TColor value) {
    if (value == FColor) return;
    FColor = value;
    Perform(CM_COLORCHANGED);
    Invalidate();
}

void TControl::SetCursor(TCursor value) {
    if (value == FCursor) return;
    FCursor = value;
    Perform(CM_CURSORCHANGED);
}

void TControl::Invalidate() {
    if (IsWindowed()) {
        FWidget->update();
        return;
    }
    if (FVisible && FParent) FParent->FWidget->update(QRect(FLeft, FTop, FWidth, FHeight));
}

void TControl::Update() {
    if (IsWindowed()) {
        if (FWidget->isVisible()) FWidget->repaint();
    } else if (FParent) {
        FParent->Update();
    }
}

void TControl::Repaint() {
    if (IsWindowed()) {
        if (FWidget->isVisible()) FWidget->repaint();
    } else if (FParent && FVisible && FParent->FWidget->isVisible()) {
        FParent->FWidget->repaint(QRect(FLeft, FTop, FWidth, FHeight));
    }
}

void TControl::BringToFront() {
    if (FParent) {
        auto& list = FParent->FControls;
        list.erase(std::find(list.begin(), list.end(), this));
        if (IsWindowed()) {
            list.push_back(this);
        } else {
            auto firstWindowed =
                std::find_if(list.begin(), list.end(), [](TControl* c) { return c->IsWindowed(); });
            list.insert(firstWindowed, this);
        }
    }
    FWidget->raise();
    if (FKind == TKind::TopLevel && !FParent) FWidget->activateWindow();
    Invalidate();
}

void TControl::SendToBack() {
    if (FParent) {
        auto& list = FParent->FControls;
        list.erase(std::find(list.begin(), list.end(), this));
        if (IsWindowed()) {
            auto firstWindowed =
                std::find_if(list.begin(), list.end(), [](TControl* c) { return c->IsWindowed(); });
            list.insert(firstWindowed, this);
        } else {
            list.insert(list.begin(), this);
        }
    }
    FWidget->lower();
    Invalidate();
}

bool TControl::MouseCapture() const {
    return Mouse().capture == this;
}

void TControl::SetMouseCapture(bool value) {
    TMouseRouting& mr = Mouse();
    if (value) {
        mr.capture = this;
        mr.explicitCapture = true;
        TWinControl* w = WindowedOf(this);
        if (w && w->FWidget->isVisible() && mr.grabbed != w->FWidget) {
            ReleaseGrab();
            w->FWidget->grabMouse();
            mr.grabbed = w->FWidget;
        }
    } else if (mr.capture == this) {
        mr.capture = nullptr;
        mr.explicitCapture = false;
        ReleaseGrab();
    }
}

// --- TWinControl ----------------------------------------------------------------------------------

TWinControl::TWinControl(TComponent* AOwner) : TWinControl(AOwner, TKind::Windowed) {}

TWinControl::TWinControl(TComponent* AOwner, TKind kind) : TControl(AOwner, kind) {
    FPadding.OnChange = [this](TPadding*) { Realign(); };
    RegisterWinHandlers();
}

TWinControl::~TWinControl() {
    Destroying();
    DestroyHandle();
    while (!FControls.empty())
        delete FControls.back();
}

void TWinControl::RegisterWinHandlers() {
    SetMessageHandler(WM_ERASEBKGND, [this](TMessage& m) {
        if (!m.WParam) return;
        if (Color() != clNone) reinterpret_cast<TDC*>(m.WParam)->FillRect(ClientRect(), ColorToRGB(Color()));
        m.Result = 1;
    });
    SetMessageHandler(WM_PAINT, [this](TMessage& m) {
        if (!m.WParam) return;
        auto& dc = *reinterpret_cast<TDC*>(m.WParam);
        PaintWindow(dc);
        PaintControls(dc);
    });
    SetMessageHandler(WM_NCHITTEST, [](TMessage& m) { m.Result = HTCLIENT; });
    SetMessageHandler(WM_SETCURSOR, [this](TMessage& m) {
        const auto ht = static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(m.LParam)));
        TCursor c = Screen().Cursor();
        if (c == crDefault) {
            switch (ht) {
            case HTCLIENT: {
                TControl* child = ControlAtPos(ScreenToClient(Mouse().lastScreen), false);
                c = (child ? child : this)->Cursor();
                break;
            }
            case HTLEFT:
            case HTRIGHT:
                c = crSizeWE;
                break;
            case HTTOP:
            case HTBOTTOM:
                c = crSizeNS;
                break;
            case HTTOPLEFT:
            case HTBOTTOMRIGHT:
                c = crSizeNWSE;
                break;
            case HTTOPRIGHT:
            case HTBOTTOMLEFT:
                c = crSizeNESW;
                break;
            default:
                c = crArrow;
                break;
            }
        }
        Platform::SetCursor(c);
        m.Result = 1;
    });
    SetMessageHandler(WM_NCLBUTTONDOWN, [this](TMessage& m) {
        const auto ht = static_cast<LRESULT>(m.WParam);
        if (ht == HTCAPTION)
            Perform(WM_SYSCOMMAND, SC_MOVE | static_cast<WPARAM>(HTCAPTION), m.LParam);
        else if (ht >= HTLEFT && ht <= HTBOTTOMRIGHT)
            Perform(WM_SYSCOMMAND, SC_SIZE + static_cast<WPARAM>(ht - kSizeEdgeOffset), m.LParam);
    });
    SetMessageHandler(WM_SYSCOMMAND, [this](TMessage& m) {
        const bool window = FKind == TKind::TopLevel && !FParent;
        switch (m.WParam & kSysCommandMask) {
        case SC_SIZE:
            RunSizeMoveLoop(static_cast<int>(m.WParam & 0xF));
            break;
        case SC_MOVE:
            RunSizeMoveLoop(0);
            break;
        case SC_CLOSE:
            Perform(WM_CLOSE);
            break;
        case SC_MINIMIZE:
            if (window) FWidget->showMinimized();
            break;
        case SC_MAXIMIZE:
            if (window) ShowMaximizedPlaced();
            break;
        case SC_RESTORE:
            if (window) ShowNormalPlaced();
            break;
        default:
            break;
        }
    });
    auto keyDown = [this](TMessage& m) {
        uint16_t key = static_cast<uint16_t>(m.WParam);
        const TShiftState shift = KeyboardShift();
        TCustomForm* form = GetParentForm(this);
        if (form && form != this && form->KeyPreview()) static_cast<TWinControl*>(form)->KeyDown(key, shift);
        if (key) KeyDown(key, shift);
        if (!key) m.Result = 1;
    };
    SetMessageHandler(WM_KEYDOWN, keyDown);
    SetMessageHandler(WM_SYSKEYDOWN, keyDown);
    auto keyUp = [this](TMessage& m) {
        uint16_t key = static_cast<uint16_t>(m.WParam);
        const TShiftState shift = KeyboardShift();
        TCustomForm* form = GetParentForm(this);
        if (form && form != this && form->KeyPreview()) static_cast<TWinControl*>(form)->KeyUp(key, shift);
        if (key) KeyUp(key, shift);
        if (!key) m.Result = 1;
    };
    SetMessageHandler(WM_KEYUP, keyUp);
    SetMessageHandler(WM_SYSKEYUP, keyUp);
    SetMessageHandler(WM_CHAR, [this](TMessage& m) {
        char16_t ch = static_cast<char16_t>(m.WParam);
        TCustomForm* form = GetParentForm(this);
        if (form && form != this && form->KeyPreview()) static_cast<TWinControl*>(form)->KeyPress(ch);
        if (ch) KeyPress(ch);
        if (!ch) m.Result = 1;
    });
    SetMessageHandler(CM_DIALOGKEY, [this](TMessage& m) { Broadcast(m); });
    SetMessageHandler(WM_SETFOCUS, [this](TMessage&) { DoEnter(); });
    SetMessageHandler(WM_KILLFOCUS, [this](TMessage&) { DoExit(); });
}

void TWinControl::KeyDown(uint16_t& Key, TShiftState Shift) {
    if (OnKeyDown) OnKeyDown(this, Key, Shift);
}

void TWinControl::KeyUp(uint16_t& Key, TShiftState Shift) {
    if (OnKeyUp) OnKeyUp(this, Key, Shift);
}

void TWinControl::KeyPress(char16_t& Key) {
    if (OnKeyPress) OnKeyPress(this, Key);
}

void TWinControl::DoEnter() {
    if (OnEnter) OnEnter(this);
}

void TWinControl::DoExit() {
    if (OnExit) OnExit(this);
}

void TWinControl::PaintWindow(TDC&) {}

void TWinControl::InsertControl(TControl* control) {
    control->FParent = this;
    if (control->IsWindowed()) {
        FControls.push_back(control);
    } else {
        auto firstWindowed =
            std::find_if(FControls.begin(), FControls.end(), [](TControl* c) { return c->IsWindowed(); });
        FControls.insert(firstWindowed, control);
    }
}

void TWinControl::RemoveControl(TControl* control) {
    auto it = std::find(FControls.begin(), FControls.end(), control);
    if (it == FControls.end()) return;
    FControls.erase(it);
    control->FParent = nullptr;
    if (IsDestroying()) return;
    if (!control->IsWindowed() && control->FVisible)
        FWidget->update(QRect(control->FLeft, control->FTop, control->FWidth, control->FHeight));
    if (control->FAlign != alNone) Realign();
    if (AutoSize()) AdjustSize();
}

void TWinControl::ChildChanged(TControl*, bool alignRelevant) {
    if (IsDestroying() || FAligning) return;
    if (alignRelevant) Realign();
    if (AutoSize()) AdjustSize();
}

bool TWinControl::ContainsControl(const TControl* Control) const {
    for (const TControl* p = Control; p; p = p->FParent)
        if (p == this) return true;
    return false;
}

TControl* TWinControl::ControlAtPos(const TPoint& Pos, bool AllowDisabled, bool AllowWinControls) {
    const std::vector<TControl*> list = FControls;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        TControl* c = *it;
        if (c->IsWindowed() && !AllowWinControls) continue;
        if (!c->FVisible || (!c->FEnabled && !AllowDisabled)) continue;
        if (!c->BoundsRect().Contains(Pos)) continue;
        if (c->Perform(CM_HITTEST, 0, PointToLParam({Pos.X - c->FLeft, Pos.Y - c->FTop})) != 0) return c;
    }
    return nullptr;
}

void TWinControl::Broadcast(TMessage& Message) {
    const std::vector<TControl*> list = FControls;
    for (TControl* c : list) {
        c->WindowProc(Message);
        if (Message.Result != 0) return;
    }
}

void TWinControl::EnableAlign() {
    if (FAlignLevel == 0) return;
    if (--FAlignLevel == 0 && FAlignPending) Realign();
}

void TWinControl::Realign() {
    if (FAlignLevel > 0) {
        FAlignPending = true;
        return;
    }
    if (FAligning || IsDestroying()) return;
    FAligning = true;
    FAlignPending = false;
    try {
        TRect r = ClientRect();
        AlignControls(nullptr, r);
    } catch (...) {
        FAligning = false;
        throw;
    }
    FAligning = false;
    if (AutoSize()) AdjustSize();
}

void TWinControl::Loaded() {
    TControl::Loaded();
    Realign();
}

void TWinControl::AdjustClientRect(TRect& Rect) {
    Rect.Left += FPadding.Left();
    Rect.Top += FPadding.Top();
    Rect.Right -= FPadding.Right();
    Rect.Bottom -= FPadding.Bottom();
}

void TWinControl::AlignControls(TControl*, TRect& Rect) {
    AdjustClientRect(Rect);
    for (TAlign align : {alTop, alBottom, alLeft, alRight, alClient}) {
        std::vector<TControl*> list;
        for (TControl* c : FControls)
            if (c->FAlign == align && c->FVisible) list.push_back(c);
        // Within one kind, the control nearest its edge is placed first.
        std::stable_sort(list.begin(), list.end(), [align](const TControl* a, const TControl* b) {
            switch (align) {
            case alTop:
                return a->FTop < b->FTop;
            case alBottom:
                return a->FTop + a->FHeight > b->FTop + b->FHeight;
            case alLeft:
                return a->FLeft < b->FLeft;
            case alRight:
                return a->FLeft + a->FWidth > b->FLeft + b->FWidth;
            default:
                return false;
            }
        });
        for (TControl* c : list) {
            const int w = std::max(0, Rect.Width()), h = std::max(0, Rect.Height());
            switch (align) {
            case alTop:
                c->SetBounds(Rect.Left, Rect.Top, w, c->FHeight);
                Rect.Top += c->FHeight;
                break;
            case alBottom:
                c->SetBounds(Rect.Left, Rect.Bottom - c->FHeight, w, c->FHeight);
                Rect.Bottom -= c->FHeight;
                break;
            case alLeft:
                c->SetBounds(Rect.Left, Rect.Top, c->FWidth, h);
                Rect.Left += c->FWidth;
                break;
            case alRight:
                c->SetBounds(Rect.Right - c->FWidth, Rect.Top, c->FWidth, h);
                Rect.Right -= c->FWidth;
                break;
            case alClient:
                c->SetBounds(Rect.Left, Rect.Top, w, h);
                break;
            default:
                break;
            }
        }
    }
    ApplyAnchors();
}

void TWinControl::ApplyAnchors() {
    const int pw = ClientWidth(), ph = ClientHeight();
    const std::vector<TControl*> list = FControls;
    for (TControl* c : list) {
        if (c->FAlign != alNone || !c->FAnchorValid) continue;
        const TAnchors a = c->FAnchors;
        if (a == TAnchors{akLeft, akTop}) continue;
        int l = c->FLeft, t = c->FTop, w = c->FWidth, h = c->FHeight;
        const bool left = a.Contains(akLeft), right = a.Contains(akRight);
        if (left && right) {
            l = c->FAnchorLeft;
            w = std::max(0, pw - c->FAnchorLeft - c->FAnchorRight);
        } else if (right) {
            l = pw - c->FAnchorRight - w;
        } else if (!left && c->FAnchorParentWidth > 0) {
            // Neither side: the centre keeps its place in proportion.
            const double centre = (c->FAnchorLeft + c->FAnchorWidth / 2.0) * pw / c->FAnchorParentWidth;
            l = static_cast<int>(DelphiRound(centre - w / 2.0));
        }
        const bool top = a.Contains(akTop), bottom = a.Contains(akBottom);
        if (top && bottom) {
            t = c->FAnchorTop;
            h = std::max(0, ph - c->FAnchorTop - c->FAnchorBottom);
        } else if (bottom) {
            t = ph - c->FAnchorBottom - h;
        } else if (!top && c->FAnchorParentHeight > 0) {
            const double centre = (c->FAnchorTop + c->FAnchorHeight / 2.0) * ph / c->FAnchorParentHeight;
            t = static_cast<int>(DelphiRound(centre - h / 2.0));
        }
        if (l != c->FLeft || t != c->FTop || w != c->FWidth || h != c->FHeight) c->SetBounds(l, t, w, h);
    }
}

bool TWinControl::CanAutoSize(int& NewWidth, int& NewHeight) {
    int right = 0, bottom = 0;
    bool any = false;
    for (const TControl* c : FControls) {
        if (!c->FVisible) continue;
        any = true;
        right = std::max(right, c->FLeft + c->FWidth);
        bottom = std::max(bottom, c->FTop + c->FHeight);
    }
    if (!any) return false;
    NewWidth = right + FPadding.Right();
    NewHeight = bottom + FPadding.Bottom();
    return true;
}

void TWinControl::UpdateWidgetVisibility() {
    // A top-level window shows and hides as its form says.
    if (FKind == TKind::TopLevel && !FParent) return;
    TControl::UpdateWidgetVisibility();
}

void TWinControl::CreateParams(TCreateParams& Params) {
    Params.Caption = Text();
    Params.X = Left();
    Params.Y = Top();
    Params.Width = Width();
    Params.Height = Height();
    const bool window = FKind == TKind::TopLevel && !FParent;
    Params.Style = window ? WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN : WS_CHILD | WS_CLIPSIBLINGS;
    if (Visible()) Params.Style |= WS_VISIBLE;
    Params.WndParent = Parent() && Parent()->HandleAllocated() ? Parent()->FHandle : 0;
    Params.WindowClass.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
}

void TWinControl::EnsureParams() {
    if (FParamsMade) return;
    TCreateParams params;
    CreateParams(params);
    FStyle = params.Style;
    FExStyle = params.ExStyle;
    FClassStyle = params.WindowClass.style;
    FParamsMade = true;
    ApplyWindowStyles();
}

void TWinControl::ApplyWindowStyles() {
    // A transparent child window is painted after what lies below it but
    // still takes the mouse (a transparent edit is typed into); only a
    // top-level window lets the mouse through.
    if (FKind != TKind::TopLevel || FParent) return;
    FWidget->setAttribute(Qt::WA_TransparentForMouseEvents, (FExStyle & WS_EX_TRANSPARENT) != 0);
    // A tool tip window stays one: it shows without taking the activation.
    const bool toolTip = (FWidget->windowFlags() & Qt::WindowType_Mask) == Qt::ToolTip;
    Qt::WindowFlags flags = toolTip ? Qt::ToolTip : (FExStyle & WS_EX_TOOLWINDOW) ? Qt::Tool : Qt::Window;
    if ((FStyle & WS_CAPTION) != WS_CAPTION) {
        flags |= Qt::FramelessWindowHint;
    } else {
        flags |= Qt::WindowTitleHint;
        if (FStyle & WS_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        if (FStyle & WS_MINIMIZEBOX) flags |= Qt::WindowMinimizeButtonHint;
        if (FStyle & WS_MAXIMIZEBOX) flags |= Qt::WindowMaximizeButtonHint;
    }
    if (FExStyle & WS_EX_TOPMOST) flags |= Qt::WindowStaysOnTopHint;
    if (FExStyle & WS_EX_NOACTIVATE) flags |= Qt::WindowDoesNotAcceptFocus;
    if (flags == FWidget->windowFlags()) return;
    // Qt hides a window whose flags change; it comes back where it was.
    const bool shown = FWidget->isVisible();
    FWidget->setWindowFlags(flags);
    UpdateWidgetGeometry();
    if (shown) FWidget->show();
}

void TWinControl::RecreateWnd() {
    if (!FParamsMade) return;
    TCreateParams params;
    CreateParams(params);
    FStyle = params.Style;
    FExStyle = params.ExStyle;
    FClassStyle = params.WindowClass.style;
    ApplyWindowStyles();
    if (FHandle) Perform(WM_CREATE, 0, reinterpret_cast<LPARAM>(&params));
}

uint32_t TWinControl::WindowStyle() {
    EnsureParams();
    uint32_t style = FStyle & ~(WS_VISIBLE | WS_MAXIMIZE | WS_MINIMIZE);
    if (FWidget->isVisible()) style |= WS_VISIBLE;
    if (FWidget->isMaximized()) style |= WS_MAXIMIZE;
    if (FWidget->isMinimized()) style |= WS_MINIMIZE;
    return style;
}

void TWinControl::SetWindowStyle(uint32_t style) {
    EnsureParams();
    FStyle = style;
    ApplyWindowStyles();
}

uint32_t TWinControl::WindowExStyle() {
    EnsureParams();
    return FExStyle;
}

void TWinControl::SetWindowExStyle(uint32_t exStyle) {
    EnsureParams();
    FExStyle = exStyle;
    ApplyWindowStyles();
}

uint32_t TWinControl::ClassStyle() {
    EnsureParams();
    return FClassStyle;
}

void TWinControl::SetClassStyle(uint32_t classStyle) {
    EnsureParams();
    FClassStyle = classStyle;
}

void TWinControl::SetWindowRegion(const TRgn* region, bool redraw) {
    if (region)
        FWidget->setMask(region->Region());
    else
        FWidget->clearMask();
    if (redraw) FWidget->update();
}

HWND TWinControl::Handle() {
    if (FHandle) return FHandle;
    if (!IsMainThread()) throw Exception("A window handle is made on the main thread only");
    CreateWnd();
    return FHandle;
}

void TWinControl::CreateWnd() {
    if (FHandle) return;
    EnsureParams();
    const WId native = FWidget->winId();
    const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    FHandle = RegisterWindowProc([this](HWND, UINT msg, WPARAM w, LPARAM l) { return Perform(msg, w, l); },
                                 x11 ? static_cast<uint64_t>(native) : 0);
    HandleMap()[FHandle] = this;
    TCreateParams params;
    CreateParams(params);
    Perform(WM_CREATE, 0, reinterpret_cast<LPARAM>(&params));
    if (FParentWindow) SetParentWindow(FParentWindow);
}

void TWinControl::DestroyHandle() {
    if (!FHandle) return;
    DestroyWnd();
}

void TWinControl::DestroyWnd() {
    if (!FHandle) return;
    const HWND h = FHandle;
    HandleMap().erase(h);
    FControlState.Include(csDestroyingHandle);
    DestroyWindow(h);
    FHandle = 0;
    FControlState.Exclude(csDestroyingHandle);
}

void TWinControl::SetParentWindow(HWND value) {
    const HWND previous = FParentWindow;
    FParentWindow = value;
    if (!FHandle || FParent || (!value && !previous)) return;
    // Into a window of another process, or with 0 back onto the desktop: the
    // X11 windows are reparented and nothing is left behind (needs X11 windows).
    Platform::SetParent(FHandle, value);
}

bool TWinControl::Focused() const {
    return FWidget->hasFocus();
}

void TWinControl::ShowMaximizedPlaced() {
    if (FKind != TKind::TopLevel || FParent) {
        FWidget->showMaximized();
        return;
    }
    if (!(FWidget->windowState() & Qt::WindowMaximized)) FNormalPlace = FWidget->geometry();
    if (QScreen* screen = FWidget->screen()) {
        const QRect monitor = screen->geometry();
        const QRect work = screen->availableGeometry();
        MINMAXINFO info;
        info.ptMaxPosition = TPoint(work.left() - monitor.left(), work.top() - monitor.top());
        info.ptMaxSize = TPoint(work.width(), work.height());
        Perform(WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
        // The place first: a change of a maximised window's bounds would end its state.
        if (info.ptMaxSize.X > 0 && info.ptMaxSize.Y > 0)
            FWidget->setGeometry(monitor.left() + info.ptMaxPosition.X, monitor.top() + info.ptMaxPosition.Y,
                                 info.ptMaxSize.X, info.ptMaxSize.Y);
    }
    FWidget->showMaximized();
}

void TWinControl::ShowNormalPlaced() {
    const bool maximized = FWidget->windowState() & Qt::WindowMaximized;
    FWidget->showNormal();
    if (FKind != TKind::TopLevel || FParent || !maximized || !FNormalPlace.isValid()) return;
    // The state first, for the same reason.
    FWidget->setGeometry(FNormalPlace);
    FNormalPlace = QRect();
}

void TWinControl::SetFocus() {
    if (FKind == TKind::TopLevel && !FParent) FWidget->activateWindow();
    FWidget->setFocus(Qt::OtherFocusReason);
}

bool TWinControl::CanFocus() const {
    for (const TControl* c = this; c; c = c->Parent())
        if (!c->Visible() || !c->Enabled()) return false;
    return true;
}

void TWinControl::SetTabStop(bool value) {
    FTabStop = value;
    FWidget->setFocusPolicy(value ? Qt::StrongFocus : Qt::NoFocus);
}

void TWinControl::PaintControls(TDC& DC, TControl* First) {
    const std::vector<TControl*> list = FControls;
    auto it = First ? std::find(list.begin(), list.end(), First) : list.begin();
    for (; it != list.end(); ++it) {
        TControl* c = *it;
        if (c->IsWindowed()) break;
        if (!c->FVisible || c->FWidth <= 0 || c->FHeight <= 0) continue;
        const int saved = DC.SaveDC();
        DC.MoveWindowOrg(c->FLeft, c->FTop);
        DC.IntersectClipRect(0, 0, c->FWidth, c->FHeight);
        c->Perform(WM_PAINT, reinterpret_cast<WPARAM>(&DC), 0);
        DC.RestoreDC(saved);
    }
}

void TWinControl::PaintTo(TDC& DC, int X, int Y) {
    FControlState.Include(csPaintCopy);
    const int saved = DC.SaveDC();
    DC.MoveWindowOrg(X, Y);
    DC.IntersectClipRect(0, 0, Width(), Height());
    try {
        Perform(WM_ERASEBKGND, reinterpret_cast<WPARAM>(&DC), 0);
        Perform(WM_PAINT, reinterpret_cast<WPARAM>(&DC), 0);
        const std::vector<TControl*> list = FControls;
        for (TControl* c : list)
            if (c->IsWindowed() && c->FVisible) static_cast<TWinControl*>(c)->PaintTo(DC, c->FLeft, c->FTop);
    } catch (...) {
        DC.RestoreDC(saved);
        FControlState.Exclude(csPaintCopy);
        throw;
    }
    DC.RestoreDC(saved);
    FControlState.Exclude(csPaintCopy);
}

void TWinControl::RunSizeMoveLoop(int edge) {
    if (FKind != TKind::TopLevel || FParent || !FWidget->isVisible()) return;
    // The loop follows a pressed button; without one there is nothing to follow.
    if (QGuiApplication::mouseButtons() == Qt::NoButton) return;
    QPointer<QWidget> alive(FWidget);
    QEventLoop loop;
    TSizeMoveFilter filter(this, edge, &loop, [this, edge, alive](TRect& r) {
        if (!alive) return;
        Perform(edge ? WM_SIZING : WM_MOVING, static_cast<WPARAM>(edge), reinterpret_cast<LPARAM>(&r));
        SetWindowPosition(r.Left, r.Top, r.Width(), r.Height(),
                          SWP_NOZORDER | SWP_NOACTIVATE | (edge ? 0 : SWP_NOSIZE));
    });
    Perform(WM_ENTERSIZEMOVE);
    qApp->installEventFilter(&filter);
    FWidget->grabMouse();
    loop.exec();
    qApp->removeEventFilter(&filter);
    if (!alive) return;
    FWidget->releaseMouse();
    Perform(WM_EXITSIZEMOVE);
}

// --- Qt's events -------------------------------------------------------------------------------------

void TWinControl::QtPaint(QPaintEvent*) {
    QPainter painter(FWidget);
    TDC dc(painter);
    Perform(WM_ERASEBKGND, reinterpret_cast<WPARAM>(&dc), 0);
    Perform(WM_PAINT, reinterpret_cast<WPARAM>(&dc), 0);
}

TWinControl* TWinControl::WindowBelow(const TPoint& screen) {
    TWinControl* parent = FParent;
    if (!parent) return nullptr;
    const std::vector<TControl*>& list = parent->FControls;
    auto self = std::find(list.begin(), list.end(), this);
    const TPoint local = parent->ScreenToClient(screen);
    for (auto it = std::make_reverse_iterator(self); it != list.rend(); ++it) {
        TControl* c = *it;
        if (!c->IsWindowed() || !c->FVisible || !c->FEnabled || !c->BoundsRect().Contains(local)) continue;
        auto* w = static_cast<TWinControl*>(c);
        QWidget* deepest = w->FWidget->childAt(w->FWidget->mapFromGlobal(QPoint(screen.X, screen.Y)));
        if (auto* inner = dynamic_cast<TWinControl*>(TControlWidget::ControlOf(deepest))) return inner;
        return w;
    }
    return parent;
}

TControl* TWinControl::MouseTarget(const TPoint& screen, LRESULT& hitTest) {
    TWinControl* w = this;
    for (int hop = 0; w && hop < kMaxHitTestHops; ++hop) {
        hitTest = w->Perform(WM_NCHITTEST, 0, PointToLParam(screen));
        if (hitTest == HTTRANSPARENT) {
            w = w->WindowBelow(screen);
            continue;
        }
        if (hitTest != HTCLIENT) return w;
        TControl* child = w->ControlAtPos(w->ScreenToClient(screen), false);
        return child ? child : w;
    }
    return nullptr;
}

void TWinControl::QtMouse(QMouseEvent* event, int kind) {
    TMouseRouting& mr = Mouse();
    const QPoint g = event->globalPosition().toPoint();
    const TPoint screen(g.x(), g.y());
    mr.lastScreen = screen;
    const WPARAM keys = KeysOf(event->buttons(), event->modifiers());
    QPointer<QWidget> alive(FWidget);
    if (kind == kMouseMove) {
        if (mr.capture) {
            Deliver(mr.capture, WM_MOUSEMOVE, keys, screen);
            return;
        }
        LRESULT ht = HTCLIENT;
        TControl* target = MouseTarget(screen, ht);
        if (!target) {
            SetHover(nullptr);
            return;
        }
        TWinControl* win = WindowedOf(target);
        mr.cursorWidget = win->FWidget;
        win->Perform(WM_SETCURSOR, win->FHandle,
                     MAKELPARAM(static_cast<int>(ht), static_cast<int>(WM_MOUSEMOVE)));
        mr.cursorWidget = nullptr;
        SetHover(target);
        if (mr.hover != target) return;
        if (ht != HTCLIENT)
            target->Perform(WM_NCMOUSEMOVE, static_cast<WPARAM>(ht), PointToLParam(screen));
        else
            Deliver(target, WM_MOUSEMOVE, keys, screen);
        return;
    }
    TMouseButton button;
    if (!ButtonOf(event->button(), button)) return;
    if (kind == kMousePress || kind == kMouseDoubleClick) {
        TControl* target = mr.capture;
        LRESULT ht = HTCLIENT;
        if (!target) target = MouseTarget(screen, ht);
        if (!target) return;
        if (ht != HTCLIENT) {
            target->Perform(NcButtonMessage(button, true, kind == kMouseDoubleClick), static_cast<WPARAM>(ht),
                            PointToLParam(screen));
            return;
        }
        if (!mr.capture && target->FControlStyle.Contains(csCaptureMouse)) mr.capture = target;
        const bool dbl = kind == kMouseDoubleClick && target->FControlStyle.Contains(csDoubleClicks);
        Deliver(target, ButtonMessage(button, dbl ? 2 : 0), keys, screen);
        return;
    }
    // Release.
    TControl* target = mr.capture;
    LRESULT ht = HTCLIENT;
    if (!target) target = MouseTarget(screen, ht);
    const bool last = event->buttons() == Qt::NoButton;
    if (last && !mr.explicitCapture) mr.capture = nullptr;
    if (target) {
        if (ht != HTCLIENT)
            target->Perform(NcButtonMessage(button, false, false), static_cast<WPARAM>(ht),
                            PointToLParam(screen));
        else
            Deliver(target, ButtonMessage(button, 1), keys, screen);
    }
    if (last && !mr.capture && alive) {
        LRESULT h = HTCLIENT;
        SetHover(MouseTarget(screen, h));
    }
}

void TWinControl::QtWheel(QWheelEvent* event) {
    const int delta = event->angleDelta().y();
    if (delta == 0) return;
    const QPoint g = event->globalPosition().toPoint();
    const TPoint screen(g.x(), g.y());
    TControl* target = Mouse().capture;
    LRESULT ht = HTCLIENT;
    if (!target) target = MouseTarget(screen, ht);
    if (!target) target = this;
    const WPARAM keys = KeysOf(event->buttons(), event->modifiers());
    target->Perform(WM_MOUSEWHEEL, MAKEWPARAM(static_cast<int>(keys), delta), PointToLParam(screen));
    event->accept();
}

void TWinControl::QtKey(QKeyEvent* event, bool down) {
    const uint16_t vk = VirtualKeyOf(event);
    const bool alt = (event->modifiers() & Qt::AltModifier) != 0 || vk == VK_MENU;
    // Repeat count 1; bit 30: the key was down before; bit 31: it is being released.
    LPARAM flags = 1;
    if (event->isAutoRepeat() || !down) flags |= LPARAM{1} << 30;
    if (!down) flags |= static_cast<LPARAM>(static_cast<int32_t>(0x80000000u));
    if (alt) flags |= LPARAM{1} << 29;
    QPointer<QWidget> alive(FWidget);
    NoteKeyState(vk, down);
    if (!down) {
        if (vk) Perform(alt ? WM_SYSKEYUP : WM_KEYUP, vk, flags);
        return;
    }
    // Alt with a letter or a digit is a dialog key of the form (an
    // accelerator of a button or a caption part).
    const bool accelerator = alt && ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9'));
    if (accelerator) {
        TCustomForm* form = GetParentForm(this);
        if (form && form->Perform(CM_DIALOGKEY, vk, flags) != 0) return;
        if (!alive) return;
    } else if (const LRESULT mask = DialogKeyMask(vk); mask && !(Perform(WM_GETDLGCODE) & mask)) {
        TCustomForm* form = GetParentForm(this);
        if (form && form->Perform(CM_DIALOGKEY, vk, flags) != 0) return;
        if (!alive) return;
    }
    if (vk && Perform(alt ? WM_SYSKEYDOWN : WM_KEYDOWN, vk, flags) != 0) return;
    if (!alive) return;
    const QString text = event->text();
    for (QChar ch : text) {
        Perform(alt ? WM_SYSCHAR : WM_CHAR, ch.unicode(), flags);
        if (!alive) return;
    }
}

void TWinControl::QtResized() {
    const QRect g = FWidget->geometry();
    if (g.width() == Width() && g.height() == Height()) return;
    FWidth = g.width();
    FHeight = g.height();
    const WPARAM kind = FWidget->isMinimized()   ? SIZE_MINIMIZED
                        : FWidget->isMaximized() ? SIZE_MAXIMIZED
                                                 : SIZE_RESTORED;
    Perform(WM_SIZE, kind, MAKELPARAM(FWidth, FHeight));
    Realign();
    Resize();
    if (FParent) FParent->ChildChanged(this, FAlign != alNone);
}

void TWinControl::QtMoved() {
    if (FKind != TKind::TopLevel || FParent) return;
    const QRect g = FWidget->geometry();
    if (g.x() == Left() && g.y() == Top()) return;
    FLeft = g.x();
    FTop = g.y();
    Perform(WM_MOVE, 0, MAKELPARAM(FLeft, FTop));
}

void TWinControl::QtLeave() {
    TMouseRouting& mr = Mouse();
    if (mr.capture || !mr.hover) return;
    if (mr.hover == this || mr.hover->Parent() == this) SetHover(nullptr);
}

void TWinControl::QtClose(QCloseEvent*) {
    // The title bar, Alt+F4 and the task bar close through the system
    // command, whose default handling sends WM_CLOSE.
    Perform(WM_SYSCOMMAND, SC_CLOSE, 0);
}

bool TWinControl::QtWindowStateRequest(int requestedStates) {
    if (FKind != TKind::TopLevel || FParent) return false;
    const auto requested = Qt::WindowStates::fromInt(requestedStates);
    const WPARAM command = (requested & Qt::WindowMinimized)   ? SC_MINIMIZE
                           : (requested & Qt::WindowMaximized) ? SC_MAXIMIZE
                                                               : SC_RESTORE;
    // The widget keeps its state until the command's handling changes it
    // (the default one does); a form that swallows the command vetoes it,
    // and the native window goes back to the widget's state.
    QPointer<QWidget> alive(FWidget);
    Perform(WM_SYSCOMMAND, command, 0);
    if (!alive) return true;
    const Qt::WindowStates relevant = Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen;
    const Qt::WindowStates kept = FWidget->windowState() & relevant;
    QWindow* window = FWidget->windowHandle();
    if (window && (window->windowStates() & relevant) != kept) window->setWindowStates(kept);
    return true;
}

void TWinControl::QtFocus(bool in) {
    Perform(in ? WM_SETFOCUS : WM_KILLFOCUS);
}

void TWinControl::QtActivation(bool active) {
    if (FKind != TKind::TopLevel || FParent) return;
    Perform(WM_ACTIVATE, active ? WA_ACTIVE : WA_INACTIVE, 0);
}

void TWinControl::QtWindowState() {
    const WPARAM kind = FWidget->isMinimized()   ? SIZE_MINIMIZED
                        : FWidget->isMaximized() ? SIZE_MAXIMIZED
                                                 : SIZE_RESTORED;
    Perform(WM_SIZE, kind, MAKELPARAM(Width(), Height()));
}

// --- Functions ----------------------------------------------------------------------------------------

namespace {
// Keys seen going down and up in this process's windows, by virtual key.
std::array<bool, 256>& KeysDown() {
    static std::array<bool, 256> keys{};
    return keys;
}

int16_t KeyStateOf(uint16_t vk, Qt::KeyboardModifiers modifiers, Qt::MouseButtons buttons) {
    bool down = false;
    switch (vk) {
    case VK_SHIFT:
        down = (modifiers & Qt::ShiftModifier) != 0;
        break;
    case VK_CONTROL:
        down = (modifiers & Qt::ControlModifier) != 0;
        break;
    case VK_MENU:
        down = (modifiers & Qt::AltModifier) != 0;
        break;
    case VK_LBUTTON:
        down = (buttons & Qt::LeftButton) != 0;
        break;
    case VK_RBUTTON:
        down = (buttons & Qt::RightButton) != 0;
        break;
    case VK_MBUTTON:
        down = (buttons & Qt::MiddleButton) != 0;
        break;
    default:
        down = vk < 256 && KeysDown()[vk];
        break;
    }
    return down ? static_cast<int16_t>(0x8000) : 0;
}
} // namespace

void NoteKeyState(uint16_t vk, bool down) {
    if (vk < 256) KeysDown()[vk] = down;
}

int16_t GetKeyState(int vk) {
    return KeyStateOf(static_cast<uint16_t>(vk), QGuiApplication::keyboardModifiers(),
                      QGuiApplication::mouseButtons());
}

int16_t GetAsyncKeyState(int vk) {
    return KeyStateOf(static_cast<uint16_t>(vk), QGuiApplication::queryKeyboardModifiers(),
                      QGuiApplication::mouseButtons());
}

TWinControl* FindVCLWindow(const TPoint& screen) {
    QWidget* w = QApplication::widgetAt(QPoint(screen.X, screen.Y));
    for (; w; w = w->parentWidget()) {
        TControl* control = TControlWidget::ControlOf(w);
        if (auto* win = dynamic_cast<TWinControl*>(control); win && !win->IsDestroying()) return win;
    }
    return nullptr;
}

TControl* FindControlAtPos(const TPoint& screen) {
    TWinControl* window = FindVCLWindow(screen);
    if (!window) return nullptr;
    TControl* child = window->ControlAtPos(window->ScreenToClient(screen), false);
    return child ? child : window;
}

TWinControl* FindControl(HWND handle) {
    auto it = HandleMap().find(handle);
    return it == HandleMap().end() ? nullptr : it->second;
}

TControl* CaptureControl() {
    return Mouse().capture;
}

void SetCursor(TCursor cursor) {
    QWidget* w = Mouse().cursorWidget;
    if (!w) w = QApplication::widgetAt(QCursor::pos());
    if (w) w->setCursor(CursorShapeOf(cursor));
}

} // namespace Platform
