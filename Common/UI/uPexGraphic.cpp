#include "uPexGraphic.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Text.h"
#include "Platform/Gdip/FontMap.h"
#include "Platform/Gdip/Rounding.h"

using namespace Platform;

namespace {

// The image routines draw 32-bit ARGB intermediates at this format.
constexpr TPixelFormat kWorkFormat = PixelFormat32bppARGB;
// The width range over which the tint cache also remembers the row above.
constexpr int kTintRowCacheMinWidth = 2;
constexpr int kTintRowCacheMaxWidth = 50000;
// The lightness shift of a tint grows with this power of the distance from the pivot.
constexpr double kTintShiftExponent = 0.88;
constexpr int kMaxTextWidth = 2147483647;
constexpr float kMeasureLayoutHeight = 2147483648.0f;
constexpr uint32_t kPerPixelAlphaBlend = 0x01FF0000;

void Require(bool condition, const char* message) {
    if (!condition) throw EAssertionFailed(message);
}

// The attributes every skin image is drawn with: magenta is transparent in
// images without alpha, and the optional colour matrix.
TGPImageAttributes MakeAttributes(const TGPImage& image, const TColorMatrix* matrix) {
    TGPImageAttributes attrs;
    if (!IsAlphaPixelFormat(image.GetPixelFormat()))
        attrs.SetColorKey(kTransparentKeyColor, kTransparentKeyColor);
    if (matrix) attrs.SetColorMatrix(*matrix);
    return attrs;
}

// One part of an axis: source start and length, destination start and
// length, and whether it is the repeated band.
struct TPart {
    int src;
    int srcLen;
    int dest;
    int destLen;
    bool tiled;
};

std::vector<TPart> NineSliceAxis(int src, int srcLen, int sep, int dest, int destLen) {
    const int lead = sep - src;
    if (srcLen < destLen && lead < srcLen) {
        const int mid = destLen - srcLen + 1;
        const int trail = srcLen - lead - 1;
        return {{src, lead, dest, lead, false},
                {sep, 1, dest + lead, mid, false},
                {sep + 1, trail, dest + lead + mid, trail, false}};
    }
    return {{src, srcLen, dest, destLen, false}};
}

std::vector<TPart> TiledAxis(int src, int srcLen, int sep, int tile, int dest, int destLen) {
    if (sep < src || sep >= src + srcLen || sep + tile > src + srcLen || srcLen >= destLen)
        return {{src, srcLen, dest, destLen, false}};
    const int lead = sep - src;
    const int mid = destLen - srcLen + tile;
    const int trail = srcLen - lead - tile;
    return {{src, lead, dest, lead, false},
            {sep, tile, dest + lead, mid, true},
            {sep + tile, trail, dest + lead + mid, trail, false}};
}

void DrawPart(TGPGraphics& g, const TGPImage& image, const TPart& h, const TPart& v,
              const TGPImageAttributes& attrs) {
    if (h.srcLen <= 0 || v.srcLen <= 0 || h.destLen <= 0 || v.destLen <= 0) return;
    g.DrawImage(&image, TGPRect(h.dest, v.dest, h.destLen, v.destLen), h.src, v.src, h.srcLen, v.srcLen,
                UnitPixel, &attrs);
}

// The image drawn at its own size into a new ARGB bitmap, magenta keyed out.
std::unique_ptr<TGPBitmap> DrawToArgb(const TGPImage& image) {
    const int w = static_cast<int>(image.GetWidth());
    const int h = static_cast<int>(image.GetHeight());
    auto bmp = std::make_unique<TGPBitmap>(w, h, kWorkFormat);
    if (w > 0 && h > 0) {
        TGPImageAttributes attrs = MakeAttributes(image, nullptr);
        TGPGraphics g(*bmp);
        g.DrawImage(&image, TGPRect(0, 0, w, h), 0, 0, w, h, UnitPixel, &attrs);
    }
    return bmp;
}

// The first pixel from x on whose alpha is 0 (Clear) or not 0 (!Clear); w
// when there is none. Past the first few pixels (where short runs end),
// eight pixels are tested at a time, since most runs of a mask are long.
template <bool Clear> int NextPixel(const QRgb* row, int x, int w) {
    constexpr int kBlock = 8;
    constexpr uint64_t kAlphas = 0xFF000000FF000000ull;
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    for (const int near = std::min(w, x + kBlock); x < near; ++x)
        if ((qAlpha(row[x]) == 0) == Clear) return x;
    for (; x + kBlock <= w; x += kBlock) {
        uint64_t words[4];
        std::memcpy(words, row + x, sizeof words);
        bool found = false;
        if constexpr (Clear) {
            // Every byte but the alphas set: a zero byte is a zero alpha.
            uint64_t zero = 0;
            for (const uint64_t v : words) {
                const uint64_t t = v | ~kAlphas;
                zero |= (t - kOnes) & ~t & kHighs;
            }
            found = zero != 0;
        } else {
            found = ((words[0] | words[1] | words[2] | words[3]) & kAlphas) != 0;
        }
        if (found) break;
    }
    while (x < w && (qAlpha(row[x]) == 0) != Clear)
        ++x;
    return x;
}

double Hue2Rgb(double p, double q, double t) {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.0 / 6) return p + (q - p) * 6 * t;
    if (t < 0.5) return q;
    if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
    return p;
}

