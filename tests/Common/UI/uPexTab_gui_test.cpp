// The skinned tab strip on the offscreen platform: tab widths, the hit-test
// table with margins, gaps, buttons and scroll arrows, scrolling and the
// arrows' states, the selection rules of DeleteTab and TabIndex (which the
// owners' own selection logic relies on), clicks, and the delayed hint on
// the fake tick clock (also across the wraps of the tick count); and a full
// change to a skin that has no element for the strip.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QCursor>
#include <QTest>

#include "Platform/Base/Tick.h"
#include "Platform/Gdip/Gdi.h"
#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/Menus.h"
#include "support/TempDir.h"
#include "support/VclTestApp.h"
#include "uPexPopupMenu.h"
#include "uPexSkins.h"
#include "uPexTab.h"

using namespace Platform;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

constexpr ARGB kCells[4] = {0xFF100000, 0xFF200000, 0xFF300000, 0xFF400000};

std::unique_ptr<TGPBitmap> Strip(int CellW, int H) {
    auto bmp = std::make_unique<TGPBitmap>(4 * CellW, H);
    for (int c = 0; c < 4; ++c)
        for (int x = 0; x < CellW; ++x)
            for (int y = 0; y < H; ++y)
                bmp->SetPixel(c * CellW + x, y, kCells[c]);
    return bmp;
}

// A default skin whose TPexTabControl element carries Attributes beside the
// images: scroll arrows of 10 x 10, close buttons of 10 x 8, left buttons of 6 x 6.
class TabSkin {
public:
    explicit TabSkin(const std::string& Attributes) {
        const std::string path = dir / "skin";
        std::filesystem::create_directory(path);
        std::ofstream(path + "/SkinResDef.xml")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<skin version=\"1\" SkinID=\"9\"><Common>"
               "<TPexTabControl ScrollBtnImage=\"scroll.png\" BtnImage=\"btn.png\" LeftBtnImage=\"left.png\" "
            << Attributes << "/></Common><Lodra/></skin>";
        EXPECT_EQ(Strip(10, 10)->Save(path + "/scroll.png", "image/png"), Ok);
        EXPECT_EQ(Strip(10, 8)->Save(path + "/btn.png", "image/png"), Ok);
        EXPECT_EQ(Strip(6, 6)->Save(path + "/left.png", "image/png"), Ok);
        SkinManager()->SetDefaultSkin("Lodra", path);
    }
    ~TabSkin() { FreeSkinManager(); }
    void Apply(TPexTabControl* Tabs) { SkinManager()->RegisterControl(Tabs, true); }

private:
    testsupport::TempDir dir;
};

// A strip of 200 x 25 with margins 2, 1, 3, 1 and gaps of 4, whose tabs are 50 wide.
class TabStrip : public ::testing::Test {
protected:
    void SetUp() override {
        form = std::make_unique<TForm>(nullptr);
        form->SetBounds(100, 100, 300, 100);
        tabs = new TPexTabControl(form.get());
        tabs->SetParent(form.get());
        tabs->SetBounds(0, 0, 200, 25);
        tabs->OnGetTabWidth = [](TObject*, int, int& w) { w = 50; };
        skin.Apply(tabs);
        tabs->OnTabChanging = [this](TObject*, int index, bool& allow) {
            events.push_back("changing " + std::to_string(index));
            allow = allowChange;
        };
        tabs->OnTabChanged = [this](TObject*) {
            events.push_back("changed " + std::to_string(tabs->TabIndex()));
        };
        tabs->OnTabClick = [this](TObject*, int i) {
            events.push_back("click " + std::to_string(i) + " at " + std::to_string(tabs->TabIndex()));
        };
        tabs->OnBtnClick = [this](TObject*, int i) { events.push_back("btn " + std::to_string(i)); };
        tabs->OnLeftBtnClick = [this](TObject*, int i) { events.push_back("left " + std::to_string(i)); };
    }
    void TearDown() override { form.reset(); }
    void AddTabs(int Count) {
        for (int i = 0; i < Count; ++i)
            tabs->AddTab("Tab " + std::to_string(i), nullptr, i == 1, "", i == 0);
    }
    void Click(UINT Down, UINT Up, int X, int Y, int ReleaseX = -1) {
        tabs->Perform(Down, 0, MAKELPARAM(X, Y));
        tabs->Perform(Up, 0, MAKELPARAM(ReleaseX < 0 ? X : ReleaseX, Y));
    }
    void Paint() {
        TDC dc(tabs->Width(), tabs->Height());
        {
            TGPGraphics g(dc);
            tabs->Paint(g);
        }
        painted = *dc.Bitmap();
    }
    ARGB PaintedAt(int X, int Y) const { return static_cast<ARGB>(painted.pixel(X, Y)); }

