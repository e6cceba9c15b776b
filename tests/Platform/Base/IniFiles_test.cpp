#include "Platform/Base/IniFiles.h"

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>

using namespace Platform;

namespace {

class TIniFixture : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lodra-ini-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/config.ini";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void Put(const std::string& text) { ASSERT_TRUE(WriteFileAtomic(path_, text)); }
    std::string Get() {
        std::string text;
        EXPECT_TRUE(ReadWholeFile(path_, text));
        return text;
    }
    // Names in the folder other than config.ini (left-over temporary files).
    std::vector<std::string> Strays() {
        std::vector<std::string> names;
        for (auto& entry : std::filesystem::directory_iterator(dir_))
            if (entry.path().filename() != "config.ini") names.push_back(entry.path().filename());
        return names;
    }

    std::string dir_, path_;
};

const char* const Sample = "; written by hand\n"
                           "orphan=1\n"
                           "[Main]\n"
                           "  Name = Lodra Box  \n"
                           "Quoted=\"  padded  \"\n"
                           "Single='x'\n"
                           "Mixed=\"abc'\n"
                           "Empty=\n"
                           "Dup=first\n"
                           "Dup=second\n"
                           "; inner comment\n"
                           "Flag=1\n"
                           "Off=0\n"
                           "Word=yes\n"
                           "Hex=$10\n"
                           "Big=9000000000\n"
                           "Pi=3.25\n"
                           "Comma=3,25\n"
                           "\n"
                           "[ second ]\n"
                           "k=v\n";

TEST_F(TIniFixture, ReadingFollowsProfileSemantics) {
    Put(Sample);
    TMemIniFile ini(path_);
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } strings[] = {
        {"main", "name", "Lodra Box"},
        {"MAIN", "QUOTED", "  padded  "},
        {"Main", "Single", "x"},
        {"Main", "Mixed", "\"abc'"},
        {"Main", "Empty", ""},
        {"Main", "Dup", "first"},
        {"Main", "Missing", "<def>"},
        {"", "orphan", "<def>"},
        {"Second", "K", "v"},
        {"Nowhere", "k", "<def>"},
        {"Main", "inner comment", "<def>"},
    };
    for (const auto& c : strings)
        EXPECT_EQ(ini.ReadString(c.section, c.key, "<def>"), c.expected) << c.section << "/" << c.key;

    EXPECT_TRUE(ini.ReadBool("Main", "Flag", false));
    EXPECT_TRUE(ini.ReadBool("Main", "Hex", false));
    EXPECT_FALSE(ini.ReadBool("Main", "Off", true));
    EXPECT_TRUE(ini.ReadBool("Main", "Word", true)) << "not a number: the default";
    EXPECT_FALSE(ini.ReadBool("Main", "Word", false));
    EXPECT_FALSE(ini.ReadBool("Main", "Empty", false));
    EXPECT_EQ(ini.ReadInteger("Main", "Hex", 0), 16);
    EXPECT_EQ(ini.ReadInteger("Main", "Big", 0), 9000000000LL);
    EXPECT_EQ(ini.ReadInteger("Main", "Word", -1), -1);
    EXPECT_EQ(ini.ReadFloat("Main", "Pi", 0), 3.25);
    EXPECT_EQ(ini.ReadFloat("Main", "Comma", -1), -1);

    std::vector<std::string> list;
    ini.ReadSections(list);
    EXPECT_EQ(list, (std::vector<std::string>{"Main", "second"}));
    ini.ReadSection("main", list);
    EXPECT_EQ(list, (std::vector<std::string>{"Name", "Quoted", "Single", "Mixed", "Empty", "Dup", "Flag",
                                              "Off", "Word", "Hex", "Big", "Pi", "Comma"}));
    ini.ReadSectionValues("SECOND", list);
    EXPECT_EQ(list, (std::vector<std::string>{"k=v"}));
    EXPECT_TRUE(ini.SectionExists("MAIN"));
    EXPECT_FALSE(ini.SectionExists("Other"));
    EXPECT_TRUE(ini.ValueExists("main", "flag"));
    EXPECT_FALSE(ini.ValueExists("main", "orphan"));
}

