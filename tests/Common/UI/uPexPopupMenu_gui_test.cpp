// The skinned pop-up menu on the offscreen platform: a chosen item's click
// runs only after the menu has closed and the open-menu value is cleared,
// the value while the menu is open, dismissing, a second Popup while open,
// sub-menus filled by their owner when they open, and the colours of the
// skin's "Menu" element through the process-wide colour map.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QWidgetAction>

#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/Menus.h"
#include "support/TempDir.h"
#include "support/VclTestApp.h"
#include "uPexControls.h"
#include "uPexPopupMenu.h"
#include "uPexSkins.h"

using namespace Platform;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

TMenuItem* AddItem(TMenuItem* Parent, const std::string& Caption) {
    auto* item = new TMenuItem(nullptr);
    item->SetCaption(Caption);
    Parent->Add(item);
    return item;
}

QAction* ActionNamed(QMenu* Menu, const QString& Text) {
    for (QAction* a : Menu->actions())
        if (a->text() == Text) return a;
    return nullptr;
}

// Lets Qt's queue run a few rounds (queued calls posted by queued calls included).
void Pump() {
    for (int i = 0; i < 5; ++i)
        Application().ProcessMessages();
}

class PexPopupMenu : public ::testing::Test {
protected:
    void SetUp() override {
        menu = std::make_unique<TPexPopupMenu>(nullptr);
        open = AddItem(menu->Items(), "打开");
        AddItem(menu->Items(), "-");
        close = AddItem(menu->Items(), "关闭");
        for (TMenuItem* item : {open, close})
            item->OnClick = [this](TObject* Sender) {
                auto* item = static_cast<TMenuItem*>(Sender);
                events.push_back("click " + item->Caption());
                // What the click sees: the menu is gone and no menu counts as open.
                clickSawMenu = menu->ShownMenu() != nullptr || OpenPexPopupMenu() != nullptr;
            };
        menu->OnPopup = [this](TObject*) { events.push_back("popup"); };
        menu->OnCloseUp = [this](TObject* Sender, bool Cancelled) {
            EXPECT_EQ(Sender, menu.get());
            events.push_back(std::string("closeup ") + (Cancelled ? "cancelled" : "chosen"));
        };
    }
    void TearDown() override {
        menu.reset();
        Pump();
    }
    QMenu* PopupAndWait() {
        menu->Popup(200, 150);
        QMenu* shown = menu->ShownMenu();
        if (shown) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(shown));
        }
        return shown;
    }

    std::unique_ptr<TPexPopupMenu> menu;
    TMenuItem* open = nullptr;
    TMenuItem* close = nullptr;
    std::vector<std::string> events;
    bool clickSawMenu = true;
};

} // namespace

TEST_F(PexPopupMenu, AChosenItemClicksAfterTheMenuHasClosed) {
    ASSERT_EQ(OpenPexPopupMenu(), nullptr);
    QMenu* shown = PopupAndWait();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(OpenPexPopupMenu(), menu.get());
    EXPECT_TRUE(menu->IsOpen());
    EXPECT_EQ(menu->PopupPoint(), TPoint(200, 150));
    ASSERT_EQ(shown->actions().size(), 3) << "two rows and the separator";
    EXPECT_TRUE(shown->actions()[1]->isSeparator());

    QAction* action = ActionNamed(shown, "关闭");
    ASSERT_NE(action, nullptr);
    QTest::mouseClick(shown, Qt::LeftButton, Qt::NoModifier, shown->actionGeometry(action).center());
    EXPECT_EQ(events, std::vector<std::string>({"popup"})) << "nothing runs inside the menu's own handling";

    Pump();
    EXPECT_EQ(events, std::vector<std::string>({"popup", "closeup chosen", "click 关闭"}));
    EXPECT_FALSE(clickSawMenu);
    EXPECT_EQ(OpenPexPopupMenu(), nullptr);
    EXPECT_FALSE(menu->IsOpen());
    EXPECT_EQ(menu->PopupMenu(), nullptr) << "the bar lives only while the menu is open";
}

