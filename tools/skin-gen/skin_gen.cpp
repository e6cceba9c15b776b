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
#include <cmath>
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

// --- Controls -------------------------------------------------------------------
//
// Push buttons, check and radio boxes, scroll bars, headers and the combo
// box's button take strips of state cells: normal, hot, down, disabled (the
// check and radio boxes have the four unchecked cells, then the four checked).

constexpr QRgb Text = 0xFF1F2933;          // captions of controls
constexpr QRgb Control = 0xFFFFFFFF;       // button and box faces
constexpr QRgb ControlHot = 0xFFEAF2FD;    // the face under the mouse
constexpr QRgb ControlDown = 0xFFD0E1F8;   // the face while pressed
constexpr QRgb ControlBorder = 0xFFB8C2CC; // the 1-px edge of controls
constexpr QRgb ControlDisabled = 0xFFEEF1F4;
constexpr QRgb BorderDisabled = 0xFFD5DBE1;
constexpr QRgb MarkDisabled = 0xFFA9B3BD;
constexpr QRgb Track = 0xFFEEF1F4; // a scroll bar's track
constexpr QRgb Thumb = 0xFFC3CCD6;
constexpr QRgb ThumbHot = 0xFFA9B5C2;
constexpr QRgb ThumbDown = 0xFF8E9BA9;

constexpr int ButtonCellWidth = 20; // split in the middle of the cell
constexpr int ButtonCellHeight = 24;
constexpr int CheckCells = 8;
constexpr int BoxSide = 13;
constexpr int ScrollSide = 17;       // the bar's thickness (BackImage width / 4)
constexpr int ScrollCellLength = 20; // track and thumb cells along the bar
constexpr int HeadCellWidth = 20;
constexpr int HeadHeight = 24;
constexpr int SortCells = 2;
constexpr int SortSide = 8;
constexpr int ComboButtonWidth = 17;
constexpr int ComboButtonHeight = 18;

const QRgb CellFaces[ButtonCells] = {Control, ControlHot, ControlDown, ControlDisabled};
const QRgb CellEdges[ButtonCells] = {ControlBorder, Accent, AccentBorder, BorderDisabled};
const QRgb CellMarks[ButtonCells] = {Accent, Accent, AccentBorder, MarkDisabled};

// A face with a 1-px edge filling one cell.
void FramedCell(QPainter& P, int X, int Y, int W, int H, QRgb Face, QRgb Edge) {
    FillRows(P, X, Y, W, H, Edge);
    FillRows(P, X + 1, Y + 1, W - 2, H - 2, Face);
}

QImage PushButton() {
    QImage image = NewImage(ButtonCellWidth * ButtonCells, ButtonCellHeight);
    QPainter p(&image);
    for (int cell = 0; cell < ButtonCells; ++cell)
        FramedCell(p, cell * ButtonCellWidth, 0, ButtonCellWidth, ButtonCellHeight, CellFaces[cell],
                   CellEdges[cell]);
    return image;
}

