// The SWF header reader on movies written from the format's tables, plain
// and compressed, and on short and hostile headers, which it must refuse
// without reading past the bytes it was given; and the inflation cap.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Base/Classes.h"
#include "Platform/Flash/TestSwf.h"
#include "support/FileBytes.h"
#include "uFlashInfo.h"

using namespace Platform;
using testswf::TBytes;

namespace {

// A stream that holds exactly the bytes and counts how far it was read.
class TCountingStream : public TMemoryStream {
public:
    explicit TCountingStream(const TBytes& bytes) {
        if (!bytes.empty()) Write(bytes.data(), static_cast<int64_t>(bytes.size()));
        SetPosition(0);
    }
    int64_t Read(void* buffer, int64_t count) override {
        const int64_t got = TMemoryStream::Read(buffer, count);
        Furthest = std::max(Furthest, Position());
        return got;
    }
    int64_t Furthest = 0;
};

// 550 x 400 pixels: 11000 x 8000 twips, which take 15 bits each with the sign.
TBytes WideMovie() {
    return testswf::Movie(8, 550, 400,
                          {testswf::SetBackgroundColor(1, 2, 3), testswf::ShowFrame(), testswf::End()},
                          0x0203, 24);
}

void SetLength(TBytes& movie, uint32_t length) {
    for (size_t i = 0; i < 4; ++i)
        movie.at(4 + i) = static_cast<uint8_t>(length >> (8 * i));
}

TBytes Cut(TBytes movie, size_t size) {
    movie.resize(size);
    return movie;
}

} // namespace