TEST_F(TIniFixture, RewriteKeepsCommentsPreambleAndUntouchedLines) {
    Put("\xEF\xBB\xBF; top\r\n[A]\r\nx = \"q\"\r\n; note\r\ny=2\r\n\r\n[B]\r\nz=3\r\n");
    TMemIniFile ini(path_);
    ini.WriteString("a", "Y", "two");
    ini.WriteBool("A", "New", true);
    ini.WriteFloat("B", "F", 0.5);
    ini.WriteInteger("C", "n", -12);
    ini.DeleteKey("B", "z");
    EXPECT_TRUE(ini.Modified());
    ASSERT_TRUE(ini.UpdateFile());
    EXPECT_FALSE(ini.Modified());
    EXPECT_EQ(Get(),
              "\xEF\xBB\xBF; top\r\n[A]\r\nx = \"q\"\r\n; note\r\ny=two\r\nNew=1\r\n\r\n[B]\r\nF=0.5\r\n"
              "[C]\r\nn=-12\r\n");
    EXPECT_EQ(TMemIniFile(path_).ReadString("A", "x", ""), "q");
    EXPECT_TRUE(Strays().empty());
}

TEST_F(TIniFixture, DuplicateKeysAndSectionsFirstCounts) {
    Put("[S]\nk=1\nk=2\n[s]\nk=3\nj=4\n");
    TMemIniFile ini(path_);
    EXPECT_EQ(ini.ReadString("S", "k", ""), "1");
    EXPECT_EQ(ini.ReadString("S", "j", "none"), "none");
    ini.WriteString("S", "K", "9");
    EXPECT_EQ(ini.ReadString("s", "k", ""), "9");
    ini.DeleteKey("S", "k");
    EXPECT_EQ(ini.ReadString("S", "k", "gone"), "gone") << "a later duplicate does not come back";
    ini.EraseSection("S");
    std::vector<std::string> sections;
    ini.ReadSections(sections);
    EXPECT_TRUE(sections.empty());
}

TEST_F(TIniFixture, IniFileWritesThroughAndSeesOtherWriters) {
    TIniFile a(path_);
    TIniFile b(path_);
    EXPECT_EQ(b.ReadString("S", "k", "none"), "none");
    a.WriteString("S", "k", "from a");
    EXPECT_EQ(Get(), "[S]\nk=from a\n");
    EXPECT_EQ(b.ReadString("S", "k", ""), "from a");
    b.WriteInteger("S", "n", 5);
    EXPECT_EQ(a.ReadInteger("S", "n", 0), 5);
    EXPECT_EQ(a.ReadString("S", "k", ""), "from a") << "b kept a's key";

    // Another program replaces the file behind both objects.
    Put("[S]\nk=outside\n");
    EXPECT_EQ(a.ReadString("S", "k", ""), "outside");
    a.DeleteKey("S", "k");
    EXPECT_EQ(Get(), "[S]\n");
    b.EraseSection("S");
    EXPECT_EQ(Get(), "");
    EXPECT_TRUE(a.UpdateFile());
    EXPECT_TRUE(Strays().empty());
}

TEST_F(TIniFixture, FailedWritesLeaveTheOldFile) {
    // No such folder.
    EXPECT_FALSE(WriteFileAtomic(dir_ + "/missing/config.ini", "x"));
    TIniFile nowhere(dir_ + "/missing/config.ini");
    EXPECT_THROW(nowhere.WriteString("S", "k", "v"), EIniFileException);
    EXPECT_EQ(nowhere.ReadString("S", "k", "none"), "none") << "the object stays as the file is";

    // The target is a folder: the rename fails after the data were written.
    std::filesystem::create_directory(dir_ + "/sub");
    EXPECT_FALSE(WriteFileAtomic(dir_ + "/sub", "x"));
    EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/sub"));
    std::filesystem::remove(dir_ + "/sub");

    // The write itself fails (file size limit; holds also for root).
    Put("[S]\nk=old\n");
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool written = WriteFileAtomic(path_, std::string(1000, 'x'));
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(written);
    EXPECT_EQ(Get(), "[S]\nk=old\n");
    EXPECT_TRUE(Strays().empty());
}

TEST_F(TIniFixture, MissingFileIsEmptyAndMemIniWritesOnlyOnUpdate) {
    TMemIniFile ini(path_);
    EXPECT_EQ(ini.ReadString("S", "k", "d"), "d");
    EXPECT_TRUE(ini.UpdateFile()) << "nothing to write";
    EXPECT_FALSE(std::filesystem::exists(path_));
    ini.WriteString("S", "k", "\xE4\xB8\xAD");
    EXPECT_FALSE(std::filesystem::exists(path_));
    ASSERT_TRUE(ini.UpdateFile());
    EXPECT_EQ(Get(), "[S]\nk=\xE4\xB8\xAD\n");
    ini.Clear();
    ASSERT_TRUE(ini.UpdateFile());
    EXPECT_EQ(Get(), "");
}

} // namespace
