// GDI+ images: TGPImage (a decoded picture, possibly with several frames),
// TGPBitmap (a bitmap made in memory, or decoded), and TGPImageAttributes
// (colour matrix and colour key applied when an image is drawn). Pictures
// are PNG, JPEG (libjpeg), GIF with its frames and their delays, ICO and
// BMP. Pixels are held as 32-bit ARGB in memory order B, G, R, A, as GDI+
// holds PixelFormat32bppARGB, so GetPixel returns what SetPixel stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QImage>

#include "Platform/Base/Classes.h"
#include "Platform/Gdip/GdipTypes.h"

namespace Platform {

// An image property: its tag, its GDI+ value type and the raw value bytes.
struct TPropertyItem {
    PROPID Id = 0;
    uint16_t Type = 0;
    std::vector<uint8_t> Value;
    // The value read as little-endian 32-bit numbers (frame delays).
    std::vector<uint32_t> Longs() const;
};

// What LockBits hands out: Scan0 points at the first pixel of the locked
// rectangle, rows Stride bytes apart, in the pixel format asked for.
struct TBitmapData {
    unsigned Width = 0;
    unsigned Height = 0;
    int Stride = 0;
    TPixelFormat PixelFormat = PixelFormatUndefined;
    void* Scan0 = nullptr;
};

class TGPImage {
public:
    // A decoded file, or the bytes of a stream from its position to its end.
    // Failure leaves an image of size 0 with the reason in GetLastStatus:
    // ValueOverflow for a picture beyond the decode limits (ImageCodecs.h),
    // refused before its pixels are allocated.
    explicit TGPImage(const std::string& fileName);
    explicit TGPImage(TStream& stream);
    TGPImage(const void* data, size_t size);
    virtual ~TGPImage();
    TGPImage(const TGPImage&) = delete;
    TGPImage& operator=(const TGPImage&) = delete;

    // The status of the last call (or of the construction).
    TStatus GetLastStatus() const { return FStatus; }

    unsigned GetWidth() const;
    unsigned GetHeight() const;
    TPixelFormat GetPixelFormat() const { return FPixelFormat; }
    TImageRawFormat GetRawFormat() const { return FRawFormat; }

    // Frames: a GIF's frames lie in the time dimension, any other image has one page.
    unsigned GetFrameDimensionsCount() const { return 1; }
    TFrameDimension GetFrameDimension() const { return FDimension; }
    unsigned GetFrameCount(TFrameDimension dimension) const;
    TStatus SelectActiveFrame(TFrameDimension dimension, unsigned index);
    unsigned ActiveFrame() const { return FActiveFrame; }

    // PropertyTagFrameDelay and PropertyTagLoopCount of GIFs; PropertyNotFound otherwise.
    TStatus GetPropertyItem(PROPID id, TPropertyItem& item) const;
    std::vector<PROPID> GetPropertyIdList() const;

    // Encodes the current frame: "image/png", "image/jpeg", "image/bmp";
    // UnknownImageFormat for any other MIME type, Win32Error when the file
    // cannot be written.
    TStatus Save(const std::string& fileName, const std::string& mimeType);
    TStatus Save(TStream& stream, const std::string& mimeType);

    std::unique_ptr<TGPImage> Clone() const;

    TStatus GetPixel(int x, int y, ARGB& color) const;
    TStatus SetPixel(int x, int y, ARGB color);
    // One lock at a time, in PixelFormat32bppARGB, 32bppPARGB, 32bppRGB or
    // 24bppRGB. Writes through a lock land in the image at UnlockBits.
    TStatus LockBits(const TGPRect& rect, uint32_t flags, TPixelFormat format, TBitmapData& data);
    TStatus UnlockBits(TBitmapData& data);

    // For the layer: the current frame (Format_ARGB32, _Premultiplied or RGB32).
    const QImage& Image() const { return FImage; }
    // The current frame for painting into it (detached from the frame list).
    QImage& PaintTarget();

protected:
    TGPImage() = default;
    void Adopt(QImage image, TPixelFormat format, TImageRawFormat raw);
    void LoadFromBytes(const std::string& bytes);

    TStatus FStatus = Ok;
    QImage FImage;
    std::vector<QImage> FFrames; // decoded frames; empty for a single-frame image
    unsigned FActiveFrame = 0;
    TFrameDimension FDimension = FrameDimensionPage;
    TPixelFormat FPixelFormat = PixelFormatUndefined;
    TImageRawFormat FRawFormat = ImageFormatUndefined;
    std::map<PROPID, TPropertyItem> FProperties;

private:
    struct TLock {
        TGPRect rect;
        uint32_t flags = 0;
        TPixelFormat format = PixelFormatUndefined;
        bool direct = false;
        QImage buffer;
    };
    std::unique_ptr<TLock> FLock;
};

class TGPBitmap : public TGPImage {
public:
    // A new bitmap, every pixel 0 (transparent black).
    TGPBitmap(int width, int height, TPixelFormat format = PixelFormat32bppARGB);
    explicit TGPBitmap(const std::string& fileName) : TGPImage(fileName) {}
    explicit TGPBitmap(TStream& stream) : TGPImage(stream) {}
    TGPBitmap(const void* data, size_t size) : TGPImage(data, size) {}
    // A copy of a Qt image (for the layer and for tests).
    explicit TGPBitmap(const QImage& image);
};

// Adjustments applied to an image when it is drawn: first the colour key
// (pixels whose red, green and blue all lie within the key's bounds become
// fully transparent), then the colour matrix.
class TGPImageAttributes {
public:
    TStatus SetColorMatrix(const TColorMatrix& matrix, TColorMatrixFlags flags = ColorMatrixFlagsDefault,
                           TColorAdjustType type = ColorAdjustTypeDefault);
    TStatus ClearColorMatrix(TColorAdjustType type = ColorAdjustTypeDefault);
    TStatus SetColorKey(ARGB low, ARGB high, TColorAdjustType type = ColorAdjustTypeDefault);
    TStatus ClearColorKey(TColorAdjustType type = ColorAdjustTypeDefault);
    // Kept for callers; edges are never blended with pixels outside the source rectangle anyway.
    TStatus SetWrapMode(TWrapMode mode, ARGB color = 0, bool clamp = false);
    std::unique_ptr<TGPImageAttributes> Clone() const;

    bool IsIdentity() const { return !FHasKey && !FHasMatrix; }
    // Applies the adjustments to a Format_ARGB32 image in place.
    void Apply(QImage& image) const;

private:
    static bool AppliesToImages(TColorAdjustType type) {
        return type == ColorAdjustTypeDefault || type == ColorAdjustTypeBitmap;
    }
    bool FHasMatrix = false;
    TColorMatrix FMatrix;
    TColorMatrixFlags FMatrixFlags = ColorMatrixFlagsDefault;
    bool FHasKey = false;
    ARGB FKeyLow = 0;
    ARGB FKeyHigh = 0;
    TWrapMode FWrapMode = WrapModeClamp;
};

// Whether Save knows the MIME type (the encoder lookup of the image routines).
bool HasImageEncoder(const std::string& mimeType);

} // namespace Platform
