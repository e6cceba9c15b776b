#include "uCrashRecord.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Thread.h"
#include "Platform/Vcl/Clipboard.h"
#include "Platform/Vcl/Dialogs.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/Processes.h"
#include "QXCmdStream.h"
#include "support/TempDir.h"
#include "support/Waiting.h"
#include "uQXLog.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LODRA_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LODRA_TEST_ASAN 1
#endif

namespace {

namespace fs = std::filesystem;

// ---- the faulting child --------------------------------------------------------------
//
// A copy of this test program started with FaultChildEnv set to a folder
// never gets to its tests: while it starts, it installs the capture and
// dies of a null dereference, leaving its fault record in that folder.

constexpr const char* FaultChildEnv = "LODRA_TEST_FAULT_CHILD";

// The sanitizer's null check would end the child before the fault does.
__attribute__((noinline, no_sanitize("null"))) int DereferenceNullForTheRecord() {
    int* volatile pointer = nullptr; // the compiler cannot see that it is null
    return *pointer;
}

__attribute__((noinline)) void RunFaultChild(const char* Folder) {
    InstallExceptionCapture();
    SetFaultRecordFolder(Folder);
    const int value = DereferenceNullForTheRecord();
    _exit(value == 0 ? 98 : 99); // not reached
}

[[maybe_unused]] const bool gFaultChild = [] {
    if (const char* folder = std::getenv(FaultChildEnv); folder != nullptr && *folder != '\0')
        RunFaultChild(folder);
    return false;
}();

const auto* const gWindowTable = testsupport::PrivateWindowTable("crashrecord");

std::vector<uint8_t> FromHex(const std::string& Hex) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : Hex)
        if (c != ' ' && c != '\n') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<uint8_t> Ascii(const std::string& S) {
    return std::vector<uint8_t>(S.begin(), S.end());
}

