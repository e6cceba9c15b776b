// The slide panel on the offscreen platform and the fake tick clock: the
// accelerating steps, the minimum step of one pixel that ends the slide of
// a page narrower than the step count, the end by the duration, the pictures
// it composes in both directions, its end by itself (also across the wraps of
// the tick count), and the snapshot of a control with its windowed children.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QImage>
#include <QWidget>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Tick.h"
#include "Platform/Gdip/Gdi.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/ToolTips.h"
#include "support/VclTestApp.h"
#include "uSliderPanel.h"

using namespace Platform;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

constexpr QRgb kOld = 0xFFC00000;
constexpr QRgb kNew = 0xFF0000C0;

std::unique_ptr<TBitmap> Solid(int W, int H, QRgb Colour) {
    auto bitmap = std::make_unique<TBitmap>(W, H, pf32bit);
    bitmap->Image().fill(Colour);
    return bitmap;
}

// The offsets NextOffset gives tick by tick (every 20 ms) until the end.
std::vector<int> Offsets(int Width, uint32_t Start) {
    std::vector<int> offsets;
    int offset = 0;
    for (uint32_t tick = 1; tick <= 100; ++tick) {
        const bool done = TSlidePanel::NextOffset(Width, Width / TSlidePanel::kSteps, Start,
                                                  Start + tick * TSlidePanel::kInterval, offset);
        offsets.push_back(offset);
        if (done) break;
    }
    return offsets;
}

} // namespace

TEST(SlideSteps, TheStepsGrowWithTheElapsedTimeAndEveryStepMovesAPixel) {
    for (const uint32_t start : {0u, 0x7FFFFFF0u, 0xFFFFFFF0u}) {
        SCOPED_TRACE(start);
        // 400 pixels, 10 a step: 10, 20, 30, ... pixels per tick, done after nine ticks.
        EXPECT_EQ(Offsets(400, start), std::vector<int>({10, 30, 60, 100, 150, 210, 280, 360, 400}));
        // Narrower than the step count: no whole pixel per step, yet one pixel a tick.
        EXPECT_EQ(Offsets(5, start), std::vector<int>({1, 2, 3, 4, 5}));
        const std::vector<int> narrow = Offsets(39, start);
        EXPECT_EQ(narrow.size(), 39u);
        EXPECT_EQ(narrow.back(), 39);
        EXPECT_EQ(Offsets(0, start), std::vector<int>({0}));
    }
    // The duration ends a slide that has not reached the width (a stalled
    // timer, say), and a long pause does not overshoot the width.
    int offset = 3;
    EXPECT_TRUE(TSlidePanel::NextOffset(1000, 0, 0xFFFFFF00u, 0xFFFFFF00u + TSlidePanel::kDuration, offset));
    EXPECT_EQ(offset, 4);
    offset = 0;
    EXPECT_TRUE(TSlidePanel::NextOffset(400, 10, 5, 5 + 1000000, offset));
    EXPECT_EQ(offset, 400);
    offset = 0;
    EXPECT_FALSE(
        TSlidePanel::NextOffset(1000, 0, 0xFFFFFF00u, 0xFFFFFF00u + TSlidePanel::kDuration - 1, offset));
    // Ties round to even: 30 ms at 1 pixel a step is 1.5 pixels, 50 ms is 2.5.
    offset = 0;
    TSlidePanel::NextOffset(1000, 1, 0, 30, offset);
    EXPECT_EQ(offset, 2);
    offset = 0;
    TSlidePanel::NextOffset(1000, 1, 0, 50, offset);
    EXPECT_EQ(offset, 2);
}

namespace {

class SlideRun : public ::testing::TestWithParam<uint64_t> {
protected:
    void SetUp() override { clock = std::make_unique<TScopedFakeClock>(GetParam()); }
    void TearDown() override {
        delete panel; // one that did not end by itself
        Application().ProcessMessages();
        clock.reset();
    }
    void Make(int Width, bool ToLeft) {
        panel = new TSlidePanel(nullptr);
        panel->OnFinish = [this](TObject*) {
            finished = true;
            panel = nullptr;
        };
        panel->Prepare(Solid(Width, 30, kOld), Bounds(50, 60, Width, 30), ToLeft);
    }
    // Advances the clock by one timer interval and lets the timer run; the offset after it.
    int Tick() {
        clock->clock.Advance(TSlidePanel::kInterval);
        Application().ProcessMessages();
        return panel ? panel->Offset() : -1;
    }
    QRgb Shown(int X) const { return panel->WorkBitmap()->Image().pixel(X, 10); }

    std::unique_ptr<TScopedFakeClock> clock;
    TSlidePanel* panel = nullptr;
    bool finished = false;
};

} // namespace

