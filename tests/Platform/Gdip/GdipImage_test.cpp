// Decoding (GIF frames and delays, BMP, ICO, PNG, JPEG), encoding, pixel
// access and the image attributes applied when drawing.
#include "Platform/Gdip/GdipImage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <QBuffer>
#include <QByteArray>

#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Gdip/ImageCodecs.h"
#include "support/PeakMemory.h"

using namespace Platform;

namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes& out, std::initializer_list<int> bytes) {
    for (int b : bytes)
        out.push_back(static_cast<uint8_t>(b));
}

void AppendLE16(Bytes& out, uint32_t v) {
    Append(out, {static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF)});
}

void AppendLE32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A 1 x 1 GIF89a with a two-colour global table (red, blue), a looping
// application block and two frames: index 0 shown for 10/100 s, index 1
// for 25/100 s. Each frame's LZW data is: clear code, the index, end code.
Bytes TwoFrameGif() {
    Bytes g;
    for (char c : std::string("GIF89a"))
        g.push_back(static_cast<uint8_t>(c));
    Append(g, {1, 0, 1, 0, 0x80, 0, 0});             // 1 x 1, global table of 2 colours
    Append(g, {0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF}); // red, blue
    Append(g, {0x21, 0xFF, 11});
    for (char c : std::string("NETSCAPE2.0"))
        g.push_back(static_cast<uint8_t>(c));
    Append(g, {3, 1, 0, 0, 0}); // loop forever
    const int lzw[2][2] = {{0x44, 0x01}, {0x4C, 0x01}};
    const int delays[2] = {10, 25};
    for (int f = 0; f < 2; ++f) {
        Append(g, {0x21, 0xF9, 4, 0});
        AppendLE16(g, static_cast<uint32_t>(delays[f]));
        Append(g, {0, 0});
        Append(g, {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0}); // image at (0, 0), 1 x 1, no local table
        Append(g, {2, 2, lzw[f][0], lzw[f][1], 0});
    }
    Append(g, {0x3B});
    return g;
}

// A 2 x 1 24-bit BMP: magenta, then green.
Bytes MagentaGreenBmp() {
    Bytes b;
    Append(b, {'B', 'M'});
    AppendLE32(b, 62);
    AppendLE32(b, 0);
    AppendLE32(b, 54);
    AppendLE32(b, 40);
    AppendLE32(b, 2);
    AppendLE32(b, 1);
    AppendLE16(b, 1);
    AppendLE16(b, 24);
    AppendLE32(b, 0);
    AppendLE32(b, 8);
    AppendLE32(b, 2835);
    AppendLE32(b, 2835);
    AppendLE32(b, 0);
    AppendLE32(b, 0);
    Append(b, {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0, 0}); // B, G, R per pixel; row padded to 8
    return b;
}

// A 1 x 1 icon with one 32-bit image whose pixel is ARGB $80302010.
Bytes HalfAlphaIcon() {
    Bytes i;
    Append(i, {0, 0, 1, 0, 1, 0});
    Append(i, {1, 1, 0, 0});
    AppendLE16(i, 1);
    AppendLE16(i, 32);
    AppendLE32(i, 48);
    AppendLE32(i, 22);
    AppendLE32(i, 40);
    AppendLE32(i, 1);
    AppendLE32(i, 2); // the colour and the mask rows
    AppendLE16(i, 1);
    AppendLE16(i, 32);
    for (int k = 0; k < 6; ++k)
        AppendLE32(i, 0);
    Append(i, {0x10, 0x20, 0x30, 0x80}); // B, G, R, A
    Append(i, {0, 0, 0, 0});             // AND mask row
    return i;
}

// A GIF89a whose logical screen is Width x Height with Frames images of
// that size, each holding only a clear code and an end code: a few bytes
// that a decoder composes into a whole screen per frame.
Bytes HollowGif(int Width, int Height, int Frames) {
    Bytes g;
    for (char c : std::string("GIF89a"))
        g.push_back(static_cast<uint8_t>(c));
    AppendLE16(g, static_cast<uint32_t>(Width));
    AppendLE16(g, static_cast<uint32_t>(Height));
    Append(g, {0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF});
    for (int f = 0; f < Frames; ++f) {
        Append(g, {0x2C, 0, 0, 0, 0});
        AppendLE16(g, static_cast<uint32_t>(Width));
        AppendLE16(g, static_cast<uint32_t>(Height));
        Append(g, {0, 2, 1, 0x0C, 0}); // no local table; LZW: clear, end
    }
    Append(g, {0x3B});
    return g;
}

