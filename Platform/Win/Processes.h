// Processes as the system starts and watches them: started from an argument
// vector (never through a shell), optionally held before they run until
// resumed; a job object that lists and ends a group of processes; facts about
// other processes read from /proc; and the shell's "open this".
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace Platform {

// The start time of a process (field 22 of /proc/<pid>/stat, clock ticks since
// boot), which together with the pid names one process for good: a pid that
// is reused gets a new start time. 0 when the process does not exist.
uint64_t ProcessStartTime(pid_t pid);

// The process exists and is not a zombie; with a start time other than 0,
// also that it is still the process started then.
bool IsProcessAlive(pid_t pid, uint64_t startTime = 0);

// The executable of a process (readlink /proc/<pid>/exe); empty when it
// cannot be read. Callers use it to check that a window belongs to one of our programs.
std::string ProcessExePath(pid_t pid);

// The file a process runs, by the name it had when the process started it:
// ProcessExePath without the " (deleted)" that the kernel adds once that
// name no longer leads to the running file (an upgrade renames a new file
// over it). A file that is really called "... (deleted)" and is the running
// one keeps its name. Empty when it cannot be read.
std::string ProcessProgramPath(pid_t pid);

// The process runs as uid: its real and effective user ids both are uid.
bool IsProcessOfUser(pid_t pid, uid_t uid);

// Kernel thread ids of a process (/proc/<pid>/task), in ascending order; empty
// when the process does not exist.
std::vector<uint32_t> ListProcessThreads(pid_t pid);

// The arguments a process was started with (/proc/<pid>/cmdline); empty
// when they cannot be read.
std::vector<std::string> ProcessCommandLine(pid_t pid);

// Whether one of the process's arguments is Argument. A process that set
// its title (helpers forked from a zygote rewrite their argument area into
// one text of blank-separated words, in the first argument's place) counts
// by the words of its first argument.
bool ProcessHasArgument(pid_t pid, const std::string& argument);

// Its parent's pid (field 4 of /proc/<pid>/stat); 0 when it cannot be read.
pid_t ProcessParentId(pid_t pid);

// Sends sig to the process only while it is still the one started at
// startTime: the process is pinned (pidfd) before its start time is checked,
// so a pid that was reused meanwhile gets nothing. False (errno set) when it
// is gone or another process has its pid.
bool SignalProcess(pid_t pid, uint64_t startTime, int sig);

// The full path of the running program (the system's GetModuleFileName(0)).
std::string GetModuleFileName();

struct TProcessOptions {
    // Hold the child before it runs the program, until ResumeProcess.
    bool suspended = false;
    // Folder the program starts in; empty: ours.
    std::string workDir;
    // Set (or replace) in the child's environment, which is otherwise ours.
    std::vector<std::pair<std::string, std::string>> extraEnv;
    // Start the child in a session of its own (a hang-up of our terminal does not reach it).
    bool newSession = false;
    // The child is killed when the thread that started it (or its process)
    // ends, however it ends: the parent-death signal. A child whose parent
    // is already gone when it would start does not run its program.
    bool endWithParent = false;
};

struct TProcessInfo {
    pid_t pid = 0;
    uint64_t startTime = 0;
    // Write end of the pipe a suspended child waits on; -1 once resumed.
    int resumeFd = -1;
    // Read end of the pipe on which a suspended child reports a failed exec.
    int execErrorFd = -1;
};

// Starts argv[0] (a path, or a name looked up in PATH) with argv, without a
// shell. The child inherits no descriptors beyond 0, 1 and 2 and starts with
// default signal handling. False, with errno set, when the program is missing
// or not executable or the child could not be made; a failed exec is reported
// the same way (for a suspended child by ResumeProcess). Children are reaped
// by the layer; their exit codes are kept for WaitForProcess.
bool CreateProcess(const std::vector<std::string>& argv, const TProcessOptions& options, TProcessInfo& info);

// Lets a suspended child run its program. False (errno set) when the exec
// failed or the process is not suspended.
bool ResumeProcess(TProcessInfo& info);

// Closes what a TProcessInfo still holds; a suspended child that was never
// resumed then ends without running its program.
void CloseProcessInfo(TProcessInfo& info);

// Waits (real time) until a child started by CreateProcess has ended; true with
// its exit code (128 + signal number when a signal ended it). False on time-out
// or for a process that is not our child.
bool WaitForProcess(pid_t pid, uint32_t timeoutMs, int* exitCode = nullptr);

// Starts the desktop's opener ("xdg-open") for a URL or file, detached; the
// child is reaped by the layer. False when it could not be started.
bool ShellOpen(const std::string& urlOrFile);
// Tests replace the opener command (the target is appended); empty restores xdg-open.
void SetShellOpenCommandForTesting(const std::vector<std::string>& command);

// A job object: a set of processes that can be listed and ended together. No
// limits; closing the job does not end its processes.
class TJob {
public:
    TJob() = default;
    TJob(const TJob&) = delete;
    TJob& operator=(const TJob&) = delete;

    // Adds a live process; false when it does not exist.
    bool AssignProcess(pid_t pid);
    // Live members and their descendants (found by their parent chains in
    // /proc, and remembered, so that a descendant whose parent ended still counts).
    std::vector<pid_t> Processes();
    // A process of the job, with the start time that names it.
    struct TJobProcess {
        pid_t pid;
        uint64_t startTime;
    };
    // The live processes of the job below the member (pid, startTime), by
    // their parent chains now; empty when that member is not in the job.
    std::vector<TJobProcess> DescendantsOf(pid_t pid, uint64_t startTime);
    // Whether a live process of the job has this pid.
    bool Contains(pid_t pid);
    // Ends one member and what runs below it as TerminateAll ends all; true
    // when nothing of it is left (also when it was gone already).
    bool TerminateProcess(pid_t pid, uint64_t startTime, uint32_t graceMs = kDefaultGraceMs);
    // SIGTERM to every process of the job, then SIGKILL to those still alive
    // after graceMs; returns once all have ended, or false when some still
    // exist kKillWaitMs after the SIGKILL.
    bool TerminateAll(uint32_t graceMs = kDefaultGraceMs);
    // Waits (real time) up to timeoutMs for every process of the job to end
    // by itself; true once none is left.
    bool WaitAllEnded(uint32_t timeoutMs);

    static constexpr uint32_t kDefaultGraceMs = 2000;
    static constexpr uint32_t kKillWaitMs = 2000;

private:
    struct TMember {
        pid_t pid;
        uint64_t startTime;
    };
    void Refresh();
    std::mutex lock_;
    std::vector<TMember> members_;
    std::vector<TMember> descendants_;
};

} // namespace Platform