// Check boxes carry a tick, radio boxes a dot, in their four checked cells.
QImage CheckBoxes(bool Radio) {
    QImage image = NewImage(BoxSide * CheckCells, BoxSide);
    QPainter p(&image);
    for (int cell = 0; cell < CheckCells; ++cell) {
        const int state = cell % ButtonCells;
        const bool checked = cell >= ButtonCells;
        const double left = cell * BoxSide;
        if (Radio) {
            p.setRenderHint(QPainter::Antialiasing, true);
            p.setPen(QPen(Colour(CellEdges[state]), 1));
            p.setBrush(Colour(CellFaces[state]));
            p.drawEllipse(QRectF(left + 0.5, 0.5, BoxSide - 1, BoxSide - 1));
            if (checked) {
                p.setPen(Qt::NoPen);
                p.setBrush(Colour(CellMarks[state]));
                p.drawEllipse(QRectF(left + 3.5, 3.5, BoxSide - 7, BoxSide - 7));
            }
        } else {
            p.setRenderHint(QPainter::Antialiasing, false);
            FramedCell(p, static_cast<int>(left), 0, BoxSide, BoxSide, CellFaces[state], CellEdges[state]);
            if (checked) {
                p.setRenderHint(QPainter::Antialiasing, true);
                p.setPen(QPen(Colour(CellMarks[state]), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                p.setBrush(Qt::NoBrush);
                QPainterPath tick;
                tick.moveTo(left + 3, 6.5);
                tick.lineTo(left + 5.5, 9);
                tick.lineTo(left + 10, 3.5);
                p.drawPath(tick);
            }
        }
    }
    return image;
}

// Two rows of four cells: the up (left) button above the down (right) one,
// each with a small triangle pointing its way.
QImage ScrollButtons() {
    QImage image = NewImage(ScrollSide * ButtonCells, ScrollSide * 2);
    QPainter p(&image);
    for (int row = 0; row < 2; ++row)
        for (int cell = 0; cell < ButtonCells; ++cell) {
            const int left = cell * ScrollSide, top = row * ScrollSide;
            p.setRenderHint(QPainter::Antialiasing, false);
            FramedCell(p, left, top, ScrollSide, ScrollSide, CellFaces[cell],
                       cell == 0 ? Track : CellEdges[cell]);
            p.setRenderHint(QPainter::Antialiasing, true);
            p.setPen(Qt::NoPen);
            p.setBrush(Colour(cell == 3 ? MarkDisabled : Text));
            const double cx = left + ScrollSide / 2.0, cy = top + ScrollSide / 2.0;
            QPainterPath arrow;
            const double dir = row == 0 ? -1 : 1;
            arrow.moveTo(cx - 3.5, cy - 1.75 * dir);
            arrow.lineTo(cx + 3.5, cy - 1.75 * dir);
            arrow.lineTo(cx, cy + 1.75 * dir);
            arrow.closeSubpath();
            p.drawPath(arrow);
        }
    return image;
}

QImage ScrollTrack() {
    QImage image = NewImage(ScrollSide * ButtonCells, ScrollCellLength);
    QPainter p(&image);
    const QRgb backs[ButtonCells] = {Track, Track, Track, ControlDisabled};
    for (int cell = 0; cell < ButtonCells; ++cell)
        FillRows(p, cell * ScrollSide, 0, ScrollSide, ScrollCellLength, backs[cell]);
    return image;
}

QImage ScrollThumb() {
    QImage image = NewImage(ScrollSide * ButtonCells, ScrollCellLength);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QRgb thumbs[ButtonCells] = {Thumb, ThumbHot, ThumbDown, BorderDisabled};
    for (int cell = 0; cell < ButtonCells; ++cell) {
        p.setPen(Qt::NoPen);
        p.setBrush(Colour(thumbs[cell]));
        p.drawRoundedRect(QRectF(cell * ScrollSide + 3, 1, ScrollSide - 6, ScrollCellLength - 2), 3, 3);
    }
    return image;
}

// Header cells: a face with a 1-px line along the bottom and the left edge,
// which parts one column from the next (columns but the last leave the
// cell's rightmost pixel column out).
QImage HeadColumns() {
    QImage image = NewImage(HeadCellWidth * ButtonCells, HeadHeight);
    QPainter p(&image);
    const QRgb faces[ButtonCells] = {Surface, ControlHot, ControlDown, ControlDisabled};
    for (int cell = 0; cell < ButtonCells; ++cell) {
        const int left = cell * HeadCellWidth;
        FillRows(p, left, 0, HeadCellWidth, HeadHeight, faces[cell]);
        FillRows(p, left, HeadHeight - 1, HeadCellWidth, 1, ControlBorder);
        FillRows(p, left, 0, 1, HeadHeight, ControlBorder);
    }
    return image;
}

// The sort marks: ascending (pointing up), then descending.
QImage SortMarks() {
    QImage image = NewImage(SortSide * SortCells, SortSide);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(Colour(Text));
    for (int cell = 0; cell < SortCells; ++cell) {
        const double left = cell * SortSide;
        QPainterPath mark;
        if (cell == 0) {
            mark.moveTo(left + 1, 6);
            mark.lineTo(left + 7, 6);
            mark.lineTo(left + 4, 2);
        } else {
            mark.moveTo(left + 1, 2);
            mark.lineTo(left + 7, 2);
            mark.lineTo(left + 4, 6);
        }
        mark.closeSubpath();
        p.drawPath(mark);
    }
    return image;
}

QImage ComboButton() {
    QImage image = NewImage(ComboButtonWidth * ButtonCells, ComboButtonHeight);
    QPainter p(&image);
    for (int cell = 0; cell < ButtonCells; ++cell) {
        const int left = cell * ComboButtonWidth;
        p.setRenderHint(QPainter::Antialiasing, false);
        FillRows(p, left, 0, ComboButtonWidth, ComboButtonHeight, CellFaces[cell]);
        FillRows(p, left, 0, 1, ComboButtonHeight, cell == 0 ? ControlBorder : CellEdges[cell]);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(Qt::NoPen);
        p.setBrush(Colour(cell == 3 ? MarkDisabled : Text));
        const double cx = left + ComboButtonWidth / 2.0 + 0.5, cy = ComboButtonHeight / 2.0;
        QPainterPath arrow;
        arrow.moveTo(cx - 3.5, cy - 1.75);
        arrow.lineTo(cx + 3.5, cy - 1.75);
        arrow.lineTo(cx, cy + 1.75);
        arrow.closeSubpath();
        p.drawPath(arrow);
    }
    return image;
}

// --- Tab strips -----------------------------------------------------------------
//
// Tab cells are normal, hot, selected and selected-hot; the selected ones
// join the strip's body below them. The close and scroll buttons are the
// usual four state cells; the right scroll arrow is the left one mirrored.

constexpr int TabCellWidth = 20; // split in the middle column and one cell width below the top
constexpr int TabHeight = 24;
constexpr int TabBackWidth = 20;
constexpr int TabCloseSide = 14;
constexpr int TabScrollSide = 16;

QImage TabItems() {
    QImage image = NewImage(TabCellWidth * ButtonCells, TabHeight);
    QPainter p(&image);
    const QRgb faces[ButtonCells] = {Surface, ControlHot, Card, Card};
    const QRgb edges[ButtonCells] = {ControlBorder, ControlBorder, ControlBorder, Accent};
    for (int cell = 0; cell < ButtonCells; ++cell) {
        const int left = cell * TabCellWidth;
        const bool selected = cell >= 2;
        const int top = selected ? 2 : 4;
        FillRows(p, left, top, TabCellWidth, TabHeight - top, edges[cell]);
        FillRows(p, left + 1, top + 1, TabCellWidth - 2, TabHeight - top - (selected ? 1 : 2), faces[cell]);
        if (selected) FillRows(p, left, top, TabCellWidth, 2, Accent); // the selected tab's accent line
    }
    return image;
}

QImage TabBack() {
    QImage image = NewImage(TabBackWidth, TabHeight);
    QPainter p(&image);
    FillRows(p, 0, 0, TabBackWidth, TabHeight, Surface);
    FillRows(p, 0, TabHeight - 1, TabBackWidth, 1, ControlBorder);
    return image;
}

QImage TabClose() {
    QImage image = NewImage(TabCloseSide * ButtonCells, TabCloseSide);
    QPainter p(&image);
    const QRgb backs[ButtonCells] = {0, CloseHot, CloseDown, 0};
    const QRgb marks[ButtonCells] = {Text, Glyph, Glyph, MarkDisabled};
    constexpr double Arm = 3;
    for (int cell = 0; cell < ButtonCells; ++cell) {
        const int left = cell * TabCloseSide;
        p.setRenderHint(QPainter::Antialiasing, true);
        if (backs[cell] != 0) {
            p.setPen(Qt::NoPen);
            p.setBrush(Colour(backs[cell]));
            p.drawEllipse(QRectF(left + 0.5, 0.5, TabCloseSide - 1, TabCloseSide - 1));
        }
        const QPointF c(left + TabCloseSide / 2.0, TabCloseSide / 2.0);
        p.setPen(QPen(Colour(marks[cell]), 1.4, Qt::SolidLine, Qt::FlatCap));
        p.drawLine(QPointF(c.x() - Arm, c.y() - Arm), QPointF(c.x() + Arm, c.y() + Arm));
        p.drawLine(QPointF(c.x() - Arm, c.y() + Arm), QPointF(c.x() + Arm, c.y() - Arm));
    }
    return image;
}

// The left scroll arrow's cells.
QImage TabScroll() {
    QImage image = NewImage(TabScrollSide * ButtonCells, TabScrollSide);
    QPainter p(&image);
    for (int cell = 0; cell < ButtonCells; ++cell) {
        const int left = cell * TabScrollSide;
        p.setRenderHint(QPainter::Antialiasing, false);
        FramedCell(p, left, 0, TabScrollSide, TabScrollSide, CellFaces[cell], CellEdges[cell]);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(Qt::NoPen);
        p.setBrush(Colour(cell == 3 ? MarkDisabled : Text));
        const double cx = left + TabScrollSide / 2.0, cy = TabScrollSide / 2.0;
        QPainterPath arrow;
        arrow.moveTo(cx + 1.75, cy - 3.5);
        arrow.lineTo(cx + 1.75, cy + 3.5);
        arrow.lineTo(cx - 1.75, cy);
        arrow.closeSubpath();
        p.drawPath(arrow);
    }
    return image;
}

// --- Page navigator -------------------------------------------------------------
//
// The previous arrow's cells (the next arrow is drawn mirrored) and the page
// buttons' cells (normal, hot, current, disabled), split in the middle.

constexpr int NavArrowSide = 16;
constexpr int NavPageSide = 20;

QImage NavButtons() {
    QImage image = NewImage(NavArrowSide * ButtonCells, NavArrowSide);
    QPainter p(&image);
    for (int cell = 0; cell < ButtonCells; ++cell) {
        const int left = cell * NavArrowSide;
        p.setRenderHint(QPainter::Antialiasing, false);
        FramedCell(p, left, 0, NavArrowSide, NavArrowSide, CellFaces[cell], CellEdges[cell]);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(
            QPen(Colour(cell == 3 ? MarkDisabled : Text), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const double cx = left + NavArrowSide / 2.0, cy = NavArrowSide / 2.0;
        QPainterPath chevron;
        chevron.moveTo(cx + 1.5, cy - 4);
        chevron.lineTo(cx - 2.5, cy);
        chevron.lineTo(cx + 1.5, cy + 4);
        p.drawPath(chevron);
    }
    return image;
}

QImage NavPages() {
    QImage image = NewImage(NavPageSide * ButtonCells, NavPageSide);
    QPainter p(&image);
    const QRgb faces[ButtonCells] = {Control, ControlHot, ControlDown, ControlDisabled};
    const QRgb edges[ButtonCells] = {ControlBorder, Accent, AccentBorder, BorderDisabled};
    for (int cell = 0; cell < ButtonCells; ++cell)
        FramedCell(p, cell * NavPageSide, 0, NavPageSide, NavPageSide, faces[cell], edges[cell]);
    return image;
}

// --- The paused game's button ---------------------------------------------------
//
// A round button over the dimmed picture of a paused game: a play mark that
// resumes it. Cells: normal, hot, down, disabled.

constexpr int PauseCellSide = 80;

QImage PauseButton() {
    QImage image = NewImage(PauseCellSide * ButtonCells, PauseCellSide);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QRgb faces[ButtonCells] = {0xB0101820, 0xD01E6FD9, 0xE01759B0, 0x80101820};
    const QRgb rings[ButtonCells] = {0xE0FFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x60FFFFFF};
    const QRgb marks[ButtonCells] = {Glyph, Glyph, Glyph, GlyphDisabled};
    for (int cell = 0; cell < ButtonCells; ++cell) {
        const double left = cell * PauseCellSide;
        p.setPen(QPen(Colour(rings[cell]), 3));
        p.setBrush(Colour(faces[cell]));
        p.drawEllipse(QRectF(left + 4, 4, PauseCellSide - 8, PauseCellSide - 8));
        p.setPen(Qt::NoPen);
        p.setBrush(Colour(marks[cell]));
        const double cx = left + PauseCellSide / 2.0, cy = PauseCellSide / 2.0;
        QPainterPath play;
        play.moveTo(cx - 9, cy - 15);
        play.lineTo(cx - 9, cy + 15);
        play.lineTo(cx + 16, cy);
        play.closeSubpath();
        p.drawPath(play);
    }
    return image;
}

// --- The game tool bar ----------------------------------------------------------
//
// One strip per button of the game tool bar, each cell the button's size: a
// flat face (raised only while hot or pressed) with a small glyph. Push
// buttons have the four state cells; check buttons four with the unchecked
// glyph, then four with the checked one; the scale button one group of four
// per scale mode (fit, stretch, original size).

constexpr int ToolCellWidth = 40;
constexpr int ToolCellHeight = 28;
constexpr QRgb ToolMark = 0xFF52606D; // a glyph at rest

const QRgb ToolMarks[ButtonCells] = {ToolMark, Accent, AccentBorder, MarkDisabled};

using TGlyph = std::function<void(QPainter& P, QPointF C, QColor Mark)>;

QPen GlyphPen(const QColor& Mark, double Width = 1.5) {
    return QPen(Mark, Width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// A filled arrow head with its tip at Tip, pointing along the unit vector T.
void FillArrowHead(QPainter& P, QPointF Tip, QPointF T, double Length, double HalfBase, const QColor& Mark) {
    const QPointF n(-T.y(), T.x());
    QPainterPath head;
    head.moveTo(Tip);
    head.lineTo(Tip - T * Length + n * HalfBase);
    head.lineTo(Tip - T * Length - n * HalfBase);
    head.closeSubpath();
    P.setPen(Qt::NoPen);
    P.setBrush(Mark);
    P.drawPath(head);
}

// A straight shaft with a filled head at To.
void DrawArrow(QPainter& P, QPointF From, QPointF To, const QColor& Mark) {
    const QPointF d = To - From;
    const double length = std::hypot(d.x(), d.y());
    const QPointF t = d / length;
    constexpr double Head = 4.5, HalfBase = 3;
    P.setPen(GlyphPen(Mark));
    P.setBrush(Qt::NoBrush);
    P.drawLine(From, To - t * (Head - 1));
    FillArrowHead(P, To, t, Head, HalfBase, Mark);
}

// The four corners of a box, their elbows outside (Outward: enter full
// screen) or near the middle with the arms pointing away (leave it).
void FullScreenGlyph(QPainter& P, QPointF C, const QColor& Mark, bool Outward) {
    P.setPen(GlyphPen(Mark, 1.6));
    P.setBrush(Qt::NoBrush);
    constexpr double Arm = 4;
    for (int sx : {-1, 1})
        for (int sy : {-1, 1}) {
            const QPointF elbow = Outward ? C + QPointF(sx * 7.5, sy * 6.5) : C + QPointF(sx * 2.5, sy * 2);
            const double toward = Outward ? -1 : 1; // the arms run in, or out
            QPainterPath corner;
            corner.moveTo(elbow + QPointF(toward * sx * Arm, 0));
            corner.lineTo(elbow);
            corner.lineTo(elbow + QPointF(0, toward * sy * Arm));
            P.drawPath(corner);
        }
}

// A screen's outline with what a scale mode does to the picture inside it.
void ScaleGlyph(QPainter& P, QPointF C, const QColor& Mark, int Mode) {
    P.setPen(GlyphPen(Mark, 1.4));
    P.setBrush(Qt::NoBrush);
    P.drawRect(QRectF(C.x() - 8.5, C.y() - 6.5, 17, 13));
    P.setPen(Qt::NoPen);
    P.setBrush(Mark);
    if (Mode == 0) {
        // Fit: the whole picture, its sides kept, bars left and right.
        P.drawRect(QRectF(C.x() - 3.5, C.y() - 4, 7, 8));
    } else if (Mode == 1) {
        // Stretch: the picture fills the screen, pulled out to both sides.
        P.drawRect(QRectF(C.x() - 6, C.y() - 4, 12, 8));
        for (int side : {-1, 1}) {
            QPainterPath out;
            out.moveTo(C + QPointF(side * 10.5, -3));
            out.lineTo(C + QPointF(side * 13.5, 0));
            out.lineTo(C + QPointF(side * 10.5, 3));
            out.closeSubpath();
            P.drawPath(out);
        }
    } else {
        // Original size: a small picture in the middle.
        P.drawRect(QRectF(C.x() - 2.5, C.y() - 2, 5, 4));
    }
}

void CameraGlyph(QPainter& P, QPointF C, const QColor& Mark) {
    P.setPen(GlyphPen(Mark, 1.4));
    P.setBrush(Qt::NoBrush);
    P.drawRoundedRect(QRectF(C.x() - 8.5, C.y() - 4.5, 17, 11.5), 2, 2);
    P.drawEllipse(C + QPointF(0, 1.25), 3.3, 3.3);
    P.setPen(Qt::NoPen);
    P.setBrush(Mark);
    P.drawRect(QRectF(C.x() - 3.5, C.y() - 7, 7, 2.5));
    P.drawEllipse(C + QPointF(5.5, -1.75), 1, 1);
}

void InfoGlyph(QPainter& P, QPointF C, const QColor& Mark) {
    P.setPen(GlyphPen(Mark, 1.4));
    P.setBrush(Qt::NoBrush);
    P.drawEllipse(C, 7.5, 7.5);
    P.setPen(Qt::NoPen);
    P.setBrush(Mark);
    P.drawEllipse(C + QPointF(0, -3.6), 1.2, 1.2);
    P.drawRect(QRectF(C.x() - 1, C.y() - 1.3, 2, 6));
}

void StarGlyph(QPainter& P, QPointF C, const QColor& Mark) {
    QPainterPath star;
    constexpr double Outer = 8.2, Inner = 3.5, Pi = 3.14159265358979323846;
    for (int i = 0; i < 10; ++i) {
        const double r = i % 2 == 0 ? Outer : Inner;
        const double a = -Pi / 2 + i * Pi / 5;
        const QPointF q = C + QPointF(r * std::cos(a), r * std::sin(a) + 0.8);
        if (i == 0)
            star.moveTo(q);
        else
            star.lineTo(q);
    }
    star.closeSubpath();
    P.setPen(GlyphPen(Mark, 1));
    P.setBrush(Mark);
    P.drawPath(star);
}

void PlayGlyph(QPainter& P, QPointF C, const QColor& Mark) {
    QPainterPath play;
    play.moveTo(C + QPointF(-4, -6.5));
    play.lineTo(C + QPointF(-4, 6.5));
    play.lineTo(C + QPointF(6.5, 0));
    play.closeSubpath();
    P.setPen(GlyphPen(Mark, 1));
    P.setBrush(Mark);
    P.drawPath(play);
}

void PauseGlyph(QPainter& P, QPointF C, const QColor& Mark) {
    P.setPen(Qt::NoPen);
    P.setBrush(Mark);
    P.drawRect(QRectF(C.x() - 5, C.y() - 6.5, 3.5, 13));
    P.drawRect(QRectF(C.x() + 1.5, C.y() - 6.5, 3.5, 13));
}

// A speaker with sound waves, or (Muted) with a cross beside it.
void SpeakerGlyph(QPainter& P, QPointF C, const QColor& Mark, bool Muted) {
    const QPointF s = C + QPointF(-3, 0);
    QPainterPath speaker;
    speaker.moveTo(s + QPointF(-5.5, -2.5));
    speaker.lineTo(s + QPointF(-2.5, -2.5));
    speaker.lineTo(s + QPointF(1.5, -6.5));
    speaker.lineTo(s + QPointF(1.5, 6.5));
    speaker.lineTo(s + QPointF(-2.5, 2.5));
    speaker.lineTo(s + QPointF(-5.5, 2.5));
    speaker.closeSubpath();
    P.setPen(GlyphPen(Mark, 1));
    P.setBrush(Mark);
    P.drawPath(speaker);
    P.setBrush(Qt::NoBrush);
    if (Muted) {
        const QPointF x = s + QPointF(7.5, 0);
        constexpr double Arm = 2.8;
        P.setPen(GlyphPen(Mark, 1.6));
        P.drawLine(x + QPointF(-Arm, -Arm), x + QPointF(Arm, Arm));
        P.drawLine(x + QPointF(-Arm, Arm), x + QPointF(Arm, -Arm));
        return;
    }
    P.setPen(GlyphPen(Mark, 1.4));
    for (double r : {4.5, 8.0})
        P.drawArc(QRectF(s.x() + 1.5 - r, s.y() - r, 2 * r, 2 * r), -45 * 16, 90 * 16);
}

// A circle open at its top right, with the head of an arrow at the top
// pointing on clockwise into the gap.
void RefreshGlyph(QPainter& P, QPointF C, const QColor& Mark) {
    constexpr double R = 6.5, Pi = 3.14159265358979323846;
    constexpr int Start = 80, Sweep = 300; // degrees; Qt's 0 is at three o'clock, anticlockwise on the screen
    P.setPen(GlyphPen(Mark, 1.7));
    P.setBrush(Qt::NoBrush);
    P.drawArc(QRectF(C.x() - R, C.y() - R, 2 * R, 2 * R), Start * 16, Sweep * 16);
    const double a = Start * Pi / 180.0;
    const QPointF at = C + QPointF(R * std::cos(a), -R * std::sin(a));
    const QPointF t(std::sin(a), std::cos(a)); // clockwise along the circle
    FillArrowHead(P, at + t * 4, t, 5, 3.5, Mark);
}

// A small window with an arrow leaving it to the upper right (Out), or
// coming back into it.
void FlyGlyph(QPainter& P, QPointF C, const QColor& Mark, bool Out) {
    P.setPen(GlyphPen(Mark, 1.4));
    P.setBrush(Qt::NoBrush);
    const QRectF window(C.x() - 8.5, C.y() - 3, 11, 9.5);
    P.drawRect(window);
    P.setPen(Qt::NoPen);
    P.setBrush(Mark);
    P.drawRect(QRectF(window.left(), window.top(), window.width(), 2.5)); // its caption band
    const QPointF inside = C + QPointF(-2.5, 2.5), outside = C + QPointF(7.5, -7);
    if (Out)
        DrawArrow(P, inside, outside, Mark);
    else
        DrawArrow(P, outside, inside + QPointF(1, -1), Mark);
}

// Push buttons take the mouse only where their picture is not fully
// transparent: cells without a face are covered by this one, which shows
// nothing.
constexpr QRgb HitFace = 0x01FFFFFF;

// One group of four state cells of a tool bar button, the glyph drawn in
// each state's colour.
void ToolCells(QPainter& P, int Left, const TGlyph& Glyph) {
    const QRgb faces[ButtonCells] = {0, ControlHot, ControlDown, 0};
    const QRgb edges[ButtonCells] = {0, Accent, AccentBorder, 0};
    for (int cell = 0; cell < ButtonCells; ++cell) {
        const int left = Left + cell * ToolCellWidth;
        P.setRenderHint(QPainter::Antialiasing, false);
        P.fillRect(left, 0, ToolCellWidth, ToolCellHeight, Colour(HitFace));
        P.setRenderHint(QPainter::Antialiasing, true);
        if (faces[cell] != 0) {
            P.setPen(QPen(Colour(edges[cell]), 1));
            P.setBrush(Colour(faces[cell]));
            P.drawRoundedRect(QRectF(left + 1.5, 1.5, ToolCellWidth - 3, ToolCellHeight - 3), 3, 3);
        }
        Glyph(P, QPointF(left + ToolCellWidth / 2.0, ToolCellHeight / 2.0), Colour(ToolMarks[cell]));
    }
}

// Groups of four cells side by side: a push button's one group, a check
// button's unchecked and checked groups, the scale button's three modes.
QImage ToolStrip(const std::vector<TGlyph>& Groups) {
    const int groupWidth = ToolCellWidth * ButtonCells;
    QImage image = NewImage(groupWidth * static_cast<int>(Groups.size()), ToolCellHeight);
    QPainter p(&image);
    for (size_t i = 0; i < Groups.size(); ++i)
        ToolCells(p, static_cast<int>(i) * groupWidth, Groups[i]);
    return image;
}

// --- The game tool tip ----------------------------------------------------------
//
// The tip window shown over a Flash game: a light card picturing the game
// tool bar under a game, with a pointer at its buttons. The close button
// sits at its top right and the "do not show again" box at its bottom left,
// so both places stay plain.

constexpr int TipWidth = 267;
constexpr int TipHeight = 179;
constexpr int TipCloseWidth = 30;
constexpr int TipCloseHeight = 20;

QImage ToolTipBack() {
    QImage image = NewImage(TipWidth, TipHeight);
    QPainter p(&image);
    FillRows(p, 0, 0, TipWidth, TipHeight, PanelBorder);
    FillRows(p, 1, 1, TipWidth - 2, TipHeight - 2, Card);
    p.setRenderHint(QPainter::Antialiasing, true);
    // The game: a screen with a few bubbles.
    const QRectF screen(44.5, 40.5, 178, 74);
    p.setPen(QPen(Colour(ControlBorder), 1));
    p.setBrush(Colour(ControlHot));
    p.drawRoundedRect(screen, 3, 3);
    struct TBubble {
        double X, Y, R;
        QRgb Fill;
    };
    const TBubble bubbles[] = {{78, 70, 12, 0xFF5B93E0},  {104, 88, 9, 0xFFF5A524}, {128, 64, 10, 0xFF3DBE8B},
                               {156, 86, 11, 0xFFE5484D}, {184, 66, 8, 0xFF8E6FD9}, {200, 92, 7, 0xFF5B93E0}};
    for (const TBubble& b : bubbles) {
        p.setPen(Qt::NoPen);
        p.setBrush(Colour(b.Fill));
        p.drawEllipse(QPointF(b.X, b.Y), b.R, b.R);
        p.setBrush(Colour(0x80FFFFFF)); // a highlight
        p.drawEllipse(QPointF(b.X - b.R * 0.35, b.Y - b.R * 0.35), b.R * 0.3, b.R * 0.3);
    }
    // The tool bar under it: nine small buttons, the sixth one hot.
    const QRectF bar(44.5, 118.5, 178, 20);
    p.setPen(QPen(Colour(PanelBorder), 1));
    p.setBrush(Colour(Surface));
    p.drawRect(bar);
    constexpr int Buttons = 9, Hot = 5;
    constexpr double ButtonW = 14, ButtonH = 12, Gap = (178.0 - Buttons * ButtonW) / (Buttons + 1);
    QPointF hotCentre;
    for (int i = 0; i < Buttons; ++i) {
        const QRectF button(bar.left() + Gap + i * (ButtonW + Gap), bar.top() + 4, ButtonW, ButtonH);
        if (i == Hot) {
            p.setPen(QPen(Colour(Accent), 1));
            p.setBrush(Colour(ControlHot));
            p.drawRoundedRect(button.adjusted(-2, -2, 2, 2), 2, 2);
            hotCentre = button.center();
        }
        p.setPen(Qt::NoPen);
        p.setBrush(Colour(i == Hot ? Accent : ToolMark));
        p.drawRoundedRect(button.adjusted(3, 2, -3, -2), 1.5, 1.5);
    }
    // The pointer, its tip on the hot button.
    const QPointF tip = hotCentre + QPointF(2, 3);
    QPainterPath pointer;
    pointer.moveTo(tip);
    pointer.lineTo(tip + QPointF(0, 17));
    pointer.lineTo(tip + QPointF(4, 13));
    pointer.lineTo(tip + QPointF(7, 19.5));
    pointer.lineTo(tip + QPointF(9.5, 18.5));
    pointer.lineTo(tip + QPointF(6.5, 12));
    pointer.lineTo(tip + QPointF(12, 12));
    pointer.closeSubpath();
    p.setPen(QPen(Colour(Text), 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Colour(Card));
    p.drawPath(pointer);
    return image;
}

// The tip's close button: a dark cross on the card, white on red while hot
// or pressed.
QImage ToolTipClose() {
    QImage image = NewImage(TipCloseWidth * ButtonCells, TipCloseHeight);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QRgb backs[ButtonCells] = {0, CloseHot, CloseDown, 0};
    const QRgb marks[ButtonCells] = {Text, Glyph, Glyph, MarkDisabled};
    constexpr double Arm = 4;
    for (int cell = 0; cell < ButtonCells; ++cell) {
        const int left = cell * TipCloseWidth;
        p.fillRect(left, 0, TipCloseWidth, TipCloseHeight, Colour(HitFace));
        if (backs[cell] != 0) {
            p.setPen(Qt::NoPen);
            p.setBrush(Colour(backs[cell]));
            p.drawRoundedRect(QRectF(left + 1, 1, TipCloseWidth - 2, TipCloseHeight - 2), 3, 3);
        }
        const QPointF c(left + TipCloseWidth / 2.0, TipCloseHeight / 2.0);
        p.setPen(QPen(Colour(marks[cell]), 1.5, Qt::SolidLine, Qt::FlatCap));
        p.drawLine(QPointF(c.x() - Arm, c.y() - Arm), QPointF(c.x() + Arm, c.y() + Arm));
        p.drawLine(QPointF(c.x() - Arm, c.y() + Arm), QPointF(c.x() + Arm, c.y() - Arm));
    }
    return image;
}

// --- The title band's maximise button ---------------------------------------------
//
// A check button: the maximise mark in the four state cells, then the restore
// mark (checked: the window is maximised). Pixel marks, drawn without
// antialiasing, so that they stay crisp at their small size.

constexpr int MaxCellWidth = 26;
constexpr int MaxCellHeight = 20;
constexpr int MaxCells = 8;

// A window's outline: a 2-px caption edge at the top, 1-px sides and bottom.
void WindowMark(QPainter& P, int X, int Y, int W, int H, QRgb Mark) {
    FillRows(P, X, Y, W, 2, Mark);
    FillRows(P, X, Y, 1, H, Mark);
    FillRows(P, X + W - 1, Y, 1, H, Mark);
    FillRows(P, X, Y + H - 1, W, 1, Mark);
}

QImage MaximizeButton() {
    QImage image = NewImage(MaxCellWidth * MaxCells, MaxCellHeight);
    QPainter p(&image);
    for (int cell = 0; cell < MaxCells; ++cell) {
        const int state = cell % ButtonCells;
        const int left = cell * MaxCellWidth;
        const QRgb mark = state == 3 ? MarkDisabled : Text;
        FramedCell(p, left, 0, MaxCellWidth, MaxCellHeight, CellFaces[state], CellEdges[state]);
        if (cell < ButtonCells) {
            WindowMark(p, left + 8, 5, 10, 9, mark);
            continue;
        }
        // Restore: the window behind shows its caption and its right side
        // above and beside the one in front, which hides the rest of it.
        WindowMark(p, left + 10, 4, 8, 7, mark);
        FillRows(p, left + 8, 9, 6, 4, CellFaces[state]);
        WindowMark(p, left + 7, 7, 8, 7, mark);
    }
    return image;
}

// --- The game lists' own parts --------------------------------------------------
//
// The tile list: the picture stretched over the tile under the mouse and the
// tile's delete button. The side list: the entry under the mouse (split in
// the middle), the band under a group's header, and the group's expand mark
// (four cells collapsed, then four expanded; the same in every state).

constexpr int TileHotWidth = 88;
constexpr int TileHotHeight = 104;
constexpr int TileDeleteSide = 15;
constexpr int EntrySide = 20;
constexpr int ExpandSide = 16;
constexpr int ExpandCells = 8;

QImage TileHot() {
    QImage image = NewImage(TileHotWidth, TileHotHeight);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(Colour(Accent), 1));
    p.setBrush(Colour(ControlHot));
    p.drawRoundedRect(QRectF(0.5, 0.5, TileHotWidth - 1, TileHotHeight - 1), 4, 4);
    return image;
}

// A white cross on a red dot.
QImage TileDelete() {
    QImage image = NewImage(TileDeleteSide, TileDeleteSide);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(Colour(CloseHot));
    p.drawEllipse(QRectF(0.5, 0.5, TileDeleteSide - 1, TileDeleteSide - 1));
    constexpr double Arm = 3.5;
    const QPointF c(TileDeleteSide / 2.0, TileDeleteSide / 2.0);
    p.setPen(QPen(Colour(Glyph), 1.5, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(QPointF(c.x() - Arm, c.y() - Arm), QPointF(c.x() + Arm, c.y() + Arm));
    p.drawLine(QPointF(c.x() - Arm, c.y() + Arm), QPointF(c.x() + Arm, c.y() - Arm));
    return image;
}

QImage EntryHot() {
    QImage image = NewImage(EntrySide, EntrySide);
    QPainter p(&image);
    FramedCell(p, 0, 0, EntrySide, EntrySide, ControlHot, Accent);
    return image;
}

QImage GroupBar() {
    QImage image = NewImage(EntrySide, EntrySide);
    QPainter p(&image);
    FillRows(p, 0, 0, EntrySide, EntrySide, Surface);
    FillRows(p, 0, EntrySide - 1, EntrySide, 1, PanelBorder);
    return image;
}

// A triangle pointing right (collapsed) or down (expanded). Both are drawn
// clockwise: the rasterizer's edge pixels depend on the direction.
QImage GroupExpand() {
    QImage image = NewImage(ExpandSide * ExpandCells, ExpandSide);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(Colour(Accent));
    for (int cell = 0; cell < ExpandCells; ++cell) {
        const QPointF c(cell * ExpandSide + ExpandSide / 2.0, ExpandSide / 2.0);
        QPainterPath mark;
        if (cell < ButtonCells) {
            mark.moveTo(c + QPointF(-2, -4));
            mark.lineTo(c + QPointF(3, 0));
            mark.lineTo(c + QPointF(-2, 4));
        } else {
            mark.moveTo(c + QPointF(-4, -2));
            mark.lineTo(c + QPointF(4, -2));
            mark.lineTo(c + QPointF(0, 3));
        }
        mark.closeSubpath();
        p.drawPath(mark);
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
        {"ButtonBack.png", PushButton},
        {"CheckBox.png", [] { return CheckBoxes(false); }},
        {"RadioBox.png", [] { return CheckBoxes(true); }},
        {"ScrollBtn.png", ScrollButtons},
        {"ScrollBack.png", ScrollTrack},
        {"ScrollThumb.png", ScrollThumb},
        {"HeadColumn.png", HeadColumns},
        {"HeadSort.png", SortMarks},
        {"ComboBtn.png", ComboButton},
        {"TabItem.png", TabItems},
        {"TabBack.png", TabBack},
        {"TabClose.png", TabClose},
        {"TabScroll.png", TabScroll},
        {"NavBtn.png", NavButtons},
        {"NavPage.png", NavPages},
        {"ImgPause.png", PauseButton},
        {"ToolScreen.png",
         [] {
             return ToolStrip({[](QPainter& P, QPointF C, QColor M) { FullScreenGlyph(P, C, M, true); },
                               [](QPainter& P, QPointF C, QColor M) { FullScreenGlyph(P, C, M, false); }});
         }},
        {"ToolResize.png",
         [] {
             return ToolStrip({[](QPainter& P, QPointF C, QColor M) { ScaleGlyph(P, C, M, 0); },
                               [](QPainter& P, QPointF C, QColor M) { ScaleGlyph(P, C, M, 1); },
                               [](QPainter& P, QPointF C, QColor M) { ScaleGlyph(P, C, M, 2); }});
         }},
        {"ToolPrint.png", [] { return ToolStrip({CameraGlyph}); }},
        {"ToolOprateTip.png", [] { return ToolStrip({InfoGlyph}); }},
        {"ToolFavor.png", [] { return ToolStrip({StarGlyph}); }},
        // Checked: the game runs, so the button offers to pause it.
        {"ToolPause.png",
         [] {
             return ToolStrip({PlayGlyph, PauseGlyph});
         }},
        {"ToolVolume.png",
         [] {
             return ToolStrip({[](QPainter& P, QPointF C, QColor M) { SpeakerGlyph(P, C, M, false); },
                               [](QPainter& P, QPointF C, QColor M) { SpeakerGlyph(P, C, M, true); }});
         }},
        {"ToolReStart.png", [] { return ToolStrip({RefreshGlyph}); }},
        // Checked: the game is in its own window and can fly back in.
        {"ToolFly.png",
         [] {
             return ToolStrip({[](QPainter& P, QPointF C, QColor M) { FlyGlyph(P, C, M, true); },
                               [](QPainter& P, QPointF C, QColor M) { FlyGlyph(P, C, M, false); }});
         }},
        {"ToolTipBack.png", ToolTipBack},
        {"ToolTipClose.png", ToolTipClose},
        {"SysMax.png", MaximizeButton},
        {"TileHot.png", TileHot},
        {"TileDelete.png", TileDelete},
        {"EntryHot.png", EntryHot},
        {"GroupBar.png", GroupBar},
        {"GroupExpand.png", GroupExpand},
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
