#include "Platform/Base/Text.h"

#include <gtest/gtest.h>

using namespace Platform;

namespace {

const std::string Fffd = "\xEF\xBF\xBD";

TEST(Utf16, RoundTripsIncludingSurrogatePairs) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"Lodra 1.2", u"Lodra 1.2"},
        {"\xE4\xB8\xAD\xE6\x96\x87", {0x4E2D, 0x6587}},       // 中文
        {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},               // U+1F600
        {"a\xF4\x8F\xBF\xBFz", {u'a', 0xDBFF, 0xDFFF, u'z'}}, // U+10FFFF
        {"\xC3\xA9\xEF\xBF\xBF", {0x00E9, 0xFFFF}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
        EXPECT_EQ(Utf16Length(c.utf8), c.utf16.size()) << c.utf8;
    }
}

TEST(Utf16, MalformedUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string in;
        size_t replacements;
        std::string asciiLeft; // the ASCII that must survive, in order
    } cases[] = {
        {"a\xFF"
         "b",
         1, "ab"},
        {"\xC0\xAF", 2, ""},         // overlong "/"
        {"\xE0\x80\xAF", 3, ""},     // overlong, three bytes
        {"\xED\xA0\x80", 3, ""},     // an encoded surrogate
        {"\xF4\x90\x80\x80", 4, ""}, // above U+10FFFF
        {"\xE4\xB8"
         "a",
         1, "a"},              // truncated, then ASCII
        {"x\xE4\xB8", 1, "x"}, // truncated at the end
        {"\x80\x80", 2, ""},   // stray continuation bytes
    };
    for (const auto& c : cases) {
        std::u16string u = Utf8ToUtf16(c.in);
        size_t bad = 0;
        std::string ascii;
        for (char16_t ch : u) {
            if (ch == 0xFFFD)
                ++bad;
            else
                ascii += static_cast<char>(ch);
        }
        EXPECT_EQ(bad, c.replacements) << testing::PrintToString(c.in);
        EXPECT_EQ(ascii, c.asciiLeft) << testing::PrintToString(c.in);
        EXPECT_EQ(Utf16Length(c.in), u.size());
    }
}

TEST(Utf16, LoneSurrogatesBecomeReplacementCharacters) {
    EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD83D}), Fffd);
    EXPECT_EQ(Utf16ToUtf8(std::u16string{0xDE00, u'a'}), Fffd + "a");
    EXPECT_EQ(Utf16ToUtf8(std::u16string{0xDE00, 0xD83D}), Fffd + Fffd); // reversed pair
    EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD83D, u'x', 0xDE00}), Fffd + "x" + Fffd);
}

TEST(Utf16, LittleEndianBytes) {
    const std::string bytes("A\0\x2D\x4E\x3D\xD8\x00\xDE", 8); // "A中" U+1F600
    const std::string text = "A\xE4\xB8\xAD\xF0\x9F\x98\x80";
    EXPECT_EQ(Utf8ToUtf16LEBytes(text), bytes);
    EXPECT_EQ(Utf8ToUtf16LEBytes(text, true), bytes + std::string(2, '\0'));
    EXPECT_EQ(Utf16LEBytesToUtf8(bytes), text);
    EXPECT_EQ(Utf16LEBytesToUtf8(bytes + "Z"), text); // odd final byte ignored
}

TEST(CodePages, GbkFixedBytes) {
    const std::string gbk = "\xD6\xD0\xCE\xC4"; // 中文
    const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87";
    EXPECT_EQ(GbkToUtf8(gbk), utf8);
    EXPECT_EQ(Utf8ToGbk(utf8), gbk);
    EXPECT_EQ(CodePageToUtf8(CP_ACP, gbk), utf8);
    EXPECT_EQ(Utf8ToCodePage(CP_ACP, "ab" + utf8), "ab" + gbk);
    EXPECT_EQ(CodePageToUtf8(4711, gbk), utf8) << "unknown code page is CP_ACP";
}

TEST(CodePages, BadBytesNeverThrow) {
    // An invalid trail byte, then a lead byte cut off at the end.
    EXPECT_EQ(GbkToUtf8("\xD6\xD0\xFF"
                        "a\x81"),
              "\xE4\xB8\xAD" + Fffd + "a" + Fffd);
    // Characters GBK does not have, and malformed UTF-8, become "?".
    EXPECT_EQ(Utf8ToGbk("a\xF0\x9F\x98\x80"
                        "b"),
              "a?b");
    EXPECT_EQ(Utf8ToGbk("a\xFF"
                        "b"),
              "a?b");
}