uint8_t ToByte(double v) {
    return static_cast<uint8_t>(std::clamp<int64_t>(DelphiRound(v * 255), 0, 255));
}

TGPGraphics& MeasuringGraphics() {
    static TGPBitmap surface(1, 1);
    static TGPGraphics graphics(surface);
    return graphics;
}

} // namespace

// --- Images ---------------------------------------------------------------------------

void DrawNineGridImage(TGPGraphics& G, const TGPImage& Image, int SrcX, int SrcY, int SrcW, int SrcH,
                       int SepX, int SepY, int DestX, int DestY, int DestW, int DestH,
                       const TColorMatrix* ColorMatrix) {
    const TGPImageAttributes attrs = MakeAttributes(Image, ColorMatrix);
    for (const TPart& v : NineSliceAxis(SrcY, SrcH, SepY, DestY, DestH))
        for (const TPart& h : NineSliceAxis(SrcX, SrcW, SepX, DestX, DestW))
            DrawPart(G, Image, h, v, attrs);
}

void DrawTiledNineGridImage(TGPGraphics& G, const TGPImage& Image, int SrcX, int SrcY, int SrcW, int SrcH,
                            int SepX, int SepY, int TileW, int TileH, int DestX, int DestY, int DestW,
                            int DestH, const TColorMatrix* ColorMatrix) {
    if (TileW == 1 && TileH == 1) {
        DrawNineGridImage(G, Image, SrcX, SrcY, SrcW, SrcH, SepX, SepY, DestX, DestY, DestW, DestH,
                          ColorMatrix);
        return;
    }
    if (SrcW <= 0 || SrcH <= 0 || TileW <= 0 || TileH <= 0 || DestW <= 0 || DestH <= 0) return;
    const TGPImageAttributes attrs = MakeAttributes(Image, ColorMatrix);
    for (const TPart& v : TiledAxis(SrcY, SrcH, SepY, TileH, DestY, DestH))
        for (const TPart& h : TiledAxis(SrcX, SrcW, SepX, TileW, DestX, DestW)) {
            if (h.srcLen <= 0 || v.srcLen <= 0 || h.destLen <= 0 || v.destLen <= 0) continue;
            if (!h.tiled && !v.tiled) {
                DrawPart(G, Image, h, v, attrs);
                continue;
            }
            // A band stretched along the other axis is stretched first, then tiled from there.
            const bool hStretched = !h.tiled && h.srcLen != h.destLen;
            const bool vStretched = !v.tiled && v.srcLen != v.destLen;
            if (!hStretched && !vStretched) {
                TileImage(G, Image, h.src, v.src, h.srcLen, v.srcLen, &attrs, h.dest, v.dest, h.destLen,
                          v.destLen);
                continue;
            }
            const int bandW = hStretched ? h.destLen : h.srcLen;
            const int bandH = vStretched ? v.destLen : v.srcLen;
            TGPBitmap band(bandW, bandH, kWorkFormat);
            {
                TGPGraphics bg(band);
                bg.DrawImage(&Image, TGPRect(0, 0, bandW, bandH), h.src, v.src, h.srcLen, v.srcLen, UnitPixel,
                             &attrs);
            }
            TileImage(G, band, 0, 0, bandW, bandH, nullptr, h.dest, v.dest, h.destLen, v.destLen);
        }
}

