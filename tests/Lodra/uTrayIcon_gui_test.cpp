// The client's tray icon against a shell of the test's own: what it tells
// the shell (add, change, remove; the tip and the balloon cut to what the
// shell shows) and what it makes of the callbacks the shell sends back
// (clicks, the right button's menu, double clicks, balloon notices, the end
// of the session).
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include <string>
#include <vector>

#include "Platform/Base/Tick.h"
#include "Platform/Vcl/ImgList.h"
#include "Platform/Vcl/Menus.h"
#include "Platform/Vcl/Messages.h"
#include "Platform/Win/Messages.h"
#include "support/VclTestApp.h"
#include "uTrayIcon.h"

// Platform's names go unqualified within this namespace only.
namespace trayicon_test {

using namespace Platform;

namespace {

class TFakeShell : public TTrayShell {
public:
    struct TCall {
        DWORD message;
        TNotifyIconData data;
    };
    bool HostAvailable() override { return host; }
    bool NotifyIcon(DWORD Message, const TNotifyIconData& Data) override {
        calls.push_back({Message, Data});
        return host;
    }
    // The user does something with the icon last added.
    void Send(UINT What) {
        ASSERT_FALSE(calls.empty());
        const TNotifyIconData& d = calls.front().data;
        ASSERT_TRUE(PostMessage(d.Wnd, d.CallbackMessage, d.ID, What));
    }
    bool host = true;
    std::vector<TCall> calls;
};

class TrayIconTest : public ::testing::Test {
protected:
    void SetUp() override { SetTrayShellForTesting(&shell); }
    void TearDown() override {
        delete tray;
        SetTrayShellForTesting(nullptr);
    }
    // Posts each callback, then lets the application's loop deliver them.
    void User(std::initializer_list<UINT> what) {
        const size_t before = events.size();
        for (UINT w : what)
            shell.Send(w);
        // Every callback here raises exactly one event.
        ASSERT_TRUE(VclTest::QtLoopUntil([&] { return events.size() >= before + what.size(); }));
    }
    void Watch() {
        tray->OnClick = [this](TObject*) { events.push_back("click"); };
        tray->OnDblClick = [this](TObject*) { events.push_back("dblclick"); };
        tray->OnMouseDown = [this](TObject*, TMouseButton b, TShiftState s, int, int) {
            events.push_back("down" + Name(b) +
                             (s.Contains(b == mbLeft    ? ssLeft
                                         : b == mbRight ? ssRight
                                                        : ssMiddle)
                                  ? "+"
                                  : ""));
        };
        tray->OnMouseUp = [this](TObject*, TMouseButton b, TShiftState, int, int) {
            events.push_back("up" + Name(b));
        };
    }
    static std::string Name(TMouseButton b) { return b == mbLeft ? "L" : b == mbRight ? "R" : "M"; }

