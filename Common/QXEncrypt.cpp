#include "QXEncrypt.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "Platform/Base/Crc32.h"

namespace {

// Slicing-by-8 for the 16-bit CRC: Slice[k][n] is the state after byte n
// followed by k zero bytes, so eight input bytes fold into the state with
// eight lookups at once. (The 32-bit CRC is the platform's, which folds with
// carry-less multiplication where the CPU has it.)
constexpr int CrcSlices = 8;

// The 16-bit state fits the first two of the eight bytes, so the folding holds.
using TCrc16Slices = std::array<std::array<uint16_t, CrcTableSize>, CrcSlices>;

constexpr TCrc16Slices MakeCrc16Slices() {
    TCrc16Slices slices{};
    slices[0] = Crc16Table;
    for (int k = 1; k < CrcSlices; ++k)
        for (int n = 0; n < CrcTableSize; ++n) {
            const uint16_t prev = slices[k - 1][n];
            slices[k][n] = static_cast<uint16_t>((prev >> 8) ^ Crc16Table[prev & 0xFF]);
        }
    return slices;
}

constexpr TCrc16Slices Crc16Slices = MakeCrc16Slices();

constexpr std::array<uint8_t, Crc32KeyStreamLength> MakeKeyStream() {
    std::array<uint8_t, Crc32KeyStreamLength> stream{};
    for (int i = 0; i < Crc32KeyStreamLength; ++i)
        stream[i] = static_cast<uint8_t>(Crc32Table[i / 4] >> (8 * (i % 4)));
    return stream;
}

constexpr std::array<uint8_t, Crc32KeyStreamLength> KeyStream = MakeKeyStream();

inline uint32_t CrcLoad32LE(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

inline uint16_t Crc16Step(uint16_t crc, uint8_t b) {
    return static_cast<uint16_t>(Crc16Table[(crc ^ b) & 0xFF] ^ (crc >> 8));
}

uint16_t Crc16Update(uint16_t crc, const uint8_t* p, size_t left) {
    const auto& s = Crc16Slices;
    for (; left >= CrcSlices; left -= CrcSlices, p += CrcSlices) {
        const uint32_t one = CrcLoad32LE(p) ^ crc;
        const uint32_t two = CrcLoad32LE(p + 4);
        crc = static_cast<uint16_t>(s[7][one & 0xFF] ^ s[6][(one >> 8) & 0xFF] ^ s[5][(one >> 16) & 0xFF] ^
                                    s[4][one >> 24] ^ s[3][two & 0xFF] ^ s[2][(two >> 8) & 0xFF] ^
                                    s[1][(two >> 16) & 0xFF] ^ s[0][two >> 24]);
    }
    for (; left > 0; --left, ++p)
        crc = Crc16Step(crc, *p);
    return crc;
}

// Byte i of Buf XOR key byte i mod 16: sixteen bytes at a time, as two
// words whose bytes lie in memory as the key's do.
void XorScramblerKey(uint8_t* p, size_t count) {
    uint64_t k0, k1;
    std::memcpy(&k0, ScramblerKey.data(), sizeof k0);
    std::memcpy(&k1, ScramblerKey.data() + sizeof k0, sizeof k1);
    size_t i = 0;
    for (; i + ScramblerKeyLength <= count; i += ScramblerKeyLength) {
        uint64_t w0, w1;
        std::memcpy(&w0, p + i, sizeof w0);
        std::memcpy(&w1, p + i + sizeof w0, sizeof w1);
        w0 ^= k0;
        w1 ^= k1;
        std::memcpy(p + i, &w0, sizeof w0);
        std::memcpy(p + i + sizeof w0, &w1, sizeof w1);
    }
    for (; i < count; ++i)
        p[i] ^= ScramblerKey[i % ScramblerKeyLength];
}

#if defined(__x86_64__)
// Sixty-four bytes at a time where the CPU has the registers: the bytes of
// Count it did, a multiple of 64.
__attribute__((target("avx512f"))) size_t XorWide(uint8_t* Out, const uint8_t* In, const uint8_t* Key,
                                                  size_t Count) {
    size_t i = 0;
    for (; i + 64 <= Count; i += 64)
        _mm512_storeu_si512(Out + i,
                            _mm512_xor_si512(_mm512_loadu_si512(In + i), _mm512_loadu_si512(Key + i)));
    return i;
}

bool HaveXorWide() {
    static const bool have = __builtin_cpu_supports("avx512f");
    return have;
}
#endif

// Byte i of Out := byte i of In XOR key stream byte (Offset + i) mod 1024;
// Out may be In. The 32-bit sum Offset + i may wrap, but 1024 divides 2^32,
// so only Offset mod 1024 matters and the stream is walked in runs up to
// its end.
void XorKeyStream(uint8_t* Out, const uint8_t* In, int32_t Count, uint32_t Offset) {
    size_t at = Offset % Crc32KeyStreamLength;
    auto left = static_cast<size_t>(Count);
    while (left > 0) {
        const size_t run = std::min(left, Crc32KeyStreamLength - at);
        const uint8_t* key = KeyStream.data() + at;
        // Many bytes at a time: a block is scrambled on every post and
        // unscrambled on every receipt.
        size_t i = 0;
#if defined(__x86_64__)
        if (HaveXorWide()) i = XorWide(Out, In, key, run);
#endif
#ifdef __SSE2__
        for (; i + sizeof(__m128i) <= run; i += sizeof(__m128i)) {
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(In + i));
            const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + i), _mm_xor_si128(w, k));
        }
#endif
        for (; i + sizeof(uint64_t) <= run; i += sizeof(uint64_t)) {
            uint64_t w, k;
            std::memcpy(&w, In + i, sizeof w);
            std::memcpy(&k, key + i, sizeof k);
            w ^= k;
            std::memcpy(Out + i, &w, sizeof w);
        }
        for (; i < run; ++i)
            Out[i] = In[i] ^ key[i];
        In += run;
        Out += run;
        left -= run;
        at = 0;
    }
}

} // namespace

