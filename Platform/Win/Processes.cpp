#include "Processes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Thread.h"

extern char** environ;

namespace Platform {

namespace {

using Clock = std::chrono::steady_clock;

// Exit code of a child whose exec failed, and of a suspended child that was
// let go without being resumed.
constexpr int kExecFailedExitCode = 127;
constexpr int kNotResumedExitCode = 126;
// Signals end a process with 128 + the signal number, as shells report it.
constexpr int kSignalExitBase = 128;
// How often the reaper looks at children it cannot watch through a pidfd,
// and how often the job looks whether its processes have ended.
constexpr int kReaperPollMs = 100;
constexpr int kJobPollMs = 10;
// Exit codes of reaped children kept for WaitForProcess.
constexpr size_t kMaxKeptExitCodes = 4096;
constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";
constexpr const char* kShellOpener = "xdg-open";

// The fields of /proc/<pid>/stat after the command name: [0] is field 3 (state).
bool ReadStatFields(pid_t pid, std::vector<std::string>& fields) {
    std::string text;
    if (pid <= 0 || !ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", text)) return false;
    // The command name is in parentheses and may itself hold blanks and ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    fields.clear();
    size_t i = close + 1;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\n')
            ++j;
        if (j > i) fields.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return !fields.empty();
}

constexpr size_t kStatStateIndex = 0;      // field 3
constexpr size_t kStatParentIndex = 1;     // field 4
constexpr size_t kStatStartTimeIndex = 19; // field 22

uint64_t ToU64(const std::string& s) {
    return std::strtoull(s.c_str(), nullptr, 10);
}

bool IsNumber(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return kSignalExitBase + WTERMSIG(status);
    return -1;
}

// Reaps the children that CreateProcess started, and only those, so that it
// never takes an exit status that other code in the process waits for.
class TReaper {
public:
    static TReaper& Instance() {
        static TReaper* reaper = new TReaper; // lives until the process ends
        return *reaper;
    }

    void Add(pid_t pid) {
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        {
            std::lock_guard<std::mutex> g(mutex_);
            running_.push_back({pid, pidfd});
        }
        uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof one);
    }

    bool Wait(pid_t pid, uint32_t timeoutMs, int* exitCode) {
        std::unique_lock<std::mutex> g(mutex_);
        auto known = [&] {
            return exited_.count(pid) != 0 || std::any_of(running_.begin(), running_.end(),
                                                          [&](const TChild& c) { return c.pid == pid; });
        };
        if (!known()) return false;
        auto done = [&] { return exited_.count(pid) != 0; };
        if (timeoutMs == INFINITE)
            cond_.wait(g, done);
        else if (!cond_.wait_for(g, std::chrono::milliseconds(timeoutMs), done))
            return false;
        if (exitCode) *exitCode = exited_[pid];
        return true;
    }

private:
    struct TChild {
        pid_t pid;
        int pidfd; // -1 when the kernel offers none: then polled
    };

    TReaper() {
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) RaiseLastOSError();
        thread_ = new TAnonymousThread([this](TThread& self) { Run(self); }, false);
        thread_->Start();
    }

    void Run(TThread& self) {
        while (!self.Terminated()) {
            std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
            bool polled = false;
            {
                std::lock_guard<std::mutex> g(mutex_);
                for (const TChild& c : running_) {
                    if (c.pidfd >= 0)
                        fds.push_back({c.pidfd, POLLIN, 0});
                    else
                        polled = true;
                }
            }
            if (poll(fds.data(), fds.size(), polled ? kReaperPollMs : -1) < 0 && errno != EINTR) continue;
            uint64_t drained;
            while (read(wakeFd_, &drained, sizeof drained) > 0) {
            }
            ReapEnded();
        }
    }

    void ReapEnded() {
        std::lock_guard<std::mutex> g(mutex_);
        bool any = false;
        for (auto it = running_.begin(); it != running_.end();) {
            int status = 0;
            pid_t r = waitpid(it->pid, &status, WNOHANG);
            if (r == it->pid || (r < 0 && errno == ECHILD)) {
                // ECHILD: someone else collected it; its code is unknown.
                RememberExit(it->pid, r == it->pid ? ExitCodeOf(status) : -1);
                if (it->pidfd >= 0) close(it->pidfd);
                it = running_.erase(it);
                any = true;
            } else {
                ++it;
            }
        }
        if (any) cond_.notify_all();
    }

