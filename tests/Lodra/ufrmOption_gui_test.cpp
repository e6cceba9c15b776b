// The settings dialog against a host of the test's own: the speed tables,
// the change test behind the close question, what saving stores and in
// which order it tells the player and the engine, the boss key released
// for exactly the dialog's life, the hot-key box, and the default host's
// auto-start entry.
#include <gtest/gtest.h>

#include <QTest>
#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QWindow>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "Platform/Vcl/Dialogs.h"
#include "Platform/Vcl/Messages.h"
#include "support/TempDir.h"
#include "support/VclTestApp.h"
#include "uGlobalFunc.h"
#include "uOptions.h"
#include "uPexButton.h"
#include "uPexComboBox.h"
#include "uPexEdit.h"
#include "ufrmOption.h"

using namespace Platform;
using testsupport::TempDir;

namespace {

class TFakeHost : public IOptionDialogHost {
public:
    explicit TFakeHost(const std::string& Folder)
        : options(Folder + "/Lodra.xml", TOptionFolders{[Folder] { return Folder + "/desk/"; },
                                                        [Folder] { return Folder + "/drive/"; }}) {}
    TOptions& Options() override { return options; }
    void RegisterBossKey() override { events.push_back("register"); }
    void UnregisterBossKey() override { events.push_back("unregister"); }
    void SendScreenSavePath(const std::string& Folder) override {
        // What the player would be told next to what is stored at that moment.
        events.push_back("301 " + Folder + " stored " + options.PathOption().ScreenSavePath());
    }
    void GamePathChanged(const std::string& Folder) override { events.push_back("gamepath " + Folder); }
    void SetMaxDownBandwide(int Value) override {
        events.push_back("down " + std::to_string(Value) + " option " +
                         std::to_string(options.NetOption().DownMaxSpeed));
    }
    void SetMaxUpBandwide(int Value) override { events.push_back("up " + std::to_string(Value)); }
    void SetAutoStart(bool Enable) override { events.push_back(Enable ? "autostart 1" : "autostart 0"); }
    void ClearOldGames() override { events.push_back("clear"); }
    int MessageBox(HWND, const std::string& Text, const std::string&, uint32_t) override {
        questions.push_back(Text);
        return answer;
    }
    bool BrowseForFolder(HWND, std::string& Folder) override {
        Folder = browsed;
        return !browsed.empty();
    }
    TOptions options;
    std::vector<std::string> events;
    std::vector<std::string> questions;
    int answer = IDYES;
    std::string browsed;
};

class OptionDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_unique<TFakeHost>(dir.Path());
        std::filesystem::create_directories(dir / "shots");
        std::filesystem::create_directories(dir / "games");
        ASSERT_TRUE(host->options.PathOption().SetScreenSavePath(dir / "shots/"));
        ASSERT_TRUE(host->options.PathOption().SetGamePath(dir / "games/"));
    }
    std::unique_ptr<TfrmOption> Open() {
        host->events.clear();
        auto dialog = std::make_unique<TfrmOption>(&Application(), *host);
        host->events.clear();
        return dialog;
    }
    TempDir dir;
    std::unique_ptr<TFakeHost> host;
};

TEST(OptionSpeedTables, StoredValuesShowTheirItemsAndItemsGiveTheirValues) {
    struct TCase {
        int value, item;
    };
    const TCase down[] = {{-1, 6}, {0, 0},   {15, 0},  {16, 1},  {20, 1},  {30, 1},  {50, 2},
                          {51, 3}, {100, 3}, {150, 4}, {200, 5}, {201, 6}, {500, 6}, {-500, 6}};
    for (const TCase& c : down)
        EXPECT_EQ(DownSpeedToItem(c.value), c.item) << c.value;
    const TCase up[] = {{15, 0}, {16, 1}, {50, 2}, {51, 3}, {-1, 3}};
    for (const TCase& c : up)
        EXPECT_EQ(UpSpeedToItem(c.value), c.item) << c.value;

    const int downValues[] = {15, 30, 50, 100, 150, 200, -1};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(DownItemToSpeed(i), downValues[i]) << i;
    const int upValues[] = {15, 30, 50, -1};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(UpItemToSpeed(i), upValues[i]) << i;
    EXPECT_EQ(DownItemToSpeed(-1), -1);
    EXPECT_EQ(UpItemToSpeed(-1), -1);
    EXPECT_EQ(UpItemToSpeed(7), -1);
}

