// A QApplication on Qt's offscreen platform and a private window table for
// the widget tests, set up once per test program, and a bounded wait that
// lets only Qt's event loop run (so that whatever the layer delivers must
// come through the application's pump).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include "Platform/Vcl/Forms.h"
#include "Platform/Win/WindowTable.h"

namespace VclTest {

class TEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        Platform::SetWindowTableNameForTesting("/lodra-wnd-vcltest-" + std::to_string(getpid()));
        static int argc = 1;
        static char name[] = "vcl_test";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
        Platform::Application().Initialize();
    }
    void TearDown() override {
        delete app; // the forms and the pump go first (a post routine)
        app = nullptr;
        Platform::UnlinkWindowTableForTesting();
    }
    QApplication* app = nullptr;
};

inline const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new TEnvironment);

// Runs Qt's loop until cond holds or Limit passes (the tests' usual minute:
// a page of the web engine may take its time on a loaded machine); the
// result of cond.
inline bool QtLoopUntil(const std::function<bool()>& cond,
                        std::chrono::milliseconds Limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + Limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

} // namespace VclTest
