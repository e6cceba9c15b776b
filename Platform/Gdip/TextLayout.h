// The text layout shared by the GDI+ string calls and the DC's DrawText:
// hot-key prefixes, line breaking, trimming with or without an ellipsis,
// alignment in a layout rectangle, and the positions of characters for
// measuring ranges. Inside the layer only.
#pragma once

#include <memory>
#include <vector>

#include <QBrush>
#include <QFont>
#include <QFontMetricsF>
#include <QRectF>
#include <QString>

#include "Platform/Gdip/GdipTypes.h"

class QPainter;

namespace Platform::TextLayout {

struct TFormat {
    TStringFormatFlags flags = 0;
    TStringAlignment align = StringAlignmentNear;
    TStringAlignment lineAlign = StringAlignmentNear;
    TStringTrimming trimming = StringTrimmingNone;
    THotkeyPrefix hotkey = HotkeyPrefixNone;
    bool padding = false; // a sixth of an em left and right (GDI+'s default format)
};

struct TLine {
    QString text;               // as drawn, the ellipsis included
    std::vector<int> source;    // index into the original text of each code unit; -1 for the ellipsis
    std::vector<int> underline; // code units of text drawn underlined (hot keys)
    qreal left = 0;             // where x = 0 lies
    qreal top = 0;
    qreal width = 0; // without trailing blanks unless they are measured
};

struct TResult {
    std::vector<TLine> lines;
    qreal lineHeight = 0;
    qreal ascent = 0;
    qreal padding = 0;
    QRectF bounds;
    int codepointsFitted = 0;
    // The metrics the lines were measured with; positions inside a line are
    // measured from them only where a caller needs one (Advance).
    std::shared_ptr<const QFontMetricsF> metrics;
};

TResult Layout(const QString& text, const QFont& font, const QRectF& layout, const TFormat& format);
// The advance of line's text up to code unit boundary k (0 to text.size()).
qreal Advance(const TResult& result, const TLine& line, int k);
// Draws with brush as the text colour; clipped to layout unless NoClip (or an empty layout).
void Draw(QPainter& painter, const TResult& result, const QFont& font, const QRectF& layout,
          const TFormat& format, const QBrush& brush);
// The rectangles (one per line it touches) covering the original characters [first, first + length).
std::vector<QRectF> RangeRects(const TResult& result, int first, int length);

} // namespace Platform::TextLayout