void TileImage(TGPGraphics& G, const TGPImage& Image, int SrcX, int SrcY, int SrcW, int SrcH,
               const TGPImageAttributes* ImageAttributes, int DestX, int DestY, int DestW, int DestH) {
    if (SrcW <= 0 || SrcH <= 0 || DestW <= 0 || DestH <= 0) return;
    if (2 * SrcW >= DestW && 2 * SrcH >= DestH) {
        const TGraphicsState state = G.Save();
        G.IntersectClip(TGPRectF(TGPRect(DestX, DestY, DestW, DestH)));
        for (int y = DestY; y < DestY + DestH; y += SrcH)
            for (int x = DestX; x < DestX + DestW; x += SrcW)
                G.DrawImage(&Image, TGPRect(x, y, SrcW, SrcH), SrcX, SrcY, SrcW, SrcH, UnitPixel,
                            ImageAttributes);
        G.Restore(state);
        return;
    }
    TGPBitmap tile(DestW, DestH, kWorkFormat);
    {
        TGPGraphics tg(tile);
        tg.DrawImage(&Image, TGPRect(0, 0, SrcW, SrcH), SrcX, SrcY, SrcW, SrcH, UnitPixel, ImageAttributes);
    }
    TBitmapData data;
    if (tile.LockBits(TGPRect(0, 0, DestW, DestH), ImageLockModeRead | ImageLockModeWrite, kWorkFormat,
                      data) != Ok)
        return;
    auto* base = static_cast<uint8_t*>(data.Scan0);
    const int rows = std::min(SrcH, DestH);
    const size_t rowBytes = static_cast<size_t>(DestW) * 4;
    // Each of the first rows: double the filled span until the row is full.
    for (int y = 0; y < rows; ++y) {
        uint8_t* row = base + static_cast<ptrdiff_t>(y) * data.Stride;
        size_t filled = static_cast<size_t>(std::min(SrcW, DestW)) * 4;
        while (filled < rowBytes) {
            const size_t n = std::min(filled, rowBytes - filled);
            std::memcpy(row + filled, row, n);
            filled += n;
        }
    }
    // The remaining rows: double the filled band of rows the same way.
    int filledRows = rows;
    while (filledRows < DestH) {
        const int n = std::min(filledRows, DestH - filledRows);
        for (int i = 0; i < n; ++i)
            std::memcpy(base + static_cast<ptrdiff_t>(filledRows + i) * data.Stride,
                        base + static_cast<ptrdiff_t>(i) * data.Stride, rowBytes);
        filledRows += n;
    }
    tile.UnlockBits(data);
    G.DrawImage(&tile, TGPRect(DestX, DestY, DestW, DestH), 0, 0, DestW, DestH, UnitPixel);
}

void AlphaDrawNineGridImage(TDC& DC, const TGPImage& Image, int SrcX, int SrcY, int SrcW, int SrcH, int SepX,
                            int SepY, int DestX, int DestY, int DestW, int DestH) {
    if (DestW <= 0 || DestH <= 0) return;
    TGPBitmap bmp(DestW, DestH, kWorkFormat);
    {
        TGPGraphics g(bmp);
        DrawNineGridImage(g, Image, SrcX, SrcY, SrcW, SrcH, SepX, SepY, 0, 0, DestW, DestH);
    }
    AlphaBlend(DC, DestX, DestY, DestW, DestH, bmp, 0, 0, DestW, DestH,
               TBlendFunction::FromDword(kPerPixelAlphaBlend));
}

