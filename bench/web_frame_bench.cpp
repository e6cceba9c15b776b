// Loading the game centre page of the maker's simulator into the client's
// page frame (TfmWeb.Navigate until its OnPageLoaded: the page bridge's
// script, the loading and failure panels, the skin's frame) against a bare
// QWebEngineView loading the same address on the same profile, offscreen,
// in one run. After the Google Benchmark runs, main loads the page again in
// both in turns and prints the medians and their ratio (frame / bare view).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "Platform/Base/Paths.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Web/WebEngine.h"
#include "Platform/Win/WindowTable.h"
#include "support/MakerSim.h"
#include "support/TempDir.h"
#include "ufmWeb.h"

using namespace Platform;

namespace {

constexpr int kRounds = 15;
constexpr auto kLoadDeadline = std::chrono::seconds(20);
constexpr int kWidth = 800;
constexpr int kHeight = 560;

using TClock = std::chrono::steady_clock;

// Runs Qt's loop until Done holds; false when the deadline passed first.
bool RunUntil(const bool& Done) {
    const auto deadline = TClock::now() + kLoadDeadline;
    while (!Done) {
        if (TClock::now() > deadline) return false;
        QEventLoop loop;
        QTimer::singleShot(1, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::AllEvents);
    }
    return true;
}

struct TBench {
    std::string url;
    std::unique_ptr<TForm> form;
    TfmWeb* frame = nullptr;
    std::unique_ptr<QWebEngineView> view;
    bool frameLoaded = false;
    bool viewLoaded = false;
    bool failed = false;

    explicit TBench(std::string Url) : url(std::move(Url)) {
        form = std::make_unique<TForm>(nullptr);
        form->SetBounds(0, 0, kWidth, kHeight);
        form->Show();
        frame = new TfmWeb(form.get());
        frame->SetParent(form.get());
        frame->SetAlign(alClient);
        frame->OnPageLoaded = [this](TObject*, const std::string&, bool Failed) {
            failed = failed || Failed;
            frameLoaded = true;
        };
        view = std::make_unique<QWebEngineView>();
        view->setPage(new QWebEnginePage(WebProfile(), view.get()));
        view->resize(kWidth, kHeight);
        view->show();
        QObject::connect(view->page(), &QWebEnginePage::loadFinished, [this](bool Ok) {
            failed = failed || !Ok;
            viewLoaded = true;
        });
    }
    ~TBench() {
        view.reset();
        form.reset();
    }

    // Milliseconds from the call to the page's completion; -1 when it did not load.
    double LoadFrame() {
        frameLoaded = false;
        const auto start = TClock::now();
        frame->Navigate(url);
        if (!RunUntil(frameLoaded)) return -1;
        return std::chrono::duration<double, std::milli>(TClock::now() - start).count();
    }
    double LoadView() {
        viewLoaded = false;
        const auto start = TClock::now();
        view->load(QUrl(QString::fromStdString(url)));
        if (!RunUntil(viewLoaded)) return -1;
        return std::chrono::duration<double, std::milli>(TClock::now() - start).count();
    }
};

TBench* gBench = nullptr;

void Measure(benchmark::State& state, double (TBench::*load)()) {
    for (auto _ : state) {
        const double ms = (gBench->*load)();
        if (ms < 0) {
            state.SkipWithError("the page did not load");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
    }
}

void BM_TfmWebNavigate(benchmark::State& state) {
    Measure(state, &TBench::LoadFrame);
}
BENCHMARK(BM_TfmWebNavigate)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BareWebEngineView(benchmark::State& state) {
    Measure(state, &TBench::LoadView);
}
BENCHMARK(BM_BareWebEngineView)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

double Median(std::vector<double> Values) {
    std::sort(Values.begin(), Values.end());
    return Values.empty() ? 0 : Values[Values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const std::string note = PrepareWebEngine();
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    SetWindowTableNameForTesting("/lodra-wnd-webbench-" + std::to_string(getpid()));
    testsupport::TempDir dirs;
    SetPathRootsForTesting(dirs.Path() + "/program", dirs.Path() + "/user");
    lodratest::TMakerSim sim;
    if (!sim.Running()) {
        std::fprintf(stderr, "web_frame_bench: the maker's simulator did not start\n");
        return 1;
    }
    int result = 0;
    {
        int qtArgc = 1;
        char name[] = "web_frame_bench";
        char* qtArgv[] = {name, nullptr};
        QApplication app(qtArgc, qtArgv);
        Application().Initialize();
        {
            TBench bench(sim.Url("/minihome/?version=1201"));
            gBench = &bench;
            // The first loads start the engine's processes; neither side pays for them below.
            if (bench.LoadView() < 0 || bench.LoadFrame() < 0) {
                std::fprintf(stderr, "web_frame_bench: the game centre page did not load\n");
                result = 1;
            } else {
                benchmark::Initialize(&argc, argv);
                benchmark::RunSpecifiedBenchmarks();
                benchmark::Shutdown();
                std::vector<double> frames, views;
                for (int round = 0; round < kRounds; ++round) {
                    frames.push_back(bench.LoadFrame());
                    views.push_back(bench.LoadView());
                }
                const double f = Median(frames), v = Median(views);
                std::printf("\ngame centre page, %d rounds in turns (median): TfmWeb.Navigate %.1f ms, bare "
                            "QWebEngineView %.1f ms, ratio %.2f%s\n",
                            kRounds, f, v, v > 0 ? f / v : 0.0,
                            bench.failed || std::min(*std::min_element(frames.begin(), frames.end()),
                                                     *std::min_element(views.begin(), views.end())) < 0
                                ? " (a load failed)"
                                : "");
                if (!note.empty()) std::printf("%s\n", note.c_str());
            }
            gBench = nullptr;
        }
        Application().ShutDown();
    }
    UnlinkWindowTableForTesting();
    return result;
}