TEST_F(OptionDialogTest, BossKeyIsReleasedForExactlyTheDialogsLife) {
    auto dialog = std::make_unique<TfrmOption>(&Application(), *host);
    EXPECT_EQ(host->events, (std::vector<std::string>{"unregister"}));
    dialog.reset();
    EXPECT_EQ(host->events, (std::vector<std::string>{"unregister", "register"}));
}

TEST_F(OptionDialogTest, ARoundedSpeedCountsAsAChangeAndYesStoresTheShownValue) {
    host->options.NetOption().DownMaxSpeed = 20;
    auto dialog = Open();
    EXPECT_EQ(dialog->cbbSpeedLimit->Text(), "30");
    EXPECT_TRUE(dialog->HasChanges());
    EXPECT_TRUE(dialog->CloseQuery());
    EXPECT_EQ(host->questions, (std::vector<std::string>{OptionSaveQuestion}));
    EXPECT_EQ(host->options.NetOption().DownMaxSpeed, 30);
    EXPECT_EQ(dialog->ModalResult(), mrOk);
}

TEST_F(OptionDialogTest, NoQuestionWithoutChangesOrAfterTheButtons) {
    {
        auto dialog = Open();
        EXPECT_FALSE(dialog->HasChanges());
        EXPECT_TRUE(dialog->CloseQuery());
    }
    {
        auto dialog = Open();
        dialog->chkCloseToTray->SetChecked(!dialog->chkCloseToTray->Checked());
        dialog->btnCancelClick();
        EXPECT_TRUE(dialog->CloseQuery());
        EXPECT_EQ(dialog->ModalResult(), mrCancel);
    }
    EXPECT_TRUE(host->questions.empty());
    EXPECT_TRUE(host->options.General().CloseToTray);
}

TEST_F(OptionDialogTest, OnlyTheFlashSwitchChangedAsksNothingAndKeepsTheOldValue) {
    ASSERT_TRUE(host->options.General().DisableFlashNet);
    auto dialog = Open();
    dialog->btnDisableFlashNet->SetChecked(false);
    EXPECT_FALSE(dialog->HasChanges());
    EXPECT_TRUE(dialog->CloseQuery());
    EXPECT_TRUE(host->questions.empty());
    EXPECT_TRUE(host->options.General().DisableFlashNet);
    // Through OK it is stored.
    dialog->btnOkClick();
    EXPECT_FALSE(host->options.General().DisableFlashNet);
}

TEST_F(OptionDialogTest, EachControlCountsAsAChange) {
    const std::vector<std::function<void(TfrmOption&)>> changes = {
        [](TfrmOption& d) { d.chkAutoStart->SetChecked(!d.chkAutoStart->Checked()); },
        [](TfrmOption& d) { d.chkCloseTabTip->SetChecked(!d.chkCloseTabTip->Checked()); },
        [](TfrmOption& d) { d.cbbHome->SetItemIndex(0); },
        [](TfrmOption& d) { d.btnAutoCreateLink->SetChecked(!d.btnAutoCreateLink->Checked()); },
        [](TfrmOption& d) { d.chkBOSSKey->SetChecked(!d.chkBOSSKey->Checked()); },
        [](TfrmOption& d) { d.hkBOSSKey->SetHotKey(scCtrl | 'Q'); },
        [](TfrmOption& d) { d.cbbP2P->SetItemIndex(0); },
        [this](TfrmOption& d) { d.edtGamePath->SetText(dir / "Games/"); },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        auto dialog = Open();
        ASSERT_FALSE(dialog->HasChanges()) << i;
        changes[i](*dialog);
        EXPECT_TRUE(dialog->HasChanges()) << i;
    }
}

