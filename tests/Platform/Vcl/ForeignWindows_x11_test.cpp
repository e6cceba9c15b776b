// A window of another process (a copy of this test program, started as its
// helper) made a child of one of ours and handled by its handle: moved,
// sized, hidden, shown, focused, pictured with ours, detached and attached
// again from either side; the parent hears of the child's changes, keeps its
// own geometry, and hears of the child's end when the helper is killed.
// Top-level windows of ours over such a window show on the screen as they
// paint themselves.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QWidget>
#include <QWindow>

#include "Platform/Vcl/ForeignWindows.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/Menus.h"
#include "Platform/Vcl/Messages.h"
#include "Platform/Vcl/WinApi.h"
#include "Platform/Vcl/X11Events.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/Processes.h"
#include "support/XvfbDisplay.h"

using namespace Platform;
using testsupport::X11LoopUntil;

namespace {

auto* const gX11 = new testsupport::TX11Environment("foreign");
const auto* const gRegistered = ::testing::AddGlobalTestEnvironment(gX11);

// Between the test and its helper: the helper's form is ready (wParam the
// form, lParam the helper's own window); the helper puts its form into the
// window in wParam, or back onto the desktop with 0; it answers with done
// (lParam: how many stand-ins for windows of others it still holds).
constexpr UINT kReady = WM_USER + 100;
constexpr UINT kEmbedYourself = WM_USER + 101;
constexpr UINT kDone = WM_USER + 102;
constexpr const char* kListenerEnv = "LODRA_X11TEST_LISTENER";

constexpr TColor kParentColor = clBlue;
constexpr TColor kChildColor = clRed;

bool SameRgb(QRgb pixel, TColor color) {
    return qRed(pixel) == (color & 0xFF) && qGreen(pixel) == ((color >> 8) & 0xFF) &&
           qBlue(pixel) == ((color >> 16) & 0xFF);
}

// What the screen shows in rect (root coordinates), read from the root
// window. A window read by itself comes back black wherever windows that are
// not its own children cover it; a picture put together window by window
// (as xwd does once windows with different colormaps are on the screen, and
// every Qt program makes a colormap of its own) therefore shows a window of
// ours that lies over a window of another process black, although the
// screen shows it.
QImage ScreenPixels(const QRect& rect) {
    xcb_connection_t* c = X11Connection();
    xcb_get_image_reply_t* r = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, X11RootWindow(), static_cast<int16_t>(rect.x()),
                      static_cast<int16_t>(rect.y()), static_cast<uint16_t>(rect.width()),
                      static_cast<uint16_t>(rect.height()), ~0u),
        nullptr);
    QImage pixels;
    if (r && xcb_get_image_data_length(r) == rect.width() * rect.height() * 4)
        pixels =
            QImage(xcb_get_image_data(r), rect.width(), rect.height(), rect.width() * 4, QImage::Format_RGB32)
                .copy();
    std::free(r);
    return pixels;
}

// Whether every pixel of the picture has the colour.
bool AllOf(const QImage& picture, TColor color) {
    if (picture.isNull()) return false;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            if (!SameRgb(picture.pixel(x, y), color)) return false;
    return true;
}

xcb_window_t X11ParentOf(uint64_t window) {
    xcb_connection_t* c = X11Connection();
    xcb_query_tree_reply_t* r =
        xcb_query_tree_reply(c, xcb_query_tree(c, static_cast<xcb_window_t>(window)), nullptr);
    const xcb_window_t parent = r ? r->parent : xcb_window_t{XCB_WINDOW_NONE};
    std::free(r);
    return parent;
}

class ForeignWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener = AllocateHWnd([this](UINT msg, WPARAM w, LPARAM l) -> LRESULT {
            if (msg == kReady) {
                child = static_cast<HWND>(w);
                helperWindow = static_cast<HWND>(l);
            } else if (msg == kDone) {
                ++done;
                standIns = static_cast<int>(l);
            }
            return 0;
        });
        AllowWindowMessage(listener, kReady);
        AllowWindowMessage(listener, kDone);
        parent = new TForm(nullptr);
        parent->SetBounds(0, 0, 300, 200);
        parent->SetColor(kParentColor);
        parent->Show();
        ASSERT_TRUE(X11LoopUntil([&] { return IsWindowVisible(parent->Handle()); }));
    }
    void TearDown() override {
        if (helper > 0) {
            kill(helper, SIGKILL);
            WaitForProcess(helper, 10000);
        }
        UnwatchEmbeddedWindows(parent->Handle());
        delete parent;
        DeallocateHWnd(listener);
    }

    void StartHelper() {
        TProcessOptions options;
        options.extraEnv = gX11->HelperEnvironment();
        options.extraEnv.emplace_back(kListenerEnv, std::to_string(listener));
        TProcessInfo info;
        ASSERT_TRUE(CreateProcess({GetModuleFileName(), "--gtest_filter=ForeignWindowHelper.DISABLED_Run",
                                   "--gtest_also_run_disabled_tests", "--gtest_brief=1"},
                                  options, info));
        CloseProcessInfo(info);
        helper = info.pid;
        ASSERT_TRUE(X11LoopUntil([&] { return child != 0; })) << "the helper did not show its window";
        childX11 = GetWindowX11Id(child);
        ASSERT_NE(childX11, 0u);
    }

    // Waits until the watcher has reported the change of the child (and, for
    // Configured, these bounds).
    bool Heard(TEmbeddedChange change, const TRect* bounds = nullptr) {
        return X11LoopUntil([&] {
            for (const TEmbeddedEvent& e : events)
                if (e.Child == childX11 && e.Change == change && (!bounds || e.Bounds == *bounds))
                    return true;
            return false;
        });
    }

    // The helper does something with its own form; true once it answered.
    bool AskHelper(HWND into) {
        const int before = done;
        return PostMessage(helperWindow, kEmbedYourself, into, 0) &&
               X11LoopUntil([&] { return done > before; });
    }

    TRect ParentOrigin() {
        TRect r;
        GetWindowRect(parent->Handle(), r);
        return r;
    }

    HWND listener = 0;
    TForm* parent = nullptr;
    pid_t helper = 0;
    HWND child = 0, helperWindow = 0;
    uint64_t childX11 = 0;
    int done = 0, standIns = -1;
    std::vector<TEmbeddedEvent> events;
};

} // namespace

