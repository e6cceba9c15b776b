// The game frames, the game tool bar and the game window with the main
// window on the offscreen platform, over recording hosts: where a game is
// (tab, moved out, full screen from its tab or from its own window) after
// every transition, with the invariants of its record; the window size of a
// moved-out game; the tool bar's enabling, hints and synchronisation; the
// pause overlay and its button; screenshots in one second.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/Messages.h"
#include "support/TempDir.h"
#include "support/VclTestApp.h"
#include "support/WindowBlock.h"
#include "uBalloonTips.h"
#include "uPexButton.h"
#include "uPexImage.h"
#include "uPexTab.h"
#include "ufmBottom.h"
#include "ufmGameFlash_TestParts.h"
#include "ufrmPlatform.h"

using namespace Platform;
using gameframes::TGameFrameParts;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

const auto* const gBlock =
    ::testing::AddGlobalTestEnvironment(new testsupport::TWindowBlockEnvironment("gameframe-test"));

class GameFramesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The offscreen platform loses track of a native child window that
        // has been painted in two top-level windows (its backing store then
        // fails when the first one goes); the X11 test moves native frames.
        QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
        auto owned = std::make_unique<TGameFrameParts>(dir_ / "Lodra.xml");
        parts = owned.get();
        main = new TfrmMain(nullptr, std::move(owned));
        main->AfterConstruction();
        main->Show();
        Pump();
    }
    void TearDown() override {
        HideBalloonTip();
        delete main;
        Pump();
    }
    static void Pump() {
        for (int i = 0; i < 3; ++i)
            Application().ProcessMessages();
    }
    TfmGameFlash* Open(int64_t GameID) {
        bool isNew = false;
        return dynamic_cast<TfmGameFlash*>(
            main->OpenFlashGameTab("game " + std::to_string(GameID), isNew, GameID));
    }
    int TabsOf(int64_t GameID) const {
        int n = 0;
        for (int i = 0; i < main->TabList()->GetTabCount(); ++i)
            n += static_cast<TGameTabRec*>(main->TabList()->GetTabData(i))->GameID == GameID;
        return n;
    }
    // Where the game is, after checking its record against what that place
    // means: "tab", "out", "full from tab", "full from window" or "ended".
    std::string Where(int64_t GameID) {
        TGameTabRec* r = main->FindTabRecord(GameID);
        if (!r) return "no record";
        const int tabs = TabsOf(GameID);
        EXPECT_LE(tabs, 1) << "a record is the data of at most one tab";
        auto* window = dynamic_cast<TfrmPlatform*>(r->GameWindow);
        if (!r->FlashFrame) {
            EXPECT_EQ(tabs, 0);
            EXPECT_EQ(r->GameWindow, nullptr);
            EXPECT_FALSE(r->Detached);
            return "ended";
        }
        auto* frame = dynamic_cast<TfmGameFlash*>(r->FlashFrame);
        if (!frame) return "foreign frame";
        if (!window) {
            EXPECT_EQ(tabs, 1);
            EXPECT_FALSE(r->Detached);
            EXPECT_EQ(frame->OwnerForm(), main);
            EXPECT_TRUE(main->MainPanel()->ContainsControl(frame));
            EXPECT_TRUE(main->Visible());
            return "tab";
        }
        EXPECT_EQ(tabs, 0) << "a game in its own window has no tab";
        EXPECT_EQ(frame->OwnerForm(), window);
        EXPECT_TRUE(window->MainPanel()->ContainsControl(frame));
        EXPECT_TRUE(window->Visible());
        if (!window->IsFullScreen()) {
            EXPECT_TRUE(r->Detached);
            return "out";
        }
        if (!r->Detached) {
            EXPECT_FALSE(main->Visible()) << "full screen from the tab hides the main window";
            return "full from tab";
        }
        return "full from window";
    }
    TfrmPlatform* WindowOf(int64_t GameID) {
        TGameTabRec* r = main->FindTabRecord(GameID);
        return r ? dynamic_cast<TfrmPlatform*>(r->GameWindow) : nullptr;
    }
    void CloseWindowOf(int64_t GameID) {
        TfrmPlatform* window = WindowOf(GameID);
        ASSERT_NE(window, nullptr);
        window->CloseButton()->Click();
        Pump(); // the window frees itself once its close has run
    }

    testsupport::TempDir dir_;
    TGameFrameParts* parts = nullptr;
    TfrmMain* main = nullptr;
};