TRgn CreateRegionFromImage(const TGPImage& Image) {
    // An image with alpha drawn at its own size is itself (no colour key
    // applies), so its pixels are read where they are.
    std::unique_ptr<TGPBitmap> bmp;
    const QImage::Format format = Image.Image().format();
    const bool direct = IsAlphaPixelFormat(Image.GetPixelFormat()) &&
                        (format == QImage::Format_ARGB32 || format == QImage::Format_ARGB32_Premultiplied);
    if (!direct) bmp = DrawToArgb(Image);
    const QImage& pixels = direct ? Image.Image() : bmp->Image();
    const int w = pixels.width();
    const int h = pixels.height();
    // The runs go to the builder in scan order, which makes the region in one
    // pass. A row whose bytes equal the row above has its runs; skin images
    // are mostly such rows, and comparing bytes is far cheaper than reading
    // alphas.
    TRgnBuilder builder;
    std::vector<std::pair<int, int>> runs;
    const size_t rowBytes = static_cast<size_t>(w) * sizeof(QRgb);
    const QRgb* above = nullptr;
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(pixels.constScanLine(y));
        if (above && std::memcmp(row, above, rowBytes) == 0) {
            for (const auto& [left, right] : runs)
                builder.AddRun(y, left, right);
            continue;
        }
        above = row;
        runs.clear();
        int x = 0;
        while ((x = NextPixel<true>(row, x, w)) < w) {
            const int start = x;
            x = NextPixel<false>(row, x, w);
            runs.emplace_back(start, x);
            builder.AddRun(y, start, x);
        }
    }
    return builder.Finish();
}

ARGB TintColor(ARGB Colour, TColor Target, double Pivot) {
    const int r = GetRed(Colour), g = GetGreen(Colour), b = GetBlue(Colour);
    if ((r == 0 && g == 0 && b == 0) || (r == 255 && g == 255 && b == 255)) return Colour;
    const double ls = (std::max({r, g, b}) + std::min({r, g, b})) / 255.0 / 2;

    const COLORREF t = ColorToRGB(Target);
    const double tr = GetRValue(t) / 255.0, tg = GetGValue(t) / 255.0, tb = GetBValue(t) / 255.0;
    const double mx = std::max({tr, tg, tb}), mn = std::min({tr, tg, tb});
    const double lt = (mx + mn) / 2;
    double ht = 0, st = 0;
    if (mx != mn) {
        const double d = mx - mn;
        if (mx == tr)
            ht = (tg - tb) / d;
        else if (mx == tg)
            ht = (tb - tr) / d + 2;
        else
            ht = (tr - tg) / d + 4;
        ht /= 6;
        if (ht < 0) ht += 1;
        st = lt >= 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
    }

    const double shift = lt > Pivot ? std::pow((lt - Pivot) * 100, kTintShiftExponent) / 100
                                    : -std::pow((Pivot - lt) * 100, kTintShiftExponent) / 100;
    const double l = std::clamp(ls + shift, 0.0, 1.0);

    double cr = l, cg = l, cb = l;
    if (st != 0) {
        const double q = l < 0.5 ? l * (1 + st) : l + st - l * st;
        const double p = 2 * l - q;
        cr = Hue2Rgb(p, q, ht + 1.0 / 3);
        cg = Hue2Rgb(p, q, ht);
        cb = Hue2Rgb(p, q, ht - 1.0 / 3);
    }
    return MakeColor(GetAlpha(Colour), ToByte(cr), ToByte(cg), ToByte(cb));
}

std::unique_ptr<TGPBitmap> CreateTintedImage(const TGPImage* Image, TColor Target) {
    Require(Image != nullptr, "CreateTintedImage: no image");
    auto bmp = DrawToArgb(*Image);
    const int w = static_cast<int>(bmp->GetWidth());
    const int h = static_cast<int>(bmp->GetHeight());
    if (w <= 0 || h <= 0) return bmp;
    TBitmapData data;
    if (bmp->LockBits(TGPRect(0, 0, w, h), ImageLockModeRead | ImageLockModeWrite, kWorkFormat, data) != Ok)
        return bmp;
    // Skin images hold long runs of equal colours: remember the last pixel
    // and, for ordinary widths, the pixel above in the same column.
    const bool rowCache = w >= kTintRowCacheMinWidth && w <= kTintRowCacheMaxWidth && h >= 2;
    std::vector<ARGB> aboveIn, aboveOut;
    if (rowCache) {
        aboveIn.assign(static_cast<size_t>(w), 0);
        aboveOut.assign(static_cast<size_t>(w), 0);
    }
    bool haveLast = false;
    ARGB lastIn = 0, lastOut = 0;
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<uint8_t*>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride;
        for (int x = 0; x < w; ++x) {
            ARGB c;
            std::memcpy(&c, row + static_cast<size_t>(x) * 4, 4);
            if (GetAlpha(c) == 0) continue;
            ARGB out;
            if (haveLast && c == lastIn) {
                out = lastOut;
            } else if (rowCache && y > 0 && GetAlpha(aboveIn[static_cast<size_t>(x)]) != 0 &&
                       aboveIn[static_cast<size_t>(x)] == c) {
                out = aboveOut[static_cast<size_t>(x)];
            } else {
                out = TintColor(c, Target, kTintPivot);
            }
            haveLast = true;
            lastIn = c;
            lastOut = out;
            if (rowCache) {
                aboveIn[static_cast<size_t>(x)] = c;
                aboveOut[static_cast<size_t>(x)] = out;
            }
            std::memcpy(row + static_cast<size_t>(x) * 4, &out, 4);
        }
        if (rowCache)
            for (int x = 0; x < w; ++x) {
                ARGB c;
                std::memcpy(&c, row + static_cast<size_t>(x) * 4, 4);
                if (GetAlpha(c) == 0) aboveIn[static_cast<size_t>(x)] = 0;
            }
    }
    bmp->UnlockBits(data);
    return bmp;
}

