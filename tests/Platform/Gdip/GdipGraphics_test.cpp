// Drawing through TGPGraphics into bitmaps: pixel positions as GDI+ has
// them, image parts, state save and restore, clip, transforms, gradients,
// paths, regions and the DC of a graphics.
#include "Platform/Gdip/GdipGraphics.h"

#include <gtest/gtest.h>

#include "Platform/Gdip/Gdi.h"

using namespace Platform;

namespace {

constexpr ARGB kRed = 0xFFFF0000;
constexpr ARGB kGreen = 0xFF00FF00;
constexpr ARGB kBlue = 0xFF0000FF;
constexpr ARGB kWhite = 0xFFFFFFFF;

ARGB PixelOf(const TGPImage& image, int x, int y) {
    ARGB c = 0;
    EXPECT_EQ(image.GetPixel(x, y, c), Ok) << x << "," << y;
    return c;
}

// The columns of row y whose pixel is not transparent, as a string of '#' and '.'.
std::string Row(const TGPImage& image, int y) {
    std::string s;
    for (unsigned x = 0; x < image.GetWidth(); ++x)
        s += GetAlpha(PixelOf(image, static_cast<int>(x), y)) ? '#' : '.';
    return s;
}

} // namespace

TEST(GdipGraphicsTest, AliasedFillsAndOnePixelPensHitThePixelsGdiPlusHits) {
    TGPBitmap bitmap(12, 31);
    {
        TGPGraphics g(bitmap);
        TGPPen pen(kRed, 1);
        pen.SetAlignment(PenAlignmentInset);
        ASSERT_EQ(g.DrawRectangle(pen, 0, 0, 9, 29), Ok);
    }
    EXPECT_EQ(Row(bitmap, 0), "##########..");
    EXPECT_EQ(Row(bitmap, 15), "#........#..");
    EXPECT_EQ(Row(bitmap, 29), "##########..");
    EXPECT_EQ(Row(bitmap, 30), "............");

    TGPBitmap fill(12, 3);
    {
        TGPGraphics g(fill);
        ASSERT_EQ(g.FillRectangle(TGPSolidBrush(kBlue), 1, 0, 10, 3), Ok);
    }
    EXPECT_EQ(Row(fill, 1), ".##########.");
}

TEST(GdipGraphicsTest, AntiAliasedFillsAreSampledAtIntegerPixelCentres) {
    TGPBitmap bitmap(12, 12);
    {
        TGPGraphics g(bitmap);
        g.SetSmoothingMode(SmoothingModeAntiAlias);
        g.FillRectangle(TGPSolidBrush(kBlue), 1, 1, 10, 10);
    }
    // Pixel i covers [i - 0.5, i + 0.5]: the edge pixels are half covered.
    EXPECT_NEAR(GetAlpha(PixelOf(bitmap, 1, 5)), 128, 3);
    EXPECT_EQ(GetAlpha(PixelOf(bitmap, 5, 5)), 255);
    EXPECT_NEAR(GetAlpha(PixelOf(bitmap, 11, 5)), 128, 3);
    EXPECT_EQ(GetAlpha(PixelOf(bitmap, 0, 5)), 0);

    TGPBitmap half(12, 12);
    {
        TGPGraphics g(half);
        g.SetSmoothingMode(SmoothingModeAntiAlias);
        g.SetPixelOffsetMode(PixelOffsetModeHalf);
        g.FillRectangle(TGPSolidBrush(kBlue), 1, 1, 10, 10);
    }
    EXPECT_EQ(GetAlpha(PixelOf(half, 1, 5)), 255);
    EXPECT_EQ(GetAlpha(PixelOf(half, 11, 5)), 0);
}

TEST(GdipGraphicsTest, StretchedImagePartsNeverTakeColourFromTheirNeighbours) {
    // A 3 x 3 image with a different colour in every pixel, drawn as the
    // nine-slice routine draws it at 30 x 20 with the split at (1, 1).
    TGPBitmap image(3, 3);
    ARGB colours[3][3];
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) {
            colours[y][x] =
                MakeColor(static_cast<uint8_t>(40 + 80 * x), static_cast<uint8_t>(40 + 80 * y), 7);
            image.SetPixel(x, y, colours[y][x]);
        }
    TGPBitmap target(30, 20);
    {
        TGPGraphics g(target);
        const int srcX[3] = {0, 1, 2}, dstX[3] = {0, 1, 29}, dstW[3] = {1, 28, 1};
        const int srcY[3] = {0, 1, 2}, dstY[3] = {0, 1, 19}, dstH[3] = {1, 18, 1};
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                ASSERT_EQ(g.DrawImage(&image, TGPRect(dstX[col], dstY[row], dstW[col], dstH[row]), srcX[col],
                                      srcY[row], 1, 1, UnitPixel),
                          Ok);
    }
    struct Probe {
        int x, y, srcX, srcY;
    };
    const Probe probes[] = {{0, 0, 0, 0},   {1, 0, 1, 0},   {28, 0, 1, 0},  {29, 0, 2, 0},
                            {0, 1, 0, 1},   {15, 10, 1, 1}, {1, 18, 1, 1},  {28, 18, 1, 1},
                            {29, 19, 2, 2}, {0, 19, 0, 2},  {14, 19, 1, 2}, {29, 10, 2, 1}};
    for (const Probe& p : probes)
        EXPECT_EQ(PixelOf(target, p.x, p.y), colours[p.srcY][p.srcX]) << p.x << "," << p.y;
}

