// The main window on the offscreen platform with parts of the test's own
// (page and game frames that only record what they are asked): tab ids and
// the id counter, a page tab that turns into its game's tab, which tab is
// selected after a close, which games pause when, the logo menu's played
// games and favourites, the advertising line's rotation on the fake clock
// (also across the wraps of the tick count), the download states told to a
// page, the close button's choices, the tool tip's one show per run, the
// copied data of a second start, the pending start of an argument text and
// the system commands.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "Platform/Base/Tick.h"
#include "Platform/Vcl/Dialogs.h"
#include "Platform/Win/Messages.h"
#include "support/TempDir.h"
#include "support/VclTestApp.h"
#include "support/WindowBlock.h"
#include "uGlobalFunc.h"
#include "uGlobalManager.h"
#include "uMainWindowParts.h"
#include "uOptions.h"
#include "uPexButton.h"
#include "uPexLabel.h"
#include "uPexPopupMenu.h"
#include "uPexTab.h"
#include "uQXLog.h"
#include "uShareMem.h"
#include "ufrmMain.h"

using namespace Platform;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

// The shared window block and the message sockets of the test program's own.
const auto* const gBlock =
    ::testing::AddGlobalTestEnvironment(new testsupport::TWindowBlockEnvironment("mainwnd-test"));

std::set<const TWinControl*>& LiveFrames() {
    static std::set<const TWinControl*> live;
    return live;
}

class TFakeFrame : public TFrame {
public:
    explicit TFakeFrame(TComponent* AOwner) : TFrame(AOwner) { LiveFrames().insert(this); }
    ~TFakeFrame() override { LiveFrames().erase(this); }
};

class TFakePage : public TFakeFrame {
public:
    using TFakeFrame::TFakeFrame;
    std::string Url;
    bool Ready = true;
    int Reloads = 0;
    struct TInfo {
        int State;
        float Speed;
        float Percent;
    };
    std::vector<TInfo> Infos;
    TPageTitleEvent Title;
};

class TFakeFlash : public TFakeFrame {
public:
    using TFakeFrame::TFakeFrame;
    int64_t GameID = 0;
    bool Paused = false;
};

bool Alive(const TWinControl* Frame) {
    return LiveFrames().count(Frame) != 0;
}

class TFakeParts : public IMainWindowParts {
public:
    explicit TFakeParts(const std::string& OptionsFile) : options(OptionsFile) {}

    TOptions& Options() override { return options; }
    uint8_t AppState() override { return state; }
    bool WebLoggedIn() override { return loggedIn; }
    std::string WebUserName() override { return userName; }
    bool BossHidden() override { return bossHidden; }
    void SetBossKeyHidden(bool Hidden) override {
        calls.push_back(Hidden ? "boss hide" : "boss reveal");
        bossHidden = Hidden;
    }
    void SetMainWindowHidden(bool Hidden) override { calls.push_back(Hidden ? "hide" : "reveal"); }
    int GetMainWindowState() override { return windowState; }
    void SetMainWindowState(int State) override {
        calls.push_back("state " + std::to_string(State));
        windowState = State;
    }
    void ExitApplication() override { calls.push_back("exit"); }
    void PlayGame(int64_t GameID) override { calls.push_back("play " + std::to_string(GameID)); }
    void OpenLink(const std::string& Link) override { calls.push_back("link " + Link); }
    void StartWebLoginCheck() override { calls.push_back("login check"); }
    void WebLogout() override { calls.push_back("logout"); }
    void ReportLiveTime() override {}
    void SelectDefaultSkin() override {}
    std::vector<TMainListEntry> GameList(TMainGameList Which, bool& Exists) override {
        Exists = Which == TMainGameList::Played || favoritesExist;
        return Which == TMainGameList::Played ? played : favorites;
    }
    int AdLineCount() override { return static_cast<int>(ads.size()); }
    TMainAdLine AdLine(int Index) override { return ads.at(static_cast<size_t>(Index)); }
    void RefreshAdLines() override { calls.push_back("refresh ads"); }
    bool GetDownProgress(int64_t GameID, TMainDownProgress& Progress) override {
        auto it = tasks.find(GameID);
        if (it == tasks.end()) return false;
        Progress = it->second;
        return true;
    }
    bool FlashPlayerAvailable() override { return flashPlayer; }
    int MessageBox(const std::string& Text, const std::string&, uint32_t) override {
        calls.push_back("box " + Text);
        return boxAnswer;
    }
    void HideBalloonTip() override {}
    bool TrayHostAvailable() override { return trayHost; }
    TCopyDataSenderKind JudgeCopyDataSender(pid_t) override { return sender; }
    void HandleCopyData(uintptr_t Code, const std::string& Data, pid_t, TCopyDataSenderKind Sender,
                        HWND SenderWindow) override {
        calls.push_back("copydata " + std::to_string(Code) + " " + Data + " from " +
                        std::to_string(SenderWindow) +
                        (Sender == TCopyDataSenderKind::Player ? " player" : " other"));
    }
    TWinControl* CreateWebPage(TfrmMain& Main, TWinControl* Parent, const std::string& Url) override {
        auto* page = new TFakePage(&Main);
        page->SetVisible(false);
        page->SetParent(Parent);
        page->Url = Url;
        return page;
    }
    TWinControl* CreateGameHall(TfrmMain& Main, TWinControl* Parent) override {
        auto* hall = new TFakeFrame(&Main);
        hall->SetParent(Parent);
        return hall;
    }
    TWinControl* CreateGameListFrame(TfrmMain& Main, TWinControl* Parent) override {
        auto* list = new TFakeFrame(&Main);
        list->SetParent(Parent);
        return list;
    }
    bool IsWebPage(TWinControl* Frame) override { return dynamic_cast<TFakePage*>(Frame) != nullptr; }
    void ReloadPage(TWinControl* Frame, bool) override { ++static_cast<TFakePage*>(Frame)->Reloads; }
    bool IsPageReady(TWinControl* Frame) override { return static_cast<TFakePage*>(Frame)->Ready; }
    void CallDownloadInfo(TWinControl* Frame, int State, float Speed, float Percent) override {
        static_cast<TFakePage*>(Frame)->Infos.push_back({State, Speed, Percent});
    }
    void SetPageTitleHandler(TWinControl* Frame, TPageTitleEvent Handler) override {
        static_cast<TFakePage*>(Frame)->Title = std::move(Handler);
    }
    void ShowLoginDialog(TfrmMain&) override { calls.push_back("login dialog"); }
    TWinControl* CreateFlashFrame(TfrmMain& Main, const std::string&, int64_t GameID,
                                  TGameModeChangeEvent) override {
        auto* frame = new TFakeFlash(&Main);
        frame->GameID = GameID;
        return frame;
    }
    bool IsGamePaused(TWinControl* Frame) override { return static_cast<TFakeFlash*>(Frame)->Paused; }
    void PauseGameFrame(TWinControl* Frame) override {
        static_cast<TFakeFlash*>(Frame)->Paused = true;
        calls.push_back("pause " + std::to_string(static_cast<TFakeFlash*>(Frame)->GameID));
    }
    void ResumeGameFrame(TWinControl* Frame) override { static_cast<TFakeFlash*>(Frame)->Paused = false; }
    void BringGameWindowForward(TCustomForm*) override { calls.push_back("game window forward"); }
    void ShowToolBars(int64_t GameID, bool FlashBar) override {
        bars = std::to_string(GameID) + (FlashBar ? " flash" : " page");
    }
    int AskNotifyExit() override { return exitAnswer; }
    bool ConfirmCloseOtherTabs() override { return confirmClose; }
    bool ShowToolTipWindow(const TPoint&) override {
        ++toolTips;
        return true;
    }

