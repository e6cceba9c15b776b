// The skinned edit and combo box on the offscreen platform: the colours the
// skin keys give for the normal, disabled and read-only states (the keys
// cross over), the transparent edit, the border, CJK text through input
// method commits, the combo box's button cells and items, and both controls
// with skins off.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QTest>

#include "Platform/Base/Exceptions.h"
#include "Platform/Vcl/Forms.h"
#include "support/TempDir.h"
#include "support/VclTestApp.h"
#include "uPexComboBox.h"
#include "uPexEdit.h"
#include "uPexSkins.h"

using namespace Platform;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

constexpr ARGB kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kYellow = 0xFFFFFF00;

// A strip of four solid cells of CellW x H.
std::unique_ptr<TGPBitmap> Strip(int CellW, int H, const std::vector<ARGB>& Colours) {
    auto bmp = std::make_unique<TGPBitmap>(CellW * static_cast<int>(Colours.size()), H);
    for (size_t c = 0; c < Colours.size(); ++c)
        for (int x = 0; x < CellW; ++x)
            for (int y = 0; y < H; ++y)
                bmp->SetPixel(static_cast<int>(c) * CellW + x, y, Colours[c]);
    return bmp;
}

ARGB Rgb(ARGB Colour) {
    return Colour | 0xFF000000;
}

class PexEditTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = dir / "skin";
        std::filesystem::create_directory(path);
        std::ofstream(path + "/SkinResDef.xml")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<skin version=\"1\" SkinID=\"5\"><Common>"
               "<TPexEdit FontColor=\"$FF123456\" BorderColor=\"$FF0000FF\" BackColor=\"$FFFF0000\""
               " DisableColor=\"$FF00FF00\" ReadOnlyColor=\"$FFFFFF00\" FontName=\"Arial\" FontSize=\"12\"/>"
               "<TPexComboBox BtnImage=\"btn.png\" BorderColor=\"$FF0000FF\" BackColor=\"$FFFF0000\"/>"
               "</Common><Lodra/></skin>";
        ASSERT_EQ(Strip(17, 18, {kRed, kGreen, kBlue, kYellow})->Save(path + "/btn.png", "image/png"), Ok);
        manager = SkinManager();
        manager->SetDefaultSkin("Lodra", path);
        form = std::make_unique<TForm>(nullptr);
        form->SetBorderStyle(bsNone);
        form->SetBounds(100, 100, 300, 120);
        form->SetColor(clWhite);
        form->Show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form->Widget()));
    }
    void TearDown() override {
        form.reset();
        FreeSkinManager();
    }
    // The control painted into a bitmap of its size.
    template <class T> ARGB PixelOf(T* Control, int X, int Y) {
        TDC dc(Control->Width(), Control->Height());
        Control->PaintTo(dc, 0, 0);
        return static_cast<ARGB>(dc.Bitmap()->pixel(X, Y));
    }
    testsupport::TempDir dir;
    TSkinManager* manager = nullptr;
    std::unique_ptr<TForm> form;
};

} // namespace

TEST_F(PexEditTest, TheStatesShowTheColoursTheSkinKeysSay) {
    auto* edit = new TPexEdit(form.get());
    edit->SetParent(form.get());
    edit->SetBounds(10, 10, 100, 22);
    manager->RegisterControl(edit, true);
    EXPECT_EQ(edit->Font().Name(), "Arial");
    EXPECT_EQ(edit->Font().Height(), -16) << "-MulDiv(12, 96, 72)";
    EXPECT_EQ(ColorToARGB(edit->Font().Color()), 0xFF123456u);
    const struct {
        bool enabled, readOnly;
        ARGB fill;
    } cases[] = {
        {true, false, kRed},     // BackColor
        {false, false, kYellow}, // disabled: "ReadOnlyColor"
        {true, true, kGreen},    // read-only: "DisableColor"
        {false, true, kYellow},  // disabled wins
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "enabled " << c.enabled << " read-only " << c.readOnly);
        edit->SetEnabled(c.enabled);
        edit->SetReadOnly(c.readOnly);
        EXPECT_EQ(Rgb(PixelOf(edit, 50, 11)), c.fill);
        EXPECT_EQ(Rgb(PixelOf(edit, 0, 0)), kBlue) << "the border";
    }
    // A state colour with no alpha falls back to the background.
    edit->SetEnabled(false);
    edit->SetReadOnly(false);
    edit->SetReadOnlyColor(0x00FFFF00);
    EXPECT_EQ(Rgb(PixelOf(edit, 50, 11)), kRed);
    std::vector<std::string> keys;
    TSkinSchemaQuery query;
    query.Keys = &keys;
    EXPECT_EQ(edit->Perform(PM_SKINSCHEMA, reinterpret_cast<WPARAM>(&query)), 1);
    EXPECT_EQ(keys, (std::vector<std::string>{"FontColor", "BorderColor", "BackColor", "DisableColor",
                                              "ReadOnlyColor", "FontName", "FontSize"}));
    keys.clear();
    edit->SetTransparent(true);
    edit->Perform(PM_SKINSCHEMA, reinterpret_cast<WPARAM>(&query));
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "BackColor"), 0) << "a transparent edit has no background";
    manager->UnregisterControl(edit);
}