uint16_t CalcCrc16(const void* Data, int32_t Count) {
    if (Count <= 0) return Crc16Init;
    return Crc16Update(Crc16Init, static_cast<const uint8_t*>(Data), static_cast<size_t>(Count));
}

uint16_t EncodeBuf(void* Buf, int32_t Count) {
    if (Count <= 0) return Crc16Init;
    uint8_t* p = static_cast<uint8_t*>(Buf);
    XorScramblerKey(p, static_cast<size_t>(Count));
    return Crc16Update(Crc16Init, p, static_cast<size_t>(Count));
}

uint16_t DecodeBuf(void* Buf, int32_t Count) {
    if (Count <= 0) return Crc16Init;
    uint8_t* p = static_cast<uint8_t*>(Buf);
    const uint16_t crc = Crc16Update(Crc16Init, p, static_cast<size_t>(Count));
    XorScramblerKey(p, static_cast<size_t>(Count));
    return crc;
}

uint32_t CalcCrc32(const void* Data, int64_t Count) {
    if (Count <= 0) return Crc32Init;
    // The platform's CRC-32 is zlib's (inverted before and after); this one
    // starts from Crc32Init and is not inverted at the end.
    return ~Platform::Crc32Update(~Crc32Init, Data, static_cast<size_t>(Count));
}

uint32_t ScrambleWithCrc(void* Buf, int32_t Count) {
    return ScrambleWithCrcTo(Buf, Buf, Count);
}

uint32_t ScrambleWithCrcTo(void* Out, const void* In, int32_t Count) {
    const uint32_t crc = CalcCrc32(In, Count);
    if (Count > 0) XorKeyStream(static_cast<uint8_t*>(Out), static_cast<const uint8_t*>(In), Count, crc);
    return crc;
}

bool UnscrambleAndCheck(void* Buf, int32_t Count, uint32_t Crc) {
    uint8_t* p = static_cast<uint8_t*>(Buf);
    if (Count > 0) XorKeyStream(p, p, Count, Crc);
    return CalcCrc32(Buf, Count) == Crc;
}
