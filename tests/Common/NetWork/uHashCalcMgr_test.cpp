// The hash job queue: insertion by priority, the order jobs run in, the
// result codes at the size limit, progress and results on the main thread,
// destruction while a long file is hashed, and a thread that is replaced.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Platform/Base/Thread.h"
#include "Platform/Win/Messages.h"
#include "QXMD5.h"
#include "support/TempDir.h"
#include "support/Waiting.h"
#include "uHashCalcMgr.h"

using namespace Platform;

namespace {

const auto* const gTable = testsupport::PrivateWindowTable("hashcalc-test");

constexpr auto kDeadline = std::chrono::seconds(30);

void WriteFile(const std::string& Path, const std::string& Data) {
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    out << Data;
}

// A file of that size that occupies no disk space.
void MakeSparseFile(const std::string& Path, off_t Size) {
    int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, Size), 0);
    ::close(fd);
}

// Holds the file open with the exclusive lock that a writer takes: the
// digest routine cannot read it while this lives.
class TWriterLock {
public:
    explicit TWriterLock(const std::string& Path) : FFd(::open(Path.c_str(), O_RDWR)) {
        EXPECT_GE(FFd, 0);
        EXPECT_EQ(::flock(FFd, LOCK_EX | LOCK_NB), 0);
    }
    ~TWriterLock() { ::close(FFd); }
    TWriterLock(const TWriterLock&) = delete;
    TWriterLock& operator=(const TWriterLock&) = delete;

private:
    int FFd;
};

struct TDone {
    int32_t Tag;
    void* FollowUpCode;
    void* FollowUpData;
    bool Flag1;
    bool Flag2;
    uint8_t Result;
    TMD5Digest Digest;
    std::string FileName;
    int32_t Param;
    int32_t ItemID;
    uint32_t ThreadID;
};

struct TProgress {
    int32_t Tag;
    uint8_t Percent;
    uint32_t ThreadID;
    size_t DoneBefore; // results already handed back when it came
};

// Records what the handlers get, and on which thread.
class TRecorder {
public:
    TCalcHashDoneEvent Done() {
        return
            [this](THashCalcMgr*, int32_t Tag, void* Code, void* Data, bool Flag1, bool Flag2, uint8_t Result,
                   const TMD5Digest& Digest, const std::string& FileName, int32_t Param, int32_t ItemID) {
                std::lock_guard<std::mutex> lock(FLock);
                FDone.push_back({Tag, Code, Data, Flag1, Flag2, Result, Digest, FileName, Param, ItemID,
                                 GetCurrentThreadId()});
            };
    }
    TCalcHashProgressEvent Progress() {
        return [this](THashCalcMgr*, int32_t Tag, uint8_t Percent) {
            std::lock_guard<std::mutex> lock(FLock);
            FProgress.push_back({Tag, Percent, GetCurrentThreadId(), FDone.size()});
        };
    }
    std::vector<TDone> DoneCalls() {
        std::lock_guard<std::mutex> lock(FLock);
        return FDone;
    }
    std::vector<TProgress> ProgressCalls() {
        std::lock_guard<std::mutex> lock(FLock);
        return FProgress;
    }
    size_t DoneCount() {
        std::lock_guard<std::mutex> lock(FLock);
        return FDone.size();
    }
    size_t ProgressCount() {
        std::lock_guard<std::mutex> lock(FLock);
        return FProgress.size();
    }

private:
    std::mutex FLock;
    std::vector<TDone> FDone;
    std::vector<TProgress> FProgress;
};

TCalcHashRec Job(const std::string& FileName, int32_t Tag, uint8_t Priority, TRecorder& Recorder) {
    TCalcHashRec rec;
    rec.FileName = FileName;
    rec.Tag = Tag;
    rec.Priority = Priority;
    rec.OnDone = Recorder.Done();
    return rec;
}

std::vector<int32_t> TagsOf(const std::deque<TCalcHashJob>& Items) {
    std::vector<int32_t> tags;
    for (const auto& j : Items)
        tags.push_back(j->Tag);
    return tags;
}

// ---------------------------------------------------------------------------

TEST(CalcHashListTest, InsertsByHalvingWithEqualPrioritiesBeforeTheComparedJob) {
    struct TCase {
        std::vector<uint8_t> Priorities; // added in this order, job i with tag i
        std::vector<int32_t> Expected;   // tags from first to last
    };
    const TCase cases[] = {
        {{0, 5, 0}, {1, 2, 0}}, {{0, 0, 0}, {2, 1, 0}},       {{1, 2, 3}, {2, 1, 0}},
        {{3, 2, 1}, {0, 1, 2}}, {{5, 0, 5, 0}, {2, 0, 3, 1}},
    };
    for (const auto& c : cases) {
        TCalcHashList list;
        for (size_t i = 0; i < c.Priorities.size(); ++i) {
            auto job = std::make_shared<TCalcHashRec>();
            job->Tag = static_cast<int32_t>(i);
            job->Priority = c.Priorities[i];
            list.Add(job);
        }
        std::vector<int32_t> taken;
        while (auto job = list.TakeFirst())
            taken.push_back(job->Tag);
        EXPECT_EQ(taken, c.Expected) << "priorities of case " << &c - cases;
        EXPECT_EQ(list.Count(), 0);
    }
}

