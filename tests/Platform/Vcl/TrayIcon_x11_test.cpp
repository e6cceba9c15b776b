// The desktop's tray through the layer's shell, on the test's own X server:
// without a tray host the shell says so and keeps the icon; once a real tray
// host (Debian's trayer) runs, the icon docks into it, and clicks on it with
// the left and the right button come back as the icon's callback messages.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <vector>

#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "Platform/Vcl/Graphics.h"
#include "Platform/Vcl/Messages.h"
#include "Platform/Vcl/TrayIcon.h"
#include "Platform/Vcl/X11Events.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/Processes.h"
#include "support/XvfbDisplay.h"

using namespace Platform;
using testsupport::X11LoopUntil;

namespace {

const auto* const gX11 = ::testing::AddGlobalTestEnvironment(new testsupport::TX11Environment("tray"));

constexpr UINT kCallback = WM_USER + 1;

// Clicks through XTest, as the user would.
void Click(const TRect& at, uint8_t button) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const int16_t x = static_cast<int16_t>(at.Left + at.Width() / 2),
                  y = static_cast<int16_t>(at.Top + at.Height() / 2);
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, x, y, 0);
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

// Whether the window the point falls into on the screen is one of this
// process's (the docked icon is): until then a click would go to the tray.
bool OursAt(const TRect& at) {
    xcb_connection_t* c = X11Connection();
    const int16_t x = static_cast<int16_t>(at.Left + at.Width() / 2),
                  y = static_cast<int16_t>(at.Top + at.Height() / 2);
    xcb_window_t w = X11RootWindow();
    for (int depth = 0; depth < 32; ++depth) {
        xcb_translate_coordinates_reply_t* r = xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, X11RootWindow(), w, x, y), nullptr);
        const xcb_window_t child = r ? r->child : xcb_window_t{XCB_WINDOW_NONE};
        std::free(r);
        if (child == XCB_WINDOW_NONE) break;
        w = child;
    }
    for (QWindow* window : QGuiApplication::allWindows())
        if (window->handle() && window->winId() == w) return true;
    return false;
}

} // namespace

TEST(TrayIconX11Test, TheIconDocksIntoATrayHostAndReportsItsClicks) {
    std::vector<UINT> callbacks;
    const HWND window = AllocateHWnd([&](UINT msg, WPARAM w, LPARAM l) -> LRESULT {
        if (msg == kCallback && w == 7) callbacks.push_back(static_cast<UINT>(l));
        return 0;
    });
    TNotifyIconData data;
    data.Wnd = window;
    data.ID = 7;
    data.Flags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.CallbackMessage = kCallback;
    QImage picture(16, 16, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    data.Icon = CreateIconFromImage(picture);
    data.Tip = "Lodra";

    // No tray host yet: the icon is kept for when one comes.
    EXPECT_FALSE(TrayShell().HostAvailable());
    EXPECT_FALSE(Shell_NotifyIcon(NIM_ADD, data));
    EXPECT_FALSE(Shell_NotifyIcon(NIM_ADD, data)) << "the icon exists";

    TProcessOptions options;
    TProcessInfo info;
    ASSERT_TRUE(CreateProcess({"trayer", "--edge", "top", "--align", "left", "--height", "32", "--widthtype",
                               "pixel", "--width", "200", "--transparent", "false"},
                              options, info))
        << "trayer cannot be started (is the trayer package installed?)";
    CloseProcessInfo(info);
    const pid_t trayer = info.pid;

    ASSERT_TRUE(X11LoopUntil([] { return TrayShell().HostAvailable(); })) << "trayer took no tray";
    TRect at;
    ASSERT_TRUE(X11LoopUntil([&] { return TrayShell().IconRect(window, 7, at); })) << "the icon did not dock";
    EXPECT_GT(at.Width(), 0);
    ASSERT_TRUE(X11LoopUntil([&] { return TrayShell().IconRect(window, 7, at) && OursAt(at); }))
        << "the docked icon never showed";

    Click(at, 1);
    ASSERT_TRUE(X11LoopUntil([&] { return callbacks.size() >= 2; }));
    EXPECT_EQ(callbacks, (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP}));
    callbacks.clear();
    Click(at, 3);
    ASSERT_TRUE(X11LoopUntil([&] { return callbacks.size() >= 2; }));
    EXPECT_EQ(callbacks, (std::vector<UINT>{WM_RBUTTONDOWN, WM_RBUTTONUP}));

    data.Flags = NIF_TIP;
    data.Tip = "changed";
    EXPECT_TRUE(Shell_NotifyIcon(NIM_MODIFY, data));
    EXPECT_TRUE(Shell_NotifyIcon(NIM_DELETE, data));
    EXPECT_FALSE(Shell_NotifyIcon(NIM_DELETE, data));
    EXPECT_FALSE(TrayShell().IconRect(window, 7, at));

    kill(trayer, SIGTERM);
    EXPECT_TRUE(WaitForProcess(trayer, 10000)) << "trayer did not end";
    DestroyIcon(data.Icon);
    DeallocateHWnd(window);
}
