// Draws the images of the default skin ("SkinRes") into a folder, so that
// they can be made again after a change of the look. The definition,
// SkinResDef.xml, is kept by hand beside them; the sizes and split points it
// names are the constants below.
//
// The look: light surfaces, one accent colour (a clear blue), crisp 1-px
// borders. Only shapes are drawn, no text, so that the output does not
// depend on the fonts of the machine; the same program gives the same bytes
// on every run.
//
// Usage: skin-gen <folder>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <QColor>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPointF>
#include <QRectF>
#include <QString>

namespace {

// --- Palette (ARGB, as the definition writes them) ------------------------------

constexpr QRgb Accent = 0xFF1E6FD9;       // caption bands, the icon's mark
constexpr QRgb AccentBorder = 0xFF1759B0; // the 1-px edge along a caption band
constexpr QRgb Surface = 0xFFF5F7FA;      // window bodies, frames
constexpr QRgb Card = 0xFFFFFFFF;         // dialog bodies, panels
constexpr QRgb WindowBorder = 0xFFC3CCD6; // the 1-px edge of window bodies
constexpr QRgb PanelBorder = 0xFFDCE2E9;  // the 1-px edge of frames and panels
constexpr QRgb CloseHot = 0xFFE5484D;
constexpr QRgb CloseDown = 0xFFC53A3F;
constexpr QRgb Glyph = 0xFFFFFFFF;         // marks on the caption band
constexpr QRgb GlyphDisabled = 0x80FFFFFF; // the same, greyed out
constexpr QRgb IconHot = 0xFFEAF2FD;
constexpr QRgb IconDown = 0xFFD0E1F8;
constexpr QRgb IconDisabledMark = 0xFF9AA5B1;

// --- Sizes ----------------------------------------------------------------------

// Nine-slice sources: small, split in the middle of a plain area.
constexpr int WindowSide = 40;
constexpr int FormBandHeight = 28;   // the main and game windows' caption band (top margin)
constexpr int DialogBandHeight = 26; // the dialogs' caption band (top margin)
constexpr int PlainSide = 20;        // frames and panels

// Caption buttons: a horizontal strip of four equal cells (normal, hot, down, disabled).
constexpr int ButtonCells = 4;
constexpr int CloseCellWidth = 30;
constexpr int CloseCellHeight = 24;
constexpr int IconCellSide = 16;

QImage NewImage(int Width, int Height) {
    QImage image(Width, Height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

QColor Colour(QRgb Value) {
    return QColor::fromRgba(Value);
}

// A 1-px line of pixels, drawn without antialiasing so that it stays crisp.
void FillRows(QPainter& P, int X, int Y, int W, int H, QRgb Value) {
    P.fillRect(X, Y, W, H, Colour(Value));
}

// A window background: a caption band in the accent colour over a body, each
// edged by a 1-px border of its own shade.
QImage WindowBack(int BandHeight, QRgb Body) {
    const int w = WindowSide, h = WindowSide;
    QImage image = NewImage(w, h);
    QPainter p(&image);
    FillRows(p, 0, 0, w, BandHeight, Accent);
    FillRows(p, 0, BandHeight, w, h - BandHeight, Body);
    // Band edge: top row and both sides along the band.
    FillRows(p, 0, 0, w, 1, AccentBorder);
    FillRows(p, 0, 0, 1, BandHeight, AccentBorder);
    FillRows(p, w - 1, 0, 1, BandHeight, AccentBorder);
    // Body edge: both sides below the band and the bottom row.
    FillRows(p, 0, BandHeight, 1, h - BandHeight, WindowBorder);
    FillRows(p, w - 1, BandHeight, 1, h - BandHeight, WindowBorder);
    FillRows(p, 0, h - 1, w, 1, WindowBorder);
    return image;
}

QImage PlainBack(QRgb Body, QRgb Edge) {
    QImage image = NewImage(PlainSide, PlainSide);
    QPainter p(&image);
    FillRows(p, 0, 0, PlainSide, PlainSide, Edge);
    FillRows(p, 1, 1, PlainSide - 2, PlainSide - 2, Body);
    return image;
}

// The close button: a thin white cross, on red while hot or pressed.
QImage CloseButton() {
    QImage image = NewImage(CloseCellWidth * ButtonCells, CloseCellHeight);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QRgb backs[ButtonCells] = {0, CloseHot, CloseDown, 0};
    const QRgb marks[ButtonCells] = {Glyph, Glyph, Glyph, GlyphDisabled};
    constexpr double Arm = 4.5; // half the cross's width
    for (int cell = 0; cell < ButtonCells; ++cell) {
        const int left = cell * CloseCellWidth;
        if (backs[cell] != 0) {
            p.setRenderHint(QPainter::Antialiasing, false);
            p.fillRect(left, 0, CloseCellWidth, CloseCellHeight, Colour(backs[cell]));
            p.setRenderHint(QPainter::Antialiasing, true);
        }
        const QPointF c(left + CloseCellWidth / 2.0, CloseCellHeight / 2.0);
        QPen pen(Colour(marks[cell]), 1.4, Qt::SolidLine, Qt::FlatCap);
        p.setPen(pen);
        p.drawLine(QPointF(c.x() - Arm, c.y() - Arm), QPointF(c.x() + Arm, c.y() + Arm));
        p.drawLine(QPointF(c.x() - Arm, c.y() + Arm), QPointF(c.x() + Arm, c.y() - Arm));
    }
    return image;
}

// The window icon: a light rounded square with a "play" mark in the accent colour.
QImage WindowIcon() {
    QImage image = NewImage(IconCellSide * ButtonCells, IconCellSide);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QRgb tiles[ButtonCells] = {Glyph, IconHot, IconDown, GlyphDisabled};
    const QRgb marks[ButtonCells] = {Accent, Accent, AccentBorder, IconDisabledMark};
    for (int cell = 0; cell < ButtonCells; ++cell) {
        const double left = cell * IconCellSide;
        p.setPen(Qt::NoPen);
        p.setBrush(Colour(tiles[cell]));
        // The frame puts the icon at the left margin, so the tile keeps a
        // gutter of its own on that side.
        p.drawRoundedRect(QRectF(left + 4, 2, 12, 12), 2.5, 2.5);
        QPainterPath play;
        play.moveTo(left + 8.5, 5);
        play.lineTo(left + 12.5, 8);
        play.lineTo(left + 8.5, 11);
        play.closeSubpath();
        p.setBrush(Colour(marks[cell]));
        p.drawPath(play);
    }
    return image;
}

struct TImageFile {
    const char* Name;
    std::function<QImage()> Draw;
};

const std::vector<TImageFile>& ImageFiles() {
    static const std::vector<TImageFile> files = {
        {"FormBack.png", [] { return WindowBack(FormBandHeight, Surface); }},
        {"DialogBack.png", [] { return WindowBack(DialogBandHeight, Card); }},
        {"FrameBack.png", [] { return PlainBack(Surface, PanelBorder); }},
        {"PanelBack.png", [] { return PlainBack(Card, PanelBorder); }},
        {"SysClose.png", CloseButton},
        {"SysIcon.png", WindowIcon},
    };
    return files;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "skin-gen: cannot make the folder %s\n", argv[1]);
        return 1;
    }
    for (const TImageFile& file : ImageFiles()) {
        // Straight (not premultiplied) alpha is what PNG stores.
        const QImage image = file.Draw().convertToFormat(QImage::Format_ARGB32);
        const QString path = QDir(folder).filePath(QString::fromLatin1(file.Name));
        if (!image.save(path, "PNG")) {
            std::fprintf(stderr, "skin-gen: cannot write %s\n", path.toLocal8Bit().constData());
            return 1;
        }
        std::printf("%s %dx%d\n", file.Name, image.width(), image.height());
    }
    return 0;
}
