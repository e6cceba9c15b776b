// The skinned panel and labels on the offscreen platform: the scroll
// label's offsets on the fake tick clock (also across the wraps of the tick
// count), its timer, sizing by alignment, the label's colour and accelerator,
// and the panel's painting from the skin.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QWidget>

#include "Platform/Base/Tick.h"
#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Vcl/Forms.h"
#include "support/TempDir.h"
#include "support/VclTestApp.h"
#include "uPexLabel.h"
#include "uPexPanel.h"
#include "uPexSkins.h"

using namespace Platform;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

class ScrollLabelTest : public ::testing::TestWithParam<uint64_t> {
protected:
    void SetUp() override {
        clock = std::make_unique<TScopedFakeClock>(GetParam());
        form = std::make_unique<TForm>(nullptr);
        form->SetBounds(0, 0, 400, 100);
        label = new TPexScrollLabel(form.get());
        label->SetParent(form.get());
        label->SetBounds(10, 10, 100, 20);
    }
    void TearDown() override {
        form.reset();
        clock.reset();
    }
    // Puts the clock at Start + Ms.
    void At(uint32_t Ms) {
        clock->clock.Set(start + Ms);
        Application().ProcessMessages();
    }
    // A caption whose measured width passes the label's by exactly Excess pixels.
    void LongCaption(int Excess) {
        start = clock->clock.NowMs();
        label->SetCaption("A caption far too long for the box");
        label->SetWidth(label->TextWidth() - Excess);
        ASSERT_EQ(label->TextWidth() - label->Width(), Excess);
    }
    std::unique_ptr<TScopedFakeClock> clock;
    std::unique_ptr<TForm> form;
    TPexScrollLabel* label = nullptr;
    uint64_t start = 0;
};

struct TOffsetRow {
    uint32_t ms;
    float x;
};

} // namespace

// Far alignment, 60 pixels too wide: the right part shows for 2 s, the text
// moves one pixel per 40 ms to its left end (2.4 s), rests 2 s, comes back.
TEST_P(ScrollLabelTest, ALongCaptionRestsMovesRestsAndReturns) {
    LongCaption(60);
    const TOffsetRow rows[] = {
        {0, -60},  {2000, -60}, {2040, -59}, {2039, -60}, {3200, -30},  {4400, 0},
        {6400, 0}, {6440, -1},  {8760, -59}, {8800, -60}, {10800, -60}, {10840, -59},
    };
    for (const TOffsetRow& row : rows) {
        At(row.ms);
        EXPECT_EQ(label->CurrentOffset().X, row.x) << row.ms << " ms";
        EXPECT_EQ(label->CurrentOffset().Y, -20) << "no caption comes in";
    }
    EXPECT_TRUE(label->Timer().Enabled());
}

TEST_P(ScrollLabelTest, NearAndCentreAlignmentsScrollFromTheirOwnEnd) {
    LongCaption(60);
    label->SetScrollAlignment(StringAlignmentNear);
    const TOffsetRow nearRows[] = {{0, 0}, {2040, -1}, {4400, -60}, {6440, -59}};
    for (const TOffsetRow& row : nearRows) {
        At(row.ms);
        EXPECT_EQ(label->CurrentOffset().X, row.x) << "near " << row.ms;
    }
    label->SetScrollAlignment(StringAlignmentCenter);
    const TOffsetRow centreRows[] = {{0, -30}, {2040, -29}, {3200, 0}, {4400, -30}};
    for (const TOffsetRow& row : centreRows) {
        At(row.ms);
        EXPECT_EQ(label->CurrentOffset().X, row.x) << "centre " << row.ms;
    }
}