TEST_F(PexPopupMenu, DismissingClearsTheOpenMenuAndClicksNothing) {
    QMenu* shown = PopupAndWait();
    ASSERT_NE(shown, nullptr);

    menu->Popup(10, 10); // while open: nothing
    EXPECT_EQ(menu->ShownMenu(), shown);
    EXPECT_EQ(menu->PopupPoint(), TPoint(200, 150));

    QTest::keyClick(shown, Qt::Key_Escape);
    EXPECT_EQ(OpenPexPopupMenu(), menu.get()) << "cleared once the menu loop's end is handled";
    Pump();
    EXPECT_EQ(events, std::vector<std::string>({"popup", "closeup cancelled"}));
    EXPECT_EQ(OpenPexPopupMenu(), nullptr);

    // It opens again afterwards, also from its own OnCloseUp.
    menu->OnCloseUp = [this](TObject*, bool) {
        events.push_back("closeup, opening again");
        menu->OnCloseUp = nullptr;
        menu->Popup(20, 20);
    };
    ASSERT_NE(PopupAndWait(), nullptr);
    menu->CloseMenu();
    Pump();
    EXPECT_EQ(events, std::vector<std::string>(
                          {"popup", "closeup cancelled", "popup", "closeup, opening again", "popup"}));
    EXPECT_TRUE(menu->IsOpen());
    EXPECT_EQ(OpenPexPopupMenu(), menu.get()) << "still counted as open";
    menu.reset(); // freed while open: no events, nothing stays open
    EXPECT_EQ(OpenPexPopupMenu(), nullptr);
    Pump();
    EXPECT_EQ(events.size(), 5u);
}

TEST_F(PexPopupMenu, AnItemFreedWhileTheMenuIsOpenIsNeverClicked) {
    QMenu* shown = PopupAndWait();
    ASSERT_NE(shown, nullptr);
    QAction* action = ActionNamed(shown, "打开");
    ASSERT_NE(action, nullptr);
    const QPoint at = shown->actionGeometry(action).center();
    delete open;
    open = nullptr;
    QTest::mouseClick(shown, Qt::LeftButton, Qt::NoModifier, at);
    Pump();
    EXPECT_EQ(events, std::vector<std::string>({"popup", "closeup cancelled"}));
    EXPECT_EQ(OpenPexPopupMenu(), nullptr);
}

// A sub-menu is filled when it opens: its item's OnClick runs (the owner
// fills it then), and its rows are the items after that.
TEST_F(PexPopupMenu, ASubMenuIsFilledByItsOwnerWhenItOpens) {
    TMenuItem* favourites = AddItem(menu->Items(), "我的收藏");
    AddItem(favourites, "(空)");
    int fills = 0;
    favourites->OnClick = [&](TObject*) {
        ++fills;
        favourites->Clear();
        AddItem(favourites, "游戏一");
        AddItem(favourites, "游戏二")->OnClick = [this](TObject*) { events.push_back("click 游戏二"); };
    };
    QMenu* shown = PopupAndWait();
    ASSERT_NE(shown, nullptr);
    QAction* subAction = ActionNamed(shown, "我的收藏");
    ASSERT_NE(subAction, nullptr);
    ASSERT_NE(subAction->menu(), nullptr);
    EXPECT_EQ(fills, 0) << "nothing is built before it opens";

    // Opened as from the keyboard, so that the sub-menu belongs to the open menu.
    QMenu* sub = subAction->menu();
    shown->setActiveAction(subAction);
    QTest::keyClick(shown, Qt::Key_Right);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sub));
    EXPECT_EQ(fills, 1);
    ASSERT_EQ(sub->actions().size(), 2);
    EXPECT_EQ(sub->actions()[0]->text(), "游戏一");
    EXPECT_EQ(sub->actions()[1]->text(), "游戏二");
    QTest::keyClick(sub, Qt::Key_Left);
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return !sub->isVisible(); }));
    shown->setActiveAction(subAction);
    QTest::keyClick(shown, Qt::Key_Right);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sub));
    EXPECT_EQ(fills, 1) << "once per opening of the menu";
    ASSERT_EQ(sub->actions().size(), 2);

    QTest::mouseClick(sub, Qt::LeftButton, Qt::NoModifier, sub->actionGeometry(sub->actions()[1]).center());
    Pump();
    EXPECT_EQ(events, std::vector<std::string>({"popup", "closeup chosen", "click 游戏二"}));
    EXPECT_EQ(OpenPexPopupMenu(), nullptr);
}