TEST_P(SlideRun, ALongPageSlidesInNineTicksAndThePanelFreesItself) {
    Make(400, true);
    EXPECT_TRUE(panel->Visible());
    // A borderless tool window laid over the list that never takes the activation.
    QWidget* w = panel->Widget();
    EXPECT_EQ(w->windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(w->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(panel->Perform(WM_MOUSEACTIVATE, 0, 0), MA_NOACTIVATE);
    EXPECT_EQ(panel->BoundsRect(), Bounds(50, 60, 400, 30));
    EXPECT_EQ(Shown(0), kOld) << "the old page covers the list at once";
    panel->Start(Solid(400, 30, kNew));
    EXPECT_EQ(panel->PixelsPerStep(), 10);

    EXPECT_EQ(Tick(), 10);
    // To the left: the old page from x = offset at 0, the new page's first columns at the right.
    EXPECT_EQ(Shown(0), kOld);
    EXPECT_EQ(Shown(389), kOld);
    EXPECT_EQ(Shown(390), kNew);
    EXPECT_EQ(Shown(399), kNew);
    std::vector<int> offsets{10};
    int ticks = 1;
    for (; ticks < 20 && panel; ++ticks)
        if (const int offset = Tick(); offset >= 0) offsets.push_back(offset);
    EXPECT_EQ(offsets, std::vector<int>({10, 30, 60, 100, 150, 210, 280, 360}));
    EXPECT_EQ(ticks, 9) << "the ninth step reaches the width";
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return finished; }))
        << "the panel frees itself after the last step";
}

TEST_P(SlideRun, ANarrowPageStillEnds) {
    Make(20, false);
    panel->Start(Solid(20, 30, kNew));
    EXPECT_EQ(panel->PixelsPerStep(), 0);
    EXPECT_EQ(Tick(), 1);
    // To the right: the new page's last column at the left, the old page moved right.
    EXPECT_EQ(Shown(0), kNew);
    EXPECT_EQ(Shown(1), kOld);
    int last = 1, ticks = 1;
    for (; ticks < 40 && panel; ++ticks) {
        const int offset = Tick();
        if (offset >= 0) {
            EXPECT_EQ(offset, last + 1);
            last = offset;
        }
    }
    EXPECT_EQ(ticks, 20) << "one pixel a tick: as many ticks as the page is wide";
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return finished; }));
}

INSTANTIATE_TEST_SUITE_P(AcrossTickWraps, SlideRun,
                         ::testing::Values(uint64_t{1000}, (uint64_t{1} << 31) - 70,
                                           (uint64_t{1} << 32) - 70));

TEST(SlidePanel, AFinishHandlerThatRaisesDoesNotStopTheEnd) {
    auto* panel = new TSlidePanel(nullptr);
    int calls = 0;
    panel->OnFinish = [&](TObject*) {
        ++calls;
        throw Exception("owner failed");
    };
    EXPECT_NO_THROW(delete panel);
    EXPECT_EQ(calls, 1);
}

// --- The snapshot ---------------------------------------------------------------------------------

namespace {

// A windowed control that fills itself with one colour.
class TFill : public TWinControl {
public:
    TFill(TWinControl* Parent, const TRect& R, QRgb Colour) : TWinControl(nullptr), FColour(Colour) {
        if (Parent) SetParent(Parent);
        SetBounds(R.Left, R.Top, R.Width(), R.Height());
    }

protected:
    void PaintWindow(TDC& DC) override {
        DC.FillRect(ClientRect(), RGB(qRed(FColour), qGreen(FColour), qBlue(FColour)));
    }

private:
    QRgb FColour;
};

} // namespace

TEST(ControlSnapshot, PaintsTheControlAndItsVisibleWindowedChildrenInPlace) {
    TFill list(nullptr, Bounds(0, 0, 100, 60), 0xFFFF0000);
    auto* child = new TFill(&list, Bounds(10, 10, 30, 20), 0xFF0000FF);
    new TFill(child, Bounds(5, 5, 5, 5), 0xFF00FF00);
    auto* hidden = new TFill(&list, Bounds(60, 10, 20, 20), 0xFFFFFF00);
    hidden->Hide();

    const std::unique_ptr<TBitmap> shot = CreateControlSnapshot(&list);
    ASSERT_NE(shot, nullptr);
    ASSERT_EQ(shot->Width(), 100);
    ASSERT_EQ(shot->Height(), 60);
    const QImage& image = shot->Image();
    const auto at = [&](int X, int Y) { return image.pixel(X, Y) & 0x00FFFFFF; };
    EXPECT_EQ(at(2, 2), 0xFF0000u);
    EXPECT_EQ(at(11, 11), 0x0000FFu);
    EXPECT_EQ(at(16, 16), 0x00FF00u) << "a grandchild at the summed position";
    EXPECT_EQ(at(65, 15), 0xFF0000u) << "a hidden child is left out";

    TFill empty(nullptr, Bounds(0, 0, 0, 10), 0xFF000000);
    EXPECT_EQ(CreateControlSnapshot(&empty), nullptr);
}