    TabSkin skin{"Margins=\"2,1,3,1\" TabSpace=\"4\" BtnOffset=\"2\""};
    std::unique_ptr<TForm> form;
    TPexTabControl* tabs = nullptr;
    std::vector<std::string> events;
    bool allowChange = true;
    QImage painted;
};

using Events = std::vector<std::string>;

} // namespace

TEST_F(TabStrip, HitTestTableOfPartsWithAndWithoutArrows) {
    AddTabs(5); // 5 x 50 + 4 x 4 > 200 - 5: the arrows show, tabs end at 173
    tabs->SetTabIndex(1);
    ASSERT_TRUE(tabs->NeedScroll());
    const struct {
        int x, y, part, index;
    } rows[] = {
        {1, 10, kTabHitNone, -1},      // left margin
        {5, 0, kTabHitNone, -1},       // top margin
        {2, 10, kTabHitLeftButton, 0}, // left button (2+2, 9, 6, 6) grown by min(2, 9, 3)
        {2, 7, kTabHitLeftButton, 0},
        {13, 10, kTabHitBody, 0},
        {5, 5, kTabHitBody, 0},
        {52, 10, kTabHitNone, -1}, // the gap after tab 0
        {56, 10, kTabHitBody, 1},
        {95, 10, kTabHitButton, 1}, // close button (106-2-10, 8, 10, 8) of the selected tab
        {95, 16, kTabHitBody, 1},
        {150, 10, kTabHitBody, 2},  // tab 2 has a button too, but is not selected
        {175, 10, kTabHitNone, -1}, // the gap before the arrows
        {180, 10, kTabHitScrollLeft, -1},
        {190, 10, kTabHitScrollRight, -1},
        {190, 3, kTabHitNone, -1},  // beside the arrows' row
        {197, 10, kTabHitNone, -1}, // right margin
    };
    for (const auto& r : rows) {
        int index = 99;
        EXPECT_EQ(tabs->HitTest(r.x, r.y, index), r.part) << r.x << "," << r.y;
        EXPECT_EQ(index, r.index) << r.x << "," << r.y;
    }
    for (int i = 4; i >= 2; --i)
        tabs->DeleteTab(i);
    EXPECT_FALSE(tabs->NeedScroll());
    int index = -1;
    EXPECT_EQ(tabs->HitTest(180, 10, index), kTabHitNone) << "no arrows: past the last tab";
    EXPECT_EQ(tabs->GetTabAt(60, 10), 1);
    EXPECT_EQ(tabs->GetTabRect(1).X, 56);
    EXPECT_EQ(tabs->GetTabRect(7).Width, 0);
    EXPECT_EQ(tabs->GetControlWidth(), 2 * 50 + 4 + 5);
}

