// Handle values of the per-user window table.
#include "Platform/Win/WindowTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Thread.h"
#include "Platform/Win/Messages.h"

using namespace Platform;

namespace {

// Each test gets a table of its own, shaped as it needs.
class WindowTableTest : public ::testing::Test {
protected:
    void UseTable(uint32_t slots = kWindowTableSlots, uint32_t first = kFirstWindowHandle) {
        static int serial = 0;
        SetWindowTableNameForTesting("/lodra-wnd-tabletest-" + std::to_string(getpid()) + "-" +
                                         std::to_string(++serial),
                                     slots, first);
    }
    void TearDown() override {
        for (HWND h : made_)
            DestroyWindow(h);
        UnlinkWindowTableForTesting();
    }
    HWND Make() {
        HWND h = AllocateHWnd(nullptr);
        made_.push_back(h);
        return h;
    }
    std::vector<HWND> made_;
};

TEST_F(WindowTableTest, HandlesGrowAndAreNeverHandedOutTwice) {
    UseTable();
    HWND last = 0;
    for (int i = 0; i < 100; ++i) {
        HWND h = AllocateHWnd(nullptr);
        EXPECT_GE(h, kFirstWindowHandle);
        EXPECT_GT(h, last);
        EXPECT_TRUE(IsWindow(h));
        EXPECT_TRUE(DeallocateHWnd(h));
        EXPECT_FALSE(IsWindow(h));
        last = h;
    }
}

TEST_F(WindowTableTest, AHandleWhoseSlotIsBusyIsSkippedForGood) {
    UseTable(4);
    HWND a = Make(), b = Make(), c = Make(), d = Make();
    ASSERT_TRUE(DestroyWindow(b));
    // a's slot is still in use, so its next value is passed over; b's slot takes the handle after that.
    HWND e = Make();
    EXPECT_EQ(e, b + 4);
    EXPECT_FALSE(IsWindow(b)); // the slot now holds e: b stays dead
    for (HWND h : {a, c, d, e})
        EXPECT_TRUE(IsWindow(h));
    EXPECT_FALSE(IsWindow(a + 4)); // skipped, never a window
    ASSERT_TRUE(DestroyWindow(c));
    EXPECT_GT(Make(), e);
}

TEST_F(WindowTableTest, AFullTableRefusesNewWindows) {
    UseTable(4);
    for (int i = 0; i < 4; ++i)
        Make();
    EXPECT_THROW(AllocateHWnd(nullptr), EOSError);
    DestroyWindow(made_.back());
    made_.pop_back();
    EXPECT_NO_THROW(Make());
}

TEST_F(WindowTableTest, HandleValuesEndAtTheLast32BitValueWithoutWrapping) {
    UseTable(kWindowTableSlots, 0xFFFFFFFE);
    EXPECT_EQ(Make(), 0xFFFFFFFEu);
    EXPECT_EQ(Make(), 0xFFFFFFFFu);
    EXPECT_THROW(AllocateHWnd(nullptr), EOSError);
}

TEST_F(WindowTableTest, OwnerThreadAndX11Window) {
    UseTable();
    HWND h = 0;
    uint32_t tid = 0;
    TEvent made(true, false), done(true, false);
    std::thread t([&] {
        h = RegisterWindowProc(nullptr, 0x2a00007);
        tid = GetCurrentThreadId();
        made.SetEvent();
        done.WaitFor(10000);
        DestroyWindow(h);
    });
    ASSERT_EQ(made.WaitFor(10000), TWaitResult::wrSignaled);
    pid_t pid = 0;
    EXPECT_EQ(GetWindowThreadProcessId(h, &pid), tid);
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(GetWindowX11Id(h), 0x2a00007u);
    EXPECT_TRUE(SetWindowX11Id(h, 0x3000001));
    EXPECT_EQ(GetWindowX11Id(h), 0x3000001u);
    done.SetEvent();
    t.join();
    EXPECT_EQ(GetWindowThreadProcessId(h, &pid), 0u);
    EXPECT_EQ(pid, 0);
    EXPECT_EQ(GetWindowX11Id(h), 0u);
    EXPECT_FALSE(SetWindowX11Id(h, 1));
    EXPECT_FALSE(IsWindow(0));
}

TEST_F(WindowTableTest, TheTableIsPrivateToTheUser) {
    UseTable();
    Make();
    struct stat st {};
    ASSERT_EQ(lstat(WindowTablePath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(WindowTableTest, AnObjectOfAnotherLayoutIsNotUsed) {
    UseTable();
    int fd = open(WindowTablePath().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> junk(4096, 'x');
    ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    close(fd);
    EXPECT_THROW(AllocateHWnd(nullptr), EOSError);
    EXPECT_FALSE(IsWindow(kFirstWindowHandle));
}

TEST_F(WindowTableTest, ASymbolicLinkInPlaceOfTheTableIsNotFollowed) {
    UseTable();
    const std::string target = WindowTablePath() + "-target";
    ASSERT_EQ(symlink(target.c_str(), WindowTablePath().c_str()), 0);
    EXPECT_THROW(AllocateHWnd(nullptr), EOSError);
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "no table was made where the link points";
}

} // namespace
