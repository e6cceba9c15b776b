// The client's small dialogs: the prompt's button sets and layout, the
// close and tab-close questions with what they store, the tool tip's close,
// the progress dialog's closing rules and the windows it disables, and the
// debug window's texts and its end outside the running state.
#include <gtest/gtest.h>

#include <QTest>
#include <QWindow>

#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/VclTestApp.h"
#include "uGlobalManager.h"
#include "uMainWindowParts.h"
#include "uOptions.h"
#include "uPexButton.h"
#include "uPexEdit.h"
#include "uPexLabel.h"
#include "udlgProgress.h"
#include "ufmPrompt.h"
#include "ufrmCloseTabTip.h"
#include "ufrmDebugInfo.h"
#include "ufrmNotifyExit.h"
#include "ufrmToolTip.h"

using namespace Platform;
using testsupport::TempDir;

namespace {

TEST(Prompt, ButtonSetsAndTheirResults) {
    struct TCase {
        uint8_t buttons;
        std::vector<std::string> shown; // in left-to-right order
        std::vector<TModalResult> results;
    };
    const TCase cases[] = {
        {pbOkCancel, {"确定", "取消"}, {mrOk, mrCancel}},
        {pbOk, {"确定"}, {mrOk}},
        {pbOkRetry, {"确定", "重试"}, {mrOk, mrRetry}},
        {pbContinueCancel, {"继续", "取消"}, {mrOk, mrCancel}},
    };
    for (const TCase& c : cases) {
        TfmPrompt prompt(&Application(), "标题", c.buttons, "第一行", "第二行", false);
        std::vector<TPexButton*> visible;
        for (TPexButton* b :
             {prompt.btnOK2, prompt.btnContinue, prompt.btnOK1, prompt.btnCancel, prompt.btnRetry})
            if (b->Visible()) visible.push_back(b);
        ASSERT_EQ(visible.size(), c.shown.size()) << int(c.buttons);
        for (size_t i = 0; i < visible.size(); ++i) {
            EXPECT_EQ(visible[i]->Caption(), c.shown[i]);
            EXPECT_EQ(visible[i]->Top(), 88);
            EXPECT_EQ(visible[i]->Width(), 75);
            visible[i]->Click();
            EXPECT_EQ(prompt.ModalResult(), c.results[i]);
        }
        EXPECT_EQ(prompt.Caption(), "标题");
    }
    TfmPrompt one(&Application(), "", pbOk, "a", "b", false);
    EXPECT_EQ(one.btnOK1->Left(), 133);
}

TEST(Prompt, TextModeShrinksWithoutSecondLineAndOptionModeHidesEmptyLines) {
    TfmPrompt two(&Application(), "", pbOk, "一", "二", false);
    TfmPrompt one(&Application(), "", pbOk, "一", "", false);
    EXPECT_EQ(two.Height() - one.Height(), PromptOneLineShrink);
    EXPECT_TRUE(two.lbText2->Visible());
    EXPECT_FALSE(one.lbText2->Visible());
    EXPECT_FALSE(one.rbRadioText1->Visible());

    TfmPrompt options(&Application(), "", pbOkCancel, "甲", "", true);
    EXPECT_EQ(options.AsOptions(), 1);
    EXPECT_EQ(options.Height(), two.Height());
    EXPECT_TRUE(options.rbRadioText1->Visible());
    EXPECT_EQ(options.rbRadioText1->Caption(), " 甲");
    EXPECT_TRUE(options.rbRadioText1->Checked());
    EXPECT_FALSE(options.rbRadioText2->Visible());
    EXPECT_FALSE(options.lbText1->Visible());
}

class OptionsFixture : public ::testing::Test {
protected:
    TempDir dir;
    TOptions options{dir / "Lodra.xml", TOptionFolders{[this] { return dir.Path() + "/"; },
                                                       [this] { return dir.Path() + "/"; }}};
};

using NotifyExitTest = OptionsFixture;

TEST_F(NotifyExitTest, AnswersAndWhatOkStores) {
    {
        TfrmNotifyExit dialog(&Application(), options);
        EXPECT_EQ(dialog.Result(), NotifyExitCancel);
        dialog.btnCancel->Click();
        EXPECT_EQ(dialog.Result(), NotifyExitCancel);
        EXPECT_TRUE(options.General().NotifyExit);
        EXPECT_TRUE(options.General().CloseToTray);
    }
    {
        TfrmNotifyExit dialog(&Application(), options);
        dialog.btnOkClick();
        EXPECT_EQ(dialog.Result(), NotifyExitToTray);
        EXPECT_TRUE(options.General().NotifyExit);
        EXPECT_TRUE(options.General().CloseToTray);
    }
    {
        TfrmNotifyExit dialog(&Application(), options);
        dialog.chkExitApp->SetChecked(true);
        EXPECT_FALSE(dialog.chkCloseToTray->Checked());
        dialog.chkRemeber->SetChecked(true);
        dialog.btnOkClick();
        EXPECT_EQ(dialog.Result(), NotifyExitQuit);
        EXPECT_FALSE(options.General().NotifyExit);
        EXPECT_FALSE(options.General().CloseToTray);
    }
}

using CloseTabTipTest = OptionsFixture;

TEST_F(CloseTabTipTest, NotAskingAgainIsStoredAndToldToThePlayer) {
    std::vector<bool> told;
    auto tell = [&](bool Enabled) { told.push_back(Enabled); };
    {
        TfrmCloseTabTip dialog(&Application(), options, tell);
        dialog.btnCancel->Click();
        EXPECT_EQ(dialog.Result(), 0);
    }
    {
        TfrmCloseTabTip dialog(&Application(), options, tell);
        dialog.btnOkClick();
        EXPECT_EQ(dialog.Result(), 1);
        EXPECT_TRUE(options.General().CloseTabTip);
        EXPECT_TRUE(told.empty());
    }
    {
        TfrmCloseTabTip dialog(&Application(), options, tell);
        dialog.chkRemeber->SetChecked(true);
        dialog.btnOkClick();
        EXPECT_EQ(dialog.Result(), 1);
        EXPECT_FALSE(options.General().CloseTabTip);
        EXPECT_EQ(told, std::vector<bool>{false});
    }
}

using ToolTipTest = OptionsFixture;

TEST_F(ToolTipTest, CloseTurnsTheTipOffWhenAskedOrSeenOftenEnough) {
    struct TCase {
        int times;
        bool notTip, doToolTip;
    };
    for (const TCase& c : {TCase{5, false, true}, TCase{6, false, false}, TCase{0, true, false}}) {
        options.General().DoToolTip = true;
        options.General().ToolTipTime = c.times;
        auto tip = std::make_unique<TfrmToolTip>(&Application(), options);
        EXPECT_EQ(ToolTipWindow(), tip.get());
        tip->btnNotTip->SetChecked(c.notTip);
        tip->btnCloseClick();
        EXPECT_EQ(options.General().DoToolTip, c.doToolTip) << c.times << c.notTip;
        tip.reset();
        EXPECT_EQ(ToolTipWindow(), nullptr);
    }
}

using CheckBoxesTest = OptionsFixture;

// A click on the box, as the desktop delivers it to the box's window.
void ClickBox(const Platform::TControl* Box) {
    QWindow* window = Box->Parent()->Widget()->window()->windowHandle();
    ASSERT_NE(window, nullptr);
    const Platform::TPoint p = Box->ClientToScreen(Platform::TPoint(6, Box->Height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, {}, window->mapFromGlobal(QPoint(p.X, p.Y)));
}

// The dialogs' own check boxes tick and untick on a click, beside the
// radio buttons of the exit question, which keep their group.
TEST_F(CheckBoxesTest, EachDialogsBoxTicksOnAClick) {
    TfrmNotifyExit exit(&Application(), options);
    TfrmCloseTabTip closeTabs(&Application(), options, [](bool) {});
    TfrmToolTip tip(&Application(), options);
    const std::vector<std::pair<TForm*, TPexCheckButton*>> boxes = {
        {&exit, exit.chkRemeber}, {&closeTabs, closeTabs.chkRemeber}, {&tip, tip.btnNotTip}};
    for (const auto& [form, box] : boxes) {
        form->Show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form->Widget())) << box->Caption();
        for (bool ticked : {true, false, true}) {
            ClickBox(box);
            EXPECT_EQ(box->Checked(), ticked) << box->Caption();
        }
    }
    EXPECT_TRUE(exit.chkCloseToTray->Checked()) << "the radio buttons are a group of their own";
    ClickBox(exit.chkExitApp);
    EXPECT_TRUE(exit.chkExitApp->Checked());
    EXPECT_FALSE(exit.chkCloseToTray->Checked());
    EXPECT_TRUE(exit.chkRemeber->Checked());
}