// A limit in GBK bytes never keeps half of a double-byte character, also
// when the trail byte lies in the ASCII range (0x81 0x40 is one character).
TEST(CodePages, GbkByteLimitCutsBetweenCharacters) {
    struct Case {
        std::string bytes;
        size_t max;
        size_t expected;
    } cases[] = {
        {"abc", 2, 2},
        {"\xD6\xD0\xCE\xC4", 3, 2},
        {"a\xD6\xD0", 2, 1},
        {"\x81\x40\x81\x40", 3, 2},
        {"a\x81\x40"
         "b",
         2, 1},
        {"a\x81\x40"
         "b",
         3, 3},
        {"ab\x81", 3, 3}, // a lead byte cut off at the end counts alone
        {"", 5, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GbkPrefixLength(c.bytes, c.max), c.expected) << c.max;

    std::string eleven, ten, nine;
    for (int i = 0; i < 11; ++i) {
        eleven += "\xE4\xB8\xAD"; // 中
        if (i < 10) ten += "\xE4\xB8\xAD";
        if (i < 9) nine += "\xE4\xB8\xAD";
    }
    EXPECT_EQ(Utf8PrefixWithinGbkBytes(eleven, 20), ten);
    EXPECT_EQ(Utf8PrefixWithinGbkBytes("ab" + eleven, 20), "ab" + nine);
    EXPECT_EQ(Utf8PrefixWithinGbkBytes("a" + eleven, 20), "a" + nine);
    EXPECT_EQ(Utf8PrefixWithinGbkBytes("short", 20), "short");
    // A character GBK lacks counts as the one byte of its "?".
    EXPECT_EQ(Utf8PrefixWithinGbkBytes("\xF0\x9F\x98\x80xy", 2), "\xF0\x9F\x98\x80x");
}

TEST(CodePages, Cp1252AndUtf8) {
    EXPECT_EQ(CodePageToUtf8(CP_1252, "caf\xE9 \x80"), "caf\xC3\xA9 \xE2\x82\xAC");
    EXPECT_EQ(Utf8ToCodePage(CP_1252, "caf\xC3\xA9 \xE2\x82\xAC"), "caf\xE9 \x80");
    EXPECT_EQ(CodePageToUtf8(CP_UTF8, "ok\xFF"), "ok" + Fffd);
}

TEST(TextHelpers, TrimCaseAndCompare) {
    EXPECT_EQ(Trim("\t\r\n a b \x01"), "a b");
    EXPECT_EQ(TrimLeft("  a "), "a ");
    EXPECT_EQ(TrimRight("  a \x1F"), "  a");
    EXPECT_EQ(Trim("\xE3\x80\x80x"), "\xE3\x80\x80x") << "only codes up to 32 are trimmed";
    EXPECT_EQ(LowerCase("AbC\xC3\x84"), "abc\xC3\x84");
    EXPECT_EQ(UpperCase("aBc"), "ABC");
    EXPECT_TRUE(SameText("Config.INI", "config.ini"));
    EXPECT_FALSE(SameText("abc", "abcd"));
    EXPECT_LT(CompareText("abc", "ABD"), 0);
    EXPECT_GT(CompareText("b", "A"), 0);
    EXPECT_LT(CompareText("ab", "AB_"), 0);
    EXPECT_EQ(CompareText("MiXeD", "mixed"), 0);
}

TEST(TextHelpers, IntegerTexts) {
    struct Case {
        const char* text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {"+42", true, 42},
        {"-42", true, -42},
        {"$1F", true, 31},
        {"0x1f", true, 31},
        {"0X1F", true, 31},
        {"-$10", true, -16},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"$FFFFFFFFFFFFFFFF", true, -1},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {"$10000000000000000", false, 0},
        {"", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"-", false, 0},
        {"$", false, 0},
        {"0x", false, 0},
        {"12a", false, 0},
        {"1.5", false, 0},
        {"+-1", false, 0},
    };
    for (const auto& c : cases) {
        int64_t v = 12345;
        EXPECT_EQ(TryStrToInt64(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
        EXPECT_EQ(StrToInt64Def(c.text, -7), c.ok ? c.value : -7) << c.text;
    }
    EXPECT_EQ(StrToIntDef("2147483647", 0), INT32_MAX);
    EXPECT_EQ(StrToIntDef("2147483648", 5), 5);
    EXPECT_EQ(StrToIntDef("$FFFFFFFF", 5), -1);
    EXPECT_EQ(StrToIntDef("$100000000", 5), 5);
    EXPECT_EQ(IntToStr(-9000000000LL), "-9000000000");
    EXPECT_EQ(IntToHex(255, 4), "00FF");
    EXPECT_EQ(IntToHex(0x12345, 2), "12345");
}

} // namespace
