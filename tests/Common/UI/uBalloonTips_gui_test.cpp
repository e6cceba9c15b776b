// The balloon tip on the offscreen platform (where windows are translucent):
// the size and placement tables, the window it shows (non-activating tool
// window with per-pixel alpha), following the owner by its client origin
// without drift, closing with the owner, by the close button and after its
// time on the fake clock (also across the wraps of the tick count), and one
// balloon at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <QImage>
#include <QPointer>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include "Platform/Base/Paths.h"
#include "Platform/Base/Tick.h"
#include "Platform/Vcl/Forms.h"
#include "support/TempDir.h"
#include "support/VclTestApp.h"
#include "uBalloonTips.h"

using namespace Platform;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

const std::string kRepositoryCloseButton = std::string(LODRA_SOURCE_DIR) + "/" + kTipsCloseBtnImage;

void Pump() {
    for (int i = 0; i < 5; ++i)
        Application().ProcessMessages();
}

TPoint OriginOf(TControl* Control) {
    return Control->ClientToScreen(TPoint());
}

// A program folder of the test's own, with or without the close button's picture.
class ProgramFolder {
public:
    explicit ProgramFolder(bool WithCloseButton) {
        std::filesystem::create_directories(dir / "prog/Images");
        std::filesystem::create_directories(dir / "user");
        if (WithCloseButton)
            std::filesystem::copy_file(kRepositoryCloseButton,
                                       dir / ("prog/" + std::string(kTipsCloseBtnImage)));
        SetPathRootsForTesting(dir / "prog", dir / "user");
    }
    ~ProgramFolder() { SetPathRootsForTesting("", ""); }

private:
    testsupport::TempDir dir;
};

} // namespace

TEST(BalloonSize, ContentFromTheTextTitleAndMargins) {
    const TRect inner(3, 3, 3, 3);
    const struct {
        float W, H;
        bool Title;
        int ExpectW, ExpectH;
    } cases[] = {
        {50, 16, false, 200, 44},        // the minimum width; 16 + 2 + 3 + 3 + 20
        {50, 16, true, 200, 66},         // the title band adds its height
        {300, 16, false, 308, 44},       // 300 + 2 + 3 + 3
        {300.2f, 15.5f, false, 309, 44}, // rounded up after the two pixels of air
        {0, 0, false, 200, 28},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TBalloonTips::ContentSizeFor(c.W, c.H, c.Title, inner, 22, 200),
                  TSize(c.ExpectW, c.ExpectH))
            << c.W << " x " << c.H << (c.Title ? " with title" : "");

    TBalloonTips balloon;
    balloon.SetText("一行");
    const TSize one = balloon.MeasureContent();
    EXPECT_EQ(one.cx, 200);
    balloon.SetText("一行\r\n两行\n三行");
    EXPECT_EQ(balloon.Lines().size(), 3u);
    EXPECT_GT(balloon.MeasureContent().cy, one.cy) << "every line counts";
    balloon.SetTitle("标题");
    balloon.SetText("一行");
    EXPECT_EQ(balloon.MeasureContent().cy, one.cy + 22);
}

TEST(BalloonPlacement, TheTailTipLiesOnThePoint) {
    const TSize content(200, 44);
    const TRect outer(3, 3, 3, 3);
    const struct {
        int Tail;
        TRect Window; // screen
        TRect Body;   // window coordinates
    } cases[] = {
        {kTailBottomLeft, Rect(480, 330, 686, 400), Rect(3, 3, 203, 47)},
        {kTailBottomRight, Rect(314, 330, 520, 400), Rect(3, 3, 203, 47)},
        {kTailTopLeft, Rect(480, 400, 686, 470), Rect(3, 23, 203, 67)},
        {kTailTopRight, Rect(314, 400, 520, 470), Rect(3, 23, 203, 67)},
        {kTailLeft, Rect(500, 380, 726, 430), Rect(23, 3, 223, 47)},
        {kTailRight, Rect(274, 380, 500, 430), Rect(3, 3, 203, 47)},
    };
    for (const auto& c : cases) {
        TRect window, body;
        TBalloonTips::Layout(content, 500, 400, c.Tail, outer, 20, 20, window, body);
        EXPECT_EQ(window, c.Window) << "tail " << c.Tail;
        EXPECT_EQ(body, c.Body) << "tail " << c.Tail;
    }
}