TEST_F(PexPopupMenu, TheOwnerMayShowARowWithAWidgetOfItsOwn) {
    std::vector<std::string> asked;
    menu->OnGetControlClass = [&](TObject* Sender, TMenuItem* Item, TMenuItemControlClass& ControlClass) {
        EXPECT_EQ(Sender, menu.get());
        asked.push_back(Item->Caption());
        if (Item == close) ControlClass = [](QWidget* Parent) { return new QLabel("自己画的", Parent); };
    };
    QMenu* shown = PopupAndWait();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(asked, std::vector<std::string>({"打开", "关闭"})) << "asked for the rows, not the separator";
    auto* custom = qobject_cast<QWidgetAction*>(shown->actions()[2]);
    ASSERT_NE(custom, nullptr);
    auto* label = qobject_cast<QLabel*>(custom->defaultWidget());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "自己画的");
    EXPECT_EQ(qobject_cast<QWidgetAction*>(shown->actions()[0]), nullptr);
    menu->CloseMenu();
    Pump();
    EXPECT_EQ(events, std::vector<std::string>({"popup", "closeup cancelled"}));
}

TEST(ColorAdjustLuma, MovesTheLightnessOnTheScaleOf240) {
    EXPECT_EQ(ColorAdjustLuma(clGray, 15), static_cast<TColor>(RGB(143, 143, 143)));
    EXPECT_EQ(ColorAdjustLuma(clGray, -15), static_cast<TColor>(RGB(111, 111, 111))) << "grey is truncated";
    EXPECT_EQ(ColorAdjustLuma(clBtnFace, 15), clWhite) << "the light button face reaches white";
    EXPECT_EQ(ColorAdjustLuma(clBlack, -10), clBlack);
    // Lightness 0 keeps a colour (up to a step of rounding per channel).
    const COLORREF frame = ColorToRGB(ColorAdjustLuma(0x00C66931, 0));
    EXPECT_NEAR(GetRValue(frame), 0x31, 1);
    EXPECT_NEAR(GetGValue(frame), 0x69, 1);
    EXPECT_NEAR(GetBValue(frame), 0xC6, 1);
    // Lighter keeps the hue: blue stays the strongest channel.
    const COLORREF lighter = ColorToRGB(ColorAdjustLuma(0x00C66931, 40));
    EXPECT_GT(GetBValue(lighter), GetRValue(lighter));
    EXPECT_GT(GetRValue(lighter), 0x31);
}

// --- Colours from the skin ------------------------------------------------------------------------

namespace {

class MenuSkin {
public:
    explicit MenuSkin(const std::string& Element) {
        const std::string path = dir / "skin";
        std::filesystem::create_directory(path);
        std::ofstream(path + "/SkinResDef.xml")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<skin version=\"1\" SkinID=\"7\"><Common>"
            << Element << "</Common><Lodra/></skin>";
        SkinManager()->SetDefaultSkin("Lodra", path);
    }
    ~MenuSkin() { FreeSkinManager(); }

private:
    testsupport::TempDir dir;
};

QRgb Rgb(QRgb Value) {
    return Value & 0x00FFFFFF;
}

} // namespace

