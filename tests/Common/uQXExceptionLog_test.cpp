#include "uQXExceptionLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "Platform/Base/Thread.h"
#include "Platform/Base/Tick.h"
#include "support/TempDir.h"
#include "support/Waiting.h"
#include "uQXLog.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Waits for Condition with a deadline; true when it came true.
bool WaitUntil(const std::function<bool()>& Condition) {
    return testsupport::WaitUntil(Condition, std::chrono::seconds(5));
}

class ExceptionCapture : public testing::Test {
protected:
    static void SetUpTestSuite() { InstallExceptionCapture(); }
    static void TearDownTestSuite() { UninstallExceptionCapture(); }
};

// ---- capture at the throw ---------------------------------------------------------

uint64_t g_ReturnIntoCaller = 0;
TExceptionSnapshot g_SeenWhileUnwinding;
int g_UncaughtWhileUnwinding = 0;

struct TUnwindProbe {
    ~TUnwindProbe() {
        g_UncaughtWhileUnwinding = std::uncaught_exceptions();
        GetExceptionSnapshot(g_SeenWhileUnwinding);
    }
};

__attribute__((noinline)) void ThrowHere(const char* Message) {
    g_ReturnIntoCaller = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    TUnwindProbe probe;
    errno = EPIPE;
    throw Platform::EAssertionFailed(Message);
}

TEST_F(ExceptionCapture, SnapshotIsTakenAtTheThrowBeforeAnyHandlerRuns) {
    try {
        ThrowHere("at the throw");
    } catch (const Platform::Exception&) {
    }
    // The destructor ran during unwinding, before the handler: the snapshot was there already.
    EXPECT_EQ(g_UncaughtWhileUnwinding, 1);
    const TExceptionSnapshot& s = g_SeenWhileUnwinding;
    EXPECT_STREQ(s.Message, "at the throw");
    EXPECT_STREQ(s.ClassName, "EAssertionFailed");
    EXPECT_EQ(s.Signal, 0);
    EXPECT_EQ(s.LastError, static_cast<uint32_t>(EPIPE));
    EXPECT_EQ(s.ThreadId, Platform::GetCurrentThreadId());

    // The failure point lies inside ThrowHere, and the walk starts there.
    const auto fn = reinterpret_cast<uint64_t>(&ThrowHere);
    EXPECT_GT(s.ExceptionAddress, fn);
    EXPECT_LT(s.ExceptionAddress, fn + 4096);
    EXPECT_EQ(s.Context.Rip, s.ExceptionAddress);
    ASSERT_GE(s.FrameCount, 2u);
    EXPECT_LE(s.FrameCount, static_cast<uint32_t>(MaxSnapshotFrames));
    EXPECT_EQ(s.Frames[0], s.ExceptionAddress);
    EXPECT_EQ(s.Frames[1], g_ReturnIntoCaller);
    // The stack pointer is the thrower's, below this test body's locals.
    int local = 0;
    EXPECT_LT(s.Context.Rsp, reinterpret_cast<uint64_t>(&local));

    TExceptionSnapshot after;
    GetExceptionSnapshot(after);
    EXPECT_EQ(std::memcmp(&after, &s, sizeof s), 0) << "the handler's copy is the same snapshot";
}

TEST_F(ExceptionCapture, EachThreadKeepsItsOwnSnapshot) {
    try {
        throw std::runtime_error("main thread");
    } catch (const std::exception&) {
    }

    TExceptionSnapshot untouched{}, workerSnapshot{};
    uint32_t workerId = 0;
    std::thread quiet([&] { GetExceptionSnapshot(untouched); });
    quiet.join();
    std::thread worker([&] {
        workerId = Platform::GetCurrentThreadId();
        try {
            throw std::logic_error("worker thread");
        } catch (const std::exception&) {
        }
        GetExceptionSnapshot(workerSnapshot);
    });
    worker.join();

    EXPECT_EQ(untouched.ThreadId, 0u);
    EXPECT_EQ(untouched.FrameCount, 0u);
    EXPECT_STREQ(workerSnapshot.Message, "worker thread");
    EXPECT_STREQ(workerSnapshot.ClassName, "std::logic_error");
    EXPECT_EQ(workerSnapshot.ThreadId, workerId);

    TExceptionSnapshot mine;
    GetExceptionSnapshot(mine);
    EXPECT_STREQ(mine.Message, "main thread")
        << "another thread's exception overwrote this thread's snapshot";
    EXPECT_STREQ(mine.ClassName, "std::runtime_error");
    EXPECT_EQ(mine.ThreadId, Platform::GetCurrentThreadId());
}