TEST(GdipGraphicsTest, RestoreReturnsToTheSavedTransformAndClipAndDropsLaterStates) {
    TGPBitmap bitmap(20, 4);
    {
        TGPGraphics g(bitmap);
        const TGraphicsState outer = g.Save();
        g.TranslateTransform(10, 0);
        g.SetClip(TGPRectF(0, 0, 5, 4));
        g.Save(); // dropped by restoring outer
        g.TranslateTransform(2, 0);
        ASSERT_EQ(g.Restore(outer), Ok);
        // Back to no transform and no clip.
        g.FillRectangle(TGPSolidBrush(kRed), 0, 0, 2, 1);
        g.TranslateTransform(10, 0);
        g.SetClip(TGPRectF(0, 0, 5, 4));
        const TGraphicsState inner = g.Save();
        g.ResetClip();
        g.FillRectangle(TGPSolidBrush(kGreen), -10, 1, 20, 1);
        g.Restore(inner);
        g.FillRectangle(TGPSolidBrush(kBlue), -10, 2, 20, 1);
    }
    EXPECT_EQ(Row(bitmap, 0), "##..................");
    EXPECT_EQ(Row(bitmap, 1), "####################");
    EXPECT_EQ(Row(bitmap, 2), "..........#####.....");
}

TEST(GdipGraphicsTest, ClipCombinesInDeviceSpace) {
    TGPBitmap bitmap(10, 3);
    {
        TGPGraphics g(bitmap);
        g.SetClip(TGPRectF(1, 0, 8, 3));
        g.ExcludeClip(TGPRectF(3, 0, 2, 3));
        g.TranslateTransform(5, 0);
        g.SetClip(TGPRectF(-5, 2, 10, 1), CombineModeUnion); // adds row 2 of columns 0..9
        EXPECT_TRUE(g.IsVisible(TGPRectF(-4, 0, 1, 1)));
        EXPECT_FALSE(g.IsVisible(-1.5f, 0.5f));
        g.ResetTransform();
        g.FillRectangle(TGPSolidBrush(kRed), 0, 0, 10, 3);
        EXPECT_FALSE(g.IsClipEmpty());
    }
    EXPECT_EQ(Row(bitmap, 0), ".##..####.");
    EXPECT_EQ(Row(bitmap, 2), "##########");
}

TEST(GdipGraphicsTest, GraphicsOnADcKeepsTheDcClipAndGetHdcIgnoresTheWorldTransform) {
    TDC dc(10, 2);
    dc.IntersectClipRect(2, 0, 8, 2);
    {
        TGPGraphics g(dc);
        g.ResetClip();
        g.SetClip(TGPRectF(0, 0, 10, 2));
        g.FillRectangle(TGPSolidBrush(kRed), 0, 0, 10, 1);
        g.TranslateTransform(4, 0);
        TDC* hdc = g.GetHDC();
        ASSERT_NE(hdc, nullptr);
        hdc->FillRect(Rect(0, 1, 4, 2), RGB(0, 0, 255));
        g.ReleaseHDC(hdc);
    }
    const QImage& image = *dc.Bitmap();
    std::string row0, row1;
    for (int x = 0; x < 10; ++x) {
        row0 += qAlpha(image.pixel(x, 0)) ? '#' : '.';
        row1 += qAlpha(image.pixel(x, 1)) ? '#' : '.';
    }
    EXPECT_EQ(row0, "..######..");
    EXPECT_EQ(row1, "..##......");
}

TEST(GdipGraphicsTest, TransformOrderPrependsByDefault) {
    TGPMatrix prepend, append;
    prepend.Translate(10, 0);
    prepend.Scale(2, 2);
    append.Translate(10, 0);
    append.Scale(2, 2, MatrixOrderAppend);
    TGPPointF p[2] = {TGPPointF(1, 1), TGPPointF(1, 1)};
    prepend.TransformPoints(&p[0], 1);
    append.TransformPoints(&p[1], 1);
    EXPECT_EQ(p[0], TGPPointF(12, 2)); // scaled first, then moved
    EXPECT_EQ(p[1], TGPPointF(22, 2)); // moved first, then scaled
}

