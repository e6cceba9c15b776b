// Painting a visible page of 30 rows of the tree list (the list's own
// drawing: striped backgrounds, a selected row's gradient, tree lines and
// the row texts in Latin and CJK) against the same rows drawn by plain
// QPainter (fills, dotted lines, gradient and drawText in the same font),
// on a 400 x 540 ARGB surface. After the Google Benchmark runs, main times
// both again in turns and prints their ratio (list speed / QPainter speed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include "bench_support.h"

#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/Forms.h"
#include "uPexGraphic.h"
#include "uPexTreeList.h"

using namespace Platform;

namespace {

constexpr int kWidth = 400;
constexpr int kRowsShown = 30;
constexpr int kRowHeight = 18;
constexpr int kHeight = kRowsShown * kRowHeight;
constexpr int kRounds = 7;

std::string RowText(int i) {
    return "Game " + std::to_string(i) + " 游戏名称 第" + std::to_string(i) + "号";
}

struct TBench {
    std::unique_ptr<TForm> form;
    TPexTreeList* list = nullptr;
    TGPBitmap surface{kWidth, kHeight};
    QImage reference{kWidth, kHeight, QImage::Format_ARGB32_Premultiplied};
    QFont font;

    TBench() {
        form = std::make_unique<TForm>(nullptr);
        list = new TPexTreeList(form.get());
        list->SetParent(form.get());
        list->SetBounds(0, 0, kWidth, kHeight);
        list->BackColor2 = 0xFFF5F7FA;
        for (int i = 0; i < kRowsShown; ++i)
            list->AddNode(RowText(i), nullptr);
        list->SelectNode(list->GetRootNode(3));
        auto gp = CreateGPFontFromFont(list->Font(), 0, 0);
        font = gp->QtFont();
    }

    void PaintList() {
        TGPGraphics g(surface);
        list->Paint(g);
    }

    void PaintReference() {
        QPainter p(&reference);
        QPen dots(QColor(0x7F, 0x7F, 0x7F), 1, Qt::DotLine);
        p.setFont(font);
        for (int i = 0; i < kRowsShown; ++i) {
            const QRect r(0, i * kRowHeight, kWidth, kRowHeight);
            if (i == 3) {
                QLinearGradient grad(r.topLeft(), r.bottomLeft());
                grad.setColorAt(0, QColor(list->SelectColor2));
                grad.setColorAt(1, QColor(list->SelectColor1));
                p.fillRect(r, grad);
            } else {
                p.fillRect(r, QColor::fromRgba(i % 2 ? list->BackColor2 : list->BackColor1));
            }
            p.setPen(dots);
            const int mid = r.top() + kRowHeight / 2;
            p.drawLine(8, i == 0 ? mid : r.top(), 8, i == kRowsShown - 1 ? mid : r.bottom());
            p.drawLine(8, mid, 16, mid);
            p.setPen(QColor::fromRgba(i == 3 ? list->SelectFontColor : list->FontColor));
            p.drawText(QRect(32, r.top(), kWidth - 32, kRowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                       QString::fromStdString(RowText(i)));
        }
    }
};

TBench* gBench = nullptr;

void BM_TreeListPage(benchmark::State& state) {
    for (auto _ : state)
        gBench->PaintList();
    state.SetItemsProcessed(state.iterations() * kRowsShown);
}
BENCHMARK(BM_TreeListPage)->Unit(benchmark::kMicrosecond);

void BM_QPainterPage(benchmark::State& state) {
    for (auto _ : state)
        gBench->PaintReference();
    state.SetItemsProcessed(state.iterations() * kRowsShown);
}
BENCHMARK(BM_QPainterPage)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    const benchsupport::TOffscreenApplication app("treebench", "treelist_paint_bench");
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
        std::printf("tree list page of %d rows: %.0f pages/s, QPainter: %.0f pages/s, ratio %.2f\n", kRowsShown,
                    list, ref, best.Ratio);
        gBench = nullptr;
    }
    return result;
}
