#include "Platform/Gdip/ImageCodecs.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <jpeglib.h>

namespace Platform {

namespace {

bool StartsWith(const uint8_t* data, size_t size, const char* sig, size_t n) {
    return size >= n && std::memcmp(data, sig, n) == 0;
}

uint16_t ReadLE16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Skips a chain of GIF data sub-blocks starting at pos; false when it runs off the end.
bool SkipSubBlocks(const uint8_t* data, size_t size, size_t& pos) {
    for (;;) {
        if (pos >= size) return false;
        const size_t n = data[pos++];
        if (n == 0) return true;
        if (size - pos < n) return false;
        pos += n;
    }
}

constexpr uint8_t kGifExtension = 0x21;
constexpr uint8_t kGifImage = 0x2C;
constexpr uint8_t kGifTrailer = 0x3B;
constexpr uint8_t kGifGraphicControl = 0xF9;
constexpr uint8_t kGifApplication = 0xFF;
constexpr size_t kGifHeaderSize = 13; // signature, version and the logical screen descriptor
constexpr size_t kGifImageDescriptorSize = 9;

size_t ColorTableSize(uint8_t packed) {
    return (packed & 0x80) ? 3u * (1u << ((packed & 7) + 1)) : 0;
}

// --- libjpeg ------------------------------------------------------------------
//
// libjpeg reports fatal errors through error_exit, which must not return;
// it jumps back to the setjmp in the function that started the work. All the
// state that lives across the jump is in one struct reached by pointer, so
// that no local of the jumping function is changed between setjmp and longjmp.

struct TJpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<TJpegError*>(cinfo->err)->jump, 1);
}

void JpegSilence(j_common_ptr) {}

struct TJpegDecode {
    jpeg_decompress_struct cinfo;
    TJpegError err;
    bool created = false;
    QImage image;
    std::vector<uint8_t> row;
};

std::atomic<uint64_t> gMaxPixels{TImageDecodeLimits().maxPixels};
std::atomic<uint32_t> gMaxFrames{TImageDecodeLimits().maxFrames};
std::atomic<size_t> gMaxEncodedBytes{TImageDecodeLimits().maxEncodedBytes};

bool RunJpegDecode(TJpegDecode* s, const uint8_t* data, size_t size, bool* tooLarge) {
    s->cinfo.err = jpeg_std_error(&s->err.mgr);
    s->err.mgr.error_exit = JpegErrorExit;
    s->err.mgr.output_message = JpegSilence;
    if (setjmp(s->err.jump)) return false;
    jpeg_create_decompress(&s->cinfo);
    s->created = true;
    jpeg_mem_src(&s->cinfo, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&s->cinfo, TRUE) != JPEG_HEADER_OK) return false;
    const bool cmyk = s->cinfo.jpeg_color_space == JCS_CMYK || s->cinfo.jpeg_color_space == JCS_YCCK;
    s->cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;
    const uint64_t pixels = uint64_t{s->cinfo.image_width} * s->cinfo.image_height;
    if (pixels == 0) return false;
    if (pixels > ImageDecodeLimits().maxPixels) {
        if (tooLarge) *tooLarge = true;
        return false;
    }
    jpeg_start_decompress(&s->cinfo);
    const int w = static_cast<int>(s->cinfo.output_width);
    const int h = static_cast<int>(s->cinfo.output_height);
    s->image = QImage(w, h, QImage::Format_ARGB32);
    if (s->image.isNull()) return false;
    if (cmyk) s->row.resize(static_cast<size_t>(w) * 4);
    while (s->cinfo.output_scanline < s->cinfo.output_height) {
        const int y = static_cast<int>(s->cinfo.output_scanline);
        JSAMPROW target = cmyk ? s->row.data() : s->image.scanLine(y);
        if (jpeg_read_scanlines(&s->cinfo, &target, 1) != 1) return false;
        if (cmyk) {
            // Adobe writes CMYK inverted; that is what these files hold in practice.
            auto* out = reinterpret_cast<QRgb*>(s->image.scanLine(y));
            for (int x = 0; x < w; ++x) {
                const uint8_t* p = &s->row[static_cast<size_t>(x) * 4];
                const int k = p[3];
                out[x] = qRgb(p[0] * k / 255, p[1] * k / 255, p[2] * k / 255);
            }
        }
    }
    jpeg_finish_decompress(&s->cinfo);
    return true;
}

struct TJpegEncode {
    jpeg_compress_struct cinfo;
    TJpegError err;
    bool created = false;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
};

bool RunJpegEncode(TJpegEncode* s, const QImage* image, int quality) {
    s->cinfo.err = jpeg_std_error(&s->err.mgr);
    s->err.mgr.error_exit = JpegErrorExit;
    s->err.mgr.output_message = JpegSilence;
    if (setjmp(s->err.jump)) return false;
    jpeg_create_compress(&s->cinfo);
    s->created = true;
    jpeg_mem_dest(&s->cinfo, &s->buffer, &s->size);
    s->cinfo.image_width = static_cast<JDIMENSION>(image->width());
    s->cinfo.image_height = static_cast<JDIMENSION>(image->height());
    s->cinfo.input_components = 4;
    s->cinfo.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&s->cinfo);
    jpeg_set_quality(&s->cinfo, quality, TRUE);
    jpeg_start_compress(&s->cinfo, TRUE);
    while (s->cinfo.next_scanline < s->cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(image->constScanLine(static_cast<int>(s->cinfo.next_scanline)));
        jpeg_write_scanlines(&s->cinfo, &row, 1);
    }
    jpeg_finish_compress(&s->cinfo);
    return true;
}

} // namespace

