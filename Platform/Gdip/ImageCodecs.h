// The parts of image decoding that the layer does itself rather than through
// Qt's readers: telling a file's format from its first bytes, the frame
// delays of a GIF (read from its block structure), and JPEG through libjpeg.
// Input is untrusted (skin packages, downloaded pictures): every reader is
// bounded by the buffer and fails instead of reading past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <QImage>

#include "Platform/Gdip/GdipTypes.h"

namespace Platform {

TImageRawFormat DetectImageFormat(const uint8_t* data, size_t size);

// The delays of a GIF's frames in 1/100 s, one per image in file order (0
// for an image without a graphic control block), and the loop count of its
// application block (0 when there is none). False when the data is not a
// GIF; a damaged file keeps the frames read up to the damage.
struct TGifTiming {
    std::vector<uint32_t> delays;
    uint16_t loopCount = 0;
    bool hasLoopCount = false;
};
bool ReadGifTiming(const uint8_t* data, size_t size, TGifTiming& timing);

// JPEG data to a Format_ARGB32 image (opaque); false when libjpeg refuses it
// or the picture is larger than kMaxDecodedPixels.
constexpr uint64_t kMaxDecodedPixels = uint64_t{1} << 28;
bool DecodeJpeg(const uint8_t* data, size_t size, QImage& image);
// The image (alpha ignored) as a baseline JPEG of quality 1..100.
bool EncodeJpeg(const QImage& image, int quality, std::string& out);

} // namespace Platform
