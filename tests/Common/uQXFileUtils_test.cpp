#include "uQXFileUtils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Paths.h"
#include "support/TempDir.h"

namespace {

// A fresh folder under /tmp, removed with everything in it.
using testsupport::TempDir;

// Runs a test body in another current folder and goes back afterwards.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir) {
        char buf[PATH_MAX];
        if (!getcwd(buf, sizeof buf)) throw std::runtime_error("getcwd failed");
        old_ = buf;
        if (chdir(dir.c_str()) != 0) throw std::runtime_error("chdir failed");
    }
    ~ScopedCwd() { (void)chdir(old_.c_str()); }

private:
    std::string old_;
};

void WriteTestFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

std::string ReadTestFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(QXFileUtilsPaths, PiecesOfSlashPaths) {
    using Fn = std::string (*)(const std::string&);
    struct Case {
        const char* What;
        Fn F;
        const char* In;
        const char* Out;
    };
    const Case cases[] = {
        {"include", WideIncludeTrailingBackslash, "", "/"},
        {"include", WideIncludeTrailingBackslash, "/a", "/a/"},
        {"include", WideIncludeTrailingBackslash, "/a/", "/a/"},
        {"exclude", WideExcludeTrailingBackslash, "/a/", "/a"},
        {"exclude", WideExcludeTrailingBackslash, "/a//", "/a/"},
        {"exclude", WideExcludeTrailingBackslash, "/a", "/a"},
        {"path", WideExtractFilePath, "/Games/a.exe", "/Games/"},
        {"path", WideExtractFilePath, "a.exe", ""},
        {"path", WideExtractFilePath, "/", "/"},
        {"dir", WideExtractFileDir, "/Games/a.exe", "/Games"},
        {"dir", WideExtractFileDir, "/", "/"},
        {"dir", WideExtractFileDir, "/a.exe", "/"},
        {"dir", WideExtractFileDir, "a/b", "a"},
        {"dir", WideExtractFileDir, "a", ""},
        {"dir", WideExtractFileDir, "//srv/x", "//srv"},
        {"drive", WideExtractFileDrive, "//srv/share/dir/file.txt", "//srv/share"},
        {"drive", WideExtractFileDrive, "//srv/share", "//srv/share"},
        {"drive", WideExtractFileDrive, "/usr/share/x", ""},
        {"drive", WideExtractFileDrive, "C:/Games", ""},
        {"name", WideExtractFileName, "/Games/a.exe", "a.exe"},
        {"name", WideExtractFileName, "/Games/", ""},
        {"name", WideExtractFileName, "C:a.txt", "C:a.txt"},
        {"ext", WideExtractFileExt, "/a.b/readme", ""},
        {"ext", WideExtractFileExt, "/data/NBGame.db", ".db"},
        {"ext", WideExtractFileExt, "pack.tar.gz", ".gz"},
        {"ext", WideExtractFileExt, "name.", "."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.F(c.In), c.Out) << c.What << " of \"" << c.In << "\"";

    EXPECT_EQ(WideChangeFileExt("NBGame.db", ".bak"), "NBGame.bak");
    EXPECT_EQ(WideChangeFileExt("/a.b/readme", ".txt"), "/a.b/readme.txt");
    EXPECT_EQ(WideChangeFileExt("/x/a.tar.gz", ""), "/x/a.tar");
}

TEST(QXFileUtilsPaths, ExpandFileNameResolvesStepsWithoutTheDisk) {
    const struct {
        const char* In;
        const char* Out;
    } cases[] = {
        {"/a/./b/../c", "/a/c"},
        {"/a//b/", "/a/b/"},
        {"/..", "/"},
        {"/", "/"},
        {"/no/such/../place", "/no/place"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WideExpandFileName(c.In), c.Out) << c.In;

    TempDir tmp;
    ScopedCwd cwd(tmp.Path());
    EXPECT_EQ(WideExpandFileName("x/../y.txt"), tmp / "y.txt");
    EXPECT_EQ(WideExpandFileName("."), tmp.Path());
}

TEST(QXFileUtilsFiles, ExistenceTellsFilesFromFolders) {
    TempDir tmp;
    WriteTestFile(tmp / "file", "x");
    mkdir((tmp / "dir").c_str(), 0755);
    const struct {
        std::string Name;
        bool File, Dir, Any, IsDir;
    } cases[] = {
        {tmp / "file", true, false, true, false},         {tmp / "dir", false, true, true, true},
        {tmp / "dir/", false, true, true, true},          {tmp / "missing", false, false, false, false},
        {tmp / "file/below", false, false, false, false}, {"", false, false, false, false},
    };
    for (const auto& c : cases) {
        bool isDir = !c.IsDir;
        EXPECT_EQ(WideFileExists(c.Name), c.File) << c.Name;
        EXPECT_EQ(WideDirectoryExists(c.Name), c.Dir) << c.Name;
        EXPECT_EQ(WideFileAttrExists(c.Name, isDir), c.Any) << c.Name;
        EXPECT_EQ(isDir, c.IsDir) << c.Name;
    }
}

TEST(QXFileUtilsFiles, FileHeldOrUnreadableStillExists) {
    TempDir tmp;
    const std::string locked = tmp / "locked.dat";
    WriteTestFile(locked, "data");
    int holder = open(locked.c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    EXPECT_TRUE(WideFileExists(locked));
    close(holder);

    const std::string closed = tmp / "closed.dat";
    WriteTestFile(closed, "data");
    chmod(closed.c_str(), 0);
    EXPECT_TRUE(WideFileExists(closed));
}

TEST(QXFileUtilsFiles, NameInAFolderThatCannotBeSearchedIsFoundByListing) {
    if (geteuid() == 0) GTEST_SKIP() << "the superuser may search every folder";
    TempDir tmp;
    const std::string dir = tmp / "listonly";
    mkdir(dir.c_str(), 0755);
    WriteTestFile(dir + "/game.exe", "x");
    mkdir((dir + "/sub").c_str(), 0755);
    chmod(dir.c_str(), 0644); // may be listed, not entered
    EXPECT_TRUE(WideFileExists(dir + "/game.exe"));
    EXPECT_FALSE(WideFileExists(dir + "/sub"));
    EXPECT_FALSE(WideFileExists(dir + "/other.exe"));
    chmod(dir.c_str(), 0755);
}

TEST(QXFileUtilsFolders, ForceDirectoriesCreatesTheWholeChain) {
    TempDir tmp;
    EXPECT_TRUE(WideForceDirectories(tmp / "a/b/c/"));
    EXPECT_TRUE(WideDirectoryExists(tmp / "a/b/c"));
    EXPECT_TRUE(WideForceDirectories(tmp / "a/b/c")) << "an existing chain";
    EXPECT_TRUE(WideForceDirectories("/"));

    WriteTestFile(tmp / "file", "x");
    EXPECT_FALSE(WideForceDirectories(tmp / "file/sub"));
    EXPECT_FALSE(WideForceDirectories(tmp / "file")) << "a file is no folder";
}

TEST(QXFileUtilsFolders, ForceDirectoriesCreatesShortRelativeNames) {
    TempDir tmp;
    ScopedCwd cwd(tmp.Path());
    for (const char* name : {"a", "ab", "x/y", "p/q/"}) {
        EXPECT_TRUE(WideForceDirectories(name)) << name;
        EXPECT_TRUE(WideDirectoryExists(tmp / name)) << name << " must exist afterwards";
    }
}

TEST(QXFileUtilsFolders, ForceDirectoriesOfNothingRaises) {
    try {
        WideForceDirectories("");
        FAIL() << "no exception";
    } catch (const Platform::EInOutError& e) {
        EXPECT_EQ(e.Message, "Unable to create directory");
        EXPECT_EQ(e.ErrorCode, 3);
    }
}

TEST(QXFileUtilsOpen, ModesChooseAccessAndInvalidOnesFail) {
    TempDir tmp;
    const std::string name = tmp / "f.txt";
    WriteTestFile(name, "hello");

    for (uint32_t bad : {0x0003u, 0x0050u, 0x00F0u, fmCreate})
        EXPECT_EQ(WideFileOpen(name, bad), -1) << bad;
    EXPECT_EQ(WideFileOpen(tmp / "missing", fmOpenRead), -1);
    EXPECT_EQ(WideFileOpen(tmp.Path(), fmOpenRead), -1) << "a folder is not opened as a file";

    int fd = WideFileOpen(name, fmOpenRead | fmShareDenyNone);
    ASSERT_GE(fd, 0);
    char buf[8] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf), 5);
    EXPECT_EQ(write(fd, "x", 1), -1) << "opened for reading only";
    close(fd);

    fd = WideFileOpen(name, fmOpenWrite | fmShareExclusive);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "J", 1), 1);
    close(fd);
    EXPECT_EQ(ReadTestFile(name), "Jello");
}

