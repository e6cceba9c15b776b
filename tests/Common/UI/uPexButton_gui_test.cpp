// The skinned buttons on the offscreen platform: which cell of the state
// strip each kind of button draws in each state, the drawn boxes without a
// strip, group rules through PM_GROUPCHANGED, a release outside giving no
// click, the dialog keys, sizing, and the skin's keys.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <QTest>

#include "Platform/Base/Exceptions.h"
#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Vcl/Forms.h"
#include "support/TempDir.h"
#include "support/VclTestApp.h"
#include "uPexButton.h"
#include "uPexSkins.h"

using namespace Platform;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

// Eight distinct opaque colours, one per cell.
constexpr ARGB kCells[8] = {0xFF100000, 0xFF200000, 0xFF300000, 0xFF400000,
                            0xFF500000, 0xFF600000, 0xFF700000, 0xFF800000};

// A strip of Count solid cells of CellW x H.
std::unique_ptr<TGPBitmap> Strip(int Count, int CellW, int H) {
    auto bmp = std::make_unique<TGPBitmap>(Count * CellW, H);
    for (int c = 0; c < Count; ++c)
        for (int x = 0; x < CellW; ++x)
            for (int y = 0; y < H; ++y)
                bmp->SetPixel(c * CellW + x, y, kCells[c]);
    return bmp;
}

ARGB PaintedAt(TPexControl& Control, int X, int Y) {
    TDC dc(Control.Width(), Control.Height());
    {
        TGPGraphics g(dc);
        Control.Paint(g);
    }
    return static_cast<ARGB>(dc.Bitmap()->pixel(X, Y));
}

enum TKind { kPush, kMulti, kCheck, kRadio };

std::unique_ptr<TPexButtonControl> MakeButton(TKind Kind, TWinControl* Parent) {
    std::unique_ptr<TPexButtonControl> b;
    switch (Kind) {
    case kPush:
        b = std::make_unique<TPexButton>(nullptr);
        break;
    case kMulti:
        b = std::make_unique<TPexMultiButton>(nullptr);
        break;
    case kCheck:
        b = std::make_unique<TPexCheckButton>(nullptr);
        break;
    case kRadio:
        b = std::make_unique<TPexRadioButton>(nullptr);
        break;
    }
    b->SetAutoSize(false);
    b->SetParent(Parent);
    b->SetBounds(0, 0, 40, 20);
    return b;
}

} // namespace

// Push: cells 0..3 (normal, hot, down, disabled). Multi with two images:
// the same cells of the second image. Check and radio: the unchecked cells,
// then the checked ones four further, drawn at their own size.
TEST(PexButtonCells, EachKindDrawsTheCellOfItsState) {
    TForm form(nullptr);
    const auto push = Strip(4, 10, 20);
    const auto multi = Strip(8, 10, 20);
    const auto box = Strip(8, 13, 13);
    struct Case {
        TKind kind;
        TDirectState state;
        bool enabled;
        bool checked;
        int cell;
    } const cases[] = {
        {kPush, dsNormal, true, false, 0},   {kPush, dsHot, true, false, 1},
        {kPush, dsDown, true, false, 2},     {kPush, dsHot, false, false, 3},
        {kPush, dsNormal, true, true, 0},    {kMulti, dsNormal, true, false, 4},
        {kMulti, dsHot, true, false, 5},     {kMulti, dsDown, true, false, 6},
        {kMulti, dsNormal, false, false, 7}, {kCheck, dsNormal, true, false, 0},
        {kCheck, dsHot, true, false, 1},     {kCheck, dsDown, true, false, 2},
        {kCheck, dsNormal, false, false, 3}, {kCheck, dsNormal, true, true, 4},
        {kCheck, dsHot, true, true, 5},      {kCheck, dsDown, true, true, 6},
        {kCheck, dsDown, false, true, 7},    {kRadio, dsNormal, true, false, 0},
        {kRadio, dsDown, true, true, 6},     {kRadio, dsHot, false, true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " state " << c.state << " enabled "
                                          << c.enabled << " checked " << c.checked);
        auto b = MakeButton(c.kind, &form);
        const bool isBox = c.kind == kCheck || c.kind == kRadio;
        b->SetImage(c.kind == kPush ? push.get() : c.kind == kMulti ? multi.get() : box.get());
        if (auto* m = dynamic_cast<TPexMultiButton*>(b.get())) {
            m->SetImageCount(2);
            m->SetImageIndex(1);
        }
        b->SetChecked(c.checked);
        if (c.state == dsHot || c.state == dsDown) b->Perform(WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
        if (c.state == dsDown) b->Perform(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
        b->SetEnabled(c.enabled);
        EXPECT_EQ(PaintedAt(*b, isBox ? 6 : 20, 10), kCells[c.cell]);
        // A box is drawn at its own size, vertically centred: nothing right of it.
        if (isBox) {
            EXPECT_EQ(GetAlpha(PaintedAt(*b, 20, 10)), 0);
        }
    }
}

TEST(PexButtonCells, WithoutAStripButtonsDrawTheirOwnBoxes) {
    TForm form(nullptr);
    auto push = MakeButton(kPush, &form);
    EXPECT_EQ(PaintedAt(*push, 0, 0), 0xFF000000u); // border
    EXPECT_EQ(PaintedAt(*push, 20, 10), 0xFFFFFFFFu);
    auto check = MakeButton(kCheck, &form);
    check->SetFontColor(0xFF0000FF);
    EXPECT_EQ(PaintedAt(*check, 0, 10), 0xFF0000FFu); // the square's left side
    EXPECT_EQ(GetAlpha(PaintedAt(*check, 6, 10)), 0);
    check->SetChecked(true);
    EXPECT_EQ(PaintedAt(*check, 6, 9), 0xFF0000FFu); // the diagonals cross at the centre
    auto radio = MakeButton(kRadio, &form);
    radio->SetFontColor(0xFF00FF00);
    EXPECT_EQ(GetAlpha(PaintedAt(*radio, 6, 9)), 0);
    radio->SetChecked(true);
    EXPECT_EQ(PaintedAt(*radio, 6, 9), 0xFF00FF00u);
}

// --- Mouse and groups --------------------------------------------------------------------------

namespace {

class PexButtonMouse : public ::testing::Test {
protected:
    void SetUp() override {
        form = std::make_unique<TForm>(nullptr);
        form->SetBorderStyle(bsNone);
        form->SetBounds(100, 100, 400, 100);
        form->Show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form->Widget()));
    }
    template <class T> T* Add(int X, int Group) {
        auto* b = new T(form.get());
        b->SetAutoSize(false);
        b->SetParent(form.get());
        b->SetBounds(X, 10, 60, 20);
        b->SetGroupIndex(Group);
        b->OnClick = [this, b](TObject*) { clicks.push_back(b); };
        return b;
    }
    void Click(TControl* c) {
        QTest::mouseClick(form->Widget(), Qt::LeftButton, {}, QPoint(c->Left() + 5, 15));
    }
    std::unique_ptr<TForm> form;
    std::vector<TObject*> clicks;
};

} // namespace

