#include "Platform/Base/Paths.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Text.h"

namespace Platform {

namespace {

constexpr const char* AppFolderName = "Lodra";
constexpr mode_t PrivateDirMode = 0700;
// The object root in the user's home when the shared one cannot be used.
constexpr const char* HomeObjectFolderName = ".lodra-objects";

std::mutex g_rootsLock;
std::string g_programDirOverride;
std::string g_userDataDirOverride;
std::string g_objectRootOverride;
// Set once the process has found the shared root unusable.
std::string g_objectRootFallback;
std::string g_objectRootNotice;
// The process that looked whether a session works in the home root (a
// forked child is another process and looks again).
pid_t g_homeRootCheckedBy = 0;
std::function<void(const std::string&)> g_objectRootNoticeHandler;

std::string WithSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

// Creates every missing folder of dir (which ends with "/").
void MakeDirs(const std::string& dir, mode_t mode) {
    for (size_t pos = 1; pos < dir.size(); ++pos) {
        if (dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            throw EInOutError(
                Format("Cannot create folder %s: %s", part.c_str(), SysErrorMessage(errno).c_str()), errno);
    }
}

std::string HomeDir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    struct passwd pw;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &pw, buffer, sizeof(buffer), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/tmp";
}

// An XDG variable counts only when it holds an absolute path.
std::string XdgDir(const char* name, const char* fallbackUnderHome) {
    const char* v = std::getenv(name);
    if (v && v[0] == '/') return WithSlash(v);
    return WithSlash(HomeDir()) + fallbackUnderHome;
}

std::string RealProgramDir() {
    std::string exe = ExecutablePath();
    size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string("./") : exe.substr(0, slash + 1);
}

std::string RealUserDataDir() {
    return XdgDir("XDG_DATA_HOME", ".local/share/") + AppFolderName + "/";
}

// Not $XDG_RUNTIME_DIR: sessions of one user may have different ones (or
// none), and each would then run a client of its own. /dev/shm is there for
// every session of the machine, lives in memory and goes with a restart, as
// window handles and locks should.
std::string RealUserObjectRoot() {
    struct stat st;
    const char* base = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    return Format("%s/lodra-%u/", base, static_cast<unsigned>(geteuid()));
}

// The folder a root must be: created 0700 when missing; an existing one must
// be a real folder (not a symbolic link) owned by the user, and is made
// owner-only again when its mode was changed.
void MakePrivateFolder(const std::string& dir) {
    const std::string bare = dir.substr(0, dir.size() - 1);
    auto fail = [&](const char* what, int error) {
        throw EOSError(Format("%s %s: %s", what, bare.c_str(), SysErrorMessage(error).c_str()), error);
    };
    if (::mkdir(bare.c_str(), PrivateDirMode) != 0 && errno != EEXIST) fail("Cannot create folder", errno);
    // The real root lies in a folder every user can write to: it only serves
    // when it is a real folder of ours, so that nobody else can see or forge
    // what the user's programs share.
    struct stat st;
    if (::lstat(bare.c_str(), &st) != 0) fail("Cannot examine folder", errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) fail("Not a private folder of this user:", EACCES);
    if ((st.st_mode & 07777) != PrivateDirMode && ::chmod(bare.c_str(), PrivateDirMode) != 0)
        fail("Cannot make private the folder", errno);
}

// The home folder of the account (not $HOME, which sessions may set apart).
std::string AccountHomeDir() {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &pw, buffer, sizeof(buffer), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    throw EOSError("The user has no home folder for its objects", ENOENT);
}

std::string HomeObjectRoot() {
    return WithSlash(AccountHomeDir()) + HomeObjectFolderName + "/";
}

// Every process that uses the home root holds this file's lock shared for
// the rest of its life, so that a later session joins it there even when the
// shared root has become usable meanwhile.
constexpr const char* InUseLockName = "in-use.lock";

void HoldHomeRoot(const std::string& root) {
    int fd = ::open((root + InUseLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Kept open on purpose: the lock lasts as long as the process.
    if (fd >= 0 && ::flock(fd, LOCK_SH) != 0) ::close(fd);
}

// True when a live process of the user works in the home root.
bool HomeRootInUse() {
    try {
        const std::string root = HomeObjectRoot();
        struct stat st;
        if (::lstat(root.substr(0, root.size() - 1).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != geteuid())
            return false;
        int fd = ::open((root + InUseLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return false;
        bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        return held;
    } catch (const EOSError&) {
        return false;
    }
}

} // namespace

std::string ExecutablePath() {
    static const std::string path = [] {
        char buffer[PATH_MAX + 1];
        ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }();
    return path;
}

std::string ProgramDir() {
    {
        std::lock_guard<std::mutex> guard(g_rootsLock);
        if (!g_programDirOverride.empty()) return g_programDirOverride;
    }
    return RealProgramDir();
}

std::string ProgramDataDir() {
    std::string program = ProgramDir();
    if (::access(program.c_str(), W_OK) == 0) return program;
    return UserDataDir();
}

std::string UserDataDir() {
    std::string dir;
    {
        std::lock_guard<std::mutex> guard(g_rootsLock);
        dir = g_userDataDirOverride;
    }
    if (dir.empty()) dir = RealUserDataDir();
    MakeDirs(dir, PrivateDirMode);
    return dir;
}

std::string ConfigHomeDir() {
    return XdgDir("XDG_CONFIG_HOME", ".config/");
}

std::string UserObjectRoot() {
    std::string dir;
    {
        std::lock_guard<std::mutex> guard(g_rootsLock);
        dir = g_objectRootOverride;
    }
    if (!dir.empty()) {
        MakePrivateFolder(dir);
        return dir;
    }
    {
        std::lock_guard<std::mutex> guard(g_rootsLock);
        if (!g_objectRootFallback.empty()) dir = g_objectRootFallback;
    }
    if (dir.empty()) {
        dir = RealUserObjectRoot();
        try {
            bool checkHome = false;
            {
                std::lock_guard<std::mutex> guard(g_rootsLock);
                checkHome = g_homeRootCheckedBy != ::getpid();
                g_homeRootCheckedBy = ::getpid();
            }
            if (checkHome && HomeRootInUse())
                throw EOSError("Another session of the user works in " + HomeObjectRoot(), EEXIST);
            MakePrivateFolder(dir);
            return dir;
        } catch (const EOSError& e) {
            // Whoever made a folder of that name first (another user) must not
            // keep the user's programs from starting: they meet in one folder
            // of the user's home instead, the same for every session.
            std::string fallback = HomeObjectRoot();
            MakePrivateFolder(fallback);
            HoldHomeRoot(fallback);
            std::function<void(const std::string&)> notice;
            std::string text = Format("The object folder %s cannot be used (%s); using %s instead",
                                      dir.c_str(), e.Message.c_str(), fallback.c_str());
            {
                std::lock_guard<std::mutex> guard(g_rootsLock);
                if (g_objectRootFallback.empty()) {
                    g_objectRootFallback = fallback;
                    g_objectRootNotice = text;
                    notice = g_objectRootNoticeHandler;
                } else {
                    text.clear();
                }
            }
            if (!text.empty()) {
                if (notice)
                    notice(text);
                else
                    std::fprintf(stderr, "%s\n", text.c_str());
            }
            return fallback;
        }
    }
    // Once a process has moved to the fallback it stays there, so that all
    // its objects are found in one place.
    MakePrivateFolder(dir);
    return dir;
}

void SetObjectRootNoticeHandler(std::function<void(const std::string& text)> handler) {
    std::string pending;
    {
        std::lock_guard<std::mutex> guard(g_rootsLock);
        g_objectRootNoticeHandler = handler;
        pending = g_objectRootNotice;
    }
    if (handler && !pending.empty()) handler(pending);
}

void SetUserObjectRootForTesting(const std::string& dir) {
    std::lock_guard<std::mutex> guard(g_rootsLock);
    g_objectRootOverride = dir.empty() ? std::string() : WithSlash(dir);
}

void SetPathRootsForTesting(const std::string& programDir, const std::string& userDataDir) {
    std::lock_guard<std::mutex> guard(g_rootsLock);
    g_programDirOverride = programDir.empty() ? std::string() : WithSlash(programDir);
    g_userDataDirOverride = userDataDir.empty() ? std::string() : WithSlash(userDataDir);
}

std::string NativeProgramName(const std::string& windowsName) {
    size_t slash = windowsName.find_last_of("/\\");
    std::string dir = slash == std::string::npos ? std::string() : windowsName.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? windowsName : windowsName.substr(slash + 1);
    auto endsWith = [&](const char* ext) {
        std::string e(ext);
        return name.size() > e.size() && SameText(std::string_view(name).substr(name.size() - e.size()), e);
    };
    if (endsWith(".exe")) {
        name.resize(name.size() - 4);
    } else if (endsWith(".dll")) {
        std::string stem = name.substr(0, name.size() - 4);
        if (SameText(stem, "unrar")) stem = "unrar";
        name = "lib" + stem + ".so";
    }
    return dir + name;
}

} // namespace Platform
