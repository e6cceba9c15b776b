// Colours, fonts and bitmaps in the class library's manner: TColor (a GDI
// colour or a system colour), TFont (name, size in points or height in
// pixels, always at 96 pixels per inch unless told otherwise, style,
// colour, character set; change notification), and TBitmap (a 32-bit or
// 24-bit pixel buffer with rows reached by ScanLine and a DC as its canvas),
// and icons: TIcon, icon handles (HICON) with LoadIcon, DrawIconEx and DestroyIcon.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QFont>
#include <QImage>

#include "Platform/Gdip/Gdi.h"
#include "Platform/Gdip/GdipTypes.h"
#include "Platform/Vcl/VclTypes.h"
#include "Platform/Win/WinTypes.h"

namespace Platform {

// A colour: 0x00BBGGRR, or a system colour (0xFF0000nn, nn the system
// colour index), or clNone / clDefault.
using TColor = int32_t;

constexpr TColor clBlack = 0x000000;
constexpr TColor clMaroon = 0x000080;
constexpr TColor clGreen = 0x008000;
constexpr TColor clOlive = 0x008080;
constexpr TColor clNavy = 0x800000;
constexpr TColor clPurple = 0x800080;
constexpr TColor clTeal = 0x808000;
constexpr TColor clGray = 0x808080;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clYellow = 0x00FFFF;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clFuchsia = 0xFF00FF;
constexpr TColor clAqua = 0xFFFF00;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clNone = 0x1FFFFFFF;
constexpr TColor clDefault = 0x20000000;

constexpr TColor kSystemColorFlag = static_cast<TColor>(0xFF000000);
constexpr TColor clScrollBar = kSystemColorFlag | 0;
constexpr TColor clBackground = kSystemColorFlag | 1;
constexpr TColor clActiveCaption = kSystemColorFlag | 2;
constexpr TColor clInactiveCaption = kSystemColorFlag | 3;
constexpr TColor clMenu = kSystemColorFlag | 4;
constexpr TColor clWindow = kSystemColorFlag | 5;
constexpr TColor clWindowFrame = kSystemColorFlag | 6;
constexpr TColor clMenuText = kSystemColorFlag | 7;
constexpr TColor clWindowText = kSystemColorFlag | 8;
constexpr TColor clCaptionText = kSystemColorFlag | 9;
constexpr TColor clActiveBorder = kSystemColorFlag | 10;
constexpr TColor clInactiveBorder = kSystemColorFlag | 11;
constexpr TColor clAppWorkSpace = kSystemColorFlag | 12;
constexpr TColor clHighlight = kSystemColorFlag | 13;
constexpr TColor clHighlightText = kSystemColorFlag | 14;
constexpr TColor clBtnFace = kSystemColorFlag | 15;
constexpr TColor clBtnShadow = kSystemColorFlag | 16;
constexpr TColor clGrayText = kSystemColorFlag | 17;
constexpr TColor clBtnText = kSystemColorFlag | 18;
constexpr TColor clInactiveCaptionText = kSystemColorFlag | 19;
constexpr TColor clBtnHighlight = kSystemColorFlag | 20;
constexpr TColor cl3DDkShadow = kSystemColorFlag | 21;
constexpr TColor cl3DLight = kSystemColorFlag | 22;
constexpr TColor clInfoText = kSystemColorFlag | 23;
constexpr TColor clInfoBk = kSystemColorFlag | 24;

// The RGB value of a colour (system colours as a Windows desktop shows
// them by default); clNone and clDefault give black.
COLORREF ColorToRGB(TColor color);
// The colour as 32-bit ARGB with the given alpha ("made opaque": 255).
ARGB ColorToARGB(TColor color, uint8_t alpha = 0xFF);
// The TColor of the red, green and blue of an ARGB colour.
TColor ARGBToColor(ARGB argb);

class TFont {
public:
    TFont();
    TFont(const TFont& other);
    TFont& operator=(const TFont& other);

    void Assign(const TFont& source);

    const std::string& Name() const { return FName; }
    void SetName(const std::string& name);
    // Points at PixelsPerInch; setting it sets Height := -MulDiv(Size, PixelsPerInch, 72).
    int Size() const;
    void SetSize(int points);
    // Pixels; negative: the character height, positive: the cell height.
    int Height() const { return FHeight; }
    void SetHeight(int pixels);
    // 96 after construction. Changing it keeps the height in pixels.
    int PixelsPerInch() const { return FPixelsPerInch; }
    void SetPixelsPerInch(int ppi);
    TFontStyles Style() const { return FStyle; }
    void SetStyle(TFontStyles style);
    TColor Color() const { return FColor; }
    void SetColor(TColor color);
    uint8_t Charset() const { return FCharset; }
    void SetCharset(uint8_t charset);