    TOptions options;
    uint8_t state = AppStateRunning;
    bool loggedIn = false;
    std::string userName;
    bool bossHidden = false;
    int windowState = 0;
    std::vector<TMainListEntry> played, favorites;
    bool favoritesExist = true;
    std::vector<TMainAdLine> ads;
    std::map<int64_t, TMainDownProgress> tasks;
    bool flashPlayer = true;
    int boxAnswer = IDOK;
    bool trayHost = true;
    TCopyDataSenderKind sender = TCopyDataSenderKind::Client;
    int exitAnswer = -1;
    bool confirmClose = true;
    int toolTips = 0;
    std::string bars;
    std::vector<std::string> calls;
};

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto owned = std::make_unique<TFakeParts>(dir_ / "Lodra.xml");
        parts = owned.get();
        form = new TfrmMain(nullptr, std::move(owned));
        form->AfterConstruction();
    }
    void TearDown() override { delete form; }

    // The first show and the steps it posts.
    void ShowFirst() {
        form->Show();
        Pump();
    }
    static void Pump() { Application().ProcessMessages(); }
    // The strip and index selected: "list 2", "fixed 0".
    std::string Selected() const {
        if (form->TabList()->TabIndex() >= 0) return "list " + std::to_string(form->TabList()->TabIndex());
        return "fixed " + std::to_string(form->TabFixed()->TabIndex());
    }
    int64_t ListID(int Index) const {
        return static_cast<TGameTabRec*>(form->TabList()->GetTabData(Index))->GameID;
    }
    TFakeFlash* OpenGame(int64_t GameID) {
        bool isNew = false;
        return static_cast<TFakeFlash*>(
            form->OpenFlashGameTab("game " + std::to_string(GameID), isNew, GameID));
    }
    bool Called(const std::string& Call) const {
        return std::find(parts->calls.begin(), parts->calls.end(), Call) != parts->calls.end();
    }

    testsupport::TempDir dir_;
    TFakeParts* parts = nullptr;
    TfrmMain* form = nullptr;
};

TEST_F(MainWindowTest, FixedTabsCarryTheirIdsAndCannotBeClosed) {
    ASSERT_EQ(form->TabFixed()->GetTabCount(), 2);
    EXPECT_EQ(form->TabFixed()->GetTabCaption(0), "我的游戏");
    EXPECT_EQ(form->TabFixed()->GetTabCaption(1), "游戏中心");
    EXPECT_EQ(static_cast<TGameTabRec*>(form->TabFixed()->GetTabData(0))->GameID, MyGamesTabID);
    EXPECT_EQ(static_cast<TGameTabRec*>(form->TabFixed()->GetTabData(1))->GameID, GameCenterTabID);
    EXPECT_EQ(form->TabList()->GetTabCount(), 0);
    EXPECT_EQ(form->Caption(), "Lodra游戏盒");
    EXPECT_EQ(form->Width(), 670);
    EXPECT_EQ(form->Height(), 520);

    // A page opened with a fixed tab's id selects that tab and takes nothing of it.
    form->OpenWebTab("page", "http://h/p", 0);
    form->OpenWebTab("my games?", "http://h/x", MyGamesTabID);
    EXPECT_EQ(Selected(), "fixed 0") << "the fixed tab's id selects the fixed tab";
    form->OpenWebTab("centre?", "http://h/y", GameCenterTabID);
    EXPECT_EQ(Selected(), "fixed 1");
    EXPECT_EQ(form->TabList()->GetTabCount(), 1) << "no page ever takes a fixed tab's record";
    ASSERT_NE(form->FindTabRecord(MyGamesTabID), nullptr);
    EXPECT_TRUE(Alive(form->FindTabRecord(MyGamesTabID)->WebFrame));
}

