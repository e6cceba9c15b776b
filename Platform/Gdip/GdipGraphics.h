// The GDI+ drawing objects on QPainter: TGPGraphics (state save and restore,
// clip, world transform, images, shapes and text), matrices, paths, regions,
// brushes, pens, fonts and string formats.
//
// Coordinates follow GDI+: with the default pixel offset mode an integer
// coordinate names a pixel's centre, so an aliased fill of (0, 0, 10, 10)
// covers pixels 0..9 and a one-pixel pen drawn along x = 0 covers column 0;
// anti-aliased fills and strokes and gradients are sampled the same way.
// Images are drawn at their pixel size (the resolution stored in a file is
// not applied), and a scaled part of an image never blends with the pixels
// outside its source rectangle.
//
// Text needs a QGuiApplication (fonts); everything else works without one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QBrush>
#include <QFont>
#include <QPainterPath>
#include <QPen>
#include <QTransform>

#include "Platform/Gdip/GdipImage.h"
#include "Platform/Gdip/GdipTypes.h"

class QPainter;

namespace Platform {

class TDC;
struct TLogFont;
class TGPGraphics;

class TGPMatrix {
public:
    TGPMatrix() = default;
    TGPMatrix(float m11, float m12, float m21, float m22, float dx, float dy)
        : FTransform(m11, m12, m21, m22, dx, dy) {}
    explicit TGPMatrix(const QTransform& t) : FTransform(t) {}

    TStatus Translate(float dx, float dy, TMatrixOrder order = MatrixOrderPrepend);
    TStatus Scale(float sx, float sy, TMatrixOrder order = MatrixOrderPrepend);
    TStatus Rotate(float angle, TMatrixOrder order = MatrixOrderPrepend);
    TStatus Multiply(const TGPMatrix& matrix, TMatrixOrder order = MatrixOrderPrepend);
    TStatus Invert();
    TStatus Reset();
    bool IsIdentity() const { return FTransform.isIdentity(); }
    bool IsInvertible() const { return FTransform.isInvertible(); }
    // m11, m12, m21, m22, dx, dy.
    void GetElements(float elements[6]) const;
    TStatus TransformPoints(TGPPointF* points, int count) const;
    std::unique_ptr<TGPMatrix> Clone() const { return std::make_unique<TGPMatrix>(FTransform); }

    const QTransform& Transform() const { return FTransform; }

private:
    QTransform FTransform;
};

class TGPGraphicsPath {
public:
    explicit TGPGraphicsPath(TFillMode fillMode = FillModeAlternate);

    TStatus Reset();
    TStatus SetFillMode(TFillMode mode);
    TFillMode GetFillMode() const { return FFillMode; }
    // A new figure starts with the next segment; segments of an open figure
    // are joined to the one before by a line.
    TStatus StartFigure();
    TStatus CloseFigure();
    TStatus CloseAllFigures();

    TStatus AddLine(float x1, float y1, float x2, float y2);
    TStatus AddLine(const TGPPointF& a, const TGPPointF& b) { return AddLine(a.X, a.Y, b.X, b.Y); }
    TStatus AddLines(const TGPPointF* points, int count);
    // Angles in degrees, clockwise on screen from the positive x axis.
    TStatus AddArc(float x, float y, float width, float height, float startAngle, float sweepAngle);
    TStatus AddArc(const TGPRectF& r, float startAngle, float sweepAngle) {
        return AddArc(r.X, r.Y, r.Width, r.Height, startAngle, sweepAngle);
    }
    TStatus AddBezier(const TGPPointF& p1, const TGPPointF& p2, const TGPPointF& p3, const TGPPointF& p4);
    // Closed figures of their own.
    TStatus AddRectangle(const TGPRectF& rect);
    TStatus AddEllipse(const TGPRectF& rect);
    TStatus AddPolygon(const TGPPointF* points, int count);
    TStatus AddPath(const TGPGraphicsPath& path, bool connect);

    TStatus Transform(const TGPMatrix& matrix);
    TStatus GetBounds(TGPRectF& bounds) const;
    bool IsVisible(float x, float y) const;
    int GetPointCount() const { return FPath.elementCount(); }
    TStatus GetLastStatus() const { return FStatus; }
    std::unique_ptr<TGPGraphicsPath> Clone() const;

    // The path with the fill rule applied.
    QPainterPath Path() const;

private:
    bool StartSegment(const QPointF& start);