TEST(PexSkinColorMap, TakesTheMenuColoursOfTheSkinAndDefaultsForTheRest) {
    {
        MenuSkin skin("<Menu BackColor=\"$FF102030\" BannerColor=\"$FF405060\" FrameColor=\"$FF708090\" "
                      "SelectedColor=\"$80A0B0C0\" FontColor=\"$FF010203\" SelectedFontColor=\"$FF040506\" "
                      "DisableFontColor=\"$FF070809\"/>");
        TPexSkinColorMap& map = PexSkinColorMap();
        SkinManager()->RegisterControl(&map, false);
        // A skin change reaches the map with every registered control.
        SkinManager()->SelectSkin(SkinManager()->DefaultSkinID(), 0, 0, false, true);
        EXPECT_EQ(map.MenuColor, ARGBToColor(0xFF102030));
        EXPECT_EQ(map.Color, ARGBToColor(0xFF405060));
        EXPECT_EQ(map.BtnFrameColor, ARGBToColor(0xFF708090));
        EXPECT_EQ(map.SelectedColor, ARGBToColor(0x00A0B0C0)) << "the alpha is dropped";
        EXPECT_EQ(map.FontColor, ARGBToColor(0xFF010203));
        EXPECT_EQ(map.SelectedFontColor, ARGBToColor(0xFF040506));
        EXPECT_EQ(map.DisabledFontColor, ARGBToColor(0xFF070809));
        EXPECT_EQ(map.FrameTopLeftOuter, 0x007A868A);
        EXPECT_EQ(map.HighlightColor, ColorAdjustLuma(clBtnFace, 15));
        EXPECT_NE(map.HighlightColor, clBtnFace);

        // Its schema answer.
        std::vector<std::string> keys;
        TSkinSchemaQuery query;
        query.Name = "x";
        query.Keys = &keys;
        TMessage message{PM_SKINSCHEMA, reinterpret_cast<WPARAM>(&query), 0, 0};
        map.Dispatch(message);
        EXPECT_EQ(message.Result, 1);
        EXPECT_EQ(query.Name, "");
        EXPECT_EQ(query.ClassName, "Menu");
        EXPECT_EQ(keys, std::vector<std::string>({"BackColor", "BannerColor", "FrameColor", "SelectedColor",
                                                  "FontColor", "SelectedFontColor", "DisableFontColor"}));

        // The shown menu is drawn in them: the banner beside the rows, the rows' background.
        TPexPopupMenu menu(nullptr);
        AddItem(menu.Items(), "一个相当长的菜单项");
        menu.Popup(100, 100);
        QMenu* shown = menu.ShownMenu();
        ASSERT_NE(shown, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shown));
        const QRect row = shown->actionGeometry(shown->actions()[0]);
        const QImage picture = shown->grab().toImage();
        EXPECT_EQ(Rgb(picture.pixel(row.left() + 4, row.center().y())), Rgb(0xFF405060)) << "banner";
        EXPECT_EQ(Rgb(picture.pixel(row.right() - 3, row.center().y())), Rgb(0xFF102030)) << "background";
        menu.CloseMenu();
        Pump();
    }
    // A skin whose element lacks keys falls back to the defaults for them.
    MenuSkin skin("<Menu BackColor=\"$FF112233\"/>");
    TPexSkinColorMap& map = PexSkinColorMap();
    SkinManager()->RegisterControl(&map, false);
    SkinManager()->SelectSkin(SkinManager()->DefaultSkinID(), 0, 0, false, true);
    EXPECT_EQ(map.MenuColor, ARGBToColor(0xFF112233));
    EXPECT_EQ(map.Color, clBtnFace);
    EXPECT_EQ(map.BtnFrameColor, 0x00C66931);
    EXPECT_EQ(map.SelectedColor, 0x00EFD3C6);
    FinalizePexPopupMenu();
    EXPECT_FALSE(PexSkinColorMapExists());
}

TEST(PexSkinColorMap, TheDefaultSkinOfTheProgramsColoursTheMenus) {
    SkinManager()->SetDefaultSkin("Lodra", std::string(LODRA_SOURCE_DIR) + "/SkinRes");
    ASSERT_NE(SkinManager()->GetCurrentSkin(), nullptr);
    TPexSkinColorMap& map = PexSkinColorMap(); // made now: applied at once
    EXPECT_EQ(map.MenuColor, ARGBToColor(0xFFFFFFFF));
    EXPECT_EQ(map.BtnFrameColor, ARGBToColor(0xFF1E6FD9));
    EXPECT_EQ(map.SelectedColor, ARGBToColor(0xFFEAF2FD));
    FinalizePexPopupMenu();
    FreeSkinManager();
}
