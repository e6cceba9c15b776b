// Pop-up menus, icons, key states and the window under a point: a right
// click on a control with a menu shows it, a chosen item runs its OnClick
// (also for items added while the program runs), an item freed while the
// menu is open is not clicked; icons load, draw scaled and free their
// handles, and the program has an icon; Alt with a letter reaches the form
// as a dialog key and the key state follows the key.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QTest>
#include <QWidget>

#include "Platform/Base/Exceptions.h"
#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/Menus.h"
#include "support/TempDir.h"
#include "support/VclTestApp.h"

using namespace Platform;

namespace {

QAction* ActionNamed(QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions())
        if (action->text() == text) return action;
    return nullptr;
}

class TMenuFixture : public ::testing::Test {
protected:
    void SetUp() override {
        form = new TForm(nullptr);
        form->SetBounds(0, 0, 300, 200);
        panel = new TWinControl(form);
        panel->SetParent(form);
        panel->SetBounds(20, 20, 100, 80);
        menu = new TPopupMenu(form);
        panel->SetPopupMenu(menu);
        form->Show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form->Widget()));
    }
    void TearDown() override { delete form; }
    TMenuItem* AddItem(const std::string& caption, std::vector<std::string>* clicks) {
        auto* item = new TMenuItem(menu);
        item->SetCaption(caption);
        item->OnClick = [clicks, caption](TObject*) { clicks->push_back(caption); };
        menu->Items()->Add(item);
        return item;
    }
    TForm* form = nullptr;
    TWinControl* panel = nullptr;
    TPopupMenu* menu = nullptr;
};

TEST_F(TMenuFixture, ARightClickShowsTheMenuAndAChosenItemRunsItsClick) {
    std::vector<std::string> clicks;
    AddItem("Open", &clicks);
    auto* line = new TMenuItem(menu);
    line->SetCaption("-");
    menu->Items()->Add(line);
    TMenuItem* hidden = AddItem("Hidden", &clicks);
    hidden->SetVisible(false);
    int popups = 0;
    menu->OnPopup = [&](TObject*) {
        ++popups;
        // Items made when the menu opens are in it.
        if (menu->Items()->Count() == 3) AddItem("Added", &clicks);
    };

    QTest::mouseClick(panel->Widget(), Qt::RightButton, {}, QPoint(10, 10));
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return menu->ShownMenu() != nullptr; }));
    EXPECT_EQ(popups, 1);
    EXPECT_EQ(menu->PopupComponent, panel);
    QMenu* shown = menu->ShownMenu();
    EXPECT_EQ(shown->actions().size(), 3); // Open, the line, Added; not Hidden
    EXPECT_EQ(ActionNamed(shown, "Hidden"), nullptr);
    ASSERT_NE(ActionNamed(shown, "Added"), nullptr);
    ActionNamed(shown, "Added")->trigger();
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return !clicks.empty(); }));
    EXPECT_EQ(clicks, (std::vector<std::string>{"Added"}));
}

TEST_F(TMenuFixture, AnItemFreedWhileTheMenuIsOpenIsNotClicked) {
    std::vector<std::string> clicks;
    TMenuItem* doomed = AddItem("Doomed", &clicks);
    AddItem("Kept", &clicks);
    menu->Popup(50, 50);
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return menu->ShownMenu() != nullptr; }));
    QAction* action = ActionNamed(menu->ShownMenu(), "Doomed");
    ASSERT_NE(action, nullptr);
    delete doomed;
    EXPECT_EQ(menu->Items()->Count(), 1);
    action->trigger();
    Application().ProcessMessages();
    EXPECT_TRUE(clicks.empty());

    // A control without a menu hands the context menu to its parent.
    auto* child = new TWinControl(panel);
    child->SetParent(panel);
    EXPECT_EQ(child->Perform(WM_CONTEXTMENU, 0, PointToLParam(TPoint(60, 60))), 1);
    EXPECT_EQ(menu->PopupComponent, panel);
}