    QPainterPath FPath;
    TFillMode FFillMode;
    bool FFigureOpen = false;
    TStatus FStatus = Ok;
};

// A region: infinite after construction without arguments, as in GDI+.
class TGPRegion {
public:
    TGPRegion();
    explicit TGPRegion(const TGPRectF& rect);
    explicit TGPRegion(const TGPRect& rect);
    explicit TGPRegion(const TGPGraphicsPath& path);
    explicit TGPRegion(const QPainterPath& path);

    TStatus MakeInfinite();
    TStatus MakeEmpty();
    TStatus Intersect(const TGPRectF& rect) { return Combine(RectPath(rect), CombineModeIntersect); }
    TStatus Intersect(const TGPRegion& region) { return Combine(region, CombineModeIntersect); }
    TStatus Intersect(const TGPGraphicsPath& path) { return Combine(path.Path(), CombineModeIntersect); }
    TStatus Union(const TGPRectF& rect) { return Combine(RectPath(rect), CombineModeUnion); }
    TStatus Union(const TGPRegion& region) { return Combine(region, CombineModeUnion); }
    TStatus Union(const TGPGraphicsPath& path) { return Combine(path.Path(), CombineModeUnion); }
    TStatus Xor(const TGPRectF& rect) { return Combine(RectPath(rect), CombineModeXor); }
    TStatus Xor(const TGPRegion& region) { return Combine(region, CombineModeXor); }
    TStatus Exclude(const TGPRectF& rect) { return Combine(RectPath(rect), CombineModeExclude); }
    TStatus Exclude(const TGPRegion& region) { return Combine(region, CombineModeExclude); }
    TStatus Exclude(const TGPGraphicsPath& path) { return Combine(path.Path(), CombineModeExclude); }
    TStatus Complement(const TGPRectF& rect) { return Combine(RectPath(rect), CombineModeComplement); }
    TStatus Complement(const TGPRegion& region) { return Combine(region, CombineModeComplement); }
    TStatus Combine(const TGPRegion& region, TCombineMode mode);
    TStatus Combine(const QPainterPath& path, TCombineMode mode);
    TStatus Translate(float dx, float dy);
    TStatus Transform(const TGPMatrix& matrix);

    // The graphics arguments of GDI+ are accepted for the callers' sake; the
    // answers are in the region's own coordinates.
    TStatus GetBounds(TGPRectF& bounds, const TGPGraphics* graphics = nullptr) const;
    bool IsEmpty(const TGPGraphics* graphics = nullptr) const;
    bool IsInfinite(const TGPGraphics* graphics = nullptr) const;
    bool IsVisible(float x, float y, const TGPGraphics* graphics = nullptr) const;
    bool IsVisible(const TGPRectF& rect, const TGPGraphics* graphics = nullptr) const;
    bool Equals(const TGPRegion& region, const TGPGraphics* graphics = nullptr) const;
    std::unique_ptr<TGPRegion> Clone() const { return std::make_unique<TGPRegion>(*this); }

    // The region as a path; the infinite region as a very large rectangle.
    QPainterPath Path() const;

    static QPainterPath RectPath(const TGPRectF& rect);

private:
    QPainterPath FPath;
    bool FInfinite;
};

class TGPBrush {
public:
    virtual ~TGPBrush() = default;
    virtual std::unique_ptr<TGPBrush> Clone() const = 0;
    TStatus GetLastStatus() const { return FStatus; }
    // The Qt brush; sampleShift moves gradients so that they are sampled at
    // GDI+'s pixel positions.
    virtual QBrush ToQBrush(const QPointF& sampleShift = {}) const = 0;

protected:
    TStatus FStatus = Ok;
};

class TGPSolidBrush : public TGPBrush {
public:
    explicit TGPSolidBrush(ARGB color) : FColor(color) {}
    TStatus GetColor(ARGB& color) const {
        color = FColor;
        return Ok;
    }
    TStatus SetColor(ARGB color) {
        FColor = color;
        return Ok;
    }
    std::unique_ptr<TGPBrush> Clone() const override { return std::make_unique<TGPSolidBrush>(FColor); }
    QBrush ToQBrush(const QPointF& sampleShift = {}) const override;

private:
    ARGB FColor;
};

class TGPLinearGradientBrush : public TGPBrush {
public:
    TGPLinearGradientBrush(const TGPRectF& rect, ARGB color1, ARGB color2, TLinearGradientMode mode);
    TGPLinearGradientBrush(const TGPRect& rect, ARGB color1, ARGB color2, TLinearGradientMode mode)
        : TGPLinearGradientBrush(TGPRectF(rect), color1, color2, mode) {}
    TGPLinearGradientBrush(const TGPPointF& point1, const TGPPointF& point2, ARGB color1, ARGB color2);