TEST_F(TabStrip, ScrollingIsClampedAndTheArrowsDisableAtTheEnds) {
    AddTabs(5);
    tabs->SetScrollOffset(1000);
    EXPECT_EQ(tabs->ScrollOffset(), 266 - 171) << "all tabs less the visible width";
    tabs->SetScrollOffset(-4);
    EXPECT_EQ(tabs->ScrollOffset(), 0);
    Paint();
    EXPECT_EQ(tabs->LeftArrowCell(), 3);
    EXPECT_EQ(tabs->RightArrowCell(), 0);
    EXPECT_EQ(PaintedAt(182, 12), kCells[3]) << "left arrow";
    EXPECT_EQ(PaintedAt(192, 12), kCells[0]) << "right arrow, mirrored into place";
    EXPECT_NE(PaintedAt(198, 12), kCells[0]) << "nothing in the right margin";

    Click(WM_LBUTTONDOWN, WM_LBUTTONUP, 190, 10);
    EXPECT_EQ(tabs->ScrollOffset(), 50) << "the right arrow scrolls by the first tab's width";
    Click(WM_LBUTTONDOWN, WM_LBUTTONUP, 180, 10);
    EXPECT_EQ(tabs->ScrollOffset(), 0) << "left edge in a gap: the tab before the next one comes into view";
    tabs->SetScrollOffset(60);
    Click(WM_LBUTTONDOWN, WM_LBUTTONUP, 180, 10);
    EXPECT_EQ(tabs->ScrollOffset(), 54) << "the tab cut at the left edge comes into view";

    tabs->ScrollToTab(4);
    EXPECT_EQ(tabs->ScrollOffset(), 95);
    Paint();
    EXPECT_EQ(tabs->LeftArrowCell(), 0);
    EXPECT_EQ(tabs->RightArrowCell(), 3);
    tabs->ScrollToTab(0);
    EXPECT_EQ(tabs->ScrollOffset(), 0);

    tabs->SetScrollOffset(95);
    tabs->SetWidth(300);
    EXPECT_EQ(tabs->ScrollOffset(), 0) << "wide enough: no scrolling, no offset";
    EXPECT_FALSE(tabs->NeedScroll());
}

TEST_F(TabStrip, DeleteTabKeepsTheSelectionRules) {
    AddTabs(4);
    tabs->SetTabIndex(3);
    events.clear();
    tabs->DeleteTab(3);
    EXPECT_EQ(tabs->TabIndex(), 2);
    EXPECT_EQ(events, Events{"changed 2"}) << "the new last tab, without OnTabChanging";
    events.clear();
    tabs->DeleteTab(0);
    EXPECT_EQ(tabs->TabIndex(), 1);
    EXPECT_EQ(tabs->GetTabCaption(1), "Tab 2") << "the same tab stays selected";
    EXPECT_TRUE(events.empty());
    tabs->DeleteTab(0);
    EXPECT_EQ(tabs->TabIndex(), 0);
    tabs->AddTab("x");
    tabs->AddTab("y");
    events.clear();
    tabs->DeleteTab(2);
    EXPECT_EQ(tabs->TabIndex(), 0) << "after the selected tab";
    tabs->DeleteTab(0);
    EXPECT_EQ(tabs->TabIndex(), 0) << "the next tab moved into the selected place";
    EXPECT_EQ(events, Events{"changed 0"});
    events.clear();
    for (int bad : {-1, 1, 99})
        tabs->DeleteTab(bad);
    EXPECT_EQ(tabs->GetTabCount(), 1);
    EXPECT_TRUE(events.empty()) << "a bad index is ignored without events";
    tabs->DeleteTab(0);
    EXPECT_EQ(tabs->TabIndex(), -1);
    EXPECT_EQ(events, Events{"changed -1"});
    EXPECT_EQ(tabs->GetTabCaption(0), "");
    EXPECT_EQ(tabs->GetTabData(0), nullptr);
    tabs->SetTabCaption(0, "ignored");
    tabs->SetTabButton(-1, true);
}

TEST_F(TabStrip, TabIndexClampsAndCanBeRefused) {
    AddTabs(5);
    tabs->SetTabIndex(99);
    EXPECT_EQ(tabs->TabIndex(), 4);
    EXPECT_EQ(events, (Events{"changing 4", "changed 4"}));
    EXPECT_EQ(tabs->ScrollOffset(), 95) << "scrolled into view";
    events.clear();
    tabs->SetTabIndex(99);
    tabs->SetTabIndex(-7);
    EXPECT_TRUE(events.empty());
    allowChange = false;
    tabs->SetTabIndex(0);
    EXPECT_EQ(tabs->TabIndex(), 4);
    EXPECT_EQ(tabs->ScrollOffset(), 95);
    EXPECT_EQ(events, Events{"changing 0"});
}