namespace {

// A form with an owner panel whose client origin lies away from the form's.
class Balloon : public ::testing::Test {
protected:
    void SetUp() override {
        form = std::make_unique<TForm>(nullptr);
        form->SetBorderStyle(bsNone);
        form->SetBounds(100, 100, 500, 400);
        owner = new TWinControl(form.get());
        owner->SetParent(form.get());
        owner->SetBounds(30, 40, 200, 120);
        form->Show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form->Widget()));
        ownerHandle = owner->Handle();
    }
    void TearDown() override {
        HideBalloonTip();
        form.reset();
        Pump();
    }
    TBalloonTips* Show(int Options, int AutoClose = 0, int Tail = kTailBottomRight) {
        const TPoint p = owner->ClientToScreen(TPoint(150, 20));
        ShowBalloonTip(p.X, p.Y, ownerHandle, Tail, "提示的文字", "标题", Options, AutoClose);
        TBalloonTips* balloon = CurrentBalloonTip();
        EXPECT_NE(balloon, nullptr);
        EXPECT_TRUE(balloon->WindowOpen());
        return balloon;
    }
    TPoint BalloonPos(TBalloonTips* B) const {
        const QPoint p = B->Window()->geometry().topLeft();
        return {p.x(), p.y()};
    }

    std::unique_ptr<TForm> form;
    TWinControl* owner = nullptr;
    HWND ownerHandle = 0;
};

} // namespace

TEST_F(Balloon, ATranslucentToolWindowThatTakesNoActivation) {
    form->Widget()->activateWindow();
    TBalloonTips* balloon = Show(12);
    QWidget* w = balloon->Window();
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(balloon->Shaped()) << "the offscreen platform blends windows";
    EXPECT_TRUE(w->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(w->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_EQ(w->windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_EQ(w->parentWidget(), form->Widget()) << "it stays above its owner's window";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));

    // Its picture: clear outside the rounded corner, the background's alpha in the body.
    const TRect& r = balloon->WindowRect();
    EXPECT_EQ(w->geometry(), QRect(r.Left, r.Top, r.Width(), r.Height()));
    const QImage picture = w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(picture.size(), QSize(r.Width(), r.Height()));
    EXPECT_EQ(qAlpha(picture.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(picture.pixel(r.Width() - 1, r.Height() - 1)), 0) << "beside the tail";
    const TRect& body = balloon->BodyRect();
    EXPECT_EQ(qAlpha(picture.pixel(body.Left + 2, body.Bottom - 3)), 0xAA);
    // The title band is drawn over the background: both alphas of 0xAA make 0xAA + 0xAA x (1 - 0xAA/0xFF).
    EXPECT_NEAR(qAlpha(picture.pixel(body.Right - 30, body.Top + 2)), 227, 1)
        << "the title band over the body";
}

TEST_F(Balloon, FollowsTheOwnersClientOriginWithoutDrift) {
    TBalloonTips* balloon = Show(kBalloonFollowWidth | kBalloonFollowHeight);
    const TPoint start = BalloonPos(balloon);
    const TPoint anchor = balloon->Anchor();
    EXPECT_EQ(start, TPoint(OriginOf(owner).X + anchor.X, OriginOf(owner).Y + anchor.Y));
    EXPECT_NE(OriginOf(owner), OriginOf(form.get())) << "the fixture's point";

    // The owner's window moves: the balloon moves with it by the same amount.
    form->SetBounds(160, 130, 500, 400);
    Pump();
    EXPECT_EQ(BalloonPos(balloon), TPoint(start.X + 60, start.Y + 30));
    // The owner moves in its window.
    owner->SetBounds(40, 45, 200, 120);
    Pump();
    EXPECT_EQ(BalloonPos(balloon), TPoint(start.X + 70, start.Y + 35));

    // Grown and shrunk again many times: the balloon follows the size and comes back to where it was.
    const TPoint before = BalloonPos(balloon);
    for (int i = 0; i < 5; ++i) {
        owner->SetBounds(40, 45, 240, 130);
        Pump();
        EXPECT_EQ(BalloonPos(balloon), TPoint(before.X + 40, before.Y + 10));
        owner->SetBounds(40, 45, 200, 120);
        Pump();
    }
    EXPECT_EQ(BalloonPos(balloon), before);
    EXPECT_EQ(balloon->WindowRect().TopLeft(), before);
}

TEST_F(Balloon, WithoutTheFollowOptionsASizeChangeLeavesTheBalloon) {
    TBalloonTips* balloon = Show(3);
    const TPoint start = BalloonPos(balloon);
    owner->SetBounds(30, 40, 260, 180);
    Pump();
    EXPECT_EQ(BalloonPos(balloon), start);
    form->SetBounds(90, 100, 500, 400);
    Pump();
    EXPECT_EQ(BalloonPos(balloon), TPoint(start.X - 10, start.Y));
}

TEST_F(Balloon, ClosesWhenTheOwnerGoesAndASecondBalloonReplacesTheFirst) {
    TBalloonTips* first = Show(12);
    QPointer<QWidget> firstWindow = first->Window();
    TBalloonTips* second = Show(12);
    EXPECT_EQ(CurrentBalloonTip(), second);
    EXPECT_TRUE(firstWindow.isNull()) << "the first balloon and its window went";

    delete owner;
    owner = nullptr;
    Pump();
    EXPECT_FALSE(second->WindowOpen());
    EXPECT_EQ(CurrentBalloonTip(), second) << "the object stays until it is freed";
    EXPECT_EQ(second->Owner(), HWND(0));
    HideBalloonTip();
    EXPECT_EQ(CurrentBalloonTip(), nullptr);
    HideBalloonTip(); // none: nothing
}

TEST_F(Balloon, TheCloseButtonClosesItAndMarksItsPlace) {
    ProgramFolder folder(true);
    TBalloonTips* balloon = Show(12);
    const TRect close = balloon->CloseButtonRect();
    const TRect& body = balloon->BodyRect();
    ASSERT_FALSE(close.IsEmpty());
    EXPECT_EQ(close, Rect(body.Right - 14, body.Top + 4, body.Right + 1, body.Top + 19))
        << "14 x 14 at the body's right, centred in the title band, one pixel larger";
    QWidget* w = balloon->Window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));

    // Moves go to the balloon's window itself (it lies partly over its owner's window).
    QWindow* window = w->windowHandle();
    QTest::mouseMove(window, QPoint(close.Left + 3, close.Top + 3));
    Pump();
    EXPECT_EQ(w->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseMove(window, QPoint(body.Left + 12, body.Bottom - 6));
    Pump();
    EXPECT_EQ(w->cursor().shape(), Qt::ArrowCursor);

    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(body.Left + 10, body.Bottom - 5));
    Pump();
    EXPECT_TRUE(balloon->WindowOpen()) << "a click beside the close button";
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(close.Left + 3, close.Top + 3));
    Pump();
    EXPECT_FALSE(balloon->WindowOpen());
}