    TStatus SetLinearColors(ARGB color1, ARGB color2);
    TStatus GetLinearColors(ARGB colors[2]) const;
    // The preset blend: colours at positions from 0 to 1 (the first 0, the last 1).
    TStatus SetInterpolationColors(const ARGB* colors, const float* positions, int count);
    int GetInterpolationColorCount() const { return static_cast<int>(FPresetColors.size()); }
    TStatus SetWrapMode(TWrapMode mode);
    TWrapMode GetWrapMode() const { return FWrapMode; }
    TStatus GetRectangle(TGPRectF& rect) const;
    std::unique_ptr<TGPBrush> Clone() const override {
        return std::make_unique<TGPLinearGradientBrush>(*this);
    }
    QBrush ToQBrush(const QPointF& sampleShift = {}) const override;

private:
    QPointF FStart;
    QPointF FEnd;
    TGPRectF FRect;
    ARGB FColors[2];
    std::vector<ARGB> FPresetColors;
    std::vector<float> FPresetPositions;
    TWrapMode FWrapMode = WrapModeTile;
};

class TGPPen {
public:
    explicit TGPPen(ARGB color, float width = 1.0f);
    explicit TGPPen(const TGPBrush& brush, float width = 1.0f);

    TStatus SetColor(ARGB color);
    TStatus GetColor(ARGB& color) const;
    TStatus SetBrush(const TGPBrush& brush);
    TStatus SetWidth(float width);
    float GetWidth() const { return FWidth; }
    TStatus SetAlignment(TPenAlignment alignment);
    TPenAlignment GetAlignment() const { return FAlignment; }
    TStatus SetDashStyle(TDashStyle style);
    TDashStyle GetDashStyle() const { return FDashStyle; }
    TStatus GetLastStatus() const { return Ok; }
    std::unique_ptr<TGPPen> Clone() const;

    QPen ToQPen(const QPointF& sampleShift = {}) const;

private:
    std::unique_ptr<TGPBrush> FBrush;
    float FWidth;
    TPenAlignment FAlignment = PenAlignmentCenter;
    TDashStyle FDashStyle = DashStyleSolid;
};

class TGPFontFamily {
public:
    TGPFontFamily() = default;
    explicit TGPFontFamily(const std::string& name);
    TStatus GetFamilyName(std::string& name) const;
    // The family asked for as the system named it; the font drawn is the one it maps to.
    const std::string& Name() const { return FName; }
    bool IsAvailable() const { return FStatus == Ok; }
    TStatus GetLastStatus() const { return FStatus; }

private:
    std::string FName;
    TStatus FStatus = FontFamilyNotFound;
};

class TGPFont {
public:
    TGPFont(const std::string& familyName, float emSize, TGPFontStyle style = FontStyleRegular,
            TUnit unit = UnitPoint);
    TGPFont(const TGPFontFamily& family, float emSize, TGPFontStyle style = FontStyleRegular,
            TUnit unit = UnitPoint);
    // The GDI+ font of a GDI font (the DC is accepted for the callers' sake).
    TGPFont(const TDC* dc, const TLogFont& logFont);

    float GetSize() const { return FSize; }
    TGPFontStyle GetStyle() const { return FStyle; }
    TUnit GetUnit() const { return FUnit; }
    TStatus GetFamily(TGPFontFamily& family) const;
    // Line spacing in pixels.
    float GetHeight(const TGPGraphics* graphics = nullptr) const;
    bool IsAvailable() const { return FStatus == Ok; }
    TStatus GetLastStatus() const { return FStatus; }
    std::unique_ptr<TGPFont> Clone() const { return std::make_unique<TGPFont>(*this); }

    // The em height in pixels at 96 pixels per inch, and the Qt font.
    float PixelSize() const { return FPixelSize; }
    const QFont& QtFont() const { return FFont; }

private:
    void Build();

