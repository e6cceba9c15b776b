// The game pictures: the built-in default picture, one download per missing
// picture and run, the picture loaded after its download, reloads that keep
// old pictures alive, broken files, and the 72 x 72 32-bit icon files.
#include "uImageManager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Gdip/Icons.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"

namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;

std::string Picture(int Which) {
    return ReadAll(std::string(LODRA_SOURCE_DIR) + "/tools/maker-sim/demo/icons/" + std::to_string(Which) +
                   ".jpg");
}

uint32_t Dword(const std::string& Bytes, size_t At) {
    return static_cast<uint32_t>(static_cast<uint8_t>(Bytes[At]) | static_cast<uint8_t>(Bytes[At + 1]) << 8 |
                                 static_cast<uint8_t>(Bytes[At + 2]) << 16 |
                                 static_cast<uint32_t>(static_cast<uint8_t>(Bytes[At + 3])) << 24);
}

class ImageManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TImageManagerSetup setup;
        setup.Folder = Dir / "jpgs";
        setup.ApiHost = "http://api.test";
        // Downloads finish when the test says so.
        setup.Download = [this](const std::string& Url, const std::string& Folder,
                                const std::string& FileName, std::function<void(bool)> Done) {
            Urls.push_back(Url);
            Pending.push_back([=](bool Ok, const std::string& Bytes) {
                if (Ok) WriteAll(Folder + FileName, Bytes);
                Done(Ok);
            });
        };
        Images = std::make_unique<TImageManager>(setup);
        Images->OnImageDownloaded = [this](TImageManager*, int64_t Id) { Downloaded.push_back(Id); };
    }

    testsupport::TempDir Dir;
    std::unique_ptr<TImageManager> Images;
    std::vector<std::string> Urls;
    std::vector<std::function<void(bool, const std::string&)>> Pending;
    std::vector<int64_t> Downloaded;
};

TEST_F(ImageManagerTest, TheDefaultPictureIsBuiltIn) {
    Platform::TGPImage* image = Images->DefaultImage();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->GetWidth(), 72u);
    EXPECT_EQ(image->GetHeight(), 72u);
    EXPECT_EQ(Images->DefaultImage(), image) << "made once";
    EXPECT_EQ(Images->Folder(), Dir / "jpgs/");
}

TEST_F(ImageManagerTest, AMissingPictureIsDownloadedOnceAndLoadedAfterwards) {
    const int64_t id = 5000000003; // beyond 32 bits
    EXPECT_EQ(Images->GetGameImage(id), Images->DefaultImage());
    EXPECT_EQ(Images->GetGameImage(id), Images->DefaultImage());
    ASSERT_EQ(Urls.size(), 1u) << "two requests, one download";
    EXPECT_EQ(Urls[0], "http://api.test/api/game/DownGameIcon.aspx?id=5000000003&ClientVer=1201");

    Pending[0](true, Picture(3001));
    EXPECT_EQ(Downloaded, std::vector<int64_t>{id});
    Platform::TGPImage* image = Images->GetGameImage(id);
    ASSERT_NE(image, Images->DefaultImage());
    EXPECT_EQ(image->GetWidth(), 72u);

    // A failed download stays failed for this run.
    Images->GetGameImage(7);
    Pending[1](false, "");
    Images->GetGameImage(7);
    Images->ReloadGameImage(7);
    EXPECT_EQ(Urls.size(), 2u);
    EXPECT_TRUE(Downloaded.size() == 1);
}

TEST_F(ImageManagerTest, ReloadsKeepOldPicturesAliveAndBrokenFilesGiveTheDefault) {
    WriteAll(Images->ImageFileName(1), Picture(1001));
    Platform::TGPImage* first = Images->GetGameImage(1);
    ASSERT_NE(first, Images->DefaultImage());
    WriteAll(Images->ImageFileName(1), Picture(2001));
    Platform::TGPImage* second = Images->ReloadGameImage(1);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(first->GetWidth(), 72u) << "a caller still drawing the old picture finds it there";
    EXPECT_EQ(Images->GetGameImage(1), second);

    EXPECT_EQ(Images->ReloadGameImage(99), nullptr) << "never asked for";
    WriteAll(Images->ImageFileName(2), "not a picture");
    EXPECT_EQ(Images->GetGameImage(2), Images->DefaultImage());
    EXPECT_EQ(Images->ReloadGameImage(2), nullptr);
    EXPECT_TRUE(Urls.empty()) << "a file that is there is not downloaded";
}

// An icon asked for before the picture arrived is the default picture's,
// and stays so until its file is deleted.
TEST_F(ImageManagerTest, IconFilesAre72By72By32) {
    const std::string icon = Images->GetGameIconFile(9);
    EXPECT_EQ(icon, Dir / "jpgs/9.ico");
    const std::string bytes = ReadAll(icon);
    ASSERT_EQ(bytes.size(), 22u + 40u + 72u * 72u * 4u + 72u * 12u);
    EXPECT_EQ(static_cast<uint8_t>(bytes[6]), 72);
    EXPECT_EQ(static_cast<uint8_t>(bytes[7]), 72);
    EXPECT_EQ(Dword(bytes, 22 + 4), 72u);
    EXPECT_EQ(Dword(bytes, 22 + 8), 144u);
    EXPECT_EQ(static_cast<uint8_t>(bytes[22 + 14]), 32) << "bits per pixel";
    const auto fromDefault = Platform::LoadIconFile(icon);
    ASSERT_NE(fromDefault, nullptr);
    EXPECT_EQ(qAlpha(fromDefault->Image().pixel(0, 0)), 0) << "the default picture's rounded corner";

    Pending[0](true, Picture(3001));
    EXPECT_EQ(ReadAll(Images->GetGameIconFile(9)), bytes) << "kept until deleted";
    std::remove(icon.c_str());
    EXPECT_NE(ReadAll(Images->GetGameIconFile(9)), bytes) << "made again from the game's picture";
}

} // namespace