std::vector<uint8_t> operator+(std::vector<uint8_t> A, const std::vector<uint8_t>& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

TExceptionSnapshot MakeSnapshot(const std::vector<uint64_t>& Frames, uint32_t LastError = 0) {
    TExceptionSnapshot s{};
    s.LastError = LastError;
    s.FrameCount = static_cast<uint32_t>(Frames.size());
    for (size_t i = 0; i < Frames.size() && i < MaxSnapshotFrames; ++i)
        s.Frames[i] = Frames[i];
    return s;
}

std::vector<uint8_t> Record(const std::string& ClassName, const std::string& Message,
                            const TExceptionSnapshot& Snapshot, const std::vector<TModuleEntry>& Modules,
                            const std::string& Program = "Lodra", TSystemVersion Version = {6, 1, 7601}) {
    std::vector<uint8_t> buffer(CrashRecordBufferSize);
    TCmdStream s;
    s.AttachWrite(buffer.data(), CrashRecordBufferSize);
    const int size = WriteCrashRecord(s, ClassName, Message, Snapshot, Modules, Program, Version);
    buffer.resize(static_cast<size_t>(size));
    return buffer;
}

TCrashRecord ReadBack(const std::vector<uint8_t>& Bytes) {
    TCrashRecord r;
    EXPECT_TRUE(ReadCrashRecord(Bytes.data(), static_cast<int>(Bytes.size()), r));
    return r;
}

const TModuleEntry Program = {0x555500000000, 0x100000, "Lodra"};
const TModuleEntry LibC = {0x7F0011200000, 0x40000, "libc.so.6"};
const TModuleEntry LibFoo = {0x7F0022000000, 0x10000, "libfoo.so"};

// ---- the record --------------------------------------------------------------------

TEST(CrashRecord, BytesFollowTheLayout) {
    const TExceptionSnapshot snap = MakeSnapshot({0x00007F0011223344, 0x0000555500001234}, 2);
    const std::vector<uint8_t> expected = FromHex("02"
                                                  "44 33 22 11 00 7F 00 00"
                                                  "34 12 00 00 55 55 00 00"
                                                  "10") +
                                          Ascii("EAccessViolation") + FromHex("04") + Ascii("boom") +
                                          FromHex("02 00 00 00"
                                                  "06 00 00 00  01 00 00 00  B1 1D 00 00"
                                                  "01"
                                                  "00 00 20 11 00 7F 00 00"
                                                  "00 00 04 00 00 00 00 00"
                                                  "09") +
                                          Ascii("libc.so.6");
    EXPECT_EQ(Record("EAccessViolation", "boom", snap, {Program, LibC}), expected);
}

TEST(CrashRecord, IsReadBackWhole) {
    const TExceptionSnapshot snap = MakeSnapshot({LibC.Base + 0x10, Program.Base + 0x2000, 42}, 13);
    const TCrashRecord r = ReadBack(Record("EConvertError", "'x' is not a valid integer value", snap,
                                           {LibC, Program, LibFoo}, "Lodra", {6, 8, 12}));
    EXPECT_EQ(r.Addresses, (std::vector<uint64_t>{LibC.Base + 0x10, Program.Base + 0x2000, 42}));
    EXPECT_EQ(r.ClassName, "EConvertError");
    EXPECT_EQ(r.Message, "'x' is not a valid integer value");
    EXPECT_TRUE(r.HasSystemPart);
    EXPECT_EQ(r.LastError, 13u);
    EXPECT_EQ(r.Version.Major, 6u);
    EXPECT_EQ(r.Version.Minor, 8u);
    EXPECT_EQ(r.Version.Build, 12u);
    ASSERT_EQ(r.Modules.size(), 2u);
    EXPECT_EQ(r.Modules[0].Name, "libc.so.6");
    EXPECT_EQ(r.Modules[0].Base, LibC.Base);
    EXPECT_EQ(r.Modules[0].Size, LibC.Size);
    EXPECT_EQ(r.Modules[1].Name, "libfoo.so");
}

TEST(CrashRecord, AtMostFiftyAddressesAndTheRecordStaysWithinItsSize) {
    TExceptionSnapshot snap = MakeSnapshot({});
    snap.FrameCount = 1000; // more than the snapshot holds
    // Nameless modules take the least of the budget, so the most of them fit.
    std::vector<TModuleEntry> many;
    for (int i = 0; i < 20; ++i)
        many.push_back({static_cast<uint64_t>(i) << 32, 0x1000, ""});
    const std::vector<uint8_t> bytes =
        Record(std::string(300, 'C'), std::string(300, 'M'), snap, many, "Lodra", {999, 999, 999});
    EXPECT_EQ(bytes.size(), static_cast<size_t>(CrashRecordMaxSize));
    const TCrashRecord r = ReadBack(bytes);
    EXPECT_EQ(r.Addresses.size(), static_cast<size_t>(MaxSnapshotFrames));
    EXPECT_EQ(r.Modules.size(), static_cast<size_t>(CrashMaxSelectedModules));
}

TEST(CrashRecord, TextsAreCutToTheirMaximum) {
    struct {
        std::string ClassName, Message;
        std::string WantClass, WantMessage;
    } cases[] = {
        {std::string(25, 'E'), std::string(150, 'm'), std::string(19, 'E'), std::string(99, 'm')},
        {std::string(19, 'E'), std::string(99, 'm'), std::string(19, 'E'), std::string(99, 'm')},
        // Two bytes a character in the record: 49 of them fit, the 50th is not split.
        {"E",
         [] {
             std::string s;
             for (int i = 0; i < 60; ++i)
                 s += "错";
             return s;
         }(),
         "E",
         [] {
             std::string s;
             for (int i = 0; i < 49; ++i)
                 s += "错";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        const TCrashRecord r = ReadBack(Record(c.ClassName, c.Message, MakeSnapshot({1}), {}));
        EXPECT_EQ(r.ClassName, c.WantClass);
        EXPECT_EQ(r.Message, c.WantMessage);
    }
}

TEST(CrashRecord, ModuleCountIsThatOfTheModulesWritten) {
    auto named = [](std::vector<std::string> Names) {
        std::vector<TModuleEntry> list;
        uint64_t base = 0x10000;
        for (const std::string& n : Names) {
            list.push_back({base, 0x1000, n});
            base += 0x10000;
        }
        return list;
    };
    const std::string len40(40, 'a'), len41(41, 'b'), len42(42, 'c');
    struct {
        const char* What;
        std::vector<std::string> Modules;
        std::vector<std::string> Written;
    } cases[] = {
        {"program among them", {"Lodra", "libc.so.6", "libstdc++.so.6"}, {"libc.so.6", "libstdc++.so.6"}},
        {"program not among them", {"libc.so.6", "libm.so.6"}, {"libc.so.6", "libm.so.6"}},
        {"no modules", {}, {}},
        {"only the program", {"LODRA"}, {}},
        {"total stays below 100", {len40, len41}, {len40, len41}},
        {"total reaches 100", {len40, len42, "x"}, {len40}},
        {"program beyond the budget", {len40, len42, "Lodra"}, {len40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const std::vector<uint8_t> bytes = Record("E", "", MakeSnapshot({}), named(c.Modules));
        // count, class "E", empty message, last error and version: the module count follows.
        constexpr size_t CountAt = 1 + 2 + 1 + 16;
        ASSERT_GT(bytes.size(), CountAt);
        EXPECT_EQ(bytes[CountAt], c.Written.size());
        size_t size = CountAt + 1;
        for (const std::string& n : c.Written)
            size += 17 + n.size();
        EXPECT_EQ(bytes.size(), size);
        std::vector<std::string> read;
        for (const TModuleEntry& m : ReadBack(bytes).Modules)
            read.push_back(m.Name);
        EXPECT_EQ(read, c.Written);
    }
}

TEST(CrashRecord, ShortOrDamagedRecordsReadAsFarAsTheyGo) {
    const std::vector<uint8_t> whole = Record("EAbort", "stop", MakeSnapshot({1, 2}), {LibC});
    // Without the system part (count, addresses, class, message only).
    const size_t messageEnd = 1 + 16 + 7 + 5;
    TCrashRecord r;
    EXPECT_TRUE(ReadCrashRecord(whole.data(), static_cast<int>(messageEnd), r));
    EXPECT_EQ(r.Message, "stop");
    EXPECT_FALSE(r.HasSystemPart);
    // Cut inside the module list: the modules that are whole.
    EXPECT_TRUE(ReadCrashRecord(whole.data(), static_cast<int>(whole.size() - 1), r));
    EXPECT_TRUE(r.HasSystemPart);
    EXPECT_TRUE(r.Modules.empty());
    // Cut before the message ends.
    for (size_t len : {size_t(0), size_t(5), messageEnd - 1})
        EXPECT_FALSE(ReadCrashRecord(whole.data(), static_cast<int>(len), r)) << len;
}

// ---- the report --------------------------------------------------------------------

TEST(ExceptionReport, LinesNameModulesAndGiveOffsets) {
    const TExceptionSnapshot snap = MakeSnapshot(
        {LibFoo.Base + 0x10, Program.Base + 0x12345, LibFoo.Base + LibFoo.Size, 0x7FFFFFFF0000}, 2);
    const std::vector<uint8_t> bytes = Record("EAccessViolation", "boom", snap, {LibFoo, Program});
    const std::vector<std::string> lines = ExceptionReportLines(
        LibFoo.Base + 0x1234, bytes.data(), static_cast<int>(bytes.size()), nullptr, &Program);
    const std::vector<std::string> expected = {
        "Exception Class: EAccessViolation",
        "Exception Message: boom",
        "Address: 00001234(libfoo.so)",
        "LastErroCode: " + Platform::SysErrorMessage(2) + "(00000002)",
        "Windows Version: 6.1 Build 7601(Linux)",
        "CallStack:",
        "00000010(libfoo.so)",
        "00012345",
        "7F0022010000", // the first byte after the module
        "7FFFFFFF0000",
    };
    EXPECT_EQ(lines, expected);
}

TEST(ExceptionReport, RecordWithoutTheSystemPartHasNoSystemLines) {
    const std::vector<uint8_t> bytes = FromHex("01 10 00 00 00 00 00 00 00 01") + Ascii("E") + FromHex("00");
    const std::vector<std::string> lines =
        ExceptionReportLines(0x20, bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{"Exception Class: E", "Exception Message: ",
                                               "Address: 00000020", "CallStack:", "00000010"}));
}

const char* const SmallMap = " Start         Length     Name                   Class\n"
                             " 0001:00001000 00002000H .text                   CODE\n"
                             "\n"
                             "Detailed map of segments\n"
                             "\n"
                             " 0001:00000000 00002000 C=CODE     S=.text    G=(none)   M=uMain    ACBP=A9\n"
                             "\n"
                             "  Address         Publics by Value\n"
                             "\n"
                             " 0001:00000100       uMain.TMainForm.FormCreate\n"
                             "\n"
                             "Line numbers for uMain(uMain.pas) segment .text\n"
                             "\n"
                             "    10 0001:00000100    11 0001:00000110\n";

TEST(ExceptionReport, ProgramAddressesAreLookedUpInTheMapByTheirOffset) {
    TMapParser map;
    map.ParseMapText(SmallMap);
    const uint64_t inProgram = Program.Base + 0x1110;
    const std::vector<uint8_t> bytes =
        Record("E", "m", MakeSnapshot({inProgram, LibFoo.Base + 0x1110}), {LibFoo});
    const std::vector<std::string> lines =
        ExceptionReportLines(inProgram, bytes.data(), static_cast<int>(bytes.size()), &map, &Program);
    const std::string resolved = map.AddressToText(0x1110);
    EXPECT_NE(resolved.find("FormCreate"), std::string::npos) << resolved;
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[2], "Address: " + resolved);
    EXPECT_EQ(lines[6], resolved);
    // Another module's offset is never looked up in the program's map.
    EXPECT_EQ(lines[7], "00001110(libfoo.so)");
}

TEST(ExceptionReport, MapFileThatIsMissingOrBadLeavesAddressesUnresolved) {
    char tmpl[] = "/tmp/lodra_crash_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    EXPECT_EQ(LoadReportMap(dir + "/missing.map"), nullptr);
    std::ofstream(dir + "/bad.map") << "this line fits no section\n";
    EXPECT_EQ(LoadReportMap(dir + "/bad.map"), nullptr);
    std::ofstream(dir + "/good.map") << SmallMap;
    auto good = LoadReportMap(dir + "/good.map");
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(good->SegmentCount(), 1);
    fs::remove_all(dir);
    EXPECT_EQ(fs::path(ReportMapFileName()).extension(), ".map");
}

TEST(ExceptionReport, KernelReleaseGivesTheVersionNumbers) {
    struct {
        const char* Release;
        uint32_t Major, Minor, Build;
    } cases[] = {
        {"6.1.0-13-amd64", 6, 1, 0},
        {"5.15.90.1-microsoft-standard-WSL2", 5, 15, 90},
        {"6.8", 6, 8, 0},
        {"4.19.0+", 4, 19, 0},
        {"", 0, 0, 0},
        {"abc", 0, 0, 0},
    };
    for (const auto& c : cases) {
        const TSystemVersion v = ParseKernelRelease(c.Release);
        EXPECT_EQ(v.Major, c.Major) << c.Release;
        EXPECT_EQ(v.Minor, c.Minor) << c.Release;
        EXPECT_EQ(v.Build, c.Build) << c.Release;
    }
    EXPECT_GT(GetSystemVersion().Major, 0u);
}

// ---- presenting ------------------------------------------------------------------

struct TShown {
    std::vector<TExceptionReport> Reports;
    std::vector<bool> OnMainThread;
};

class TRecordingPresenter : public ICrashPresenter {
public:
    explicit TRecordingPresenter(TShown& Shown) : FShown(Shown) {}
    void PresentReport(const TExceptionReport& Report) override {
        FShown.Reports.push_back(Report);
        FShown.OnMainThread.push_back(Platform::IsMainThread());
    }

private:
    TShown& FShown;
};

class TThrowingPresenter : public ICrashPresenter {
public:
    explicit TThrowingPresenter(int* Tries = nullptr) : FTries(Tries) {}
    void PresentReport(const TExceptionReport&) override {
        if (FTries) ++*FTries;
        throw Platform::EOutOfMemory("no clipboard");
    }

private:
    int* FTries;
};

bool Logged(const std::string& Text) {
    for (const TLogInfo& e : QXLog().Entries())
        if (e.Text.find(Text) != std::string::npos) return true;
    return false;
}

std::vector<std::string> SplitLines(const std::string& Text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t end = Text.find("\r\n", start);
        out.push_back(Text.substr(start, end - start));
        if (end == std::string::npos) return out;
        start = end + 2;
    }
}

class ReportPresenting : public testing::Test {
protected:
    static void SetUpTestSuite() { InstallExceptionCapture(); }
    static void TearDownTestSuite() { UninstallExceptionCapture(); }
    void SetUp() override {
        ResetCrashPresenterForTesting();
        SetCrashPresenter(std::make_unique<TRecordingPresenter>(shown));
    }
    void TearDown() override { ResetCrashPresenterForTesting(); }

    bool PumpUntilShown(size_t Count) {
        return testsupport::PumpUntil([&] { return shown.Reports.size() >= Count; });
    }

    TShown shown;
};

__attribute__((noinline)) void Fail(const char* Message) {
    throw Platform::EAssertionFailed(Message);
}

TEST_F(ReportPresenting, ReportIsBuiltFromTheSnapshotAndShownLaterFromTheMainThreadsLoop) {
    TExceptionSnapshot snap{};
    try {
        Fail("the report's own message");
    } catch (const std::exception& e) {
        GetExceptionSnapshot(snap);
        ReportAppException(e, snap);
    }
    EXPECT_TRUE(shown.Reports.empty()) << "shown from inside the exception's handler";
    ASSERT_TRUE(PumpUntilShown(1));
    ASSERT_EQ(shown.Reports.size(), 1u);
    EXPECT_TRUE(shown.OnMainThread[0]);
    const TExceptionReport& report = shown.Reports[0];
    EXPECT_EQ(report.Title, "异常");
    EXPECT_EQ(report.BoxText, "发生异常，以下信息已复制到剪贴板:\r\n" + report.Text);

    const std::vector<std::string> lines = SplitLines(report.Text);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Exception Class: EAssertionFailed");
    EXPECT_EQ(lines[1], "Exception Message: the report's own message");
    // The throw lies in this program: its offset in the program's module.
    TModuleEntry program;
    ASSERT_TRUE(FindProgramModule(program));
    ASSERT_GE(snap.ExceptionAddress, program.Base);
    EXPECT_EQ(lines[2], Platform::Format("Address: %.8llX", static_cast<unsigned long long>(
                                                                snap.ExceptionAddress - program.Base)));
    EXPECT_EQ(lines[3].rfind("LastErroCode: ", 0), 0u);
    EXPECT_EQ(lines[4].rfind("Windows Version: ", 0), 0u);
    EXPECT_EQ(lines[5], "CallStack:");
    EXPECT_EQ(lines.size(), 6u + std::min<uint32_t>(snap.FrameCount, MaxSnapshotFrames));
}

TEST_F(ReportPresenting, ReportOfAnotherThreadIsShownOnTheMainThread) {
    std::thread worker([] {
        try {
            Fail("worker");
        } catch (const std::exception& e) {
            TExceptionSnapshot snap;
            GetExceptionSnapshot(snap);
            ReportAppException(e, snap);
        }
    });
    worker.join();
    EXPECT_TRUE(shown.Reports.empty());
    ASSERT_TRUE(PumpUntilShown(1));
    EXPECT_TRUE(shown.OnMainThread[0]);
    EXPECT_EQ(SplitLines(shown.Reports[0].Text)[1], "Exception Message: worker");
}

TEST_F(ReportPresenting, ReportsBeforeTheWindowWaitForItInOrder) {
    ResetCrashPresenterForTesting();
    std::thread worker([] {
        PostExceptionReport({"first", "box", "title", ""});
        PostExceptionReport({"second", "box", "title", ""});
    });
    worker.join();
    EXPECT_TRUE(Logged("异常 (waits for the main thread): first"));
    Platform::ProcessMessages();
    EXPECT_TRUE(shown.Reports.empty());

    SetCrashPresenter(std::make_unique<TRecordingPresenter>(shown));
    ASSERT_TRUE(PumpUntilShown(2));
    EXPECT_EQ(shown.Reports[0].Text, "first");
    EXPECT_EQ(shown.Reports[1].Text, "second");
}

TEST_F(ReportPresenting, FailureWhileReportingIsSwallowed) {
    SetCrashPresenter(std::make_unique<TThrowingPresenter>());
    EXPECT_NO_THROW(BuildCrashRecord("E", "m", MakeSnapshot({1, 2, 3})));
    EXPECT_TRUE(
        testsupport::PumpUntil([] { return Logged("Crash report not shown: EOutOfMemory: no clipboard"); }));
    // The next report still gets through.
    SetCrashPresenter(std::make_unique<TRecordingPresenter>(shown));
    PostExceptionReport({"after", "box", "title", ""});
    ASSERT_TRUE(PumpUntilShown(1));
    EXPECT_EQ(shown.Reports[0].Text, "after");
}

TEST(MessageBoxCrashPresenter, PutsTheTextOnTheClipboardAndShowsItInAnErrorBox) {
    std::vector<Platform::TMessageBoxRequest> boxes;
    std::string clipboardWhileShown;
    Platform::SetMessageBoxHandler([&](const Platform::TMessageBoxRequest& Box) {
        boxes.push_back(Box);
        clipboardWhileShown = Platform::GetClipboardText();
        return Platform::IDOK;
    });
    Platform::SetClipboardText("");
    TMessageBoxCrashPresenter().PresentReport(
        {"Exception Class: E\r\nCallStack:", "发生异常，以下信息已复制到剪贴板:\r\nException Class: E\r\nCallStack:",
         "异常", ""});
    Platform::SetMessageBoxHandler({});
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, "发生异常，以下信息已复制到剪贴板:\r\nException Class: E\r\nCallStack:");
    EXPECT_EQ(boxes[0].Caption, "异常");
    EXPECT_EQ(boxes[0].Flags & Platform::MB_ICONMASK, Platform::MB_ICONERROR);
    EXPECT_EQ(boxes[0].Flags & Platform::MB_TYPEMASK, Platform::MB_OK);
    EXPECT_EQ(clipboardWhileShown, "Exception Class: E\r\nCallStack:");
}

TEST(LogCrashPresenter, PutsTheReportIntoTheLog) {
    TLogCrashPresenter().PresentReport({"Exception Class: E\r\nCallStack:", "box", "异常", ""});
    EXPECT_TRUE(Logged("异常: Exception Class: E\r\nCallStack:"));
}

// ---- the report of a hardware fault ---------------------------------------------------

TFaultRecord SampleFaultRecord() {
    TFaultRecord r;
    r.Program = "/opt/lodra/Lodra";
    r.ProcessId = 4242;
    r.ThreadId = 4243;
    r.Time = 1700000000;
    r.Signal = 11;
    r.SignalName = "SIGSEGV";
    r.LastError = 2;
    r.FaultAddress = 0x10;
    r.Address = Program.Base + 0x1110;
    r.Message = "Access violation";
    r.Modules = {{LibC.Base, LibC.Size, "/usr/lib/x86_64-linux-gnu/libc.so.6"},
                 {Program.Base, Program.Size, "/opt/lodra/Lodra"}};
    r.Frames = {{Program.Base + 0x1110, 1}, {LibC.Base + 0x10, 0}, {1, -1}};
    r.Complete = true;
    return r;
}

TEST(FaultReport, LinesResolveTheProgramsAddressesThroughItsMap) {
    TMapParser map;
    map.ParseMapText(SmallMap);
    const std::string inMap = "00001110 uMain.TMainForm.FormCreate Unit: uMain Line: 11";
    ASSERT_EQ(map.AddressToText(0x1110), inMap);
    const std::vector<std::string> expected = {
        "Exception Class: SIGSEGV",
        "Exception Message: Access violation",
        "Address: " + inMap,
        "Fault Address: 00000010",
        "LastErroCode: " + Platform::SysErrorMessage(2) + "(00000002)",
        "Program: /opt/lodra/Lodra",
        "Process: 4242, Thread: 4243",
        "Time: 2023-11-14 22:13:20 UTC",
        "CallStack:",
        inMap,
        "00000010(libc.so.6)",
        "00000001",
    };
    EXPECT_EQ(FaultReportLines(SampleFaultRecord(), &map), expected);

    // Without the map the program's addresses are its offsets; a record cut
    // short says so.
    TFaultRecord cut = SampleFaultRecord();
    cut.Complete = false;
    const std::vector<std::string> lines = FaultReportLines(cut, nullptr);
    ASSERT_EQ(lines.size(), expected.size() + 1);
    EXPECT_EQ(lines[2], "Address: 00001110");
    EXPECT_EQ(lines[9], "00001110");
    EXPECT_EQ(lines.back(), FaultRecordIncompleteLine);
}

TEST_F(ReportPresenting, OnlyThisProgramsRecordsAreReportedAndRemoved) {
    testsupport::TempDir dir;
    const std::string record = "LodraFaultRecord 1\nProgram /nowhere/faultchild\nSignal 11 SIGSEGV\nEnd\n";
    const struct {
        const char* Name;
        std::string Text;
        bool Stays;
    } files[] = {
        {"faultchild-12.fault", record, false},
        {"faultchild-13.fault", "not a record\n", false}, // removed, not reported
        {"faultchild-x.fault", record, true},
        {"faultchild-14.fault.tmp", record, true}, // still being written
        {"other-15.fault", record, true},
        {"faultchildren-16.fault", record, true},
    };
    for (const auto& f : files)
        std::ofstream(dir / f.Name) << f.Text;

    EXPECT_EQ(ReportFaultRecords(dir.Path(), "faultchild"), 1);
    EXPECT_TRUE(fs::exists(dir / "faultchild-12.fault")) << "removed before its report was shown";
    EXPECT_TRUE(Logged("Not a fault record, removed: " + (dir / "faultchild-13.fault")));
    ASSERT_TRUE(PumpUntilShown(1));
    EXPECT_EQ(SplitLines(shown.Reports[0].Text)[0], "Exception Class: SIGSEGV");
    for (const auto& f : files)
        EXPECT_EQ(fs::exists(dir / f.Name), f.Stays) << f.Name;
    EXPECT_EQ(ReportFaultRecords("", "faultchild"), 0);
}

// A record whose report never reached the user is reported again at the next start.
TEST_F(ReportPresenting, RecordWhoseReportWasNotShownStaysForTheNextStart) {
    testsupport::TempDir dir;
    const std::string file = dir / "faultchild-12.fault";
    std::ofstream(file) << "LodraFaultRecord 1\nProgram /nowhere/faultchild\nSignal 11 SIGSEGV\nEnd\n";

    int tries = 0;
    SetCrashPresenter(std::make_unique<TThrowingPresenter>(&tries));
    ASSERT_EQ(ReportFaultRecords(dir.Path(), "faultchild"), 1);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return tries == 1; }));
    EXPECT_TRUE(fs::exists(file));

    // The next start: shown, then removed.
    SetCrashPresenter(std::make_unique<TRecordingPresenter>(shown));
    ASSERT_EQ(ReportFaultRecords(dir.Path(), "faultchild"), 1);
    ASSERT_TRUE(PumpUntilShown(1));
    EXPECT_EQ(SplitLines(shown.Reports[0].Text)[0], "Exception Class: SIGSEGV");
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(ReportPresenting, MapWrittenAfterTheFaultIsNotUsed) {
    testsupport::TempDir dir;
    const std::string program = dir / "faultchild";
    std::ofstream(program + ".map") << SmallMap;
    struct stat st;
    ASSERT_EQ(stat((program + ".map").c_str(), &st), 0);
    const struct {
        int64_t FaultTime;
        const char* Address;
    } cases[] = {
        {st.st_mtime, "Address: 00001110 uMain.TMainForm.FormCreate Unit: uMain Line: 11"},
        {st.st_mtime - 1, "Address: 00001110"},
    };
    for (const auto& c : cases) {
        std::ofstream(dir / "faultchild-1.fault")
            << "LodraFaultRecord 1\nProgram " << program << "\nTime " << c.FaultTime
            << "\nSignal 11 SIGSEGV\nAddress 0000555500001110\n"
               "Module 0 0000555500000000 0000000000100000 "
            << program << "\nEnd\n";
        shown.Reports.clear();
        ASSERT_EQ(ReportFaultRecords(dir.Path(), "faultchild"), 1);
        ASSERT_TRUE(PumpUntilShown(1));
        EXPECT_EQ(SplitLines(shown.Reports[0].Text)[2], c.Address) << c.FaultTime;
    }
}

