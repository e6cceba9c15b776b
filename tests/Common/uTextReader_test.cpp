#include "uTextReader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Text.h"
#include "uQXFileUtils.h"
#include "support/TempDir.h"

namespace {

using Lines = std::vector<std::string>;

using testsupport::TempDir;

void WriteTextFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

struct Read {
    TTextKind Kind;
    Lines Got;
};

// Every line of the bytes, read the way a list loads a file.
Read ReadAllLines(const std::string& bytes, int codePage) {
    Platform::TMemoryStream stream;
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.SetPosition(0);
    TTextReader reader;
    reader.LoadFromStream(stream);
    Read r{reader.Kind(), {}};
    std::string line;
    for (size_t guard = 0; !reader.Eof() && guard <= bytes.size(); ++guard) {
        reader.ReadLine(codePage, line);
        r.Got.push_back(line);
    }
    EXPECT_TRUE(reader.Eof()) << "the reader must reach the end";
    return r;
}

TEST(TextReader, EncodingsAndLineBreaks) {
    const struct {
        const char* What;
        std::string Bytes;
        int CodePage;
        TTextKind Kind;
        Lines Expected;
    } cases[] = {
        {"UTF-8 with signature, CR LF",
         std::string("\xEF\xBB\xBF"
                     "a\r\n\r\nb"),
         Platform::CP_GBK, tkUtf8, Lines{"a", "", "b"}},
        {"UTF-16 big-endian, CR LF",
         std::string("\xFE\xFF\x00"
                     "a\x00\r\x00\n\x00\r\x00\n\x00"
                     "b",
                     14),
         0, tkUtf16BE, Lines{"a", "", "b"}},
        {"UTF-16 little-endian", std::string("\xFF\xFE\x2D\x4E\x87\x65\x0A\x00\x41\x00", 10), 0, tkUtf16LE,
         Lines{"中文", "A"}},
        {"UTF-16 little-endian surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), 0, tkUtf16LE,
         Lines{"😀"}},
        {"8-bit GBK", std::string("\xD6\xD0\xCE\xC4\r\na"), Platform::CP_GBK, tkAnsi, Lines{"中文", "a"}},
        {"CR only", "a\rb\rc", 0, tkAnsi, Lines{"a", "b", "c"}},
        {"final LF gives no extra line", "a\nb\r\n", 0, tkAnsi, Lines{"a", "b"}},
        {"final CR gives no extra line", "a\r", 0, tkAnsi, Lines{"a"}},
        {"no final break", "a\r\nlast", 0, tkAnsi, Lines{"a", "last"}},
        {"LF CR is two breaks", "a\n\rb", 0, tkAnsi, Lines{"a", "", "b"}},
        {"UTF-16 odd final byte",
         std::string("\xFF\xFE"
                     "a\x00"
                     "b",
                     5),
         0, tkUtf16LE, Lines{"a"}},
        {"UTF-16 odd byte after a break",
         std::string("\xFF\xFE"
                     "a\x00\n\x00"
                     "b",
                     7),
         0, tkUtf16LE, Lines{"a"}},
        {"UTF-16 big-endian CR at the end",
         std::string("\xFE\xFF\x00"
                     "a\x00\r",
                     6),
         0, tkUtf16BE, Lines{"a"}},
        {"malformed UTF-8",
         std::string("\xEF\xBB\xBF"
                     "a\xFF"
                     "b"),
         0, tkUtf8,
         Lines{"a\xEF\xBF\xBD"
               "b"}},
        {"empty", "", 0, tkAnsi, Lines{}},
        {"signature only", "\xEF\xBB\xBF", 0, tkUtf8, Lines{}},
        {"part of a signature is text", "\xEF\xBB", Platform::CP_1252, tkAnsi, Lines{"ï»"}},
    };
    for (const auto& c : cases) {
        Read r = ReadAllLines(c.Bytes, c.CodePage);
        EXPECT_EQ(r.Kind, c.Kind) << c.What;
        EXPECT_EQ(r.Got, c.Expected) << c.What;
    }
}

TEST(TextReader, ReadingPastTheEndGivesEmptyLines) {
    Platform::TMemoryStream stream;
    stream.WriteBuffer("x", 1);
    stream.SetPosition(0);
    TTextReader reader;
    reader.LoadFromStream(stream);
    std::string line;
    reader.ReadLine(0, line);
    EXPECT_EQ(line, "x");
    EXPECT_TRUE(reader.Eof());
    reader.ReadLine(0, line);
    EXPECT_EQ(line, "");
    EXPECT_EQ(reader.Position(), reader.Size());
}

TEST(WideStringList, LoadFromFileTrimsEveryLine) {
    TempDir tmp;
    const std::string name = tmp / "list.txt";
    WriteTextFile(name, "\xEF\xBB\xBF  first \t\r\n\x01second\x02\r\n\r\n   \n last");
    TWideStringList list;
    list.Add("replaced");
    list.LoadFromFile(name, Platform::CP_GBK);
    ASSERT_EQ(list.Count(), 5);
    EXPECT_EQ(list.Get(0), "first");
    std::string s;
    list.Get(1, s);
    EXPECT_EQ(s, "second");
    EXPECT_EQ(list.GetText(), "first\r\nsecond\r\n\r\n\r\nlast");

    WriteTextFile(name, "\xB5\xDA\xD2\xBB\n");
    list.LoadFromFile(name, Platform::CP_GBK);
    EXPECT_EQ(list.GetText(), "第一");
}

TEST(WideStringList, IndexOutOfRangeAndMissingFilesRaise) {
    TWideStringList list;
    list.Add("a");
    EXPECT_THROW(list.Get(1), Platform::EListError);
    EXPECT_THROW(list.Get(-1), Platform::EListError);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.GetText(), "");

    TempDir tmp;
    EXPECT_THROW(list.LoadFromFile(tmp / "missing.txt", 0), Platform::EFOpenError);

    // Writing is denied while the list reads, reading is not.
    const std::string name = tmp / "shared.txt";
    WriteTextFile(name, "a\nb");
    {
        TFileStreamW reader(name, fmOpenRead | fmShareDenyWrite);
        list.LoadFromFile(name, 0);
        EXPECT_EQ(list.Count(), 2);
    }
    {
        TFileStreamW writer(name, fmOpenReadWrite | fmShareExclusive);
        EXPECT_THROW(list.LoadFromFile(name, 0), Platform::EFOpenError);
    }
}

} // namespace