TEST_F(GameFramesTest, StateTableWithTheRecordsInvariants) {
    constexpr int64_t id = 7;
    Open(41);
    ASSERT_NE(Open(id), nullptr);
    ASSERT_EQ(Where(id), "tab");

    struct TStep {
        const char* Event;
        const char* To;
    };
    const TStep steps[] = {
        {"fly out", "out"},
        {"fly in", "tab"},
        {"full on", "full from tab"},
        {"escape", "tab"},
        {"full on", "full from tab"},
        {"full off", "tab"},
        {"full on", "full from tab"},
        {"close", "tab"},
        {"fly out", "out"},
        {"full on", "full from window"},
        {"escape", "out"},
        {"full on", "full from window"},
        {"full off", "out"},
        {"full on", "full from window"},
        // Back into the tab straight from full screen: exactly one tab.
        {"fly in", "tab"},
        {"fly out", "out"},
        {"fly out", "out"},
        {"close", "ended"},
    };
    for (const TStep& step : steps) {
        const std::string event = step.Event;
        if (event == "fly out")
            main->FlyOut(id);
        else if (event == "fly in")
            main->FlyIn(id);
        else if (event == "full on")
            main->FullScreenOn(id);
        else if (event == "full off")
            main->FullScreenOff(id);
        else if (event == "escape") {
            MSG msg{};
            msg.message = WM_KEYDOWN;
            msg.wParam = VK_ESCAPE;
            bool handled = true;
            main->AppEventMessage(msg, handled);
            EXPECT_FALSE(handled) << "the key is passed on";
        } else if (event == "close")
            CloseWindowOf(id);
        Pump();
        EXPECT_EQ(Where(id), step.To) << "after " << event;
        if (std::string(step.To) == "tab") {
            EXPECT_EQ(main->TabList()->TabIndex(), main->TabList()->GetTabCount() - 1)
                << "the game's tab comes back last and selected after " << event;
        }
    }
    EXPECT_EQ(parts->hosts.Count("7 close"), 1) << "closing the moved-out window ends the game once";
    EXPECT_EQ(parts->detached, (std::vector<int64_t>{id, id, id}));
    EXPECT_EQ(Where(41), "tab") << "the other game stays where it was";

    // A later start of the same game opens a new tab on the kept record.
    ASSERT_NE(Open(id), nullptr);
    EXPECT_EQ(Where(id), "tab");
}

TEST_F(GameFramesTest, OperationsOnUnknownIdsDoNothing) {
    Open(7);
    const size_t before = parts->hosts.Calls.size();
    for (int64_t id : {0LL, -11LL, 99LL}) {
        main->FlyOut(id);
        main->FullScreenOn(id);
        main->PauseGame(id);
        main->SoundOff(id);
        EXPECT_EQ(main->SetScaleMode(2, id), 2);
        std::unique_ptr<TBitmap> shot;
        EXPECT_FALSE(main->CaptureTabWindow(shot, id));
    }
    EXPECT_EQ(parts->hosts.Calls.size(), before);
    EXPECT_EQ(Where(7), "tab");
}

TEST(FitGameWindowSizeTest, TheWholeQuotientsDecide) {
    struct TCase {
        int W, H, ToW, ToH;
    } cases[] = {
        {2000, 1000, 1280, 640},  // the width decides
        {1400, 1100, 1303, 1024}, // 1 and 1: the height decides
        {800, 600, 800, 600},     // fits as it is
        {1280, 1024, 1280, 1024}, {1300, 500, 1280, 492}, {600, 3000, 205, 1024},
    };
    for (const TCase& c : cases) {
        int w = c.W, h = c.H;
        FitGameWindowSize(w, h, 1280, 1024);
        EXPECT_EQ(w, c.ToW) << c.W << "x" << c.H;
        EXPECT_EQ(h, c.ToH) << c.W << "x" << c.H;
    }
}

TEST_F(GameFramesTest, MovedOutWindowTakesTheGameSizeCentredOnTheWorkArea) {
    const TRect work = Screen().WorkAreaRect();
    parts->bestSizes[7] = {work.Width() * 2, work.Height()};
    Open(7);
    main->FlyOut(7);
    TfrmPlatform* window = WindowOf(7);
    ASSERT_NE(window, nullptr);
    const int h = work.Height() / 2;
    EXPECT_EQ(window->BoundsRect(), Rect((work.Width() - work.Width()) / 2, (work.Height() - h) / 2,
                                         work.Width(), (work.Height() - h) / 2 + h));

    // Without a best size: the main window's size.
    Open(8);
    main->FlyOut(8);
    ASSERT_NE(WindowOf(8), nullptr);
    const int w = main->Width(), mh = main->Height();
    EXPECT_EQ(WindowOf(8)->BoundsRect(), Rect((work.Width() - w) / 2, (work.Height() - mh) / 2,
                                              (work.Width() - w) / 2 + w, (work.Height() - mh) / 2 + mh));
}

