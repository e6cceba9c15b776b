// Painting a page of 4 x 3 game tiles (picture and name, the name cut with
// an ellipsis) by the big game list TfmList, against the same pictures and
// names drawn at the same places by plain QPainter, on a 400 x 354 ARGB
// surface. After the Google Benchmark runs, main times both again in turns
// and prints their ratio, then turns pages on a fast machine: the page
// change (two pictures of the list and the new page) and every frame of the
// slide that follows, on a fake clock, each against the slide's 20 ms step.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <QFontMetrics>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include "bench_support.h"

#include "Platform/Base/Tick.h"
#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/Forms.h"
#include "uPexGraphic.h"
#include "uPexPageNavigator.h"
#include "uPexTreeList.h"
#include "uSliderPanel.h"
#include "ufmGameList.h"
#include "ufmList.h"

using namespace Platform;

namespace {

constexpr int kWidth = 400;
constexpr int kColumns = 4;
constexpr int kRows = 3;
constexpr int kRowHeight = DefaultTileWidth + TileTextBand;
constexpr int kHeight = kRows * kRowHeight;
constexpr int kTiles = kColumns * kRows;
constexpr int kPages = 3;
constexpr int kRounds = 7;
// A slide step comes every TSlidePanel::kInterval ms.
constexpr double kFrameBudgetMs = TSlidePanel::kInterval;

std::string TileName(int i) {
    return "游戏名称第" + std::to_string(i) + "号 Game " + std::to_string(i);
}

// Pictures of the size the image manager hands out, each its own gradient.
QImage Picture(int i) {
    QImage image(72, 72, QImage::Format_ARGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, 72, 72);
    g.setColorAt(0, QColor::fromHsv((i * 29) % 360, 200, 230));
    g.setColorAt(1, QColor::fromHsv((i * 29 + 120) % 360, 160, 120));
    p.fillRect(image.rect(), g);
    return image;
}

class TFastHost : public IGameListHost {
public:
    bool FastMachine() override { return true; }
};

struct TBench {
    TFastHost host;
    std::unique_ptr<TForm> form;
    TfmList* frame = nullptr;
    std::vector<std::unique_ptr<TGPBitmap>> pictures;
    std::vector<QImage> qtPictures;
    TGPBitmap surface{kWidth, kHeight};
    QImage reference{kWidth, kHeight, QImage::Format_ARGB32_Premultiplied};
    QFont font;

    TBench() {
        form = std::make_unique<TForm>(nullptr);
        form->SetBounds(0, 0, kWidth, kHeight);
        frame = new TfmList(form.get(), &host);
        frame->SetParent(form.get());
        frame->SetBounds(0, 0, kWidth, kHeight);
        for (int i = 0; i < kTiles * kPages; ++i) {
            qtPictures.push_back(Picture(i));
            pictures.push_back(std::make_unique<TGPBitmap>(qtPictures.back()));
            frame->Model().Add(ufmList::TNodeData{i + 1, 1000 + i, TileName(i), pictures.back().get(), 1});
        }
        frame->Layout(DefaultTileWidth, lmPlayed, 0);
        font = CreatePixelGPFont(ListFontName, FontStyleRegular, ListFontPixels)->QtFont();
    }

    void PaintList() {
        TGPGraphics g(surface);
        frame->lstGame->Paint(g);
    }

    // The same page: the list's colour, then per tile its picture in the
    // tile's upper part and its name in the band below, as TfmList places them.
    void PaintReference() {
        QPainter p(&reference);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.fillRect(reference.rect(), QColor::fromRgba(frame->lstGame->BackColor1));
        p.setFont(font);
        p.setPen(QColor::fromRgba(frame->lstGame->FontColor));
        const QFontMetrics metrics(font);
        const int gap = frame->Gap(), w = DefaultTileWidth, d = DefaultDeleteButtonWidth;
        for (int i = 0; i < kTiles; ++i) {
            const int x = gap / 2 + (i % kColumns) * (w + gap);
            const int y = (i / kColumns) * kRowHeight + TileMarginY;
            const QRect inner(x + d, y + d + TileMarginY, w - 2 * d,
                              kRowHeight - 2 * TileMarginY - 2 * d - 2 * TileMarginY);
            const int side = std::min(inner.width(), inner.height() - TileTextBand);
            p.drawImage(
                QRect(inner.left() + (inner.width() - side) / 2 + 1, inner.top() + 1, side - 2, side - 2),
                qtPictures[static_cast<size_t>(i)]);
            const int bandBottom = inner.top() + inner.height() + d / 2;
            const QString name = metrics.elidedText(QString::fromStdString(TileName(i)), Qt::ElideRight, w);
            p.drawText(QRect(x, bandBottom - TileTextBand, w, TileTextBand), Qt::AlignHCenter | Qt::AlignTop,
                       name);
        }
    }
};

TBench* gBench = nullptr;

void BM_GameListPage(benchmark::State& state) {
    for (auto _ : state)
        gBench->PaintList();
    state.SetItemsProcessed(state.iterations() * kTiles);
}
BENCHMARK(BM_GameListPage)->Unit(benchmark::kMicrosecond);

void BM_QPainterPage(benchmark::State& state) {
    for (auto _ : state)
        gBench->PaintReference();
    state.SetItemsProcessed(state.iterations() * kTiles);
}
BENCHMARK(BM_QPainterPage)->Unit(benchmark::kMicrosecond);

// The main thread's processor time in ms: the machine may be shared, and
// time spent waiting for a processor is no time the slide needs.
double ThreadMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Wall and processor time of one step.
struct TStopwatch {
    std::chrono::steady_clock::time_point Wall = std::chrono::steady_clock::now();
    double Cpu = ThreadMs();
    double WallMs() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Wall).count();
    }
    double CpuMs() const { return ThreadMs() - Cpu; }
};

