#include "uFlashInfo.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "Platform/Base/Format.h"

using namespace Platform;

namespace {

constexpr size_t kInflateChunk = 4096;
constexpr uint32_t kRectBitsWidth = 5;

uint32_t LittleEndian32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

uint32_t ReadBits(std::span<const uint8_t> Data, uint32_t BitOffset, uint32_t Count) {
    Count = std::min<uint32_t>(Count, 32);
    uint32_t value = 0;
    for (uint32_t i = 0; i < Count; ++i) {
        const uint64_t bit = static_cast<uint64_t>(BitOffset) + i;
        const uint64_t index = bit / 8;
        uint32_t b = 0;
        if (index < Data.size()) b = (Data[static_cast<size_t>(index)] >> (7 - bit % 8)) & 1u;
        value = value << 1 | b;
    }
    return value;
}

std::vector<uint8_t> InflateSwfBody(TStream& Stream, size_t Limit) {
    std::vector<uint8_t> out;
    if (Limit == 0) return out;
    if (Limit > kSwfMaxMovieLength - kSwfFixedHeaderSize)
        throw uFlashInfo::EZDecompressionError(
            Platform::Format("Compressed movie claims %zu bytes, more than the %u a movie may have",
                             Limit + kSwfFixedHeaderSize, kSwfMaxMovieLength));
    z_stream z{};
    if (inflateInit(&z) != Z_OK) throw uFlashInfo::EZDecompressionError("zlib cannot start inflating");
    std::array<uint8_t, kInflateChunk> in{};
    std::array<uint8_t, kInflateChunk> chunk{};
    int rc = Z_OK;
    // The output grows with what really inflates, never to the declared
    // length up front: a movie may claim far more than it holds.
    while (out.size() < Limit) {
        if (z.avail_in == 0) {
            const int64_t got = Stream.Read(in.data(), static_cast<int64_t>(in.size()));
            if (got <= 0) break; // the data ends before its stream end: a short movie
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(got);
        }
        const size_t want = std::min(chunk.size(), Limit - out.size());
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(want);
        rc = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), chunk.data(), chunk.data() + (want - z.avail_out));
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            inflateEnd(&z);
            throw uFlashInfo::EZDecompressionError("Compressed movie data is corrupt");
        }
    }
    inflateEnd(&z);
    return out;
}

bool ReadSwfHeader(TStream& Stream, TSWFHeader& Header) {
    const int64_t pos = Stream.Position();
    const int64_t size = Stream.Size();
    if (pos < 0 || size - pos <= kSwfMinimumHeaderBytes) return false;
    uint8_t fixed[kSwfFixedHeaderSize];
    if (Stream.Read(fixed, sizeof fixed) != static_cast<int64_t>(sizeof fixed)) return false;
    std::memcpy(Header.Signature, fixed, 3);
    Header.Version = fixed[3];
    Header.FileLength = LittleEndian32(fixed + 4);
    if (Header.FileLength < kSwfFixedHeaderSize) return false;
    const size_t wanted = std::min(Header.FileLength, kSwfHeaderReadLimit) - kSwfFixedHeaderSize;

    // Zero-filled, so that nothing below reads what the stream did not give.
    std::array<uint8_t, kSwfHeaderReadLimit> data{};
    size_t got = 0;
    const bool compressed = std::memcmp(Header.Signature, kSwfCompressedSignature, 3) == 0;
    if (!compressed || Header.Version < kSwfFirstCompressedVersion) {
        if (std::memcmp(Header.Signature, kSwfPlainSignature, 3) != 0) return false;
        const int64_t read = Stream.Read(data.data(), static_cast<int64_t>(wanted));
        got = read > 0 ? static_cast<size_t>(read) : 0;
    } else {
        try {
            const std::vector<uint8_t> body = InflateSwfBody(Stream, wanted);
            if (body.size() != wanted) return false;
            std::copy(body.begin(), body.end(), data.begin());
            got = body.size();
        } catch (const uFlashInfo::EZDecompressionError&) {
            return false;
        }
    }

    const std::span<const uint8_t> bytes(data.data(), got);
    const uint32_t nbits = ReadBits(bytes, 0, kRectBitsWidth);
    // The rectangle's bits end within byte p - 1; rate and count follow.
    const size_t p = (4 * nbits + kRectBitsWidth) / 8 + 1;
    if (got < p + 4) return false;
    Header.Xmin = ReadBits(bytes, kRectBitsWidth, nbits);
    Header.Xmax = ReadBits(bytes, kRectBitsWidth + nbits, nbits);
    Header.Ymin = ReadBits(bytes, kRectBitsWidth + 2 * nbits, nbits);
    Header.Ymax = ReadBits(bytes, kRectBitsWidth + 3 * nbits, nbits);
    Header.FrameRate.Fraction = data[p];
    Header.FrameRate.Integer = data[p + 1];
    Header.FrameCount = static_cast<uint16_t>(data[p + 2] | data[p + 3] << 8);
    return true;
}