TEST_F(OptionDialogTest, SavingStoresInOrderAndTellsThePlayerOnlyOfAnotherFolder) {
    host->options.NetOption().DownMaxSpeed = 500;
    const std::string shots = dir / "新 截图?/";
    host->browsed = shots;
    auto dialog = Open();
    EXPECT_EQ(dialog->cbbSpeedLimit->Text(), "不限制");
    dialog->BrowseScreenPath();
    EXPECT_EQ(dialog->edtScreenPath->Text(), shots);
    dialog->cbbP2P->SetItemIndex(1);
    dialog->chkAutoStart->SetChecked(false);
    dialog->chkHome->SetChecked(false);
    dialog->chkHomeClick();
    EXPECT_FALSE(dialog->cbbHome->Enabled());
    dialog->btnOkClick();
    EXPECT_EQ(dialog->ModalResult(), mrOk);
    const std::vector<std::string> expected = {
        "301 " + shots + " stored " + (dir / "shots/"),
        "down -1 option -1",
        "up 30",
        "autostart 0",
    };
    EXPECT_EQ(host->events, expected);
    EXPECT_EQ(host->options.PathOption().ScreenSavePath(), shots);
    EXPECT_TRUE(std::filesystem::is_directory(shots));
    EXPECT_EQ(host->options.NetOption().DownMaxSpeed, -1);
    EXPECT_EQ(host->options.NetOption().UpMaxSpeed, 30);
    EXPECT_EQ(host->options.General().StartPage, 1);
    EXPECT_FALSE(host->options.General().AutoStart);

    // The same folder again, and one that differs only in case (another
    // folder on this system), and none.
    struct TCase {
        std::string folder;
        bool told;
    };
    const std::string upper = dir / "新 截图?X/", lower = dir / "新 截图?x/";
    std::filesystem::create_directories(upper);
    ASSERT_TRUE(host->options.PathOption().SetScreenSavePath(upper));
    for (const TCase& c : {TCase{upper, false}, TCase{lower, true}, TCase{"", false}}) {
        auto again = Open();
        again->edtScreenPath->SetText(c.folder);
        again->btnOkClick();
        EXPECT_EQ(!host->events.empty() && host->events.front().rfind("301 ", 0) == 0, c.told) << c.folder;
    }
}

TEST_F(OptionDialogTest, AGameFolderThatCannotBeMadeKeepsTheOldOne) {
    const std::string old = host->options.PathOption().GamePath();
    std::filesystem::create_directories(dir / "ro");
    std::filesystem::permissions(dir / "ro",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto dialog = Open();
    const std::string blocked = getuid() == 0 ? std::string("/proc/lodra-none/") : dir / "ro/sub/";
    dialog->edtGamePath->SetText(blocked);
    dialog->btnOkClick();
    EXPECT_EQ(host->options.PathOption().GamePath(), old);
    for (const std::string& e : host->events)
        EXPECT_NE(e.rfind("gamepath", 0), 0u) << e;
    std::filesystem::permissions(dir / "ro", std::filesystem::perms::owner_all);
}

TEST_F(OptionDialogTest, ClearNowAsksAndClearsOnlyOnOk) {
    auto dialog = Open();
    host->answer = IDCANCEL;
    dialog->btnClearNowClick();
    host->answer = IDOK;
    dialog->btnClearNowClick();
    EXPECT_EQ(host->questions, (std::vector<std::string>{OptionClearText, OptionClearText}));
    EXPECT_EQ(host->events, (std::vector<std::string>{"clear"}));
}

// Clicks through the window as the desktop delivers them (pop-ups get the
// mouse while they are open), at a point of a control.
void ClickAt(QWindow* Window, const TControl* Control, int X, int Y) {
    const TPoint p = Control->ClientToScreen(TPoint(X, Y));
    QTest::mouseClick(Window, Qt::LeftButton, {}, Window->mapFromGlobal(QPoint(p.X, p.Y)));
}

void ClickCentre(QWindow* Window, const TControl* Control) {
    ClickAt(Window, Control, Control->Width() / 2, Control->Height() / 2);
}

TEST_F(OptionDialogTest, ClicksTickTheBoxesAndOkAfterTheStartPageListSavesAndApplies) {
    auto dialog = Open();
    dialog->Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog->Widget()));
    QWindow* window = dialog->Widget()->windowHandle();
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(dialog->cbbHome->ItemIndex(), 1);

    // The start page from the drop-down list: "我的游戏".
    TPexComboBox* home = dialog->cbbHome;
    ClickAt(window, home, home->Width() - 8, home->Height() / 2);
    ASSERT_TRUE(home->DroppedDown());
    QWidget* list = QApplication::activePopupWidget();
    ASSERT_NE(list, nullptr);
    QAbstractItemView* view = home->Combo()->view();
    const QPoint item = view->viewport()->mapToGlobal(view->visualRect(view->model()->index(0, 0)).center());
    QTest::mouseClick(list->windowHandle(), Qt::LeftButton, {}, list->windowHandle()->mapFromGlobal(item));
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return !home->DroppedDown(); }));
    EXPECT_EQ(home->ItemIndex(), 0);

    // Every option box toggles on a click, after the list as before it.
    TPexCheckButton* const boxes[] = {dialog->chkAutoStart,  dialog->chkCloseToTray,    dialog->chkCloseTabTip,
                                      dialog->chkBOSSKey,    dialog->btnAutoCreateLink, dialog->btnDisableFlashNet};
    for (TPexCheckButton* box : boxes) {
        ASSERT_TRUE(box->Checked()) << box->Caption();
        ClickAt(window, box, 6, box->Height() / 2);
        EXPECT_FALSE(box->Checked()) << box->Caption();
    }
    ClickAt(window, dialog->chkCloseTabTip, 6, dialog->chkCloseTabTip->Height() / 2);
    EXPECT_TRUE(dialog->chkCloseTabTip->Checked()) << "and back";
    // " 设置首页为" unticked by a click disables the list; ticked again, it is back.
    ClickAt(window, dialog->chkHome, 6, dialog->chkHome->Height() / 2);
    EXPECT_FALSE(dialog->chkHome->Checked());
    EXPECT_FALSE(home->Enabled());
    ClickAt(window, dialog->chkHome, 6, dialog->chkHome->Height() / 2);
    EXPECT_TRUE(dialog->chkHome->Checked());
    EXPECT_TRUE(home->Enabled());
    home->SetItemIndex(0);

    // OK answers the mouse; what was chosen is in the options file and applied.
    host->events.clear();
    ClickCentre(window, dialog->btnOk);
    EXPECT_EQ(dialog->ModalResult(), mrOk);
    EXPECT_EQ(host->events.back(), "autostart 0");
    TOptions saved(host->options.FileName(), TOptionFolders{[this] { return dir / "desk/"; },
                                                            [this] { return dir / "drive/"; }});
    const TGeneralOption& general = saved.General();
    EXPECT_FALSE(general.AutoStart);
    EXPECT_FALSE(general.CloseToTray);
    EXPECT_TRUE(general.CloseTabTip);
    EXPECT_FALSE(general.AutoCreateLink);
    EXPECT_FALSE(general.DisableFlashNet);
    EXPECT_EQ(general.StartPage, 0);
    EXPECT_FALSE(saved.Hotkey().BOSSKey.Enable);
}

