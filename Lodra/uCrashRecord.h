// The main client's crash record and exception report: an exception that
// reaches the application while it runs is turned, with its snapshot, into
// a compact binary record (class, message, return addresses, last error,
// system version, the modules the addresses lie in) and then into a readable
// report, each address resolved through the program's map file where it
// lies in the program and named by its module where it lies in another. The
// report reaches the user through a presenter on the main thread. Records
// that hardware faults left behind are reported the same way, at a later start.
//
// Record layout (little-endian; short strings are a length byte and that
// many bytes of 8-bit (GBK) text):
//   address count N           1
//   return addresses          8 x N, absolute
//   class name                short string, at most CrashClassNameMax bytes
//   message                   short string, at most CrashMessageMax bytes
//   last error                4
//   system major, minor, build 4 each
//   module count              1, the modules that follow
//   modules                   base 8, size 8, file name (short string)
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "QXCmdStream.h"
#include "uQXExceptionLog.h"
#include "uQXMapFileParser.h"

constexpr int CrashRecordBufferSize = 1024;
constexpr int CrashClassNameMax = 19;
constexpr int CrashMessageMax = 99;
constexpr int CrashAddressSize = 8;
// Modules are taken in order while the running total of (name length +
// CrashModuleOverhead) stays below CrashModuleBudget.
constexpr int CrashModuleBudget = 100;
constexpr int CrashModuleOverhead = 9;
constexpr int CrashMaxSelectedModules = (CrashModuleBudget - 1) / CrashModuleOverhead;
// Base and size, then the name's length byte.
constexpr int CrashModuleFixedSize = 2 * CrashAddressSize + 1;
constexpr int CrashRecordMaxSize = 1 + MaxSnapshotFrames * CrashAddressSize + (1 + CrashClassNameMax) +
                                   (1 + CrashMessageMax) + 4 + 3 * 4 + 1 + (CrashModuleBudget - 1) +
                                   CrashMaxSelectedModules * (CrashModuleFixedSize - CrashModuleOverhead);
static_assert(CrashRecordMaxSize <= CrashRecordBufferSize);

// The message box of the report.
constexpr const char* ExceptionReportBoxFormat = "发生异常，以下信息已复制到剪贴板:\r\n%s";
constexpr const char* ExceptionReportBoxTitle = "异常";
// The last line of the report of a fault record that was cut short.
constexpr const char* FaultRecordIncompleteLine = "(the record ends here, incomplete)";
// The name of the system the version numbers describe.
constexpr const char* SystemVersionName = "Linux";

// The running system's version: on this system the kernel release
// ("6.1.0-13-amd64" is 6, 1, 0).
struct TSystemVersion {
    uint32_t Major = 0;
    uint32_t Minor = 0;
    uint32_t Build = 0;
};
TSystemVersion GetSystemVersion();
// The numbers of a kernel release text; zeros for what does not read.
TSystemVersion ParseKernelRelease(const std::string& Release);

// A record as read back. Texts are UTF-8.
struct TCrashRecord {
    std::vector<uint64_t> Addresses;
    std::string ClassName;
    std::string Message;
    bool HasSystemPart = false; // the part from the last error on was there
    uint32_t LastError = 0;
    TSystemVersion Version;
    std::vector<TModuleEntry> Modules;
};

// Writes Text as a short string of 8-bit text, cut to Maximum bytes first
// (never inside a double-byte character).
void WriteShortStrMax(TCmdStream& Stream, const std::string& Text, int Maximum);

// The modules of the record: those within the budget, less the one whose
// file name is the program's own (compared without regard to case).
std::vector<TModuleEntry> SelectCrashModules(const std::vector<TModuleEntry>& Modules,
                                             const std::string& ProgramFileName);

// Writes the record into Stream and returns its size. Modules is the list of
// GetSnapshotModules for the snapshot.
int WriteCrashRecord(TCmdStream& Stream, const std::string& ClassName, const std::string& Message,
                     const TExceptionSnapshot& Snapshot, const std::vector<TModuleEntry>& Modules,
                     const std::string& ProgramFileName, const TSystemVersion& Version);

// Reads a record; false when it ends before its message (what was read is kept).
bool ReadCrashRecord(const uint8_t* Data, int Size, TCrashRecord& Record);

// The text of one address. In a module of Modules: its offset from the
// module's base in hexadecimal, then "(" module name ")". In the program's
// own module (Program, when known): the map reader's text for its offset
// (the map lists offsets of the program's image), or the bare offset without
// a map. Elsewhere the address itself. Hexadecimal has at least 8 digits.
void AddressWithModule(TMapParser* Map, uint64_t Address, const std::vector<TModuleEntry>& Modules,
                       std::string& Text, const TModuleEntry* Program = nullptr);

