// The DC view: saved states, origins, clip, fills, BitBlt and AlphaBlend; GDI regions.
#include "Platform/Gdip/Gdi.h"

#include <gtest/gtest.h>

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
