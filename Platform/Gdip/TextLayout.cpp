#include "Platform/Gdip/TextLayout.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QFontMetricsF>
#include <QPainter>

namespace Platform::TextLayout {

namespace {

const QChar kEllipsis(0x2026);

struct TSourceText {
    QString text;
    std::vector<int> source;
    std::vector<bool> underline;
};

// Removes hot-key prefixes: "&&" shows one "&", "&x" shows x (underlined
// when the prefix is shown), a final "&" disappears.
TSourceText StripPrefixes(const QString& text, THotkeyPrefix hotkey) {
    TSourceText out;
    const int n = static_cast<int>(text.size());
    for (int i = 0; i < n; ++i) {
        QChar c = text[i];
        bool mark = false;
        if (hotkey != HotkeyPrefixNone && c == QLatin1Char('&')) {
            if (i + 1 >= n) break;
            ++i;
            c = text[i];
            mark = c != QLatin1Char('&') && hotkey == HotkeyPrefixShow;
        }
        out.text.append(c);
        out.source.push_back(i);
        out.underline.push_back(mark);
    }
    return out;
}

bool IsBlank(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QChar(0x3000);
}

// Characters after which (and before which) a line may break without a blank.
bool IsIdeographic(QChar c) {
    const ushort u = c.unicode();
    return (u >= 0x2E80 && u <= 0x9FFF) || (u >= 0xAC00 && u <= 0xD7AF) || (u >= 0xF900 && u <= 0xFAFF) ||
           (u >= 0xFF00 && u <= 0xFFEF);
}

struct TSpan {
    int begin;
    int end;
};

// Widths of texts measured before, per font. Lists and tiles lay out the
// same names on every paint, and shaping a text costs far more than finding
// its width again. Metrics are used on the thread that paints, so each
// thread keeps its own; the fonts a program draws with are few, and a font
// whose texts grow past the limit starts afresh.
class TWidthCache {
public:
    using TWidths = std::unordered_map<QString, qreal>;
    static constexpr size_t MaxFonts = 16;
    static constexpr size_t MaxTexts = 4096;

