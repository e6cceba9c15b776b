#include "uGlobalFunc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Paths.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

// Sets an environment variable (or removes it) for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Points the program folder at a test folder.
class ScopedProgramDir {
public:
    explicit ScopedProgramDir(const std::string& dir) { Platform::SetPathRootsForTesting(dir, ""); }
    ~ScopedProgramDir() { Platform::SetPathRootsForTesting("", ""); }
};

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string CompiledVersion() {
    return Platform::Format("%d.%d.%d.%d", LODRA_VERSION_MAJOR, LODRA_VERSION_MINOR, LODRA_VERSION_PATCH,
                            LODRA_VERSION_BUILD);
}

// --- Folders and paths -------------------------------------------------------

TEST(GlobalFuncPaths, BackslashHelpersUseSlashes) {
    const struct {
        const char* In;
        const char* Added;
        const char* Removed;
    } cases[] = {
        {"", "", ""}, {"/a", "/a/", "/a"}, {"/a/", "/a/", "/a"}, {"/", "/", ""}, {"a//", "a//", "a/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AddBackslash(c.In), c.Added) << c.In;
        EXPECT_EQ(RemoveBackslash(c.In), c.Removed) << c.In;
    }
}

TEST(GlobalFuncPaths, ProgramPaths) {
    EXPECT_EQ(GetExeFileName(), Platform::ExecutablePath());
    EXPECT_EQ(GetExeDir() + WideExtractFileName(GetExeFileName()), GetExeFileName());
    EXPECT_EQ(GetWindowsDir(), "/");
}

TEST(GlobalFuncPaths, AbsolutePathsStayAndRelativeOnesJoinTheProgramFolder) {
    TempDir tmp;
    ScopedProgramDir program(tmp.Path());
    const struct {
        const char* In;
        std::string Out;
    } cases[] = {
        {"config.ini", tmp / "config.ini"}, {"UP/../upgrade.ini", tmp / "upgrade.ini"},
        {"./SkinRes/", tmp / "SkinRes/"},   {"/x/y.ini", "/x/y.ini"},
        {"/x/../y.ini", "/x/../y.ini"},     {"//srv/share/a", "//srv/share/a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetAbsolutePath(c.In), c.Out) << c.In;
}

TEST(GlobalFuncPaths, SpecialFoldersFollowTheXdgSettings) {
    TempDir tmp;
    ScopedEnv home("HOME", tmp.Path().c_str());
    ScopedEnv config("XDG_CONFIG_HOME", (tmp / "cfg").c_str());
    ScopedEnv data("XDG_DATA_HOME", nullptr);

    EXPECT_EQ(GetDesktopDir(), tmp / "Desktop/") << "without user-dirs.dirs";
    EXPECT_EQ(GetProgramsDir(), tmp / ".local/share/applications/");

    fs::create_directories(tmp / "cfg");
    WriteFile(tmp / "cfg/user-dirs.dirs", "# written by xdg-user-dirs-update\n"
                                          "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n"
                                          "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n");
    EXPECT_EQ(GetDesktopDir(), tmp / "桌面/");
    EXPECT_EQ(GetCommonDesktopDir(), GetDesktopDir());

    WriteFile(tmp / "cfg/user-dirs.dirs", "XDG_DESKTOP_DIR=\"/srv/desk\"\n");
    EXPECT_EQ(GetDesktopDir(), "/srv/desk/");

    ScopedEnv data2("XDG_DATA_HOME", (tmp / "data").c_str());
    EXPECT_EQ(GetProgramsDir(), tmp / "data/applications/");
    EXPECT_EQ(GetCommonProgramsDir(), "/usr/share/applications/");
}

TEST(GlobalFuncPaths, AppDataDirIsTheUserDataFolder) {
    TempDir tmp;
    Platform::SetPathRootsForTesting("", tmp / "Lodra");
    EXPECT_EQ(GetAppDataDir(), tmp / "Lodra/");
    EXPECT_TRUE(WideDirectoryExists(tmp / "Lodra"));
    Platform::SetPathRootsForTesting("", "");
}

TEST(GlobalFuncDrives, MountTableLongestWholeFolderPrefix) {
    const auto mounts = ParseMounts("/dev/sda1 / ext4 rw 0 0\n"
                                    "/dev/sda2 /home ext4 rw 0 0\n"
                                    "tmpfs /tmp tmpfs rw 0 0\n"
                                    "/dev/sdb1 /media/My\\040Disk vfat rw 0 0\n"
                                    "broken line\n"
                                    "overlay /srv overlay rw 0 0\n"
                                    "/dev/sdc1 /srv ext4 rw 0 0\n");
    ASSERT_EQ(mounts.size(), 6u);
    EXPECT_EQ(mounts[3].MountPoint, "/media/My Disk");
    const struct {
        const char* Path;
        const char* Device;
    } cases[] = {
        {"/home/u/games", "/dev/sda2"},
        {"/home", "/dev/sda2"},
        {"/homework", "/dev/sda1"},
        {"/tmp/x", "tmpfs"},
        {"/media/My Disk/a", "/dev/sdb1"},
        {"/srv/data", "/dev/sdc1"},
        {"/", "/dev/sda1"},
    };
    for (const auto& c : cases) {
        const TMountEntry* m = FindMountFor(mounts, c.Path);
        ASSERT_NE(m, nullptr) << c.Path;
        EXPECT_EQ(m->Device, c.Device) << c.Path;
    }
    EXPECT_EQ(FindMountFor(mounts, "relative/x"), nullptr);
}

TEST(GlobalFuncDrives, FixedDrivePathsAreAbsoluteOnBlockDevices) {
    for (const char* p : {"", "   ", "relative/dir", "C:/Games", "/proc/self", " /proc "})
        EXPECT_FALSE(IsFixedDrivePath(p)) << p;
}

TEST(GlobalFuncDrives, DownloadDriveChoice) {
    constexpr uint64_t GB = 1000ull * 1000 * 1000;
    using D = std::vector<TDriveCandidate>;
    const struct {
        const char* What;
        D Drives;
        std::string Expected;
    } cases[] = {
        {"system drive with more space loses", D{{"/", 50 * GB, true}, {"/data/", 20 * GB, false}}, "/data/"},
        {"more space wins", D{{"/data/", 20 * GB, false}, {"/", 50 * GB, true}}, "/"},
        {"only the system drive", D{{"/", 5 * GB, true}}, "/"},
        {"off the system, then more space",
         D{{"/", 50 * GB, true}, {"/d/", 10 * GB, false}, {"/e/", 30 * GB, false}}, "/e/"},
        {"a tie keeps the first", D{{"/a/", 30 * GB, false}, {"/b/", 30 * GB, false}}, "/a/"},
        {"roots get a slash", D{{"/home/u", 1 * GB, false}}, "/home/u/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetDownloadDrive([&] { return c.Drives; }), c.Expected) << c.What;

    TempDir tmp;
    ScopedProgramDir program(tmp.Path());
    EXPECT_EQ(GetDownloadDrive([] { return D{}; }), tmp.Path() + "/") << "no drive: the program folder";
}

TEST(GlobalFuncDrives, RealDriveListIsWellFormed) {
    int system = 0;
    for (const auto& d : ListFixedDrives()) {
        EXPECT_EQ(d.Root.back(), '/') << d.Root;
        EXPECT_TRUE(WideDirectoryExists(d.Root)) << d.Root;
        EXPECT_TRUE(IsFixedDrivePath(d.Root)) << d.Root;
        system += d.HoldsSystem;
    }
    EXPECT_LE(system, 1);
}

// --- File facts --------------------------------------------------------------

TEST(GlobalFuncFiles, FindDataOfTrimmedPaths) {
    TempDir tmp;
    WriteFile(tmp / "a.bin", "1234");
    fs::create_directory(tmp / "sub");

    TSearchRecW d;
    ASSERT_TRUE(GetFileFindData("  " + tmp / "a.bin" + " \t", d));
    EXPECT_EQ(d.Name, "a.bin");
    EXPECT_EQ(d.Size, 4);
    EXPECT_TRUE(d.Attr & faArchive);
    EXPECT_NE(d.Time, 0u);

    ASSERT_TRUE(GetFileFindData(tmp / "sub/", d));
    EXPECT_EQ(d.Name, "sub");
    EXPECT_EQ(d.Attr, faDirectory);

    d.Size = 99;
    d.Name = "junk";
    EXPECT_FALSE(GetFileFindData(tmp / "missing", d));
    EXPECT_EQ(d.Size, 0);
    EXPECT_EQ(d.Name, "");
    EXPECT_EQ(d.Attr, 0);
    EXPECT_EQ(d.Time, 0u);
}

TEST(GlobalFuncFiles, FileSizeIsSixtyFourBit) {
    TempDir tmp;
    const int64_t big = 5LL * 1024 * 1024 * 1024 + 7; // beyond 32 bits; sparse, takes no space
    const std::string name = tmp / "big.qx!";
    int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, big), 0);
    close(fd);
    EXPECT_EQ(GetFileSizeByName(name), big);
    EXPECT_EQ(GetFileSizeByName(" " + name + " "), big);
    EXPECT_EQ(GetFileSizeByName(tmp / "missing"), 0);
    EXPECT_EQ(GetFileSizeByName("   "), 0);
    EXPECT_EQ(GetFileSizeByName(tmp.Path()), 0);
}

// A Windows executable image with a version resource, laid out by hand from
// the format's tables: DOS header, PE signature, file header, optional header
// (PE32 or PE32+), one section ".rsrc", and the resource tree
// root (a named entry, RT_ICON, RT_VERSION) -> id 1 -> language 0x0804 -> data.
class PeImage {
public:
    static constexpr uint32_t PeOffset = 0x80;
    static constexpr uint32_t RawPointer = 0x200;
    static constexpr uint32_t SectionRva = 0x1000;
    static constexpr uint32_t RawSize = 0x200;
    static constexpr uint32_t DataEntry = 0x68; // offsets inside the section
    static constexpr uint32_t VersionBlock = 0x80;
    static constexpr uint32_t FixedInfo = VersionBlock + 40;

    PeImage(bool plus, uint32_t ms, uint32_t ls) : bytes(RawPointer + RawSize, 0) {
        put16(0, 0x5A4D); // "MZ"
        put32(0x3C, PeOffset);
        put32(PeOffset, 0x00004550); // "PE\0\0"
        const uint32_t file = PeOffset + 4;
        put16(file + 0, plus ? 0x8664 : 0x014C); // Machine
        put16(file + 2, 1);                      // NumberOfSections
        const uint16_t optSize = plus ? 240 : 224;
        put16(file + 16, optSize); // SizeOfOptionalHeader
        const uint32_t opt = file + 20;
        put16(opt, plus ? 0x20B : 0x10B); // Magic
        const uint32_t count = opt + (plus ? 108 : 92);
        put32(count, 16);                     // NumberOfRvaAndSizes
        put32(count + 4 + 2 * 8, SectionRva); // DataDirectory[2]: resources
        put32(count + 4 + 2 * 8 + 4, 0x100);
        section = opt + optSize;
        std::memcpy(&bytes[section], ".rsrc", 5);
        put32(section + 8, 0x180);       // VirtualSize
        put32(section + 12, SectionRva); // VirtualAddress
        put32(section + 16, RawSize);    // SizeOfRawData
        put32(section + 20, RawPointer); // PointerToRawData

        const uint32_t r = RawPointer;
        // Root directory at 0x00: one named and two id entries.
        put16(r + 12, 1);
        put16(r + 14, 2);
        put32(r + 16, 0x80000000u | 0x70); // named entry (its name is not read)
        put32(r + 20, 0x80000000u | 0x28); // -> empty directory
        put32(r + 24, 3);                  // RT_ICON
        put32(r + 28, 0x80000000u | 0x28);
        put32(r + 32, 16); // RT_VERSION
        put32(r + 36, 0x80000000u | 0x38);
        // 0x28: an empty directory. 0x38: names of RT_VERSION: id 1.
        put16(r + 0x38 + 14, 1);
        put32(r + 0x48, 1);
        put32(r + 0x4C, 0x80000000u | 0x50);
        // 0x50: languages: 0x0804 -> data entry 0x68.
        put16(r + 0x50 + 14, 1);
        put32(r + 0x60, 0x0804);
        put32(r + 0x64, DataEntry);
        // 0x68: data entry: RVA and size of the version block.
        put32(r + DataEntry, SectionRva + VersionBlock);
        put32(r + DataEntry + 4, 40 + 52);
        // 0x80: VS_VERSIONINFO with key "VS_VERSION_INFO", padded, then VS_FIXEDFILEINFO.
        put16(r + VersionBlock, 40 + 52); // wLength
        put16(r + VersionBlock + 2, 52);  // wValueLength
        const char* key = "VS_VERSION_INFO";
        for (int i = 0; key[i]; ++i)
            put16(r + VersionBlock + 6 + 2 * i, static_cast<uint16_t>(key[i]));
        put32(r + FixedInfo, 0xFEEF04BD); // dwSignature
        put32(r + FixedInfo + 4, 0x00010000);
        put32(r + FixedInfo + 8, ms);  // dwFileVersionMS
        put32(r + FixedInfo + 12, ls); // dwFileVersionLS
        put32(r + FixedInfo + 16, 0x00090009);
    }

    void put16(uint32_t at, uint16_t v) {
        bytes[at] = static_cast<uint8_t>(v);
        bytes[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    void put32(uint32_t at, uint32_t v) {
        put16(at, static_cast<uint16_t>(v));
        put16(at + 2, static_cast<uint16_t>(v >> 16));
    }
    std::string Text() const { return ReadPeFileVersion(bytes.data(), bytes.size()); }

    std::vector<uint8_t> bytes;
    uint32_t section = 0;
};

TEST(GlobalFuncVersion, VersionResourceOfHandMadeImages) {
    for (bool plus : {false, true}) {
        PeImage pe(plus, 0x00060004, 0x00003039);
        EXPECT_EQ(pe.Text(), "6.4.0.12345") << (plus ? "PE32+" : "PE32");
    }

    TempDir tmp;
    PeImage pe(false, 0x00010002, 0x00030004);
    const std::string name = tmp / "NBGame.exe";
    WriteFile(name, std::string(pe.bytes.begin(), pe.bytes.end()));
    EXPECT_EQ(GetFileVersionText(name), "1.2.3.4");
}

TEST(GlobalFuncVersion, DamagedImagesGiveNoVersion) {
    const struct {
        const char* What;
        std::function<void(PeImage&)> Damage;
    } cases[] = {
        {"no MZ", [](PeImage& p) { p.put16(0, 0x4D5A); }},
        {"PE header beyond the end", [](PeImage& p) { p.put32(0x3C, 0xFFFFFFF0u); }},
        {"no PE signature", [](PeImage& p) { p.put32(PeImage::PeOffset, 0x00004551); }},
        {"unknown optional header", [](PeImage& p) { p.put16(PeImage::PeOffset + 24, 0x107); }},
        {"no resource directory", [](PeImage& p) { p.put32(PeImage::PeOffset + 24 + 92, 2); }},
        {"resources outside every section",
         [](PeImage& p) { p.put32(PeImage::PeOffset + 24 + 96 + 16, 0x9000); }},
        {"section data beyond the file", [](PeImage& p) { p.put32(p.section + 20, 0x7FFFFF00); }},
        {"section count beyond the file", [](PeImage& p) { p.put16(PeImage::PeOffset + 6, 0xFFFF); }},
        {"no RT_VERSION", [](PeImage& p) { p.put32(PeImage::RawPointer + 32, 17); }},
        {"version points at a data entry",
         [](PeImage& p) { p.put32(PeImage::RawPointer + 36, PeImage::DataEntry); }},
        {"huge entry count", [](PeImage& p) { p.put16(PeImage::RawPointer + 14, 0xFFFF); }},
        {"data beyond the section",
         [](PeImage& p) { p.put32(PeImage::RawPointer + PeImage::DataEntry, 0x1000 + 0x1F0); }},
        {"wrong signature",
         [](PeImage& p) { p.put32(PeImage::RawPointer + PeImage::FixedInfo, 0xFEEF04BC); }},
        {"value too short", [](PeImage& p) { p.put16(PeImage::RawPointer + PeImage::VersionBlock + 2, 51); }},
        {"block too short", [](PeImage& p) { p.put32(PeImage::RawPointer + PeImage::DataEntry + 4, 60); }},
        {"truncated in the headers", [](PeImage& p) { p.bytes.resize(0x100); }},
        {"truncated in the block",
         [](PeImage& p) { p.bytes.resize(PeImage::RawPointer + PeImage::FixedInfo + 8); }},
    };
    for (const auto& c : cases) {
        PeImage pe(false, 0x00060004, 0x00003039);
        ASSERT_EQ(pe.Text(), "6.4.0.12345");
        c.Damage(pe);
        EXPECT_EQ(pe.Text(), "") << c.What;
    }
    EXPECT_EQ(ReadPeFileVersion(nullptr, 0), "");
}

TEST(GlobalFuncVersion, OwnProgramsCarryTheCompiledInVersion) {
    EXPECT_EQ(GetFileVersionText(""), CompiledVersion());
    EXPECT_EQ(GetFileVersionText(GetExeFileName()), CompiledVersion()) << "this test program links the unit";
    EXPECT_EQ(GetFileVersionText("/bin/sh"), "") << "an ELF program that is not ours";

    TempDir tmp;
    WriteFile(tmp / "readme.txt", "MZ but not really");
    EXPECT_EQ(GetFileVersionText(tmp / "readme.txt"), "");
    EXPECT_EQ(GetFileVersionText(tmp / "missing.exe"), "");
    EXPECT_EQ(GetFileVersionText(tmp.Path()), "");
}

// --- Moving and deleting -----------------------------------------------------

TEST(GlobalFuncMove, FileOperationDeletesAndMoves) {
    TempDir tmp;
    WriteFile(tmp / "a.txt", "A");
    EXPECT_TRUE(FileOperation(tmp / "a.txt", ""));
    EXPECT_FALSE(WideFileExists(tmp / "a.txt"));
    EXPECT_FALSE(FileOperation(tmp / "a.txt", "")) << "already gone";

    fs::create_directory(tmp / "folder");
    EXPECT_FALSE(FileOperation(tmp / "folder", "")) << "a folder is not a file";
    EXPECT_TRUE(WideDirectoryExists(tmp / "folder"));

    WriteFile(tmp / "b.txt", "B");
    EXPECT_TRUE(FileOperation(tmp / "b.txt", tmp / "new/dir/b2.txt"));
    EXPECT_EQ(ReadFile(tmp / "new/dir/b2.txt"), "B");
    EXPECT_TRUE(FileOperation(tmp / "new/dir/b2.txt", tmp / "folder"));
    EXPECT_EQ(ReadFile(tmp / "folder/b2.txt"), "B") << "moved into the folder";

    WriteFile(tmp / "c.txt", "new");
    WriteFile(tmp / "old.txt", "old");
    EXPECT_TRUE(FileOperation(tmp / "c.txt", tmp / "old.txt"));
    EXPECT_EQ(ReadFile(tmp / "old.txt"), "new");
    EXPECT_FALSE(WideFileExists(tmp / "c.txt"));
}

TEST(GlobalFuncMove, MovesAcrossFileSystems) {
    TempDir tmp;
    struct stat a, b;
    if (stat("/dev/shm", &b) != 0 || stat(tmp.Path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another file system than /tmp";
    TempDir other("/dev/shm");

    WriteFile(tmp / "f.bin", "file data");
    chmod((tmp / "f.bin").c_str(), 0600);
    EXPECT_TRUE(FileOperation(tmp / "f.bin", other / "f.bin"));
    EXPECT_FALSE(WideFileExists(tmp / "f.bin"));
    EXPECT_EQ(ReadFile(other / "f.bin"), "file data");
    struct stat st;
    ASSERT_EQ(stat((other / "f.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    fs::create_directories(tmp / "game/Backup");
    WriteFile(tmp / "game/Backup/x.dat", "x");
    EXPECT_TRUE(FolderOperation(tmp / "game", other / "moved", false, false));
    EXPECT_FALSE(WideDirectoryExists(tmp / "game"));
    EXPECT_EQ(ReadFile(other / "moved/Backup/x.dat"), "x");
}

TEST(GlobalFuncMove, FolderOperationDeletesAndMovesTrees) {
    TempDir tmp;
    fs::create_directories(tmp / "tree/a/b");
    WriteFile(tmp / "tree/a/b/f.txt", "f");
    WriteFile(tmp / "tree/top.txt", "t");
    EXPECT_TRUE(FolderOperation(tmp / "tree", tmp / "renamed", true, true));
    EXPECT_EQ(ReadFile(tmp / "renamed/a/b/f.txt"), "f");

    fs::create_directory(tmp / "into");
    EXPECT_TRUE(FolderOperation(tmp / "renamed/", tmp / "into", false, false));
    EXPECT_EQ(ReadFile(tmp / "into/renamed/top.txt"), "t");

    EXPECT_FALSE(FolderOperation(tmp / "into", tmp / "into/inside", false, false)) << "into itself";
    EXPECT_TRUE(FolderOperation(tmp / "into", "", false, false));
    EXPECT_FALSE(WideDirectoryExists(tmp / "into"));

    WriteFile(tmp / "file", "x");
    EXPECT_FALSE(FolderOperation(tmp / "file", "", false, false));
    EXPECT_FALSE(FolderOperation(tmp / "missing", "", false, false));
    EXPECT_TRUE(WideFileExists(tmp / "file"));
}

// A folder outside the tree that a symbolic link points at must come through
// every delete and move untouched, whether the link is the folder given
// (with or without a trailing "/") or lies inside the tree. A move to
// another file system copies: links inside stay links there.
TEST(GlobalFuncMove, FolderOperationNeverFollowsASymbolicLinkOutOfItsTree) {
    TempDir tmp;
    struct stat a, b;
    const bool otherFileSystem =
        stat("/dev/shm", &b) == 0 && stat(tmp.Path().c_str(), &a) == 0 && a.st_dev != b.st_dev;
    TempDir other(otherFileSystem ? "/dev/shm" : "/tmp");
    const std::string sentinel = tmp / "sentinel";
    auto sentinelIntact = [&] { return ReadFile(sentinel + "/keep.txt") == "keep"; };
    auto makeTree = [&](const std::string& tree) {
        fs::create_directories(tree + "/sub");
        WriteFile(tree + "/sub/f.txt", "f");
        fs::create_directory_symlink(sentinel, tree + "/link");
        fs::create_symlink(sentinel + "/keep.txt", tree + "/sub/filelink");
    };
    fs::create_directory(sentinel);
    WriteFile(sentinel + "/keep.txt", "keep");
    fs::create_directory_symlink(sentinel, tmp / "toSentinel");

    struct TCase {
        const char* name;
        std::string dest; // empty: delete
    };
    std::vector<TCase> cases = {{"delete", ""}, {"move", tmp / "moved"}};
    if (otherFileSystem) cases.push_back({"move to another file system", other / "moved"});
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* given : {"toSentinel", "toSentinel/", "toSentinel//"}) {
            EXPECT_FALSE(FolderOperation(tmp / given, c.dest, false, false))
                << given << " is a link, no folder";
            EXPECT_TRUE(fs::is_symlink(tmp / "toSentinel"));
            EXPECT_TRUE(sentinelIntact());
            EXPECT_FALSE(fs::exists(fs::symlink_status(c.dest.empty() ? tmp / "none" : c.dest)));
        }

        makeTree(tmp / "tree");
        EXPECT_TRUE(FolderOperation(tmp / "tree/", c.dest, false, false));
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "tree")));
        EXPECT_TRUE(sentinelIntact());
        if (c.dest.empty()) continue;
        EXPECT_TRUE(fs::is_symlink(c.dest + "/link")) << "moved as the link it is";
        EXPECT_EQ(fs::read_symlink(c.dest + "/link"), sentinel);
        EXPECT_TRUE(fs::is_symlink(c.dest + "/sub/filelink"));
        EXPECT_EQ(ReadFile(c.dest + "/sub/f.txt"), "f");
        EXPECT_TRUE(FolderOperation(c.dest, "", false, false));
        EXPECT_TRUE(sentinelIntact());
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(sentinel), fs::directory_iterator()), 1)
        << "nothing went into the folder the links point at";
    EXPECT_FALSE(FolderOperation("/", tmp / "root", false, false));
}

// A move to another file system keeps what a rename would keep: the modes
// and modification times of files and folders.
TEST(GlobalFuncMove, AMoveToAnotherFileSystemKeepsModesAndTimes) {
    TempDir tmp;
    struct stat a, b;
    if (stat("/dev/shm", &b) != 0 || stat(tmp.Path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another file system than /tmp";
    TempDir other("/dev/shm");
    fs::create_directories(tmp / "game/bin");
    WriteFile(tmp / "game/bin/run", "#!/bin/sh\n");
    chmod((tmp / "game/bin/run").c_str(), 0750);
    chmod((tmp / "game/bin").c_str(), 0710);
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (tmp / "game/bin/run").c_str(), past, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, (tmp / "game/bin").c_str(), past, 0), 0);

    ASSERT_TRUE(FolderOperation(tmp / "game", other / "game", false, false));
    for (const auto& [path, mode] : {std::pair{other / "game/bin/run", 0750u}, {other / "game/bin", 0710u}}) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
        EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << path;
    }
    EXPECT_FALSE(fs::exists(tmp / "game"));
}

// --- Desktop entries ---------------------------------------------------------

TEST(GlobalFuncShortcut, DesktopEntryRoundTrip) {
    TempDir tmp;
    std::string saved;
    ASSERT_TRUE(CreateShortcut(tmp / "My Game.lnk", "我的游戏", "/opt/games/My Game/run$1.sh",
                               R"(-id 42 "C:/x y" 100% a\b)", "/opt/games/My Game",
                               "/opt/games/My Game/icon.png", 0, 1, 0, saved));
    EXPECT_EQ(saved, tmp / "My Game.desktop");
    EXPECT_EQ(ReadFile(saved), "[Desktop Entry]\n"
                               "Type=Application\n"
                               "Name=我的游戏\n"
                               "Exec=\"/opt/games/My Game/run\\\\$1.sh\" -id 42 \"C:/x y\" 100%% "
                               "\"a\\\\\\\\b\"\n"
                               "Path=/opt/games/My Game\n"
                               "Icon=/opt/games/My Game/icon.png\n");
    struct stat st;
    ASSERT_EQ(stat(saved.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR) << "launchers are executable";

    std::string target, args;
    ASSERT_TRUE(ReadShortcut(tmp / "My Game.lnk", target, args));
    EXPECT_EQ(target, "/opt/games/My Game/run$1.sh");
    EXPECT_EQ(args, R"(-id 42 "C:/x y" 100% a\b)");

    ASSERT_TRUE(CreateShortcut(tmp / "plain.desktop", "", "/usr/bin/game", "", "", "", 0, 1, 0, saved));
    EXPECT_EQ(saved, tmp / "plain.desktop");
    EXPECT_EQ(ReadFile(saved), "[Desktop Entry]\nType=Application\nName=plain\nExec=\"/usr/bin/game\"\n");
    ASSERT_TRUE(ReadShortcut(saved, target, args));
    EXPECT_EQ(target, "/usr/bin/game");
    EXPECT_EQ(args, "");

    EXPECT_FALSE(CreateShortcut(tmp / "no/such/dir/x.lnk", "", "/usr/bin/game", "", "", "", 0, 1, 0, saved));
    EXPECT_EQ(saved, "");
}

TEST(GlobalFuncShortcut, ReadsEntriesWrittenByOthers) {
    TempDir tmp;
    const struct {
        const char* Text;
        bool Ok;
        const char* Target;
        const char* Args;
    } cases[] = {
        {"[Desktop Entry]\nName=Web\nExec=firefox %u\n", true, "firefox", ""},
        {"[Desktop Entry]\r\nExec = \"/a b/c\" --x=1 %F\r\n[Desktop Action new]\r\nExec=other\r\n", true,
         "/a b/c", "--x=1"},
        {"[Desktop Action new]\nExec=other\n[Desktop Entry]\nExec=\\s/bin/game\n", true, "/bin/game", ""},
        {"[Desktop Entry]\nName=NoExec\n", false, "", ""},
        {"[Desktop Entry]\nExec=\n", false, "", ""},
        {"Exec=/bin/outside-any-group\n", false, "", ""},
    };
    for (const auto& c : cases) {
        WriteFile(tmp / "e.desktop", c.Text);
        std::string target = "unchanged", args = "unchanged";
        EXPECT_EQ(ReadShortcut(tmp / "e.desktop", target, args), c.Ok) << c.Text;
        if (c.Ok) {
            EXPECT_EQ(target, c.Target) << c.Text;
            EXPECT_EQ(args, c.Args) << c.Text;
        }
    }
    std::string target, args;
    EXPECT_FALSE(ReadShortcut(tmp / "missing.lnk", target, args));
}

// --- Disk space --------------------------------------------------------------

TEST(GlobalFuncDiskSpace, ProbeNeverTouchesTheUsersFiles) {
    TempDir tmp;
    WriteFile(tmp / "check.mp3", "my music");
    EXPECT_TRUE(CheckDiskSpace(tmp / "game.rar", 1024));
    EXPECT_EQ(ReadFile(tmp / "check.mp3"), "my music");
    EXPECT_EQ(Listing(tmp.Path()), std::vector<std::string>{"check.mp3"}) << "no probe left behind";

    EXPECT_TRUE(CheckDiskSpace(tmp / "Games/123/part.qx", 0));
    EXPECT_TRUE(WideDirectoryExists(tmp / "Games/123")) << "the folder chain is created";
    EXPECT_TRUE(Listing(tmp / "Games/123").empty());
}

TEST(GlobalFuncDiskSpace, NeedsMoreThanTwiceTheSizeFree) {
    TempDir tmp;
    struct statvfs vfs;
    ASSERT_EQ(statvfs(tmp.Path().c_str(), &vfs), 0);
    const int64_t free = static_cast<int64_t>(vfs.f_bavail * vfs.f_frsize);
    const int64_t margin = std::min<int64_t>(free / 8, 256LL * 1024 * 1024); // room for other writers
    ASSERT_GT(margin, 0);

    EXPECT_TRUE(CheckDiskSpace(tmp / "fits", free / 2 - margin));
    EXPECT_FALSE(CheckDiskSpace(tmp / "sub/too-big", free / 2 + margin));
    EXPECT_FALSE(WideDirectoryExists(tmp / "sub")) << "nothing is created when the space is missing";
    EXPECT_FALSE(CheckDiskSpace(tmp / "sub/huge", INT64_MAX));
    EXPECT_FALSE(CheckDiskSpace(tmp / "x", -1));
}

TEST(GlobalFuncDiskSpace, FoldersThatCannotBeMadeFail) {
    TempDir tmp;
    WriteFile(tmp / "file", "x");
    EXPECT_FALSE(CheckDiskSpace(tmp / "file/below/x.rar", 1));
    EXPECT_FALSE(CheckDiskSpace("", 1));
    if (geteuid() != 0) {
        fs::create_directory(tmp / "ro");
        chmod((tmp / "ro").c_str(), 0555);
        EXPECT_FALSE(CheckDiskSpace(tmp / "ro/x.rar", 1));
        chmod((tmp / "ro").c_str(), 0755);
    }
}

// --- Auto-start --------------------------------------------------------------

TEST(GlobalFuncAutoStart, WritesAndRemovesTheAutostartEntry) {
    TempDir tmp;
    ScopedEnv config("XDG_CONFIG_HOME", (tmp / "cfg").c_str());
    const std::string file = AutoStartFileName();
    EXPECT_EQ(file, tmp / "cfg/autostart/Lodra.desktop");

    SetAutoStart(true);
    const std::string text = ReadFile(file);
    EXPECT_NE(text.find("\nExec=\"" + GetExeFileName() + "\" \"mini:1\"\n"), std::string::npos) << text;
    std::string target, args;
    ASSERT_TRUE(ReadShortcut(file, target, args));
    EXPECT_EQ(target, GetExeFileName());
    EXPECT_EQ(args, "mini:1");

    SetAutoStart(false);
    EXPECT_FALSE(WideFileExists(file));
    SetAutoStart(false); // nothing to remove: still no error

    WriteFile(tmp / "blocked", "x");
    ScopedEnv blocked("XDG_CONFIG_HOME", (tmp / "blocked").c_str());
    EXPECT_NO_THROW(SetAutoStart(true));
}

// --- Keys and texts ----------------------------------------------------------

TEST(GlobalFuncKeys, ShortCutToHotKey) {
    const struct {
        uint16_t ShortCut;
        uint32_t Modifiers, Key;
    } cases[] = {
        {scShift | 'A', MOD_SHIFT, 'A'},
        {scCtrl | scAlt | 0x70, MOD_CONTROL | MOD_ALT, 0x70},
        {scShift | scCtrl | scAlt | 0x2E, MOD_SHIFT | MOD_CONTROL | MOD_ALT, 0x2E},
        {'Q', 0, 'Q'},
    };
    for (const auto& c : cases) {
        uint32_t mods = 99, key = 99;
        ShortCutToHotKey(c.ShortCut, mods, key);
        EXPECT_EQ(mods, c.Modifiers) << c.ShortCut;
        EXPECT_EQ(key, c.Key) << c.ShortCut;
    }
}

TEST(GlobalFuncText, SplitStringKeepsEveryPart) {
    using V = std::vector<std::string>;
    const struct {
        const char* Text;
        const char* Sep;
        V Parts;
    } cases[] = {
        {"a,,b", ",", V{"a", "", "b"}},    {"", ",", V{""}},      {"a,", ",", V{"a", ""}},
        {"a<>b<>", "<>", V{"a", "b", ""}}, {"abc", "", V{"abc"}}, {",", ",", V{"", ""}},
    };
    for (const auto& c : cases) {
        V parts{"stale"};
        SplitString(c.Text, c.Sep, parts);
        EXPECT_EQ(parts, c.Parts) << c.Text;
    }
}

TEST(GlobalFuncText, CommaTextRules) {
    using V = std::vector<std::string>;
    const struct {
        const char* Text;
        V Items;
    } cases[] = {
        {"a,b c", V{"a", "b", "c"}}, {"\"a b\",c", V{"a b", "c"}},
        {"a,", V{"a", ""}},          {"a,,b", V{"a", "", "b"}},
        {" , a", V{"", "a"}},        {"\"say \"\"hi\"\"\"", V{"say \"hi\""}},
        {"\"open", V{"open"}},       {"", V{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CommaTextToList(c.Text), c.Items) << c.Text;

    EXPECT_EQ(ListToCommaText(V{"a", "b c", "q\"", ""}), "a,\"b c\",\"q\"\"\",");
    EXPECT_EQ(ListToCommaText(V{""}), "\"\"");
    EXPECT_EQ(ListToCommaText(V{}), "");
}

TEST(GlobalFuncText, CommaListComparisons) {
    const struct {
        const char* A;
        const char* B;
        bool Intersect, Equal;
    } cases[] = {
        {"a,b", "c,b", true, false},     {"a,b", "A,B", false, true}, {"b,a", "a,b", true, true},
        {"\"x y\"", "x", false, false},  {"x y", "y,x", true, true},  {"a,b", "a,b,c", true, false},
        {"a,a,b", "a,b,b", true, false}, {"", "", false, true},       {"a", "", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CommaListsIntersect(c.A, c.B), c.Intersect) << c.A << " | " << c.B;
        EXPECT_EQ(CommaListsEqual(c.A, c.B), c.Equal) << c.A << " | " << c.B;
    }
}

TEST(GlobalFuncText, HtmlColorsAndFontStyles) {
    const struct {
        const char* Text;
        uint32_t Argb;
    } colors[] = {
        {"#FF0000", 0xFFFF0000u}, {"red", 0xFF000000u}, {"#80112233", 0xFF112233u}, {"123", 0xFF00007Bu},
        {"", 0xFF000000u},        {"#zz", 0xFF000000u}, {"#00ff00", 0xFF00FF00u},
    };
    for (const auto& c : colors)
        EXPECT_EQ(HtmlColorToARGB(c.Text), c.Argb) << c.Text;

    const struct {
        const char* Text;
        int Bits;
    } styles[] = {{"BIUS", 15}, {"bold", 1}, {"Bs", 9}, {"", 0}, {"underline", 6}, {"xyz", 0}};
    for (const auto& s : styles)
        EXPECT_EQ(ParseFontStyle(s.Text), s.Bits) << s.Text;

    TFontStyles st = IntToFontStyles(5);
    EXPECT_TRUE(st.Contains(fsBold));
    EXPECT_FALSE(st.Contains(fsItalic));
    EXPECT_TRUE(st.Contains(fsUnderline));
    EXPECT_FALSE(st.Contains(fsStrikeOut));
    EXPECT_TRUE(IntToFontStyles(0).Empty());
    EXPECT_EQ(IntToFontStyles(ParseFontStyle("sbiu")), IntToFontStyles(15));
}

TEST(GlobalFuncText, MaskNameOnCharacters) {
    const struct {
        const char* Name;
        const char* Masked;
    } cases[] = {
        {"abcdef", "ab**ef"},       {"a", "a***"},   {"", "****"}, {"abcd", "ab**"}, {"abcde", "ab**e"},
        {"张三丰李四", "张三**四"}, {"张", "张***"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaskName(c.Name), c.Masked) << c.Name;
}

TEST(GlobalFuncText, MbcsSafeLengthDoesNotCutADoubleByteCharacter) {
    const std::string s = "abc\xD6\xD0"
                          "d"; // bytes 4 and 5 are one GBK character
    const std::string cjk = "\xD6\xD0\xCE\xC4";
    const struct {
        const std::string* S;
        int N, Safe;
    } cases[] = {
        {&s, 4, 3}, {&s, 5, 5},   {&s, 3, 3},   {&s, 6, 6},   {&s, 10, 10},
        {&s, 0, 0}, {&cjk, 2, 2}, {&cjk, 3, 2}, {&cjk, 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MbcsSafeLength(*c.S, c.N), c.Safe) << c.N;
}

TEST(GlobalFuncLists, BinarySearchAddAndZero) {
    const std::vector<int> list{1, 3, 3, 5};
    auto cmp = [](int item, int key) { return item - key; };
    const struct {
        std::vector<int> List;
        int Key;
        bool Found;
        int Index;
    } cases[] = {
        {list, 3, true, 1},  {list, 4, false, 3}, {list, 0, false, 0},
        {list, 6, false, 4}, {list, 5, true, 3},  {{}, 1, false, 0},
    };
    for (const auto& c : cases) {
        int index = -1;
        EXPECT_EQ(ListBinarySearch(c.List, c.Key, cmp, index), c.Found) << c.Key;
        EXPECT_EQ(index, c.Index) << c.Key;
    }

    int a = 1, b = 2;
    std::vector<int*> items;
    AddToList<int>(nullptr, items, false);
    AddToList(&a, items, true);
    AddToList(&a, items, true);
    AddToList(&b, items, true);
    AddToList(&a, items, false);
    EXPECT_EQ(items, (std::vector<int*>{&a, &b, &a}));

    unsigned char buf[4] = {1, 2, 3, 4};
    ZeroMem(buf, 0);
    ZeroMem(buf, -3);
    EXPECT_EQ(buf[0], 1);
    ZeroMem(buf + 1, 2);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 4), (std::vector<unsigned char>{1, 0, 0, 4}));
}

} // namespace
