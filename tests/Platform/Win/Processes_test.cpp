// Starting, holding, watching and ending processes.
#include "Platform/Win/Processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Thread.h"

using namespace Platform;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kWaitMs = 10000;

bool Until(const std::function<bool()>& cond) {
    auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!cond()) {
        if (Clock::now() >= deadline) return false;
        poll(nullptr, 0, 5);
    }
    return true;
}

class ProcessesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/lodra-proctest-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        job_.TerminateAll(200);
        for (const char* f : {"made", "opened", "script", "prog", "prog.new", "prog (deleted)"})
            unlink((dir_ + "/" + f).c_str());
        rmdir(dir_.c_str());
    }
    bool Exists(const std::string& name) const { return access((dir_ + "/" + name).c_str(), F_OK) == 0; }

    // Runs a program and returns its exit code (-1 when it could not start or end).
    int Run(const std::vector<std::string>& argv, const TProcessOptions& options = {}) {
        TProcessInfo info;
        if (!CreateProcess(argv, options, info)) return -1;
        int code = -1;
        return WaitForProcess(info.pid, kWaitMs, &code) ? code : -1;
    }

    std::string dir_;
    TJob job_;
};

TEST_F(ProcessesTest, StartsProgramsByPathOrNameWithTheirArguments) {
    EXPECT_EQ(Run({"/bin/sh", "-c", "exit 7"}), 7);
    EXPECT_EQ(Run({"sh", "-c", "test \"$1\" = 'two words' && test \"$2\" = '$HOME;*'", "sh", "two words",
                   "$HOME;*"}),
              0);
}

TEST_F(ProcessesTest, EnvironmentFolderAndDescriptorsOfTheChild) {
    setenv("LODRA_PROC_TEST", "old", 1);
    TProcessOptions options;
    options.workDir = dir_;
    options.extraEnv = {{"LODRA_PROC_TEST", "new"}, {"LODRA_PROC_EXTRA", "x y"}};
    EXPECT_EQ(Run({"/bin/sh", "-c",
                   "test \"$LODRA_PROC_TEST\" = new && test \"$LODRA_PROC_EXTRA\" = 'x y' && "
                   "test \"$(pwd)\" = \"$1\" && test -n \"$HOME\"",
                   "sh", dir_},
                  options),
              0);
    unsetenv("LODRA_PROC_TEST");
    // A descriptor of ours without close-on-exec still does not reach the child.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Run({"/bin/sh", "-c", "test ! -e /proc/self/fd/" + std::to_string(fd)}), 0);
    close(fd);
}

