// The Flash game manager with the real host (the test build of NBGame,
// linked into a program folder of the test's own) on an X server of the
// test's own; the test stands in for the client with a form as the game's
// frame.
// - The host's window shows the movie inside the frame (its colour in a
//   grab of the root window at the frame's place).
// - Closed (100), the host ends by itself.
// - Paused, the host's renderer processes are stopped (state T) while the
//   host itself still answers a code sent from the test; resumed, they run.
// - A client that is killed takes its host with it within a second.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <QApplication>
#include <xcb/xcb.h>

#include "Platform/Base/Paths.h"
#include "Platform/Flash/MovieProcesses.h"
#include "Platform/Flash/TestSwf.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/WinApi.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/Processes.h"
#include "Platform/Win/WindowTable.h"
#include "support/ClientIsolation.h"
#include "support/FileBytes.h"
#include "support/XvfbDisplay.h"
#include "uFlashMgr.h"
#include "uGlobalFunc.h"

using namespace Platform;
namespace fs = std::filesystem;

namespace {

const fs::path kTestHost = fs::path(LODRA_BIN_DIR) / "NBGame_test";
constexpr uint32_t kStageColour = 0x20C040;
constexpr int kFrameWidth = 400, kFrameHeight = 300;
constexpr int64_t kGameID = 2001;
// The helper (a copy of this program as the client to be killed) writes its host's pid here.
constexpr const char* kHelperPidFileEnv = "LODRA_FLASH_HELPER_PID_FILE";

// The display (unless a helper inherits it), the object root shared with the
// hosts, and the Qt application.
class TEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!std::getenv(kHelperPidFileEnv)) xvfb_.SetUp();
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        unsetenv("WAYLAND_DISPLAY");
        isolation_.SetUp();
        // The hosts take the root from their environment (the test build's hook).
        for (const auto& [k, v] : testsupport::TClientIsolation::ClientEnvironment())
            setenv(k.c_str(), v.c_str(), 1);
        if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        static int argc = 1;
        static char name[] = "flash_x11_test";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        Platform::Application().Initialize();
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
        isolation_.TearDown();
        if (!std::getenv(kHelperPidFileEnv)) xvfb_.TearDown();
    }

private:
    testsupport::TXvfbEnvironment xvfb_;
    testsupport::TClientIsolation isolation_{"flash-x11"};
    QApplication* app_ = nullptr;
};
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new TEnvironment);

template <class T> using TReply = std::unique_ptr<T, decltype(&std::free)>;

// The colour (0xRRGGBB) the root window shows at the middle of an X window; -1 when it cannot be read.
int64_t ScreenColourAtMiddle(uint64_t Window) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    int64_t colour = -1;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    TReply<xcb_get_geometry_reply_t> g(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, static_cast<xcb_window_t>(Window)), nullptr),
        &std::free);
    TReply<xcb_translate_coordinates_reply_t> at(
        xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, static_cast<xcb_window_t>(Window), root, 0, 0), nullptr),
        &std::free);
    if (g && at) {
        TReply<xcb_get_image_reply_t> image(
            xcb_get_image_reply(c,
                                xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root,
                                              static_cast<int16_t>(at->dst_x + g->width / 2),
                                              static_cast<int16_t>(at->dst_y + g->height / 2), 1, 1, ~0u),
                                nullptr),
            &std::free);
        if (image && xcb_get_image_data_length(image.get()) >= 4) {
            const uint8_t* p = xcb_get_image_data(image.get()); // blue first
            colour = (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
        }
    }
    xcb_disconnect(c);
    return colour;
}

bool NearColour(int64_t Seen, uint32_t Expected) {
    if (Seen < 0) return false;
    for (int shift : {0, 8, 16})
        if (std::abs(static_cast<int>((Seen >> shift) & 0xFF) -
                     static_cast<int>((Expected >> shift) & 0xFF)) > 3)
            return false;
    return true;
}

