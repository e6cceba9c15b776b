// A Flash game in its host against the bare player, on an X server of the
// bench's own, in one run: for the host, TFlashGameManager.StartGame until
// the movie's colour is first seen on the screen inside the game's frame,
// and the proportional memory (PSS) of the host with the processes below it;
// for the bare player, a program of its own (this one, started with
// "--bare") with one top-level window and a QWebEngineView in it (the Flash
// layer's player) playing the same movie, from its start until the colour
// is seen there, and the PSS of that program with the processes below it.
// Both sides are a new process each round, prepared the same way
// (RegisterFlashSchemes before the QApplication, the same engine flags from
// the environment), so that neither starts with a warm engine. Each side runs
// kRounds times in turns, each round with a deadline; every round and the
// medians are printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <xcb/xcb.h>

#include "Platform/Base/Paths.h"
#include "Platform/Flash/FlashPlayer.h"
#include "Platform/Flash/TestSwf.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/WinApi.h"
#include "Platform/Win/Processes.h"
#include "Platform/Win/WindowTable.h"
#include "support/FileBytes.h"
#include "support/XvfbDisplay.h"
#include "uFlashMgr.h"

using namespace Platform;
namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 3;
constexpr auto kDeadline = std::chrono::seconds(60);
// A bare player left running ends by itself after this.
constexpr int kBareLifetimeMs = 120000;
constexpr int kWidth = 400, kHeight = 300;
// Where the host's frame and the bare player's window lie on the screen.
constexpr int kFrameLeft = 20, kBareLeft = 520, kTop = 20;
constexpr const char* kBareSwitch = "--bare";
constexpr uint32_t kStageColour = 0x20C040;
using TClock = std::chrono::steady_clock;

bool RunUntil(const std::function<bool()>& Done) {
    const auto deadline = TClock::now() + kDeadline;
    while (!Done()) {
        if (TClock::now() > deadline) return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::AllEvents);
    }
    return true;
}

// The screen's colour at the middle of an X window.
int64_t ColourAtMiddle(xcb_connection_t* C, uint64_t Window) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(C)).data->root;
    const auto w = static_cast<xcb_window_t>(Window);
    auto* g = xcb_get_geometry_reply(C, xcb_get_geometry(C, w), nullptr);
    auto* at = xcb_translate_coordinates_reply(C, xcb_translate_coordinates(C, w, root, 0, 0), nullptr);
    int64_t colour = -1;
    if (g && at) {
        auto* image = xcb_get_image_reply(
            C,
            xcb_get_image(C, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<int16_t>(at->dst_x + g->width / 2),
                          static_cast<int16_t>(at->dst_y + g->height / 2), 1, 1, ~0u),
            nullptr);
        if (image && xcb_get_image_data_length(image) >= 4) {
            const uint8_t* p = xcb_get_image_data(image);
            colour = (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
        }
        std::free(image);
    }
    std::free(g);
    std::free(at);
    return colour;
}

// The screen's colour at a point of the root window.
int64_t ColourAtScreen(xcb_connection_t* C, int X, int Y) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(C)).data->root;
    auto* image =
        xcb_get_image_reply(C,
                            xcb_get_image(C, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<int16_t>(X),
                                          static_cast<int16_t>(Y), 1, 1, ~0u),
                            nullptr);
    int64_t colour = -1;
    if (image && xcb_get_image_data_length(image) >= 4) {
        const uint8_t* p = xcb_get_image_data(image);
        colour = (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
    }
    std::free(image);
    return colour;
}

bool Near(int64_t Seen) {
    if (Seen < 0) return false;
    for (int shift : {0, 8, 16})
        if (std::abs(int((Seen >> shift) & 0xFF) - int((kStageColour >> shift) & 0xFF)) > 3) return false;
    return true;
}

