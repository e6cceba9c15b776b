// The shared window block: its byte layout, and what programs that come and go
// see of each other's handles in it.
#include "uShareMem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Base/Exceptions.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/Processes.h"
#include "Platform/Win/SharedMemory.h"
#include "support/Waiting.h"

using namespace Platform;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDeadline = std::chrono::seconds(20);
constexpr uint32_t kChildWaitMs = 20000;

// What the parent tells a child of this test program, and what the child answers.
constexpr const char* kEnvWindowTable = "LODRA_TEST_SHAREMEM_WINDOW_TABLE";
constexpr const char* kEnvBlock = "LODRA_TEST_SHAREMEM_BLOCK";
constexpr const char* kEnvParentWindow = "LODRA_TEST_SHAREMEM_PARENT_WINDOW";
constexpr const char* kEnvStay = "LODRA_TEST_SHAREMEM_STAY";
constexpr UINT kChildReady = WM_USER + 7; // wParam: the child's window; lParam: PlayerWindow as it saw it
constexpr int kChildDone = 0;
constexpr int kChildBroken = 3;

// Parent and children share one window table of their own.
class TPrivateTable : public ::testing::Environment {
public:
    void SetUp() override {
        const char* inherited = getenv(kEnvWindowTable);
        owned_ = inherited == nullptr;
        SetWindowTableNameForTesting(owned_ ? "/lodra-wnd-sharemem-test-" + std::to_string(getpid())
                                            : inherited);
    }
    void TearDown() override {
        if (owned_) UnlinkWindowTableForTesting();
    }

private:
    bool owned_ = true;
};
const auto* const gTable = ::testing::AddGlobalTestEnvironment(new TPrivateTable);

bool PumpUntil(const std::function<bool()>& cond) {
    return testsupport::PumpUntil(cond, kDeadline);
}

// Every test works on a block of its own name, never on the system's.
class SharedWindowBlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int serial = 0;
        name_ = "lodra-sharemem-test-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
        SetSharedWindowBlockNameForTesting(name_);
    }
    void TearDown() override {
        CloseSharedWindowBlock();
        TSharedMemory::Unlink(name_);
        SetSharedWindowBlockNameForTesting("");
    }

    // Starts the child test of this program that writes its window into the block.
    pid_t StartChild(HWND parentWindow, bool stay) {
        std::vector<std::string> argv{GetModuleFileName(),
                                      "--gtest_filter=SharedWindowBlockChild.DISABLED_Run",
                                      "--gtest_also_run_disabled_tests", "--gtest_brief=1"};
        TProcessOptions options;
        options.extraEnv = {{kEnvWindowTable, WindowTableName()},
                            {kEnvBlock, name_},
                            {kEnvParentWindow, std::to_string(parentWindow)},
                            {kEnvStay, stay ? "1" : "0"}};
        TProcessInfo info;
        if (!CreateProcess(argv, options, info)) return 0;
        CloseProcessInfo(info);
        return info.pid;
    }

    std::string name_;
};

} // namespace