    // One layout measures at a time on a thread, so the widths handed out
    // here are never dropped while in use.
    TWidths& For(const QFont& font) {
        for (auto it = FFonts.begin(); it != FFonts.end(); ++it)
            if (it->first == font) {
                // The fonts used last stay in front, where they are found first.
                if (it != FFonts.begin()) std::rotate(FFonts.begin(), it, it + 1);
                return *FFonts.front().second;
            }
        if (FFonts.size() == MaxFonts) FFonts.pop_back();
        FFonts.emplace(FFonts.begin(), font, std::make_unique<TWidths>());
        return *FFonts.front().second;
    }

private:
    std::vector<std::pair<QFont, std::unique_ptr<TWidths>>> FFonts;
};

// Widths of texts in one font.
class TMeasure {
public:
    TMeasure(const QFontMetricsF& metrics, const QFont& font) : fm(metrics) {
        thread_local TWidthCache cache;
        FWidths = &cache.For(font);
    }
    qreal Width(const QString& s) const {
        if (const auto it = FWidths->find(s); it != FWidths->end()) return it->second;
        if (FWidths->size() >= TWidthCache::MaxTexts) FWidths->clear();
        const qreal width = fm.horizontalAdvance(s);
        FWidths->emplace(s, width);
        return width;
    }
    const QFontMetricsF& fm;

private:
    TWidthCache::TWidths* FWidths;
};

int TrimTrailingBlanks(const QString& s, int begin, int end) {
    while (end > begin && IsBlank(s[end - 1]))
        --end;
    return end;
}

// Break opportunities of a paragraph: positions where a new line may start.
std::vector<int> BreakPoints(const QString& s, int begin, int end) {
    std::vector<int> points;
    for (int i = begin + 1; i < end; ++i) {
        const QChar prev = s[i - 1], cur = s[i];
        if (IsBlank(prev) && !IsBlank(cur))
            points.push_back(i);
        else if (!IsBlank(cur) && !IsBlank(prev) && (IsIdeographic(prev) || IsIdeographic(cur)))
            points.push_back(i);
    }
    points.push_back(end);
    return points;
}

// Greedy line breaking of one paragraph into spans that fit width.
void WrapParagraph(const QString& s, int begin, int end, qreal width, const TMeasure& m,
                   std::vector<TSpan>& out) {
    if (begin == end) {
        out.push_back({begin, end});
        return;
    }
    const std::vector<int> points = BreakPoints(s, begin, end);
    int lineStart = begin;
    size_t p = 0;
    while (lineStart < end) {
        int best = -1;
        while (p < points.size() && points[p] <= lineStart)
            ++p;
        size_t q = p;
        for (; q < points.size(); ++q) {
            const int stop = TrimTrailingBlanks(s, lineStart, points[q]);
            if (m.Width(s.mid(lineStart, stop - lineStart)) <= width)
                best = points[q];
            else
                break;
        }
        if (best < 0) {
            // A word wider than the line is broken between characters (at least one per line).
            int k = lineStart + 1;
            while (k < end && m.Width(s.mid(lineStart, k + 1 - lineStart)) <= width)
                ++k;
            best = k;
        }
        out.push_back({lineStart, best});
        lineStart = best;
    }
}

bool IsWordStart(const QString& s, int i) {
    return i > 0 && ((IsBlank(s[i - 1]) && !IsBlank(s[i])) || IsIdeographic(s[i - 1]) || IsIdeographic(s[i]));
}

struct TPiece {
    QString text;
    std::vector<int> source;
    std::vector<bool> underline;
};

TPiece Slice(const TSourceText& src, int begin, int end) {
    TPiece p;
    p.text = src.text.mid(begin, end - begin);
    p.source.assign(src.source.begin() + begin, src.source.begin() + end);
    p.underline.assign(src.underline.begin() + begin, src.underline.begin() + end);
    return p;
}

TPiece Prefix(const TPiece& p, int n, bool ellipsis) {
    TPiece out;
    out.text = p.text.left(n);
    out.source.assign(p.source.begin(), p.source.begin() + n);
    out.underline.assign(p.underline.begin(), p.underline.begin() + n);
    if (ellipsis) {
        out.text.append(kEllipsis);
        out.source.push_back(-1);
        out.underline.push_back(false);
    }
    return out;
}

// Trims a line to width by the trimming rule; continued says that text
// follows it that did not fit, so that an ellipsis is due even when it fits.
TPiece Trim(const TPiece& line, qreal width, TStringTrimming trimming, bool continued, const TMeasure& m) {
    if (trimming == StringTrimmingNone) return line;
    const int n = static_cast<int>(line.text.size());
    const bool tooWide = m.Width(line.text.left(TrimTrailingBlanks(line.text, 0, n))) > width;
    if (!tooWide && !continued) return line;
    const bool ellipsis = trimming == StringTrimmingEllipsisCharacter ||
                          trimming == StringTrimmingEllipsisWord || trimming == StringTrimmingEllipsisPath;
    if (!ellipsis && !tooWide) return line;
    const bool words = trimming == StringTrimmingWord || trimming == StringTrimmingEllipsisWord;
    auto fits = [&](int k) {
        QString t = line.text.left(TrimTrailingBlanks(line.text, 0, k));
        if (ellipsis) t.append(kEllipsis);
        return m.Width(t) <= width;
    };
    if (trimming == StringTrimmingEllipsisPath) {
        // Keep the last path component and drop characters before it.
        int tail =
            std::max(line.text.lastIndexOf(QLatin1Char('\\')), line.text.lastIndexOf(QLatin1Char('/')));
        if (tail > 0) {
            for (int k = tail; k >= 0; --k) {
                TPiece p = Prefix(line, k, true);
                p.text.append(line.text.mid(tail));
                p.source.insert(p.source.end(), line.source.begin() + tail, line.source.end());
                p.underline.insert(p.underline.end(), line.underline.begin() + tail, line.underline.end());
                if (m.Width(p.text) <= width) return p;
            }
        }
    }
    int k = n;
    while (k > 0 && (!fits(k) || (words && k < n && !IsWordStart(line.text, k))))
        --k;
    if (words && k == 0) {
        k = n;
        while (k > 0 && !fits(k))
            --k;
    }
    return Prefix(line, TrimTrailingBlanks(line.text, 0, k), ellipsis);
}

} // namespace

TResult Layout(const QString& text, const QFont& font, const QRectF& layout, const TFormat& format) {
    TResult result;
    result.metrics = std::make_shared<const QFontMetricsF>(font);
    const TMeasure m(*result.metrics, font);
    result.lineHeight = m.fm.lineSpacing();
    result.ascent = m.fm.ascent();
    const qreal em = font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 96.0 / 72.0;
    result.padding = format.padding ? em / 6.0 : 0.0;

    const TSourceText src = StripPrefixes(text, format.hotkey);
    const qreal layoutWidth =
        layout.width() > 0 ? std::max<qreal>(0, layout.width() - 2 * result.padding) : 0;
    const bool wrap = !(format.flags & StringFormatFlagsNoWrap) && layoutWidth > 0;

    std::vector<TSpan> spans;
    const int n = static_cast<int>(src.text.size());
    int start = 0;
    for (int i = 0; i <= n; ++i) {
        if (i < n && src.text[i] != QLatin1Char('\n')) continue;
        int end = i;
        if (end > start && src.text[end - 1] == QLatin1Char('\r')) --end;
        if (wrap)
            WrapParagraph(src.text, start, end, layoutWidth, m, spans);
        else
            spans.push_back({start, end});
        start = i + 1;
    }

    size_t visible = spans.size();
    if (layout.height() > 0) {
        const qreal fit = layout.height() / result.lineHeight;
        const size_t maxLines = (format.flags & StringFormatFlagsLineLimit)
                                    ? static_cast<size_t>(std::floor(fit + 1e-6))
                                    : static_cast<size_t>(std::max<qreal>(1, std::ceil(fit - 1e-6)));
        visible = std::min(visible, maxLines);
    }
    const bool truncated = visible < spans.size();

    const bool measureBlanks = (format.flags & StringFormatFlagsMeasureTrailingSpaces) != 0;
    for (size_t i = 0; i < visible; ++i) {
        TPiece piece = Slice(src, spans[i].begin, spans[i].end);
        if (layoutWidth > 0)
            piece = Trim(piece, layoutWidth, format.trimming, truncated && i + 1 == visible, m);
        TLine line;
        line.text = piece.text;
        line.source = piece.source;
        const int len = static_cast<int>(line.text.size());
        for (int k = 0; k < len; ++k)
            if (piece.underline[k]) line.underline.push_back(k);
        const int measured = measureBlanks ? len : TrimTrailingBlanks(line.text, 0, len);
        line.width = measured == 0 ? 0 : m.Width(line.text.left(measured));
        result.lines.push_back(std::move(line));
        result.codepointsFitted = spans[i].end < n ? src.source[spans[i].end] : static_cast<int>(text.size());
    }
    const qreal block = result.lineHeight * static_cast<qreal>(result.lines.size());
    qreal top;
    if (layout.height() > 0) {
        top = format.lineAlign == StringAlignmentNear     ? layout.top()
              : format.lineAlign == StringAlignmentCenter ? layout.top() + (layout.height() - block) / 2
                                                          : layout.bottom() - block;
    } else {
        top = format.lineAlign == StringAlignmentNear     ? layout.top()
              : format.lineAlign == StringAlignmentCenter ? layout.top() - block / 2
                                                          : layout.top() - block;
    }
    bool first = true;
    for (TLine& line : result.lines) {
        const qreal w = line.width;
        if (layout.width() > 0) {
            line.left = format.align == StringAlignmentNear     ? layout.left() + result.padding
                        : format.align == StringAlignmentCenter ? layout.left() + (layout.width() - w) / 2
                                                                : layout.right() - result.padding - w;
        } else {
            line.left = format.align == StringAlignmentNear     ? layout.left() + result.padding
                        : format.align == StringAlignmentCenter ? layout.left() - w / 2
                                                                : layout.left() - result.padding - w;
        }
        line.top = top;
        top += result.lineHeight;
        const QRectF box(line.left - result.padding, line.top, w + 2 * result.padding, result.lineHeight);
        result.bounds = first ? box : result.bounds.united(box);
        first = false;
    }
    if (first) result.bounds = QRectF(layout.topLeft(), QSizeF(0, 0));
    return result;
}

qreal Advance(const TResult& result, const TLine& line, int k) {
    return k <= 0 || !result.metrics ? 0 : result.metrics->horizontalAdvance(line.text.left(k));
}

void Draw(QPainter& painter, const TResult& result, const QFont& font, const QRectF& layout,
          const TFormat& format, const QBrush& brush) {
    if (result.lines.empty()) return;
    // Only a clipped text needs the painter's whole state saved; most texts
    // are drawn unclipped, and only their font and pen are put back.
    const bool clip = !(format.flags & StringFormatFlagsNoClip) && layout.width() > 0 && layout.height() > 0;
    const QFont oldFont = painter.font();
    const QPen oldPen = painter.pen();
    if (clip) {
        painter.save();
        painter.setClipRect(layout, Qt::IntersectClip);
    }
    painter.setFont(font);
    painter.setPen(QPen(brush, 0));
    for (const TLine& line : result.lines) {
        const qreal baseline = line.top + result.ascent;
        painter.drawText(QPointF(line.left, baseline), line.text);
        if (line.underline.empty()) continue;
        const QFontMetricsF fm(font);
        const qreal thickness = std::max<qreal>(1, fm.lineWidth());
        for (int k : line.underline) {
            const qreal from = Advance(result, line, k), to = Advance(result, line, k + 1);
            painter.fillRect(QRectF(line.left + from, baseline + fm.underlinePos(), to - from, thickness),
                             brush);
        }
    }
    if (clip) {
        painter.restore();
    } else {
        painter.setFont(oldFont);
        painter.setPen(oldPen);
    }
}

std::vector<QRectF> RangeRects(const TResult& result, int first, int length) {
    std::vector<QRectF> rects;
    if (length <= 0) return rects;
    const int last = first + length;
    for (const TLine& line : result.lines) {
        const int n = static_cast<int>(line.source.size());
        int k = 0;
        while (k < n) {
            if (line.source[k] < first || line.source[k] >= last) {
                ++k;
                continue;
            }
            const int begin = k;
            while (k < n && line.source[k] >= first && line.source[k] < last)
                ++k;
            const qreal from = Advance(result, line, begin);
            rects.emplace_back(line.left + from, line.top, Advance(result, line, k) - from,
                               result.lineHeight);
        }
    }
    return rects;
}

} // namespace Platform::TextLayout