// A small real JPEG whose frame header is changed to claim Width x Height.
Bytes JpegClaiming(int Width, int Height) {
    QImage small(8, 8, QImage::Format_ARGB32);
    small.fill(0xFF808080);
    std::string jpeg;
    EXPECT_TRUE(EncodeJpeg(small, 75, jpeg));
    Bytes b(jpeg.begin(), jpeg.end());
    for (size_t i = 2; i + 9 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xC0) { // start of frame: length, precision, height, width
            b[i + 5] = static_cast<uint8_t>(Height >> 8), b[i + 6] = static_cast<uint8_t>(Height);
            b[i + 7] = static_cast<uint8_t>(Width >> 8), b[i + 8] = static_cast<uint8_t>(Width);
            return b;
        }
    ADD_FAILURE() << "no frame header";
    return b;
}

Bytes PngOf(int Width, int Height) {
    QImage image(Width, Height, QImage::Format_ARGB32);
    image.fill(0xFF102030);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "PNG"));
    return Bytes(bytes.begin(), bytes.end());
}

using testsupport::PeakGrowth;

// Lowers the decode limits for one test.
class TLimitsScope {
public:
    explicit TLimitsScope(const TImageDecodeLimits& Limits) : FOld(SetImageDecodeLimits(Limits)) {}
    ~TLimitsScope() { SetImageDecodeLimits(FOld); }

private:
    TImageDecodeLimits FOld;
};

class TTempFile {
public:
    explicit TTempFile(const std::string& suffix) {
        char tmpl[] = "/tmp/gdipimgXXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        base = tmpl;
        path = base + suffix;
    }
    ~TTempFile() {
        std::remove(path.c_str());
        std::remove(base.c_str());
    }
    std::string base;
    std::string path;
};

ARGB ImagePixelOf(const TGPImage& image, int x, int y) {
    ARGB c = 0;
    EXPECT_EQ(image.GetPixel(x, y, c), Ok);
    return c;
}

void ExpectNear(ARGB actual, ARGB expected, int tolerance) {
    EXPECT_NEAR(GetAlpha(actual), GetAlpha(expected), tolerance) << std::hex << actual << " vs " << expected;
    EXPECT_NEAR(GetRed(actual), GetRed(expected), tolerance) << std::hex << actual << " vs " << expected;
    EXPECT_NEAR(GetGreen(actual), GetGreen(expected), tolerance) << std::hex << actual << " vs " << expected;
    EXPECT_NEAR(GetBlue(actual), GetBlue(expected), tolerance) << std::hex << actual << " vs " << expected;
}

} // namespace

TEST(GdipImageTest, GifFramesCarryTheirDelaysAndCanBeSelected) {
    const Bytes gif = TwoFrameGif();
    TGPImage image(gif.data(), gif.size());
    ASSERT_EQ(image.GetLastStatus(), Ok);
    EXPECT_EQ(image.GetRawFormat(), ImageFormatGIF);
    EXPECT_FALSE(IsAlphaPixelFormat(image.GetPixelFormat()));
    EXPECT_EQ(image.GetFrameCount(FrameDimensionTime), 2u);
    EXPECT_EQ(image.GetFrameCount(FrameDimensionPage), 0u);

    TPropertyItem delays;
    ASSERT_EQ(image.GetPropertyItem(PropertyTagFrameDelay, delays), Ok);
    EXPECT_EQ(delays.Type, PropertyTagTypeLong);
    EXPECT_EQ(delays.Longs(), (std::vector<uint32_t>{10, 25}));
    TPropertyItem loop;
    ASSERT_EQ(image.GetPropertyItem(PropertyTagLoopCount, loop), Ok);
    EXPECT_EQ(loop.Value, (std::vector<uint8_t>{0, 0}));

    EXPECT_EQ(ImagePixelOf(image, 0, 0), 0xFFFF0000u);
    ASSERT_EQ(image.SelectActiveFrame(FrameDimensionTime, 1), Ok);
    EXPECT_EQ(ImagePixelOf(image, 0, 0), 0xFF0000FFu);
    ASSERT_EQ(image.SelectActiveFrame(FrameDimensionTime, 0), Ok);
    EXPECT_EQ(ImagePixelOf(image, 0, 0), 0xFFFF0000u);
    EXPECT_EQ(image.SelectActiveFrame(FrameDimensionTime, 2), InvalidParameter);
}

