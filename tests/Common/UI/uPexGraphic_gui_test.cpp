// The image, text, gradient and glow routines of the control library,
// checked on the pixels they paint. Text needs a QGuiApplication, offscreen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QRegion>
#include <unistd.h>

#include "Platform/Base/Exceptions.h"
#include "uPexGraphic.h"

using namespace Platform;

// Fontconfig keeps part of the configuration it parses when Qt first loads
// the font list; that is the system library's, not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

class TGuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "pexgraphic_test";
        static char* argv[] = {name, nullptr};
        app = new QGuiApplication(argc, argv);
    }
    QGuiApplication* app = nullptr;
};
const auto* const gGui = ::testing::AddGlobalTestEnvironment(new TGuiEnvironment);

constexpr ARGB kRed = 0xFFFF0000;
constexpr ARGB kGreen = 0xFF00FF00;
constexpr ARGB kBlue = 0xFF0000FF;
constexpr ARGB kBlack = 0xFF000000;
constexpr ARGB kMagenta = 0xFFFF00FF;

ARGB Pixel(const TGPImage& image, int x, int y) {
    ARGB c = 0;
    EXPECT_EQ(image.GetPixel(x, y, c), Ok) << x << "," << y;
    return c;
}

// A bitmap whose pixel (x, y) is colours[y][x].
std::unique_ptr<TGPBitmap> MakeImage(const std::vector<std::vector<ARGB>>& colours,
                                     TPixelFormat format = PixelFormat32bppARGB) {
    const int h = static_cast<int>(colours.size());
    const int w = static_cast<int>(colours[0].size());
    auto bmp = std::make_unique<TGPBitmap>(w, h, format);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            bmp->SetPixel(x, y, colours[static_cast<size_t>(y)][static_cast<size_t>(x)]);
    return bmp;
}

// A distinct opaque colour for each source pixel of a small image.
ARGB Cell(int x, int y) {
    return MakeColor(static_cast<uint8_t>(40 + 60 * x), static_cast<uint8_t>(40 + 60 * y), 0x80);
}

std::unique_ptr<TGPBitmap> CellImage(int w, int h) {
    std::vector<std::vector<ARGB>> c(static_cast<size_t>(h), std::vector<ARGB>(static_cast<size_t>(w)));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            c[static_cast<size_t>(y)][static_cast<size_t>(x)] = Cell(x, y);
    return MakeImage(c);
}

// --- Nine-slice ---------------------------------------------------------------------

TEST(DrawNineGridImage, CornersStayOneToOneAndTheMiddleStretches) {
    auto image = CellImage(3, 3);
    TGPBitmap target(34, 24);
    {
        TGPGraphics g(target);
        DrawNineGridImage(g, *image, 0, 0, 3, 3, 1, 1, 2, 3, 30, 20);
    }
    // Outside the destination nothing is drawn.
    EXPECT_EQ(Pixel(target, 1, 3), 0u);
    EXPECT_EQ(Pixel(target, 32, 3), 0u);
    EXPECT_EQ(Pixel(target, 2, 2), 0u);
    EXPECT_EQ(Pixel(target, 2, 23), 0u);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x) {
            const int sx = x == 0 ? 0 : (x == 29 ? 2 : 1);
            const int sy = y == 0 ? 0 : (y == 19 ? 2 : 1);
            ASSERT_EQ(Pixel(target, 2 + x, 3 + y), Cell(sx, sy)) << x << "," << y;
        }
}

TEST(DrawNineGridImage, AStripCellSplitsAtItsOwnOffset) {
    // The second 3 x 3 cell of a 6 x 3 strip, split one pixel into the cell.
    auto image = CellImage(6, 3);
    TGPBitmap target(10, 5);
    {
        TGPGraphics g(target);
        DrawNineGridImage(g, *image, 3, 0, 3, 3, 4, 1, 0, 0, 10, 5);
    }
    EXPECT_EQ(Pixel(target, 0, 0), Cell(3, 0));
    EXPECT_EQ(Pixel(target, 5, 2), Cell(4, 1));
    EXPECT_EQ(Pixel(target, 9, 4), Cell(5, 2));
}

TEST(DrawNineGridImage, ANarrowerDestinationIsScaledWithoutASplit) {
    // Pairs of equal columns: halving the width keeps one of each pair.
    auto image = MakeImage({{kRed, kRed, kBlue, kBlue}});
    TGPBitmap target(2, 1);
    {
        TGPGraphics g(target);
        DrawNineGridImage(g, *image, 0, 0, 4, 1, 1, 0, 0, 0, 2, 1);
    }
    EXPECT_EQ(Pixel(target, 0, 0), kRed);
    EXPECT_EQ(Pixel(target, 1, 0), kBlue);
}

TEST(DrawNineGridImage, MagentaIsTransparentOnlyWithoutAlpha) {
    const std::vector<std::vector<ARGB>> colours = {{kMagenta, kRed}, {kRed, kMagenta}};
    struct Case {
        TPixelFormat format;
        ARGB expectedAtMagenta;
    } cases[] = {{PixelFormat24bppRGB, 0}, {PixelFormat32bppARGB, kMagenta}};
    for (const Case& c : cases) {
        auto image = MakeImage(colours, c.format);
        TGPBitmap target(2, 2);
        {
            TGPGraphics g(target);
            DrawNineGridImage(g, *image, 0, 0, 2, 2, 1, 1, 0, 0, 2, 2);
        }
        EXPECT_EQ(Pixel(target, 0, 0), c.expectedAtMagenta) << c.format;
        EXPECT_EQ(Pixel(target, 1, 1), c.expectedAtMagenta) << c.format;
        EXPECT_EQ(Pixel(target, 1, 0), kRed) << c.format;
    }
}