TEST_F(TabStrip, ClicksNeedPressAndReleaseOnTheSamePart) {
    AddTabs(3);
    auto* menu = new TPopupMenu(form.get());
    tabs->SetPopupMenu(menu);
    menu->AutoPopup = false;
    Click(WM_LBUTTONDOWN, WM_LBUTTONUP, 13, 10, 60);
    EXPECT_TRUE(events.empty()) << "pressed on tab 0, released on tab 1";
    Click(WM_LBUTTONDOWN, WM_LBUTTONUP, 60, 10);
    EXPECT_EQ(events, (Events{"click 1 at -1", "changing 1", "changed 1"}))
        << "the click comes before the change";
    events.clear();
    Click(WM_LBUTTONDOWN, WM_LBUTTONUP, 95, 10);
    Click(WM_LBUTTONDOWN, WM_LBUTTONUP, 3, 10);
    Click(WM_MBUTTONDOWN, WM_MBUTTONUP, 60, 10);
    Click(WM_MBUTTONDOWN, WM_MBUTTONUP, 13, 10); // tab 0 has no close button
    EXPECT_EQ(events, (Events{"btn 1", "left 0", "btn 1"}));
    Click(WM_RBUTTONDOWN, WM_RBUTTONUP, 120, 10);
    EXPECT_EQ(menu->Tag(), 2);
    EXPECT_EQ(tabs->PressedIndex(), -1);

    form->Show();
    events.clear();
    QCursor::setPos(tabs->ClientToScreen(TPoint(70, 10)).X, tabs->ClientToScreen(TPoint(70, 10)).Y);
    tabs->Perform(WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(70, 10));
    EXPECT_EQ(events, Events{"btn 1"}) << "a double click on a tab with a close button";
    events.clear();
    tabs->SetFireBtnClickOnDblClick(false);
    tabs->Perform(WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(70, 10));
    EXPECT_TRUE(events.empty());
}

TEST(PexTabWidth, MinimumAndFixedWidthsFromTheSkin) {
    TForm form(nullptr);
    {
        TabSkin skin("FixWidth=\"21\"");
        TPexTabControl tabs(nullptr);
        tabs.SetParent(&form);
        skin.Apply(&tabs);
        tabs.AddTab("A rather long caption");
        EXPECT_EQ(tabs.GetTabWidth(0), 21);
        EXPECT_EQ(tabs.GetTabWidth(5), 21) << "the fixed width even for a bad index";
    }
    {
        TabSkin skin("FixWidth=\"20\" BtnOffset=\"0\"");
        TPexTabControl tabs(nullptr);
        tabs.SetParent(&form);
        skin.Apply(&tabs);
        tabs.SetTabMargin(0);
        tabs.AddTab("");
        EXPECT_EQ(tabs.GetTabWidth(0), 20) << "a fixed width of 20 does not count; the minimum is 20";
        tabs.AddTab("A rather long caption");
        const int measured = tabs.GetTabWidth(1);
        EXPECT_GT(measured, 40);
        tabs.SetTabMargin(10);
        EXPECT_EQ(tabs.GetTabWidth(1), measured + 10) << "room for the close button: max(10 + 0, margin)";
        tabs.SetOnlyShowIndexCaption(true);
        EXPECT_EQ(tabs.GetTabWidth(1), 20 + 10) << "an unselected tab is measured without its caption";
        tabs.SetAutoWidth(true);
        EXPECT_EQ(tabs.Width(), tabs.GetControlWidth());
    }
}

// --- The delayed hint on the fake clock ---------------------------------------------------------

namespace {

class TabHint : public ::testing::TestWithParam<uint64_t> {
protected:
    void SetUp() override {
        clock = std::make_unique<TScopedFakeClock>(GetParam());
        form = std::make_unique<TForm>(nullptr);
        form->SetBounds(100, 100, 300, 100);
        tabs = new TPexTabControl(form.get());
        tabs->SetParent(form.get());
        tabs->SetBounds(0, 0, 200, 25);
        // Unskinned, the strip paints nothing, and points it leaves transparent would fall through.
        tabs->SetPixelHitTest(false);
        tabs->OnGetTabWidth = [](TObject*, int, int& w) { w = 50; };
        tabs->AddTab("a");
        tabs->AddTab("b");
        tabs->OnGetHint = [this](TObject*, int, int, int index, int part, std::string& text) {
            ++asked;
            text = index >= 0 ? "tab " + std::to_string(index) + " part " + std::to_string(part) : "";
        };
        form->Show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form->Widget()));
    }
    void TearDown() override {
        Application().CancelHint();
        form.reset();
        clock.reset();
    }
    void MoveTo(int X, int Y) {
        const TPoint s = tabs->ClientToScreen(TPoint(X, Y));
        QCursor::setPos(s.X, s.Y);
        tabs->Perform(WM_MOUSEMOVE, 0, MAKELPARAM(X, Y));
    }
    void Advance(uint32_t Ms) {
        clock->clock.Advance(Ms);
        Application().ProcessMessages();
    }
    std::unique_ptr<TScopedFakeClock> clock;
    std::unique_ptr<TForm> form;
    TPexTabControl* tabs = nullptr;
    int asked = 0;
};

} // namespace

