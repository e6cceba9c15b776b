// The browser host on Qt WebEngine (offscreen) against the maker's
// simulator, with a fake application object: page commands of a trusted
// page reach it and those of the simulator's untrusted address do not; the
// loading panel, the failure panel and its refresh; DownloadInfo held for
// a page until it is ready; command 105 and the one login dialog, which the
// login page closes through 101; and the web pop-up on the fake clock (a failed page is
// never on screen, it moves into view 3000 ms after its page loaded and
// closes after its time, also where the tick count wraps; it is freed once).
#include <gtest/gtest.h>

#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Base/Paths.h"
#include "Platform/Base/Tick.h"
#include "Platform/Flash/FlashPlayer.h"
#include "Platform/Flash/FlashTestSetup.h"
#include "Platform/Flash/ProgramResources.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/Dialogs.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Web/WebEngine.h"
#include "Platform/Win/Messages.h"
#include "support/MakerSim.h"
#include "support/TempDir.h"
#include "uPexFlash.h"
#include "uPexForm.h"
#include "uPexLabel.h"
#include "uPexImage.h"
#include "uPexPanel.h"
#include "uPexSkins.h"
#include "uWebCall.h"
#include "ufmWeb.h"
#include "ufrmLogin.h"
#include "ufrmWebPopup.h"

// Before the test environment makes the QApplication; a Flash player could
// start here, as in the client.
static const std::string gPrepared = Platform::PrepareWebEngine();
static const bool gFlashPrepared = testflash::PrepareFlashPlayers();

// Under the sanitizers: the web engine's own code frees some of its objects
// with a sized delete of another type, and fontconfig keeps its caches.
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libQt6WebEngineCore.so\n";
}

#include "support/VclTestApp.h"

using namespace Platform;

namespace {

class TFakeHost : public IWebCallHost {
public:
    std::vector<std::string> Calls;
    void OnWebLogin(int32_t UserID, const std::string& UserName, const std::string& Token) override {
        Calls.push_back("login " + std::to_string(UserID) + " " + UserName + (Token.empty() ? "" : " token"));
        // What the application object does with a sign-in while the dialog is open.
        EndLoginDialog(mrOk);
    }
    void OpenPageTab(const std::string& Name, const std::string& Url, int64_t GameID) override {
        Calls.push_back("tab " + Name + " " + Url + " " + std::to_string(GameID));
    }
    void HandlePageGameCall(const std::string&) override { Calls.push_back("play"); }
    bool AddFavoriteFromPage(const std::string&) override {
        Calls.push_back("favorite");
        return true;
    }
    void StopDownloadTask(const std::string& Hash, int64_t GameID) override {
        Calls.push_back("stop " + Hash + " " + std::to_string(GameID));
    }
    void DeleteDownloadTask(const std::string& Hash, int64_t GameID) override {
        Calls.push_back("delete " + Hash + " " + std::to_string(GameID));
    }
    void ShowFixedPage(int64_t PageID) override { Calls.push_back("fixed " + std::to_string(PageID)); }
};

class WebFrameTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The profile of the process keeps its folder to the end of the process.
        static testsupport::TempDir dirs;
        SetPathRootsForTesting(dirs.Path() + "/program", dirs.Path() + "/user");
        sim = new lodratest::TMakerSim(
            lodratest::TMakerSimOptions{"", false, {"--untrusted-http", "127.0.0.2:0"}});
        if (!SkinManager()->GetCurrentSkin())
            SkinManager()->SetDefaultSkin("Lodra", std::string(LODRA_SOURCE_DIR) + "/SkinRes");
        SetMessageBoxHandler([](const TMessageBoxRequest&) { return IDOK; });
    }
    static void TearDownTestSuite() {
        SetMessageBoxHandler({});
        delete sim;
        sim = nullptr;
    }

    void SetUp() override {
        ASSERT_EQ(gPrepared, "");
        ASSERT_TRUE(sim->Running());
        sim->Clear();
        sim->Control("/__sim/weblog?clear=1");
        const std::string web = sim->Control("/__sim/web");
        const size_t at = web.find("http://127.0.0.2:");
        ASSERT_NE(at, std::string::npos) << web;
        untrusted = web.substr(at, web.find('"', at) - at);
        TWebSetup setup;
        setup.ApiHost = sim->BaseUrl();
        setup.WebHost = sim->BaseUrl();
        setup.TrustedHosts = TTrustedHosts("127.0.0.1:" + std::to_string(sim->HttpPort()));
        SetWebSetup(setup);
        SetWebCallHost(&host);

        form = new TForm(nullptr);
        form->SetBounds(0, 0, 640, 480);
        form->Show();
        frame = new TfmWeb(form);
        frame->SetParent(form);
        frame->SetAlign(alClient);
        frame->OnPageLoaded = [this](TObject*, const std::string& Url, bool Failed) {
            loads.push_back({Url, Failed});
        };
        frame->OnTitle = [this](TObject*, const std::string& Title) { titles.push_back(Title); };
        // Each page's ReadyNotify, heard after the frame's own handling.
        const TWebReadyEvent own = frame->Site().OnReady;
        frame->Site().OnReady = [this, own](TObject* Sender, bool IsReady) {
            own(Sender, IsReady);
            ++readies;
        };
        // Every ReadyNotify the browser hands over, taken or not.
        const TWebExternalCallEvent bridge = frame->wb1->OnExternalCall;
        frame->wb1->OnExternalCall = [this, bridge](TObject* Sender, const TWebExternalCall& Call) {
            if (Call.Method == TWebExternalCall::wcReadyNotify) ++readyCalls;
            bridge(Sender, Call);
        };
    }
    void TearDown() override {
        delete form;
        SetWebCallHost(nullptr);
        SetWebSetup(TWebSetup{});
    }

    // Loads the page and waits until it said it is ready (the flag itself
    // stays set from an earlier page).
    bool LoadReady(const std::string& Url) {
        const int before = readies;
        frame->Navigate(Url);
        return VclTest::QtLoopUntil([&] { return readies > before; });
    }
    // Loads the page and waits until it called ReadyNotify, whether the
    // frame took the call or not.
    bool LoadUntilReadyCall(const std::string& Url) {
        const int before = readyCalls;
        frame->Navigate(Url);
        return VclTest::QtLoopUntil([&] { return readyCalls > before; });
    }
    size_t Requests(const std::string& Path) {
        size_t n = 0;
        for (const auto& r : sim->Requests())
            if (r.Path == Path) ++n;
        return n;
    }

    static inline lodratest::TMakerSim* sim = nullptr;
    std::string untrusted;
    TFakeHost host;
    TForm* form = nullptr;
    TfmWeb* frame = nullptr;
    std::vector<std::pair<std::string, bool>> loads;
    std::vector<std::string> titles;
    int readies = 0;
    int readyCalls = 0;
};

