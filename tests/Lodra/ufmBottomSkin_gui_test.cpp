// The default skin (SkinRes) on the game tool bars and the game tip window,
// as the client makes them: the main window's web and Flash bars and the
// game window's two bars find one state strip per button, of the button's
// size and with a glyph in every cell (a different one per checked state or
// scale mode); the bars keep the frame look they had; the tip's close button
// gets its four cells, and the tip window named as the skin knows it gets
// its picture.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "Platform/Gdip/GdipImage.h"
#include "support/TempDir.h"
#include "support/VclTestApp.h"
#include "uPexButton.h"
#include "uPexSkins.h"
#include "ufmBottom.h"
#include "ufmGameFlash_TestParts.h"
#include "ufrmPlatform.h"
#include "ufrmToolTip.h"

using namespace Platform;
using gameframes::TGameFrameParts;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

constexpr int kCellWidth = 40;
constexpr int kCellHeight = 28;
constexpr int kStateCells = 4;

std::string SkinText(TComponent* Control, const char* CommonName, const char* Key) {
    const auto item = SkinManager()->FindSkinItem(Control, CommonName);
    std::string text;
    if (item) item->GetString(Key, text);
    return text;
}

// The pixels of one cell of a strip, row by row.
std::vector<ARGB> Cell(const TGPImage& Image, int Index, int Width, int Height) {
    std::vector<ARGB> pixels;
    for (int y = 0; y < Height; ++y)
        for (int x = Index * Width; x < (Index + 1) * Width; ++x) {
            ARGB c = 0;
            Image.GetPixel(x, y, c);
            pixels.push_back(c);
        }
    return pixels;
}

int OpaquePixels(const std::vector<ARGB>& Pixels) {
    int n = 0;
    for (ARGB c : Pixels)
        n += (c >> 24) >= 0x80;
    return n;
}

class ToolBarSkin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SkinManager()->SetDefaultSkin("Lodra", std::string(LODRA_SOURCE_DIR) + "/SkinRes");
    }
    void SetUp() override {
        ASSERT_NE(SkinManager()->GetCurrentSkin(), nullptr);
        auto owned = std::make_unique<TGameFrameParts>(dir_ / "Lodra.xml");
        parts = owned.get();
        main = new TfrmMain(nullptr, std::move(owned));
        main->AfterConstruction();
    }
    void TearDown() override { delete main; }

    testsupport::TempDir dir_;
    TGameFrameParts* parts = nullptr;
    TfrmMain* main = nullptr;
};

struct TButtonCase {
    const char* Name;
    const char* File;
    int Groups; // of four state cells: unchecked and checked, or one per scale mode
};

