// The test fixtures' writer against fixed bytes of the RAR 4 block layout, so
// that the archive tests read real archives and not the writer's own idea of one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Rar4Writer.h"

namespace {

std::string Bytes(std::initializer_list<unsigned> values) {
    std::string s;
    for (unsigned v : values)
        s.push_back(char(v));
    return s;
}

const std::string kMarkerBytes = Bytes({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00});
// Archive header without flags: CRC, type 0x73, flags 0, size 13, six reserved bytes.
const std::string kPlainMain = Bytes({0xCF, 0x90, 0x73, 0x00, 0x00, 0x0D, 0x00, 0, 0, 0, 0, 0, 0});
// End of archive, flags 0x4000, size 7.
const std::string kLastEnd = Bytes({0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00});

TEST(Rar4WriterTest, BlocksMatchTheFormatLayout) {
    EXPECT_EQ(rar4::WriteArchive({}), kMarkerBytes + kPlainMain + kLastEnd);

    // File header of "a.txt" holding "hi", stored, from a Win32 host:
    // CRC, type 0x74, flags 0x8000, size 37, packed 2, unpacked 2, host 2,
    // CRC-32 of the data, DOS time 2020-01-01, version 29, method 0x30,
    // name size 5, attributes 0x20, name.
    const std::string fileHeader = Bytes({0xD5, 0xEF, 0x74, 0x00, 0x80, 0x25, 0x00, 0x02, 0x00, 0x00, 0x00,
                                          0x02, 0x00, 0x00, 0x00, 0x02, 0xAC, 0x2A, 0x93, 0xD8, 0x00, 0x00,
                                          0x21, 0x50, 0x1D, 0x30, 0x05, 0x00, 0x20, 0x00, 0x00, 0x00}) +
                                   "a.txt";
    EXPECT_EQ(rar4::WriteArchive({{"a.txt", "hi"}}),
              kMarkerBytes + kPlainMain + fileHeader + "hi" + kLastEnd);
}

TEST(Rar4WriterTest, VolumesCarryTheVolumeAndSplitFlags) {
    std::vector<std::string> v = rar4::WriteVolumes({{"a.bin", std::string(25, 'x')}}, 10);
    ASSERT_EQ(v.size(), 3u);
    // First volume: MHD_VOLUME | MHD_NEWNUMBERING | MHD_FIRSTVOLUME (0x0111).
    EXPECT_EQ(v[0].substr(7, 13), Bytes({0x5A, 0x6E, 0x73, 0x11, 0x01, 0x0D, 0x00, 0, 0, 0, 0, 0, 0}));
    // Every volume but the last ends with "next volume follows" (0x4001).
    EXPECT_EQ(v[0].substr(v[0].size() - 7), Bytes({0xA1, 0x5A, 0x7B, 0x01, 0x40, 0x07, 0x00}));
    EXPECT_EQ(v[2].substr(v[2].size() - 7), kLastEnd);

    auto flagsAt = [](const std::string& s, size_t pos) {
        return unsigned(uint8_t(s[pos])) | unsigned(uint8_t(s[pos + 1])) << 8;
    };
    auto packedAt = [](const std::string& s, size_t pos) { return unsigned(uint8_t(s[pos])); };
    const size_t fileHead = 7 + 13;                  // after marker and archive header
    EXPECT_EQ(flagsAt(v[1], 7 + 3), 0x0011u);        // later volumes lose MHD_FIRSTVOLUME
    EXPECT_EQ(flagsAt(v[0], fileHead + 3), 0x8002u); // continued in the next volume
    EXPECT_EQ(flagsAt(v[1], fileHead + 3), 0x8003u); // continued from and into a neighbour
    EXPECT_EQ(flagsAt(v[2], fileHead + 3), 0x8001u); // continued from the previous volume
    EXPECT_EQ(packedAt(v[0], fileHead + 7), 10u);
    EXPECT_EQ(packedAt(v[2], fileHead + 7), 5u);
    EXPECT_EQ(packedAt(v[2], fileHead + 11), 25u); // every part names the whole size
}

} // namespace
