#include "Platform/Gdip/GdipImage.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QImageWriter>

#include "Platform/Base/Text.h"
#include "Platform/Gdip/ImageCodecs.h"

namespace Platform {

namespace {

constexpr uint64_t kMebibyte = 1024 * 1024;
// Qt takes its allocation limit in MiB as an int.
constexpr uint64_t kMaxAllocationMiB = 1 << 20;
constexpr int kJpegSaveQuality = 75;

constexpr size_t kPngColorTypeOffset = 25;
constexpr size_t kBmpBitCountOffset = 28;

QImage::Format StorageFormat(TPixelFormat format) {
    switch (format) {
    case PixelFormat32bppPARGB:
        return QImage::Format_ARGB32_Premultiplied;
    case PixelFormat32bppRGB:
    case PixelFormat24bppRGB:
    case PixelFormat16bppRGB555:
        return QImage::Format_RGB32;
    default:
        return QImage::Format_ARGB32;
    }
}

QImage::Format LockFormat(TPixelFormat format) {
    switch (format) {
    case PixelFormat32bppARGB:
        return QImage::Format_ARGB32;
    case PixelFormat32bppPARGB:
        return QImage::Format_ARGB32_Premultiplied;
    case PixelFormat32bppRGB:
        return QImage::Format_RGB32;
    case PixelFormat24bppRGB:
        return QImage::Format_BGR888;
    default:
        return QImage::Format_Invalid;
    }
}

TPixelFormat PixelFormatFromDepth(int bits) {
    switch (bits) {
    case 1:
        return PixelFormat1bppIndexed;
    case 4:
        return PixelFormat4bppIndexed;
    case 8:
        return PixelFormat8bppIndexed;
    case 16:
        return PixelFormat16bppRGB555;
    case 32:
        return PixelFormat32bppRGB;
    default:
        return PixelFormat24bppRGB;
    }
}

// The pixel format GDI+ would report for a decoded file: formats with alpha
// when the picture has an alpha channel, else what the file stores.
TPixelFormat DecodedPixelFormat(TImageRawFormat raw, const std::string& bytes, const QImage& image) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    switch (raw) {
    case ImageFormatGIF:
        return PixelFormat8bppIndexed;
    case ImageFormatJPEG:
        return PixelFormat24bppRGB;
    case ImageFormatIcon:
        return PixelFormat32bppARGB;
    case ImageFormatPNG:
        if (image.hasAlphaChannel()) return PixelFormat32bppARGB;
        if (bytes.size() > kPngColorTypeOffset && data[kPngColorTypeOffset] == 3)
            return PixelFormat8bppIndexed;
        if (bytes.size() > kPngColorTypeOffset && data[kPngColorTypeOffset] == 0)
            return PixelFormat8bppIndexed;
        return PixelFormat24bppRGB;
    case ImageFormatBMP:
        if (image.hasAlphaChannel()) return PixelFormat32bppARGB;
        if (bytes.size() > kBmpBitCountOffset + 1) return PixelFormatFromDepth(data[kBmpBitCountOffset]);
        return PixelFormat24bppRGB;
    default:
        return image.hasAlphaChannel() ? PixelFormat32bppARGB : PixelFormat24bppRGB;
    }
}

const char* QtFormatName(TImageRawFormat raw) {
    switch (raw) {
    case ImageFormatPNG:
        return "png";
    case ImageFormatGIF:
        return "gif";
    case ImageFormatBMP:
        return "bmp";
    case ImageFormatIcon:
        return "ico";
    default:
        return nullptr;
    }
}

void PutLE32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// At most limit + 1 bytes of the file: enough to tell that it is over the limit.
bool ReadWholeFile(const std::string& fileName, size_t limit, std::string& bytes) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) return false;
    bytes.clear();
    char chunk[65536];
    while (bytes.size() <= limit && in.read(chunk, sizeof chunk).gcount() > 0)
        bytes.append(chunk, static_cast<size_t>(in.gcount()));
    return !in.bad();
}

// The bytes of the image in the MIME type's encoding; false for an unknown type.
bool Encode(const QImage& image, const std::string& mimeType, std::string& out, TStatus& status) {
    const std::string mime = LowerCase(mimeType);
    if (mime == "image/jpeg") {
        if (!EncodeJpeg(image, kJpegSaveQuality, out)) {
            status = GenericError;
            return false;
        }
        return true;
    }
    const char* format = mime == "image/png" ? "PNG" : mime == "image/bmp" ? "BMP" : nullptr;
    if (!format) {
        status = UnknownImageFormat;
        return false;
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format)) {
        status = GenericError;
        return false;
    }
    out.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
    return true;
}

uint8_t ToChannel(float v) {
    return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

} // namespace

