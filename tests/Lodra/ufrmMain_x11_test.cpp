// The client's main window on an X server of the test's own, against the
// maker's simulator, seen from outside the process as a user sees it: the
// window is mapped, and a picture of it shows the skin's title band, the
// fixed tabs' captions and the simulator's game centre page; the boss key,
// typed through XTest (the X server hands the grabbed key to the client,
// whose window gets WM_HOTKEY), hides it and brings it back; a second start
// of the client brings a hidden window forward and ends; SIGTERM ends the
// client the orderly way. (Another process cannot post WM_HOTKEY to the
// window: the layer admits only the copied data from other processes.)
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

#include "Platform/Vcl/Messages.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/Processes.h"
#include "Platform/Win/WindowTable.h"
#include "support/ClientIsolation.h"
#include "support/FileBytes.h"
#include "support/MakerSim.h"
#include "support/UserFolders.h"
#include "support/Waiting.h"
#include "support/XTestKeys.h"
#include "support/XvfbDisplay.h"
#include "uShareMem.h"
#include "ufrmMain.h"

using namespace Platform;
namespace fs = std::filesystem;

namespace {

constexpr auto kDeadline = std::chrono::seconds(60);
const fs::path kTestClient = fs::path(LODRA_BIN_DIR) / "Lodra_test";

// The display of the test program's own, for itself and every client it starts.
using TDisplayEnvironment = testsupport::TXvfbEnvironment;
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new TDisplayEnvironment);
using TIsolation = testsupport::TClientIsolation;
const auto* const gIsolation = ::testing::AddGlobalTestEnvironment(new TIsolation("mainwnd-x11"));

bool Until(const std::function<bool()>& Cond, std::chrono::milliseconds Limit = kDeadline) {
    return testsupport::PumpUntil(Cond, Limit);
}
using testsupport::ReadAll;

struct TPixel {
    int R = 0, G = 0, B = 0;
    int Luminance() const { return (299 * R + 587 * G + 114 * B) / 1000; }
};

// The test's own connection to the display: window state, pictures, keys.
class TDisplay {
public:
    TDisplay() : c_(xcb_connect(nullptr, nullptr)) {}
    ~TDisplay() { xcb_disconnect(c_); }
    bool Ok() const { return !xcb_connection_has_error(c_); }

    bool Viewable(xcb_window_t Window) {
        std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> a(
            xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, Window), nullptr), &std::free);
        return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    // A picture of the window's area (as the screen shows it).
    struct TPicture {
        int Width = 0, Height = 0;
        std::vector<uint8_t> Data; // 32 bits per pixel, blue first
        TPixel At(int X, int Y) const {
            const size_t i =
                (static_cast<size_t>(Y) * static_cast<size_t>(Width) + static_cast<size_t>(X)) * 4;
            return {Data[i + 2], Data[i + 1], Data[i]};
        }
    };
    bool Grab(xcb_window_t Window, TPicture& Picture) {
        std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> g(
            xcb_get_geometry_reply(c_, xcb_get_geometry(c_, Window), nullptr), &std::free);
        if (!g || g->width == 0 || g->height == 0) return false;
        std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
            xcb_get_image_reply(
                c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, Window, 0, 0, g->width, g->height, ~0u),
                nullptr),
            &std::free);
        if (!image) return false;
        const int length = xcb_get_image_data_length(image.get());
        if (length < g->width * g->height * 4) return false;
        Picture.Width = g->width;
        Picture.Height = g->height;
        const uint8_t* data = xcb_get_image_data(image.get());
        Picture.Data.assign(data, data + length);
        return true;
    }

    // Presses the keys in order and releases them in reverse order.
    void Type(std::initializer_list<uint32_t> Syms) { testsupport::TypeKeys(c_, Syms); }

private:
    xcb_connection_t* c_;
};

constexpr uint32_t kAltL = 0xFFE9;
constexpr uint32_t kKeyB = 'b';

