#include "uDesktopTips.h"

#include <QCursor>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QWidget>

#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/GuiApplication.h"
#include "Platform/Vcl/Messages.h"
#include "Platform/Win/Messages.h"
#include "uGlobalFunc.h"
#include "uGlobalFuncUI.h"
#include "uOptions.h"
#include "uQXLog.h"
#include "uShareMem.h"

using namespace Platform;

const std::array<TDesktopTipLayout, 4> DesktopTipLayouts = {{
    {"Images/TipsLeftTop.png", TRect(144, 14, 166, 36), TRect(71, 70, 131, 84)},
    {"Images/TipsRightTop.png", TRect(22, 15, 44, 37), TRect(60, 70, 120, 84)},
    {"Images/TipsLeftBottom.png", TRect(144, 15, 166, 35), TRect(76, 67, 136, 81)},
    {"Images/TipsRightBottom.png", TRect(21, 14, 43, 36), TRect(55, 68, 116, 82)},
}};

namespace {

TDesktopIconLocator gLocator;

bool InArea(const TRect& R, const TPoint& P) {
    return P.X >= R.Left && P.X < R.Right && P.Y >= R.Top && P.Y < R.Bottom;
}

// The picture at its own size, per-pixel alpha, kept at the bottom and never activated.
class TTipWidget : public QWidget {
public:
    TTipWidget(TDesktopTips& Tip, QImage Picture)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint |
                               Qt::WindowDoesNotAcceptFocus),
          FTip(Tip), FPicture(std::move(Picture)) {
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setMouseTracking(true);
        setFixedSize(FPicture.size());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(0, 0, FPicture);
    }
    void mouseMoveEvent(QMouseEvent* Event) override {
        const LRESULT hit = Send(WM_NCHITTEST, 0, Event);
        SendMessage(FTip.TipWindow(), WM_SETCURSOR, 0, MAKELPARAM(static_cast<int>(hit), 0));
    }
    void mousePressEvent(QMouseEvent* Event) override {
        if (Event->button() != Qt::LeftButton) return;
        const LRESULT hit = Send(WM_NCHITTEST, 0, Event);
        if (hit == DesktopTipHitClose || hit == DesktopTipHitNoShow)
            Send(WM_NCLBUTTONDOWN, static_cast<WPARAM>(hit), Event);
        else
            Send(WM_LBUTTONDOWN, 0, Event);
    }

private:
    LRESULT Send(UINT Msg, WPARAM WParam, QMouseEvent* Event) {
        const QPoint p = Event->position().toPoint();
        return SendMessage(FTip.TipWindow(), Msg, WParam, PointToLParam(TPoint(p.x(), p.y())));
    }

    TDesktopTips& FTip;
    QImage FPicture;
};

} // namespace

uint8_t DesktopTipQuadrant(const TRect& Icon, const TRect& WorkArea) {
    const int cx = (Icon.Left + Icon.Right) / 2;
    const int cy = (Icon.Top + Icon.Bottom) / 2;
    const int wx = (WorkArea.Left + WorkArea.Right) / 2;
    const int wy = (WorkArea.Top + WorkArea.Bottom) / 2;
    const bool right = !(cx < wx);
    const bool lower = !(cy < wy);
    return static_cast<uint8_t>((lower ? 2 : 0) + (right ? 1 : 0));
}

TPoint DesktopTipPosition(uint8_t Quadrant, const TRect& Icon, int W, int H) {
    switch (Quadrant) {
    case 0:
        return TPoint(Icon.Right - DesktopTipOverlap, Icon.Bottom - DesktopTipOverlap);
    case 1:
        return TPoint(Icon.Left + DesktopTipOverlap - W, Icon.Bottom - DesktopTipOverlap);
    case 2:
        return TPoint(Icon.Right - DesktopTipOverlap, Icon.Top + DesktopTipOverlap - H);
    default:
        return TPoint(Icon.Left + DesktopTipOverlap - W, Icon.Top + DesktopTipOverlap - H);
    }
}

std::string DesktopTipPicture(uint8_t Quadrant) {
    return GetExeDir() + DesktopTipLayouts.at(Quadrant).Picture;
}

void SetDesktopIconLocatorForTesting(TDesktopIconLocator Locator) {
    gLocator = std::move(Locator);
}

TDesktopTips::TDesktopTips(const TRect& IconRect) : FIconRect(IconRect) {
    const TMonitor monitor = Screen().MonitorFromRect(IconRect);
    FQuadrant = DesktopTipQuadrant(IconRect, monitor.WorkareaRect);
    const TDesktopTipLayout& row = DesktopTipLayouts[FQuadrant];
    FCloseArea = row.CloseArea;
    FNoShowArea = row.NoShowArea;
    FPictureFile = DesktopTipPicture(FQuadrant);
}

