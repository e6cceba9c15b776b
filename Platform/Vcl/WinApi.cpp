#include "Platform/Vcl/WinApi.h"

#include <QApplication>
#include <QCursor>
#include <QWidget>

#include "Platform/Vcl/ControlWidget.h"
#include "Platform/Vcl/ForeignWindows.h"
#include "Platform/Vcl/Forms.h"

namespace Platform {

namespace {

constexpr int kLargeIconMetric = 32;
constexpr int kSmallIconMetric = 16;

bool IsTopLevel(TWinControl* c) {
    return c && !c->Parent() && c->Widget()->isWindow();
}

} // namespace

bool SetWindowPos(HWND h, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
    TWinControl* c = FindControl(h);
    if (!c) return ForeignWindow::SetWindowPos(h, insertAfter, x, y, cx, cy, flags);
    if (!(flags & SWP_NOMOVE) || !(flags & SWP_NOSIZE)) {
        const int l = (flags & SWP_NOMOVE) ? c->Left() : x, t = (flags & SWP_NOMOVE) ? c->Top() : y;
        const int w = (flags & SWP_NOSIZE) ? c->Width() : cx, hh = (flags & SWP_NOSIZE) ? c->Height() : cy;
        c->SetBounds(l, t, w, hh);
    }
    if (!(flags & SWP_NOZORDER)) {
        QWidget* w = c->Widget();
        if (insertAfter == HWND_BOTTOM)
            w->lower();
        else if (insertAfter == HWND_TOP || insertAfter == HWND_TOPMOST)
            w->raise();
        if (IsTopLevel(c) && (insertAfter == HWND_TOPMOST || insertAfter == HWND_NOTOPMOST)) {
            const uint32_t ex = c->WindowExStyle();
            c->SetWindowExStyle(insertAfter == HWND_TOPMOST ? ex | WS_EX_TOPMOST : ex & ~WS_EX_TOPMOST);
        }
    }
    QWidget* w = c->Widget();
    if (flags & SWP_HIDEWINDOW) w->hide();
    if (flags & SWP_SHOWWINDOW) {
        w->setAttribute(Qt::WA_ShowWithoutActivating, (flags & SWP_NOACTIVATE) != 0);
        w->show();
    }
    return true;
}

bool MoveWindow(HWND h, int x, int y, int width, int height, bool repaint) {
    TWinControl* c = FindControl(h);
    if (!c) return ForeignWindow::MoveWindow(h, x, y, width, height);
    c->SetBounds(x, y, width, height);
    if (repaint) c->Invalidate();
    return true;
}

bool ShowWindow(HWND h, int command) {
    TWinControl* c = FindControl(h);
    if (!c) return ForeignWindow::ShowWindow(h, command);
    QWidget* w = c->Widget();
    const bool was = w->isVisible();
    switch (command) {
    case SW_HIDE:
        w->hide();
        break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
        w->showMinimized();
        break;
    case SW_SHOWMAXIMIZED:
        c->ShowMaximizedPlaced();
        break;
    case SW_SHOWNOACTIVATE:
    case SW_SHOWNA:
        w->setAttribute(Qt::WA_ShowWithoutActivating, true);
        w->show();
        break;
    case SW_RESTORE:
    case SW_SHOWNORMAL:
        c->ShowNormalPlaced();
        break;
    default:
        w->show();
        break;
    }
    return was;
}

bool IsWindowVisible(HWND h) {
    TWinControl* c = FindControl(h);
    if (!c) return ForeignWindow::IsWindowVisible(h);
    return c->Widget()->isVisible();
}

bool IsWindowEnabled(HWND h) {
    TWinControl* c = FindControl(h);
    return c && c->Widget()->isEnabled();
}

bool EnableWindow(HWND h, bool enable) {
    TWinControl* c = FindControl(h);
    if (!c) return false;
    const bool wasDisabled = !c->Enabled();
    c->SetEnabled(enable);
    return wasDisabled;
}

bool IsZoomed(HWND h) {
    TWinControl* c = FindControl(h);
    return c && c->Widget()->isMaximized();
}

bool IsIconic(HWND h) {
    TWinControl* c = FindControl(h);
    return c && c->Widget()->isMinimized();
}

bool GetWindowRect(HWND h, TRect& rect) {
    TWinControl* c = FindControl(h);
    if (!c) return ForeignWindow::GetWindowRect(h, rect);
    const TPoint origin = c->ClientToScreen(TPoint());
    rect = Bounds(origin.X, origin.Y, c->Width(), c->Height());
    return true;
}

bool GetClientRect(HWND h, TRect& rect) {
    TWinControl* c = FindControl(h);
    if (!c) return ForeignWindow::GetClientRect(h, rect);
    rect = c->ClientRect();
    return true;
}

bool ClientToScreen(HWND h, TPoint& point) {
    TWinControl* c = FindControl(h);
    if (!c) return false;
    point = c->ClientToScreen(point);
    return true;
}

bool ScreenToClient(HWND h, TPoint& point) {
    TWinControl* c = FindControl(h);
    if (!c) return false;
    point = c->ScreenToClient(point);
    return true;
}

bool InvalidateRect(HWND h, const TRect* rect, bool) {
    TWinControl* c = FindControl(h);
    if (!c) return false;
    if (rect)
        c->Widget()->update(QRect(rect->Left, rect->Top, rect->Width(), rect->Height()));
    else
        c->Widget()->update();
    return true;
}

bool UpdateWindow(HWND h) {
    TWinControl* c = FindControl(h);
    if (!c) return false;
    c->Update();
    return true;
}

bool SetWindowRgn(HWND h, const TRgn* region, bool redraw) {
    TWinControl* c = FindControl(h);
    if (!c) return false;
    c->SetWindowRegion(region, redraw);
    return true;
}

uint32_t GetWindowLong(HWND h, int index) {
    TWinControl* c = FindControl(h);
    if (!c) return 0;
    if (index == GWL_STYLE) return c->WindowStyle();
    if (index == GWL_EXSTYLE) return c->WindowExStyle();
    return 0;
}

uint32_t SetWindowLong(HWND h, int index, uint32_t value) {
    TWinControl* c = FindControl(h);
    if (!c) return 0;
    const uint32_t old = GetWindowLong(h, index);
    if (index == GWL_STYLE)
        c->SetWindowStyle(value);
    else if (index == GWL_EXSTYLE)
        c->SetWindowExStyle(value);
    return old;
}

uint32_t GetClassLong(HWND h, int index) {
    TWinControl* c = FindControl(h);
    return c && index == GCL_STYLE ? c->ClassStyle() : 0;
}

uint32_t SetClassLong(HWND h, int index, uint32_t value) {
    TWinControl* c = FindControl(h);
    if (!c || index != GCL_STYLE) return 0;
    const uint32_t old = c->ClassStyle();
    c->SetClassStyle(value);
    return old;
}

HWND SetCapture(HWND h) {
    const HWND old = GetCapture();
    if (TWinControl* c = FindControl(h)) c->SetMouseCapture(true);
    return old;
}

bool ReleaseCapture() {
    if (TControl* c = CaptureControl()) c->SetMouseCapture(false);
    return true;
}

HWND GetCapture() {
    TControl* c = CaptureControl();
    auto* w = dynamic_cast<TWinControl*>(c);
    if (!w && c) w = c->Parent();
    return w && w->HandleAllocated() ? w->Handle() : 0;
}

bool GetCursorPos(TPoint& point) {
    const QPoint p = QCursor::pos();
    point = {p.x(), p.y()};
    return true;
}

bool SetForegroundWindow(HWND h) {
    TWinControl* c = FindControl(h);
    if (!c) return false;
    c->Widget()->raise();
    c->Widget()->activateWindow();
    return true;
}

HWND GetForegroundWindow() {
    TCustomForm* f = Screen().ActiveForm();
    return f && f->HandleAllocated() ? f->Handle() : 0;
}

HWND SetFocus(HWND h) {
    const HWND old = GetFocus();
    if (TWinControl* c = FindControl(h))
        c->SetFocus();
    else
        ForeignWindow::SetFocus(h);
    return old;
}

HWND GetFocus() {
    for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget()) {
        auto* c = dynamic_cast<TWinControl*>(TControlWidget::ControlOf(w));
        if (c && c->HandleAllocated()) return c->Handle();
    }
    return 0;
}

int GetSystemMetrics(int index) {
    switch (index) {
    case SM_CXSCREEN:
        return Screen().Width();
    case SM_CYSCREEN:
        return Screen().Height();
    case SM_CXICON:
    case SM_CYICON:
        return kLargeIconMetric;
    case SM_CXSMICON:
    case SM_CYSMICON:
        return kSmallIconMetric;
    default:
        return 0;
    }
}

void TDeferWindowPos::Add(HWND h, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
    FEntries.push_back({h, insertAfter, x, y, cx, cy, flags});
}

bool TDeferWindowPos::End() {
    bool ok = true;
    std::exception_ptr first;
    std::vector<TEntry> entries;
    entries.swap(FEntries);
    for (const TEntry& e : entries) {
        try {
            ok = SetWindowPos(e.h, e.insertAfter, e.x, e.y, e.cx, e.cy, e.flags) && ok;
        } catch (...) {
            ok = false;
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
    return ok;
}

} // namespace Platform
