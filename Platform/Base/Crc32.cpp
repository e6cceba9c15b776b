#include "Platform/Base/Crc32.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LODRA_CRC_FOLDING 1
#endif

namespace Platform {

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u; // reflected

// Eight tables: slicing by 8 bytes a step.
struct TTables {
    std::array<std::array<uint32_t, 256>, 8> T{};
    constexpr TTables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
            T[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (size_t t = 1; t < 8; ++t)
                T[t][i] = (T[t - 1][i] >> 8) ^ T[0][T[t - 1][i] & 0xFF];
    }
};

constexpr TTables kTables;

// The register without the inversions at either end.
uint32_t RawTable(uint32_t c, const uint8_t* p, size_t size) {
    const auto& t = kTables.T;
    while (size >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= c;
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        size -= 8;
    }
    while (size-- > 0)
        c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
    return c;
}

#ifdef LODRA_CRC_FOLDING

// Folding keeps four 128-bit lanes whose polynomial, placed where the lanes
// stand in the message, is congruent to the message read so far; each step
// multiplies them forward by 512 bits and adds the next 64 bytes. At the end
// the lanes fold into one, and the table form finishes over its 16 bytes and
// the tail: the register is the same as over the bytes they stand for.
// The constants are x^(512+32), x^(512-32), x^(128+32) and x^(128-32) modulo
// the polynomial, bit-reflected and shifted by one for the reflected product.
constexpr uint64_t kFold4Lo = 0x154442BD4ull, kFold4Hi = 0x1C6E41596ull;
constexpr uint64_t kFold1Lo = 0x1751997D0ull, kFold1Hi = 0x0CCAA009Eull;
constexpr size_t kFoldMin = 64;

__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// Where the CPU multiplies four lane pairs in one instruction, the bulk of
// a long run folds sixteen lanes (four registers of four), 256 bytes a step,
// multiplied forward by x^(2048+32) and x^(2048-32); the four registers
// then fold into one by the 512-bit constants, whose four lanes are the
// four lanes below.
constexpr uint64_t kFold16Lo = 0x11542778Aull, kFold16Hi = 0x1322D1430ull;
constexpr size_t kWideStep = 256;
constexpr size_t kWideMin = 2 * kWideStep;

__attribute__((target("avx512f,vpclmulqdq"))) inline __m512i Fold(__m512i x, __m512i k, __m512i next) {
    const __m512i lo = _mm512_clmulepi64_epi128(x, k, 0x00);
    const __m512i hi = _mm512_clmulepi64_epi128(x, k, 0x11);
    return _mm512_ternarylogic_epi64(lo, hi, next, 0x96); // lo ^ hi ^ next
}

// Folds the run from p on while at least kWideStep bytes are left, from
// register c, into the four lanes, stored one after the other at lanes; p
// and size move on past what it took.
__attribute__((target("avx512f,vpclmulqdq"))) void WideFolding(uint32_t c, const uint8_t*& p, size_t& size,
                                                               uint8_t* lanes) {
    __m512i z0 = _mm512_xor_si512(_mm512_loadu_si512(p),
                                  _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, int(c)));
    __m512i z1 = _mm512_loadu_si512(p + 64), z2 = _mm512_loadu_si512(p + 128),
            z3 = _mm512_loadu_si512(p + 192);
    p += kWideStep;
    size -= kWideStep;
    const __m512i k16 =
        _mm512_set_epi64(int64_t(kFold16Hi), int64_t(kFold16Lo), int64_t(kFold16Hi), int64_t(kFold16Lo),
                         int64_t(kFold16Hi), int64_t(kFold16Lo), int64_t(kFold16Hi), int64_t(kFold16Lo));
    while (size >= kWideStep) {
        z0 = Fold(z0, k16, _mm512_loadu_si512(p));
        z1 = Fold(z1, k16, _mm512_loadu_si512(p + 64));
        z2 = Fold(z2, k16, _mm512_loadu_si512(p + 128));
        z3 = Fold(z3, k16, _mm512_loadu_si512(p + 192));
        p += kWideStep;
        size -= kWideStep;
    }
    const __m512i k4 =
        _mm512_set_epi64(int64_t(kFold4Hi), int64_t(kFold4Lo), int64_t(kFold4Hi), int64_t(kFold4Lo),
                         int64_t(kFold4Hi), int64_t(kFold4Lo), int64_t(kFold4Hi), int64_t(kFold4Lo));
    z0 = Fold(z0, k4, z1);
    z0 = Fold(z0, k4, z2);
    z0 = Fold(z0, k4, z3);
    _mm512_storeu_si512(lanes, z0);
}

bool HaveWideFolding() {
    static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
    return have;
}

__attribute__((target("pclmul,sse4.1"))) uint32_t RawFolding(uint32_t c, const uint8_t* p, size_t size) {
    auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    __m128i x0, x1, x2, x3;
    if (size >= kWideMin && HaveWideFolding()) {
        alignas(64) uint8_t lanes[64];
        WideFolding(c, p, size, lanes);
        x0 = load(lanes);
        x1 = load(lanes + 16);
        x2 = load(lanes + 32);
        x3 = load(lanes + 48);
    } else {
        x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(c)));
        x1 = load(p + 16);
        x2 = load(p + 32);
        x3 = load(p + 48);
        p += kFoldMin;
        size -= kFoldMin;
    }
    const __m128i k4 = _mm_set_epi64x(int64_t(kFold4Hi), int64_t(kFold4Lo));
    while (size >= kFoldMin) {
        x0 = Fold(x0, k4, load(p));
        x1 = Fold(x1, k4, load(p + 16));
        x2 = Fold(x2, k4, load(p + 32));
        x3 = Fold(x3, k4, load(p + 48));
        p += kFoldMin;
        size -= kFoldMin;
    }
    const __m128i k1 = _mm_set_epi64x(int64_t(kFold1Hi), int64_t(kFold1Lo));
    x0 = Fold(x0, k1, x1);
    x0 = Fold(x0, k1, x2);
    x0 = Fold(x0, k1, x3);
    while (size >= 16) {
        x0 = Fold(x0, k1, load(p));
        p += 16;
        size -= 16;
    }
    alignas(16) uint8_t lane[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), x0);
    return RawTable(RawTable(0, lane, sizeof lane), p, size);
}

bool HaveFolding() {
    static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return have;
}

#endif

} // namespace

uint32_t Crc32UpdateTable(uint32_t crc, const void* data, size_t size) {
    return ~RawTable(~crc, static_cast<const uint8_t*>(data), size);
}

uint32_t Crc32Update(uint32_t crc, const void* data, size_t size) {
#ifdef LODRA_CRC_FOLDING
    if (size >= kFoldMin && HaveFolding()) return ~RawFolding(~crc, static_cast<const uint8_t*>(data), size);
#endif
    return Crc32UpdateTable(crc, data, size);
}

} // namespace Platform

#undef LODRA_CRC_FOLDING
