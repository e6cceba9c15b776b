// The process-wide log: keeps the most recent entries in memory (nothing goes
// to a file) and passes entries whose flags reach a threshold to the debugger
// output, which on this system is the standard error stream.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Base/Sync.h"

// One log entry.
struct TLogInfo {
    uint64_t Time = 0; // FILETIME (100-ns intervals since 1601-01-01, UTC)
    uint16_t Level = 0;
    uint32_t ThreadId = 0; // 0 for the main thread
    uint32_t Flags = 0;    // 8-bit flags, stored widened
    std::string Text;
    int Index = 0; // position in its list
};

class TQXLog {
public:
    // The list is started afresh once it holds this many entries.
    static constexpr int MaxLogCount = 1000;
    // Entries whose flags reach this value also go to the debugger output.
    static constexpr uint32_t DefaultDebugOutputFlags = 255;

    TQXLog() = default;
    TQXLog(const TQXLog&) = delete;
    TQXLog& operator=(const TQXLog&) = delete;

    void Add(const std::string& Text, uint16_t Level, uint8_t Flags);

    // A copy of the current list, oldest first.
    std::vector<TLogInfo> Entries() const;
    int Count() const;

    uint32_t DebugOutputFlags() const;
    void SetDebugOutputFlags(uint32_t Flags);

private:
    mutable Platform::TCriticalSection FLock;
    std::vector<TLogInfo> FList;
    uint32_t FDebugOutputFlags = DefaultDebugOutputFlags;
};

// The global log, created on first use and kept to the end of the process so
// that threads and static destructors can still log during shut-down.
TQXLog& QXLog();

// The level and flags every log call of the system uses.
constexpr uint16_t DefaultLogLevel = 0;
constexpr uint8_t DefaultLogFlags = 127;

void WriteLog(const std::string& Text, uint16_t Level = DefaultLogLevel, uint8_t Flags = DefaultLogFlags);
// printf-style, never depending on the locale; Level 0 and Flags 127.
void WriteLogFmt(const char* Fmt, ...) __attribute__((format(printf, 1, 2)));
void WriteLogFmtV(const char* Fmt, va_list Args, uint16_t Level = DefaultLogLevel,
                  uint8_t Flags = DefaultLogFlags);