TEST_F(WebFrameTest, CommandsOfATrustedPageReachTheApplicationObject) {
    const std::string base = sim->BaseUrl();
    struct TCase {
        int Cmd;
        std::string Call;
    };
    const std::vector<TCase> cases = {
        {101, "login 4242 simuser token"},
        {102, "tab 网页游戏 " + base + "/webgames/1001/ 1001"},
        {103, "play"},
        {106, "stop 0123456789abcdef0123456789abcdef 3001"},
        {107, "delete 0123456789abcdef0123456789abcdef 3001"},
        {108, "favorite"},
        {109, "fixed -2"},
    };
    for (const TCase& c : cases) {
        host.Calls.clear();
        ASSERT_TRUE(LoadReady(sim->Url("/__sim/webcall?cmd=" + std::to_string(c.Cmd)))) << c.Cmd;
        // The page's call went before its ReadyNotify, so it has been served by now.
        EXPECT_EQ(host.Calls, std::vector<std::string>{c.Call}) << c.Cmd;
    }
    ASSERT_TRUE(LoadReady(sim->Url("/__sim/webcall?cmd=104&early=1")));
    EXPECT_EQ(titles, (std::vector<std::string>{"", "页面标题"}));
    host.Calls.clear();
    ASSERT_TRUE(LoadReady(sim->Url("/__sim/webcall?cmd=999&param=%7B%7D")));
    EXPECT_TRUE(host.Calls.empty());
}