TEST_F(ExceptionCapture, ThrowsInsideSharedLibrariesAreCapturedWithTheirModules) {
    std::vector<int> empty;
    try {
        (void)empty.at(5);
    } catch (const std::out_of_range&) {
    }
    TExceptionSnapshot s;
    GetExceptionSnapshot(s);
    EXPECT_STREQ(s.ClassName, "std::out_of_range");
    ASSERT_GE(s.FrameCount, 2u);

    Dl_info thrower{}, program{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(s.ExceptionAddress), &thrower), 0);
    EXPECT_NE(std::string(thrower.dli_fname).find("libstdc++"), std::string::npos) << thrower.dli_fname;
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&MsSince), &program), 0);

    std::vector<TModuleEntry> modules;
    GetSnapshotModules(s, modules);
    std::vector<std::string> names;
    for (const TModuleEntry& m : modules)
        names.push_back(m.Name);
    const std::string programName = fs::path(Platform::ExecutablePath()).filename().string();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], fs::path(thrower.dli_fname).filename().string())
        << "modules come in the order of the frames";
    EXPECT_EQ(std::count(names.begin(), names.end(), programName), 1);
    for (const TModuleEntry& m : modules) {
        EXPECT_EQ(std::count(names.begin(), names.end(), m.Name), 1) << m.Name << " listed twice";
        if (m.Name == programName) {
            EXPECT_EQ(m.Base, reinterpret_cast<uint64_t>(program.dli_fbase));
        }
    }
}

TEST_F(ExceptionCapture, LongMessagesAreCutAtACharacterBoundary) {
    std::string message;
    for (int i = 0; i < SnapshotMessageSize; ++i)
        message += "测"; // three bytes each
    try {
        throw std::runtime_error(message);
    } catch (const std::exception&) {
    }
    TExceptionSnapshot s;
    GetExceptionSnapshot(s);
    const size_t len = std::strlen(s.Message);
    EXPECT_LT(len, static_cast<size_t>(SnapshotMessageSize));
    EXPECT_GT(len, static_cast<size_t>(SnapshotMessageSize) - 4);
    EXPECT_EQ(len % 3, 0u);
    EXPECT_EQ(message.compare(0, len, s.Message), 0);
}

TEST_F(ExceptionCapture, NothingIsCapturedWhileUninstalled) {
    try {
        throw std::runtime_error("before");
    } catch (const std::exception&) {
    }
    UninstallExceptionCapture();
    UninstallExceptionCapture();
    EXPECT_FALSE(ExceptionCaptureInstalled());
    try {
        throw std::runtime_error("while off");
    } catch (const std::exception&) {
    }
    TExceptionSnapshot s;
    GetExceptionSnapshot(s);
    InstallExceptionCapture();
    InstallExceptionCapture();
    EXPECT_TRUE(ExceptionCaptureInstalled());
    EXPECT_STREQ(s.Message, "before");
}

TEST(ExceptionLog, QXAssertRaisesTheAssertionFailure) {
    EXPECT_NO_THROW(QXAssert(true, "never shown"));
    try {
        QXAssert(false, "record too long");
        FAIL() << "no exception";
    } catch (const Platform::EAssertionFailed& e) {
        EXPECT_EQ(e.Message, "record too long");
        EXPECT_STREQ(e.ClassName(), "EAssertionFailed");
    }
}

