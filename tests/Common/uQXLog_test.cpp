#include "uQXLog.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Base/DateTime.h"
#include "Platform/Base/Thread.h"

namespace {

TEST(QXLog, EntryCarriesTimeLevelThreadFlagsAndIndex) {
    TQXLog log;
    const uint64_t before = Platform::GetSystemTimeAsFileTime();
    log.Add("first", 3, 7);
    log.Add("第二", 0, 127);
    const uint64_t after = Platform::GetSystemTimeAsFileTime();

    const std::vector<TLogInfo> entries = log.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Text, "first");
    EXPECT_EQ(entries[0].Level, 3);
    EXPECT_EQ(entries[0].Flags, 7u);
    EXPECT_EQ(entries[0].Index, 0);
    EXPECT_EQ(entries[1].Text, "第二");
    EXPECT_EQ(entries[1].Index, 1);
    for (const TLogInfo& e : entries) {
        EXPECT_GE(e.Time, before);
        EXPECT_LE(e.Time, after);
        EXPECT_EQ(e.ThreadId, 0u) << "the test body runs on the main thread";
    }
}

TEST(QXLog, StartsAFreshListAfterMaxEntries) {
    struct Case {
        int Writes;
        int ExpectedCount;
    };
    const Case cases[] = {
        {TQXLog::MaxLogCount, TQXLog::MaxLogCount},
        {TQXLog::MaxLogCount + 1, 1},
        {2 * TQXLog::MaxLogCount + 500, 500},
    };
    for (const Case& c : cases) {
        TQXLog log;
        for (int i = 0; i < c.Writes; ++i)
            log.Add("entry " + std::to_string(i), 0, 127);
        const std::vector<TLogInfo> entries = log.Entries();
        ASSERT_EQ(static_cast<int>(entries.size()), c.ExpectedCount) << c.Writes << " writes";
        const int firstWrite = c.Writes - c.ExpectedCount;
        for (int i = 0; i < c.ExpectedCount; ++i) {
            EXPECT_EQ(entries[static_cast<size_t>(i)].Index, i);
            EXPECT_EQ(entries[static_cast<size_t>(i)].Text, "entry " + std::to_string(firstWrite + i));
        }
    }
}

TEST(QXLog, ConcurrentWritersLoseNothingAndKeepIndicesDense) {
    constexpr int Threads = 8;
    constexpr int PerThread = 300; // 2400 writes: two rollovers, 400 entries left
    TQXLog log;
    std::vector<std::thread> writers;
    for (int t = 0; t < Threads; ++t) {
        writers.emplace_back([&log, t] {
            for (int i = 0; i < PerThread; ++i)
                log.Add(std::to_string(t) + ":" + std::to_string(i), 0, 127);
        });
    }
    for (std::thread& w : writers)
        w.join();

    const std::vector<TLogInfo> entries = log.Entries();
    const int total = Threads * PerThread;
    ASSERT_EQ(static_cast<int>(entries.size()), total % TQXLog::MaxLogCount);
    std::set<std::string> texts;
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].Index, static_cast<int>(i));
        EXPECT_NE(entries[i].ThreadId, 0u);
        EXPECT_NE(entries[i].ThreadId, Platform::MainThreadID());
        texts.insert(entries[i].Text);
    }
    EXPECT_EQ(texts.size(), entries.size()) << "an entry was written twice or overwritten";
}

TEST(QXLog, FlagsAtTheThresholdGoToTheDebuggerOutput) {
    struct Case {
        uint32_t Threshold;
        uint8_t Flags;
        bool Shown;
    };
    const Case cases[] = {
        {TQXLog::DefaultDebugOutputFlags, 127, false},
        {TQXLog::DefaultDebugOutputFlags, 255, true},
        {100, 127, true},
        {128, 127, false},
    };
    for (const Case& c : cases) {
        TQXLog log;
        log.SetDebugOutputFlags(c.Threshold);
        const std::string text =
            "debug output check " + std::to_string(c.Threshold) + "/" + std::to_string(c.Flags);
        testing::internal::CaptureStderr();
        log.Add(text, 0, c.Flags);
        const std::string output = testing::internal::GetCapturedStderr();
        EXPECT_EQ(output == text + "\n", c.Shown) << text << " gave \"" << output << "\"";
        EXPECT_EQ(log.Count(), 1);
    }
}

TEST(QXLog, GlobalWritersUseLevelZeroAndFlags127) {
    WriteLog("plain text");
    WriteLogFmt("%s %d %.2f", "formatted", 42, 1.5);
    const std::vector<TLogInfo> entries = QXLog().Entries();
    ASSERT_GE(entries.size(), 2u);
    const TLogInfo& plain = entries[entries.size() - 2];
    const TLogInfo& formatted = entries.back();
    EXPECT_EQ(plain.Text, "plain text");
    EXPECT_EQ(formatted.Text, "formatted 42 1.50");
    for (const TLogInfo* e : {&plain, &formatted}) {
        EXPECT_EQ(e->Level, DefaultLogLevel);
        EXPECT_EQ(e->Flags, DefaultLogFlags);
    }
}

} // namespace
