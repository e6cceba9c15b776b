#include "Platform/Gdip/Gdi.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "Platform/Base/Text.h"
#include "Platform/Gdip/FontMap.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Gdip/TextLayout.h"

namespace Platform {

namespace {

constexpr size_t kMaxFaceNameLength = 31;
// The em height of a logical font whose height is 0 ("a reasonable default").
constexpr double kDefaultFontPixels = 12.0;

QColor ToQColor(COLORREF c) {
    return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
}

QRect ToQRect(const TRect& r) {
    return QRect(r.Left, r.Top, r.Width(), r.Height());
}

int RegionKind(const QRegion& r) {
    if (r.isEmpty()) return NULLREGION;
    return r.rectCount() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

} // namespace

// --- Logical fonts ---------------------------------------------------------------

std::optional<TLogFont> CreateFontIndirect(const TLogFont& logFont) {
    if (Utf16Length(logFont.lfFaceName) > kMaxFaceNameLength) return std::nullopt;
    return logFont;
}

double LogFontPixelSize(const TLogFont& f) {
    if (f.lfHeight < 0) return -static_cast<double>(f.lfHeight);
    if (f.lfHeight == 0) return kDefaultFontPixels;
    // A cell height: the em is the cell less the internal leading.
    QFont probe = MakeLayerFont(f.lfFaceName, 100, 0);
    const QFontMetricsF fm(probe);
    const double cell = fm.ascent() + fm.descent();
    return cell > 0 ? f.lfHeight * 100.0 / cell : f.lfHeight;
}

QFont LogFontToQFont(const TLogFont& f) {
    int style = 0;
    if (f.lfWeight >= 600) style |= 1;
    if (f.lfItalic) style |= 2;
    if (f.lfUnderline) style |= 4;
    if (f.lfStrikeOut) style |= 8;
    QFont font = MakeLayerFont(f.lfFaceName, LogFontPixelSize(f), style);
    if (f.lfWeight > 0) font.setWeight(static_cast<QFont::Weight>(std::clamp(f.lfWeight, 100, 900)));
    return font;
}

// --- Regions ---------------------------------------------------------------------

TRgn::TRgn(const TRect& rect) {
    if (!rect.IsEmpty()) FRegion = QRegion(ToQRect(rect));
}

int TRgn::Combine(const TRgn& a, const TRgn& b, int mode) {
    switch (mode) {
    case RGN_AND:
        FRegion = a.FRegion.intersected(b.FRegion);
        break;
    case RGN_OR:
        FRegion = a.FRegion.united(b.FRegion);
        break;
    case RGN_XOR:
        FRegion = a.FRegion.xored(b.FRegion);
        break;
    case RGN_DIFF:
        FRegion = a.FRegion.subtracted(b.FRegion);
        break;
    case RGN_COPY:
        FRegion = a.FRegion;
        break;
    default:
        return RGN_ERROR;
    }
    return Kind();
}

int TRgn::Offset(int dx, int dy) {
    FRegion.translate(dx, dy);
    return Kind();
}

int TRgn::GetBox(TRect& box) const {
    const QRect r = FRegion.boundingRect();
    box = FRegion.isEmpty() ? TRect() : TRect(r.left(), r.top(), r.left() + r.width(), r.top() + r.height());
    return Kind();
}

int TRgn::Kind() const {
    return RegionKind(FRegion);
}

// --- TRgnBuilder ----------------------------------------------------------------

void TRgnBuilder::AddRun(int y, int left, int right) {
    if (right <= left) return;
    if (FOutOfOrder) {
        FSlow = FSlow.united(QRect(left, y, right - left, 1));
        return;
    }
    if (FRowOpen && y == FRowY) {
        QRect& last = FRects.back();
        if (left < last.x() + last.width()) {
            FOutOfOrder = true;
        } else if (left == last.x() + last.width()) {
            last.setRight(right - 1); // runs that touch are one span
            return;
        }
    } else if (FRowOpen && y < FRowY) {
        FOutOfOrder = true;
    }
    if (FOutOfOrder) {
        // Everything taken so far goes into the slow region, then this run.
        CloseRow();
        SetBandHeights();
        QRegion taken;
        taken.setRects(FRects.data(), static_cast<int>(FRects.size()));
        FSlow = taken.united(QRect(left, y, right - left, 1));
        FRects.clear();
        FBands.clear();
        return;
    }
    if (!FRowOpen || y != FRowY) {
        CloseRow();
        FRowOpen = true;
        FRowY = y;
        FRowStart = FRects.size();
    }
    FRects.emplace_back(left, y, right - left, 1);
}

void TRgnBuilder::CloseRow() {
    if (!FRowOpen) return;
    FRowOpen = false;
    const size_t count = FRects.size() - FRowStart;
    if (!FBands.empty()) {
        TBand& last = FBands.back();
        // A row just below a band with the same spans makes the band taller.
        const auto sameSpan = [](const QRect& a, const QRect& b) {
            return a.x() == b.x() && a.width() == b.width();
        };
        if (last.bottom == FRowY && last.count == count &&
            std::equal(FRects.begin() + static_cast<ptrdiff_t>(last.first),
                       FRects.begin() + static_cast<ptrdiff_t>(last.first + count),
                       FRects.begin() + static_cast<ptrdiff_t>(FRowStart), sameSpan)) {
            ++last.bottom;
            FRects.resize(FRowStart);
            return;
        }
    }
    FBands.push_back({FRowY, FRowY + 1, FRowStart, count});
}

void TRgnBuilder::SetBandHeights() {
    // The rectangles of a band were made one row high; the band has grown since.
    for (const TBand& b : FBands)
        if (b.bottom - b.top > 1)
            for (size_t i = 0; i < b.count; ++i)
                FRects[b.first + i].setHeight(b.bottom - b.top);
}

TRgn TRgnBuilder::Finish() {
    if (FOutOfOrder) return TRgn(FSlow);
    CloseRow();
    SetBandHeights();
    QRegion region;
    if (!FRects.empty()) region.setRects(FRects.data(), static_cast<int>(FRects.size()));
    return TRgn(region);
}

// --- TDC -------------------------------------------------------------------------

TDC::TDC(QPainter& painter) : TDC(painter, painter.worldTransform()) {}

TDC::TDC(QPainter& painter, const QTransform& base) : FPainter(&painter), FBase(base) {
    FPainter->save();
    if (FPainter->device() && FPainter->device()->devType() == QInternal::Image)
        FImage = static_cast<QImage*>(FPainter->device());
    ApplyTransform();
}

TDC::TDC(int width, int height)
    : FOwnedImage(std::make_unique<QImage>(std::max(1, width), std::max(1, height),
                                           QImage::Format_ARGB32_Premultiplied)) {
    FOwnedImage->fill(0);
    FImage = FOwnedImage.get();
    FOwnedPainter = std::make_unique<QPainter>(FImage);
    FPainter = FOwnedPainter.get();
    FPainter->save();
}

TDC::TDC(QImage& image) : FImage(&image) {
    FOwnedPainter = std::make_unique<QPainter>(&image);
    FPainter = FOwnedPainter.get();
    FPainter->save();
}

TDC::~TDC() {
    for (size_t i = 0; i < FSaved.size(); ++i)
        FPainter->restore();
    FPainter->restore();
}

std::unique_ptr<TDC> TDC::CreateScreenDC() {
    return std::make_unique<TDC>(1, 1);
}

QTransform TDC::DeviceTransform() const {
    return QTransform::fromTranslate(FViewportOrg.X - FWindowOrg.X, FViewportOrg.Y - FWindowOrg.Y) * FBase;
}

void TDC::ApplyTransform() {
    FPainter->setWorldTransform(DeviceTransform());
}

TPoint TDC::LogicalToDevice(const TPoint& p) const {
    const QPointF d = DeviceTransform().map(QPointF(p.X, p.Y));
    return {static_cast<int>(std::lround(d.x())), static_cast<int>(std::lround(d.y()))};
}

QRect TDC::DeviceSurface() const {
    const QPaintDevice* device = FPainter->device();
    return device ? QRect(0, 0, device->width(), device->height()) : QRect();
}

int TDC::SaveDC() {
    FSaved.push_back({FWindowOrg, FViewportOrg, FFont, FTextColor, FBkColor, FBkMode});
    FPainter->save();
    return static_cast<int>(FSaved.size());
}

bool TDC::RestoreDC(int savedDC) {
    const int count = static_cast<int>(FSaved.size());
    const int level = savedDC < 0 ? count + 1 + savedDC : savedDC;
    if (level < 1 || level > count) return false;
    while (static_cast<int>(FSaved.size()) >= level) {
        const TSaved s = FSaved.back();
        FSaved.pop_back();
        FPainter->restore();
        FWindowOrg = s.windowOrg;
        FViewportOrg = s.viewportOrg;
        FFont = s.font;
        FTextColor = s.textColor;
        FBkColor = s.bkColor;
        FBkMode = s.bkMode;
    }
    ApplyTransform();
    return true;
}

bool TDC::SetWindowOrgEx(int x, int y, TPoint* previous) {
    if (previous) *previous = FWindowOrg;
    FWindowOrg = {x, y};
    ApplyTransform();
    return true;
}

bool TDC::OffsetWindowOrgEx(int dx, int dy, TPoint* previous) {
    return SetWindowOrgEx(FWindowOrg.X + dx, FWindowOrg.Y + dy, previous);
}

bool TDC::SetViewportOrgEx(int x, int y, TPoint* previous) {
    if (previous) *previous = FViewportOrg;
    FViewportOrg = {x, y};
    ApplyTransform();
    return true;
}

int TDC::IntersectClipRect(int left, int top, int right, int bottom) {
    const QRect r(left, top, std::max(0, right - left), std::max(0, bottom - top));
    FPainter->setClipRect(r, FPainter->hasClipping() ? Qt::IntersectClip : Qt::ReplaceClip);
    return RegionKind(FPainter->clipRegion());
}

int TDC::ExcludeClipRect(int left, int top, int right, int bottom) {
    const QRegion current = FPainter->hasClipping()
                                ? FPainter->clipRegion()
                                : QRegion(DeviceTransform().inverted().mapRect(DeviceSurface()));
    const QRegion result =
        current.subtracted(QRegion(left, top, std::max(0, right - left), std::max(0, bottom - top)));
    FPainter->setClipRegion(result, Qt::ReplaceClip);
    return RegionKind(result);
}

int TDC::SelectClipRgn(const TRgn* region) {
    if (!region) {
        FPainter->setClipping(false);
        return SIMPLEREGION;
    }
    FPainter->setWorldTransform(FBase);
    FPainter->setClipRegion(region->Region(), Qt::ReplaceClip);
    ApplyTransform();
    return region->Kind();
}

int TDC::GetClipBox(TRect& box) const {
    QRect r = FPainter->hasClipping() ? FPainter->clipBoundingRect().toAlignedRect()
                                      : DeviceTransform().inverted().mapRect(DeviceSurface());
    box = r.isEmpty() ? TRect() : TRect(r.left(), r.top(), r.left() + r.width(), r.top() + r.height());
    return box.IsEmpty() ? NULLREGION : SIMPLEREGION;
}

bool TDC::FillRect(const TRect& rect, COLORREF color) {
    if (rect.IsEmpty()) return true;
    FPainter->fillRect(ToQRect(rect), ToQColor(color));
    return true;
}

bool TDC::FrameRect(const TRect& rect, COLORREF color) {
    if (rect.IsEmpty()) return true;
    const QColor c = ToQColor(color);
    FPainter->fillRect(QRect(rect.Left, rect.Top, rect.Width(), 1), c);
    FPainter->fillRect(QRect(rect.Left, rect.Bottom - 1, rect.Width(), 1), c);
    FPainter->fillRect(QRect(rect.Left, rect.Top, 1, rect.Height()), c);
    FPainter->fillRect(QRect(rect.Right - 1, rect.Top, 1, rect.Height()), c);
    return true;
}

bool TDC::FillRgn(const TRgn& region, COLORREF color) {
    for (const QRect& r : region.Region())
        FPainter->fillRect(r, ToQColor(color));
    return true;
}

void TDC::SelectFont(const TLogFont& font) {
    FFont = font;
}

COLORREF TDC::SetTextColor(COLORREF color) {
    const COLORREF old = FTextColor;
    FTextColor = color;
    return old;
}

COLORREF TDC::SetBkColor(COLORREF color) {
    const COLORREF old = FBkColor;
    FBkColor = color;
    return old;
}

int TDC::SetBkMode(int mode) {
    const int old = FBkMode;
    FBkMode = mode;
    return old;
}

TSize TDC::GetTextExtentPoint32(const std::string& text) const {
    const QFontMetricsF fm(LogFontToQFont(FFont));
    return {static_cast<int>(std::ceil(fm.horizontalAdvance(QString::fromStdString(text)) - 1e-6)),
            static_cast<int>(std::ceil(fm.ascent() + fm.descent() - 1e-6))};
}

int TDC::DrawText(const std::string& text, TRect& rect, uint32_t format) {
    TextLayout::TFormat f;
    f.align = (format & DT_CENTER)  ? StringAlignmentCenter
              : (format & DT_RIGHT) ? StringAlignmentFar
                                    : StringAlignmentNear;
    const bool single = (format & DT_SINGLELINE) != 0;
    f.lineAlign = !single                 ? StringAlignmentNear
                  : (format & DT_VCENTER) ? StringAlignmentCenter
                  : (format & DT_BOTTOM)  ? StringAlignmentFar
                                          : StringAlignmentNear;
    f.flags = StringFormatFlagsNoClip;
    if (!(format & DT_WORDBREAK)) f.flags |= StringFormatFlagsNoWrap;
    f.hotkey = (format & DT_NOPREFIX)     ? HotkeyPrefixNone
               : (format & DT_HIDEPREFIX) ? HotkeyPrefixHide
                                          : HotkeyPrefixShow;
    f.trimming = (format & DT_END_ELLIPSIS)    ? StringTrimmingEllipsisCharacter
                 : (format & DT_WORD_ELLIPSIS) ? StringTrimmingEllipsisWord
                 : (format & DT_PATH_ELLIPSIS) ? StringTrimmingEllipsisPath
                                               : StringTrimmingNone;
    QString s = QString::fromStdString(text);
    if (single) s.replace(QLatin1Char('\n'), QLatin1Char(' ')).remove(QLatin1Char('\r'));
    if (format & DT_EXPANDTABS) s.replace(QLatin1Char('\t'), QStringLiteral("        "));
    const QFont font = LogFontToQFont(FFont);
    // Without a word break the lines are not limited in width, but their
    // alignment still refers to the rectangle.
    const QRectF box(rect.Left, rect.Top, rect.Width(), (format & DT_CALCRECT) ? 0 : rect.Height());
    const TextLayout::TResult laid = TextLayout::Layout(s, font, box, f);
    const int height =
        static_cast<int>(std::ceil(laid.lineHeight * static_cast<qreal>(laid.lines.size()) - 1e-6));
    if (format & DT_CALCRECT) {
        qreal w = 0;
        for (const TextLayout::TLine& line : laid.lines)
            w = std::max(w, line.width);
        rect.Right = rect.Left + static_cast<int>(std::ceil(w - 1e-6));
        rect.Bottom = rect.Top + height;
        return height;
    }
    FPainter->save();
    if (!(format & DT_NOCLIP)) FPainter->setClipRect(ToQRect(rect), Qt::IntersectClip);
    if (FBkMode == OPAQUE)
        for (const TextLayout::TLine& line : laid.lines)
            FPainter->fillRect(QRectF(line.left, line.top, line.width, laid.lineHeight), ToQColor(FBkColor));
    TextLayout::Draw(*FPainter, laid, font, box, f, QBrush(ToQColor(FTextColor)));
    FPainter->restore();
    return height;
}

bool TDC::TextOut(int x, int y, const std::string& text) {
    const QFont font = LogFontToQFont(FFont);
    const QFontMetricsF fm(font);
    const QString s = QString::fromStdString(text);
    if (FBkMode == OPAQUE)
        FPainter->fillRect(QRectF(x, y, fm.horizontalAdvance(s), fm.ascent() + fm.descent()),
                           ToQColor(FBkColor));
    FPainter->save();
    FPainter->setFont(font);
    FPainter->setPen(ToQColor(FTextColor));
    FPainter->drawText(QPointF(x, y + fm.ascent()), s);
    FPainter->restore();
    return true;
}

bool BitBlt(TDC& dest, int x, int y, int width, int height, TDC& src, int srcX, int srcY, uint32_t rop) {
    if (width <= 0 || height <= 0) return true;
    QPainter& p = *dest.FPainter;
    p.save();
    p.setCompositionMode(QPainter::CompositionMode_Source);
    bool ok = true;
    if (rop == BLACKNESS) {
        p.fillRect(QRect(x, y, width, height), Qt::black);
    } else if (rop == WHITENESS) {
        p.fillRect(QRect(x, y, width, height), Qt::white);
    } else if (rop == SRCCOPY && src.FImage) {
        const TPoint s = src.LogicalToDevice({srcX, srcY});
        p.drawImage(QRect(x, y, width, height), *src.FImage, QRect(s.X, s.Y, width, height));
    } else {
        ok = false;
    }
    p.restore();
    return ok;
}

namespace {

void BlendImage(QPainter& p, const QRect& dest, const QImage& image, const QRect& source,
                uint8_t constantAlpha) {
    p.save();
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setOpacity(constantAlpha / 255.0);
    p.drawImage(dest, image, source);
    p.restore();
}

// The source rectangle with every pixel opaque. The fourth byte of a 32-bit
// bitmap without alpha holds whatever was written there (0 in a new one), and
// Qt may copy it through as alpha; 24-bit pixels carry none at all.
QImage OpaqueCopy(const QImage& image, const QRect& source) {
    QImage part = image.copy(source);
    if (part.depth() == 32)
        part =
            QImage(part.constBits(), part.width(), part.height(), part.bytesPerLine(), QImage::Format_RGB32)
                .convertToFormat(QImage::Format_RGB888);
    return part;
}

} // namespace

bool AlphaBlend(TDC& dest, int x, int y, int width, int height, TDC& src, int srcX, int srcY, int srcWidth,
                int srcHeight, const TBlendFunction& blend) {
    if (!src.FImage || blend.BlendOp != AC_SRC_OVER) return false;
    if (width <= 0 || height <= 0 || srcWidth <= 0 || srcHeight <= 0) return false;
    const QImage& image = *src.FImage;
    const TPoint s = src.LogicalToDevice({srcX, srcY});
    const QRect source(s.X, s.Y, srcWidth, srcHeight);
    if ((blend.AlphaFormat & AC_SRC_ALPHA) && image.depth() == 32) {
        // The same memory seen as premultiplied, as GDI takes per-pixel alpha.
        const QImage pixels(image.constBits(), image.width(), image.height(), image.bytesPerLine(),
                            QImage::Format_ARGB32_Premultiplied);
        BlendImage(*dest.FPainter, QRect(x, y, width, height), pixels, source, blend.SourceConstantAlpha);
    } else {
        const QImage opaque = OpaqueCopy(image, source);
        BlendImage(*dest.FPainter, QRect(x, y, width, height), opaque, opaque.rect(),
                   blend.SourceConstantAlpha);
    }
    return true;
}

bool AlphaBlend(TDC& dest, int x, int y, int width, int height, const TGPBitmap& src, int srcX, int srcY,
                int srcWidth, int srcHeight, const TBlendFunction& blend) {
    if (src.Image().isNull() || blend.BlendOp != AC_SRC_OVER) return false;
    if (width <= 0 || height <= 0 || srcWidth <= 0 || srcHeight <= 0) return false;
    const QRect source(srcX, srcY, srcWidth, srcHeight);
    if ((blend.AlphaFormat & AC_SRC_ALPHA) && IsAlphaPixelFormat(src.GetPixelFormat()) &&
        src.Image().hasAlphaChannel()) {
        BlendImage(dest.Painter(), QRect(x, y, width, height), src.Image(), source,
                   blend.SourceConstantAlpha);
    } else {
        const QImage opaque = OpaqueCopy(src.Image(), source);
        BlendImage(dest.Painter(), QRect(x, y, width, height), opaque, opaque.rect(),
                   blend.SourceConstantAlpha);
    }
    return true;
}

} // namespace Platform
