// The few GDI facilities the drawing code uses, over QPainter: a device
// context (TDC) with saved states, window and viewport origins, clip
// rectangles and regions, solid fills, GDI text (a selected font, text and
// background colours, DrawText and TextOut), BitBlt and AlphaBlend between
// DCs; GDI regions (TRgn); logical fonts (TLogFont).
//
// A DC is either a view of a painter someone else owns (a widget's paint,
// a graphics' GetHDC), whose state it restores when it goes, or a memory DC
// that owns a 32-bit bitmap (CreateCompatibleDC with a compatible bitmap).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QFont>
#include <QImage>
#include <QRegion>
#include <QTransform>

#include "Platform/Gdip/GdiTypes.h"

class QPainter;

namespace Platform {

class TGPBitmap;

// --- Logical fonts --------------------------------------------------------------

constexpr uint8_t ANSI_CHARSET = 0;
constexpr uint8_t DEFAULT_CHARSET = 1;
constexpr uint8_t GB2312_CHARSET = 134;
constexpr int32_t FW_NORMAL = 400;
constexpr int32_t FW_BOLD = 700;
constexpr uint8_t DEFAULT_QUALITY = 0;
constexpr uint8_t DEFAULT_PITCH = 0;

// A GDI font description (the HFONT of the system's code is one of these).
// lfHeight < 0: the character (em) height in pixels; > 0: the cell height.
struct TLogFont {
    int32_t lfHeight = 0;
    int32_t lfWidth = 0;
    int32_t lfEscapement = 0;
    int32_t lfOrientation = 0;
    int32_t lfWeight = FW_NORMAL;
    uint8_t lfItalic = 0;
    uint8_t lfUnderline = 0;
    uint8_t lfStrikeOut = 0;
    uint8_t lfCharSet = DEFAULT_CHARSET;
    uint8_t lfOutPrecision = 0;
    uint8_t lfClipPrecision = 0;
    uint8_t lfQuality = DEFAULT_QUALITY;
    uint8_t lfPitchAndFamily = DEFAULT_PITCH;
    std::string lfFaceName; // UTF-8; at most 31 characters are used
};

// The font GDI would make: nullopt for a face name longer than the 31
// characters a logical font holds.
std::optional<TLogFont> CreateFontIndirect(const TLogFont& logFont);
// The Qt font of a logical font (family mapped as FontMap.h says).
QFont LogFontToQFont(const TLogFont& logFont);
// The em height in pixels of a logical font.
double LogFontPixelSize(const TLogFont& logFont);

// --- Regions ------------------------------------------------------------------------

constexpr int RGN_AND = 1;
constexpr int RGN_OR = 2;
constexpr int RGN_XOR = 3;
constexpr int RGN_DIFF = 4;
constexpr int RGN_COPY = 5;
// Results of the region calls.
constexpr int RGN_ERROR = 0;
constexpr int NULLREGION = 1;
constexpr int SIMPLEREGION = 2;
constexpr int COMPLEXREGION = 3;

// A GDI region: a set of pixels made of rectangles; a value.
class TRgn {
public:
    TRgn() = default;
    explicit TRgn(const TRect& rect);
    explicit TRgn(const QRegion& region) : FRegion(region) {}

    // Sets this region to a <mode> b; the kind of the result.
    int Combine(const TRgn& a, const TRgn& b, int mode);
    int Offset(int dx, int dy);
    // The same pixels; Qt's own comparison also compares how the rectangles are cut.
    bool Equal(const TRgn& other) const { return FRegion.xored(other.FRegion).isEmpty(); }
    bool IsEmpty() const { return FRegion.isEmpty(); }
    bool Contains(int x, int y) const { return FRegion.contains(QPoint(x, y)); }
    // The bounding box and the kind of the region.
    int GetBox(TRect& box) const;
    int Kind() const;

    const QRegion& Region() const { return FRegion; }

private:
    QRegion FRegion;
};

// Makes a region from runs of pixels given row by row in one pass, in time
// linear in the runs: uniting one rectangle at a time costs a pass over the
// whole region per rectangle, which a large image with many runs (a
// dithered or checkered mask) turns into seconds.
// Runs are expected top to bottom and left to right within a row; rows of
// equal runs next to each other become one band, as GDI keeps them, so the
// result equals the union of the runs. Runs out of that order are still
// taken, through the slow union.
class TRgnBuilder {
public:
    // The pixels left..right-1 of row y; an empty run is ignored.
    void AddRun(int y, int left, int right);
    TRgn Finish();

private:
    struct TBand {
        int top;
        int bottom;
        size_t first; // index of its first rectangle in FRects
        size_t count;
    };
    void CloseRow();
    void SetBandHeights();

