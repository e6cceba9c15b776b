// Fonts at 96 pixels per inch, colours and bitmaps.
#include "Platform/Vcl/Graphics.h"

#include <gtest/gtest.h>

#include "support/VclTestApp.h"

using namespace Platform;

TEST(VclFontTest, SizeAndHeightConvertAt96PixelsPerInch) {
    TFont font;
    EXPECT_EQ(font.PixelsPerInch(), 96);
    int changes = 0;
    font.OnChange = [&](TFont*) { ++changes; };
    struct Case {
        int size;
        int height;
    };
    for (const Case& c : {Case{10, -13}, Case{12, -16}, Case{8, -11}, Case{9, -12}}) {
        font.SetSize(c.size);
        EXPECT_EQ(font.Height(), c.height) << c.size;
        EXPECT_EQ(font.Size(), c.size);
    }
    EXPECT_EQ(changes, 4);
    // Another resolution keeps the height in pixels.
    font.SetHeight(-12);
    font.SetPixelsPerInch(120);
    EXPECT_EQ(font.Height(), -12);
    EXPECT_EQ(font.Size(), 7);
    font.SetStyle({fsBold, fsUnderline});
    const TLogFont lf = font.LogFont();
    EXPECT_EQ(lf.lfWeight, FW_BOLD);
    EXPECT_EQ(lf.lfUnderline, 1);
    EXPECT_EQ(lf.lfFaceName, "宋体");
    EXPECT_EQ(font.ToQFont().pixelSize(), 12);
    TFont copy(font);
    EXPECT_EQ(copy.Height(), -12);
    EXPECT_TRUE(copy.Style().Contains(fsBold));
}

TEST(VclColorTest, SystemColoursAndArgb) {
    EXPECT_EQ(ColorToRGB(clRed), RGB(255, 0, 0));
    EXPECT_EQ(ColorToRGB(clWindow), RGB(255, 255, 255));
    EXPECT_EQ(ColorToRGB(clBtnFace), RGB(240, 240, 240));
    EXPECT_EQ(ColorToARGB(clBlue), 0xFF0000FFu);
    EXPECT_EQ(ColorToARGB(static_cast<TColor>(RGB(1, 2, 3)), 0x80), 0x80010203u);
    EXPECT_EQ(ARGBToColor(0x12345678), static_cast<TColor>(RGB(0x34, 0x56, 0x78)));
}

TEST(VclBitmapTest, ScanLinesAndCanvasShareThePixels) {
    TBitmap bitmap(4, 2);
    uint8_t* row = bitmap.ScanLine(1);
    ASSERT_NE(row, nullptr);
    row[0] = 0x10; // B, G, R, A of pixel (0, 1)
    row[1] = 0x20;
    row[2] = 0x30;
    row[3] = 0x40;
    EXPECT_EQ(bitmap.Image().pixel(0, 1), 0x40302010u);
    bitmap.Canvas().FillRect(Rect(2, 0, 4, 1), RGB(0, 0, 255));
    EXPECT_EQ(bitmap.ScanLine(0)[8], 0xFF); // blue of pixel (2, 0)
    EXPECT_EQ(bitmap.ScanLine(2), nullptr);
    bitmap.SetPixelFormat(pf24bit);
    EXPECT_EQ(bitmap.Width(), 4);
    EXPECT_EQ(bitmap.ScanLine(0)[2], 0);
}
