// The Escape key filter: one call per press, wherever the press travels (its
// window, the focused widget, that widget's parents), also for presses that
// follow each other in one event object; a held key's repeats count only when
// the options say so; a handled key goes no further.
#include <gtest/gtest.h>

#include <memory>

#include <QKeyEvent>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include "Platform/Vcl/EscapeKeyFilter.h"
#include "support/VclTestApp.h"

using namespace Platform;

namespace {

// Counts the key presses it gets and leaves them to its parent.
class TKeyCounter : public QWidget {
public:
    using QWidget::QWidget;
    int presses = 0;

protected:
    void keyPressEvent(QKeyEvent* e) override {
        ++presses;
        e->ignore();
    }
};

class EscapeKeyFilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        top.resize(200, 100);
        inner = new TKeyCounter(&top);
        inner->setGeometry(10, 10, 100, 50);
        inner->setFocusPolicy(Qt::StrongFocus);
        top.show();
        top.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&top));
        inner->setFocus();
        ASSERT_TRUE(VclTest::QtLoopUntil([this] { return inner->hasFocus(); }));
    }

    // A press as the window system hands it over: to the window first.
    void WindowKey(QEvent::Type Type, int Key, bool AutoRepeat = false) {
        qt_handleKeyEvent(top.windowHandle(), Type, Key, Qt::NoModifier, QString(), AutoRepeat);
    }

    TKeyCounter top;
    TKeyCounter* inner = nullptr;
};

TEST_F(EscapeKeyFilterTest, EachPressCountsOnceOnItsWayUpAndPressesInARowEachCount) {
    int calls = 0;
    TEscapeKeyFilter filter({}, [&](bool&) { ++calls; });

    // Straight to the focused widget, which leaves it to its parent.
    QTest::keyClick(inner, Qt::Key_Escape);
    EXPECT_EQ(inner->presses, 1);
    EXPECT_EQ(top.presses, 1) << "the press went on up to the parent";
    EXPECT_EQ(calls, 1);
    // The next one comes in the same event object at the same address.
    QTest::keyClick(inner, Qt::Key_Escape);
    EXPECT_EQ(calls, 2);

    // Through the window, as typed keys arrive: window, widget, parent.
    QTest::keyClick(top.windowHandle(), Qt::Key_Escape);
    QTest::keyClick(top.windowHandle(), Qt::Key_Escape);
    EXPECT_EQ(inner->presses, 4);
    EXPECT_EQ(calls, 4);

    // Other keys count for nothing, and do not hide the next Escape.
    QTest::keyClick(inner, Qt::Key_A);
    QTest::keyClick(top.windowHandle(), Qt::Key_Return);
    EXPECT_EQ(calls, 4);
    QTest::keyClick(inner, Qt::Key_Escape);
    EXPECT_EQ(calls, 5);
}

TEST_F(EscapeKeyFilterTest, AHeldKeysRepeatsCountOnlyWhenTheOptionsSaySo) {
    struct TCase {
        bool AutoRepeat;
        int Calls;
    };
    for (const TCase& c : {TCase{false, 1}, TCase{true, 4}}) {
        SCOPED_TRACE(c.AutoRepeat ? "repeats count" : "repeats do not count");
        int calls = 0;
        TEscapeKeyOptions options;
        options.AutoRepeat = c.AutoRepeat;
        TEscapeKeyFilter filter(options, [&](bool&) { ++calls; });
        // A held key on X11: the first press, then a release and a press
        // marked as the key's repeat for each repeat, then the release.
        WindowKey(QEvent::KeyPress, Qt::Key_Escape);
        for (int i = 0; i < 3; ++i) {
            WindowKey(QEvent::KeyRelease, Qt::Key_Escape, true);
            WindowKey(QEvent::KeyPress, Qt::Key_Escape, true);
        }
        WindowKey(QEvent::KeyRelease, Qt::Key_Escape);
        EXPECT_EQ(calls, c.Calls);
        // A press after the held key counts as ever.
        QTest::keyClick(top.windowHandle(), Qt::Key_Escape);
        EXPECT_EQ(calls, c.Calls + 1);
    }
}

TEST_F(EscapeKeyFilterTest, AHandledKeyGoesNoFurtherAndAFreedFilterSeesNothing) {
    int calls = 0;
    bool handle = true;
    auto filter = std::make_unique<TEscapeKeyFilter>(TEscapeKeyOptions{}, [&](bool& Handled) {
        ++calls;
        Handled = handle;
    });
    QTest::keyClick(top.windowHandle(), Qt::Key_Escape);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(inner->presses, 0) << "a handled key never reaches the widget";
    handle = false;
    QTest::keyClick(top.windowHandle(), Qt::Key_Escape);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(inner->presses, 1);

    filter.reset();
    QTest::keyClick(top.windowHandle(), Qt::Key_Escape);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(inner->presses, 2);
}

} // namespace
