// A game frame with a stand-in for the host's window (an X window of another
// X client, made a child of the frame's window) on an X server of the test's
// own with a 1280 x 1024 screen: moving the game out and back and into full
// screen keeps the frame's X window and the host window inside it; the
// moved-out window of a 2000 x 1000 game is 1280 x 640 at (0, 192); full
// screen hides the main window, and Escape typed through XTest brings it
// back with the game's tab last and selected.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>

#include <X11/keysym.h>
#include <xcb/xcb.h>

#include "Platform/Win/WindowTable.h"
#include "support/TempDir.h"
#include "support/WindowBlock.h"
#include "support/XTestKeys.h"
#include "support/XvfbDisplay.h"
#include "uPexTab.h"
#include "ufmGameFlash_TestParts.h"
#include "ufrmPlatform.h"

using namespace Platform;
using gameframes::TGameFrameParts;
using testsupport::X11LoopUntil;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 1024;

// Xvfb with a screen of kScreenWidth x kScreenHeight, Qt on it, a window
// table and a shared window block of the program's own.
class TLargeScreenEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const std::string screen = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
        pid_ = testsupport::StartChild({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                        "-nolisten", "tcp", "-noreset"},
                                       fds[1]);
        close(fds[1]);
        ASSERT_NE(pid_, 0) << "Xvfb cannot be started";
        std::string number;
        for (int i = 0; i < 100 && (number.empty() || number.back() != '\n'); ++i) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[32];
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            number.append(buffer, static_cast<size_t>(n));
        }
        close(fds[0]);
        ASSERT_TRUE(!number.empty() && number.back() == '\n') << "Xvfb named no display";
        number.pop_back();
        setenv("DISPLAY", (":" + number).c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        SetWindowTableNameForTesting("/lodra-wnd-gameframe-x11-" + std::to_string(getpid()));
        block_.Use("gameframe-x11");
        static int argc = 1;
        static char name[] = "x11_test";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        Application().Initialize();
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
        block_.Drop();
        UnlinkWindowTableForTesting();
        if (pid_) testsupport::EndChild(pid_);
    }

private:
    pid_t pid_ = 0;
    testsupport::TPrivateWindowBlock block_;
    QApplication* app_ = nullptr;
};

const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new TLargeScreenEnvironment);

// The test's own X client: the stand-in for the host's window and the
// questions a user's tools would ask the server.
class TOtherClient {
public:
    TOtherClient() : c_(xcb_connect(nullptr, nullptr)) {}
    ~TOtherClient() { xcb_disconnect(c_); }
    xcb_connection_t* Connection() const { return c_; }

    xcb_window_t MakeWindowIn(xcb_window_t Parent) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        const xcb_window_t w = xcb_generate_id(c_);
        const uint32_t values[] = {screen->black_pixel};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 200, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
        xcb_reparent_window(c_, w, Parent, 0, 0);
        xcb_map_window(c_, w);
        xcb_flush(c_);
        return w;
    }
    xcb_window_t ParentOf(xcb_window_t W) {
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> r(
            xcb_query_tree_reply(c_, xcb_query_tree(c_, W), nullptr), &std::free);
        return r ? r->parent : xcb_window_t{XCB_WINDOW_NONE};
    }
    bool Viewable(xcb_window_t W) {
        std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> a(
            xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, W), nullptr), &std::free);
        return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    }
    // The window's place on the screen and its size: left, top, width, height.
    TRect ScreenBounds(xcb_window_t W) {
        std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> g(
            xcb_get_geometry_reply(c_, xcb_get_geometry(c_, W), nullptr), &std::free);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> t(
            xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, W, screen->root, 0, 0),
                                            nullptr),
            &std::free);
        if (!g || !t) return {};
        return Rect(t->dst_x, t->dst_y, t->dst_x + g->width, t->dst_y + g->height);
    }

private:
    xcb_connection_t* c_;
};

xcb_window_t X11Of(TWinControl* Control) {
    return static_cast<xcb_window_t>(GetWindowX11Id(Control->Handle()));
}