    void RememberExit(pid_t pid, int code) {
        if (exited_.size() >= kMaxKeptExitCodes) exited_.erase(exited_.begin());
        exited_[pid] = code;
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<TChild> running_;
    std::map<pid_t, int> exited_;
    int wakeFd_ = -1;
    TAnonymousThread* thread_ = nullptr;
};

// The path execve gets for argv[0]: as given when it holds a '/', else the
// first executable file of that name along PATH.
bool ResolveProgram(const std::string& name, std::string& path) {
    auto usable = [](const std::string& p) {
        struct stat st {};
        if (stat(p.c_str(), &st) != 0) return errno;
        if (!S_ISREG(st.st_mode)) return EACCES;
        return access(p.c_str(), X_OK) == 0 ? 0 : errno;
    };
    if (name.empty()) {
        errno = ENOENT;
        return false;
    }
    if (name.find('/') != std::string::npos) {
        int e = usable(name);
        path = name;
        errno = e;
        return e == 0;
    }
    const char* env = getenv("PATH");
    std::string search = env && *env ? env : kDefaultSearchPath;
    int firstError = ENOENT;
    size_t start = 0;
    while (start <= search.size()) {
        size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        std::string dir = search.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        int e = usable(candidate);
        if (e == 0) {
            path = candidate;
            return true;
        }
        if (e != ENOENT && e != ENOTDIR && firstError == ENOENT) firstError = e;
        start = end + 1;
    }
    errno = firstError;
    return false;
}

std::vector<std::string> BuildEnvironment(const TProcessOptions& options) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        env.emplace_back(*e);
    for (const auto& [key, value] : options.extraEnv) {
        std::string prefix = key + "=";
        env.erase(
            std::remove_if(env.begin(), env.end(),
                           [&](const std::string& s) { return s.compare(0, prefix.size(), prefix) == 0; }),
            env.end());
        env.push_back(prefix + value);
    }
    return env;
}

// Reads the errno a child writes before it gives up on exec; 0 when the pipe
// closes without one (the exec succeeded).
int ReadExecError(int fd) {
    int childErrno = 0;
    size_t got = 0;
    while (got < sizeof childErrno) {
        ssize_t n = read(fd, reinterpret_cast<char*>(&childErrno) + got, sizeof childErrno - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got == sizeof childErrno ? childErrno : 0;
}

void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

std::mutex gShellLock;
std::vector<std::string>& ShellCommand() {
    static std::vector<std::string>* command = new std::vector<std::string>;
    return *command;
}

} // namespace

uint64_t ProcessStartTime(pid_t pid) {
    std::vector<std::string> f;
    if (!ReadStatFields(pid, f) || f.size() <= kStatStartTimeIndex) return 0;
    return ToU64(f[kStatStartTimeIndex]);
}

bool IsProcessAlive(pid_t pid, uint64_t startTime) {
    std::vector<std::string> f;
    if (!ReadStatFields(pid, f) || f.size() <= kStatStartTimeIndex) return false;
    const std::string& state = f[kStatStateIndex];
    if (state == "Z" || state == "X" || state == "x") return false;
    return startTime == 0 || ToU64(f[kStatStartTimeIndex]) == startTime;
}

std::string ProcessExePath(pid_t pid) {
    if (pid <= 0) return {};
    char buf[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string ProcessProgramPath(pid_t pid) {
    static const std::string kDeletedMark = " (deleted)";
    std::string path = ProcessExePath(pid);
    if (path.size() <= kDeletedMark.size() ||
        path.compare(path.size() - kDeletedMark.size(), kDeletedMark.size(), kDeletedMark) != 0)
        return path;
    // stat follows the link to the running file itself, named or not. The
    // mark is the kernel's unless a file of that very name is the running one.
    struct stat running {
    }, named{};
    if (stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) != 0) return {};
    bool reallyNamedSo =
        stat(path.c_str(), &named) == 0 && named.st_dev == running.st_dev && named.st_ino == running.st_ino;
    if (!reallyNamedSo) path.resize(path.size() - kDeletedMark.size());
    return path;
}

bool IsProcessOfUser(pid_t pid, uid_t uid) {
    std::string text;
    if (pid <= 0 || !ReadWholeFile("/proc/" + std::to_string(pid) + "/status", text)) return false;
    // "Uid:" then the real, effective, saved and file-system user ids.
    size_t at = text.find("\nUid:");
    if (at == std::string::npos) return false;
    const char* p = text.c_str() + at + 5;
    char* end = nullptr;
    unsigned long real = std::strtoul(p, &end, 10);
    if (end == p) return false;
    p = end;
    unsigned long effective = std::strtoul(p, &end, 10);
    if (end == p) return false;
    return real == uid && effective == uid;
}

std::vector<uint32_t> ListProcessThreads(pid_t pid) {
    std::vector<uint32_t> tids;
    if (pid <= 0) return tids;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!dir) return tids;
    while (dirent* e = readdir(dir))
        if (IsNumber(e->d_name)) tids.push_back(static_cast<uint32_t>(ToU64(e->d_name)));
    closedir(dir);
    std::sort(tids.begin(), tids.end());
    return tids;
}

std::vector<std::string> ProcessCommandLine(pid_t pid) {
    std::vector<std::string> args;
    std::string text;
    if (pid <= 0 || !ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline", text)) return args;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = text.find('\0', i);
        if (end == std::string::npos) end = text.size();
        args.push_back(text.substr(i, end - i));
        i = end + 1;
    }
    return args;
}

bool ProcessHasArgument(pid_t pid, const std::string& argument) {
    const std::vector<std::string> args = ProcessCommandLine(pid);
    if (std::find(args.begin(), args.end(), argument) != args.end()) return true;
    // A rewritten title lies in the first argument's place; a blank inside
    // any later argument is the argument's own.
    if (!args.empty()) {
        const std::string& arg = args.front();
        size_t i = 0;
        while (i < arg.size()) {
            size_t end = arg.find(' ', i);
            if (end == std::string::npos) end = arg.size();
            if (arg.compare(i, end - i, argument) == 0 && end - i == argument.size()) return true;
            i = end + 1;
        }
    }
    return false;
}

pid_t ProcessParentId(pid_t pid) {
    std::vector<std::string> f;
    if (!ReadStatFields(pid, f) || f.size() <= kStatParentIndex) return 0;
    return static_cast<pid_t>(ToU64(f[kStatParentIndex]));
}

bool SignalProcess(pid_t pid, uint64_t startTime, int sig) {
    if (pid <= 0 || startTime == 0) {
        errno = ESRCH;
        return false;
    }
    // Pinned first: once the pidfd is open, the pid cannot name another
    // process, so the start time checked next is that of the one signalled.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    bool sent = false;
    if (ProcessStartTime(pid) == startTime)
        sent = syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
    else
        errno = ESRCH;
    const int e = errno;
    close(pidfd);
    errno = e;
    return sent;
}

std::string GetModuleFileName() {
    return ExecutablePath();
}

namespace {

// posix_spawn with what CreateProcess promises of its children: the default
// disposition of every signal, none blocked, no descriptor beyond 0, 1 and 2,
// the folder and the session asked for. A program that cannot be run is an
// error here, as with fork and exec.
bool SpawnProcess(const std::string& Program, char* const* Args, char* const* Env, const char* WorkDir,
                  bool NewSession, pid_t& Pid) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    int e = posix_spawnattr_init(&attr);
    if (e != 0) {
        errno = e;
        return false;
    }
    e = posix_spawn_file_actions_init(&actions);
    if (e != 0) {
        posix_spawnattr_destroy(&attr);
        errno = e;
        return false;
    }
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (NewSession) flags |= POSIX_SPAWN_SETSID;
    e = posix_spawnattr_setflags(&attr, flags);
    if (e == 0) e = posix_spawnattr_setsigdefault(&attr, &all);
    if (e == 0) e = posix_spawnattr_setsigmask(&attr, &none);
    if (e == 0 && WorkDir) e = posix_spawn_file_actions_addchdir_np(&actions, WorkDir);
    if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (e == 0) e = posix_spawn(&Pid, Program.c_str(), &actions, &attr, Args, Env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (e != 0) {
        errno = e;
        return false;
    }
    return true;
}

} // namespace

bool CreateProcess(const std::vector<std::string>& argv, const TProcessOptions& options, TProcessInfo& info) {
    info = TProcessInfo{};
    if (argv.empty()) {
        errno = EINVAL;
        return false;
    }
    std::string program;
    if (!ResolveProgram(argv[0], program)) return false;
    if (!options.workDir.empty() && access(options.workDir.c_str(), X_OK) != 0) return false;

    // Everything the child needs is made before fork: after it, the child of a
    // threaded process may only make async-signal-safe calls.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStrings = BuildEnvironment(options);
    std::vector<char*> envp;
    for (std::string& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* workDir = options.workDir.empty() ? nullptr : options.workDir.c_str();
    const pid_t parentPid = getpid();

    // A child that neither waits to be resumed nor asks for the parent-death
    // signal starts by posix_spawn, which shares our memory with the child
    // until it runs its program instead of copying the page tables of a
    // process that has a web engine mapped (fork took tens of milliseconds
    // here).
    if (!options.suspended && !options.endWithParent) {
        pid_t pid = 0;
        if (!SpawnProcess(program, args.data(), envp.data(), workDir, options.newSession, pid)) return false;
        TReaper::Instance().Add(pid);
        info.pid = pid;
        info.startTime = ProcessStartTime(pid);
        return true;
    }

    int errPipe[2] = {-1, -1};
    int resumePipe[2] = {-1, -1};
    if (pipe2(errPipe, O_CLOEXEC) != 0) return false;
    if (options.suspended && pipe2(resumePipe, O_CLOEXEC) != 0) {
        int e = errno;
        close(errPipe[0]);
        close(errPipe[1]);
        errno = e;
        return false;
    }

    // With every signal blocked across fork, no handler of ours runs in the
    // child before it has put back the default dispositions.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = fork();
    if (pid == 0) {
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Descriptors are not inherited, as with a process started without handle inheritance.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        if (options.newSession) setsid();
        if (options.endWithParent) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The parent may have ended before the signal was asked for.
            if (getppid() != parentPid) _exit(kNotResumedExitCode);
        }
        if (resumePipe[0] >= 0) {
            close(resumePipe[1]);
            char go = 0;
            ssize_t n;
            do {
                n = read(resumePipe[0], &go, 1);
            } while (n < 0 && errno == EINTR);
            if (n != 1) _exit(kNotResumedExitCode);
        }
        int e = 0;
        if (workDir && chdir(workDir) != 0) {
            e = errno;
        } else {
            execve(program.c_str(), args.data(), envp.data());
            e = errno;
        }
        (void)!write(errPipe[1], &e, sizeof e);
        _exit(kExecFailedExitCode);
    }
    int forkErrno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(errPipe[1]);
    if (resumePipe[0] >= 0) close(resumePipe[0]);
    if (pid < 0) {
        close(errPipe[0]);
        if (resumePipe[1] >= 0) close(resumePipe[1]);
        errno = forkErrno;
        return false;
    }
    TReaper::Instance().Add(pid);
    info.pid = pid;
    info.startTime = ProcessStartTime(pid);
    if (options.suspended) {
        info.resumeFd = resumePipe[1];
        info.execErrorFd = errPipe[0];
        return true;
    }
    int e = ReadExecError(errPipe[0]);
    close(errPipe[0]);
    if (e != 0) {
        errno = e;
        return false;
    }
    return true;
}

bool ResumeProcess(TProcessInfo& info) {
    if (info.resumeFd < 0) {
        errno = EINVAL;
        return false;
    }
    char go = 1;
    ssize_t n;
    do {
        n = write(info.resumeFd, &go, 1);
    } while (n < 0 && errno == EINTR);
    int writeErrno = errno;
    CloseFd(info.resumeFd);
    if (n != 1) {
        CloseFd(info.execErrorFd);
        errno = writeErrno;
        return false;
    }
    int e = info.execErrorFd >= 0 ? ReadExecError(info.execErrorFd) : 0;
    CloseFd(info.execErrorFd);
    if (e != 0) {
        errno = e;
        return false;
    }
    return true;
}

void CloseProcessInfo(TProcessInfo& info) {
    CloseFd(info.resumeFd);
    CloseFd(info.execErrorFd);
}

bool WaitForProcess(pid_t pid, uint32_t timeoutMs, int* exitCode) {
    return TReaper::Instance().Wait(pid, timeoutMs, exitCode);
}

bool ShellOpen(const std::string& urlOrFile) {
    std::vector<std::string> argv;
    {
        std::lock_guard<std::mutex> g(gShellLock);
        argv = ShellCommand();
    }
    if (argv.empty()) argv.push_back(kShellOpener);
    argv.push_back(urlOrFile);
    TProcessOptions options;
    options.newSession = true;
    TProcessInfo info;
    return CreateProcess(argv, options, info);
}

void SetShellOpenCommandForTesting(const std::vector<std::string>& command) {
    std::lock_guard<std::mutex> g(gShellLock);
    ShellCommand() = command;
}

// ---------------------------------------------------------------------------
// TJob

bool TJob::AssignProcess(pid_t pid) {
    uint64_t start = ProcessStartTime(pid);
    if (start == 0 || !IsProcessAlive(pid, start)) return false;
    std::lock_guard<std::mutex> g(lock_);
    for (const TMember& m : members_)
        if (m.pid == pid && m.startTime == start) return true;
    members_.push_back({pid, start});
    return true;
}

void TJob::Refresh() {
    auto dead = [](const TMember& m) { return !IsProcessAlive(m.pid, m.startTime); };
    members_.erase(std::remove_if(members_.begin(), members_.end(), dead), members_.end());
    descendants_.erase(std::remove_if(descendants_.begin(), descendants_.end(), dead), descendants_.end());

    // Parent of every live process, then everything below what the job knows.
    std::multimap<pid_t, TMember> children;
    if (DIR* dir = opendir("/proc")) {
        std::vector<std::string> f;
        while (dirent* e = readdir(dir)) {
            if (!IsNumber(e->d_name)) continue;
            pid_t pid = static_cast<pid_t>(ToU64(e->d_name));
            if (!ReadStatFields(pid, f) || f.size() <= kStatStartTimeIndex) continue;
            if (f[kStatStateIndex] == "Z") continue;
            children.insert(
                {static_cast<pid_t>(ToU64(f[kStatParentIndex])), {pid, ToU64(f[kStatStartTimeIndex])}});
        }
        closedir(dir);
    }
    auto known = [&](const TMember& m) {
        auto same = [&](const TMember& k) { return k.pid == m.pid && k.startTime == m.startTime; };
        return std::any_of(members_.begin(), members_.end(), same) ||
               std::any_of(descendants_.begin(), descendants_.end(), same);
    };
    std::vector<pid_t> frontier;
    for (const TMember& m : members_)
        frontier.push_back(m.pid);
    for (const TMember& m : descendants_)
        frontier.push_back(m.pid);
    while (!frontier.empty()) {
        pid_t parent = frontier.back();
        frontier.pop_back();
        auto [lo, hi] = children.equal_range(parent);
        for (auto it = lo; it != hi; ++it) {
            if (known(it->second)) continue;
            descendants_.push_back(it->second);
            frontier.push_back(it->second.pid);
        }
    }
}

std::vector<pid_t> TJob::Processes() {
    std::lock_guard<std::mutex> g(lock_);
    Refresh();
    std::vector<pid_t> pids;
    for (const TMember& m : members_)
        pids.push_back(m.pid);
    for (const TMember& m : descendants_)
        pids.push_back(m.pid);
    return pids;
}

bool TJob::TerminateAll(uint32_t graceMs) {
    std::lock_guard<std::mutex> g(lock_);
    // Each round signals what has not had this signal yet, so that descendants
    // started meanwhile are reached and nobody gets the same signal twice.
    auto endAll = [&](int sig, uint32_t ms) {
        std::vector<TMember> signalled;
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            Refresh();
            if (members_.empty() && descendants_.empty()) return true;
            for (const auto* list : {&members_, &descendants_})
                for (const TMember& m : *list) {
                    bool done = std::any_of(signalled.begin(), signalled.end(), [&](const TMember& s) {
                        return s.pid == m.pid && s.startTime == m.startTime;
                    });
                    if (done) continue;
                    kill(m.pid, sig);
                    signalled.push_back(m);
                }
            if (Clock::now() >= deadline) return false;
            poll(nullptr, 0, kJobPollMs);
        }
    };
    if (endAll(SIGTERM, graceMs)) return true;
    return endAll(SIGKILL, kKillWaitMs);
}

bool TJob::WaitAllEnded(uint32_t timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(lock_);
            Refresh();
            if (members_.empty() && descendants_.empty()) return true;
        }
        if (Clock::now() >= deadline) return false;
        poll(nullptr, 0, kJobPollMs);
    }
}

