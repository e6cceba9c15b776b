// The mouse, driven through Qt (QTest on the offscreen platform): presses,
// moves and releases arrive as the button and move messages of the control
// under the mouse, chosen by the windowless controls' hit tests; the pressed
// control keeps the mouse until the release; enter and leave follow the
// control under the mouse; non-client hit codes turn presses into
// non-client messages; the wheel goes to the control under the mouse and on
// to its parents.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/Forms.h"
#include "support/VclTestApp.h"

using namespace Platform;

namespace {

struct TSeen {
    std::string who;
    UINT msg;
    int x;
    int y;
    bool operator==(const TSeen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TSeen& s) {
    return os << s.who << " " << std::hex << s.msg << std::dec << " (" << s.x << "," << s.y << ")";
}

bool IsMouseMessage(UINT msg) {
    return (msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST) || msg == CM_MOUSEENTER || msg == CM_MOUSELEAVE ||
           (msg >= WM_NCMOUSEMOVE && msg <= WM_NCMBUTTONUP);
}

// Records the mouse messages a control's WindowProc sees.
void Watch(TControl* c, const std::string& who, std::vector<TSeen>& log, bool moves = false) {
    const TWndMethod inherited = c->WindowProc;
    c->WindowProc = [=, &log](TMessage& m) {
        if (IsMouseMessage(m.Msg) && (moves || m.Msg != WM_MOUSEMOVE)) {
            const bool point = m.Msg != CM_MOUSEENTER && m.Msg != CM_MOUSELEAVE;
            log.push_back(
                {who, m.Msg, point ? GET_X_LPARAM(m.LParam) : 0, point ? GET_Y_LPARAM(m.LParam) : 0});
        }
        inherited(m);
    };
}

// A windowless control whose left half lets the mouse through.
class THalfHit : public TControl {
public:
    explicit THalfHit(TComponent* owner) : TControl(owner) {
        SetMessageHandler(CM_HITTEST,
                          [this](TMessage& m) { m.Result = GET_X_LPARAM(m.LParam) >= Width() / 2 ? 1 : 0; });
    }
};

class TMouseFixture : public ::testing::Test {
protected:
    void SetUp() override {
        form = new TForm(nullptr);
        form->SetBorderStyle(bsNone);
        form->SetBounds(100, 100, 200, 100);
        form->Show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form->Widget()));
    }
    void TearDown() override { delete form; }
    QWidget* W() { return form->Widget(); }
    TForm* form = nullptr;
    // Outlive the form: its window procedures still run while it goes.
    std::vector<TSeen> log;
    std::vector<LRESULT> cursorHits;
    std::vector<WPARAM> sizingEdges;
};

TEST_F(TMouseFixture, AClickOnAWindowlessChildArrivesInItsCoordinates) {
    auto* child = new TControl(form);
    child->SetBounds(20, 10, 50, 30);
    child->SetParent(form);
    Watch(form, "form", log);
    Watch(child, "child", log);
    int clicks = 0;
    child->OnClick = [&](TObject* sender) {
        EXPECT_EQ(sender, child);
        ++clicks;
    };
    auto buttons = [&] {
        std::vector<TSeen> out;
        for (const TSeen& s : log)
            if (s.msg != CM_MOUSEENTER && s.msg != CM_MOUSELEAVE) out.push_back(s);
        log.clear();
        return out;
    };
    QTest::mouseClick(W(), Qt::LeftButton, {}, QPoint(30, 25));
    EXPECT_EQ(buttons(),
              (std::vector<TSeen>{{"child", WM_LBUTTONDOWN, 10, 15}, {"child", WM_LBUTTONUP, 10, 15}}));
    EXPECT_EQ(clicks, 1);
    QTest::mouseClick(W(), Qt::RightButton, {}, QPoint(150, 50));
    EXPECT_EQ(buttons(),
              (std::vector<TSeen>{{"form", WM_RBUTTONDOWN, 150, 50}, {"form", WM_RBUTTONUP, 150, 50}}));
    log.clear();
    QTest::mouseDClick(W(), Qt::LeftButton, {}, QPoint(30, 25));
    int dbl = 0;
    for (const TSeen& s : log)
        if (s.who == "child" && s.msg == WM_LBUTTONDBLCLK) ++dbl;
    EXPECT_EQ(dbl, 1);
}