TEST_F(WebFrameTest, TheUntrustedAddressGetsNothingDoneAndIsNeverReady) {
    for (int cmd : {101, 102, 104, 105, 109}) {
        ASSERT_TRUE(LoadUntilReadyCall(untrusted + "/__sim/webcall?cmd=" + std::to_string(cmd))) << cmd;
        // Let a posted login request (105) run, were there one.
        Application().ProcessMessages();
    }
    EXPECT_TRUE(host.Calls.empty());
    EXPECT_TRUE(titles.empty());
    EXPECT_EQ(LoginDialog(), nullptr);
    // Its ReadyNotify is not taken: it gets no download states.
    EXPECT_EQ(readies, 0);
    EXPECT_FALSE(frame->IsPageReady());

    // Nor is one from a frame inside a trusted page; the page's own is.
    const size_t loaded = loads.size();
    frame->Navigate(sim->Url("/__sim/webcall?cmd=999&param=%7B%7D&ready=0"));
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return loads.size() > loaded; }));
    TWebExternalCall call;
    call.Method = TWebExternalCall::wcReadyNotify;
    call.IsReady = true;
    call.PageUrl = sim->Url("/__sim/webcall");
    call.Origin = sim->BaseUrl();
    call.MainFrame = false;
    frame->wb1->OnExternalCall(frame->wb1, call);
    EXPECT_FALSE(frame->IsPageReady());
    call.MainFrame = true;
    frame->wb1->OnExternalCall(frame->wb1, call);
    EXPECT_TRUE(frame->IsPageReady());
    EXPECT_EQ(readies, 1);
}

TEST_F(WebFrameTest, AFailingPageShowsTheFailurePanelAndRefreshLoadsItAgain) {
    sim->Set("/minihome/", "error", "code=503");
    frame->Navigate(sim->Url("/minihome/?version=1201"));
    EXPECT_TRUE(frame->pnlLoading->Visible());
    EXPECT_EQ(frame->pnlLoading->Left(), (frame->Width() - LoadingPanelWidth) / 2);
    EXPECT_EQ(frame->pnlLoading->Top(), (frame->Height() - LoadingPanelHeight) / 2);
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return !loads.empty(); }));
    EXPECT_TRUE(loads[0].second);
    EXPECT_TRUE(frame->NavigateFailed());
    EXPECT_TRUE(frame->pnlFailure->Visible());
    EXPECT_FALSE(frame->pnlLoading->Visible());
    // The refresh picture sits where the failure picture leaves room for it.
    const auto failure = LoadWebResourcePicture("NAVIGATE_ERROR");
    ASSERT_TRUE(failure);
    EXPECT_EQ(frame->imgRefresh->Left(),
              (frame->Width() - static_cast<int>(failure->GetWidth())) / 2 + RefreshOffsetX);
    EXPECT_EQ(frame->imgRefresh->Top(),
              (frame->Height() - static_cast<int>(failure->GetHeight())) / 2 + RefreshOffsetY);

    sim->Clear();
    const QPoint centre(frame->imgRefresh->Left() + frame->imgRefresh->Width() / 2,
                        frame->imgRefresh->Top() + frame->imgRefresh->Height() / 2);
    QTest::mouseClick(frame->pnlFailure->Widget(), Qt::LeftButton, Qt::NoModifier, centre);
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return loads.size() == 2; }));
    EXPECT_FALSE(loads[1].second);
    EXPECT_EQ(loads[1].first, sim->Url("/minihome/?version=1201"));
    EXPECT_FALSE(frame->pnlFailure->Visible());
    EXPECT_EQ(Requests("/minihome/"), 2u);
}

// The client carries no loading movie: the panel shows its text alone and
// no frame makes a player (an empty one cost three web-engine processes).
TEST_F(WebFrameTest, WithoutTheLoadingMovieThePanelShowsItsTextAndNoPlayerIsMade) {
    ASSERT_TRUE(gFlashPrepared);
    ASSERT_TRUE(FlashSchemesRegistered());
    ASSERT_EQ(FlashPlayerMissing(), "") << "a player could start here";
    ASSERT_FALSE(FindResource(LoadingMovieName, LoadingMovieType));
    EXPECT_FALSE(frame->LoadingMovieLoaded());
    // A frame on screen has its window: the panel's movie would play now.
    frame->HandleNeeded();
    frame->Navigate(sim->Url("/minihome/?version=1201"));
    EXPECT_TRUE(frame->pnlLoading->Visible());
    EXPECT_TRUE(frame->lblLoading->Visible());
    EXPECT_EQ(frame->lblLoading->Caption(), LoadingCaption);
    EXPECT_FALSE(frame->FlashLoading->Visible());
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return !loads.empty(); }));
    frame->Navigate(sim->Url("/minihome/?version=1201"));
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return loads.size() == 2; }));
    EXPECT_FALSE(frame->pnlLoading->Visible());
    EXPECT_FALSE(frame->FlashLoading->CreateTried()) << "no player was made";
    EXPECT_FALSE(frame->FlashLoading->Playing());
    EXPECT_EQ(FlashViewCount(), 0) << "no player's web view, so no web-engine process of one";
}