void FitAspect(int W, int H, int& MaxW, int& MaxH) {
    Require(W > 0 && H > 0 && MaxW > 0 && MaxH > 0, "FitAspect: sizes must be above 0");
    if (static_cast<double>(MaxH) / H >= static_cast<double>(MaxW) / W)
        MaxH = MulDiv(H, MaxW, W);
    else
        MaxW = MulDiv(W, MaxH, H);
}

bool SaveImageAs(TGPImage& Bitmap, const std::string& FileName, const std::string& MimeType) {
    if (!HasImageEncoder(MimeType)) return false;
    return Bitmap.Save(FileName, MimeType) == Ok;
}

bool SaveIconToPng(const TIconImage* Icon, const std::string& FileName) {
    if (!Icon || Icon->Image().isNull()) return false;
    TGPBitmap bitmap(Icon->Image());
    if (bitmap.GetLastStatus() != Ok) return false;
    return SaveImageAs(bitmap, FileName, "image/png");
}

std::unique_ptr<TIconImage> GetExeLargeIcon(const std::string& FileName) {
    return ExtractProgramIcon(FileName);
}

// --- Text -----------------------------------------------------------------------------

const TGPStringFormat& GetDefaultStringFormat() {
    static const TGPStringFormat format = [] {
        TGPStringFormat f(TGPStringFormat::GenericTypographic());
        f.SetFormatFlags(kDefaultStringFormatFlags);
        f.SetLineAlignment(StringAlignmentCenter);
        return f;
    }();
    return format;
}

std::unique_ptr<TGPStringFormat> CreateStringFormat(TStringAlignment Align, TStringTrimming Trimming) {
    auto f = TGPStringFormat::GenericTypographic().Clone();
    f->SetAlignment(Align);
    f->SetLineAlignment(StringAlignmentCenter);
    f->SetHotkeyPrefix(HotkeyPrefixShow);
    f->SetFormatFlags(f->GetFormatFlags() | StringFormatFlagsNoWrap);
    f->SetTrimming(Trimming);
    return f;
}

TLogFont MakePixelFont(const std::string& FaceName, uint8_t Style, float PixelSize) {
    TLogFont lf;
    lf.lfFaceName = FaceName;
    lf.lfHeight = static_cast<int32_t>(-DelphiRound(PixelSize));
    lf.lfWidth = 0;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfWeight = (Style & FontStyleBold) ? FW_BOLD : FW_NORMAL;
    lf.lfItalic = (Style & FontStyleItalic) ? 1 : 0;
    lf.lfUnderline = (Style & FontStyleUnderline) ? 1 : 0;
    lf.lfStrikeOut = (Style & FontStyleStrikeout) ? 1 : 0;
    lf.lfQuality = DEFAULT_QUALITY;
    lf.lfPitchAndFamily = DEFAULT_PITCH;
    const auto made = CreateFontIndirect(lf);
    Require(made.has_value(), "uPexGraphic.MakePixelFont Error");
    return *made;
}