TEST(ExceptionLog, MakeAddressesRelativeTurnsAddressesIntoModuleOffsets) {
    Dl_info program{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&MsSince), &program), 0);
    const auto base = reinterpret_cast<uint64_t>(program.dli_fbase);
    const auto inProgram = reinterpret_cast<uint64_t>(&MsSince);
    const uint64_t outside = 1; // no module is mapped at the first page

    uint64_t src[2] = {inProgram, outside};
    uint64_t dst[2] = {0, 0};
    ASSERT_TRUE(MakeAddressesRelative(src, dst, 2));
    EXPECT_EQ(dst[0], inProgram - base);
    EXPECT_EQ(dst[1], outside);
    EXPECT_EQ(src[0], inProgram) << "the source stays as it was";

    ASSERT_TRUE(MakeAddressesRelative(src, src, 2));
    EXPECT_EQ(src[0], inProgram - base) << "in place";
    EXPECT_EQ(src[1], outside);

    EXPECT_FALSE(MakeAddressesRelative(src, dst, 0));
    EXPECT_FALSE(MakeAddressesRelative(src, dst, -1));
    EXPECT_FALSE(MakeAddressesRelative(nullptr, dst, 1));
    EXPECT_FALSE(MakeAddressesRelative(src, nullptr, 1));
}

// ---- hardware faults ----------------------------------------------------------------

int g_FaultPipe = -1;