TEST(DrawNineGridImage, TheColourMatrixApplies) {
    // Red becomes blue.
    TColorMatrix m;
    m.m[0][2] = 1;
    m.m[3][3] = 1;
    m.m[4][4] = 1;
    auto image = MakeImage({{kRed, kRed}, {kRed, kRed}});
    TGPBitmap target(5, 5);
    {
        TGPGraphics g(target);
        DrawNineGridImage(g, *image, 0, 0, 2, 2, 1, 1, 0, 0, 5, 5, &m);
    }
    EXPECT_EQ(Pixel(target, 0, 0), kBlue);
    EXPECT_EQ(Pixel(target, 2, 2), kBlue);
}

TEST(AlphaDrawNineGridImage, BlendsWithPerPixelAlphaOntoTheDC) {
    const ARGB halfGreen = 0x8000FF00;
    auto image = MakeImage({{0, kRed, kRed}, {kRed, halfGreen, kRed}, {kRed, kRed, kRed}});
    TDC dc(10, 10);
    dc.FillRect(TRect(0, 0, 10, 10), RGB(255, 255, 255));
    AlphaDrawNineGridImage(dc, *image, 0, 0, 3, 3, 1, 1, 2, 2, 6, 6);
    const QImage& out = *dc.Bitmap();
    EXPECT_EQ(out.pixel(0, 0) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(out.pixel(2, 2) & 0xFFFFFF, 0xFFFFFFu) << "the transparent corner shows the DC";
    EXPECT_EQ(out.pixel(7, 7) & 0xFFFFFF, 0xFF0000u);
    // Half green over white.
    const QRgb mid = out.pixel(4, 4);
    EXPECT_NEAR(qRed(mid), 127, 2);
    EXPECT_EQ(qGreen(mid), 255);
    EXPECT_NEAR(qBlue(mid), 127, 2);
}

// --- Tiling ---------------------------------------------------------------------------

TEST(TileImage, RepeatsTheSourceFromTheTopLeftInBothStrategies) {
    struct Case {
        int tileW, tileH, destW, destH;
    } cases[] = {
        {2, 2, 9, 7},  // small tile: filled by copying doubling spans
        {4, 3, 6, 5},  // tile at least half the destination: drawn repeatedly, clipped
        {3, 1, 20, 1}, // one row
        {1, 4, 1, 13}, // one column
    };
    for (const Case& c : cases) {
        auto image = CellImage(c.tileW + 1, c.tileH + 1);
        TGPBitmap target(c.destW + 2, c.destH + 2);
        {
            TGPGraphics g(target);
            TileImage(g, *image, 1, 1, c.tileW, c.tileH, nullptr, 1, 1, c.destW, c.destH);
        }
        for (int y = 0; y < c.destH + 2; ++y)
            for (int x = 0; x < c.destW + 2; ++x) {
                const bool inside = x >= 1 && y >= 1 && x <= c.destW && y <= c.destH;
                const ARGB want = inside ? Cell(1 + (x - 1) % c.tileW, 1 + (y - 1) % c.tileH) : 0;
                ASSERT_EQ(Pixel(target, x, y), want) << c.tileW << "x" << c.tileH << " at " << x << "," << y;
            }
    }
}

TEST(TileImage, DrawsNothingForEmptySizes) {
    auto image = CellImage(2, 2);
    TGPBitmap target(4, 4);
    {
        TGPGraphics g(target);
        TileImage(g, *image, 0, 0, 0, 2, nullptr, 0, 0, 4, 4);
        TileImage(g, *image, 0, 0, 2, 2, nullptr, 0, 0, 4, -1);
    }
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(Pixel(target, x, y), 0u);
}

TEST(DrawTiledNineGridImage, RepeatsTheMiddleBandsAndKeepsTheEdges) {
    // 5 x 5: one leading pixel, a 2-pixel band, two trailing pixels per axis.
    auto image = CellImage(5, 5);
    TGPBitmap target(11, 9);
    {
        TGPGraphics g(target);
        DrawTiledNineGridImage(g, *image, 0, 0, 5, 5, 1, 1, 2, 2, 0, 0, 11, 9);
    }
    // Horizontally: column 0, band of 11 - 5 + 2 = 8 columns, columns 3 and 4.
    auto srcCol = [](int x) { return x == 0 ? 0 : (x <= 8 ? 1 + (x - 1) % 2 : x - 6); };
    auto srcRow = [](int y) { return y == 0 ? 0 : (y <= 6 ? 1 + (y - 1) % 2 : y - 4); };
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 11; ++x)
            ASSERT_EQ(Pixel(target, x, y), Cell(srcCol(x), srcRow(y))) << x << "," << y;
}

