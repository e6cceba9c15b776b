#include "uPexHintAdaptor.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

#include "Platform/Vcl/WinApi.h"
#include "Platform/Win/Messages.h"

using namespace Platform;

namespace {

constexpr UINT kHideNow = WM_USER + 1;
constexpr UINT kHideWhenLeft = WM_USER + 2;

bool OutsideWindow(HWND Window, const TPoint& Screen) {
    TRect r;
    return GetWindowRect(Window, r) && !r.Contains(Screen);
}

} // namespace

TPexHintAdaptor::TPexHintAdaptor() {
    FUtility = AllocateHWnd([this](UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (!ControlWindowExists()) return 0;
        if (msg == kHideNow) HideControl();
        if (msg == kHideWhenLeft) {
            FTimer->SetInterval(kHintAdaptorCheckMs);
            FTimer->SetEnabled(true);
        }
        return 0;
    });
    FEvents = std::make_unique<TApplicationEvents>(nullptr);
    FEvents->OnMessage = [this](MSG& m, bool& handled) { ApplicationMessage(m, handled); };
    FTimer = std::make_unique<TTimer>(nullptr);
    FTimer->SetEnabled(false);
    FTimer->SetInterval(kHintAdaptorCheckMs);
    FTimer->SetOnTimer([this](TObject*) { Check(); });
}

TPexHintAdaptor::~TPexHintAdaptor() {
    if (FControl) HideControl();
    FTimer.reset();
    if (FUtility) DeallocateHWnd(FUtility);
    FEvents.reset();
}

bool TPexHintAdaptor::ControlWindowExists() const {
    return FControl && FControl->HandleAllocated();
}

void TPexHintAdaptor::ShowControl(TWinControl* Control) {
    if (FControl) HideControl();
    if (!Control) return;
    FControl = Control;
    FSavedWindowProc = Control->WindowProc;
    Control->WindowProc = [this, Control](TMessage& m) {
        // Hiding the control replaces this procedure while it runs: nothing
        // of the closure is touched after the call.
        TPexHintAdaptor* self = this;
        TWinControl* control = Control;
        const TWndMethod saved = FSavedWindowProc;
        const bool pass = self->HandleControlMessage(m);
        if (pass && self->FControl == control && saved) saved(m);
    };
    Control->HandleNeeded();
    Control->Show();
}

bool TPexHintAdaptor::IsShowing() const {
    return FControl && FControl->Visible();
}

void TPexHintAdaptor::RequestHide(bool WhenLeft) {
    FTimer->SetEnabled(false);
    PostMessage(FUtility, WhenLeft ? kHideWhenLeft : kHideNow, 0, 0);
}

void TPexHintAdaptor::Check() {
    if (!ControlWindowExists()) {
        FTimer->SetEnabled(false);
        return;
    }
    TPoint cursor;
    TRect r;
    if (GetCursorPos(cursor) && GetWindowRect(FControl->Handle(), r) && r.Contains(cursor)) return;
    FTimer->SetEnabled(false);
    HideControl();
}

void TPexHintAdaptor::ApplicationMessage(MSG& Msg, bool&) {
    if (!ControlWindowExists()) return;
    switch (Msg.message) {
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        // The control's own window taking or losing the focus is no outside activity.
        if (Msg.hwnd != 0 && Msg.hwnd == FControl->Handle()) break;
        HideControl();
        break;
    case WM_ACTIVATEAPP:
    case CM_DEACTIVATE:
        HideControl();
        break;
    case WM_NCLBUTTONDOWN:
    case WM_NCRBUTTONDOWN:
    case WM_NCMBUTTONDOWN:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONDBLCLK:
        if (OutsideWindow(FControl->Handle(), LParamToPoint(Msg.lParam))) HideControl();
        break;
    default:
        break;
    }
}

bool TPexHintAdaptor::HandleControlMessage(TMessage& Msg) {
    switch (Msg.Msg) {
    case WM_CLOSE:
    case WM_NCACTIVATE:
    case WM_NCLBUTTONDOWN:
    case WM_NCRBUTTONDOWN:
    case WM_NCMBUTTONDOWN:
    case WM_MOVING:
    case CM_ACTIVATE:
    case CM_DEACTIVATE:
        HideControl();
        break;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN:
        if (FControl && !FControl->ClientRect().Contains(LParamToPoint(Msg.LParam))) HideControl();
        break;
    default:
        break;
    }
    return true;
}

void TPexHintAdaptor::HideControl() {
    FTimer->SetEnabled(false);
    TWinControl* control = FControl;
    if (!control) return;
    FControl = nullptr;
    control->WindowProc = FSavedWindowProc;
    FSavedWindowProc = nullptr;
    if (control->HandleAllocated()) ShowWindow(control->Handle(), SW_HIDE);
    if (OnHide) OnHide(control);
    control->Hide();
    // Freed once the event being handled now is over: it may be one of the
    // control's own messages, or an event Qt is still delivering to it.
    QPointer<QWidget> alive(control->Widget());
    QMetaObject::invokeMethod(
        qApp,
        [alive, control] {
            if (alive) delete control;
        },
        Qt::QueuedConnection);
}
