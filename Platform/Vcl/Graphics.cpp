#include "Platform/Vcl/Graphics.h"

#include <array>
#include <mutex>
#include <unordered_map>

#include <QPainter>

#include "Platform/Base/Exceptions.h"

#include "Platform/Gdip/FontMap.h"
#include "Platform/Gdip/Rounding.h"

namespace Platform {

namespace {

constexpr int kPointsPerInch = 72;

// The system colours of a default Windows desktop, by system colour index.
constexpr std::array<COLORREF, 25> kSystemColors = {
    RGB(200, 200, 200), // scroll bar
    RGB(0, 0, 0),       // background
    RGB(153, 180, 209), // active caption
    RGB(191, 205, 219), // inactive caption
    RGB(240, 240, 240), // menu
    RGB(255, 255, 255), // window
    RGB(100, 100, 100), // window frame
    RGB(0, 0, 0),       // menu text
    RGB(0, 0, 0),       // window text
    RGB(0, 0, 0),       // caption text
    RGB(180, 180, 180), // active border
    RGB(244, 247, 252), // inactive border
    RGB(171, 171, 171), // application workspace
    RGB(51, 153, 255),  // highlight
    RGB(255, 255, 255), // highlight text
    RGB(240, 240, 240), // button face
    RGB(160, 160, 160), // button shadow
    RGB(109, 109, 109), // grey text
    RGB(0, 0, 0),       // button text
    RGB(67, 78, 84),    // inactive caption text
    RGB(255, 255, 255), // button highlight
    RGB(105, 105, 105), // 3D dark shadow
    RGB(227, 227, 227), // 3D light
    RGB(0, 0, 0),       // info text
    RGB(255, 255, 225), // info background
};

} // namespace

COLORREF ColorToRGB(TColor color) {
    if (color == clNone || color == clDefault) return 0;
    if ((color & kSystemColorFlag) == kSystemColorFlag) {
        const size_t index = static_cast<size_t>(color & 0xFF);
        return index < kSystemColors.size() ? kSystemColors[index] : 0;
    }
    return static_cast<COLORREF>(color) & 0x00FFFFFF;
}

ARGB ColorToARGB(TColor color, uint8_t alpha) {
    const COLORREF c = ColorToRGB(color);
    return MakeColor(alpha, GetRValue(c), GetGValue(c), GetBValue(c));
}

TColor ARGBToColor(ARGB argb) {
    return static_cast<TColor>(RGB(GetRed(argb), GetGreen(argb), GetBlue(argb)));
}

// --- TFont --------------------------------------------------------------------

TFont::TFont() = default;

TFont::TFont(const TFont& other) {
    Assign(other);
}

TFont& TFont::operator=(const TFont& other) {
    if (this != &other) Assign(other);
    return *this;
}

void TFont::Assign(const TFont& source) {
    FName = source.FName;
    FHeight = source.FHeight;
    FPixelsPerInch = source.FPixelsPerInch;
    FStyle = source.FStyle;
    FColor = source.FColor;
    FCharset = source.FCharset;
    Changed();
}

void TFont::Changed() {
    if (OnChange) OnChange(this);
}

void TFont::SetName(const std::string& name) {
    if (name == FName) return;
    FName = name;
    Changed();
}

int TFont::Size() const {
    return -MulDiv(FHeight, kPointsPerInch, FPixelsPerInch);
}

void TFont::SetSize(int points) {
    SetHeight(-MulDiv(points, FPixelsPerInch, kPointsPerInch));
}

void TFont::SetHeight(int pixels) {
    if (pixels == FHeight) return;
    FHeight = pixels;
    Changed();
}

void TFont::SetPixelsPerInch(int ppi) {
    if (ppi <= 0 || ppi == FPixelsPerInch) return;
    FPixelsPerInch = ppi;
    Changed();
}

void TFont::SetStyle(TFontStyles style) {
    if (style == FStyle) return;
    FStyle = style;
    Changed();
}

void TFont::SetColor(TColor color) {
    if (color == FColor) return;
    FColor = color;
    Changed();
}

void TFont::SetCharset(uint8_t charset) {
    if (charset == FCharset) return;
    FCharset = charset;
    Changed();
}

TLogFont TFont::LogFont() const {
    TLogFont lf;
    lf.lfHeight = FHeight;
    lf.lfWeight = FStyle.Contains(fsBold) ? FW_BOLD : FW_NORMAL;
    lf.lfItalic = FStyle.Contains(fsItalic) ? 1 : 0;
    lf.lfUnderline = FStyle.Contains(fsUnderline) ? 1 : 0;
    lf.lfStrikeOut = FStyle.Contains(fsStrikeOut) ? 1 : 0;
    lf.lfCharSet = FCharset;
    lf.lfFaceName = FName;
    return lf;
}

QFont TFont::ToQFont() const {
    return LogFontToQFont(LogFont());
}

// --- TBitmap -------------------------------------------------------------------

TBitmap::TBitmap(int width, int height, TPixelFormatKind format) : FFormat(format) {
    Reset(width, height);
}

void TBitmap::Reset(int width, int height) {
    FCanvas.reset();
    if (width <= 0 || height <= 0) {
        FImage = QImage();
        return;
    }
    FImage = QImage(width, height, FFormat == pf32bit ? QImage::Format_ARGB32 : QImage::Format_BGR888);
    FImage.fill(0);
}

void TBitmap::SetSize(int width, int height) {
    Reset(width, height);
}

void TBitmap::SetPixelFormat(TPixelFormatKind format) {
    if (format == FFormat) return;
    FFormat = format;
    Reset(Width(), Height());
}

uint8_t* TBitmap::ScanLine(int y) {
    if (y < 0 || y >= FImage.height()) return nullptr;
    return FImage.scanLine(y);
}

TDC& TBitmap::Canvas() {
    if (FImage.isNull()) Reset(1, 1);
    if (!FCanvas) FCanvas = std::make_unique<TDC>(FImage);
    return *FCanvas;
}

QImage& TBitmap::Image() {
    return FImage;
}

// --- Icons ------------------------------------------------------------------------------------------

namespace {
struct TIconTable {
    std::mutex lock;
    std::unordered_map<HICON, QImage> icons;
    HICON next = 1;
};
TIconTable& Icons() {
    static auto* table = new TIconTable(); // handles may be freed during static destruction
    return *table;
}
} // namespace

HICON CreateIconFromImage(const QImage& image) {
    if (image.isNull()) return 0;
    TIconTable& t = Icons();
    std::lock_guard<std::mutex> guard(t.lock);
    const HICON h = t.next++;
    if (t.next == 0) t.next = 1;
    t.icons.emplace(h, image.convertToFormat(QImage::Format_ARGB32));
    return h;
}

bool DestroyIcon(HICON icon) {
    TIconTable& t = Icons();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.icons.erase(icon) == 1;
}

QImage IconImage(HICON icon) {
    TIconTable& t = Icons();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.icons.find(icon);
    return it == t.icons.end() ? QImage() : it->second;
}

bool DrawIconEx(TDC& dc, int x, int y, HICON icon, int cx, int cy, UINT, UINT) {
    const QImage image = IconImage(icon);
    if (image.isNull()) return false;
    const int w = cx > 0 ? cx : image.width();
    const int h = cy > 0 ? cy : image.height();
    QPainter& p = dc.Painter();
    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.drawImage(QRect(x, y, w, h), image);
    p.restore();
    return true;
}

TIcon::~TIcon() {
    ReleaseHandle();
}

void TIcon::ReleaseHandle() {
    if (FHandle) DestroyIcon(FHandle);
    FHandle = 0;
}

void TIcon::LoadFromFile(const std::string& path) {
    QImage image;
    if (!image.load(QString::fromStdString(path)) || image.isNull())
        throw Exception("The icon " + path + " cannot be read");
    SetImage(image);
}

void TIcon::SetImage(const QImage& image) {
    ReleaseHandle();
    FImage = image.isNull() ? QImage() : image.convertToFormat(QImage::Format_ARGB32);
    if (OnChange) OnChange(this);
}

HICON TIcon::Handle() {
    if (!FHandle && !FImage.isNull()) FHandle = CreateIconFromImage(FImage);
    return FHandle;
}

} // namespace Platform
