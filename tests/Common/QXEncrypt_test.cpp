#include "QXEncrypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes Pattern(size_t n) {
    Bytes v(n);
    uint32_t x = 12345;
    for (auto& b : v) {
        x = x * 1103515245 + 12345;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

// Bit-at-a-time CRC-32 (reflected EDB88320, start FFFFFFFF, no final XOR),
// the reference for the table-driven code.
uint32_t BitwiseCrc32(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
    }
    return crc;
}

// Byte j of scheme 2's key stream: byte j mod 4 (little-endian) of table entry j / 4.
uint8_t KeyStreamByte(uint32_t j) {
    uint32_t entry = j / 4;
    for (int bit = 0; bit < 8; ++bit)
        entry = (entry & 1) ? (entry >> 1) ^ 0xEDB88320 : entry >> 1;
    return static_cast<uint8_t>(entry >> (8 * (j % 4)));
}

TEST(QXEncrypt, CrcTablesAndCheckValues) {
    EXPECT_EQ(Crc16Table[0], 0x0000);
    EXPECT_EQ(Crc16Table[1], 0x1189);
    EXPECT_EQ(Crc32Table[1], 0x77073096u);
    EXPECT_EQ(Crc32Table[255], 0x2D02EF8Du);

    const std::string check = "123456789";
    EXPECT_EQ(CalcCrc16(check.data(), 9), 0x6F91);
    EXPECT_EQ(CalcCrc32(check.data(), 9), 0x340BC6D9u);
    for (int count : {0, -1}) {
        EXPECT_EQ(CalcCrc16(check.data(), count), 0xFFFF) << count;
        EXPECT_EQ(CalcCrc32(check.data(), count), 0xFFFFFFFFu) << count;
    }
}

// The eight-bytes-at-a-time path, its byte tail and unaligned starts must all
// agree with the plain definition.
TEST(QXEncrypt, Crc32MatchesTheBitwiseDefinitionForAnyLengthAndAlignment) {
    const Bytes data = Pattern(200);
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t length = 0; length + offset <= data.size(); length += (length < 40 ? 1 : 37))
            ASSERT_EQ(CalcCrc32(data.data() + offset, static_cast<int64_t>(length)),
                      BitwiseCrc32(data.data() + offset, length))
                << "offset " << offset << " length " << length;
}

// The same for the CRC-16 of scheme 1 (reflected 8408, start FFFF), and for
// the key of scheme 1, which is applied sixteen bytes at a time: byte i of
// the buffer always meets key byte i mod 16, wherever the buffer starts.
TEST(QXEncrypt, Scheme1MatchesTheBytewiseDefinitionForAnyLengthAndAlignment) {
    auto bitwiseCrc16 = [](const uint8_t* p, size_t n) {
        uint16_t crc = 0xFFFF;
        for (size_t i = 0; i < n; ++i) {
            crc ^= p[i];
            for (int bit = 0; bit < 8; ++bit)
                crc =
                    (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
        }
        return crc;
    };
    const Bytes data = Pattern(200);
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t length = 0; length + offset <= data.size(); length += (length < 40 ? 1 : 37)) {
            SCOPED_TRACE("offset " + std::to_string(offset) + " length " + std::to_string(length));
            const uint8_t* start = data.data() + offset;
            ASSERT_EQ(CalcCrc16(start, static_cast<int32_t>(length)), bitwiseCrc16(start, length));
            Bytes buf(data.begin(), data.end());
            Bytes want(start, start + length);
            for (size_t i = 0; i < length; ++i)
                want[i] ^= ScramblerKey[i % ScramblerKeyLength];
            const uint16_t crc = EncodeBuf(buf.data() + offset, static_cast<int32_t>(length));
            ASSERT_EQ(Bytes(buf.begin() + static_cast<long>(offset),
                            buf.begin() + static_cast<long>(offset + length)),
                      want);
            ASSERT_EQ(crc, bitwiseCrc16(want.data(), length));
            // Nothing beside the buffer is touched.
            ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<long>(offset), data.begin()));
            ASSERT_TRUE(std::equal(buf.begin() + static_cast<long>(offset + length), buf.end(),
                                   data.begin() + static_cast<long>(offset + length)));
        }
}