TEST(DrawTiledNineGridImage, ABandTiledAcrossAStretchedAxis) {
    // A split row outside the region: vertically one part stretched 3 x;
    // the rows are equal so the stretch itself is exact.
    std::vector<ARGB> row;
    for (int x = 0; x < 5; ++x)
        row.push_back(Cell(x, 0));
    auto image = MakeImage({row, row});
    TGPBitmap target(9, 6);
    {
        TGPGraphics g(target);
        DrawTiledNineGridImage(g, *image, 0, 0, 5, 2, 1, -1, 2, 2, 0, 0, 9, 6);
    }
    auto srcCol = [](int x) { return x == 0 ? 0 : (x <= 6 ? 1 + (x - 1) % 2 : x - 4); };
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 9; ++x)
            ASSERT_EQ(Pixel(target, x, y), Cell(srcCol(x), 0)) << x << "," << y;
}

TEST(DrawTiledNineGridImage, UnitTilesAreThePlainNineSliceAndEmptySizesDrawNothing) {
    auto image = CellImage(3, 3);
    TGPBitmap plain(8, 6), tiled(8, 6);
    {
        TGPGraphics g(plain);
        DrawNineGridImage(g, *image, 0, 0, 3, 3, 1, 1, 0, 0, 8, 6);
    }
    {
        TGPGraphics g(tiled);
        DrawTiledNineGridImage(g, *image, 0, 0, 3, 3, 1, 1, 1, 1, 0, 0, 8, 6);
        DrawTiledNineGridImage(g, *image, 0, 0, 3, 3, 1, 1, 0, 2, 0, 0, 8, 6); // TileW 0: nothing
    }
    EXPECT_EQ(plain.Image(), tiled.Image());
}

// --- Regions ----------------------------------------------------------------------------

TEST(CreateRegionFromImage, HoldsExactlyTheTransparentPixels) {
    // Transparent corners in an ARGB image, and magenta corners in a 24-bit one.
    struct Case {
        TPixelFormat format;
        ARGB hole;
    } cases[] = {{PixelFormat32bppARGB, 0x00123456}, {PixelFormat24bppRGB, kMagenta}};
    for (const Case& c : cases) {
        const ARGB o = kRed, h = c.hole;
        auto image =
            MakeImage({{h, h, o, o, h}, {h, o, o, o, o}, {o, o, o, o, o}, {h, o, o, o, h}}, c.format);
        const TRgn region = CreateRegionFromImage(*image);
        const bool want[4][5] = {{1, 1, 0, 0, 1}, {1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {1, 0, 0, 0, 1}};
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 5; ++x)
                EXPECT_EQ(region.Contains(x, y), want[y][x]) << c.format << " at " << x << "," << y;
        TRect box;
        GetRgnBox(region, box);
        EXPECT_EQ(box, TRect(0, 0, 5, 4));
    }
}

TEST(CreateRegionFromImage, ACheckerboardIsMadeRowByRowInOnePass) {
    // Every other pixel transparent: 180000 runs, none of them touching, and
    // rows that alternate, so nothing merges. United one by one this takes
    // seconds; built in scan order it is immediate.
    constexpr int N = 600;
    std::vector<std::vector<ARGB>> cells(N, std::vector<ARGB>(N));
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x)
            cells[y][x] = (x + y) % 2 ? kRed : 0;
    auto image = MakeImage(cells);
    const TRgn region = CreateRegionFromImage(*image);
    // A region's rectangles never overlap: as many single transparent pixels
    // as there are transparent pixels is exactly them.
    EXPECT_EQ(region.Region().rectCount(), N * N / 2);
    for (const QRect& r : region.Region()) {
        ASSERT_EQ(r.size(), QSize(1, 1));
        ASSERT_EQ((r.x() + r.y()) % 2, 0) << r.x() << "," << r.y();
    }
    // Stripes: equal rows become one rectangle each.
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x)
            cells[y][x] = x % 3 ? kRed : 0;
    EXPECT_EQ(CreateRegionFromImage(*MakeImage(cells)).Region().rectCount(), N / 3);
}

TEST(CreateRegionFromImage, RunsOfEveryLengthAndPlaceMatchTheirPixels) {
    // Runs that start and end anywhere within the groups of pixels the scan
    // tests at once, alphas next to 0 (1, 0x80), transparent pixels with a
    // colour, and rows that repeat the row above in their bytes or only in
    // their alphas; the region must be exactly the pixels of alpha 0.
    const ARGB kinds[] = {0x00000000, 0x00123456, 0x01000000, 0x80FFFFFF, 0xFF000000, kRed};
    uint32_t seed = 12345;
    const auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (const int w : {1, 7, 8, 9, 15, 16, 17, 31, 37, 64, 65}) {
        constexpr int h = 24;
        std::vector<std::vector<ARGB>> cells(h, std::vector<ARGB>(static_cast<size_t>(w)));
        for (int y = 0; y < h; ++y) {
            auto& row = cells[static_cast<size_t>(y)];
            const uint32_t shape = next(4);
            if (y > 0 && shape == 0) {
                row = cells[static_cast<size_t>(y - 1)]; // the same bytes
                continue;
            }
            if (y > 0 && shape == 1) {
                // The same alphas in other colours.
                for (int x = 0; x < w; ++x) {
                    const ARGB above = cells[static_cast<size_t>(y - 1)][static_cast<size_t>(x)];
                    row[static_cast<size_t>(x)] = (above & 0xFF000000u) | (next(0x1000000) & 0xFFFFFFu);
                }
                continue;
            }
            for (int x = 0; x < w;) {
                const ARGB kind = kinds[next(std::size(kinds))];
                for (int end = std::min(w, x + 1 + static_cast<int>(next(20))); x < end; ++x)
                    row[static_cast<size_t>(x)] = kind;
            }
        }
        QRegion want;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if ((cells[static_cast<size_t>(y)][static_cast<size_t>(x)] >> 24) == 0)
                    want += QRect(x, y, 1, 1);
        const TRgn region = CreateRegionFromImage(*MakeImage(cells));
        EXPECT_TRUE(EqualRgn(region, TRgn(want))) << "width " << w;
    }
}

