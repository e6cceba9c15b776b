// The memory of the web-game player with two pages open (its frame and two
// page processes, each with its browser's helper processes) against two
// bare QWebEngineView processes showing the same two pages, measured in one
// run on an X server of the bench's own with the maker's simulator serving
// the demo pages. The figure is the proportional set size (PSS, from
// /proc/<pid>/smaps_rollup) summed over each side's process trees, so that
// memory the processes share is counted once.
//
//   player_pages_bench            measures and prints the figures
//   player_pages_bench --bare URL READY
//                                 (internal) one bare view of URL; READY is
//                                 written once the page has loaded
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QApplication>
#include <QWebEngineView>

#include "Platform/Base/Paths.h"
#include "Platform/Web/WebEngine.h"
#include "Platform/Win/Processes.h"
#include "support/FileBytes.h"
#include "support/MakerSim.h"
#include "support/UserFolders.h"
#include "support/XvfbDisplay.h"
#include "uCmdLineParser.h"
#include "uProgramEntry.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kReadyDeadline = std::chrono::seconds(60);
constexpr auto kSettleDeadline = std::chrono::seconds(30);
constexpr auto kSample = std::chrono::milliseconds(500);
// Settled: three samples in a row within this share of each other.
constexpr double kSettledShare = 0.02;
constexpr int kPageWidth = 588;
constexpr int kPageHeight = 339;
const char* const kRecordEnv = "LODRA_TEST_PLAYER_RECORD";

using TClock = std::chrono::steady_clock;

// --- Process trees and their PSS ------------------------------------------------------

std::map<pid_t, std::vector<pid_t>> ChildrenOfAll() {
    std::map<pid_t, std::vector<pid_t>> children;
    DIR* proc = opendir("/proc");
    if (!proc) return children;
    while (dirent* e = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        children[parent].push_back(pid);
    }
    closedir(proc);
    return children;
}

long PssKb(pid_t Pid) {
    std::ifstream rollup("/proc/" + std::to_string(Pid) + "/smaps_rollup");
    std::string key;
    long value = 0;
    while (rollup >> key) {
        if (key == "Pss:") {
            rollup >> value;
            return value;
        }
        rollup.ignore(1 << 12, '\n');
    }
    return 0;
}

// The PSS of the processes and all their descendants, and how many there are.
std::pair<long, int> TreePssKb(const std::vector<pid_t>& Roots) {
    const auto children = ChildrenOfAll();
    std::vector<pid_t> todo = Roots;
    long total = 0;
    int count = 0;
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        total += PssKb(pid);
        ++count;
        if (auto it = children.find(pid); it != children.end())
            todo.insert(todo.end(), it->second.begin(), it->second.end());
    }
    return {total, count};
}

// The trees' PSS once it no longer grows (or at the deadline).
std::pair<long, int> SettledPssKb(const std::vector<pid_t>& Roots) {
    const auto deadline = TClock::now() + kSettleDeadline;
    std::vector<long> samples;
    std::pair<long, int> last = TreePssKb(Roots);
    while (TClock::now() < deadline) {
        std::this_thread::sleep_for(kSample);
        last = TreePssKb(Roots);
        samples.push_back(last.first);
        if (samples.size() >= 3) {
            const long a = samples[samples.size() - 3], b = samples.back();
            if (a > 0 && std::abs(static_cast<double>(b - a)) / static_cast<double>(a) < kSettledShare) break;
        }
    }
    return last;
}