TEST_F(PexButtonMouse, RadioButtonsOfAGroupKeepOneChecked) {
    auto* a = Add<TPexRadioButton>(10, 1);
    auto* b = Add<TPexRadioButton>(80, 1);
    auto* other = Add<TPexRadioButton>(150, 2);
    other->SetChecked(true);
    Click(a);
    EXPECT_TRUE(a->Checked());
    Click(b);
    EXPECT_TRUE(b->Checked());
    EXPECT_FALSE(a->Checked()) << "checking one unchecks the checked one";
    Click(b);
    EXPECT_TRUE(b->Checked()) << "a checked radio button clicked again stays checked";
    EXPECT_TRUE(other->Checked()) << "another group is left alone";
    EXPECT_EQ(clicks, (std::vector<TObject*>{a, b, b}));
}

TEST_F(PexButtonMouse, CheckButtonsToggleOnlyInAGroupAndSeveralMayBeChecked) {
    auto* loose = Add<TPexCheckButton>(10, 0);
    auto* a = Add<TPexCheckButton>(80, 3);
    auto* b = Add<TPexCheckButton>(150, 3);
    Click(loose);
    EXPECT_FALSE(loose->Checked()) << "without a group OnClick decides";
    Click(a);
    Click(b);
    EXPECT_TRUE(a->Checked());
    EXPECT_TRUE(b->Checked());
    Click(a);
    EXPECT_FALSE(a->Checked());
    EXPECT_EQ(clicks.size(), 4u);
}

TEST_F(PexButtonMouse, PushButtonsOfAGroupActLikeRadioButtons) {
    auto* a = Add<TPexButton>(10, 4);
    auto* b = Add<TPexButton>(80, 4);
    Click(a);
    Click(b);
    EXPECT_FALSE(a->Checked());
    EXPECT_TRUE(b->Checked());
    a->SetChecked(false);
    b->SetChecked(false);
    EXPECT_TRUE(b->Checked()) << "a checked member cannot uncheck itself";
    // Letting all up spreads from the button that changes to the rest of its group.
    a->SetAllowAllUp(true);
    a->SetChecked(true);
    EXPECT_TRUE(b->AllowAllUp());
    EXPECT_TRUE(b->Checked()) << "with all up allowed several stay down";
    b->SetChecked(false);
    EXPECT_FALSE(b->Checked());
}