TEST(CalcHashListTest, KeepsAnyMixOfPrioritiesInDescendingOrder) {
    std::mt19937 random(20240611);
    TCalcHashList list;
    for (int i = 0; i < 300; ++i) {
        auto job = std::make_shared<TCalcHashRec>();
        job->Tag = i;
        job->Priority = static_cast<uint8_t>(random() % 4 == 0 ? 255 : random() % 6);
        list.Add(job);
    }
    const auto& items = list.LockList();
    ASSERT_EQ(items.size(), 300u);
    for (size_t i = 1; i < items.size(); ++i)
        EXPECT_GE(items[i - 1]->Priority, items[i]->Priority) << "at " << i;
    list.UnlockList();
}

// ---------------------------------------------------------------------------

class HashCalcMgrTest : public ::testing::Test {
protected:
    testsupport::TempDir FDir;
    TRecorder FRecorder;
};

TEST_F(HashCalcMgrTest, RunsJobsByPriorityWithEqualOnesBeforeTheComparedJob) {
    THashCalcMgr mgr;
    for (const char* name : {"a", "b", "c"})
        WriteFile(FDir / name, name);
    // While the list is held the thread cannot take the first job, so all
    // three are in the list before any runs.
    const auto& items = mgr.Jobs().LockList();
    mgr.AddCalcHashJob(Job(FDir / "a", 'A', 0, FRecorder));
    mgr.AddCalcHashJob(Job(FDir / "b", 'B', 5, FRecorder));
    mgr.AddCalcHashJob(Job(FDir / "c", 'C', 0, FRecorder));
    EXPECT_EQ(TagsOf(items), (std::vector<int32_t>{'B', 'C', 'A'}));
    mgr.Jobs().UnlockList();

    ASSERT_TRUE(testsupport::PumpUntil([&] { return FRecorder.DoneCount() == 3; }, kDeadline));
    std::vector<int32_t> order;
    for (const auto& d : FRecorder.DoneCalls()) {
        order.push_back(d.Tag);
        EXPECT_EQ(d.Result, HashResultOk);
    }
    EXPECT_EQ(order, (std::vector<int32_t>{'B', 'C', 'A'}));
}

TEST_F(HashCalcMgrTest, ResultCodesAndHandedBackValuesOnTheMainThread) {
    // MD5 test value of RFC 1321.
    const std::string rfcText =
        "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    WriteFile(FDir / "rfc.txt", rfcText);
    WriteFile(FDir / "empty", "");
    std::filesystem::create_directory(FDir / "folder");
    MakeSparseFile(FDir / "limit", MaxHashFileSize);
    MakeSparseFile(FDir / "below", MaxHashFileSize - 1);
    // Neither big file can be read while these are held: a read of "limit"
    // would turn its result into 4, and "below" is read only to fail.
    TWriterLock limitLock(FDir / "limit");
    TWriterLock belowLock(FDir / "below");

    struct TCase {
        const char* Name;
        uint8_t Result;
        const char* Digest; // nullptr: all zero
    } const cases[] = {
        {"rfc.txt", HashResultOk, "57edf4a22be3c955ac49da2e2107b67a"},
        {"missing", HashResultFileMissing, nullptr},
        {"folder", HashResultFileMissing, nullptr},
        {"empty", HashResultBadSize, nullptr},
        {"limit", HashResultBadSize, nullptr},
        {"below", HashResultEmptyDigest, nullptr},
    };
    constexpr int n = static_cast<int>(std::size(cases));
    static char followUp[n][2];

    THashCalcMgr mgr;
    for (int i = 0; i < n; ++i) {
        TCalcHashRec rec = Job(FDir / cases[i].Name, i, 0, FRecorder);
        rec.ItemID = 100 + i;
        rec.Param = 200 + i;
        rec.Reserved = 300 + i;
        rec.Flag1 = i % 2 == 1;
        rec.Flag2 = i % 3 == 0;
        rec.FollowUpCode = &followUp[i][0];
        rec.FollowUpData = &followUp[i][1];
        rec.OnProgress = FRecorder.Progress();
        mgr.AddCalcHashJob(rec);
    }
    ASSERT_TRUE(testsupport::PumpUntil([&] { return FRecorder.DoneCount() == n; }, kDeadline));

    const auto done = FRecorder.DoneCalls();
    for (const auto& d : done) {
        ASSERT_GE(d.Tag, 0);
        ASSERT_LT(d.Tag, n);
        const int i = d.Tag;
        const auto& c = cases[i];
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(d.Result, c.Result);
        EXPECT_EQ(MD5DigestToStr(d.Digest), c.Digest ? c.Digest : std::string(32, '0'));
        EXPECT_EQ(d.FileName, FDir / c.Name);
        EXPECT_EQ(d.ItemID, 100 + i);
        EXPECT_EQ(d.Param, 200 + i);
        EXPECT_EQ(d.Flag1, i % 2 == 1);
        EXPECT_EQ(d.Flag2, i % 3 == 0);
        EXPECT_EQ(d.FollowUpCode, &followUp[i][0]);
        EXPECT_EQ(d.FollowUpData, &followUp[i][1]);
        EXPECT_EQ(d.ThreadID, GetCurrentThreadId());
    }
    // None of the files was read far enough to report progress.
    EXPECT_EQ(FRecorder.ProgressCount(), 0u);
}

