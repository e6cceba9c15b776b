// The header of an SWF movie: signature, version, length, the frame
// rectangle, the frame rate and the frame count, read from a plain ("FWS")
// or zlib-compressed ("CWS") file. The reader looks at the bytes it was
// given and no further: a short or hostile header is refused, never read
// past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Platform/Base/Classes.h"
#include "Platform/Base/Exceptions.h"

namespace uFlashInfo {
// The macro names the base unqualified.
using Platform::Exception;
// Compressed movie data that does not inflate.
LODRA_DECLARE_EXCEPTION(EZDecompressionError, Exception);
} // namespace uFlashInfo

// The three signature letters of a plain and of a compressed movie.
inline constexpr const char* kSwfPlainSignature = "FWS";
inline constexpr const char* kSwfCompressedSignature = "CWS";
// Bytes before the frame rectangle: signature, version, file length.
constexpr size_t kSwfFixedHeaderSize = 8;
// The reader wants more than this many bytes from the stream's position on.
constexpr int64_t kSwfMinimumHeaderBytes = 22;
// At most this many bytes of the declared length are looked at (the
// rectangle, rate and count of the widest rectangle fit well within it).
constexpr uint32_t kSwfHeaderReadLimit = 64;
// Compressed movies exist from this version on.
constexpr uint8_t kSwfFirstCompressedVersion = 6;
// The longest movie (header included) that is ever inflated. Flash games run
// to a few MiB and the largest known to some tens; the bound keeps a few KB
// of compressed data that claims gigabytes from taking the process's memory.
constexpr uint32_t kSwfMaxMovieLength = 64u << 20;

struct TSWFColor {
    uint8_t Red = 0;
    uint8_t Green = 0;
    uint8_t Blue = 0;
    std::string Name;
};

struct TSWFFrameRate {
    uint8_t Integer = 0;
    uint8_t Fraction = 0; // in 1/256
};

struct TSWFHeader {
    char Signature[3] = {0, 0, 0};
    uint8_t Version = 0;
    // For a "CWS" movie the length after inflation.
    uint32_t FileLength = 0;
    // The frame rectangle, in twips.
    uint32_t Xmin = 0;
    uint32_t Xmax = 0;
    uint32_t Ymin = 0;
    uint32_t Ymax = 0;
    TSWFFrameRate FrameRate;
    uint16_t FrameCount = 0;
    // Left empty by the reader.
    TSWFColor BackgroundColor;
};

// The Count bits (at most 32) from BitOffset on, most significant bit first,
// as an unsigned value. Bits past the end of Data read as 0.
uint32_t ReadBits(std::span<const uint8_t> Data, uint32_t BitOffset, uint32_t Count);

// Inflates the zlib data from the stream's position on into at most Limit
// bytes (fewer when the data ends first). Raises
// uFlashInfo::EZDecompressionError when the data is corrupt, and before
// inflating anything when Limit is more than a movie body may be (the body
// of a movie of kSwfMaxMovieLength).
std::vector<uint8_t> InflateSwfBody(Platform::TStream& Stream, size_t Limit);

// Reads the header of the movie at the stream's position into Header; false
// (Header as far as it was read) when the stream holds no header this reader
// takes: 22 bytes or fewer left, a declared length below 8, an unknown
// signature, a "CWS" movie below version 6 or one that does not inflate, or
// too few bytes for the rectangle, the frame rate and the frame count. The
// stream's position afterwards is somewhere within the header.
bool ReadSwfHeader(Platform::TStream& Stream, TSWFHeader& Header);