TEST_F(ForeignWindowTest, AWindowOfAnotherProcessIsEmbeddedHandledAndHeardOfUntilItsEnd) {
    StartHelper();
    ASSERT_TRUE(IsForeignWindow(child));
    EXPECT_FALSE(IsForeignWindow(parent->Handle()));
    ASSERT_TRUE(
        WatchEmbeddedWindows(parent->Handle(), [&](const TEmbeddedEvent& e) { events.push_back(e); }));

    // Attached from our side, then moved and sized: Qt must not take the
    // child's geometry for the parent's.
    ASSERT_TRUE(SetParent(child, parent->Handle()));
    ASSERT_TRUE(Heard(TEmbeddedChange::Attached));
    EXPECT_EQ(X11ParentOf(childX11), GetWindowX11Id(parent->Handle()));
    ASSERT_TRUE(MoveWindow(child, 10, 20, 120, 90, true));
    const TRect moved = Bounds(10, 20, 120, 90);
    ASSERT_TRUE(Heard(TEmbeddedChange::Configured, &moved));
    // Whatever Qt made of the events before the report is handled by now.
    X11Sync();
    QCoreApplication::processEvents();
    EXPECT_EQ(parent->Widget()->size(), QSize(300, 200));
    EXPECT_EQ(parent->Widget()->windowHandle()->size(), QSize(300, 200));
    const TRect origin = ParentOrigin();
    TRect r;
    ASSERT_TRUE(GetWindowRect(child, r));
    EXPECT_EQ(r, Bounds(origin.Left + 10, origin.Top + 20, 120, 90));
    ASSERT_TRUE(GetClientRect(child, r));
    EXPECT_EQ(r, Bounds(0, 0, 120, 90));
    ASSERT_TRUE(SetWindowPos(child, 0, 30, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE));
    ASSERT_TRUE(GetWindowRect(child, r));
    EXPECT_EQ(r, Bounds(origin.Left + 30, origin.Top + 40, 120, 90));

    // Hidden and shown; the answer says whether it was shown before.
    EXPECT_TRUE(ShowWindow(child, SW_HIDE));
    ASSERT_TRUE(Heard(TEmbeddedChange::Unmapped));
    EXPECT_FALSE(IsWindowVisible(child));
    EXPECT_FALSE(ShowWindow(child, SW_SHOW));
    ASSERT_TRUE(Heard(TEmbeddedChange::Mapped));
    EXPECT_TRUE(IsWindowVisible(child));

    // Focus goes to the child's window.
    SetFocus(child);
    xcb_connection_t* c = X11Connection();
    xcb_get_input_focus_reply_t* focus = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->focus, childX11);
    std::free(focus);

    // The parent's picture shows the child where it lies.
    QImage picture;
    ASSERT_TRUE(X11LoopUntil([&] {
        return PrintWindow(parent->Handle(), picture) &&
               SameRgb(picture.pixel(30 + 60, 40 + 45), kChildColor);
    })) << "the child's colour never showed in the parent's picture";
    EXPECT_EQ(picture.size(), QSize(300, 200));
    EXPECT_TRUE(SameRgb(picture.pixel(5, 5), kParentColor));
    EXPECT_TRUE(SameRgb(picture.pixel(200, 150), kParentColor));

    // Detached from our side: a top-level window again, where it was on the screen.
    ASSERT_TRUE(SetParent(child, 0));
    ASSERT_TRUE(Heard(TEmbeddedChange::Detached));
    EXPECT_EQ(X11ParentOf(childX11), X11RootWindow());
    ASSERT_TRUE(GetWindowRect(child, r));
    EXPECT_EQ(r, Bounds(origin.Left + 30, origin.Top + 40, 120, 90));

    // Attached and detached by the helper itself, which then holds no stand-in
    // for our window; then attached from our side again.
    events.clear();
    ASSERT_TRUE(AskHelper(parent->Handle()));
    ASSERT_TRUE(Heard(TEmbeddedChange::Attached));
    EXPECT_EQ(X11ParentOf(childX11), GetWindowX11Id(parent->Handle()));
    ASSERT_TRUE(AskHelper(0));
    ASSERT_TRUE(Heard(TEmbeddedChange::Detached));
    EXPECT_EQ(standIns, 0);
    ASSERT_TRUE(SetParent(child, parent->Handle()));
    ASSERT_TRUE(Heard(TEmbeddedChange::Attached));

    // Killed: the server destroys its windows and the parent hears of it.
    events.clear();
    ASSERT_EQ(kill(helper, SIGKILL), 0);
    ASSERT_TRUE(Heard(TEmbeddedChange::Destroyed));
    EXPECT_TRUE(Heard(TEmbeddedChange::Unmapped));
    ASSERT_TRUE(WaitForProcess(helper, 10000));
    helper = 0;
    EXPECT_FALSE(IsWindow(child));
    EXPECT_FALSE(MoveWindow(child, 0, 0, 10, 10, false));
    EXPECT_FALSE(SetParent(child, parent->Handle()));
    EXPECT_EQ(parent->Widget()->size(), QSize(300, 200));
}

// Handles that name no window of another process are refused.
TEST_F(ForeignWindowTest, HandlesOfNoOtherProcessAreRefused) {
    TRect r;
    for (HWND h : {HWND{0}, listener, HWND{0x7FFFFFF0}}) {
        SCOPED_TRACE(h);
        EXPECT_FALSE(IsForeignWindow(h));
        EXPECT_FALSE(SetParent(h, parent->Handle()));
        EXPECT_FALSE(GetWindowRect(h, r));
        EXPECT_FALSE(IsWindowVisible(h));
    }
    EXPECT_FALSE(WatchEmbeddedWindows(listener, nullptr)) << "a hidden window holds no windows";
}