TEST(ProgressDialog, ClosesAtTheMaximumAndAfterCancelAndEnablesTheOthersOnce) {
    TForm other(&Application());
    other.Show();
    ASSERT_TRUE(other.Enabled());
    auto dialog = ShowProgressDialog("a.txt", "清除历史进度", true, 3);
    EXPECT_TRUE(dialog->Visible());
    EXPECT_TRUE(dialog->btnCancel->Visible());
    EXPECT_EQ(dialog->Caption(), "清除历史进度");
    EXPECT_EQ(dialog->edtFileName->Text(), "a.txt");
    EXPECT_FALSE(other.Enabled());
    EXPECT_TRUE(dialog->UpdateProgress("正在清除：", "b", 2, true));
    EXPECT_EQ(dialog->ProgressBar->Position(), 2);
    EXPECT_EQ(dialog->lblInfo->Caption(), "正在清除：");
    EXPECT_FALSE(dialog->UpdateProgress("正在清除：", "c", 3, false));
    EXPECT_FALSE(dialog->Visible());
    EXPECT_TRUE(other.Enabled());
    // Enabled once: a window disabled again meanwhile stays so.
    other.SetEnabled(false);
    dialog.reset();
    EXPECT_FALSE(other.Enabled());
    other.SetEnabled(true);

    auto cancelled = ShowProgressDialog("", "x", true, 10);
    EXPECT_FALSE(other.Enabled());
    cancelled->btnCancel->Click();
    EXPECT_FALSE(cancelled->Visible());
    EXPECT_TRUE(other.Enabled());
    EXPECT_FALSE(cancelled->UpdateProgress("", "", 1, true));
    EXPECT_FALSE(cancelled->UpdateProgress("", "", 2, false));

    auto hidden = ShowProgressDialog("", "x", false, 10);
    EXPECT_FALSE(hidden->btnCancel->Visible());
}