// Generated ids count down from -10; an explicit lower id moves the counter,
// so that generated ids never meet explicit ones; an open tab keeps its page.
TEST_F(MainWindowTest, PageTabIdsAndTheCounter) {
    form->OpenWebTab("a", "http://h/a", 0);
    form->OpenWebTab("b", "http://h/b", 0);
    ASSERT_EQ(form->TabList()->GetTabCount(), 2);
    EXPECT_EQ(ListID(0), -11);
    EXPECT_EQ(ListID(1), -12);
    form->OpenWebTab("explicit", "http://h/e", -50);
    form->OpenWebTab("c", "http://h/c", 0);
    EXPECT_EQ(ListID(2), -50);
    EXPECT_EQ(ListID(3), -51);
    form->OpenWebTab("higher", "http://h/h", -20);
    form->OpenWebTab("d", "http://h/d", 0);
    EXPECT_EQ(ListID(5), -52) << "an id above the counter leaves it";

    // Opening an open id selects its tab and loads nothing new.
    auto* page = static_cast<TFakePage*>(form->FindTabRecord(-11)->WebFrame);
    form->OpenWebTab("a again", "http://h/other", -11);
    EXPECT_EQ(Selected(), "list 0");
    EXPECT_EQ(form->TabList()->GetTabCount(), 6);
    EXPECT_EQ(form->FindTabRecord(-11)->WebFrame, page);
    EXPECT_EQ(page->Url, "http://h/a");
    EXPECT_EQ(form->TabList()->GetTabCaption(0), "a");

    // The page's title becomes its tab's caption; it navigates when first shown.
    ASSERT_TRUE(page->Title);
    page->Title(page, "新标题");
    EXPECT_EQ(form->TabList()->GetTabCaption(0), "新标题");
    EXPECT_GE(page->Reloads, 1);
}

TEST_F(MainWindowTest, AGamesPageTabTurnsIntoItsGameTab) {
    form->OpenWebTab("fixed", "http://h/f", 0);
    form->OpenWebTab("game page", "http://h/g", 77);
    form->OpenWebTab("other", "http://h/o", 0);
    TWinControl* page = form->FindTabRecord(77)->WebFrame;
    ASSERT_TRUE(Alive(page));

    bool isNew = false;
    TWinControl* frame = form->OpenFlashGameTab("game", isNew, 77);
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(isNew);
    EXPECT_FALSE(Alive(page)) << "the page frame is freed";
    EXPECT_EQ(form->TabList()->GetTabCount(), 3) << "the tab keeps its place";
    EXPECT_EQ(ListID(1), 77);
    EXPECT_EQ(Selected(), "list 1");
    TGameTabRec* record = form->FindTabRecord(77);
    EXPECT_EQ(record->FlashFrame, frame);
    EXPECT_EQ(record->WebFrame, nullptr);
    EXPECT_EQ(frame->Parent(), form->MainPanel());
    EXPECT_TRUE(frame->Visible());
    EXPECT_EQ(parts->bars, "77 flash");

    // Opened again: the same frame, no host to start.
    form->ShowGameCenter();
    EXPECT_EQ(form->OpenFlashGameTab("game", isNew, 77), frame);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(Selected(), "list 1");

    // A game moved out into its own window is brought forward, and no tab comes.
    form->CloseTab(1, true);
    TGameTabRec* detached = form->FindTabRecord(77);
    ASSERT_EQ(detached, nullptr) << "a record that is not detached goes with its tab";
    bool unused = false;
    TWinControl* again = form->OpenFlashGameTab("game", unused, 77);
    ASSERT_NE(again, nullptr);
    form->FindTabRecord(77)->Detached = true;
    auto* window = new TForm(form);
    form->FindTabRecord(77)->GameWindow = window;
    form->CloseTab(form->TabList()->TabIndex(), true);
    ASSERT_NE(form->FindTabRecord(77), nullptr) << "a detached game's record stays";
    const int tabs = form->TabList()->GetTabCount();
    parts->calls.clear();
    EXPECT_EQ(form->OpenFlashGameTab("game", isNew, 77), nullptr);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(form->TabList()->GetTabCount(), tabs);
    EXPECT_TRUE(Called("game window forward"));
}

