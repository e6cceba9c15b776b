#include "Platform/Base/Paths.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/IniFiles.h"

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
        SetUserObjectRootForTesting("");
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
}

// Every session of the user, whatever its runtime folder, finds its objects
// in one private folder.
TEST_F(TPathsFixture, TheObjectRootIsOneFolderForEverySessionOfTheUser) {
    std::vector<std::string> roots;
    for (const char* runtime : {"/a", "/b", ""}) {
        if (*runtime)
            setenv("XDG_RUNTIME_DIR", (root_ + runtime).c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        roots.push_back(UserObjectRoot());
    }
    EXPECT_EQ(roots[0], Format("/dev/shm/lodra-%u/", static_cast<unsigned>(geteuid())));
    EXPECT_EQ(roots[1], roots[0]);
    EXPECT_EQ(roots[2], roots[0]);
    struct stat st;
    ASSERT_EQ(lstat(roots[0].c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
}

// The root serves only as a real folder of the user that nobody else may
// enter; anything else stops the programs instead of being used or followed.
TEST_F(TPathsFixture, TheObjectRootIsAPrivateFolderOfTheUserOrNothing) {
    const std::string objects = root_ + "/objects";
    const std::string elsewhere = root_ + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    struct TCase {
        const char* name;
        std::function<void()> prepare;
        bool usable;
    };
    const TCase cases[] = {
        {"missing: made owner-only", [] {}, true},
        {"opened up: closed again",
         [&] {
             ASSERT_EQ(mkdir(objects.c_str(), 0777), 0);
             chmod(objects.c_str(), 0777);
         },
         true},
        {"a symbolic link to a folder", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), objects.c_str()), 0); },
         false},
        {"a file", [&] { ASSERT_TRUE(WriteFileAtomic(objects, "x")); }, false},
        {"a folder of another user",
         [&] {
             ASSERT_EQ(mkdir(objects.c_str(), 0700), 0);
             if (geteuid() == 0) {
                 ASSERT_EQ(chown(objects.c_str(), 65534, 65534), 0);
             }
         },
         geteuid() != 0},
        {"inside a folder that is missing", [&] { SetUserObjectRootForTesting(root_ + "/missing/objects"); },
         false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(objects);
        SetUserObjectRootForTesting(objects);
        c.prepare();
        if (!c.usable) {
            EXPECT_THROW(UserObjectRoot(), EOSError);
            continue;
        }
        EXPECT_EQ(UserObjectRoot(), objects + "/");
        struct stat st;
        ASSERT_EQ(lstat(objects.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    struct stat st;
    ASSERT_EQ(stat(elsewhere.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "the link's target was left as it was";
    SetUserObjectRootForTesting("");
    EXPECT_EQ(UserObjectRoot(), Format("/dev/shm/lodra-%u/", static_cast<unsigned>(geteuid())));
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
