// The Flash game manager with the real host (the test build of NBGame,
// linked into a program folder of the test's own) on an X server of the
// test's own; the test stands in for the client with a form as the game's
// frame.
// - The host's window shows the movie inside the frame (its colour in a
//   grab of the root window at the frame's place).
// - Closed (100), the host ends by itself.
// - Started without the network, the host's movie runs (its turns are seen
//   in the frame) but none of its requests reaches the maker's simulator;
//   after code 110 they do, and their counts show the earlier turns asked too.
// - Paused, the host's renderer processes are stopped (state T) while the
//   host itself still answers a code sent from the test, and the movie's
//   count stands still while another host's movie counts on; resumed, the
//   renderers run and the count goes on from where it stood.
// - A client that is killed takes its host with it within a second.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "support/MakerSim.h"
#include "support/XvfbDisplay.h"
#include "uFlashMgr.h"
#include "uGlobalFunc.h"
#include "uQXExceptionLog.h"

using namespace Platform;
namespace fs = std::filesystem;

namespace {

const fs::path kTestHost = fs::path(LODRA_BIN_DIR) / "NBGame_test";
constexpr uint32_t kStageColour = 0x20C040;
constexpr int kFrameWidth = 400, kFrameHeight = 300;
constexpr int64_t kGameID = 2001;
// The counting movie's two colours, its rate, and the page it asks for on each turn.
constexpr uint32_t kTurnColourA = 0x20C040, kTurnColourB = 0x4020C0, kTurnBackground = 0x000000;
constexpr uint8_t kTurnRate = 8;
constexpr const char* kProbePath = "/flash-movie-probe";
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

// The colour (0xRRGGBB) the root window shows at (X, Y) of an X window (its
// middle for -1); -1 when it cannot be read.
int64_t ScreenColourAt(uint64_t Window, int X, int Y) {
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
                                              static_cast<int16_t>(at->dst_x + (X < 0 ? g->width / 2 : X)),
                                              static_cast<int16_t>(at->dst_y + (Y < 0 ? g->height / 2 : Y)),
                                              1, 1, ~0u),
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

int64_t ScreenColourAtMiddle(uint64_t Window) {
    return ScreenColourAt(Window, -1, -1);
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

void WriteMovie(const fs::path& Path, const testswf::TBytes& Bytes) {
    std::ofstream(Path, std::ios::binary)
        .write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

// The counting movie of the name: its requests of the probe page carry
// "movie=<Name>&turn=<count>".
testswf::TBytes CountingMovie(const lodratest::TMakerSim& Sim, const std::string& Name) {
    return testswf::CountingMovie(kFrameWidth, kFrameHeight, kTurnBackground, kTurnColourA, kTurnColourB,
                                  Sim.Url(std::string(kProbePath) + "?movie=" + Name + "&turn="), kTurnRate);
}

// The counts that movie sent with the requests the simulator saw, in their order.
std::vector<int> ProbeCounts(const lodratest::TMakerSim& Sim, const std::string& Name) {
    const std::string prefix = "movie=" + Name + "&turn=";
    std::vector<int> counts;
    for (const lodratest::TMakerSim::TLoggedRequest& r : Sim.Requests())
        if (r.Path == kProbePath && r.Query.rfind(prefix, 0) == 0)
            counts.push_back(std::atoi(r.Query.c_str() + prefix.size()));
    return counts;
}

// The turns of the counting movie seen at the middle of a window: changes
// from colour B to colour A, looked for at each Look.
class TTurnWatch {
public:
    explicit TTurnWatch(uint64_t Window) : FWindow(Window) {}
    int Look() {
        const int64_t seen = ScreenColourAtMiddle(FWindow);
        if (NearColour(seen, kTurnColourA)) {
            if (FLastB) ++FTurns;
            FLastB = false;
        } else if (NearColour(seen, kTurnColourB)) {
            FLastB = true;
        }
        return FTurns;
    }

private:
    uint64_t FWindow;
    bool FLastB = false;
    int FTurns = 0;
};

// The fault records that hosts left in the program folders of this test's
// cases (and of its helpers'): their exception capture writes them into
// "CrashRecords" of their program data folder, the program folder here.
std::vector<fs::path> FaultRecordsOfCases() {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& c : fs::directory_iterator(testsupport::TClientIsolation::objects_.parent_path(), ec)) {
        const fs::path records = c.path() / "prog" / FaultRecordFolderName;
        if (!fs::is_directory(records, ec)) continue;
        for (const auto& r : fs::directory_iterator(records, ec))
            found.push_back(r.path());
    }
    return found;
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
        WriteMovie(movie, testswf::Movie(8, kFrameWidth, kFrameHeight,
                                         {testswf::SetBackgroundColor(0x20, 0xC0, 0x40), testswf::ShowFrame(),
                                          testswf::End()}));
        frame = MakeFrame(40, 40);
        ASSERT_TRUE(Loop([&] { return IsWindowVisible(frame->Handle()); }));
        manager = std::make_unique<TFlashGameManager>();
    }
    void TearDown() override {
        manager.reset();
        delete otherFrame;
        delete frame;
        SetPathRootsForTesting("", "");
    }

    static TForm* MakeFrame(int Left, int Top) {
        auto* form = new TForm(nullptr);
        form->SetBorderStyle(bsNone);
        form->SetBounds(Left, Top, kFrameWidth, kFrameHeight);
        form->Show();
        return form;
    }

    // Starts the game and waits for the host's window (200).
    TFlashGameInfo* StartAndWait() { return StartAndWait(movie, frame, kGameID); }
    TFlashGameInfo* StartAndWait(const fs::path& Movie, TForm* Frame, int64_t GameID) {
        TFlashGameInfo* game =
            manager->StartGame(Movie.string(), Frame->Handle(), kFrameWidth, kFrameHeight, GameID);
        EXPECT_TRUE(game->Launched());
        EXPECT_TRUE(Loop([&] { return game->HostForm() != 0; })) << "no 200 from the host";
        return game;
    }

    fs::path dir;
    fs::path movie;
    TForm* frame = nullptr;
    TForm* otherFrame = nullptr;
    std::unique_ptr<TFlashGameManager> manager;
};

TEST_F(FlashHostX11Test, TheMovieShowsInTheFrame) {
    TFlashGameInfo* game = StartAndWait();
    const uint64_t frameX11 = GetWindowX11Id(frame->Handle());
    EXPECT_TRUE(Loop([&] { return NearColour(ScreenColourAtMiddle(frameX11), kStageColour); }))
        << std::hex << ScreenColourAtMiddle(frameX11) << std::dec << " host window visible "
        << IsWindowVisible(game->HostForm()) << " x11 " << GetWindowX11Id(game->HostForm());
    // Paused and resumed, the still picture comes back.
    game->PauseFlashGameHost();
    EXPECT_TRUE(Loop([&] { return !NearColour(ScreenColourAtMiddle(frameX11), kStageColour); }));
    game->ResumeFlashGameHost();
    game->ReapplyScale();
    EXPECT_TRUE(Loop([&] { return NearColour(ScreenColourAtMiddle(frameX11), kStageColour); },
                     std::chrono::seconds(15)))
        << "after resume: " << std::hex << ScreenColourAtMiddle(frameX11);
}

TEST_F(FlashHostX11Test, WithoutTheNetworkTheMovieAsksInVainUntilCode110) {
    lodratest::TMakerSim sim;
    ASSERT_TRUE(sim.Running());
    WriteMovie(movie, CountingMovie(sim, "net"));
    ASSERT_TRUE(manager->NetworkDisabled()); // the option's default: hosts start with "IsEnableNet" 0
    TFlashGameInfo* game = StartAndWait();

    // The movie runs (turn after turn in the frame), and each turn asks for the probe page.
    TTurnWatch watch(GetWindowX11Id(frame->Handle()));
    constexpr int kTurnsOffline = 4;
    ASSERT_TRUE(Loop([&] { return watch.Look() >= kTurnsOffline; })) << "the movie's turns are not seen";
    EXPECT_EQ(ProbeCounts(sim, "net"), std::vector<int>{}) << "a request passed with the network off";

    manager->System().Send(game->HostForm(), manager->Window(), fcNetworkOn, nullptr, 0);
    std::vector<int> counts;
    ASSERT_TRUE(Loop([&] { return !(counts = ProbeCounts(sim, "net")).empty(); }, std::chrono::seconds(30)))
        << "no request after 110";
    // The turns before 110 asked too: the first count that arrives is past them.
    EXPECT_GT(counts.front(), kTurnsOffline);
}

TEST_F(FlashHostX11Test, PausedItsRenderersStopAndItsMovieStandsStillWhileTheHostAnswers) {
    // Both movies count their turns in requests to the simulator: the hosts start with the network.
    lodratest::TMakerSim sim;
    ASSERT_TRUE(sim.Running());
    manager.reset();
    manager = std::make_unique<TFlashGameManager>(nullptr, [] { return false; });
    WriteMovie(movie, CountingMovie(sim, "paused"));
    const fs::path otherMovie = dir / "other.swf";
    WriteMovie(otherMovie, CountingMovie(sim, "other"));
    otherFrame = MakeFrame(40, 40 + kFrameHeight + 20);
    ASSERT_TRUE(Loop([&] { return IsWindowVisible(otherFrame->Handle()); }));
    TFlashGameInfo* game = StartAndWait();
    StartAndWait(otherMovie, otherFrame, kGameID + 1);
    const pid_t host = game->HostProcessID();
    ASSERT_TRUE(Loop([&] { return !Renderers(host).empty(); }));
    ASSERT_TRUE(Loop([&] {
        return ProbeCounts(sim, "paused").size() >= 2 && ProbeCounts(sim, "other").size() >= 2;
    })) << "the movies do not count";

    game->PauseFlashGameHost();
    EXPECT_TRUE(Loop([&] { return AllInState(Renderers(host), true); }));
    EXPECT_EQ(ProcessState(host) == 'T', false);
    // A request the movie made as it was stopped has arrived once the other movie took two turns.
    const auto otherTurnsPast = [&](size_t Turns) {
        const size_t from = ProbeCounts(sim, "other").size();
        return Loop([&] { return ProbeCounts(sim, "other").size() >= from + Turns; });
    };
    ASSERT_TRUE(otherTurnsPast(2));
    const std::vector<int> stood = ProbeCounts(sim, "paused");
    // The count stands still while the other movie takes three turns.
    ASSERT_TRUE(otherTurnsPast(3)) << "the other movie stopped counting";
    EXPECT_EQ(ProbeCounts(sim, "paused"), stood);
    // The host's own threads still take codes (sound on), sent in the frame's name.
    EXPECT_EQ(SendCopyData(game->HostForm(), frame->Handle(), fcSoundOn, 0, nullptr, 5000), 1);

    game->ResumeFlashGameHost();
    EXPECT_TRUE(Loop([&] { return AllInState(Renderers(host), false); }));
    EXPECT_TRUE(IsWindowVisible(game->HostForm()));
    // The movie counts on from where it stood, not from a new start.
    std::vector<int> counts;
    ASSERT_TRUE(Loop([&] { return (counts = ProbeCounts(sim, "paused")).size() > stood.size(); }))
        << "the movie does not count on";
    // (A request that was on its way at the pause may be lost on a loaded
    // machine, so the next count may skip one; a new start counts from 1.)
    EXPECT_GT(counts[stood.size()], stood.back());
    EXPECT_LE(counts[stood.size()], stood.back() + 2);
    // And its turns show in the frame again, also once its scale mode was given again.
    game->ReapplyScale();
    TTurnWatch watch(GetWindowX11Id(frame->Handle()));
    EXPECT_TRUE(Loop([&] { return watch.Look() >= 2; }))
        << "the resumed movie is not seen: " << std::hex
        << ScreenColourAtMiddle(GetWindowX11Id(frame->Handle()));

    // Closed (100), the host ends by itself.
    manager->CloseGame(kGameID);
    EXPECT_TRUE(Loop([&] { return !IsProcessAlive(host); }));
}

// A movie kept to its proportions leaves bands beside it: they are black.
TEST_F(FlashHostX11Test, TheBandsBesideTheMovieAreBlack) {
    // Half as wide as the frame: bands of a quarter of the frame on each side.
    TFlashGameInfo* game =
        manager->StartGame(movie.string(), frame->Handle(), kFrameWidth / 2, kFrameHeight, kGameID);
    ASSERT_TRUE(Loop([&] { return game->HostForm() != 0; }));
    const uint64_t frameX11 = GetWindowX11Id(frame->Handle());
    ASSERT_TRUE(Loop([&] { return NearColour(ScreenColourAtMiddle(frameX11), kStageColour); }));
    for (const int x : {kFrameWidth / 8, kFrameWidth - kFrameWidth / 8})
        EXPECT_TRUE(Loop([&] { return NearColour(ScreenColourAt(frameX11, x, kFrameHeight / 2), 0x000000); }))
            << "at " << x << ": " << std::hex << ScreenColourAt(frameX11, x, kFrameHeight / 2);
}

// The host's end, as the client sees it: its exit code, and no fault record.
TEST_F(FlashHostX11Test, ClosedOrAtTheClientsQuitTheHostEndsCleanly) {
    const uint64_t frameX11 = GetWindowX11Id(frame->Handle());
    const auto showing = [&] { return NearColour(ScreenColourAtMiddle(frameX11), kStageColour); };
    // Closed (100), then the next one at the client's quit (the manager goes).
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "the client quits" : "the game closes");
        TFlashGameInfo* game = StartAndWait();
        const pid_t host = game->HostProcessID();
        ASSERT_TRUE(Loop(showing)) << "the movie does not show";
        if (quit)
            manager.reset();
        else
            manager->CloseGame(kGameID);
        int code = -1;
        ASSERT_TRUE(WaitForProcess(host, 20000, &code)) << "the host does not end";
        // Not a signal's 128 + n: no fault, and at the quit no SIGTERM from
        // the manager, which waits for hosts told to close.
        EXPECT_EQ(code, 0) << "the host's exit code";
        EXPECT_EQ(FaultRecordsOfCases(), std::vector<fs::path>{});
        if (!manager) manager = std::make_unique<TFlashGameManager>();
    }
}