TImageDecodeLimits ImageDecodeLimits() {
    TImageDecodeLimits limits;
    limits.maxPixels = gMaxPixels.load();
    limits.maxFrames = gMaxFrames.load();
    limits.maxEncodedBytes = gMaxEncodedBytes.load();
    return limits;
}

TImageDecodeLimits SetImageDecodeLimits(const TImageDecodeLimits& limits) {
    const TImageDecodeLimits previous = ImageDecodeLimits();
    gMaxPixels = limits.maxPixels;
    gMaxFrames = limits.maxFrames;
    gMaxEncodedBytes = limits.maxEncodedBytes;
    return previous;
}

TImageRawFormat DetectImageFormat(const uint8_t* data, size_t size) {
    if (StartsWith(data, size, "\x89PNG\r\n\x1a\n", 8)) return ImageFormatPNG;
    if (StartsWith(data, size, "\xFF\xD8\xFF", 3)) return ImageFormatJPEG;
    if (StartsWith(data, size, "GIF87a", 6) || StartsWith(data, size, "GIF89a", 6)) return ImageFormatGIF;
    if (StartsWith(data, size, "BM", 2)) return ImageFormatBMP;
    if (StartsWith(data, size, "\0\0\1\0", 4)) return ImageFormatIcon;
    return ImageFormatUndefined;
}

bool ReadGifTiming(const uint8_t* data, size_t size, TGifTiming& timing) {
    timing = {};
    if (DetectImageFormat(data, size) != ImageFormatGIF || size < kGifHeaderSize) return false;
    timing.screenWidth = ReadLE16(&data[6]);
    timing.screenHeight = ReadLE16(&data[8]);
    size_t pos = kGifHeaderSize + ColorTableSize(data[10]);
    uint32_t pendingDelay = 0;
    while (pos < size) {
        const uint8_t kind = data[pos++];
        if (kind == kGifTrailer) break;
        if (kind == kGifExtension) {
            if (pos >= size) break;
            const uint8_t label = data[pos++];
            const size_t blockStart = pos;
            if (label == kGifGraphicControl && pos < size && data[pos] >= 4 && size - pos >= 5)
                pendingDelay = ReadLE16(&data[pos + 2]);
            if (label == kGifApplication && pos < size && data[pos] == 11 && size - pos >= 12 + 4 &&
                std::memcmp(&data[pos + 1], "NETSCAPE2.0", 11) == 0 && data[pos + 12] >= 3 &&
                data[pos + 13] == 1) {
                timing.loopCount = ReadLE16(&data[pos + 14]);
                timing.hasLoopCount = true;
            }
            pos = blockStart;
            if (!SkipSubBlocks(data, size, pos)) break;
        } else if (kind == kGifImage) {
            if (size - pos < kGifImageDescriptorSize) break;
            const uint8_t packed = data[pos + 8];
            // A decoder composes each frame on the screen, grown to hold the frame.
            const uint64_t canvasW = std::max<uint32_t>(timing.screenWidth, uint32_t{ReadLE16(&data[pos])} +
                                                                                ReadLE16(&data[pos + 4]));
            const uint64_t canvasH = std::max<uint32_t>(
                timing.screenHeight, uint32_t{ReadLE16(&data[pos + 2])} + ReadLE16(&data[pos + 6]));
            timing.canvasPixels += canvasW * canvasH;
            pos += kGifImageDescriptorSize;
            const size_t table = ColorTableSize(packed);
            if (size - pos < table + 1) break;
            pos += table + 1; // the colour table and the LZW minimum code size
            if (!SkipSubBlocks(data, size, pos)) break;
            timing.delays.push_back(pendingDelay);
            pendingDelay = 0;
        } else {
            break;
        }
    }
    return true;
}

bool DecodeJpeg(const uint8_t* data, size_t size, QImage& image, bool* tooLarge) {
    if (tooLarge) *tooLarge = false;
    if (!data || size == 0) return false;
    auto s = std::make_unique<TJpegDecode>();
    const bool ok = RunJpegDecode(s.get(), data, size, tooLarge);
    if (s->created) jpeg_destroy_decompress(&s->cinfo);
    if (!ok) return false;
    image = std::move(s->image);
    return true;
}

bool EncodeJpeg(const QImage& image, int quality, std::string& out) {
    if (image.isNull()) return false;
    const QImage source = image.convertToFormat(QImage::Format_ARGB32);
    auto s = std::make_unique<TJpegEncode>();
    const bool ok = RunJpegEncode(s.get(), &source, std::clamp(quality, 1, 100));
    if (s->created) jpeg_destroy_compress(&s->cinfo);
    if (ok && s->buffer) out.assign(reinterpret_cast<const char*>(s->buffer), s->size);
    std::free(s->buffer);
    return ok;
}

} // namespace Platform
