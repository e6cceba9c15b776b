#include "uCrashRecord.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "Platform/Base/Thread.h"
#include "Platform/Vcl/Clipboard.h"
#include "Platform/Vcl/Dialogs.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Win/Messages.h"
#include "uGlobalFunc.h"
#include "uQXFileUtils.h"
#include "uQXLog.h"

namespace {

// The report window's message: reports are waiting.
constexpr Platform::UINT WM_SHOWEXCEPTIONREPORTS = Platform::WM_USER + 0x122;

// Kept to the end of the process, so that a thread that reports during
// shut-down never meets a destroyed queue.
struct TReportState {
    // Set and used on the main thread only; a shared pointer, so that one
    // set while a report is shown (its message box runs the loop) lives until
    // that report is done.
    std::shared_ptr<ICrashPresenter> Presenter;

    std::mutex Lock; // guards the two below
    std::deque<TExceptionReport> Waiting;
    Platform::HWND Window = 0; // a window of the main thread
};

TReportState& ReportState() {
    static TReportState* const state = new TReportState;
    return *state;
}

void WriteAddress(TCmdStream& S, uint64_t V) {
    S.WriteDWord(static_cast<uint32_t>(V));
    S.WriteDWord(static_cast<uint32_t>(V >> 32));
}

int Left(const TCmdStream& S) {
    return S.Size - S.Position;
}

bool ReadAddress(TCmdStream& S, uint64_t& V) {
    if (Left(S) < CrashAddressSize) return false;
    const uint64_t low = S.ReadDWord();
    V = low | (static_cast<uint64_t>(S.ReadDWord()) << 32);
    return true;
}

// A whole short string, or false with nothing consumed.
bool ReadShortStrUtf8(TCmdStream& S, std::string& Text) {
    if (Left(S) < 1) return false;
    const int len = S.Buffer[S.Position];
    if (Left(S) < 1 + len) return false;
    Text = Platform::GbkToUtf8(S.ReadShortStr());
    return true;
}

std::string Hex(uint64_t V) {
    return Platform::Format("%.8llX", static_cast<unsigned long long>(V));
}

bool Holds(const TModuleEntry& M, uint64_t Address) {
    return Address >= M.Base && Address - M.Base < M.Size;
}

std::string ProgramFileName() {
    return WideExtractFileName(Platform::ExecutablePath());
}

// Runs on the main thread, in its message loop.
void ShowWaitingReports() {
    TReportState& state = ReportState();
    for (;;) {
        TExceptionReport report;
        {
            std::lock_guard<std::mutex> lock(state.Lock);
            if (state.Waiting.empty()) return;
            report = std::move(state.Waiting.front());
            state.Waiting.pop_front();
        }
        std::shared_ptr<ICrashPresenter> presenter = state.Presenter;
        try {
            if (presenter)
                presenter->PresentReport(report);
            else
                TLogCrashPresenter().PresentReport(report);
            // Shown: the record of an earlier run has served its purpose.
            if (!report.RecordFile.empty() && unlink(report.RecordFile.c_str()) != 0 && errno != ENOENT)
                WriteLog("Fault record not removed: " + report.RecordFile + ": " +
                         Platform::SysErrorMessage(errno));
        } catch (const std::exception& e) {
            // Not handed on: the application's handler would report it
            // again, through this same presenter.
            WriteLog("Crash report not shown: " + Platform::ExceptionClassName(e) + ": " + e.what());
        } catch (...) {
            WriteLog("Crash report not shown");
        }
    }
}

Platform::LRESULT ReportWindowProc(Platform::UINT Msg, Platform::WPARAM, Platform::LPARAM) {
    if (Msg == WM_SHOWEXCEPTIONREPORTS) ShowWaitingReports();
    return 0;
}

// The report window, made on the calling thread, which must be the main
// thread. 0 when it cannot be made.
Platform::HWND EnsureReportWindow() {
    TReportState& state = ReportState();
    {
        std::lock_guard<std::mutex> lock(state.Lock);
        if (state.Window != 0) return state.Window;
    }
    Platform::HWND window = 0;
    try {
        window = Platform::AllocateHWnd(ReportWindowProc);
    } catch (const std::exception& e) {
        WriteLog(std::string("Crash report window not made: ") + e.what());
        return 0;
    }
    bool waiting = false;
    {
        std::lock_guard<std::mutex> lock(state.Lock);
        state.Window = window;
        waiting = !state.Waiting.empty();
    }
    // Reports that came before the window.
    if (waiting) Platform::PostMessage(window, WM_SHOWEXCEPTIONREPORTS, 0, 0);
    return window;
}

std::string UtcTimeText(int64_t Seconds) {
    const time_t t = static_cast<time_t>(Seconds);
    struct tm tm {};
    if (gmtime_r(&t, &tm) == nullptr) return Platform::IntToStr(Seconds);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

TExceptionReport MakeExceptionReport(const std::vector<std::string>& Lines) {
    TExceptionReport r;
    for (size_t i = 0; i < Lines.size(); ++i)
        r.Text += (i == 0 ? "" : "\r\n") + Lines[i];
    r.BoxText = Platform::Format(ExceptionReportBoxFormat, r.Text.c_str());
    r.Title = ExceptionReportBoxTitle;
    return r;
}

bool IsRecordOf(const std::string& FileName, const std::string& ProgramName) {
    const std::string prefix = ProgramName + "-";
    const std::string ext = FaultRecordExtension;
    if (FileName.size() <= prefix.size() + ext.size()) return false;
    if (FileName.compare(0, prefix.size(), prefix) != 0) return false;
    if (FileName.compare(FileName.size() - ext.size(), ext.size(), ext) != 0) return false;
    const std::string pid = FileName.substr(prefix.size(), FileName.size() - prefix.size() - ext.size());
    return std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// ---- system version -------------------------------------------------------------------

TSystemVersion ParseKernelRelease(const std::string& Release) {
    TSystemVersion v;
    uint32_t* parts[] = {&v.Major, &v.Minor, &v.Build};
    size_t pos = 0;
    for (uint32_t* part : parts) {
        size_t end = pos;
        while (end < Release.size() && Release[end] >= '0' && Release[end] <= '9')
            ++end;
        if (end == pos) break;
        *part = static_cast<uint32_t>(Platform::StrToInt64Def(Release.substr(pos, end - pos), 0));
        if (end >= Release.size() || Release[end] != '.') break;
        pos = end + 1;
    }
    return v;
}

TSystemVersion GetSystemVersion() {
    struct utsname u;
    if (uname(&u) != 0) return TSystemVersion();
    return ParseKernelRelease(u.release);
}

// ---- the record -----------------------------------------------------------------------

void WriteShortStrMax(TCmdStream& Stream, const std::string& Text, int Maximum) {
    const std::string bytes = Platform::Utf8ToGbk(Text);
    int len = std::min<int>(Maximum, static_cast<int>(bytes.size()));
    len = MbcsSafeLength(bytes, len);
    Stream.WriteShortStrBuf(bytes.data(), len);
}

std::vector<TModuleEntry> SelectCrashModules(const std::vector<TModuleEntry>& Modules,
                                             const std::string& ProgramFileName) {
    std::vector<TModuleEntry> out;
    int total = 0;
    for (const TModuleEntry& m : Modules) {
        total += static_cast<int>(Platform::Utf8ToGbk(m.Name).size()) + CrashModuleOverhead;
        if (total >= CrashModuleBudget) break;
        // The program's own addresses are resolved through its map; its entry is not needed.
        if (Platform::SameText(m.Name, ProgramFileName)) continue;
        out.push_back(m);
    }
    return out;
}

int WriteCrashRecord(TCmdStream& Stream, const std::string& ClassName, const std::string& Message,
                     const TExceptionSnapshot& Snapshot, const std::vector<TModuleEntry>& Modules,
                     const std::string& ProgramFileName, const TSystemVersion& Version) {
    const uint32_t count = std::min<uint32_t>(Snapshot.FrameCount, MaxSnapshotFrames);
    Stream.WriteByte(static_cast<uint8_t>(count));
    for (uint32_t i = 0; i < count; ++i)
        WriteAddress(Stream, Snapshot.Frames[i]);
    WriteShortStrMax(Stream, ClassName, CrashClassNameMax);
    WriteShortStrMax(Stream, Message, CrashMessageMax);
    Stream.WriteDWord(Snapshot.LastError);
    Stream.WriteDWord(Version.Major);
    Stream.WriteDWord(Version.Minor);
    Stream.WriteDWord(Version.Build);
    // The count is that of the modules written, whether or not the program
    // was among those selected.
    const std::vector<TModuleEntry> selected = SelectCrashModules(Modules, ProgramFileName);
    Stream.WriteByte(static_cast<uint8_t>(selected.size()));
    for (const TModuleEntry& m : selected) {
        WriteAddress(Stream, m.Base);
        WriteAddress(Stream, m.Size);
        WriteShortStrMax(Stream, m.Name, TCmdStream::MaxShortStrLen);
    }
    QXAssert(Stream.Size <= CrashRecordMaxSize, "Crash record larger than its layout allows");
    return Stream.Size;
}

bool ReadCrashRecord(const uint8_t* Data, int Size, TCrashRecord& Record) {
    Record = TCrashRecord();
    TCmdStream s;
    s.AttachRead(Data, Size);
    if (Left(s) < 1) return false;
    const int count = s.ReadByte();
    for (int i = 0; i < count; ++i) {
        uint64_t a = 0;
        if (!ReadAddress(s, a)) return false;
        Record.Addresses.push_back(a);
    }
    if (!ReadShortStrUtf8(s, Record.ClassName) || !ReadShortStrUtf8(s, Record.Message)) return false;
    if (Left(s) == 0) return true;

    constexpr int SystemPartSize = 4 * 4 + 1;
    if (Left(s) < SystemPartSize) return true;
    Record.HasSystemPart = true;
    Record.LastError = s.ReadDWord();
    Record.Version.Major = s.ReadDWord();
    Record.Version.Minor = s.ReadDWord();
    Record.Version.Build = s.ReadDWord();
    const int modules = s.ReadByte();
    for (int i = 0; i < modules; ++i) {
        TModuleEntry m;
        if (!ReadAddress(s, m.Base) || !ReadAddress(s, m.Size) || !ReadShortStrUtf8(s, m.Name)) break;
        Record.Modules.push_back(std::move(m));
    }
    return true;
}

// ---- the report -----------------------------------------------------------------------

void AddressWithModule(TMapParser* Map, uint64_t Address, const std::vector<TModuleEntry>& Modules,
                       std::string& Text, const TModuleEntry* Program) {
    for (const TModuleEntry& m : Modules) {
        if (Holds(m, Address)) {
            // The program's map says nothing about other modules.
            Text = Platform::Format("%s(%s)", Hex(Address - m.Base).c_str(), m.Name.c_str());
            return;
        }
    }
    if (Program != nullptr && Holds(*Program, Address)) {
        const uint64_t offset = Address - Program->Base;
        Text = Map != nullptr ? Map->AddressToText(offset) : Hex(offset);
        return;
    }
    Text = Hex(Address);
}

void WindowsVersionText(uint32_t Major, uint32_t Minor, uint32_t Build, std::string& Text) {
    Text = Platform::Format("%u.%u Build %u(%s)", Major, Minor, Build, SystemVersionName);
}

std::vector<std::string> ExceptionReportLines(uint64_t ExceptionAddress, const uint8_t* Record, int Size,
                                              TMapParser* Map, const TModuleEntry* Program) {
    TCrashRecord r;
    ReadCrashRecord(Record, Size, r);
    std::vector<std::string> lines;
    std::string text;
    lines.push_back("Exception Class: " + r.ClassName);
    lines.push_back("Exception Message: " + r.Message);
    AddressWithModule(Map, ExceptionAddress, r.Modules, text, Program);
    lines.push_back("Address: " + text);
    if (r.HasSystemPart) {
        lines.push_back(Platform::Format("LastErroCode: %s(%.8X)",
                                         Platform::SysErrorMessage(static_cast<int>(r.LastError)).c_str(),
                                         r.LastError));
        WindowsVersionText(r.Version.Major, r.Version.Minor, r.Version.Build, text);
        lines.push_back("Windows Version: " + text);
    }
    lines.push_back("CallStack:");
    for (uint64_t a : r.Addresses) {
        AddressWithModule(Map, a, r.Modules, text, Program);
        lines.push_back(text);
    }
    return lines;
}

std::string ReportMapFileName() {
    return WideChangeFileExt(Platform::ExecutablePath(), ".map");
}

std::unique_ptr<TMapParser> LoadReportMap(const std::string& FileName) {
    if (!WideFileExists(FileName)) return nullptr;
    auto map = std::make_unique<TMapParser>();
    try {
        map->ParseMapFile(FileName);
    } catch (const Platform::Exception& e) {
        // A map that does not parse leaves the addresses unresolved; it must
        // not cost the report.
        WriteLog("Crash report: map file not used: " + e.Message);
        return nullptr;
    }
    return map;
}

bool FindProgramModule(TModuleEntry& Program) {
    // This unit is linked into the program, so its own code lies in the program's module.
    TExceptionSnapshot probe{};
    probe.FrameCount = 1;
    probe.Frames[0] = reinterpret_cast<uintptr_t>(&FindProgramModule);
    std::vector<TModuleEntry> found;
    GetSnapshotModules(probe, found);
    if (found.empty()) return false;
    Program = found.front();
    return true;
}

// ---- presenting ------------------------------------------------------------------------

void TLogCrashPresenter::PresentReport(const TExceptionReport& Report) {
    WriteLog(Report.Title + ": " + Report.Text);
    std::fprintf(stderr, "%s:\n%s\n", Report.Title.c_str(), Report.Text.c_str());
}

void TMessageBoxCrashPresenter::PresentReport(const TExceptionReport& Report) {
    WriteLog(Report.Title + ": " + Report.Text);
    Platform::SetClipboardText(Report.Text);
    Platform::TCustomForm* main = Platform::Application().MainForm();
    Platform::MessageBox(main ? main->Handle() : 0, Report.BoxText, Report.Title,
                         Platform::MB_OK | Platform::MB_ICONERROR);
}

void SetCrashPresenter(std::unique_ptr<ICrashPresenter> Presenter) {
    QXAssert(Platform::IsMainThread(), "SetCrashPresenter: the presenter lives on the main thread");
    ReportState().Presenter = std::move(Presenter);
    EnsureReportWindow();
}

void PostExceptionReport(TExceptionReport Report) {
    TReportState& state = ReportState();
    Platform::HWND window = 0;
    const std::string text = Report.Text;
    {
        std::lock_guard<std::mutex> lock(state.Lock);
        state.Waiting.push_back(std::move(Report));
        window = state.Window;
    }
    if (window == 0 && Platform::IsMainThread()) window = EnsureReportWindow();
    if (window != 0 && Platform::PostMessage(window, WM_SHOWEXCEPTIONREPORTS, 0, 0)) return;
    // It waits for the main thread; the log has it meanwhile.
    WriteLog(std::string(ExceptionReportBoxTitle) + " (waits for the main thread): " + text);
}

void ResetCrashPresenterForTesting() {
    TReportState& state = ReportState();
    Platform::HWND window = 0;
    {
        std::lock_guard<std::mutex> lock(state.Lock);
        window = state.Window;
        state.Window = 0;
        state.Waiting.clear();
    }
    if (window != 0) Platform::DeallocateHWnd(window);
    state.Presenter.reset();
}

// ---- the exception report ------------------------------------------------------------

void ShowExceptionReport(uint64_t ExceptionAddress, const uint8_t* Record, int Size) {
    std::unique_ptr<TMapParser> map = LoadReportMap(ReportMapFileName());
    TModuleEntry program;
    const bool haveProgram = FindProgramModule(program);
    const std::vector<std::string> lines =
        ExceptionReportLines(ExceptionAddress, Record, Size, map.get(), haveProgram ? &program : nullptr);
    PostExceptionReport(MakeExceptionReport(lines));
}

void BuildCrashRecord(const std::string& ClassName, const std::string& Message,
                      const TExceptionSnapshot& Snapshot) {
    try {
        std::vector<TModuleEntry> modules;
        GetSnapshotModules(Snapshot, modules);
        uint8_t buffer[CrashRecordBufferSize];
        TCmdStream stream;
        stream.AttachWrite(buffer, CrashRecordBufferSize);
        const int size = WriteCrashRecord(stream, ClassName, Message, Snapshot, modules, ProgramFileName(),
                                          GetSystemVersion());
        ShowExceptionReport(Snapshot.ExceptionAddress, buffer, size);
    } catch (...) {
        // The report is best effort; the application goes on.
    }
}

void ReportAppException(const std::exception& E, const TExceptionSnapshot& Snapshot) {
    BuildCrashRecord(Platform::ExceptionClassName(E), E.what(), Snapshot);
}

// ---- the report of a hardware fault -----------------------------------------------------

std::vector<std::string> FaultReportLines(const TFaultRecord& Record, TMapParser* Map) {
    // The program is the module of the file the record names; its addresses
    // are looked up in its map, the others' shown as offsets in them.
    bool haveProgram = false;
    TModuleEntry program;
    std::vector<TModuleEntry> others;
    for (const TFaultModule& m : Record.Modules) {
        const TModuleEntry entry{m.Base, m.Size, WideExtractFileName(m.Path)};
        if (!haveProgram && m.Path == Record.Program) {
            program = entry;
            haveProgram = true;
        } else {
            others.push_back(entry);
        }
    }
    const TModuleEntry* const programModule = haveProgram ? &program : nullptr;

    std::vector<std::string> lines;
    std::string text;
    lines.push_back("Exception Class: " + Record.SignalName);
    lines.push_back("Exception Message: " + Record.Message);
    AddressWithModule(Map, Record.Address, others, text, programModule);
    lines.push_back("Address: " + text);
    lines.push_back("Fault Address: " + Hex(Record.FaultAddress));
    lines.push_back(Platform::Format("LastErroCode: %s(%.8X)",
                                     Platform::SysErrorMessage(static_cast<int>(Record.LastError)).c_str(),
                                     Record.LastError));
    lines.push_back("Program: " + Record.Program);
    lines.push_back(Platform::Format("Process: %u, Thread: %u", Record.ProcessId, Record.ThreadId));
    lines.push_back("Time: " + UtcTimeText(Record.Time));
    lines.push_back("CallStack:");
    for (const TFaultFrame& f : Record.Frames) {
        AddressWithModule(Map, f.Address, others, text, programModule);
        lines.push_back(text);
    }
    if (!Record.Complete) lines.push_back(FaultRecordIncompleteLine);
    return lines;
}

int ReportFaultRecords(const std::string& Folder, const std::string& ProgramName) {
    if (Folder.empty()) return 0;
    std::vector<std::string> files;
    if (DIR* dir = opendir(Folder.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (IsRecordOf(entry->d_name, ProgramName)) files.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(files.begin(), files.end());
    // The programs' maps, read once each.
    struct TProgramMap {
        time_t Written = 0;
        std::unique_ptr<TMapParser> Map;
    };
    std::map<std::string, TProgramMap> maps;
    int reported = 0;
    for (const std::string& name : files) {
        const std::string path = WideIncludeTrailingBackslash(Folder) + name;
        TFaultRecord record;
        if (!ReadFaultRecord(path, record)) {
            WriteLog("Not a fault record, removed: " + path);
            unlink(path.c_str());
            continue;
        }
        auto found = maps.find(record.Program);
        if (found == maps.end()) {
            TProgramMap m;
            const std::string mapFile = WideChangeFileExt(record.Program, ".map");
            struct stat st;
            if (stat(mapFile.c_str(), &st) == 0) {
                m.Written = st.st_mtime;
                m.Map = LoadReportMap(mapFile);
            }
            found = maps.emplace(record.Program, std::move(m)).first;
        }
        // A map written after the fault is that of a program built or
        // installed since; its names would mislead.
        TMapParser* map = found->second.Map.get();
        if (map != nullptr && found->second.Written > record.Time) {
            WriteLog("Fault record " + path + ": the map of " + record.Program +
                     " is newer than the fault, not used");
            map = nullptr;
        }
        TExceptionReport report = MakeExceptionReport(FaultReportLines(record, map));
        report.RecordFile = path;
        PostExceptionReport(std::move(report));
        ++reported;
    }
    return reported;
}

int ReportFaultRecords() {
    return ReportFaultRecords(FaultRecordFolder(), ProgramFileName());
}