bool WaitFor(const std::function<bool()>& Cond) {
    const auto deadline = TClock::now() + kReadyDeadline;
    while (!Cond()) {
        if (TClock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// --- The two sides -----------------------------------------------------------------------

std::string PlayerText(int64_t GameID, const std::string& Name, const std::string& Url) {
    TCmdLineParser args;
    args.SetInt64("gid", GameID);
    args.SetString("name", Name, false);
    args.SetString("url", Url, false);
    args.SetInt64("userid", 7);
    std::string text;
    args.BuildText(text);
    return text;
}

// Both tabs of the frame have their page windows (the record's last "tabs" line).
bool TwoPagesReported(const fs::path& Record) {
    std::istringstream lines(testsupport::ReadAll(Record.string()));
    std::string line, last;
    while (std::getline(lines, line))
        if (line.rfind("tabs ", 0) == 0) last = line;
    if (last.rfind("tabs 2 ", 0) != 0) return false;
    // Each tab: caption|page id|pid|page window|host window|user; a page window 0 is not yet reported.
    int reported = 0;
    std::istringstream tabs(last);
    std::string field;
    std::getline(tabs, field, '\t');
    while (std::getline(tabs, field, '\t')) {
        std::vector<std::string> parts;
        std::istringstream p(field);
        std::string part;
        while (std::getline(p, part, '|'))
            parts.push_back(part);
        if (parts.size() == 6 && parts[3] != "0" && parts[3] != "4294967295") ++reported;
    }
    return reported == 2;
}

struct TFigures {
    long PlayerKb = 0, BareKb = 0, FrameKb = 0;
    int PlayerProcesses = 0, BareProcesses = 0;
    bool Ok = false;
    std::string Error;
};

TFigures Measure(const std::string& Self) {
    TFigures f;
    testsupport::TXvfbDisplay xvfb;
    const std::string display = xvfb.Start(f.Error);
    if (display.empty()) return f;
    lodratest::TMakerSim sim;
    if (!sim.Running()) {
        f.Error = "the maker's simulator did not start";
        return f;
    }
    char tmpl[] = "/tmp/lodra-player-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        f.Error = "no temporary folder";
        return f;
    }
    const fs::path dir = tmpl;
    fs::create_directories(dir / "prog");
    fs::create_directories(dir / "objects");
    fs::permissions(dir / "objects", fs::perms::owner_all, fs::perm_options::replace);
    testsupport::LinkOrCopy(fs::path(LODRA_BIN_DIR) / "NBWebGame_test", dir / "prog" / "NBWebGame");
    fs::copy(fs::path(LODRA_SOURCE_DIR) / "SkinRes", dir / "prog" / "SkinRes", fs::copy_options::recursive);
    const fs::path record = dir / "record.txt";

    std::vector<std::pair<std::string, std::string>> env = testsupport::UserFolders(dir);
    env.insert(env.end(), {{"DISPLAY", display},
                           {"QT_QPA_PLATFORM", "xcb"},
                           {TestObjectRootEnv, (dir / "objects").string()},
                           {kRecordEnv, record.string()}});
    Platform::TJob job;
    const auto start = [&](std::vector<std::string> Argv,
                           std::vector<std::pair<std::string, std::string>> More) -> pid_t {
        Platform::TProcessOptions options;
        options.extraEnv = env;
        options.extraEnv.insert(options.extraEnv.end(), More.begin(), More.end());
        Platform::TProcessInfo info;
        if (!Platform::CreateProcess(Argv, options, info)) return 0;
        Platform::CloseProcessInfo(info);
        job.AssignProcess(info.pid);
        return info.pid;
    };

    const std::string url1 = sim.Url("/webgames/1001/index.html"),
                      url2 = sim.Url("/webgames/1002/index.html");
    const std::string program = (dir / "prog" / "NBWebGame").string();
    const pid_t frame = start({program}, {{ArgumentTextEnv, PlayerText(1001, "星海弹珠", url1)}});
    // The second start hands its game over to the frame and ends.
    if (frame == 0 || !WaitFor([&] { return fs::exists(record); }) ||
        start({program}, {{ArgumentTextEnv, PlayerText(1002, "月影迷宫", url2)}}) == 0 ||
        !WaitFor([&] { return TwoPagesReported(record); })) {
        f.Error = "the player did not show its two pages";
        job.TerminateAll(500);
        return f;
    }
    const auto player = SettledPssKb({frame});
    f.PlayerKb = player.first;
    f.PlayerProcesses = player.second;
    f.FrameKb = PssKb(frame);

    const fs::path ready1 = dir / "ready1", ready2 = dir / "ready2";
    const pid_t bare1 = start({Self, "--bare", url1, ready1.string()}, {});
    const pid_t bare2 = start({Self, "--bare", url2, ready2.string()}, {});
    if (bare1 == 0 || bare2 == 0 || !WaitFor([&] { return fs::exists(ready1) && fs::exists(ready2); })) {
        f.Error = "the bare views did not load their pages";
        job.TerminateAll(500);
        return f;
    }
    const auto bare = SettledPssKb({bare1, bare2});
    f.BareKb = bare.first;
    f.BareProcesses = bare.second;
    f.Ok = true;
    job.TerminateAll(2000);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return f;
}

std::string gSelf;
TFigures gFigures;

void BM_PlayerPagesPss(benchmark::State& State) {
    for (auto _ : State)
        gFigures = Measure(gSelf);
    if (!gFigures.Ok) {
        State.SkipWithError(gFigures.Error.c_str());
        return;
    }
    State.counters["player_MB"] = static_cast<double>(gFigures.PlayerKb) / 1024.0;
    State.counters["bare_MB"] = static_cast<double>(gFigures.BareKb) / 1024.0;
    State.counters["ratio"] = static_cast<double>(gFigures.PlayerKb) / static_cast<double>(gFigures.BareKb);
}
BENCHMARK(BM_PlayerPagesPss)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One bare view of the page, as a program of its own.
int RunBare(const std::string& Url, const std::string& Ready) {
    Platform::PrepareWebEngine();
    int argc = 1;
    char name[] = "bare_view";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QWebEngineView view;
    view.resize(kPageWidth, kPageHeight);
    QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool) { std::ofstream(Ready) << "1"; });
    view.load(QUrl(QString::fromStdString(Url)));
    view.show();
    return app.exec();
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--bare") return RunBare(argv[2], argv[3]);
    gSelf = Platform::ExecutablePath();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!gFigures.Ok) return 1;
    std::printf("PSS of the player (frame + 2 pages, %d processes): %.1f MB\n", gFigures.PlayerProcesses,
                static_cast<double>(gFigures.PlayerKb) / 1024.0);
    std::printf("  of which the frame process itself: %.1f MB\n",
                static_cast<double>(gFigures.FrameKb) / 1024.0);
    std::printf("PSS of 2 bare QWebEngineView processes (%d processes): %.1f MB\n", gFigures.BareProcesses,
                static_cast<double>(gFigures.BareKb) / 1024.0);
    std::printf("player / bare views: %.2f\n",
                static_cast<double>(gFigures.PlayerKb) / static_cast<double>(gFigures.BareKb));
    return 0;
}
