#include "uQXExceptionLog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fstream>
#include <link.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <typeinfo>
#include <ucontext.h>
#include <unistd.h>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "Platform/Base/Thread.h"
#include "Platform/Base/Tick.h"
#include "uQXLog.h"

extern char** environ;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LODRA_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LODRA_ASAN 1
#endif
#ifdef LODRA_ASAN
// The sanitizer's own throw hook, which this one replaces, clears the stack's
// poisoning before the unwind; throws from uninstrumented libraries need it.
extern "C" void __asan_handle_no_return();
#endif

namespace {

// Initial-exec TLS: the program's own thread-local block, reachable from a
// signal handler without any allocation.
#define LODRA_SIGNAL_SAFE_TLS __attribute__((tls_model("initial-exec")))

thread_local TExceptionSnapshot t_Snapshot LODRA_SIGNAL_SAFE_TLS;
// Set while the throw hook runs, so that an exception thrown inside it (a
// failed allocation while naming the class) is not captured over the first.
thread_local bool t_InThrowHook LODRA_SIGNAL_SAFE_TLS;

std::atomic<bool> g_CaptureOn{false};
std::atomic<THardwareFaultCallback> g_FaultCallback{nullptr};

// Copies a zero-terminated text into a fixed field, cut at a character
// boundary when it does not fit. Async-signal-safe.
template <size_t N> void CopyText(char (&Dst)[N], const char* Src) {
    size_t n = 0;
    while (Src[n] != '\0' && n < N - 1)
        ++n;
    if (Src[n] != '\0') {
        // Cut: do not leave the first bytes of a UTF-8 sequence behind.
        while (n > 0 && (static_cast<unsigned char>(Src[n]) & 0xC0) == 0x80)
            --n;
    }
    std::memcpy(Dst, Src, n);
    Dst[n] = '\0';
}

void FillContext(TSnapshotContext& C, const mcontext_t& M) {
    const greg_t* g = M.gregs;
    auto r = [g](int i) { return static_cast<uint64_t>(g[i]); };
    C.Rax = r(REG_RAX);
    C.Rbx = r(REG_RBX);
    C.Rcx = r(REG_RCX);
    C.Rdx = r(REG_RDX);
    C.Rsi = r(REG_RSI);
    C.Rdi = r(REG_RDI);
    C.Rbp = r(REG_RBP);
    C.Rsp = r(REG_RSP);
    C.R8 = r(REG_R8);
    C.R9 = r(REG_R9);
    C.R10 = r(REG_R10);
    C.R11 = r(REG_R11);
    C.R12 = r(REG_R12);
    C.R13 = r(REG_R13);
    C.R14 = r(REG_R14);
    C.R15 = r(REG_R15);
    C.Rip = r(REG_RIP);
    C.EFlags = r(REG_EFL);
    C.CsGsFs = r(REG_CSGSFS);
    C.Err = r(REG_ERR);
    C.TrapNo = r(REG_TRAPNO);
    C.Cr2 = r(REG_CR2);
}

// Copies the return addresses from the one equal to First on (the frames
// before it are the capture's own); when First is not among them, Frames[0]
// is First and the rest is left out rather than guessed.
void StoreFrames(TExceptionSnapshot& S, void* const* Trace, int TraceCount, uint64_t First) {
    int start = -1;
    for (int i = 0; i < TraceCount; ++i) {
        if (reinterpret_cast<uint64_t>(Trace[i]) == First) {
            start = i;
            break;
        }
    }
    if (start < 0) {
        S.Frames[0] = First;
        S.FrameCount = 1;
        return;
    }
    int n = std::min(TraceCount - start, MaxSnapshotFrames);
    for (int i = 0; i < n; ++i)
        S.Frames[i] = reinterpret_cast<uint64_t>(Trace[start + i]);
    S.FrameCount = static_cast<uint32_t>(n);
}

// Frames of the capture itself at the top of a trace taken in the throw hook
// (CaptureThrow and __cxa_throw), or in the fault handler (the handler and the
// kernel's signal trampoline); room for them comes on top of the 50 kept.
constexpr int CaptureFrames = 4;

using TCxaThrow = void (*)(void*, void*, void (*)(void*));

TCxaThrow RealCxaThrow() {
    static const TCxaThrow real = reinterpret_cast<TCxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
    return real;
}

__attribute__((noinline)) void CaptureThrow(int LastError, void* Object, const std::type_info* Type,
                                            void* ReturnAddress, void* HookFrame) {
    TExceptionSnapshot& s = t_Snapshot;
    std::memset(&s, 0, sizeof s);
    s.LastError = static_cast<uint32_t>(LastError);
    s.ThreadId = Platform::GetCurrentThreadId();

    ucontext_t uc;
    if (getcontext(&uc) == 0) FillContext(s.Context, uc.uc_mcontext);
    // The hook's frame holds the throwing code's frame pointer and return
    // address; the stack pointer after the return lies just above them.
    auto* const* frame = static_cast<void* const*>(HookFrame);
    const auto ret = reinterpret_cast<uint64_t>(ReturnAddress);
    s.Context.Rip = ret;
    if (frame != nullptr && frame[1] == ReturnAddress) {
        s.Context.Rbp = reinterpret_cast<uint64_t>(frame[0]);
        s.Context.Rsp = reinterpret_cast<uint64_t>(frame + 2);
    }
    s.ExceptionAddress = ret;

    void* trace[MaxSnapshotFrames + CaptureFrames];
    StoreFrames(s, trace, backtrace(trace, MaxSnapshotFrames + CaptureFrames), ret);

    if (Type == nullptr) return;
    void* adjusted = Object;
    // The run-time's own catch test: true, with the pointer adjusted to the
    // base, when the thrown type is a std::exception.
    if (!typeid(std::exception).__do_catch(Type, &adjusted, 1)) return;
    const auto* e = static_cast<const std::exception*>(adjusted);
    CopyText(s.Message, e->what());
    try {
        CopyText(s.ClassName, Platform::ExceptionClassName(*e).c_str());
    } catch (...) {
        // Naming the class needs memory; the message alone has to do.
    }
}

// ---- hardware faults ----------------------------------------------------------

struct TFaultSignal {
    int Signal;
    const char* Name;
    const char* Description;
};

constexpr TFaultSignal FaultSignals[] = {
    {SIGSEGV, "SIGSEGV", "Access violation"},
    {SIGBUS, "SIGBUS", "Bus error"},
    {SIGFPE, "SIGFPE", "Arithmetic fault"},
    {SIGILL, "SIGILL", "Illegal instruction"},
};
constexpr int FaultSignalCount = sizeof(FaultSignals) / sizeof(FaultSignals[0]);

std::mutex g_InstallLock;
bool g_Installed = false;
struct sigaction g_PreviousActions[FaultSignalCount];
// The alternate stack of the installing thread (a stack overflow needs a
// stack of its own to be handled). Kept to the end of the process: the thread
// may still be using it after an uninstall on another thread.
void* g_AltStack = nullptr;
constexpr size_t AltStackSize = 64 * 1024;

// Appends Text at Pos in Buf (size N, always zero-terminated). Async-signal-safe.
template <size_t N> void Append(char (&Buf)[N], size_t& Pos, const char* Text) {
    while (*Text != '\0' && Pos < N - 1)
        Buf[Pos++] = *Text++;
    Buf[Pos] = '\0';
}

template <size_t N> void AppendHex(char (&Buf)[N], size_t& Pos, uint64_t Value) {
    static const char digits[] = "0123456789ABCDEF";
    char text[17];
    for (int i = 15; i >= 0; --i) {
        text[i] = digits[Value & 0xF];
        Value >>= 4;
    }
    text[16] = '\0';
    Append(Buf, Pos, text);
}

// ---- the fault record ------------------------------------------------------------
//
// Everything below up to FaultHandler runs in the signal handler: fixed
// buffers, system calls that are async-signal-safe, and loops of our own in
// place of the string functions.

constexpr size_t RecordPathSize = PATH_MAX;
constexpr size_t RecordNameSize = NAME_MAX + 1;
constexpr size_t ModulePathSize = RecordPathSize;
constexpr const char* RecordTempSuffix = ".tmp";
constexpr const char* ProcMaps = "/proc/self/maps";
constexpr mode_t RecordFolderMode = 0700;
constexpr mode_t RecordFileMode = 0600;
// How long a second faulting thread gives the first to finish its record,
// which ends the process, before it ends the process itself.
constexpr int SecondFaultWaitSteps = 200;
constexpr long SecondFaultWaitStepNs = 10 * 1000 * 1000;

// Set under g_InstallLock outside any handler; read by the handler.
char g_RecordFolder[RecordPathSize];     // with its trailing "/"; empty: no records
char g_RecordFolderBare[RecordPathSize]; // the same without it, for mkdir
char g_ProgramPath[RecordPathSize];
char g_ProgramName[RecordNameSize];
std::atomic<bool> g_RecordOn{false};
bool g_RecordFolderChosen = false; // guarded by g_InstallLock

// The buffers of the record; only the thread that took g_RecordBusy uses them.
std::atomic<bool> g_RecordBusy{false};
char g_RecordFile[RecordPathSize + RecordNameSize + 32];
char g_RecordTempFile[sizeof g_RecordFile + 8];
char g_MapsChunk[4096];
char g_MapsLine[RecordPathSize + 128];
char g_CurrentPath[ModulePathSize];
struct TRecordModule {
    uint64_t Base;
    uint64_t End;
    char Path[ModulePathSize];
};
TRecordModule g_RecordModules[MaxSnapshotFrames];
int g_FrameModules[MaxSnapshotFrames];

size_t SafeLength(const char* S) {
    size_t n = 0;
    while (S[n] != '\0')
        ++n;
    return n;
}

bool SafeEqual(const char* A, const char* B) {
    while (*A != '\0' && *A == *B) {
        ++A;
        ++B;
    }
    return *A == *B;
}

// Copies at most Size - 1 bytes and terminates.
void SafeCopy(char* Dst, size_t Size, const char* Src) {
    size_t n = 0;
    while (Src[n] != '\0' && n + 1 < Size) {
        Dst[n] = Src[n];
        ++n;
    }
    Dst[n] = '\0';
}

bool SafeWriteAll(int Fd, const char* Data, size_t Size) {
    while (Size > 0) {
        const ssize_t n = write(Fd, Data, Size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        Data += n;
        Size -= static_cast<size_t>(n);
    }
    return true;
}

// A line-by-line writer over a small buffer of its own.
class TRecordWriter {
public:
    explicit TRecordWriter(int Fd) : FFd(Fd) {}
    TRecordWriter(const TRecordWriter&) = delete;
    TRecordWriter& operator=(const TRecordWriter&) = delete;

    // A text field: a line break inside it would start a new item.
    TRecordWriter& Text(const char* S) {
        for (; *S != '\0'; ++S)
            Put(*S == '\n' || *S == '\r' ? '?' : *S);
        return *this;
    }
    TRecordWriter& Hex(uint64_t V) {
        static const char digits[] = "0123456789ABCDEF";
        for (int shift = 60; shift >= 0; shift -= 4)
            Put(digits[(V >> shift) & 0xF]);
        return *this;
    }
    TRecordWriter& Dec(int64_t V) {
        char text[24];
        int n = 0;
        uint64_t u = V < 0 ? 0 - static_cast<uint64_t>(V) : static_cast<uint64_t>(V);
        do {
            text[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (V < 0) Put('-');
        while (n > 0)
            Put(text[--n]);
        return *this;
    }
    TRecordWriter& Blank() {
        Put(' ');
        return *this;
    }
    void EndLine() { Put('\n'); }
    bool Flush() {
        if (FLen > 0 && !SafeWriteAll(FFd, FBuf, FLen)) FOk = false;
        FLen = 0;
        return FOk;
    }

private:
    void Put(char C) {
        if (FLen == sizeof FBuf) Flush();
        FBuf[FLen++] = C;
    }

    const int FFd;
    char FBuf[512];
    size_t FLen = 0;
    bool FOk = true;
};

// Reads a hexadecimal number up to the first character that is not a digit.
const char* ParseHex(const char* P, uint64_t& Value) {
    Value = 0;
    for (;; ++P) {
        int d;
        if (*P >= '0' && *P <= '9')
            d = *P - '0';
        else if (*P >= 'a' && *P <= 'f')
            d = *P - 'a' + 10;
        else if (*P >= 'A' && *P <= 'F')
            d = *P - 'A' + 10;
        else
            return P;
        Value = Value * 16 + static_cast<uint64_t>(d);
    }
}

const char* SkipField(const char* P) {
    while (*P != '\0' && *P != ' ')
        ++P;
    while (*P == ' ')
        ++P;
    return P;
}

// "start-end perms offset dev inode   path": the range, the file offset and
// the path (empty for an anonymous mapping).
bool ParseMapsLine(const char* Line, uint64_t& Start, uint64_t& End, uint64_t& Offset, const char*& Path) {
    const char* p = ParseHex(Line, Start);
    if (*p != '-') return false;
    p = ParseHex(p + 1, End);
    if (*p != ' ') return false;
    p = SkipField(p + 1); // perms
    p = ParseHex(p, Offset);
    if (*p != ' ') return false;
    p = SkipField(SkipField(p + 1)); // dev, inode
    Path = p;
    return true;
}

// Finds the module of each frame in /proc/self/maps. A module is the run of
// mappings of one file: its base is where the mapping of file offset 0 lies
// (the start less the offset, should that mapping be missing), its end that
// of the last mapping of the run. Returns the number of modules found.
int FindFrameModules(const TExceptionSnapshot& S) {
    const int frames = static_cast<int>(S.FrameCount < MaxSnapshotFrames ? S.FrameCount : MaxSnapshotFrames);
    for (int i = 0; i < frames; ++i)
        g_FrameModules[i] = -1;
    int modules = 0;
    const int fd = open(ProcMaps, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;

    uint64_t currentBase = 0;
    int currentModule = -1; // the current file's entry once a frame lies in it
    g_CurrentPath[0] = '\0';
    auto onLine = [&](const char* Line) {
        uint64_t start, end, offset;
        const char* path;
        if (!ParseMapsLine(Line, start, end, offset, path)) return;
        if (path[0] == '\0') return; // anonymous memory belongs to no module
        if (offset == 0 || !SafeEqual(path, g_CurrentPath)) {
            SafeCopy(g_CurrentPath, sizeof g_CurrentPath, path);
            currentBase = start - offset;
            currentModule = -1;
        }
        if (currentModule >= 0) g_RecordModules[currentModule].End = end;
        for (int i = 0; i < frames; ++i) {
            if (g_FrameModules[i] >= 0 || S.Frames[i] < start || S.Frames[i] >= end) continue;
            if (currentModule < 0) {
                if (modules == MaxSnapshotFrames) return;
                currentModule = modules++;
                TRecordModule& m = g_RecordModules[currentModule];
                m.Base = currentBase;
                m.End = end;
                SafeCopy(m.Path, sizeof m.Path, g_CurrentPath);
            }
            g_FrameModules[i] = currentModule;
        }
    };

    size_t lineLen = 0;
    for (;;) {
        const ssize_t n = read(fd, g_MapsChunk, sizeof g_MapsChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = g_MapsChunk[i];
            if (c == '\n') {
                g_MapsLine[lineLen] = '\0';
                onLine(g_MapsLine);
                lineLen = 0;
            } else if (lineLen + 1 < sizeof g_MapsLine) {
                g_MapsLine[lineLen++] = c; // an overlong path is cut
            }
        }
    }
    if (lineLen > 0) {
        g_MapsLine[lineLen] = '\0';
        onLine(g_MapsLine);
    }
    close(fd);
    return modules;
}

// "<folder><program>-<pid>.fault" into Buffer; false when it does not fit.
bool RecordFileName(char* Buffer, size_t Size, const char* Folder, const char* Program, int64_t Pid) {
    char pid[24];
    int n = 0;
    uint64_t u = Pid < 0 ? 0 : static_cast<uint64_t>(Pid);
    do {
        pid[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    size_t pos = 0;
    auto add = [&](const char* Text) {
        for (; *Text != '\0'; ++Text) {
            if (pos + 1 >= Size) return false;
            Buffer[pos++] = *Text;
        }
        return true;
    };
    bool ok = add(Folder) && add(Program) && add("-");
    while (ok && n > 0) {
        if (pos + 1 >= Size)
            ok = false;
        else
            Buffer[pos++] = pid[--n];
    }
    ok = ok && add(FaultRecordExtension);
    Buffer[ok ? pos : 0] = '\0';
    return ok;
}

void WriteFaultRecord(const TExceptionSnapshot& S, const siginfo_t* Info, const char* SignalName) {
    const pid_t pid = getpid();
    if (!RecordFileName(g_RecordFile, sizeof g_RecordFile, g_RecordFolder, g_ProgramName, pid)) return;
    SafeCopy(g_RecordTempFile, sizeof g_RecordTempFile, g_RecordFile);
    const size_t len = SafeLength(g_RecordTempFile);
    SafeCopy(g_RecordTempFile + len, sizeof g_RecordTempFile - len, RecordTempSuffix);

    // The folder may exist already.
    mkdir(g_RecordFolderBare, RecordFolderMode);

    const int fd = open(g_RecordTempFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, RecordFileMode);
    if (fd < 0) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);

    TRecordWriter w(fd);
    w.Text("LodraFaultRecord 1").EndLine();
    w.Text("Program ").Text(g_ProgramPath).EndLine();
    w.Text("Process ").Dec(pid).EndLine();
    w.Text("Thread ").Dec(S.ThreadId).EndLine();
    w.Text("Time ").Dec(now.tv_sec).EndLine();
    w.Text("Signal ").Dec(S.Signal).Blank().Text(SignalName).EndLine();
    w.Text("Code ").Dec(Info != nullptr ? Info->si_code : 0).EndLine();
    w.Text("LastError ").Dec(S.LastError).EndLine();
    w.Text("FaultAddress ").Hex(S.FaultAddress).EndLine();
    w.Text("Address ").Hex(S.ExceptionAddress).EndLine();
    w.Text("Message ").Text(S.Message).EndLine();
    // What is known so far reaches the file before the modules are looked up.
    w.Flush();

    const int modules = FindFrameModules(S);
    const uint32_t frames = S.FrameCount < MaxSnapshotFrames ? S.FrameCount : MaxSnapshotFrames;
    for (uint32_t i = 0; i < frames; ++i) {
        w.Text("Frame ").Hex(S.Frames[i]).Blank();
        if (g_FrameModules[i] >= 0)
            w.Dec(g_FrameModules[i]);
        else
            w.Text("-");
        w.EndLine();
    }
    for (int i = 0; i < modules; ++i) {
        const TRecordModule& m = g_RecordModules[i];
        w.Text("Module ")
            .Dec(i)
            .Blank()
            .Hex(m.Base)
            .Blank()
            .Hex(m.End - m.Base)
            .Blank()
            .Text(m.Path)
            .EndLine();
    }
    w.Text("End").EndLine();
    const bool ok = w.Flush();
    close(fd);
    if (ok) rename(g_RecordTempFile, g_RecordFile);
}

void FaultHandler(int Signal, siginfo_t* Info, void* Context) {
    const int lastError = errno;
    TExceptionSnapshot& s = t_Snapshot;
    std::memset(&s, 0, sizeof s);
    s.LastError = static_cast<uint32_t>(lastError);
    s.ThreadId = static_cast<uint32_t>(syscall(SYS_gettid));
    s.Signal = Signal;
    s.FaultAddress = reinterpret_cast<uint64_t>(Info != nullptr ? Info->si_addr : nullptr);
    if (Context != nullptr) FillContext(s.Context, static_cast<const ucontext_t*>(Context)->uc_mcontext);
    s.ExceptionAddress = s.Context.Rip;

    // backtrace is not on the async-signal-safe list only for its first call,
    // which loads the unwinder (dlopen, malloc); InstallExceptionCapture made
    // that call. From then on the walk allocates nothing and takes no lock:
    // the unwinder finds the unwind tables through the loader's lock-free
    // _dl_find_object.
    void* trace[MaxSnapshotFrames + CaptureFrames];
    StoreFrames(s, trace, backtrace(trace, MaxSnapshotFrames + CaptureFrames), s.ExceptionAddress);

    const TFaultSignal* fault = nullptr;
    for (const TFaultSignal& f : FaultSignals)
        if (f.Signal == Signal) fault = &f;
    size_t pos = 0;
    if (fault != nullptr) {
        CopyText(s.ClassName, fault->Name);
        Append(s.Message, pos, fault->Description);
    }
    Append(s.Message, pos, " at address ");
    AppendHex(s.Message, pos, s.ExceptionAddress);
    Append(s.Message, pos, ", fault address ");
    AppendHex(s.Message, pos, s.FaultAddress);

    if (g_RecordOn.load()) {
        if (!g_RecordBusy.exchange(true)) {
            WriteFaultRecord(s, Info, fault != nullptr ? fault->Name : "");
        } else {
            // Another thread faulted first and is writing its record; the
            // end of its handler ends the process. Wait a little for that.
            const timespec step{0, SecondFaultWaitStepNs};
            for (int i = 0; i < SecondFaultWaitSteps; ++i)
                nanosleep(&step, nullptr);
        }
    }

    if (THardwareFaultCallback callback = g_FaultCallback.load()) callback(s);

    // C++ cannot go on past a fault: end by the default action. A faulting
    // instruction faults again on return; a signal sent by kill() or raise()
    // would not, hence the raise, which is delivered when the handler returns.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(Signal, &dfl, nullptr);
    raise(Signal);
}

void InstallAltStack() {
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0) Platform::RaiseLastOSError();
    if ((current.ss_flags & SS_DISABLE) == 0) return; // the thread has one already
    if (g_AltStack == nullptr) {
        void* mem = mmap(nullptr, AltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) Platform::RaiseLastOSError();
        g_AltStack = mem;
    }
    stack_t ss;
    std::memset(&ss, 0, sizeof ss);
    ss.ss_sp = g_AltStack;
    ss.ss_size = AltStackSize;
    if (sigaltstack(&ss, nullptr) != 0) Platform::RaiseLastOSError();
}

// ---- modules -------------------------------------------------------------------

std::string BaseName(const std::string& Path) {
    size_t slash = Path.rfind('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

int AddModule(dl_phdr_info* Info, size_t, void* Data) {
    auto& list = *static_cast<std::vector<TModuleEntry>*>(Data);
    uint64_t low = UINT64_MAX, high = 0;
    for (int i = 0; i < Info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = Info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        low = std::min<uint64_t>(low, ph.p_vaddr);
        high = std::max<uint64_t>(high, ph.p_vaddr + ph.p_memsz);
    }
    if (low >= high) return 0;
    TModuleEntry m;
    m.Base = Info->dlpi_addr + low;
    m.Size = high - low;
    const char* name = Info->dlpi_name;
    // The program itself comes without a name.
    m.Name = (name != nullptr && name[0] != '\0') ? BaseName(name) : BaseName(Platform::ExecutablePath());
    list.push_back(std::move(m));
    return 0;
}

std::vector<TModuleEntry> LoadedModules() {
    std::vector<TModuleEntry> list;
    dl_iterate_phdr(AddModule, &list);
    return list;
}

// The module whose range, both ends included, holds Address; searched from
// the last module. -1 when none does.
int FindModule(const std::vector<TModuleEntry>& Modules, uint64_t Address) {
    for (int i = static_cast<int>(Modules.size()) - 1; i >= 0; --i) {
        const TModuleEntry& m = Modules[static_cast<size_t>(i)];
        if (Address >= m.Base && Address <= m.Base + m.Size) return i;
    }
    return -1;
}

// Called with g_InstallLock held.
void SetFaultRecordFolderLocked(const std::string& Folder) {
    g_RecordOn.store(false);
    g_RecordFolderChosen = true;
    std::string folder = Folder;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    const std::string program = Platform::ExecutablePath();
    const std::string name = BaseName(program);
    // A folder or name that does not fit the handler's buffers leaves no records.
    if (folder.empty() || folder.size() >= sizeof g_RecordFolder || program.size() >= sizeof g_ProgramPath ||
        name.empty() || name.size() >= sizeof g_ProgramName) {
        g_RecordFolder[0] = '\0';
        return;
    }
    SafeCopy(g_RecordFolder, sizeof g_RecordFolder, folder.c_str());
    SafeCopy(g_RecordFolderBare, sizeof g_RecordFolderBare, folder.substr(0, folder.size() - 1).c_str());
    SafeCopy(g_ProgramPath, sizeof g_ProgramPath, program.c_str());
    SafeCopy(g_ProgramName, sizeof g_ProgramName, name.c_str());
    g_RecordOn.store(true);
}

// ---- crash reporter ------------------------------------------------------------

// The descriptor numbers under which the reporter gets its event and its report.
constexpr int ReporterEventFd = 3;
constexpr int ReporterReportFd = 4;

std::atomic<bool> g_ReportBusy{false};
std::mutex g_ReportStateLock; // guards the three below
bool g_HasReported = false;
uint64_t g_LastReportTick = 0;
std::vector<pid_t> g_Unreaped;

void ReapReporters() {
    auto gone = [](pid_t pid) {
        pid_t r = waitpid(pid, nullptr, WNOHANG);
        return r == pid || (r < 0 && errno != EINTR);
    };
    g_Unreaped.erase(std::remove_if(g_Unreaped.begin(), g_Unreaped.end(), gone), g_Unreaped.end());
}

bool IsRegularFile(const std::string& Path) {
    struct stat st;
    return stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ReplaceBars(std::string Text) {
    std::replace(Text.begin(), Text.end(), '|', ' ');
    return Text;
}

uint64_t MonotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Waits until Fd is readable or closed by its writers, at most WaitMs.
void WaitForReporter(int Fd, uint32_t WaitMs) {
    const uint64_t deadline = MonotonicMs() + WaitMs;
    for (;;) {
        uint64_t now = MonotonicMs();
        if (now >= deadline) return;
        pollfd p{Fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(std::min<uint64_t>(deadline - now, INT32_MAX)));
        if (r > 0) return;
        if (r < 0 && errno != EINTR) return;
    }
}

class TFdCloser {
public:
    explicit TFdCloser(int& Fd) : FFd(Fd) {}
    ~TFdCloser() {
        if (FFd >= 0) close(FFd);
        FFd = -1;
    }
    TFdCloser(const TFdCloser&) = delete;
    TFdCloser& operator=(const TFdCloser&) = delete;

private:
    int& FFd;
};

// Moves Fd to a number of at least Lowest (close-on-exec), so that the
// spawn's dup2 onto the reporter's fixed numbers never clobbers it.
bool MoveFdAtLeast(int& Fd, int Lowest) {
    if (Fd >= Lowest) return true;
    const int moved = fcntl(Fd, F_DUPFD_CLOEXEC, Lowest);
    if (moved < 0) return false;
    close(Fd);
    Fd = moved;
    return true;
}

// An anonymous file of this process holding Text, positioned at its start;
// -1 when it cannot be made. Nobody but this user's processes can open it.
int ReportTextFile(const std::string& Text) {
    const int fd = memfd_create("lodra-crash-report", MFD_CLOEXEC);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < Text.size()) {
        const ssize_t n = write(fd, Text.data() + done, Text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void RunReporter(const std::string& Reporter, uint64_t ExceptAddr, uint64_t Frame, const std::string& Message,
                 const std::string& ClassName, uint32_t WaitMs) {
    // The exception's texts go in a file only the reporter is handed: a
    // command line is readable by every local user, and messages carry
    // names, paths and sometimes what a user typed.
    int reportFd = ReportTextFile(ClassName + ReporterTextSeparator + Message);
    if (reportFd < 0) {
        WriteLog("CrashReporter not started: " + Platform::SysErrorMessage(errno));
        return;
    }
    TFdCloser closeReport(reportFd);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        WriteLog("CrashReporter not started: " + Platform::SysErrorMessage(errno));
        return;
    }
    int readEnd = fds[0], writeEnd = fds[1];
    TFdCloser closeRead(readEnd), closeWrite(writeEnd);
    // dup2 onto the same number would keep close-on-exec set.
    if (!MoveFdAtLeast(writeEnd, ReporterReportFd + 1) || !MoveFdAtLeast(reportFd, ReporterReportFd + 1)) {
        WriteLog("CrashReporter not started: " + Platform::SysErrorMessage(errno));
        return;
    }

    std::vector<std::string> args = {Reporter,
                                     "--pid",
                                     std::to_string(getpid()),
                                     "--address",
                                     Platform::IntToHex(ExceptAddr, 16),
                                     "--frame",
                                     Platform::IntToHex(Frame, 16),
                                     "--report-fd",
                                     std::to_string(ReporterReportFd),
                                     "--event-fd",
                                     std::to_string(ReporterEventFd)};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Only the event and the report cross over: dup2 leaves the new
    // descriptors open across exec.
    posix_spawn_file_actions_adddup2(&actions, writeEnd, ReporterEventFd);
    posix_spawn_file_actions_adddup2(&actions, reportFd, ReporterReportFd);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, Reporter.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Our copy of the write end goes now, so that the reporter closing its
    // copy (or ending) wakes the wait.
    close(writeEnd);
    writeEnd = -1;
    if (rc != 0) {
        WriteLog("CrashReporter not started: " + Platform::SysErrorMessage(rc));
        return;
    }

    WaitForReporter(readEnd, WaitMs);

    std::lock_guard<std::mutex> lock(g_ReportStateLock);
    g_Unreaped.push_back(pid);
    ReapReporters();
}

} // namespace

// The throw hook: every C++ throw of the process comes here first (the
// program's definition takes the place of the run-time library's, also for
// throws inside shared libraries), is snapshotted and handed on.
//
// The type is taken as void*, as the compiler declares the function itself.
extern "C" [[noreturn]] __attribute__((noinline)) void __cxa_throw(void* Object, void* Type,
                                                                   void (*Destructor)(void*)) {
    if (g_CaptureOn.load(std::memory_order_relaxed) && !t_InThrowHook) {
        const int lastError = errno;
        t_InThrowHook = true;
        CaptureThrow(lastError, Object, static_cast<const std::type_info*>(Type), __builtin_return_address(0),
                     __builtin_frame_address(0));
        t_InThrowHook = false;
        errno = lastError;
    }
    TCxaThrow real = RealCxaThrow();
    if (real == nullptr) std::abort();
#ifdef LODRA_ASAN
    __asan_handle_no_return();
#endif
    real(Object, Type, Destructor);
    std::abort(); // the real one never returns
}

void InstallExceptionCapture() {
    std::lock_guard<std::mutex> lock(g_InstallLock);
    if (g_Installed) return;
    if (RealCxaThrow() == nullptr) throw Platform::EOSError("__cxa_throw not found", ENOSYS);
    // backtrace loads the unwinder on its first call; that must not happen in a signal handler.
    void* warmUp[2];
    backtrace(warmUp, 2);
    InstallAltStack();

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = FaultHandler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < FaultSignalCount; ++i) {
        if (sigaction(FaultSignals[i].Signal, &sa, &g_PreviousActions[i]) != 0) {
            const int err = errno;
            for (int j = 0; j < i; ++j)
                sigaction(FaultSignals[j].Signal, &g_PreviousActions[j], nullptr);
            Platform::RaiseLastOSError(err);
        }
    }
    if (!g_RecordFolderChosen) {
        try {
            SetFaultRecordFolderLocked(Platform::ProgramDataDir() + FaultRecordFolderName + "/");
        } catch (const std::exception& e) {
            // Without a folder the faults are still snapshotted; they only leave no record.
            SetFaultRecordFolderLocked("");
            WriteLog(std::string("Fault records are not written: ") + e.what());
        }
    }
    g_Installed = true;
    g_CaptureOn.store(true);
}

void UninstallExceptionCapture() {
    std::lock_guard<std::mutex> lock(g_InstallLock);
    if (!g_Installed) return;
    g_CaptureOn.store(false);
    for (int i = 0; i < FaultSignalCount; ++i) {
        // A handler installed over ours since stays where it is.
        struct sigaction current;
        if (sigaction(FaultSignals[i].Signal, nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == FaultHandler)
            sigaction(FaultSignals[i].Signal, &g_PreviousActions[i], nullptr);
    }
    g_Installed = false;
}

bool ExceptionCaptureInstalled() {
    std::lock_guard<std::mutex> lock(g_InstallLock);
    return g_Installed;
}

void GetExceptionSnapshot(TExceptionSnapshot& Snapshot) {
    std::memcpy(&Snapshot, &t_Snapshot, sizeof Snapshot);
}

void SetHardwareFaultCallback(THardwareFaultCallback Callback) {
    g_FaultCallback.store(Callback);
}

namespace {

constexpr size_t MaxFaultRecordSize = 1024 * 1024;

bool ParseHexField(std::string_view Text, uint64_t& Value) {
    if (Text.empty()) return false;
    const auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), Value, 16);
    return ec == std::errc() && end == Text.data() + Text.size();
}

template <class T> bool ParseDecField(std::string_view Text, T& Value) {
    if (Text.empty()) return false;
    const auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    return ec == std::errc() && end == Text.data() + Text.size();
}

// The first blank-separated word of Rest, taken off it.
std::string_view TakeWord(std::string_view& Rest) {
    const size_t blank = Rest.find(' ');
    const std::string_view word = Rest.substr(0, blank);
    Rest = blank == std::string_view::npos ? std::string_view() : Rest.substr(blank + 1);
    return word;
}

} // namespace

void SetFaultRecordFolder(const std::string& Folder) {
    std::lock_guard<std::mutex> lock(g_InstallLock);
    SetFaultRecordFolderLocked(Folder);
}

std::string FaultRecordFolder() {
    std::lock_guard<std::mutex> lock(g_InstallLock);
    return g_RecordOn.load() ? std::string(g_RecordFolder) : std::string();
}

std::string FaultRecordFileName(int ProcessId) {
    std::lock_guard<std::mutex> lock(g_InstallLock);
    if (!g_RecordOn.load()) return std::string();
    char name[sizeof g_RecordFile];
    if (!RecordFileName(name, sizeof name, g_RecordFolder, g_ProgramName, ProcessId)) return std::string();
    return name;
}

bool ParseFaultRecord(std::string_view Text, TFaultRecord& Record) {
    Record = TFaultRecord();
    constexpr std::string_view Header = "LodraFaultRecord 1";
    std::vector<std::pair<int, TFaultModule>> modules; // as numbered in the record
    std::vector<int> frameModules;
    bool first = true;
    while (!Text.empty()) {
        const size_t eol = Text.find('\n');
        std::string_view line = Text.substr(0, eol);
        Text = eol == std::string_view::npos ? std::string_view() : Text.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            if (line != Header) return false;
            first = false;
            continue;
        }
        std::string_view rest = line;
        const std::string_view key = TakeWord(rest);
        if (key == "Program") {
            Record.Program = std::string(rest);
        } else if (key == "Process") {
            ParseDecField(rest, Record.ProcessId);
        } else if (key == "Thread") {
            ParseDecField(rest, Record.ThreadId);
        } else if (key == "Time") {
            ParseDecField(rest, Record.Time);
        } else if (key == "Signal") {
            if (ParseDecField(TakeWord(rest), Record.Signal)) Record.SignalName = std::string(rest);
        } else if (key == "Code") {
            ParseDecField(rest, Record.Code);
        } else if (key == "LastError") {
            ParseDecField(rest, Record.LastError);
        } else if (key == "FaultAddress") {
            ParseHexField(rest, Record.FaultAddress);
        } else if (key == "Address") {
            ParseHexField(rest, Record.Address);
        } else if (key == "Message") {
            Record.Message = std::string(rest);
        } else if (key == "Frame") {
            TFaultFrame f;
            if (!ParseHexField(TakeWord(rest), f.Address)) continue;
            int module = -1;
            if (rest != "-" && !ParseDecField(rest, module)) continue;
            Record.Frames.push_back(f);
            frameModules.push_back(module);
        } else if (key == "Module") {
            int index = -1;
            TFaultModule m;
            if (!ParseDecField(TakeWord(rest), index) || !ParseHexField(TakeWord(rest), m.Base) ||
                !ParseHexField(TakeWord(rest), m.Size))
                continue;
            m.Path = std::string(rest);
            modules.emplace_back(index, std::move(m));
        } else if (key == "End") {
            Record.Complete = true;
            break;
        }
    }
    if (first) return false;
    // Frames name modules by their number in the record; here by their position.
    for (size_t i = 0; i < Record.Frames.size(); ++i) {
        for (size_t m = 0; m < modules.size(); ++m) {
            if (frameModules[i] >= 0 && modules[m].first == frameModules[i]) {
                Record.Frames[i].Module = static_cast<int>(m);
                break;
            }
        }
    }
    for (auto& m : modules)
        Record.Modules.push_back(std::move(m.second));
    return true;
}

bool ReadFaultRecord(const std::string& FileName, TFaultRecord& Record) {
    Record = TFaultRecord();
    std::ifstream in(FileName, std::ios::binary);
    if (!in) return false;
    // A record holds at most 50 frames and 50 module paths; anything much
    // bigger under a record's name is not one.
    std::string text(MaxFaultRecordSize + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad() || static_cast<size_t>(in.gcount()) > MaxFaultRecordSize) return false;
    text.resize(static_cast<size_t>(in.gcount()));
    return ParseFaultRecord(text, Record);
}

void GetSnapshotModules(const TExceptionSnapshot& Snapshot, std::vector<TModuleEntry>& List) {
    std::vector<TModuleEntry> modules = LoadedModules();
    const uint32_t count = std::min<uint32_t>(Snapshot.FrameCount, MaxSnapshotFrames);
    for (uint32_t i = 0; i < count && !modules.empty(); ++i) {
        int m = FindModule(modules, Snapshot.Frames[i]);
        if (m < 0) continue;
        List.push_back(std::move(modules[static_cast<size_t>(m)]));
        modules.erase(modules.begin() + m);
    }
}

bool MakeAddressesRelative(const uint64_t* Src, uint64_t* Dst, int Count) {
    if (Count <= 0 || Src == nullptr || Dst == nullptr) return false;
    std::memmove(Dst, Src, static_cast<size_t>(Count) * sizeof(uint64_t));
    const std::vector<TModuleEntry> modules = LoadedModules();
    for (int i = 0; i < Count; ++i) {
        int m = FindModule(modules, Dst[i]);
        if (m >= 0) Dst[i] -= modules[static_cast<size_t>(m)].Base;
    }
    return true;
}

void ReportException(uint64_t ExceptAddr, uint64_t Frame, const std::string& Message,
                     const std::string& ClassName, uint32_t WaitMs) {
    try {
        const std::string reporter =
            Platform::ProgramDir() + Platform::NativeProgramName("CrashReporter.exe");
        if (!IsRegularFile(reporter)) return;
        const std::string className = ReplaceBars(ClassName);
        const std::string message = ReplaceBars(Message);

        if (g_ReportBusy.exchange(true)) {
            WriteLog("CrashReporter suppressed, another report is running: " + className + ": " + message);
            return;
        }
        struct TBusyRelease {
            ~TBusyRelease() { g_ReportBusy.store(false); }
        } release;
        {
            std::lock_guard<std::mutex> lock(g_ReportStateLock);
            ReapReporters();
            // 64-bit ticks: the 32-bit comparison fails when the last report lies more than 2^31 ms back.
            const uint64_t now = Platform::GetTickCount64();
            if (g_HasReported && now - g_LastReportTick < CrashReporterIntervalMs) {
                WriteLog("CrashReporter suppressed, less than a minute since the last report: " + className +
                         ": " + message);
                return;
            }
            g_HasReported = true;
            g_LastReportTick = now;
        }
        RunReporter(reporter, ExceptAddr, Frame, message, className, WaitMs);
    } catch (...) {
        // Called from exception handlers: nothing may escape.
    }
}

void ReportException(const std::exception& E) {
    try {
        TExceptionSnapshot s;
        GetExceptionSnapshot(s);
        ReportException(s.ExceptionAddress, s.Context.Rbp, E.what(), Platform::ExceptionClassName(E));
    } catch (...) {
    }
}

void ResetCrashReporterLimitForTesting() {
    std::lock_guard<std::mutex> lock(g_ReportStateLock);
    g_HasReported = false;
    g_LastReportTick = 0;
}

void QXAssert(bool Condition, const std::string& Message) {
    if (!Condition) throw Platform::EAssertionFailed(Message);
}

#undef LODRA_SIGNAL_SAFE_TLS
#undef LODRA_ASAN
