// Tool tips and hints on the offscreen platform and the fake tick clock
// (also across the wraps of the tick count): the tool tip's interval, its
// place on the monitor and its close button; the application's hints through
// the skinned hint window after their delay, shown once per text and place;
// the hint texts' encodings; PopupTip's wait and what ends it (its interval,
// a click, a key, its window going); and the hint adaptor's hide requests.
#include <gtest/gtest.h>

#include <QCursor>
#include <QTest>
#include <QTimer>

#include "Platform/Base/Text.h"
#include "Platform/Base/Tick.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/WinApi.h"
#include "Platform/Win/Messages.h"
#include "support/VclTestApp.h"
#include "uPexHintWindow.h"

using namespace Platform;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

class TipTest : public ::testing::TestWithParam<uint64_t> {
protected:
    void SetUp() override {
        clock = std::make_unique<TScopedFakeClock>(GetParam());
        InitializeHintWindow();
    }
    void TearDown() override {
        FinalizeHintWindow();
        clock.reset();
    }
    void Advance(uint32_t ms) {
        clock->clock.Advance(ms);
        Application().ProcessMessages();
    }
    // Runs Step from Qt's loop again and again (at most Limit times) while a wait runs.
    QTimer* Ticker(int Limit, std::function<void(int)> Step) {
        auto* timer = new QTimer(qApp);
        timer->setInterval(0);
        auto count = std::make_shared<int>(0);
        QObject::connect(timer, &QTimer::timeout, [timer, count, Limit, Step] {
            if (++*count > Limit) {
                timer->stop();
                GlobalToolTip().Hide(); // a wait that runs away ends here, and the test fails
                return;
            }
            Step(*count);
        });
        timer->start();
        return timer;
    }
    std::unique_ptr<TScopedFakeClock> clock;
};

} // namespace

TEST_P(TipTest, ATipHidesAfterItsIntervalOrNeverWithoutOne) {
    TPexToolTip& tip = GlobalToolTip();
    tip.SetText("hello");
    tip.SetInterval(3000);
    tip.Show(100, 100);
    EXPECT_TRUE(tip.Visible());
    EXPECT_TRUE(tip.Window()->Visible());
    Advance(2999);
    EXPECT_TRUE(tip.Visible());
    Advance(1);
    EXPECT_FALSE(tip.Visible());
    EXPECT_FALSE(tip.Window()->Visible());
    tip.SetInterval(0);
    tip.Show(100, 100);
    Advance(100000);
    EXPECT_TRUE(tip.Visible());
    tip.Hide();
}

TEST_P(TipTest, ATipNearTheMonitorsEdgeStaysOnIt) {
    TPexToolTip& tip = GlobalToolTip();
    tip.SetText("a tip near the edge");
    const TRect area = Screen().MonitorFromPoint(TPoint(0, 0)).BoundsRect;
    const TSize text = tip.Window()->TextExtent("a tip near the edge");
    tip.Show(area.Right - 5, 50);
    EXPECT_EQ(tip.Window()->Left(), area.Right - (text.cx + 20));
    EXPECT_EQ(tip.Window()->Top(), 50);
    tip.Show(area.Left + 10, 60);
    EXPECT_EQ(tip.Window()->Left(), area.Left + 10);
    tip.Hide();
}

TEST_P(TipTest, TheCloseButtonHidesTheTip) {
    TPexToolTip& tip = GlobalToolTip();
    tip.SetText("close me");
    tip.SetInterval(0);
    tip.Show(100, 100);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(tip.Window()->Widget()));
    const TRect close = tip.Window()->CloseButtonRect();
    QTest::mouseClick(tip.Window()->Widget(), Qt::LeftButton, {}, QPoint(close.Left + 3, close.Top + 3));
    EXPECT_FALSE(tip.Visible());
    tip.SetTransparent(true);
    EXPECT_NE(tip.Window()->WindowExStyle() & WS_EX_TRANSPARENT, 0u);
    tip.SetTransparent(false);
    EXPECT_EQ(tip.Window()->WindowExStyle() & WS_EX_TRANSPARENT, 0u);
}