    // Called after every change.
    std::function<void(TFont* Sender)> OnChange;

    // The logical font GDI would select, and the font Qt draws with.
    TLogFont LogFont() const;
    QFont ToQFont() const;

private:
    void Changed();

    std::string FName = "宋体";
    int FHeight = -12;
    int FPixelsPerInch = 96;
    TFontStyles FStyle;
    TColor FColor = clWindowText;
    uint8_t FCharset = DEFAULT_CHARSET;
};

enum TPixelFormatKind { pf24bit, pf32bit };
enum TAlphaFormat { afIgnored, afDefined, afPremultiplied };

// A device-independent bitmap: rows top-down, pixels B, G, R (, A) in memory.
class TBitmap {
public:
    TBitmap() = default;
    TBitmap(int width, int height, TPixelFormatKind format = pf32bit);
    TBitmap(const TBitmap&) = delete;
    TBitmap& operator=(const TBitmap&) = delete;

    int Width() const { return FImage.width(); }
    int Height() const { return FImage.height(); }
    // New pixels are 0; the old contents are dropped.
    void SetSize(int width, int height);
    TPixelFormatKind PixelFormat() const { return FFormat; }
    void SetPixelFormat(TPixelFormatKind format);
    TAlphaFormat AlphaFormat = afIgnored;

    // The bytes of row y (4 per pixel for pf32bit, 3 for pf24bit).
    uint8_t* ScanLine(int y);
    // The bitmap's DC (made on first use, valid until the size or format changes).
    TDC& Canvas();

    // The pixels for the layer (Format_ARGB32 or Format_BGR888).
    QImage& Image();

private:
    void Reset(int width, int height);

    QImage FImage;
    TPixelFormatKind FFormat = pf32bit;
    std::unique_ptr<TDC> FCanvas;
};

// Icon handles: a process-wide table of pictures (32-bit ARGB). A handle is
// valid until DestroyIcon; a handle that names no icon makes the calls fail.
HICON CreateIconFromImage(const QImage& image);
bool DestroyIcon(HICON icon);
// The icon's picture (a null image for no icon).
QImage IconImage(HICON icon);

// The program's icon by its resource name: "MAINICON" (and the system's
// IDI_APPLICATION, name "32512") is the icon of the program (TApplication's
// Icon); other names name no icon here (0). A new handle each call: free it
// with DestroyIcon.
HICON LoadIcon(HINSTANCE instance, const std::string& name);
constexpr const char* IDI_APPLICATION = "32512";

// Draws the icon with its top-left at (x, y), scaled to cx by cy (0: the
// icon's own size); flags and the animation step are accepted for callers.
constexpr UINT DI_MASK = 0x0001;
constexpr UINT DI_IMAGE = 0x0002;
constexpr UINT DI_NORMAL = 0x0003;
bool DrawIconEx(TDC& dc, int x, int y, HICON icon, int cx, int cy, UINT step = 0, UINT flags = DI_NORMAL);

// An icon owned by the object: its picture and, on request, a handle of it.
class TIcon {
public:
    TIcon() = default;
    ~TIcon();
    TIcon(const TIcon&) = delete;
    TIcon& operator=(const TIcon&) = delete;

    bool Empty() const { return FImage.isNull(); }
    int Width() const { return FImage.width(); }
    int Height() const { return FImage.height(); }
    // A picture file (PNG, ICO, ...); raises when it cannot be read.
    void LoadFromFile(const std::string& path);
    void SetImage(const QImage& image);
    void Assign(const TIcon& source) { SetImage(source.FImage); }
    // Takes a copy of the handle's picture (the handle stays the caller's).
    void SetHandle(HICON icon) { SetImage(IconImage(icon)); }
    // A handle of the icon, owned by the object (valid until it changes or goes).
    HICON Handle();
    const QImage& Image() const { return FImage; }
    std::function<void(TIcon* Sender)> OnChange;

private:
    void ReleaseHandle();
    QImage FImage;
    HICON FHandle = 0;
};

} // namespace Platform
