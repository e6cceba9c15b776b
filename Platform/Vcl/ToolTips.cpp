#include "Platform/Vcl/ToolTips.h"

#include <algorithm>

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

namespace Platform {

namespace {

constexpr int kMargin = 6;
constexpr int kTitleGap = 4;
constexpr int kIconSide = 16;
constexpr int kCloseSide = 14;
constexpr double kBalloonRadius = 6;
constexpr QRgb kBack = 0xFFFFFFE1;
constexpr QRgb kEdge = 0xFF767676;
constexpr QRgb kTextColour = 0xFF000000;
constexpr QRgb kIconColours[] = {0, 0xFF1E6FD9, 0xFFE0A000, 0xFFD03030};
constexpr int kMinVisibleSide = 1;

QFont TitleFont(const TFont& font) {
    QFont f = font.ToQFont();
    f.setBold(true);
    return f;
}

} // namespace

TToolTipWindow::TToolTipWindow(TComponent* AOwner) : TCustomForm(AOwner) {
    SetBorderStyle(bsNone);
    SetFormStyle(fsStayOnTop);
    Widget()->setAttribute(Qt::WA_ShowWithoutActivating, true);
    Widget()->setWindowFlag(Qt::ToolTip, true);
    SetWindowExStyle(WindowExStyle() | WS_EX_TOPMOST | WS_EX_NOACTIVATE);
}

void TToolTipWindow::SetBalloon(bool Value) {
    FBalloon = Value;
    Relayout();
}

void TToolTipWindow::SetCloseButton(bool Value) {
    FCloseButton = Value;
    Relayout();
}

void TToolTipWindow::SetTitle(const std::string& Title, int Icon) {
    FTitle = Title;
    FIcon = std::clamp(Icon, TTI_NONE, TTI_ERROR);
    Relayout();
}

void TToolTipWindow::SetTipText(const std::string& Text) {
    FText = Text;
    Relayout();
}

void TToolTipWindow::SetMaxTipWidth(int Width) {
    FMaxWidth = std::max(kMinVisibleSide, Width);
    Relayout();
}

TSize TToolTipWindow::TextExtent(const std::string& Text) const {
    const QFontMetrics metrics(Font().ToQFont());
    const QRect r = metrics.boundingRect(QRect(0, 0, FMaxWidth, 100000),
                                         Qt::TextWordWrap | Qt::TextExpandTabs, QString::fromStdString(Text));
    return TSize(r.width(), r.height());
}

TSize TToolTipWindow::ContentSize() const {
    const TSize text = TextExtent(FText);
    int w = text.cx, h = text.cy;
    if (!FTitle.empty() || FIcon != TTI_NONE) {
        const QFontMetrics metrics(TitleFont(Font()));
        const int titleW = metrics.horizontalAdvance(QString::fromStdString(FTitle)) +
                           (FIcon != TTI_NONE ? kIconSide + kTitleGap : 0);
        w = std::max(w, titleW);
        h += std::max(metrics.height(), FIcon != TTI_NONE ? kIconSide : 0) + kTitleGap;
    }
    if (FCloseButton) w += kCloseSide + kTitleGap;
    return TSize(w + 2 * kMargin, h + 2 * kMargin);
}

void TToolTipWindow::Relayout() {
    if (!FTracking) return;
    const TSize size = ContentSize();
    SetBounds(FTrackPoint.X, FTrackPoint.Y, size.cx, size.cy);
    Invalidate();
}

void TToolTipWindow::TrackPosition(int X, int Y) {
    FTrackPoint = TPoint(X, Y);
    Relayout();
}

void TToolTipWindow::TrackActivate(bool Active) {
    if (Active == FTracking) return;
    FTracking = Active;
    if (Active) {
        Relayout();
        Show();
    } else {
        Hide();
    }
}

TRect TToolTipWindow::CloseButtonRect() const {
    if (!FCloseButton) return TRect();
    return Bounds(Width() - kMargin - kCloseSide, kMargin, kCloseSide, kCloseSide);
}

void TToolTipWindow::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) {
    TCustomForm::MouseUp(Button, Shift, X, Y);
    if (Button != mbLeft || !FTracking || !CloseButtonRect().Contains(TPoint(X, Y))) return;
    FTracking = false;
    Hide();
    Perform(WM_SHOWWINDOW, 0, 0);
}

void TToolTipWindow::PaintWindow(TDC& DC) {
    QPainter& p = DC.Painter();
    p.save();
    p.setRenderHint(QPainter::Antialiasing, FBalloon);
    const QRectF whole(0.5, 0.5, Width() - 1.0, Height() - 1.0);
    QPainterPath shape;
    if (FBalloon)
        shape.addRoundedRect(whole, kBalloonRadius, kBalloonRadius);
    else
        shape.addRect(whole);
    p.fillPath(shape, QColor::fromRgba(kBack));
    p.setPen(QColor::fromRgba(kEdge));
    if (FBalloon) p.drawPath(shape);
    int top = kMargin;
    if (!FTitle.empty() || FIcon != TTI_NONE) {
        int left = kMargin;
        const QFontMetrics metrics(TitleFont(Font()));
        if (FIcon != TTI_NONE) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor::fromRgba(kIconColours[FIcon]));
            p.drawEllipse(QRectF(left, top, kIconSide, kIconSide));
            left += kIconSide + kTitleGap;
        }
        p.setPen(QColor::fromRgba(kTextColour));
        p.setFont(TitleFont(Font()));
        p.drawText(QRect(left, top, Width() - left - kMargin, metrics.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(FTitle));
        top += std::max(metrics.height(), FIcon != TTI_NONE ? kIconSide : 0) + kTitleGap;
    }
    p.setPen(QColor::fromRgba(kTextColour));
    p.setFont(Font().ToQFont());
    const TSize text = TextExtent(FText);
    p.drawText(QRect(kMargin, top, text.cx, text.cy), Qt::TextWordWrap | Qt::TextExpandTabs,
               QString::fromStdString(FText));
    if (FCloseButton) {
        const TRect r = CloseButtonRect();
        p.setPen(QPen(QColor::fromRgba(kEdge), 1.4));
        p.drawLine(QPointF(r.Left + 3, r.Top + 3), QPointF(r.Right - 3, r.Bottom - 3));
        p.drawLine(QPointF(r.Left + 3, r.Bottom - 3), QPointF(r.Right - 3, r.Top + 3));
    }
    p.restore();
}

} // namespace Platform