// The process's state letter (field 3 of /proc/<pid>/stat); 0 when it is gone.
char ProcessState(pid_t Pid) {
    std::ifstream in("/proc/" + std::to_string(Pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// The host's renderer processes, from /proc.
std::vector<pid_t> Renderers(pid_t Host) {
    TJob job;
    std::vector<pid_t> found;
    if (!job.AssignProcess(Host)) return found;
    for (const TJob::TJobProcess& p : job.DescendantsOf(Host, ProcessStartTime(Host))) {
        if (IsWebEngineRenderer(p.pid)) found.push_back(p.pid);
    }
    return found;
}

bool AllInState(const std::vector<pid_t>& Pids, bool Stopped) {
    if (Pids.empty()) return false;
    for (pid_t p : Pids)
        if ((ProcessState(p) == 'T') != Stopped) return false;
    return true;
}

bool Loop(const std::function<bool()>& Cond, std::chrono::milliseconds Limit = std::chrono::seconds(60)) {
    return testsupport::X11LoopUntil(Cond, Limit);
}

// A program folder with the host and the Flash player, a movie of one
// colour, and the client's frame: a form of the test.
class FlashHostX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kTestHost)) << kTestHost << " is missing: build NBGame_test first";
        static int serial = 0;
        dir = testsupport::TClientIsolation::objects_.parent_path() /
              ("case-" + std::to_string(++serial) + "-" + std::to_string(getpid()));
        fs::create_directories(dir / "prog" / "Flash");
        fs::create_directories(dir / "user");
        testsupport::LinkOrCopy(kTestHost, dir / "prog" / "NBGame");
        fs::create_directory_symlink(fs::path(LODRA_BIN_DIR) / "Flash" / "ruffle",
                                     dir / "prog" / "Flash" / "ruffle");
        SetPathRootsForTesting((dir / "prog").string(), (dir / "user").string());
        movie = dir / "彩虹泡泡.swf";
        const testswf::TBytes bytes = testswf::Movie(
            8, kFrameWidth, kFrameHeight,
            {testswf::SetBackgroundColor(0x20, 0xC0, 0x40), testswf::ShowFrame(), testswf::End()});
        std::ofstream(movie, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        frame = new TForm(nullptr);
        frame->SetBorderStyle(bsNone);
        frame->SetBounds(40, 40, kFrameWidth, kFrameHeight);
        frame->Show();
        ASSERT_TRUE(Loop([&] { return IsWindowVisible(frame->Handle()); }));
        manager = std::make_unique<TFlashGameManager>();
    }
    void TearDown() override {
        manager.reset();
        delete frame;
        SetPathRootsForTesting("", "");
    }

    // Starts the game and waits for the host's window (200).
    TFlashGameInfo* StartAndWait() {
        TFlashGameInfo* game =
            manager->StartGame(movie.string(), frame->Handle(), kFrameWidth, kFrameHeight, kGameID);
        EXPECT_TRUE(game->Launched());
        EXPECT_TRUE(Loop([&] { return game->HostForm() != 0; })) << "no 200 from the host";
        return game;
    }

    fs::path dir;
    fs::path movie;
    TForm* frame = nullptr;
    std::unique_ptr<TFlashGameManager> manager;
};

TEST_F(FlashHostX11Test, TheMovieShowsInTheFrame) {
    TFlashGameInfo* game = StartAndWait();
    const uint64_t frameX11 = GetWindowX11Id(frame->Handle());
    EXPECT_TRUE(Loop([&] { return NearColour(ScreenColourAtMiddle(frameX11), kStageColour); }))
        << std::hex << ScreenColourAtMiddle(frameX11) << std::dec << " host window visible "
        << IsWindowVisible(game->HostForm()) << " x11 " << GetWindowX11Id(game->HostForm());
}

TEST_F(FlashHostX11Test, PausedItsRenderersStopWhileTheHostAnswers) {
    TFlashGameInfo* game = StartAndWait();
    const pid_t host = game->HostProcessID();
    ASSERT_TRUE(Loop([&] { return !Renderers(host).empty(); }));
    game->PauseFlashGameHost();
    EXPECT_TRUE(Loop([&] { return AllInState(Renderers(host), true); }, std::chrono::seconds(10)));
    EXPECT_EQ(ProcessState(host) == 'T', false);
    // The host's own threads still take codes (sound on), sent in the frame's name.
    EXPECT_EQ(SendCopyData(game->HostForm(), frame->Handle(), fcSoundOn, 0, nullptr, 5000), 1);

    game->ResumeFlashGameHost();
    EXPECT_TRUE(Loop([&] { return AllInState(Renderers(host), false); }, std::chrono::seconds(10)));
    EXPECT_TRUE(IsWindowVisible(game->HostForm()));

    // Closed (100), the host ends by itself.
    manager->CloseGame(kGameID);
    EXPECT_TRUE(Loop([&] { return !IsProcessAlive(host); }, std::chrono::seconds(10)));
}

// The client to be killed: starts a host and names it, then waits to be killed.
TEST_F(FlashHostX11Test, DISABLED_KilledClientHelper) {
    const char* file = std::getenv(kHelperPidFileEnv);
    ASSERT_NE(file, nullptr);
    TFlashGameInfo* game = StartAndWait();
    std::ofstream(file) << game->HostProcessID() << "\n";
    Loop([] { return false; }, std::chrono::seconds(120));
}

TEST_F(FlashHostX11Test, AKilledClientTakesItsHostWithItWithinASecond) {
    const fs::path pidFile = dir / "host.pid";
    TProcessOptions options;
    options.extraEnv = {{kHelperPidFileEnv, pidFile.string()}};
    TProcessInfo helper;
    ASSERT_TRUE(CreateProcess({GetModuleFileName(), "--gtest_also_run_disabled_tests",
                               "--gtest_filter=FlashHostX11Test.DISABLED_KilledClientHelper"},
                              options, helper));
    pid_t host = 0;
    ASSERT_TRUE(Loop(
        [&] {
            std::ifstream in(pidFile);
            return static_cast<bool>(in >> host) && host > 0;
        },
        std::chrono::seconds(90)));
    ASSERT_TRUE(IsProcessAlive(host));
    kill(helper.pid, SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(Loop([&] { return !IsProcessAlive(host); }, std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(1));
    WaitForProcess(helper.pid, 5000);
    CloseProcessInfo(helper);
}

} // namespace
