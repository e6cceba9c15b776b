// The memory of the web-game player with two pages open (its frame and two
// page processes, each with its browser's helper processes) against two
// bare QWebEngineView processes showing the same two pages, measured in one
// run on an X server of the bench's own with the maker's simulator serving
// the demo pages. The figure is the proportional set size (PSS, from
// /proc/<pid>/smaps_rollup) summed over each side's process trees, so that
// memory the processes share is counted once. Each side is measured alone
// (the player's processes have all ended before the bare views start):
// pages of the engine's libraries that both sides mapped at once would
// otherwise be shared between them, and the side measured second would seem
// smaller by that much. The sides take turns for a few rounds, each round
// with fresh user folders, and the medians are the figures: what other
// programs of the machine map of the same libraries moves a side's PSS, and
// sides measured close together see the same. Both sides are settled the
// same way: every page has loaded, then the trees' PSS no longer grows. Both
// start with the same environment, so the engine's flags
// (QTWEBENGINE_CHROMIUM_FLAGS, printed) are the same for the bare views as
// for the player's pages.
//
//   player_pages_bench            measures and prints the figures
//   player_pages_bench --bare URL READY
//                                 (internal) one bare view of URL; READY is
//                                 written once the page has loaded
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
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
#include "Platform/Flash/MovieProcesses.h"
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

// Rounds of each side, in turns; the medians are the figures.
constexpr int kRounds = 3;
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

// A process's PSS and the anonymous part of it, in kB.
struct TPss {
    long Kb = 0;
    long AnonKb = 0;
};

TPss ProcessPss(pid_t Pid) {
    std::ifstream rollup("/proc/" + std::to_string(Pid) + "/smaps_rollup");
    std::string key;
    TPss pss;
    while (rollup >> key) {
        if (key == "Pss:") rollup >> pss.Kb;
        if (key == "Pss_Anon:") rollup >> pss.AnonKb;
        rollup.ignore(1 << 12, '\n');
    }
    return pss;
}

long PssKb(pid_t Pid) {
    return ProcessPss(Pid).Kb;
}

// What a process of a tree is: a program of the side's own (the frame, a
// page, a bare view), one of the engine's zygotes, a renderer, or another
// helper of the engine (utility, GPU).
enum TKind { pkProgram, pkZygote, pkRenderer, pkHelper, pkKinds };
const char* const kKindNames[pkKinds] = {"programs", "zygotes", "renderers", "other helpers"};

TKind KindOf(pid_t Pid) {
    if (Platform::IsWebEngineRenderer(Pid)) return pkRenderer;
    if (Platform::ProcessHasArgument(Pid, "--type=zygote")) return pkZygote;
    for (const std::string& arg : Platform::ProcessCommandLine(Pid))
        if (arg.rfind("--type=", 0) == 0) return pkHelper;
    return pkProgram;
}

struct TTreePss {
    long Kb = 0;
    // The anonymous memory's share: unlike the libraries' pages, it does not
    // depend on what other programs of the machine map at the time.
    long AnonKb = 0;
    int Processes = 0;
    long KindKb[pkKinds] = {};
    int KindCount[pkKinds] = {};
};

// The PSS of the processes and all their descendants, how many there are,
// and both by kind.
TTreePss TreePss(const std::vector<pid_t>& Roots) {
    const auto children = ChildrenOfAll();
    std::vector<pid_t> todo = Roots;
    TTreePss tree;
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        const TPss pss = ProcessPss(pid);
        const long kb = pss.Kb;
        const TKind kind = KindOf(pid);
        tree.Kb += kb;
        tree.AnonKb += pss.AnonKb;
        ++tree.Processes;
        tree.KindKb[kind] += kb;
        ++tree.KindCount[kind];
        if (auto it = children.find(pid); it != children.end())
            todo.insert(todo.end(), it->second.begin(), it->second.end());
    }
    return tree;
}

