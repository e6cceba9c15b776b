#include "Platform/Base/DateTime.h"

#include <cmath>
#include <ctime>
#include <time.h>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"

namespace Platform {

namespace {

constexpr int64_t MSecsPerDayInt = 86400000;
constexpr int64_t FileTimeUnitsPerMs = 10000;
// 1899-12-30 (TDateTime 0) as a FILETIME: 109205 days after 1601-01-01.
constexpr int64_t FileTimeOfDateTimeZero = 109205LL * 86400LL * 10000000LL;
// 1970-01-01 as a FILETIME.
constexpr uint64_t FileTimeOfUnixEpoch = 116444736000000000ULL;
constexpr int DosYearBase = 1980;
constexpr int DosYearLast = 2107;

bool IsLeapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(y + (m <= 2));
    month = static_cast<int>(m);
    day = static_cast<int>(d);
}

int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Whole milliseconds since 1899-12-30, rounded as the class library rounds
// when it decodes a time.
int64_t ToMs(TDateTime dt) {
    return static_cast<int64_t>(std::llround(dt * MSecsPerDay));
}

TDateTime FromMs(int64_t ms) {
    return static_cast<double>(ms) / MSecsPerDay;
}

bool TryEncodeDate(int year, int month, int day, TDateTime& dt) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
        return false;
    dt = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) +
         UnixDateDelta;
    return true;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& dt) {
    if (hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 || msec > 999)
        return false;
    dt = static_cast<double>(((hour * 60 + min) * 60 + sec) * 1000 + msec) / MSecsPerDay;
    return true;
}

TDateTime FromTm(const struct tm& t, int msec) {
    return EncodeDateTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                          t.tm_sec > 59 ? 59 : t.tm_sec, msec);
}

struct tm ToTm(TDateTime dt) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return t;
}

// Milliseconds of the day part that a TDateTime carries below whole seconds.
int MsPart(TDateTime dt) {
    int64_t ms = ToMs(dt);
    return static_cast<int>(ms - FloorDiv(ms, 1000) * 1000);
}

} // namespace

TDateTime Now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t;
    localtime_r(&ts.tv_sec, &t);
    return FromTm(t, static_cast<int>(ts.tv_nsec / 1000000));
}

TDateTime NowUTC() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    return static_cast<double>(ms) / MSecsPerDay + UnixDateDelta;
}

TDateTime Date() {
    return std::floor(Now());
}

TDateTime EncodeDate(int year, int month, int day) {
    TDateTime dt;
    if (!TryEncodeDate(year, month, day, dt)) throw EConvertError("Invalid argument to date encode");
    return dt;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
    TDateTime dt;
    if (!TryEncodeTime(hour, min, sec, msec, dt)) throw EConvertError("Invalid argument to time encode");
    return dt;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec) {
    TDateTime dt;
    if (!TryEncodeDateTime(year, month, day, hour, min, sec, msec, dt))
        throw EConvertError(Format("Invalid argument to date encode: %04d-%02d-%02d %02d:%02d:%02d.%03d",
                                   year, month, day, hour, min, sec, msec));
    return dt;
}

bool TryEncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec, TDateTime& dt) {
    TDateTime d, t;
    if (!TryEncodeDate(year, month, day, d) || !TryEncodeTime(hour, min, sec, msec, t)) return false;
    // Added in whole milliseconds so that decoding gives back the same parts.
    dt = FromMs(ToMs(d) + ToMs(t));
    return true;
}

void DecodeDate(TDateTime dt, int& year, int& month, int& day) {
    int h, mi, s, ms;
    DecodeDateTime(dt, year, month, day, h, mi, s, ms);
}

void DecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec) {
    int y, mo, d;
    DecodeDateTime(dt, y, mo, d, hour, min, sec, msec);
}

void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& min, int& sec, int& msec) {
    int64_t ms = ToMs(dt);
    int64_t days = FloorDiv(ms, MSecsPerDayInt);
    auto msOfDay = static_cast<int>(ms - days * MSecsPerDayInt);
    CivilFromDays(days - static_cast<int64_t>(UnixDateDelta), year, month, day);
    hour = msOfDay / 3600000;
    min = msOfDay / 60000 % 60;
    sec = msOfDay / 1000 % 60;
    msec = msOfDay % 1000;
}

TDateTime UnixToDateTime(int64_t unixSeconds) {
    return static_cast<double>(unixSeconds) / 86400.0 + UnixDateDelta;
}

