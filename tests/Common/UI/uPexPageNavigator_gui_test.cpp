// The page navigator on the offscreen platform: the pages shown around the
// current one, SetPage's clamps and its event, the size about the centre,
// the hit-test table of arrows, buttons and gaps, and the clicks that change
// the page (and those that must not).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Gdip/Gdi.h"
#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Vcl/Forms.h"
#include "support/TempDir.h"
#include "support/VclTestApp.h"
#include "uPexGraphic.h"
#include "uPexPageNavigator.h"
#include "uPexSkins.h"

using namespace Platform;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

// A default skin whose navigator has arrow cells of 12 x 10.
class NavSkin {
public:
    NavSkin() {
        const std::string path = dir / "skin";
        std::filesystem::create_directory(path);
        std::ofstream(path + "/SkinResDef.xml")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<skin version=\"1\" SkinID=\"5\"><Common>"
               "<TPexPageNavigator BtnImage=\"arrows.png\" FontColor=\"$FF112233\"/></Common><Lodra/></skin>";
        TGPBitmap arrows(4 * kCell, 10);
        EXPECT_EQ(arrows.Save(path + "/arrows.png", "image/png"), Ok);
        SkinManager()->SetDefaultSkin("Lodra", path);
    }
    ~NavSkin() { FreeSkinManager(); }
    static constexpr int kCell = 12;

private:
    testsupport::TempDir dir;
};

class Navigator : public ::testing::Test {
protected:
    void SetUp() override {
        form = std::make_unique<TForm>(nullptr);
        form->SetBounds(100, 100, 600, 100);
        nav = new TPexPageNavigator(form.get());
        nav->SetParent(form.get());
        nav->SetPixelHitTest(false);
        nav->OnPageIndexChanged = [this](TObject*) {
            changes.push_back(std::to_string(nav->PrevPageIndex()) + "->" + std::to_string(nav->PageIndex()));
        };
    }
    void TearDown() override { form.reset(); }
    void Click(int PressX, int ReleaseX, int Y = 3) {
        nav->Perform(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(PressX, Y));
        nav->Perform(WM_LBUTTONUP, 0, MAKELPARAM(ReleaseX, Y));
    }
    // The x of the middle of the page button (must be shown).
    int PageX(int Page) const {
        int x = ArrowWidth(kPrev) + nav->Spacing();
        for (int p = nav->FirstPage(); p < Page; ++p)
            x += nav->PageButtonWidth(p) + nav->Spacing();
        return x + nav->PageButtonWidth(Page) / 2;
    }
    int ArrowWidth(const char* Text) const { return MeasureTextWidth(nav->Font(), Text) + 2 * nav->Margin(); }
    void Paint() {
        TDC dc(std::max(1, nav->Width()), std::max(1, nav->Height()));
        TGPGraphics g(dc);
        nav->Paint(g);
    }

    static constexpr const char* kPrev = "<";
    std::unique_ptr<TForm> form;
    TPexPageNavigator* nav = nullptr;
    std::vector<std::string> changes;
};

} // namespace

TEST_F(Navigator, ShowsAWindowOfPagesAroundTheCurrentOne) {
    const struct {
        int Index, Count, Total, First, Last;
    } cases[] = {
        {0, 5, 10, 0, 4}, {7, 5, 10, 5, 9}, {9, 5, 10, 5, 9}, {4, 4, 10, 3, 6},
        {2, 5, 10, 0, 4}, {0, 4, 10, 0, 3}, {9, 4, 10, 6, 9}, {1, 5, 3, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Index) + " of " + std::to_string(c.Total) + " by " +
                     std::to_string(c.Count));
        nav->SetPage(c.Index, c.Count, c.Total);
        EXPECT_EQ(nav->FirstPage(), c.First);
        EXPECT_EQ(nav->LastPage(), c.Last);
    }
}

TEST_F(Navigator, SetPageClampsAndTellsOfIndexChangesOnly) {
    nav->SetPage(3, 5, 10);
    EXPECT_EQ(changes, std::vector<std::string>({"0->3"}));
    nav->SetPage(3, 5, 10); // the same values: nothing
    nav->SetPage(3, 7, 10); // only the count changes
    EXPECT_EQ(nav->PageCount(), 7);
    nav->SetPage(-4, 0, 10);
    EXPECT_EQ(nav->PageIndex(), 0);
    EXPECT_EQ(nav->PageCount(), 1);
    nav->SetPage(50, 50, 10);
    EXPECT_EQ(nav->PageIndex(), 9);
    EXPECT_EQ(nav->PageCount(), 10);
    EXPECT_EQ(changes, std::vector<std::string>({"0->3", "3->0", "0->9"}));
    EXPECT_EQ(nav->PrevPageIndex(), 0);
}