// A 20-px-high label: the old caption leaves upwards in 800 ms while the new
// one rises into place; the side scroll waits for that, then rests its 2 s.
TEST_P(ScrollLabelTest, ACaptionChangePushesTheOldOneOutFirst) {
    label->SetCaption("short");
    label->SetScrollOnCaptionChange(true);
    At(5000);
    start = clock->clock.NowMs();
    label->SetCaption("A caption far too long for the box");
    EXPECT_EQ(label->OldCaption(), "short");
    label->SetWidth(label->TextWidth() - 60);
    const struct {
        uint32_t ms;
        float x, y;
    } rows[] = {{0, -60, 0},     {40, -60, -1},    {400, -60, -10},  {799, -60, -19},
                {800, -60, -20}, {2800, -60, -20}, {2840, -59, -20}, {5200, 0, -20}};
    for (const auto& row : rows) {
        At(row.ms);
        EXPECT_EQ(label->CurrentOffset().Y, row.y) << row.ms << " ms";
        EXPECT_EQ(label->CurrentOffset().X, row.x) << row.ms << " ms";
    }
}

TEST_P(ScrollLabelTest, TheTimerStopsWhenNothingMovesAnyMore) {
    label->SetScrollOnCaptionChange(true);
    start = clock->clock.NowMs();
    label->SetCaption("ok");
    label->SetWidth(label->TextWidth() + 20);
    EXPECT_TRUE(label->Timer().Enabled());
    At(760);
    EXPECT_TRUE(label->Timer().Enabled()) << "the new caption is still coming in";
    At(840);
    EXPECT_FALSE(label->Timer().Enabled());
    EXPECT_EQ(label->CurrentOffset().Y, -20);
    // Long after, a tick count that has wrapped round never replays the change.
    clock->clock.Advance(uint64_t{1} << 32);
    EXPECT_EQ(label->CurrentOffset().Y, -20);
}

INSTANTIATE_TEST_SUITE_P(Ticks, ScrollLabelTest,
                         ::testing::Values(1000, (uint64_t{1} << 31) - 400, (uint64_t{1} << 32) - 400));

TEST(PexScrollLabel, WithoutMouseEventsAClickReachesTheControlBehind) {
    TForm form(nullptr);
    auto* behind = new TControl(&form);
    behind->SetParent(&form);
    behind->SetBounds(0, 0, 100, 20);
    auto* label = new TPexScrollLabel(&form);
    label->SetParent(&form);
    label->SetBounds(0, 0, 100, 20);
    EXPECT_EQ(form.ControlAtPos(TPoint(5, 5), false), label);
    label->SetAllowMouseEvent(false);
    EXPECT_EQ(form.ControlAtPos(TPoint(5, 5), false), behind);
}

TEST(PexLabel, ACentredAutoSizedLabelKeepsItsCentre) {
    TForm form(nullptr);
    TPexLabel label(nullptr);
    label.SetParent(&form);
    label.SetAlignment(StringAlignmentCenter);
    label.SetCaption("ab");
    label.SetLeft(100);
    const int centre = label.Left() + label.Width() / 2;
    label.SetCaption("a much longer caption");
    EXPECT_GT(label.Width(), 40);
    EXPECT_NEAR(label.Left() + label.Width() / 2, centre, 1);
    label.SetCaption("");
    EXPECT_EQ(label.Width(), 10);
    EXPECT_EQ(label.Height(), 10);
}