std::unique_ptr<TGPFont> CreatePixelGPFont(const std::string& FaceName, uint8_t Style, float PixelSize) {
    const TLogFont lf = MakePixelFont(FaceName, Style, PixelSize);
    const auto dc = TDC::CreateScreenDC();
    return std::make_unique<TGPFont>(dc.get(), lf);
}

std::unique_ptr<TGPFont> CreateGPFont(const std::string& FamilyName, uint8_t Style, TUnit Unit, float Size) {
    return std::make_unique<TGPFont>(FamilyName, Size, static_cast<TGPFontStyle>(Style), Unit);
}

namespace {

// The point size that gives a GDI+ font the TFont's pixel height.
float PointSizeOf(const TFont& Font) {
    return static_cast<float>(-MulDiv(Font.Height(), 72, kLayerPixelsPerInch));
}

// The GDI+ font of a family, style and point size, made once: the lists draw
// every row in one TFont, and a new font per row would look its face up
// again each time. The text routines run on the main thread; each thread
// keeps its own fonts all the same, and only the few used last.
const TGPFont& KeptGPFont(const std::string& FamilyName, uint8_t Style, float Size) {
    struct TKept {
        std::string name;
        uint8_t style;
        float size;
        std::unique_ptr<TGPFont> font;
    };
    constexpr size_t kKeptFonts = 8;
    thread_local std::vector<TKept> kept;
    for (auto it = kept.begin(); it != kept.end(); ++it)
        if (it->style == Style && it->size == Size && it->name == FamilyName) {
            if (it != kept.begin()) std::rotate(kept.begin(), it, it + 1);
            return *kept.front().font;
        }
    if (kept.size() == kKeptFonts) kept.pop_back();
    kept.insert(kept.begin(), {FamilyName, Style, Size, CreateGPFont(FamilyName, Style, UnitPoint, Size)});
    return *kept.front().font;
}

} // namespace

std::unique_ptr<TGPFont> CreateGPFontFromFont(const TFont& Font, uint8_t Style, float Size) {
    if (Size == 0) Size = PointSizeOf(Font);
    return CreateGPFont(Font.Name(), Style, UnitPoint, Size);
}

void DrawTextGP(TGPGraphics& G, const TGPRectF& Rect, const TFont& Font, TStringAlignment Align,
                TStringTrimming Trimming, const std::string& Text, ARGB Colour) {
    if (Text.empty()) return;
    Require(Font.PixelsPerInch() == kLayerPixelsPerInch, "DrawTextGP: the font is not at 96 pixels per inch");
    DrawTextGPFont(G, Rect,
                   KeptGPFont(Font.Name(), static_cast<uint8_t>(Font.Style().Bits()), PointSizeOf(Font)),
                   Align, Trimming, Text, Colour);
}

void DrawTextGPFont(TGPGraphics& G, const TGPRectF& Rect, const TGPFont& GPFont, TStringAlignment Align,
                    TStringTrimming Trimming, const std::string& Text, ARGB Colour) {
    if (Text.empty()) return;
    const auto format = CreateStringFormat(Align, Trimming);
    const TGPSolidBrush brush(Colour);
    G.DrawString(Text, GPFont, Rect, format.get(), brush);
}

void DrawTextRanges(TGPGraphics& G, const TGPRectF& Rect, const TGPFont& GPFont,
                    const TCharacterRange* Ranges, int RangeCount, const TGPStringFormat* Format,
                    const std::string& Text, const TGPBrush& Brush) {
    if (Text.empty()) return;
    TGPStringFormat format(Format ? *Format : TGPStringFormat::GenericTypographic());
    if (!Format) format.SetLineAlignment(StringAlignmentCenter);
    const TGraphicsState state = G.Save();
    if (Ranges && RangeCount > 0) {
        format.SetMeasurableCharacterRanges(RangeCount, Ranges);
        std::vector<TGPRegion> regions;
        G.MeasureCharacterRanges(Text, GPFont, Rect, format, regions);
        TGPRegion clip;
        clip.MakeEmpty();
        for (const TGPRegion& r : regions) {
            TGPRectF b;
            r.GetBounds(b);
            clip.Union(TGPRectF(b.X, Rect.Y, b.Width, Rect.Height));
        }
        G.IntersectClip(clip);
    }
    G.DrawString(Text, GPFont, Rect, &format, Brush);
    G.Restore(state);
}

