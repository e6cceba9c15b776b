// What the paint benchmarks share: an application on Qt's offscreen platform
// with a window table of the program's own, and timing a page painted two
// ways in turns, so that a change of clock speed during the run hits both
// alike.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <QApplication>

#include "Platform/Vcl/Forms.h"
#include "Platform/Win/WindowTable.h"

namespace benchsupport {

class TOffscreenApplication {
public:
    // Tag names the window table ("/lodra-wnd-<Tag>-<pid>"), Name the program for Qt.
    TOffscreenApplication(const std::string& Tag, std::string Name) : name_(std::move(Name)) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        Platform::SetWindowTableNameForTesting("/lodra-wnd-" + Tag + "-" + std::to_string(getpid()));
        argv_[0] = name_.data();
        app_ = std::make_unique<QApplication>(argc_, argv_);
        Platform::Application().Initialize();
    }
    ~TOffscreenApplication() { Platform::UnlinkWindowTableForTesting(); }
    TOffscreenApplication(const TOffscreenApplication&) = delete;
    TOffscreenApplication& operator=(const TOffscreenApplication&) = delete;

private:
    std::string name_;
    int argc_ = 1;
    char* argv_[2] = {nullptr, nullptr};
    std::unique_ptr<QApplication> app_;
};

// Pages a second of Paint, over kPagesTimed pages.
template <class F> double PagesPerSecond(F&& Paint) {
    constexpr int kPagesTimed = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPagesTimed; ++i)
        Paint();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return kPagesTimed / took.count();
}

// The best round's speeds (pages a second) of the layer's painting and of
// the reference's, and their ratio (layer speed / reference speed).
struct TRatio {
    double Ratio = 0, Layer = 0, Reference = 0;
};
template <class F, class G> TRatio BestRatio(int Rounds, F&& Layer, G&& Reference) {
    TRatio best;
    for (int round = 0; round < Rounds; ++round) {
        const double l = PagesPerSecond(Layer);
        const double r = PagesPerSecond(Reference);
        if (l / r > best.Ratio) best = {l / r, l, r};
    }
    return best;
}

} // namespace benchsupport
