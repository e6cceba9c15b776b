// The player's form, offscreen, with a fake page host and hidden windows of
// this process standing in for the pages and the main client:
// - the frame: the tabs' captions (Name(1), Name(N+1) over the highest N
//   still open, a caption with no number counting 0), the tab of the same
//   game and user selected, games without an id or address opening nothing,
//   texts handed over (505) opened one per queued message and in order, the
//   first show opening its own game and asking the client (401), a tab
//   change giving the pages their size, sound and focus, and the client's
//   codes taken only from the window in slot 0;
// - the frame window: the title band, a double click in it maximising to
//   the monitor's work area and restoring, the pages silent while it is
//   minimised, and the strip's hint following the tab under the mouse;
// - the frame's extras: a favourite sent to the client once (403), the logo
//   menu's five newest history entries, newest first, a favourite entry
//   played by the client (404), and closing the other tabs, which asks
//   only with more than two and tells the client when the question is
//   switched off (405); the right button in the title band opening the
//   management menu, and the tip window following the frame;
// - the page: its window reported to the frame (600), the sound switch
//   muting the page, full-screen state, and 601 as it goes.
#include "NBWebGame/main.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCursor>
#include <QImage>
#include <QTest>
#include <QWindow>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "NBWebGame/uFrameExtras.h"
#include "NBWebGame/uPlayerValues.h"
#include "NBWebGame/ufrmPrompt.h"
#include "NBWebGame/ufrmWebToolTip.h"
#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Tick.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/Menus.h"
#include "Platform/Web/WebBrowser.h"
#include "Platform/Web/WebEngine.h"
#include "Platform/Win/Messages.h"
#include "support/ClientIsolation.h"
#include "support/TempDir.h"
#include "uGlobalFunc.h"
#include "uPexButton.h"
#include "uPexPanel.h"
#include "uPexPopupMenu.h"
#include "uPexSkins.h"
#include "uPexTab.h"
#include "uShareMem.h"
#include "uWebCall.h"

// Before the test environment makes the QApplication.
static const std::string gPrepared = Platform::PrepareWebEngine();
// The shared window block of the tests' own object root, before any window.
static const auto* const gIsolation =
    ::testing::AddGlobalTestEnvironment(new testsupport::TClientIsolation("player-gui"));

extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libQt6WebEngineCore.so\n";
}

#include "support/VclTestApp.h"

using namespace NBWebGame;
using Platform::HWND;

namespace {

class TFakeHost : public IPageHost {
public:
    pid_t StartPageProcess(const std::string& Text) override {
        Texts.push_back(Text);
        return getpid();
    }
    void ReportGameStart(int64_t) override {}
    void ReportPlayTime(uint32_t, int64_t) override {}
    std::vector<std::string> Texts;
};

// A hidden window that records the copied data it gets.
struct TRecorder {
    struct TReceived {
        uintptr_t Code;
        std::string Data;
        HWND Sender;
    };
    TRecorder() {
        Handle = Platform::AllocateHWnd([this](Platform::UINT Msg, Platform::WPARAM W, Platform::LPARAM L) {
            if (Msg != Platform::WM_COPYDATA) return Platform::LRESULT{0};
            const auto* cds = reinterpret_cast<const Platform::COPYDATASTRUCT*>(L);
            Received.push_back({cds->dwData, std::string(static_cast<const char*>(cds->lpData), cds->cbData),
                                static_cast<HWND>(W)});
            return CopyDataAnswer;
        });
    }
    ~TRecorder() { Platform::DeallocateHWnd(Handle); }
    std::vector<uintptr_t> Codes() const {
        std::vector<uintptr_t> codes;
        for (const auto& r : Received)
            codes.push_back(r.Code);
        return codes;
    }
    HWND Handle = 0;
    std::vector<TReceived> Received;
};

std::string Int32Bytes(int32_t Value) {
    return std::string(reinterpret_cast<const char*>(&Value), sizeof Value);
}

Platform::LRESULT Send(HWND To, HWND From, uintptr_t Code, const std::string& Data = "") {
    return SendCopyData(To, From, Code, static_cast<uint32_t>(Data.size()), Data.data());
}

class FrameTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Once per program: the skin manager takes one default skin (a
        // repeated run sets the suite up again).
        static const bool loaded = [] {
            SkinManager()->SetDefaultSkin(PlayerSkinRoot(), std::string(LODRA_SOURCE_DIR) + "/SkinRes");
            return true;
        }();
        (void)loaded;
    }
    static const char* PlayerSkinRoot() { return "DaZarEvid"; }

