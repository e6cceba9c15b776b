// Values of the GDI+ drawing objects: 32-bit ARGB colours, float and integer
// points, sizes and rectangles, the status codes, and the enumerations and
// flags that the drawing calls take (units, alignment, trimming, combine
// modes, pixel formats, smoothing and so on), with the numbers GDI+ gives them.
#pragma once

#include <array>
#include <cstdint>

namespace Platform {

// A colour with alpha in the top byte, then red, green and blue.
using ARGB = uint32_t;

constexpr ARGB MakeColor(uint8_t a, uint8_t r, uint8_t g, uint8_t b) {
    return (static_cast<ARGB>(a) << 24) | (static_cast<ARGB>(r) << 16) | (static_cast<ARGB>(g) << 8) | b;
}
constexpr ARGB MakeColor(uint8_t r, uint8_t g, uint8_t b) {
    return MakeColor(0xFF, r, g, b);
}
constexpr uint8_t GetAlpha(ARGB c) {
    return static_cast<uint8_t>(c >> 24);
}
constexpr uint8_t GetRed(ARGB c) {
    return static_cast<uint8_t>(c >> 16);
}
constexpr uint8_t GetGreen(ARGB c) {
    return static_cast<uint8_t>(c >> 8);
}
constexpr uint8_t GetBlue(ARGB c) {
    return static_cast<uint8_t>(c);
}

enum TStatus {
    Ok = 0,
    GenericError = 1,
    InvalidParameter = 2,
    OutOfMemory = 3,
    ObjectBusy = 4,
    InsufficientBuffer = 5,
    NotImplemented = 6,
    Win32Error = 7,
    WrongState = 8,
    Aborted = 9,
    FileNotFound = 10,
    ValueOverflow = 11,
    AccessDenied = 12,
    UnknownImageFormat = 13,
    FontFamilyNotFound = 14,
    FontStyleNotFound = 15,
    NotTrueTypeFont = 16,
    UnsupportedGdiplusVersion = 17,
    GdiplusNotInitialized = 18,
    PropertyNotFound = 19,
    PropertyNotSupported = 20,
};

struct TGPPointF {
    float X = 0;
    float Y = 0;
    constexpr TGPPointF() = default;
    constexpr TGPPointF(float x, float y) : X(x), Y(y) {}
    friend constexpr bool operator==(const TGPPointF&, const TGPPointF&) = default;
};

struct TGPPoint {
    int X = 0;
    int Y = 0;
    constexpr TGPPoint() = default;
    constexpr TGPPoint(int x, int y) : X(x), Y(y) {}
    friend constexpr bool operator==(const TGPPoint&, const TGPPoint&) = default;
};

struct TGPSizeF {
    float Width = 0;
    float Height = 0;
    constexpr TGPSizeF() = default;
    constexpr TGPSizeF(float w, float h) : Width(w), Height(h) {}
    friend constexpr bool operator==(const TGPSizeF&, const TGPSizeF&) = default;
};

struct TGPRectF {
    float X = 0;
    float Y = 0;
    float Width = 0;
    float Height = 0;
    constexpr TGPRectF() = default;
    constexpr TGPRectF(float x, float y, float w, float h) : X(x), Y(y), Width(w), Height(h) {}
    constexpr float GetLeft() const { return X; }
    constexpr float GetTop() const { return Y; }
    constexpr float GetRight() const { return X + Width; }
    constexpr float GetBottom() const { return Y + Height; }
    constexpr bool IsEmptyArea() const { return Width <= 0 || Height <= 0; }
    friend constexpr bool operator==(const TGPRectF&, const TGPRectF&) = default;
};

struct TGPRect {
    int X = 0;
    int Y = 0;
    int Width = 0;
    int Height = 0;
    constexpr TGPRect() = default;
    constexpr TGPRect(int x, int y, int w, int h) : X(x), Y(y), Width(w), Height(h) {}
    constexpr int GetLeft() const { return X; }
    constexpr int GetTop() const { return Y; }
    constexpr int GetRight() const { return X + Width; }
    constexpr int GetBottom() const { return Y + Height; }
    constexpr bool IsEmptyArea() const { return Width <= 0 || Height <= 0; }
    constexpr operator TGPRectF() const {
        return {static_cast<float>(X), static_cast<float>(Y), static_cast<float>(Width),
                static_cast<float>(Height)};
    }
    friend constexpr bool operator==(const TGPRect&, const TGPRect&) = default;
};

// A range of characters of a text (first character, length), counted in
// UTF-16 code units of the text as drawn, hot-key prefixes included.
struct TCharacterRange {
    int First = 0;
    int Length = 0;
};

// 5 x 5 colour matrix applied to the row vector (r, g, b, a, 1), each
// channel from 0 to 1: out[j] = sum over i of in[i] * m[i][j].
struct TColorMatrix {
    std::array<std::array<float, 5>, 5> m{};
    static constexpr TColorMatrix Identity() {
        TColorMatrix c;
        for (int i = 0; i < 5; ++i)
            c.m[i][i] = 1;
        return c;
    }
};

enum TUnit {
    UnitWorld = 0,
    UnitDisplay = 1,
    UnitPixel = 2,
    UnitPoint = 3,
    UnitInch = 4,
    UnitDocument = 5,
    UnitMillimeter = 6,
};

// Font style bits: the same layout as the class library's font styles.
using TGPFontStyle = int32_t;
constexpr TGPFontStyle FontStyleRegular = 0;
constexpr TGPFontStyle FontStyleBold = 1;
constexpr TGPFontStyle FontStyleItalic = 2;
constexpr TGPFontStyle FontStyleBoldItalic = 3;
constexpr TGPFontStyle FontStyleUnderline = 4;
constexpr TGPFontStyle FontStyleStrikeout = 8;

enum TStringAlignment { StringAlignmentNear = 0, StringAlignmentCenter = 1, StringAlignmentFar = 2 };

enum TStringTrimming {
    StringTrimmingNone = 0,
    StringTrimmingCharacter = 1,
    StringTrimmingWord = 2,
    StringTrimmingEllipsisCharacter = 3,
    StringTrimmingEllipsisWord = 4,
    StringTrimmingEllipsisPath = 5,
};

enum THotkeyPrefix { HotkeyPrefixNone = 0, HotkeyPrefixShow = 1, HotkeyPrefixHide = 2 };

using TStringFormatFlags = int32_t;
constexpr TStringFormatFlags StringFormatFlagsDirectionRightToLeft = 0x0001;
constexpr TStringFormatFlags StringFormatFlagsDirectionVertical = 0x0002;
constexpr TStringFormatFlags StringFormatFlagsNoFitBlackBox = 0x0004;
constexpr TStringFormatFlags StringFormatFlagsDisplayFormatControl = 0x0020;
constexpr TStringFormatFlags StringFormatFlagsNoFontFallback = 0x0400;
constexpr TStringFormatFlags StringFormatFlagsMeasureTrailingSpaces = 0x0800;
constexpr TStringFormatFlags StringFormatFlagsNoWrap = 0x1000;
constexpr TStringFormatFlags StringFormatFlagsLineLimit = 0x2000;
constexpr TStringFormatFlags StringFormatFlagsNoClip = 0x4000;

enum TCombineMode {
    CombineModeReplace = 0,
    CombineModeIntersect = 1,
    CombineModeUnion = 2,
    CombineModeXor = 3,
    CombineModeExclude = 4,
    CombineModeComplement = 5,
};

enum TLinearGradientMode {
    LinearGradientModeHorizontal = 0,
    LinearGradientModeVertical = 1,
    LinearGradientModeForwardDiagonal = 2,
    LinearGradientModeBackwardDiagonal = 3,
};

enum TWrapMode {
    WrapModeTile = 0,
    WrapModeTileFlipX = 1,
    WrapModeTileFlipY = 2,
    WrapModeTileFlipXY = 3,
    WrapModeClamp = 4
};

enum TPenAlignment { PenAlignmentCenter = 0, PenAlignmentInset = 1 };

enum TDashStyle {
    DashStyleSolid = 0,
    DashStyleDash = 1,
    DashStyleDot = 2,
    DashStyleDashDot = 3,
    DashStyleDashDotDot = 4
};

enum TFillMode { FillModeAlternate = 0, FillModeWinding = 1 };

enum TMatrixOrder { MatrixOrderPrepend = 0, MatrixOrderAppend = 1 };

enum TSmoothingMode {
    SmoothingModeInvalid = -1,
    SmoothingModeDefault = 0,
    SmoothingModeHighSpeed = 1,
    SmoothingModeHighQuality = 2,
    SmoothingModeNone = 3,
    SmoothingModeAntiAlias = 4,
};

enum TInterpolationMode {
    InterpolationModeInvalid = -1,
    InterpolationModeDefault = 0,
    InterpolationModeLowQuality = 1,
    InterpolationModeHighQuality = 2,
    InterpolationModeBilinear = 3,
    InterpolationModeBicubic = 4,
    InterpolationModeNearestNeighbor = 5,
    InterpolationModeHighQualityBilinear = 6,
    InterpolationModeHighQualityBicubic = 7,
};

enum TPixelOffsetMode {
    PixelOffsetModeInvalid = -1,
    PixelOffsetModeDefault = 0,
    PixelOffsetModeHighSpeed = 1,
    PixelOffsetModeHighQuality = 2,
    PixelOffsetModeNone = 3,
    PixelOffsetModeHalf = 4,
};

enum TTextRenderingHint {
    TextRenderingHintSystemDefault = 0,
    TextRenderingHintSingleBitPerPixelGridFit = 1,
    TextRenderingHintSingleBitPerPixel = 2,
    TextRenderingHintAntiAliasGridFit = 3,
    TextRenderingHintAntiAlias = 4,
    TextRenderingHintClearTypeGridFit = 5,
};

enum TCompositingMode { CompositingModeSourceOver = 0, CompositingModeSourceCopy = 1 };

enum TCompositingQuality {
    CompositingQualityDefault = 0,
    CompositingQualityHighSpeed = 1,
    CompositingQualityHighQuality = 2,
    CompositingQualityGammaCorrected = 3,
    CompositingQualityAssumeLinear = 4,
};

enum TColorAdjustType {
    ColorAdjustTypeDefault = 0,
    ColorAdjustTypeBitmap = 1,
    ColorAdjustTypeBrush = 2,
    ColorAdjustTypePen = 3,
    ColorAdjustTypeText = 4,
};

enum TColorMatrixFlags {
    ColorMatrixFlagsDefault = 0,
    ColorMatrixFlagsSkipGrays = 1,
    ColorMatrixFlagsAltGray = 2
};

// Pixel formats: bits 8-15 the bits per pixel, and flag bits.
using TPixelFormat = int32_t;
constexpr TPixelFormat PixelFormatIndexed = 0x00010000;
constexpr TPixelFormat PixelFormatGDI = 0x00020000;
constexpr TPixelFormat PixelFormatAlpha = 0x00040000;
constexpr TPixelFormat PixelFormatPAlpha = 0x00080000;
constexpr TPixelFormat PixelFormatUndefined = 0;
constexpr TPixelFormat PixelFormat1bppIndexed = 0x00030101;
constexpr TPixelFormat PixelFormat4bppIndexed = 0x00030402;
constexpr TPixelFormat PixelFormat8bppIndexed = 0x00030803;
constexpr TPixelFormat PixelFormat16bppRGB555 = 0x00021005;
constexpr TPixelFormat PixelFormat24bppRGB = 0x00021808;
constexpr TPixelFormat PixelFormat32bppRGB = 0x00022009;
constexpr TPixelFormat PixelFormat32bppARGB = 0x0026200A;
constexpr TPixelFormat PixelFormat32bppPARGB = 0x000E200B;

constexpr bool IsAlphaPixelFormat(TPixelFormat f) {
    return (f & PixelFormatAlpha) != 0;
}
constexpr int GetPixelFormatSize(TPixelFormat f) {
    return (f >> 8) & 0xFF;
}

// What a decoded image was stored as.
enum TImageRawFormat {
    ImageFormatUndefined,
    ImageFormatMemoryBMP,
    ImageFormatBMP,
    ImageFormatPNG,
    ImageFormatJPEG,
    ImageFormatGIF,
    ImageFormatIcon
};

// The frame dimensions of a multi-frame image: animation frames (GIF) or pages.
enum TFrameDimension { FrameDimensionTime, FrameDimensionPage };

// Image property tags the code reads.
using PROPID = uint32_t;
constexpr PROPID PropertyTagFrameDelay = 0x5100; // 32-bit delays in 1/100 s, one per frame
constexpr PROPID PropertyTagLoopCount = 0x5101;  // 16-bit loop count of an animation
constexpr uint16_t PropertyTagTypeShort = 3;
constexpr uint16_t PropertyTagTypeLong = 4;

// LockBits modes.
constexpr uint32_t ImageLockModeRead = 0x0001;
constexpr uint32_t ImageLockModeWrite = 0x0002;

} // namespace Platform