TEST(ReadBits, ReadsMostSignificantFirstAcrossBytesAndZerosPastTheEnd) {
    const uint8_t data[] = {0b10110011, 0b01011100};
    EXPECT_EQ(ReadBits(data, 0, 5), 0b10110u);
    EXPECT_EQ(ReadBits(data, 5, 6), 0b011010u);
    EXPECT_EQ(ReadBits(data, 12, 8), 0b11000000u) << "bits past the data read as 0";
    EXPECT_EQ(ReadBits(data, 4000000000u, 32), 0u);
    const uint8_t ones[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(ReadBits(ones, 3, 32), 0xFFFFFFFFu);
    EXPECT_EQ(ReadBits(ones, 0, 40), 0xFFFFFFFFu) << "at most 32 bits";
}

TEST(ReadSwfHeader, ReadsAPlainMovieWithFifteenBitRectangle) {
    TBytes movie = WideMovie();
    ASSERT_EQ(movie[8] >> 3, 15) << "the fixture's rectangle takes 15 bits a value";
    // Rate and count sit at the offsets the 15-bit rectangle leaves: 17, 18 and 19-20.
    movie[17] = 0x80;
    movie[18] = 0x19;
    movie[19] = 0x34;
    movie[20] = 0x12;
    TCountingStream stream(movie);
    TSWFHeader h;
    ASSERT_TRUE(ReadSwfHeader(stream, h));
    EXPECT_EQ(std::string(h.Signature, 3), "FWS");
    EXPECT_EQ(h.Version, 8);
    EXPECT_EQ(h.FileLength, movie.size());
    EXPECT_EQ(h.Xmin, 0u);
    EXPECT_EQ(h.Xmax, 11000u);
    EXPECT_EQ(h.Ymin, 0u);
    EXPECT_EQ(h.Ymax, 8000u);
    EXPECT_EQ(h.FrameRate.Fraction, 0x80);
    EXPECT_EQ(h.FrameRate.Integer, 0x19);
    EXPECT_EQ(h.FrameCount, 0x1234);
    EXPECT_TRUE(h.BackgroundColor.Name.empty());
    EXPECT_LE(stream.Furthest, static_cast<int64_t>(movie.size()));
}

TEST(ReadSwfHeader, ReadsACompressedMovieFromTheStreamsPosition) {
    const TBytes plain = WideMovie();
    TBytes bytes{'j', 'u', 'n', 'k'};
    testswf::Append(bytes, testswf::Compress(plain));
    TCountingStream stream(bytes);
    stream.SetPosition(4);
    TSWFHeader h;
    ASSERT_TRUE(ReadSwfHeader(stream, h));
    EXPECT_EQ(std::string(h.Signature, 3), "CWS");
    EXPECT_EQ(h.FileLength, plain.size());
    EXPECT_EQ(h.Xmax, 11000u);
    EXPECT_EQ(h.Ymax, 8000u);
    EXPECT_EQ(h.FrameRate.Integer, 24);
    EXPECT_EQ(h.FrameCount, 0x0203);
}

TEST(ReadSwfHeader, RefusesShortAndHostileHeadersWithoutReadingPastThem) {
    const TBytes plain = WideMovie();
    // Nbits 31: the rectangle alone takes 17 bytes, with rate and count 21 after the first 8.
    // Header and rectangle, then 3 bytes: more than 22 bytes, fewer than the 8 + 17 + 4 needed.
    TBytes wideRect{'F', 'W', 'S', 8, 200, 0, 0, 0};
    testswf::Append(wideRect, testswf::Rect(0, 1, 0, 1, 31));
    wideRect.resize(28, 0xEE);
    TBytes lengthSeven = plain;
    SetLength(lengthSeven, 7);
    TBytes lengthZero = plain;
    SetLength(lengthZero, 0);
    // A declared length that ends before the frame count: 8 + 12 bytes, 13 needed.
    TBytes lengthTwenty = plain;
    SetLength(lengthTwenty, 20);
    TBytes version5 = testswf::Compress(plain);
    version5[3] = 5;
    TBytes corrupt = testswf::Compress(plain);
    for (size_t i = 10; i < corrupt.size(); ++i)
        corrupt[i] ^= 0x5A;
    TBytes cutDeflate = Cut(testswf::Compress(plain), 23);
    TBytes hugeCompressed = testswf::Compress(plain);
    SetLength(hugeCompressed, 0xFFFFFFFFu); // asks for 56 bytes that the data does not hold
    TBytes unknown = plain;
    std::memcpy(unknown.data(), "ZWS", 3);

    const struct {
        const char* name;
        TBytes bytes;
    } cases[] = {
        {"empty", {}},
        {"22 bytes (the reader wants more)", Cut(plain, 22)},
        {"declared length 7", lengthSeven},
        {"declared length 0", lengthZero},
        {"declared length ends before rate and count", lengthTwenty},
        {"31-bit rectangle without rate and count", wideRect},
        {"compressed below version 6", version5},
        {"compressed data corrupt", corrupt},
        {"compressed data cut short", cutDeflate},
        {"compressed, length beyond its data", hugeCompressed},
        {"unknown signature", unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TCountingStream stream(c.bytes);
        TSWFHeader h;
        EXPECT_FALSE(ReadSwfHeader(stream, h));
        EXPECT_LE(stream.Furthest, static_cast<int64_t>(c.bytes.size()));
    }
}

TEST(InflateSwfBody, StopsAtTheLimitAndRaisesOnCorruptData) {
    // A megabyte of zeros deflates to a few hundred bytes: a small file
    // that would grow far past the length its header declares.
    const TBytes zeros(1 << 20, 0);
    TBytes movie{'F', 'W', 'S', 10, 0, 0, 0, 0};
    testswf::Append(movie, zeros);
    const TBytes packed = testswf::Compress(movie);
    {
        TCountingStream stream(packed);
        stream.SetPosition(8);
        EXPECT_EQ(InflateSwfBody(stream, 1000).size(), 1000u);
    }
    {
        TCountingStream stream(packed);
        stream.SetPosition(8);
        EXPECT_EQ(InflateSwfBody(stream, 5u << 20).size(), zeros.size()) << "the data ends first";
    }
    TBytes corrupt = packed;
    for (size_t i = 10; i < corrupt.size(); ++i)
        corrupt[i] ^= 0x5A;
    TCountingStream stream(corrupt);
    stream.SetPosition(8);
    EXPECT_THROW(InflateSwfBody(stream, 1000), uFlashInfo::EZDecompressionError);
}

TEST(InflateSwfBody, RefusesAMovieThatClaimsMoreThanTheBoundBeforeInflatingIt) {
    // Claims 4 GiB and really inflates past the bound: some tens of KB on disk.
    const TBytes bomb = testswf::ZlibBomb(10, 0xFFFFFFFFu, kSwfMaxMovieLength + (1u << 20));
    ASSERT_LT(bomb.size(), 128u << 10);
    const struct {
        size_t Limit;
        bool Refused;
    } cases[] = {
        {0xFFFFFFFFu - kSwfFixedHeaderSize, true}, // the movie's own claim
        {kSwfMaxMovieLength - kSwfFixedHeaderSize + 1, true},
        {kSwfMaxMovieLength - kSwfFixedHeaderSize, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Limit);
        TCountingStream stream(bomb);
        stream.SetPosition(kSwfFixedHeaderSize);
        if (c.Refused) {
            EXPECT_THROW(InflateSwfBody(stream, c.Limit), uFlashInfo::EZDecompressionError);
            EXPECT_EQ(stream.Furthest, 0) << "nothing was read, so nothing inflated";
        } else {
            EXPECT_EQ(InflateSwfBody(stream, c.Limit).size(), c.Limit) << "stops at the bound";
        }
    }
    // Its header still reads: the header reader looks at a few bytes only.
    TCountingStream stream(bomb);
    TSWFHeader h;
    EXPECT_TRUE(ReadSwfHeader(stream, h));
    EXPECT_EQ(h.FileLength, 0xFFFFFFFFu);
}

// The real movies of the shared fixtures (made by authoring tools) inflate
// whole, well within the bound.
TEST(InflateSwfBody, TheRealFixtureMoviesInflateWhole) {
    const char* fixtures = std::getenv("LODRA_SHARED_FIXTURES");
    if (!fixtures) GTEST_SKIP() << "LODRA_SHARED_FIXTURES is not set";
    for (const char* name : {"button1", "heavy_tesselation", "rollover"}) {
        SCOPED_TRACE(name);
        const std::string file = std::string(fixtures) + "/swf/" + name + "/test.swf";
        const std::string bytes = testsupport::ReadAll(file);
        ASSERT_GT(bytes.size(), kSwfFixedHeaderSize);
        TCountingStream stream(TBytes(bytes.begin(), bytes.end()));
        TSWFHeader h;
        ASSERT_TRUE(ReadSwfHeader(stream, h));
        ASSERT_EQ(std::string(h.Signature, 3), "CWS");
        stream.SetPosition(kSwfFixedHeaderSize);
        EXPECT_EQ(InflateSwfBody(stream, h.FileLength - kSwfFixedHeaderSize).size(),
                  h.FileLength - kSwfFixedHeaderSize);
    }
}