// The mouse resting on a control with a hint shows it after the pause,
// through the global tool tip with the hint window's settings.
TEST_P(TipTest, HintsShowThroughTheToolTipAfterTheirDelayAndOncePerPlace) {
    TForm form(nullptr);
    form.SetBounds(0, 0, 300, 200);
    auto* tipped = new TWinControl(&form);
    tipped->SetParent(&form);
    tipped->SetBounds(10, 10, 100, 50);
    tipped->SetHint("Short|The long text");
    tipped->SetShowHint(true);
    form.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.Widget()));
    QTest::mouseMove(form.Widget(), QPoint(290, 190));
    QTest::mouseMove(tipped->Widget(), QPoint(20, 20));
    Application().ProcessMessages();
    TPexToolTip& tip = GlobalToolTip();
    Advance(static_cast<uint32_t>(Application().HintPause) - 1);
    EXPECT_FALSE(tip.Visible());
    Advance(1);
    ASSERT_TRUE(tip.Visible());
    EXPECT_EQ(tip.Text(), "Short");
    EXPECT_FALSE(tip.Balloon());
    EXPECT_EQ(tip.Interval(), 2000);
    auto* window = dynamic_cast<TPexHintWindow*>(Application().HintWindow());
    ASSERT_NE(window, nullptr) << "the application's hint window class";
    EXPECT_FALSE(window->Visible()) << "it has no window of its own";
    // The same text at the same place shows once: its interval is not restarted.
    const TRect at = Bounds(tip.Window()->Left(), tip.Window()->Top(), 10, 10);
    Advance(1500);
    window->ActivateHint(at, "Short");
    Advance(500);
    EXPECT_FALSE(tip.Visible());
    // A different text at that place replaces it.
    window->ActivateHint(at, "Short");
    EXPECT_TRUE(tip.Visible());
    window->ActivateHint(at, "Other");
    EXPECT_EQ(tip.Text(), "Other");
    Application().CancelHint();
}

TEST(HintText, ASignatureIsDroppedAndOnlyEightBitSourcesAreGbk) {
    const std::string chinese = "组名称不能超过20个英文字符";
    const std::string gbk = Utf8ToGbk(chinese);
    ASSERT_NE(gbk, chinese);
    EXPECT_EQ(HintTextToUtf8("\xEF\xBB\xBF" + chinese, false), chinese);
    EXPECT_EQ(HintTextToUtf8("\xEF\xBB\xBF" + chinese, true), chinese);
    EXPECT_EQ(HintTextToUtf8(gbk, true), chinese);
    EXPECT_EQ(HintTextToUtf8(chinese, false), chinese) << "our own texts are UTF-8 already";
    EXPECT_EQ(HintTextToUtf8("", true), "");
}

// --- PopupTip ----------------------------------------------------------------------------------

TEST_P(TipTest, PopupTipReturnsOnceItsIntervalHasPassed) {
    int ticks = 0;
    QTimer* ticker = Ticker(1000, [&](int n) {
        ticks = n;
        clock->clock.Advance(100);
    });
    EXPECT_TRUE(PopupTip(200, 200, "组名称不能超过20个英文字符", "提示", 2000, ttInformationIcon, 0));
    ticker->stop();
    delete ticker;
    EXPECT_GE(ticks, 19);
    EXPECT_LE(ticks, 21);
    EXPECT_FALSE(GlobalToolTip().Visible());
    EXPECT_TRUE(GlobalToolTip().CanHide());
    EXPECT_TRUE(GlobalToolTip().Balloon());
    EXPECT_EQ(GlobalToolTip().ICON(), ttInformationIcon);
    EXPECT_FALSE(TipLoopRunning());
}

