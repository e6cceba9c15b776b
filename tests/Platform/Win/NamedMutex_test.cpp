// Ownership of a named mutex between threads of one process (between
// processes: MultiProcess_test).
#include "Platform/Win/NamedMutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Paths.h"
#include "Platform/Win/ObjectNames.h"

using namespace Platform;
using Clock = std::chrono::steady_clock;

namespace {

// Names of this test process only; their lock files go when it ends.
std::vector<std::string> gUsedNames;

std::string UniqueName(const char* what) {
    gUsedNames.push_back(std::string("{") + what + "-" + std::to_string(getpid()) + "-" +
                         std::to_string(gUsedNames.size()) + "}");
    return gUsedNames.back();
}

class TRemoveLockFiles : public ::testing::Environment {
public:
    void TearDown() override {
        for (const std::string& name : gUsedNames)
            unlink(ObjectFilePath("mutex-", name, ".lock").c_str());
    }
};
const auto* const gCleanup = ::testing::AddGlobalTestEnvironment(new TRemoveLockFiles);

TWaitResult WaitInOtherThread(TNamedMutex& m, uint32_t timeoutMs, bool release = true) {
    return std::async(std::launch::async,
                      [&] {
                          TWaitResult r = m.WaitFor(timeoutMs);
                          if (r == TWaitResult::wrSignaled && release) m.Release();
                          return r;
                      })
        .get();
}

} // namespace

TEST(NamedMutex, TheOwningThreadTakesItAgainAndReleasesAsOftenAsItTook) {
    TNamedMutex m(UniqueName("recursive"));
    ASSERT_EQ(m.WaitFor(0), TWaitResult::wrSignaled);
    ASSERT_EQ(m.WaitFor(0), TWaitResult::wrSignaled);
    EXPECT_TRUE(m.Release());
    EXPECT_EQ(WaitInOtherThread(m, 0), TWaitResult::wrTimeout); // still owned once
    EXPECT_TRUE(m.Release());
    EXPECT_FALSE(m.Release()); // not owned any more
    EXPECT_EQ(WaitInOtherThread(m, 0), TWaitResult::wrSignaled);
}

TEST(NamedMutex, AnotherThreadWaitsUntilItsDeadlineOrTheRelease) {
    TNamedMutex m(UniqueName("threads"));
    ASSERT_EQ(m.WaitFor(0), TWaitResult::wrSignaled);
    auto start = Clock::now();
    EXPECT_EQ(WaitInOtherThread(m, 120), TWaitResult::wrTimeout);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(120));

    std::promise<void> waiting;
    auto other = std::async(std::launch::async, [&] {
        waiting.set_value();
        TWaitResult r = m.WaitFor(10000);
        bool first = m.Release();
        bool second = m.Release();
        EXPECT_TRUE(first);
        EXPECT_FALSE(second); // owned once by this thread
        return r;
    });
    waiting.get_future().wait();
    EXPECT_TRUE(m.Release());
    EXPECT_EQ(other.get(), TWaitResult::wrSignaled);
    EXPECT_FALSE(m.Release()); // the other thread's release is not ours to make
}

TEST(NamedMutex, ObjectsOfOneNameShareOneOwnership) {
    std::string name = UniqueName("shared");
    TNamedMutex a(name), b(name);
    EXPECT_EQ(a.LockFilePath(), b.LockFilePath());
    ASSERT_EQ(a.WaitFor(0), TWaitResult::wrSignaled);
    EXPECT_EQ(b.WaitFor(0), TWaitResult::wrSignaled); // same thread, same mutex
    EXPECT_TRUE(b.Release());
    EXPECT_EQ(WaitInOtherThread(b, 0), TWaitResult::wrTimeout);
    EXPECT_TRUE(a.Release());
    EXPECT_EQ(WaitInOtherThread(b, 0), TWaitResult::wrSignaled);
}

TEST(NamedMutex, AnObjectThatGoesWhileItsThreadOwnsItGivesItUp) {
    std::string name = UniqueName("dropped");
    {
        TNamedMutex m(name);
        ASSERT_EQ(m.WaitFor(0), TWaitResult::wrSignaled);
        ASSERT_EQ(m.WaitFor(0), TWaitResult::wrSignaled);
    }
    TNamedMutex again(name);
    EXPECT_EQ(WaitInOtherThread(again, 0), TWaitResult::wrSignaled);
}

TEST(NamedMutex, TheLockFileNameKeepsGuidsAndEscapesTheRest) {
    std::string guid = "{6D1C0E52-48A7-4E01-ABE1-" + std::to_string(100000000000 + getpid()) + "}";
    gUsedNames.push_back(guid);
    TNamedMutex m(guid);
    EXPECT_EQ(m.LockFilePath(), UserObjectRoot() + "mutex-" + guid + ".lock");
    EXPECT_THROW(TNamedMutex(""), EOSError);
}

TEST(NamedMutex, ASymbolicLinkInPlaceOfTheLockFileIsNotFollowed) {
    const std::string name = UniqueName("linked");
    const std::string lockFile = ObjectFilePath("mutex-", name, ".lock");
    const std::string target = lockFile + "-target";
    ASSERT_EQ(symlink(target.c_str(), lockFile.c_str()), 0);
    EXPECT_THROW(TNamedMutex{name}, EOSError);
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "no lock file was made where the link points";
}

TEST(ObjectNames, SanitiseObjectName) {
    const std::pair<std::string, std::string> cases[] = {
        {"{960DCA7F-A295-4D74-A323-DDF44DC6CAA1}", "{960DCA7F-A295-4D74-A323-DDF44DC6CAA1}"},
        {"Local_name-1", "Local_name-1"},
        {"../etc/passwd", "%2E%2E%2Fetc%2Fpasswd"},
        {"a b%c", "a%20b%25c"},
        {"Global\\x", "Global%5Cx"},
        {"\xE4\xB8\xAD", "%E4%B8%AD"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(SanitiseObjectName(in), out) << in;
    EXPECT_THROW(SanitiseObjectName(""), EOSError);
    EXPECT_NO_THROW(SanitiseObjectName(std::string(kMaxObjectNameLength, 'a')));
    EXPECT_THROW(SanitiseObjectName(std::string(kMaxObjectNameLength / 3 + 1, '/')), EOSError);
}