TEST_F(PexEditTest, ATransparentEditShowsItsParentAndWithoutASkinNoBorder) {
    form->SetColor(clLime);
    auto* edit = new TPexEdit(form.get());
    edit->SetParent(form.get());
    edit->SetBounds(10, 10, 100, 22);
    edit->SetTransparent(true);
    EXPECT_NE(edit->WindowExStyle() & WS_EX_TRANSPARENT, 0u);
    EXPECT_EQ(Rgb(PixelOf(edit, 50, 11)), kGreen) << "the form's colour behind the text";
    FreeSkinManager();
    edit->SetTransparent(false);
    edit->SetBorderColor(0xFF0000FF);
    EXPECT_NE(Rgb(PixelOf(edit, 0, 0)), kBlue) << "no current skin, no border";
}

TEST_F(PexEditTest, CjkTextArrivesThroughInputMethodCommits) {
    auto* edit = new TPexEdit(form.get());
    edit->SetParent(form.get());
    edit->SetBounds(10, 10, 150, 22);
    std::vector<std::string> changes;
    edit->OnChange = [&](TObject*) { changes.push_back(edit->Text()); };
    edit->SetFocus();
    QLineEdit* line = edit->LineEdit();
    {
        QInputMethodEvent compose(QStringLiteral("zhong"), {});
        QApplication::sendEvent(line, &compose);
    }
    EXPECT_EQ(edit->Text(), "") << "composition is not text yet";
    {
        QInputMethodEvent commit;
        commit.setCommitString(QStringLiteral("中文"));
        QApplication::sendEvent(line, &commit);
    }
    EXPECT_EQ(edit->Text(), "中文");
    {
        QInputMethodEvent commit;
        commit.setCommitString(QStringLiteral("输入"));
        QApplication::sendEvent(line, &commit);
    }
    EXPECT_EQ(edit->Text(), "中文输入");
    EXPECT_EQ(changes, (std::vector<std::string>{"中文", "中文输入"}));
    edit->SetMaxLength(3);
    edit->SetText("");
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("一二三四"));
    QApplication::sendEvent(line, &commit);
    EXPECT_EQ(edit->Text(), "一二三") << "the limit counts characters";
}

TEST_F(PexEditTest, TheTextAlignmentIsAWindowStyle) {
    auto* edit = new TPexEdit(form.get());
    edit->SetParent(form.get());
    edit->HandleNeeded();
    EXPECT_TRUE(edit->LineEdit()->alignment() & Qt::AlignLeft);
    edit->SetTextAlign(taRightJustify);
    EXPECT_EQ(edit->WindowStyle() & ES_ALIGNMASK, ES_RIGHT);
    EXPECT_TRUE(edit->LineEdit()->alignment() & Qt::AlignRight);
    edit->SetTextAlign(taCenter);
    EXPECT_TRUE(edit->LineEdit()->alignment() & Qt::AlignHCenter);
}

