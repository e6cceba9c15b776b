// TDateTime: days since 1899-12-30 as a double, the fraction the time of day.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace Platform {

using TDateTime = double;

constexpr double UnixDateDelta = 25569.0; // 1970-01-01 as a TDateTime
constexpr double MSecsPerDay = 86400000.0;

TDateTime Now();     // local time
TDateTime NowUTC();  // UTC
TDateTime Date();    // local date, time 0

TDateTime EncodeDate(int year, int month, int day);             // throws EConvertError when invalid
TDateTime EncodeTime(int hour, int min, int sec, int msec);     // throws EConvertError when invalid
TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec);
bool TryEncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec, TDateTime& dt);
void DecodeDate(TDateTime dt, int& year, int& month, int& day);
void DecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec);
void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& min, int& sec, int& msec);

// Seconds since 1970-01-01 <-> TDateTime, both in the same zone (no conversion).
TDateTime UnixToDateTime(int64_t unixSeconds);
int64_t DateTimeToUnix(TDateTime dt);
TDateTime LocalToUTC(TDateTime dt);
TDateTime UTCToLocal(TDateTime dt);

// The class library's FormatDateTime tokens: yyyy yy m mm d dd h hh n nn s ss zzz,
// and literal text in double or single quotes; any other character is copied.
std::string FormatDateTime(const std::string& fmt, TDateTime dt);

// Windows FILETIME: 100-ns intervals since 1601-01-01 UTC.
uint64_t GetSystemTimeAsFileTime();
TDateTime FileTimeToDateTime(uint64_t fileTime); // result in UTC
uint64_t DateTimeToFileTime(TDateTime utc);

// DOS date and time (local), as kept in directory entries: date in the high word.
uint32_t DateTimeToFileDate(TDateTime dt);
TDateTime FileDateToDateTime(uint32_t fileDate);

} // namespace Platform