// A quick download passes through its states before its page has loaded:
// the page gets them once it is ready, in order, a run of one state as its
// last call, and the calls after that at once.
TEST_F(WebFrameTest, DownloadStatesBeforeThePageIsReadyReachItOnceItIs) {
    const auto told = [] {
        std::vector<std::string> out;
        const auto log = nlohmann::json::parse(sim->Control("/__sim/weblog"), nullptr, false);
        if (log.is_object())
            for (const auto& r : log["records"])
                if (r["kind"] == "downloadinfo")
                    out.push_back(r["fields"].value("state", "") + "/" + r["fields"].value("speed", "") +
                                  "/" + r["fields"].value("percent", ""));
        return out;
    };
    frame->CallDownloadInfo(DownloadInfoActive, 0, 0);
    frame->CallDownloadInfo(DownloadInfoUnpacking, 0, 0);
    frame->CallDownloadInfo(DownloadInfoUnpacking, 0, 40);
    frame->CallDownloadInfo(DownloadInfoUnpacked, 0, 100);
    EXPECT_EQ(frame->HeldDownloadInfoCount(), 3u);
    ASSERT_TRUE(LoadReady(sim->Url("/minihome/?version=1201")));
    EXPECT_EQ(frame->HeldDownloadInfoCount(), 0u);
    frame->CallDownloadInfo(DownloadInfoDownloading, 2048, 37.5f);
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return told().size() >= 4; })) << ::testing::PrintToString(told());
    EXPECT_EQ(told(), (std::vector<std::string>{"3/0/0", "5/0/40", "6/0/100", "1/2048/37.5"}));

    // A page that never gets ready keeps the latest states only.
    auto* idle = new TfmWeb(form);
    for (int i = 0; i < static_cast<int>(HeldDownloadInfoLimit) + 8; ++i)
        idle->CallDownloadInfo(i % 2 ? DownloadInfoDownloading : DownloadInfoWaiting, 0,
                               static_cast<float>(i));
    EXPECT_EQ(idle->HeldDownloadInfoCount(), HeldDownloadInfoLimit);
}

TEST_F(WebFrameTest, Command105OpensOneLoginDialogWhichTheLoginPageClosesWithOk) {
    int mostDialogs = 0;
    bool askedAgain = false, submitted = false;
    std::string caption;
    int width = 0, height = 0;
    auto openDialogs = [] {
        int n = 0;
        for (int i = 0; i < Screen().FormCount(); ++i)
            if (dynamic_cast<TfrmLogin*>(Screen().Forms(i))) ++n;
        return n;
    };
    // Runs inside the dialog's modal loop.
    QTimer driver;
    driver.setInterval(10);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        TfrmLogin* dialog = LoginDialog();
        if (!dialog) return;
        if (std::chrono::steady_clock::now() > deadline) {
            dialog->SetModalResult(mrCancel);
            return;
        }
        mostDialogs = std::max(mostDialogs, openDialogs());
        if (!askedAgain) {
            // Asked again while it is open: directly, and as command 105 does.
            askedAgain = true;
            EXPECT_EQ(ShowLoginDialog(), mrNone);
            PostMessage(frame->Handle(), WM_WEBLOGINDIALOG, 0, 0);
            return;
        }
        if (!submitted && dialog->Web()->IsPageReady()) {
            caption = dialog->Caption();
            // The skin's margins grow the form round the client size it was given.
            TPadding& pad = dialog->Padding();
            width = dialog->ClientWidth() - pad.Left() - pad.Right();
            height = dialog->ClientHeight() - pad.Top() - pad.Bottom();
            submitted = true;
            dialog->Web()->wb1->EvaluateInPage(
                "document.forms[0].username.value = '登录用户'; document.forms[0].password.value = 'pw';"
                "document.forms[0].submit(); 0",
                {});
        }
    });
    driver.start();
    ASSERT_TRUE(LoadReady(sim->Url("/__sim/webcall?cmd=105")));
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return submitted && !LoginDialog(); }));
    driver.stop();
    Application().ProcessMessages();
    EXPECT_EQ(mostDialogs, 1);
    EXPECT_EQ(openDialogs(), 0);
    EXPECT_EQ(caption, "用户登录");
    EXPECT_EQ(width, LoginDialogClientWidth);
    EXPECT_EQ(height, LoginDialogClientHeight);
    ASSERT_EQ(host.Calls.size(), 1u);
    EXPECT_EQ(host.Calls[0].rfind("login ", 0), 0u);
    EXPECT_NE(host.Calls[0].find(" 登录用户 token"), std::string::npos) << host.Calls[0];
}

