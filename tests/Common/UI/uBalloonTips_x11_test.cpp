// The balloon tip on a real X server (Xvfb, where no compositing manager
// runs): the window is shaped to the balloon's visible pixels and shows
// their colours opaque; it takes neither the activation nor the focus; and a
// compositing manager (a client of ours that claims its selection) is seen,
// so that the next balloon is translucent.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QRegion>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include "Platform/Vcl/ExtCtrls.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/X11Events.h"
#include "support/XvfbDisplay.h"
#include "uBalloonTips.h"

using namespace Platform;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

namespace {

const auto* const gX11 = ::testing::AddGlobalTestEnvironment(new testsupport::TX11Environment("balloon"));

// Another X client that holds the compositing manager's selection of screen 0 while it lives.
class FakeCompositor {
public:
    FakeCompositor() {
        c_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c_)) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        const char name[] = "_NET_WM_CM_S0";
        xcb_intern_atom_reply_t* atom =
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, sizeof name - 1, name), nullptr);
        if (!atom) return;
        xcb_set_selection_owner(c_, window_, atom->atom, XCB_CURRENT_TIME);
        free(atom);
        xcb_get_input_focus_reply_t* sync = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
        free(sync);
        ok_ = true;
    }
    ~FakeCompositor() {
        if (c_) xcb_disconnect(c_);
    }
    bool Ok() const { return ok_; }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
    bool ok_ = false;
};

class BalloonX11 : public ::testing::Test {
protected:
    void SetUp() override {
        form = std::make_unique<TForm>(nullptr);
        form->SetBorderStyle(bsNone);
        form->SetBounds(100, 100, 400, 300);
        form->Show();
        ASSERT_TRUE(testsupport::X11LoopUntil([&] { return form->Widget()->windowHandle()->isExposed(); }));
        form->Widget()->activateWindow();
        ASSERT_TRUE(testsupport::X11LoopUntil([&] { return form->Widget()->isActiveWindow(); }));
    }
    void TearDown() override {
        HideBalloonTip();
        form.reset();
    }
    TBalloonTips* Show() {
        const TPoint p = form->ClientToScreen(TPoint(200, 150));
        ShowBalloonTip(p.X, p.Y, form->Handle(), kTailBottomLeft, "没有合成器时的提示", "标题", 12, 0);
        TBalloonTips* balloon = CurrentBalloonTip();
        EXPECT_NE(balloon, nullptr);
        if (balloon) {
            EXPECT_TRUE(
                testsupport::X11LoopUntil([&] { return balloon->Window()->windowHandle()->isExposed(); }));
        }
        return balloon;
    }

    std::unique_ptr<TForm> form;
};

} // namespace

TEST_F(BalloonX11, WithoutACompositorTheWindowIsShapedToTheBalloon) {
    ASSERT_FALSE(CompositingManagerRunning()) << "Xvfb runs none";
    TBalloonTips* balloon = Show();
    ASSERT_NE(balloon, nullptr);
    QWidget* w = balloon->Window();
    EXPECT_TRUE(balloon->Shaped());
    EXPECT_FALSE(w->testAttribute(Qt::WA_TranslucentBackground));

    const QRegion mask = w->mask();
    ASSERT_FALSE(mask.isEmpty());
    const TRect& body = balloon->BodyRect();
    const TRect& r = balloon->WindowRect();
    EXPECT_FALSE(mask.contains(QPoint(0, 0))) << "outside the rounded corner";
    EXPECT_FALSE(mask.contains(QPoint(r.Width() - 2, r.Height() - 2))) << "beside the tail";
    EXPECT_TRUE(mask.contains(QPoint(body.Left + 2, body.Bottom - 3)));
    EXPECT_TRUE(mask.contains(QPoint(balloon->TailOffset(), r.Height() - 3))) << "the tail";

    // Nothing blends it with what lies below, so its pixels are opaque.
    const QImage picture = w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(qAlpha(picture.pixel(body.Left + 2, body.Bottom - 3)), 255);

    // It took neither the activation nor the focus from the form (whatever the
    // server would have said is in after a round trip).
    for (int i = 0; i < 3; ++i) {
        X11Sync();
        QApplication::processEvents();
    }
    EXPECT_TRUE(form->Widget()->isActiveWindow());
    EXPECT_FALSE(w->isActiveWindow());
    EXPECT_NE(QGuiApplication::focusWindow(), w->windowHandle());
}

TEST_F(BalloonX11, ACompositingManagerMakesTheNextBalloonTranslucent) {
    FakeCompositor compositor;
    ASSERT_TRUE(compositor.Ok());
    ASSERT_TRUE(CompositingManagerRunning());
    TBalloonTips* balloon = Show();
    ASSERT_NE(balloon, nullptr);
    EXPECT_FALSE(balloon->Shaped());
    EXPECT_TRUE(balloon->Window()->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(balloon->Window()->mask().isEmpty());
}
