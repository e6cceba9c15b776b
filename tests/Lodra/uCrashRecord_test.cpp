#include "uCrashRecord.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "QXCmdStream.h"

namespace {

namespace fs = std::filesystem;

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

// ---- from a real exception ---------------------------------------------------------

struct TShown {
    std::string Report, Box, Title;
    int Count = 0;
};

class ReportFromException : public testing::Test {
protected:
    static void SetUpTestSuite() { InstallExceptionCapture(); }
    static void TearDownTestSuite() { UninstallExceptionCapture(); }
    void SetUp() override {
        SetExceptionReportPresenter([this](const std::string& R, const std::string& B, const std::string& T) {
            shown.Report = R;
            shown.Box = B;
            shown.Title = T;
            ++shown.Count;
        });
    }
    void TearDown() override { SetExceptionReportPresenter(nullptr); }

    TShown shown;
};

__attribute__((noinline)) void Fail(const char* Message) {
    throw Platform::EAssertionFailed(Message);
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

TEST_F(ReportFromException, IsBuiltFromTheSnapshotAndShown) {
    TExceptionSnapshot snap{};
    try {
        Fail("the report's own message");
    } catch (const std::exception& e) {
        GetExceptionSnapshot(snap);
        ReportAppException(e, snap);
    }
    ASSERT_EQ(shown.Count, 1);
    EXPECT_EQ(shown.Title, "异常");
    EXPECT_EQ(shown.Box, "发生异常，以下信息已复制到剪贴板:\r\n" + shown.Report);

    const std::vector<std::string> lines = SplitLines(shown.Report);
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

TEST_F(ReportFromException, FailureWhileReportingIsSwallowed) {
    SetExceptionReportPresenter([](const std::string&, const std::string&, const std::string&) {
        throw Platform::EOutOfMemory("no clipboard");
    });
    EXPECT_NO_THROW(BuildCrashRecord("E", "m", MakeSnapshot({1, 2, 3})));
}

} // namespace
