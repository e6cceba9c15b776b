// The exception capture: every C++ exception is snapshotted where it is
// thrown (CPU registers, thread, last error, return addresses), before any
// handler runs, so that a last-chance handler can write a crash record with
// the real failure point. Hardware faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL)
// are snapshotted in their signal handler, written to a fault record, handed
// to an optional callback, and then end the process by their default action.
//
// Each thread keeps its own snapshot: an exception on one thread never
// overwrites what another thread's handler is about to read.
//
// The capture is off until InstallExceptionCapture(). Programs call it from
// a static initialiser of their main unit (so that it is active before main
// runs, as early as the log) or first thing in main; tests call it themselves.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

constexpr int MaxSnapshotFrames = 50;
constexpr int SnapshotClassNameSize = 128; // bytes, terminating zero included
constexpr int SnapshotMessageSize = 512;

// The x86_64 registers of the failure point, each stored as 64 bits.
//
// For a hardware fault they are the faulting instruction's, from the signal
// context. For a C++ exception they are taken inside the throw hook: Rip,
// Rsp and Rbp are those of the throwing code at its call of the throw (the
// return address, the stack pointer after the return and the caller's frame
// pointer); the others are the hook's own values at that moment.
struct TSnapshotContext {
    uint64_t Rax, Rbx, Rcx, Rdx, Rsi, Rdi, Rbp, Rsp;
    uint64_t R8, R9, R10, R11, R12, R13, R14, R15;
    uint64_t Rip, EFlags;
    uint64_t CsGsFs; // segment selectors as the kernel packs them (faults only)
    uint64_t Err;    // the processor's error code (faults only)
    uint64_t TrapNo; // the processor's trap number (faults only)
    uint64_t Cr2;    // the page-fault address (faults only)
};

// Plain data throughout, so that the signal handler can fill it and a copy is
// a plain copy. A thread that has seen no exception has a snapshot of zeros.
struct TExceptionSnapshot {
    uint32_t LastError; // errno at the capture
    uint32_t ThreadId;  // kernel thread id of the thread that raised
    TSnapshotContext Context;
    uint64_t ExceptionAddress;          // return address into the throwing code, or the faulting instruction
    uint32_t FrameCount;                // valid entries of Frames
    uint64_t Frames[MaxSnapshotFrames]; // return addresses, innermost first (Frames[0] is the raise)
    int32_t Signal;                     // 0 for a C++ exception, else the signal number
    uint64_t FaultAddress;              // the address a hardware fault was about (si_addr)
    char ClassName[SnapshotClassNameSize]; // UTF-8, zero-terminated, cut when longer
    char Message[SnapshotMessageSize];     // what() of a std::exception; a fault's description
};

// Idempotent. Install turns the C++ capture on, installs the fault handlers
// (on an alternate signal stack for the calling thread) and loads what the
// stack walk needs. Uninstall turns the capture off and gives the signals
// back the actions they had before. Install raises EOSError when a handler
// cannot be installed.
void InstallExceptionCapture();
void UninstallExceptionCapture();
bool ExceptionCaptureInstalled();

// The calling thread's most recent snapshot.
void GetExceptionSnapshot(TExceptionSnapshot& Snapshot);

// Called in the signal handler of a hardware fault with the faulting thread's
// snapshot, after the fault record is written and before the process ends.
// It runs in signal context: only async-signal-safe calls (write, _exit, ...)
// belong in it. nullptr removes it.
using THardwareFaultCallback = void (*)(const TExceptionSnapshot&);
void SetHardwareFaultCallback(THardwareFaultCallback Callback);

// ---- fault records ----------------------------------------------------------------
//
// A process that dies of a hardware fault leaves a fault record, the file
// "<folder><program>-<pid>.fault": the signal, the faulting and the fault
// address, the raw return addresses and the base of each module that holds
// one of them. The signal handler writes it with async-signal-safe calls
// only (fixed buffers, open/read/write/rename, no allocation, no lock, no
// stdio), reading the modules from /proc/self/maps, into "<file>.tmp", which
// it renames when the record is whole. Nothing is resolved there: a reader
// turns the addresses into module offsets and names later, through the map
// file beside the program (see uCrashRecord).
//
// The record is text, one item a line, numbers in hexadecimal (16 digits)
// unless said otherwise:
//   LodraFaultRecord 1
//   Program <path of the executable>
//   Process <pid, decimal>
//   Thread <kernel thread id, decimal>
//   Time <seconds since 1970-01-01 UTC, decimal>
//   Signal <number, decimal> <name>
//   Code <si_code, decimal>
//   LastError <errno, decimal>
//   FaultAddress <address the fault was about>
//   Address <faulting instruction>
//   Message <the snapshot's message>
//   Frame <return address> <module index, decimal, or "-">   innermost first
//   Module <index, decimal> <base> <size> <path>
//   End
constexpr const char* FaultRecordFolderName = "CrashRecords";
constexpr const char* FaultRecordExtension = ".fault";