class GameFrameX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(xcb_connection_has_error(other.Connection()));
        auto owned = std::make_unique<TGameFrameParts>(dir_ / "Lodra.xml");
        parts = owned.get();
        parts->bestSizes[7] = {2000, 1000};
        main = new TfrmMain(nullptr, std::move(owned));
        main->AfterConstruction();
        main->Show();
        ASSERT_TRUE(X11LoopUntil([&] { return other.Viewable(X11Of(main)); }));
    }
    void TearDown() override {
        delete main;
        Application().ProcessMessages();
    }
    TfmGameFlash* Open(int64_t GameID) {
        bool isNew = false;
        return dynamic_cast<TfmGameFlash*>(main->OpenFlashGameTab("game", isNew, GameID));
    }
    TfrmPlatform* WindowOf(int64_t GameID) {
        TGameTabRec* r = main->FindTabRecord(GameID);
        return r ? dynamic_cast<TfrmPlatform*>(r->GameWindow) : nullptr;
    }

    testsupport::TempDir dir_;
    TOtherClient other;
    TGameFrameParts* parts = nullptr;
    TfrmMain* main = nullptr;
};

TEST_F(GameFrameX11Test, TheHostWindowStaysInTheFrameAcrossEveryMove) {
    TfmGameFlash* frame = Open(7);
    ASSERT_NE(frame, nullptr);
    const xcb_window_t container = X11Of(frame);
    ASSERT_NE(container, 0u);
    const xcb_window_t host = other.MakeWindowIn(container);
    ASSERT_TRUE(X11LoopUntil([&] { return other.ParentOf(host) == container && other.Viewable(host); }));

    // Moved out: a 2000 x 1000 game fits the screen's width, centred.
    main->FlyOut(7);
    TfrmPlatform* window = WindowOf(7);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(X11Of(frame), container) << "the frame keeps its X window";
    const xcb_window_t outer = X11Of(window);
    ASSERT_TRUE(X11LoopUntil([&] { return other.ScreenBounds(outer) == Rect(0, 192, 1280, 192 + 640); }))
        << "the window is at (" << other.ScreenBounds(outer).Left << "," << other.ScreenBounds(outer).Top
        << ") " << other.ScreenBounds(outer).Width() << "x" << other.ScreenBounds(outer).Height();
    EXPECT_TRUE(X11LoopUntil([&] { return other.ParentOf(host) == container && other.Viewable(host); }))
        << "the host window stays inside the frame";
    xcb_window_t ancestor = other.ParentOf(container);
    for (int i = 0; i < 10 && ancestor != outer && ancestor != XCB_WINDOW_NONE; ++i)
        ancestor = other.ParentOf(ancestor);
    EXPECT_EQ(ancestor, outer) << "the frame's window lies in the game window";

    // Back into the tab, then full screen from the tab.
    main->FlyIn(7);
    EXPECT_EQ(X11Of(frame), container);
    EXPECT_EQ(other.ParentOf(host), container);
    main->FullScreenOn(7);
    window = WindowOf(7);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(X11LoopUntil([&] { return !other.Viewable(X11Of(main)) && other.Viewable(X11Of(window)); }))
        << "full screen hides the main window";
    EXPECT_EQ(other.ScreenBounds(X11Of(window)), Rect(-2, -2, 1282, 1026));
    EXPECT_EQ(other.ParentOf(host), container);
    EXPECT_EQ(main->TabList()->GetTabCount(), 0);

    // Escape, typed as the user types it, leaves full screen.
    window->SetFocus();
    ASSERT_TRUE(X11LoopUntil([&] { return window->Active(); }));
    testsupport::TypeKeys(other.Connection(), {XK_Escape});
    ASSERT_TRUE(
        X11LoopUntil([&] { return other.Viewable(X11Of(main)) && main->TabList()->GetTabCount() == 1; }));
    EXPECT_EQ(main->TabList()->TabIndex(), 0) << "the game's tab is back, last and selected";
    EXPECT_EQ(main->FindTabRecord(7)->GameWindow, nullptr);
    EXPECT_EQ(X11Of(frame), container);
    EXPECT_TRUE(X11LoopUntil([&] { return other.ParentOf(host) == container; }));
}

} // namespace