    std::string FFamily;
    float FSize;
    TGPFontStyle FStyle;
    TUnit FUnit;
    float FPixelSize = 0;
    QFont FFont;
    TStatus FStatus = Ok;
};

class TGPStringFormat {
public:
    explicit TGPStringFormat(TStringFormatFlags flags = 0, int language = 0);
    TGPStringFormat(const TGPStringFormat&) = default;
    TGPStringFormat& operator=(const TGPStringFormat&) = default;

    // The two stock formats: GenericDefault (trimming by character, a sixth
    // of an em of padding left and right) and GenericTypographic (flags
    // LineLimit, NoClip and NoFitBlackBox, no trimming, no padding).
    // Copy them to change them.
    static const TGPStringFormat& GenericDefault();
    static const TGPStringFormat& GenericTypographic();
    std::unique_ptr<TGPStringFormat> Clone() const { return std::make_unique<TGPStringFormat>(*this); }

    TStatus SetFormatFlags(TStringFormatFlags flags);
    TStringFormatFlags GetFormatFlags() const { return FFlags; }
    TStatus SetAlignment(TStringAlignment align);
    TStringAlignment GetAlignment() const { return FAlign; }
    TStatus SetLineAlignment(TStringAlignment align);
    TStringAlignment GetLineAlignment() const { return FLineAlign; }
    TStatus SetTrimming(TStringTrimming trimming);
    TStringTrimming GetTrimming() const { return FTrimming; }
    TStatus SetHotkeyPrefix(THotkeyPrefix prefix);
    THotkeyPrefix GetHotkeyPrefix() const { return FHotkeyPrefix; }
    TStatus SetMeasurableCharacterRanges(int count, const TCharacterRange* ranges);
    TStatus SetMeasurableCharacterRanges(const std::vector<TCharacterRange>& ranges);
    int GetMeasurableCharacterRangeCount() const { return static_cast<int>(FRanges.size()); }
    const std::vector<TCharacterRange>& MeasurableCharacterRanges() const { return FRanges; }
    bool Typographic() const { return FTypographic; }
    TStatus GetLastStatus() const { return Ok; }

private:
    TStringFormatFlags FFlags;
    TStringAlignment FAlign = StringAlignmentNear;
    TStringAlignment FLineAlign = StringAlignmentNear;
    TStringTrimming FTrimming = StringTrimmingCharacter;
    THotkeyPrefix FHotkeyPrefix = HotkeyPrefixNone;
    std::vector<TCharacterRange> FRanges;
    bool FTypographic = false;
};

using TGraphicsState = uint32_t;

class TGPGraphics {
public:
    // Draws through a painter that someone else owns (a widget's paint);
    // the painter's state is restored when the graphics goes.
    explicit TGPGraphics(QPainter& painter);
    // Draws into a DC: starts from the DC's origin and clip.
    explicit TGPGraphics(TDC& dc);
    // Draws into an image (the graphics holds its own painter on it).
    explicit TGPGraphics(TGPImage& image);
    static std::unique_ptr<TGPGraphics> FromImage(TGPImage* image);
    static std::unique_ptr<TGPGraphics> FromHDC(TDC* dc);
    ~TGPGraphics();
    TGPGraphics(const TGPGraphics&) = delete;
    TGPGraphics& operator=(const TGPGraphics&) = delete;

    TStatus GetLastStatus() const { return FStatus; }

    // --- State: Restore(state) returns to the state at that Save and drops
    // it and every later one.
    TGraphicsState Save();
    TStatus Restore(TGraphicsState state);

    // --- World transform.
    TStatus TranslateTransform(float dx, float dy, TMatrixOrder order = MatrixOrderPrepend);
    TStatus ScaleTransform(float sx, float sy, TMatrixOrder order = MatrixOrderPrepend);
    TStatus RotateTransform(float angle, TMatrixOrder order = MatrixOrderPrepend);
    TStatus MultiplyTransform(const TGPMatrix& matrix, TMatrixOrder order = MatrixOrderPrepend);
    TStatus ResetTransform();
    TStatus SetTransform(const TGPMatrix& matrix);
    TStatus GetTransform(TGPMatrix& matrix) const;

