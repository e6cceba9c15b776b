// Painting a skinned surface of 1000 tiles through the GDI+ layer against
// plain QPainter drawing of the same images and texts. The surface is a
// 4800 x 1500 32-bit ARGB image holding 40 x 25 tiles of 120 x 60 pixels;
// each tile is the nine-slice of a 40 x 40 PNG image split in its middle
// (DrawNineGridImage) with a short Latin and CJK caption centred on it. The
// layer side paints captions with DrawTextGP, as the skinned controls do
// (a class-library font per call), and once more with DrawTextGPFont and one
// font made up front; the reference draws the nine parts with drawImage
// (source and target rectangles, smoothing for the stretched ones) and the
// captions with drawText in the same Qt font. After the Google Benchmark runs,
// main measures the layer and the reference again in turns and prints their
// ratio (layer speed / QPainter speed) and whether it reaches kRequiredRatio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include "Platform/Base/Format.h"
#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/Graphics.h"
#include "uPexGraphic.h"

using namespace Platform;

namespace {

constexpr int kSurfaceWidth = 4800;
constexpr int kSurfaceHeight = 1500;
constexpr int kTileWidth = 120;
constexpr int kTileHeight = 60;
constexpr int kColumns = kSurfaceWidth / kTileWidth;
constexpr int kRows = kSurfaceHeight / kTileHeight;
constexpr int kTiles = kColumns * kRows;
static_assert(kTiles == 1000);
constexpr int kSkinSize = 40;
constexpr int kSkinSplit = kSkinSize / 2;
constexpr ARGB kCaptionColour = 0xFF202020;
constexpr int kRounds = 7;
constexpr double kRequiredRatio = 0.7;

// The skin image: a rounded frame with a soft shadow and a gradient face,
// alpha at the edges, saved as PNG and decoded again as a skin file would be.
QByteArray MakeSkinPng() {
    QImage img(kSkinSize, kSkinSize, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    {
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(40, 80, 160, 230), 2));
        QLinearGradient face(0, 0, 0, kSkinSize);
        face.setColorAt(0, QColor(250, 250, 255, 240));
        face.setColorAt(1, QColor(180, 200, 235, 240));
        p.setBrush(face);
        p.drawRoundedRect(QRectF(1.5, 1.5, kSkinSize - 3, kSkinSize - 3), 6, 6);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "PNG");
    return bytes;
}

struct TScene {
    TScene() {
        const QByteArray png = MakeSkinPng();
        Skin = std::make_unique<TGPBitmap>(png.constData(), static_cast<size_t>(png.size()));
        Font.SetName("宋体");
        Font.SetHeight(-12);
        GPFont = CreateGPFontFromFont(Font, 0, 0);
        for (int i = 0; i < kTiles; ++i) {
            Captions.push_back(Format("游戏 Game %d", i));
            QCaptions.push_back(QString::fromStdString(Captions.back()));
        }
        Surface = std::make_unique<TGPBitmap>(kSurfaceWidth, kSurfaceHeight, PixelFormat32bppARGB);
        Reference = QImage(kSurfaceWidth, kSurfaceHeight, QImage::Format_ARGB32);
    }

    std::unique_ptr<TGPBitmap> Skin;
    TFont Font;
    std::unique_ptr<TGPFont> GPFont;
    std::vector<std::string> Captions;
    std::vector<QString> QCaptions;
    std::unique_ptr<TGPBitmap> Surface;
    QImage Reference;
};

TScene& Scene() {
    static TScene scene;
    return scene;
}

enum class TCaptionCall { PerCallFont, SharedFont };

// The whole surface through the layer.
void PaintLayer(TScene& s, TCaptionCall call) {
    TGPGraphics g(*s.Surface);
    g.Clear(0);
    for (int i = 0; i < kTiles; ++i) {
        const int x = (i % kColumns) * kTileWidth, y = (i / kColumns) * kTileHeight;
        DrawNineGridImage(g, *s.Skin, 0, 0, kSkinSize, kSkinSize, kSkinSplit, kSkinSplit, x, y, kTileWidth,
                          kTileHeight);
        const TGPRectF box(static_cast<float>(x), static_cast<float>(y), kTileWidth, kTileHeight);
        if (call == TCaptionCall::PerCallFont)
            DrawTextGP(g, box, s.Font, StringAlignmentCenter, StringTrimmingEllipsisCharacter, s.Captions[i],
                       kCaptionColour);
        else
            DrawTextGPFont(g, box, *s.GPFont, StringAlignmentCenter, StringTrimmingEllipsisCharacter,
                           s.Captions[i], kCaptionColour);
    }
}