TDesktopTips::~TDesktopTips() {
    DestroyTip();
}

QWidget* TDesktopTips::Widget() const {
    return FWidget.get();
}

bool TDesktopTips::ShowTip() {
    TGPImage picture(FPictureFile);
    if (picture.GetLastStatus() != Ok || picture.GetWidth() == 0 || picture.GetHeight() == 0) return false;
    const QImage image = picture.Image().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const TPoint at = DesktopTipPosition(FQuadrant, FIconRect, image.width(), image.height());

    FWidget = std::make_unique<TTipWidget>(*this, image);
    FWidget->move(at.X, at.Y);
    const uint64_t x11 = QGuiApplication::platformName() == QLatin1String("xcb") ? FWidget->winId() : 0;
    FHandle = RegisterWindowProc(
        [this](HWND, UINT Msg, WPARAM WParam, LPARAM LParam) { return WndProc(Msg, WParam, LParam); }, x11);
    WriteSharedWindow(&TSharedWindowBlock::TipWindow, FHandle);
    FWidget->show();
    FWidget->lower();
    return FWidget->isVisible();
}

void TDesktopTips::RunLoop() {
    if (!FHandle) return;
    QEventLoop loop;
    FLoop = &loop;
    loop.exec();
    FLoop = nullptr;
}

LRESULT TDesktopTips::HitTest(const TPoint& Client) const {
    if (InArea(FCloseArea, Client)) return DesktopTipHitClose;
    if (InArea(FNoShowArea, Client)) return DesktopTipHitNoShow;
    return 0;
}

LRESULT TDesktopTips::WndProc(UINT Msg, WPARAM WParam, LPARAM LParam) {
    switch (Msg) {
    case WM_NCHITTEST: {
        const LRESULT hit = HitTest(LParamToPoint(LParam));
        return hit ? hit : HTCLIENT;
    }
    case WM_NCLBUTTONDOWN:
        if (static_cast<LRESULT>(WParam) == DesktopTipHitClose) {
            PostMessage(FHandle, WM_CLOSE, 0, 0);
            return 0;
        }
        if (static_cast<LRESULT>(WParam) == DesktopTipHitNoShow) {
            DisableDesktopTip();
            PostMessage(FHandle, WM_CLOSE, 0, 0);
            return 0;
        }
        break;
    case WM_LBUTTONDOWN: {
        const LRESULT hit = HitTest(LParamToPoint(LParam));
        if (hit == DesktopTipHitNoShow) DisableDesktopTip();
        if (hit) PostMessage(FHandle, WM_CLOSE, 0, 0);
        break;
    }
    case WM_SETCURSOR: {
        const LRESULT hit = LOWORD(static_cast<uintptr_t>(LParam));
        if (FWidget)
            FWidget->setCursor(hit == DesktopTipHitClose || hit == DesktopTipHitNoShow ? Qt::PointingHandCursor
                                                                                        : Qt::ArrowCursor);
        return 1;
    }
    case WM_MOUSEACTIVATE:
        return DesktopTipNoActivate;
    case WM_WINDOWPOSCHANGING:
        if (LParam) reinterpret_cast<WINDOWPOS*>(LParam)->hwndInsertAfter = HWND_BOTTOM;
        break;
    case WM_CLOSE:
        DestroyTip();
        return 0;
    case WM_DESTROY:
        if (FLoop) FLoop->quit();
        return 0;
    default:
        break;
    }
    return DefWindowProc(FHandle, Msg, WParam, LParam);
}

void TDesktopTips::DestroyTip() {
    if (FWidget) {
        FWidget->hide();
        // The widget may be inside its own mouse handler: it goes from the loop.
        FWidget.release()->deleteLater();
    }
    if (FHandle) {
        const HWND handle = FHandle;
        DestroyWindow(handle);
        FHandle = 0;
        if (FLoop) FLoop->quit();
    }
}

void ShowDesktopTip(const std::string& Name) {
    TRect icon;
    const bool found = gLocator ? gLocator(Name, icon) : GetDesktopIconRect(Name, icon);
    if (!found) return;
    try {
        // The client's Qt application is gone by now: the tip brings its own.
        std::unique_ptr<TGuiApplication> gui;
        if (!QGuiApplication::instance()) gui = std::make_unique<TGuiApplication>("Lodra", false);
        auto tip = std::make_unique<TDesktopTips>(icon);
        if (tip->ShowTip()) tip->RunLoop();
    } catch (const std::exception& e) {
        WriteLog(std::string("ShowDesktopTip: ") + e.what());
    }
}

void DisableDesktopTip() {
    try {
        TOptions options(DefaultOptionsFile());
        options.General().DesktopIcoNotify = false;
    } catch (const std::exception& e) {
        WriteLog(std::string("DisableDesktopTip: ") + e.what());
    }
}