    void SetUp() override {
        Platform::SetPathRootsForTesting(dirs.Path(), dirs.Path());
        WriteSharedWindow(&TSharedWindowBlock::MainWindow, client.Handle);
        WriteSharedWindow(&TSharedWindowBlock::PlayerWindow, 0);
        TPlayerArguments own;
        own.GameID = 1001;
        own.Name = "星海弹珠";
        own.Url = "http://sim/webgames/1001/index.html";
        own.UserID = 7;
        frame = new TfrmMain(nullptr, own, false, &host, nullptr, MakeExtras());
        frame->AfterConstruction();
    }
    virtual std::unique_ptr<TFrameExtras> MakeExtras() { return nullptr; }
    void TearDown() override {
        delete frame;
        Platform::SetPathRootsForTesting("", "");
    }

    // The page of a tab reports its window, as its process would.
    void Report(int Tab, const TRecorder& Page) {
        const TPageInfo* info = frame->PageInfo(Tab);
        ASSERT_NE(info, nullptr);
        Send(frame->PageManager()->Handle(), Page.Handle, cdPageWindow, Int32Bytes(info->Page->PageID()));
        ASSERT_EQ(info->Page->PageWindow(), Page.Handle);
    }
    // The first show opens the frame's own game; its tab goes again.
    void ShowWithoutTabs() {
        frame->Show();
        ASSERT_EQ(frame->TabCount(), 1);
        ClosedByItsProcess(0);
        ASSERT_EQ(frame->TabCount(), 0);
    }
    void ClosedByItsProcess(int Tab) {
        const int32_t id = frame->PageInfo(Tab)->Page->PageID();
        frame->PageManager()->ClosePageByID(id);
        Send(frame->PageManager()->Handle(), 0, cdPageClosed, Int32Bytes(id));
    }
    // A point of the title band where no control lies: under the buttons
    // of the web host's pages (when the extras make them), which are
    // shorter than the band.
    Platform::TPoint BandPoint() const { return {frame->Width() - 140, FrameBandHeight - 3}; }
    std::vector<std::string> Captions() const {
        std::vector<std::string> captions;
        for (int i = 0; i < frame->TabCount(); ++i)
            captions.push_back(frame->TabCaption(i));
        return captions;
    }
    void Open(const std::string& Name, int64_t GameID, int32_t UserID, const std::string& Url = "http://u/") {
        frame->OpenGamePage(Name, Url, GameID, "", "", "", "", UserID);
    }

    testsupport::TempDir dirs;
    TFakeHost host;
    TRecorder client;
    TfrmMain* frame = nullptr;
};

} // namespace

TEST_F(FrameTest, TabsAreCaptionedNumberedAndSelectedByGameAndUser) {
    ShowWithoutTabs();
    Open("A", 1, 7);
    Open("A", 1, 7);
    EXPECT_EQ(Captions(), (std::vector<std::string>{"A(1)"})) << "the same game and user selects its tab";
    Open("A", 1, 8);
    Open("B", 2, 7);
    Open("A(z)", 3, 7);
    EXPECT_EQ(Captions(), (std::vector<std::string>{"A(1)", "A(2)", "B(1)", "A(z)(1)"}));
    EXPECT_EQ(frame->CurrentTab(), 3);
    Open("A", 1, 7);
    EXPECT_EQ(frame->CurrentTab(), 0);

    // With A(2) open and A(1) closed the next is A(3).
    ClosedByItsProcess(0);
    EXPECT_EQ(Captions(), (std::vector<std::string>{"A(2)", "B(1)", "A(z)(1)"}));
    Open("A", 1, 9);
    EXPECT_EQ(Captions().back(), "A(3)");
    // Only "A(z)(1)" is left for A: no number between its brackets counts 0.
    ClosedByItsProcess(0);
    ClosedByItsProcess(2);
    Open("A", 1, 7);
    EXPECT_EQ(Captions(), (std::vector<std::string>{"B(1)", "A(z)(1)", "A(1)"}));

    // No id or no address: nothing, not even history.
    const int history = frame->History().Count();
    Open("C", 0, 7);
    Open("C", 4, 7, "");
    EXPECT_EQ(frame->TabCount(), 3);
    EXPECT_EQ(frame->History().Count(), history);
    EXPECT_EQ(frame->History().GetItem(history - 1)->GameID, 1);

    // Each page process got its own argument text.
    ASSERT_FALSE(host.Texts.empty());
    EXPECT_NE(host.Texts.back().find(
                  "child:1|parent:" + std::to_string(frame->PageInfo(2)->HostPanel->Handle()) + "|"),
              std::string::npos)
        << host.Texts.back();
}