TEST_F(PexButtonMouse, AReleaseOutsideGivesNoClick) {
    auto* b = Add<TPexButton>(10, 0);
    QTest::mousePress(form->Widget(), Qt::LeftButton, {}, QPoint(15, 15));
    EXPECT_EQ(b->State(), dsDown);
    EXPECT_TRUE(b->Pressed());
    QTest::mouseMove(form->Widget(), QPoint(200, 60));
    QTest::mouseRelease(form->Widget(), Qt::LeftButton, {}, QPoint(200, 60));
    EXPECT_TRUE(clicks.empty());
    EXPECT_FALSE(b->Pressed());
    EXPECT_NE(b->State(), dsDown);
    Click(b);
    EXPECT_EQ(clicks.size(), 1u);
}

TEST_F(PexButtonMouse, TheGroupMessageNeedsAGroupIndex) {
    auto* b = Add<TPexButton>(10, 0);
    EXPECT_THROW(b->Perform(PM_GROUPCHANGED, 0, reinterpret_cast<LPARAM>(b)), EAssertionFailed);
}

TEST_F(PexButtonMouse, DialogKeysClickDefaultCancelAndAccelerator) {
    auto* ok = Add<TPexButton>(10, 0);
    auto* cancel = Add<TPexButton>(80, 0);
    auto* save = Add<TPexButton>(150, 0);
    ok->SetDefault(true);
    cancel->SetCancel(true);
    cancel->SetDefault(true);
    EXPECT_FALSE(cancel->Cancel()) << "Default clears Cancel";
    cancel->SetCancel(true);
    EXPECT_FALSE(cancel->Default());
    save->SetCaption("&Save");
    EXPECT_EQ(form->Perform(CM_DIALOGKEY, VK_RETURN, 0), 1);
    EXPECT_EQ(form->Perform(CM_DIALOGKEY, VK_ESCAPE, 0), 1);
    EXPECT_EQ(form->Perform(CM_DIALOGKEY, 'S', 0), 0) << "an accelerator needs Alt";
    QTest::keyClick(form->Widget(), Qt::Key_S, Qt::AltModifier);
    EXPECT_EQ(clicks, (std::vector<TObject*>{ok, cancel, save}));
    save->SetEnabled(false);
    QTest::keyClick(form->Widget(), Qt::Key_S, Qt::AltModifier);
    EXPECT_EQ(clicks.size(), 3u) << "a disabled button takes no accelerator";
}

// --- Sizing and the skin -----------------------------------------------------------------------

TEST(PexButtonSize, AutoSizeFollowsTheImageOrTheCaptionAndKeepsTheCentre) {
    TForm form(nullptr);
    TPexButton b(nullptr);
    b.SetParent(&form);
    EXPECT_EQ(b.Width(), 100);
    EXPECT_EQ(b.Height(), 20);
    b.SetBounds(0, 100, 100, 40);
    const auto strip = Strip(4, 10, 30);
    b.SetImage(strip.get());
    b.AdjustSize();
    EXPECT_EQ(b.Height(), 30);
    EXPECT_EQ(b.Top(), 105) << "the vertical centre stays";
    EXPECT_EQ(b.Width(), 100);
    TPexCheckButton check(nullptr);
    check.SetParent(&form);
    EXPECT_EQ(check.Width(), 14);
    EXPECT_EQ(check.Height(), 19);
}

TEST(PexButtonSkin, ButtonsReadTheirKeysAndWithoutFontColorDrawNoCaption) {
    testsupport::TempDir dir;
    const std::string path = dir / "skin";
    std::filesystem::create_directory(path);
    std::ofstream(path + "/SkinResDef.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<skin version=\"1\" SkinID=\"7\"><Common>"
           "<TPexButton Image=\"strip.png\" FontColor=\"$FF00FF00\" FontName=\"Arial\" FontSize=\"12\"/>"
           "<TPexMultiButton Image=\"strip.png\" ImageCount=\"2\"/></Common><Lodra/></skin>";
    ASSERT_EQ(Strip(8, 10, 20)->Save(path + "/strip.png", "image/png"), Ok);
    TSkinManager* manager = SkinManager();
    manager->SetDefaultSkin("Lodra", path);
    TForm form(nullptr);
    auto* push = new TPexButton(&form);
    push->SetParent(&form);
    auto* multi = new TPexMultiButton(&form);
    multi->SetParent(&form);
    // A plain form passes no skin messages on; its skinned children take them directly here.
    manager->RegisterControl(push, true);
    manager->RegisterControl(multi, true);
    EXPECT_NE(push->Image(), nullptr);
    EXPECT_EQ(push->FontColor(), 0xFF00FF00u);
    EXPECT_EQ(push->Font().Name(), "Arial");
    EXPECT_EQ(push->Font().Size(), 12);
    EXPECT_EQ(multi->ImageCount(), 2);
    EXPECT_EQ(multi->FontColor(), 0u) << "no FontColor: an invisible caption";
    EXPECT_EQ(multi->Font().Name(), "宋体");
    EXPECT_EQ(multi->Font().Size(), 9);
    multi->SetImageIndex(5);
    EXPECT_EQ(multi->ImageIndex(), 0) << "outside the strip";
    FreeSkinManager();
}