TEST_F(ToolBarSkin, EveryBarsButtonsFindTheirStrips) {
    ASSERT_NE(main->Parts().WebToolBar(), nullptr);
    ASSERT_NE(main->Parts().FlashToolBar(), nullptr);
    // The game window's bars: one under its window, one in the full-screen
    // panel at the bottom.
    auto* window = new TfrmPlatform(main, *main, "彩虹泡泡", 7);
    const std::vector<TfmBottom*> bars = {main->Parts().WebToolBar(), main->Parts().FlashToolBar(),
                                          window->BottomNotFull(), window->BottomFull()};
    ASSERT_EQ(window->BottomFull()->Parent(), window->BottomPanel());
    // The panel on the full-screen bar's chain keeps the panels' look.
    EXPECT_EQ(SkinText(window->BottomPanel(), "", "Image"), "PanelBack.png");

    // The bar's buttons by name, as the skin looks them up.
    const auto button = [](TfmBottom* Bar, const std::string& Name) -> TPexButtonControl* {
        for (TPexButtonControl* b : std::initializer_list<TPexButtonControl*>{
                 Bar->btnScreen, Bar->btnResize, Bar->btnPrint, Bar->btnOprateTip, Bar->btnFavor,
                 Bar->btnPause, Bar->btnVolume, Bar->btnReStart, Bar->btnFly})
            if (b && b->Name() == Name) return b;
        return nullptr;
    };
    const TButtonCase cases[] = {
        {"btnScreen", "ToolScreen.png", 2}, {"btnResize", "ToolResize.png", 3},
        {"btnPrint", "ToolPrint.png", 1},   {"btnOprateTip", "ToolOprateTip.png", 1},
        {"btnFavor", "ToolFavor.png", 1},   {"btnPause", "ToolPause.png", 2},
        {"btnVolume", "ToolVolume.png", 2}, {"btnReStart", "ToolReStart.png", 1},
        {"btnFly", "ToolFly.png", 2},
    };
    for (TfmBottom* bar : bars) {
        SCOPED_TRACE(bar->Name());
        // The bar itself keeps the plain frame look.
        EXPECT_EQ(SkinText(bar, "Frame", "Image"), "FrameBack.png");
        int buttons = 0;
        for (const TButtonCase& c : cases) {
            SCOPED_TRACE(c.Name);
            TPexButtonControl* b = button(bar, c.Name);
            ASSERT_NE(b, nullptr);
            ++buttons;
            EXPECT_EQ(SkinText(b, "", "Image"), c.File);
            TGPImage* image = b->Image();
            ASSERT_NE(image, nullptr);
            EXPECT_EQ(static_cast<int>(image->GetWidth()), c.Groups * kStateCells * kCellWidth);
            EXPECT_EQ(static_cast<int>(image->GetHeight()), kCellHeight);
            // Auto-sized from the strip, the button keeps the bar's size.
            EXPECT_EQ(b->Width(), kCellWidth);
            EXPECT_EQ(b->Height(), kCellHeight);
            if (auto* multi = dynamic_cast<TPexMultiButton*>(b)) {
                EXPECT_EQ(multi->ImageCount(), c.Groups);
            }
            // A press anywhere on the button is its own, also beside the glyph:
            // push buttons let fully transparent pixels through.
            for (const TPoint& at : {TPoint(1, 1), TPoint(kCellWidth - 2, 2), TPoint(3, kCellHeight - 2)})
                EXPECT_NE(b->Perform(CM_HITTEST, 0, PointToLParam(at)), 0) << at.X << "," << at.Y;
        }
        EXPECT_EQ(buttons, 9);
        // The kinds the strips are made for.
        EXPECT_NE(dynamic_cast<TPexMultiButton*>(bar->btnResize), nullptr);
        for (TPexButtonControl* check :
             {static_cast<TPexButtonControl*>(bar->btnScreen), static_cast<TPexButtonControl*>(bar->btnPause),
              static_cast<TPexButtonControl*>(bar->btnVolume), static_cast<TPexButtonControl*>(bar->btnFly)})
            EXPECT_NE(dynamic_cast<TPexCheckButton*>(check), nullptr) << check->Name();
    }

    // Every cell carries a glyph; the checked cells and the scale modes show
    // a glyph of their own, and the hot face differs from the one at rest.
    for (const TButtonCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TGPImage* image = button(bars[0], c.Name)->Image();
        ASSERT_NE(image, nullptr);
        for (int cell = 0; cell < c.Groups * kStateCells; ++cell)
            EXPECT_GT(OpaquePixels(Cell(*image, cell, kCellWidth, kCellHeight)), 20) << "cell " << cell;
        const std::vector<ARGB> rest = Cell(*image, 0, kCellWidth, kCellHeight);
        EXPECT_NE(rest, Cell(*image, 1, kCellWidth, kCellHeight)) << "hot";
        EXPECT_NE(rest, Cell(*image, 3, kCellWidth, kCellHeight)) << "disabled";
        for (int group = 1; group < c.Groups; ++group)
            EXPECT_NE(rest, Cell(*image, group * kStateCells, kCellWidth, kCellHeight)) << "group " << group;
        if (c.Groups == 3) {
            EXPECT_NE(Cell(*image, kStateCells, kCellWidth, kCellHeight),
                      Cell(*image, 2 * kStateCells, kCellWidth, kCellHeight));
        }
    }
}

TEST_F(ToolBarSkin, TheTipWindowsCloseButtonAndPicture) {
    auto* tip = new TfrmToolTip(main, parts->options);
    ASSERT_NE(tip->btnClose->Image(), nullptr);
    EXPECT_EQ(SkinText(tip->btnClose, "", "Image"), "ToolTipClose.png");
    EXPECT_EQ(tip->btnClose->Image()->GetWidth(), 4u * 30u) << "normal, hot, down, disabled";
    EXPECT_EQ(tip->btnClose->Image()->GetHeight(), 20u);
    EXPECT_EQ(tip->btnClose->Width(), 30);
    EXPECT_EQ(tip->btnClose->Height(), 20);
    // The "do not show again" box stays a check box.
    EXPECT_EQ(SkinText(tip->btnNotTip, "", "Image"), "CheckBox.png");

    // The picture belongs to the window, named frmToolTip: the card of the
    // tip's size, plain where the close button and the check box lie.
    EXPECT_EQ(tip->Name(), "frmToolTip");
    const auto item = SkinManager()->FindSkinItem(tip, "Panel");
    ASSERT_TRUE(item);
    TGPImage* picture = nullptr;
    ASSERT_TRUE(item->GetImage("Image", picture));
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(static_cast<int>(picture->GetWidth()), ToolTipClientWidth);
    EXPECT_EQ(static_cast<int>(picture->GetHeight()), ToolTipClientHeight);
    ARGB card = 0;
    picture->GetPixel(20, 20, card);
    for (const TPoint& p : {TPoint(244, 21), TPoint(230, 12), TPoint(20, 160), TPoint(130, 168)}) {
        ARGB c = 0;
        picture->GetPixel(p.X, p.Y, c);
        EXPECT_EQ(c, card) << p.X << "," << p.Y;
    }
}

} // namespace