TEST_F(FrameTest, TheFirstShowOpensItsGameAndAsksTheClientAndTextsHandedOverOpenInOrder) {
    frame->Show();
    EXPECT_EQ(Captions(), (std::vector<std::string>{"星海弹珠(1)"}));
    ASSERT_EQ(client.Codes(), (std::vector<uintptr_t>{cdPlayerQuery}));
    EXPECT_EQ(client.Received[0].Sender, frame->Handle());
    EXPECT_EQ(ReadSharedWindow(&TSharedWindowBlock::PlayerWindow), frame->Handle());

    for (const char* text : {"gid:2|name:B|url:http://b/|userid:7|", "", "gid:3|name:C|url:http://c/|"})
        EXPECT_EQ(Send(frame->Handle(), 0, cdOpenInFrame, CopyDataTextBytes(text)), CopyDataAnswer);
    EXPECT_EQ(frame->QueuedTexts(), 2u);
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return frame->QueuedTexts() == 0 && frame->TabCount() == 3; }));
    EXPECT_EQ(Captions(), (std::vector<std::string>{"星海弹珠(1)", "B(1)", "C(1)"}));
}

TEST_F(FrameTest, ATabChangeGivesThePagesTheirSizeSoundAndFocus) {
    ShowWithoutTabs();
    Open("A", 1, 7);
    Open("B", 2, 7);
    TRecorder a, b;
    // A page that reports its window learns the state of its tab: B shows, A does not.
    Report(0, a);
    Report(1, b);
    EXPECT_EQ(a.Codes(), (std::vector<uintptr_t>{cdPageResize, cdPageSoundOff}));
    EXPECT_EQ(b.Codes(), (std::vector<uintptr_t>{cdPageResize, cdPageSoundOn, cdPageFocus}));
    a.Received.clear();
    b.Received.clear();
    frame->tbList->SetTabIndex(0);
    const Platform::TWinControl* panel = frame->PageInfo(0)->HostPanel;
    EXPECT_TRUE(panel->Visible());
    EXPECT_FALSE(frame->PageInfo(1)->HostPanel->Visible());
    EXPECT_EQ(a.Codes(), (std::vector<uintptr_t>{cdPageResize, cdPageSoundOn, cdPageFocus}));
    const int32_t size[2] = {panel->Width(), panel->Height()};
    EXPECT_EQ(a.Received[0].Data, std::string(reinterpret_cast<const char*>(size), 8));
    EXPECT_GT(size[0], 0);
    EXPECT_EQ(b.Codes(), (std::vector<uintptr_t>{cdPageResize, cdPageSoundOff}));

    // A muted page stays silent when it shows; the boss key silences all.
    frame->ToggleActivePageMute();
    EXPECT_EQ(a.Codes().back(), cdPageSoundOff);
    frame->tbList->SetTabIndex(1);
    frame->tbList->SetTabIndex(0);
    EXPECT_EQ(a.Codes().back(), cdPageFocus);
    EXPECT_EQ(a.Codes()[a.Codes().size() - 2], cdPageSoundOff);
    frame->ToggleActivePageMute();
    EXPECT_EQ(a.Codes().back(), cdPageSoundOn);
    Send(frame->Handle(), client.Handle, cdBossHide, std::string(1, '\1'));
    EXPECT_TRUE(frame->BossHidden());
    EXPECT_EQ(a.Codes().back(), cdPageSoundOff);
    EXPECT_EQ(b.Codes().back(), cdPageSoundOff);
}

