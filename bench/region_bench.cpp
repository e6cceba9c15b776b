// The region of the transparent pixels of an image (CreateRegionFromImage,
// through the layer's scan-line region builder) against Qt's own region of
// a bitmap mask (QRegion from QBitmap) made from the same pixels. Two masks
// of 600 x 600: a checkerboard of single pixels (180000 runs, no two rows
// alike: the worst case for a region) and a skin frame whose four corners
// are cut round (few runs, long bands of equal rows: the usual case). After
// the Google Benchmark runs, main checks that both sides made the same
// region, measures them again in turns and prints their ratio (layer speed /
// Qt speed) for each mask.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include <QBitmap>
#include <QGuiApplication>
#include <QImage>
#include <QRegion>

#include "Platform/Gdip/Gdi.h"
#include "Platform/Gdip/GdipImage.h"
#include "uPexGraphic.h"

using namespace Platform;

namespace {

constexpr int kSize = 600;
constexpr int kCornerRadius = 12;
constexpr int kRounds = 5;
constexpr QRgb kOpaque = 0xFFC04020;

enum class TMask { Checkerboard, RoundCorners };

bool Transparent(TMask mask, int x, int y) {
    if (mask == TMask::Checkerboard) return (x + y) % 2 == 0;
    // Outside the quarter circle of each corner.
    const int cx = x < kCornerRadius            ? kCornerRadius
                   : x >= kSize - kCornerRadius ? kSize - kCornerRadius - 1
                                                : x;
    const int cy = y < kCornerRadius            ? kCornerRadius
                   : y >= kSize - kCornerRadius ? kSize - kCornerRadius - 1
                                                : y;
    const int dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy > kCornerRadius * kCornerRadius;
}

struct TInput {
    std::unique_ptr<TGPBitmap> Image; // what the skin code passes
    QBitmap Mask;                     // the same transparent pixels, set
};

TInput& Input(TMask mask) {
    static TInput inputs[2];
    TInput& in = inputs[static_cast<int>(mask)];
    if (!in.Image) {
        QImage argb(kSize, kSize, QImage::Format_ARGB32);
        QImage mono(kSize, kSize, QImage::Format_MonoLSB);
        mono.setColorCount(2);
        mono.setColor(0, 0xFFFFFFFF); // color0: not in the region
        mono.setColor(1, 0xFF000000); // color1: in the region
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x) {
                const bool hole = Transparent(mask, x, y);
                argb.setPixel(x, y, hole ? 0 : kOpaque);
                mono.setPixel(x, y, hole ? 1 : 0);
            }
        in.Image = std::make_unique<TGPBitmap>(argb);
        in.Mask = QBitmap::fromImage(mono);
    }
    return in;
}

TRgn Layer(TMask mask) {
    return CreateRegionFromImage(*Input(mask).Image);
}

QRegion Reference(TMask mask) {
    return QRegion(Input(mask).Mask);
}

void BM_Region_Layer(benchmark::State& state) {
    const auto mask = static_cast<TMask>(state.range(0));
    Input(mask);
    for (auto _ : state)
        benchmark::DoNotOptimize(Layer(mask));
}

void BM_Region_QRegionFromQBitmap(benchmark::State& state) {
    const auto mask = static_cast<TMask>(state.range(0));
    Input(mask);
    for (auto _ : state)
        benchmark::DoNotOptimize(Reference(mask));
}

BENCHMARK(BM_Region_Layer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Region_QRegionFromQBitmap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

template <typename F> double Seconds(F&& Work) {
    const auto start = std::chrono::steady_clock::now();
    Work();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const struct {
        TMask mask;
        const char* name;
    } masks[] = {{TMask::Checkerboard, "checkerboard"}, {TMask::RoundCorners, "round corners"}};
    for (const auto& m : masks) {
        const TRgn layer = Layer(m.mask);
        if (!EqualRgn(layer, TRgn(Reference(m.mask)))) {
            std::fprintf(stderr, "%s: the layer's region is not Qt's\n", m.name);
            return 1;
        }
        double ours = 1e9, qt = 1e9;
        // In turns, so that a change of clock speed during the run hits both alike.
        for (int round = 0; round < kRounds; ++round) {
            ours = std::min(ours, Seconds([&] { benchmark::DoNotOptimize(Layer(m.mask)); }));
            qt = std::min(qt, Seconds([&] { benchmark::DoNotOptimize(Reference(m.mask)); }));
        }
        std::printf("%s %d x %d (%d rectangles): layer %.2f ms, QRegion from QBitmap %.2f ms, "
                    "ratio (layer speed / Qt speed) %.3f\n",
                    m.name, kSize, kSize, layer.Region().rectCount(), ours * 1e3, qt * 1e3, qt / ours);
    }
    return 0;
}