    // The rectangles of every band (one row high until Finish), then those
    // of the open row: Finish hands them to the region as they are.
    std::vector<QRect> FRects;
    std::vector<TBand> FBands;
    size_t FRowStart = 0;
    int FRowY = 0;
    bool FRowOpen = false;
    bool FOutOfOrder = false;
    QRegion FSlow;
};

inline TRgn CreateRectRgn(int left, int top, int right, int bottom) {
    return TRgn(TRect(left, top, right, bottom));
}
inline int CombineRgn(TRgn& dest, const TRgn& a, const TRgn& b, int mode) {
    return dest.Combine(a, b, mode);
}
inline int OffsetRgn(TRgn& rgn, int dx, int dy) {
    return rgn.Offset(dx, dy);
}
inline bool EqualRgn(const TRgn& a, const TRgn& b) {
    return a.Equal(b);
}
inline bool PtInRegion(const TRgn& rgn, int x, int y) {
    return rgn.Contains(x, y);
}
inline int GetRgnBox(const TRgn& rgn, TRect& box) {
    return rgn.GetBox(box);
}

// --- The device context ----------------------------------------------------------------

// Background modes.
constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;

// DrawText formats.
constexpr uint32_t DT_TOP = 0x00000000;
constexpr uint32_t DT_LEFT = 0x00000000;
constexpr uint32_t DT_CENTER = 0x00000001;
constexpr uint32_t DT_RIGHT = 0x00000002;
constexpr uint32_t DT_VCENTER = 0x00000004;
constexpr uint32_t DT_BOTTOM = 0x00000008;
constexpr uint32_t DT_WORDBREAK = 0x00000010;
constexpr uint32_t DT_SINGLELINE = 0x00000020;
constexpr uint32_t DT_EXPANDTABS = 0x00000040;
constexpr uint32_t DT_NOCLIP = 0x00000100;
constexpr uint32_t DT_CALCRECT = 0x00000400;
constexpr uint32_t DT_NOPREFIX = 0x00000800;
constexpr uint32_t DT_PATH_ELLIPSIS = 0x00004000;
constexpr uint32_t DT_END_ELLIPSIS = 0x00008000;
constexpr uint32_t DT_HIDEPREFIX = 0x00100000;
constexpr uint32_t DT_WORD_ELLIPSIS = 0x00040000;

// Raster operations of BitBlt.
constexpr uint32_t SRCCOPY = 0x00CC0020;
constexpr uint32_t BLACKNESS = 0x00000042;
constexpr uint32_t WHITENESS = 0x00FF0062;

// AlphaBlend's blend function.
constexpr uint8_t AC_SRC_OVER = 0x00;
constexpr uint8_t AC_SRC_ALPHA = 0x01;
struct TBlendFunction {
    uint8_t BlendOp = AC_SRC_OVER;
    uint8_t BlendFlags = 0;
    uint8_t SourceConstantAlpha = 255;
    uint8_t AlphaFormat = 0;
    // The function packed into 32 bits as the system writes it ($01FF0000:
    // per-pixel alpha, constant alpha 255): BlendOp in the low byte.
    static constexpr TBlendFunction FromDword(uint32_t v) {
        return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                static_cast<uint8_t>(v >> 24)};
    }
};

class TDC {
public:
    // A view of a painter; base is the device transform the DC starts from
    // (the painter's current world transform when not given).
    explicit TDC(QPainter& painter);
    TDC(QPainter& painter, const QTransform& base);
    // A memory DC with its own 32-bit premultiplied bitmap of that size, all 0.
    TDC(int width, int height);
    // A DC drawing into an image that someone else owns (a bitmap's canvas).
    explicit TDC(QImage& image);
    ~TDC();
    TDC(const TDC&) = delete;
    TDC& operator=(const TDC&) = delete;

    // A DC for measuring text as the screen would (a 1 x 1 memory DC).
    static std::unique_ptr<TDC> CreateScreenDC();

    QPainter& Painter() { return *FPainter; }
    // The bitmap a memory or image DC draws into; nullptr for a painter view.
    QImage* Bitmap() { return FImage; }
    // The device transform logical coordinates go through.
    QTransform DeviceTransform() const;

    // --- State.
    // Returns the new save level (1 for the first save).
    int SaveDC();
    // A positive level restores that save; a negative one counts back from the last.
    bool RestoreDC(int savedDC);