TEST_F(FrameTest, TheClientsCodesCountOnlyFromSlotZero) {
    TRecorder stranger;
    const std::string games =
        CopyDataTextBytes("{\"gid\":5,\"name\":\"E\",\"url\":\"http://e/\",\"pay\":\"p\"}\r\nnot json\r\n"
                          "{\"gid\":\"6\",\"name\":\"F\",\"url\":\"http://f/\"}\r\n");
    Send(frame->Handle(), stranger.Handle, cdFavoriteWebGames, games);
    Send(frame->Handle(), 0, cdFavoriteWebGames, games);
    EXPECT_EQ(frame->Favorites().Count(), 0);
    Send(frame->Handle(), client.Handle, cdFavoriteWebGames, games);
    ASSERT_EQ(frame->Favorites().Count(), 2);
    EXPECT_EQ(frame->Favorites().Find(5)->Pay, "p");
    Send(frame->Handle(), client.Handle, cdRemoveFavorite, CopyDataTextBytes("{\"gid\":5}"));
    EXPECT_EQ(frame->Favorites().Count(), 1);
    Send(frame->Handle(), client.Handle, cdMyWebGames,
         CopyDataTextBytes("{\"gid\":7,\"name\":\"G\",\"url\":\"u\"}"));
    EXPECT_NE(frame->History().Find(7), nullptr);

    Send(frame->Handle(), stranger.Handle, cdScreenSavePath, CopyDataTextBytes("/tmp/x"));
    EXPECT_EQ(frame->SnapshotFolder(), "");
    Send(frame->Handle(), client.Handle, cdScreenSavePath, CopyDataTextBytes("/tmp/shots"));
    EXPECT_EQ(frame->SnapshotFolder(), "/tmp/shots/");
    Send(frame->Handle(), client.Handle, cdCloseTabTip, std::string(1, '\1'));
    EXPECT_TRUE(frame->GetWebGameOptions().Prompt().CloseTabPrompt);
    Send(frame->Handle(), client.Handle, cdCloseTabTip, std::string(1, '\0'));
    Send(frame->Handle(), client.Handle, cdCloseTabTip, std::string(1, '\1'));
    EXPECT_FALSE(frame->GetWebGameOptions().Prompt().CloseTabPrompt);
    Send(frame->Handle(), client.Handle, cdCloseTabTip, "");
    EXPECT_FALSE(frame->BossHidden());
}