// A full change to a skin with no element for the strip: the strip keeps
// none of the images that the change freed, its owner hears of the change
// with no element (so that it drops what it read), and it still paints.
TEST(PexTabSkin, AFullChangeToASkinWithoutItsElementDropsTheFreedImages) {
    TabSkin skin("BackImage=\"scroll.png\" TabImage=\"btn.png\"");
    TForm form(nullptr);
    form.SetBounds(100, 100, 300, 100);
    auto* tabs = new TPexTabControl(&form);
    tabs->SetParent(&form);
    tabs->SetBounds(0, 0, 200, 25);
    tabs->AddTab("一", nullptr, true, "", true);
    tabs->AddTab("二");
    std::vector<bool> items; // whether each skin event had an element
    tabs->OnSkinChange = [&items](TObject*, const TSkinItem* Item, bool) {
        items.push_back(Item != nullptr);
    };
    skin.Apply(tabs);
    const auto held = [tabs] {
        return std::vector<const TGPImage*>{tabs->BackImage(), tabs->TabImage(), tabs->BtnImage(),
                                            tabs->ScrollBtnImage()};
    };
    for (const TGPImage* image : held())
        ASSERT_NE(image, nullptr);

    testsupport::TempDir bare;
    std::ofstream(bare / "SkinResDef.xml") << "<skin version=\"1\" SkinID=\"10\"><Lodra/></skin>";
    const int id = SkinManager()->AddSkin(bare / "");
    ASSERT_EQ(id, 10);
    SkinManager()->SelectSkin(id, 0, 0, false, false);
    for (const TGPImage* image : held())
        EXPECT_EQ(image, nullptr);
    EXPECT_EQ(items, (std::vector<bool>{true, false}));

    TDC dc(tabs->Width(), tabs->Height());
    TGPGraphics g(dc);
    tabs->Paint(g);
    tabs->SetBounds(0, 0, 120, 25);
    tabs->Paint(g);
    SkinManager()->UnregisterControl(tabs);
}

TEST_P(TabHint, TheHintIsAskedForAfterTheMouseRestsFor300Ms) {
    MoveTo(60, 10);
    Advance(200);
    MoveTo(61, 10); // a new position restarts the delay
    Advance(299);
    EXPECT_EQ(asked, 0);
    Advance(1);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(tabs->Hint(), "tab 1 part 1");
    Advance(1000);
    EXPECT_EQ(asked, 1) << "the timer stopped itself";

    // The cursor left the stored point before the delay ended.
    MoveTo(20, 10);
    QCursor::setPos(tabs->ClientToScreen(TPoint(30, 10)).X, tabs->ClientToScreen(TPoint(30, 10)).Y);
    Advance(300);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(tabs->Hint(), "");

    // While a skinned menu is open no hint is asked for.
    int menuStandIn = 0;
    SetOpenPexPopupMenu(reinterpret_cast<TPexPopupMenu*>(&menuStandIn));
    MoveTo(22, 10);
    Advance(300);
    SetOpenPexPopupMenu(nullptr);
    EXPECT_EQ(asked, 1);
    MoveTo(23, 10);
    Advance(300);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(tabs->Hint(), "tab 0 part 1");
}

INSTANTIATE_TEST_SUITE_P(AcrossTickWraps, TabHint,
                         ::testing::Values(uint64_t{1000}, (uint64_t{1} << 31) - 250,
                                           (uint64_t{1} << 32) - 250));
