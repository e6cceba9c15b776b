#include "Platform/Vcl/AppEvnts.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

#include "Platform/Vcl/ControlWidget.h"
#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/Messages.h"

namespace Platform {

namespace {

UINT PressMessage(Qt::MouseButton button, bool dbl, bool client) {
    switch (button) {
    case Qt::LeftButton:
        return client ? (dbl ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN) : WM_NCLBUTTONDOWN;
    case Qt::RightButton:
        return client ? (dbl ? WM_RBUTTONDBLCLK : WM_RBUTTONDOWN) : WM_NCRBUTTONDOWN;
    case Qt::MiddleButton:
        return client ? (dbl ? WM_MBUTTONDBLCLK : WM_MBUTTONDOWN) : WM_NCMBUTTONDOWN;
    default:
        return 0;
    }
}

HWND HandleOf(QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    for (; widget; widget = widget->parentWidget())
        if (auto* win = dynamic_cast<TWinControl*>(TControlWidget::ControlOf(widget)))
            return win->HandleAllocated() ? win->Handle() : 0;
    return 0;
}

} // namespace

class TApplicationEvents::TFilter : public QObject {
public:
    explicit TFilter(TApplicationEvents* owner) : FOwner(owner) { qApp->installEventFilter(this); }
    ~TFilter() override {
        if (qApp) qApp->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!FOwner->OnMessage) return false;
        MSG msg{};
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            if (!watched->isWidgetType()) return false;
            auto* e = static_cast<QMouseEvent*>(event);
            const QPoint g = e->globalPosition().toPoint();
            msg.message = PressMessage(e->button(), event->type() == QEvent::MouseButtonDblClick, true);
            msg.lParam = MAKELPARAM(g.x(), g.y());
            break;
        }
        case QEvent::FocusIn:
            msg.message = WM_SETFOCUS;
            break;
        case QEvent::FocusOut:
            msg.message = WM_KILLFOCUS;
            break;
        case QEvent::ApplicationActivate:
        case QEvent::ApplicationDeactivate:
            msg.message = WM_ACTIVATEAPP;
            msg.wParam = event->type() == QEvent::ApplicationActivate ? 1 : 0;
            break;
        default:
            return false;
        }
        if (msg.message == 0) return false;
        msg.hwnd = HandleOf(watched);
        bool handled = false;
        FOwner->OnMessage(msg, handled);
        return handled;
    }

private:
    TApplicationEvents* FOwner;
};

TApplicationEvents::TApplicationEvents(TComponent* AOwner) : TComponent(AOwner) {
    FFilter = std::make_unique<TFilter>(this);
}

TApplicationEvents::~TApplicationEvents() {
    Destroying();
    FFilter.reset();
}

} // namespace Platform