TEST_F(FrameTest, TheTitleBandIsTheFramesWidthAboveThePageArea) {
    frame->Show();
    const int l = frame->Left(), t = frame->Top(), r = l + frame->Width();
    const int pageTop = frame->pnlMain->ClientOrigin().Y;
    ASSERT_EQ(pageTop, t + FrameBandHeight);
    const struct {
        int X, Y;
        bool In;
    } cases[] = {
        {l, t, true},          {r - 1, pageTop - 1, true}, {l + 50, pageTop, false},
        {l - 1, t + 5, false}, {r, t + 5, false},          {l + 50, t - 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frame->IsInTitleArea(c.X, c.Y), c.In) << c.X - l << "," << c.Y - t;
}

TEST_F(FrameTest, ADoubleClickInTheTitleBandMaximisesToTheWorkAreaAndAgainRestores) {
    ShowWithoutTabs();
    const Platform::TMonitor monitor = Platform::Screen().MonitorFromWindow(frame);
    const Platform::TRect work = monitor.WorkareaRect;
    Platform::MINMAXINFO info;
    EXPECT_EQ(frame->Perform(Platform::WM_GETMINMAXINFO, 0, reinterpret_cast<Platform::LPARAM>(&info)), 0);
    EXPECT_EQ(info.ptMaxPosition, Platform::TPoint(work.Left - monitor.Left(), work.Top - monitor.Top()));
    EXPECT_EQ(info.ptMaxSize, Platform::TPoint(work.Width(), work.Height()));

    const Platform::TRect normal = frame->BoundsRect();
    ASSERT_NE(normal, work);
    const auto doubleClick = [&](Platform::TPoint At) {
        const Platform::TPoint screen = frame->ClientToScreen(At);
        QCursor::setPos(screen.X, screen.Y);
        frame->Perform(Platform::WM_LBUTTONDBLCLK, Platform::MK_LBUTTON, Platform::MAKELPARAM(At.X, At.Y));
    };
    doubleClick({frame->Width() / 2, frame->Height() - 1});
    EXPECT_FALSE(frame->btnMaximize->Checked()) << "below the band nothing happens";
    EXPECT_EQ(frame->BoundsRect(), normal);

    doubleClick(BandPoint());
    EXPECT_TRUE(frame->btnMaximize->Checked());
    EXPECT_EQ(frame->btnMaximize->Hint(), "还原");
    EXPECT_EQ(frame->WindowState(), Platform::wsMaximized);
    EXPECT_TRUE(VclTest::QtLoopUntil([&] { return frame->BoundsRect() == work; }))
        << frame->Left() << "," << frame->Top() << " " << frame->Width() << "x" << frame->Height();
    EXPECT_EQ(frame->pnlMain->Width(), work.Width() - 2 * FrameEdge) << "the page area follows";

    doubleClick(BandPoint());
    EXPECT_FALSE(frame->btnMaximize->Checked());
    EXPECT_EQ(frame->btnMaximize->Hint(), "最大化");
    EXPECT_EQ(frame->WindowState(), Platform::wsNormal);
    EXPECT_TRUE(VclTest::QtLoopUntil([&] { return frame->BoundsRect() == normal; }))
        << frame->Left() << "," << frame->Top() << " " << frame->Width() << "x" << frame->Height();
}

TEST_F(FrameTest, MinimisedThePagesAreSilentAndRestoredTheyPlayAgain) {
    ShowWithoutTabs();
    Open("A", 1, 7);
    TRecorder a;
    Report(0, a);
    a.Received.clear();
    frame->Perform(Platform::WM_SYSCOMMAND, Platform::SC_MINIMIZE, 0);
    EXPECT_EQ(a.Codes(), (std::vector<uintptr_t>{cdPageSoundOff}));
    frame->Perform(Platform::WM_SYSCOMMAND, Platform::SC_RESTORE, 0);
    EXPECT_EQ(a.Codes(), (std::vector<uintptr_t>{cdPageSoundOff, cdPageSoundOn}));
}

// The mouse goes where the cursor is put, as Qt delivers it; the strip's
// own delay runs on the tick clock, here across its wrap.
TEST_F(FrameTest, TheStripsHintIsTheCaptionOfTheTabUnderTheMouse) {
    ShowWithoutTabs();
    Open("A", 1, 7);
    Open("B", 2, 7);
    Platform::TScopedFakeClock clock((uint64_t{1} << 32) - 150);
    TPexTabControl* strip = frame->tbList;
    int step = 0; // each move goes to a new point, as a mouse does
    const auto cursorTo = [](Platform::TPoint Screen) {
        QCursor::setPos(Screen.X, Screen.Y);
        QCoreApplication::processEvents();
    };
    const auto moveTo = [&](int Tab) {
        const Platform::TGPRect r = strip->GetTabRect(Tab);
        const Platform::TPoint at(r.X + r.Width / 2 + (++step % 3), r.Height / 2);
        cursorTo(strip->ClientToScreen(at));
        return at;
    };
    const auto rest = [&] {
        clock.clock.Advance(TPexTabControl::kHintDelay);
        Platform::Application().ProcessMessages();
    };
    const auto shown = [] {
        Platform::TApplication& app = Platform::Application();
        return app.HintShowing() ? app.HintWindow()->Caption() : std::string("(none)");
    };

    moveTo(0);
    ASSERT_EQ(frame->HintTab(), 0);
    rest();
    EXPECT_EQ(shown(), "A(1)");
    moveTo(1);
    EXPECT_EQ(frame->HintTab(), 1);
    EXPECT_EQ(shown(), "(none)") << "the hint of the tab left goes at once";
    rest();
    EXPECT_EQ(shown(), "B(1)");
    moveTo(1);
    rest();
    EXPECT_EQ(shown(), "B(1)") << "the same tab, the same hint";

    // Pressing hides the hint, and one still waiting does not come up under the press.
    const Platform::TPoint at = moveTo(1);
    strip->Perform(Platform::WM_LBUTTONDOWN, Platform::MK_LBUTTON, Platform::MAKELPARAM(at.X, at.Y));
    EXPECT_EQ(shown(), "(none)");
    rest();
    EXPECT_EQ(shown(), "(none)");
    strip->Perform(Platform::WM_LBUTTONUP, 0, Platform::MAKELPARAM(at.X, at.Y));

    // Leaving cancels it and forgets the tab; coming back between the tabs,
    // the strip shows no stale caption.
    moveTo(0);
    rest();
    EXPECT_EQ(shown(), "A(1)");
    cursorTo(frame->ClientToScreen(BandPoint()));
    EXPECT_EQ(shown(), "(none)");
    EXPECT_EQ(frame->HintTab(), -1);
    rest();
    EXPECT_EQ(shown(), "(none)");
    const Platform::TGPRect first = strip->GetTabRect(0);
    cursorTo(strip->ClientToScreen(Platform::TPoint(first.X + first.Width, first.Height / 2)));
    clock.clock.Advance(Platform::Application().HintPause);
    Platform::Application().ProcessMessages();
    EXPECT_EQ(shown(), "(none)");
    moveTo(1);
    rest();
    EXPECT_EQ(shown(), "B(1)");
}

// --- The frame's extras --------------------------------------------------------------------

namespace {

class FrameExtrasTest : public FrameTest {
protected:
    std::unique_ptr<TFrameExtras> MakeExtras() override {
        TFrameExtrasSetup setup;
        setup.DataFolder = dirs.Path() + "/";
        return std::make_unique<TPlayerFrameExtras>(setup);
    }
    void TearDown() override {
        SetPromptRunnerForTesting(nullptr);
        FrameTest::TearDown();
    }
    TPlayerFrameExtras& Extras() { return static_cast<TPlayerFrameExtras&>(frame->Extras()); }
    // The captions of the logo menu's history entries, as shown.
    std::vector<std::string> HistoryEntries() {
        Extras().MainMenuPopup();
        Platform::TMenuItem* items = Extras().pmMainMenu->Items();
        std::vector<std::string> captions;
        for (int i = items->IndexOf(Extras().miN1) + 1; i < items->IndexOf(Extras().miN2); ++i)
            captions.push_back(items->Items(i)->Caption());
        return captions;
    }
};

} // namespace

TEST_F(FrameExtrasTest, AFavouriteGoesToTheClientOnceAndTheLogoMenuListsTheNewestGamesFirst) {
    ShowWithoutTabs();
    Open("A", 1, 7);
    Open("B", 2, 7);
    client.Received.clear();
    EXPECT_TRUE(Extras().AddTabToFavorites(0));
    EXPECT_FALSE(Extras().AddTabToFavorites(0)) << "already a favourite: nothing is sent again";
    EXPECT_FALSE(Extras().AddTabToFavorites(5));
    ASSERT_EQ(client.Codes(), (std::vector<uintptr_t>{cdAddFavorite}));
    const int64_t id = 1;
    EXPECT_EQ(client.Received[0].Data, std::string(reinterpret_cast<const char*>(&id), sizeof id));
    EXPECT_EQ(client.Received[0].Sender, frame->Handle());
    ASSERT_NE(frame->Favorites().Find(1), nullptr);

    // Seven games in the history (the frame's own first): the five newest show, newest first.
    for (int64_t game = 3; game <= 7; ++game)
        Open(std::string(1, static_cast<char>('A' + game - 1)), game, 7);
    EXPECT_EQ(HistoryEntries(), (std::vector<std::string>{"G", "F", "E", "D", "C"}));
    EXPECT_EQ(HistoryEntries().size(), 5u) << "a second opening replaces the entries";
    ASSERT_EQ(Extras().miFavor->Count(), 1);
    EXPECT_EQ(Extras().miFavor->Items(0)->Caption(), "A");
    // With a client, an entry asks the client to play it (404).
    client.Received.clear();
    Extras().miFavor->Items(0)->Click();
    EXPECT_EQ(client.Codes(), (std::vector<uintptr_t>{cdPlayGame}));
}

// A tab's shortcut starts the client on its game: a file name without the
// characters a file name cannot hold, the game's icon made from its picture.
TEST_F(FrameExtrasTest, ATabsShortcutStartsTheClientOnItsGameWithTheGamesIcon) {
    const std::string home = dirs.Path() + "/home";
    std::filesystem::create_directories(home + "/Desktop");
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", home.c_str(), 1);
    ShowWithoutTabs();
    Open("..星/海:弹*珠", 41, 7);
    Open("无图", 42, 7);
    // Game 41 has a picture in the cache; game 42 has none.
    std::filesystem::create_directories(dirs.Path() + "/jpgs");
    {
        QImage picture(10, 10, QImage::Format_RGB32);
        picture.fill(Qt::red);
        ASSERT_TRUE(picture.save(QString::fromStdString(dirs.Path() + "/jpgs/41.jpg"), "JPG"));
    }

    EXPECT_FALSE(Extras().CreateDesktopShortcut(5)) << "no such tab";
    ASSERT_TRUE(Extras().CreateDesktopShortcut(0));
    const std::string link = Extras().LastShortcutFile();
    EXPECT_EQ(std::filesystem::path(link).parent_path(), std::filesystem::path(home + "/Desktop"));
    EXPECT_EQ(std::filesystem::path(link).stem().string(), "星海弹珠");
    std::string target, arguments;
    ASSERT_TRUE(ReadShortcut(link, target, arguments));
    EXPECT_EQ(target, Platform::ProgramDir() + Platform::NativeProgramName("Lodra"));
    EXPECT_NE(arguments.find("id:41"), std::string::npos) << arguments;
    EXPECT_NE(arguments.find("type:5"), std::string::npos) << arguments;
    std::string entry;
    ASSERT_TRUE(Platform::ReadWholeFile(link, entry));
    EXPECT_NE(entry.find("Icon=" + dirs.Path() + "/jpgs/41.ico"), std::string::npos) << entry;
    EXPECT_TRUE(std::filesystem::exists(dirs.Path() + "/jpgs/41.ico"));

    ASSERT_TRUE(Extras().CreateDesktopShortcut(1));
    ASSERT_TRUE(Platform::ReadWholeFile(Extras().LastShortcutFile(), entry));
    EXPECT_NE(entry.find("Icon=" + Platform::ProgramDir() + "Images/DefaultIco.ico"), std::string::npos) << entry;

    if (oldHome)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
}

TEST_F(FrameExtrasTest, ClosingTheOtherTabsAsksOnlyWithMoreThanTwoAndTicksOffThePromptForTheClient) {
    ShowWithoutTabs();
    Open("A", 1, 7);
    Open("B", 2, 7);
    int asked = 0;
    TPromptAnswer answer{false, false};
    SetPromptRunnerForTesting([&](TfrmPrompt& Prompt) {
        ++asked;
        EXPECT_EQ(Prompt.Caption(), "关闭确认");
        return answer;
    });
    const auto closed = [&](int Tab) { return frame->PageInfo(Tab)->Page->Closed(); };
    Extras().CloseOtherTabs(1);
    EXPECT_EQ(asked, 0) << "two tabs: no question";
    EXPECT_TRUE(closed(0));
    EXPECT_FALSE(closed(1));
    EXPECT_EQ(frame->CurrentTab(), 1);

    Open("C", 3, 7);
    Open("D", 4, 7);
    client.Received.clear();
    Extras().CloseOtherTabs(2);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(closed(1)) << "cancelled: every tab stays";
    answer = {true, true};
    Extras().CloseOtherTabs(2);
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(closed(1));
    EXPECT_FALSE(closed(2));
    EXPECT_TRUE(closed(3));
    EXPECT_FALSE(frame->GetWebGameOptions().Prompt().CloseTabPrompt);
    ASSERT_EQ(client.Codes(), (std::vector<uintptr_t>{cdSetCloseTabTip}));
    EXPECT_EQ(client.Received[0].Data, std::string(1, '\0'));
}

TEST_F(FrameExtrasTest, TheRightButtonReleasedInTheTitleBandOpensTheManagementMenuAtTheCursor) {
    ShowWithoutTabs();
    TPexPopupMenu* menu = Extras().pmManagement;
    const auto release = [&](Platform::TPoint At) {
        frame->Perform(Platform::WM_RBUTTONUP, 0, Platform::MAKELPARAM(At.X, At.Y));
    };
    release({BandPoint().X, FrameBandHeight});
    EXPECT_FALSE(menu->IsOpen()) << "at the page area's top: no menu";
    EXPECT_EQ(OpenPexPopupMenu(), nullptr);
    release(BandPoint());
    ASSERT_TRUE(menu->IsOpen());
    EXPECT_EQ(OpenPexPopupMenu(), menu);
    EXPECT_EQ(menu->PopupPoint(), frame->ClientToScreen(BandPoint()));
    menu->CloseMenu();
    EXPECT_TRUE(VclTest::QtLoopUntil([&] { return !menu->IsOpen() && OpenPexPopupMenu() == nullptr; }));
}

TEST_F(FrameExtrasTest, TheTipWindowFollowsTheFrameWhereverItGoes) {
    frame->Show();
    TfrmWebToolTip* tip = WebToolTipWindow();
    ASSERT_NE(tip, nullptr);
    ASSERT_TRUE(tip->Visible());
    const auto pageCorner = [&] {
        return frame->pnlMain->ClientToScreen(
            Platform::Point(frame->pnlMain->Width(), frame->pnlMain->Height()));
    };
    EXPECT_EQ(tip->BoundsRect().BottomRight(), pageCorner());
    // Moved only: the page area keeps its size.
    frame->SetBounds(frame->Left() + 37, frame->Top() + 23, frame->Width(), frame->Height());
    EXPECT_EQ(tip->BoundsRect().BottomRight(), pageCorner()) << "moved";
    frame->SetBounds(frame->Left() - 50, frame->Top() - 10, frame->Width() + 60, frame->Height() + 40);
    EXPECT_EQ(tip->BoundsRect().BottomRight(), pageCorner()) << "moved and sized";
}

// A click as the desktop delivers it, at the middle of the control's box.
void ClickBox(const Platform::TControl* Control) {
    QWindow* window = Control->Parent()->Widget()->window()->windowHandle();
    ASSERT_NE(window, nullptr);
    const Platform::TPoint p = Control->ClientToScreen(Platform::TPoint(6, Control->Height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, {}, window->mapFromGlobal(QPoint(p.X, p.Y)));
}

void ClickCentre(const Platform::TControl* Control) {
    QWindow* window = Control->Parent()->Widget()->window()->windowHandle();
    ASSERT_NE(window, nullptr);
    const Platform::TPoint p = Control->ClientToScreen(Platform::TPoint(Control->Width() / 2, Control->Height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, {}, window->mapFromGlobal(QPoint(p.X, p.Y)));
}

TEST_F(FrameExtrasTest, TheTipsBoxTicksOnAClickAndClosingTheTipTickedEndsTheTips) {
    frame->Show();
    TfrmWebToolTip* tip = WebToolTipWindow();
    ASSERT_NE(tip, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(tip->Widget()));
    TWebGamePromptOption& prompt = frame->GetWebGameOptions().Prompt();
    ASSERT_TRUE(prompt.DoToolTip);
    ASSERT_LT(prompt.ToolTipTime, WebToolTipLastTime) << "only the box can end the tips here";
    for (bool ticked : {true, false, true}) {
        ClickBox(tip->btnNotTip);
        EXPECT_EQ(tip->btnNotTip->Checked(), ticked);
    }
    ClickCentre(tip->btnClose);
    EXPECT_FALSE(prompt.DoToolTip);
    EXPECT_EQ(WebToolTipWindow(), nullptr);

    // The prompt's " 下次不再提醒" ticks on a click as well.
    TfrmPrompt ask(nullptr, "关闭所有标签？", "退出程序");
    ask.AfterConstruction();
    ask.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(ask.Widget()));
    ClickBox(ask.btnNoPrompt);
    EXPECT_TRUE(ask.btnNoPrompt->Checked());
}

// --- The page ------------------------------------------------------------------------------

TEST(PageTest, ThePageReportsItsWindowFollowsTheSoundSwitchAndSaysWhenItGoes) {
    ASSERT_EQ(gPrepared, "");
    testsupport::TempDir dirs;
    Platform::SetPathRootsForTesting(dirs.Path(), dirs.Path());
    TRecorder frameWindow; // the page's parent and its callback
    TPlayerArguments a;
    a.Child = true;
    a.Parent = frameWindow.Handle;
    a.Callback = frameWindow.Handle;
    a.PageID = 4;
    a.GameID = 1001;
    a.Url = "about:blank";
    const TTrustedHosts trusted("127.0.0.1:1");
    auto* page = new TfrmMain(nullptr, a, true, nullptr, &trusted);
    page->AfterConstruction();
    ASSERT_NE(page->Browser(), nullptr);
    ASSERT_EQ(frameWindow.Codes(), (std::vector<uintptr_t>{cdPageWindow}));
    EXPECT_EQ(frameWindow.Received[0].Data, Int32Bytes(4));
    EXPECT_EQ(frameWindow.Received[0].Sender, page->Handle());
    EXPECT_TRUE(SoundOn);
    EXPECT_FALSE(page->Browser()->AudioMuted());

    const HWND from = frameWindow.Handle;
    EXPECT_EQ(Send(page->Handle(), from, cdPageSoundOff), CopyDataAnswer);
    EXPECT_FALSE(SoundOn);
    EXPECT_TRUE(page->Browser()->AudioMuted());
    Send(page->Handle(), from, cdPageSoundOn);
    EXPECT_TRUE(SoundOn);
    EXPECT_FALSE(page->Browser()->AudioMuted());
    Send(page->Handle(), from, cdPageFullScreenOn);
    EXPECT_TRUE(page->InFullScreen());
    Send(page->Handle(), from, cdPageFullScreenOff);
    EXPECT_FALSE(page->InFullScreen());
    Send(page->Handle(), from, cdPageResize, "\x01"); // too short: nothing
    Send(page->Handle(), from, cdPageClose);
    EXPECT_FALSE(page->Visible());
    // Once closing, it takes no more orders.
    Send(page->Handle(), from, cdPageSoundOff);
    EXPECT_TRUE(SoundOn);

    delete page;
    EXPECT_EQ(frameWindow.Codes(), (std::vector<uintptr_t>{cdPageWindow, cdPageClosed}));
    EXPECT_EQ(frameWindow.Received[1].Data, Int32Bytes(4));
    EXPECT_EQ(frameWindow.Received[1].Sender, 0u);
    Platform::SetPathRootsForTesting("", "");
}
