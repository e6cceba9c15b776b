// Pictures come from skin packages and downloads and may be anything: the
// GIF timing reader and the JPEG decoder must stay inside the bytes, a
// decoded JPEG must be as large as its header said and opaque, and a picture
// decoded the way the skins load it (through Qt's readers for everything but
// JPEG) must stay within the decode limits, frames and pixels alike. The
// limits are lowered here so that each input stays quick.
#include <cstddef>
#include <cstdint>

#include <QImage>

#include "Platform/Gdip/GdipImage.h"
#include "Platform/Gdip/ImageCodecs.h"

namespace {

constexpr uint64_t kFuzzMaxPixels = 1 << 20;
constexpr uint32_t kFuzzMaxFrames = 64;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Platform::TImageDecodeLimits limits;
    limits.maxPixels = kFuzzMaxPixels;
    limits.maxFrames = kFuzzMaxFrames;
    Platform::SetImageDecodeLimits(limits);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    Platform::TGifTiming timing;
    const bool isGif = Platform::ReadGifTiming(Data, Size, timing);
    if (isGif && Platform::DetectImageFormat(Data, Size) != Platform::ImageFormatGIF) __builtin_trap();
    // Each image of a GIF takes at least 11 bytes (descriptor, code size, terminator).
    if (timing.delays.size() > Size / 11 + 1) __builtin_trap();
    QImage image;
    bool tooLarge = false;
    if (Platform::DecodeJpeg(Data, Size, image, &tooLarge)) {
        if (tooLarge || image.isNull() || image.format() != QImage::Format_ARGB32) __builtin_trap();
        if (qAlpha(image.pixel(0, 0)) != 255) __builtin_trap();
        if (static_cast<uint64_t>(image.width()) * static_cast<uint64_t>(image.height()) > kFuzzMaxPixels)
            __builtin_trap();
    }

    Platform::TGPImage picture(Data, Size);
    if (picture.GetLastStatus() != Platform::Ok) {
        if (picture.GetWidth() != 0 || picture.GetHeight() != 0) __builtin_trap();
        return 0;
    }
    const Platform::TFrameDimension dimension = picture.GetFrameDimension();
    const unsigned frames = picture.GetFrameCount(dimension);
    if (frames == 0 || frames > kFuzzMaxFrames) __builtin_trap();
    uint64_t pixels = 0;
    for (unsigned i = 0; i < frames; ++i) {
        if (picture.SelectActiveFrame(dimension, i) != Platform::Ok) __builtin_trap();
        if (picture.GetWidth() == 0 || picture.GetHeight() == 0) __builtin_trap();
        pixels += uint64_t{picture.GetWidth()} * picture.GetHeight();
    }
    if (pixels > kFuzzMaxPixels) __builtin_trap();
    // A GIF has one delay for each frame, whatever the timing reader found.
    Platform::TPropertyItem delays;
    if (dimension == Platform::FrameDimensionTime &&
        (picture.GetPropertyItem(Platform::PropertyTagFrameDelay, delays) != Platform::Ok ||
         delays.Longs().size() != frames))
        __builtin_trap();
    return 0;
}
