#include "QXMD5.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Base/Thread.h"

namespace {

constexpr uint32_t MD5InitA = 0x67452301;
constexpr uint32_t MD5InitB = 0xEFCDAB89;
constexpr uint32_t MD5InitC = 0x98BADCFE;
constexpr uint32_t MD5InitD = 0x10325476;
// Padding: one 80 byte, then zeros until the length field at offset 56 of the last block.
constexpr uint8_t MD5PadByte = 0x80;
constexpr int MD5LengthOffset = 56;

inline uint32_t Load32LE(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

inline void Store32LE(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, sizeof v);
}

// The four step kinds. Each adds the message word and constant first, since
// those do not depend on the previous step, and keeps the part of the round
// function that waits for b (the word computed by the previous step) short.
// F = (b & c) | (~b & d), in the select form d ^ (b & (c ^ d)).
inline void StepF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t xk, int s) {
    a += xk + (d ^ (b & (c ^ d)));
    a = std::rotl(a, s) + b;
}
// G = (b & d) | (c & ~d): the two terms never share a bit, so they can be
// added separately and c & ~d need not wait for b.
inline void StepG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t xk, int s) {
    a += xk + (c & ~d);
    a += b & d;
    a = std::rotl(a, s) + b;
}
inline void StepH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t xk, int s) {
    a += xk + (b ^ (c ^ d));
    a = std::rotl(a, s) + b;
}
inline void StepI(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t xk, int s) {
    a += xk + (c ^ (b | ~d));
    a = std::rotl(a, s) + b;
}

// Runs the compression function over Blocks whole 64-byte blocks, read in
// place from Data (any alignment).
void MD5Blocks(uint32_t State[4], const uint8_t* Data, size_t Blocks) {
    uint32_t a = State[0], b = State[1], c = State[2], d = State[3];
    for (; Blocks > 0; --Blocks, Data += MD5BlockSize) {
        const uint32_t x0 = Load32LE(Data + 0), x1 = Load32LE(Data + 4), x2 = Load32LE(Data + 8),
                       x3 = Load32LE(Data + 12), x4 = Load32LE(Data + 16), x5 = Load32LE(Data + 20),
                       x6 = Load32LE(Data + 24), x7 = Load32LE(Data + 28), x8 = Load32LE(Data + 32),
                       x9 = Load32LE(Data + 36), x10 = Load32LE(Data + 40), x11 = Load32LE(Data + 44),
                       x12 = Load32LE(Data + 48), x13 = Load32LE(Data + 52), x14 = Load32LE(Data + 56),
                       x15 = Load32LE(Data + 60);
        const uint32_t sa = a, sb = b, sc = c, sd = d;

        StepF(a, b, c, d, x0 + 0xd76aa478, 7);
        StepF(d, a, b, c, x1 + 0xe8c7b756, 12);
        StepF(c, d, a, b, x2 + 0x242070db, 17);
        StepF(b, c, d, a, x3 + 0xc1bdceee, 22);
        StepF(a, b, c, d, x4 + 0xf57c0faf, 7);
        StepF(d, a, b, c, x5 + 0x4787c62a, 12);
        StepF(c, d, a, b, x6 + 0xa8304613, 17);
        StepF(b, c, d, a, x7 + 0xfd469501, 22);
        StepF(a, b, c, d, x8 + 0x698098d8, 7);
        StepF(d, a, b, c, x9 + 0x8b44f7af, 12);
        StepF(c, d, a, b, x10 + 0xffff5bb1, 17);
        StepF(b, c, d, a, x11 + 0x895cd7be, 22);
        StepF(a, b, c, d, x12 + 0x6b901122, 7);
        StepF(d, a, b, c, x13 + 0xfd987193, 12);
        StepF(c, d, a, b, x14 + 0xa679438e, 17);
        StepF(b, c, d, a, x15 + 0x49b40821, 22);

        StepG(a, b, c, d, x1 + 0xf61e2562, 5);
        StepG(d, a, b, c, x6 + 0xc040b340, 9);
        StepG(c, d, a, b, x11 + 0x265e5a51, 14);
        StepG(b, c, d, a, x0 + 0xe9b6c7aa, 20);
        StepG(a, b, c, d, x5 + 0xd62f105d, 5);
        StepG(d, a, b, c, x10 + 0x02441453, 9);
        StepG(c, d, a, b, x15 + 0xd8a1e681, 14);
        StepG(b, c, d, a, x4 + 0xe7d3fbc8, 20);
        StepG(a, b, c, d, x9 + 0x21e1cde6, 5);
        StepG(d, a, b, c, x14 + 0xc33707d6, 9);
        StepG(c, d, a, b, x3 + 0xf4d50d87, 14);
        StepG(b, c, d, a, x8 + 0x455a14ed, 20);
        StepG(a, b, c, d, x13 + 0xa9e3e905, 5);
        StepG(d, a, b, c, x2 + 0xfcefa3f8, 9);
        StepG(c, d, a, b, x7 + 0x676f02d9, 14);
        StepG(b, c, d, a, x12 + 0x8d2a4c8a, 20);

        StepH(a, b, c, d, x5 + 0xfffa3942, 4);
        StepH(d, a, b, c, x8 + 0x8771f681, 11);
        StepH(c, d, a, b, x11 + 0x6d9d6122, 16);
        StepH(b, c, d, a, x14 + 0xfde5380c, 23);
        StepH(a, b, c, d, x1 + 0xa4beea44, 4);
        StepH(d, a, b, c, x4 + 0x4bdecfa9, 11);
        StepH(c, d, a, b, x7 + 0xf6bb4b60, 16);
        StepH(b, c, d, a, x10 + 0xbebfbc70, 23);
        StepH(a, b, c, d, x13 + 0x289b7ec6, 4);
        StepH(d, a, b, c, x0 + 0xeaa127fa, 11);
        StepH(c, d, a, b, x3 + 0xd4ef3085, 16);
        StepH(b, c, d, a, x6 + 0x04881d05, 23);
        StepH(a, b, c, d, x9 + 0xd9d4d039, 4);
        StepH(d, a, b, c, x12 + 0xe6db99e5, 11);
        StepH(c, d, a, b, x15 + 0x1fa27cf8, 16);
        StepH(b, c, d, a, x2 + 0xc4ac5665, 23);

        StepI(a, b, c, d, x0 + 0xf4292244, 6);
        StepI(d, a, b, c, x7 + 0x432aff97, 10);
        StepI(c, d, a, b, x14 + 0xab9423a7, 15);
        StepI(b, c, d, a, x5 + 0xfc93a039, 21);
        StepI(a, b, c, d, x12 + 0x655b59c3, 6);
        StepI(d, a, b, c, x3 + 0x8f0ccc92, 10);
        StepI(c, d, a, b, x10 + 0xffeff47d, 15);
        StepI(b, c, d, a, x1 + 0x85845dd1, 21);
        StepI(a, b, c, d, x8 + 0x6fa87e4f, 6);
        StepI(d, a, b, c, x15 + 0xfe2ce6e0, 10);
        StepI(c, d, a, b, x6 + 0xa3014314, 15);
        StepI(b, c, d, a, x13 + 0x4e0811a1, 21);
        StepI(a, b, c, d, x4 + 0xf7537e82, 6);
        StepI(d, a, b, c, x11 + 0xbd3af235, 10);
        StepI(c, d, a, b, x2 + 0x2ad7d2bb, 15);
        StepI(b, c, d, a, x9 + 0xeb86d391, 21);

        a += sa;
        b += sb;
        c += sc;
        d += sd;
    }
    State[0] = a;
    State[1] = b;
    State[2] = c;
    State[3] = d;
}

