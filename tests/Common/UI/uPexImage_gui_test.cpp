// The skinned image and its GIF animator on the fake tick clock, and the
// image list: its one case-blind order, checked indexes, and its images from
// the skin.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Tick.h"
#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Vcl/Forms.h"
#include "support/TempDir.h"
#include "support/VclTestApp.h"
#include "uPexImage.h"
#include "uPexSkins.h"

using namespace Platform;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes& out, std::initializer_list<int> bytes) {
    for (int b : bytes)
        out.push_back(static_cast<uint8_t>(b));
}

// A 1 x 1 GIF89a with a two-colour table (red, blue) and one frame per
// delay (in hundredths of a second), alternating the two colours.
Bytes Gif(const std::vector<int>& Delays) {
    Bytes g;
    for (char c : std::string("GIF89a"))
        g.push_back(static_cast<uint8_t>(c));
    Append(g, {1, 0, 1, 0, 0x80, 0, 0});
    Append(g, {0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF});
    const int lzw[2][2] = {{0x44, 0x01}, {0x4C, 0x01}}; // clear, index 0 or 1, end
    for (size_t f = 0; f < Delays.size(); ++f) {
        Append(g, {0x21, 0xF9, 4, 0, Delays[f] & 0xFF, (Delays[f] >> 8) & 0xFF, 0, 0});
        Append(g, {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0});
        Append(g, {2, 2, lzw[f % 2][0], lzw[f % 2][1], 0});
    }
    Append(g, {0x3B});
    return g;
}

std::unique_ptr<TGPImage> GifImage(const std::vector<int>& Delays) {
    const Bytes bytes = Gif(Delays);
    return std::make_unique<TGPImage>(bytes.data(), bytes.size());
}

class AnimatorTest : public ::testing::TestWithParam<uint64_t> {
protected:
    void SetUp() override { clock = std::make_unique<TScopedFakeClock>(GetParam()); }
    void TearDown() override { clock.reset(); }
    void Advance(uint32_t ms) {
        clock->clock.Advance(ms);
        Application().ProcessMessages();
    }
    std::unique_ptr<TScopedFakeClock> clock;
};

} // namespace

TEST_P(AnimatorTest, AOneFrameGifAnimatesWithoutATimer) {
    const auto gif = GifImage({10});
    TPexImageAnimator animator;
    animator.SetImage(gif.get());
    animator.SetAnimating(true);
    EXPECT_TRUE(animator.Animating());
    EXPECT_EQ(animator.Timer(), nullptr);
    EXPECT_TRUE(animator.Delays().empty());
}

// The frame delays are hundredths of a second; the animator counts milliseconds.
TEST_P(AnimatorTest, TwoFramesStepAtTheirDelays) {
    const auto gif = GifImage({10, 25});
    TPexImageAnimator animator;
    int frames = 0;
    animator.OnFrame = [&](TObject*) { ++frames; };
    animator.SetImage(gif.get());
    animator.SetAnimating(true);
    ASSERT_NE(animator.Timer(), nullptr);
    EXPECT_EQ(animator.Delays(), (std::vector<uint32_t>{100, 250}));
    EXPECT_EQ(animator.FrameIndex(), 0u);
    EXPECT_EQ(gif->ActiveFrame(), 0u);
    EXPECT_EQ(frames, 1) << "the first step selects frame 0 and repaints";
    Advance(99);
    EXPECT_EQ(animator.FrameIndex(), 0u);
    Advance(1);
    EXPECT_EQ(animator.FrameIndex(), 1u);
    EXPECT_EQ(gif->ActiveFrame(), 1u);
    EXPECT_EQ(animator.Timer()->Interval(), 250u);
    Advance(249);
    EXPECT_EQ(animator.FrameIndex(), 1u);
    Advance(1);
    EXPECT_EQ(animator.FrameIndex(), 0u);
    animator.SetAnimating(false);
    EXPECT_EQ(animator.Timer(), nullptr);
    EXPECT_TRUE(animator.Delays().empty());
}

TEST_P(AnimatorTest, AZeroDelayHoldsItsFrame) {
    const auto gif = GifImage({10, 0, 10});
    TPexImageAnimator animator;
    animator.SetImage(gif.get());
    animator.SetAnimating(true);
    Advance(100);
    EXPECT_EQ(animator.FrameIndex(), 1u);
    Advance(10000);
    EXPECT_EQ(animator.FrameIndex(), 1u);
    EXPECT_TRUE(animator.Animating());
}

TEST_P(AnimatorTest, ANewImageStopsTheAnimation) {
    const auto gif = GifImage({10, 10});
    const auto other = GifImage({10, 10});
    TPexImageAnimator animator;
    animator.SetImage(gif.get());
    animator.SetAnimating(true);
    Advance(100);
    animator.SetImage(other.get());
    EXPECT_FALSE(animator.Animating());
    EXPECT_EQ(animator.Timer(), nullptr);
}

// Near the wraps of a signed and an unsigned 32-bit tick count.
INSTANTIATE_TEST_SUITE_P(Ticks, AnimatorTest,
                         ::testing::Values(1000, (uint64_t{1} << 31) - 150, (uint64_t{1} << 32) - 150));