class MainWindowX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kTestClient))
            << kTestClient << " is missing: build the Lodra_test target first";
        ASSERT_TRUE(display_.Ok());
        dir_ = TIsolation::root_ / "case";
        fs::create_directories(dir_ / "prog");
        userFolders_ = testsupport::UserFolders(dir_);
        program_ = dir_ / "prog" / "Lodra";
        testsupport::LinkOrCopy(kTestClient, program_);
        fs::copy(fs::path(LODRA_SOURCE_DIR) / "SkinRes", dir_ / "prog" / "SkinRes",
                 fs::copy_options::recursive);
        // The Flash player's files, when the build has them, so that the
        // first show asks nothing.
        if (fs::exists(fs::path(LODRA_BIN_DIR) / "Flash"))
            fs::copy(fs::path(LODRA_BIN_DIR) / "Flash", dir_ / "prog" / "Flash", fs::copy_options::recursive);
        handOver_ = dir_ / "handover.txt";
        WriteSharedWindow(&TSharedWindowBlock::MainWindow, 0);
        sim_ = std::make_unique<lodratest::TMakerSim>();
        ASSERT_TRUE(sim_->Running());
    }
    void TearDown() override {
        job_.TerminateAll(500);
        sim_.reset();
    }

    pid_t Start(const std::vector<std::string>& Args = {}) {
        TProcessOptions options;
        options.extraEnv = TIsolation::ClientEnvironment();
        for (const auto& more : {TDisplayEnvironment::ClientEnvironment(), userFolders_})
            options.extraEnv.insert(options.extraEnv.end(), more.begin(), more.end());
        options.extraEnv.insert(options.extraEnv.end(),
                                {{"LODRA_API_HOST", sim_->BaseUrl()},
                                 {"LODRA_WEB_HOST", sim_->BaseUrl()},
                                 {"LODRA_TRUSTED_HOSTS", "127.0.0.1:" + std::to_string(sim_->HttpPort())},
                                 {TestHandOverFileEnv, handOver_.string()}});
        std::vector<std::string> argv{program_.string()};
        argv.insert(argv.end(), Args.begin(), Args.end());
        TProcessInfo info;
        if (!CreateProcess(argv, options, info)) return 0;
        CloseProcessInfo(info);
        job_.AssignProcess(info.pid);
        return info.pid;
    }

    // The main window the process put into the MainWindow slot, once it has an X11 window.
    HWND WaitForMainWindow(pid_t Pid) {
        HWND found = 0;
        Until([&] {
            const HWND h = ReadSharedWindow(&TSharedWindowBlock::MainWindow);
            pid_t owner = 0;
            if (IsWindow(h) && GetWindowThreadProcessId(h, &owner) != 0 && owner == Pid &&
                GetWindowX11Id(h) != 0)
                found = h;
            return found != 0 || !IsProcessAlive(Pid);
        });
        return found;
    }

    int WaitEnd(pid_t Pid) {
        int code = -1;
        if (!Until([&] { return WaitForProcess(Pid, 0, &code); })) return -1;
        return code;
    }

    fs::path dir_;
    fs::path program_;
    fs::path handOver_;
    std::vector<std::pair<std::string, std::string>> userFolders_;
    std::unique_ptr<lodratest::TMakerSim> sim_;
    TJob job_;
    TDisplay display_;
};

TEST_F(MainWindowX11Test, TheWindowShowsHidesWithTheBossKeyAndComesForwardForASecondStart) {
    const pid_t client = Start();
    ASSERT_GT(client, 0);
    const HWND window = WaitForMainWindow(client);
    ASSERT_NE(window, 0u) << "no main window in the slot";
    const auto xid = static_cast<xcb_window_t>(GetWindowX11Id(window));
    ASSERT_TRUE(Until([&] { return display_.Viewable(xid); })) << "the main window is not shown";

    // Its picture: the skin's title band, dark caption text on the fixed tabs,
    // and the game centre page's band in the content panel once it loaded.
    TDisplay::TPicture picture;
    const auto looksRight = [&] {
        if (!display_.Grab(xid, picture) || picture.Width < MainFormWidth || picture.Height < MainFormHeight)
            return false;
        const TPixel band = picture.At(picture.Width / 2, 10);
        const bool blueBand = band.B > band.R + 60 && band.B > 150;
        int captionPixels = 0;
        for (int y = 34; y < 58; ++y)
            for (int x = 8; x < 200; ++x)
                if (picture.At(x, y).Luminance() < 120) ++captionPixels;
        // The simulator's game centre band is #2e7bcf.
        const TPixel page = picture.At(300, 90);
        const bool centre =
            std::abs(page.R - 0x2e) < 12 && std::abs(page.G - 0x7b) < 12 && std::abs(page.B - 0xcf) < 12;
        return blueBand && captionPixels > 30 && centre;
    };
    EXPECT_TRUE(Until(looksRight)) << "title band " << picture.At(picture.Width / 2, 10).B << ", page pixel "
                                   << picture.At(300, 90).R << "," << picture.At(300, 90).G << ","
                                   << picture.At(300, 90).B;

    // The boss key, typed as the user types it, hides the window and brings it back.
    display_.Type({kAltL, kKeyB});
    EXPECT_TRUE(Until([&] { return !display_.Viewable(xid); })) << "Alt+B did not hide the window";
    display_.Type({kAltL, kKeyB});
    EXPECT_TRUE(Until([&] { return display_.Viewable(xid); })) << "Alt+B did not reveal the window";

    // Hidden again, a second start brings it forward and ends.
    display_.Type({kAltL, kKeyB});
    ASSERT_TRUE(Until([&] { return !display_.Viewable(xid); }));
    const pid_t second = Start();
    ASSERT_GT(second, 0);
    EXPECT_EQ(WaitEnd(second), 0) << "the second start hands over and ends";
    EXPECT_TRUE(Until([&] { return display_.Viewable(xid); }))
        << "the hand-over did not bring the window forward";
    EXPECT_TRUE(Until([&] { return ReadAll(handOver_) == std::to_string(second) + "\t\n"; }))
        << ReadAll(handOver_);
    EXPECT_EQ(ReadSharedWindow(&TSharedWindowBlock::MainWindow), window) << "the first client keeps the slot";

    kill(client, SIGTERM);
    EXPECT_EQ(WaitEnd(client), 0) << "the orderly exit";
    EXPECT_FALSE(IsWindow(window));
}

} // namespace