// Where the records go, with a trailing "/"; "" writes none. Until set,
// InstallExceptionCapture chooses the program data folder's
// FaultRecordFolderName. The folder is made when a record is written.
void SetFaultRecordFolder(const std::string& Folder);
std::string FaultRecordFolder();
// "<folder><program>-<pid>.fault" of this program in the current folder.
std::string FaultRecordFileName(int ProcessId);

struct TFaultFrame {
    uint64_t Address = 0;
    int Module = -1; // index into the record's modules, -1 when in none
};

struct TFaultModule {
    uint64_t Base = 0; // load address of the module's first mapped byte (offset 0 of its file)
    uint64_t Size = 0; // from the base to the end of its last mapping
    std::string Path;
};

struct TFaultRecord {
    std::string Program;
    uint32_t ProcessId = 0;
    uint32_t ThreadId = 0;
    int64_t Time = 0;
    int Signal = 0;
    std::string SignalName;
    int Code = 0;
    uint32_t LastError = 0;
    uint64_t FaultAddress = 0;
    uint64_t Address = 0;
    std::string Message;
    std::vector<TFaultFrame> Frames;
    std::vector<TFaultModule> Modules;
    bool Complete = false; // the "End" line was there
};

// Reads a record; false when the text is not a fault record (its first
// line). Lines that do not read are passed over; a frame naming a module
// the record lacks gets -1.
bool ParseFaultRecord(std::string_view Text, TFaultRecord& Record);
// The same for a file; false also when it cannot be read or is far larger
// than a record can be.
bool ReadFaultRecord(const std::string& FileName, TFaultRecord& Record);

// A loaded module (the program or a shared library).
struct TModuleEntry {
    uint64_t Base = 0; // first byte of its lowest loaded segment
    uint64_t Size = 0; // span of its loaded segments
    std::string Name;  // file base name
};

// Appends to List, in the order of the frames, one entry for each loaded
// module that contains one of the snapshot's frame addresses (each module once).
void GetSnapshotModules(const TExceptionSnapshot& Snapshot, std::vector<TModuleEntry>& List);

// Copies Count addresses from Src to Dst (they may be the same array) and
// turns each into its offset from the base of the loaded module containing
// it; addresses outside every module stay. False when Count <= 0 or an array
// is missing.
bool MakeAddressesRelative(const uint64_t* Src, uint64_t* Dst, int Count);

// How long ReportException waits for the reporter to take the report, and the
// least time between two started reports.
constexpr uint32_t CrashReporterWaitMs = 5000;
constexpr uint32_t CrashReporterIntervalMs = 60000;
// Between the class name and the message in the reporter's report text.
constexpr const char* ReporterTextSeparator = "|";

// Hands an exception to the outside crash reporter, "CrashReporter" in the
// program folder, and waits up to WaitMs for it to take the report. Does
// nothing when the reporter is missing. One report runs at a time and at
// most one starts per CrashReporterIntervalMs; the others only go to the log.
// Never raises.
//
// The reporter is started with the arguments
//   --pid <pid> --address <hex> --frame <hex> --report-fd <fd> --event-fd <fd>
// and reads from the report descriptor, an anonymous file of this process,
// the text ClassName "|" Message (UTF-8, each with every "|" turned into a
// blank). The texts never go on its command line, which every local user
// can read. It signals that it has the report by writing a byte to the event
// descriptor or closing it.
void ReportException(uint64_t ExceptAddr, uint64_t Frame, const std::string& Message,
                     const std::string& ClassName, uint32_t WaitMs = CrashReporterWaitMs);
// The same for an exception just caught on the calling thread: the address
// and frame come from the thread's snapshot.
void ReportException(const std::exception& E);

// Forgets the reporter's rate limit (tests only).
void ResetCrashReporterLimitForTesting();

// Raises Platform::EAssertionFailed with Message when Condition is false.
void QXAssert(bool Condition, const std::string& Message);
