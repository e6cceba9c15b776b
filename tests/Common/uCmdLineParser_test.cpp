// Reading and building the argument text.
#include "uCmdLineParser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

std::string Built(const TCmdLineParser& p) {
    std::string text;
    p.BuildText(text);
    return text;
}

std::string Value(const TCmdLineParser& p, const std::string& name) {
    std::string value = "not set";
    p.GetString(name, value);
    return value;
}

} // namespace

TEST(CmdLineParser, TextSplitsIntoLinesAndBuildsBack) {
    struct TCase {
        std::string text;
        std::vector<std::string> lines;
        std::string built;
    } cases[] = {
        {"a:1||b:x:y", {"a:1", "", "b:x:y"}, "a:1||b:x:y|"},
        {"", {}, ""},
        {"mini:1", {"mini:1"}, "mini:1|"},
        {"a:1|", {"a:1"}, "a:1|"}, // nothing follows the last break
        {"|", {""}, "|"},
        {"|||", {"", "", ""}, "|||"},
        {"::", {"::"}, "::|"},
        {"a:1\r\nb:2\rc:3\nd:4", {"a:1", "b:2", "c:3", "d:4"}, "a:1|b:2|c:3|d:4|"},
        {"a\n\nb", {"a", "", "b"}, "a||b|"},
        // A "|" is a line break of its own beside a CR or an LF.
        {"a\r|b", {"a", "", "b"}, "a||b|"},
        {"a|\nb", {"a", "", "b"}, "a||b|"},
        {" name : value ", {" name : value "}, " name : value |"},
    };
    for (const TCase& c : cases) {
        TCmdLineParser p(c.text);
        EXPECT_EQ(p.Lines(), c.lines) << c.text;
        EXPECT_EQ(Built(p), c.built) << c.text;
    }
}

TEST(CmdLineParser, ReadsByNameWithoutRegardToCase) {
    struct TCase {
        std::string text;
        std::string name;
        std::string value;
        int64_t number;
        bool flag;
    } cases[] = {
        {"a:1||b:x:y", "b", "x:y", 0, false},
        {"a:1||b:x:y", "a", "1", 1, true},
        {"MINI:1", "mini", "1", 1, true},
        {"mini:1", "MiNi", "1", 1, true},
        {"mini:true", "mini", "true", 0, false},
        {"mini:yes", "mini", "yes", 0, false},
        {"mini:0", "mini", "0", 0, false},
        {"mini:2", "mini", "2", 2, true},
        {"id:-7", "id", "-7", -7, true},
        {"id:9223372036854775807", "id", "9223372036854775807", std::numeric_limits<int64_t>::max(), true},
        {"id:-9223372036854775808", "id", "-9223372036854775808", std::numeric_limits<int64_t>::min(), true},
        {"id:9223372036854775808", "id", "9223372036854775808", 0, false}, // out of range: not a number
        {"id:12abc", "id", "12abc", 0, false},
        {"url:http://h:81/p?q=1", "url", "http://h:81/p?q=1", 0, false},
        {"name:游戏:一", "name", "游戏:一", 0, false},
        // Nothing is trimmed: a blank belongs to the name or the value.
        {"mini :1", "mini", "", 0, false},
        {"mini :1", "mini ", "1", 1, true},
        {" mini:1", "mini", "", 0, false},
        // Malformed or missing entries read as empty, 0 and false.
        {"", "mini", "", 0, false},
        {"::", "a", "", 0, false},
        {"|||", "a", "", 0, false},
        {"nocolon", "nocolon", "", 0, false},
        {"a:", "a", "", 0, false},
        {"a:1", "ab", "", 0, false},
        {"ab:1", "a", "", 0, false},
        // Two lines of one name: the first counts.
        {"a:1|A:2", "a", "1", 1, true},
    };
    for (const TCase& c : cases) {
        TCmdLineParser p(c.text);
        EXPECT_EQ(Value(p, c.name), c.value) << c.text << " / " << c.name;
        EXPECT_EQ(p.GetInt64(c.name), c.number) << c.text << " / " << c.name;
        EXPECT_EQ(p.GetBool(c.name), c.flag) << c.text << " / " << c.name;
    }
}

TEST(CmdLineParser, SetStringReplacesTheFirstLineOrAppends) {
    TCmdLineParser p("a:1|b:2|a:3");
    EXPECT_TRUE(p.SetString("A", "9"));
    EXPECT_EQ(Built(p), "A:9|b:2|a:3|"); // the name as written by the setter
    EXPECT_TRUE(p.SetString("c", "4"));
    EXPECT_EQ(Built(p), "A:9|b:2|a:3|c:4|");
    // A value may hold ':', and it travels intact.
    EXPECT_TRUE(p.SetString("url", "http://h:81/x"));
    TCmdLineParser again(Built(p));
    EXPECT_EQ(Value(again, "url"), "http://h:81/x");
    EXPECT_EQ(again.GetInt64("a"), 9);
}

TEST(CmdLineParser, AnEmptyValueRemovesTheFirstLineButFalseIsKept) {
    TCmdLineParser p("a:1|b:2|a:3");
    EXPECT_TRUE(p.SetString("a", ""));
    EXPECT_EQ(Built(p), "b:2|a:3|");
    EXPECT_EQ(Value(p, "a"), "3");
    EXPECT_TRUE(p.SetString("missing", ""));
    EXPECT_EQ(Built(p), "b:2|a:3|");

    p.SetBool("mini", false);
    EXPECT_EQ(Built(p), "b:2|a:3|mini:0|");
    EXPECT_FALSE(p.GetBool("mini"));
    p.SetBool("mini", true);
    EXPECT_EQ(Built(p), "b:2|a:3|mini:1|");
    p.SetInt64("gid", std::numeric_limits<int64_t>::min());
    EXPECT_EQ(Built(p), "b:2|a:3|mini:1|gid:-9223372036854775808|");
    EXPECT_EQ(p.GetInt64("GID"), std::numeric_limits<int64_t>::min());
}