TEST(CreateRegionFromImage, AnOpaqueImageGivesAnEmptyRegion) {
    auto image = MakeImage({{kRed, kGreen}, {kBlue, 0x01000000}});
    EXPECT_TRUE(CreateRegionFromImage(*image).IsEmpty());
}

// --- Tint -------------------------------------------------------------------------------

TEST(TintColor, MatchesTheHslComputation) {
    struct Case {
        ARGB colour;
        TColor target;
        ARGB expected;
    } cases[] = {
        // Black and white stay, whatever the alpha.
        {0xFF000000, clRed, 0xFF000000},
        {0x80FFFFFF, clRed, 0x80FFFFFF},
        // Pure red has lightness 0.5: no shift. L = 128/255, S = 1, so
        // q = 1 and p = 2L - 1 = 1/255: red 255, green and blue 1.
        {0xFF808080, clRed, 0xFFFF0101},
        {0x40808080, clRed, 0x40FF0101},
        // A grey of lightness 0.8 (204): L = 100/255 + 30^0.88/100 =
        // 0.59164, grey 150.86 -> 151.
        {0xFF646464, static_cast<TColor>(RGB(204, 204, 204)), 0xFF979797},
        // Navy: hue 2/3, S = 1, Lt = 64/255 lowers by 24.902^0.88/100 =
        // 0.16931; L = 192/255 - 0.16931 = 0.58363, p = 2L - 1 -> 42.65.
        {0xFFC0C0C0, static_cast<TColor>(RGB(0, 0, 128)), 0xFF2B2BFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TintColor(c.colour, c.target, 0.5), c.expected)
            << std::hex << c.colour << " to " << c.target;
}

TEST(TintColor, LightnessIsClampedAtWhite) {
    // A light colour raised by a white-ish target saturates at 1.
    EXPECT_EQ(TintColor(0xFFF0F0F0, static_cast<TColor>(RGB(254, 254, 254)), 0.5), 0xFFFFFFFFu);
}

TEST(CreateTintedImage, TintsVisiblePixelsAndLeavesTransparentOnes) {
    const ARGB a = 0xFF336699, b = 0x80C08040;
    // Runs of equal pixels along rows and down columns exercise the caches.
    auto image = MakeImage({{a, a, b, 0}, {a, b, b, 0}, {0, b, a, a}});
    const TColor target = static_cast<TColor>(RGB(30, 160, 90));
    auto tinted = CreateTintedImage(image.get(), target);
    ASSERT_EQ(tinted->GetWidth(), 4u);
    ASSERT_EQ(tinted->GetHeight(), 3u);
    EXPECT_EQ(tinted->GetPixelFormat(), PixelFormat32bppARGB);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            const ARGB src = Pixel(*image, x, y);
            const ARGB want = GetAlpha(src) == 0 ? 0 : TintColor(src, target, 0.5);
            EXPECT_EQ(Pixel(*tinted, x, y), want) << x << "," << y;
        }
    EXPECT_THROW(CreateTintedImage(nullptr, target), EAssertionFailed);
}

TEST(CreateTintedImage, MagentaOfAnImageWithoutAlphaStaysTransparent) {
    auto image = MakeImage({{kMagenta, 0xFF808080}}, PixelFormat24bppRGB);
    auto tinted = CreateTintedImage(image.get(), clRed);
    EXPECT_EQ(GetAlpha(Pixel(*tinted, 0, 0)), 0);
    EXPECT_EQ(Pixel(*tinted, 1, 0), 0xFFFF0101u);
}

// --- Sizes and saving -----------------------------------------------------------------

TEST(FitAspect, GivesTheLargestBoxOfTheRatio) {
    struct Case {
        int w, h, maxW, maxH, wantW, wantH;
    } cases[] = {
        {4, 3, 800, 800, 800, 600}, {3, 4, 800, 800, 600, 800}, {16, 9, 100, 100, 100, 56},
        {1, 1, 50, 70, 50, 50},     {2, 1, 3, 100, 3, 2},       {4, 3, 400, 300, 400, 300},
        {100, 1, 10, 10, 10, 0},
    };
    for (const Case& c : cases) {
        int w = c.maxW, h = c.maxH;
        FitAspect(c.w, c.h, w, h);
        EXPECT_EQ(w, c.wantW) << c.w << ":" << c.h << " in " << c.maxW << "x" << c.maxH;
        EXPECT_EQ(h, c.wantH) << c.w << ":" << c.h << " in " << c.maxW << "x" << c.maxH;
    }
    int w = 10, h = 0;
    EXPECT_THROW(FitAspect(4, 3, w, h), EAssertionFailed);
    w = 10, h = 10;
    EXPECT_THROW(FitAspect(0, 3, w, h), EAssertionFailed);
}

