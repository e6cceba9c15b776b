// Fonts and text: the Windows font names, string format alignment,
// trimming, hot-key prefixes, line limits and wrapping, character ranges,
// and the DC's DrawText. Needs a QGuiApplication (fonts), offscreen.
#include <gtest/gtest.h>

#include <string>

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>

#include "Platform/Base/Text.h"
#include "Platform/Gdip/FontMap.h"
#include "Platform/Gdip/Gdi.h"
#include "Platform/Gdip/GdipGraphics.h"

using namespace Platform;

namespace {

class TGuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "gdip_text_test";
        static char* argv[] = {name, nullptr};
        app = new QGuiApplication(argc, argv);
    }
    void TearDown() override {
        delete app;
        app = nullptr;
    }
    QGuiApplication* app = nullptr;
};
const auto* const gGui = ::testing::AddGlobalTestEnvironment(new TGuiEnvironment);

constexpr ARGB kBlack = 0xFF000000;

// Columns (min, max) that hold ink; (-1, -1) when none.
std::pair<int, int> InkColumns(const TGPImage& image) {
    int lo = -1, hi = -1;
    for (unsigned x = 0; x < image.GetWidth(); ++x)
        for (unsigned y = 0; y < image.GetHeight(); ++y) {
            ARGB c = 0;
            image.GetPixel(static_cast<int>(x), static_cast<int>(y), c);
            if (GetAlpha(c) > 64) {
                if (lo < 0) lo = static_cast<int>(x);
                hi = static_cast<int>(x);
                break;
            }
        }
    return {lo, hi};
}

int InkPixels(const TGPImage& image) {
    int n = 0;
    for (unsigned y = 0; y < image.GetHeight(); ++y)
        for (unsigned x = 0; x < image.GetWidth(); ++x) {
            ARGB c = 0;
            image.GetPixel(static_cast<int>(x), static_cast<int>(y), c);
            if (GetAlpha(c) > 64) ++n;
        }
    return n;
}

TGPRectF RangeBounds(const TGPGraphics& g, const std::string& text, const TGPFont& font,
                     const TGPRectF& layout, TGPStringFormat format, TCharacterRange range) {
    format.SetMeasurableCharacterRanges(1, &range);
    std::vector<TGPRegion> regions;
    EXPECT_EQ(g.MeasureCharacterRanges(text, font, layout, format, regions), Ok);
    TGPRectF bounds;
    if (!regions.empty()) regions[0].GetBounds(bounds);
    return bounds;
}

} // namespace

TEST(FontMapTest, WindowsFontNamesMapToTheInstalledCjkFont) {
    for (const char* name : {"宋体", "微软雅黑", "Tahoma", "simsun", "", "  黑体 "})
        EXPECT_EQ(MapFontFamily(name), kCjkFontFamily) << name;
    EXPECT_EQ(MapFontFamily("DejaVu Sans"), "DejaVu Sans");
    if (!QFontDatabase::hasFamily(QString::fromLatin1(kCjkFontFamily)))
        GTEST_SKIP() << "CJK font not installed";
    const QFont font = MakeLayerFont("宋体", 12, 1 | 4);
    EXPECT_EQ(QFontInfo(font).family(), QString::fromLatin1(kCjkFontFamily));
    EXPECT_EQ(font.pixelSize(), 12);
    EXPECT_TRUE(font.bold());
    EXPECT_TRUE(font.underline());
    // Points are taken at 96 pixels per inch: 9 points are 12 pixels.
    EXPECT_EQ(TGPFont("宋体", 9, FontStyleRegular, UnitPoint).PixelSize(), 12.0f);
}