TEST(CmdLineParser, ValuesThatCannotTravelAreRefusedAndChangeNothing) {
    const std::string refused[] = {"a|b", "a\rb", "a\nb", "say \"hi\"", "|", "\""};
    for (const std::string& value : refused) {
        TCmdLineParser p("name:old|x:1");
        EXPECT_FALSE(p.SetString("name", value)) << value;
        EXPECT_FALSE(p.SetString("new", value)) << value;
        EXPECT_EQ(Built(p), "name:old|x:1|") << value;
        EXPECT_FALSE(TCmdLineParser::IsValidValue(value)) << value;
        std::string cleaned = TCmdLineParser::CleanValue(value);
        EXPECT_TRUE(p.SetString("name", cleaned.empty() ? "-" : cleaned)) << value;
    }
}

// A text that does not travel on a command line may carry double quotes;
// what splits entries is refused all the same.
TEST(CmdLineParser, OutsideACommandLineOnlyEntryBreaksAreRefused) {
    TCmdLineParser p("x:1");
    EXPECT_TRUE(p.SetString("name", "say \"hi\"", false));
    EXPECT_EQ(Value(p, "name"), "say \"hi\"");
    for (const std::string value : {"a|b", "a\rb", "a\nb"}) {
        EXPECT_FALSE(TCmdLineParser::IsValidValue(value, false)) << value;
        EXPECT_FALSE(p.SetString("name", value, false)) << value;
    }
    EXPECT_EQ(Built(p), "x:1|name:say \"hi\"|");
}

TEST(CmdLineParser, WindowsCommandLinesSplitAsTheCRunTimeDoes) {
    using V = std::vector<std::string>;
    const struct {
        const char* Line;
        V Args;
    } cases[] = {
        // The run-time's own examples.
        {R"("a b c" d e)", V{"a b c", "d", "e"}},
        {R"("ab\"c" "\\" d)", V{"ab\"c", "\\", "d"}},
        {R"(a\\\b d"e f"g h)", V{"a\\\\\\b", "de fg", "h"}},
        {R"(a\\\"b c d)", V{"a\\\"b", "c", "d"}},
        {R"(a\\\\"b c" d e)", V{"a\\\\b c", "d", "e"}},
        {R"(a"b"" c d)", V{"ab\"", "c", "d"}},
        // Blanks, empty and unterminated quoted parts, paths.
        {"", V{}},
        {" \t ", V{}},
        {"  -w 800\t-h  600  ", V{"-w", "800", "-h", "600"}},
        {R"(a "" b)", V{"a", "", "b"}},
        {R"("")", V{""}},
        {R"(-path "C:\Program Files\Game\")", V{"-path", "C:\\Program Files\\Game\""}}, // the classic trap
        {R"(-path "C:\Program Files\Game\\" -x)", V{"-path", "C:\\Program Files\\Game\\", "-x"}},
        {R"("unterminated part)", V{"unterminated part"}},
        {R"(x\y\\z)", V{"x\\y\\\\z"}},
        {"游戏 \"中 文\"", V{"游戏", "中 文"}},
        {"a\nb", V{"a\nb"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitWindowsCommandLine(c.Line), c.Args) << c.Line;
}

TEST(CmdLineParser, CleanValueRemovesOnlyTheRefusedCharacters) {
    struct TCase {
        std::string text;
        std::string cleaned;
    } cases[] = {
        {"a|b\r\n\"c\"", "abc"},
        {"传奇 \"世界\"|2", "传奇 世界2"},
        {"http://h:81/p?q='1'", "http://h:81/p?q='1'"},
        {"|\r\n\"", ""},
        {"", ""},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(TCmdLineParser::CleanValue(c.text), c.cleaned) << c.text;
}

// What a log may say of a text: its names in order, never a value.
TEST(CmdLineParser, ArgumentTextNamesKeepNamesAndDropValues) {
    struct TCase {
        std::string text;
        std::string names;
    } cases[] = {
        {"gid:12|url:http://a/b|token:tok-secret|", "gid|url|token"},
        {"id:5", "id"},
        {"lodra://1001|星海弹珠|http://h/x", "lodra|http"}, // a link: its pieces without ':' are values
        {"secret-alone|:nameless|a:", "a"},
        {"", ""},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(ArgumentTextNames(c.text), c.names) << c.text;
}

TEST(ArgumentTextOfTheEnvironment, IsTakenOnceAndAMissingOneIsNamedInOneLine) {
    setenv(ArgumentTextEnv, "gid:1|url:u|", 1);
    EXPECT_EQ(TakeArgumentText(), "gid:1|url:u|");
    EXPECT_EQ(std::getenv(ArgumentTextEnv), nullptr) << "a started program must not inherit it";
    EXPECT_EQ(TakeArgumentText(), "");

    const std::string line = MissingArgumentTextLine("NBGame");
    EXPECT_EQ(line.rfind("NBGame: ", 0), 0u) << line;
    EXPECT_NE(line.find(ArgumentTextEnv), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
}
