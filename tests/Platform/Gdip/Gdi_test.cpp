// The DC view: saved states, origins, clip, fills, BitBlt and AlphaBlend; GDI regions.
#include "Platform/Gdip/Gdi.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include <QImage>
#include <QPainter>

#include "Platform/Gdip/GdipImage.h"

using namespace Platform;

namespace {

std::string Row(const QImage& image, int y) {
    std::string s;
    for (int x = 0; x < image.width(); ++x)
        s += qAlpha(image.pixel(x, y)) ? '#' : '.';
    return s;
}

} // namespace

TEST(GdiTest, WindowOriginAndClipFollowSaveAndRestore) {
    TDC dc(10, 3);
    const int first = dc.SaveDC();
    EXPECT_EQ(first, 1);
    dc.MoveWindowOrg(4, 0); // logical (0, 0) is now device (4, 0)
    dc.IntersectClipRect(0, 0, 3, 3);
    const int second = dc.SaveDC();
    dc.MoveWindowOrg(1, 0);
    dc.FillRect(Rect(0, 0, 10, 1), RGB(255, 0, 0)); // device 5.., clipped to 4..6
    EXPECT_EQ(dc.GetWindowOrgEx(), Point(-5, 0));
    ASSERT_TRUE(dc.RestoreDC(second));
    EXPECT_EQ(dc.GetWindowOrgEx(), Point(-4, 0));
    dc.FillRect(Rect(-4, 1, 6, 2), RGB(255, 0, 0)); // device 0..9, clipped to 4..6
    ASSERT_TRUE(dc.RestoreDC(-1));
    EXPECT_FALSE(dc.RestoreDC(1));
    dc.FillRect(Rect(0, 2, 2, 3), RGB(255, 0, 0));
    const QImage& image = *dc.Bitmap();
    EXPECT_EQ(Row(image, 0), ".....##...");
    EXPECT_EQ(Row(image, 1), "....###...");
    EXPECT_EQ(Row(image, 2), "##........");
}

TEST(GdiTest, ExcludedRectanglesAndDeviceRegionsClip) {
    TDC dc(8, 2);
    dc.SetWindowOrgEx(2, 0);
    dc.ExcludeClipRect(3, 0, 5, 2); // device 1..2
    TRect box;
    EXPECT_NE(dc.GetClipBox(box), NULLREGION);
    dc.FillRect(Rect(2, 0, 10, 1), RGB(0, 0, 255));
    // A selected region is in device coordinates whatever the window origin.
    TRgn rgn = CreateRectRgn(6, 0, 8, 2);
    dc.SelectClipRgn(&rgn);
    dc.FillRect(Rect(0, 1, 10, 2), RGB(0, 0, 255));
    EXPECT_EQ(Row(*dc.Bitmap(), 0), "#..#####");
    EXPECT_EQ(Row(*dc.Bitmap(), 1), "......##");
}

TEST(GdiTest, BitBltCopiesAlphaAndAlphaBlendUsesPremultipliedPixels) {
    TDC src(2, 1);
    QImage& s = *src.Bitmap();
    s.setPixel(0, 0, qPremultiply(0x80FF0000));
    s.setPixel(1, 0, 0x00000000);
    TDC copy(3, 1);
    copy.FillRect(Rect(0, 0, 3, 1), RGB(255, 255, 255));
    ASSERT_TRUE(BitBlt(copy, 1, 0, 2, 1, src, 0, 0, SRCCOPY));
    EXPECT_EQ(qAlpha(copy.Bitmap()->pixel(0, 0)), 255);
    EXPECT_EQ(qAlpha(copy.Bitmap()->pixel(1, 0)), 0x80);
    EXPECT_EQ(qAlpha(copy.Bitmap()->pixel(2, 0)), 0);

    TDC dest(2, 1);
    dest.FillRect(Rect(0, 0, 2, 1), RGB(0, 0, 255));
    const TBlendFunction blend = TBlendFunction::FromDword(0x01FF0000);
    EXPECT_EQ(blend.AlphaFormat, AC_SRC_ALPHA);
    EXPECT_EQ(blend.SourceConstantAlpha, 255);
    ASSERT_TRUE(AlphaBlend(dest, 0, 0, 2, 1, src, 0, 0, 2, 1, blend));
    const QRgb mixed = dest.Bitmap()->pixel(0, 0);
    EXPECT_NEAR(qRed(mixed), 128, 2);
    EXPECT_NEAR(qBlue(mixed), 127, 2);
    EXPECT_EQ(dest.Bitmap()->pixel(1, 0), 0xFF0000FFu); // a fully transparent source pixel leaves dest

    TGPBitmap straight(1, 1);
    straight.SetPixel(0, 0, 0x80FF0000);
    TDC over(1, 1);
    over.FillRect(Rect(0, 0, 1, 1), RGB(0, 0, 255));
    TBlendFunction halfConstant = blend;
    halfConstant.SourceConstantAlpha = 128;
    ASSERT_TRUE(AlphaBlend(over, 0, 0, 1, 1, straight, 0, 0, 1, 1, halfConstant));
    EXPECT_NEAR(qRed(over.Bitmap()->pixel(0, 0)), 64, 3);
    EXPECT_NEAR(qBlue(over.Bitmap()->pixel(0, 0)), 191, 3);
}