    TFakeShell shell;
    TTrayIconW* tray = new TTrayIconW(nullptr);
    std::vector<std::string> events;
};

TEST_F(TrayIconTest, ShowsChangesAndRemovesTheIconWithItsTipCut) {
    EXPECT_TRUE(shell.calls.empty()) << "nothing is shown before Visible";
    tray->SetHint("Lodra");
    tray->SetVisible(true);
    ASSERT_EQ(shell.calls.size(), 1u);
    EXPECT_EQ(shell.calls[0].message, NIM_ADD);
    const TNotifyIconData& added = shell.calls[0].data;
    EXPECT_EQ(added.Wnd, tray->Handle());
    EXPECT_EQ(added.CallbackMessage, WM_TRAYICON);
    EXPECT_EQ(added.Flags & (NIF_MESSAGE | NIF_ICON | NIF_TIP), NIF_MESSAGE | NIF_ICON | NIF_TIP);
    EXPECT_NE(added.Icon, 0u) << "without an icon of its own it shows the application's";
    EXPECT_EQ(added.Tip, "Lodra");

    // 127 characters of the tip, 63 of a balloon's title; a character is
    // never split (each of these takes three bytes in UTF-8).
    std::string longText;
    for (int i = 0; i < 200; ++i)
        longText += "游";
    tray->SetHint(longText);
    ASSERT_EQ(shell.calls.back().message, NIM_MODIFY);
    EXPECT_EQ(shell.calls.back().data.Tip, longText.substr(0, 127 * 3));
    tray->SetBalloonTitle(longText);
    tray->SetBalloonHint("下载完成");
    EXPECT_EQ(shell.calls.back().data.InfoTitle, longText.substr(0, 63 * 3));
    EXPECT_EQ(shell.calls.back().data.Flags & NIF_INFO, 0u) << "setting the texts shows no balloon";

    tray->SetVisible(false);
    EXPECT_EQ(shell.calls.back().message, NIM_DELETE);
    const size_t count = shell.calls.size();
    tray->SetHint("hidden");
    EXPECT_EQ(shell.calls.size(), count) << "a removed icon is not changed";
}

TEST_F(TrayIconTest, ClicksRaiseTheirEventsAndTheRightButtonShowsTheMenu) {
    Watch();
    tray->SetVisible(true);
    User({WM_LBUTTONDOWN, WM_LBUTTONUP});
    EXPECT_EQ(events, (std::vector<std::string>{"downL+", "click", "upL"}));

    events.clear();
    User({WM_LBUTTONUP});
    EXPECT_EQ(events, (std::vector<std::string>{"upL"})) << "a release without a press is no click";

    events.clear();
    User({WM_LBUTTONDBLCLK, WM_MBUTTONDOWN, WM_MBUTTONUP});
    EXPECT_EQ(events, (std::vector<std::string>{"dblclick", "downM+", "upM"}));

    // Without a menu the right button only raises its events.
    events.clear();
    User({WM_RBUTTONDOWN, WM_RBUTTONUP});
    EXPECT_EQ(events, (std::vector<std::string>{"downR+", "upR"}));

    TPopupMenu menu(nullptr);
    auto* item = new TMenuItem(&menu);
    item->SetCaption("退出");
    item->OnClick = [this](TObject*) { events.push_back("exit"); };
    menu.Items()->Add(item);
    tray->SetPopupMenu(&menu);
    events.clear();
    User({WM_RBUTTONUP});
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return menu.ShownMenu() != nullptr; }));
    QAction* exitAction = nullptr;
    for (QAction* a : menu.ShownMenu()->actions())
        if (a->text() == QString::fromUtf8("退出")) exitAction = a;
    ASSERT_NE(exitAction, nullptr);
    exitAction->trigger();
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return events.size() == 2; }));
    EXPECT_EQ(events, (std::vector<std::string>{"upR", "exit"}));
}

// A menu freed while the icon still names it is forgotten, not shown.
TEST_F(TrayIconTest, AFreedMenuIsForgotten) {
    Watch();
    auto* menu = new TPopupMenu(nullptr);
    tray->SetPopupMenu(menu);
    delete menu;
    EXPECT_EQ(tray->PopupMenu(), nullptr);
    tray->SetVisible(true);
    User({WM_RBUTTONUP});
    EXPECT_EQ(events, (std::vector<std::string>{"upR"}));
}

TEST_F(TrayIconTest, TheBalloonFlagLastsUntilTheBalloonGoes) {
    Watch();
    tray->SetVisible(true);
    tray->SetBalloonHint("done");
    tray->SetBalloonFlags(bfWarning);
    tray->ShowBalloonHint();
    ASSERT_EQ(shell.calls.back().message, NIM_MODIFY);
    EXPECT_NE(shell.calls.back().data.Flags & NIF_INFO, 0u);
    EXPECT_EQ(shell.calls.back().data.InfoFlags, NIIF_WARNING);
    EXPECT_EQ(shell.calls.back().data.Info, "done");
    EXPECT_EQ(shell.calls.back().data.Timeout, 3000u);

    // The balloon's time-out comes as a callback; a click follows so that
    // the test knows both were handled.
    shell.Send(NIN_BALLOONTIMEOUT);
    shell.Send(WM_LBUTTONUP);
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return events.size() == 1; }));
    tray->SetHint("after");
    EXPECT_EQ(shell.calls.back().data.Flags & NIF_INFO, 0u)
        << "a change after the balloon shows no balloon again";
}

