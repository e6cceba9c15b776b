// Icons of program files: desktop entries, programs with an icon file
// beside them, and the default icon; loading icon pictures.
#include "Platform/Gdip/Icons.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QImage>

namespace {

namespace fs = std::filesystem;
using namespace Platform;

class ProgramIcons : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lodra_icons_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        const char* old = std::getenv("XDG_DATA_HOME");
        if (old) oldDataHome = old;
        hadDataHome = old != nullptr;
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    }
    void TearDown() override {
        if (hadDataHome)
            setenv("XDG_DATA_HOME", oldDataHome.c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        fs::remove_all(root);
    }

    static void Write(const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    // A PNG of the given size in one colour.
    static void WritePng(const fs::path& p, int size, QRgb colour) {
        fs::create_directories(p.parent_path());
        QImage image(size, size, QImage::Format_ARGB32);
        image.fill(colour);
        ASSERT_TRUE(image.save(QString::fromStdString(p.string()), "PNG"));
    }
    static std::string Elf() {
        return std::string("\x7F"
                           "ELF\x02\x01\x01",
                           7) +
               std::string(57, '\0');
    }

    fs::path root;
    std::string oldDataHome;
    bool hadDataHome = false;
};

// The default icon: large, and not one of the test's colours.
bool IsDefault(const TIconImage* icon) {
    auto def = DefaultProgramIcon();
    return icon && icon->Image() == def->Image();
}

QRgb Colour(const TIconImage* icon) {
    return icon ? icon->Image().pixel(icon->Width() / 2, icon->Height() / 2) : 0;
}

TEST_F(ProgramIcons, ProgramsTakeTheIconFileBesideThem) {
    Write(root / "games/Snake", Elf());
    WritePng(root / "games/SNAKE.PNG", 32, 0xFF00FF00);
    Write(root / "games/Tetris", Elf());
    Write(root / "games/Pong", Elf());
    Write(root / "games/Pong.png", "no picture");
    Write(root / "games/readme.txt", "text");

    struct Case {
        const char* file;
        bool found;
        bool isDefault;
        QRgb colour;
    } cases[] = {
        {"games/Snake", true, false, 0xFF00FF00},
        {"games/Snake.exe", true, false, 0xFF00FF00}, // the Windows name of the same program
        {"games/Tetris", true, true, 0},              // no icon file: the default icon
        {"games/Pong", true, true, 0},                // an icon file that does not decode
        {"games/readme.txt", false, false, 0},        // no program
        {"games/missing.exe", false, false, 0},
    };
    for (const Case& c : cases) {
        auto icon = ExtractProgramIcon((root / c.file).string());
        ASSERT_EQ(icon != nullptr, c.found) << c.file;
        if (!icon) continue;
        EXPECT_EQ(IsDefault(icon.get()), c.isDefault) << c.file;
        if (!c.isDefault) {
            EXPECT_EQ(Colour(icon.get()), c.colour) << c.file;
        }
    }
    auto def = DefaultProgramIcon();
    EXPECT_EQ(def->Width(), kLargeIconSize);
    EXPECT_EQ(def->Image().format(), QImage::Format_ARGB32);
}

TEST_F(ProgramIcons, DesktopEntriesTakeTheIconTheyName) {
    WritePng(root / "pics/by-path.png", 16, 0xFFFF0000);
    WritePng(root / "data/icons/hicolor/48x48/apps/lodra-game.png", 48, 0xFF0000FF);
    WritePng(root / "data/icons/hicolor/32x32/apps/lodra-game.png", 32, 0xFF00FFFF);
    struct Case {
        const char* name;
        std::string text;
        bool isDefault;
        QRgb colour;
        int size;
    } cases[] = {
        {"path", "[Desktop Entry]\nName=A\nIcon=" + (root / "pics/by-path.png").string() + "\n", false,
         0xFFFF0000, 16},
        // By name: the large icon's size is taken before the others.
        {"name", "[Desktop Entry]\r\nIcon = lodra-game\r\nExec=x\r\n", false, 0xFF00FFFF, 32},
        {"unknown name", "[Desktop Entry]\nIcon=no-such-icon\n", true, 0, kLargeIconSize},
        {"other group only", "[Desktop Action New]\nIcon=lodra-game\n[Desktop Entry]\nName=A\n", true, 0,
         kLargeIconSize},
        {"IconPath is not Icon", "[Desktop Entry]\nIconPath=lodra-game\n", true, 0, kLargeIconSize},
    };
    for (const Case& c : cases) {
        const fs::path entry = root / (std::string(c.name) + ".desktop");
        Write(entry, c.text);
        auto icon = ExtractProgramIcon(entry.string());
        ASSERT_NE(icon, nullptr) << c.name;
        EXPECT_EQ(IsDefault(icon.get()), c.isDefault) << c.name;
        EXPECT_EQ(icon->Width(), c.size) << c.name;
        if (!c.isDefault) {
            EXPECT_EQ(Colour(icon.get()), c.colour) << c.name;
        }
    }
    EXPECT_EQ(ExtractProgramIcon((root / "missing.desktop").string()), nullptr);
}

} // namespace