TEST(QXFileUtilsOpen, SharingModesConflictLikeSharingViolations) {
    TempDir tmp;
    const std::string name = tmp / "shared.bin";
    WriteTestFile(name, "x");
    const struct {
        uint32_t First, Second;
        bool SecondOpens;
    } cases[] = {
        {fmShareDenyWrite, fmShareDenyWrite, true}, // two readers
        {fmShareDenyWrite, fmShareExclusive, false}, {fmShareExclusive, fmShareDenyWrite, false},
        {fmShareCompat, fmShareDenyRead, false},     {fmShareDenyRead, fmShareDenyRead, false},
        {fmShareExclusive, fmShareDenyNone, true},   {fmShareDenyNone, fmShareExclusive, true},
    };
    for (const auto& c : cases) {
        int first = WideFileOpen(name, fmOpenRead | c.First);
        ASSERT_GE(first, 0);
        errno = 0;
        int second = WideFileOpen(name, fmOpenRead | c.Second);
        EXPECT_EQ(second >= 0, c.SecondOpens) << std::hex << c.First << " then " << c.Second;
        if (second >= 0)
            close(second);
        else
            EXPECT_EQ(errno, EBUSY);
        close(first);
    }
}

TEST(QXFileUtilsSearch, PatternsAttributesAndEntryFacts) {
    TempDir tmp;
    WriteTestFile(tmp / "a.txt", "12345");
    WriteTestFile(tmp / "B.TXT", "");
    WriteTestFile(tmp / "c.dat", "");
    WriteTestFile(tmp / ".hidden.txt", "");
    WriteTestFile(tmp / "noext", "");
    WriteTestFile(tmp / "[x].txt", "");
    WriteTestFile(tmp / "x.txt", "");
    mkdir((tmp / "sub").c_str(), 0755);

    auto list = [&](const std::string& pattern, int attr) {
        std::set<std::string> names;
        TSearchRecW sr;
        int rc = WideFindFirst(tmp / pattern, attr, sr);
        for (int guard = 0; rc == 0 && guard < 100; ++guard) {
            names.insert(sr.Name);
            rc = WideFindNext(sr);
        }
        EXPECT_EQ(rc, ENOENT) << pattern;
        WideFindClose(sr);
        return names;
    };
    using Names = std::set<std::string>;
    EXPECT_EQ(list("*.txt", faAnyFile), (Names{"a.txt", "B.TXT", ".hidden.txt", "[x].txt", "x.txt"}));
    EXPECT_EQ(list("*.txt", 0), (Names{"a.txt", "B.TXT", "[x].txt", "x.txt"}));
    EXPECT_EQ(list("[x].txt", 0), (Names{"[x].txt"}));
    EXPECT_EQ(list("?.dat", 0), (Names{"c.dat"}));
    EXPECT_EQ(list("*.*", 0), (Names{"a.txt", "B.TXT", "c.dat", "noext", "[x].txt", "x.txt"}));
    EXPECT_EQ(list("s*", faDirectory), (Names{"sub"}));
    EXPECT_EQ(list("s*", 0), Names{});
    Names dirs = list("*", faDirectory);
    EXPECT_TRUE(dirs.count(".") && dirs.count("..") && dirs.count("sub"));
    EXPECT_FALSE(dirs.count(".hidden.txt"));

    // Entry facts: size, attributes and the DOS time of the last write.
    struct tm when = {};
    when.tm_year = 2020 - 1900;
    when.tm_mon = 5 - 1;
    when.tm_mday = 6;
    when.tm_hour = 7;
    when.tm_min = 8;
    when.tm_sec = 10;
    when.tm_isdst = -1;
    struct utimbuf times = {mktime(&when), mktime(&when)};
    ASSERT_EQ(utime((tmp / "a.txt").c_str(), &times), 0);
    chmod((tmp / "a.txt").c_str(), 0444);
    const uint32_t dosTime = (40u << 25) | (5u << 21) | (6u << 16) | (7u << 11) | (8u << 5) | (10u / 2);

    TSearchRecW sr;
    ASSERT_EQ(WideFindFirst(tmp / "a.txt", faAnyFile, sr), 0);
    EXPECT_EQ(sr.Name, "a.txt");
    EXPECT_EQ(sr.Size, 5);
    EXPECT_EQ(sr.Attr, faArchive | faReadOnly);
    EXPECT_EQ(sr.Time, dosTime);
    WideFindClose(sr);
    EXPECT_FALSE(sr.IsOpen());

    ASSERT_EQ(WideFindFirst(tmp / "sub", faDirectory, sr), 0);
    EXPECT_EQ(sr.Attr, faDirectory);
    EXPECT_EQ(sr.Size, 0);
    ASSERT_EQ(WideFindFirst(tmp / ".hidden.txt", faHidden, sr), 0);
    EXPECT_EQ(sr.Attr, faArchive | faHidden);
}

