// The owner-only attributes, and admission of a window message from another
// program of the user.
#include "uQXSecurity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

#include "Platform/Win/Messages.h"
#include "Platform/Win/Processes.h"

using namespace Platform;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDeadline = std::chrono::seconds(20);
constexpr const char* kEnvWindowTable = "LODRA_TEST_SECURITY_WINDOW_TABLE";
constexpr const char* kEnvTarget = "LODRA_TEST_SECURITY_TARGET";
constexpr int kDelivered = 10;
constexpr int kRefused = 11;
constexpr uintptr_t kCopyCode = 42;

class TPrivateTable : public ::testing::Environment {
public:
    void SetUp() override {
        const char* inherited = getenv(kEnvWindowTable);
        owned_ = inherited == nullptr;
        SetWindowTableNameForTesting(owned_ ? "/lodra-wnd-security-test-" + std::to_string(getpid())
                                            : inherited);
    }
    void TearDown() override {
        if (owned_) UnlinkWindowTableForTesting();
    }

private:
    bool owned_ = true;
};
const auto* const gTable = ::testing::AddGlobalTestEnvironment(new TPrivateTable);

// Runs a child of this test program that sends WM_COPYDATA to target, serving
// this thread's queue meanwhile; the child's exit code says whether it arrived.
int SendCopyDataFromAnotherProcess(HWND target) {
    std::vector<std::string> argv{GetModuleFileName(), "--gtest_filter=CopyDataSenderChild.DISABLED_Run",
                                  "--gtest_also_run_disabled_tests", "--gtest_brief=1"};
    TProcessOptions options;
    options.extraEnv = {{kEnvWindowTable, WindowTableName()}, {kEnvTarget, std::to_string(target)}};
    TProcessInfo info;
    if (!CreateProcess(argv, options, info)) return -1;
    CloseProcessInfo(info);
    auto deadline = Clock::now() + kDeadline;
    int exitCode = -1;
    while (!WaitForProcess(info.pid, 0, &exitCode)) {
        if (Clock::now() >= deadline) return -1;
        MsgWaitForQueue(10);
        ProcessMessages();
    }
    return exitCode;
}

} // namespace

TEST(LowIntegritySecurity, AttributesAreOwnerOnlyAndBuiltOnce) {
    EXPECT_TRUE(InitLowIntegritySecurity());
    const TLowIntegritySecurityAttributes* a = LowIntegritySecurityAttributes();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ObjectMode, 0600u);
    EXPECT_EQ(a->FolderMode, 0700u);
    EXPECT_TRUE(InitLowIntegritySecurity());
    EXPECT_EQ(LowIntegritySecurityAttributes(), a);
}

TEST(LowIntegritySecurity, AllowWindowMessageNeedsAWindowOfThisProcessAndAMessage) {
    HWND own = AllocateHWnd(nullptr);
    HWND gone = AllocateHWnd(nullptr);
    ASSERT_TRUE(DeallocateHWnd(gone));
    struct TCase {
        HWND wnd;
        UINT msg;
        bool allowed;
    } cases[] = {
        {0, WM_COPYDATA, false},    {own, 0, false},          {0, 0, false},
        {gone, WM_COPYDATA, false}, {own, WM_COPYDATA, true},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(::AllowWindowMessage(c.wnd, c.msg), c.allowed)
            << "window " << c.wnd << " message " << c.msg;
    DeallocateHWnd(own);
}

TEST(LowIntegritySecurity, CopyDataFromAnotherProgramArrivesOnlyOnceAdmitted) {
    int received = 0;
    HWND target = AllocateHWnd([&](UINT msg, WPARAM, LPARAM lParam) -> LRESULT {
        if (msg != WM_COPYDATA) return 0;
        if (reinterpret_cast<const COPYDATASTRUCT*>(lParam)->dwData == kCopyCode) ++received;
        return 1;
    });
    EXPECT_EQ(SendCopyDataFromAnotherProcess(target), kRefused);
    EXPECT_EQ(received, 0);

    ASSERT_TRUE(::AllowWindowMessage(target, WM_COPYDATA));
    EXPECT_EQ(SendCopyDataFromAnotherProcess(target), kDelivered);
    EXPECT_EQ(received, 1);
    DeallocateHWnd(target);
}

// The child side: sends one WM_COPYDATA, naming a window of its own as the sender.
TEST(CopyDataSenderChild, DISABLED_Run) {
    const char* targetText = getenv(kEnvTarget);
    if (targetText == nullptr) GTEST_SKIP() << "run by the parent test";
    HWND target = static_cast<HWND>(std::stoul(targetText));
    HWND own = AllocateHWnd(nullptr);
    const char payload[] = "mini:1";
    COPYDATASTRUCT data{kCopyCode, sizeof payload, payload};
    LRESULT result = 0;
    bool sent = SendMessageTimeout(target, WM_COPYDATA, own, reinterpret_cast<LPARAM>(&data), 10000, &result);
    _exit(sent && result == 1 ? kDelivered : kRefused);
}