TEST_F(TMouseFixture, AHitTestOfZeroLetsTheClickThroughToTheControlUnderneath) {
    auto* below = new TControl(form);
    below->SetBounds(10, 10, 100, 50);
    below->SetParent(form);
    auto* above = new THalfHit(form);
    above->SetBounds(10, 10, 100, 50);
    above->SetParent(form);
    Watch(form, "form", log);
    Watch(below, "below", log);
    Watch(above, "above", log);
    struct Case {
        QPoint at;
        std::string who;
    };
    const Case cases[] = {{QPoint(20, 20), "below"}, {QPoint(90, 20), "above"}, {QPoint(150, 20), "form"}};
    for (const Case& c : cases) {
        log.clear();
        QTest::mousePress(W(), Qt::LeftButton, {}, c.at);
        QTest::mouseRelease(W(), Qt::LeftButton, {}, c.at);
        std::vector<std::string> pressed;
        for (const TSeen& s : log)
            if (s.msg == WM_LBUTTONDOWN || s.msg == WM_LBUTTONUP) pressed.push_back(s.who);
        EXPECT_EQ(pressed, (std::vector<std::string>{c.who, c.who})) << c.at.x();
    }
    // A disabled control is passed over as well.
    above->SetEnabled(false);
    log.clear();
    QTest::mouseClick(W(), Qt::LeftButton, {}, QPoint(90, 20));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().who, "below");
}

TEST_F(TMouseFixture, ThePressedControlKeepsTheMouseUntilTheRelease) {
    auto* child = new TControl(form);
    child->SetBounds(20, 10, 50, 30);
    child->SetParent(form);
    Watch(child, "child", log, true);
    int clicks = 0;
    child->OnClick = [&](TObject*) { ++clicks; };
    QTest::mousePress(W(), Qt::LeftButton, {}, QPoint(30, 20));
    EXPECT_TRUE(child->MouseCapture());
    QTest::mouseMove(W(), QPoint(150, 80));
    QTest::mouseRelease(W(), Qt::LeftButton, {}, QPoint(150, 80));
    EXPECT_FALSE(child->MouseCapture());
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 2], (TSeen{"child", WM_MOUSEMOVE, 130, 70}));
    EXPECT_EQ(log.back(), (TSeen{"child", WM_LBUTTONUP, 130, 70}));
    EXPECT_EQ(clicks, 0); // released outside
}

TEST_F(TMouseFixture, EnterAndLeaveFollowTheControlUnderTheMouse) {
    auto* a = new TControl(form);
    a->SetBounds(10, 10, 40, 40);
    a->SetParent(form);
    auto* b = new TControl(form);
    b->SetBounds(60, 10, 40, 40);
    b->SetParent(form);
    std::vector<std::string> events;
    for (auto [c, name] : {std::pair<TControl*, std::string>{a, "a"}, {b, "b"}, {form, "form"}}) {
        c->OnMouseEnter = [&events, name = name](TObject*) { events.push_back("enter " + name); };
        c->OnMouseLeave = [&events, name = name](TObject*) { events.push_back("leave " + name); };
    }
    QTest::mouseMove(W(), QPoint(150, 80));
    QTest::mouseMove(W(), QPoint(20, 20));
    QTest::mouseMove(W(), QPoint(25, 25));
    QTest::mouseMove(W(), QPoint(70, 20));
    QTest::mouseMove(W(), QPoint(150, 80));
    EXPECT_EQ(events, (std::vector<std::string>{"enter form", "leave form", "enter a", "leave a", "enter b",
                                                "leave b", "enter form"}));
}

TEST_F(TMouseFixture, NonClientHitCodesTurnPressesIntoNonClientMessages) {
    // A frame-like form: a five-pixel sizing border, the rest client.
    const TWndMethod inherited = form->WindowProc;
    form->WindowProc = [this, inherited](TMessage& m) {
        if (m.Msg == WM_NCHITTEST) {
            const TPoint p = form->ScreenToClient(LParamToPoint(m.LParam));
            m.Result = p.X < 5 && p.Y < 5 ? HTTOPLEFT : HTCLIENT;
            return;
        }
        if (m.Msg == WM_SETCURSOR) cursorHits.push_back(static_cast<int16_t>(LOWORD(m.LParam)));
        if (m.Msg == WM_NCLBUTTONDOWN) {
            m.Result = 0; // no sizing loop here
            return;
        }
        inherited(m);
    };
    Watch(form, "form", log);
    QTest::mouseMove(W(), QPoint(2, 3));
    QTest::mousePress(W(), Qt::LeftButton, {}, QPoint(2, 3));
    QTest::mouseRelease(W(), Qt::LeftButton, {}, QPoint(2, 3));
    QTest::mouseClick(W(), Qt::LeftButton, {}, QPoint(50, 50));
    std::vector<UINT> kinds;
    for (const TSeen& s : log)
        if (s.msg != CM_MOUSEENTER && s.msg != CM_MOUSELEAVE && s.msg != WM_NCMOUSEMOVE)
            kinds.push_back(s.msg);
    EXPECT_EQ(kinds, (std::vector<UINT>{WM_NCLBUTTONDOWN, WM_NCLBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP}));
    ASSERT_FALSE(cursorHits.empty());
    EXPECT_EQ(cursorHits.front(), HTTOPLEFT);
    // Screen coordinates travel with the non-client press.
    for (const TSeen& s : log)
        if (s.msg == WM_NCLBUTTONDOWN) {
            EXPECT_EQ(Point(s.x, s.y), form->ClientToScreen(Point(2, 3)));
        }
}