TEST(GdipTextTest, AlignmentPlacesTheTextInTheLayoutRectangle) {
    TGPBitmap surface(1, 1);
    TGPGraphics g(surface);
    const TGPFont font("宋体", 12, FontStyleRegular, UnitPixel);
    const std::string text = "Lodra";
    const TGPRectF layout(10, 5, 200, 40);
    TGPRectF whole;
    ASSERT_EQ(
        g.MeasureString(text, font, TGPRectF(0, 0, 0, 0), &TGPStringFormat::GenericTypographic(), whole), Ok);
    ASSERT_GT(whole.Width, 10);
    EXPECT_FLOAT_EQ(whole.Height, font.GetHeight());
    struct Case {
        TStringAlignment align;
        TStringAlignment line;
        float left;
        float top;
    };
    const Case cases[] = {
        {StringAlignmentNear, StringAlignmentNear, 10, 5},
        {StringAlignmentCenter, StringAlignmentCenter, 10 + (200 - whole.Width) / 2,
         5 + (40 - whole.Height) / 2},
        {StringAlignmentFar, StringAlignmentFar, 210 - whole.Width, 45 - whole.Height},
    };
    for (const Case& c : cases) {
        TGPStringFormat format(TGPStringFormat::GenericTypographic());
        format.SetAlignment(c.align);
        format.SetLineAlignment(c.line);
        const TGPRectF r = RangeBounds(g, text, font, layout, format, {0, 5});
        EXPECT_NEAR(r.X, c.left, 0.5) << c.align;
        EXPECT_NEAR(r.Y, c.top, 0.5) << c.align;
        EXPECT_NEAR(r.Width, whole.Width, 0.5) << c.align;
    }
    // The default format keeps a sixth of an em from the near edge.
    const TGPRectF padded = RangeBounds(g, text, font, layout, TGPStringFormat::GenericDefault(), {0, 5});
    EXPECT_NEAR(padded.X, 12, 0.5);
}

TEST(GdipTextTest, CentredTextIsDrawnSymmetrically) {
    TGPBitmap bitmap(120, 24);
    {
        TGPGraphics g(bitmap);
        TGPStringFormat format(TGPStringFormat::GenericTypographic());
        format.SetAlignment(StringAlignmentCenter);
        format.SetLineAlignment(StringAlignmentCenter);
        ASSERT_EQ(g.DrawString("HHHH", TGPFont("宋体", 14, FontStyleRegular, UnitPixel),
                               TGPRectF(0, 0, 120, 24), &format, TGPSolidBrush(kBlack)),
                  Ok);
    }
    const auto [lo, hi] = InkColumns(bitmap);
    ASSERT_GE(lo, 0);
    EXPECT_NEAR(lo, 119 - hi, 2);
}

TEST(GdipTextTest, TrimmingCutsTextThatDoesNotFit) {
    TGPBitmap surface(1, 1);
    TGPGraphics g(surface);
    const TGPFont font("宋体", 12, FontStyleRegular, UnitPixel);
    const std::string text = "abcdefghijklmnopqrstuvwxyz";
    TGPRectF full;
    g.MeasureString(text, font, TGPRectF(), &TGPStringFormat::GenericTypographic(), full);
    const TGPRectF layout(0, 0, full.Width / 2, 20);
    struct Case {
        TStringTrimming trimming;
        bool fits;
        bool lastShown;
    };
    const Case cases[] = {
        {StringTrimmingNone, false, true},
        {StringTrimmingCharacter, true, false},
        {StringTrimmingEllipsisCharacter, true, false},
        {StringTrimmingEllipsisWord, true, false},
    };
    for (const Case& c : cases) {
        TGPStringFormat format(TGPStringFormat::GenericTypographic());
        format.SetFormatFlags(format.GetFormatFlags() | StringFormatFlagsNoWrap);
        format.SetTrimming(c.trimming);
        TGPRectF bounds;
        g.MeasureString(text, font, layout, &format, bounds);
        EXPECT_EQ(bounds.Width <= layout.Width + 0.01f, c.fits) << c.trimming;
        const TGPRectF last = RangeBounds(g, text, font, layout, format, {25, 1});
        EXPECT_EQ(last.Width > 0, c.lastShown) << c.trimming;
    }
    // The ellipsis takes room: fewer letters stay than with plain character trimming.
    auto kept = [&](TStringTrimming t) {
        TGPStringFormat format(TGPStringFormat::GenericTypographic());
        format.SetFormatFlags(format.GetFormatFlags() | StringFormatFlagsNoWrap);
        format.SetTrimming(t);
        int n = 0;
        for (int i = 0; i < 26; ++i)
            if (RangeBounds(g, text, font, layout, format, {i, 1}).Width > 0) ++n;
        return n;
    };
    EXPECT_LT(kept(StringTrimmingEllipsisCharacter), kept(StringTrimmingCharacter));
    EXPECT_GT(kept(StringTrimmingEllipsisCharacter), 0);
}