TEST(GdipImageTest, GifTimingOfEveryTruncationStaysWithinTheData) {
    const Bytes gif = TwoFrameGif();
    for (size_t n = 0; n <= gif.size(); ++n) {
        const Bytes cut(gif.begin(), gif.begin() + static_cast<std::ptrdiff_t>(n));
        TGifTiming timing;
        const bool isGif = ReadGifTiming(cut.data(), cut.size(), timing);
        EXPECT_EQ(isGif, n >= 13) << n;
        EXPECT_LE(timing.delays.size(), 2u) << n;
    }
    TGifTiming full;
    ASSERT_TRUE(ReadGifTiming(gif.data(), gif.size(), full));
    EXPECT_EQ(full.delays, (std::vector<uint32_t>{10, 25}));
    EXPECT_TRUE(full.hasLoopCount);
}

TEST(GdipImageTest, DecodesBmpAndIconWithTheirPixelFormats) {
    const Bytes bmp = MagentaGreenBmp();
    TGPImage b(bmp.data(), bmp.size());
    ASSERT_EQ(b.GetLastStatus(), Ok);
    EXPECT_EQ(b.GetRawFormat(), ImageFormatBMP);
    EXPECT_EQ(b.GetPixelFormat(), PixelFormat24bppRGB);
    EXPECT_EQ(b.GetWidth(), 2u);
    EXPECT_EQ(ImagePixelOf(b, 0, 0), 0xFFFF00FFu);
    EXPECT_EQ(ImagePixelOf(b, 1, 0), 0xFF00FF00u);

    const Bytes ico = HalfAlphaIcon();
    TGPImage i(ico.data(), ico.size());
    ASSERT_EQ(i.GetLastStatus(), Ok);
    EXPECT_EQ(i.GetRawFormat(), ImageFormatIcon);
    EXPECT_TRUE(IsAlphaPixelFormat(i.GetPixelFormat()));
    EXPECT_EQ(ImagePixelOf(i, 0, 0), 0x80302010u);
}

TEST(GdipImageTest, BrokenOrMissingInputGivesAnEmptyImageWithTheReason) {
    const std::string junk = "\xFF\xD8\xFF\xE0 this is no jpeg";
    TGPImage jpeg(junk.data(), junk.size());
    EXPECT_NE(jpeg.GetLastStatus(), Ok);
    EXPECT_EQ(jpeg.GetWidth(), 0u);

    const std::string text = "plain text";
    TGPImage unknown(text.data(), text.size());
    EXPECT_EQ(unknown.GetLastStatus(), UnknownImageFormat);

    TGPImage missing(std::string("/nonexistent/dir/none.png"));
    EXPECT_EQ(missing.GetLastStatus(), FileNotFound);
}