TEST(IconTest, IconsLoadDrawScaledAndFreeTheirHandles) {
    QImage red(4, 4, QImage::Format_ARGB32);
    red.fill(QColor(255, 0, 0));
    testsupport::TempDir dir;
    const std::string file = dir.Path() + "/red.png";
    ASSERT_TRUE(red.save(QString::fromStdString(file)));

    TIcon icon;
    icon.LoadFromFile(file);
    EXPECT_EQ(icon.Width(), 4);
    const HICON h = icon.Handle();
    ASSERT_NE(h, 0u);
    QImage drawn(16, 16, QImage::Format_ARGB32);
    drawn.fill(Qt::white);
    {
        TDC dc(drawn);
        EXPECT_TRUE(DrawIconEx(dc, 4, 4, h, 8, 8));
    }
    EXPECT_EQ(drawn.pixelColor(8, 8), QColor(255, 0, 0));
    EXPECT_EQ(drawn.pixelColor(11, 11), QColor(255, 0, 0));
    EXPECT_NE(drawn.pixelColor(13, 13), QColor(255, 0, 0));
    EXPECT_NE(drawn.pixelColor(2, 2), QColor(255, 0, 0));

    // A new picture gives up the old handle.
    icon.SetImage(QImage());
    EXPECT_TRUE(icon.Empty());
    {
        TDC dc(drawn);
        EXPECT_FALSE(DrawIconEx(dc, 0, 0, h, 0, 0));
    }
    EXPECT_FALSE(DestroyIcon(h));
    EXPECT_THROW(icon.LoadFromFile(dir.Path() + "/missing.png"), Exception);

    // The program's icon: MAINICON names it; other names name nothing.
    const HICON main = LoadIcon(0, "MAINICON");
    ASSERT_NE(main, 0u);
    EXPECT_FALSE(IconImage(main).isNull());
    EXPECT_FALSE(QGuiApplication::windowIcon().isNull());
    EXPECT_TRUE(DestroyIcon(main));
    EXPECT_EQ(LoadIcon(0, "NOSUCHICON"), 0u);
}

TEST(KeyStateTest, AltWithALetterIsADialogKeyAndTheKeyStateFollowsTheKey) {
    // What the form's window procedure uses outlives the form.
    std::vector<WPARAM> dialogKeys;
    int16_t stateWhileDown = 0;
    TForm form(nullptr);
    form.SetBounds(0, 0, 200, 100);
    auto* edit = new TWinControl(&form);
    edit->SetParent(&form);
    edit->SetBounds(10, 10, 100, 20);
    edit->SetTabStop(true);
    const TWndMethod inherited = form.WindowProc;
    form.WindowProc = [&](TMessage& m) {
        if (m.Msg == CM_DIALOGKEY) {
            dialogKeys.push_back(m.WParam);
            stateWhileDown = GetKeyState('S');
            if (m.WParam == 'S') {
                m.Result = 1;
                return;
            }
        }
        inherited(m);
    };
    form.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.Widget()));
    edit->SetFocus();
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return edit->Focused(); }));

    QTest::keyClick(edit->Widget(), Qt::Key_S, Qt::AltModifier);
    EXPECT_EQ(dialogKeys, (std::vector<WPARAM>{'S'}));
    EXPECT_TRUE(stateWhileDown & 0x8000);
    EXPECT_FALSE(GetKeyState('S') & 0x8000);
    QTest::keyClick(edit->Widget(), Qt::Key_S); // without Alt: no dialog key
    EXPECT_EQ(dialogKeys.size(), 1u);

    // The window under a point of the screen, and the control there.
    const TPoint inEdit = edit->ClientToScreen(TPoint(5, 5));
    EXPECT_EQ(FindVCLWindow(inEdit), edit);
    EXPECT_EQ(FindControlAtPos(inEdit), edit);
    EXPECT_EQ(FindVCLWindow(form.ClientToScreen(TPoint(150, 80))), &form);
    form.WindowProc = inherited;
}

} // namespace