// Writes the map of Program beside it, as the build does for our programs.
bool WriteMapFile(const std::string& Program) {
    Platform::TProcessInfo proc;
    if (!Platform::CreateProcess({LODRA_PYTHON, std::string(LODRA_SOURCE_DIR) + "/cmake/lodra_map_file.py",
                                  Program, Program + ".map"},
                                 {}, proc))
        return false;
    int code = -1;
    const bool ended = Platform::WaitForProcess(proc.pid, 60000, &code);
    Platform::CloseProcessInfo(proc);
    return ended && code == 0;
}

TEST_F(ReportPresenting, NullDereferenceInAChildLeavesARecordThatResolvesToTheFaultingFunction) {
    // The child is this program under a name of its own, with its map beside it.
    testsupport::TempDir dir(fs::path(Platform::ExecutablePath()).parent_path().c_str());
    const std::string child = dir / "faultchild";
    std::error_code ec;
    fs::create_hard_link(Platform::ExecutablePath(), child, ec);
    if (ec) fs::copy_file(Platform::ExecutablePath(), child);
    ASSERT_TRUE(WriteMapFile(child));

    Platform::TProcessOptions options;
    options.extraEnv = {{FaultChildEnv, dir.Path() + "/"}};
#ifdef LODRA_TEST_ASAN
    // The sanitizer would take the fault itself.
    options.extraEnv.emplace_back("ASAN_OPTIONS", "handle_segv=0");
#endif
    Platform::TProcessInfo proc;
    ASSERT_TRUE(Platform::CreateProcess({child}, options, proc));
    int code = -1;
    const bool ended = Platform::WaitForProcess(proc.pid, 30000, &code);
    if (!ended) kill(proc.pid, SIGKILL);
    Platform::CloseProcessInfo(proc);
    ASSERT_TRUE(ended);
    EXPECT_EQ(code, 128 + SIGSEGV) << "the child did not die of the fault";

    const std::string file = dir / ("faultchild-" + std::to_string(proc.pid) + ".fault");
    TFaultRecord record;
    ASSERT_TRUE(ReadFaultRecord(file, record)) << file;
    EXPECT_TRUE(record.Complete);
    EXPECT_EQ(record.Signal, SIGSEGV);
    EXPECT_EQ(record.FaultAddress, 0u);
    EXPECT_EQ(record.Program, child);

    ASSERT_EQ(ReportFaultRecords(dir.Path(), "faultchild"), 1);
    ASSERT_TRUE(PumpUntilShown(1));
    EXPECT_FALSE(fs::exists(file));
    const std::vector<std::string> lines = SplitLines(shown.Reports[0].Text);
    ASSERT_GE(lines.size(), 11u);
    EXPECT_EQ(lines[0], "Exception Class: SIGSEGV");
    EXPECT_NE(lines[2].find("DereferenceNullForTheRecord"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], "Fault Address: 00000000");
    EXPECT_EQ(lines[8], "CallStack:");
    EXPECT_NE(lines[9].find("DereferenceNullForTheRecord"), std::string::npos) << lines[9];
    EXPECT_NE(lines[10].find("RunFaultChild"), std::string::npos) << lines[10];
}

TEST(MapFile, TheClientsMapBesideItResolvesItsEntryPoint) {
    const std::string program = std::string(LODRA_BIN_DIR) + "/Lodra";
    if (!fs::exists(program) || !fs::exists(program + ".map")) GTEST_SKIP() << "the client is not built";
    TMapParser map;
    map.ParseMapFile(program + ".map");
    ASSERT_GT(map.SegmentCount(), 0);
    // The entry point from the ELF header: our programs are position
    // independent, so its address in the file is its offset from the base.
    std::ifstream elf(program, std::ios::binary);
    uint64_t entry = 0;
    elf.seekg(0x18);
    elf.read(reinterpret_cast<char*>(&entry), sizeof entry);
    ASSERT_TRUE(elf.good());
    EXPECT_NE(map.AddressToText(entry).find(" _start "), std::string::npos) << map.AddressToText(entry);
}

} // namespace