TEST(GdiTest, RegionsCombineAsGdiDoes) {
    const TRgn a = CreateRectRgn(0, 0, 10, 10);
    const TRgn b = CreateRectRgn(5, 5, 15, 15);
    struct Case {
        int mode;
        int kind;
        TRect box;
        bool has55, has00, has1212;
    };
    const Case cases[] = {
        {RGN_AND, SIMPLEREGION, Rect(5, 5, 10, 10), true, false, false},
        {RGN_OR, COMPLEXREGION, Rect(0, 0, 15, 15), true, true, true},
        {RGN_XOR, COMPLEXREGION, Rect(0, 0, 15, 15), false, true, true},
        {RGN_DIFF, COMPLEXREGION, Rect(0, 0, 10, 10), false, true, false},
        {RGN_COPY, SIMPLEREGION, Rect(0, 0, 10, 10), true, true, false},
    };
    for (const Case& c : cases) {
        TRgn r;
        EXPECT_EQ(CombineRgn(r, a, b, c.mode), c.kind) << c.mode;
        TRect box;
        GetRgnBox(r, box);
        EXPECT_EQ(box, c.box) << c.mode;
        EXPECT_EQ(PtInRegion(r, 5, 5), c.has55) << c.mode;
        EXPECT_EQ(PtInRegion(r, 0, 0), c.has00) << c.mode;
        EXPECT_EQ(PtInRegion(r, 12, 12), c.has1212) << c.mode;
    }
    TRgn empty;
    EXPECT_EQ(CombineRgn(empty, CreateRectRgn(0, 0, 2, 2), CreateRectRgn(4, 4, 6, 6), RGN_AND), NULLREGION);
    TRgn moved = a;
    OffsetRgn(moved, 3, -1);
    TRect box;
    GetRgnBox(moved, box);
    EXPECT_EQ(box, Rect(3, -1, 13, 9));
    EXPECT_FALSE(EqualRgn(moved, a));
}

namespace {

// The union of the runs, one rectangle at a time: what the builder must equal.
TRgn UnitedRuns(const std::vector<std::array<int, 3>>& runs) {
    TRgn r;
    for (const auto& [y, l, rt] : runs)
        if (rt > l) CombineRgn(r, r, CreateRectRgn(l, y, rt, y + 1), RGN_OR);
    return r;
}

TRgn BuiltRuns(const std::vector<std::array<int, 3>>& runs) {
    TRgnBuilder b;
    for (const auto& [y, l, rt] : runs)
        b.AddRun(y, l, rt);
    return b.Finish();
}

} // namespace