TEST(GdipTextTest, WidthsMeasuredBeforeAreEachFontsOwn) {
    // Widths are kept from one layout to the next: the same texts in fonts
    // taken in turns, and again after more texts than are kept, must each
    // measure what their own font gives them.
    TGPBitmap surface(1, 1);
    TGPGraphics g(surface);
    const TGPFont fonts[] = {TGPFont("宋体", 12, FontStyleRegular, UnitPixel),
                             TGPFont("宋体", 24, FontStyleRegular, UnitPixel),
                             TGPFont("宋体", 12, FontStyleItalic, UnitPixel)};
    const std::string texts[] = {"Game 12", "游戏名称第3号", "Wide WWW text"};
    const auto measure = [&](const TGPFont& font, const std::string& text) {
        TGPRectF bounds;
        g.MeasureString(text, font, TGPRectF(), &TGPStringFormat::GenericTypographic(), bounds);
        return bounds.Width;
    };
    const auto check = [&] {
        for (const TGPFont& font : fonts)
            for (const std::string& text : texts) {
                const float want = static_cast<float>(
                    QFontMetricsF(font.QtFont()).horizontalAdvance(QString::fromStdString(text)));
                EXPECT_FLOAT_EQ(measure(font, text), want) << text << " at " << font.PixelSize();
            }
    };
    check();
    check();
    for (int i = 0; i < 5000; ++i)
        measure(fonts[i % 2], "text " + std::to_string(i));
    check();
    EXPECT_GT(measure(fonts[1], texts[0]), measure(fonts[0], texts[0]) * 1.5f);
}

TEST(GdipTextTest, HotKeyPrefixIsHiddenAndUnderlinesTheNextCharacter) {
    const TGPFont font("宋体", 14, FontStyleRegular, UnitPixel);
    TGPBitmap surface(1, 1);
    TGPGraphics g(surface);
    TGPStringFormat show(TGPStringFormat::GenericTypographic());
    show.SetHotkeyPrefix(HotkeyPrefixShow);
    TGPStringFormat hide(show);
    hide.SetHotkeyPrefix(HotkeyPrefixHide);
    TGPRectF withPrefix, plain;
    g.MeasureString("&File", font, TGPRectF(), &show, withPrefix);
    g.MeasureString("File", font, TGPRectF(), &TGPStringFormat::GenericTypographic(), plain);
    EXPECT_FLOAT_EQ(withPrefix.Width, plain.Width);
    EXPECT_EQ(RangeBounds(g, "&File", font, TGPRectF(), show, {0, 1}).Width, 0.0f);
    EXPECT_GT(RangeBounds(g, "&File", font, TGPRectF(), show, {1, 1}).Width, 0.0f);
    // "&&" is one ampersand.
    TGPRectF amp, one;
    g.MeasureString("a&&b", font, TGPRectF(), &show, amp);
    g.MeasureString("a&b", font, TGPRectF(), &TGPStringFormat::GenericTypographic(), one);
    EXPECT_FLOAT_EQ(amp.Width, one.Width);

    auto draw = [&](const TGPStringFormat& format) {
        auto bitmap = std::make_unique<TGPBitmap>(60, 24);
        TGPGraphics dg(*bitmap);
        dg.DrawString("&File", font, TGPRectF(2, 2, 56, 20), &format, TGPSolidBrush(kBlack));
        return bitmap;
    };
    const auto shown = draw(show), hidden = draw(hide);
    EXPECT_GT(InkPixels(*shown), InkPixels(*hidden)); // the underline
}