std::vector<uint32_t> TPropertyItem::Longs() const {
    std::vector<uint32_t> out;
    for (size_t i = 0; i + 4 <= Value.size(); i += 4)
        out.push_back(static_cast<uint32_t>(Value[i]) | (static_cast<uint32_t>(Value[i + 1]) << 8) |
                      (static_cast<uint32_t>(Value[i + 2]) << 16) |
                      (static_cast<uint32_t>(Value[i + 3]) << 24));
    return out;
}

// --- TGPImage ------------------------------------------------------------------

TGPImage::TGPImage(const std::string& fileName) {
    std::string bytes;
    if (!ReadWholeFile(fileName, ImageDecodeLimits().maxEncodedBytes, bytes)) {
        FStatus = FileNotFound;
        return;
    }
    LoadFromBytes(bytes);
}

TGPImage::TGPImage(TStream& stream) {
    std::string bytes;
    char chunk[65536];
    const size_t limit = ImageDecodeLimits().maxEncodedBytes;
    while (bytes.size() <= limit) {
        const int64_t n = stream.Read(chunk, sizeof chunk);
        if (n <= 0) break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    LoadFromBytes(bytes);
}

TGPImage::TGPImage(const void* data, size_t size) {
    LoadFromBytes(std::string(static_cast<const char*>(data), size));
}

TGPImage::~TGPImage() = default;

void TGPImage::Adopt(QImage image, TPixelFormat format, TImageRawFormat raw) {
    FPixelFormat = format;
    FRawFormat = raw;
    FImage = std::move(image);
}

void TGPImage::LoadFromBytes(const std::string& bytes) {
    const TImageDecodeLimits limits = ImageDecodeLimits();
    if (bytes.size() > limits.maxEncodedBytes) {
        FStatus = ValueOverflow;
        return;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const TImageRawFormat raw = DetectImageFormat(data, bytes.size());
    TGifTiming timing;
    if (raw == ImageFormatGIF) {
        // The block structure tells what every frame will cost before any is decoded.
        ReadGifTiming(data, bytes.size(), timing);
        if (timing.delays.size() > limits.maxFrames || timing.canvasPixels > limits.maxPixels) {
            FStatus = ValueOverflow;
            return;
        }
    }
    std::vector<QImage> frames;
    if (raw == ImageFormatJPEG) {
        QImage image;
        bool tooLarge = false;
        if (DecodeJpeg(data, bytes.size(), image, &tooLarge)) frames.push_back(std::move(image));
        if (tooLarge) {
            FStatus = ValueOverflow;
            return;
        }
    } else {
        QByteArray array = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
        QBuffer buffer(&array);
        buffer.open(QIODevice::ReadOnly);
        const char* format = QtFormatName(raw);
        QImageReader reader(&buffer, format ? QByteArray(format) : QByteArray());
        if (!format) reader.setAutoDetectImageFormat(true);
        // Qt refuses any one image above this, also where the size is not
        // known before decoding.
        reader.setAllocationLimit(static_cast<int>(
            std::clamp<uint64_t>((limits.maxPixels * 4 + kMebibyte - 1) / kMebibyte, 1, kMaxAllocationMiB)));
        const QSize declared = reader.size();
        if (declared.isValid() &&
            static_cast<uint64_t>(declared.width()) * static_cast<uint64_t>(declared.height()) >
                limits.maxPixels) {
            FStatus = ValueOverflow;
            return;
        }
        uint64_t decoded = 0;
        for (;;) {
            QImage frame = reader.read();
            if (frame.isNull()) break;
            decoded += static_cast<uint64_t>(frame.width()) * static_cast<uint64_t>(frame.height());
            if (decoded > limits.maxPixels || frames.size() >= limits.maxFrames) {
                FStatus = ValueOverflow;
                return;
            }
            frames.push_back(std::move(frame));
            if (raw != ImageFormatGIF || !reader.canRead()) break;
        }
    }
    if (frames.empty() || frames.front().width() == 0 || frames.front().height() == 0) {
        FStatus = raw == ImageFormatUndefined ? UnknownImageFormat : GenericError;
        return;
    }
    const TPixelFormat format = DecodedPixelFormat(raw, bytes, frames.front());
    for (QImage& frame : frames)
        frame = frame.convertToFormat(QImage::Format_ARGB32);
    if (raw == ImageFormatGIF) {
        FDimension = FrameDimensionTime;
        timing.delays.resize(frames.size(), 0);
        TPropertyItem delays{PropertyTagFrameDelay, PropertyTagTypeLong, {}};
        for (uint32_t d : timing.delays)
            PutLE32(delays.Value, d);
        FProperties[PropertyTagFrameDelay] = std::move(delays);
        if (timing.hasLoopCount)
            FProperties[PropertyTagLoopCount] = TPropertyItem{
                PropertyTagLoopCount,
                PropertyTagTypeShort,
                {static_cast<uint8_t>(timing.loopCount), static_cast<uint8_t>(timing.loopCount >> 8)}};
    }
    Adopt(frames.front(), format, raw);
    if (frames.size() > 1) FFrames = std::move(frames);
    FStatus = Ok;
}

unsigned TGPImage::GetWidth() const {
    return static_cast<unsigned>(FImage.width());
}

unsigned TGPImage::GetHeight() const {
    return static_cast<unsigned>(FImage.height());
}

unsigned TGPImage::GetFrameCount(TFrameDimension dimension) const {
    if (dimension != FDimension || FImage.isNull()) return 0;
    return FFrames.empty() ? 1u : static_cast<unsigned>(FFrames.size());
}

TStatus TGPImage::SelectActiveFrame(TFrameDimension dimension, unsigned index) {
    if (dimension != FDimension || index >= GetFrameCount(dimension)) return FStatus = InvalidParameter;
    if (FLock) return FStatus = WrongState;
    if (!FFrames.empty()) {
        FFrames[FActiveFrame] = FImage;
        FImage = FFrames[index];
    }
    FActiveFrame = index;
    return FStatus = Ok;
}

TStatus TGPImage::GetPropertyItem(PROPID id, TPropertyItem& item) const {
    auto it = FProperties.find(id);
    if (it == FProperties.end()) return PropertyNotFound;
    item = it->second;
    return Ok;
}

std::vector<PROPID> TGPImage::GetPropertyIdList() const {
    std::vector<PROPID> ids;
    for (const auto& [id, item] : FProperties)
        ids.push_back(id);
    return ids;
}

TStatus TGPImage::Save(const std::string& fileName, const std::string& mimeType) {
    if (FImage.isNull()) return FStatus = WrongState;
    std::string bytes;
    TStatus status = Ok;
    if (!Encode(FImage, mimeType, bytes, status)) return FStatus = status;
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return FStatus = out ? Ok : Win32Error;
}

TStatus TGPImage::Save(TStream& stream, const std::string& mimeType) {
    if (FImage.isNull()) return FStatus = WrongState;
    std::string bytes;
    TStatus status = Ok;
    if (!Encode(FImage, mimeType, bytes, status)) return FStatus = status;
    const auto n = static_cast<int64_t>(bytes.size());
    return FStatus = stream.Write(bytes.data(), n) == n ? Ok : Win32Error;
}

std::unique_ptr<TGPImage> TGPImage::Clone() const {
    std::unique_ptr<TGPImage> copy(new TGPImage());
    copy->FStatus = FStatus;
    copy->FImage = FImage.copy();
    copy->FFrames = FFrames;
    copy->FActiveFrame = FActiveFrame;
    copy->FDimension = FDimension;
    copy->FPixelFormat = FPixelFormat;
    copy->FRawFormat = FRawFormat;
    copy->FProperties = FProperties;
    return copy;
}

TStatus TGPImage::GetPixel(int x, int y, ARGB& color) const {
    if (!FImage.valid(x, y)) return InvalidParameter;
    const QRgb p = FImage.pixel(x, y);
    color = FImage.format() == QImage::Format_ARGB32_Premultiplied ? qUnpremultiply(p) : p;
    return Ok;
}

TStatus TGPImage::SetPixel(int x, int y, ARGB color) {
    if (!FImage.valid(x, y)) return FStatus = InvalidParameter;
    if (FLock) return FStatus = WrongState;
    QImage& image = PaintTarget();
    image.setPixel(x, y, image.format() == QImage::Format_ARGB32_Premultiplied ? qPremultiply(color) : color);
    return FStatus = Ok;
}

QImage& TGPImage::PaintTarget() {
    return FImage;
}

TStatus TGPImage::LockBits(const TGPRect& rect, uint32_t flags, TPixelFormat format, TBitmapData& data) {
    if (FLock) return FStatus = WrongState;
    const QImage::Format want = LockFormat(format);
    const QRect r(rect.X, rect.Y, rect.Width, rect.Height);
    if (want == QImage::Format_Invalid || r.isEmpty() || !FImage.rect().contains(r))
        return FStatus = InvalidParameter;
    auto lock = std::make_unique<TLock>();
    lock->rect = rect;
    lock->flags = flags;
    lock->format = format;
    lock->direct = FImage.format() == want;
    uint8_t* scan0;
    int stride;
    if (lock->direct) {
        QImage& image = PaintTarget();
        stride = static_cast<int>(image.bytesPerLine());
        scan0 = image.scanLine(rect.Y) + static_cast<size_t>(rect.X) * (image.depth() / 8);
    } else {
        lock->buffer = FImage.copy(r).convertToFormat(want);
        stride = static_cast<int>(lock->buffer.bytesPerLine());
        scan0 = lock->buffer.bits();
    }
    data = TBitmapData{static_cast<unsigned>(rect.Width), static_cast<unsigned>(rect.Height), stride, format,
                       scan0};
    FLock = std::move(lock);
    return FStatus = Ok;
}

TStatus TGPImage::UnlockBits(TBitmapData& data) {
    if (!FLock) return FStatus = WrongState;
    std::unique_ptr<TLock> lock = std::move(FLock);
    if (!lock->direct && (lock->flags & ImageLockModeWrite)) {
        const QImage back = lock->buffer.convertToFormat(FImage.format());
        QImage& image = PaintTarget();
        const int bpp = image.depth() / 8;
        for (int y = 0; y < lock->rect.Height; ++y)
            std::copy_n(back.constScanLine(y), static_cast<size_t>(lock->rect.Width) * bpp,
                        image.scanLine(lock->rect.Y + y) + static_cast<size_t>(lock->rect.X) * bpp);
    }
    data.Scan0 = nullptr;
    return FStatus = Ok;
}

// --- TGPBitmap -------------------------------------------------------------------

TGPBitmap::TGPBitmap(int width, int height, TPixelFormat format) {
    if (width <= 0 || height <= 0) {
        FStatus = InvalidParameter;
        return;
    }
    QImage image(width, height, StorageFormat(format));
    if (image.isNull()) {
        FStatus = OutOfMemory;
        return;
    }
    image.fill(0);
    const bool kept = format == PixelFormat32bppARGB || format == PixelFormat32bppPARGB ||
                      format == PixelFormat32bppRGB || format == PixelFormat24bppRGB;
    Adopt(std::move(image), kept ? format : PixelFormat32bppARGB, ImageFormatMemoryBMP);
}

TGPBitmap::TGPBitmap(const QImage& image) {
    if (image.isNull()) {
        FStatus = InvalidParameter;
        return;
    }
    const bool alpha = image.hasAlphaChannel();
    Adopt(image.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32),
          alpha ? PixelFormat32bppARGB : PixelFormat32bppRGB, ImageFormatMemoryBMP);
}

// --- TGPImageAttributes ------------------------------------------------------------

TStatus TGPImageAttributes::SetColorMatrix(const TColorMatrix& matrix, TColorMatrixFlags flags,
                                           TColorAdjustType type) {
    if (!AppliesToImages(type)) return Ok;
    FMatrix = matrix;
    FMatrixFlags = flags;
    FHasMatrix = true;
    return Ok;
}

TStatus TGPImageAttributes::ClearColorMatrix(TColorAdjustType type) {
    if (AppliesToImages(type)) FHasMatrix = false;
    return Ok;
}

TStatus TGPImageAttributes::SetColorKey(ARGB low, ARGB high, TColorAdjustType type) {
    if (!AppliesToImages(type)) return Ok;
    FKeyLow = low;
    FKeyHigh = high;
    FHasKey = true;
    return Ok;
}

TStatus TGPImageAttributes::ClearColorKey(TColorAdjustType type) {
    if (AppliesToImages(type)) FHasKey = false;
    return Ok;
}

TStatus TGPImageAttributes::SetWrapMode(TWrapMode mode, ARGB, bool) {
    FWrapMode = mode;
    return Ok;
}

std::unique_ptr<TGPImageAttributes> TGPImageAttributes::Clone() const {
    return std::make_unique<TGPImageAttributes>(*this);
}

void TGPImageAttributes::Apply(QImage& image) const {
    if (IsIdentity()) return;
    const auto& m = FMatrix.m;
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            QRgb& p = row[x];
            const int r = qRed(p), g = qGreen(p), b = qBlue(p);
            if (FHasKey && r >= GetRed(FKeyLow) && r <= GetRed(FKeyHigh) && g >= GetGreen(FKeyLow) &&
                g <= GetGreen(FKeyHigh) && b >= GetBlue(FKeyLow) && b <= GetBlue(FKeyHigh)) {
                p = 0;
                continue;
            }
            if (!FHasMatrix) continue;
            if (FMatrixFlags == ColorMatrixFlagsSkipGrays && r == g && g == b) continue;
            const float in[5] = {r / 255.0f, g / 255.0f, b / 255.0f, qAlpha(p) / 255.0f, 1.0f};
            float out[4];
            for (int j = 0; j < 4; ++j) {
                float v = 0;
                for (int i = 0; i < 5; ++i)
                    v += in[i] * m[i][j];
                out[j] = v;
            }
            p = qRgba(ToChannel(out[0]), ToChannel(out[1]), ToChannel(out[2]), ToChannel(out[3]));
        }
    }
}

bool HasImageEncoder(const std::string& mimeType) {
    const std::string mime = LowerCase(mimeType);
    return mime == "image/png" || mime == "image/jpeg" || mime == "image/bmp";
}

} // namespace Platform