int64_t DateTimeToUnix(TDateTime dt) {
    return FloorDiv(ToMs(dt) - static_cast<int64_t>(UnixDateDelta) * MSecsPerDayInt, 1000);
}

TDateTime LocalToUTC(TDateTime dt) {
    struct tm t = ToTm(dt);
    time_t secs = mktime(&t);
    if (secs == static_cast<time_t>(-1)) return dt;
    return UnixToDateTime(secs) + static_cast<double>(MsPart(dt)) / MSecsPerDay;
}

TDateTime UTCToLocal(TDateTime dt) {
    auto secs = static_cast<time_t>(DateTimeToUnix(dt));
    struct tm t;
    if (!localtime_r(&secs, &t)) return dt;
    return FromTm(t, MsPart(dt));
}

std::string FormatDateTime(const std::string& fmt, TDateTime dt) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
    std::string out;
    size_t i = 0;
    while (i < fmt.size()) {
        char c = fmt[i];
        if (c == '"' || c == '\'') {
            size_t close = fmt.find(c, i + 1);
            if (close == std::string::npos) close = fmt.size();
            out.append(fmt, i + 1, close - i - 1);
            i = close + 1;
            continue;
        }
        // Tokens are letters in either case; a run of one letter is one token.
        auto toLower = [](char x) { return (x >= 'A' && x <= 'Z') ? static_cast<char>(x - 'A' + 'a') : x; };
        char lower = toLower(c);
        size_t run = 1;
        while (i + run < fmt.size() && toLower(fmt[i + run]) == lower)
            ++run;
        switch (lower) {
        case 'y':
            out += run <= 2 ? Format("%02d", y % 100) : Format("%04d", y);
            break;
        case 'm':
            out += Format(run == 1 ? "%d" : "%02d", mo);
            break;
        case 'd':
            out += Format(run == 1 ? "%d" : "%02d", d);
            break;
        case 'h':
            out += Format(run == 1 ? "%d" : "%02d", h);
            break;
        case 'n':
            out += Format(run == 1 ? "%d" : "%02d", mi);
            break;
        case 's':
            out += Format(run == 1 ? "%d" : "%02d", s);
            break;
        case 'z':
            out += Format(run < 3 ? "%d" : "%03d", ms);
            break;
        default:
            out.append(fmt, i, run);
            break;
        }
        i += run;
    }
    return out;
}

uint64_t GetSystemTimeAsFileTime() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return FileTimeOfUnixEpoch + static_cast<uint64_t>(ts.tv_sec) * 10000000ULL +
           static_cast<uint64_t>(ts.tv_nsec / 100);
}

TDateTime FileTimeToDateTime(uint64_t fileTime) {
    auto units = static_cast<int64_t>(fileTime) - FileTimeOfDateTimeZero;
    return static_cast<double>(units) / (MSecsPerDay * FileTimeUnitsPerMs);
}

uint64_t DateTimeToFileTime(TDateTime utc) {
    int64_t units = ToMs(utc) * FileTimeUnitsPerMs + FileTimeOfDateTimeZero;
    return units < 0 ? 0 : static_cast<uint64_t>(units);
}

uint32_t DateTimeToFileDate(TDateTime dt) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
    if (y < DosYearBase || y > DosYearLast) return 0;
    uint32_t date = (static_cast<uint32_t>(y - DosYearBase) << 9) | (static_cast<uint32_t>(mo) << 5) |
                    static_cast<uint32_t>(d);
    uint32_t time =
        (static_cast<uint32_t>(h) << 11) | (static_cast<uint32_t>(mi) << 5) | static_cast<uint32_t>(s / 2);
    return (date << 16) | time;
}

TDateTime FileDateToDateTime(uint32_t fileDate) {
    uint32_t date = fileDate >> 16;
    uint32_t time = fileDate & 0xFFFF;
    TDateTime dt;
    // A damaged entry gives 0 rather than an exception: the values come from files.
    if (!TryEncodeDateTime(static_cast<int>(date >> 9) + DosYearBase, static_cast<int>((date >> 5) & 0x0F),
                           static_cast<int>(date & 0x1F), static_cast<int>(time >> 11),
                           static_cast<int>((time >> 5) & 0x3F), static_cast<int>((time & 0x1F) * 2), 0, dt))
        return 0;
    return dt;
}

} // namespace Platform