TEST_F(Balloon, WithoutTheCloseButtonsPictureClicksDoNotClose) {
    ProgramFolder folder(false);
    TBalloonTips* balloon = Show(12);
    EXPECT_TRUE(balloon->CloseButtonRect().IsEmpty());
    QWidget* w = balloon->Window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    const TRect& body = balloon->BodyRect();
    for (const QPoint p : {QPoint(body.Right - 5, body.Top + 5), QPoint(body.Left + 5, body.Bottom - 5)})
        QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, p);
    Pump();
    EXPECT_TRUE(balloon->WindowOpen());

    // Without a close button any click closes it.
    TBalloonTips own;
    own.SetText("点一下就关");
    own.SetShowCloseButton(false);
    own.Show(300, 300, ownerHandle);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(own.Window()));
    QTest::mouseClick(own.Window(), Qt::LeftButton, Qt::NoModifier, QPoint(40, 20));
    Pump();
    EXPECT_FALSE(own.WindowOpen());
}

TEST(BalloonOwnerless, ABalloonWithoutAWindowAsOwnerFollowsNothing) {
    ShowBalloonTip(300, 300, 0, kTailTopLeft, "没有主人", "");
    TBalloonTips* balloon = CurrentBalloonTip();
    ASSERT_NE(balloon, nullptr);
    EXPECT_TRUE(balloon->WindowOpen());
    EXPECT_EQ(balloon->Owner(), HWND(0));
    EXPECT_EQ(balloon->Window()->parentWidget(), nullptr);
    EXPECT_EQ(balloon->WindowRect().TopLeft(), TPoint(280, 300));
    ShowBalloonTip(300, 300, 0x7FFFFFF0, kTailTopLeft, "不是窗口", "");
    EXPECT_EQ(CurrentBalloonTip()->Owner(), HWND(0)) << "a handle that names no window is not followed";
    HideBalloonTip();
}

TEST(BalloonPicture, TheRepositoryHoldsTheCloseButton) {
    QImage image(QString::fromStdString(kRepositoryCloseButton));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(14, 14));
    EXPECT_TRUE(image.hasAlphaChannel());
}

// --- Closing after its time, on the fake clock -----------------------------------------------------

namespace {

class BalloonTimer : public ::testing::TestWithParam<uint64_t> {};

} // namespace

TEST_P(BalloonTimer, ClosesAfterItsTime) {
    TScopedFakeClock clock(GetParam());
    ShowBalloonTip(400, 300, 0, kTailBottomLeft, "五秒后关闭", "", 12, 5000);
    TBalloonTips* balloon = CurrentBalloonTip();
    ASSERT_NE(balloon, nullptr);
    clock.clock.Advance(4999);
    Pump();
    EXPECT_TRUE(balloon->WindowOpen());
    clock.clock.Advance(1);
    Pump();
    EXPECT_FALSE(balloon->WindowOpen());
    clock.clock.Advance(10000);
    Pump();
    EXPECT_EQ(CurrentBalloonTip(), balloon);

    // No time: it stays.
    ShowBalloonTip(400, 300, 0, kTailBottomLeft, "一直在", "", 12, 0);
    balloon = CurrentBalloonTip();
    clock.clock.Advance(100000);
    Pump();
    EXPECT_TRUE(balloon->WindowOpen());
    HideBalloonTip();
}

INSTANTIATE_TEST_SUITE_P(AcrossTickWraps, BalloonTimer,
                         ::testing::Values(uint64_t{1000}, (uint64_t{1} << 31) - 2500,
                                           (uint64_t{1} << 32) - 2500));