// A second window of its own holding a page, over the main window's pages,
// stays black on X servers without GPU compositing: the dialog is shown inside
// a form on screen, over a shield that takes the mouse from the rest of it,
// and in a window of its own only when its owner is not on screen.
TEST_F(WebFrameTest, TheLoginDialogLiesInsideItsOwnerOnScreenBehindNoOtherWindow) {
    struct TSeen {
        bool inside = false, centred = false, shielded = false;
    } seen;
    const QPoint outside(5, form->ClientHeight() - 5); // on the page frame, beside the dialog
    QTimer driver;
    driver.setInterval(10);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        TfrmLogin* dialog = LoginDialog();
        if (!dialog || !dialog->Visible()) return;
        seen.inside = dialog->Parent() == form && dialog->Widget()->window() == form->Widget();
        seen.centred = dialog->Left() == (form->ClientWidth() - dialog->Width()) / 2 &&
                       dialog->Top() == (form->ClientHeight() - dialog->Height()) / 2;
        QWidget* under = form->Widget()->childAt(outside);
        seen.shielded = under && under != frame->Widget() && !frame->Widget()->isAncestorOf(under);
        EndLoginDialog(mrOk);
    });
    driver.start();
    EXPECT_EQ(ShowLoginDialog(form), mrOk);
    driver.stop();
    EXPECT_TRUE(seen.inside);
    EXPECT_TRUE(seen.centred);
    EXPECT_TRUE(seen.shielded) << "the rest of the form takes no mouse while the dialog is open";
    Application().ProcessMessages();
    QWidget* under = form->Widget()->childAt(outside);
    EXPECT_TRUE(under == frame->Widget() || frame->Widget()->isAncestorOf(under)) << "the shield went with it";
    EXPECT_EQ(LoginDialog(), nullptr);

    // An owner that is not on screen: a window of its own.
    form->Hide();
    bool ownWindow = false;
    QTimer::singleShot(0, [&] {
        TfrmLogin* dialog = LoginDialog();
        ownWindow = dialog && !dialog->Parent() && dialog->Widget()->isWindow();
        EndLoginDialog(mrCancel);
    });
    EXPECT_EQ(ShowLoginDialog(form), mrCancel);
    EXPECT_TRUE(ownWindow);
}

TEST_F(WebFrameTest, TheFailurePicturesComeFromTheProgramsResourcesWhenItHasThem) {
    testsupport::TempDir dir;
    TGPBitmap picture(50, 20);
    ASSERT_EQ(picture.Save(dir / "refresh.png", "image/png"), Ok);
    std::ifstream in(dir / "refresh.png", std::ios::binary);
    std::vector<uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    RegisterResource("REFRESH", "PNG", png);
    RegisterResource("NAVIGATE_ERROR", "PNG", {1, 2, 3});
    auto* other = new TfmWeb(form);
    EXPECT_EQ(other->imgRefresh->Width(), 50);
    EXPECT_EQ(other->imgRefresh->Height(), 20);
    // A resource that is no picture leaves the program's own drawing.
    const auto failure = LoadWebResourcePicture("NAVIGATE_ERROR");
    ASSERT_TRUE(failure);
    EXPECT_GT(failure->GetWidth(), 50u);
    UnregisterResource("REFRESH", "PNG");
    UnregisterResource("NAVIGATE_ERROR", "PNG");
    EXPECT_EQ(LoadWebResourcePicture("OTHER"), nullptr);
    delete other;
}

// --- The web pop-up on the fake clock ------------------------------------------------------

class WebPopupTest : public WebFrameTest, public ::testing::WithParamInterface<uint64_t> {
protected:
    void SetUp() override {
        WebFrameTest::SetUp();
        clock = std::make_unique<TScopedFakeClock>(GetParam());
    }
    void TearDown() override {
        CloseWebPopup();
        Application().ProcessMessages();
        Application().ProcessMessages();
        clock.reset();
        WebFrameTest::TearDown();
    }
    void Advance(uint32_t Ms) {
        clock->clock.Advance(Ms);
        Application().ProcessMessages();
    }
    static bool OutsideDesktop(const TRect& R) {
        const TRect desktop = Screen().DesktopRect();
        return R.Right <= desktop.Left || R.Bottom <= desktop.Top;
    }
    std::unique_ptr<TScopedFakeClock> clock;
};