// "%d.%d Build %d" followed by "(" SystemVersionName ")".
void WindowsVersionText(uint32_t Major, uint32_t Minor, uint32_t Build, std::string& Text);

// The lines of the report of a record: "Exception Class: ", "Exception
// Message: ", "Address: ", with the system part "LastErroCode: " and
// "Windows Version: ", then "CallStack:" and one line per address.
std::vector<std::string> ExceptionReportLines(uint64_t ExceptionAddress, const uint8_t* Record, int Size,
                                              TMapParser* Map, const TModuleEntry* Program);

// The program's map file (its path with the extension ".map"), parsed;
// nullptr when it is missing or does not parse.
std::unique_ptr<TMapParser> LoadReportMap(const std::string& FileName);
std::string ReportMapFileName();
// The loaded module that holds the program's own code.
bool FindProgramModule(TModuleEntry& Program);

// ---- presenting a report ---------------------------------------------------------

// What the user is shown of an exception.
struct TExceptionReport {
    std::string Text;    // the report's lines joined with CR LF (what goes to the clipboard)
    std::string BoxText; // ExceptionReportBoxFormat filled with Text
    std::string Title;   // ExceptionReportBoxTitle
    // The fault record the report was made from, removed once the report has
    // been shown (a record whose report never reached the user stays for the
    // next start); empty for a report of this run.
    std::string RecordFile;
};

// Shows a report to the user. Called on the main thread only, from its
// message loop, never from the thread the exception happened on.
class ICrashPresenter {
public:
    virtual ~ICrashPresenter() = default;
    virtual void PresentReport(const TExceptionReport& Report) = 0;
};

// The presenter until the UI layer sets its own (message box and clipboard):
// the report goes to the log and the standard error stream.
class TLogCrashPresenter final : public ICrashPresenter {
public:
    void PresentReport(const TExceptionReport& Report) override;
};

// The client's presenter: the report goes to the log, its text onto the
// clipboard, and a message box (error icon, owned by the application's main
// form) shows it; the box's loop runs the main thread's messages meanwhile.
class TMessageBoxCrashPresenter final : public ICrashPresenter {
public:
    void PresentReport(const TExceptionReport& Report) override;
};

// Sets the presenter; nullptr restores the log presenter. Main thread only:
// it makes there the hidden window through which reports reach it.
void SetCrashPresenter(std::unique_ptr<ICrashPresenter> Presenter);

// Hands a report to the presenter by a message posted to the main thread's
// report window; any thread. The window is made on the main thread by
// SetCrashPresenter or by the first report handed over there; a report
// handed over before, from another thread, goes to the log at once and waits
// for the window.
void PostExceptionReport(TExceptionReport Report);

// Back to the state before the first report: no window, no waiting reports,
// the log presenter (tests only; main thread).
void ResetCrashPresenterForTesting();

// ---- the exception report ---------------------------------------------------------

// Builds the report of a record with the program's map and hands it to the presenter.
void ShowExceptionReport(uint64_t ExceptionAddress, const uint8_t* Record, int Size);
// Builds the record of an exception and shows its report. Best effort: any
// exception inside ends it silently.
void BuildCrashRecord(const std::string& ClassName, const std::string& Message,
                      const TExceptionSnapshot& Snapshot);
// The application's report of an exception that reached it while running.
void ReportAppException(const std::exception& E, const TExceptionSnapshot& Snapshot);

// ---- the report of a hardware fault -----------------------------------------------
//
// A process that died of a hardware fault left a fault record (see
// uQXExceptionLog) with raw addresses. They are resolved here, in a later
// process, through the map file beside the program the record names: its
// addresses become offsets from the module bases the record holds, looked up
// in the map; other modules' addresses are shown as offsets in them.

// "Exception Class: " the signal's name, "Exception Message: ", "Address: "
// (the faulting instruction), "Fault Address: ", "LastErroCode: ",
// "Program: ", "Process: <pid>, Thread: <tid>", "Time: " (UTC), then
// "CallStack:" and one line per frame, and FaultRecordIncompleteLine last
// when the record lacks its end. Code addresses are written as
// AddressWithModule does, the program being the module the record names.
std::vector<std::string> FaultReportLines(const TFaultRecord& Record, TMapParser* Map);

// Reports the records that this program's faults left in Folder
// ("<ProgramName>-<pid>.fault"): each one's report, resolved through the map
// beside the program it names (unless the map was written after the fault),
// goes to the presenter, and the record is removed once the presenter has
// shown it. A file that is no fault record is logged and removed. Returns the number of reports. Meant for the
// start of the program, once per start.
int ReportFaultRecords(const std::string& Folder, const std::string& ProgramName);
// The same in this program's record folder, for this program.
int ReportFaultRecords();