// One axis of the nine-slice: lead part, the stretched middle line, trail part.
struct TSpan {
    int src, srcLen, dest, destLen;
};
std::vector<TSpan> Axis(int destStart, int destLen) {
    const int mid = destLen - kSkinSize + 1;
    return {{0, kSkinSplit, destStart, kSkinSplit},
            {kSkinSplit, 1, destStart + kSkinSplit, mid},
            {kSkinSplit + 1, kSkinSize - kSkinSplit - 1, destStart + kSkinSplit + mid,
             kSkinSize - kSkinSplit - 1}};
}

// The same surface with plain QPainter calls.
void PaintReference(TScene& s) {
    QPainter p(&s.Reference);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(s.Reference.rect(), Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(s.GPFont->QtFont());
    p.setPen(QColor::fromRgba(kCaptionColour));
    const QImage& skin = s.Skin->Image();
    for (int i = 0; i < kTiles; ++i) {
        const int x = (i % kColumns) * kTileWidth, y = (i / kColumns) * kTileHeight;
        for (const TSpan& v : Axis(y, kTileHeight))
            for (const TSpan& h : Axis(x, kTileWidth)) {
                p.setRenderHint(QPainter::SmoothPixmapTransform,
                                h.srcLen != h.destLen || v.srcLen != v.destLen);
                p.drawImage(QRect(h.dest, v.dest, h.destLen, v.destLen), skin,
                            QRect(h.src, v.src, h.srcLen, v.srcLen));
            }
        p.drawText(QRectF(x, y, kTileWidth, kTileHeight), Qt::AlignCenter | Qt::TextSingleLine,
                   s.QCaptions[i]);
    }
}

void BM_SkinPaint_Gdip_DrawTextGP(benchmark::State& state) {
    for (auto _ : state)
        PaintLayer(Scene(), TCaptionCall::PerCallFont);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTiles);
}

void BM_SkinPaint_Gdip_DrawTextGPFont(benchmark::State& state) {
    for (auto _ : state)
        PaintLayer(Scene(), TCaptionCall::SharedFont);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTiles);
}

void BM_SkinPaint_QPainter(benchmark::State& state) {
    for (auto _ : state)
        PaintReference(Scene());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTiles);
}

BENCHMARK(BM_SkinPaint_Gdip_DrawTextGP)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkinPaint_Gdip_DrawTextGPFont)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkinPaint_QPainter)->Unit(benchmark::kMillisecond);

// Seconds of one paint of the whole surface.
template <typename F> double Seconds(F&& Paint) {
    const auto start = std::chrono::steady_clock::now();
    Paint();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

// The share of pixels of the surface that are not fully transparent.
double Covered(const QImage& image) {
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    int64_t covered = 0;
    for (int y = 0; y < argb.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x)
            covered += qAlpha(row[x]) != 0;
    }
    return static_cast<double>(covered) / (static_cast<double>(argb.width()) * argb.height());
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    TScene& s = Scene();
    // Both sides must have painted the same surface: every tile covered.
    PaintLayer(s, TCaptionCall::PerCallFont);
    PaintReference(s);
    const double layerCover = Covered(s.Surface->Image()), referenceCover = Covered(s.Reference);
    if (layerCover < 0.9 || referenceCover < 0.9) {
        std::fprintf(stderr, "the surfaces were not painted (covered %.3f and %.3f)\n", layerCover,
                     referenceCover);
        return 1;
    }

    double perCall = 1e9, shared = 1e9, reference = 1e9;
    // In turns, so that a change of clock speed during the run hits all alike.
    for (int round = 0; round < kRounds; ++round) {
        perCall = std::min(perCall, Seconds([&] { PaintLayer(s, TCaptionCall::PerCallFont); }));
        shared = std::min(shared, Seconds([&] { PaintLayer(s, TCaptionCall::SharedFont); }));
        reference = std::min(reference, Seconds([&] { PaintReference(s); }));
    }
    const double ratio = reference / perCall, sharedRatio = reference / shared;
    std::printf("skinned surface, %d tiles: layer (DrawTextGP) %.2f ms, layer (DrawTextGPFont) %.2f ms, "
                "QPainter %.2f ms\n",
                kTiles, perCall * 1e3, shared * 1e3, reference * 1e3);
    std::printf(
        "ratio (layer speed / QPainter speed): DrawTextGP %.3f, DrawTextGPFont %.3f; required %.1f: %s\n",
        ratio, sharedRatio, kRequiredRatio,
        std::min(ratio, sharedRatio) >= kRequiredRatio ? "met" : "NOT met");
    return 0;
}
