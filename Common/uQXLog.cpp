#include "uQXLog.h"

#include <cstdio>
#include <utility>

#include "Platform/Base/DateTime.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Thread.h"

void TQXLog::Add(const std::string& Text, uint16_t Level, uint8_t Flags) {
    TLogInfo info;
    info.Time = Platform::GetSystemTimeAsFileTime();
    info.Level = Level;
    info.ThreadId = Platform::IsMainThread() ? 0 : Platform::GetCurrentThreadId();
    info.Flags = Flags;
    info.Text = Text;

    std::vector<TLogInfo> dropped; // freed after the lock is left
    uint32_t debugFlags;
    {
        Platform::TLockGuard lock(FLock);
        if (FList.size() >= static_cast<size_t>(MaxLogCount)) std::swap(dropped, FList);
        info.Index = static_cast<int>(FList.size());
        FList.push_back(std::move(info));
        debugFlags = FDebugOutputFlags;
    }

    if (Flags >= debugFlags) {
        // One write per entry so that lines of different threads do not interleave.
        std::string line = Text;
        if (line.empty() || line.back() != '\n') line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

std::vector<TLogInfo> TQXLog::Entries() const {
    Platform::TLockGuard lock(FLock);
    return FList;
}

int TQXLog::Count() const {
    Platform::TLockGuard lock(FLock);
    return static_cast<int>(FList.size());
}

uint32_t TQXLog::DebugOutputFlags() const {
    Platform::TLockGuard lock(FLock);
    return FDebugOutputFlags;
}

void TQXLog::SetDebugOutputFlags(uint32_t Flags) {
    Platform::TLockGuard lock(FLock);
    FDebugOutputFlags = Flags;
}

TQXLog& QXLog() {
    // Never destroyed: worker threads and static destructors may log until
    // the process is gone.
    static TQXLog* const log = new TQXLog;
    return *log;
}

void WriteLog(const std::string& Text, uint16_t Level, uint8_t Flags) {
    QXLog().Add(Text, Level, Flags);
}

void WriteLogFmtV(const char* Fmt, va_list Args, uint16_t Level, uint8_t Flags) {
    QXLog().Add(Platform::FormatV(Fmt, Args), Level, Flags);
}

void WriteLogFmt(const char* Fmt, ...) {
    va_list args;
    va_start(args, Fmt);
    std::string text;
    try {
        text = Platform::FormatV(Fmt, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    QXLog().Add(text, DefaultLogLevel, DefaultLogFlags);
}