TEST_F(Navigator, SizesToItsContentAboutItsCentre) {
    nav->SetPage(0, 5, 10);
    const int m = nav->Margin(), s = nav->Spacing();
    int expected = 2 * MeasureTextWidth(nav->Font(), "<") + s + 4 * m;
    for (int p = 0; p < 5; ++p) {
        EXPECT_EQ(nav->PageButtonWidth(p), MeasureTextWidth(nav->Font(), std::to_string(p + 1)) + 2 * m);
        expected += nav->PageButtonWidth(p) + s;
    }
    EXPECT_EQ(nav->Width(), expected);
    EXPECT_GT(nav->Height(), m);

    nav->SetBounds(200, 40, nav->Width(), nav->Height());
    const int centreX = nav->Left() + nav->Width() / 2, centreY = nav->Top() + nav->Height() / 2;
    nav->SetPage(0, 5, 1); // one page: no buttons, no size
    EXPECT_EQ(nav->PageCount(), 1);
    EXPECT_EQ(nav->Width(), 0);
    EXPECT_EQ(nav->Height(), 0);
    EXPECT_NEAR(nav->Left(), centreX, 1);
    EXPECT_NEAR(nav->Top(), centreY, 1);

    // With the arrow image the arrows take two of its four cells.
    NavSkin skin;
    SkinManager()->RegisterControl(nav, true);
    nav->SetPage(0, 3, 10);
    int withImage = 2 * NavSkin::kCell + s;
    for (int p = 0; p < 3; ++p)
        withImage += nav->PageButtonWidth(p) + s;
    EXPECT_EQ(nav->Width(), withImage);
}

TEST_F(Navigator, HitTestTableOfArrowsButtonsAndGaps) {
    nav->SetPage(4, 4, 10); // pages 3..6 shown
    const int prev = ArrowWidth("<"), s = nav->Spacing();
    const int first = prev + s;
    const int w3 = nav->PageButtonWidth(3);
    const int next = nav->Width() - ArrowWidth(">");
    const struct {
        int X, Y, Part;
    } cases[] = {
        {0, 0, kNavHitPrev},
        {prev - 1, 2, kNavHitPrev},
        {prev, 2, kNavHitNone}, // the gap after the arrow
        {first - 1, 2, kNavHitNone},
        {first, 2, 3},
        {first + w3 - 1, 2, 3},
        {first + w3, 2, kNavHitNone},
        {first + w3 + s, 2, 4},
        {next - 1, 2, kNavHitNone},
        {next, 2, kNavHitNext},
        {nav->Width() - 1, nav->Height() - 1, kNavHitNext},
        {nav->Width(), 2, kNavHitNone},
        {-1, 2, kNavHitNone},
        {5, nav->Height(), kNavHitNone},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nav->HitTest(c.X, c.Y), c.Part) << c.X << "," << c.Y;
}

TEST_F(Navigator, ClicksChangeThePageOnlyOnPressAndReleaseOfOnePart) {
    nav->SetPage(0, 5, 10);
    changes.clear();
    Click(PageX(2), PageX(3)); // pressed on page 3, released on page 4
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(nav->PressedPart(), kNavHitNone);
    Click(2, 2); // previous arrow on the first page
    EXPECT_TRUE(changes.empty());
    Click(PageX(0), PageX(0)); // the current page
    EXPECT_TRUE(changes.empty());
    Click(PageX(3), PageX(3));
    EXPECT_EQ(nav->PageIndex(), 3);
    Click(nav->Width() - 2, nav->Width() - 2); // next
    EXPECT_EQ(nav->PageIndex(), 4);
    Click(2, 2); // previous
    EXPECT_EQ(nav->PageIndex(), 3);
    EXPECT_EQ(changes, std::vector<std::string>({"0->3", "3->4", "4->3"}));

    nav->SetPage(9, 5, 10);
    changes.clear();
    Click(nav->Width() - 2, nav->Width() - 2); // next on the last page
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(nav->PageIndex(), 9);
}

TEST_F(Navigator, TheArrowsAreDisabledAtTheEnds) {
    NavSkin skin;
    SkinManager()->RegisterControl(nav, true);
    const struct { int Index, Prev, Next; } cases[] = {{0, 3, 0}, {4, 0, 0}, {9, 0, 3}};
    for (const auto& c : cases) {
        nav->SetPage(c.Index, 5, 10);
        Paint();
        EXPECT_EQ(nav->PrevArrowCell(), c.Prev) << c.Index;
        EXPECT_EQ(nav->NextArrowCell(), c.Next) << c.Index;
    }
    // Hot and pressed cells follow the mouse on an enabled arrow.
    nav->SetPage(4, 5, 10);
    nav->Perform(WM_MOUSEMOVE, 0, MAKELPARAM(2, 2));
    Paint();
    EXPECT_EQ(nav->PrevArrowCell(), 1);
    nav->Perform(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 2));
    Paint();
    EXPECT_EQ(nav->PrevArrowCell(), 2);
    nav->Perform(WM_LBUTTONUP, 0, MAKELPARAM(2, 2));
    EXPECT_EQ(nav->PageIndex(), 3);
}

TEST_F(Navigator, TheDefaultSkinOfTheProgramsGivesItsArrowsAndPageButtons) {
    SkinManager()->SetDefaultSkin("Lodra", std::string(LODRA_SOURCE_DIR) + "/SkinRes");
    ASSERT_NE(SkinManager()->GetCurrentSkin(), nullptr);
    SkinManager()->RegisterControl(nav, true);
    nav->SetPage(2, 5, 10);
    int expected = 2 * 16 + nav->Spacing(); // two 16-pixel arrow cells
    for (int p = nav->FirstPage(); p <= nav->LastPage(); ++p)
        expected += nav->PageButtonWidth(p) + nav->Spacing();
    EXPECT_EQ(nav->Width(), expected);
    Paint();
    EXPECT_EQ(nav->PrevArrowCell(), 0);
    EXPECT_EQ(nav->NextArrowCell(), 0);
    FreeSkinManager();
}