    // --- Clip, given in world coordinates and kept in device space.
    TStatus SetClip(const TGPRectF& rect, TCombineMode mode = CombineModeReplace);
    TStatus SetClip(const TGPRect& rect, TCombineMode mode = CombineModeReplace) {
        return SetClip(TGPRectF(rect), mode);
    }
    TStatus SetClip(const TGPRegion& region, TCombineMode mode = CombineModeReplace);
    TStatus SetClip(const TGPGraphicsPath& path, TCombineMode mode = CombineModeReplace);
    TStatus IntersectClip(const TGPRectF& rect) { return SetClip(rect, CombineModeIntersect); }
    TStatus IntersectClip(const TGPRegion& region) { return SetClip(region, CombineModeIntersect); }
    TStatus ExcludeClip(const TGPRectF& rect) { return SetClip(rect, CombineModeExclude); }
    TStatus ExcludeClip(const TGPRegion& region) { return SetClip(region, CombineModeExclude); }
    TStatus ResetClip();
    TStatus TranslateClip(float dx, float dy);
    TStatus GetClip(TGPRegion& region) const;
    TStatus GetClipBounds(TGPRectF& rect) const;
    TStatus GetVisibleClipBounds(TGPRectF& rect) const;
    bool IsClipEmpty() const;
    bool IsVisible(const TGPRectF& rect) const;
    bool IsVisible(const TGPRect& rect) const { return IsVisible(TGPRectF(rect)); }
    bool IsVisible(float x, float y) const;

    // --- Quality settings.
    TStatus SetSmoothingMode(TSmoothingMode mode);
    TSmoothingMode GetSmoothingMode() const { return FSmoothing; }
    TStatus SetInterpolationMode(TInterpolationMode mode);
    TInterpolationMode GetInterpolationMode() const { return FInterpolation; }
    TStatus SetPixelOffsetMode(TPixelOffsetMode mode);
    TPixelOffsetMode GetPixelOffsetMode() const { return FPixelOffset; }
    TStatus SetTextRenderingHint(TTextRenderingHint hint);
    TTextRenderingHint GetTextRenderingHint() const { return FTextHint; }
    TStatus SetCompositingMode(TCompositingMode mode);
    TCompositingMode GetCompositingMode() const { return FCompositing; }
    TStatus SetCompositingQuality(TCompositingQuality quality);

    // --- Drawing.
    TStatus Clear(ARGB color);

    TStatus DrawImage(const TGPImage* image, float x, float y);
    TStatus DrawImage(const TGPImage* image, float x, float y, float width, float height);
    TStatus DrawImage(const TGPImage* image, const TGPRectF& dest);
    TStatus DrawImage(const TGPImage* image, const TGPRect& dest) { return DrawImage(image, TGPRectF(dest)); }
    // The part (srcX, srcY, srcWidth, srcHeight) of the image into dest; srcUnit must be UnitPixel.
    TStatus DrawImage(const TGPImage* image, const TGPRectF& dest, float srcX, float srcY, float srcWidth,
                      float srcHeight, TUnit srcUnit, const TGPImageAttributes* attributes = nullptr);
    TStatus DrawImage(const TGPImage* image, const TGPRect& dest, int srcX, int srcY, int srcWidth,
                      int srcHeight, TUnit srcUnit, const TGPImageAttributes* attributes = nullptr) {
        return DrawImage(image, TGPRectF(dest), static_cast<float>(srcX), static_cast<float>(srcY),
                         static_cast<float>(srcWidth), static_cast<float>(srcHeight), srcUnit, attributes);
    }
    // The part of the image, unscaled, at (x, y).
    TStatus DrawImage(const TGPImage* image, float x, float y, float srcX, float srcY, float srcWidth,
                      float srcHeight, TUnit srcUnit);

    TStatus FillRectangle(const TGPBrush& brush, const TGPRectF& rect);
    TStatus FillRectangle(const TGPBrush& brush, const TGPRect& rect) {
        return FillRectangle(brush, TGPRectF(rect));
    }
    TStatus FillRectangle(const TGPBrush& brush, float x, float y, float width, float height) {
        return FillRectangle(brush, TGPRectF(x, y, width, height));
    }
    TStatus FillEllipse(const TGPBrush& brush, const TGPRectF& rect);
    TStatus FillPolygon(const TGPBrush& brush, const TGPPointF* points, int count);
    TStatus FillPath(const TGPBrush& brush, const TGPGraphicsPath& path);
    TStatus FillRegion(const TGPBrush& brush, const TGPRegion& region);