constexpr char HexDigits[] = "0123456789abcdef";

int HexValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Puts the stream back where the caller had it, whatever way MD5Stream leaves.
class TPositionRestorer {
public:
    TPositionRestorer(Platform::TStream& Stream, int64_t Position) : FStream(Stream), FPosition(Position) {}
    ~TPositionRestorer() { FStream.Seek(FPosition, Platform::soBeginning); }
    TPositionRestorer(const TPositionRestorer&) = delete;
    TPositionRestorer& operator=(const TPositionRestorer&) = delete;

private:
    Platform::TStream& FStream;
    int64_t FPosition;
};

// An open file descriptor that is closed on every way out.
class TFileDescriptor {
public:
    explicit TFileDescriptor(int Fd) : FFd(Fd) {}
    ~TFileDescriptor() {
        if (FFd >= 0) ::close(FFd);
    }
    TFileDescriptor(const TFileDescriptor&) = delete;
    TFileDescriptor& operator=(const TFileDescriptor&) = delete;
    int Get() const { return FFd; }

private:
    int FFd;
};

} // namespace

void MD5Init(TMD5Context& Context) {
    Context = {};
    Context.State[0] = MD5InitA;
    Context.State[1] = MD5InitB;
    Context.State[2] = MD5InitC;
    Context.State[3] = MD5InitD;
}

void MD5Update(TMD5Context& Context, const void* Buffer, int64_t Count) {
    if (Count <= 0) return;
    const uint8_t* input = static_cast<const uint8_t*>(Buffer);
    auto length = static_cast<uint64_t>(Count);

    size_t used = (Context.Count[0] >> 3) & (MD5BlockSize - 1);
    const uint64_t bits = ((uint64_t(Context.Count[1]) << 32) | Context.Count[0]) + (length << 3);
    Context.Count[0] = static_cast<uint32_t>(bits);
    Context.Count[1] = static_cast<uint32_t>(bits >> 32);

    if (used > 0) {
        const size_t take = std::min<uint64_t>(MD5BlockSize - used, length);
        std::memcpy(Context.Buffer + used, input, take);
        used += take;
        input += take;
        length -= take;
        if (used < MD5BlockSize) return;
        MD5Blocks(Context.State, Context.Buffer, 1);
    }
    const size_t blocks = length / MD5BlockSize;
    if (blocks > 0) {
        MD5Blocks(Context.State, input, blocks);
        input += blocks * MD5BlockSize;
        length -= uint64_t(blocks) * MD5BlockSize;
    }
    if (length > 0) std::memcpy(Context.Buffer, input, length);
}