// Where the game and its tool bar lie: in its tab the game ends above the
// main window's Flash tool bar; a small game moves out into a window as wide
// as its tool bar, which lies whole inside the window and below the game.
TEST_F(GameFramesTest, TheToolBarIsWholeAndCoversNoGame) {
    parts->bestSizes[7] = {300, 200};
    TfmGameFlash* frame = Open(7);
    ASSERT_NE(frame, nullptr);
    Pump();
    TfmBottom* tabBar = parts->FlashToolBar();
    ASSERT_NE(tabBar, nullptr);
    ASSERT_TRUE(tabBar->Visible());
    const auto onForm = [](TControl* C) {
        const TPoint at = C->Parent()->ClientToScreen(TPoint{C->Left(), C->Top()});
        return Rect(at.X, at.Y, at.X + C->Width(), at.Y + C->Height());
    };
    EXPECT_LE(onForm(frame).Bottom, onForm(tabBar).Top) << "the tool bar covers the game in its tab";

    main->FlyOut(7);
    TfrmPlatform* window = WindowOf(7);
    ASSERT_NE(window, nullptr);
    Pump();
    TfmBottom* bar = window->BottomNotFull();
    EXPECT_EQ(window->Width(), BottomBarWidth) << "the window is as wide as its tool bar";
    EXPECT_EQ(bar->Width(), BottomBarWidth);
    EXPECT_LE(bar->Left() + bar->Width(), window->ClientWidth());
    EXPECT_LE(bar->Top() + bar->Height(), window->ClientHeight());
    EXPECT_LE(onForm(frame).Bottom, onForm(bar).Top) << "the tool bar covers the game in its window";
}

TEST_F(GameFramesTest, EnablingFollowsTheId) {
    TfmBottom bar(main, *main);
    struct TCase {
        int64_t ID;
        bool Game;
    } cases[] = {{7, true}, {-11, false}, {0, false}};
    for (const TCase& c : cases) {
        bar.SetGame(c.ID);
        for (TControl* b : std::initializer_list<TControl*>{bar.btnScreen, bar.btnResize, bar.btnOprateTip,
                                                            bar.btnFavor, bar.btnPause, bar.btnVolume})
            EXPECT_EQ(b->Enabled(), c.Game) << b->Name() << " for " << c.ID;
        for (TControl* b : std::initializer_list<TControl*>{bar.btnPrint, bar.btnReStart, bar.btnFly})
            EXPECT_TRUE(b->Enabled()) << b->Name() << " for " << c.ID;
        EXPECT_EQ(bar.btnResize->ImageIndex(), 0);
    }
}

TEST_F(GameFramesTest, ToolBarFollowsTheGameAndItsHints) {
    TfmGameFlash* frame = Open(7);
    ASSERT_NE(frame, nullptr);
    TfmBottom* bar = main->Parts().FlashToolBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->Visible());
    EXPECT_EQ(bar->GameID(), 7);
    EXPECT_TRUE(bar->btnPause->Checked()) << "checked: the game runs";
    EXPECT_EQ(bar->btnPause->Hint(), "播放/恢复");
    EXPECT_EQ(bar->btnVolume->Hint(), "游戏静音");

    bar->VolumeClick();
    EXPECT_TRUE(frame->Muted());
    EXPECT_TRUE(bar->btnVolume->Checked());
    EXPECT_EQ(bar->btnVolume->Hint(), "取消游戏静音");
    EXPECT_TRUE(parts->hosts.Has("7 sound off"));
    bar->VolumeClick();
    EXPECT_FALSE(frame->Muted());
    EXPECT_EQ(bar->btnVolume->Hint(), "游戏静音");

    bar->PauseClick();
    EXPECT_TRUE(frame->IsPaused());
    EXPECT_FALSE(bar->btnPause->Checked());
    EXPECT_EQ(bar->btnPause->Hint(), "播放/恢复") << "the same hint in both states";
    bar->PauseClick();
    EXPECT_FALSE(frame->IsPaused());
    EXPECT_TRUE(bar->btnPause->Checked());

    // The scale button steps 0, 1, 2, 0 through the host's modes.
    for (int expected : {1, 2, 0}) {
        bar->ResizeClick();
        EXPECT_EQ(bar->btnResize->ImageIndex(), expected);
        EXPECT_EQ(parts->hosts.Aspect[7], expected);
    }

    // Moving out: the window's own bar takes over, checked and hinted.
    bar->FlyClick();
    TfrmPlatform* window = WindowOf(7);
    ASSERT_NE(window, nullptr);
    TfmBottom* outBar = window->BottomNotFull();
    EXPECT_TRUE(outBar->Visible());
    EXPECT_TRUE(outBar->btnFly->Checked());
    EXPECT_EQ(outBar->btnFly->Hint(), "飞入窗口");
    outBar->ScreenClick();
    TfmBottom* fullBar = window->BottomFull();
    EXPECT_TRUE(fullBar->Visible());
    EXPECT_FALSE(outBar->Visible());
    EXPECT_TRUE(fullBar->btnScreen->Checked());
    EXPECT_EQ(fullBar->btnScreen->Hint(), "退出全屏模式");
    EXPECT_FALSE(window->CloseButton()->Visible()) << "no caption buttons in full screen";
    fullBar->ScreenClick();
    EXPECT_FALSE(window->IsFullScreen());
    EXPECT_EQ(outBar->btnScreen->Hint(), "全屏模式");
    outBar->FlyClick();
    EXPECT_EQ(Where(7), "tab");
    EXPECT_FALSE(bar->btnFly->Checked());
    EXPECT_EQ(bar->btnFly->Hint(), "飞出窗口");

    // A game paused behind another tab leaves that tab's bar alone; its
    // own tab shows it paused.
    Open(8);
    ASSERT_EQ(bar->GameID(), 8);
    main->PauseGame(7);
    EXPECT_TRUE(bar->btnPause->Checked()) << "game 8 runs";
    main->TabList()->SetTabIndex(0);
    ASSERT_EQ(bar->GameID(), 7);
    EXPECT_FALSE(bar->btnPause->Checked()) << "game 7 is paused";
}

