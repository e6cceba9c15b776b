// The current user's registry on its file (two writing processes: MultiProcess_test).
#include "Platform/Win/Registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Base/IniFiles.h"

using namespace Platform;

namespace {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/lodra-regtest-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        file_ = dir_ + "/sub/registry.txt";
        SetRegistryFileForTesting(file_);
    }
    void TearDown() override {
        SetRegistryFileForTesting("");
        unlink(file_.c_str());
        unlink((file_ + ".lock").c_str());
        rmdir((dir_ + "/sub").c_str());
        rmdir(dir_.c_str());
    }
    std::string FileText() {
        std::string text;
        ReadWholeFile(file_, text);
        return text;
    }
    std::string dir_, file_;
};

TEST_F(RegistryTest, ValuesRoundTripThroughTheFile) {
    {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("\\Software\\Lodra", true));
        EXPECT_EQ(reg.CurrentPath(), "Software\\Lodra");
        reg.WriteString("pathfile", "/opt/Lodra/Lodra");
        reg.WriteInteger("version", 1201);
        reg.WriteInteger("negative", -2);
        reg.WriteString("guid", "{6F1E2D3C-0000-4000-8000-00AABBCCDDEE}");
        reg.CloseKey();
    }
    EXPECT_EQ(FileText(), "LodraRegistry 1\n"
                          "[Software\\\\Lodra]\n"
                          "\"pathfile\"=\"/opt/Lodra/Lodra\"\n"
                          "\"version\"=dword:000004b1\n"
                          "\"negative\"=dword:fffffffe\n"
                          "\"guid\"=\"{6F1E2D3C-0000-4000-8000-00AABBCCDDEE}\"\n");
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKeyReadOnly("\\SOFTWARE\\lodra"));
    EXPECT_EQ(reg.ReadString("PathFile"), "/opt/Lodra/Lodra");
    EXPECT_EQ(reg.ReadInteger("VERSION"), 1201);
    EXPECT_EQ(reg.ReadInteger("negative"), -2);
    EXPECT_TRUE(reg.ValueExists("guid"));
    EXPECT_FALSE(reg.ValueExists("missing"));
    EXPECT_EQ(reg.ReadString("missing"), "");
}

TEST_F(RegistryTest, TextsKeepEveryCharacter) {
    const std::string texts[] = {
        "",          "  blanks  ", "quote \" and \\ backslash",   "line\nbreak\r\ttab",
        "]bracket[", "中文 текст", std::string("nul\0inside", 10)};
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Software\\Texts ] \"odd\"", true));
    int i = 0;
    for (const std::string& t : texts)
        reg.WriteString("v" + std::to_string(i++) + " =\"", t);
    TRegistry again;
    ASSERT_TRUE(again.OpenKey("\\Software\\Texts ] \"odd\"", false));
    i = 0;
    for (const std::string& t : texts)
        EXPECT_EQ(again.ReadString("v" + std::to_string(i++) + " =\""), t);
}

TEST_F(RegistryTest, TypesAreChecked) {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Software\\Lodra", true));
    reg.WriteString("text", "12");
    reg.WriteInteger("number", 12);
    EXPECT_THROW(reg.ReadInteger("text"), ERegistryException);
    EXPECT_THROW(reg.ReadString("number"), ERegistryException);
    EXPECT_THROW(reg.ReadInteger("missing"), ERegistryException);
    reg.WriteString("number", "now a text"); // a write replaces the type
    EXPECT_EQ(reg.ReadString("number"), "now a text");
}

