#include "Platform/Base/Paths.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
    // The program file the case runs in, as its caller named it.
    EXPECT_EQ(std::filesystem::path(exe).filename(),
              std::filesystem::path(::testing::internal::GetArgvs().at(0)).filename());
    EXPECT_TRUE(std::filesystem::path(exe).is_absolute()) << exe;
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

// Test users of this file carry this prefix; leftovers of an earlier run are removed first.
constexpr const char* kTestUserPrefix = "lodraroot-";

void RemoveTestUsers() {
    std::string passwd;
    ReadWholeFile("/etc/passwd", passwd);
    size_t at = 0;
    while ((at = passwd.find(kTestUserPrefix, at)) != std::string::npos) {
        if (at == 0 || passwd[at - 1] == '\n') {
            std::string name = passwd.substr(at, passwd.find(':', at) - at);
            std::string command = "userdel -r -f " + name + " >/dev/null 2>&1";
            (void)!std::system(command.c_str());
        }
        at += 1;
    }
}

// Runs body as the user (uid, gid) in a child with a session environment of
// its own; returns what the body wrote, or "" when the child failed.
std::string RunAs(uid_t uid, gid_t gid, const std::string& session,
                  const std::function<std::string()>& body) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return "";
    pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        std::string out = "failed";
        try {
            if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
                _exit(3);
            setenv("HOME", ("/tmp/session-home-" + session).c_str(), 1);
            setenv("XDG_RUNTIME_DIR", ("/run/user/session-" + session).c_str(), 1);
            out = body();
        } catch (const std::exception& e) {
            out = std::string("raised: ") + e.what();
        }
        (void)!write(pipeFds[1], out.data(), out.size());
        _exit(0);
    }
    close(pipeFds[1]);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        got.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? got : "";
}

// Another user who makes the user's shared object root first does not keep
// the user's programs from starting: every session of the user meets in one
// private folder of its home instead, and says so.
TEST_F(TPathsFixture, AnObjectRootTakenByAnotherUserMovesToOneFolderOfTheHome) {
    if (geteuid() != 0) GTEST_SKIP() << "making a second user and acting as it needs root";
    RemoveTestUsers();
    const std::string user = kTestUserPrefix + std::to_string(getpid());
    const std::string home = "/tmp/" + user + "-home";
    std::filesystem::remove_all(home);
    ASSERT_EQ(std::system(("useradd -M -d " + home + " -s /usr/sbin/nologin " + user).c_str()), 0);
    struct TUserGone {
        std::string home;
        ~TUserGone() {
            RemoveTestUsers();
            std::filesystem::remove_all(home);
        }
    } gone{home};
    struct passwd* pw = getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr);
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), uid, gid), 0);

    // The shared root, made first by someone else and open to all.
    const std::string taken = Format("/dev/shm/lodra-%u", static_cast<unsigned>(uid));
    std::filesystem::remove_all(taken);
    ASSERT_EQ(mkdir(taken.c_str(), 0777), 0);
    ASSERT_EQ(chmod(taken.c_str(), 0777), 0);
    ASSERT_EQ(chown(taken.c_str(), 65534, 65534), 0);
    struct TTakenGone {
        std::string dir;
        ~TTakenGone() { std::filesystem::remove_all(dir); }
    } takenGone{taken};

    const std::string fallback = home + "/.lodra-objects/";
    // Made by the user with a wider mode: it is closed again like the shared root.
    ASSERT_EQ(mkdir(fallback.c_str(), 0755), 0);
    ASSERT_EQ(chown(fallback.c_str(), uid, gid), 0);

    // Each session finds the root, leaves a mark there and reads the other's.
    auto session = [&](const std::string& name, const std::string& other) {
        return RunAs(uid, gid, name, [&] {
            std::string notice;
            SetObjectRootNoticeHandler([&](const std::string& text) { notice = text; });
            std::string root = UserObjectRoot();
            if (!WriteFileAtomic(root + "mark-" + name, name)) return std::string("cannot write in ") + root;
            std::string seen;
            ReadWholeFile(root + "mark-" + other, seen);
            return root + "|" + (notice.find(fallback) != std::string::npos ? "told" : "silent") + "|" + seen;
        });
    };
    EXPECT_EQ(session("a", "b"), fallback + "|told|");
    EXPECT_EQ(session("b", "a"), fallback + "|told|a");

    struct stat st;
    ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat(taken.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << "the other user's folder is left alone";

    // A folder in the home that is not the user's serves no more than the shared one.
    ASSERT_EQ(chown(fallback.c_str(), 65534, 65534), 0);
    EXPECT_EQ(RunAs(uid, gid, "c", [] { return UserObjectRoot(); }).rfind("raised: ", 0), 0u);
    ASSERT_EQ(chown(fallback.c_str(), uid, gid), 0);

    // While a session works in the home folder, a new one joins it there even
    // when the other user's folder is gone; once none does, the shared root serves.
    int release[2], ready[2];
    ASSERT_EQ(pipe(release), 0);
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        close(release[1]);
        close(ready[0]);
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(3);
        try {
            if (UserObjectRoot() != fallback) _exit(4);
        } catch (...) {
            _exit(5);
        }
        (void)!write(ready[1], "r", 1);
        char c;
        (void)!read(release[0], &c, 1); // until the test lets go
        _exit(0);
    }
    ASSERT_GT(holder, 0);
    close(release[0]);
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the holder did not start";
    close(ready[0]);
    std::filesystem::remove_all(taken);
    EXPECT_EQ(session("d", "a"), fallback + "|told|a");
    close(release[1]);
    int status = -1;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(session("e", "a"), taken + "/|silent|");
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