    // --- Coordinates: device = logical - window origin + viewport origin.
    TPoint GetWindowOrgEx() const { return FWindowOrg; }
    bool SetWindowOrgEx(int x, int y, TPoint* previous = nullptr);
    bool OffsetWindowOrgEx(int dx, int dy, TPoint* previous = nullptr);
    // The class library's MoveWindowOrg: logical (0, 0) moves to (dx, dy).
    void MoveWindowOrg(int dx, int dy) { OffsetWindowOrgEx(-dx, -dy); }
    TPoint GetViewportOrgEx() const { return FViewportOrg; }
    bool SetViewportOrgEx(int x, int y, TPoint* previous = nullptr);
    TPoint LogicalToDevice(const TPoint& p) const;

    // --- Clip; the results are region kinds (NULLREGION, SIMPLEREGION, COMPLEXREGION).
    int IntersectClipRect(int left, int top, int right, int bottom);
    int ExcludeClipRect(int left, int top, int right, int bottom);
    // The region is in device coordinates; nullptr removes the clip.
    int SelectClipRgn(const TRgn* region);
    // The clip's bounding box in logical coordinates (the whole surface without a clip).
    int GetClipBox(TRect& box) const;

    // --- Fills.
    bool FillRect(const TRect& rect, COLORREF color);
    bool FrameRect(const TRect& rect, COLORREF color);
    bool FillRgn(const TRgn& region, COLORREF color);

    // --- Text.
    void SelectFont(const TLogFont& font);
    const TLogFont& CurrentFont() const { return FFont; }
    COLORREF SetTextColor(COLORREF color);
    COLORREF GetTextColor() const { return FTextColor; }
    COLORREF SetBkColor(COLORREF color);
    int SetBkMode(int mode);
    int GetBkMode() const { return FBkMode; }
    TSize GetTextExtentPoint32(const std::string& text) const;
    // The height of the text drawn; with DT_CALCRECT nothing is drawn and
    // rect's right and bottom are set to the text's extent.
    int DrawText(const std::string& text, TRect& rect, uint32_t format);
    bool TextOut(int x, int y, const std::string& text);

    // --- Bitmaps between DCs. The source must have a bitmap.
    friend bool BitBlt(TDC& dest, int x, int y, int width, int height, TDC& src, int srcX, int srcY,
                       uint32_t rop);
    friend bool AlphaBlend(TDC& dest, int x, int y, int width, int height, TDC& src, int srcX, int srcY,
                           int srcWidth, int srcHeight, const TBlendFunction& blend);

private:
    struct TSaved {
        TPoint windowOrg;
        TPoint viewportOrg;
        TLogFont font;
        COLORREF textColor;
        COLORREF bkColor;
        int bkMode;
    };

    void ApplyTransform();
    QRect DeviceSurface() const;

    std::unique_ptr<QImage> FOwnedImage;
    std::unique_ptr<QPainter> FOwnedPainter;
    QPainter* FPainter = nullptr;
    QImage* FImage = nullptr;
    QTransform FBase;
    TPoint FWindowOrg;
    TPoint FViewportOrg;
    TLogFont FFont;
    COLORREF FTextColor = 0;
    COLORREF FBkColor = 0x00FFFFFF;
    int FBkMode = OPAQUE;
    std::vector<TSaved> FSaved;
};

bool BitBlt(TDC& dest, int x, int y, int width, int height, TDC& src, int srcX, int srcY, uint32_t rop);
// Blends src over dest: with AC_SRC_ALPHA the pixels of a 32-bit source are
// taken as premultiplied with their own alpha; without it, or from a 24-bit
// source (which has no alpha), as opaque. Both are scaled by the constant
// alpha.
bool AlphaBlend(TDC& dest, int x, int y, int width, int height, TDC& src, int srcX, int srcY, int srcWidth,
                int srcHeight, const TBlendFunction& blend);
// The same with a GDI+ bitmap as the source (what the image routines blend
// after turning a bitmap into a GDI one): the pixels of a bitmap with alpha
// are blended with their own alpha (with AC_SRC_ALPHA), those of a 24- or
// 32-bit RGB bitmap as opaque, whatever its memory holds in the fourth byte.
bool AlphaBlend(TDC& dest, int x, int y, int width, int height, const TGPBitmap& src, int srcX, int srcY,
                int srcWidth, int srcHeight, const TBlendFunction& blend);

} // namespace Platform