TEST(PexLabel, DrawsInTheFontColourWithItsAlphaAndFocusesOnItsAccelerator) {
    TForm form(nullptr);
    form.SetBounds(0, 0, 200, 100);
    auto* edit = new TWinControl(&form);
    edit->SetParent(&form);
    edit->SetBounds(0, 50, 50, 20);
    auto* label = new TPexLabel(&form);
    label->SetParent(&form);
    label->SetAutoSize(false);
    label->SetBounds(0, 0, 100, 30);
    label->SetCaption("&Name ████");
    label->SetFocusControl(edit);
    auto opaqueAt = [&] {
        TDC dc(100, 30);
        {
            TGPGraphics g(dc);
            label->Paint(g);
        }
        int inked = 0;
        for (int x = 0; x < 100; ++x)
            for (int y = 0; y < 30; ++y)
                if (GetAlpha(static_cast<ARGB>(dc.Bitmap()->pixel(x, y))) != 0) ++inked;
        return inked;
    };
    label->SetFontColor(0xFF0000FF);
    EXPECT_GT(opaqueAt(), 0);
    label->SetFontColor(0x000000FF);
    EXPECT_EQ(opaqueAt(), 0) << "an alpha of 0 draws nothing";
    label->SetSkinEnabled(false);
    EXPECT_GT(opaqueAt(), 0) << "without the skin the colour is opaque";
    form.Show();
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return form.Widget()->isVisible(); }));
    EXPECT_EQ(label->Perform(CM_DIALOGCHAR, 'n', 0), 1);
    EXPECT_EQ(label->Perform(CM_DIALOGCHAR, 'x', 0), 0);
    delete edit;
    EXPECT_EQ(label->FocusControl(), nullptr) << "forgotten when freed";
}

// --- TPexPanel ---------------------------------------------------------------------------------

TEST(PexPanel, PaintsItsImageOrItsColoursAsTheSkinSays) {
    testsupport::TempDir dir;
    const std::string path = dir / "skin";
    std::filesystem::create_directory(path);
    std::ofstream(path + "/SkinResDef.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<skin version=\"1\" SkinID=\"3\"><Common/><Lodra>"
           "<frm><pnlImage Image=\"red.png\" Margins=\"1,2,3,4\"/><pnlPlain FrameColor=\"$FF00FF00\"/>"
           "</frm></Lodra></skin>";
    TGPBitmap red(3, 3);
    for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 3; ++y)
            red.SetPixel(x, y, 0xFFFF0000);
    ASSERT_EQ(red.Save(path + "/red.png", "image/png"), Ok);
    TSkinManager* manager = SkinManager();
    manager->SetDefaultSkin("Lodra", path);
    TForm form(nullptr);
    form.SetName("frm");
    auto* image = new TPexPanel(&form);
    image->SetName("pnlImage");
    image->SetParent(&form);
    image->SetBounds(0, 0, 30, 20);
    auto* plain = new TPexPanel(&form);
    plain->SetName("pnlPlain");
    plain->SetParent(&form);
    plain->SetBounds(0, 0, 30, 20);
    EXPECT_EQ(plain->BackColor(), 0xFFFFFFFFu);
    for (TPexPanel* p : {image, plain})
        manager->RegisterControl(p, true);
    EXPECT_EQ(image->Padding().Left(), 1);
    EXPECT_EQ(image->Padding().Bottom(), 4);
    EXPECT_EQ(plain->BackColor(), 0u) << "no BackColor in the skin: colour 0";
    auto at = [](TPexPanel* p, int x, int y) {
        TDC dc(30, 20);
        p->PaintTo(dc, 0, 0);
        return static_cast<ARGB>(dc.Bitmap()->pixel(x, y));
    };
    EXPECT_EQ(at(image, 15, 10), 0xFFFF0000u);
    EXPECT_EQ(at(plain, 0, 0), 0xFF00FF00u);
    EXPECT_EQ(at(plain, 29, 19), 0xFF00FF00u); // (0, 0, Width - 1, Height - 1)
    EXPECT_EQ(GetAlpha(at(plain, 15, 10)), 0) << "fully transparent: what lies behind shows";
    std::vector<std::string> keys;
    TSkinSchemaQuery query;
    query.Keys = &keys;
    EXPECT_EQ(plain->Perform(PM_SKINSCHEMA, reinterpret_cast<WPARAM>(&query)), 1);
    EXPECT_EQ(keys, (std::vector<std::string>{"Position", "Anchors", "Hide", "Margins", "Image", "SeperateX",
                                              "SeperateY", "BackColor", "FrameColor", "ForceOrignalImage"}));
    for (TPexPanel* p : {image, plain})
        manager->UnregisterControl(p);
    FreeSkinManager();
}
