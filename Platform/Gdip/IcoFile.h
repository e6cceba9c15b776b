// Icon files (".ico") of one 32-bit picture, as the desktop shortcuts take
// them: an ICONDIR with one ICONDIRENTRY, then the picture as a device-
// independent bitmap whose BITMAPINFOHEADER gives twice the height (the XOR
// pixels, bottom-up B, G, R, A, followed by the AND mask, one bit per pixel,
// rows padded to 32 bits, set where the picture is fully transparent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <QImage>

namespace Platform {

// Sizes of the records (packed, little-endian).
constexpr size_t IconDirSize = 6;
constexpr size_t IconDirEntrySize = 16;
constexpr size_t IconBitmapHeaderSize = 40;
// The type word of an ICONDIR for icons (2 is a cursor).
constexpr uint16_t IconResourceType = 1;
// An entry's width and height bytes: 0 stands for this many pixels.
constexpr int IconMaxEdge = 256;

// The bytes of an icon file holding Image (converted to 32-bit ARGB); empty
// for an empty image or one wider or higher than IconMaxEdge.
std::string EncodeIconFile32(const QImage& Image);
// Writes them to FileName through a temporary file renamed into place; false
// when the image cannot be encoded or the file cannot be written.
bool SaveIconFile32(const QImage& Image, const std::string& FileName);

} // namespace Platform