TEST(QXEncrypt, Scheme1FixedBytes) {
    // Zeros scramble to the key itself, repeated.
    Bytes zeros(20, 0);
    EXPECT_EQ(EncodeBuf(zeros.data(), 20), 0x9A91);
    Bytes expected(ScramblerKey.begin(), ScramblerKey.end());
    expected.insert(expected.end(), ScramblerKey.begin(), ScramblerKey.begin() + 4);
    EXPECT_EQ(zeros, expected);

    Bytes text = ToBytes("123456789");
    EXPECT_EQ(EncodeBuf(text.data(), 9), 0x371A);
    EXPECT_EQ(text, (Bytes{0x76, 0x1B, 0x09, 0x4C, 0xD7, 0xB3, 0xBE, 0xE9, 0xF6}));
    // Both sides take the CRC over the scrambled form.
    EXPECT_EQ(CalcCrc16(text.data(), 9), 0x371A);
    EXPECT_EQ(DecodeBuf(text.data(), 9), 0x371A);
    EXPECT_EQ(text, ToBytes("123456789"));
}

TEST(QXEncrypt, Scheme1RoundTrip) {
    for (int length : {0, 1, 15, 16, 17, 1500}) {
        const Bytes plain = Pattern(static_cast<size_t>(length));
        Bytes buf = plain;
        const uint16_t sent = EncodeBuf(buf.data(), length);
        if (length > 0) {
            EXPECT_NE(buf, plain) << length;
        }
        EXPECT_EQ(DecodeBuf(buf.data(), length), sent) << length;
        EXPECT_EQ(buf, plain) << length;
    }
    Bytes buf = Pattern(8);
    const Bytes before = buf;
    EXPECT_EQ(EncodeBuf(buf.data(), -3), 0xFFFF);
    EXPECT_EQ(DecodeBuf(buf.data(), -3), 0xFFFF);
    EXPECT_EQ(buf, before);
}

TEST(QXEncrypt, Scheme1DamageChangesTheCrc) {
    Bytes buf = Pattern(64);
    const uint16_t sent = EncodeBuf(buf.data(), 64);
    buf[40] ^= 0x01;
    EXPECT_NE(DecodeBuf(buf.data(), 64), sent);
}

TEST(QXEncrypt, Scheme2FixedBytes) {
    const struct {
        std::string plain;
        uint32_t crc;
        Bytes scrambled;
    } cases[] = {
        // Offset 729: entries 182 (220216B9) to 184 from their second byte on.
        {"123456789", 0x340BC6D9, {0x27, 0x30, 0x11, 0x1B, 0x13, 0x33, 0x62, 0x86, 0x02}},
        // Offset 1019: the last five key bytes, then round to entry 0, which is zero.
        {"wrap29..", 0xDB8CAFFB, {0x2D, 0xFF, 0x8E, 0x72, 0x1F, 0x39, 0x2E, 0x2E}},
    };
    for (const auto& c : cases) {
        Bytes buf = ToBytes(c.plain);
        const auto n = static_cast<int32_t>(buf.size());
        EXPECT_EQ(ScrambleWithCrc(buf.data(), n), c.crc) << c.plain;
        EXPECT_EQ(buf, c.scrambled) << c.plain;
        EXPECT_TRUE(UnscrambleAndCheck(buf.data(), n, c.crc)) << c.plain;
        EXPECT_EQ(buf, ToBytes(c.plain)) << c.plain;
    }
}