TEST(GdipImageTest, PngKeepsExactArgbAndJpegGoesThroughLibjpeg) {
    TGPBitmap bitmap(3, 2);
    ASSERT_EQ(bitmap.GetLastStatus(), Ok);
    const ARGB colours[] = {0xFFFF0000, 0x80FF0000, 0x00000000, 0x7F123456, 0xFF00FF00, 0x01FFFFFF};
    for (int k = 0; k < 6; ++k)
        ASSERT_EQ(bitmap.SetPixel(k % 3, k / 3, colours[k]), Ok);

    TTempFile png(".png");
    ASSERT_EQ(bitmap.Save(png.path, "image/png"), Ok);
    TGPImage back(png.path);
    ASSERT_EQ(back.GetLastStatus(), Ok);
    EXPECT_EQ(back.GetRawFormat(), ImageFormatPNG);
    EXPECT_EQ(back.GetPixelFormat(), PixelFormat32bppARGB);
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(ImagePixelOf(back, k % 3, k / 3), colours[k]) << k;

    TGPBitmap solid(16, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            solid.SetPixel(x, y, MakeColor(200, 100, 50));
    TTempFile jpg(".jpg");
    ASSERT_EQ(solid.Save(jpg.path, "image/jpeg"), Ok);
    TGPImage photo(jpg.path);
    ASSERT_EQ(photo.GetLastStatus(), Ok);
    EXPECT_EQ(photo.GetRawFormat(), ImageFormatJPEG);
    EXPECT_EQ(photo.GetPixelFormat(), PixelFormat24bppRGB);
    ExpectNear(ImagePixelOf(photo, 8, 8), MakeColor(200, 100, 50), 4);

    TTempFile gif(".gif");
    EXPECT_FALSE(HasImageEncoder("image/gif"));
    EXPECT_EQ(solid.Save(gif.path, "image/gif"), UnknownImageFormat);
    EXPECT_TRUE(HasImageEncoder("IMAGE/PNG"));
}

TEST(GdipImageTest, HostilePicturesAreRefusedBeforeTheirPixelsExist) {
    struct Case {
        const char* what;
        Bytes bytes;
        size_t maxSize;
    } cases[] = {
        // 90 frames of 4000 x 4000: 1.4 GPixel from 1.4 KB.
        {"gif of huge frames", HollowGif(4000, 4000, 90), 1500},
        {"gif of too many frames", HollowGif(1, 1, 4097), 64 * 1024},
        {"jpeg claiming 14000 x 14000", JpegClaiming(14000, 14000), 700},
    };
    for (const Case& c : cases) {
        ASSERT_LE(c.bytes.size(), c.maxSize) << c.what;
        const long growth = PeakGrowth([&] {
            TGPImage image(c.bytes.data(), c.bytes.size());
            EXPECT_EQ(image.GetLastStatus(), ValueOverflow) << c.what;
            EXPECT_EQ(image.GetWidth(), 0u) << c.what;
        });
        EXPECT_LT(growth, 16L << 20) << c.what;
    }
    // The same shapes within the limits decode.
    const Bytes gif = HollowGif(64, 64, 3);
    TGPImage frames(gif.data(), gif.size());
    ASSERT_EQ(frames.GetLastStatus(), Ok);
    EXPECT_EQ(frames.GetFrameCount(FrameDimensionTime), 3u);
    const Bytes jpeg = JpegClaiming(8, 8);
    EXPECT_EQ(TGPImage(jpeg.data(), jpeg.size()).GetLastStatus(), Ok);
}

TEST(GdipImageTest, DecodeLimitsHoldForEveryFormatAndSource) {
    const TLimitsScope scope({/*maxPixels*/ 10000, /*maxFrames*/ 2, /*maxEncodedBytes*/ 4096});
    const Bytes bmp = MagentaGreenBmp();
    struct Case {
        const char* what;
        Bytes bytes;
        TStatus status;
    } cases[] = {
        {"png at the pixel limit", PngOf(100, 100), Ok},
        {"png one row over", PngOf(100, 101), ValueOverflow},
        {"jpeg at the pixel limit", JpegClaiming(100, 100), Ok},
        {"jpeg over", JpegClaiming(101, 100), ValueOverflow},
        {"gif frames at the limit", HollowGif(50, 100, 2), Ok},
        {"gif one frame too many", HollowGif(2, 2, 3), ValueOverflow},
        {"gif frames over the pixels in all", HollowGif(60, 100, 2), ValueOverflow},
        {"bmp", bmp, Ok},
        {"file over the byte limit", Bytes(4097, 0), ValueOverflow},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TGPImage(c.bytes.data(), c.bytes.size()).GetLastStatus(), c.status) << c.what;
        // Files and streams are read no further than the limit needs.
        TTempFile file(".img");
        std::ofstream(file.path, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()),
                   static_cast<std::streamsize>(c.bytes.size()));
        EXPECT_EQ(TGPImage(file.path).GetLastStatus(), c.status) << c.what;
        TMemoryStream stream;
        stream.WriteBuffer(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
        stream.SetPosition(0);
        EXPECT_EQ(TGPImage(stream).GetLastStatus(), c.status) << c.what;
    }
}

