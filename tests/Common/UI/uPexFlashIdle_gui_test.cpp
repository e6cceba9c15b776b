// The Flash control before it has a movie, on the offscreen platform, in a
// program where a player could start (schemes registered, Ruffle files in
// place): a tree list made and shown, and a bare control asked for movies
// that are not there or are no movies (a corrupt compressed one raises, and
// so does one that claims more than a movie may be),
// start no web engine; without the Ruffle files the
// control says so once and stays empty; the control's hit test lets clicks
// through unless it allows mouse events, and then asks OnHitTest.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QTest>

#include "Platform/Flash/EngineProcesses.h"
#include "Platform/Flash/FlashPlayer.h"
#include "Platform/Flash/FlashTestSetup.h"
#include "Platform/Flash/TestSwf.h"
#include "Platform/Vcl/Forms.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"
#include "support/VclTestApp.h"
#include "uPexFlash.h"
#include "uPexTreeList.h"

using namespace Platform;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

const bool gFlashPrepared = testflash::PrepareFlashPlayers();

std::unique_ptr<TForm> ShownForm() {
    auto form = std::make_unique<TForm>(nullptr);
    form->SetBorderStyle(bsNone);
    form->SetBounds(100, 100, 300, 200);
    form->Show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(form->Widget()));
    return form;
}

// Records who saw the messages of one number, through their WindowProc.
void Watch(TControl* c, const std::string& who, UINT msg, std::vector<std::string>& log) {
    const TWndMethod inherited = c->WindowProc;
    c->WindowProc = [=, &log](TMessage& m) {
        if (m.Msg == msg) log.push_back(who);
        inherited(m);
    };
}

} // namespace

TEST(PexFlashIdle, ATreeListAndAControlWithoutAMovieStartNoWebEngine) {
    ASSERT_TRUE(FlashSchemesRegistered());
    ASSERT_EQ(FlashPlayerMissing(), "") << "a player could start here";
    auto form = ShownForm();
    auto* list = new TPexTreeList(form.get());
    list->SetParent(form.get());
    list->SetBounds(0, 0, 200, 150);
    list->AddNode("row", nullptr);
    list->HandleNeeded();
    auto* flash = new TPexFlashControl(form.get());
    flash->SetParent(form.get());
    flash->SetBounds(210, 0, 80, 80);
    testsupport::TempDir dir;

    EXPECT_FALSE(flash->LoadMovie("LOADING", "FLASH")) << "no such resource";
    EXPECT_FALSE(flash->LoadMovie(dir / "missing.swf", "")) << "no such file";
    testsupport::WriteAll(dir / "short.swf", "FWS\x06");
    EXPECT_FALSE(flash->LoadMovie(dir / "short.swf", "")) << "no movie in four bytes";
    testsupport::WriteAll(dir / "length7.swf", std::string("FWS\x06\x07\x00\x00\x00 and more", 17));
    EXPECT_FALSE(flash->LoadMovie(dir / "length7.swf", "")) << "a declared length below 8";
    testsupport::WriteAll(dir / "corrupt.swf", std::string("CWS\x06\x40\x00\x00\x00 not zlib at all", 24));
    EXPECT_THROW(flash->LoadMovie(dir / "corrupt.swf", ""), uFlashInfo::EZDecompressionError);
    // A few tens of KB that claim 4 GiB and inflate past the movie bound.
    const testswf::TBytes bomb = testswf::ZlibBomb(10, 0xFFFFFFFFu, kSwfMaxMovieLength + (1u << 20));
    testsupport::WriteAll(dir / "bomb.swf", std::string(bomb.begin(), bomb.end()));
    EXPECT_THROW(flash->LoadMovie(dir / "bomb.swf", ""), uFlashInfo::EZDecompressionError);
    EXPECT_FALSE(list->FlashControl()->LoadMovie("LOADING", "FLASH"));
    EXPECT_FALSE(flash->Playing());
    flash->StopMovie();
    QTest::qWait(0);
    EXPECT_FALSE(flash->CreateTried()) << "none of these made a player";
    EXPECT_FALSE(list->FlashControl()->CreateTried());
    EXPECT_EQ(FlashViewCount(), 0);
    EXPECT_EQ(testflash::WebEngineProcessesOfThisProgram(), 0);
}