TEST_F(HashCalcMgrTest, ReportsProgressEveryFifthReadOnTheMainThread) {
    // 25 reads of 4096 bytes.
    std::string data(25 * MD5StreamReadSize, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 % 253);
    WriteFile(FDir / "data.bin", data);
    TMD5Digest expected;
    MD5Buffer(data.data(), static_cast<int64_t>(data.size()), expected);

    THashCalcMgr mgr;
    TCalcHashRec rec = Job(FDir / "data.bin", 7, 0, FRecorder);
    rec.Yield = true;
    rec.OnProgress = FRecorder.Progress();
    mgr.AddCalcHashJob(rec);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return FRecorder.DoneCount() == 1; }, kDeadline));

    const auto done = FRecorder.DoneCalls();
    EXPECT_EQ(done[0].Result, HashResultOk);
    EXPECT_EQ(done[0].Digest, expected);
    std::vector<int> percents;
    for (const auto& p : FRecorder.ProgressCalls()) {
        percents.push_back(p.Percent);
        EXPECT_EQ(p.Tag, 7);
        EXPECT_EQ(p.ThreadID, GetCurrentThreadId());
        EXPECT_EQ(p.DoneBefore, 0u);
    }
    EXPECT_EQ(percents, (std::vector<int>{20, 40, 60, 80, 100}));
}

TEST_F(HashCalcMgrTest, DestructionDuringALongJobEndsTheThreadWithoutResults) {
    // With the yield flag this file takes more than five seconds to hash.
    MakeSparseFile(FDir / "long", MaxHashFileSize - 1);
    WriteFile(FDir / "small", "small");
    auto token = std::make_shared<int>(0);
    auto mgr = std::make_unique<THashCalcMgr>();
    TCalcHashRec longJob = Job(FDir / "long", 1, 9, FRecorder);
    longJob.Yield = true;
    longJob.OnProgress = FRecorder.Progress();
    longJob.OnDone = [token, done = FRecorder.Done()](auto&&... Args) { done(Args...); };
    mgr->AddCalcHashJob(longJob);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return FRecorder.ProgressCount() > 0; }, kDeadline));
    // Queued behind the running one.
    TCalcHashRec queued = Job(FDir / "small", 2, 0, FRecorder);
    queued.OnDone = [token, done = FRecorder.Done()](auto&&... Args) { done(Args...); };
    mgr->AddCalcHashJob(queued);
    longJob = {};
    queued = {};

    const auto started = std::chrono::steady_clock::now();
    mgr.reset();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(3));
    ProcessMessages();
    EXPECT_EQ(FRecorder.DoneCount(), 0u);
    // Both records, with the handlers that hold the token, are gone.
    EXPECT_EQ(token.use_count(), 1);
}

TEST_F(HashCalcMgrTest, ARestartedThreadEndsItsJobAndItsSuccessorGoesOn) {
    MakeSparseFile(FDir / "long", MaxHashFileSize - 1);
    WriteFile(FDir / "rfc.txt", "message digest");
    THashCalcMgr mgr;
    TCalcHashRec longJob = Job(FDir / "long", 1, 9, FRecorder);
    longJob.Yield = true;
    longJob.OnProgress = FRecorder.Progress();
    mgr.AddCalcHashJob(longJob);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return FRecorder.ProgressCount() > 0; }, kDeadline));
    mgr.AddCalcHashJob(Job(FDir / "rfc.txt", 2, 0, FRecorder));

    mgr.RestartThread();
    ASSERT_TRUE(testsupport::PumpUntil([&] { return FRecorder.DoneCount() == 2; }, kDeadline));
    const auto done = FRecorder.DoneCalls();
    EXPECT_EQ(done[0].Tag, 1);
    EXPECT_EQ(done[0].Result, HashResultTerminated);
    EXPECT_TRUE(MD5DigestIsEmpty(done[0].Digest));
    EXPECT_EQ(done[1].Tag, 2);
    EXPECT_EQ(done[1].Result, HashResultOk);
    EXPECT_EQ(MD5DigestToStr(done[1].Digest), "f96b697d7cb7938d525a2f31aaf161d0");

    // The new thread also serves jobs added once the list was empty.
    mgr.AddCalcHashJob(Job(FDir / "rfc.txt", 3, 0, FRecorder));
    ASSERT_TRUE(testsupport::PumpUntil([&] { return FRecorder.DoneCount() == 3; }, kDeadline));
    EXPECT_EQ(FRecorder.DoneCalls()[2].Result, HashResultOk);
}

} // namespace
