// The default skin of the repository (SkinRes/) on the skinned controls: a
// window of every kind of control takes its look from the skin's shared
// elements and draws it.
#include <gtest/gtest.h>

#include <QTest>

#include "Platform/Vcl/Forms.h"
#include "support/VclTestApp.h"
#include "uPexButton.h"
#include "uPexComboBox.h"
#include "uPexControls.h"
#include "uPexEdit.h"
#include "uPexHead.h"
#include "uPexLabel.h"
#include "uPexPanel.h"
#include "uPexScrollBar.h"
#include "uPexSkins.h"

using namespace Platform;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

const std::string kSkinDir = std::string(LODRA_SOURCE_DIR) + "/SkinRes";

template <class T> T* Add(TWinControl* Parent, int X, int Y, int W, int H) {
    auto* c = new T(Parent);
    c->SetParent(Parent);
    c->SetBounds(X, Y, W, H);
    return c;
}

} // namespace

TEST(SkinResControls, EveryControlTakesItsLookFromTheDefaultSkin) {
    TSkinManager* manager = SkinManager();
    manager->SetDefaultSkin("Lodra", kSkinDir);
    ASSERT_NE(manager->GetCurrentSkin(), nullptr);
    TForm form(nullptr);
    form.SetName("frmControlsNotInTheSkin");
    form.SetBorderStyle(bsNone);
    form.SetBounds(0, 0, 520, 140);
    auto* redirector = new TMessageRedirector(&form);
    redirector->SetAttached(&form);
    auto* button = Add<TPexButton>(&form, 10, 10, 80, 24);
    button->SetCaption("确定");
    auto* check = Add<TPexCheckButton>(&form, 100, 14, 80, 20);
    check->SetCaption("记住");
    check->SetChecked(true);
    auto* radio = Add<TPexRadioButton>(&form, 190, 14, 80, 20);
    radio->SetCaption("单选");
    auto* panel = Add<TPexPanel>(&form, 10, 50, 120, 80);
    auto* label = Add<TPexLabel>(panel, 8, 8, 100, 20);
    label->SetCaption("标签");
    auto* head = Add<TPexHeadControl>(&form, 140, 50, 240, 20);
    head->SetColumns({"名称=120", "大小=-1"});
    auto* bar = Add<TPexScrollBar>(&form, 490, 10, 17, 120);
    bar->Apply(0, 100, false, 30, 20);
    auto* edit = Add<TPexEdit>(&form, 140, 90, 120, 22);
    edit->SetText("文字");
    auto* combo = Add<TPexComboBox>(&form, 270, 90, 110, 22);
    combo->AddItem("选项");
    combo->SetItemIndex(0);
    form.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.Widget()));
    manager->RegisterControl(&form, true);

    EXPECT_NE(button->Image(), nullptr);
    EXPECT_EQ(GetAlpha(button->FontColor()), 0xFF) << "a visible caption";
    EXPECT_NE(check->Image(), nullptr);
    EXPECT_GE(check->Height(), 13) << "at least its box";
    EXPECT_NE(radio->Image(), nullptr);
    EXPECT_NE(panel->Image(), nullptr);
    EXPECT_EQ(label->FontAlpha(), 0xFF);
    EXPECT_EQ(head->Height(), 24) << "the height of the column image";
    EXPECT_EQ(bar->ScrollBarSize(), 17);
    EXPECT_NE(GetAlpha(edit->BorderColor()), 0);
    EXPECT_NE(combo->BtnImage(), nullptr);

    TDC dc(form.Width(), form.Height());
    form.PaintTo(dc, 0, 0);
    const QImage& pixels = *dc.Bitmap();
    // The button's face is the skin's, not the plain white box with a black frame.
    EXPECT_NE(static_cast<ARGB>(pixels.pixel(10, 10)), 0xFF000000u);
    // The thumb of a bar at 30 of 0..100 with a page of 20 is drawn below the up button.
    int start = 0, length = 0;
    ASSERT_TRUE(bar->PartSpan(spThumb, start, length));
    EXPECT_NE(pixels.pixel(490 + 8, 10 + start + length / 2), pixels.pixel(490 + 8, 10 + start - 2));
    manager->UnregisterControl(&form);
    FreeSkinManager();
}