TEST(GdiTest, RegionBuilderEqualsTheUnionOfItsRuns) {
    using Runs = std::vector<std::array<int, 3>>;
    const Runs cases[] = {
        {},
        {{0, 2, 2}},                                             // an empty run only
        {{0, 0, 3}, {1, 0, 3}, {2, 0, 3}},                       // equal rows make one band
        {{0, 0, 2}, {0, 2, 5}, {1, 0, 5}},                       // touching runs in a row are one span
        {{0, 0, 2}, {0, 4, 6}, {1, 0, 2}, {1, 4, 6}, {3, 0, 2}}, // a gap row splits the bands
        {{0, 1, 3}, {1, 0, 4}, {2, 1, 3}},                       // different rows stay apart
        {{-3, -5, -1}, {-2, -5, -1}, {5, 0, 1}},                 // negative coordinates
        {{2, 0, 4}, {0, 0, 4}, {1, 3, 6}, {1, 1, 2}},            // out of order: still the union
        {{0, 0, 4}, {0, 2, 6}},                                  // overlapping in a row
    };
    for (const Runs& runs : cases) {
        const TRgn want = UnitedRuns(runs);
        const TRgn got = BuiltRuns(runs);
        EXPECT_TRUE(EqualRgn(got, want)) << runs.size();
        // Rows of equal runs are kept as one band.
        EXPECT_LE(got.Region().rectCount(), want.Region().rectCount()) << runs.size();
    }

    // Two rows of two equal runs are two rectangles, not four; and regions
    // of the same pixels are equal however their rectangles are cut.
    const TRgn banded = BuiltRuns({{0, 0, 2}, {0, 4, 6}, {1, 0, 2}, {1, 4, 6}});
    EXPECT_EQ(banded.Region().rectCount(), 2);
    EXPECT_TRUE(EqualRgn(banded, UnitedRuns({{0, 0, 2}, {0, 4, 6}, {1, 0, 2}, {1, 4, 6}})));
    EXPECT_FALSE(EqualRgn(banded, UnitedRuns({{0, 0, 2}, {0, 4, 6}, {1, 0, 2}})));

    // Random masks, run by run in scan order.
    uint32_t seed = 12345;
    for (int round = 0; round < 20; ++round) {
        Runs runs;
        for (int y = 0; y < 30; ++y) {
            int x = 0;
            while (x < 40) {
                seed = seed * 1103515245 + 12345;
                const int gap = static_cast<int>((seed >> 16) % 5) + 1;
                const int len = static_cast<int>((seed >> 8) % 6);
                runs.push_back({y, x + gap, std::min(40, x + gap + len)});
                x += gap + len + 1;
            }
            // Repeat a row now and then, so that bands grow.
            if (seed % 3 == 0 && y + 1 < 30) {
                const size_t rowStart = runs.size();
                for (size_t i = 0; i < rowStart; ++i)
                    if (runs[i][0] == y) runs.push_back({y + 1, runs[i][1], runs[i][2]});
                ++y;
            }
        }
        EXPECT_TRUE(EqualRgn(BuiltRuns(runs), UnitedRuns(runs))) << round;
    }
}

TEST(GdiTest, AlphaBlendFromA24BitSourceIsOpaque) {
    const TBlendFunction perPixel = TBlendFunction::FromDword(0x01FF0000);
    const TBlendFunction constant = TBlendFunction::FromDword(0x00FF0000);
    // A 24-bit DC (three bytes a pixel, no alpha), green.
    QImage rgb(3, 2, QImage::Format_BGR888);
    rgb.fill(QColor(0, 255, 0));
    // A new 24-bit GDI+ bitmap: its memory is all 0, also where 32-bit pixels hold alpha.
    TGPBitmap black(3, 2, PixelFormat24bppRGB);
    // A 32-bit DC whose fourth bytes are 0, blended without per-pixel alpha.
    TDC zeroAlpha(3, 2);
    zeroAlpha.Bitmap()->fill(0x000000FF);
    struct Case {
        const char* what;
        std::function<bool(TDC&)> blend;
        QRgb want;
    } cases[] = {
        {"24-bit DC with per-pixel alpha",
         [&](TDC& d) {
             TDC src(rgb);
             return AlphaBlend(d, 0, 0, 3, 2, src, 0, 0, 3, 2, perPixel);
         },
         0xFF00FF00},
        {"24-bit GDI+ bitmap", [&](TDC& d) { return AlphaBlend(d, 0, 0, 3, 2, black, 0, 0, 3, 2, perPixel); },
         0xFF000000},
        {"32-bit DC without per-pixel alpha",
         [&](TDC& d) { return AlphaBlend(d, 0, 0, 3, 2, zeroAlpha, 0, 0, 3, 2, constant); }, 0xFF0000FF},
    };
    for (const Case& c : cases) {
        TDC dest(3, 2);
        dest.FillRect(Rect(0, 0, 3, 2), RGB(255, 255, 255));
        ASSERT_TRUE(c.blend(dest)) << c.what;
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                EXPECT_EQ(dest.Bitmap()->pixel(x, y), c.want) << c.what << " at " << x << "," << y;
    }
}