TEST_P(TipTest, PopupTipEndsAtOnceOnAClickOrAKey) {
    TForm form(nullptr);
    form.SetBounds(0, 0, 200, 100);
    form.Show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.Widget()));
    for (bool key : {false, true}) {
        SCOPED_TRACE(key ? "key" : "click");
        int last = 0;
        QTimer* ticker = Ticker(100, [&](int n) {
            last = n;
            if (n != 3) return;
            if (key)
                QTest::keyClick(form.Widget(), Qt::Key_A);
            else
                QTest::mouseClick(form.Widget(), Qt::LeftButton, {}, QPoint(50, 50));
        });
        EXPECT_TRUE(PopupTip(20, 20, "tip", "", 0, ttNoneIcon, kTipFlagAbsolute | kTipFlagCenter));
        EXPECT_TRUE(GlobalToolTip().Absolute());
        EXPECT_TRUE(GlobalToolTip().CenterTip());
        EXPECT_EQ(last, 3) << "the input ended the wait, nothing before it";
        ticker->stop();
        delete ticker;
        EXPECT_FALSE(GlobalToolTip().Visible());
    }
}

TEST_P(TipTest, PopupTipAtAWindowThatGoesDuringTheWait) {
    auto* form = new TForm(nullptr);
    form->SetBounds(40, 40, 200, 100);
    form->Show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form->Widget()));
    const HWND handle = form->Handle();
    int last = 0;
    QTimer* ticker = Ticker(100, [&](int n) {
        last = n;
        if (n == 3) delete form;
        if (n > 3) clock->clock.Advance(500);
    });
    EXPECT_TRUE(PopupTipAtWindow(handle, "tip", "", 2000, ttWarningIcon, 0));
    EXPECT_GE(last, 3) << "the window went during the wait";
    ticker->stop();
    delete ticker;
    EXPECT_FALSE(PopupTipAtWindow(handle, "tip", "", 2000, ttWarningIcon, 0)) << "the window is gone";
    EXPECT_FALSE(GlobalToolTip().Visible());
}

// --- The hint adaptor --------------------------------------------------------------------------

TEST_P(TipTest, TheAdaptorHidesItsControlAtOnceOrWhenTheCursorHasLeft) {
    TPexHintAdaptor& adaptor = GlobalHintAdaptor();
    std::vector<TWinControl*> hidden;
    adaptor.OnHide = [&](TWinControl* c) { hidden.push_back(c); };
    // A pop-up hint window, which shows without taking the activation.
    TWinControl* popup = new THintWindow(nullptr);
    popup->SetBounds(300, 300, 80, 40);
    adaptor.ShowControl(popup);
    ASSERT_TRUE(adaptor.IsShowing());
    adaptor.RequestHide(false);
    EXPECT_TRUE(adaptor.IsShowing()) << "the request is posted";
    Application().ProcessMessages();
    EXPECT_FALSE(adaptor.IsShowing());
    EXPECT_EQ(hidden, std::vector<TWinControl*>{popup});
    Application().ProcessMessages(); // the control is freed after the event that hid it

    popup = new THintWindow(nullptr);
    popup->SetBounds(300, 300, 80, 40);
    adaptor.ShowControl(popup);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup->Widget()));
    QCursor::setPos(320, 320);
    adaptor.RequestHide(true);
    Application().ProcessMessages();
    Advance(kHintAdaptorCheckMs);
    EXPECT_TRUE(adaptor.IsShowing()) << "the cursor is still over it";
    QCursor::setPos(10, 10);
    Advance(kHintAdaptorCheckMs);
    EXPECT_FALSE(adaptor.IsShowing());
    EXPECT_EQ(hidden.size(), 2u);

    // A click outside it hides it too (the application's messages).
    TForm other(nullptr);
    other.SetBounds(0, 0, 100, 100);
    other.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(other.Widget()));
    popup = new THintWindow(nullptr);
    popup->SetBounds(300, 300, 80, 40);
    adaptor.ShowControl(popup);
    QTest::mouseClick(other.Widget(), Qt::LeftButton, {}, QPoint(50, 50));
    EXPECT_FALSE(adaptor.IsShowing());
    adaptor.OnHide = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Ticks, TipTest,
                         ::testing::Values(1000, (uint64_t{1} << 31) - 1000, (uint64_t{1} << 32) - 1000));