TEST(GdipImageTest, LockBitsWritesLandInTheImage) {
    TGPBitmap bitmap(4, 3);
    TBitmapData direct;
    ASSERT_EQ(bitmap.LockBits(TGPRect(1, 1, 2, 2), ImageLockModeRead | ImageLockModeWrite,
                              PixelFormat32bppARGB, direct),
              Ok);
    TBitmapData second;
    EXPECT_EQ(bitmap.LockBits(TGPRect(0, 0, 1, 1), ImageLockModeRead, PixelFormat32bppARGB, second),
              WrongState);
    reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(direct.Scan0) + direct.Stride)[1] = 0x80ABCDEF;
    ASSERT_EQ(bitmap.UnlockBits(direct), Ok);
    EXPECT_EQ(ImagePixelOf(bitmap, 2, 2), 0x80ABCDEFu);

    // 24-bit data is B, G, R per pixel and is converted back at the unlock.
    TBitmapData rgb;
    ASSERT_EQ(bitmap.LockBits(TGPRect(0, 0, 4, 3), ImageLockModeWrite, PixelFormat24bppRGB, rgb), Ok);
    auto* p = static_cast<uint8_t*>(rgb.Scan0);
    p[0] = 0x11;
    p[1] = 0x22;
    p[2] = 0x33;
    ASSERT_EQ(bitmap.UnlockBits(rgb), Ok);
    EXPECT_EQ(ImagePixelOf(bitmap, 0, 0), 0xFF332211u);
    EXPECT_EQ(bitmap.LockBits(TGPRect(3, 2, 2, 2), ImageLockModeRead, PixelFormat32bppARGB, rgb),
              InvalidParameter);
}

TEST(GdipImageTest, ColourKeyMakesKeyedPixelsTransparentWhenDrawn) {
    const Bytes bmp = MagentaGreenBmp();
    TGPImage source(bmp.data(), bmp.size());
    TGPBitmap target(2, 1);
    TGPImageAttributes attributes;
    attributes.SetColorKey(0xFFFF00FF, 0xFFFF00FF);
    {
        TGPGraphics g(target);
        ASSERT_EQ(g.DrawImage(&source, TGPRect(0, 0, 2, 1), 0, 0, 2, 1, UnitPixel, &attributes), Ok);
    }
    EXPECT_EQ(GetAlpha(ImagePixelOf(target, 0, 0)), 0);
    EXPECT_EQ(ImagePixelOf(target, 1, 0), 0xFF00FF00u);
}

TEST(GdipImageTest, ColourMatrixMapsEachChannel) {
    TGPBitmap source(2, 1);
    source.SetPixel(0, 0, 0xFF804020);
    source.SetPixel(1, 0, 0xFF808080);
    // Red and blue swapped, 0.1 added to green, alpha halved.
    TColorMatrix m;
    m.m[2][0] = 1;
    m.m[1][1] = 1;
    m.m[0][2] = 1;
    m.m[3][3] = 0.5f;
    m.m[4][1] = 0.1f;
    struct Case {
        TColorMatrixFlags flags;
        ARGB first;
        ARGB second;
    };
    const Case cases[] = {
        {ColorMatrixFlagsDefault, 0x80205A80, 0x80809A80},
        {ColorMatrixFlagsSkipGrays, 0x80205A80, 0xFF808080},
    };
    for (const Case& c : cases) {
        TGPImageAttributes attributes;
        attributes.SetColorMatrix(m, c.flags);
        TGPBitmap target(2, 1);
        {
            TGPGraphics g(target);
            g.SetCompositingMode(CompositingModeSourceCopy);
            ASSERT_EQ(g.DrawImage(&source, TGPRect(0, 0, 2, 1), 0, 0, 2, 1, UnitPixel, &attributes), Ok);
        }
        ExpectNear(ImagePixelOf(target, 0, 0), c.first, 1);
        ExpectNear(ImagePixelOf(target, 1, 0), c.second, 1);
    }
}
