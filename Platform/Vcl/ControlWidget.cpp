#include "Platform/Vcl/ControlWidget.h"

#include <QCloseEvent>
#include <QKeyEvent>

#include "Platform/Vcl/Controls.h"

namespace Platform {

TControlWidget::TControlWidget(TControl* control, bool windowed, bool topLevel)
    : QWidget(nullptr, topLevel ? Qt::Window : Qt::Widget), FControl(control), FWindowed(windowed) {
    if (windowed) {
        setMouseTracking(true);
    } else {
        // The parent paints and routes the mouse to windowless controls.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }
    setFocusPolicy(Qt::NoFocus);
}

TControlWidget::~TControlWidget() = default;

TControl* TControlWidget::ControlOf(QWidget* widget) {
    auto* w = dynamic_cast<TControlWidget*>(widget);
    return w ? w->FControl : nullptr;
}

bool TControlWidget::event(QEvent* e) {
    if (FWindowed && isWindow() && windowHandle() && windowHandle() != FWatchedWindow &&
        (e->type() == QEvent::WinIdChange || e->type() == QEvent::Show || e->type() == QEvent::Polish)) {
        FWatchedWindow = windowHandle();
        FWatchedWindow->installEventFilter(this);
    }
    if (FControl && FWindowed && e->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(e);
        // Tab reaches the controls as a key (and a dialog key) instead of moving Qt's focus.
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            keyPressEvent(key);
            return true;
        }
    }
    return QWidget::event(e);
}

bool TControlWidget::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() != QEvent::WindowStateChange || watched != static_cast<QObject*>(windowHandle()) ||
        !FControl || !FWindowed)
        return QWidget::eventFilter(watched, e);
    const Qt::WindowStates relevant = Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen;
    const Qt::WindowStates asked = windowHandle()->windowStates() & relevant;
    if (asked == (windowState() & relevant)) return QWidget::eventFilter(watched, e);
    bool taken = false;
    auto* win = static_cast<TWinControl*>(FControl);
    CallGuarded([&] { taken = win->QtWindowStateRequest(static_cast<int>(asked.toInt())); });
    return taken;
}

#define LODRA_WINDOWED_EVENT(call)                                                                           \
    do {                                                                                                     \
        if (!FControl || !FWindowed) return;                                                                 \
        auto* win = static_cast<TWinControl*>(FControl);                                                     \
        CallGuarded([&] { win->call; });                                                                     \
    } while (0)

void TControlWidget::paintEvent(QPaintEvent* e) {
    LODRA_WINDOWED_EVENT(QtPaint(e));
}

void TControlWidget::mousePressEvent(QMouseEvent* e) {
    LODRA_WINDOWED_EVENT(QtMouse(e, kMousePress));
}

void TControlWidget::mouseReleaseEvent(QMouseEvent* e) {
    LODRA_WINDOWED_EVENT(QtMouse(e, kMouseRelease));
}

void TControlWidget::mouseDoubleClickEvent(QMouseEvent* e) {
    LODRA_WINDOWED_EVENT(QtMouse(e, kMouseDoubleClick));
}

void TControlWidget::mouseMoveEvent(QMouseEvent* e) {
    LODRA_WINDOWED_EVENT(QtMouse(e, kMouseMove));
}

void TControlWidget::wheelEvent(QWheelEvent* e) {
    LODRA_WINDOWED_EVENT(QtWheel(e));
}

void TControlWidget::keyPressEvent(QKeyEvent* e) {
    LODRA_WINDOWED_EVENT(QtKey(e, true));
}

void TControlWidget::keyReleaseEvent(QKeyEvent* e) {
    LODRA_WINDOWED_EVENT(QtKey(e, false));
}

void TControlWidget::resizeEvent(QResizeEvent*) {
    LODRA_WINDOWED_EVENT(QtResized());
}

void TControlWidget::moveEvent(QMoveEvent*) {
    LODRA_WINDOWED_EVENT(QtMoved());
}

void TControlWidget::leaveEvent(QEvent*) {
    LODRA_WINDOWED_EVENT(QtLeave());
}

void TControlWidget::closeEvent(QCloseEvent* e) {
    // The form decides in its WM_CLOSE handling whether and how it goes.
    e->ignore();
    LODRA_WINDOWED_EVENT(QtClose(e));
}

void TControlWidget::focusInEvent(QFocusEvent*) {
    LODRA_WINDOWED_EVENT(QtFocus(true));
}

void TControlWidget::focusOutEvent(QFocusEvent*) {
    LODRA_WINDOWED_EVENT(QtFocus(false));
}

void TControlWidget::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::ActivationChange)
        LODRA_WINDOWED_EVENT(QtActivation(isActiveWindow()));
    else if (e->type() == QEvent::WindowStateChange)
        LODRA_WINDOWED_EVENT(QtWindowState());
}

#undef LODRA_WINDOWED_EVENT

} // namespace Platform