    TStatus DrawLine(const TGPPen& pen, float x1, float y1, float x2, float y2);
    TStatus DrawLine(const TGPPen& pen, const TGPPointF& a, const TGPPointF& b) {
        return DrawLine(pen, a.X, a.Y, b.X, b.Y);
    }
    TStatus DrawLines(const TGPPen& pen, const TGPPointF* points, int count);
    TStatus DrawRectangle(const TGPPen& pen, const TGPRectF& rect);
    TStatus DrawRectangle(const TGPPen& pen, const TGPRect& rect) {
        return DrawRectangle(pen, TGPRectF(rect));
    }
    TStatus DrawRectangle(const TGPPen& pen, float x, float y, float width, float height) {
        return DrawRectangle(pen, TGPRectF(x, y, width, height));
    }
    TStatus DrawEllipse(const TGPPen& pen, const TGPRectF& rect);
    TStatus DrawArc(const TGPPen& pen, const TGPRectF& rect, float startAngle, float sweepAngle);
    TStatus DrawPolygon(const TGPPen& pen, const TGPPointF* points, int count);
    TStatus DrawPath(const TGPPen& pen, const TGPGraphicsPath& path);

    // --- Text (UTF-8). Character ranges and the fitted count are in UTF-16
    // code units of the text (Utf16Length of a prefix gives a position).
    TStatus DrawString(const std::string& text, const TGPFont& font, const TGPRectF& layout,
                       const TGPStringFormat* format, const TGPBrush& brush);
    TStatus DrawString(const std::string& text, const TGPFont& font, const TGPPointF& origin,
                       const TGPStringFormat* format, const TGPBrush& brush);
    TStatus MeasureString(const std::string& text, const TGPFont& font, const TGPRectF& layout,
                          const TGPStringFormat* format, TGPRectF& bounds, int* codepointsFitted = nullptr,
                          int* linesFilled = nullptr) const;
    TStatus MeasureString(const std::string& text, const TGPFont& font, const TGPPointF& origin,
                          const TGPStringFormat* format, TGPRectF& bounds) const;
    // One region per measurable range of the format.
    TStatus MeasureCharacterRanges(const std::string& text, const TGPFont& font, const TGPRectF& layout,
                                   const TGPStringFormat& format, std::vector<TGPRegion>& regions) const;

    // --- The DC of the graphics: it draws on the same surface from the
    // graphics' device origin and clip, without the world transform.
    // Drawing through the graphics is not allowed until ReleaseHDC.
    TDC* GetHDC();
    void ReleaseHDC(TDC* dc);

    QPainter& Painter() { return *FPainter; }

private:
    struct TSavedState {
        TGraphicsState id;
        QTransform world;
        TSmoothingMode smoothing;
        TInterpolationMode interpolation;
        TPixelOffsetMode pixelOffset;
        TTextRenderingHint textHint;
        TCompositingMode compositing;
    };
    class TSampleScope;

    void Init(QPainter* painter);
    void ApplyTransform();
    void ApplyModes();
    bool HalfPixelSampling() const;
    QPointF SampleShift() const;
    TStatus CombineClip(const QPainterPath& path, TCombineMode mode);
    TStatus DrawImagePart(const TGPImage* image, const QRectF& dest, const QRectF& src,
                          const TGPImageAttributes* attributes);
    TStatus FillQPath(const TGPBrush& brush, const QPainterPath& path);
    TStatus StrokeQPath(const TGPPen& pen, const QPainterPath& path);

    std::unique_ptr<QPainter> FOwnedPainter;
    QPainter* FPainter = nullptr;
    QTransform FBase;
    QTransform FWorld;
    // The clip of the surface when the graphics was made (device space); it always stays.
    bool FHasBaseClip = false;
    QPainterPath FBaseClip;
    std::vector<TSavedState> FStates;
    TGraphicsState FNextState = 1;
    TSmoothingMode FSmoothing = SmoothingModeDefault;
    TInterpolationMode FInterpolation = InterpolationModeBilinear;
    TPixelOffsetMode FPixelOffset = PixelOffsetModeDefault;
    TTextRenderingHint FTextHint = TextRenderingHintSystemDefault;
    TCompositingMode FCompositing = CompositingModeSourceOver;
    std::unique_ptr<TDC> FHdc;
    mutable TStatus FStatus = Ok;
};

} // namespace Platform