TEST_F(GameFramesTest, PauseOverlayAndItsButton) {
    // A four-state strip of 200 x 60: one state is 50 x 60.
    parts->pauseImage = std::make_unique<TGPBitmap>(200, 60);
    TfmGameFlash* frame = Open(7);
    ASSERT_NE(frame, nullptr);
    Pump();
    main->PauseGame(7);
    EXPECT_TRUE(frame->IsPaused());
    EXPECT_EQ(parts->hosts.Count("7 pause"), 1);
    ASSERT_TRUE(frame->BackImage()->Visible());
    EXPECT_EQ(frame->BackImage()->Align(), alClient);
    ASSERT_NE(frame->PausePicture(), nullptr);
    ARGB pixel = 0;
    frame->PausePicture()->GetPixel(1, 1, pixel);
    EXPECT_GE(pixel >> 24, 0x70u) << "the picture is dimmed by black at alpha 0x70";
    EXPECT_LE((pixel >> 16) & 0xFF, 0x90u);
    TPexButton* button = frame->PauseButton();
    EXPECT_TRUE(button->Visible());
    EXPECT_EQ(button->Width(), 50);
    EXPECT_EQ(button->Height(), 60);
    EXPECT_EQ(button->Left(), (frame->Width() - 50) / 2);
    EXPECT_EQ(button->Top(), (frame->Height() - 60) / 2);
    EXPECT_NE(button->Image(), parts->pauseImage.get()) << "the button shows a clone of its own";

    main->PauseGame(7);
    EXPECT_EQ(parts->hosts.Count("7 pause"), 1) << "a paused game is not paused again";

    // The button resumes the game: the host takes its scale, sound and bounds again.
    button->Click();
    EXPECT_FALSE(frame->IsPaused());
    EXPECT_FALSE(frame->BackImage()->Visible());
    EXPECT_FALSE(button->Visible());
    EXPECT_TRUE(parts->hosts.Has("7 scale"));
    EXPECT_TRUE(parts->hosts.Has("7 sound on"));
    EXPECT_TRUE(main->Parts().FlashToolBar()->btnPause->Checked());

    // Without the image there is no button over the picture.
    parts->pauseImage.reset();
    frame->Pause();
    EXPECT_TRUE(frame->BackImage()->Visible());
    EXPECT_FALSE(frame->PauseButton()->Visible());
}

TEST_F(GameFramesTest, ScreenshotsOfOneSecondKeepEachOther) {
    const std::filesystem::path folder = dir_ / "shots";
    ASSERT_TRUE(parts->options.PathOption().SetScreenSavePath(folder.string()));
    Open(7);
    Pump();
    TfmBottom* bar = main->Parts().FlashToolBar();
    bar->PrintClick();
    bar->PrintClick();
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        files += entry.path().extension() == ".jpg";
    EXPECT_EQ(files, 2);

    // The name of a second shot in the same second.
    const double now = EncodeDate(2026, 12, 16) + EncodeTime(5, 6, 7, 0);
    const std::string first = TfmBottom::ScreenshotFile(folder.string(), now);
    EXPECT_EQ(first, (folder / "20261216-050607.jpg").string());
    std::ofstream(first).put('x');
    EXPECT_EQ(TfmBottom::ScreenshotFile(folder.string(), now), (folder / "20261216-050607-1.jpg").string());
}

} // namespace