void MeasureTextGP(const TGPFont& GPFont, const std::string& Text, const TGPStringFormat* Format,
                   TGPSizeF& Size, int MaxWidth) {
    Size = {};
    if (Text.empty()) return;
    TGPStringFormat format(Format ? *Format : TGPStringFormat::GenericTypographic());
    const TCharacterRange whole{0, static_cast<int>(Utf16Length(Text))};
    format.SetMeasurableCharacterRanges(1, &whole);
    std::vector<TGPRegion> regions;
    MeasuringGraphics().MeasureCharacterRanges(
        Text, GPFont, TGPRectF(0, 0, static_cast<float>(MaxWidth), kMeasureLayoutHeight), format, regions);
    if (regions.empty()) return;
    TGPRectF b;
    regions[0].GetBounds(b);
    Size = {b.Width, b.Height};
}

void MeasureText(const TFont& Font, const std::string& Text, const TGPStringFormat* Format, TGPSizeF& Size,
                 int MaxWidth, float PointSize) {
    Size = {};
    if (Text.empty()) return;
    if (PointSize == 0) PointSize = static_cast<float>(Font.Size());
    Require(Font.PixelsPerInch() == kLayerPixelsPerInch,
            "MeasureText: the font is not at 96 pixels per inch");
    MeasureTextGP(KeptGPFont(Font.Name(), static_cast<uint8_t>(Font.Style().Bits()), PointSize), Text, Format,
                  Size, MaxWidth);
}

int MeasureTextWidth(const TFont& Font, const std::string& Text) {
    TGPSizeF size;
    MeasureText(Font, Text, nullptr, size, kMaxTextWidth, 0);
    return static_cast<int>(std::ceil(size.Width));
}

TGPRectF MakeRectF(float X, float Y, float Width, float Height) {
    return {X, Y, Width, Height};
}

void FillGradientRect(TGPGraphics& G, const TGPRectF& Rect, const ARGB* Colours, TLinearGradientMode Mode,
                      int High) {
    if (High == 1) {
        G.FillRectangle(TGPSolidBrush(Colours[1]), Rect);
    } else if (High > 1) {
        TGPLinearGradientBrush brush(Rect, Colours[1], Colours[High], Mode);
        std::vector<float> positions(static_cast<size_t>(High));
        for (int i = 0; i < High; ++i)
            positions[static_cast<size_t>(i)] = static_cast<float>(i) / static_cast<float>(High - 1);
        brush.SetInterpolationColors(Colours + 1, positions.data(), High);
        G.FillRectangle(brush, Rect);
    }
    TGPPen pen(Colours[0], 1);
    pen.SetAlignment(PenAlignmentInset);
    G.DrawRectangle(pen, Rect.X, Rect.Y, Rect.Width - 1, Rect.Height - 1);
}

std::unique_ptr<TGPGraphicsPath> CreateRoundRectPath(const TGPRectF& Rect, float CornerW, float CornerH) {
    if (Rect.Width <= 0 || Rect.Height <= 0 || Rect.Width < CornerW || Rect.Height < CornerH) return nullptr;
    auto path = std::make_unique<TGPGraphicsPath>();
    const float r = Rect.GetRight() - CornerW, b = Rect.GetBottom() - CornerH;
    // Open-figure segments are joined by the straight edges.
    path->AddArc(Rect.X, Rect.Y, CornerW, CornerH, 180, 90);
    path->AddArc(r, Rect.Y, CornerW, CornerH, 270, 90);
    path->AddArc(r, b, CornerW, CornerH, 0, 90);
    path->AddArc(Rect.X, b, CornerW, CornerH, 90, 90);
    path->CloseFigure();
    return path;
}