// Longer than the key stream, so the offset goes round it at least once.
TEST(QXEncrypt, Scheme2LongBufferFollowsTheKeyStream) {
    const Bytes plain = Pattern(3000);
    Bytes buf = plain;
    const uint32_t crc = ScrambleWithCrc(buf.data(), 3000);
    ASSERT_EQ(crc, BitwiseCrc32(plain.data(), plain.size()));
    for (uint32_t i = 0; i < plain.size(); ++i)
        ASSERT_EQ(buf[i], plain[i] ^ KeyStreamByte((crc + i) % 1024)) << "byte " << i;
    EXPECT_TRUE(UnscrambleAndCheck(buf.data(), 3000, crc));
    EXPECT_EQ(buf, plain);
}

// Lengths around the words the stream is applied in, from every alignment,
// at the offsets that different contents give; in place, and on the way
// from one buffer into another.
TEST(QXEncrypt, Scheme2MatchesTheBytewiseDefinitionForAnyLengthAndAlignment) {
    for (const size_t n : {size_t(1), size_t(7), size_t(8), size_t(9), size_t(15), size_t(17), size_t(63),
                           size_t(64), size_t(65), size_t(100), size_t(1023), size_t(1025), size_t(2100)})
        for (size_t align = 0; align < 8; ++align) {
            Bytes plain = Pattern(n);
            plain[0] = static_cast<uint8_t>(plain[0] + align * 37); // another CRC, another offset
            Bytes room(n + align);
            std::copy(plain.begin(), plain.end(), room.begin() + static_cast<ptrdiff_t>(align));
            uint8_t* buf = room.data() + align;
            Bytes copy(n + align);
            EXPECT_EQ(ScrambleWithCrcTo(copy.data() + align, buf, static_cast<int32_t>(n)),
                      BitwiseCrc32(plain.data(), plain.size()));
            EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf)) << "the source stays as it is";
            const uint32_t crc = ScrambleWithCrc(buf, static_cast<int32_t>(n));
            ASSERT_EQ(crc, BitwiseCrc32(plain.data(), plain.size()));
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(buf[i], plain[i] ^ KeyStreamByte((crc + i) % 1024))
                    << "length " << n << ", alignment " << align << ", byte " << i;
            EXPECT_TRUE(std::equal(buf, buf + n, copy.begin() + static_cast<ptrdiff_t>(align)))
                << "length " << n << ", alignment " << align;
            EXPECT_TRUE(UnscrambleAndCheck(buf, static_cast<int32_t>(n), crc));
            EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf));
        }
}

TEST(QXEncrypt, Scheme2WrongCrcFails) {
    const Bytes plain = Pattern(100);
    Bytes scrambled = plain;
    const uint32_t crc = ScrambleWithCrc(scrambled.data(), 100);
    // crc + 1024 selects the same key bytes, so the data comes back right, yet
    // the check must still refuse it.
    for (uint32_t wrong : {crc ^ 1u, crc + 1, crc + 1024, 0u, 0xFFFFFFFFu}) {
        Bytes buf = scrambled;
        EXPECT_FALSE(UnscrambleAndCheck(buf.data(), 100, wrong)) << std::hex << wrong;
    }
    Bytes damaged = scrambled;
    damaged[99] ^= 0x80;
    EXPECT_FALSE(UnscrambleAndCheck(damaged.data(), 100, crc));
}

TEST(QXEncrypt, Scheme2EmptyAndNegativeCountsTouchNothing) {
    Bytes buf = Pattern(4);
    const Bytes before = buf;
    for (int32_t count : {0, -7}) {
        EXPECT_EQ(ScrambleWithCrc(buf.data(), count), 0xFFFFFFFFu);
        EXPECT_TRUE(UnscrambleAndCheck(buf.data(), count, 0xFFFFFFFFu));
        EXPECT_FALSE(UnscrambleAndCheck(buf.data(), count, 0x12345678u));
        EXPECT_EQ(buf, before);
    }
}

} // namespace