TEST_F(PexEditTest, WithSkinsOffBothKeepTheirOwnLook) {
    auto* edit = new TPexEdit(form.get());
    edit->SetParent(form.get());
    edit->SetSkinEnabled(false);
    auto* combo = new TPexComboBox(form.get());
    combo->SetParent(form.get());
    combo->SetSkinEnabled(false);
    manager->RegisterControl(edit, true);
    manager->RegisterControl(combo, true);
    EXPECT_EQ(edit->BackColor(), 0u);
    EXPECT_EQ(edit->Font().Name(), "宋体");
    EXPECT_EQ(combo->BtnImage(), nullptr);
    std::vector<std::string> keys;
    TSkinSchemaQuery query;
    query.Keys = &keys;
    EXPECT_EQ(edit->Perform(PM_SKINSCHEMA, reinterpret_cast<WPARAM>(&query)), 0);
    EXPECT_EQ(combo->Perform(PM_SKINSCHEMA, reinterpret_cast<WPARAM>(&query)), 0);
    manager->UnregisterControl(edit);
    manager->UnregisterControl(combo);
}

// --- TPexComboBox ------------------------------------------------------------------------------

TEST_F(PexEditTest, TheComboButtonShowsTheCellOfItsState) {
    auto* combo = new TPexComboBox(form.get());
    combo->SetParent(form.get());
    combo->SetBounds(10, 50, 120, 20);
    EXPECT_EQ(combo->ItemHeight(), 13);
    manager->RegisterControl(combo, true);
    ASSERT_NE(combo->BtnImage(), nullptr);
    const TRect button = combo->ButtonRect();
    EXPECT_EQ(button, TRect(102, 1, 119, 19));
    const int bx = button.Left + 8, by = 10;
    QCursor::setPos(combo->ClientToScreen(TPoint(20, 10)).X, combo->ClientToScreen(TPoint(20, 10)).Y);
    EXPECT_EQ(Rgb(PixelOf(combo, bx, by)), kRed) << "normal";
    EXPECT_EQ(Rgb(PixelOf(combo, 50, 10)), kRed) << "BackColor behind the box";
    EXPECT_EQ(Rgb(PixelOf(combo, 0, 0)), kBlue) << "BorderColor";
    const TPoint onButton = combo->ClientToScreen(TPoint(bx, by));
    QCursor::setPos(onButton.X, onButton.Y);
    EXPECT_TRUE(combo->ButtonHot());
    EXPECT_EQ(Rgb(PixelOf(combo, bx, by)), kGreen) << "hot";
    combo->Perform(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(bx, by));
    EXPECT_TRUE(combo->Pressed());
    EXPECT_EQ(Rgb(PixelOf(combo, bx, by)), kBlue) << "hot and pressed";
    combo->SetDroppedDown(false);
    combo->Perform(WM_LBUTTONUP, 0, MAKELPARAM(bx, by));
    EXPECT_FALSE(combo->Pressed());
    combo->SetEnabled(false);
    EXPECT_EQ(Rgb(PixelOf(combo, bx, by)), kYellow) << "disabled";
    manager->UnregisterControl(combo);
}

TEST_F(PexEditTest, ComboItemsCheckTheirIndexesAndTheEditPartTakesCjk) {
    auto* combo = new TPexComboBox(form.get());
    combo->SetParent(form.get());
    combo->SetBounds(10, 50, 120, 20);
    for (const char* item : {"甲", "乙", "丙"})
        combo->AddItem(item);
    int changes = 0;
    combo->OnChange = [&](TObject*) { ++changes; };
    combo->SetItemIndex(1);
    EXPECT_EQ(combo->ItemIndex(), 1);
    EXPECT_EQ(combo->Text(), "乙");
    combo->SetItemIndex(3);
    combo->SetItemIndex(-2);
    EXPECT_EQ(combo->ItemIndex(), 1) << "indexes outside -1..Count-1 are ignored";
    EXPECT_THROW(combo->Item(3), EListError);
    EXPECT_THROW(combo->Item(-1), EListError);
    EXPECT_EQ(combo->Item(2), "丙");
    QLineEdit* edit = combo->EditPart();
    ASSERT_NE(edit, nullptr);
    edit->setText(QString());
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("游戏"));
    QApplication::sendEvent(edit, &commit);
    EXPECT_EQ(combo->Text(), "游戏");
    EXPECT_GT(changes, 0);
    combo->SetStyle(csDropDownList);
    EXPECT_EQ(combo->EditPart(), nullptr);
    combo->SetItemIndex(2);
    EXPECT_EQ(combo->Text(), "丙");
    combo->SetItemIndex(-1);
    EXPECT_EQ(combo->Text(), "");
}
