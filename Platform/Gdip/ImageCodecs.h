// The parts of image decoding that the layer does itself rather than through
// Qt's readers: telling a file's format from its first bytes, the frame
// delays of a GIF (read from its block structure), and JPEG through libjpeg.
// Input is untrusted (skin packages, downloaded pictures): every reader is
// bounded by the buffer and fails instead of reading past it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <QImage>

#include "Platform/Gdip/GdipTypes.h"

namespace Platform {

TImageRawFormat DetectImageFormat(const uint8_t* data, size_t size);

// What one picture may cost to decode. Pictures come from packages and
// downloads, and a few hundred bytes can claim a picture of gigabytes or
// thousands of frames; anything beyond these bounds is refused before its
// pixels are allocated.
struct TImageDecodeLimits {
    // Decoded pixels of all frames together (each frame counted at the
    // size of the canvas it is composed on).
    uint64_t maxPixels = uint64_t{64} << 20;
    uint32_t maxFrames = 4096;
    // Bytes of the encoded file.
    size_t maxEncodedBytes = size_t{64} << 20;
};
// The limits in force for the process (the defaults above unless a test or
// a fuzzer lowered them).
TImageDecodeLimits ImageDecodeLimits();
// Replaces the limits; returns the previous ones.
TImageDecodeLimits SetImageDecodeLimits(const TImageDecodeLimits& limits);

// The delays of a GIF's frames in 1/100 s, one per image in file order (0
// for an image without a graphic control block), and the loop count of its
// application block (0 when there is none). False when the data is not a
// GIF; a damaged file keeps the frames read up to the damage.
// canvasPixels adds up, over the images, the canvas each is composed on:
// the logical screen, grown to hold an image that reaches beyond it. It is
// what decoding every frame costs, known before any pixel is decoded.
struct TGifTiming {
    std::vector<uint32_t> delays;
    uint16_t loopCount = 0;
    bool hasLoopCount = false;
    uint16_t screenWidth = 0;
    uint16_t screenHeight = 0;
    uint64_t canvasPixels = 0;
};
bool ReadGifTiming(const uint8_t* data, size_t size, TGifTiming& timing);

// JPEG data to a Format_ARGB32 image (opaque); false when libjpeg refuses it
// or the picture has more pixels than the decode limits allow (then
// *tooLarge is set, and nothing was allocated for the pixels).
bool DecodeJpeg(const uint8_t* data, size_t size, QImage& image, bool* tooLarge = nullptr);
// The image (alpha ignored) as a baseline JPEG of quality 1..100.
bool EncodeJpeg(const QImage& image, int quality, std::string& out);

} // namespace Platform
