// Icon files of one 32-bit picture, checked byte for byte against the ICO
// layout: ICONDIR, ICONDIRENTRY, BITMAPINFOHEADER with twice the height,
// bottom-up XOR pixels (B, G, R, A) and the AND mask padded to 32 bits.
#include "Platform/Gdip/IcoFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Gdip/Icons.h"
#include "support/TempDir.h"

namespace {

std::string ByteString(const std::vector<uint8_t>& Values) {
    return std::string(Values.begin(), Values.end());
}

TEST(IcoFile, TwoByTwoPictureHasTheLayoutsBytes) {
    QImage image(2, 2, QImage::Format_ARGB32);
    image.setPixel(0, 0, 0xFFFF0000); // opaque red
    image.setPixel(1, 0, 0x00000000); // fully transparent
    image.setPixel(0, 1, 0x8000FF00); // half-transparent green
    image.setPixel(1, 1, 0xFF0000FF); // opaque blue
    const std::string expected = ByteString({
        // ICONDIR: reserved, type 1 (icon), one image
        0x00,
        0x00,
        0x01,
        0x00,
        0x01,
        0x00,
        // ICONDIRENTRY: 2 x 2, no palette, reserved, 1 plane, 32 bits,
        // 64 bytes of resource at offset 22
        0x02,
        0x02,
        0x00,
        0x00,
        0x01,
        0x00,
        0x20,
        0x00,
        0x40,
        0x00,
        0x00,
        0x00,
        0x16,
        0x00,
        0x00,
        0x00,
        // BITMAPINFOHEADER: size 40, width 2, height 4 (XOR and AND), 1 plane,
        // 32 bits, BI_RGB, 24 bytes of image, then four zero dwords
        0x28,
        0x00,
        0x00,
        0x00,
        0x02,
        0x00,
        0x00,
        0x00,
        0x04,
        0x00,
        0x00,
        0x00,
        0x01,
        0x00,
        0x20,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x18,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        // XOR pixels, bottom row first: green (half), blue; then red, transparent
        0x00,
        0xFF,
        0x00,
        0x80,
        0xFF,
        0x00,
        0x00,
        0xFF,
        0x00,
        0x00,
        0xFF,
        0xFF,
        0x00,
        0x00,
        0x00,
        0x00,
        // AND mask, bottom row first, each row one dword: nothing; the second pixel
        0x00,
        0x00,
        0x00,
        0x00,
        0x40,
        0x00,
        0x00,
        0x00,
    });
    EXPECT_EQ(Platform::EncodeIconFile32(image), expected);
}

TEST(IcoFile, EdgeBytesAndLimits) {
    // A 72-pixel icon: entry bytes 72, header height 144, mask rows of 12 bytes.
    const std::string icon72 = Platform::EncodeIconFile32(QImage(72, 72, QImage::Format_ARGB32));
    ASSERT_EQ(icon72.size(), 22u + 40u + 72u * 72u * 4u + 72u * 12u);
    EXPECT_EQ(static_cast<uint8_t>(icon72[6]), 72);
    EXPECT_EQ(static_cast<uint8_t>(icon72[7]), 72);
    EXPECT_EQ(static_cast<uint8_t>(icon72[22 + 8]), 144);
    // 256 pixels are written as 0 in the entry; more do not fit the format.
    const std::string icon256 = Platform::EncodeIconFile32(QImage(256, 1, QImage::Format_ARGB32));
    ASSERT_FALSE(icon256.empty());
    EXPECT_EQ(static_cast<uint8_t>(icon256[6]), 0);
    EXPECT_TRUE(Platform::EncodeIconFile32(QImage(257, 1, QImage::Format_ARGB32)).empty());
    EXPECT_TRUE(Platform::EncodeIconFile32(QImage()).empty());
}

TEST(IcoFile, SavedFileReadsBackThroughTheIconLoader) {
    testsupport::TempDir dir;
    QImage image(72, 72, QImage::Format_ARGB32);
    image.fill(0xFF336699);
    image.setPixel(5, 7, 0x00000000);
    const std::string file = dir / "game.ico";
    ASSERT_TRUE(Platform::SaveIconFile32(image, file));
    const auto icon = Platform::LoadIconFile(file);
    ASSERT_NE(icon, nullptr);
    ASSERT_EQ(icon->Width(), 72);
    ASSERT_EQ(icon->Height(), 72);
    EXPECT_EQ(icon->Image().pixel(0, 0), 0xFF336699u);
    EXPECT_EQ(qAlpha(icon->Image().pixel(5, 7)), 0);
    EXPECT_FALSE(Platform::SaveIconFile32(image, dir / "no-such-folder/game.ico"));
}

} // namespace
