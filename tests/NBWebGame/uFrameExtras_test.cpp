// The frame's snapshots as files: named by the local second, a second
// snapshot of the same second numbered "-1", "-2", ..., the folder made when
// missing, and nothing written (an empty name) without a folder, without a
// picture, or where the folder cannot be.
#include "NBWebGame/uFrameExtras.h"

#include <gtest/gtest.h>

#include <QImage>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/Gdip/ImageCodecs.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"

using namespace NBWebGame;
namespace fs = std::filesystem;

namespace {

std::time_t LocalTime(int Year, int Month, int Day, int Hour, int Minute, int Second) {
    std::tm t{};
    t.tm_year = Year - 1900;
    t.tm_mon = Month - 1;
    t.tm_mday = Day;
    t.tm_hour = Hour;
    t.tm_min = Minute;
    t.tm_sec = Second;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

void Touch(const std::string& File) {
    std::ofstream(File) << "x";
}

} // namespace

TEST(Snapshot, NamesFollowTheLocalSecondAndASecondOfTheSameSecondIsNumbered) {
    testsupport::TempDir dir;
    const std::string folder = dir.Path() + "/shots/";
    const std::time_t t = LocalTime(2026, 12, 16, 5, 7, 9);
    EXPECT_EQ(SnapshotFileName(folder, t), folder + "20261216-050709.jpg");
    fs::create_directories(folder);
    Touch(folder + "20261216-050709.jpg");
    EXPECT_EQ(SnapshotFileName(folder, t), folder + "20261216-050709-1.jpg");
    Touch(folder + "20261216-050709-1.jpg");
    EXPECT_EQ(SnapshotFileName(folder, t), folder + "20261216-050709-2.jpg");
    EXPECT_EQ(SnapshotFileName(folder, t + 1), folder + "20261216-050710.jpg");
    for (int n = 2; n <= SnapshotMaxNumber; ++n)
        Touch(folder + "20261216-050709-" + std::to_string(n) + ".jpg");
    EXPECT_EQ(SnapshotFileName(folder, t), "") << "no name is handed out twice";
}

TEST(Snapshot, APictureIsSavedAsJpegOnceForEachNameAndAFailureWritesNothing) {
    testsupport::TempDir dir;
    QImage picture(64, 48, QImage::Format_ARGB32);
    picture.fill(QColor(0xA0, 0xE6, 0xFF));
    const std::string folder = dir.Path() + "/a/b/";
    const std::time_t t = LocalTime(2026, 1, 2, 3, 4, 5);

    const std::string first = SaveSnapshot(picture, folder, t);
    ASSERT_EQ(first, folder + "20260102-030405.jpg");
    const std::string second = SaveSnapshot(picture, folder, t);
    EXPECT_EQ(second, folder + "20260102-030405-1.jpg");
    QImage decoded;
    const std::string bytes = testsupport::ReadAll(first);
    ASSERT_TRUE(Platform::DecodeJpeg(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), decoded));
    ASSERT_EQ(decoded.size(), picture.size());
    const QColor centre = decoded.pixelColor(32, 24);
    EXPECT_NEAR(centre.red(), 0xA0, 4);
    EXPECT_NEAR(centre.green(), 0xE6, 4);
    EXPECT_NEAR(centre.blue(), 0xFF, 4);

    EXPECT_EQ(SaveSnapshot(picture, "", t), "") << "no folder from the client";
    EXPECT_EQ(SaveSnapshot(QImage(), folder, t + 10), "") << "no picture";
    EXPECT_FALSE(fs::exists(folder + "20260102-030415.jpg"));
    Touch(dir.Path() + "/file");
    EXPECT_EQ(SaveSnapshot(picture, dir.Path() + "/file/", t), "") << "the folder is a file";
}