void MD5Final(TMD5Context& Context, TMD5Digest& Digest) {
    uint8_t lengthField[8];
    Store32LE(lengthField, Context.Count[0]);
    Store32LE(lengthField + 4, Context.Count[1]);

    const size_t used = (Context.Count[0] >> 3) & (MD5BlockSize - 1);
    uint8_t padding[MD5BlockSize * 2] = {MD5PadByte};
    const size_t padLength =
        used < MD5LengthOffset ? MD5LengthOffset - used : MD5BlockSize + MD5LengthOffset - used;
    MD5Update(Context, padding, static_cast<int64_t>(padLength));
    MD5Update(Context, lengthField, sizeof lengthField);

    for (int i = 0; i < 4; ++i)
        Store32LE(Digest.data() + 4 * i, Context.State[i]);
    // The context holds what was hashed last; leave nothing of it behind.
    Context = {};
}

void MD5Buffer(const void* Buffer, int64_t Count, TMD5Digest& Digest) {
    TMD5Context context;
    MD5Init(context);
    MD5Update(context, Buffer, Count);
    MD5Final(context, Digest);
}

void MD5String(const std::string& S, TMD5Digest& Digest) {
    MD5Buffer(S.data(), static_cast<int64_t>(S.size()), Digest);
}

void MD5Stream(Platform::TStream& Stream, const std::atomic<bool>* Cancel, bool Yield,
               const TMD5ProgressEvent& OnProgress, TMD5Digest& Digest) {
    Digest = {};
    const bool onMainThread = Platform::IsMainThread();
    const int64_t position = Stream.Position();
    const int64_t size = Stream.Size();
    TPositionRestorer restorer(Stream, position);
    if (size < 0 || Stream.Seek(0, Platform::soBeginning) != 0) return;

    TMD5Context context;
    MD5Init(context);
    uint8_t block[MD5StreamReadSize];
    int64_t bytes = 0;
    int64_t blocks = 0;
    while (bytes < size) {
        // Never past the size noted at the start, so that the digest and the
        // percentages describe the same bytes even if the stream grows meanwhile.
        const int64_t want = std::min<int64_t>(MD5StreamReadSize, size - bytes);
        const int64_t got = Stream.Read(block, want);
        if (got <= 0) break;
        MD5Update(context, block, got);
        bytes += got;
        if (++blocks % MD5StreamReportBlocks != 0) continue;
        if (OnProgress) OnProgress(static_cast<int>(bytes * 100 / size));
        if (Yield) {
            if (onMainThread)
                Platform::YieldToMessageLoop();
            else
                Platform::Sleep(1);
        }
        if (Cancel && Cancel->load()) {
            context = {};
            return;
        }
    }
    // A stream that ends before its size is a read error, not a shorter file.
    if (bytes < size) {
        context = {};
        return;
    }
    MD5Final(context, Digest);
}

void MD5File(const std::string& FileName, const std::atomic<bool>* Cancel, bool Yield,
             const TMD5ProgressEvent& OnProgress, TMD5Digest& Digest) {
    Digest = {};
    try {
        TFileDescriptor fd(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.Get() < 0) return;
        // A folder opens for reading here, but has no contents to hash.
        struct stat info;
        if (::fstat(fd.Get(), &info) != 0 || S_ISDIR(info.st_mode)) return;
        // A shared lock admits other readers and keeps out anyone holding the
        // file open for writing with the exclusive lock.
        if (::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0) return;
        Platform::THandleStream stream(fd.Get());
        MD5Stream(stream, Cancel, Yield, OnProgress, Digest);
    } catch (...) {
        Digest = {};
    }
}

std::string MD5DigestToStr(const TMD5Digest& Digest) {
    std::string text(MD5DigestTextLength, '0');
    for (size_t i = 0; i < Digest.size(); ++i) {
        text[2 * i] = HexDigits[Digest[i] >> 4];
        text[2 * i + 1] = HexDigits[Digest[i] & 0x0F];
    }
    return text;
}

TMD5Digest MD5StrToDigest(std::string_view Text) {
    TMD5Digest digest{};
    if (Text.size() != MD5DigestTextLength) return digest;
    for (size_t i = 0; i < digest.size(); ++i) {
        const int high = HexValue(Text[2 * i]);
        const int low = HexValue(Text[2 * i + 1]);
        if (high < 0 || low < 0) return TMD5Digest{};
        digest[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return digest;
}

bool MD5DigestIsEmpty(const TMD5Digest& Digest) {
    for (uint8_t b : Digest)
        if (b != 0) return false;
    return true;
}
