#include "Platform/Gdip/IcoFile.h"

#include "Platform/Base/IniFiles.h"

namespace Platform {

namespace {

void PutWord(std::string& Out, uint32_t Value) {
    Out += static_cast<char>(Value & 0xFF);
    Out += static_cast<char>((Value >> 8) & 0xFF);
}

void PutDword(std::string& Out, uint32_t Value) {
    PutWord(Out, Value & 0xFFFF);
    PutWord(Out, Value >> 16);
}

// The edge as an ICONDIRENTRY byte holds it.
uint8_t EntryEdge(int Edge) {
    return Edge >= IconMaxEdge ? 0 : static_cast<uint8_t>(Edge);
}

} // namespace

std::string EncodeIconFile32(const QImage& Image) {
    if (Image.isNull() || Image.width() > IconMaxEdge || Image.height() > IconMaxEdge) return {};
    const QImage pixels = Image.convertToFormat(QImage::Format_ARGB32);
    const uint32_t width = static_cast<uint32_t>(pixels.width());
    const uint32_t height = static_cast<uint32_t>(pixels.height());
    const uint32_t xorSize = width * height * 4;
    // One bit per pixel, each row padded to a whole number of 32-bit words.
    const uint32_t maskStride = (width + 31) / 32 * 4;
    const uint32_t maskSize = maskStride * height;
    const uint32_t imageSize = static_cast<uint32_t>(IconBitmapHeaderSize) + xorSize + maskSize;
    const uint32_t imageOffset = static_cast<uint32_t>(IconDirSize + IconDirEntrySize);

    std::string out;
    out.reserve(imageOffset + imageSize);
    // ICONDIR: reserved, type, count.
    PutWord(out, 0);
    PutWord(out, IconResourceType);
    PutWord(out, 1);
    // ICONDIRENTRY: width, height, colour count, reserved, planes, bit count,
    // bytes in the resource, offset of the resource.
    out += static_cast<char>(EntryEdge(pixels.width()));
    out += static_cast<char>(EntryEdge(pixels.height()));
    out += '\0';
    out += '\0';
    PutWord(out, 1);
    PutWord(out, 32);
    PutDword(out, imageSize);
    PutDword(out, imageOffset);
    // BITMAPINFOHEADER: the height covers the XOR pixels and the AND mask.
    PutDword(out, static_cast<uint32_t>(IconBitmapHeaderSize));
    PutDword(out, width);
    PutDword(out, height * 2);
    PutWord(out, 1);  // planes
    PutWord(out, 32); // bits per pixel
    PutDword(out, 0); // BI_RGB
    PutDword(out, xorSize + maskSize);
    PutDword(out, 0); // pixels per metre, horizontally and vertically
    PutDword(out, 0);
    PutDword(out, 0); // colours used and important
    PutDword(out, 0);
    // The XOR pixels, bottom row first, each as B, G, R, A.
    for (int y = pixels.height() - 1; y >= 0; --y) {
        const auto* row = reinterpret_cast<const QRgb*>(pixels.constScanLine(y));
        for (int x = 0; x < pixels.width(); ++x) {
            const QRgb c = row[x];
            out += static_cast<char>(qBlue(c));
            out += static_cast<char>(qGreen(c));
            out += static_cast<char>(qRed(c));
            out += static_cast<char>(qAlpha(c));
        }
    }
    // The AND mask, bottom row first, the most significant bit leftmost.
    for (int y = pixels.height() - 1; y >= 0; --y) {
        const auto* row = reinterpret_cast<const QRgb*>(pixels.constScanLine(y));
        std::string bits(maskStride, '\0');
        for (int x = 0; x < pixels.width(); ++x)
            if (qAlpha(row[x]) == 0) bits[static_cast<size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
        out += bits;
    }
    return out;
}

bool SaveIconFile32(const QImage& Image, const std::string& FileName) {
    const std::string bytes = EncodeIconFile32(Image);
    return !bytes.empty() && WriteFileAtomic(FileName, bytes);
}

} // namespace Platform
