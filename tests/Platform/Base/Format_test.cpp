#include "Platform/Base/Format.h"

#include <clocale>
#include <gtest/gtest.h>
#include <locale.h>

using namespace Platform;

namespace {

TEST(Format, PrintfSemanticsAndLongOutput) {
    EXPECT_EQ(Format("%d-%s-%05.1f|%x", 7, "ab", 3.14159, 255u), "7-ab-003.1|ff");
    EXPECT_EQ(Format("%lld", static_cast<long long>(-9000000000LL)), "-9000000000");
    std::string longText(5000, 'x');
    EXPECT_EQ(Format("<%s>", longText.c_str()), "<" + longText + ">");
    EXPECT_EQ(Format("%s", ""), "");
}

// The separator stays "." even when the process runs under a locale that
// writes a comma. Machines without such a locale still check the plain case.
TEST(Format, DecimalPointIgnoresProcessLocale) {
    const char* commaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"};
    std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    bool switched = false;
    for (const char* name : commaLocales) {
        if (std::setlocale(LC_NUMERIC, name)) {
            switched = true;
            break;
        }
    }
    EXPECT_EQ(Format("%.2f", 1.5), "1.50");
    EXPECT_EQ(FloatToStr(0.25), "0.25");
    double v = 0;
    EXPECT_TRUE(TryStrToFloat("2.5", v));
    EXPECT_EQ(v, 2.5);
    std::setlocale(LC_NUMERIC, previous.c_str());
    if (!switched) GTEST_SKIP() << "no comma-decimal locale installed; checked under the C locale only";
}

TEST(Format, FloatTexts) {
    for (double d : {0.1, 1.0 / 3.0, -1234.5678, 1e300, 5e-324}) {
        double back = 0;
        ASSERT_TRUE(TryStrToFloat(FloatToStr(d), back)) << FloatToStr(d);
        EXPECT_EQ(back, d);
    }
    EXPECT_EQ(FloatToStr(100), "100");

    struct Case {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"1.5", true, 1.5}, {" -2 ", true, -2}, {"+3e2", true, 300}, {".5", true, 0.5},
        {"1,5", false, 0},  {"", false, 0},     {"abc", false, 0},   {"inf", false, 0},
        {"nan", false, 0},  {"1.5x", false, 0}, {"+-1", false, 0},   {"1e999", false, 0},
    };
    for (const auto& c : cases) {
        double v = 0;
        EXPECT_EQ(TryStrToFloat(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

} // namespace