TEST_P(WebPopupTest, APageThatFailsClosesThePopupWithoutEverShowingIt) {
    sim->Set("/minihome/", "error", "code=500");
    ShowWebPopup(sim->Url("/minihome/?version=1201"), 300, 200, 120000);
    TfrmWebPopup* popup = WebPopup();
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(popup->Visible());
    EXPECT_TRUE(OutsideDesktop(popup->BoundsRect()));
    EXPECT_EQ(popup->Caption(), "提示");
    std::vector<TRect> places;
    auto widget = QPointer<QWidget>(popup->Widget());
    // Closed as soon as the page failed, without the clock moving.
    ASSERT_TRUE(VclTest::QtLoopUntil([&] {
        if (widget) places.push_back(popup->BoundsRect());
        return WebPopup() == nullptr;
    }));
    for (const TRect& r : places)
        EXPECT_TRUE(OutsideDesktop(r));
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return widget.isNull(); }));
}

TEST_P(WebPopupTest, ItMovesIntoViewAfter3000MsAndClosesAfterItsTime) {
    ShowWebPopup(sim->Url("/minihome/?version=1201"), 300, 200, 120000);
    TfrmWebPopup* popup = WebPopup();
    ASSERT_NE(popup, nullptr);
    const TPadding& pad = popup->Padding();
    EXPECT_EQ(popup->Width(), 300 + pad.Left() + pad.Right());
    EXPECT_EQ(popup->Height(), 200 + pad.Top() + pad.Bottom());
    EXPECT_EQ(popup->BoundsRect().Right, Screen().DesktopRect().Left - WebPopupOutsideGap);
    EXPECT_TRUE(popup->WindowExStyle() & WS_EX_TOOLWINDOW);
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return popup->tmr1->Enabled(); }));
    EXPECT_FALSE(popup->Moved());
    Advance(2999);
    EXPECT_TRUE(OutsideDesktop(popup->BoundsRect()));
    Advance(1);
    ASSERT_TRUE(popup->Moved());
    const TRect area = Screen().PrimaryMonitor().WorkareaRect;
    EXPECT_EQ(popup->BoundsRect().Right, area.Right);
    EXPECT_EQ(popup->BoundsRect().Bottom, area.Bottom);
    Advance(119999);
    EXPECT_EQ(WebPopup(), popup);
    auto widget = QPointer<QWidget>(popup->Widget());
    Advance(1);
    EXPECT_EQ(WebPopup(), nullptr);
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return widget.isNull(); }));
}

TEST_P(WebPopupTest, WithoutAShowTimeItStaysAndIsFreedOnceHoweverItIsClosed) {
    ShowWebPopup(sim->Url("/minihome/?version=1201"), 300, 200, 0);
    TfrmWebPopup* popup = WebPopup();
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return popup->tmr1->Enabled(); }));
    Advance(3000);
    EXPECT_TRUE(popup->Moved());
    Advance(10u * 60 * 1000);
    EXPECT_EQ(WebPopup(), popup);

    // Its own close asks for the pop-up to go as well, twice.
    auto widget = QPointer<QWidget>(popup->Widget());
    const TCloseEvent own = popup->OnClose;
    int closes = 0;
    popup->OnClose = [&](TObject* Sender, TCloseAction& Action) {
        ++closes;
        CloseWebPopup();
        own(Sender, Action);
        CloseWebPopup();
    };
    popup->Close();
    CloseWebPopup();
    EXPECT_EQ(WebPopup(), nullptr);
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return widget.isNull(); }));
    EXPECT_EQ(closes, 1);

    // A second pop-up while one is shown reuses it.
    ShowWebPopup(sim->Url("/minihome/?version=1201"), 300, 200, 0);
    TfrmWebPopup* first = WebPopup();
    ShowWebPopup(sim->Url("/__sim/webcall?cmd=104"), 200, 100, 5000);
    EXPECT_EQ(WebPopup(), first);
    EXPECT_EQ(first->ShowTime(), 5000u);
    CloseWebPopup();
    CloseWebPopup();
    EXPECT_EQ(WebPopup(), nullptr);
}

// Tick counts where the 32-bit count and its sign wrap within the waits.
INSTANTIATE_TEST_SUITE_P(Ticks, WebPopupTest,
                         ::testing::Values(uint64_t{1000}, (uint64_t{1} << 31) - 1500,
                                           (uint64_t{1} << 32) - 1500));

} // namespace