// Top-level windows of ours (a borderless form, a pop-up menu) that lie over
// a window of another process held in one of our panels show their own
// pixels on the screen: where they are first shown, after a move away and
// back, and while the other process is stopped and paints nothing.
TEST_F(ForeignWindowTest, OurTopLevelWindowsOverAnEmbeddedWindowShowTheirOwnPixels) {
    StartHelper();
    auto* host = new TWinControl(parent);
    host->SetParent(parent);
    host->SetBounds(5, 5, 290, 190);
    host->Show();
    ASSERT_TRUE(WatchEmbeddedWindows(host->Handle(), nullptr));
    struct TUnwatch {
        HWND h;
        ~TUnwatch() { UnwatchEmbeddedWindows(h); }
    } unwatch{host->Handle()};
    ASSERT_TRUE(SetParent(child, host->Handle()));
    ASSERT_TRUE(MoveWindow(child, 10, 20, 160, 120, true));
    TRect c;
    ASSERT_TRUE(GetWindowRect(child, c));
    const QRect childRect(c.Left, c.Top, c.Width(), c.Height());
    ASSERT_TRUE(X11LoopUntil([&] { return AllOf(ScreenPixels(childRect), kChildColor); }))
        << "the embedded window never showed";

    constexpr TColor kOverColor = clLime;
    TForm over(nullptr);
    over.SetBorderStyle(bsNone);
    over.SetColor(kOverColor);
    const struct {
        const char* what;
        QPoint at; // in the embedded window
    } places[] = {{"shown over it", {20, 20}}, {"moved away", {200, 0}}, {"moved back", {60, 40}}};
    for (const auto& place : places) {
        SCOPED_TRACE(place.what);
        const QRect r(childRect.topLeft() + place.at, QSize(80, 60));
        over.SetBounds(r.x(), r.y(), r.width(), r.height());
        over.Show();
        EXPECT_TRUE(X11LoopUntil([&] { return AllOf(ScreenPixels(r), kOverColor); }));
    }
    // The embedded window shows again where ours has left it.
    EXPECT_TRUE(X11LoopUntil([&] {
        return AllOf(ScreenPixels(QRect(childRect.topLeft() + QPoint(20, 20), QSize(40, 20))), kChildColor);
    }));

    ASSERT_EQ(kill(helper, SIGSTOP), 0);
    const QRect stopped(childRect.topLeft() + QPoint(10, 50), QSize(80, 60));
    over.SetBounds(stopped.x(), stopped.y(), stopped.width(), stopped.height());
    EXPECT_TRUE(X11LoopUntil([&] { return AllOf(ScreenPixels(stopped), kOverColor); }))
        << "moved over the window of a stopped process";
    over.Hide();
    ASSERT_EQ(kill(helper, SIGCONT), 0);
    ASSERT_TRUE(X11LoopUntil([&] { return AllOf(ScreenPixels(stopped), kChildColor); }));

    // A pop-up menu shows the picture it paints of itself.
    TPopupMenu menu(nullptr);
    for (const char* caption : {"First", "-", "Second"}) {
        auto* item = new TMenuItem(nullptr);
        item->SetCaption(caption);
        menu.Items()->Add(item);
    }
    menu.Popup(childRect.x() + 30, childRect.y() + 30);
    ASSERT_TRUE(X11LoopUntil([&] {
        QMenu* shown = menu.ShownMenu();
        return shown && shown->windowHandle() && shown->windowHandle()->isExposed();
    }));
    QMenu* shown = menu.ShownMenu();
    const QRect menuRect = shown->geometry();
    ASSERT_TRUE(menuRect.intersects(childRect));
    const QImage own = shown->grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_TRUE(X11LoopUntil([&] { return ScreenPixels(menuRect) == own; }))
        << "the menu's pixels never showed on the screen";
    menu.CloseMenu();
}

// The helper's side.
TEST(ForeignWindowHelper, DISABLED_Run) {
    const char* listenerText = std::getenv(kListenerEnv);
    if (!listenerText) GTEST_SKIP() << "run by the test above";
    const HWND listener = static_cast<HWND>(std::stoul(listenerText));
    TForm form(nullptr);
    form.SetBounds(0, 0, 160, 120);
    form.SetColor(kChildColor);
    form.Show();
    const HWND own = AllocateHWnd([&](UINT msg, WPARAM w, LPARAM) -> LRESULT {
        if (msg != kEmbedYourself) return 0;
        SetParent(form.Handle(), static_cast<HWND>(w));
        int standIns = 0;
        for (QWindow* window : QGuiApplication::allWindows())
            if (window->type() == Qt::ForeignWindow) ++standIns;
        PostMessage(listener, kDone, 0, standIns);
        return 0;
    });
    AllowWindowMessage(own, kEmbedYourself);
    ASSERT_TRUE(X11LoopUntil([&] { return IsWindowVisible(form.Handle()); }));
    ASSERT_TRUE(PostMessage(listener, kReady, form.Handle(), own));
    // Until the test kills it, or the test itself has gone.
    X11LoopUntil([&] { return !IsWindow(listener); }, std::chrono::seconds(120));
    DeallocateHWnd(own);
}