void CreateTextMask(const std::string& Text, const TFont& Font, int PadX, int PadY, TTextMask& Mask,
                    TSize& Size) {
    const TLogFont lf = Font.LogFont();
    TSize extent;
    {
        const auto measure = TDC::CreateScreenDC();
        measure->SelectFont(lf);
        extent = measure->GetTextExtentPoint32(Text);
    }
    Size = TSize(extent.cx + 2 * PadX, extent.cy + 2 * PadY);
    Mask.assign(static_cast<size_t>(std::max(Size.cx, 0)) * static_cast<size_t>(std::max(Size.cy, 0)), 0);
    if (Size.cx <= 0 || Size.cy <= 0) return;
    TDC dc(Size.cx, Size.cy);
    dc.FillRect(TRect(0, 0, Size.cx, Size.cy), RGB(0, 0, 0));
    dc.SelectFont(lf);
    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor(RGB(255, 255, 255));
    TRect r(0, 0, Size.cx, Size.cy);
    dc.DrawText(Text, r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    const QImage& img = *dc.Bitmap();
    for (int y = 0; y < Size.cy; ++y)
        for (int x = 0; x < Size.cx; ++x)
            if ((img.pixel(x, y) & 0x00FFFFFF) != 0) Mask[static_cast<size_t>(y) * Size.cx + x] = 255;
}

void GrowGlowMask(TTextMask& Mask, TSize& Size, int Radius) {
    Require(Radius > 0, "GrowGlowMask: the radius must be above 0");
    const int w = Size.cx + 2 * Radius, h = Size.cy + 2 * Radius;
    TTextMask big(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
    for (int y = 0; y < Size.cy; ++y)
        for (int x = 0; x < Size.cx; ++x)
            big[static_cast<size_t>(y + Radius) * w + (x + Radius)] =
                Mask[static_cast<size_t>(y) * Size.cx + x];
    TTextMask out(big.size(), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double best = Radius;
            int value = 0;
            for (int dy = -Radius; dy <= Radius; ++dy) {
                const int yy = y + dy;
                if (yy < 0 || yy >= h) continue;
                for (int dx = -Radius; dx <= Radius; ++dx) {
                    const int xx = x + dx;
                    if (xx < 0 || xx >= w) continue;
                    const uint8_t v = big[static_cast<size_t>(yy) * w + xx];
                    if (v == 0) continue;
                    const double d = std::sqrt(static_cast<double>(dx * dx + dy * dy));
                    if (d < best) {
                        best = d;
                        value = v;
                    }
                }
            }
            if (value != 0)
                out[static_cast<size_t>(y) * w + x] =
                    static_cast<uint8_t>(DelphiRound(value * (Radius - best) / Radius));
        }
    Mask = std::move(out);
    Size = TSize(w, h);
}

void ApplyAlphaMask(TBitmap& Bitmap, const TTextMask& Mask, const TSize& Size) {
    Require(Bitmap.PixelFormat() == pf32bit && Bitmap.Width() == Size.cx && Bitmap.Height() == Size.cy &&
                Mask.size() == static_cast<size_t>(Size.cx) * static_cast<size_t>(Size.cy),
            "ApplyAlphaMask: the bitmap does not match the mask");
    for (int y = 0; y < Size.cy; ++y) {
        uint8_t* row = Bitmap.ScanLine(y);
        for (int x = 0; x < Size.cx; ++x) {
            const int m = Mask[static_cast<size_t>(y) * Size.cx + x];
            uint8_t* p = row + static_cast<size_t>(x) * 4;
            for (int c = 0; c < 3; ++c)
                p[c] = static_cast<uint8_t>((p[c] * m + 127) / 255);
            p[3] = static_cast<uint8_t>(m);
        }
    }
    Bitmap.AlphaFormat = afPremultiplied;
}

std::unique_ptr<TBitmap> CreateGlowTextBitmap(const std::string& Text, const TFont& Font, TColor TextColour,
                                              TColor GlowColour, int Radius) {
    TTextMask mask;
    TSize size;
    CreateTextMask(Text, Font, kGlowTextPadding, kGlowTextPadding, mask, size);
    GrowGlowMask(mask, size, Radius);
    auto bmp = std::make_unique<TBitmap>(size.cx, size.cy, pf32bit);
    TDC& canvas = bmp->Canvas();
    canvas.FillRect(TRect(0, 0, size.cx, size.cy), ColorToRGB(GlowColour));
    canvas.SelectFont(Font.LogFont());
    canvas.SetBkMode(TRANSPARENT);
    canvas.SetTextColor(ColorToRGB(TextColour));
    TRect r(0, 0, size.cx, size.cy);
    canvas.DrawText(Text, r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    ApplyAlphaMask(*bmp, mask, size);
    return bmp;
}
