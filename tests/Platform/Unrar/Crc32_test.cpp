#include "Platform/Base/Crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>
#include <zlib.h>

namespace {

uint32_t Zlib(uint32_t crc, const uint8_t* p, size_t n) {
    return uint32_t(::crc32(crc, p, uInt(n)));
}

// Random lengths around the folding's steps, at every alignment, going on
// from a random CRC: the folding, the tables and zlib agree.
TEST(Crc32Test, AgreesWithZlibOnAnyLengthAndAlignment) {
    std::mt19937 random(12345);
    std::vector<uint8_t> buffer(70000);
    for (uint8_t& b : buffer)
        b = uint8_t(random());
    std::uniform_int_distribution<size_t> anyLength(0, 66000);
    for (int round = 0; round < 1000; ++round) {
        const size_t offset = size_t(round % 64);
        const size_t length = round < 800 ? size_t(round) : anyLength(random);
        const uint32_t start = round % 3 == 0 ? 0 : uint32_t(random());
        const uint8_t* p = buffer.data() + offset;
        const uint32_t expected = Zlib(start, p, length);
        ASSERT_EQ(Platform::Crc32Update(start, p, length), expected) << length << " at " << offset;
        ASSERT_EQ(Platform::Crc32UpdateTable(start, p, length), expected) << length << " at " << offset;
    }
}

TEST(Crc32Test, GoesOnAcrossPieces) {
    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + (i >> 8));
    uint32_t crc = 0;
    for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1) {
        const size_t n = std::min(step, data.size() - at);
        crc = Platform::Crc32Update(crc, data.data() + at, n);
    }
    EXPECT_EQ(crc, Zlib(0, data.data(), data.size()));
    EXPECT_EQ(Platform::Crc32Update(0, "123456789", 9), 0xCBF43926u);
}

} // namespace