TEST(PexImage, StretchedOrCentredAtItsOwnSize) {
    TForm form(nullptr);
    TPexImage image(nullptr);
    image.SetParent(&form);
    image.SetBounds(0, 0, 20, 10);
    TGPBitmap red(4, 2);
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 2; ++y)
            red.SetPixel(x, y, 0xFFFF0000);
    image.Animator().SetImage(&red);
    auto at = [&](int x, int y) {
        TDC dc(20, 10);
        {
            TGPGraphics g(dc);
            image.Paint(g);
        }
        return static_cast<ARGB>(dc.Bitmap()->pixel(x, y));
    };
    EXPECT_EQ(at(0, 0), 0xFFFF0000u);
    EXPECT_EQ(at(19, 9), 0xFFFF0000u);
    image.SetStretch(false);
    EXPECT_EQ(GetAlpha(at(0, 0)), 0);
    EXPECT_EQ(at(8, 4), 0xFFFF0000u); // (20 - 4) / 2, (10 - 2) / 2
    EXPECT_EQ(at(11, 5), 0xFFFF0000u);
    EXPECT_EQ(GetAlpha(at(12, 4)), 0);
}

// --- TPexImageList -----------------------------------------------------------------------------

TEST(PexImageList, SortsAndFindsWithOneCaseBlindCompare) {
    TPexImageList list(nullptr);
    list.SetSkinEnabled(false);
    list.SetImages({"Zebra", "apple", "Mango", "APPLE"});
    ASSERT_EQ(list.Count(), 3) << "names equal without regard to case are one entry";
    EXPECT_EQ(list.Names(0), "apple");
    EXPECT_EQ(list.Names(1), "Mango");
    EXPECT_EQ(list.Names(2), "Zebra");
    list.AddImage("mango", std::make_unique<TGPBitmap>(2, 2));
    EXPECT_EQ(list.Count(), 3);
    EXPECT_NE(list.FindImage("MANGO"), nullptr);
    EXPECT_EQ(list.FindImage("zebra"), nullptr) << "a name without an image";
    EXPECT_EQ(list.FindImage("pear"), nullptr);
    int at = -1;
    EXPECT_FALSE(list.IndexOf("Banana", at));
    EXPECT_EQ(at, 1) << "where it would go";
    for (int bad : {-1, 3, 1 << 30}) {
        EXPECT_THROW(list.Names(bad), EListError) << bad;
        EXPECT_THROW(list.Objects(bad), EListError) << bad;
    }
    TDC dc(16, 16);
    TGPGraphics g(dc);
    list.DrawImage(g, TPoint(0, 0), "pear"); // nothing, no fault
    EXPECT_EQ(GetAlpha(static_cast<ARGB>(dc.Bitmap()->pixel(0, 0))), 0);
}

TEST(PexImageList, TakesItsCellSizeAndImagesFromTheSkin) {
    testsupport::TempDir dir;
    const std::string def = dir / "default";
    const std::string cur = dir / "current";
    for (const std::string& p : {def, cur})
        std::filesystem::create_directory(p);
    auto write = [](const std::string& path, const std::string& body, int id) {
        std::ofstream(path + "/SkinResDef.xml")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<skin version=\"1\" SkinID=\"" << id
            << "\"><Common>" << body << "</Common><Lodra/></skin>";
    };
    write(def,
          "<ilGames Width=\"24\" Height=\"20\"><Image Name=\"play\" File=\"a.png\"/>"
          "<Image Name=\"stop\" File=\"b.png\"/></ilGames>",
          1);
    write(cur, "<ilGames Width=\"32\"><Image Name=\"PLAY\" File=\"b.png\"/></ilGames>", 2);
    TGPBitmap a(2, 2), b(3, 3);
    ASSERT_EQ(a.Save(def + "/a.png", "image/png"), Ok);
    ASSERT_EQ(b.Save(def + "/b.png", "image/png"), Ok);
    ASSERT_EQ(b.Save(cur + "/b.png", "image/png"), Ok);
    TSkinManager* manager = SkinManager();
    manager->SetDefaultSkin("Lodra", def);
    TPexImageList list(nullptr);
    list.SetName("ilGames");
    list.SetImages({"play", "stop", "pause"});
    manager->RegisterControl(&list, true);
    EXPECT_EQ(list.Width(), 24);
    EXPECT_EQ(list.Height(), 20);
    EXPECT_EQ(list.FindImage("play")->GetWidth(), 2u);
    EXPECT_EQ(list.FindImage("stop")->GetWidth(), 3u);
    EXPECT_EQ(list.FindImage("pause"), nullptr) << "no Image child in either skin";
    manager->SelectSkin(manager->AddSkin(cur), 0, 0, false, true);
    EXPECT_EQ(list.Width(), 32);
    EXPECT_EQ(list.Height(), 20) << "kept when missing";
    EXPECT_EQ(list.FindImage("play")->GetWidth(), 3u) << "the current skin first";
    EXPECT_NE(list.FindImage("stop"), nullptr) << "the default skin for names it lacks";
    std::vector<std::string> keys;
    TSkinSchemaQuery query;
    query.Keys = &keys;
    TMessage m{PM_SKINSCHEMA, reinterpret_cast<WPARAM>(&query), 0, 0};
    list.Dispatch(m);
    EXPECT_EQ(m.Result, 1);
    EXPECT_EQ(query.ClassName, "Images");
    EXPECT_EQ(keys, (std::vector<std::string>{"Width", "Height"}));
    manager->UnregisterControl(&list);
    FreeSkinManager();
}