TEST(SaveImageAs, SavesWithAKnownEncoderOnly) {
    const auto dir = std::filesystem::temp_directory_path() / ("pexgraphic_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto image = MakeImage({{kRed, 0x80102030}});
    const std::string png = (dir / "out.png").string();
    EXPECT_TRUE(SaveImageAs(*image, png, "image/png"));
    TGPBitmap back(png);
    ASSERT_EQ(back.GetLastStatus(), Ok);
    EXPECT_EQ(Pixel(back, 0, 0), kRed);
    EXPECT_EQ(Pixel(back, 1, 0), 0x80102030u);
    EXPECT_FALSE(SaveImageAs(*image, (dir / "out.xyz").string(), "image/x-unknown"));
    EXPECT_FALSE(SaveImageAs(*image, (dir / "missing" / "out.png").string(), "image/png"));
    std::filesystem::remove_all(dir);
}

// --- Text ---------------------------------------------------------------------------------

// A Windows font name of the skins; the layer maps it to the installed CJK font.
const char* const kFaceName = "微软雅黑";

TFont MakeFont(int pixelHeight) {
    TFont f;
    f.SetName(kFaceName);
    f.SetHeight(-pixelHeight);
    return f;
}

// Pixels of the image with any alpha, and the columns and rows that hold them.
struct TInk {
    int count = 0;
    int minX = 1 << 30, maxX = -1, minY = 1 << 30, maxY = -1;
};
TInk Ink(const TGPImage& image) {
    TInk ink;
    for (int y = 0; y < static_cast<int>(image.GetHeight()); ++y)
        for (int x = 0; x < static_cast<int>(image.GetWidth()); ++x)
            if (GetAlpha(Pixel(image, x, y)) != 0) {
                ++ink.count;
                ink.minX = std::min(ink.minX, x);
                ink.maxX = std::max(ink.maxX, x);
                ink.minY = std::min(ink.minY, y);
                ink.maxY = std::max(ink.maxY, y);
            }
    return ink;
}

TEST(MeasureText, EmptyTextIsZeroAndWidthGrowsWithTextAndSize) {
    const TFont f = MakeFont(16);
    EXPECT_EQ(MeasureTextWidth(f, ""), 0);
    TGPSizeF size{5, 5};
    MeasureText(f, "", nullptr, size, 100, 0);
    EXPECT_EQ(size, TGPSizeF(0, 0));

    const int one = MeasureTextWidth(f, "W");
    const int two = MeasureTextWidth(f, "WW");
    const int four = MeasureTextWidth(f, "WWWW");
    EXPECT_GT(one, 0);
    EXPECT_GT(two, one);
    EXPECT_GT(four, two);
    EXPECT_GT(MeasureTextWidth(MakeFont(32), "WW"), two);

    MeasureText(f, "WW", nullptr, size, 100000, 0);
    EXPECT_GT(size.Height, 0);
    EXPECT_EQ(MeasureTextWidth(f, "WW"), static_cast<int>(std::ceil(size.Width)));
}

TEST(MeasureText, RefusesFontsNotAt96PixelsPerInch) {
    TFont f = MakeFont(16);
    f.SetPixelsPerInch(120);
    TGPSizeF size;
    EXPECT_THROW(MeasureText(f, "x", nullptr, size, 100, 0), EAssertionFailed);
    TGPBitmap target(20, 20);
    TGPGraphics g(target);
    EXPECT_THROW(
        DrawTextGP(g, MakeRectF(0, 0, 20, 20), f, StringAlignmentNear, StringTrimmingNone, "x", kBlack),
        EAssertionFailed);
}

TEST(DrawTextGP, DrawsInTheColourAndEmptyTextDrawsNothing) {
    const TFont f = MakeFont(20);
    TGPBitmap target(80, 30);
    {
        TGPGraphics g(target);
        DrawTextGP(g, MakeRectF(0, 0, 80, 30), f, StringAlignmentCenter, StringTrimmingNone, "", kBlue);
    }
    EXPECT_EQ(Ink(target).count, 0);
    {
        TGPGraphics g(target);
        DrawTextGP(g, MakeRectF(0, 0, 80, 30), f, StringAlignmentCenter, StringTrimmingNone, "HH", kBlue);
    }
    const TInk ink = Ink(target);
    ASSERT_GT(ink.count, 0);
    // Centred both ways.
    EXPECT_NEAR((ink.minX + ink.maxX) / 2.0, 40, 3);
    EXPECT_NEAR((ink.minY + ink.maxY) / 2.0, 15, 3);
    // The fully covered pixels are in the text colour.
    int solid = 0;
    for (int y = ink.minY; y <= ink.maxY; ++y)
        for (int x = ink.minX; x <= ink.maxX; ++x)
            if (GetAlpha(Pixel(target, x, y)) == 0xFF) {
                EXPECT_EQ(Pixel(target, x, y), kBlue) << x << "," << y;
                ++solid;
            }
    EXPECT_GT(solid, 0);
}

TEST(DrawTextGPFont, TheHotKeyPrefixUnderlinesTheNextLetter) {
    auto font = CreatePixelGPFont(kFaceName, 0, 20);
    TGPBitmap plain(60, 30), prefixed(60, 30);
    {
        TGPGraphics g(plain);
        DrawTextGPFont(g, MakeRectF(0, 0, 60, 30), *font, StringAlignmentNear, StringTrimmingNone, "H",
                       kBlack);
    }
    {
        TGPGraphics g(prefixed);
        DrawTextGPFont(g, MakeRectF(0, 0, 60, 30), *font, StringAlignmentNear, StringTrimmingNone, "&H",
                       kBlack);
    }
    const TInk a = Ink(plain), b = Ink(prefixed);
    ASSERT_GT(a.count, 0);
    // No "&" is drawn: the ink starts where the plain letter's does; the underline adds rows below.
    EXPECT_NEAR(b.minX, a.minX, 1);
    EXPECT_GT(b.maxY, a.maxY);
    EXPECT_GT(b.count, a.count);
}

TEST(DrawTextRanges, OnlyTheListedRangesAppear) {
    auto font = CreatePixelGPFont(kFaceName, 0, 20);
    const TGPSolidBrush brush(kBlack);
    TGPBitmap whole(120, 30), part(120, 30);
    {
        TGPGraphics g(whole);
        DrawTextRanges(g, MakeRectF(0, 0, 120, 30), *font, nullptr, 0, nullptr, "HHHH", brush);
    }
    const TCharacterRange first{0, 2};
    {
        TGPGraphics g(part);
        DrawTextRanges(g, MakeRectF(0, 0, 120, 30), *font, &first, 1, nullptr, "HHHH", brush);
        // The graphics' clip is restored afterwards.
        EXPECT_TRUE(g.IsVisible(110.0f, 15.0f));
    }
    const TInk all = Ink(whole), some = Ink(part);
    ASSERT_GT(all.count, 0);
    EXPECT_EQ(some.minX, all.minX);
    EXPECT_LT(some.maxX, (all.minX + all.maxX) / 2 + 2);
    EXPECT_NEAR(some.count * 2, all.count, all.count / 5);
}

TEST(MakePixelFont, FillsTheLogicalFont) {
    const TLogFont lf = MakePixelFont("Tahoma", 1 | 2 | 8, 13.6f);
    EXPECT_EQ(lf.lfHeight, -14);
    EXPECT_EQ(lf.lfWeight, FW_BOLD);
    EXPECT_EQ(lf.lfItalic, 1);
    EXPECT_EQ(lf.lfUnderline, 0);
    EXPECT_EQ(lf.lfStrikeOut, 1);
    EXPECT_EQ(lf.lfCharSet, DEFAULT_CHARSET);
    EXPECT_EQ(MakePixelFont("Tahoma", 4, 12).lfWeight, FW_NORMAL);
    EXPECT_EQ(MakePixelFont("Tahoma", 0, 12.5f).lfHeight, -12) << "halves to even";
    EXPECT_THROW(MakePixelFont(std::string(40, 'x'), 0, 12), EAssertionFailed);
}

TEST(StringFormats, SharedAndCreatedFormats) {
    const TGPStringFormat& shared = GetDefaultStringFormat();
    EXPECT_EQ(&shared, &GetDefaultStringFormat());
    EXPECT_EQ(shared.GetFormatFlags(), 0x5004);
    EXPECT_EQ(shared.GetLineAlignment(), StringAlignmentCenter);
    auto f = CreateStringFormat(StringAlignmentFar, StringTrimmingEllipsisCharacter);
    EXPECT_EQ(f->GetAlignment(), StringAlignmentFar);
    EXPECT_EQ(f->GetLineAlignment(), StringAlignmentCenter);
    EXPECT_EQ(f->GetHotkeyPrefix(), HotkeyPrefixShow);
    EXPECT_TRUE(f->GetFormatFlags() & StringFormatFlagsNoWrap);
    EXPECT_EQ(f->GetTrimming(), StringTrimmingEllipsisCharacter);
}

TEST(CreateGPFontFromFont, SizeZeroKeepsTheFontsPixelHeight) {
    const TFont f = MakeFont(24);
    auto font = CreateGPFontFromFont(f, 1, 0);
    EXPECT_EQ(font->GetUnit(), UnitPoint);
    EXPECT_FLOAT_EQ(font->GetSize(), 18);
    EXPECT_NEAR(font->PixelSize(), 24, 0.01);
    EXPECT_EQ(font->GetStyle(), FontStyleBold);
}

// --- Gradients and paths ---------------------------------------------------------------

TEST(FillGradientRect, FillColoursRunEvenlyInsideAOnePixelBorder) {
    const ARGB colours[] = {kBlack, kRed, kGreen, kBlue};
    TGPBitmap target(12, 32);
    {
        TGPGraphics g(target);
        FillGradientRect(g, MakeRectF(1, 1, 10, 30), colours, LinearGradientModeVertical, 3);
    }
    // The border lies on the rectangle's outer pixels, nothing outside it.
    for (int y = 1; y <= 30; ++y) {
        EXPECT_EQ(Pixel(target, 1, y), kBlack) << y;
        EXPECT_EQ(Pixel(target, 10, y), kBlack) << y;
        EXPECT_EQ(Pixel(target, 0, y), 0u) << y;
        EXPECT_EQ(Pixel(target, 11, y), 0u) << y;
    }
    EXPECT_EQ(Pixel(target, 5, 1), kBlack);
    EXPECT_EQ(Pixel(target, 5, 30), kBlack);
    EXPECT_EQ(Pixel(target, 5, 0), 0u);
    const ARGB top = Pixel(target, 5, 2), mid = Pixel(target, 5, 16), bottom = Pixel(target, 5, 29);
    EXPECT_GT(GetRed(top), 200);
    EXPECT_LT(GetGreen(top), 60);
    EXPECT_GT(GetGreen(mid), 200);
    EXPECT_LT(GetRed(mid), 40);
    EXPECT_LT(GetBlue(mid), 40);
    EXPECT_GT(GetBlue(bottom), 200);
    EXPECT_LT(GetGreen(bottom), 60);
}

TEST(FillGradientRect, OneColourIsSolidAndNoneDrawsOnlyTheBorder) {
    const ARGB colours[] = {kBlack, kGreen};
    TGPBitmap solid(6, 6), frame(6, 6);
    {
        TGPGraphics g(solid);
        FillGradientRect(g, MakeRectF(0, 0, 6, 6), colours, LinearGradientModeHorizontal, 1);
    }
    {
        TGPGraphics g(frame);
        FillGradientRect(g, MakeRectF(0, 0, 6, 6), colours, LinearGradientModeHorizontal, 0);
    }
    EXPECT_EQ(Pixel(solid, 0, 0), kBlack);
    EXPECT_EQ(Pixel(solid, 3, 3), kGreen);
    EXPECT_EQ(Pixel(frame, 5, 5), kBlack);
    EXPECT_EQ(Pixel(frame, 3, 3), 0u);
}

TEST(CreateRoundRectPath, NilForRectanglesSmallerThanTheCorners) {
    struct Case {
        TGPRectF rect;
        float cw, ch;
    } cases[] = {
        {{0, 0, 10, 10}, 12, 4}, {{0, 0, 10, 10}, 4, 12}, {{0, 0, 0, 10}, 0, 0}, {{0, 0, 10, -1}, 2, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(CreateRoundRectPath(c.rect, c.cw, c.ch), nullptr) << c.rect.Width << "x" << c.rect.Height;
}

TEST(CreateRoundRectPath, RoundsTheFourCorners) {
    auto path = CreateRoundRectPath(MakeRectF(10, 20, 40, 20), 10, 10);
    ASSERT_NE(path, nullptr);
    EXPECT_TRUE(path->IsVisible(30, 30));
    EXPECT_TRUE(path->IsVisible(30, 20.5f)) << "top edge";
    EXPECT_TRUE(path->IsVisible(10.5f, 30)) << "left edge";
    for (const TGPPointF& corner :
         {TGPPointF(10.5f, 20.5f), TGPPointF(49.5f, 20.5f), TGPPointF(49.5f, 39.5f), TGPPointF(10.5f, 39.5f)})
        EXPECT_FALSE(path->IsVisible(corner.X, corner.Y)) << corner.X << "," << corner.Y;
    TGPRectF bounds;
    path->GetBounds(bounds);
    EXPECT_NEAR(bounds.X, 10, 0.01);
    EXPECT_NEAR(bounds.Width, 40, 0.01);
    EXPECT_NEAR(bounds.Height, 20, 0.01);
}

// --- Glow -------------------------------------------------------------------------------

TEST(GrowGlowMask, FallsOffLinearlyAroundADot) {
    TTextMask mask{255};
    TSize size(1, 1);
    GrowGlowMask(mask, size, 3);
    ASSERT_EQ(size, TSize(7, 7));
    auto at = [&](int x, int y) { return static_cast<int>(mask[static_cast<size_t>(y) * 7 + x]); };
    EXPECT_EQ(at(3, 3), 255);
    EXPECT_EQ(at(4, 3), 170);
    EXPECT_EQ(at(5, 3), 85);
    EXPECT_EQ(at(6, 3), 0);
    EXPECT_EQ(at(3, 0), 0);
    EXPECT_EQ(at(4, 4), 135); // 255 x (3 - sqrt 2) / 3 = 134.8
    EXPECT_EQ(at(5, 5), 15);  // 255 x (3 - 2 sqrt 2) / 3 = 14.6
    EXPECT_EQ(at(0, 0), 0);
}

TEST(GrowGlowMask, TheNearestPixelGivesItsValueAndTheTextKeepsIts) {
    // Two values side by side: each glow pixel takes the value of the nearest one.
    TTextMask mask{100, 0, 0, 0, 200};
    TSize size(5, 1);
    GrowGlowMask(mask, size, 2);
    ASSERT_EQ(size, TSize(9, 5));
    auto at = [&](int x, int y) { return static_cast<int>(mask[static_cast<size_t>(y) * 9 + x]); };
    EXPECT_EQ(at(2, 2), 100);
    EXPECT_EQ(at(6, 2), 200);
    EXPECT_EQ(at(1, 2), 50);
    EXPECT_EQ(at(7, 2), 100);
    EXPECT_EQ(at(3, 2), 50);
    EXPECT_EQ(at(4, 2), 0) << "distance 2 is the radius";
    TTextMask m{1};
    TSize s(1, 1);
    EXPECT_THROW(GrowGlowMask(m, s, 0), EAssertionFailed);
}

TEST(ApplyAlphaMask, PremultipliesByTheMask) {
    TBitmap bmp(3, 1);
    for (int x = 0; x < 3; ++x) {
        uint8_t* p = bmp.ScanLine(0) + x * 4;
        p[0] = 200, p[1] = 100, p[2] = 50, p[3] = 255;
    }
    ApplyAlphaMask(bmp, {255, 128, 0}, TSize(3, 1));
    const uint8_t* p = bmp.ScanLine(0);
    const std::vector<uint8_t> got(p, p + 12);
    EXPECT_EQ(got, (std::vector<uint8_t>{200, 100, 50, 255, 100, 50, 25, 128, 0, 0, 0, 0}));
    EXPECT_THROW(ApplyAlphaMask(bmp, {1, 2}, TSize(2, 1)), EAssertionFailed);
    TBitmap rgb(3, 1, pf24bit);
    EXPECT_THROW(ApplyAlphaMask(rgb, {1, 2, 3}, TSize(3, 1)), EAssertionFailed);
}

TEST(CreateGlowTextBitmap, TheTextHasAFadingHaloOfTheGlowColour) {
    const TFont f = MakeFont(16);
    TTextMask textMask;
    TSize textSize;
    CreateTextMask("Hi", f, 2, 2, textMask, textSize);
    ASSERT_GT(textSize.cx, 4);
    auto bmp = CreateGlowTextBitmap("Hi", f, clWhite, clRed, 3);
    ASSERT_EQ(bmp->Width(), textSize.cx + 6);
    ASSERT_EQ(bmp->Height(), textSize.cy + 6);
    int glyph = 0, halo = 0;
    for (int y = 0; y < bmp->Height(); ++y)
        for (int x = 0; x < bmp->Width(); ++x) {
            const uint8_t* p = bmp->ScanLine(y) + x * 4;
            // Premultiplied: no channel above the alpha.
            ASSERT_LE(std::max({p[0], p[1], p[2]}), p[3]) << x << "," << y;
            const bool inText = x >= 3 && y >= 3 && x < textSize.cx + 3 && y < textSize.cy + 3 &&
                                textMask[static_cast<size_t>(y - 3) * textSize.cx + (x - 3)] != 0;
            if (inText) {
                EXPECT_EQ(p[3], 255);
                ++glyph;
            } else if (p[3] != 0) {
                EXPECT_LT(p[3], 255);
                // Red glow: red well above green and blue.
                EXPECT_GT(p[2], p[1]);
                ++halo;
            }
        }
    EXPECT_GT(glyph, 0);
    EXPECT_GT(halo, glyph / 2);
    // The corners lie farther than the radius from any glyph.
    EXPECT_EQ(bmp->ScanLine(0)[3], 0);
    // White text on glyph pixels, once un-premultiplied.
    bool white = false;
    for (int y = 0; y < textSize.cy && !white; ++y)
        for (int x = 0; x < textSize.cx && !white; ++x)
            if (textMask[static_cast<size_t>(y) * textSize.cx + x]) {
                const uint8_t* p = bmp->ScanLine(y + 3) + (x + 3) * 4;
                white = p[0] > 200 && p[1] > 200 && p[2] > 200;
            }
    EXPECT_TRUE(white);
}

} // namespace

// --- Icons --------------------------------------------------------------------------------

TEST(SaveIconToPng, WritesTheIconWithItsAlpha) {
    QImage picture(2, 1, QImage::Format_ARGB32);
    picture.setPixel(0, 0, 0x80FF0000);
    picture.setPixel(1, 0, 0xFF00FF00);
    const TIconImage icon(picture);
    char tmpl[] = "/tmp/lodra_iconXXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string file = std::string(tmpl) + ".png";
    ASSERT_TRUE(SaveIconToPng(&icon, file));
    TGPImage back(file);
    ASSERT_EQ(back.GetLastStatus(), Ok);
    EXPECT_EQ(back.GetRawFormat(), ImageFormatPNG);
    ARGB c = 0;
    back.GetPixel(0, 0, c);
    EXPECT_EQ(c, 0x80FF0000u);
    back.GetPixel(1, 0, c);
    EXPECT_EQ(c, 0xFF00FF00u);
    EXPECT_FALSE(SaveIconToPng(nullptr, file));
    EXPECT_FALSE(SaveIconToPng(&icon, "/nonexistent/dir/icon.png"));
    std::remove(file.c_str());
    std::remove(tmpl);
}

TEST(GetExeLargeIcon, OnlyProgramsHaveOne) {
    // This test program is an ELF file; its own folder holds no icon for it.
    auto own = GetExeLargeIcon("/proc/self/exe");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->Width(), kLargeIconSize);
    EXPECT_EQ(GetExeLargeIcon("/etc/passwd"), nullptr);
    EXPECT_EQ(GetExeLargeIcon("/nonexistent/Game.exe"), nullptr);
}