// PSS of one process in kB (smaps_rollup); 0 when it cannot be read.
long PssKb(pid_t Pid) {
    std::ifstream in("/proc/" + std::to_string(Pid) + "/smaps_rollup");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "Pss:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 12, '\n');
    }
    return 0;
}

// PSS of a process and everything below it.
long TreePssKb(pid_t Pid) {
    TJob job;
    if (!job.AssignProcess(Pid)) return 0;
    long total = PssKb(Pid);
    for (const TJob::TJobProcess& p : job.DescendantsOf(Pid, ProcessStartTime(Pid)))
        total += PssKb(p.pid);
    return total;
}

double Median(std::vector<double> V) {
    if (V.empty()) return 0;
    std::sort(V.begin(), V.end());
    return V[V.size() / 2];
}

// The bare player: a window at (Left, Top) playing the movie file, until it
// is ended or its lifetime is over.
int RunBarePlayer(const char* MoviePath, int Left, int Top) {
    RegisterFlashSchemes();
    SetFlashPlayerDirForTesting(std::string(LODRA_BIN_DIR) + "/Flash/ruffle/");
    std::ifstream in(MoviePath, std::ios::binary);
    std::vector<uint8_t> movie((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (movie.empty()) return 1;
    int argc = 1;
    char name[] = "flash_host_bench_bare";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    int code = 0;
    {
        QWidget window;
        window.setGeometry(Left, Top, kWidth, kHeight);
        window.show();
        TFlashPlayer player(&window);
        player.LoadMovie(std::move(movie));
        player.Play();
        QTimer::singleShot(kBareLifetimeMs, &app, &QCoreApplication::quit);
        code = app.exec();
    }
    return code;
}

// Ends a process started here and everything below it.
void EndTree(TProcessInfo& Info) {
    TJob job;
    if (job.AssignProcess(Info.pid)) job.TerminateProcess(Info.pid, Info.startTime);
    WaitForProcess(Info.pid, TJob::kKillWaitMs);
    CloseProcessInfo(Info);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == kBareSwitch)
        return RunBarePlayer(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));

    testsupport::TXvfbDisplay xvfb;
    std::string error;
    const std::string display = xvfb.Start(error);
    if (display.empty()) {
        std::fprintf(stderr, "flash_host_bench: no X server: %s\n", error.c_str());
        return 1;
    }
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("WAYLAND_DISPLAY");
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);

    char folder[] = "/tmp/lodra-flash-bench-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    const fs::path dir = folder;
    fs::create_directories(dir / "prog" / "Flash");
    fs::create_directories(dir / "user");
    fs::create_directories(dir / "objects");
    testsupport::LinkOrCopy(fs::path(LODRA_BIN_DIR) / "NBGame_test", dir / "prog" / "NBGame");
    fs::create_directory_symlink(fs::path(LODRA_BIN_DIR) / "Flash" / "ruffle",
                                 dir / "prog" / "Flash" / "ruffle");
    SetUserObjectRootForTesting((dir / "objects").string());
    setenv("LODRA_TEST_OBJECT_ROOT", (dir / "objects").string().c_str(), 1);
    SetPathRootsForTesting((dir / "prog").string(), (dir / "user").string());

    const testswf::TBytes movie =
        testswf::Movie(8, kWidth, kHeight,
                       {testswf::SetBackgroundColor(0x20, 0xC0, 0x40), testswf::ShowFrame(), testswf::End()});
    const fs::path moviePath = dir / "movie.swf";
    std::ofstream(moviePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(movie.data()), static_cast<std::streamsize>(movie.size()));

    int appArgc = 1;
    char name[] = "flash_host_bench";
    char* appArgv[] = {name, nullptr};
    auto* app = new QApplication(appArgc, appArgv);
    Application().Initialize();
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);

    std::vector<double> hostMs, bareMs, hostPss, barePss;
    int hostMissed = 0, bareMissed = 0;
    for (int round = 0; round < kRounds; ++round) {
        {
            auto* frame = new TForm(nullptr);
            frame->SetBorderStyle(bsNone);
            frame->SetBounds(kFrameLeft, kTop, kWidth, kHeight);
            frame->Show();
            const uint64_t frameX11 = GetWindowX11Id(frame->Handle());
            // The frame shows, and not yet the colour of the last round.
            if (!RunUntil(
                    [&] { return IsWindowVisible(frame->Handle()) && !Near(ColourAtMiddle(x, frameX11)); })) {
                ++hostMissed;
                delete frame;
                continue;
            }
            auto manager = std::make_unique<TFlashGameManager>();
            const auto start = TClock::now();
            TFlashGameInfo* game =
                manager->StartGame(moviePath.string(), frame->Handle(), kWidth, kHeight, 1);
            if (RunUntil([&] { return Near(ColourAtMiddle(x, frameX11)); })) {
                hostMs.push_back(std::chrono::duration<double, std::milli>(TClock::now() - start).count());
                hostPss.push_back(static_cast<double>(TreePssKb(game->HostProcessID())));
            } else {
                ++hostMissed;
            }
            const pid_t host = game->HostProcessID();
            manager->CloseGame(1);
            RunUntil([&] { return !IsProcessAlive(host); });
            manager.reset();
            delete frame;
        }
        {
            const int middleX = kBareLeft + kWidth / 2, middleY = kTop + kHeight / 2;
            // What the last round left on the screen must be gone first.
            if (!RunUntil([&] { return !Near(ColourAtScreen(x, middleX, middleY)); })) {
                ++bareMissed;
                continue;
            }
            TProcessOptions options;
            options.endWithParent = true;
            TProcessInfo bare;
            const auto start = TClock::now();
            if (CreateProcess({GetModuleFileName(), kBareSwitch, moviePath.string(),
                               std::to_string(kBareLeft), std::to_string(kTop)},
                              options, bare) &&
                RunUntil(
                    [&] { return Near(ColourAtScreen(x, middleX, middleY)) || !IsProcessAlive(bare.pid); }) &&
                IsProcessAlive(bare.pid)) {
                bareMs.push_back(std::chrono::duration<double, std::milli>(TClock::now() - start).count());
                barePss.push_back(static_cast<double>(TreePssKb(bare.pid)));
            } else {
                ++bareMissed;
            }
            if (bare.pid > 0) EndTree(bare);
        }
    }
    std::printf(
        "flash_host_bench: %d rounds, 400 x 300 solid-colour movie, Xvfb, Qt Quick's software renderer\n",
        kRounds);
    for (size_t i = 0; i < hostMs.size(); ++i)
        std::printf("  host round %zu: %.0f ms, %.0f MB\n", i + 1, hostMs[i], hostPss[i] / 1024);
    for (size_t i = 0; i < bareMs.size(); ++i)
        std::printf("  bare round %zu: %.0f ms, %.0f MB\n", i + 1, bareMs[i], barePss[i] / 1024);
    std::printf(
        "  host   (StartGame -> first frame seen in the frame): median %.0f ms, PSS of NBGame and below: "
        "median %.0f MB (missed %d)\n",
        Median(hostMs), Median(hostPss) / 1024, hostMissed);
    std::printf(
        "  bare   (own process with a QWebEngineView playing the movie in Ruffle, start -> first frame): "
        "median %.0f ms, PSS of it and below: median %.0f MB (missed %d)\n",
        Median(bareMs), Median(barePss) / 1024, bareMissed);
    if (!bareMs.empty() && !hostMs.empty())
        std::printf("  ratio host / bare: time %.2f, PSS %.2f\n", Median(hostMs) / Median(bareMs),
                    Median(hostPss) / Median(barePss));
    xcb_disconnect(x);
    delete app;
    SetPathRootsForTesting("", "");
    std::error_code ec;
    fs::remove_all(dir, ec);
    xvfb.Stop();
    return 0;
}
