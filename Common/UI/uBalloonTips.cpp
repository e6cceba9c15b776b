#include "uBalloonTips.h"

#include <algorithm>
#include <cmath>

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>

#include "Common/uGlobalFunc.h"
#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/ExtCtrls.h"
#include "uGlobalFuncUI.h"
#include "uPexGraphic.h"
#include "uPexSkins.h"

using namespace Platform;

namespace {

constexpr int kTitleFontTenths = 105; // 10.5 points
constexpr int kFontPixelsPerInch = 96;
constexpr int kBodyFontPoints = 9;
// Room below the text that the measure keeps for the look of the body.
constexpr int kBodyExtraHeight = 20;
// The measured text gets this much air before it is rounded up.
constexpr float kTextAir = 2.0f;
constexpr float kCornerBox = 10.0f;
constexpr float kTitleTextIndent = 5.0f;

TBalloonTips* gCurrent = nullptr;

void FreeCurrentAtQtEnd() {
    HideBalloonTip();
}

std::vector<std::string> SplitLines(const std::string& Text) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < Text.size(); ++i) {
        const char c = Text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            if (c == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

bool TailOnTop(int Tail) {
    return Tail == kTailTopLeft || Tail == kTailTopRight;
}

bool TailOnSide(int Tail) {
    return Tail == kTailLeft || Tail == kTailRight;
}

TPoint ClientOriginOf(const QWidget* W) {
    const QPoint p = W->mapToGlobal(QPoint(0, 0));
    return {p.x(), p.y()};
}

} // namespace

// --- The balloon window ------------------------------------------------------------------------

class TBalloonTips::TWindow {
public:
    TWindow(TBalloonTips* Balloon, QWidget* Parent) : FBalloon(Balloon), FLayered(Parent) {
        FLayered.OnMouseDown = [this](TMouseButton Button, const TPoint& Pos) {
            if (Button == mbLeft) FBalloon->Click(Pos);
        };
        FLayered.OnMouseMove = [this](const TPoint& Pos) {
            const bool overClose = FBalloon->FShowCloseButton && FBalloon->FCloseRect.Contains(Pos);
            FLayered.SetCursor(overClose ? crHandPoint : crArrow);
        };
        FLayered.OnDestroyed = [this] { FBalloon->WindowGone(); };
    }

    TLayeredWindow& Layered() { return FLayered; }

    void StartTimer(int Ms) {
        FTimer = std::make_unique<TTimer>(nullptr);
        FTimer->SetInterval(static_cast<uint32_t>(Ms));
        FTimer->SetOnTimer([this](TObject*) {
            FTimer->SetEnabled(false);
            FBalloon->PostClose();
        });
    }
    void StopTimer() {
        if (FTimer) FTimer->SetEnabled(false);
    }

private:
    TBalloonTips* FBalloon;
    TLayeredWindow FLayered;
    std::unique_ptr<TTimer> FTimer;
};

// Follows the owner's widget, and its top-level window, which moves the
// owner on the screen without the owner hearing of it.
class TBalloonTips::TOwnerFilter : public QObject {
public:
    TOwnerFilter(TBalloonTips* Balloon, QWidget* Owner)
        : FBalloon(Balloon), FOwner(Owner), FTop(Owner->window()) {
        FOwner->installEventFilter(this);
        if (FTop != FOwner) FTop->installEventFilter(this);
        connect(Owner, &QObject::destroyed, this, [this] {
            FOwner = nullptr;
            FBalloon->PostClose();
        });
    }
    ~TOwnerFilter() override {
        if (FOwner) FOwner->removeEventFilter(this);
        if (FTop && FTop != FOwner) FTop->removeEventFilter(this);
    }
    QWidget* Owner() const { return FOwner; }

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override {
        if (!FOwner) return false;
        const QEvent::Type type = Event->type();
        if (Watched == FOwner && type == QEvent::Resize)
            FBalloon->OwnerChanged(true);
        else if (type == QEvent::Move && (Watched == FOwner || Watched == FTop))
            FBalloon->OwnerChanged(false);
        return false; // the owner handles every event as before
    }

private:
    TBalloonTips* FBalloon;
    QPointer<QWidget> FOwner;
    QPointer<QWidget> FTop;
};

// --- TBalloonTips ------------------------------------------------------------------------------

TBalloonTips::TBalloonTips() {
    const std::string face = GetMenuFontName();
    FTitleFont.SetName(face);
    // 10.5 points has no whole point size: the height in pixels at 96 pixels per inch.
    FTitleFont.SetHeight(-static_cast<int>(std::lround(kTitleFontTenths * kFontPixelsPerInch / 720.0)));
    FTitleFont.SetStyle(Platform::TFontStyles{Platform::fsBold});
    FBodyFont.SetName(face);
    FBodyFont.SetSize(kBodyFontPoints);
}

TBalloonTips::~TBalloonTips() {
    *FAlive = false;
    Close();
}

void TBalloonTips::SetText(const std::string& Value) {
    FLines = SplitLines(Value);
}

std::string TBalloonTips::Text() const {
    std::string text;
    for (size_t i = 0; i < FLines.size(); ++i) {
        if (i > 0) text += "\r\n";
        text += FLines[i];
    }
    return text;
}

TSize TBalloonTips::ContentSizeFor(float TextWidth, float TextHeight, bool HasTitle,
                                   const TRect& InnerMargins, int TitleHeight, int MinContentWidth) {
    int w = static_cast<int>(std::ceil(TextWidth + kTextAir)) + InnerMargins.Left + InnerMargins.Right;
    int h = static_cast<int>(std::ceil(TextHeight + kTextAir)) + InnerMargins.Top + InnerMargins.Bottom +
            kBodyExtraHeight;
    if (HasTitle) h += TitleHeight;
    return {std::max(w, MinContentWidth), h};
}

TSize TBalloonTips::MeasureContent() const {
    TFont font;
    font.SetName(FBodyFont.Name());
    font.SetSize(FBodyFont.Size());
    TGPStringFormat format;
    TGPSizeF text;
    MeasureText(font, Text(), &format, text, FMaxTextWidth, 0);
    return ContentSizeFor(text.Width, text.Height, !FTitle.empty(), FInnerMargins, FTitleHeight,
                          FMinContentWidth);
}

void TBalloonTips::Layout(const TSize& Content, int X, int Y, int TailPosition, const TRect& OuterMargins,
                          int TailOffset, int TailHeight, TRect& WindowRect, TRect& BodyRect) {
    int w = Content.cx + OuterMargins.Left + OuterMargins.Right;
    int h = Content.cy + OuterMargins.Top + OuterMargins.Bottom;
    if (TailOnSide(TailPosition))
        w += TailHeight;
    else
        h += TailHeight;
    BodyRect = Bounds(OuterMargins.Left, OuterMargins.Top, Content.cx, Content.cy);
    if (TailOnTop(TailPosition)) {
        BodyRect.Top += TailHeight;
        BodyRect.Bottom += TailHeight;
    } else if (TailPosition == kTailLeft) {
        BodyRect.Left += TailHeight;
        BodyRect.Right += TailHeight;
    }
    int left = 0, top = 0;
    switch (TailPosition) {
    case kTailBottomRight:
        left = X + TailOffset - w;
        top = Y - h;
        break;
    case kTailTopLeft:
        left = X - TailOffset;
        top = Y;
        break;
    case kTailTopRight:
        left = X + TailOffset - w;
        top = Y;
        break;
    case kTailLeft:
        left = X;
        top = Y - TailOffset;
        break;
    case kTailRight:
        left = X - w;
        top = Y - TailOffset;
        break;
    default: // bottom-left
        left = X - TailOffset;
        top = Y - h;
        break;
    }
    WindowRect = Bounds(left, top, w, h);
}

void TBalloonTips::Show(int X, int Y, HWND Owner) {
    Close();
    FClosing = false;
    const TSize content = MeasureContent();
    Layout(content, X, Y, FTailPosition, FOuterMargins, FTailOffset, FTailHeight, FWindowRect, FBodyRect);

    TWinControl* owner = Owner ? FindControl(Owner) : nullptr;
    QWidget* ownerWidget = owner ? owner->Widget() : nullptr;
    FOwner = ownerWidget ? Owner : 0;
    FWindow = std::make_unique<TWindow>(this, ownerWidget);
    DrawPicture();
    FWindow->Layered().ShowNoActivate();
    if (FAutoCloseTime > 0) FWindow->StartTimer(FAutoCloseTime);

    if (ownerWidget) {
        const TPoint origin = ClientOriginOf(ownerWidget);
        FAnchor = TPoint(FWindowRect.Left - origin.X, FWindowRect.Top - origin.Y);
        FOwnerClientSize = TSize(ownerWidget->width(), ownerWidget->height());
        FOwnerFilter = std::make_unique<TOwnerFilter>(this, ownerWidget);
    }
}

void TBalloonTips::Close() {
    FOwnerFilter.reset();
    FOwner = 0;
    if (FWindow) {
        FWindow->StopTimer();
        FWindow.reset();
    }
}

void TBalloonTips::PostClose() {
    // The window goes outside the handler that asked for it (its own mouse
    // press, its timer, the owner's end).
    std::weak_ptr<bool> alive = FAlive;
    TWindow* window = FWindow.get();
    if (!window) return;
    FClosing = true;
    window->StopTimer();
    window->Layered().Hide();
    QMetaObject::invokeMethod(
        qApp,
        [this, alive, window] {
            const std::shared_ptr<bool> token = alive.lock();
            if (!token || !*token || FWindow.get() != window) return;
            Close();
        },
        Qt::QueuedConnection);
}

bool TBalloonTips::WindowOpen() const {
    return FWindow && FWindow->Layered().Exists() && FWindow->Layered().Visible();
}

QWidget* TBalloonTips::Window() const {
    return FWindow ? FWindow->Layered().Widget() : nullptr;
}

bool TBalloonTips::Shaped() const {
    return FWindow && FWindow->Layered().Shaped();
}

void TBalloonTips::WindowGone() {
    // The window went with its parent; the owner is not followed any more.
    FOwnerFilter.reset();
    FOwner = 0;
    if (FWindow) PostClose();
}

void TBalloonTips::Click(const TPoint& Pos) {
    if (!FShowCloseButton || FCloseRect.Contains(Pos)) PostClose();
}

void TBalloonTips::OwnerChanged(bool Resized) {
    if (!FWindow || !FOwnerFilter) return;
    QWidget* owner = FOwnerFilter->Owner();
    if (!owner) return;
    if (Resized) {
        // A minimised owner keeps the balloon where it is.
        if (owner->window()->isMinimized()) return;
        const TSize size(owner->width(), owner->height());
        // The same measure (the client size) before and after, so that
        // nothing adds up over many resizes.
        if (FOptions & kBalloonFollowWidth) FAnchor.X += size.cx - FOwnerClientSize.cx;
        if (FOptions & kBalloonFollowHeight) FAnchor.Y += size.cy - FOwnerClientSize.cy;
        FOwnerClientSize = size;
    }
    const TPoint origin = ClientOriginOf(owner);
    const TPoint pos(origin.X + FAnchor.X, origin.Y + FAnchor.Y);
    FWindowRect = Bounds(pos.X, pos.Y, FWindowRect.Width(), FWindowRect.Height());
    TLayeredWindow& layered = FWindow->Layered();
    layered.MoveTo(pos);
    if (!layered.Visible() && owner->isVisible() && !FClosing) layered.ShowNoActivate();
}

void TBalloonTips::DrawPicture() {
    const int w = FWindowRect.Width(), h = FWindowRect.Height();
    TGPBitmap bitmap(w, h);
    {
        TGPGraphics g(bitmap);
        g.SetSmoothingMode(SmoothingModeAntiAlias);
        g.SetTextRenderingHint(TextRenderingHintAntiAlias);

        // The box: the window less the tail's band.
        float left = 0, top = 0, right = static_cast<float>(w - 1), bottom = static_cast<float>(h - 1);
        const float tail = static_cast<float>(FTailHeight);
        switch (FTailPosition) {
        case kTailTopLeft:
        case kTailTopRight:
            top += tail;
            break;
        case kTailLeft:
            left += tail;
            break;
        case kTailRight:
            right -= tail;
            break;
        default:
            bottom -= tail;
            break;
        }
        const float off = static_cast<float>(FTailOffset), tw = static_cast<float>(FTailWidth);
        const float farX = static_cast<float>(w - 1) - off;
        TGPGraphicsPath path;
        path.AddArc(left, top, kCornerBox, kCornerBox, 180, 90);
        if (FTailPosition == kTailTopLeft) {
            path.AddLine(off, top, off, 0);
            path.AddLine(off, 0, off + tw, top);
        } else if (FTailPosition == kTailTopRight) {
            path.AddLine(farX - tw, top, farX, 0);
            path.AddLine(farX, 0, farX, top);
        }
        path.AddArc(right - kCornerBox, top, kCornerBox, kCornerBox, 270, 90);
        if (FTailPosition == kTailRight) {
            path.AddLine(right, off, static_cast<float>(w - 1), off);
            path.AddLine(static_cast<float>(w - 1), off, right, off + tw);
        }
        path.AddArc(right - kCornerBox, bottom - kCornerBox, kCornerBox, kCornerBox, 0, 90);
        if (FTailPosition == kTailBottomRight) {
            path.AddLine(farX, bottom, farX, static_cast<float>(h - 1));
            path.AddLine(farX, static_cast<float>(h - 1), farX - tw, bottom);
        } else if (FTailPosition == kTailBottomLeft || FTailPosition < kTailBottomLeft ||
                   FTailPosition > kTailRight) {
            path.AddLine(off + tw, bottom, off, static_cast<float>(h - 1));
            path.AddLine(off, static_cast<float>(h - 1), off, bottom);
        }
        path.AddArc(left, bottom - kCornerBox, kCornerBox, kCornerBox, 90, 90);
        if (FTailPosition == kTailLeft) {
            path.AddLine(left, off + tw, 0, off);
            path.AddLine(0, off, left, off);
        }
        path.CloseFigure();
        g.FillPath(TGPSolidBrush(FBackColor), path);
        g.DrawPath(TGPPen(FBorderColor, 1), path);

        // Title band and body text.
        TGPRectF body(static_cast<float>(FBodyRect.Left), static_cast<float>(FBodyRect.Top),
                      static_cast<float>(FBodyRect.Width()), static_cast<float>(FBodyRect.Height()));
        if (!FTitle.empty()) {
            const TGPRectF band(body.X, body.Y, body.Width, static_cast<float>(FTitleHeight));
            if (const auto round = CreateRoundRectPath(band, kCornerBox, kCornerBox))
                g.FillPath(TGPSolidBrush(FTitleBackColor), *round);
            TGPRectF text(band.X + kTitleTextIndent, band.Y, band.Width - kTitleTextIndent, band.Height);
            DrawTextGP(g, text, FTitleFont, StringAlignmentNear, StringTrimmingEllipsisCharacter, FTitle,
                       FTitleTextColor);
            body.Y += static_cast<float>(FTitleHeight);
            body.Height -= static_cast<float>(FTitleHeight);
        }
        const TGPRectF textRect(body.X + static_cast<float>(FInnerMargins.Left),
                                body.Y + static_cast<float>(FInnerMargins.Top),
                                body.Width - static_cast<float>(FInnerMargins.Left + FInnerMargins.Right),
                                body.Height - static_cast<float>(FInnerMargins.Top + FInnerMargins.Bottom));
        const auto bodyFont = CreateGPFontFromFont(FBodyFont, 0, 0);
        TGPStringFormat format;
        format.SetAlignment(StringAlignmentNear);
        format.SetLineAlignment(StringAlignmentCenter);
        DrawTextRanges(g, textRect, *bodyFont, nullptr, 0, &format, Text(), TGPSolidBrush(FBodyTextColor));

        // The close button, read again at every drawing.
        FCloseRect = TRect();
        if (FShowCloseButton) {
            if (const std::unique_ptr<TGPImage> image = LoadImageFile(GetExeDir() + kTipsCloseBtnImage)) {
                const int iw = static_cast<int>(image->GetWidth()), ih = static_cast<int>(image->GetHeight());
                const int x = FBodyRect.Right - iw;
                int y = FBodyRect.Top;
                if (!FTitle.empty()) y += (FTitleHeight - ih) / 2;
                g.DrawImage(image.get(), static_cast<float>(x), static_cast<float>(y));
                FCloseRect = Rect(x, y, x + iw + 1, y + ih + 1);
            }
        }
    }
    FWindow->Layered().UpdateLayered(bitmap.Image(), FWindowRect.TopLeft());
}

// --- The current balloon -----------------------------------------------------------------------

void ShowBalloonTip(int X, int Y, HWND Owner, int TailPosition, const std::string& Text,
                    const std::string& Title, int Options, int AutoCloseTime, int MaxTextWidth,
                    ARGB BackColor, ARGB TitleTextColor, ARGB TitleBackColor) {
    HideBalloonTip();
    static bool postRoutine = false;
    if (!postRoutine) {
        // Before Qt goes, so that the window never outlives it.
        qAddPostRoutine(&FreeCurrentAtQtEnd);
        postRoutine = true;
    }
    auto balloon = std::make_unique<TBalloonTips>();
    balloon->SetTitle(Title);
    balloon->SetTailPosition(TailPosition);
    balloon->SetText(Text);
    balloon->SetAutoCloseTime(AutoCloseTime);
    balloon->SetOptions(Options);
    balloon->SetMaxTextWidth(MaxTextWidth);
    balloon->SetBackColor(BackColor);
    balloon->SetTitleTextColor(TitleTextColor);
    balloon->SetTitleBackColor(TitleBackColor);
    balloon->Show(X, Y, Owner);
    gCurrent = balloon.release();
}

void HideBalloonTip() {
    TBalloonTips* balloon = gCurrent;
    gCurrent = nullptr;
    delete balloon;
}

TBalloonTips* CurrentBalloonTip() {
    return gCurrent;
}