TEST(GdipTextTest, LineLimitAndWrapping) {
    TGPBitmap surface(1, 1);
    TGPGraphics g(surface);
    const TGPFont font("宋体", 12, FontStyleRegular, UnitPixel);
    const float line = font.GetHeight();
    TGPRectF bounds;
    int fitted = 0, lines = 0;
    // With LineLimit (part of the typographic format) a rectangle lower than a line shows nothing.
    g.MeasureString("abc", font, TGPRectF(0, 0, 100, line - 1), &TGPStringFormat::GenericTypographic(),
                    bounds, &fitted, &lines);
    EXPECT_EQ(lines, 0);
    TGPStringFormat noLimit(TGPStringFormat::GenericTypographic());
    noLimit.SetFormatFlags(StringFormatFlagsNoClip);
    g.MeasureString("abc", font, TGPRectF(0, 0, 100, line - 1), &noLimit, bounds, &fitted, &lines);
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(fitted, 3);

    TGPRectF word;
    g.MeasureString("aaa bbb", font, TGPRectF(), &TGPStringFormat::GenericTypographic(), word);
    g.MeasureString("aaa bbb ccc", font, TGPRectF(0, 0, word.Width + 1, 1000),
                    &TGPStringFormat::GenericTypographic(), bounds, &fitted, &lines);
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(fitted, 11);
    // Chinese text breaks between any two characters.
    TGPRectF two;
    g.MeasureString("游戏", font, TGPRectF(), &TGPStringFormat::GenericTypographic(), two);
    g.MeasureString("游戏盒子", font, TGPRectF(0, 0, two.Width + 1, 1000),
                    &TGPStringFormat::GenericTypographic(), bounds, &fitted, &lines);
    EXPECT_EQ(lines, 2);
    // Only the lines that fit are counted; ranges count UTF-16 code units of the text.
    g.MeasureString("游戏盒子", font, TGPRectF(0, 0, two.Width + 1, line + 1),
                    &TGPStringFormat::GenericTypographic(), bounds, &fitted, &lines);
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(fitted, static_cast<int>(Utf16Length("游戏")));
    // Empty text measures nothing.
    g.MeasureString("", font, TGPRectF(3, 4, 50, 50), nullptr, bounds);
    EXPECT_EQ(bounds, TGPRectF(3, 4, 0, 0));
}

TEST(GdiTextTest, DrawTextMeasuresAndAligns) {
    TDC dc(200, 40);
    TLogFont lf;
    lf.lfHeight = -12;
    lf.lfFaceName = "宋体";
    ASSERT_TRUE(CreateFontIndirect(lf).has_value());
    dc.SelectFont(lf);
    const TSize extent = dc.GetTextExtentPoint32("Lodra");
    EXPECT_GT(extent.cx, 10);
    EXPECT_GE(extent.cy, 12);

    TRect calc(5, 5, 5, 5);
    const int height = dc.DrawText("Lodra", calc, DT_CALCRECT | DT_SINGLELINE);
    EXPECT_EQ(calc.Width(), extent.cx);
    EXPECT_EQ(calc.Height(), height);

    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor(RGB(0, 0, 0));
    TRect box(0, 0, 200, 40);
    dc.DrawText("HHHH", box, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    int lo = -1, hi = -1, top = -1, bottom = -1;
    const QImage& image = *dc.Bitmap();
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 200; ++x)
            if (qAlpha(image.pixel(x, y)) > 64) {
                if (lo < 0 || x < lo) lo = x;
                hi = std::max(hi, x);
                if (top < 0) top = y;
                bottom = y;
            }
    ASSERT_GE(lo, 0);
    EXPECT_NEAR(lo, 199 - hi, 2);
    EXPECT_NEAR(top, 39 - bottom, 4);

    std::optional<TLogFont> tooLong = CreateFontIndirect(TLogFont{.lfFaceName = std::string(40, 'x')});
    EXPECT_FALSE(tooLong.has_value());
}