void WriteSnapshotToPipe(const TExceptionSnapshot& S) {
    const char* p = reinterpret_cast<const char*>(&S);
    size_t left = sizeof S;
    while (left > 0) {
        ssize_t n = write(g_FaultPipe, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

constexpr uint64_t BadAddress = 0x10;

__attribute__((noinline)) void WriteToBadAddress() {
    volatile uintptr_t address = BadAddress; // hidden from the compiler's bounds checks
    *reinterpret_cast<volatile int*>(address) = 1;
}

__attribute__((noinline)) int Recurse(int Depth) {
    volatile char pad[512];
    pad[0] = static_cast<char>(Depth);
    return Depth > 0 ? Recurse(Depth - 1) + pad[0] : 0;
}

void OverflowTheStack() {
    (void)Recurse(1 << 30);
}
void ExecuteIllegalInstruction() {
    __builtin_trap();
}
void RaiseFpe() {
    raise(SIGFPE);
}
void RaiseBus() {
    raise(SIGBUS);
}

TEST_F(ExceptionCapture, HardwareFaultWritesItsRecordHandsTheSnapshotToTheCallbackAndEndsTheProcess) {
    testsupport::TempDir records;
    const std::string programName = fs::path(Platform::ExecutablePath()).filename().string();
    struct Case {
        const char* Name;
        void (*Fault)();
        int Signal;
    };
    const Case cases[] = {
        {"SIGSEGV", WriteToBadAddress, SIGSEGV},
        {"SIGSEGV", OverflowTheStack, SIGSEGV}, // needs the alternate signal stack
        {"SIGILL", ExecuteIllegalInstruction, SIGILL},
        {"SIGFPE", RaiseFpe, SIGFPE},
        {"SIGBUS", RaiseBus, SIGBUS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            g_FaultPipe = fds[1];
            SetHardwareFaultCallback(WriteSnapshotToPipe);
            SetFaultRecordFolder(records.Path());
            c.Fault();
            _exit(99); // the fault did not end the process
        }
        close(fds[1]);

        TExceptionSnapshot s{};
        size_t got = 0;
        auto* p = reinterpret_cast<char*>(&s);
        const auto start = Clock::now();
        while (got < sizeof s && MsSince(start) < 10000) {
            pollfd pfd{fds[0], POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) continue;
            ssize_t n = read(fds[0], p + got, sizeof s - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);

        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with status " << status;
        EXPECT_EQ(WTERMSIG(status), c.Signal);
        ASSERT_EQ(got, sizeof s) << "the callback did not send the snapshot";
        EXPECT_EQ(s.Signal, c.Signal);
        EXPECT_STREQ(s.ClassName, c.Name);
        EXPECT_EQ(s.ThreadId, static_cast<uint32_t>(child)) << "the child's main thread faulted";
        EXPECT_EQ(s.ExceptionAddress, s.Context.Rip);
        ASSERT_GE(s.FrameCount, 1u);
        EXPECT_EQ(s.Frames[0], s.ExceptionAddress);
        EXPECT_NE(std::string(s.Message).find(c.Signal == SIGSEGV ? "Access violation" : "at address"),
                  std::string::npos)
            << s.Message;
        if (c.Fault == WriteToBadAddress) {
            EXPECT_EQ(s.FaultAddress, BadAddress);
            const auto fn = reinterpret_cast<uint64_t>(&WriteToBadAddress);
            EXPECT_GE(s.ExceptionAddress, fn);
            EXPECT_LT(s.ExceptionAddress, fn + 4096);
            EXPECT_GE(s.FrameCount, 2u) << "the walk goes on past the faulting function";
        }

        // The record holds what the snapshot held, and each frame's module as
        // the loader sees it (the child was forked: same modules, same places).
        const std::string file = records / (programName + "-" + std::to_string(child) + ".fault");
        TFaultRecord r;
        ASSERT_TRUE(ReadFaultRecord(file, r)) << file;
        EXPECT_FALSE(fs::exists(file + ".tmp"));
        EXPECT_TRUE(r.Complete);
        EXPECT_EQ(r.Program, Platform::ExecutablePath());
        EXPECT_EQ(r.ProcessId, static_cast<uint32_t>(child));
        EXPECT_EQ(r.ThreadId, s.ThreadId);
        EXPECT_EQ(r.Signal, c.Signal);
        EXPECT_EQ(r.SignalName, c.Name);
        EXPECT_EQ(r.Address, s.ExceptionAddress);
        EXPECT_EQ(r.FaultAddress, s.FaultAddress);
        EXPECT_EQ(r.Message, s.Message);
        EXPECT_NEAR(static_cast<double>(r.Time), static_cast<double>(time(nullptr)), 60);
        ASSERT_EQ(r.Frames.size(), s.FrameCount);
        for (size_t i = 0; i < r.Frames.size(); ++i) {
            const TFaultFrame& f = r.Frames[i];
            EXPECT_EQ(f.Address, s.Frames[i]) << "frame " << i;
            Dl_info where{};
            if (dladdr(reinterpret_cast<void*>(f.Address), &where) == 0) continue;
            ASSERT_GE(f.Module, 0) << "frame " << i << " in " << where.dli_fname;
            ASSERT_LT(f.Module, static_cast<int>(r.Modules.size()));
            const TFaultModule& m = r.Modules[static_cast<size_t>(f.Module)];
            EXPECT_EQ(m.Base, reinterpret_cast<uint64_t>(where.dli_fbase)) << m.Path;
            EXPECT_EQ(fs::path(m.Path).filename(), fs::path(where.dli_fname).filename());
            EXPECT_GE(f.Address, m.Base);
            EXPECT_LT(f.Address, m.Base + m.Size);
        }
        if (c.Fault == WriteToBadAddress) {
            ASSERT_GE(r.Frames[0].Module, 0);
            EXPECT_EQ(r.Modules[static_cast<size_t>(r.Frames[0].Module)].Path, Platform::ExecutablePath());
        }
    }
}

TEST_F(ExceptionCapture, FaultRecordsGoToTheProgramDataFolderUnlessTurnedOff) {
    // Installed by the suite without a folder of its own.
    EXPECT_EQ(FaultRecordFolder(), Platform::ProgramDataDir() + FaultRecordFolderName + "/");
    EXPECT_EQ(FaultRecordFileName(42),
              FaultRecordFolder() + fs::path(Platform::ExecutablePath()).filename().string() + "-42.fault");
    SetFaultRecordFolder("/tmp/somewhere");
    EXPECT_EQ(FaultRecordFolder(), "/tmp/somewhere/");
    SetFaultRecordFolder("");
    EXPECT_EQ(FaultRecordFolder(), "");
    EXPECT_EQ(FaultRecordFileName(42), "");
    SetFaultRecordFolder(Platform::ProgramDataDir() + FaultRecordFolderName);
}

TEST(FaultRecord, IsReadBackWithItsFramesAndModules) {
    const std::string text =
        "LodraFaultRecord 1\n"
        "Program /opt/lodra/Lodra\n"
        "Process 4242\n"
        "Thread 4243\n"
        "Time 1700000000\n"
        "Signal 11 SIGSEGV\n"
        "Code 1\n"
        "LastError 2\n"
        "FaultAddress 0000000000000010\n"
        "Address 000055550000123A\n"
        "Message Access violation at address 000055550000123A, fault address 0000000000000010\n"
        "Frame 000055550000123A 3\n"
        "Frame 00007F0011220010 5\n"
        "Frame 0000000000000001 -\n"
        "Frame 00007F0011220020 9\n" // a module the record lacks
        "Frame 0000nothex 3\n"       // does not read: passed over
        "Weather sunny\n"            // unknown: passed over
        "Module 3 0000555500000000 0000000000020000 /opt/lodra/Lodra\n"
        "Module 5 00007F0011200000 0000000000040000 /usr/lib/libc.so.6\n"
        "End\n"
        "Frame 0000000000000002 -\n"; // after the end
    TFaultRecord r;
    ASSERT_TRUE(ParseFaultRecord(text, r));
    EXPECT_TRUE(r.Complete);
    EXPECT_EQ(r.Program, "/opt/lodra/Lodra");
    EXPECT_EQ(r.ProcessId, 4242u);
    EXPECT_EQ(r.ThreadId, 4243u);
    EXPECT_EQ(r.Time, 1700000000);
    EXPECT_EQ(r.Signal, SIGSEGV);
    EXPECT_EQ(r.SignalName, "SIGSEGV");
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.LastError, 2u);
    EXPECT_EQ(r.FaultAddress, 0x10u);
    EXPECT_EQ(r.Address, 0x55550000123Au);
    EXPECT_EQ(r.Message, "Access violation at address 000055550000123A, fault address 0000000000000010");
    ASSERT_EQ(r.Frames.size(), 4u);
    const std::pair<uint64_t, int> frames[] = {
        {0x55550000123A, 0}, {0x7F0011220010, 1}, {1, -1}, {0x7F0011220020, -1}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r.Frames[i].Address, frames[i].first) << i;
        EXPECT_EQ(r.Frames[i].Module, frames[i].second) << i;
    }
    ASSERT_EQ(r.Modules.size(), 2u);
    EXPECT_EQ(r.Modules[0].Base, 0x555500000000u);
    EXPECT_EQ(r.Modules[0].Size, 0x20000u);
    EXPECT_EQ(r.Modules[0].Path, "/opt/lodra/Lodra");
    EXPECT_EQ(r.Modules[1].Path, "/usr/lib/libc.so.6");
}

TEST(FaultRecord, WhatIsNoRecordOrIsCutShort) {
    TFaultRecord r;
    for (const char* text : {"", "\n", "LodraFaultRecord 2\nEnd\n", "Program /x\nLodraFaultRecord 1\n"})
        EXPECT_FALSE(ParseFaultRecord(text, r)) << text;
    // Cut inside a line: what came before is there, the cut line is not, and
    // the record is not complete.
    ASSERT_TRUE(ParseFaultRecord(
        "LodraFaultRecord 1\nSignal 7 SIGBUS\nFrame 0000000000000010 -\nFrame 00000000000", r));
    EXPECT_FALSE(r.Complete);
    EXPECT_EQ(r.Signal, SIGBUS);
    ASSERT_EQ(r.Frames.size(), 1u);
    EXPECT_EQ(r.Frames[0].Address, 0x10u);
    EXPECT_EQ(r.Frames[0].Module, -1);
    EXPECT_FALSE(ReadFaultRecord("/nonexistent/folder/x.fault", r));
}

// ---- crash reporter -------------------------------------------------------------------

// A stand-in for the crash reporter: records its pid, its arguments
// (NUL-separated) and the report it was handed beside itself, appends to
// "runs", signals the event unless told not to, and then either stays
// (holding the event open) or ends.
std::string ReporterScript(bool Signals, bool Stays) {
    std::ostringstream s;
    s << "#!/bin/sh\n"
         "dir=$(dirname \"$0\")\n"
         "echo run >> \"$dir/runs\"\n"
         "printf '%s\\0' \"$@\" > \"$dir/args.tmp\" && mv \"$dir/args.tmp\" \"$dir/args\"\n"
         "fd=\n"
         "rfd=\n"
         "while [ $# -gt 0 ]; do\n"
         "  if [ \"$1\" = --event-fd ]; then fd=$2; fi\n"
         "  if [ \"$1\" = --report-fd ]; then rfd=$2; fi\n"
         "  shift\n"
         "done\n"
         "[ -n \"$rfd\" ] && eval \"cat <&$rfd\" > \"$dir/report.tmp\" && mv \"$dir/report.tmp\" \"$dir/report\"\n"
         "echo $$ > \"$dir/pid.tmp\" && mv \"$dir/pid.tmp\" \"$dir/pid\"\n";
    if (Signals) s << "eval \"printf x >&$fd\"\n";
    if (Stays) s << "exec sleep 30\n";
    return s.str();
}

class CrashReporter : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lodra-crashreporter-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        Dir = tmpl;
        fs::create_directories(Dir / "user");
        Platform::SetPathRootsForTesting(Dir.string(), (Dir / "user").string());
        ResetCrashReporterLimitForTesting();
    }

    void TearDown() override {
        for (pid_t pid : Started) {
            kill(pid, SIGKILL);
            // The unit may have reaped it already.
            WaitUntil([pid] {
                pid_t r = waitpid(pid, nullptr, WNOHANG);
                return r == pid || r < 0;
            });
        }
        Platform::SetPathRootsForTesting("", "");
        std::error_code ec;
        fs::remove_all(Dir, ec);
    }

    void InstallReporter(bool Signals, bool Stays) {
        const fs::path path = Dir / Platform::NativeProgramName("CrashReporter.exe");
        std::ofstream(path) << ReporterScript(Signals, Stays);
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }

    // The pid the reporter wrote (waits for it); -1 when it never came.
    pid_t ReporterPid() {
        const fs::path path = Dir / "pid";
        if (!WaitUntil([&] { return fs::exists(path); })) return -1;
        pid_t pid = -1;
        std::ifstream(path) >> pid;
        fs::remove(path);
        if (pid > 0) Started.push_back(pid);
        return pid;
    }

    int Runs() {
        std::ifstream in(Dir / "runs");
        int n = 0;
        std::string line;
        while (std::getline(in, line))
            ++n;
        return n;
    }

    // The report text the reporter read (it is there once its pid is).
    std::string Report() {
        std::ifstream in(Dir / "report", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::vector<std::string> Arguments() {
        std::ifstream in(Dir / "args", std::ios::binary);
        std::vector<std::string> args;
        std::string arg;
        while (std::getline(in, arg, '\0'))
            args.push_back(arg);
        return args;
    }

    static bool Logged(const std::string& Text) {
        for (const TLogInfo& e : QXLog().Entries())
            if (e.Text.find(Text) != std::string::npos) return true;
        return false;
    }

    fs::path Dir;
    std::vector<pid_t> Started;
};

TEST_F(CrashReporter, MissingReporterReturnsAtOnce) {
    const int logged = QXLog().Count();
    const auto start = Clock::now();
    ReportException(0x401000, 0x12FF00, "message", "EClass");
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(QXLog().Count(), logged);
}

TEST_F(CrashReporter, ReporterThatNeverSignalsIsWaitedForUpToTheWait) {
    InstallReporter(/*Signals=*/false, /*Stays=*/true);
    const auto start = Clock::now();
    ReportException(0x401000, 0x12FF00, "message", "EClass", 100);
    const int64_t elapsed = MsSince(start);
    EXPECT_GE(elapsed, 100);
    EXPECT_LT(elapsed, 3000);
    EXPECT_GT(ReporterPid(), 0);
}

TEST_F(CrashReporter, ReporterGetsItsArgumentsIntactAndEndsTheWaitBySignalling) {
    InstallReporter(/*Signals=*/true, /*Stays=*/true);
    const std::string pwned = (Dir / "pwned").string();
    const std::string message = "say \"hi\" | it's $(touch " + pwned + ") `touch " + pwned + "`; 'x'  ";
    const auto start = Clock::now();
    ReportException(0xDEADBEEF, 0x1234, message, "E|Odd Class"); // the full 5000 ms wait
    EXPECT_LT(MsSince(start), 4000) << "the signal did not end the wait";
    EXPECT_GT(ReporterPid(), 0);

    std::string expectedMessage = message;
    std::replace(expectedMessage.begin(), expectedMessage.end(), '|', ' ');
    // The texts are in the report it was handed, never on its command line.
    const std::vector<std::string> expected = {
        "--pid",   std::to_string(getpid()), "--address",   "00000000DEADBEEF",
        "--frame", "0000000000001234",       "--report-fd", "4",
        "--event-fd", "3"};
    EXPECT_EQ(Arguments(), expected);
    EXPECT_EQ(Report(), "E Odd Class|" + expectedMessage);
    EXPECT_FALSE(fs::exists(pwned)) << "the message went through a shell";
}

TEST_F(CrashReporter, AtMostOneReportStartsPerMinute) {
    Platform::TScopedFakeClock fake(1000000);
    InstallReporter(/*Signals=*/true, /*Stays=*/false);
    struct Step {
        uint64_t AdvanceMs;
        int RunsAfter;
    };
    const Step steps[] = {
        {0, 1},
        {0, 1},
        {CrashReporterIntervalMs - 1, 1},
        {1, 2},
        {CrashReporterIntervalMs / 2, 2},
        {CrashReporterIntervalMs / 2, 3},
    };
    int step = 0;
    for (const Step& s : steps) {
        fake.clock.Advance(s.AdvanceMs);
        ReportException(0x401000, 0, "rate " + std::to_string(step), "EClass");
        EXPECT_EQ(Runs(), s.RunsAfter) << "step " << step;
        ++step;
    }
    EXPECT_TRUE(Logged("CrashReporter suppressed, less than a minute since the last report: EClass: rate 1"));
    EXPECT_TRUE(Logged("CrashReporter suppressed, less than a minute since the last report: EClass: rate 4"));
}

TEST_F(CrashReporter, SecondReportWhileOneRunsOnlyGoesToTheLog) {
    Platform::TScopedFakeClock fake(5000);
    InstallReporter(/*Signals=*/false, /*Stays=*/true);
    std::atomic<bool> firstDone{false};
    std::thread first([&] {
        ReportException(0x401000, 0, "first", "EClass", 20000);
        firstDone = true;
    });
    const pid_t pid = ReporterPid();
    ASSERT_GT(pid, 0);
    fake.clock.Advance(CrashReporterIntervalMs); // so that only the running report holds the second back

    const auto start = Clock::now();
    ReportException(0x401000, 0, "second", "EClass");
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_TRUE(Logged("CrashReporter suppressed, another report is running: EClass: second"));
    EXPECT_EQ(Runs(), 1);
    EXPECT_FALSE(firstDone.load());

    // The reporter ending closes the event, which ends the first wait.
    kill(pid, SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return firstDone.load(); }));
    first.join();
}

TEST_F(CrashReporter, CaughtExceptionIsReportedWithItsThrowPoint) {
    InstallExceptionCapture();
    InstallReporter(/*Signals=*/true, /*Stays=*/false);
    TExceptionSnapshot s{};
    try {
        ThrowHere("reported | caught");
    } catch (const std::exception& e) {
        GetExceptionSnapshot(s);
        ReportException(e);
    }
    UninstallExceptionCapture();
    ASSERT_NE(s.ExceptionAddress, 0u);
    const std::vector<std::string> args = Arguments();
    ASSERT_EQ(args.size(), 10u);
    EXPECT_EQ(args[3], Platform::IntToHex(s.ExceptionAddress, 16));
    EXPECT_EQ(args[5], Platform::IntToHex(s.Context.Rbp, 16));
    EXPECT_EQ(Report(), "EAssertionFailed|reported   caught");
}

} // namespace