struct TSlideFigures {
    // The first round through the pages: the panel's window is made and
    // first shown, and each page's pictures and names are drawn for the
    // first time. Processor time.
    double ColdChangeMs = 0, ColdFrameMs = 0;
    // The longest page change and slide frame of the turns after it:
    // processor time, and wall time as the shared machine gave it.
    double ChangeMs = 0, FrameMs = 0, FrameWallMs = 0;
    int Frames = 0;
};

// Turns the pages on the fake clock, each slide to its end.
TSlideFigures SlideFrames(TBench& Bench) {
    constexpr int kTurns = 4 * kPages;
    TScopedFakeClock clock(1000);
    Bench.form->Show();
    Bench.frame->SetActive(true);
    Application().ProcessMessages();
    TSlideFigures figures;
    for (int turn = 0; turn < kTurns; ++turn) {
        const TStopwatch change;
        Bench.frame->pgcPage->SetPageIndex((turn + 1) % kPages);
        const double changeMs = change.CpuMs();
        double longest = 0, longestWall = 0;
        for (int tick = 0; tick < 4 * TSlidePanel::kSteps && Bench.frame->SlidePanel(); ++tick) {
            clock.clock.Advance(TSlidePanel::kInterval);
            const TStopwatch frame;
            Application().ProcessMessages();
            longest = std::max(longest, frame.CpuMs());
            longestWall = std::max(longestWall, frame.WallMs());
            if (turn >= kPages) ++figures.Frames;
        }
        if (turn < kPages) {
            figures.ColdChangeMs = std::max(figures.ColdChangeMs, changeMs);
            figures.ColdFrameMs = std::max(figures.ColdFrameMs, longest);
        } else {
            figures.ChangeMs = std::max(figures.ChangeMs, changeMs);
            figures.FrameMs = std::max(figures.FrameMs, longest);
            figures.FrameWallMs = std::max(figures.FrameWallMs, longestWall);
        }
    }
    Bench.form->Hide();
    Application().ProcessMessages();
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    const benchsupport::TOffscreenApplication app("gamelistbench", "game_list_paint_bench");
    int result = 0;
    {
        TBench bench;
        gBench = &bench;
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        const benchsupport::TRatio best =
            benchsupport::BestRatio(kRounds, [&] { bench.PaintList(); }, [&] { bench.PaintReference(); });
        const double list = best.Layer, ref = best.Reference;
        std::printf("game list page of %d x %d tiles: TfmList %.0f pages/s (%.2f ms), QPainter %.0f pages/s "
                    "(%.2f ms), ratio %.2f\n",
                    kColumns, kRows, list, 1000.0 / list, ref, 1000.0 / ref, best.Ratio);
        const TSlideFigures slide = SlideFrames(bench);
        const bool within =
            slide.Frames > 0 && slide.FrameMs < kFrameBudgetMs && slide.ColdFrameMs < kFrameBudgetMs;
        std::printf(
            "page slide (a frame every %.0f ms), processor time: first round through the pages: page change "
            "%.2f ms, frame %.2f ms; then longest page change %.2f ms, longest of %d frames %.2f ms "
            "(wall %.2f ms): %s\n",
            kFrameBudgetMs, slide.ColdChangeMs, slide.ColdFrameMs, slide.ChangeMs, slide.Frames,
            slide.FrameMs, slide.FrameWallMs, within ? "within" : "OVER");
        if (!within) result = 1;
        gBench = nullptr;
    }
    return result;
}