TEST(ProgressDialog, FreedWithoutClosingEnablesWhatItDisabled) {
    TForm other(&Application());
    other.Show();
    auto dialog = ShowProgressDialog("", "x", false, 5);
    EXPECT_FALSE(other.Enabled());
    dialog.reset();
    EXPECT_TRUE(other.Enabled());
}

TEST(DebugInfo, NatNamesAndTheWindowEndsOutsideTheRunningState) {
    const char* names[] = {"ntWA", "ntNA", "ntNB", "ntNC", "ntWB"};
    for (uint8_t i = 0; i < 5; ++i)
        EXPECT_EQ(NatTypeName(i), names[i]);
    EXPECT_EQ(NatTypeName(7), "7");
    EXPECT_STREQ(DebugInfoCaptions.front(), "NAT Type:");
    EXPECT_STREQ(DebugInfoCaptions.back(), "Http Threads:");

    ASSERT_FALSE(GlobalManagerAssigned());
    ShowDebugInfo();
    TfrmDebugInfo* window = DebugInfoWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->Visible());
    EXPECT_EQ(window->Caption(), "Network DebugInfo");
    // Nothing is shown while the client does not run.
    EXPECT_EQ(window->Value(0), "");
    ShowDebugInfo();
    EXPECT_EQ(DebugInfoWindow(), window);
    window->Timer1Timer();
    EXPECT_TRUE(VclTest::QtLoopUntil([] { return DebugInfoWindow() == nullptr; }));

    // Ctrl+Alt+D in a window of the application opens it again.
    TForm main(&Application());
    InstallDebugInfoShortCut(main);
    main.Show();
    main.Widget()->activateWindow();
    ASSERT_TRUE(
        VclTest::QtLoopUntil([&] { return QApplication::activeWindow() == main.Widget()->window(); }));
    QTest::keyClick(main.Widget()->window()->windowHandle(), Qt::Key_D,
                    Qt::ControlModifier | Qt::AltModifier);
    ASSERT_TRUE(VclTest::QtLoopUntil([] { return DebugInfoWindow() != nullptr; }));
    delete DebugInfoWindow();
    EXPECT_EQ(DebugInfoWindow(), nullptr);
}

} // namespace