TEST_F(ProcessesTest, TheChildTakesNoSignalStateOfOursAndASessionWhenAsked) {
    // What we block and ignore stays ours, on every way a child starts.
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old);
    struct sigaction ignore = {}, before = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &before);
    // Nothing blocked, nothing ignored but, on the way without a copy of our
    // memory, the C library's own two signals (32 and 33), which a program
    // of that library takes back as it needs them.
    const std::string cleanSignals = "grep -qE '^SigBlk:\\s+0{16}$' /proc/self/status && "
                                     "grep -qE '^SigIgn:\\s+(0{16}|0{7}180{7})$' /proc/self/status";
    const std::string ownSession = "read -r _ _ _ _ _ sid _ < /proc/self/stat; test \"$sid\" = \"$$\"";
    struct TCase {
        const char* name;
        bool newSession, endWithParent;
    } cases[] = {{"plain", false, false},
                 {"own session", true, false},
                 {"ends with us", false, true},
                 {"both", true, true}};
    for (const TCase& c : cases) {
        TProcessOptions options;
        options.newSession = c.newSession;
        options.endWithParent = c.endWithParent;
        EXPECT_EQ(Run({"/bin/sh", "-c", cleanSignals}, options), 0) << c.name;
        EXPECT_EQ(Run({"/bin/sh", "-c", ownSession}, options), c.newSession ? 0 : 1) << c.name;
    }
    sigaction(SIGUSR2, &before, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST_F(ProcessesTest, FailuresToStartReportTheirError) {
    std::string script = dir_ + "/script";
    ASSERT_TRUE(WriteFileAtomic(script, "not a program\n"));
    struct TCase {
        std::vector<std::string> argv;
        std::string workDir;
        mode_t mode;
        int error;
    };
    const TCase cases[] = {
        {{dir_ + "/missing"}, "", 0, ENOENT},
        {{"lodra-no-such-program"}, "", 0, ENOENT},
        {{script}, "", 0644, EACCES},  // not executable
        {{dir_}, "", 0, EACCES},       // a folder
        {{script}, "", 0755, ENOEXEC}, // executable, but exec refuses it
        {{"/bin/true"}, dir_ + "/gone", 0, ENOENT},
        {{}, "", 0, EINVAL},
    };
    for (const TCase& c : cases) {
        if (c.mode) chmod(script.c_str(), c.mode);
        TProcessOptions options;
        options.workDir = c.workDir;
        TProcessInfo info;
        errno = 0;
        EXPECT_FALSE(CreateProcess(c.argv, options, info)) << (c.argv.empty() ? "" : c.argv[0]);
        EXPECT_EQ(errno, c.error) << (c.argv.empty() ? "" : c.argv[0]);
    }
}

TEST_F(ProcessesTest, ASuspendedChildRunsItsProgramOnlyWhenResumed) {
    TProcessOptions options;
    options.suspended = true;
    TProcessInfo info;
    ASSERT_TRUE(CreateProcess({"/usr/bin/touch", dir_ + "/made"}, options, info));
    EXPECT_TRUE(job_.AssignProcess(info.pid));
    // Still our own image, waiting before exec: touch cannot have run.
    EXPECT_EQ(ProcessExePath(info.pid), ExecutablePath());
    EXPECT_FALSE(Exists("made"));
    EXPECT_TRUE(IsProcessAlive(info.pid, info.startTime));
    ASSERT_TRUE(ResumeProcess(info));
    int code = -1;
    ASSERT_TRUE(WaitForProcess(info.pid, kWaitMs, &code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(Exists("made"));
    EXPECT_FALSE(ResumeProcess(info)); // once only
}

TEST_F(ProcessesTest, ASuspendedChildLetGoWithoutResumeNeverRuns) {
    TProcessOptions options;
    options.suspended = true;
    TProcessInfo info;
    ASSERT_TRUE(CreateProcess({"/usr/bin/touch", dir_ + "/made"}, options, info));
    CloseProcessInfo(info);
    int code = -1;
    ASSERT_TRUE(WaitForProcess(info.pid, kWaitMs, &code));
    EXPECT_NE(code, 0);
    EXPECT_FALSE(Exists("made"));
}

TEST_F(ProcessesTest, AFailedExecOfASuspendedChildShowsOnResume) {
    std::string script = dir_ + "/script";
    ASSERT_TRUE(WriteFileAtomic(script, "not a program\n"));
    chmod(script.c_str(), 0755);
    TProcessOptions options;
    options.suspended = true;
    TProcessInfo info;
    ASSERT_TRUE(CreateProcess({script}, options, info));
    errno = 0;
    EXPECT_FALSE(ResumeProcess(info));
    EXPECT_EQ(errno, ENOEXEC);
}

TEST_F(ProcessesTest, WaitForProcessTimesOutAndReportsSignals) {
    TProcessInfo info;
    ASSERT_TRUE(CreateProcess({"/bin/sleep", "300"}, {}, info));
    EXPECT_FALSE(WaitForProcess(info.pid, 50));
    kill(info.pid, SIGKILL);
    int code = 0;
    ASSERT_TRUE(WaitForProcess(info.pid, kWaitMs, &code));
    EXPECT_EQ(code, 128 + SIGKILL);
    EXPECT_FALSE(IsProcessAlive(info.pid, info.startTime));
    EXPECT_FALSE(WaitForProcess(getpid(), 0)); // not a child of ours
}

TEST_F(ProcessesTest, AJobListsAndEndsItsProcessesAndTheirDescendants) {
    TProcessInfo info;
    ASSERT_TRUE(CreateProcess({"/bin/sh", "-c", "sleep 300 & exec sleep 301"}, {}, info));
    ASSERT_TRUE(job_.AssignProcess(info.pid));
    std::vector<pid_t> seen;
    ASSERT_TRUE(Until([&] {
        seen = job_.Processes();
        return seen.size() == 2 && ProcessExePath(info.pid).find("sleep") != std::string::npos;
    }));
    EXPECT_NE(std::find(seen.begin(), seen.end(), info.pid), seen.end());
    pid_t grandchild = seen[0] == info.pid ? seen[1] : seen[0];
    uint64_t grandchildStart = ProcessStartTime(grandchild);
    // The member ends first: its orphaned child still belongs to the job.
    kill(info.pid, SIGKILL);
    ASSERT_TRUE(WaitForProcess(info.pid, kWaitMs));
    EXPECT_EQ(job_.Processes(), std::vector<pid_t>{grandchild});
    EXPECT_TRUE(job_.TerminateAll());
    EXPECT_FALSE(IsProcessAlive(grandchild, grandchildStart));
    EXPECT_TRUE(job_.Processes().empty());
    EXPECT_FALSE(job_.AssignProcess(info.pid));
}

TEST_F(ProcessesTest, TerminateAllKillsWhatIgnoresTheRequest) {
    TProcessInfo info;
    ASSERT_TRUE(CreateProcess({"/bin/sh", "-c", "trap '' TERM; exec sleep 300"}, {}, info));
    ASSERT_TRUE(job_.AssignProcess(info.pid));
    ASSERT_TRUE(Until([&] { return ProcessExePath(info.pid).find("sleep") != std::string::npos; }));
    auto start = Clock::now();
    EXPECT_TRUE(job_.TerminateAll(200));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
    int code = 0;
    ASSERT_TRUE(WaitForProcess(info.pid, kWaitMs, &code));
    EXPECT_EQ(code, 128 + SIGKILL);
}

TEST_F(ProcessesTest, FactsAboutProcesses) {
    pid_t self = getpid();
    uint64_t start = ProcessStartTime(self);
    EXPECT_GT(start, 0u);
    EXPECT_TRUE(IsProcessAlive(self, start));
    EXPECT_FALSE(IsProcessAlive(self, start + 1)); // another process that once had this pid
    EXPECT_EQ(ProcessExePath(self), ExecutablePath());
    EXPECT_EQ(GetModuleFileName(), ExecutablePath());
    EXPECT_EQ(ProcessStartTime(0), 0u);
    EXPECT_EQ(ProcessExePath(-1), "");

    TEvent done(true, false);
    std::atomic<uint32_t> other{0};
    std::thread t([&] {
        other = GetCurrentThreadId();
        done.WaitFor(kWaitMs);
    });
    ASSERT_TRUE(Until([&] { return other != 0; }));
    std::vector<uint32_t> threads = ListProcessThreads(self);
    EXPECT_TRUE(std::is_sorted(threads.begin(), threads.end()));
    EXPECT_NE(std::find(threads.begin(), threads.end(), GetCurrentThreadId()), threads.end());
    EXPECT_NE(std::find(threads.begin(), threads.end(), other.load()), threads.end());
    done.SetEvent();
    t.join();

    // A zombie is no live process.
    pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    ASSERT_GT(zombie, 0);
    ASSERT_TRUE(Until([&] { return !IsProcessAlive(zombie); }));
    EXPECT_GT(ProcessStartTime(zombie), 0u); // still in /proc until reaped
    waitpid(zombie, nullptr, 0);
    EXPECT_TRUE(ListProcessThreads(zombie).empty());
}

// The name a process was started from survives the replacement of its file
// (an upgrade renames a new file over it), and a file that is merely called
// "... (deleted)" is not taken for a replaced one.
TEST_F(ProcessesTest, TheProgramPathOfAProcessOutlivesTheReplacementOfItsFile) {
    const std::string prog = dir_ + "/prog";
    const std::string marked = dir_ + "/prog (deleted)";
    std::string sleepBytes;
    ASSERT_TRUE(ReadWholeFile("/bin/sleep", sleepBytes));
    auto install = [&](const std::string& path) {
        ASSERT_TRUE(WriteFileAtomic(path, sleepBytes));
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    };
    auto start = [&](const std::string& path) {
        TProcessInfo info;
        EXPECT_TRUE(CreateProcess({path, "60"}, {}, info)) << path;
        job_.AssignProcess(info.pid);
        return info.pid;
    };

    install(prog);
    const pid_t replaced = start(prog);
    EXPECT_EQ(ProcessProgramPath(replaced), prog);
    install(prog); // a new file renamed over the running one
    EXPECT_EQ(ProcessExePath(replaced), prog + " (deleted)");
    EXPECT_EQ(ProcessProgramPath(replaced), prog);

    install(marked);
    const pid_t named = start(marked);
    EXPECT_EQ(ProcessProgramPath(named), marked) << "a file of that very name";
    ASSERT_EQ(unlink(marked.c_str()), 0);
    EXPECT_EQ(ProcessProgramPath(named), marked) << "that file, removed since";

    EXPECT_TRUE(IsProcessOfUser(replaced, geteuid()));
    EXPECT_FALSE(IsProcessOfUser(replaced, geteuid() + 1));
    EXPECT_EQ(ProcessProgramPath(-1), "");
    EXPECT_FALSE(IsProcessOfUser(-1, geteuid()));
}

// A process counts as the user's only when it runs with the user's id both
// as its real and its effective one.
TEST_F(ProcessesTest, AProcessIsOfAUserByItsRealAndEffectiveIds) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    constexpr uid_t kNobody = 65534;
    struct TCase {
        uid_t real, effective;
        bool ofRoot, ofNobody;
    };
    const TCase cases[] = {
        {kNobody, kNobody, false, true}, {0, kNobody, false, false}, {kNobody, 0, false, false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.real) + "/" + std::to_string(c.effective));
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        pid_t child = fork();
        if (child == 0) {
            close(gate[1]);
            if (setresuid(c.real, c.effective, 0) != 0) _exit(3);
            pollfd p{gate[0], POLLIN, 0};
            poll(&p, 1, static_cast<int>(kWaitMs));
            _exit(0);
        }
        ASSERT_GT(child, 0);
        close(gate[0]);
        EXPECT_TRUE(Until([&] { return !IsProcessOfUser(child, 0) || !IsProcessAlive(child); }));
        EXPECT_EQ(IsProcessOfUser(child, 0), c.ofRoot);
        EXPECT_EQ(IsProcessOfUser(child, kNobody), c.ofNobody);
        close(gate[1]);
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST_F(ProcessesTest, ShellOpenHandsTheTargetToTheOpener) {
    std::string out = dir_ + "/opened";
    SetShellOpenCommandForTesting({"/bin/sh", "-c", "printf %s \"$1\" > \"$0\"", out});
    EXPECT_TRUE(ShellOpen("https://example.invalid/a b?c=1&d"));
    std::string text;
    EXPECT_TRUE(
        Until([&] { return ReadWholeFile(out, text) && text == "https://example.invalid/a b?c=1&d"; }));
    SetShellOpenCommandForTesting({"/nonexistent/opener"});
    EXPECT_FALSE(ShellOpen("x"));
    SetShellOpenCommandForTesting({});
}

} // namespace