TEST(GdipGraphicsTest, PresetGradientBlendPutsEachColourAtItsPosition) {
    // As the gradient-rectangle routine fills 10 x 30 with three colours from top to bottom.
    TGPBitmap bitmap(10, 30);
    {
        TGPGraphics g(bitmap);
        TGPLinearGradientBrush brush(TGPRectF(0, 0, 10, 30), kRed, kBlue, LinearGradientModeVertical);
        const ARGB colours[] = {kRed, kGreen, kBlue};
        const float positions[] = {0, 0.5f, 1};
        ASSERT_EQ(brush.SetInterpolationColors(colours, positions, 3), Ok);
        g.FillRectangle(brush, TGPRectF(0, 0, 10, 30));
    }
    const ARGB top = PixelOf(bitmap, 5, 0), middle = PixelOf(bitmap, 5, 15), bottom = PixelOf(bitmap, 5, 29);
    EXPECT_EQ(top, kRed);
    EXPECT_NEAR(GetGreen(middle), 255, 3);
    EXPECT_LE(GetRed(middle) + GetBlue(middle), 6);
    EXPECT_GE(GetBlue(bottom), 230);
    EXPECT_EQ(GetRed(bottom), 0);
}

TEST(GdipGraphicsTest, RoundRectanglePathLeavesTheCornersOut) {
    TGPGraphicsPath path;
    const TGPRectF r(0, 0, 20, 20);
    path.AddArc(r.X, r.Y, 8, 8, 180, 90);
    path.AddArc(r.GetRight() - 8, r.Y, 8, 8, 270, 90);
    path.AddArc(r.GetRight() - 8, r.GetBottom() - 8, 8, 8, 0, 90);
    path.AddArc(r.X, r.GetBottom() - 8, 8, 8, 90, 90);
    path.CloseFigure();
    TGPRectF bounds;
    path.GetBounds(bounds);
    EXPECT_NEAR(bounds.Width, 20, 0.01);
    EXPECT_NEAR(bounds.Height, 20, 0.01);
    EXPECT_TRUE(path.IsVisible(10, 10));
    EXPECT_TRUE(path.IsVisible(10, 0.5f));
    EXPECT_FALSE(path.IsVisible(0.5f, 0.5f));

    TGPBitmap bitmap(20, 20);
    {
        TGPGraphics g(bitmap);
        g.FillPath(TGPSolidBrush(kRed), path);
    }
    EXPECT_EQ(GetAlpha(PixelOf(bitmap, 0, 0)), 0);
    EXPECT_EQ(GetAlpha(PixelOf(bitmap, 19, 19)), 0);
    EXPECT_EQ(PixelOf(bitmap, 10, 10), kRed);
    EXPECT_EQ(PixelOf(bitmap, 10, 1), kRed);
}

TEST(GdipGraphicsTest, RegionsCombineAndAnswerTheirBounds) {
    TGPRegion region(TGPRectF(0, 0, 10, 10));
    region.Union(TGPRectF(20, 0, 5, 20));
    TGPRectF bounds;
    region.GetBounds(bounds);
    EXPECT_EQ(bounds, TGPRectF(0, 0, 25, 20));
    EXPECT_TRUE(region.IsVisible(0, 0));
    EXPECT_FALSE(region.IsVisible(10, 5));
    EXPECT_FALSE(region.IsVisible(15, 5));
    region.Exclude(TGPRectF(20, 0, 5, 20));
    EXPECT_TRUE(region.Equals(TGPRegion(TGPRectF(0, 0, 10, 10))));
    region.Intersect(TGPRectF(50, 50, 1, 1));
    EXPECT_TRUE(region.IsEmpty());

    TGPRegion infinite;
    EXPECT_TRUE(infinite.IsInfinite());
    infinite.Intersect(TGPRectF(1, 2, 3, 4));
    infinite.GetBounds(bounds);
    EXPECT_EQ(bounds, TGPRectF(1, 2, 3, 4));
    TGPRegion complement(TGPRectF(0, 0, 4, 4));
    complement.Complement(TGPRectF(0, 0, 8, 4));
    complement.GetBounds(bounds);
    EXPECT_EQ(bounds, TGPRectF(4, 0, 4, 4));
}

TEST(GdipGraphicsTest, ClearFillsTheClipOnlyAndCopyModeReplacesAlpha) {
    TGPBitmap bitmap(4, 1);
    {
        TGPGraphics g(bitmap);
        g.Clear(kWhite);
        g.SetClip(TGPRectF(1, 0, 2, 1));
        g.Clear(0x00000000);
        g.ResetClip();
        g.SetCompositingMode(CompositingModeSourceCopy);
        g.FillRectangle(TGPSolidBrush(0x40FF0000), 3, 0, 1, 1);
    }
    EXPECT_EQ(PixelOf(bitmap, 0, 0), kWhite);
    EXPECT_EQ(PixelOf(bitmap, 1, 0), 0u);
    EXPECT_EQ(GetAlpha(PixelOf(bitmap, 3, 0)), 0x40);
}
