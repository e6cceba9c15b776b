#include "uCrashRecord.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <sys/utsname.h>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "uGlobalFunc.h"
#include "uQXFileUtils.h"
#include "uQXLog.h"

namespace {

std::mutex g_PresenterLock;
TExceptionReportPresenter g_Presenter;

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

void DefaultPresenter(const std::string& Report, const std::string&, const std::string& Title) {
    WriteLog(Title + ": " + Report);
    std::fprintf(stderr, "%s:\n%s\n", Title.c_str(), Report.c_str());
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

void SetExceptionReportPresenter(TExceptionReportPresenter Presenter) {
    std::lock_guard<std::mutex> lock(g_PresenterLock);
    g_Presenter = std::move(Presenter);
}

void ShowExceptionReport(uint64_t ExceptionAddress, const uint8_t* Record, int Size) {
    std::unique_ptr<TMapParser> map = LoadReportMap(ReportMapFileName());
    TModuleEntry program;
    const bool haveProgram = FindProgramModule(program);
    const std::vector<std::string> lines =
        ExceptionReportLines(ExceptionAddress, Record, Size, map.get(), haveProgram ? &program : nullptr);
    std::string report;
    for (size_t i = 0; i < lines.size(); ++i)
        report += (i == 0 ? "" : "\r\n") + lines[i];
    const std::string box = Platform::Format(ExceptionReportBoxFormat, report.c_str());

    TExceptionReportPresenter presenter;
    {
        std::lock_guard<std::mutex> lock(g_PresenterLock);
        presenter = g_Presenter;
    }
    if (presenter)
        presenter(report, box, ExceptionReportBoxTitle);
    else
        DefaultPresenter(report, box, ExceptionReportBoxTitle);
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