TEST_F(RegistryTest, KeysAreOpenedRelativelyAndMadeOnlyWhenAsked) {
    TRegistry reg;
    EXPECT_FALSE(reg.OpenKey("\\Software\\Lodra", false));
    EXPECT_FALSE(reg.KeyExists("\\Software"));
    ASSERT_TRUE(reg.OpenKey("\\Software\\Lodra\\", true));
    EXPECT_TRUE(reg.KeyExists("\\Software"));        // the keys above exist with it
    ASSERT_TRUE(reg.OpenKey("Sub\\\\Deeper", true)); // below the open key
    EXPECT_EQ(reg.CurrentPath(), "Software\\Lodra\\Sub\\Deeper");
    reg.WriteInteger("x", 1);
    EXPECT_TRUE(reg.KeyExists("\\software\\LODRA\\sub"));
    ASSERT_TRUE(reg.OpenKey("\\Software", false));
    reg.WriteInteger("top", 2); // an implied key takes values too
    EXPECT_EQ(reg.ReadInteger("top"), 2);

    TRegistry other;
    other.RootKey = 0x80000002; // only the current user's root is kept
    EXPECT_FALSE(other.OpenKey("\\Software\\Lodra", true));
    EXPECT_FALSE(other.KeyExists("\\Software"));
}

TEST_F(RegistryTest, DeletingValuesAndKeys) {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Software\\Lodra\\Child", true));
    reg.WriteInteger("a", 1);
    ASSERT_TRUE(reg.OpenKey("\\Software\\Lodra", false));
    reg.WriteString("guid", "x");
    EXPECT_TRUE(reg.DeleteValue("GUID"));
    EXPECT_FALSE(reg.DeleteValue("guid"));
    EXPECT_FALSE(reg.ValueExists("guid"));

    TRegistry writer;
    ASSERT_TRUE(writer.OpenKey("\\Software\\Lodra\\Child", false));
    EXPECT_TRUE(reg.DeleteKey("\\Software\\Lodra"));
    EXPECT_FALSE(reg.KeyExists("\\Software\\Lodra\\Child"));
    EXPECT_FALSE(reg.DeleteKey("\\Software\\Lodra"));
    EXPECT_FALSE(reg.DeleteKey("\\"));
    // A key deleted under an open TRegistry is not brought back by a write.
    EXPECT_THROW(writer.WriteInteger("a", 2), ERegistryException);
    EXPECT_FALSE(reg.KeyExists("\\Software\\Lodra"));
}

TEST_F(RegistryTest, WritesNeedAKeyOpenForWriting) {
    TRegistry reg;
    EXPECT_THROW(reg.WriteString("x", "y"), ERegistryException);
    ASSERT_TRUE(reg.OpenKey("\\Software\\Lodra", true));
    reg.CloseKey();
    ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\Lodra"));
    EXPECT_THROW(reg.WriteInteger("x", 1), ERegistryException);
    EXPECT_FALSE(reg.DeleteValue("x"));
    EXPECT_EQ(reg.ReadString("x"), "");
}

TEST_F(RegistryTest, DamagedLinesAreSkippedAndTheRestIsRead) {
    mkdir((dir_ + "/sub").c_str(), 0700);
    ASSERT_TRUE(WriteFileAtomic(file_, "LodraRegistry 1\n"
                                       "garbage line\n"
                                       "\"orphan\"=\"before any key\"\n"
                                       "[Software\\\\Lodra]\r\n"
                                       "\"pathfile\"=\"/a\"\n"
                                       "\"broken\"=\"unterminated\n"
                                       "\"short\"=dword:12\n"
                                       "\"bad escape\"=\"\\q\"\n"
                                       "\"version\"=dword:000004b1"));
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\Lodra"));
    EXPECT_EQ(reg.ReadInteger("version"), 1201);
    EXPECT_EQ(reg.ReadString("pathfile"), "/a");
    EXPECT_FALSE(reg.ValueExists("broken"));
    EXPECT_FALSE(reg.ValueExists("short"));
    EXPECT_FALSE(reg.ValueExists("bad escape"));
    EXPECT_FALSE(reg.ValueExists("orphan"));
}

TEST_F(RegistryTest, AFileThatCannotBeReadIsNotTakenForAnEmptyOne) {
    // A folder where the file should be: it exists but cannot be read as one.
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(file_.c_str(), 0700), 0);
    TRegistry reg;
    EXPECT_THROW(reg.KeyExists("\\Software"), ERegistryException);
    EXPECT_FALSE(reg.OpenKey("\\Software\\Lodra", true));
    rmdir(file_.c_str());
}

} // namespace