// Which tab is selected after a close, with the tab control's own rules for
// a deleted selected tab.
TEST_F(MainWindowTest, CloseAndSelectTable) {
    struct TStep {
        const char* Do; // "sel L i", "sel F i", "close i" (its close button), "menu i" (关闭这个标签)
        int Index;
    };
    struct TCase {
        const char* Name;
        std::vector<TStep> Steps;
        const char* Selected;
        int Remaining;
    };
    const std::vector<TCase> cases = {
        {"the selected tab goes: the one selected before it comes back",
         {{"sel L", 1}, {"sel L", 2}, {"close", 2}},
         "list 1",
         2},
        {"the remembered tab lay after the closed one",
         {{"sel L", 1}, {"sel L", 0}, {"close", 0}},
         "list 0",
         2},
        {"a game tab was selected before and none is left: 我的游戏",
         {{"close", 2}, {"close", 1}, {"close", 0}},
         "fixed 0",
         0},
        {"a fixed tab was selected before", {{"sel F", 1}, {"sel L", 2}, {"close", 2}}, "fixed 1", 2},
        {"closing another tab leaves the selection", {{"sel L", 1}, {"sel L", 2}, {"close", 0}}, "list 1", 2},
        {"closing another tab, then the selected one",
         {{"sel L", 1}, {"sel L", 2}, {"close", 0}, {"close", 1}},
         "list 0",
         1},
        {"the tab menu's close takes the tab control's neighbour",
         {{"sel L", 0}, {"sel L", 1}, {"menu", 1}},
         "list 1",
         2},
        {"the tab menu's close of the last tab left",
         {{"sel F", 1}, {"sel L", 0}, {"menu", 2}, {"menu", 1}, {"menu", 0}},
         "fixed 1",
         0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        SetUp();
        form->OpenWebTab("a", "http://h/a", 0);
        form->OpenWebTab("b", "http://h/b", 0);
        form->OpenWebTab("c", "http://h/c", 0);
        for (const TStep& s : c.Steps) {
            const std::string what = s.Do;
            if (what == "sel L")
                form->TabList()->SetTabIndex(s.Index);
            else if (what == "sel F")
                form->TabFixed()->SetTabIndex(s.Index);
            else if (what == "close")
                form->TabList()->OnBtnClick(form->TabList(), s.Index);
            else {
                form->PopupTabMenu(s.Index, 0, 0);
                form->TabMenu()->CloseMenu();
                form->TabMenu()->Items()->Items(0)->Click();
            }
        }
        EXPECT_EQ(Selected(), c.Selected);
        EXPECT_EQ(form->TabList()->GetTabCount(), c.Remaining);
        EXPECT_EQ(form->Records().size(), static_cast<size_t>(2 + c.Remaining))
            << "records go with their tabs";
    }

    EXPECT_THROW(form->CloseTab(form->TabList()->GetTabCount(), true), EAssertionFailed);
    try {
        form->CloseTab(-1, false);
    } catch (const EAssertionFailed& e) {
        EXPECT_NE(e.Message.find("ufrmMain"), std::string::npos) << e.Message;
    }
}

TEST_F(MainWindowTest, CloseOtherTabsAsksForMoreThanTwoAndKeepsTheRemembered) {
    for (bool confirm : {false, true}) {
        SCOPED_TRACE(confirm ? "confirmed" : "refused");
        TearDown();
        SetUp();
        parts->confirmClose = confirm;
        for (int i = 0; i < 4; ++i)
            form->OpenWebTab("p", "http://h/p", 0);
        form->PopupTabMenu(2, 0, 0);
        form->TabMenu()->CloseMenu();
        form->TabMenu()->Items()->Items(1)->Click();
        if (!confirm) {
            EXPECT_EQ(form->TabList()->GetTabCount(), 4);
            continue;
        }
        ASSERT_EQ(form->TabList()->GetTabCount(), 1);
        EXPECT_EQ(ListID(0), -13);
        EXPECT_EQ(Selected(), "list 0");
    }
}

// Selecting a tab pauses every other attached Flash game, a fixed tab all of
// them; minimising and the boss key pause all; nothing resumes them.
TEST_F(MainWindowTest, PausePolicy) {
    ShowFirst();
    // Two ids alike in their low 32 bits: the id travels whole.
    const int64_t big = (int64_t{1} << 32) + 2;
    TFakeFlash* g1 = OpenGame(1);
    TFakeFlash* g2 = OpenGame(2);
    TFakeFlash* gBig = OpenGame(big);
    form->OpenWebTab("page", "http://h/p", 0);
    ASSERT_TRUE(g1 && g2 && gBig);
    Pump();
    for (TFakeFlash* g : {g1, g2, gBig})
        g->Paused = false;

    form->TabList()->SetTabIndex(2); // big
    EXPECT_FALSE(gBig->Paused) << "pausing happens later, from the posted message";
    Pump();
    EXPECT_FALSE(gBig->Paused) << "the selected game runs on";
    EXPECT_TRUE(g1->Paused);
    EXPECT_TRUE(g2->Paused) << "2 shares the low 32 bits of the selected id but is another game";

    g1->Paused = false;
    form->TabList()->SetTabIndex(1);
    Pump();
    EXPECT_TRUE(g1->Paused);
    EXPECT_TRUE(gBig->Paused);
    EXPECT_TRUE(g2->Paused) << "was paused and is not resumed by selecting its tab";

    // A detached game is not paused by a tab change.
    for (TFakeFlash* g : {g1, g2, gBig})
        g->Paused = false;
    form->FindTabRecord(1)->Detached = true;
    form->ShowMyGames();
    Pump();
    EXPECT_FALSE(g1->Paused);
    EXPECT_TRUE(g2->Paused);
    EXPECT_TRUE(gBig->Paused);
    form->FindTabRecord(1)->Detached = false;

    // Minimising pauses all.
    for (TFakeFlash* g : {g1, g2, gBig})
        g->Paused = false;
    form->MinimizeButton()->Click();
    EXPECT_TRUE(g1->Paused && g2->Paused && gBig->Paused);
    EXPECT_TRUE(Called("state 1"));

    // The boss key pauses every game when hiding; revealing resumes none.
    for (TFakeFlash* g : {g1, g2, gBig})
        g->Paused = false;
    parts->calls.clear();
    form->Perform(WM_HOTKEY, BossKeyHotKeyID, 0);
    EXPECT_TRUE(g1->Paused && g2->Paused && gBig->Paused);
    EXPECT_TRUE(Called("boss hide"));
    g1->Paused = false;
    form->Perform(WM_HOTKEY, BossKeyHotKeyID, 0);
    EXPECT_TRUE(Called("boss reveal"));
    EXPECT_FALSE(g1->Paused);
    EXPECT_TRUE(g2->Paused) << "revealing resumes no game";
    parts->calls.clear();
    form->Perform(WM_HOTKEY, BossKeyHotKeyID + 1, 0);
    EXPECT_TRUE(parts->calls.empty()) << "another hot key";

    // SC_MINIMIZE pauses all too.
    g1->Paused = false;
    form->Perform(WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_TRUE(g1->Paused);
    EXPECT_TRUE(form->IsFlashGamePlaying() == false);
}

TEST_F(MainWindowTest, LogoMenuShowsFivePlayedGamesAndAtMost25Favourites) {
    const auto entries = [](int From, int Count) {
        std::vector<TMainListEntry> list;
        for (int i = 0; i < Count; ++i)
            list.push_back({From + i, true, "g" + std::to_string(From + i)});
        return list;
    };
    // The played games in the root between miIndex1 and miIndex2; the
    // favourites in "我的收藏" after miIndexManager1.
    const auto menuIds = [](TMenuItem* Parent, const std::string& After, const std::string& Before) {
        std::vector<int64_t> ids;
        bool in = false;
        for (int i = 0; i < Parent->Count(); ++i) {
            TMenuItem* item = Parent->Items(i);
            if (item->Name() == After) {
                in = true;
                continue;
            }
            if (item->Name() == Before) break;
            if (in) ids.push_back(static_cast<TMyMenuItem*>(item)->GameID);
        }
        return ids;
    };
    TPexPopupMenu* menu = form->LogoMenu();
    TMenuItem* root = menu->Items();
    TMenuItem* favorites = nullptr;
    for (int i = 0; i < root->Count(); ++i)
        if (root->Items(i)->Name() == "mnuFavorite") favorites = root->Items(i);
    ASSERT_NE(favorites, nullptr);
    const auto find = [](TMenuItem* Parent, const std::string& Name) -> TMenuItem* {
        for (int i = 0; i < Parent->Count(); ++i)
            if (Parent->Items(i)->Name() == Name) return Parent->Items(i);
        return nullptr;
    };

    parts->played = entries(100, 7);
    parts->played[4].HasRecord = false; // 104: no record, left out
    struct TCase {
        int Favourites;
        size_t Shown;
        bool More;
    };
    for (const TCase& c : {TCase{25, 25, false}, TCase{26, 25, true}, TCase{0, 0, false}}) {
        SCOPED_TRACE(c.Favourites);
        parts->favorites = entries(200, c.Favourites);
        menu->OnPopup(menu);
        EXPECT_EQ(menuIds(root, "miIndex1", "miIndex2"), (std::vector<int64_t>{106, 105, 103, 102}))
            << "the last five entries with a record, the list's last first";
        EXPECT_TRUE(find(root, "miIndex1")->Visible());
        const std::vector<int64_t> shown = menuIds(favorites, "miIndexManager1", "miIndexManager2");
        ASSERT_EQ(shown.size(), c.Shown) << "opening again replaces the entries";
        if (c.Shown) {
            EXPECT_EQ(shown.front(), 224) << "the 25th stands first";
            EXPECT_EQ(shown.back(), 200);
        }
        EXPECT_EQ(find(favorites, "miMoreFavor")->Visible(), c.More);
        EXPECT_EQ(find(favorites, "miIndexManager2")->Visible(), c.More);
        EXPECT_EQ(find(favorites, "miIndexManager1")->Visible(), c.Favourites > 0);
    }
    // A game entry plays its game.
    parts->calls.clear();
    for (int i = 0; i < root->Count(); ++i)
        if (auto* game = dynamic_cast<TMyMenuItem*>(root->Items(i))) {
            game->Click();
            break;
        }
    EXPECT_TRUE(Called("play 106"));

    parts->played.clear();
    parts->favoritesExist = false;
    menu->OnPopup(menu);
    EXPECT_TRUE(menuIds(root, "miIndex1", "miIndex2").empty());
    EXPECT_FALSE(find(root, "miIndex1")->Visible());
    EXPECT_FALSE(find(root, "miIndex2")->Visible());
    EXPECT_FALSE(find(favorites, "miIndexManager1")->Visible());
    EXPECT_FALSE(find(favorites, "miMoreFavor")->Visible());
}

// Three lines show 0, 1, 2, 0, ... every 5 s of the tick clock, also where
// the 32-bit tick count passes 2^31 and wraps at 2^32.
TEST_F(MainWindowTest, AdvertisingLineRotatesOnTheClock) {
    for (uint64_t start : {uint64_t{1000}, (uint64_t{1} << 31) - 7000, (uint64_t{1} << 32) - 7000}) {
        SCOPED_TRACE(start);
        TScopedFakeClock clock(start);
        TearDown();
        SetUp();
        parts->ads = {{"line 0", "http://h/0", 0xFFFF0000, 1},
                      {"line 1", "http://h/1", 0xFF00FF00, 0},
                      {"line 2", "http://h/2", 0xFF0000FF, 4}};
        ShowFirst();
        EXPECT_EQ(form->AdInfo().Index, 0);
        EXPECT_EQ(form->AdLabel()->Caption(), "line 0");
        EXPECT_TRUE(form->AdLabel()->Font().Style().Contains(Platform::fsBold));
        EXPECT_TRUE(Called("refresh ads"));
        std::vector<int> seen;
        for (int i = 0; i < 4; ++i) {
            clock.clock.Advance(AdLineInterval - 1);
            Pump();
            EXPECT_EQ(form->AdInfo().Index, seen.empty() ? 0 : seen.back()) << "not before 5 s";
            clock.clock.Advance(1);
            Pump();
            seen.push_back(form->AdInfo().Index);
        }
        EXPECT_EQ(seen, (std::vector<int>{1, 2, 0, 1}));
        EXPECT_EQ(form->AdLabel()->Caption(), "line 1");
        parts->calls.clear();
        form->AdLineClick();
        EXPECT_TRUE(Called("link http://h/1"));
    }

    TearDown();
    SetUp();
    ShowFirst();
    EXPECT_EQ(form->AdInfo().Index, -1);
    EXPECT_EQ(form->AdLabel()->Caption(), "");
    parts->calls.clear();
    form->AdLineClick();
    EXPECT_TRUE(parts->calls.empty()) << "no line, no link";
}

TEST_F(MainWindowTest, DownloadStatesToldToTheGamesPage) {
    TScopedFakeClock clock(5000);
    TearDown();
    SetUp();
    form->OpenWebTab("download", "http://h/d", 42);
    auto* page = static_cast<TFakePage*>(form->FindTabRecord(42)->WebFrame);
    form->SetTabDownloading(true, 42);
    struct TCase {
        const char* Name;
        uint8_t Status;
        bool Held;
        int State; // -1: nothing told
    };
    const TCase cases[] = {
        {"downloading", 3, false, DownInfoDownloading},
        {"analysing", 7, false, DownInfoChecking},
        {"waiting", 1, false, DownInfoWaiting},
        {"stopped", 5, false, DownInfoWaiting},
        {"on hold", 1, true, -1},
        // The package road tells what follows a finished download.
        {"done", 6, false, -1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        page->Infos.clear();
        TMainDownProgress task;
        task.TotalSize = 400;
        task.RecvSize = 100;
        task.Speed = 2048;
        task.Status = c.Status;
        task.Held = c.Held;
        parts->tasks[42] = task;
        clock.clock.Advance(DownProgressInterval);
        Pump();
        if (c.State < 0) {
            EXPECT_TRUE(page->Infos.empty());
            continue;
        }
        ASSERT_EQ(page->Infos.size(), 1u);
        EXPECT_EQ(page->Infos[0].State, c.State);
        EXPECT_FLOAT_EQ(page->Infos[0].Percent, 25.0f);
        EXPECT_FLOAT_EQ(page->Infos[0].Speed, 2048.0f);
    }
    // Nothing for a page that is not ready, a tab not downloading, a task
    // without a size, no task.
    parts->tasks[42].Held = false;
    const auto toldAfter = [&](auto Change) {
        page->Infos.clear();
        Change();
        form->DownProgressTick();
        return !page->Infos.empty();
    };
    EXPECT_FALSE(toldAfter([&] { page->Ready = false; }));
    page->Ready = true;
    EXPECT_FALSE(toldAfter([&] { form->SetTabDownloading(false, 42); }));
    form->SetTabDownloading(true, 42);
    EXPECT_FALSE(toldAfter([&] { parts->tasks[42].TotalSize = 0; }));
    EXPECT_FALSE(toldAfter([&] { parts->tasks.clear(); }));
    EXPECT_FALSE(toldAfter([&] { form->ShowGameCenter(); })) << "only the selected tab's page";

    // The package road's states go to the page of the id's tab, speed 0,
    // also before the page is ready (it keeps them for its ready); not
    // while the tab is not downloading.
    page->Infos.clear();
    page->Ready = false;
    form->SendDownloadStateToPage(6, 100, 42);
    ASSERT_EQ(page->Infos.size(), 1u);
    EXPECT_EQ(page->Infos[0].State, 6);
    EXPECT_FLOAT_EQ(page->Infos[0].Speed, 0.0f);
    EXPECT_FLOAT_EQ(page->Infos[0].Percent, 100.0f);
    form->SetTabDownloading(false, 42);
    form->SendDownloadStateToPage(10, 0, 42);
    EXPECT_EQ(page->Infos.size(), 1u);
}

TEST_F(MainWindowTest, CloseButtonTable) {
    struct TCase {
        const char* Name;
        bool Shift;
        bool NotifyExit;
        int Answer; // of the exit question; -1: no question
        bool CloseToTray;
        bool TrayHost;
        const char* Call; // nullptr: nothing
    };
    const TCase cases[] = {
        {"Shift exits", true, true, NotifyExitToTray, true, true, "exit"},
        {"no question, to the tray", false, false, -1, true, true, "hide"},
        {"no question, no tray option", false, false, -1, false, true, "exit"},
        {"the question is not there: as switched off", false, true, -1, true, true, "hide"},
        {"the question says exit", false, true, NotifyExitQuit, true, true, "exit"},
        {"the question says tray", false, true, NotifyExitToTray, false, true, "hide"},
        {"the question says cancel", false, true, NotifyExitCancel, true, true, nullptr},
        {"to the tray without a tray host: minimised", false, false, -1, true, false, "state 1"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        parts->calls.clear();
        parts->windowState = 0;
        parts->options.General().NotifyExit = c.NotifyExit;
        parts->options.General().CloseToTray = c.CloseToTray;
        parts->exitAnswer = c.Answer;
        parts->trayHost = c.TrayHost;
        form->CloseClick(c.Shift);
        if (c.Call) {
            EXPECT_EQ(parts->calls, std::vector<std::string>{c.Call});
        } else {
            EXPECT_TRUE(parts->calls.empty());
        }
    }
}

TEST_F(MainWindowTest, SystemCommandsAndTheEndOfTheSession) {
    struct TCase {
        const char* Name;
        UINT Msg;
        WPARAM WParam;
        bool CloseToTray;
        bool TrayHost;
        std::vector<std::string> Calls;
    };
    const TCase cases[] = {
        {"close to the tray", WM_SYSCOMMAND, SC_CLOSE, true, true, {"hide"}},
        {"close to the tray without one", WM_SYSCOMMAND, SC_CLOSE, true, false, {"state 1"}},
        {"close exits", WM_SYSCOMMAND, SC_CLOSE, false, true, {"exit"}},
        {"the session ends", WM_ENDSESSION, 1, true, true, {"exit"}},
        {"the session's end was vetoed", WM_ENDSESSION, 0, true, true, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        parts->calls.clear();
        parts->windowState = 0;
        parts->options.General().CloseToTray = c.CloseToTray;
        parts->trayHost = c.TrayHost;
        form->Perform(c.Msg, c.WParam, 0);
        EXPECT_EQ(parts->calls, c.Calls);
        EXPECT_FALSE(form->Visible()) << "nothing here shows the window";
    }
    // The maximum size is the monitor's work area.
    MINMAXINFO info;
    form->Perform(WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    const TMonitor monitor = Screen().MonitorFromWindow(form);
    EXPECT_EQ(info.ptMaxSize.X, monitor.WorkareaRect.Width());
    EXPECT_EQ(info.ptMaxSize.Y, monitor.WorkareaRect.Height());
}

TEST_F(MainWindowTest, ToolTipShowsOncePerRunAndInAtMostFiveRuns) {
    OpenGame(1);
    OpenGame(2);
    EXPECT_EQ(parts->toolTips, 1) << "once per run";
    EXPECT_EQ(parts->options.General().ToolTipTime, 1);
    EXPECT_TRUE(parts->options.General().DoToolTip);

    // The fifth run that shows it is the last.
    for (int before : {3, 4}) {
        SCOPED_TRACE(before);
        TearDown();
        SetUp();
        parts->options.General().ToolTipTime = before;
        OpenGame(3);
        EXPECT_EQ(parts->toolTips, 1);
        EXPECT_EQ(parts->options.General().DoToolTip, before + 1 < ToolTipMaxRuns);
    }
    TearDown();
    SetUp();
    parts->options.General().DoToolTip = false;
    OpenGame(4);
    EXPECT_EQ(parts->toolTips, 0);
}

// A second start's argument text: taken inside the send, handled later;
// only from the client program; the other codes go to the dispatch point.
TEST_F(MainWindowTest, CopiedDataOfASecondStart) {
    const HWND window = form->Handle();
    EXPECT_EQ(ReadSharedWindow(&TSharedWindowBlock::MainWindow), window);
    struct TCase {
        const char* Name;
        bool FromClient;
        std::string Payload;
        std::vector<std::string> Calls;
    };
    const TCase cases[] = {
        {"a game id", true, Utf8ToUtf16LEBytes("id:123|name:x", true), {"reveal", "play 123"}},
        {"no text: only brought forward", true, std::string(), {"reveal"}},
        {"not from the client program", false, Utf8ToUtf16LEBytes("id:124", true), {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        parts->calls.clear();
        parts->sender = c.FromClient ? TCopyDataSenderKind::Client : TCopyDataSenderKind::Other;
        std::vector<std::string> handed;
        form->OnCommandLine = [&](const std::string& Text, pid_t Pid) {
            handed.push_back(Text);
            EXPECT_EQ(Pid, getpid());
        };
        EXPECT_EQ(
            SendCopyData(window, 0, cdCommandLine, static_cast<uint32_t>(c.Payload.size()), c.Payload.data()),
            0);
        EXPECT_TRUE(parts->calls.empty()) << "nothing is handled inside the sender's send";
        Pump();
        EXPECT_EQ(parts->calls, c.Calls);
        EXPECT_EQ(handed.size(), c.FromClient ? 1u : 0u);
    }
    // The other codes go on with the sender's window and the judgement made on arrival.
    parts->calls.clear();
    parts->sender = TCopyDataSenderKind::Player;
    const HWND sender = AllocateHWnd([](UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    const std::string id(8, '\1');
    SendCopyData(window, sender, 404, static_cast<uint32_t>(id.size()), id.data());
    Pump();
    parts->sender = TCopyDataSenderKind::Other;
    Pump();
    EXPECT_EQ(parts->calls,
              std::vector<std::string>{"copydata 404 " + id + " from " + std::to_string(sender) + " player"});
    DeallocateHWnd(sender);
}

// The log says what a second start handed over by its names alone: a
// value can be a web account's token.
TEST_F(MainWindowTest, AHandedOverTextIsLoggedByItsNames) {
    const std::string text = Utf8ToUtf16LEBytes("id:123|token:tok-secret-9", true);
    SendCopyData(form->Handle(), 0, cdCommandLine, static_cast<uint32_t>(text.size()), text.data());
    Pump();
    bool named = false;
    for (const TLogInfo& e : QXLog().Entries()) {
        EXPECT_EQ(e.Text.find("tok-secret-9"), std::string::npos) << e.Text;
        named = named || e.Text.find("handed over by process " + std::to_string(getpid()) +
                                     ", names: id|token") != std::string::npos;
    }
    EXPECT_TRUE(named);
}

TEST_F(MainWindowTest, PendingStartRunsOnceAndOpensOnlyLodraAndWebLinks) {
    // Given at the start, run by the first show, once.
    form->OpenFromArguments("id:5|type:5|name:游戏", false);
    EXPECT_TRUE(parts->calls.empty());
    parts->options.General().StartPage = 0;
    ShowFirst();
    EXPECT_EQ(Selected(), "fixed 0") << "the option StartPage";
    EXPECT_EQ(std::count(parts->calls.begin(), parts->calls.end(), "play 5"), 1);
    EXPECT_TRUE(Called("login check"));
    parts->calls.clear();
    form->RunPendingStart();
    EXPECT_TRUE(parts->calls.empty()) << "a request starts its game once";

    // A boss-hidden client comes back before the game starts.
    parts->bossHidden = true;
    form->OpenFromArguments("id:6", true);
    EXPECT_EQ(parts->calls, (std::vector<std::string>{"boss reveal", "play 6"}));

    struct TCase {
        std::string Link;
        bool Opened;
    };
    const TCase cases[] = {
        {"lodra://play?id=7", true},   {"http://h.example/game", true}, {"HTTPS://h.example/", true},
        {"file:///etc/passwd", false}, {"javascript:alert(1)", false},  {"http:///no-host", false},
        {"ftp://h.example/x", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Link);
        parts->calls.clear();
        form->OpenFromArguments("openlink:" + Base64Encode(c.Link), true);
        EXPECT_EQ(Called("link " + c.Link), c.Opened);
        EXPECT_EQ(parts->calls.size(), c.Opened ? 1u : 0u);
    }
    parts->calls.clear();
    form->OpenFromArguments("openlink:not base64 at all!", true);
    EXPECT_TRUE(parts->calls.empty());
}

TEST_F(MainWindowTest, FirstShowWarnsOnceWithoutTheFlashPlayer) {
    parts->flashPlayer = false;
    ShowFirst();
    form->Hide();
    form->Show();
    Pump();
    EXPECT_EQ(std::count(parts->calls.begin(), parts->calls.end(), std::string("box ") + NoFlashPlayerText),
              1);
    EXPECT_TRUE(form->AdTimer()->Enabled());
}

TEST_F(MainWindowTest, LoginLabelAndOptionMenu) {
    form->UpdateLoginInfo();
    EXPECT_EQ(form->LoginInfoLabel()->Caption(), "[未登录用户]");
    EXPECT_EQ(form->LoginInfoLabel()->Left() + form->LoginInfoLabel()->Width(), form->OptionButton()->Left());
    form->LoginInfoClick();
    EXPECT_EQ(parts->calls, std::vector<std::string>{"login dialog"});

    parts->loggedIn = true;
    parts->userName = "玩家";
    form->UpdateLoginInfo();
    EXPECT_EQ(form->LoginInfoLabel()->Caption(), "[玩家]");
    EXPECT_EQ(form->LoginInfoLabel()->Left() + form->LoginInfoLabel()->Width(), form->OptionButton()->Left());
    for (int answer : {IDCANCEL, IDOK}) {
        parts->calls.clear();
        parts->boxAnswer = answer;
        form->LoginInfoClick();
        ASSERT_FALSE(parts->calls.empty());
        EXPECT_EQ(parts->calls[0], std::string("box ") + LogoutQuestion);
        EXPECT_EQ(Called("logout"), answer == IDOK);
    }

    // The option menu's first entry follows the sign-in; logging out asks nothing.
    TPexPopupMenu* menu = form->OptionMenu();
    menu->OnPopup(menu);
    TMenuItem* login = menu->Items()->Items(0);
    EXPECT_EQ(login->Caption(), "注销登录");
    parts->calls.clear();
    login->Click();
    EXPECT_EQ(parts->calls, std::vector<std::string>{"logout"});
    parts->loggedIn = false;
    menu->OnPopup(menu);
    EXPECT_EQ(login->Caption(), "帐号登录/注册");

    // Maximise toggles between the states and its hint.
    form->MaximizeButton()->Click();
    EXPECT_EQ(parts->windowState, 2);
    EXPECT_TRUE(form->MaximizeButton()->Checked());
    EXPECT_EQ(form->MaximizeButton()->Hint(), "还原");
    form->MaximizeButton()->Click();
    EXPECT_EQ(parts->windowState, 0);
    EXPECT_FALSE(form->MaximizeButton()->Checked());
    EXPECT_EQ(form->MaximizeButton()->Hint(), "最大化");
}

} // namespace
