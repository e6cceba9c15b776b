#include "uQXMapFileParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Base/Exceptions.h"

namespace {

const std::string SampleMap = std::string(LODRA_TEST_DATA_DIR) + "/mapfile/sample.map";
constexpr int SampleLineCount = 49;
constexpr int SampleBoundResourceLine = 45; // parsing stops there

class MapParser : public testing::Test {
protected:
    void SetUp() override { Parser.ParseMapFile(SampleMap); }
    TMapParser Parser;
};

TEST_F(MapParser, ReadsSegmentsUnitsSymbolsAndLines) {
    ASSERT_EQ(Parser.SegmentCount(), 2);
    TSegment& text = Parser.Segment(0);
    TSegment& data = Parser.Segment(1);
    EXPECT_EQ(text.Number, 1);
    EXPECT_EQ(text.Start, 0x401000u);
    EXPECT_EQ(text.Length, 0x2000u);
    EXPECT_EQ(text.Name, ".text");
    EXPECT_EQ(data.Number, 2);
    EXPECT_EQ(data.Start, 0x403000u);
    EXPECT_EQ(data.Length, 0x400u);
    EXPECT_EQ(data.Name, ".data");

    // Only code ranges become units.
    ASSERT_EQ(text.Units().size(), 3u);
    EXPECT_EQ(text.Units()[1].Name, "SysUtils");
    EXPECT_EQ(text.Units()[1].Offset, 0x800u);
    EXPECT_EQ(text.Units()[1].Length, 0x800u);
    EXPECT_TRUE(data.Units().empty());

    // Both public lists are read; a symbol beyond its segment is left out.
    EXPECT_EQ(text.Symbols().size(), 10u);
    EXPECT_EQ(data.Symbols().size(), 2u);
    for (const TSymbolInfo& s : text.Symbols())
        EXPECT_NE(s.Name, "Outside.Segment");

    // Every pair of a row counts, the last one too: the first row holds four.
    std::vector<std::pair<uint64_t, int>> lines;
    for (const TLineInfo& l : text.Lines())
        lines.emplace_back(l.Offset, l.LineNo);
    const std::vector<std::pair<uint64_t, int>> expected = {
        {0x1000, 10}, {0x1010, 11}, {0x1020, 12}, {0x1030, 13}, {0x1200, 20}, {0x10, 100}, {0x100, 101}};
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(data.Lines().empty());
}

TEST_F(MapParser, AddressToTextNamesSymbolUnitAndLine) {
    const std::pair<uint64_t, std::string> cases[] = {
        {0x401010, "00401010 System.TObject.Create Unit: System Line: 100"},
        // Between two symbols: the lower one, and the line at or below.
        {0x401050, "00401050 System.TObject.Create Unit: System Line: 100"},
        {0x4010FF, "004010FF System.TObject.Create Unit: System Line: 100"},
        {0x401100, "00401100 System.TObject.Free Unit: System Line: 101"},
        {0x402015, "00402015 uMain.TMainForm.FormCreate Unit: uMain Line: 11"},
        {0x402030, "00402030 uMain.TMainForm.FormCreate Unit: uMain Line: 13"},
        // 8-bit names are shown in UTF-8.
        {0x402200, "00402200 uMain.显示窗口 Unit: uMain Line: 20"},
        // Before the segment's first symbol and line: only the unit is known.
        {0x401000, "00401000Unit: System "},
        // A data segment: symbols, no units, no lines.
        {0x403010, "00403010 System.HInstance "},
        // Outside every segment: the address alone.
        {0x400FFF, "00400FFF"},
        {0x403400, "00403400"},
        {0x10000000, "10000000"},
        {0x7FFF00401010ull, "7FFF00401010"},
    };
    for (const auto& [address, text] : cases) {
        std::string got;
        Parser.AddressToText(address, got);
        EXPECT_EQ(got, text);
    }
}

TEST_F(MapParser, ReportsProgressOfAcceptedLinesUntilTheEnd) {
    std::vector<int> lineNos;
    Parser.OnProgress = [&](TMapParser* Sender, int LineNo, int LineCount) {
        EXPECT_EQ(Sender, &Parser);
        EXPECT_EQ(LineCount, SampleLineCount);
        lineNos.push_back(LineNo);
    };
    Parser.ParseMapFile(SampleMap); // replaces what SetUp read
    EXPECT_EQ(Parser.SegmentCount(), 2);
    ASSERT_FALSE(lineNos.empty());
    EXPECT_EQ(lineNos.front(), 2) << "empty lines are not reported";
    EXPECT_EQ(lineNos.back(), SampleBoundResourceLine) << "the lines after the resource files are not read";
    EXPECT_TRUE(std::is_sorted(lineNos.begin(), lineNos.end()));
    EXPECT_EQ(std::count(lineNos.begin(), lineNos.end(), 5), 0);
}

// The map the build writes beside our programs (cmake/lodra_map_file.py):
// code sections as segments, offsets from the image base, demangled names.
TEST(MapParserOfOurPrograms, ReadsDemangledNamesWithTheirBlanks) {
    const std::string text =
        "\n"
        " Start         Length     Name                   Class\n"
        " 0001:0001A000 00000017H .init                   CODE\n"
        " 0002:0001A020 00002A00H .plt                    CODE\n"
        " 0003:0001CA30 00173A7EH .text                   CODE\n"
        "\n"
        "\n"
        "  Address         Publics by Value\n"
        "\n"
        " 0001:00000000       _init\n"
        " 0003:00000000       Foo::Bar(int, char const*) [clone .cold]\n"
        " 0003:00000100       std::vector<int, std::allocator<int> >::push_back(int const&)\n"
        " 0003:00000180       (anonymous namespace)::Helper()::{lambda()#1}::operator()() const\n"
        " 0003:00000200       main\n"
        "\n"
        "Program entry point at 0003:00000200\n";
    TMapParser parser;
    parser.ParseMapText(text);
    ASSERT_EQ(parser.SegmentCount(), 3);
    EXPECT_EQ(parser.Segment(2).Name, ".text");
    const std::pair<uint64_t, std::string> cases[] = {
        {0x1A000, "0001A000 _init "},
        {0x1A030, "0001A030"}, // the PLT: no symbols there
        {0x1CA30, "0001CA30 Foo::Bar(int, char const*) [clone .cold] "},
        {0x1CB40, "0001CB40 std::vector<int, std::allocator<int> >::push_back(int const&) "},
        {0x1CBB0, "0001CBB0 (anonymous namespace)::Helper()::{lambda()#1}::operator()() const "},
        {0x1CC30, "0001CC30 main "},
        {0x1CA30 + 0x173A7E, "001904AE"}, // just past the code
    };
    for (const auto& [address, expected] : cases)
        EXPECT_EQ(parser.AddressToText(address), expected);
}

TEST(MapParserErrors, LineThatFitsNoSectionRaisesEParseWithItsNumber) {
    const std::string head = " Start         Length     Name                   Class\r\n"
                             " 0001:00401000 00002000H .text                   CODE\r\n";
    const std::string units = head + "Detailed map of segments\r\n";
    const std::string lines = head + "Line numbers for uMain(uMain.pas) segment .text\r\n";
    struct Case {
        const char* What;
        std::string Text;
        int Line;
    };
    const Case cases[] = {
        {"text before any section", "garbage\r\n", 1},
        {"blank lines are counted", "\r\n\r\n" + head + "oops\r\n", 5},
        {"segment start reading as -1", " Start Length Name Class\n 0001:FFFFFFFF 00002000H .text CODE\n", 2},
        {"segment length without H", " Start Length Name Class\n 0001:00401000 00002000 .text CODE\n", 2},
        {"unit of an unknown segment", units + " 0003:00000000 00000800 C=CODE S=.text G=(none) M=System\r\n",
         4},
        {"unit beyond its segment", units + " 0001:00003000 00000800 C=CODE S=.text G=(none) M=System\r\n",
         4},
        {"code unit without a module", units + " 0001:00000000 00000800 C=CODE S=.text G=(none)\r\n", 4},
        {"publics name after too few blanks", head + "  Address  Publics by Name\r\n 0001:00000010  Foo\r\n",
         4},
        {"line numbers of an unknown segment", head + "Line numbers for uMain(uMain.pas) segment .bss\r\n",
         3},
        {"line entry beyond its segment", lines + "    10 0001:00001000    11 0001:00002001\r\n", 4},
        {"line entry not hexadecimal", lines + "    10 0001:0000100G\r\n", 4},
        {"line number not decimal", lines + "    1x 0001:00001000\r\n", 4},
        {"anything after the entry point",
         head + "Program entry point at 0001:00001F00\r\n 0001:00000010\r\n", 4},
    };
    for (const Case& c : cases) {
        TMapParser parser;
        try {
            parser.ParseMapText(c.Text);
            ADD_FAILURE() << c.What << ": no EParse";
        } catch (const EParse& e) {
            EXPECT_EQ(e.Message, "分析文件失败, 行" + std::to_string(c.Line) + "!") << c.What;
            EXPECT_STREQ(e.ClassName(), "EParse");
        }
    }
}

TEST(MapParserErrors, MissingFileRaisesTheFileError) {
    TMapParser parser;
    EXPECT_THROW(parser.ParseMapFile(std::string(LODRA_TEST_DATA_DIR) + "/mapfile/no such file.map"),
                 Platform::EFOpenError);
}

} // namespace