TEST(HotKeyBox, KeysFromQtBecomeClassLibraryShortCuts) {
    THotKeyBox box(nullptr);
    box.SetBounds(0, 0, 120, 22);
    box.SetHotKey(scAlt | 'B');
    // Through the layer's own translation of Qt keys.
    QTest::keyClick(box.Widget(), Qt::Key_Q, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(box.HotKey(), scCtrl | scShift | 'Q');
    QTest::keyClick(box.Widget(), Qt::Key_F5, Qt::AltModifier);
    EXPECT_EQ(box.HotKey(), scAlt | (VK_F1 + 4));
    // A modifier alone changes nothing; Backspace alone clears.
    box.KeyPressed(VK_CONTROL, TShiftState{ssCtrl});
    EXPECT_EQ(box.HotKey(), scAlt | (VK_F1 + 4));
    box.KeyPressed(VK_BACK, TShiftState{});
    EXPECT_EQ(box.HotKey(), 0);

    // The short-cut feeds the key grab.
    uint32_t modifiers = 0, key = 0;
    ShortCutToHotKey(scCtrl | scAlt | 'D', modifiers, key);
    EXPECT_EQ(modifiers, MOD_CONTROL | MOD_ALT);
    EXPECT_EQ(key, static_cast<uint32_t>('D'));
    EXPECT_EQ(ShortCutText(scCtrl | scShift | scAlt | 'B'), "Ctrl+Shift+Alt+B");
    EXPECT_EQ(ShortCutText(0), "");
}

TEST(OptionDialogHost, AutoStartEntryFollowsTheBox) {
    TempDir config;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
    IOptionDialogHost host;
    host.SetAutoStart(true);
    const std::string entry = config / "autostart/Lodra.desktop";
    EXPECT_EQ(AutoStartFileName(), entry);
    EXPECT_TRUE(std::filesystem::exists(entry));
    host.SetAutoStart(false);
    EXPECT_FALSE(std::filesystem::exists(entry));
    if (old)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

} // namespace

