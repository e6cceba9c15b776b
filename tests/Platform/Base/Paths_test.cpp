#include "Platform/Base/Paths.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Base/Format.h"

using namespace Platform;

namespace {

class TPathsFixture : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lodra-paths-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        for (const char* name : {"XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    void TearDown() override {
        SetPathRootsForTesting("", "");
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::filesystem::remove_all(root_);
    }
    std::string root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(TPathsFixture, RealFoldersFollowTheExecutableAndXdg) {
    std::string exe = ExecutablePath();
    EXPECT_EQ(std::filesystem::path(exe).filename(), "test_Platform_Base_Paths_test");
    EXPECT_EQ(ProgramDir(), std::filesystem::path(exe).parent_path().string() + "/");

    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    EXPECT_EQ(UserDataDir(), root_ + "/data/Lodra/");
    EXPECT_TRUE(std::filesystem::is_directory(root_ + "/data/Lodra"));

    setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    EXPECT_EQ(RuntimeDir(), root_ + "/run/");
    unsetenv("XDG_RUNTIME_DIR");
    std::string fallback = RuntimeDir();
    EXPECT_EQ(fallback, Format("/tmp/lodra-%u/", static_cast<unsigned>(getuid())));
    struct stat st;
    ASSERT_EQ(stat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TPathsFixture, TestRootsOverrideAndRestore) {
    std::string real = ProgramDir();
    std::filesystem::create_directory(root_ + "/prog");
    SetPathRootsForTesting(root_ + "/prog", root_ + "/user");
    EXPECT_EQ(ProgramDir(), root_ + "/prog/");
    EXPECT_EQ(ProgramDataDir(), root_ + "/prog/") << "writable program folder";
    EXPECT_EQ(UserDataDir(), root_ + "/user/");
    EXPECT_TRUE(std::filesystem::is_directory(root_ + "/user"));

    // A program folder that cannot be written to sends the files to the user's folder.
    SetPathRootsForTesting(root_ + "/no-such-folder", root_ + "/user");
    EXPECT_EQ(ProgramDataDir(), root_ + "/user/");

    SetPathRootsForTesting("", "");
    EXPECT_EQ(ProgramDir(), real);
}

TEST(Paths, NativeProgramNames) {
    struct Case {
        const char* windows;
        const char* native;
    } cases[] = {
        {"CrashReporter.exe", "CrashReporter"},
        {"NBGame.EXE", "NBGame"},
        {"unrar.dll", "libunrar.so"},
        {"UnRAR.DLL", "libunrar.so"},
        {"NBUtil.dll", "libNBUtil.so"},
        {"UP/NewUpLodra.exe", "UP/NewUpLodra"},
        {"Lodra", "Lodra"},
        {".exe", ".exe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NativeProgramName(c.windows), c.native) << c.windows;
}

} // namespace