TEST_F(SharedWindowBlockTest, ANewBlockIsZeroFilledAndPrivateToTheUser) {
    OpenSharedWindowBlock();
    EXPECT_EQ(ReadSharedWindow(&TSharedWindowBlock::MainWindow), 0u);
    EXPECT_EQ(ReadSharedWindow(&TSharedWindowBlock::PlayerWindow), 0u);
    EXPECT_EQ(ReadSharedWindow(&TSharedWindowBlock::TipWindow), 0u);
    struct stat st {};
    ASSERT_EQ(lstat(TSharedMemory::ObjectName(name_).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_GE(static_cast<size_t>(st.st_size), SharedWindowBlockSize);
}

TEST_F(SharedWindowBlockTest, SlotsSitAtTheirOffsetsInLittleEndianOrder) {
    WriteSharedWindow(&TSharedWindowBlock::MainWindow, 0x11223344);
    WriteSharedWindow(&TSharedWindowBlock::PlayerWindow, 0x55667788);
    WriteSharedWindow(&TSharedWindowBlock::TipWindow, 0x99AABBCC);
    auto other = TSharedMemory::Open(name_);
    ASSERT_NE(other, nullptr);
    const unsigned char expected[SharedWindowBlockSize] = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77,
                                                           0x66, 0x55, 0xCC, 0xBB, 0xAA, 0x99};
    EXPECT_EQ(std::memcmp(other->Memory(), expected, sizeof expected), 0);

    const unsigned char written[SharedWindowBlockSize] = {0x01, 0x00, 0x01, 0x00, 0x02, 0x00,
                                                          0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(other->Memory(), written, sizeof written);
    EXPECT_EQ(ReadSharedWindow(&TSharedWindowBlock::MainWindow), 0x00010001u);
    EXPECT_EQ(ReadSharedWindow(&TSharedWindowBlock::PlayerWindow), 0x00010002u);
    EXPECT_EQ(ReadSharedWindow(&TSharedWindowBlock::TipWindow), 0xFFFFFFFFu);
}

TEST_F(SharedWindowBlockTest, ABlockThatCannotBeMadeStopsWithAnAssertionOfTheUnit) {
    // Longer than any object name the layer accepts.
    SetSharedWindowBlockNameForTesting(std::string(300, 'x'));
    try {
        OpenSharedWindowBlock();
        FAIL() << "the block was opened";
    } catch (const EAssertionFailed& e) {
        EXPECT_NE(e.Message.find("uShareMem"), std::string::npos) << e.Message;
    }
    EXPECT_THROW(SharedWindowBlock(), EAssertionFailed);
}

TEST_F(SharedWindowBlockTest, HandlesOutliveTheViewThatWroteThem) {
    WriteSharedWindow(&TSharedWindowBlock::TipWindow, 0x10042);
    CloseSharedWindowBlock();
    EXPECT_EQ(ReadSharedWindow(&TSharedWindowBlock::TipWindow), 0x10042u);
}

// A second program sees what the first wrote, also the first sees the
// second's window while it lives; once the second has ended its handle stays
// in the block and fails IsWindow.
TEST_F(SharedWindowBlockTest, ProgramsSeeEachOthersWindowsAndAnEndedOneFailsIsWindow) {
    HWND childWindow = 0;
    HWND playerSeenByChild = 0;
    HWND parent = AllocateHWnd([&](UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (msg == kChildReady) {
            childWindow = static_cast<HWND>(wParam);
            playerSeenByChild = static_cast<HWND>(lParam);
        }
        return 0;
    });
    ASSERT_TRUE(AllowWindowMessage(parent, kChildReady));
    WriteSharedWindow(&TSharedWindowBlock::PlayerWindow, parent);

    pid_t child = StartChild(parent, true);
    ASSERT_NE(child, 0);
    ASSERT_TRUE(PumpUntil([&] { return childWindow != 0; }));
    EXPECT_EQ(playerSeenByChild, parent);
    EXPECT_EQ(ReadSharedWindow(&TSharedWindowBlock::MainWindow), childWindow);
    EXPECT_TRUE(IsWindow(childWindow));
    pid_t owner = 0;
    GetWindowThreadProcessId(childWindow, &owner);
    EXPECT_EQ(owner, child);

    ASSERT_TRUE(PostMessage(childWindow, WM_CLOSE, 0, 0));
    int exitCode = -1;
    ASSERT_TRUE(WaitForProcess(child, kChildWaitMs, &exitCode));
    EXPECT_EQ(exitCode, kChildDone);
    EXPECT_EQ(ReadSharedWindow(&TSharedWindowBlock::MainWindow), childWindow);
    EXPECT_FALSE(IsWindow(childWindow));
    EXPECT_FALSE(PostMessage(childWindow, WM_CLOSE, 0, 0));
    DeallocateHWnd(parent);
}

TEST_F(SharedWindowBlockTest, AProgramStartedLaterFindsTheEndedOnesHandleDead) {
    pid_t child = StartChild(0, false);
    ASSERT_NE(child, 0);
    int exitCode = -1;
    ASSERT_TRUE(WaitForProcess(child, kChildWaitMs, &exitCode));
    ASSERT_EQ(exitCode, kChildDone);
    HWND left = ReadSharedWindow(&TSharedWindowBlock::MainWindow);
    EXPECT_NE(left, 0u);
    TWindowOwner record;
    ASSERT_TRUE(LookupWindowOwner(left, record));
    EXPECT_EQ(record.pid, child);
    EXPECT_FALSE(IsWindow(left));
}

// The child side: makes a hidden window, writes it into MainWindow and, when
// told to stay, reports to the parent and lives until its window is closed.
// It ends without tidying up, as a program that crashes or is killed does.
TEST(SharedWindowBlockChild, DISABLED_Run) {
    const char* block = getenv(kEnvBlock);
    const char* parentText = getenv(kEnvParentWindow);
    const char* stayText = getenv(kEnvStay);
    if (block == nullptr || parentText == nullptr || stayText == nullptr)
        GTEST_SKIP() << "run by the parent test";
    SetSharedWindowBlockNameForTesting(block);
    bool closed = false;
    HWND own = AllocateHWnd([&](UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg == WM_CLOSE) closed = true;
        return 0;
    });
    WriteSharedWindow(&TSharedWindowBlock::MainWindow, own);
    if (std::string(stayText) == "1") {
        HWND parent = static_cast<HWND>(std::stoul(parentText));
        HWND player = ReadSharedWindow(&TSharedWindowBlock::PlayerWindow);
        if (!PostMessage(parent, kChildReady, own, static_cast<LPARAM>(player))) _exit(kChildBroken);
        if (!PumpUntil([&] { return closed; })) _exit(kChildBroken);
    }
    _exit(kChildDone);
}