std::vector<TJob::TJobProcess> TJob::DescendantsOf(pid_t pid, uint64_t startTime) {
    std::lock_guard<std::mutex> g(lock_);
    Refresh();
    std::vector<TJobProcess> below;
    const bool member = std::any_of(members_.begin(), members_.end(), [&](const TMember& m) {
        return m.pid == pid && m.startTime == startTime;
    });
    if (!member) return below;
    // A process is below the member when its parent chain, through processes
    // of the job, reaches it. Processes whose parent ended hang under init
    // now and are no longer counted as below anyone.
    std::map<pid_t, uint64_t> known;
    for (const TMember& m : descendants_)
        known[m.pid] = m.startTime;
    std::map<pid_t, bool> isBelow;
    std::function<bool(pid_t, int)> reaches = [&](pid_t p, int depth) -> bool {
        if (p == pid) return true;
        if (depth > 64 || !known.count(p)) return false;
        if (auto it = isBelow.find(p); it != isBelow.end()) return it->second;
        const bool r = reaches(ProcessParentId(p), depth + 1);
        isBelow[p] = r;
        return r;
    };
    for (const auto& [p, start] : known)
        if (reaches(ProcessParentId(p), 0)) below.push_back({p, start});
    return below;
}

bool TJob::Contains(pid_t pid) {
    if (pid <= 0) return false;
    std::lock_guard<std::mutex> g(lock_);
    Refresh();
    auto same = [&](const TMember& m) { return m.pid == pid; };
    return std::any_of(members_.begin(), members_.end(), same) ||
           std::any_of(descendants_.begin(), descendants_.end(), same);
}

bool TJob::TerminateProcess(pid_t pid, uint64_t startTime, uint32_t graceMs) {
    std::vector<TJobProcess> targets = DescendantsOf(pid, startTime);
    targets.push_back({pid, startTime});
    auto endAll = [&](int sig, uint32_t ms) {
        for (const TJobProcess& t : targets) {
            SignalProcess(t.pid, t.startTime, sig);
            // A stopped process takes SIGTERM only once it runs again.
            if (sig != SIGKILL) SignalProcess(t.pid, t.startTime, SIGCONT);
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const bool left = std::any_of(targets.begin(), targets.end(), [](const TJobProcess& t) {
                return IsProcessAlive(t.pid, t.startTime);
            });
            if (!left) return true;
            if (Clock::now() >= deadline) return false;
            poll(nullptr, 0, kJobPollMs);
        }
    };
    const bool ended = endAll(SIGTERM, graceMs) || endAll(SIGKILL, kKillWaitMs);
    std::lock_guard<std::mutex> g(lock_);
    Refresh();
    return ended;
}

} // namespace Platform