TEST(QXFileUtilsSearch, FailuresReturnCodesAndCloseTheSearch) {
    TempDir tmp;
    TSearchRecW sr;
    EXPECT_EQ(WideFindFirst(tmp / "*.none", faAnyFile, sr), ENOENT);
    EXPECT_FALSE(sr.IsOpen());
    EXPECT_EQ(WideFindFirst(tmp / "missing/*", faAnyFile, sr), ENOENT);
    EXPECT_FALSE(sr.IsOpen());
    EXPECT_NE(WideFindNext(sr), 0) << "next on a closed search";
}

TEST(QXFileUtilsParams, SplittingACommandLineText) {
    using V = std::vector<std::string>;
    const struct {
        const char* Line;
        V Params;
    } cases[] = {
        {R"("/opt/Lodra Box/Lodra" "a text with blanks" x)",
         V{"/opt/Lodra Box/Lodra", "a text with blanks", "x"}},
        {"prog  \"\" x", V{"prog", "x"}},
        {"prog a\"b c\"d", V{"prog", "ab cd"}},
        {"prog \"unterminated x", V{"prog", "unterminated x"}},
        {" \t prog\targ\r\n", V{"prog", "arg"}},
        {"prog \"", V{"prog"}},
        {"", V{}},
        {"游戏 \"中 文\"", V{"游戏", "中 文"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WideSplitCommandLine(c.Line), c.Params) << c.Line;
}

TEST(QXFileUtilsParams, ParamStrIndexesTheArgumentVector) {
    SetParamsForTesting(WideSplitCommandLine(R"(Lodra "a text with blanks" -mini)"));
    EXPECT_EQ(WideParamCount(), 2);
    EXPECT_EQ(WideParamStr(1), "a text with blanks");
    EXPECT_EQ(WideParamStr(2), "-mini");
    EXPECT_EQ(WideParamStr(3), "");
    EXPECT_EQ(WideParamStr(-1), "");
    EXPECT_EQ(WideParamStr(0), Platform::ExecutablePath()) << "not the name as written";
    ClearParamsForTesting();
    EXPECT_EQ(WideParamStr(0), Platform::ExecutablePath());
    EXPECT_NE(WideParamStr(1), "a text with blanks");
}

TEST(QXFileUtilsAccel, CharacterAfterASingleAmpersand) {
    const struct {
        uint32_t Char;
        const char* Caption;
        bool Is;
    } cases[] = {
        {'F', "&File", true},       {'f', "&File", true},        {'F', "&&File", false},
        {'O', "&File &Open", true}, {'F', "&File &Open", false}, {'A', "Save &&As", false},
        {'X', "Exit&", false},      {'S', "保存(&S)", true},     {0x4E2D, "&中", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WideIsAccel(c.Char, c.Caption), c.Is) << c.Caption;
}

TEST(QXFileUtilsStreams, FileStreamCreatesTruncatesAndReads) {
    TempDir tmp;
    const std::string name = tmp / "s.bin";
    WriteTestFile(name, "old content that is long");
    {
        TFileStreamW out(name, fmCreate);
        EXPECT_EQ(out.FileName, name);
        out.WriteBuffer("new", 3);
    }
    EXPECT_EQ(ReadTestFile(name), "new");

    TFileStreamW in(name, fmOpenRead | fmShareDenyWrite);
    char buf[3];
    in.ReadBuffer(buf, 3);
    EXPECT_EQ(std::string(buf, 3), "new");
    EXPECT_EQ(in.Size(), 3);
}

TEST(QXFileUtilsStreams, FailuresRaiseWithTheExpandedNameAndSystemMessage) {
    TempDir tmp;
    ScopedCwd cwd(tmp.Path());
    const std::string noEntry = Platform::SysErrorMessage(ENOENT);
    try {
        TFileStreamW s("missing.txt", fmOpenRead);
        FAIL() << "opened a missing file";
    } catch (const Platform::EFOpenError& e) {
        EXPECT_EQ(e.Message, "Cannot open file \"" + tmp / "missing.txt" + "\". " + noEntry);
    }
    try {
        TFileStreamW s("no/dir/new.txt", fmCreate);
        FAIL() << "created a file in a missing folder";
    } catch (const Platform::EFCreateError& e) {
        EXPECT_EQ(e.Message, "Cannot create file \"" + tmp / "no/dir/new.txt" + "\". " + noEntry);
    }
}

TEST(QXFileUtilsStreams, CreatingAFileHeldElsewhereLeavesItIntact) {
    TempDir tmp;
    const std::string name = tmp / "held.bin";
    WriteTestFile(name, "precious");
    {
        TFileStreamW holder(name, fmOpenRead | fmShareExclusive);
        EXPECT_THROW(TFileStreamW(name, fmCreate), Platform::EFCreateError);
        EXPECT_EQ(ReadTestFile(name), "precious");
        TMemoryStreamW mem;
        EXPECT_THROW(mem.LoadFromFile(name), Platform::EFOpenError);
    }
    // The holder's destructor closed its descriptor and so released the lock.
    TMemoryStreamW mem;
    mem.LoadFromFile(name);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem.Memory()), static_cast<size_t>(mem.Size())),
              "precious");
    EXPECT_EQ(mem.Position(), 0);
}

} // namespace
