#include "uSliderPanel.h"

#include <algorithm>
#include <cmath>

#include <QImage>
#include <QPainter>
#include <QWidget>

#include "Platform/Base/Tick.h"
#include "Platform/Gdip/Gdi.h"
#include "Platform/Vcl/ToolTips.h"

using namespace Platform;

std::unique_ptr<TBitmap> CreateControlSnapshot(TWinControl* Control) {
    if (!Control || Control->Width() <= 0 || Control->Height() <= 0) return nullptr;
    auto bitmap = std::make_unique<TBitmap>(Control->Width(), Control->Height(), pf32bit);
    {
        // PaintTo paints the visible windowed children at their places, and theirs in turn.
        TDC dc(bitmap->Image());
        Control->PaintTo(dc, 0, 0);
    }
    return bitmap;
}

TSlidePanel::TSlidePanel(TComponent* AOwner) : TCustomForm(AOwner) {
    SetBorderStyle(bsNone);
    Widget()->setAttribute(Qt::WA_ShowWithoutActivating, true);
    SetWindowStyle(WS_POPUP);
    SetWindowExStyle(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE);
    SetMessageHandler(WM_MOUSEACTIVATE, [](TMessage& m) { m.Result = MA_NOACTIVATE; });
    // The pictures cover every pixel.
    SetMessageHandler(WM_ERASEBKGND, [](TMessage& m) { m.Result = 1; });
    FTimer = std::make_unique<TTimer>(nullptr);
    FTimer->SetEnabled(false);
    FTimer->SetInterval(kInterval);
    FTimer->SetOnTimer([this](TObject*) { Step(); });
}

TSlidePanel::~TSlidePanel() {
    try {
        if (OnFinish) OnFinish(this);
    } catch (...) {
        // The owner only forgets the panel there; nothing may stop its end.
    }
    FTimer.reset();
}

void TSlidePanel::Prepare(std::unique_ptr<TBitmap> OldPageBitmap, const TRect& ScreenRect, bool ToLeft) {
    FToLeft = ToLeft;
    FOld = std::move(OldPageBitmap);
    FOffset = 0;
    FWork =
        std::make_unique<TBitmap>(std::max(0, ScreenRect.Width()), std::max(0, ScreenRect.Height()), pf32bit);
    if (FOld) {
        QPainter p(&FWork->Image());
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawImage(0, 0, FOld->Image());
    }
    SetWindowPosition(ScreenRect.Left, ScreenRect.Top, ScreenRect.Width(), ScreenRect.Height(),
                      SWP_NOACTIVATE | SWP_NOZORDER);
    SetVisible(true);
    Repaint();
}

void TSlidePanel::Start(std::unique_ptr<TBitmap> NewPageBitmap) {
    FNew = std::move(NewPageBitmap);
    FPixelsPerStep = FNew ? FNew->Width() / kSteps : 0;
    FStartTick = GetTickCount();
    FRunning = true;
    FTimer->SetInterval(kInterval);
    FTimer->SetEnabled(true);
}

bool TSlidePanel::NextOffset(int Width, int PixelsPerStep, uint32_t StartTick, uint32_t Now, int& Offset) {
    const uint32_t elapsed = TickElapsed(StartTick, Now);
    // The elapsed time counts from the start, so the steps grow and the
    // slide speeds up; ties round to even.
    const double exact = static_cast<double>(elapsed) / kInterval * PixelsPerStep;
    const double rounded = std::nearbyint(std::min(exact, static_cast<double>(Width) + 1.0));
    // At least one pixel a step: a page narrower than the step count would
    // give no pixel at all and the slide would never end.
    const int step = std::max(1, static_cast<int>(rounded));
    Offset = static_cast<int>(std::min<int64_t>(int64_t{Offset} + step, std::max(Width, 0)));
    return Offset >= Width || elapsed >= kDuration;
}

void TSlidePanel::Step() {
    if (!FRunning) return;
    const bool done = NextOffset(Width(), FPixelsPerStep, FStartTick, GetTickCount(), FOffset);
    if (done) {
        FRunning = false;
        FTimer->SetEnabled(false);
        Hide();
        if (!FReleased) {
            FReleased = true;
            Release();
        }
        return;
    }
    Compose();
    Repaint();
}

void TSlidePanel::Compose() {
    if (!FWork) return;
    const int width = FWork->Width(), height = FWork->Height();
    const int offset = std::clamp(FOffset, 0, width);
    QPainter p(&FWork->Image());
    p.setCompositionMode(QPainter::CompositionMode_Source);
    if (FToLeft) {
        if (FOld) p.drawImage(QPoint(0, 0), FOld->Image(), QRect(offset, 0, width - offset, height));
        if (FNew) p.drawImage(QPoint(width - offset, 0), FNew->Image(), QRect(0, 0, offset, height));
    } else {
        if (FOld) p.drawImage(QPoint(offset, 0), FOld->Image(), QRect(0, 0, width - offset, height));
        if (FNew) p.drawImage(QPoint(0, 0), FNew->Image(), QRect(width - offset, 0, offset, height));
    }
}

void TSlidePanel::PaintWindow(TDC& DC) {
    if (FWork) DC.Painter().drawImage(QPoint(0, 0), FWork->Image());
}