// The trees' PSS once it no longer grows (or at the deadline).
TTreePss SettledPss(const std::vector<pid_t>& Roots) {
    const auto deadline = TClock::now() + kSettleDeadline;
    std::vector<long> samples;
    TTreePss last = TreePss(Roots);
    while (TClock::now() < deadline) {
        std::this_thread::sleep_for(kSample);
        last = TreePss(Roots);
        samples.push_back(last.Kb);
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

// Both tabs of the frame have their page windows (the record's last "tabs"
// line), and both pages have loaded ("loaded" lines of pages 1 and 2).
bool TwoPagesShown(const fs::path& Record) {
    std::istringstream lines(testsupport::ReadAll(Record.string()));
    std::string line, last;
    bool loaded1 = false, loaded2 = false;
    while (std::getline(lines, line)) {
        if (line.rfind("tabs ", 0) == 0) last = line;
        if (line == "loaded 1") loaded1 = true;
        if (line == "loaded 2") loaded2 = true;
    }
    if (!loaded1 || !loaded2 || last.rfind("tabs 2 ", 0) != 0) return false;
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

// Processes of one side, started with the bench's environment and ended
// (all of them, with whatever they started) when the side is done.
class TSide {
public:
    explicit TSide(const std::vector<std::pair<std::string, std::string>>& Env) : FEnv(Env) {}
    ~TSide() { End(); }

    pid_t Start(const std::vector<std::string>& Argv,
                const std::vector<std::pair<std::string, std::string>>& More = {}) {
        Platform::TProcessOptions options;
        options.extraEnv = FEnv;
        options.extraEnv.insert(options.extraEnv.end(), More.begin(), More.end());
        Platform::TProcessInfo info;
        if (!Platform::CreateProcess(Argv, options, info)) return 0;
        Platform::CloseProcessInfo(info);
        FJob.AssignProcess(info.pid);
        return info.pid;
    }
    bool End() { return FJob.TerminateAll(kEndGraceMs); }

private:
    static constexpr uint32_t kEndGraceMs = 2000;
    std::vector<std::pair<std::string, std::string>> FEnv;
    Platform::TJob FJob;
};

// One side's figures in one round.
struct TRound {
    TTreePss Tree;
    long FrameKb = 0; // the player's frame process alone
};

// What is the same for every round: the X server, the simulator and the
// program folder of the player.
struct TBench {
    std::string Display;
    std::string Url1, Url2;
    fs::path Dir;
    std::string Self;
};

// The side's environment, with user folders of the round's own (a fresh
// web profile each time) and the record file of the player's test build.
std::vector<std::pair<std::string, std::string>> RoundEnvironment(const TBench& B, const fs::path& Round) {
    std::vector<std::pair<std::string, std::string>> env = testsupport::UserFolders(Round);
    fs::create_directories(Round / "objects");
    fs::permissions(Round / "objects", fs::perms::owner_all, fs::perm_options::replace);
    env.insert(env.end(), {{"DISPLAY", B.Display},
                           {"QT_QPA_PLATFORM", "xcb"},
                           {TestObjectRootEnv, (Round / "objects").string()},
                           {kRecordEnv, (Round / "record.txt").string()}});
    return env;
}

// The player with its two pages, settled; its processes have all ended on return.
bool MeasurePlayer(const TBench& B, const fs::path& Round, TRound& R, std::string& Error) {
    const fs::path record = Round / "record.txt";
    TSide player(RoundEnvironment(B, Round));
    const std::string program = (B.Dir / "prog" / "NBWebGame").string();
    const pid_t frame = player.Start({program}, {{ArgumentTextEnv, PlayerText(1001, "星海弹珠", B.Url1)}});
    // The second start hands its game over to the frame and ends.
    if (frame == 0 || !WaitFor([&] { return fs::exists(record); }) ||
        player.Start({program}, {{ArgumentTextEnv, PlayerText(1002, "月影迷宫", B.Url2)}}) == 0 ||
        !WaitFor([&] { return TwoPagesShown(record); })) {
        Error = "the player did not show its two pages";
        return false;
    }
    R.Tree = SettledPss({frame});
    R.FrameKb = PssKb(frame);
    if (!player.End()) {
        Error = "the player's processes did not end";
        return false;
    }
    return true;
}

// The two bare views, settled; their processes have all ended on return.
bool MeasureBare(const TBench& B, const fs::path& Round, TRound& R, std::string& Error) {
    TSide bare(RoundEnvironment(B, Round));
    const fs::path ready1 = Round / "ready1", ready2 = Round / "ready2";
    const pid_t bare1 = bare.Start({B.Self, "--bare", B.Url1, ready1.string()});
    const pid_t bare2 = bare.Start({B.Self, "--bare", B.Url2, ready2.string()});
    if (bare1 == 0 || bare2 == 0 || !WaitFor([&] { return fs::exists(ready1) && fs::exists(ready2); })) {
        Error = "the bare views did not load their pages";
        return false;
    }
    R.Tree = SettledPss({bare1, bare2});
    if (!bare.End()) {
        Error = "the bare views' processes did not end";
        return false;
    }
    return true;
}

struct TFigures {
    std::vector<TRound> Player, Bare;
    bool Ok = false;
    std::string Error;
};

// The rounds, each side alone in turn: what other programs on the machine
// map of the same libraries changes a side's PSS, and sides measured in
// turns, close together, see the same.
TFigures Measure(const std::string& Self) {
    TFigures f;
    testsupport::TXvfbDisplay xvfb;
    TBench b;
    b.Self = Self;
    b.Display = xvfb.Start(f.Error);
    if (b.Display.empty()) return f;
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
    b.Dir = tmpl;
    fs::create_directories(b.Dir / "prog");
    testsupport::LinkOrCopy(fs::path(LODRA_BIN_DIR) / "NBWebGame_test", b.Dir / "prog" / "NBWebGame");
    fs::copy(fs::path(LODRA_SOURCE_DIR) / "SkinRes", b.Dir / "prog" / "SkinRes", fs::copy_options::recursive);
    b.Url1 = sim.Url("/webgames/1001/index.html");
    b.Url2 = sim.Url("/webgames/1002/index.html");

    f.Ok = true;
    for (int i = 0; i < kRounds && f.Ok; ++i) {
        TRound player, bare;
        f.Ok = MeasurePlayer(b, b.Dir / ("player-" + std::to_string(i)), player, f.Error) &&
               MeasureBare(b, b.Dir / ("bare-" + std::to_string(i)), bare, f.Error);
        f.Player.push_back(player);
        f.Bare.push_back(bare);
    }
    std::error_code ec;
    fs::remove_all(b.Dir, ec);
    return f;
}

// The round whose total is the median of the side's.
const TRound& MedianRound(const std::vector<TRound>& Rounds) {
    std::vector<const TRound*> sorted;
    for (const TRound& r : Rounds)
        sorted.push_back(&r);
    std::sort(sorted.begin(), sorted.end(),
              [](const TRound* a, const TRound* b) { return a->Tree.Kb < b->Tree.Kb; });
    return *sorted[sorted.size() / 2];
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
    const long player = MedianRound(gFigures.Player).Tree.Kb, bare = MedianRound(gFigures.Bare).Tree.Kb;
    State.counters["player_MB"] = static_cast<double>(player) / 1024.0;
    State.counters["bare_MB"] = static_cast<double>(bare) / 1024.0;
    State.counters["ratio"] = static_cast<double>(player) / static_cast<double>(bare);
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
    const TFigures& f = gFigures;
    const auto mb = [](long Kb) { return static_cast<double>(Kb) / 1024.0; };
    const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    std::printf("engine flags of both sides: %s\n", flags && *flags ? flags : "(none)");
    for (size_t i = 0; i < f.Player.size(); ++i)
        std::printf("round %zu: player %.1f MB (frame %.1f MB, anonymous %.1f MB), bare views %.1f MB "
                    "(anonymous %.1f MB)\n",
                    i + 1, mb(f.Player[i].Tree.Kb), mb(f.Player[i].FrameKb), mb(f.Player[i].Tree.AnonKb),
                    mb(f.Bare[i].Tree.Kb), mb(f.Bare[i].Tree.AnonKb));
    const TRound &player = MedianRound(f.Player), &bare = MedianRound(f.Bare);
    std::printf("PSS of the player (frame + 2 pages, %d processes): %.1f MB\n", player.Tree.Processes,
                mb(player.Tree.Kb));
    std::printf("  of which the frame process itself: %.1f MB\n", mb(player.FrameKb));
    std::printf("PSS of 2 bare QWebEngineView processes (%d processes): %.1f MB\n", bare.Tree.Processes,
                mb(bare.Tree.Kb));
    for (int k = 0; k < pkKinds; ++k)
        std::printf("  %-14s player %2d: %6.1f MB   bare %2d: %6.1f MB\n", kKindNames[k],
                    player.Tree.KindCount[k], mb(player.Tree.KindKb[k]), bare.Tree.KindCount[k],
                    mb(bare.Tree.KindKb[k]));
    std::printf("  anonymous      player: %6.1f MB   bare: %6.1f MB   player / bare: %.2f\n",
                mb(player.Tree.AnonKb), mb(bare.Tree.AnonKb),
                static_cast<double>(player.Tree.AnonKb) / static_cast<double>(bare.Tree.AnonKb));
    std::printf("player / bare views: %.2f\n",
                static_cast<double>(player.Tree.Kb) / static_cast<double>(bare.Tree.Kb));
    return 0;
}
