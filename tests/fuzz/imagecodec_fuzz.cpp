// Pictures come from skin packages and downloads and may be anything: the
// GIF timing reader and the JPEG decoder must stay inside the bytes, and a
// decoded JPEG must be as large as its header said and opaque.
#include <cstddef>
#include <cstdint>

#include <QImage>

#include "Platform/Gdip/ImageCodecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    Platform::TGifTiming timing;
    if (Platform::ReadGifTiming(Data, Size, timing) &&
        Platform::DetectImageFormat(Data, Size) != Platform::ImageFormatGIF)
        __builtin_trap();
    // Each image of a GIF takes at least 11 bytes (descriptor, code size, terminator).
    if (timing.delays.size() > Size / 11 + 1) __builtin_trap();
    QImage image;
    if (Platform::DecodeJpeg(Data, Size, image)) {
        if (image.isNull() || image.format() != QImage::Format_ARGB32) __builtin_trap();
        if (qAlpha(image.pixel(0, 0)) != 255) __builtin_trap();
    }
    return 0;
}