// The movie shows in the frame at every start, not only at most: twenty
// starts of a host, one after the other, each given a generous time. Each
// host's player compiles its engine anew: on a loaded machine (load average
// 55 on 8 cores) a movie took up to 57 s after its host's 200, showing white
// until then, and always showed by itself; a movie that never shows fails
// at its start, after the deadline. The test's ctest time limit is its own
// (tests/CMakeLists.txt).
TEST_F(FlashHostX11Test, TheMovieShowsAtEveryStart) {
    constexpr int kStarts = 20;
    constexpr auto kShowDeadline = std::chrono::seconds(120);
    const uint64_t frameX11 = GetWindowX11Id(frame->Handle());
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < kStarts; ++i) {
        TFlashGameInfo* game = StartAndWait();
        const pid_t host = game->HostProcessID();
        const auto reported = std::chrono::steady_clock::now();
        ASSERT_TRUE(Loop([&] { return NearColour(ScreenColourAtMiddle(frameX11), kStageColour); }, kShowDeadline))
            << "start " << i + 1 << ": the frame shows " << std::hex << ScreenColourAtMiddle(frameX11);
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - reported));
        manager->CloseGame(kGameID);
        ASSERT_TRUE(WaitForProcess(host, 20000)) << "the host does not end";
        // The frame is black again before the next start.
        ASSERT_TRUE(Loop([&] { return !NearColour(ScreenColourAtMiddle(frameX11), kStageColour); }));
    }
    RecordProperty("slowest_start_ms", static_cast<int>(slowest.count()));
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
    // It ended without a fault (the helper's cases have folders of their own).
    EXPECT_EQ(FaultRecordsOfCases(), std::vector<fs::path>{});
    WaitForProcess(helper.pid, 5000);
    CloseProcessInfo(helper);
}

} // namespace
