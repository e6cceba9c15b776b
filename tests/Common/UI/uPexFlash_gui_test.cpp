// The Flash control playing movies written by the test, on the offscreen
// platform with the pinned Ruffle files: a compressed movie from a file and
// a plain one from a program resource load, play and stop; the movie shows
// over the form transparently (its shape in a grab of the form, the form's
// own colour around it instead of the movie's stage colour); its FSCommand
// reaches OnFSCommand; mouse messages reach it once the control allows
// them; a missing resource leaves the movie as it was.
//
// A web engine start costs a second and a few hundred megabytes: one test.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QEventLoop>
#include <QImage>
#include <QTest>
#include <QTimer>

#include "Platform/Flash/EngineProcesses.h"
#include "Platform/Flash/FlashPlayer.h"
#include "Platform/Flash/FlashTestSetup.h"
#include "Platform/Flash/ProgramResources.h"
#include "Platform/Flash/TestSwf.h"
#include "Platform/Vcl/Forms.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"
#include "support/VclTestApp.h"
#include "uPexFlash.h"

using namespace Platform;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

const bool gFlashPrepared = testflash::PrepareFlashPlayers();

bool LoopUntil(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

constexpr int kLeft = 20, kTop = 10, kWidth = 200, kHeight = 100;

// Red stage, a green rectangle in its middle, FSCommand(Command, Args) in
// frame 1 and FSCommand("down", <the press's x>) on every mouse press.
testswf::TBytes TestMovie(const std::string& command, const std::string& args) {
    using namespace testswf;
    return Movie(6, kWidth, kHeight,
                 {SetBackgroundColor(255, 0, 0), DefineRectangleShape(50, 25, 100, 50, 0, 255, 0),
                  PlaceCharacter(), DoActionFSCommand(command, args), DoActionOnMouseDownFSCommand("down"),
                  ShowFrame(), End()});
}

bool Near(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
           std::abs(a.blue() - b.blue()) < 40;
}

} // namespace

TEST(PexFlash, PlaysMoviesFromAFileAndAResourceTransparentlyAndPassesTheirFSCommands) {
    testsupport::TempDir dir;
    const testswf::TBytes plain = TestMovie("ping", "from file");
    const testswf::TBytes packed = testswf::Compress(plain);
    testsupport::WriteAll(dir / "movie.swf", std::string(packed.begin(), packed.end()));

    auto form = std::make_unique<TForm>(nullptr);
    form->SetBorderStyle(bsNone);
    form->SetBounds(100, 100, 260, 140);
    form->SetColor(clBlue);
    form->Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form->Widget()));
    auto* flash = new TPexFlashControl(form.get());
    flash->SetParent(form.get());
    flash->SetBounds(kLeft, kTop, kWidth, kHeight);
    std::vector<std::string> commands;
    std::vector<int> states, progress;
    flash->OnFSCommand = [&](TObject* sender, const std::string& c, const std::string& a) {
        EXPECT_EQ(sender, flash);
        commands.push_back(c + "=" + a);
    };
    flash->OnReadyStateChange = [&](TObject*, int s) { states.push_back(s); };
    flash->OnProgress = [&](TObject*, int p) { progress.push_back(p); };
    const auto shows = [&](const QColor& corner, const QColor& middle) {
        const QImage image = form->Widget()->grab().toImage();
        return Near(image.pixelColor(kLeft + 10, kTop + 10), corner) &&
               Near(image.pixelColor(kLeft + kWidth / 2, kTop + kHeight / 2), middle);
    };

    // A compressed movie from a file: inflated here, its header read.
    ASSERT_TRUE(flash->LoadMovie(dir / "movie.swf", ""));
    EXPECT_TRUE(flash->CreateTried());
    EXPECT_EQ(flash->CreateError(), "");
    EXPECT_EQ(FlashViewCount(), 1);
    EXPECT_EQ(flash->MovieHeader().FileLength, plain.size());
    EXPECT_EQ(flash->MovieHeader().Xmax, static_cast<uint32_t>(kWidth * testswf::kTwipsPerPixel));
    EXPECT_EQ(flash->MovieHeader().Ymax, static_cast<uint32_t>(kHeight * testswf::kTwipsPerPixel));
    EXPECT_EQ(flash->MovieHeader().FrameCount, 1);
    EXPECT_FALSE(flash->Playing());
    EXPECT_FALSE(flash->InPlaceActive());

    flash->PlayMovie();
    EXPECT_TRUE(flash->Playing());
    EXPECT_TRUE(flash->InPlaceActive());
    EXPECT_TRUE(flash->Windowless());
    ASSERT_TRUE(LoopUntil([&] { return !commands.empty(); }));
    EXPECT_EQ(commands.front(), "ping=from file");
    EXPECT_EQ(states, (std::vector<int>{kFlashReadyLoading, kFlashReadyComplete}));
    EXPECT_EQ(progress.back(), 100);
    EXPECT_GE(testflash::WebEngineProcessesOfThisProgram(), 1) << "the probe of the idle tests sees a player";
    const QColor blue(0, 0, 255), green(0, 255, 0);
    EXPECT_TRUE(LoopUntil([&] { return shows(blue, green); }))
        << "the form around the shape, no stage colour";

    // Mouse messages reach the movie only while the control allows them
    // (the movie reports each press with its x; presses arrive in order).
    flash->Perform(WM_MOUSEMOVE, 0, MAKELPARAM(30, 50));
    flash->Perform(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(30, 50));
    flash->Perform(WM_LBUTTONUP, 0, MAKELPARAM(30, 50));
    flash->SetAllowMouseEvents(true);
    flash->Perform(WM_MOUSEMOVE, 0, MAKELPARAM(120, 50));
    flash->Perform(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(120, 50));
    flash->Perform(WM_LBUTTONUP, 0, MAKELPARAM(120, 50));
    ASSERT_TRUE(LoopUntil([&] { return commands.size() >= 2; }));
    EXPECT_EQ(commands[1], "down=120") << "the allowed press, and no other before it";
    flash->SetAllowMouseEvents(false);

    flash->PlayMovie(); // playing already: nothing changes
    EXPECT_TRUE(flash->Playing());
    EXPECT_EQ(FlashViewCount(), 1);

    flash->StopMovie();
    EXPECT_FALSE(flash->Playing());
    EXPECT_FALSE(flash->InPlaceActive());
    EXPECT_TRUE(LoopUntil([&] { return shows(blue, blue); })) << "a stopped control shows nothing";

    // A missing resource leaves the stopped movie as it was.
    EXPECT_FALSE(flash->LoadMovie("LOADING", "FLASH"));
    EXPECT_EQ(flash->MovieHeader().FileLength, plain.size());
    EXPECT_EQ(FlashViewCount(), 1);

    // A plain movie from the program's resources (names without regard to case).
    RegisterResource("LOADING", "FLASH", TestMovie("ping", "from resource"));
    commands.clear();
    ASSERT_TRUE(flash->LoadMovie("loading", "Flash"));
    flash->PlayMovie();
    ASSERT_TRUE(LoopUntil([&] { return !commands.empty(); }));
    EXPECT_EQ(commands.front(), "ping=from resource");
    EXPECT_TRUE(LoopUntil([&] { return shows(blue, green); }));
    UnregisterResource("LOADING", "FLASH");

    delete flash;
    EXPECT_EQ(FlashViewCount(), 0);
}
