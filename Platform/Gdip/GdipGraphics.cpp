#include "Platform/Gdip/GdipGraphics.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPolygonF>

#include "Platform/Gdip/FontMap.h"
#include "Platform/Gdip/Gdi.h"
#include "Platform/Gdip/TextLayout.h"

namespace Platform {

namespace {

// The bounds GDI+ gives the infinite region.
constexpr float kInfiniteOrigin = -4194304.0f;
constexpr float kInfiniteSize = 8388608.0f;
constexpr qreal kEdgeNudge = 1e-4;
constexpr qreal kPointsPerInch = 72.0;
constexpr qreal kDocumentUnitsPerInch = 300.0;
constexpr qreal kMillimetresPerInch = 25.4;

QColor ArgbToQColor(ARGB c) {
    return QColor::fromRgba(c);
}

QRectF ToQRectF(const TGPRectF& r) {
    return QRectF(r.X, r.Y, r.Width, r.Height);
}

TGPRectF ToGPRectF(const QRectF& r) {
    return TGPRectF(static_cast<float>(r.x()), static_cast<float>(r.y()), static_cast<float>(r.width()),
                    static_cast<float>(r.height()));
}

QPainterPath InfinitePath() {
    QPainterPath p;
    p.addRect(QRectF(kInfiniteOrigin, kInfiniteOrigin, kInfiniteSize, kInfiniteSize));
    return p;
}

// Qt's set operations may leave zero-area edges in the result; simplifying
// drops them, so that bounds and emptiness are those of the covered area.
QPainterPath CombinePaths(const QPainterPath& a, const QPainterPath& b, TCombineMode mode) {
    switch (mode) {
    case CombineModeReplace:
        return b;
    case CombineModeIntersect:
        return a.intersected(b).simplified();
    case CombineModeUnion:
        return a.united(b).simplified();
    case CombineModeXor:
        return a.subtracted(b).united(b.subtracted(a)).simplified();
    case CombineModeExclude:
        return a.subtracted(b).simplified();
    case CombineModeComplement:
        return b.subtracted(a).simplified();
    }
    return a;
}

bool IsEmptyPath(const QPainterPath& p) {
    const QRectF r = p.boundingRect();
    return p.isEmpty() || r.width() <= 0 || r.height() <= 0;
}

bool IsAligned(const QRectF& r) {
    return r.toRect() == r.toAlignedRect() && QRectF(r.toRect()) == r;
}

qreal UnitToPixels(TUnit unit, qreal size) {
    switch (unit) {
    case UnitPoint:
        return size * kLayerPixelsPerInch / kPointsPerInch;
    case UnitInch:
        return size * kLayerPixelsPerInch;
    case UnitDocument:
        return size * kLayerPixelsPerInch / kDocumentUnitsPerInch;
    case UnitMillimeter:
        return size * kLayerPixelsPerInch / kMillimetresPerInch;
    default:
        return size;
    }
}

TextLayout::TFormat ToLayoutFormat(const TGPStringFormat* format) {
    const TGPStringFormat& f = format ? *format : TGPStringFormat::GenericDefault();
    TextLayout::TFormat out;
    out.flags = f.GetFormatFlags();
    out.align = f.GetAlignment();
    out.lineAlign = f.GetLineAlignment();
    out.trimming = f.GetTrimming();
    out.hotkey = f.GetHotkeyPrefix();
    out.padding = !f.Typographic();
    return out;
}

} // namespace

// --- TGPMatrix ---------------------------------------------------------------------

TStatus TGPMatrix::Translate(float dx, float dy, TMatrixOrder order) {
    return Multiply(TGPMatrix(QTransform::fromTranslate(dx, dy)), order);
}

TStatus TGPMatrix::Scale(float sx, float sy, TMatrixOrder order) {
    return Multiply(TGPMatrix(QTransform::fromScale(sx, sy)), order);
}

TStatus TGPMatrix::Rotate(float angle, TMatrixOrder order) {
    return Multiply(TGPMatrix(QTransform().rotate(angle)), order);
}

TStatus TGPMatrix::Multiply(const TGPMatrix& matrix, TMatrixOrder order) {
    // Points are row vectors: prepending applies the new matrix first.
    FTransform =
        order == MatrixOrderPrepend ? matrix.FTransform * FTransform : FTransform * matrix.FTransform;
    return Ok;
}

TStatus TGPMatrix::Invert() {
    bool ok = false;
    const QTransform inverted = FTransform.inverted(&ok);
    if (!ok) return InvalidParameter;
    FTransform = inverted;
    return Ok;
}

TStatus TGPMatrix::Reset() {
    FTransform.reset();
    return Ok;
}

void TGPMatrix::GetElements(float elements[6]) const {
    elements[0] = static_cast<float>(FTransform.m11());
    elements[1] = static_cast<float>(FTransform.m12());
    elements[2] = static_cast<float>(FTransform.m21());
    elements[3] = static_cast<float>(FTransform.m22());
    elements[4] = static_cast<float>(FTransform.dx());
    elements[5] = static_cast<float>(FTransform.dy());
}

TStatus TGPMatrix::TransformPoints(TGPPointF* points, int count) const {
    if (!points || count < 0) return InvalidParameter;
    for (int i = 0; i < count; ++i) {
        const QPointF p = FTransform.map(QPointF(points[i].X, points[i].Y));
        points[i] = TGPPointF(static_cast<float>(p.x()), static_cast<float>(p.y()));
    }
    return Ok;
}

// --- TGPGraphicsPath ------------------------------------------------------------------

TGPGraphicsPath::TGPGraphicsPath(TFillMode fillMode) : FFillMode(fillMode) {}

TStatus TGPGraphicsPath::Reset() {
    FPath = QPainterPath();
    FFigureOpen = false;
    FFillMode = FillModeAlternate;
    return FStatus = Ok;
}

TStatus TGPGraphicsPath::SetFillMode(TFillMode mode) {
    FFillMode = mode;
    return FStatus = Ok;
}

TStatus TGPGraphicsPath::StartFigure() {
    FFigureOpen = false;
    return FStatus = Ok;
}

TStatus TGPGraphicsPath::CloseFigure() {
    if (FFigureOpen) FPath.closeSubpath();
    FFigureOpen = false;
    return FStatus = Ok;
}

TStatus TGPGraphicsPath::CloseAllFigures() {
    QPainterPath closed;
    for (int i = 0; i < FPath.elementCount(); ++i) {
        const QPainterPath::Element e = FPath.elementAt(i);
        if (e.isMoveTo()) {
            if (i > 0) closed.closeSubpath();
            closed.moveTo(e);
        } else if (e.isLineTo()) {
            closed.lineTo(e);
        } else if (e.isCurveTo() && i + 2 < FPath.elementCount()) {
            closed.cubicTo(e, FPath.elementAt(i + 1), FPath.elementAt(i + 2));
            i += 2;
        }
    }
    if (!closed.isEmpty()) closed.closeSubpath();
    FPath = closed;
    FFigureOpen = false;
    return FStatus = Ok;
}

bool TGPGraphicsPath::StartSegment(const QPointF& start) {
    if (FFigureOpen && !FPath.isEmpty()) {
        if (FPath.currentPosition() != start) FPath.lineTo(start);
    } else {
        FPath.moveTo(start);
    }
    FFigureOpen = true;
    return true;
}

TStatus TGPGraphicsPath::AddLine(float x1, float y1, float x2, float y2) {
    StartSegment(QPointF(x1, y1));
    FPath.lineTo(x2, y2);
    return FStatus = Ok;
}

TStatus TGPGraphicsPath::AddLines(const TGPPointF* points, int count) {
    if (!points || count < 2) return FStatus = InvalidParameter;
    StartSegment(QPointF(points[0].X, points[0].Y));
    for (int i = 1; i < count; ++i)
        FPath.lineTo(points[i].X, points[i].Y);
    return FStatus = Ok;
}

TStatus TGPGraphicsPath::AddArc(float x, float y, float width, float height, float startAngle,
                                float sweepAngle) {
    if (width <= 0 || height <= 0) return FStatus = InvalidParameter;
    const QRectF r(x, y, width, height);
    // Qt counts angles counter-clockwise on screen, GDI+ clockwise.
    if (!FFigureOpen || FPath.isEmpty()) {
        FPath.arcMoveTo(r, -startAngle);
        FFigureOpen = true;
    }
    FPath.arcTo(r, -startAngle, -sweepAngle);
    return FStatus = Ok;
}

TStatus TGPGraphicsPath::AddBezier(const TGPPointF& p1, const TGPPointF& p2, const TGPPointF& p3,
                                   const TGPPointF& p4) {
    StartSegment(QPointF(p1.X, p1.Y));
    FPath.cubicTo(p2.X, p2.Y, p3.X, p3.Y, p4.X, p4.Y);
    return FStatus = Ok;
}

TStatus TGPGraphicsPath::AddRectangle(const TGPRectF& rect) {
    FPath.addRect(ToQRectF(rect));
    FFigureOpen = false;
    return FStatus = Ok;
}

TStatus TGPGraphicsPath::AddEllipse(const TGPRectF& rect) {
    FPath.addEllipse(ToQRectF(rect));
    FFigureOpen = false;
    return FStatus = Ok;
}

TStatus TGPGraphicsPath::AddPolygon(const TGPPointF* points, int count) {
    if (!points || count < 3) return FStatus = InvalidParameter;
    QPolygonF polygon;
    for (int i = 0; i < count; ++i)
        polygon << QPointF(points[i].X, points[i].Y);
    FPath.addPolygon(polygon);
    FPath.closeSubpath();
    FFigureOpen = false;
    return FStatus = Ok;
}

TStatus TGPGraphicsPath::AddPath(const TGPGraphicsPath& path, bool connect) {
    if (connect && FFigureOpen && !FPath.isEmpty())
        FPath.connectPath(path.FPath);
    else
        FPath.addPath(path.FPath);
    FFigureOpen = path.FFigureOpen;
    return FStatus = Ok;
}

TStatus TGPGraphicsPath::Transform(const TGPMatrix& matrix) {
    FPath = matrix.Transform().map(FPath);
    return FStatus = Ok;
}

TStatus TGPGraphicsPath::GetBounds(TGPRectF& bounds) const {
    bounds = ToGPRectF(FPath.boundingRect());
    return Ok;
}

bool TGPGraphicsPath::IsVisible(float x, float y) const {
    return Path().contains(QPointF(x + kEdgeNudge, y + kEdgeNudge));
}

std::unique_ptr<TGPGraphicsPath> TGPGraphicsPath::Clone() const {
    return std::make_unique<TGPGraphicsPath>(*this);
}

QPainterPath TGPGraphicsPath::Path() const {
    QPainterPath p = FPath;
    p.setFillRule(FFillMode == FillModeWinding ? Qt::WindingFill : Qt::OddEvenFill);
    return p;
}

// --- TGPRegion ------------------------------------------------------------------------------

TGPRegion::TGPRegion() : FInfinite(true) {}

TGPRegion::TGPRegion(const TGPRectF& rect) : FPath(RectPath(rect)), FInfinite(false) {}

TGPRegion::TGPRegion(const TGPRect& rect) : TGPRegion(TGPRectF(rect)) {}

TGPRegion::TGPRegion(const TGPGraphicsPath& path) : FPath(path.Path()), FInfinite(false) {}

TGPRegion::TGPRegion(const QPainterPath& path) : FPath(path), FInfinite(false) {}

QPainterPath TGPRegion::RectPath(const TGPRectF& rect) {
    QPainterPath p;
    if (rect.Width > 0 && rect.Height > 0) p.addRect(ToQRectF(rect));
    return p;
}

TStatus TGPRegion::MakeInfinite() {
    FInfinite = true;
    FPath = QPainterPath();
    return Ok;
}

TStatus TGPRegion::MakeEmpty() {
    FInfinite = false;
    FPath = QPainterPath();
    return Ok;
}

TStatus TGPRegion::Combine(const QPainterPath& path, TCombineMode mode) {
    if (FInfinite && (mode == CombineModeIntersect || mode == CombineModeReplace)) {
        FPath = path;
        FInfinite = false;
        return Ok;
    }
    if (FInfinite && mode == CombineModeUnion) return Ok;
    FPath = CombinePaths(Path(), path, mode);
    FInfinite = false;
    return Ok;
}

TStatus TGPRegion::Combine(const TGPRegion& region, TCombineMode mode) {
    if (region.FInfinite) {
        switch (mode) {
        case CombineModeIntersect:
            return Ok;
        case CombineModeUnion:
        case CombineModeReplace:
            return MakeInfinite();
        default:
            break;
        }
    }
    return Combine(region.Path(), mode);
}

TStatus TGPRegion::Translate(float dx, float dy) {
    if (!FInfinite) FPath.translate(dx, dy);
    return Ok;
}

TStatus TGPRegion::Transform(const TGPMatrix& matrix) {
    if (!FInfinite) FPath = matrix.Transform().map(FPath);
    return Ok;
}

TStatus TGPRegion::GetBounds(TGPRectF& bounds, const TGPGraphics*) const {
    bounds = FInfinite            ? TGPRectF(kInfiniteOrigin, kInfiniteOrigin, kInfiniteSize, kInfiniteSize)
             : IsEmptyPath(FPath) ? TGPRectF()
                                  : ToGPRectF(FPath.boundingRect());
    return Ok;
}

bool TGPRegion::IsEmpty(const TGPGraphics*) const {
    return !FInfinite && IsEmptyPath(FPath);
}

bool TGPRegion::IsInfinite(const TGPGraphics*) const {
    return FInfinite;
}

bool TGPRegion::IsVisible(float x, float y, const TGPGraphics*) const {
    return FInfinite || FPath.contains(QPointF(x + kEdgeNudge, y + kEdgeNudge));
}

bool TGPRegion::IsVisible(const TGPRectF& rect, const TGPGraphics*) const {
    return FInfinite || FPath.intersects(ToQRectF(rect));
}

bool TGPRegion::Equals(const TGPRegion& region, const TGPGraphics*) const {
    if (FInfinite || region.FInfinite) return FInfinite == region.FInfinite;
    return IsEmptyPath(FPath.subtracted(region.FPath)) && IsEmptyPath(region.FPath.subtracted(FPath));
}

QPainterPath TGPRegion::Path() const {
    return FInfinite ? InfinitePath() : FPath;
}

// --- Brushes and pens ---------------------------------------------------------------------------

QBrush TGPSolidBrush::ToQBrush(const QPointF&) const {
    return QBrush(ArgbToQColor(FColor));
}

TGPLinearGradientBrush::TGPLinearGradientBrush(const TGPRectF& rect, ARGB color1, ARGB color2,
                                               TLinearGradientMode mode)
    : FRect(rect), FColors{color1, color2} {
    const QRectF r = ToQRectF(rect);
    switch (mode) {
    case LinearGradientModeHorizontal:
        FStart = r.topLeft();
        FEnd = r.topRight();
        break;
    case LinearGradientModeVertical:
        FStart = r.topLeft();
        FEnd = r.bottomLeft();
        break;
    case LinearGradientModeForwardDiagonal:
        FStart = r.topLeft();
        FEnd = r.bottomRight();
        break;
    case LinearGradientModeBackwardDiagonal:
        FStart = r.topRight();
        FEnd = r.bottomLeft();
        break;
    }
    if (rect.Width <= 0 || rect.Height <= 0) FStatus = InvalidParameter;
}

TGPLinearGradientBrush::TGPLinearGradientBrush(const TGPPointF& point1, const TGPPointF& point2, ARGB color1,
                                               ARGB color2)
    : FStart(point1.X, point1.Y), FEnd(point2.X, point2.Y), FColors{color1, color2} {
    FRect = ToGPRectF(QRectF(FStart, FEnd).normalized());
    if (FStart == FEnd) FStatus = InvalidParameter;
}

TStatus TGPLinearGradientBrush::SetLinearColors(ARGB color1, ARGB color2) {
    FColors[0] = color1;
    FColors[1] = color2;
    return FStatus = Ok;
}

TStatus TGPLinearGradientBrush::GetLinearColors(ARGB colors[2]) const {
    colors[0] = FColors[0];
    colors[1] = FColors[1];
    return Ok;
}

TStatus TGPLinearGradientBrush::SetInterpolationColors(const ARGB* colors, const float* positions,
                                                       int count) {
    if (!colors || !positions || count < 2) return FStatus = InvalidParameter;
    FPresetColors.assign(colors, colors + count);
    FPresetPositions.assign(positions, positions + count);
    return FStatus = Ok;
}

TStatus TGPLinearGradientBrush::SetWrapMode(TWrapMode mode) {
    FWrapMode = mode;
    return FStatus = Ok;
}

TStatus TGPLinearGradientBrush::GetRectangle(TGPRectF& rect) const {
    rect = FRect;
    return Ok;
}

QBrush TGPLinearGradientBrush::ToQBrush(const QPointF& sampleShift) const {
    QLinearGradient g(FStart + sampleShift, FEnd + sampleShift);
    if (FPresetColors.size() >= 2) {
        for (size_t i = 0; i < FPresetColors.size(); ++i)
            g.setColorAt(std::clamp<qreal>(FPresetPositions[i], 0, 1), ArgbToQColor(FPresetColors[i]));
    } else {
        g.setColorAt(0, ArgbToQColor(FColors[0]));
        g.setColorAt(1, ArgbToQColor(FColors[1]));
    }
    g.setSpread(FWrapMode == WrapModeTile    ? QGradient::RepeatSpread
                : FWrapMode == WrapModeClamp ? QGradient::PadSpread
                                             : QGradient::ReflectSpread);
    return QBrush(g);
}

TGPPen::TGPPen(ARGB color, float width) : FBrush(std::make_unique<TGPSolidBrush>(color)), FWidth(width) {}

TGPPen::TGPPen(const TGPBrush& brush, float width) : FBrush(brush.Clone()), FWidth(width) {}

TStatus TGPPen::SetColor(ARGB color) {
    FBrush = std::make_unique<TGPSolidBrush>(color);
    return Ok;
}

TStatus TGPPen::GetColor(ARGB& color) const {
    const auto* solid = dynamic_cast<const TGPSolidBrush*>(FBrush.get());
    if (!solid) return WrongState;
    return solid->GetColor(color);
}

TStatus TGPPen::SetBrush(const TGPBrush& brush) {
    FBrush = brush.Clone();
    return Ok;
}

TStatus TGPPen::SetWidth(float width) {
    FWidth = width;
    return Ok;
}

TStatus TGPPen::SetAlignment(TPenAlignment alignment) {
    FAlignment = alignment;
    return Ok;
}

TStatus TGPPen::SetDashStyle(TDashStyle style) {
    FDashStyle = style;
    return Ok;
}

std::unique_ptr<TGPPen> TGPPen::Clone() const {
    auto copy = std::make_unique<TGPPen>(*FBrush, FWidth);
    copy->FAlignment = FAlignment;
    copy->FDashStyle = FDashStyle;
    return copy;
}

QPen TGPPen::ToQPen(const QPointF& sampleShift) const {
    Qt::PenStyle style = Qt::SolidLine;
    switch (FDashStyle) {
    case DashStyleDash:
        style = Qt::DashLine;
        break;
    case DashStyleDot:
        style = Qt::DotLine;
        break;
    case DashStyleDashDot:
        style = Qt::DashDotLine;
        break;
    case DashStyleDashDotDot:
        style = Qt::DashDotDotLine;
        break;
    default:
        break;
    }
    return QPen(FBrush->ToQBrush(sampleShift), std::max(FWidth, 1.0f), style, Qt::FlatCap, Qt::MiterJoin);
}

// --- Fonts and formats -----------------------------------------------------------------------------

TGPFontFamily::TGPFontFamily(const std::string& name)
    : FName(name), FStatus(name.empty() ? FontFamilyNotFound : Ok) {}

TStatus TGPFontFamily::GetFamilyName(std::string& name) const {
    name = FName;
    return FStatus;
}

TGPFont::TGPFont(const std::string& familyName, float emSize, TGPFontStyle style, TUnit unit)
    : FFamily(familyName), FSize(emSize), FStyle(style), FUnit(unit) {
    Build();
}

TGPFont::TGPFont(const TGPFontFamily& family, float emSize, TGPFontStyle style, TUnit unit)
    : FFamily(family.Name()), FSize(emSize), FStyle(style), FUnit(unit) {
    if (!family.IsAvailable()) FStatus = FontFamilyNotFound;
    Build();
}

TGPFont::TGPFont(const TDC*, const TLogFont& logFont)
    : FFamily(logFont.lfFaceName), FSize(static_cast<float>(LogFontPixelSize(logFont))), FUnit(UnitPixel) {
    FStyle = (logFont.lfWeight >= 600 ? FontStyleBold : 0) | (logFont.lfItalic ? FontStyleItalic : 0) |
             (logFont.lfUnderline ? FontStyleUnderline : 0) | (logFont.lfStrikeOut ? FontStyleStrikeout : 0);
    FPixelSize = FSize;
    FFont = LogFontToQFont(logFont);
}

void TGPFont::Build() {
    if (FSize <= 0) FStatus = InvalidParameter;
    FPixelSize = static_cast<float>(UnitToPixels(FUnit, FSize));
    FFont = MakeLayerFont(FFamily, FPixelSize, FStyle);
}

TStatus TGPFont::GetFamily(TGPFontFamily& family) const {
    family = TGPFontFamily(FFamily);
    return family.GetLastStatus();
}

float TGPFont::GetHeight(const TGPGraphics*) const {
    return static_cast<float>(QFontMetricsF(FFont).lineSpacing());
}

TGPStringFormat::TGPStringFormat(TStringFormatFlags flags, int) : FFlags(flags) {}

const TGPStringFormat& TGPStringFormat::GenericDefault() {
    static const TGPStringFormat format;
    return format;
}

const TGPStringFormat& TGPStringFormat::GenericTypographic() {
    static const TGPStringFormat format = [] {
        TGPStringFormat f(StringFormatFlagsLineLimit | StringFormatFlagsNoClip |
                          StringFormatFlagsNoFitBlackBox);
        f.FTrimming = StringTrimmingNone;
        f.FTypographic = true;
        return f;
    }();
    return format;
}

TStatus TGPStringFormat::SetFormatFlags(TStringFormatFlags flags) {
    FFlags = flags;
    return Ok;
}

TStatus TGPStringFormat::SetAlignment(TStringAlignment align) {
    FAlign = align;
    return Ok;
}

TStatus TGPStringFormat::SetLineAlignment(TStringAlignment align) {
    FLineAlign = align;
    return Ok;
}

TStatus TGPStringFormat::SetTrimming(TStringTrimming trimming) {
    FTrimming = trimming;
    return Ok;
}

TStatus TGPStringFormat::SetHotkeyPrefix(THotkeyPrefix prefix) {
    FHotkeyPrefix = prefix;
    return Ok;
}

TStatus TGPStringFormat::SetMeasurableCharacterRanges(int count, const TCharacterRange* ranges) {
    if (count < 0 || (count > 0 && !ranges)) return InvalidParameter;
    FRanges.assign(ranges, ranges + count);
    return Ok;
}

TStatus TGPStringFormat::SetMeasurableCharacterRanges(const std::vector<TCharacterRange>& ranges) {
    FRanges = ranges;
    return Ok;
}

// --- TGPGraphics --------------------------------------------------------------------------------------

// While a fill or stroke is drawn anti-aliased, device space moves by half
// a pixel so that integer coordinates fall on pixel centres as in GDI+.
class TGPGraphics::TSampleScope {
public:
    TSampleScope(TGPGraphics& g, bool shift) : FGraphics(g), FShift(shift) {
        if (FShift) g.FPainter->setWorldTransform(g.FWorld * g.FBase * QTransform::fromTranslate(0.5, 0.5));
    }
    ~TSampleScope() {
        if (FShift) FGraphics.ApplyTransform();
    }
    TSampleScope(const TSampleScope&) = delete;
    TSampleScope& operator=(const TSampleScope&) = delete;

private:
    TGPGraphics& FGraphics;
    bool FShift;
};

TGPGraphics::TGPGraphics(QPainter& painter) {
    Init(&painter);
}

TGPGraphics::TGPGraphics(TDC& dc) {
    Init(&dc.Painter());
}

TGPGraphics::TGPGraphics(TGPImage& image) {
    QImage& target = image.PaintTarget();
    if (target.isNull()) {
        FStatus = InvalidParameter;
        target = QImage(1, 1, QImage::Format_ARGB32);
        target.fill(0);
    }
    FOwnedPainter = std::make_unique<QPainter>(&target);
    Init(FOwnedPainter.get());
}

std::unique_ptr<TGPGraphics> TGPGraphics::FromImage(TGPImage* image) {
    return image ? std::make_unique<TGPGraphics>(*image) : nullptr;
}

std::unique_ptr<TGPGraphics> TGPGraphics::FromHDC(TDC* dc) {
    return dc ? std::make_unique<TGPGraphics>(*dc) : nullptr;
}

void TGPGraphics::Init(QPainter* painter) {
    FPainter = painter;
    FPainter->save();
    FBase = FPainter->worldTransform();
    if (FPainter->hasClipping()) {
        FHasBaseClip = true;
        FBaseClip = FBase.map(FPainter->clipPath());
    }
    ApplyModes();
}

TGPGraphics::~TGPGraphics() {
    if (FHdc) ReleaseHDC(FHdc.get());
    for (size_t i = 0; i < FStates.size(); ++i)
        FPainter->restore();
    FPainter->restore();
    if (FOwnedPainter) FOwnedPainter->end();
}

void TGPGraphics::ApplyTransform() {
    FPainter->setWorldTransform(FWorld * FBase);
}

void TGPGraphics::ApplyModes() {
    const bool aa = FSmoothing == SmoothingModeAntiAlias || FSmoothing == SmoothingModeHighQuality;
    FPainter->setRenderHint(QPainter::Antialiasing, aa);
    FPainter->setRenderHint(QPainter::TextAntialiasing,
                            FTextHint != TextRenderingHintSingleBitPerPixel &&
                                FTextHint != TextRenderingHintSingleBitPerPixelGridFit);
    FPainter->setCompositionMode(FCompositing == CompositingModeSourceCopy
                                     ? QPainter::CompositionMode_Source
                                     : QPainter::CompositionMode_SourceOver);
}

bool TGPGraphics::HalfPixelSampling() const {
    const bool aa = FSmoothing == SmoothingModeAntiAlias || FSmoothing == SmoothingModeHighQuality;
    return aa && FPixelOffset != PixelOffsetModeHalf && FPixelOffset != PixelOffsetModeHighQuality;
}

QPointF TGPGraphics::SampleShift() const {
    if (FPixelOffset == PixelOffsetModeHalf || FPixelOffset == PixelOffsetModeHighQuality) return {};
    const QTransform inv = (FWorld * FBase).inverted();
    return inv.map(QPointF(0.5, 0.5)) - inv.map(QPointF(0, 0));
}

TGraphicsState TGPGraphics::Save() {
    FPainter->save();
    const TGraphicsState id = FNextState++;
    FStates.push_back({id, FWorld, FSmoothing, FInterpolation, FPixelOffset, FTextHint, FCompositing});
    return id;
}

TStatus TGPGraphics::Restore(TGraphicsState state) {
    auto it =
        std::find_if(FStates.begin(), FStates.end(), [state](const TSavedState& s) { return s.id == state; });
    if (it == FStates.end()) return FStatus = Ok;
    const TSavedState saved = *it;
    const size_t keep = static_cast<size_t>(it - FStates.begin());
    while (FStates.size() > keep) {
        FPainter->restore();
        FStates.pop_back();
    }
    FWorld = saved.world;
    FSmoothing = saved.smoothing;
    FInterpolation = saved.interpolation;
    FPixelOffset = saved.pixelOffset;
    FTextHint = saved.textHint;
    FCompositing = saved.compositing;
    ApplyTransform();
    ApplyModes();
    return FStatus = Ok;
}

TStatus TGPGraphics::TranslateTransform(float dx, float dy, TMatrixOrder order) {
    return MultiplyTransform(TGPMatrix(QTransform::fromTranslate(dx, dy)), order);
}

TStatus TGPGraphics::ScaleTransform(float sx, float sy, TMatrixOrder order) {
    return MultiplyTransform(TGPMatrix(QTransform::fromScale(sx, sy)), order);
}

TStatus TGPGraphics::RotateTransform(float angle, TMatrixOrder order) {
    return MultiplyTransform(TGPMatrix(QTransform().rotate(angle)), order);
}

TStatus TGPGraphics::MultiplyTransform(const TGPMatrix& matrix, TMatrixOrder order) {
    FWorld = order == MatrixOrderPrepend ? matrix.Transform() * FWorld : FWorld * matrix.Transform();
    ApplyTransform();
    return FStatus = Ok;
}

TStatus TGPGraphics::ResetTransform() {
    FWorld.reset();
    ApplyTransform();
    return FStatus = Ok;
}

TStatus TGPGraphics::SetTransform(const TGPMatrix& matrix) {
    FWorld = matrix.Transform();
    ApplyTransform();
    return FStatus = Ok;
}

TStatus TGPGraphics::GetTransform(TGPMatrix& matrix) const {
    matrix = TGPMatrix(FWorld);
    return Ok;
}

TStatus TGPGraphics::CombineClip(const QPainterPath& path, TCombineMode mode) {
    if (mode == CombineModeReplace) {
        FPainter->setClipPath(path, Qt::ReplaceClip);
    } else if (mode == CombineModeIntersect) {
        FPainter->setClipPath(path, FPainter->hasClipping() ? Qt::IntersectClip : Qt::ReplaceClip);
    } else {
        const QPainterPath current = FPainter->hasClipping() ? FPainter->clipPath() : InfinitePath();
        FPainter->setClipPath(CombinePaths(current, path, mode), Qt::ReplaceClip);
    }
    // The clip of the DC the graphics was made on always stays.
    if (FHasBaseClip && mode != CombineModeIntersect) {
        FPainter->setWorldTransform(QTransform());
        FPainter->setClipPath(FBaseClip, Qt::IntersectClip);
        ApplyTransform();
    }
    return FStatus = Ok;
}

TStatus TGPGraphics::SetClip(const TGPRectF& rect, TCombineMode mode) {
    if (mode == CombineModeReplace || mode == CombineModeIntersect) {
        const QRectF r = ToQRectF(rect);
        FPainter->setClipRect(r, mode == CombineModeIntersect && FPainter->hasClipping() ? Qt::IntersectClip
                                                                                         : Qt::ReplaceClip);
        if (mode == CombineModeReplace && FHasBaseClip) {
            FPainter->setWorldTransform(QTransform());
            FPainter->setClipPath(FBaseClip, Qt::IntersectClip);
            ApplyTransform();
        }
        return FStatus = Ok;
    }
    return CombineClip(TGPRegion::RectPath(rect), mode);
}

TStatus TGPGraphics::SetClip(const TGPRegion& region, TCombineMode mode) {
    if (region.IsInfinite()) {
        if (mode == CombineModeReplace) return ResetClip();
        if (mode == CombineModeIntersect) return FStatus = Ok;
    }
    return CombineClip(region.Path(), mode);
}

TStatus TGPGraphics::SetClip(const TGPGraphicsPath& path, TCombineMode mode) {
    return CombineClip(path.Path(), mode);
}

TStatus TGPGraphics::ResetClip() {
    if (FHasBaseClip) {
        FPainter->setWorldTransform(QTransform());
        FPainter->setClipPath(FBaseClip, Qt::ReplaceClip);
        ApplyTransform();
    } else {
        FPainter->setClipping(false);
    }
    return FStatus = Ok;
}

TStatus TGPGraphics::TranslateClip(float dx, float dy) {
    if (!FPainter->hasClipping()) return FStatus = Ok;
    FPainter->setClipPath(FPainter->clipPath().translated(dx, dy), Qt::ReplaceClip);
    return FStatus = Ok;
}

TStatus TGPGraphics::GetClip(TGPRegion& region) const {
    region = FPainter->hasClipping() ? TGPRegion(FPainter->clipPath()) : TGPRegion();
    return Ok;
}

TStatus TGPGraphics::GetClipBounds(TGPRectF& rect) const {
    rect = FPainter->hasClipping() ? ToGPRectF(FPainter->clipBoundingRect())
                                   : TGPRectF(kInfiniteOrigin, kInfiniteOrigin, kInfiniteSize, kInfiniteSize);
    return Ok;
}

TStatus TGPGraphics::GetVisibleClipBounds(TGPRectF& rect) const {
    const QPaintDevice* device = FPainter->device();
    QRectF visible = (FWorld * FBase).inverted().mapRect(QRectF(0, 0, device->width(), device->height()));
    if (FPainter->hasClipping()) visible = visible.intersected(FPainter->clipBoundingRect());
    rect = ToGPRectF(visible);
    return Ok;
}

bool TGPGraphics::IsClipEmpty() const {
    return FPainter->hasClipping() && IsEmptyPath(FPainter->clipPath());
}

bool TGPGraphics::IsVisible(const TGPRectF& rect) const {
    TGPRectF visible;
    GetVisibleClipBounds(visible);
    const QRectF r = ToQRectF(rect);
    if (!ToQRectF(visible).intersects(r)) return false;
    return !FPainter->hasClipping() || FPainter->clipPath().intersects(r);
}

bool TGPGraphics::IsVisible(float x, float y) const {
    TGPRectF visible;
    GetVisibleClipBounds(visible);
    if (!ToQRectF(visible).contains(QPointF(x, y))) return false;
    return !FPainter->hasClipping() || FPainter->clipPath().contains(QPointF(x + kEdgeNudge, y + kEdgeNudge));
}

TStatus TGPGraphics::SetSmoothingMode(TSmoothingMode mode) {
    if (mode == SmoothingModeInvalid) return FStatus = InvalidParameter;
    FSmoothing = mode;
    ApplyModes();
    return FStatus = Ok;
}

TStatus TGPGraphics::SetInterpolationMode(TInterpolationMode mode) {
    if (mode == InterpolationModeInvalid) return FStatus = InvalidParameter;
    FInterpolation = mode;
    return FStatus = Ok;
}

TStatus TGPGraphics::SetPixelOffsetMode(TPixelOffsetMode mode) {
    if (mode == PixelOffsetModeInvalid) return FStatus = InvalidParameter;
    FPixelOffset = mode;
    return FStatus = Ok;
}

TStatus TGPGraphics::SetTextRenderingHint(TTextRenderingHint hint) {
    FTextHint = hint;
    ApplyModes();
    return FStatus = Ok;
}

TStatus TGPGraphics::SetCompositingMode(TCompositingMode mode) {
    FCompositing = mode;
    ApplyModes();
    return FStatus = Ok;
}

TStatus TGPGraphics::SetCompositingQuality(TCompositingQuality) {
    return FStatus = Ok;
}

TStatus TGPGraphics::Clear(ARGB color) {
    FPainter->save();
    FPainter->setWorldTransform(QTransform());
    FPainter->setCompositionMode(QPainter::CompositionMode_Source);
    const QPaintDevice* device = FPainter->device();
    FPainter->fillRect(QRect(0, 0, device->width(), device->height()), ArgbToQColor(color));
    FPainter->restore();
    return FStatus = Ok;
}

TStatus TGPGraphics::DrawImagePart(const TGPImage* image, const QRectF& destIn, const QRectF& srcIn,
                                   const TGPImageAttributes* attributes) {
    if (!image || image->Image().isNull()) return FStatus = InvalidParameter;
    if (destIn.width() == 0 || destIn.height() == 0 || srcIn.width() <= 0 || srcIn.height() <= 0)
        return FStatus = Ok;
    const QImage& img = image->Image();
    // Only the part of the source that lies in the image is drawn, into the
    // matching part of the destination.
    const QRectF src = srcIn.intersected(QRectF(img.rect()));
    if (src.isEmpty()) return FStatus = Ok;
    const qreal sx = destIn.width() / srcIn.width(), sy = destIn.height() / srcIn.height();
    QRectF dest(destIn.x() + (src.x() - srcIn.x()) * sx, destIn.y() + (src.y() - srcIn.y()) * sy,
                src.width() * sx, src.height() * sy);
    const bool flipX = dest.width() < 0, flipY = dest.height() < 0;
    dest = dest.normalized();
    const bool scaled = std::abs(dest.width() - src.width()) > 1e-6 ||
                        std::abs(dest.height() - src.height()) > 1e-6 ||
                        (FWorld * FBase).type() > QTransform::TxTranslate;
    const bool adjust = attributes && !attributes->IsIdentity();
    QImage piece;
    QRectF pieceSrc = src;
    // A scaled part is cut out first, so that smoothing never reaches the
    // pixels around it; adjusted pixels need a copy anyway.
    // A scaled draw of a whole ARGB image needs no cut: the copy would be the
    // image itself.
    const bool whole =
        !adjust && !flipX && !flipY && img.format() == QImage::Format_ARGB32 && src == QRectF(img.rect());
    if (adjust || ((scaled || flipX || flipY) && !whole && IsAligned(src))) {
        const QRect cut = src.toAlignedRect();
        piece = img.copy(cut).convertToFormat(QImage::Format_ARGB32);
        pieceSrc = src.translated(-cut.topLeft());
        if (adjust) attributes->Apply(piece);
        if (flipX || flipY) piece = piece.mirrored(flipX, flipY);
    }
    const bool smooth = scaled && FInterpolation != InterpolationModeNearestNeighbor;
    FPainter->setRenderHint(QPainter::SmoothPixmapTransform, smooth);
    FPainter->drawImage(dest, piece.isNull() ? img : piece, pieceSrc);
    FPainter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    return FStatus = Ok;
}

TStatus TGPGraphics::DrawImage(const TGPImage* image, float x, float y) {
    if (!image) return FStatus = InvalidParameter;
    const QRectF full(0, 0, image->GetWidth(), image->GetHeight());
    return DrawImagePart(image, QRectF(x, y, full.width(), full.height()), full, nullptr);
}

TStatus TGPGraphics::DrawImage(const TGPImage* image, float x, float y, float width, float height) {
    if (!image) return FStatus = InvalidParameter;
    return DrawImagePart(image, QRectF(x, y, width, height),
                         QRectF(0, 0, image->GetWidth(), image->GetHeight()), nullptr);
}

TStatus TGPGraphics::DrawImage(const TGPImage* image, const TGPRectF& dest) {
    return DrawImage(image, dest.X, dest.Y, dest.Width, dest.Height);
}

TStatus TGPGraphics::DrawImage(const TGPImage* image, const TGPRectF& dest, float srcX, float srcY,
                               float srcWidth, float srcHeight, TUnit srcUnit,
                               const TGPImageAttributes* attributes) {
    if (srcUnit != UnitPixel) return FStatus = NotImplemented;
    return DrawImagePart(image, ToQRectF(dest), QRectF(srcX, srcY, srcWidth, srcHeight), attributes);
}

TStatus TGPGraphics::DrawImage(const TGPImage* image, float x, float y, float srcX, float srcY,
                               float srcWidth, float srcHeight, TUnit srcUnit) {
    if (srcUnit != UnitPixel) return FStatus = NotImplemented;
    return DrawImagePart(image, QRectF(x, y, srcWidth, srcHeight), QRectF(srcX, srcY, srcWidth, srcHeight),
                         nullptr);
}

TStatus TGPGraphics::FillQPath(const TGPBrush& brush, const QPainterPath& path) {
    const bool shift = HalfPixelSampling();
    const QBrush b = brush.ToQBrush(shift ? QPointF() : SampleShift());
    TSampleScope scope(*this, shift);
    FPainter->fillPath(path, b);
    return FStatus = Ok;
}

TStatus TGPGraphics::StrokeQPath(const TGPPen& pen, const QPainterPath& path) {
    const bool shift = HalfPixelSampling();
    const QPen p = pen.ToQPen(shift ? QPointF() : SampleShift());
    TSampleScope scope(*this, shift);
    // Only the pen and the brush change: they are put back, which costs far
    // less than saving the painter's whole state for every line.
    const QPen oldPen = FPainter->pen();
    const QBrush oldBrush = FPainter->brush();
    FPainter->setPen(p);
    FPainter->setBrush(Qt::NoBrush);
    FPainter->drawPath(path);
    FPainter->setPen(oldPen);
    FPainter->setBrush(oldBrush);
    return FStatus = Ok;
}

TStatus TGPGraphics::FillRectangle(const TGPBrush& brush, const TGPRectF& rect) {
    if (rect.Width <= 0 || rect.Height <= 0) return FStatus = Ok;
    const bool shift = HalfPixelSampling();
    const QBrush b = brush.ToQBrush(shift ? QPointF() : SampleShift());
    TSampleScope scope(*this, shift);
    FPainter->fillRect(ToQRectF(rect), b);
    return FStatus = Ok;
}

TStatus TGPGraphics::FillEllipse(const TGPBrush& brush, const TGPRectF& rect) {
    QPainterPath p;
    p.addEllipse(ToQRectF(rect));
    return FillQPath(brush, p);
}

TStatus TGPGraphics::FillPolygon(const TGPBrush& brush, const TGPPointF* points, int count) {
    TGPGraphicsPath path;
    if (path.AddPolygon(points, count) != Ok) return FStatus = InvalidParameter;
    return FillQPath(brush, path.Path());
}

TStatus TGPGraphics::FillPath(const TGPBrush& brush, const TGPGraphicsPath& path) {
    return FillQPath(brush, path.Path());
}

TStatus TGPGraphics::FillRegion(const TGPBrush& brush, const TGPRegion& region) {
    return FillQPath(brush, region.Path());
}

TStatus TGPGraphics::DrawLine(const TGPPen& pen, float x1, float y1, float x2, float y2) {
    QPainterPath p;
    p.moveTo(x1, y1);
    p.lineTo(x2, y2);
    return StrokeQPath(pen, p);
}

TStatus TGPGraphics::DrawLines(const TGPPen& pen, const TGPPointF* points, int count) {
    TGPGraphicsPath path;
    if (path.AddLines(points, count) != Ok) return FStatus = InvalidParameter;
    return StrokeQPath(pen, path.Path());
}

TStatus TGPGraphics::DrawRectangle(const TGPPen& pen, const TGPRectF& rect) {
    QRectF r = ToQRectF(rect);
    // An inset pen lies inside the rectangle; one pixel wide it is drawn centred, as GDI+ does.
    const qreal w = pen.GetWidth();
    if (pen.GetAlignment() == PenAlignmentInset && w > 1) r.adjust(w / 2, w / 2, -w / 2, -w / 2);
    QPainterPath p;
    p.addRect(r);
    return StrokeQPath(pen, p);
}

TStatus TGPGraphics::DrawEllipse(const TGPPen& pen, const TGPRectF& rect) {
    QPainterPath p;
    p.addEllipse(ToQRectF(rect));
    return StrokeQPath(pen, p);
}

TStatus TGPGraphics::DrawArc(const TGPPen& pen, const TGPRectF& rect, float startAngle, float sweepAngle) {
    TGPGraphicsPath path;
    if (path.AddArc(rect, startAngle, sweepAngle) != Ok) return FStatus = InvalidParameter;
    return StrokeQPath(pen, path.Path());
}

TStatus TGPGraphics::DrawPolygon(const TGPPen& pen, const TGPPointF* points, int count) {
    TGPGraphicsPath path;
    if (path.AddPolygon(points, count) != Ok) return FStatus = InvalidParameter;
    return StrokeQPath(pen, path.Path());
}

TStatus TGPGraphics::DrawPath(const TGPPen& pen, const TGPGraphicsPath& path) {
    return StrokeQPath(pen, path.Path());
}

TStatus TGPGraphics::DrawString(const std::string& text, const TGPFont& font, const TGPRectF& layout,
                                const TGPStringFormat* format, const TGPBrush& brush) {
    if (text.empty()) return FStatus = Ok;
    QFont qfont = font.QtFont();
    if (FTextHint == TextRenderingHintSingleBitPerPixel ||
        FTextHint == TextRenderingHintSingleBitPerPixelGridFit)
        qfont.setStyleStrategy(QFont::NoAntialias);
    const TextLayout::TFormat f = ToLayoutFormat(format);
    const QRectF box = ToQRectF(layout);
    const TextLayout::TResult laid = TextLayout::Layout(QString::fromStdString(text), qfont, box, f);
    TextLayout::Draw(*FPainter, laid, qfont, box, f, brush.ToQBrush(SampleShift()));
    return FStatus = Ok;
}

TStatus TGPGraphics::DrawString(const std::string& text, const TGPFont& font, const TGPPointF& origin,
                                const TGPStringFormat* format, const TGPBrush& brush) {
    return DrawString(text, font, TGPRectF(origin.X, origin.Y, 0, 0), format, brush);
}

TStatus TGPGraphics::MeasureString(const std::string& text, const TGPFont& font, const TGPRectF& layout,
                                   const TGPStringFormat* format, TGPRectF& bounds, int* codepointsFitted,
                                   int* linesFilled) const {
    if (text.empty()) {
        bounds = TGPRectF(layout.X, layout.Y, 0, 0);
        if (codepointsFitted) *codepointsFitted = 0;
        if (linesFilled) *linesFilled = 0;
        return FStatus = Ok;
    }
    const TextLayout::TResult laid = TextLayout::Layout(QString::fromStdString(text), font.QtFont(),
                                                        ToQRectF(layout), ToLayoutFormat(format));
    bounds = ToGPRectF(laid.bounds);
    if (codepointsFitted) *codepointsFitted = laid.codepointsFitted;
    if (linesFilled) *linesFilled = static_cast<int>(laid.lines.size());
    return FStatus = Ok;
}

TStatus TGPGraphics::MeasureString(const std::string& text, const TGPFont& font, const TGPPointF& origin,
                                   const TGPStringFormat* format, TGPRectF& bounds) const {
    return MeasureString(text, font, TGPRectF(origin.X, origin.Y, 0, 0), format, bounds);
}

TStatus TGPGraphics::MeasureCharacterRanges(const std::string& text, const TGPFont& font,
                                            const TGPRectF& layout, const TGPStringFormat& format,
                                            std::vector<TGPRegion>& regions) const {
    regions.clear();
    const TextLayout::TResult laid = TextLayout::Layout(QString::fromStdString(text), font.QtFont(),
                                                        ToQRectF(layout), ToLayoutFormat(&format));
    for (const TCharacterRange& range : format.MeasurableCharacterRanges()) {
        TGPRegion region;
        region.MakeEmpty();
        for (const QRectF& r : TextLayout::RangeRects(laid, range.First, range.Length))
            region.Union(ToGPRectF(r));
        regions.push_back(region);
    }
    return FStatus = Ok;
}

TDC* TGPGraphics::GetHDC() {
    if (FHdc) return nullptr;
    FPainter->save();
    FHdc = std::make_unique<TDC>(*FPainter, FBase);
    return FHdc.get();
}

void TGPGraphics::ReleaseHDC(TDC* dc) {
    if (!FHdc || dc != FHdc.get()) return;
    FHdc.reset();
    FPainter->restore();
    ApplyTransform();
    ApplyModes();
}

} // namespace Platform