TEST_F(TrayIconTest, TheEndOfTheSessionRemovesTheIcon) {
    tray->SetVisible(true);
    EXPECT_EQ(SendMessage(tray->Handle(), WM_QUERYENDSESSION, 0, 0), 1);
    SendMessage(tray->Handle(), WM_ENDSESSION, 0, 0);
    EXPECT_EQ(shell.calls.back().message, NIM_ADD) << "a session that goes on keeps the icon";
    SendMessage(tray->Handle(), WM_ENDSESSION, 1, 0);
    EXPECT_EQ(shell.calls.back().message, NIM_DELETE);
    const size_t count = shell.calls.size();
    delete tray;
    tray = nullptr;
    EXPECT_EQ(shell.calls.size(), count) << "an icon removed already is not removed again";
}

TEST_F(TrayIconTest, WithoutATrayHostTheIconWaitsForOne) {
    shell.host = false;
    EXPECT_FALSE(TTrayIconW::TrayHostAvailable());
    tray->SetVisible(true);
    tray->SetHint("later");
    // The shell keeps the icon, so changes and the removal still reach it.
    ASSERT_EQ(shell.calls.size(), 2u);
    EXPECT_EQ(shell.calls[1].message, NIM_MODIFY);
    delete tray;
    tray = nullptr;
    EXPECT_EQ(shell.calls.back().message, NIM_DELETE);
}

QImage Solid(QRgb Colour) {
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Colour);
    return image;
}

QRgb ShownColour(const TFakeShell& Shell) {
    return IconImage(Shell.calls.back().data.Icon).pixel(8, 8);
}

class TrayAnimationTest : public TrayIconTest, public ::testing::WithParamInterface<uint64_t> {};

// The animation steps through the list on the tick clock, wraps after the
// last picture and stops while the icon is hidden; without the list the
// icon set last shows again.
TEST_P(TrayAnimationTest, StepsThroughTheListAndFallsBackToTheIconSetLast) {
    TScopedFakeClock clock(GetParam());
    TImageList* list = new TImageList(nullptr);
    list->Add(Solid(qRgb(255, 0, 0)));
    list->Add(Solid(qRgb(0, 255, 0)));
    list->Add(Solid(qRgb(0, 0, 255)));
    TIcon own;
    own.SetImage(Solid(qRgb(9, 9, 9)));
    tray->SetIcon(own);
    int ticks = 0;
    tray->OnAnimate = [&](TObject*) { ++ticks; };
    tray->SetIcons(list);
    tray->SetAnimateInterval(500);
    tray->SetAnimate(true);
    tray->SetVisible(true);
    EXPECT_EQ(ShownColour(shell), qRgb(255, 0, 0)) << "index 0 of the list";

    auto advance = [&](uint32_t ms) {
        clock.clock.Advance(ms);
        Application().ProcessMessages();
    };
    const std::vector<QRgb> expected = {qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(255, 0, 0)};
    for (size_t i = 0; i < expected.size(); ++i) {
        advance(499);
        EXPECT_EQ(ticks, static_cast<int>(i)) << "no step before the interval";
        advance(1);
        EXPECT_EQ(ticks, static_cast<int>(i) + 1);
        EXPECT_EQ(ShownColour(shell), expected[i]) << "step " << i;
    }

    tray->SetVisible(false);
    advance(2000);
    EXPECT_EQ(ticks, 3) << "a hidden icon does not animate";

    tray->SetVisible(true);
    delete list; // the tray icon forgets a freed list
    EXPECT_EQ(tray->Icons(), nullptr);
    EXPECT_EQ(ShownColour(shell), qRgb(9, 9, 9));
    advance(2000);
    EXPECT_EQ(ticks, 3);
}

INSTANTIATE_TEST_SUITE_P(AcrossTheTickWrap, TrayAnimationTest,
                         ::testing::Values(uint64_t{1000}, (uint64_t{1} << 31) - 700, (uint64_t{1} << 32) - 700));

} // namespace
} // namespace trayicon_test
