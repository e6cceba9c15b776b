// Named critical sections, their global list and its dump.
#include "uQXCriticalSection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/Base/Format.h"
#include "Platform/Base/Sync.h"
#include "Platform/Base/Thread.h"

namespace {

constexpr uint32_t Deadline = 10000;

const std::string Stars(44, '*');

// Polls a condition that no event announces, bounded by the deadline.
template <class F> bool PollUntil(F cond) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Deadline);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::yield();
    }
    return true;
}

class NamedSections : public testing::Test {
protected:
    void SetUp() override { CreateCriticalSectionList(); }
    void TearDown() override { FreeCriticalSectionList(); }
};

TEST_F(NamedSections, SectionsJoinAndLeaveTheList) {
    const int32_t before = CriticalSectionList()->Count();
    {
        TQXCriticalSection a("DownObject"), b("DownObject"); // names repeat
        EXPECT_EQ(CriticalSectionList()->Count(), before + 2);
        CriticalSectionList()->Add(&a); // already listed
        EXPECT_EQ(CriticalSectionList()->Count(), before + 2);
    }
    EXPECT_EQ(CriticalSectionList()->Count(), before);
}

TEST_F(NamedSections, TextListsOnlyHeldSectionsWithOwnerAndCounts) {
    TQXCriticalSection held("TDownTask"), free("TDownFile");
    Platform::TEvent entered(true, false), release(true, false), waiting(true, false);
    uint32_t ownerId = 0;
    Platform::TAnonymousThread owner([&](Platform::TThread&) {
        ownerId = Platform::GetCurrentThreadId();
        held.Enter();
        held.Enter(); // recursion
        entered.SetEvent();
        release.WaitFor(Deadline);
        held.Leave();
        held.Leave();
    });
    owner.Start();
    ASSERT_EQ(entered.WaitFor(Deadline), Platform::TWaitResult::wrSignaled);

    EXPECT_FALSE(held.TryEnter()) << "another thread holds it";
    // A second thread waits in Enter: LockCount counts it.
    Platform::TAnonymousThread waiter([&](Platform::TThread&) {
        waiting.SetEvent();
        std::lock_guard<TQXCriticalSection> g(held);
    });
    waiter.Start();
    ASSERT_EQ(waiting.WaitFor(Deadline), Platform::TWaitResult::wrSignaled);
    ASSERT_TRUE(PollUntil([&] { return held.LockCount() == 1; }));

    const std::string expected =
        Platform::Format("CriticalSection Count %d\r\n", CriticalSectionList()->Count()) +
        Platform::Format("Name TDownTask: LockCount 1, Nested 2, Entering 0, ThreadID %d\r\n",
                         static_cast<int>(ownerId)) +
        Stars + "\r\n\r\n";
    EXPECT_EQ(CriticalSectionList()->Text(), expected);

    release.SetEvent();
    ASSERT_TRUE(owner.WaitFor(Deadline));
    ASSERT_TRUE(waiter.WaitFor(Deadline));
    EXPECT_EQ(held.OwningThread(), 0u);
    EXPECT_EQ(CriticalSectionList()->Text(),
              Platform::Format("CriticalSection Count %d\r\n", CriticalSectionList()->Count()));
}

TEST_F(NamedSections, FreeingTheListLeavesTheSectionsUsable) {
    TQXCriticalSection section("TShareLibrary");
    FreeCriticalSectionList();
    EXPECT_EQ(CriticalSectionList(), nullptr);
    section.Enter();
    EXPECT_EQ(section.RecursionCount(), 1);
    EXPECT_EQ(section.OwningThread(), Platform::GetCurrentThreadId());
    section.Leave();
    // A section made later brings a new list; the old section is not in it
    // and leaves without touching it.
    TQXCriticalSection later("THashUpdater");
    ASSERT_NE(CriticalSectionList(), nullptr);
    EXPECT_EQ(CriticalSectionList()->Count(), 1);
}

} // namespace
