// The two light scrambling schemes of the network packets and resume files,
// with their checksums. They hide the contents from casual inspection and
// detect damage; they are not encryption.
//
// Scheme 1: cyclic XOR with ScramblerKey, checked by a CRC-16 of the
// scrambled bytes. Scheme 2: XOR with a key stream taken from the CRC-32
// table at an offset given by the CRC-32 of the plain bytes.
#pragma once

#include <array>
#include <cstdint>

constexpr int ScramblerKeyLength = 16;
// The scheme 1 key, shared by every program and peer of the system: changing
// it breaks every packet exchanged with an older copy.
inline constexpr std::array<uint8_t, ScramblerKeyLength> ScramblerKey = {
    0x47, 0x29, 0x3A, 0x78, 0xE2, 0x85, 0x89, 0xD1, 0xCF, 0x31, 0xF7, 0xA5, 0x51, 0x6C, 0x08, 0x15};

// CRC-16 of scheme 1: reflected CCITT polynomial, start FFFF, no final XOR.
constexpr uint16_t Crc16Polynomial = 0x8408;
constexpr uint16_t Crc16Init = 0xFFFF;
// CRC-32 of scheme 2 and the rest of the system: the standard reflected
// polynomial, start FFFFFFFF, no final inversion.
constexpr uint32_t Crc32Polynomial = 0xEDB88320;
constexpr uint32_t Crc32Init = 0xFFFFFFFF;
constexpr int CrcTableSize = 256;
// Scheme 2's key stream: the CRC-32 table entries, little-endian, as bytes.
constexpr int Crc32KeyStreamLength = CrcTableSize * 4;

constexpr std::array<uint16_t, CrcTableSize> MakeCrc16Table() {
    std::array<uint16_t, CrcTableSize> table{};
    for (int n = 0; n < CrcTableSize; ++n) {
        uint16_t crc = static_cast<uint16_t>(n);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ Crc16Polynomial)
                            : static_cast<uint16_t>(crc >> 1);
        table[n] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, CrcTableSize> MakeCrc32Table() {
    std::array<uint32_t, CrcTableSize> table{};
    for (int n = 0; n < CrcTableSize; ++n) {
        uint32_t crc = static_cast<uint32_t>(n);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ Crc32Polynomial : crc >> 1;
        table[n] = crc;
    }
    return table;
}

inline constexpr std::array<uint16_t, CrcTableSize> Crc16Table = MakeCrc16Table();
inline constexpr std::array<uint32_t, CrcTableSize> Crc32Table = MakeCrc32Table();

// Counts of 0 or less touch nothing; the CRCs then keep their start values.
uint16_t CalcCrc16(const void* Data, int32_t Count);
// Scheme 1 in place; returns the CRC-16 of the scrambled bytes.
uint16_t EncodeBuf(void* Buf, int32_t Count);
// Takes the CRC-16 of the scrambled bytes, then unscrambles them in place;
// returns that CRC, so that both sides compare the same value.
uint16_t DecodeBuf(void* Buf, int32_t Count);

uint32_t CalcCrc32(const void* Data, int64_t Count);
// Scheme 2 in place; returns the CRC-32 of the plain bytes, which the
// receiver needs to unscramble them.
uint32_t ScrambleWithCrc(void* Buf, int32_t Count);
// The same from In into Out (Count bytes each; they do not overlap unless
// they are one buffer): a copy that is scrambled on the way.
uint32_t ScrambleWithCrcTo(void* Out, const void* In, int32_t Count);
// Unscrambles with Crc in place and tells whether the CRC-32 of the result
// equals it; a wrong Crc leaves garbage and gives false.
bool UnscrambleAndCheck(void* Buf, int32_t Count, uint32_t Crc);
