#include "Platform/Base/DateTime.h"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "Platform/Base/Exceptions.h"

using namespace Platform;

namespace {

TEST(DateTime, KnownValues) {
    EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
    EXPECT_EQ(EncodeDate(1970, 1, 1), UnixDateDelta);
    EXPECT_EQ(EncodeDate(2000, 1, 1), 36526.0);
    EXPECT_EQ(EncodeDate(2024, 2, 29), 45351.0);
    EXPECT_EQ(EncodeTime(12, 0, 0, 0), 0.5);
    EXPECT_EQ(EncodeTime(6, 0, 0, 0), 0.25);
    EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
    EXPECT_THROW(EncodeDate(1900, 2, 29), EConvertError);
    EXPECT_THROW(EncodeDate(2000, 13, 1), EConvertError);
    EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
    TDateTime dt = 0;
    EXPECT_FALSE(TryEncodeDateTime(2000, 1, 1, 0, 60, 0, 0, dt));
}

TEST(DateTime, DecodeGivesBackEveryPart) {
    struct Parts {
        int y, mo, d, h, mi, s, ms;
    } cases[] = {{1900, 1, 1, 0, 0, 0, 0},
                 {2000, 2, 29, 12, 30, 15, 1},
                 {2021, 7, 4, 23, 59, 59, 999},
                 {2038, 1, 19, 3, 14, 8, 500},
                 {9999, 12, 31, 23, 59, 59, 999}};
    for (const auto& c : cases) {
        Parts out{};
        DecodeDateTime(EncodeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms), out.y, out.mo, out.d, out.h,
                       out.mi, out.s, out.ms);
        EXPECT_EQ(std::tie(out.y, out.mo, out.d, out.h, out.mi, out.s, out.ms),
                  std::tie(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms))
            << c.y << "-" << c.mo << "-" << c.d;
    }
}

TEST(DateTime, FormatDateTimeTokens) {
    TDateTime dt = EncodeDateTime(2021, 7, 4, 9, 5, 3, 7);
    struct Case {
        const char* fmt;
        const char* expected;
    } cases[] = {
        {"yyyy-mm-dd hh:nn:ss.zzz", "2021-07-04 09:05:03.007"},
        {"yy/m/d h:n:s", "21/7/4 9:5:3"},
        {"YYYYMMDDHHNNSS", "20210704090503"},
        {"'at' hh\"h\"nn", "at 09h05"},
        {"dd 'mm' mm", "04 mm 07"},
        {"[hh]", "[09]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatDateTime(c.fmt, dt), c.expected) << c.fmt;
}

TEST(DateTime, UnixFileTimeAndDosDate) {
    EXPECT_EQ(UnixToDateTime(0), UnixDateDelta);
    EXPECT_EQ(DateTimeToUnix(EncodeDate(2000, 1, 1)), 946684800);
    EXPECT_EQ(DateTimeToUnix(EncodeDateTime(2000, 1, 1, 0, 0, 1, 999)), 946684801);
    EXPECT_EQ(UnixToDateTime(946684800), EncodeDate(2000, 1, 1));

    EXPECT_EQ(DateTimeToFileTime(EncodeDate(1970, 1, 1)), 116444736000000000ULL);
    EXPECT_EQ(DateTimeToFileTime(EncodeDate(1601, 1, 1)), 0ULL);
    TDateTime ft = FileTimeToDateTime(116444736000000000ULL + 15000000ULL); // + 1.5 s
    int h, mi, s, ms;
    DecodeTime(ft, h, mi, s, ms);
    EXPECT_EQ(std::floor(ft), UnixDateDelta);
    EXPECT_EQ(s, 1);
    EXPECT_EQ(ms, 500);
    uint64_t nowFt = GetSystemTimeAsFileTime();
    EXPECT_NEAR(FileTimeToDateTime(nowFt), NowUTC(), 10.0 / 86400);

    // 2021-07-04 23:59:58: date (41 << 9 | 7 << 5 | 4), time (23 << 11 | 59 << 5 | 29).
    TDateTime dos = EncodeDateTime(2021, 7, 4, 23, 59, 58, 0);
    EXPECT_EQ(DateTimeToFileDate(dos), 0x52E4BF7Du);
    EXPECT_EQ(FileDateToDateTime(0x52E4BF7Du), dos);
    EXPECT_EQ(DateTimeToFileDate(EncodeDate(1979, 12, 31)), 0u);
    EXPECT_EQ(FileDateToDateTime(0), 0.0) << "month 0 is no date";
}

class TZoneFixture : public testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        setenv("TZ", "CST-8", 1); // UTC+8, no daylight saving
        tzset();
    }
    void TearDown() override {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::optional<std::string> saved_;
};

TEST_F(TZoneFixture, LocalAndUtcConversions) {
    TDateTime local = EncodeDateTime(2020, 1, 1, 8, 0, 0, 250);
    TDateTime utc = EncodeDateTime(2020, 1, 1, 0, 0, 0, 250);
    EXPECT_NEAR(LocalToUTC(local), utc, 1e-9);
    EXPECT_NEAR(UTCToLocal(utc), local, 1e-9);
    EXPECT_NEAR(Now() - NowUTC(), 8.0 / 24, 5.0 / 86400);
    EXPECT_EQ(Date(), std::floor(Now()));
}

} // namespace
