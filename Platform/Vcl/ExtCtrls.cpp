#include "Platform/Vcl/ExtCtrls.h"

#include <string>

#include <QBitmap>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QRegion>
#include <QWidget>
#include <xcb/xcb.h>

#include "Platform/Vcl/ControlWidget.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/X11Events.h"
#include "Platform/Win/Messages.h"

namespace Platform {

namespace {

constexpr uintptr_t kTimerId = 1;

} // namespace

TTimer::TTimer(TComponent* AOwner) : TComponent(AOwner) {}

TTimer::~TTimer() {
    Destroying();
    if (FWindow) {
        if (FRunning) KillTimer(FWindow, kTimerId);
        DeallocateHWnd(FWindow);
    }
}

void TTimer::SetEnabled(bool value) {
    if (value == FEnabled) return;
    FEnabled = value;
    UpdateTimer();
}

void TTimer::SetInterval(uint32_t value) {
    if (value == FInterval) return;
    FInterval = value;
    UpdateTimer();
}

void TTimer::SetOnTimer(TNotifyEvent handler) {
    FOnTimer = std::move(handler);
    UpdateTimer();
}

void TTimer::UpdateTimer() {
    if (FRunning) {
        KillTimer(FWindow, kTimerId);
        FRunning = false;
    }
    if (!FEnabled || FInterval == 0 || !FOnTimer) return;
    if (!FWindow) {
        FWindow = AllocateHWnd([this](UINT msg, WPARAM wParam, LPARAM) -> LRESULT {
            if (msg == WM_TIMER && wParam == kTimerId) {
                try {
                    Timer();
                } catch (...) {
                    Application().HandleException(std::current_exception());
                }
            }
            return 0;
        });
    }
    FRunning = SetTimer(FWindow, kTimerId, FInterval);
}

void TTimer::Timer() {
    if (FEnabled && FOnTimer) FOnTimer(this);
}

// --- Layered windows -----------------------------------------------------------------------------

namespace {

// The selection a compositing manager holds on screen n.
constexpr const char* kCompositorSelectionPrefix = "_NET_WM_CM_S";
// Pixels from this alpha up belong to a shaped window.
constexpr int kShapeAlphaThreshold = 128;

int X11ScreenNumber(xcb_connection_t* c, xcb_window_t root) {
    int n = 0;
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem;
         xcb_screen_next(&it), ++n)
        if (it.data->root == root) return n;
    return 0;
}

} // namespace

bool CompositingManagerRunning() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return true;
    xcb_connection_t* c = X11Connection();
    if (!c) return false;
    const std::string name = kCompositorSelectionPrefix + std::to_string(X11ScreenNumber(c, X11RootWindow()));
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 1, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    if (!atom) return false;
    const xcb_atom_t selection = atom->atom;
    free(atom);
    if (selection == XCB_ATOM_NONE) return false; // nobody ever claimed it
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    if (!owner) return false;
    const bool running = owner->owner != XCB_WINDOW_NONE;
    free(owner);
    return running;
}

class TLayeredWindow::TWidget : public QWidget {
public:
    TWidget(QWidget* parent, bool translucent) : QWidget(parent, WindowFlags(parent)) {
        setAttribute(Qt::WA_ShowWithoutActivating, true);
        setAttribute(Qt::WA_TranslucentBackground, translucent);
        setAttribute(Qt::WA_NoSystemBackground, true);
        setFocusPolicy(Qt::NoFocus);
        setMouseTracking(true);
    }
    QImage Picture;
    TLayeredWindow* Owner = nullptr;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawImage(0, 0, Picture);
    }
    void mousePressEvent(QMouseEvent* event) override {
        const TMouseButton button = event->button() == Qt::RightButton    ? mbRight
                                    : event->button() == Qt::MiddleButton ? mbMiddle
                                                                          : mbLeft;
        const QPoint p = event->position().toPoint();
        if (Owner && Owner->OnMouseDown)
            CallGuarded([&] { Owner->OnMouseDown(button, TPoint(p.x(), p.y())); });
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        const QPoint p = event->position().toPoint();
        if (Owner && Owner->OnMouseMove) CallGuarded([&] { Owner->OnMouseMove(TPoint(p.x(), p.y())); });
    }

private:
    static Qt::WindowFlags WindowFlags(QWidget* parent) {
        Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus;
        // Without a window to stay above, it stays above every window.
        if (!parent) flags |= Qt::WindowStaysOnTopHint;
        return flags;
    }
};

struct TLayeredWindow::TLink {
    QPointer<TWidget> widget;
};

TLayeredWindow::TLayeredWindow(QWidget* Parent) : FLink(std::make_shared<TLink>()) {
    FShaped = !CompositingManagerRunning();
    auto* widget = new TWidget(Parent ? Parent->window() : nullptr, !FShaped);
    widget->Owner = this;
    FLink->widget = widget;
    std::weak_ptr<TLink> link = FLink;
    QObject::connect(widget, &QObject::destroyed, [this, link] {
        // Only a window that went with its parent is told of; our own delete comes after the link went.
        if (link.expired()) return;
        if (OnDestroyed) OnDestroyed();
    });
}

TLayeredWindow::~TLayeredWindow() {
    QPointer<TWidget> widget = FLink->widget;
    FLink.reset();
    if (widget) {
        widget->Owner = nullptr;
        delete widget.data();
    }
}

void TLayeredWindow::UpdateLayered(const QImage& Picture, const TPoint& Pos) {
    TWidget* widget = FLink->widget;
    if (!widget) return;
    QImage picture = Picture.convertToFormat(QImage::Format_ARGB32);
    if (FShaped) {
        widget->setMask(QBitmap::fromImage(picture.createAlphaMask(Qt::ThresholdAlphaDither)));
        // Nothing blends the pixels with what lies below, so they show their own colours.
        for (int y = 0; y < picture.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
            for (int x = 0; x < picture.width(); ++x)
                if (qAlpha(row[x]) >= kShapeAlphaThreshold) row[x] |= 0xFF000000u;
        }
    }
    widget->Picture = std::move(picture);
    widget->setGeometry(Pos.X, Pos.Y, widget->Picture.width(), widget->Picture.height());
    widget->update();
}

void TLayeredWindow::MoveTo(const TPoint& Pos) {
    if (TWidget* widget = FLink->widget) widget->move(Pos.X, Pos.Y);
}

void TLayeredWindow::ShowNoActivate() {
    if (TWidget* widget = FLink->widget) widget->show();
}

void TLayeredWindow::Hide() {
    if (TWidget* widget = FLink->widget) widget->hide();
}

bool TLayeredWindow::Exists() const {
    return FLink->widget != nullptr;
}

bool TLayeredWindow::Visible() const {
    return FLink->widget && FLink->widget->isVisible();
}

TRect TLayeredWindow::BoundsRect() const {
    TWidget* widget = FLink->widget;
    if (!widget) return {};
    const QRect g = widget->geometry();
    return Bounds(g.x(), g.y(), g.width(), g.height());
}

void TLayeredWindow::SetCursor(TCursor Cursor) {
    if (TWidget* widget = FLink->widget) widget->setCursor(CursorShapeOf(Cursor));
}

QWidget* TLayeredWindow::Widget() const {
    return FLink->widget.data();
}

} // namespace Platform