TEST(PexFlashIdle, WithoutTheRuffleFilesTheControlSaysSoAndDoesNotTryAgain) {
    testsupport::TempDir empty;
    const testswf::TBytes movie = testswf::Movie(6, 10, 10, {testswf::ShowFrame(), testswf::End()});
    testsupport::WriteAll(empty / "movie.swf", std::string(movie.begin(), movie.end()));
    SetFlashPlayerDirForTesting(empty / "ruffle");
    auto form = ShownForm();
    auto* flash = new TPexFlashControl(form.get());
    flash->SetParent(form.get());
    EXPECT_FALSE(flash->LoadMovie(empty / "movie.swf", ""));
    EXPECT_TRUE(flash->CreateTried());
    EXPECT_EQ(flash->CreateError(), "no pinned Ruffle files");
    EXPECT_EQ(flash->GetFlashInterface(), nullptr);
    flash->PlayMovie();
    EXPECT_FALSE(flash->Playing());
    SetFlashPlayerDirForTesting(std::string(LODRA_BIN_DIR) + "/Flash/ruffle/");
    EXPECT_EQ(flash->GetFlashInterface(), nullptr) << "a failed creation is not retried";
    EXPECT_EQ(FlashViewCount(), 0);
}

TEST(PexFlashIdle, ClicksGoThroughUnlessMouseEventsAreAllowedAndOnHitTestKeepsThem) {
    std::vector<std::string> log; // outlives the form, whose window procedures write to it
    auto form = ShownForm();
    auto* below = new TControl(form.get());
    below->SetBounds(10, 10, 100, 50);
    below->SetParent(form.get());
    auto* flash = new TPexFlashControl(form.get());
    flash->SetBounds(10, 10, 100, 50);
    flash->SetParent(form.get());
    EXPECT_FALSE(flash->AllowMouseEvents());
    EXPECT_FALSE(flash->AllowKeyEvents());
    EXPECT_FALSE(flash->PixelHitTest());
    EXPECT_EQ(flash->Color(), clWhite);
    Watch(below, "below", WM_LBUTTONDOWN, log);
    Watch(flash, "flash", WM_LBUTTONDOWN, log);
    std::vector<TPoint> asked;
    const struct {
        bool allow;
        bool withHitTest;
        QPoint at;
        const char* who;
    } cases[] = {
        {false, false, QPoint(20, 20), "below"}, {true, false, QPoint(20, 20), "flash"},
        {true, true, QPoint(20, 20), "flash"},  // OnHitTest keeps the left half
        {true, true, QPoint(90, 20), "below"},  // and lets the right half through
        {false, true, QPoint(20, 20), "below"}, // not asked without mouse events
    };
    for (const auto& c : cases) {
        flash->SetAllowMouseEvents(c.allow);
        flash->OnHitTest = nullptr;
        if (c.withHitTest)
            flash->OnHitTest = [&](TObject*, int x, int y, bool& isMe) {
                asked.push_back(TPoint(x, y));
                isMe = x < 50;
            };
        log.clear();
        asked.clear();
        QTest::mouseClick(form->Widget(), Qt::LeftButton, {}, c.at);
        EXPECT_EQ(log, std::vector<std::string>{c.who}) << c.at.x() << " " << c.allow << " " << c.withHitTest;
        if (c.withHitTest && c.allow) {
            ASSERT_FALSE(asked.empty());
            EXPECT_EQ(asked.front().X, c.at.x() - 10) << "in the control's coordinates";
        } else {
            EXPECT_TRUE(asked.empty());
        }
    }
    EXPECT_EQ(FlashViewCount(), 0) << "no movie, no player";
}