TEST_F(TMouseFixture, ATransparentWindowedChildLetsTheClickReachWhatLiesBelow) {
    auto* panel = new TWinControl(form);
    panel->SetBounds(0, 0, 200, 100);
    panel->SetParent(form);
    const TWndMethod inherited = panel->WindowProc;
    panel->WindowProc = [inherited](TMessage& m) {
        if (m.Msg == WM_NCHITTEST)
            m.Result = HTTRANSPARENT;
        else
            inherited(m);
    };
    Watch(form, "form", log);
    Watch(panel, "panel", log);
    QTest::mouseClick(panel->Widget(), Qt::LeftButton, {}, QPoint(40, 30));
    std::vector<std::string> pressed;
    for (const TSeen& s : log)
        if (s.msg == WM_LBUTTONDOWN || s.msg == WM_LBUTTONUP) pressed.push_back(s.who);
    EXPECT_EQ(pressed, (std::vector<std::string>{"form", "form"}));
}

TEST_F(TMouseFixture, TheWheelGoesToTheControlUnderTheMouseAndOnToItsParents) {
    auto* child = new TControl(form);
    child->SetBounds(20, 10, 50, 30);
    child->SetParent(form);
    std::vector<std::string> order;
    int delta = 0;
    child->OnMouseWheel = [&](TObject*, TShiftState, int d, TPoint, bool& handled) {
        order.push_back("child");
        delta = d;
        handled = false;
    };
    form->OnMouseWheel = [&](TObject*, TShiftState, int, TPoint pos, bool& handled) {
        order.push_back("form");
        EXPECT_EQ(pos, Point(130, 120)); // screen coordinates
        handled = true;
    };
    QWheelEvent wheel(QPointF(30, 20), QPointF(130, 120), QPoint(), QPoint(0, -WHEEL_DELTA), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(W(), &wheel);
    EXPECT_EQ(order, (std::vector<std::string>{"child", "form"}));
    EXPECT_EQ(delta, -WHEEL_DELTA);
}

TEST_F(TMouseFixture, ABorderPressRunsTheSizingLoopWithSizingMessages) {
    // The right five pixels are a sizing border; WM_SIZING keeps the form at most 220 wide.
    const TWndMethod inherited = form->WindowProc;
    std::vector<WPARAM>* edges = &sizingEdges;
    form->WindowProc = [this, inherited, edges](TMessage& m) {
        if (m.Msg == WM_NCHITTEST) {
            m.Result =
                form->ScreenToClient(LParamToPoint(m.LParam)).X >= form->Width() - 5 ? HTRIGHT : HTCLIENT;
            return;
        }
        if (m.Msg == WM_SIZING) {
            edges->push_back(m.WParam);
            auto* r = reinterpret_cast<TRect*>(m.LParam);
            r->Right = std::min(r->Right, r->Left + 220);
            m.Result = 1;
            return;
        }
        inherited(m);
    };
    // The loop runs inside the press; the moves and the release come while it runs.
    QTimer::singleShot(0, [this] {
        QTest::mouseMove(W(), QPoint(230, 50));
        QTest::mouseMove(W(), QPoint(260, 50));
        QTest::mouseRelease(W(), Qt::LeftButton, {}, QPoint(260, 50));
    });
    QTest::mousePress(W(), Qt::LeftButton, {}, QPoint(198, 50));
    EXPECT_EQ(form->BoundsRect(), Bounds(100, 100, 220, 100));
    ASSERT_FALSE(sizingEdges.empty());
    EXPECT_EQ(sizingEdges.front(), WMSZ_RIGHT);
}

} // namespace
